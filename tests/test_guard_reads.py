"""What the native paths check before a short cut may be anything at all.

Test tools replace sys.modules entries, module globals and instance dicts
with objects of any kind. Whatever is there, a listing must come out as
pathlib's own code gives it (the native paths declined at run time by an
equivalent wrapper of PurePath.relative_to), and none of those objects may be
asked anything: pathlib's code never looks at them.
"""

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

from conftest import SHORTCUTS_MISSING

from chat.ask_codebase.tools.directory_viewer import ListViewer

from trees import make_tree

MODULES = ("pathlib", "os", "posix", "builtins", "sys", "collections")

# Runs in a fresh interpreter, so that the first read of all happens with the
# junk in place, or the first read after one that found everything plain.
SCRIPT = r"""
import json, pathlib, sys, types

import chat.ask_codebase.tools.directory_viewer as dv

NAME, ROOT, PHASE = sys.argv[1:4]
asked = []


class Hostile:
    def __getattribute__(self, name):
        asked.append(("getattribute", name))
        raise RuntimeError(name)

    def __getattr__(self, name):
        asked.append(("getattr", name))
        raise RuntimeError(name)

    def __eq__(self, other):
        asked.append(("eq",))
        raise RuntimeError("eq")

    def __hash__(self):
        asked.append(("hash",))
        raise RuntimeError("hash")


class LoggingModule(types.ModuleType):
    def __getattribute__(self, name):
        asked.append(("module getattribute", name))
        return super().__getattribute__(name)


class Key(str):
    def __eq__(self, other):
        asked.append(("key eq",))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def module_subclass(real):
    fake = LoggingModule(NAME)
    vars(fake).update(vars(real))
    return fake


def str_subclass_key(real):
    # The real module under a key that is a str subclass with its own __eq__.
    del sys.modules[NAME]
    sys.modules[Key(NAME)] = real
    return None


KINDS = {
    "None": lambda real: sys.modules.__setitem__(NAME, None),
    "an int": lambda real: sys.modules.__setitem__(NAME, 42),
    "a hostile object": lambda real: sys.modules.__setitem__(NAME, Hostile()),
    "a module subclass": lambda real: sys.modules.__setitem__(NAME, module_subclass(real)),
    "a str-subclass key": str_subclass_key,
    "nothing": lambda real: sys.modules.__delitem__(NAME),
}


def error(exc):
    return ["raised", type(exc).__name__, str(exc)]


def listing():
    viewer = dv.ListViewer(ROOT)
    seen = []
    for call in (
        lambda: [str(p) for p in viewer.items],
        lambda: viewer.max_depth,
        lambda: viewer.visualize(),
        lambda: viewer.visualize(depth=1, page_size=2, page=0),
        lambda: [str(p) for p in viewer._get_items_to_show(depth=2)],
    ):
        try:
            seen.append(call())
        except Exception as exc:
            seen.append(error(exc))
    return seen


def with_junk(kind, generic):
    real = sys.modules[NAME]
    original = pathlib.PurePath.relative_to

    def relative_to(self, *other):
        return original(self, *other)

    # A write to pathlib's namespace: the checks look at everything again.
    pathlib._dv_probe = None
    del pathlib._dv_probe
    if generic:
        pathlib.PurePath.relative_to = relative_to
    KINDS[kind](real)
    asked.clear()
    try:
        return listing(), asked[:]
    finally:
        for key in [k for k in sys.modules if k == NAME]:
            del sys.modules[key]
        sys.modules[NAME] = real
        pathlib.PurePath.relative_to = original


report = {}
if PHASE == "after a plain read":
    dv.ListViewer(ROOT).items
for kind in KINDS:
    native, asked_native = with_junk(kind, generic=False)
    generic, asked_generic = with_junk(kind, generic=True)
    report[kind] = {"same": native == generic, "native": native, "generic": generic,
                    "asked": asked_native + asked_generic}
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def small_tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("guards") / "root"
    make_tree(root, ["a.py", "b/", "b/c.py", "b/d/", "b/d/e.txt", "F.md"])
    return root


@pytest.mark.parametrize("phase", ["first read", "after a plain read"])
@pytest.mark.parametrize("name", MODULES)
def test_junk_in_sys_modules_changes_nothing(name, phase, small_tree):
    done = subprocess.run(
        [sys.executable, "-c", SCRIPT, name, str(small_tree), phase],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    expected = report[next(iter(report))]["generic"]
    assert "raised" not in json.dumps(expected)
    for case, seen in report.items():
        assert seen["same"], (case, seen["native"], seen["generic"])
        assert seen["native"] == expected, case
        assert seen["asked"] == [], case


class CountingKey(str):
    """An attribute name with its own __eq__: every lookup that meets it counts."""

    count = {}  # 3.14's dict compares keys as they go in, before a test resets this

    def __eq__(self, other):
        CountingKey.count[str(self)] = CountingKey.count.get(str(self), 0) + 1
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def counted_reads(root, generic, criteria):
    viewer = ListViewer(str(root), criteria)
    attributes = vars(viewer)
    for name in ("root_path", "criteria", "_items"):
        attributes[CountingKey(name)] = attributes.pop(name)
    CountingKey.count = {}
    original = pathlib.PurePath.relative_to

    def relative_to(self, *other):
        return original(self, *other)

    if generic:
        pathlib.PurePath.relative_to = relative_to
    try:
        result = (
            [str(p) for p in viewer.items],
            [str(p) for p in viewer.items],
            viewer.visualize(),
            viewer.visualize(depth=2),
        )
    finally:
        pathlib.PurePath.relative_to = original
    return result, CountingKey.count


@pytest.mark.skipif(bool(SHORTCUTS_MISSING), reason=SHORTCUTS_MISSING or "")
@pytest.mark.parametrize("criteria", [None, lambda rel: rel.suffix != ".md"], ids=["none", "a callable"])
def test_attributes_under_str_subclass_keys_are_read_as_often_as_the_code_reads_them(small_tree, criteria):
    native = counted_reads(small_tree, False, criteria)
    generic = counted_reads(small_tree, True, criteria)
    assert native == generic
    assert set(generic[1]) == {"root_path", "criteria", "_items"}
