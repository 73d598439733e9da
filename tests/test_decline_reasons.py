"""The reasons the fast paths name when they decline for something outside the
contract's rows (each row is tried in test_plain_contract.py): each cause, set
up, is named in `_listing_scan._declined()`, and the listing comes out as it
does without it."""

import sys

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools import _listing_scan
from chat.util import misc
from conftest import SHORTCUTS_MISSING
from trees import make_tree

if SHORTCUTS_MISSING:
    pytest.skip(SHORTCUTS_MISSING, allow_module_level=True)

TREE = ["a.py", "b/", "b/c.py", "b/.hidden.py", "b/d.txt", "Makefile", "e.py\u00e9"]


@pytest.fixture
def root(tmp_path):
    root = tmp_path / "root"
    make_tree(root, TREE)
    return root


def listing(root, criteria=True):
    """What a viewer with the repository criteria (or none) shows of root."""
    made = dv.mk_repo_file_criteria(str(root)) if criteria else None
    viewer = dv.ListViewer(str(root), made) if made else dv.ListViewer(str(root))
    return [str(p) for p in viewer.items], viewer.visualize()


def traced(run):
    sys.settrace(lambda *args: None)
    try:
        return run()
    finally:
        sys.settrace(None)


class NonStrKey:
    """A key of a namespace that is not a str: looking names up there could run its __eq__."""

    def __hash__(self):
        return 1


def with_non_str_key(namespace, run):
    key = NonStrKey()
    namespace[key] = None
    try:
        return run()
    finally:
        del namespace[key]


def with_module(name, value, run):
    original = sys.modules[name]
    sys.modules[name] = value
    try:
        return run()
    finally:
        sys.modules[name] = original


# cause: how to bring it about around a listing, whether the listing stays the same
CAUSES = {
    "a trace or profile function is set": (traced, True),
    "a module it reads is not a module in sys.modules":
        (lambda run: with_module("chat.util.misc", object(), run), True),
    "the criteria's or a helper's namespace": (lambda run: with_non_str_key(vars(misc), run), True),
}


@pytest.mark.parametrize("cause", list(CAUSES))
def test_a_cause_outside_the_contract_is_named(root, cause):
    expected = listing(root)
    around, same = CAUSES[cause]
    _listing_scan._declined()
    got = around(lambda: listing(root))
    assert cause in _listing_scan._declined()
    if same:
        assert got == expected
    assert listing(root) == expected
    assert cause not in _listing_scan._declined()  # gone with the cause


def test_a_name_the_native_tests_leave_to_the_helpers_is_named(root):
    # A non-ASCII extension: str.lower's own rules decide, in the helper.
    _listing_scan._declined()
    items, _ = listing(root)
    assert "a relative text the native tests leave to the helpers" in _listing_scan._declined()
    assert str(root / "e.py\u00e9") not in items and str(root / "a.py") in items


def test_the_log_is_emptied_as_it_is_read(root):
    traced(lambda: listing(root, criteria=False))
    assert _listing_scan._declined() == ("a trace or profile function is set",)
    assert _listing_scan._declined() == ()
