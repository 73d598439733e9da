"""The viewers under the tools that test suites patch pathlib and os with.

A fake file system (pyfakefs, its Patcher and its pytest fixture) and the
patching helpers of unittest.mock and pytest: with each active, a listing is
what pathlib's own code gives (the native paths declined at run time by an
equivalent wrapper of PurePath.relative_to), and the patched objects see the
same calls.
"""

import contextlib
import json
import os
import pathlib
import subprocess
import sys
import types
from unittest import mock

import pytest

from conftest import SHORTCUTS_MISSING
from pyfakefs.fake_filesystem_unittest import Patcher

from chat.ask_codebase.tools.directory_viewer import ListViewer

from trees import make_tree

PurePath = pathlib.PurePath  # the real class, whatever a fake file system binds to the name
FAKE_TREE = ["src/main.py", "src/util/io.py", "docs/", "README.md", "setup.py"]


@contextlib.contextmanager
def generic_only():
    original = PurePath.relative_to

    def relative_to(self, *other):
        return original(self, *other)

    PurePath.relative_to = relative_to
    try:
        yield
    finally:
        PurePath.relative_to = original


def listing(root):
    viewer = ListViewer(str(root))
    seen = []
    for call in (
        lambda: [str(p) for p in viewer.items],
        lambda: viewer.max_depth,
        lambda: viewer.visualize(),
        lambda: viewer.visualize(depth=1, page_size=2, page=1),
    ):
        try:
            seen.append(call())
        except Exception as exc:
            seen.append(("raised", type(exc), str(exc)))
    return seen


def both_ways(run):
    native = run()
    with generic_only():
        generic = run()
    assert native == generic
    return native


def fake_listing(fs):
    for entry in FAKE_TREE:
        (fs.create_dir if entry.endswith("/") else fs.create_file)("/project/" + entry)
    return listing("/project")


def expected_fake_items():
    paths = {"/project/" + e.rstrip("/") for e in FAKE_TREE}
    paths |= {"/project/src", "/project/src/util"}
    return sorted(paths, key=str.lower)


def test_pyfakefs_patcher():
    def run():
        with Patcher() as patcher:
            return fake_listing(patcher.fs)

    seen = both_ways(run)
    assert seen[0] == expected_fake_items()
    assert seen[1] == 3


def test_pyfakefs_fixture(fs):
    native = fake_listing(fs)
    fs.remove_object("/project")
    with generic_only():
        generic = fake_listing(fs)
    assert native == generic
    assert native[0] == expected_fake_items()


@pytest.fixture
def tree(tmp_path):
    make_tree(tmp_path, ["a.py", "b/", "b/c.py", "b/d/", "b/d/e.txt", "F.md"])
    return tmp_path


def wrapping(owner, name):
    """mock.patch.object with a mock that calls through to the real function."""
    return mock.patch.object(owner, name, wraps=getattr(owner, name))


def autospec(owner, name):
    """An autospec'd method: a real function, not pathlib's, that calls through."""
    real = next(c.__dict__[name] for c in owner.__mro__ if name in c.__dict__)  # 3.13: a base's
    return mock.patch.object(owner, name, autospec=True, side_effect=real)


class Calls(list):
    @property
    def call_count(self):
        return len(self)


@contextlib.contextmanager
def monkeypatched(setup):
    with pytest.MonkeyPatch.context() as patcher:
        calls = Calls()
        setup(patcher, calls)
        yield calls


def counting(calls, function):
    def wrapper(*args, **kwargs):
        calls.append(args[:1])
        return function(*args, **kwargs)

    return wrapper


def os_as_a_namespace(patcher, calls):
    namespace = types.SimpleNamespace(**vars(os))
    namespace.scandir = counting(calls, os.scandir)
    patcher.setattr(pathlib, "os", namespace)


PATCHES = {
    "mock: os.scandir": lambda: wrapping(os, "scandir"),
    "mock: os.stat": lambda: wrapping(os, "stat"),
    "mock: Path.is_dir autospec": lambda: autospec(pathlib.Path, "is_dir"),
    "mock: PurePath.__str__ autospec": lambda: autospec(pathlib.PurePath, "__str__"),
    "mock: Path.is_file a MagicMock": lambda: mock.patch.object(
        pathlib.Path, "is_file", return_value=True
    ),
    "mock: sys.audit": lambda: wrapping(sys, "audit"),
    "monkeypatch: os.scandir": lambda: monkeypatched(
        lambda p, calls: p.setattr(os, "scandir", counting(calls, os.scandir))
    ),
    "monkeypatch: sys.modules['pathlib']": lambda: monkeypatched(
        lambda p, calls: p.setitem(sys.modules, "pathlib", None)
    ),
}
# What pathlib's layout offers to patch differs between releases.
if hasattr(pathlib.Path, "_make_child_relpath"):
    PATCHES["monkeypatch: Path._make_child_relpath"] = lambda: monkeypatched(
        lambda p, calls: p.setattr(
            pathlib.Path, "_make_child_relpath", counting(calls, pathlib.Path._make_child_relpath)
        )
    )
if isinstance(getattr(pathlib, "os", None), types.ModuleType):
    PATCHES["monkeypatch: pathlib.os a namespace"] = lambda: monkeypatched(os_as_a_namespace)
if "rglob" in vars(pathlib.Path):
    PATCHES["monkeypatch: no Path.rglob"] = lambda: monkeypatched(
        lambda p, calls: p.delattr(pathlib.Path, "rglob")
    )


@pytest.mark.parametrize("patch", PATCHES)
def test_patched_pathlib_and_os(patch, tree):
    def run():
        with PATCHES[patch]() as patched:
            return listing(tree), patched.call_count

    seen, calls = both_ways(run)
    # Each patch is one that 3.11's walk and rendering reach (newer pathlibs
    # hold some of these functions from import on).
    if not SHORTCUTS_MISSING and not patch.endswith(
            ("MagicMock", "no Path.rglob", "sys.modules['pathlib']")):
        assert calls, "the patched function was not called"


FRESH_PATCHER = """
import json
from pyfakefs.fake_filesystem_unittest import Patcher
from chat.ask_codebase.tools.directory_viewer import ListViewer

with Patcher() as patcher:
    patcher.fs.create_file("/project/src/main.py")
    viewer = ListViewer("/project")
    print(json.dumps([[str(p) for p in viewer.items], viewer.visualize()]))
"""


def test_pyfakefs_patcher_at_the_first_read_of_a_process():
    done = subprocess.run([sys.executable, "-c", FRESH_PATCHER], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    items, text = json.loads(done.stdout)
    assert items == ["/project/src", "/project/src/main.py"]
    assert text == "\n`src`:\n- `main.py`\n"
