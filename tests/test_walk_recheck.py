"""Python code that runs in the middle of a walk, and what the walk does next.

Audit hooks, signal handlers, gc callbacks, other threads and the caller's own
objects may change pathlib while a walk is under way. Each scenario arranges
one such moment, walks the same tree natively and through pathlib's own
generators with the moment at the same point, and compares everything either
walk lets anyone see: items and their slots, criteria calls, audit events,
the calls the patched code recorded, the exception.
"""

import collections
import contextlib
import ctypes
import functools
import gc
import operator
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import threading
import glob

import pytest

from conftest import add_audit_hook, needs_audit_hooks, WALK_MISSING

if WALK_MISSING:
    pytest.skip(WALK_MISSING, allow_module_level=True)

import model  # noqa: E402
import test_plain_walk as pw  # noqa: E402

TREE = {"a": {"b": {"c.py": "file"}, "d.txt": "file"}, "e": {"f": "file"}, "g.py": "file"}

_on_event = None  # the current scenario's audit hook, if any


def _hook(event, args):
    if _on_event is not None:
        _on_event(event, args)


add_audit_hook(_hook)


def build(base, tree=TREE):
    root = base / "root"
    root.mkdir()
    pw.make(root, tree)
    return root


def differential(arrange, tree=TREE, walk=None, make_viewer=pw.Viewer, landing_may_differ=False):
    """Walks natively, then the generic way, each with the moment that arrange sets up.

    arrange(stack, patcher, effects) returns the criteria hook for pw.observe
    (criteria(rel, call, root)) or None; what the moment's code does goes into
    effects. walk(root) replaces pw.observe where the moment needs another reader.
    landing_may_differ: the moment comes with an allocation, and the two walks
    allocate at different places, so a patch may land one step earlier in one
    of them: the step in flight then runs unpatched. What the patched code saw
    may differ by that one step, and how often it saw it is not compared.
    """
    runs = []
    base = pathlib.Path(tempfile.mkdtemp(prefix="dv-recheck-"))
    try:
        for generic in (False, True):
            effects = []
            root = build(base, tree)
            with contextlib.ExitStack() as stack:
                if generic:
                    stack.enter_context(pw.pathlib_generic())
                patcher = stack.enter_context(pytest.MonkeyPatch.context())
                criteria = arrange(stack, patcher, effects)
                seen = walk(root) if walk else pw.observe(root, criteria, make_viewer=make_viewer)
            shutil.rmtree(root)
            seen.pop("native", None)
            seen["effects"] = set(effects) if landing_may_differ else effects
            runs.append(seen)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    native, generic = runs
    if landing_may_differ:
        in_flight = native.pop("effects") ^ generic.pop("effects")
        assert len(in_flight) <= 1, in_flight
    assert native == generic
    return native


def on_event(patcher, name, action, nth=1):
    """Runs action at the nth audit event called name."""
    count = [0]

    def hook(event, args):
        if event == name:
            count[0] += 1
            if count[0] == nth:
                action(args)

    patcher.setattr(sys.modules[__name__], "_on_event", hook)


def recording(effects, label, func, show=lambda args: tuple(type(a).__name__ for a in args)):
    def wrapper(*args, **kwargs):
        effects.append((label, show(args)))
        return func(*args, **kwargs)

    return wrapper


# -- patches a moment may make ------------------------------------------------


def wrap_os_scandir(patcher, effects):
    patcher.setattr(os, "scandir", recording(effects, "os.scandir", os.scandir))


def wrap_parse_parts(patcher, effects):
    original = pathlib._Flavour.__dict__["parse_parts"]
    patcher.setattr(pathlib._PosixFlavour, "parse_parts", recording(effects, "parse_parts", original))


def add_pathlib_set(patcher, effects):
    patcher.setattr(pathlib, "set", recording(effects, "set", set), raising=False)


def add_pathlib_list(patcher, effects):
    patcher.setattr(pathlib, "list", recording(effects, "list", list), raising=False)


def wrap_make_selector(patcher, effects):
    patcher.setattr(pathlib, "_make_selector", recording(effects, "selector", pathlib._make_selector))


def wrap_hash(patcher, effects):
    original = pathlib.PurePath.__dict__["__hash__"]
    patcher.setattr(
        pathlib.PurePath, "__hash__", recording(effects, "hash", original, lambda a: str(a[0]))
    )


def wrap_make_child(patcher, effects):
    original = pathlib.Path.__dict__["_make_child_relpath"]
    patcher.setattr(
        pathlib.Path, "_make_child_relpath", recording(effects, "child", original, lambda a: a[1])
    )


def wrap_sys_audit(patcher, effects):
    patcher.setattr(sys, "audit", recording(effects, "sys.audit", sys.audit, lambda a: a[0]))


STRING_GLOBBER = pw.STRING_GLOBBER  # 3.13's and 3.14's rglob: a map over glob's string globber
LOCAL = sys.modules[pathlib.PurePath.__module__]  # where 3.13's path classes live


def wrap_globber_scandir(patcher, effects):
    """The scandir 3.13's globber calls (os.scandir as glob was imported)."""
    original = glob._StringGlobber.__dict__["scandir"].__func__
    patcher.setattr(glob._StringGlobber, "scandir",
                    staticmethod(recording(effects, "os.scandir", original)))


def wrap_path_method(name, label):
    def install(patcher, effects):
        owner = next(k for k in pathlib.PosixPath.__mro__ if name in vars(k))
        patcher.setattr(owner, name, recording(effects, label, vars(owner)[name],
                                               lambda a: tuple(str(x) for x in a[1:])))

    return install


def add_glob_list(patcher, effects):
    patcher.setattr(glob, "list", recording(effects, "list", list), raising=False)


def add_pathlib_isinstance(patcher, effects):
    patcher.setattr(LOCAL, "isinstance", recording(effects, "isinstance", isinstance), raising=False)


if not STRING_GLOBBER:
    PATCHES = {
        "os.scandir": wrap_os_scandir,
        "parse_parts": wrap_parse_parts,
        "a pathlib global set": add_pathlib_set,
        "a pathlib global list": add_pathlib_list,
        "_make_selector": wrap_make_selector,
        "PurePath.__hash__": wrap_hash,
        "_make_child_relpath": wrap_make_child,
        "sys.audit": wrap_sys_audit,
    }
else:
    # The same moments for 3.13's and 3.14's walk, under the names of 3.11's
    # (the parts of pathlib they stand for there).
    PATCHES = {
        "os.scandir": wrap_os_scandir if sys.version_info >= (3, 14) else wrap_globber_scandir,
        "parse_parts": wrap_path_method("__init__", "init"),
        "a pathlib global set": add_pathlib_isinstance,
        "a pathlib global list": add_glob_list,
        "_make_selector": wrap_path_method("with_segments", "segments"),
        "PurePath.__hash__": wrap_path_method("_from_parsed_string", "string"),
        "_make_child_relpath": wrap_path_method("with_segments", "child"),
        "sys.audit": wrap_sys_audit,
    }

# 3.11's rglob hashes every path into a set; 3.13's globber keeps none.
needs_yielded_set = pytest.mark.skipif(STRING_GLOBBER, reason="3.13's globber keeps no yielded set")


# -- audit hooks ----------------------------------------------------------------


@needs_audit_hooks
@pytest.mark.parametrize("patch", list(PATCHES))
def test_a_hook_on_the_rglob_event_is_honoured_for_the_rest_of_the_first_step(patch):
    def arrange(stack, patcher, effects):
        on_event(patcher, "pathlib.Path.rglob", lambda args: PATCHES[patch](patcher, effects))

    result = differential(arrange)
    if patch != "sys.audit":  # read before the event, so only later walks see it
        assert result["effects"], "the patched code was never reached"
    if patch == "os.scandir":  # 3.11 scans the path objects, 3.13 their texts
        assert {kind for _, kind in result["effects"]} == {("str",) if STRING_GLOBBER else ("PosixPath",)}


@needs_audit_hooks
@pytest.mark.parametrize("nth", [1, 2, 3, 5])
@pytest.mark.parametrize(
    "patch", ["os.scandir", "PurePath.__hash__", "a pathlib global set", "a pathlib global list"]
)
def test_a_hook_on_a_scan_is_honoured_from_that_scan_on(patch, nth):
    def arrange(stack, patcher, effects):
        on_event(patcher, "os.scandir", lambda args: PATCHES[patch](patcher, effects), nth)

    result = differential(arrange)
    if patch == "a pathlib global list":  # the scan in flight lists its entries through it
        assert result["effects"]


# -- signal handlers --------------------------------------------------------------

SIGNAL = signal.SIGUSR1
_set_interrupt = ctypes.pythonapi.PyErr_SetInterruptEx
_set_interrupt.argtypes = [ctypes.c_int]


@contextlib.contextmanager
def handler(action):
    previous = signal.signal(SIGNAL, lambda signum, frame: action())
    try:
        yield
    finally:
        signal.signal(SIGNAL, previous)


def items_after_a_signal(make_viewer):
    """Reads items with a signal made pending just before, with no Python code in between:
    the first place its handler can run is inside the getter."""

    def walk(root):
        viewer = make_viewer(str(root))
        pw._recorded = []
        try:
            trip = functools.partial(_set_interrupt, SIGNAL)
            read = functools.partial(getattr, viewer, "items")
            items = list(map(operator.call, [trip, read]))[1]
            outcome = ("items", [(str(p), pw.slot_state(p)) for p in items], viewer.max_depth)
        except BaseException as exc:
            outcome = ("raised", pw.error_of(exc), viewer._items)
        finally:
            events, pw._recorded = pw._recorded, None
        return {"outcome": outcome, "events": events}

    return walk


def test_a_handler_that_replaces_sys_audit_as_the_walk_starts_is_honoured():
    def arrange(stack, patcher, effects):
        stack.enter_context(handler(lambda: wrap_sys_audit(patcher, effects)))

    result = differential(arrange, walk=items_after_a_signal(pw.Viewer))
    assert ("sys.audit", "pathlib.Path.rglob") in result["effects"]


@pytest.mark.parametrize("error", [PermissionError, KeyboardInterrupt])
def test_a_handler_that_raises_between_entries_stops_the_walk(error):
    """The loop over the entries is where handlers run: its error leaves the walk, as in
    Python, whether the walk is native or pathlib's (whose handlers would swallow it)."""

    def arrange(stack, patcher, effects):
        calls = [0]

        def act():
            calls[0] += 1
            if calls[0] == 3:
                raise error("from the handler")

        stack.enter_context(handler(act))

    # A criteria of C callables only: it makes the signal pending and runs no Python code.
    def make_viewer(root):
        trip = functools.partial(_set_interrupt, SIGNAL)
        return pw.Viewer(root, collections.defaultdict(trip).__getitem__)

    result = differential(arrange, walk=items_after_a_signal(make_viewer))
    assert result["outcome"][:2] == ("raised", (error, ("from the handler",), None))
    assert result["outcome"][2] is None  # nothing cached


# -- gc callbacks -------------------------------------------------------------------


@pytest.mark.parametrize("call", [1, 2, 4])
@pytest.mark.parametrize("patch", ["PurePath.__hash__", "os.scandir", "_make_child_relpath"])
def test_a_gc_callback_after_a_refused_entry_is_honoured_by_the_next_step(patch, call):
    """The criteria refuses its call-th entry and arms a gc callback; the first collection
    after it (made likely by a threshold of 1) patches pathlib while the walk goes on."""

    def arrange(stack, patcher, effects):
        armed = [False]

        def callback(phase, info):
            if phase == "start" and armed[0]:
                armed[0] = False
                PATCHES[patch](patcher, effects)

        gc.callbacks.append(callback)
        stack.callback(gc.callbacks.remove, callback)
        stack.callback(gc.set_threshold, *gc.get_threshold())
        gc.set_threshold(1)

        def criteria(rel, n, root):
            if n == call:
                armed[0] = True
                return False
            return True

        return criteria

    differential(arrange, landing_may_differ=True)


@needs_yielded_set
@pytest.mark.parametrize("nth", [1, 2, 3, 5, 8, 13])
def test_a_collection_set_off_by_the_walks_own_allocations_is_honoured_at_once(tmp_path, nth):
    """With no criteria and nothing else running, the nth collection of the walk (a
    threshold of 1 sets one off at almost every path made) replaces PurePath.__hash__:
    every path handed out from then on was hashed by the replacement before it joined
    the items, as pathlib's `p not in yielded` comes before its `yield p`."""
    root = build(tmp_path, {f"d{i}": {f"f{j}.py": "file" for j in range(3)} for i in range(6)})
    hashed_first, at_patch = set(), {"collections": 0}
    original = pathlib.PurePath.__hash__

    def listed():
        items = viewer.__dict__.get("_items")
        return items if isinstance(items, list) else []

    def recording_hash(self):
        if not any(p is self for p in listed()):
            hashed_first.add(str(self))
        return original(self)

    def callback(phase, info):
        if phase == "start":
            at_patch["collections"] += 1
            if at_patch["collections"] == nth:
                at_patch["items"] = {str(p) for p in listed()}
                pathlib.PurePath.__hash__ = recording_hash

    viewer = pw.Viewer(str(root))
    thresholds = gc.get_threshold()
    gc.callbacks.append(callback)
    gc.set_threshold(1)
    try:
        items = [str(p) for p in viewer.items]
    finally:
        gc.set_threshold(*thresholds)
        gc.callbacks.remove(callback)
        pathlib.PurePath.__hash__ = original
    assert sorted(items) == sorted(map(str, root.rglob("*")))
    assert "items" in at_patch, "the walk set off fewer collections than the test needs"
    assert set(items) - at_patch["items"] <= hashed_first


# -- the caller's own objects ---------------------------------------------------------


class HashingPath(pathlib.PosixPath):
    __slots__ = ()
    log = None

    def __hash__(self):
        HashingPath.log.append(("subclass hash", str(self)))
        return super().__hash__()


class RefusingPath(pathlib.PosixPath):
    __slots__ = ()

    def __hash__(self):
        raise PermissionError("no hash")


CHANGES = {
    # None, not a str: the interpreter leaks the result (below), and None is never freed.
    "_hash not an int": lambda p: setattr(p, "_hash", None),
    "_hash another int": lambda p: setattr(p, "_hash", 12345),
    "class with its own hash": lambda p: setattr(p, "__class__", HashingPath),
    "hash that raises PermissionError": lambda p: setattr(p, "__class__", RefusingPath),
}


# CPython 3.11's slot_tp_hash keeps a reference to a __hash__ result that is not an int.
INTERPRETER_LEAK = pytest.mark.refleak_once("the interpreter leaks a non-int __hash__ result")


@needs_yielded_set
@pytest.mark.parametrize("nth", [1, 3])
@pytest.mark.parametrize(
    "change",
    [pytest.param(c, marks=INTERPRETER_LEAK) if c == "_hash not an int" else c for c in CHANGES],
)
def test_the_path_handed_out_last_is_hashed_again_as_the_walk_resumes(change, nth):
    """The items list is a list subclass whose append changes the path it is given: the
    walk's `yielded.add` of that path sees the change."""

    class Changing(list):
        appended = 0

        def append(self, path):
            Changing.appended += 1
            if Changing.appended == nth:
                CHANGES[change](path)
            super().append(path)

    holder = {}

    class Holding(pw.Viewer):
        def __init__(self, root, criteria):
            super().__init__(root, criteria)
            holder["viewer"] = self

    def arrange(stack, patcher, effects):
        patcher.setattr(HashingPath, "log", effects)
        Changing.appended = 0

        def criteria(rel, n, root):
            if n == 1:
                holder["viewer"]._items = Changing()
            return True

        return criteria

    result = differential(arrange, make_viewer=Holding)
    if change == "hash that raises PermissionError":
        # pathlib's recursive step ends the walk quietly: the list subclass is what fails.
        assert result["outcome"][1][0] is TypeError


# -- another thread -------------------------------------------------------------------


@needs_audit_hooks  # the thread wakes at an audit event
@pytest.mark.parametrize("nth", [1, 3, 6])
def test_another_thread_that_replaces_os_scandir_mid_walk(nth):
    """The thread wakes at the nth scan and takes the lock when the walk lets it go (in a
    scan, at the latest in the next criteria): from then on pathlib would hand the
    replacement a path, never a string, and the listing stays whole."""
    tree = {f"d{i}": {f"e{j}": {"f.py": "file"} for j in range(3)} for i in range(4)}
    base = pathlib.Path(tempfile.mkdtemp(prefix="dv-recheck-"))
    wake, done, received = threading.Event(), threading.Event(), []
    original = os.scandir

    def replacement(path):
        received.append(type(path))
        return original(path)

    def replace():
        wake.wait()
        os.scandir = replacement
        done.set()

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=replace)
    try:
        root = build(base, tree)
        expected = [str(p) for p in model.walk(root, None)[0]]
        sys.setswitchinterval(1e-6)
        thread.start()
        with pytest.MonkeyPatch.context() as patcher:
            on_event(patcher, "os.scandir", lambda args: wake.set(), nth)
            viewer = pw.Viewer(str(root), lambda rel: True)
            items = [str(p) for p in viewer.items]
        done.wait(10)
    finally:
        wake.set()
        thread.join()
        os.scandir = original
        sys.setswitchinterval(interval)
        shutil.rmtree(base, ignore_errors=True)
    assert items == expected
    assert set(received) <= {str if STRING_GLOBBER else pathlib.PosixPath}


# -- order of effects -------------------------------------------------------------------


def test_the_criteria_result_is_freed_before_the_entry_is_appended(tmp_path):
    def seen_at_release(viewer_class):
        log = []

        class Verdict:
            def __init__(self, viewer):
                self.viewer = viewer

            def __bool__(self):
                return True

            def __del__(self):
                log.append(len(self.viewer._items))

        holder = {}
        viewer = viewer_class(str(tmp_path), lambda rel: Verdict(holder["viewer"]))
        holder["viewer"] = viewer
        viewer.items
        return log

    pw.make(tmp_path, TREE)
    assert seen_at_release(pw.Viewer) == seen_at_release(model.ModelViewer) == list(range(7))


# -- the yielded set ------------------------------------------------------------------

COLLIDING_TREE = {
    d: {"f.py": "file", "g.txt": "file", "h": {"f.py": "file"}} for d in "abcdefgh"
}


@needs_yielded_set
@pytest.mark.parametrize("nth", [1, 6, 30])
@pytest.mark.parametrize("equal", ["by identity", "by name"])
def test_hash_and_eq_patched_mid_walk_meet_the_yielded_set_as_pathlibs_does(equal, nth):
    """From the criteria's nth call on, __hash__ makes paths collide by their name's
    length and __eq__ records each call (equal by name: later paths of a name seen
    before are skipped). The walk's stand-in for pathlib's `yielded` set is a set laid
    out as pathlib's adds would have left it: the same paths are hashed, found seen
    and compared, as often and in the same order (a set probes some slots more than
    once and re-inserts its entries in table order as it grows, so nothing else
    gives the same comparisons)."""
    original_eq = pathlib.PurePath.__dict__["__eq__"]

    def arrange(stack, patcher, effects):
        def __hash__(self):
            effects.append(("hash", str(self)))
            return len(self.name)

        def __eq__(self, other):
            effects.append(("eq", str(self), str(other)))
            if equal == "by name":
                return self.name == other.name
            return original_eq(self, other)

        def criteria(rel, n, root):
            if n == nth:
                patcher.setattr(pathlib.PurePath, "__hash__", __hash__)
                patcher.setattr(pathlib.PurePath, "__eq__", __eq__)
            return True

        return criteria

    runs = []
    base = pathlib.Path(tempfile.mkdtemp(prefix="dv-yielded-"))
    try:
        for generic in (False, True):
            root = build(base, COLLIDING_TREE)
            effects = []
            with contextlib.ExitStack() as stack:
                if generic:
                    stack.enter_context(pw.pathlib_generic())
                patcher = stack.enter_context(pytest.MonkeyPatch.context())
                seen = pw.observe(root, arrange(stack, patcher, effects))
            shutil.rmtree(root)
            seen.pop("native")
            seen["hashes"] = [e for e in effects if e[0] == "hash"]
            seen["comparisons"] = [e for e in effects if e[0] == "eq"]
            runs.append(seen)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    native, generic = runs
    assert native["comparisons"], "no paths collided"
    assert native == generic


@needs_audit_hooks
@pytest.mark.parametrize("nth", [2, 3])
@pytest.mark.parametrize("change", ["deeper", "elsewhere"])
def test_a_root_changed_in_place_at_a_scan_is_read_afresh_by_the_next_visit(change, nth):
    """With no criteria the visits run no code, and what they read of the viewer's root
    holds from one to the next; an audit hook on the nth scan changes that root in place
    (its parts list), and the visits after it measure against the changed root."""
    viewers = []

    def arrange(stack, patcher, effects):
        def action(args):
            root = viewers[-1].root_path
            parts = root._tail if STRING_GLOBBER else root._parts  # the parsed parts, cached
            if change == "deeper":
                parts.append("a")
            else:
                parts[-1] = "elsewhere"
            effects.append(change)

        on_event(patcher, "os.scandir", action, nth)

    def walk(root):
        viewer = pw.Viewer(str(root))
        viewers.append(viewer)
        try:
            items = viewer.items
            return {"outcome": ("items", [(str(p), pw.slot_state(p)) for p in items], viewer.max_depth)}
        except Exception as exc:
            return {"outcome": ("raised", pw.error_of(exc), viewer._items)}

    seen = differential(arrange, walk=walk)
    assert seen["effects"] == [change]


@pytest.mark.parametrize("nth", [1, 4, 7])
@pytest.mark.parametrize("patch", ["_make_child_relpath", "PurePath.__hash__", "os.scandir"])
def test_a_replaced_entry_test_that_patches_pathlib_is_honoured_by_the_next_step(patch, nth):
    """os.DirEntry's is_dir replaced by a Python function, which at its nth call patches
    pathlib: the directory iteration's test is no longer the entry type's own, and the
    walk looks again after it, as after any other call out."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="dv-recheck-"))
    try:
        (base / "d").mkdir()
        pw.Viewer(str(base)).items  # the walk has met the entry type's own test
    finally:
        shutil.rmtree(base)

    def arrange(stack, patcher, effects):
        original = os.DirEntry.is_dir
        calls = [0]

        def is_dir(entry, *args, **kwargs):
            calls[0] += 1
            if calls[0] == nth:
                PATCHES[patch](patcher, effects)
            return original(entry, *args, **kwargs)

        patcher.setattr(os.DirEntry, "is_dir", is_dir)

    differential(arrange)
