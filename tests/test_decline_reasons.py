"""The reasons the fast paths name when they decline for something outside the
contract's rows (each row is tried in test_plain_contract.py): each cause, set
up, is named in `_listing_scan._declined()`, and the listing comes out as it
does without it."""

import subprocess
import sys
import textwrap

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools import _listing_scan
from chat.util import misc
from conftest import CRITERIA_MISSING, PLAIN_PATHS_MISSING
from trees import make_tree

if PLAIN_PATHS_MISSING:
    pytest.skip(PLAIN_PATHS_MISSING, allow_module_level=True)

# The repository criteria's own causes need its native tests (3.11's so far).
criteria_native = pytest.mark.skipif(bool(CRITERIA_MISSING), reason=str(CRITERIA_MISSING))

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


def monitored(run):
    """A sys.monitoring tool with an event on (3.12+): it sees every frame, as a tracer does."""
    monitoring = sys.monitoring
    tool = monitoring.PROFILER_ID
    monitoring.use_tool_id(tool, "test")
    monitoring.register_callback(tool, monitoring.events.PY_START, lambda *args: None)
    monitoring.set_events(tool, monitoring.events.PY_START)
    try:
        return run()
    finally:
        monitoring.set_events(tool, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)


def with_pathlib_module(value, run):
    return with_module("pathlib", value, run)


# cause: how to bring it about around a listing, whether the listing stays the same
CAUSES = {
    "a trace or profile function is set": (traced, True),
    "a module it reads is not a module in sys.modules":
        (lambda run: with_module("chat.util.misc", object(), run), True),
    "the criteria's or a helper's namespace": (lambda run: with_non_str_key(vars(misc), run), True),
}
CRITERIA_CAUSES = {"a module it reads is not a module in sys.modules",
                   "the criteria's or a helper's namespace"}
PARAMS = [pytest.param(c, marks=criteria_native) if c in CRITERIA_CAUSES else c for c in CAUSES]
if sys.version_info >= (3, 13):
    CAUSES["a trace or profile function is set (a monitoring tool)"] = (monitored, True)
    PARAMS.append("a trace or profile function is set (a monitoring tool)")


@pytest.mark.parametrize("cause", PARAMS)
def test_a_cause_outside_the_contract_is_named(root, cause):
    expected = listing(root)
    around, same = CAUSES[cause]
    _listing_scan._declined()
    got = around(lambda: listing(root))
    assert cause.split(" (")[0] in _listing_scan._declined()
    if same:
        assert got == expected
    assert listing(root) == expected
    assert cause.split(" (")[0] not in _listing_scan._declined()  # gone with the cause


@pytest.mark.skipif(sys.version_info < (3, 12), reason="3.11 tells dicts apart by their version tag")
def test_no_free_dict_watcher_is_named_and_the_listing_is_pathlibs(root):
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "add_dict_watcher"):
        pytest.skip("this _testcapi cannot take dict watcher ids")
    # Every id taken before the module is imported: it takes none at its exec.
    code = textwrap.dedent(f"""
        import _testcapi
        taken = 0
        while True:
            try:
                _testcapi.add_dict_watcher(0)
                taken += 1
            except RuntimeError:
                break
        from chat.ask_codebase.tools import _listing_scan
        from chat.ask_codebase.tools.directory_viewer import ListViewer
        viewer = ListViewer({str(root)!r})
        print(taken > 0, viewer.visualize(depth=1).count("a.py"))
        print(_listing_scan._declined())
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    taken, declined = done.stdout.splitlines()
    assert taken == "True 1"
    assert "no dict watcher id was free when the module loaded" in declined


@pytest.mark.skipif(sys.version_info < (3, 13), reason="3.13's and 3.14's rows give each function's code shape")
def test_pathlibs_own_function_with_other_code_is_another_release(root):
    """pathlib's own function (its name, its globals) whose code is not the shape
    this version's rows know, as a patch release could have it."""
    import pathlib

    function = pathlib.PurePath.__dict__["name"].fget
    namespace = {}
    exec("def name(self):\n    tail = self._tail\n    if not tail:\n        return ''\n"
         "    return tail[len(tail) - 1]\n", function.__globals__, namespace)
    expected = listing(root, criteria=False)
    original = function.__code__
    function.__code__ = namespace["name"].__code__
    try:
        _listing_scan._declined()
        got = listing(root, criteria=False)
        assert "this release's pathlib is not the one the rows know" in _listing_scan._declined()
    finally:
        function.__code__ = original
    assert got == expected
    listing(root, criteria=False)
    assert _listing_scan._declined() == ()


@criteria_native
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
