"""Native short cuts for plain pathlib paths, against the generic steps.

Every operation runs twice on equal viewers of one tree: once as it comes
(plain PosixPath items, so the native steps run), once with pathlib's
PurePath.relative_to wrapped in an equivalent function, which changes the
class and so sends every call the generic way. Both runs must look the same
from outside: results or exceptions, the items' slots, audit events, and the
calls made on objects users put into the item list.
"""

import builtins
import collections
import contextlib
import errno
import gc
import importlib
import os
import pathlib
import shutil
import signal
import sys
import tempfile

import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

from conftest import PLAIN_PATHS_MISSING, SHORTCUTS_MISSING

if PLAIN_PATHS_MISSING:
    pytest.skip(PLAIN_PATHS_MISSING, allow_module_level=True)

import chat.ask_codebase.tools.directory_viewer as dv  # noqa: E402
# 3.11's rows and the ways of changing them (their owners are 3.11's classes)
cv = None if SHORTCUTS_MISSING else importlib.import_module("contract_variants")
from chat.ask_codebase.tools.directory_viewer import ListViewer

from trees import make_tree

PY311 = sys.version_info[:2] == (3, 11)
PY312 = sys.version_info[:2] == (3, 12)
# Every slot of a path: 3.11's; 3.12's; 3.13's and 3.14's PurePath slots (and
# 3.14's Path._info).
if PY311:
    SLOTS = ("_drv", "_root", "_parts", "_str", "_hash", "_pparts", "_cached_cparts")
    CACHE_OF, PARTS = "_cached_cparts", "_parts"
elif PY312:
    SLOTS = ("_raw_paths", "_drv", "_root", "_tail_cached", "_str", "_str_normcase_cached",
             "_parts_normcase_cached", "_lines_cached", "_hash")
    CACHE_OF, PARTS = "_str_normcase_cached", "_tail_cached"
else:
    SLOTS = tuple(pathlib.PurePath.__slots__) + tuple(getattr(pathlib.Path, "__slots__", ()))
    CACHE_OF, PARTS = "_str_normcase_cached", "_tail_cached"
UNSET = "<unset>"
# The module pathlib's paths are defined in (3.13's pathlib._local).
LOCAL = sys.modules[pathlib.PurePath.__module__]
only_311 = pytest.mark.skipif(not PY311, reason="reads or changes 3.11's pathlib internals")
# The tests of the contract's rows know 3.11's rows only.
needs_311_rows = pytest.mark.skipif(bool(SHORTCUTS_MISSING), reason=SHORTCUTS_MISSING or "")

AUDIT = []
RECORDING = []


def _audit(event, args):
    # Frame introspection (a tracer's, the test runner's) is not the module's doing.
    if RECORDING and event not in ("object.__getattr__", "sys._getframe"):
        AUDIT.append((event, repr(args)))


sys.addaudithook(_audit)


def slot_state(obj):
    if not isinstance(obj, pathlib.PurePath):
        return ("foreign", repr(obj))
    values = []
    for name in SLOTS:
        try:
            values.append(getattr(obj, name))
        except AttributeError:
            values.append(UNSET)
    # which slots hold the same object (3.11's _cached_cparts is _parts;
    # 3.13's _str_normcase_cached is _str)
    same = tuple((i, j) for i in range(len(values)) for j in range(i + 1, len(values))
                 if values[i] is values[j] and values[i] is not UNSET)
    return (type(obj).__name__, tuple(values), same)


def case_cache_hits():
    """3.12's pathlib counts each case-normalised str it makes in its cache's hits."""
    cached = getattr(pathlib, "_is_case_sensitive", None)
    while cached is not None and not hasattr(cached, "cache_info"):  # under a test's wrapper
        cached = getattr(cached, "__wrapped__", None)
    return cached.cache_info().hits if cached else 0


def outcome(call):
    """What a call shows: its result, or its exception's type and details."""
    try:
        return ("ok", call())
    except Exception as exc:  # compared between the two runs
        details = (type(exc), exc.args)
        if isinstance(exc, OSError):
            details += (exc.errno, exc.strerror, exc.filename)
        return ("raised", details)


@contextlib.contextmanager
def generic_only():
    """An equivalent relative_to on PurePath: pathlib's classes count as changed."""
    calls = []
    original = pathlib.PurePath.relative_to

    def relative_to(self, *other):
        calls.append(self)
        return original(self, *other)

    pathlib.PurePath.relative_to = relative_to
    try:
        yield calls
    finally:
        pathlib.PurePath.relative_to = original


class Foreign:
    """An item a user added: answers like a path and logs what is asked."""

    def __init__(self, log, rel, kind):
        self.log, self.rel, self.kind = log, rel, kind

    def relative_to(self, root):
        self.log.append(("relative_to", self.rel))
        return pathlib.PurePosixPath(self.rel)

    def is_file(self):
        self.log.append(("is_file", self.rel))
        return self.kind == "file"

    def is_dir(self):
        self.log.append(("is_dir", self.rel))
        return self.kind == "dir"

    def __repr__(self):
        return f"Foreign({self.rel!r}, {self.kind!r})"


class OddPath(pathlib.PosixPath):
    """A subclass: never plain, whatever it holds."""


def make_extra(kind, root, log):
    """Objects users may append to a viewer's items, one kind per name."""
    if kind == "foreign-file":
        return Foreign(log, "a/extra.py", "file")
    if kind == "foreign-dir":
        return Foreign(log, "a", "dir")
    if kind == "str":
        return "not a path"
    if kind == "pure":
        return pathlib.PurePosixPath(root, "pure.txt")
    if kind == "subclass":
        return OddPath(root, "a", "odd.py")
    if kind == "outside":
        return pathlib.Path("/elsewhere/file.py")
    if kind == "too-long":  # stat fails with ENAMETOOLONG, which pathlib lets through
        return pathlib.Path(root, "x" * 300)
    if kind == "nul":  # os.stat's ValueError: pathlib says False
        return pathlib.Path(root, "a\x00b")
    if kind == "unencodable":
        return pathlib.Path(root, "\ud800.py")
    if kind == "tuple-parts":
        path = pathlib.Path(root, "t.py")
        setattr(path, PARTS, tuple(path._parts if PY311 else path._tail))
        return path
    if kind == "raw-only":  # a path not parsed yet
        return pathlib.Path(root, "a", "raw.py")
    if kind == "odd-normcase":  # a normalised str that is not the str
        path = pathlib.Path(root, "a", "n.py")
        if not PY311:
            path._str_normcase_cached = str(root)
        return path
    if kind == "unparsed":  # a path as its constructor leaves it: nothing parsed or cached
        return pathlib.Path(f"{root}/a/unparsed.py")
    if kind == "joined":  # several raw parts: joined by posixpath.join when parsed
        return pathlib.Path(root, "a", "joined.py")
    if kind == "odd-text":  # text that formats otherwise than it is given
        return pathlib.Path(f"{root}//a/./odd.py")
    if kind == "odd-str":
        path = pathlib.Path(root, "s.py")
        path._str = 42
        return path
    if kind == "unset-slots":
        return object.__new__(pathlib.PosixPath)
    raise AssertionError(kind)


EXTRA_KINDS = ("foreign-file", "foreign-dir", "str", "pure", "subclass", "outside", "too-long",
               "nul", "unencodable", "tuple-parts", "odd-str", "unset-slots", "raw-only",
               "odd-normcase", "unparsed", "joined", "odd-text")

NAMES = st.sampled_from(["a", "B", "a.py", "b.txt", ".hidden", "A.PY", "é.md", "x\udc80", "sub"])
ENTRY_KINDS = st.sampled_from(["file", "dir", "dangling", "loop", "link-dir", "link-file",
                               "no-access"])
TREES = st.lists(st.tuples(st.lists(NAMES, min_size=1, max_size=3), ENTRY_KINDS), max_size=10)


def build(root, entries):
    root.mkdir()
    made = []
    for names, kind in entries:
        path = root.joinpath(*names)
        if not all(p.is_dir() and not p.is_symlink() for p in path.parents if root in p.parents):
            continue
        if os.path.lexists(path):
            continue
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind == "file":
            path.write_text("x")
        elif kind in ("dir", "no-access"):
            path.mkdir()
            (path / "inner.py").write_text("x")
            if kind == "no-access":
                path.chmod(0)
        elif kind == "dangling":
            path.symlink_to(root / "missing")
        elif kind == "loop":
            path.symlink_to(path)
        elif kind == "link-dir":
            path.symlink_to(root, target_is_directory=True)
        elif kind == "link-file":
            (root / "target.txt").exists() or (root / "target.txt").write_text("t")
            path.symlink_to(root / "target.txt")
        made.append(path)


def open_up(root):
    for dirpath, dirnames, _ in os.walk(root):
        for name in dirnames:
            full = os.path.join(dirpath, name)
            if not os.path.islink(full):
                os.chmod(full, 0o755)


def run_once(viewer, op, args, extras_log):
    AUDIT.clear()
    extras_log.clear()
    RECORDING.append(True)
    hits = case_cache_hits()
    try:
        result = outcome(lambda: getattr(viewer, op)(**args))
    finally:
        RECORDING.clear()
    hits = case_cache_hits() - hits
    items = viewer._items
    states = [slot_state(item) for item in items]
    if result[0] == "ok" and isinstance(result[1], list):
        # the page as positions in items (the same objects, never copies)
        result = ("ok", [next(i for i, x in enumerate(items) if x is p) for p in result[1]])
    return result, states, list(AUDIT), list(extras_log), hits


def run_both(viewers, logs, op, args):
    """The operation on the first viewer as it is, then on the second the generic way."""
    plain = run_once(viewers[0], op, args, logs[0])
    with generic_only() as calls:
        generic = run_once(viewers[1], op, args, logs[1])
    return plain, generic, calls


OPS = st.sampled_from(["_get_items_to_show", "visualize"])
ARGS = st.fixed_dictionaries({
    "depth": st.none() | st.integers(-1, 4),
    "page_size": st.none() | st.integers(0, 6),
    "page": st.integers(-2, 3),
})


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow],
          phases=[Phase.explicit, Phase.reuse, Phase.generate, Phase.shrink])
@given(entries=TREES, op=OPS, args=ARGS,
       extras=st.lists(st.tuples(st.sampled_from(EXTRA_KINDS), st.integers(0, 40)), max_size=3),
       vanish=st.sets(st.integers(0, 40), max_size=4))
def test_plain_and_generic_runs_look_the_same(entries, op, args, extras, vanish):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp, "root")
        build(root, entries)
        try:
            logs = [[], []]
            viewers = [ListViewer(str(root)) for _ in logs]
            for viewer, log in zip(viewers, logs):
                viewer.items
                for kind, at in extras:
                    viewer.items.insert(at, make_extra(kind, root, log))
            # Entries that vanish between the walk and the operation.
            walked = ListViewer(str(root)).items  # objects of its own, not the viewers'

            for index in sorted(vanish, reverse=True):
                if index < len(walked) and os.path.lexists(walked[index]):
                    victim = walked[index]
                    if victim.is_dir() and not victim.is_symlink():
                        shutil.rmtree(victim)
                    else:
                        victim.unlink()
            plain, generic, calls = run_both(viewers, logs, op, args)
        finally:
            open_up(root)
    assert plain == generic


# ---- Fixed cases the generated trees rarely reach ----------------------------


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "root"
    make_tree(root, ["README.md", "docs/", "src/main.py", "src/util/io.py", "src/util/deep/x.py"])
    return root


@pytest.mark.parametrize("op, args", [
    ("_get_items_to_show", {"depth": 2}),
    ("visualize", {}),
    ("visualize", {"depth": 2, "page_size": 3, "page": 1}),
])
@pytest.mark.parametrize("setup", [
    "root-parts-reparse",  # a root whose parts parse to something else
    "root-property",       # root_path a property of the viewer's class
    "root-missing",        # no root_path at all
    "root-relative",       # a relative root
    "items-extended",      # foreign objects between plain items
    "root-double-slash",   # the root "//" that POSIX keeps apart from "/"
    "root-empty",          # Path(""), the current directory with no parts
])
def test_odd_roots_and_items_match_the_generic_run(tree, monkeypatch, op, args, setup):
    monkeypatch.chdir(tree.parent)

    def prepare(viewer, log):
        if setup == "root-parts-reparse" and PY312:
            root = pathlib.Path(viewer.root_path)
            root._raw_paths = [str(root.parent), root.name]  # two raw strings, joined when parsed
            viewer.root_path = root
        elif setup == "root-parts-reparse":
            root = pathlib.Path(viewer.root_path)
            if PY311:
                root._parts = root._parts[:-2] + ["/".join(root._parts[-2:])]
            else:
                root._tail_cached = root._tail[:-2] + ["/".join(root._tail[-2:])]
            viewer.root_path = root
        elif setup == "root-property":
            type(viewer).root_path = property(lambda self: (log.append("root"), self._root)[1])
            viewer._root = viewer.__dict__.pop("root_path")
        elif setup == "root-missing":
            del viewer.root_path
        elif setup == "root-relative":
            viewer.root_path = pathlib.Path("root")
            viewer._items = [pathlib.Path("root", *p.relative_to(tree).parts) for p in viewer.items]
        elif setup == "items-extended":
            viewer.items[2:2] = [Foreign(log, "src/extra.py", "file"), "text"]

    logs = [[], []]
    viewers = []
    for log in logs:
        root_arg = {"root-double-slash": "/" + str(tree), "root-empty": ""}.get(setup, str(tree))
        if setup == "root-empty":
            monkeypatch.chdir(tree)
        viewer = type("Viewer", (ListViewer,), {})(root_arg)  # a class of its own
        viewer.items
        prepare(viewer, log)
        viewers.append(viewer)
    plain, generic, _ = run_both(viewers, logs, op, args)
    assert plain == generic


@only_311
def test_a_stat_error_pathlib_lets_through_is_pathlibs_own(tree):
    viewer = ListViewer(str(tree))
    too_long = tree / ("x" * 300)
    viewer.items.append(too_long)
    with pytest.raises(OSError) as raised:
        viewer.visualize()
    assert raised.value.errno == errno.ENAMETOOLONG
    assert raised.value.filename == str(too_long)
    # raised in pathlib's is_file, as without the short cuts
    assert raised.traceback[-1].name == "stat"


def test_the_text_matches_the_generic_run_on_a_bigger_tree(tmp_path):
    root = tmp_path / "root"
    make_tree(root, [f"d{i % 7}/s{i % 3}/f{i}.py" for i in range(300)] + ["Top.md", "e/"])
    texts = []
    for generic in (False, True):
        viewer = ListViewer(str(root))
        viewer.items
        with generic_only() if generic else contextlib.nullcontext() as calls:
            texts.append([viewer.visualize(), viewer.visualize(depth=2),
                          viewer.visualize(page_size=50, page=3),
                          viewer.visualize(depth=3, page_size=40, page=1)])
    assert texts[0] == texts[1]
    assert calls  # the second run did go the generic way


# ---- Each guard sends the call the generic way ----------------------------------


def logging(log, function):
    def wrapper(*args, **kwargs):
        log.append(getattr(function, "__name__", "call"))
        return function(*args, **kwargs)
    return wrapper


@contextlib.contextmanager
def patched_attr(owner, name, make):
    missing = object()
    original = vars(owner).get(name, missing)
    log = []
    setattr(owner, name, make(log, getattr(owner, name)))
    try:
        yield log
    finally:
        if original is missing:
            delattr(owner, name)
        else:
            setattr(owner, name, original)


@contextlib.contextmanager
def patched_code(function, source):
    """function.__code__ swapped for an equivalent body that reports itself."""
    namespace = {}
    exec(source, function.__globals__.copy(), namespace)
    original = function.__code__
    function.__code__ = next(iter(namespace.values())).__code__
    log = []
    hook_log = []
    RECORDING.append(True)
    try:
        yield log
    finally:
        RECORDING.clear()
        function.__code__ = original
        log.extend(e for e, _ in AUDIT if e == "test.is_file")
        AUDIT.clear()


@contextlib.contextmanager
def patched_property(prop):
    original = prop.fget
    log = []
    property.__init__(prop, logging(log, original))
    try:
        yield log
    finally:
        property.__init__(prop, original)


@contextlib.contextmanager
def patched_classmethod(cm):
    original = cm.__func__
    log = []
    classmethod.__init__(cm, logging(log, original))
    try:
        yield log
    finally:
        classmethod.__init__(cm, original)


@contextlib.contextmanager
def profiled():
    log = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == LOCAL.__file__:
            log.append(frame.f_code.co_name)

    sys.setprofile(profile)
    try:
        yield log
    finally:
        sys.setprofile(None)


@contextlib.contextmanager
def patched_module_attr(module, name):
    original = getattr(module, name)
    log = []
    setattr(module, name, logging(log, original))
    try:
        yield log
    finally:
        setattr(module, name, original)


@contextlib.contextmanager
def shadowed_builtin(name):
    log = []
    pathlib.__dict__[name] = logging(log, getattr(builtins, name))
    try:
        yield log
    finally:
        del pathlib.__dict__[name]


IS_FILE_REPORTING = '''
def is_file(self):
    sys.audit("test.is_file")
    try:
        return S_ISREG(self.stat().st_mode)
    except OSError as e:
        if not _ignore_error(e):
            raise
        return False
    except ValueError:
        return False
'''

# Ways of changing a row's thing beyond the one every row is tried with
# (contract_variants.py), by the row's reason: each is a change a guard could
# miss where the other one is seen (a function's code swapped in place, a
# property or classmethod given another function in place, a name put on a
# subclass or an instance, a builtin replaced in builtins itself).
OTHER_CHANGES = {
    "PurePath.relative_to": {
        "on PosixPath": lambda: patched_attr(pathlib.PosixPath, "relative_to", logging)},
    "_Flavour.parse_parts": {
        "on the flavour": lambda: patched_attr(pathlib._posix_flavour, "parse_parts", logging)},
    "builtins.isinstance": {"in builtins": lambda: patched_module_attr(builtins, "isinstance")},
    "Path.is_file": {"its code": lambda: patched_code(pathlib.Path.is_file, IS_FILE_REPORTING)},
    "PurePath.parent": {"its getter": lambda: patched_property(pathlib.PurePath.parent)},
    "PurePath._from_parsed_parts": {
        "its function": lambda: patched_classmethod(pathlib.PurePath.__dict__["_from_parsed_parts"])},
}
PLAIN_ROWS = cv.rows_for("kPlainPaths") if cv else []
CHANGES = [(row, None) for row in PLAIN_ROWS] + [
    (row, how) for row in PLAIN_ROWS for how in OTHER_CHANGES.get(row["qualname"], ())]
# A row of the plain paths whose thing only the walk reaches: the calls below
# cannot show that they declined, only that they come out the same.
WALK_ONLY = {"Path._make_child_relpath"}
OPS = [("visualize", {}), ("_get_items_to_show", {"depth": 2}),
       ("visualize", {"depth": 3, "page_size": 2, "page": 1})]


@needs_311_rows
def test_every_other_change_is_one_of_a_row():
    assert set(OTHER_CHANGES) <= {r["qualname"] for r in PLAIN_ROWS}


def cached_viewers(root):
    """A viewer for each operation, its items walked before anything changes."""
    viewers = [ListViewer(str(root)) for _ in OPS]
    for viewer in viewers:
        viewer.items
    return viewers


def run_ops(viewers):
    return [outcome(lambda: getattr(v, op)(**args)) for v, (op, args) in zip(viewers, OPS)]


@pytest.fixture
def tree_with_links(tree):
    # A link to a file tells stat's following the link from not following it;
    # a dangling one makes pathlib ask its error filter.
    (tree / "src" / "link.py").symlink_to("main.py")
    (tree / "src" / "gone.py").symlink_to("nowhere")
    return tree


@needs_311_rows
@pytest.mark.parametrize("row, how", CHANGES, ids=[
    row["qualname"] + (f" ({how})" if how else "") for row, how in CHANGES])
def test_each_guard_sends_the_call_the_generic_way(tree_with_links, row, how):
    """Items made while pathlib was as verified, then a row's thing changed: each
    call comes out as pathlib's own code gives it under the same change, and the
    change is seen (its log, or a result it changes)."""
    root = tree_with_links
    unchanged = run_ops(cached_viewers(root))
    native_viewers, generic_viewers = cached_viewers(root), cached_viewers(root)

    def change():
        return OTHER_CHANGES[row["qualname"]][how]() if how else cv.changed(row)

    with change() as log:
        native = run_ops(native_viewers)
    seen = bool(log)
    with change(), cv.all_generic():
        reference = run_ops(generic_viewers)
    assert run_ops(cached_viewers(root)) == unchanged, "the change was left in place"
    assert native == reference
    if row["qualname"] not in cv.UNSEEN_HERE | WALK_ONLY:
        assert seen or native != unchanged, "the calls did not go pathlib's way"


def test_a_profile_function_sends_the_call_the_generic_way(tree):
    """Not a row: the thread's own state, checked at each call."""
    viewers = cached_viewers(tree)
    expected = run_ops(cached_viewers(tree))
    with profiled() as log:
        assert run_ops(viewers) == expected
    assert log


@only_311
def test_pathlib_error_filter_is_asked_for_a_vanished_entry(tree):
    viewer = ListViewer(str(tree))
    viewer.items
    (tree / "src" / "main.py").unlink()
    with patched_module_attr(pathlib, "_ignore_error") as log:
        text = viewer.visualize()
    assert log and "main.py" not in text


@only_311
def test_stat_keyword_default_is_honoured(tree):
    (tree / "link.md").symlink_to(tree / "README.md")
    viewer = ListViewer(str(tree))
    viewer.items
    stat = pathlib.Path.stat
    original = stat.__kwdefaults__
    stat.__kwdefaults__ = {"follow_symlinks": False}
    try:
        text = viewer.visualize(depth=1)
    finally:
        stat.__kwdefaults__ = original
    assert "link.md" not in text and "README.md" in text
    assert "link.md" in viewer.visualize(depth=1)


def test_a_subclass_global_path_and_defaultdict_are_honoured(tree, monkeypatch):
    log = []

    class LoggingPath(pathlib.PosixPath):
        def is_file(self):
            log.append("is_file")
            return super().is_file()

    class LoggingDefaultDict(collections.defaultdict):
        def __missing__(self, key):
            log.append("missing")
            return super().__missing__(key)

    expected = ListViewer(str(tree)).visualize()
    monkeypatch.setattr(dv, "Path", LoggingPath)
    assert ListViewer(str(tree)).visualize() == expected and "is_file" in log
    monkeypatch.undo()
    log.clear()
    monkeypatch.setattr(dv, "defaultdict", LoggingDefaultDict)
    assert ListViewer(str(tree)).visualize() == expected and "missing" in log


def test_a_root_path_property_is_read_for_every_item(tree):
    reads = []

    class Viewer(ListViewer):
        @property
        def root_path(self):
            reads.append(1)
            return self._root

        @root_path.setter
        def root_path(self, value):
            self._root = value

    viewer = Viewer(str(tree))
    count = len(viewer.items)
    reads.clear()
    viewer._get_items_to_show(depth=2)
    assert len(reads) == count
    reads.clear()
    viewer.visualize()
    assert len(reads) == count


# ---- Long loops stay responsive ----------------------------------------------------


def parsed(paths):
    """The paths with their parts parsed, as a walk makes them (3.12 parses on first use)."""
    for path in paths:
        path.parts
    return paths


@pytest.mark.parametrize("op, args", [
    ("_get_items_to_show", {"depth": 2}),
    ("visualize", {}),
])
def test_ctrl_c_in_a_long_loop_is_a_keyboard_interrupt(tmp_path, op, args):
    handled_in = []

    def on_alarm(signum, frame):
        handled_in.append(frame.f_code.co_name if frame else None)
        raise KeyboardInterrupt

    class Viewer(ListViewer):
        @property
        def items(self):
            """Starts a short timer, then the module's loop runs on."""
            signal.setitimer(signal.ITIMER_REAL, 0.002)
            return self._items

    viewer = Viewer(str(tmp_path))
    base = pathlib.Path(tmp_path)
    count = 500_000 if op == "_get_items_to_show" else 100_000
    viewer._items = parsed([base / f"f{i}" for i in range(count)])
    previous = signal.signal(signal.SIGALRM, on_alarm)
    # A gc callback (Hypothesis keeps one) would be Python code the handler
    # could run in, whose exception the collector only reports.
    callbacks = gc.callbacks[:]
    gc.callbacks.clear()
    try:
        with pytest.raises(KeyboardInterrupt):
            getattr(viewer, op)(**args)
    finally:
        gc.callbacks[:] = callbacks
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # the handler ran from inside the module's loop, not in Python code it called
    assert handled_in == ["test_ctrl_c_in_a_long_loop_is_a_keyboard_interrupt"]


def _deepen_every_item(items):
    for item in items:
        if PY312:
            item._tail_cached = item._tail + ["a", "b", "c"]
            item._str = item._str_normcase_cached = item._root + "/".join(item._tail_cached)
        else:
            item._parts = item._parts + ["a", "b", "c"]  # the old lists die here


def _drop_the_tail(items):
    del items[len(items) // 2:]


@pytest.mark.parametrize("mutate", [pytest.param(_deepen_every_item, marks=only_311),
                                    _drop_the_tail])
def test_items_a_signal_handler_changes_mid_filter_count_as_changed(tmp_path, mutate):
    # The filter reads items ahead of the one it judges; whatever a handler
    # changes, every item from the handler on is judged as it is then.
    ran = []

    def on_alarm(signum, frame):
        ran.append(True)
        mutate(viewer._items)

    class Viewer(ListViewer):
        @property
        def items(self):
            signal.setitimer(signal.ITIMER_REAL, 0.002)
            return self._items

    viewer = Viewer(str(tmp_path))
    base = pathlib.Path(tmp_path)
    items = parsed([base / f"f{i}" for i in range(400_000)])  # each at depth 1
    viewer._items = list(items)
    previous = signal.signal(signal.SIGALRM, on_alarm)
    try:
        kept = viewer._get_items_to_show(depth=3)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert ran == [True]
    # Kept: the items judged before the handler ran (and, when it only cut
    # the list, the rest of what it left), none it deepened.
    assert 0 < len(kept) < len(items)
    assert all(a is b for a, b in zip(kept, items))
    if mutate is _drop_the_tail:
        assert len(kept) == len(items) // 2 or len(kept) % 1024 == 0
    else:
        assert all(len(p.relative_to(base).parts) == 1 + 3 for p in items[len(kept):])


def test_a_change_made_by_a_signal_handler_mid_call_is_honoured_from_then_on(tmp_path):
    root = tmp_path / "root"
    for d in range(50):
        (root / f"d{d}").mkdir(parents=True)
        for f in range(200):
            (root / f"d{d}" / f"f{f}.py").touch()
    expected = ListViewer(str(root)).visualize()
    log = []
    original = pathlib.PurePath.__str__

    def patch(signum, frame):
        pathlib.PurePath.__str__ = logging(log, original)

    viewer = ListViewer(str(root))
    viewer.items
    previous = signal.signal(signal.SIGALRM, patch)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        text = viewer.visualize()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        pathlib.PurePath.__str__ = original
    assert text == expected
    assert log  # the rest of the call went through the patched __str__
