"""The command line's native walk (`_listing_scan`) against its Python walk
(`listing_walk.python_walk`, the reference): the same entries, dirs, counts and
".git" holders, the same errors at the same point, the same os.scandir audit
events, on trees with every kind of entry. Each case runs here, where audit
hooks may be installed (each directory is then read after its event), and in a
fresh interpreter without any, where threads read ahead."""

import json
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from chat.ask_codebase.tools import _listing_scan, listing_walk

import conftest
from conftest import READS_AHEAD, add_audit_hook, needs_audit_hooks, run_unprivileged
from scan_compare import compare

pytestmark = pytest.mark.skipif(
    _listing_scan.walk(os.path.dirname(os.path.abspath(__file__)), False, 0) is None,
    reason="the native walk declines here")

HERE = os.path.dirname(os.path.abspath(__file__))


def _in_fresh_interpreter(root, follows=None):
    done = subprocess.run(
        [sys.executable, os.path.join(HERE, "scan_compare.py"), json.dumps([str(root), follows])],
        capture_output=True, text=True, timeout=120, env={**os.environ, "PYTHONPATH": HERE})
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def _assert_same(report, read_ahead):
    reference = report.pop("python")
    for label, outcome in report.items():
        workers = outcome.pop("workers")
        assert outcome == reference, label
        if read_ahead and READS_AHEAD and label != "native 0":
            assert workers > 0, "no thread read ahead"


def _every_kind(base):
    root = Path(base) / "tree"
    for rel in ("a.py", "d/x.py", "d/e/f/g.txt", "B/y.c", "b/z.c", ".git/HEAD", "sub/.git",
                "sub/in.py", "t\tab\nnl.py", "\u03a3/\u00e9.py"):
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("")
    (root / "empty").mkdir()
    os.symlink("a.py", root / "file_link")
    os.symlink("d", root / "dir_link")
    os.symlink("missing", root / "dangling")
    os.symlink("loop", root / "loop")
    os.mkfifo(root / "fifo")
    os.mkdir(os.fsencode(root) + b"/bad\xff\xfe")
    (Path(os.fsencode(root).decode("utf-8", "surrogateescape")) / "bad\udcff\udcfe" / "q\udc80.py"
     ).write_text("")
    return root


def _deep(base, levels=300):
    root = Path(base) / "deep"
    root.mkdir()
    fd = os.open(root, os.O_RDONLY)
    try:  # each level made from its parent's descriptor
        for i in range(levels):
            os.mkdir("d", dir_fd=fd)
            below = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = below
    finally:
        os.close(fd)
    return root


def _past_path_max(base, link=False):
    """A directory path past PATH_MAX, or, with link, a directory just below it
    holding a directory and then a link whose own path is past it (walked by their
    descriptors, neither path is ever opened)."""
    root = Path(base) / ("long-link" if link else "long")
    root.mkdir()
    made, fd = str(root), os.open(root, os.O_RDONLY)
    try:
        while len(made) < (3860 if link else 4200):
            os.mkdir("d" * 100, dir_fd=fd)
            below = os.open("d" * 100, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd, made = below, os.path.join(made, "d" * 100)
        if link:
            os.mkdir("a", dir_fd=fd)
            os.symlink("a", "l" * 250, dir_fd=fd)
            os.mkdir("z", dir_fd=fd)
    finally:
        os.close(fd)
    return root


TREES = {
    "every kind": _every_kind,
    "deep": _deep,
    "path past PATH_MAX": _past_path_max,
    "link past PATH_MAX": lambda base: _past_path_max(base, link=True),
    "empty": lambda base: Path(base),  # an existing, empty directory
}


@pytest.mark.parametrize("follows", [False, True], ids=["is_dir(follow_symlinks=False)", "is_dir()"])
@pytest.mark.parametrize("tree", TREES)
def test_the_native_walk_is_the_python_walk(tmp_path, tree, follows):
    root = TREES[tree](tmp_path)
    report = compare(str(root), follows)
    if "PATH_MAX" in tree:  # by descriptors, no path is too long to walk
        ends = {entry.rpartition("/")[2] for entry in report["python"]["entries"]}
        assert ({"a", "z", "l" * 250} if "link" in tree else {"d" * 100}) <= ends
    _assert_same(report, read_ahead=not conftest.AUDIT_HOOKS)  # without hooks, threads read


@pytest.mark.parametrize("root_text", [".", "tree", "tree/", "./tree", "ABS"])
def test_the_root_is_named_as_given(tmp_path, root_text, monkeypatch):
    root = _every_kind(tmp_path)
    monkeypatch.chdir(root if root_text == "." else tmp_path)
    _assert_same(compare(str(root) if root_text == "ABS" else root_text), read_ahead=False)


def test_threads_reading_ahead_walk_alike(tmp_path, monkeypatch):
    # in fresh interpreters, without any audit hook: threads read ahead
    for tree, make in TREES.items():
        base = tmp_path / tree.replace(" ", "_")
        base.mkdir()
        root = make(base)
        for follows in (False, True):
            _assert_same(_in_fresh_interpreter(root, follows), read_ahead=True)
    for cwd, text in (("every_kind/tree", "."), ("every_kind", "tree/")):
        monkeypatch.chdir(tmp_path / cwd)
        _assert_same(_in_fresh_interpreter(text), read_ahead=True)


def _unreadable(base):
    root = _every_kind(base)
    for rel in ("locked/x.py", "listonly/f.py", "listonly/sub/g.py", "p/1/x.py", "p/3/z.py",
                "hidden/s.py"):
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("")
    os.symlink("../hidden/s.py", root / "p" / "2")  # its kind cannot be told
    os.chmod(root / "locked", 0)
    os.chmod(root / "listonly", 0o444)
    os.chmod(root / "hidden", 0o600)
    report = {follows: compare(str(root), follows) for follows in (False, True)}
    report["unreadable root"] = compare(str(root / "locked"))
    return report


def test_what_may_not_be_read_is_walked_alike(tmp_path):
    report = run_unprivileged(_unreadable, tmp_path)
    assert "error" not in report, report.get("error")
    assert "listonly/f.py" in report["false"]["python"]["entries"]
    assert "listonly/sub" not in dict(report["false"]["python"]["scanned"])
    assert report["unreadable root"]["python"]["entries"] == []
    for outcome in report.values():
        _assert_same(outcome, read_ahead=False)


def _scanned(arg):
    """The directory an os.scandir event is about: the walks read by descriptor."""
    return os.readlink(f"/proc/self/fd/{arg}") if type(arg) is int else arg


class _Events:
    """An audit hook that records os.scandir's events (by the directory read) and
    may act on one."""

    def __init__(self):
        self.events, self.act, self.acting = None, None, False

    def __call__(self, event, args):
        if event == "os.scandir" and self.events is not None and not self.acting:
            path = _scanned(args[0])
            self.events.append(path)
            if self.act is not None:
                self.acting = True  # what the act scans itself is not the walk's
                try:
                    self.act(path)
                finally:
                    self.acting = False


EVENTS = _Events()
add_audit_hook(EVENTS)  # never removed: it records only within _record


def _record(run, base, act=None):
    """The walk's outcome and events, with base written BASE in them."""
    EVENTS.events, EVENTS.act = [], act
    try:
        try:
            found = run()
        except Exception as exc:
            outcome = (type(exc).__name__, getattr(exc, "errno", None),
                       str(getattr(exc, "filename", None)).replace(base, "BASE"))
        else:
            outcome = (found.entries, sorted(found.dirs), sorted(found.scanned.items()),
                       sorted(found.holding_git))
        return outcome, [event.replace(base, "BASE") for event in EVENTS.events]
    finally:
        EVENTS.events = EVENTS.act = None


def _native(root):
    return listing_walk.Walked(*_listing_scan.walk(root, listing_walk._FOLLOWS, 4))


def _raise_at(n, exc):
    seen = []

    def act(path):
        seen.append(path)
        if len(seen) == n:
            raise exc

    return act


def _remove_when_read(target, whole=False):
    def act(path):
        if path.endswith(target):
            (__import__("shutil").rmtree if whole else os.rmdir)(path)

    return act


ACTS = {
    "none": lambda root: None,
    "hook raises PermissionError on the 3rd": lambda root: _raise_at(3, PermissionError("no")),
    "hook raises RuntimeError on the 4th": lambda root: _raise_at(4, RuntimeError("stop")),
    "hook raises on the root": lambda root: _raise_at(1, ValueError("root")),
    "directory removed as its scan begins": lambda root: _remove_when_read("/empty"),
    "subtree removed as its scan begins": lambda root: _remove_when_read("/d", whole=True),
    "entry added below as a scan begins": lambda root: (
        lambda path: path.endswith("/d") and (Path(path) / "e" / "new.py").write_text("")),
}


@needs_audit_hooks
@pytest.mark.parametrize("act", ACTS)
def test_the_audit_events_are_the_python_walks(tmp_path, act):
    results = []
    for walk in (listing_walk.python_walk, _native):
        base = tmp_path / walk.__name__
        base.mkdir()
        root = str(_every_kind(base))
        results.append(_record(lambda: walk(root), str(base), ACTS[act](root)))
    (reference, reference_events), (native, native_events) = results
    assert native == reference and native_events == reference_events
    assert reference_events


def _patch_at(monkeypatch, n, kind, name):
    """An act that, at the nth scan, replaces kind.name by a wrapper that counts its
    calls (undone by monkeypatch)."""
    calls, seen = [], []

    def act(path):
        seen.append(path)
        if len(seen) == n:
            original = getattr(kind, name)

            def wrapped(*args, **kwargs):
                calls.append(name)
                return original(*args, **kwargs)

            monkeypatch.setattr(kind, name, wrapped)

    return act, calls


@needs_audit_hooks
@pytest.mark.parametrize("follows", [False, True], ids=["is_dir(follow_symlinks=False)", "is_dir()"])
@pytest.mark.parametrize("tree", ["every kind", "link past PATH_MAX"])
@pytest.mark.parametrize("kind, name", [(os.DirEntry, "is_dir"), (os.DirEntry, "is_symlink"),
                                        (listing_walk._watched_types()[1], "__next__")])
@pytest.mark.parametrize("n", [1, 2, 5])
def test_a_hook_that_patches_mid_walk_hands_the_rest_to_the_python_walk(
        tmp_path, monkeypatch, follows, tree, kind, name, n):
    """From the scan at which the hook patched what the Python walk relies on, the
    Python walk does the rest: the directory whose os.scandir call ran (its iterator),
    the directories and the error still due, with the patched method called as often."""
    monkeypatch.setattr(listing_walk, "_FOLLOWS", follows)
    results = []
    for walk in (listing_walk.python_walk, listing_walk.walk):
        base = tmp_path / walk.__name__
        base.mkdir()
        root = str(TREES[tree](base))
        act, calls = _patch_at(monkeypatch, n, kind, name)
        results.append((_record(lambda: walk(root), str(base), act), calls))
        monkeypatch.undo()
        monkeypatch.setattr(listing_walk, "_FOLLOWS", follows)
    assert results[1] == results[0]
    assert results[0][1], "the patched method was never called"
    try:  # the types as they were: native again (it declines with None)
        assert _listing_scan.walk(root, follows, 0) is not None
    except OSError:
        pass


def test_a_hook_added_mid_walk_sees_the_rest_of_the_events(tmp_path):
    # in a fresh interpreter: the walk begins without a hook, with threads reading
    # ahead; another thread adds one while it runs (the walk waits for the reads
    # without the GIL). Whenever it comes in, what it sees is the end of the Python
    # walk's events, and the walk's result is the Python walk's.
    root = tmp_path / "wide"
    for i in range(300):
        (root / f"d{i:03}" / "e").mkdir(parents=True)
    probe = (
        "import os, sys, threading, time\n"
        "from chat.ask_codebase.tools import listing_walk, _listing_scan\n"
        "root = sys.argv[1]\n"
        "reference = listing_walk.python_walk(root)\n"
        "events, start = [], threading.Event()\n"
        "def add():\n"
        "    start.wait(); time.sleep(0.002)\n"
        "    sys.addaudithook(lambda e, a: e == 'os.scandir' and events.append(\n"
        "        os.readlink(f'/proc/self/fd/{a[0]}')))\n"
        "t = threading.Thread(target=add); t.start()\n"
        "sys.setswitchinterval(1e-5); start.set()\n"
        "found = listing_walk.Walked(*_listing_scan.walk(root, listing_walk._FOLLOWS, 4))\n"
        "t.join()\n"
        "after = list(events); events.clear(); listing_walk.python_walk(root)\n"
        "assert found == reference, 'walks differ'\n"
        "assert after == events[len(events) - len(after):], (after[:3], events[:3])\n"
        "print(len(after), len(events), _listing_scan.last_workers())\n"
    )
    done = subprocess.run([sys.executable, "-c", probe, str(root)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen, total, workers = map(int, done.stdout.split())
    assert total == 601 and (workers > 0) is READS_AHEAD


# In a fresh interpreter: a Python or a C hook (PySys_AddAuditHook) added before
# or after the walk's module is imported, or none; with every type watcher taken
# first (3.12+), the hook lists' layout cannot be checked at import.
_HOOK_PROBE = """
import ctypes, os, sys
when, kind, taken, root = sys.argv[1:]
events, recording = [], False
def record(event, args):
    if recording and event == "os.scandir":
        events.append(os.readlink(f"/proc/self/fd/{args[0]}") if isinstance(args[0], int)
                      else os.fspath(args[0]))
    return 0
def add():
    global c_hook
    if kind == "python":
        sys.addaudithook(record)
    elif kind == "C":
        hook = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.py_object, ctypes.c_void_p)
        c_hook = hook(lambda event, args, data: record(event.decode(), args))
        ctypes.pythonapi.PySys_AddAuditHook.argtypes = [hook, ctypes.c_void_p]
        assert ctypes.pythonapi.PySys_AddAuditHook(c_hook, None) == 0
if taken == "watchers taken":
    watcher = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)
    ignore = watcher(lambda type_: 0)
    ctypes.pythonapi.PyType_AddWatcher.argtypes = [watcher]
    try:
        for _ in range(64):
            ctypes.pythonapi.PyType_AddWatcher(ignore)
    except RuntimeError:  # none left
        pass
if when == "before import":
    add()
from chat.ask_codebase.tools import _listing_scan, listing_walk
if when == "after import":
    add()
recording = True
reference = listing_walk.python_walk(root)
expected = list(events)
events.clear()
found = listing_walk.Walked(*_listing_scan.walk(root, listing_walk._FOLLOWS, 4))
assert found == reference, "walks differ"
assert events == expected, (events[:3], expected[:3])
print(_listing_scan.last_workers(), len(expected), flush=True)
os._exit(0)  # a ctypes hook is called after ctypes is gone, at the interpreter's end
"""


@pytest.mark.parametrize("taken", ["", "watchers taken"])
@pytest.mark.parametrize("when, kind", [("", "none"), ("before import", "python"),
                                        ("before import", "C"), ("after import", "python"),
                                        ("after import", "C")])
def test_threads_read_ahead_only_where_surely_no_hook_is_installed(tmp_path, when, kind, taken):
    if taken and sys.version_info < (3, 12):
        pytest.skip("type watchers came with 3.12")
    root = _every_kind(tmp_path)
    done = subprocess.run([sys.executable, "-c", _HOOK_PROBE, when, kind, taken, str(root)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    workers, events = map(int, done.stdout.split())
    assert (events > 0) is (kind != "none")
    assert (workers > 0) is (kind == "none" and not taken and READS_AHEAD)


def test_what_it_stands_in_for_changed_it_declines(monkeypatch, tmp_path):
    (tmp_path / "a").mkdir()
    assert _listing_scan.walk(str(tmp_path), False, 0) is not None
    calls = []

    def is_dir(self, *, follow_symlinks=True):
        calls.append(self.name)
        return original(self, follow_symlinks=follow_symlinks)

    original = os.DirEntry.is_dir
    monkeypatch.setattr(os.DirEntry, "is_dir", is_dir)
    assert _listing_scan.walk(str(tmp_path), False, 0) is None
    assert listing_walk.walk(str(tmp_path)).entries == ["a"] and set(calls) == {"a"}
    monkeypatch.undo()
    assert _listing_scan.walk(str(tmp_path), False, 0) is not None  # the same objects again
    for kind, name, value in ((os.stat_result, "st_mode", property(lambda self: 0o040755)),
                              (listing_walk._watched_types()[1], "__next__", lambda self: None),
                              (os.DirEntry, "__getattribute__", object.__getattribute__)):
        monkeypatch.setattr(kind, name, value, raising=False)
        _listing_scan._declined()
        assert _listing_scan.walk(str(tmp_path), False, 0) is None, (kind, name)
        assert "a type the command line's walk reads changed" in _listing_scan._declined()
        monkeypatch.undo()
        assert _listing_scan.walk(str(tmp_path), False, 0) is not None, (kind, name)

    scans = []
    monkeypatch.setattr(os, "scandir", lambda path: scans.append(path) or original_scandir(path))
    original_scandir = listing_walk._SCANDIR
    assert listing_walk.walk(str(tmp_path)).entries == ["a"] and len(scans) == 2


@pytest.mark.parametrize("args", [(), (b".", False, 0), (".", 1, 0), (".", False, "4"),
                                  (".", False, 1 << 80)])
def test_bad_arguments_raise(args):
    with pytest.raises((TypeError, OverflowError)):
        _listing_scan.walk(*args)


def test_a_root_with_a_nul_raises_as_os_scandir_raises():
    with pytest.raises(ValueError):
        _listing_scan.walk("a\0b", False, 0)
    with pytest.raises(ValueError):
        listing_walk.walk("a\0b")
