"""The walk in a hostile world: what it relies on replaced by junk at chosen moments.

For each thing the fast paths rely on (and the `sys.modules` entries of the
modules they reach), a value of some kind replaces it at some moment of a
walk: before the walk, from the criteria, from an audit hook, from a signal
handler, from a gc callback, from a finaliser that a collection runs, from
another thread. The same walk runs natively
and through pathlib's own generators (the fast path declined at run time), with
the moment at the same point; both must show the same items, exceptions, audit
events, calls into the junk and slot state, and neither may crash.

While junk is in place the harness's own code names no builtins and imports
nothing: what it records is raw, and is turned into text after the junk is gone.
"""

import builtins
import contextlib
import ctypes
import errno
import functools
import gc
import importlib.util
import operator
import os
import pathlib
import shutil
import signal
import sys
import tempfile
import threading
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import conftest
from conftest import add_audit_hook, WALK_MISSING

if WALK_MISSING:
    pytest.skip(WALK_MISSING, allow_module_level=True)

import test_plain_walk as pw  # noqa: E402

MISSING = object()
SYS_MODULES = "sys.modules"
SIGNAL = signal.SIGUSR1


def load_contract():
    path = pathlib.Path(__file__).resolve().parent.parent / "tools" / "code_shapes.py"
    spec = importlib.util.spec_from_file_location("code_shapes", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.table()


STRING_GLOBBER = sys.version_info >= (3, 13)  # 3.13's and 3.14's rglob and globber
if not STRING_GLOBBER:
    CLASS_OWNERS = {
        "PosixPath": pathlib.PosixPath,
        "Flavour": pathlib._PosixFlavour,
        "RecursiveSelector": pathlib._RecursiveWildcardSelector,
        "WildcardSelector": pathlib._WildcardSelector,
        "TerminatingSelector": pathlib._TerminatingSelector,
        "StatResult": os.stat_result,
    }
else:
    import glob

    CLASS_OWNERS = {"PosixPath": pathlib.PosixPath, "Globber": glob._StringGlobber}
    LOCAL = sys.modules[pathlib.PurePath.__module__]  # 3.13: pathlib._local

# Rows whose thing takes no junk: a class's bases and a function's defaults
# accept only their own types (test_plain_contract.py changes them).
NOT_JUNKABLE = {"PathBases", "PathBases313", "SuperInit", "FollowSymlinksTrue", "SlashDefault"}

# What the walk reads without relying on it: handed on, or shadowed by an
# instance attribute.
READ_NOT_RELIED_ON = ["exists"]


def attribute(row):
    name = row["name"]
    return f"__{name[len('dunder_'):]}__" if name.startswith("dunder_") else name


def row_targets(row, selector):
    """Where junk goes for one row of the contract."""
    if row["expect"] in NOT_JUNKABLE:
        return []
    name, owner = attribute(row), row["owner"]
    if row["expect"] == "PlainLayout":
        return [(pathlib.PosixPath, "__getattribute__")]
    if owner in CLASS_OWNERS:
        cls = CLASS_OWNERS[owner]
        mine = [k for k in cls.__mro__ if k.__module__ == cls.__module__]  # not object's
        return [(next((k for k in mine if name in vars(k)), cls), name)]
    if owner in ("Misc", "GitPathUtil"):
        return []  # criteria_targets() holds them, with the data the helpers read
    if STRING_GLOBBER:
        if row["kind"] == "Code":
            return []  # code met in the generator: its function's row holds it
        return {
            "PurePathOwn": [(pathlib.PurePath, name)],
            "Pathlib": [(LOCAL, name)],
            "PathlibAbc": [(sys.modules.get("pathlib._abc", LOCAL), name)],
            "Glob": [(glob, name)],
            "Builtins": [(LOCAL, name), (glob, name), (builtins, name)],
            "Os": [(os, name)],
            "Sys": [(sys, name)],
            "Parser": [(os.path, name)],
        }[owner]
    return {
        "Pathlib": [(pathlib, name)],
        "Builtins": [(pathlib, name), (builtins, name)],  # shadowed, or replaced
        "Os": [(os, name)],
        "Sys": [(sys, name)],
        "FlavourInstance": [(pathlib._posix_flavour, name)],
        "RecursiveInstance": [(selector, name)],
        "WildcardInstance": [(selector.successor, name)],
    }[owner]


def contract_targets():
    """Everything the fast paths rely on, as (owner, name) pairs: the rows of the
    contract's table, and the sys.modules entries of the modules they reach.

    Owner is the object whose attribute is replaced, or SYS_MODULES for an
    entry of sys.modules. This is the one list the fuzzer takes its targets from.
    """
    if STRING_GLOBBER:
        # The walk's rows: those only the plain paths rely on are test_hostile_rendering.py's.
        walk_rows = [r for r in load_contract() if "kWalk" in r["ops"] or "kEachWalk" in r["ops"]]
        targets = [t for row in walk_rows for t in row_targets(row, None)]
        targets += [(pathlib.Path, "rglob"), (pathlib.Path, "glob"), (glob, "_StringGlobber")]
        targets += [(SYS_MODULES, m) for m in ("pathlib", "glob", "os", "posix", "builtins", "sys")]
        targets += criteria_targets()
        return list(dict.fromkeys(targets))
    selector = pathlib._make_selector(("**", "*"), pathlib._posix_flavour)  # cached: rglob's own
    targets = [t for row in load_contract() for t in row_targets(row, selector)]
    targets += [(pathlib.Path, name) for name in READ_NOT_RELIED_ON]
    targets += [(selector, "_iterate_directories")]  # an instance attribute would shadow the method
    targets += [(SYS_MODULES, m) for m in ("pathlib", "os", "posix", "builtins", "sys", "collections")]
    targets += criteria_targets()  # the criteria's rows, with the data they read
    return list(dict.fromkeys(targets))


def criteria_targets():
    """What the repository criteria's native tests rely on: its helpers where it finds
    them, the data they read, and their modules."""
    import chat.ask_codebase.tools.directory_viewer as dv
    from chat.ask_codebase.tools import git_path_util
    from chat.util import misc

    return [
        (dv, "is_not_hidden"),
        (dv, "is_source_code"),
        (misc, "_is_source_code_any"),
        (misc, "_ALTSEP"),
        (misc, "_SEP"),
        (misc, "_SEP_DOT"),
        (misc, "SOURCE_CODE_EXTENSIONS"),
        (misc, "BUILD_FILE_NAMES"),
        (misc, "os"),
        (misc, "type"),
        (misc, "str"),
        (git_path_util, "_accept_everything"),
        (git_path_util, "filter_of_files"),
        (SYS_MODULES, "chat.util.misc"),
        (SYS_MODULES, "chat.ask_codebase.tools.git_path_util"),
    ]


CRITERIA_TARGETS = criteria_targets()
TARGETS = contract_targets()


# -- junk ------------------------------------------------------------------------


class Hostile:
    """Raises from everything a guard might try on it."""

    def __getattribute__(self, name):
        if name == "__class__":  # isinstance() asks it of every object that gc lists
            return Hostile
        raise RuntimeError(f"attribute {name}")

    def __eq__(self, other):
        raise RuntimeError("eq")

    def __hash__(self):
        raise RuntimeError("hash")

    def __bool__(self):
        raise RuntimeError("bool")

    def __call__(self, *args, **kwargs):
        raise RuntimeError("call")


class ModuleSubclass(types.ModuleType):
    pass


def module_subclass_copy(original):
    """A module of another class with the same namespace; anything else as it is."""
    if not isinstance(original, types.ModuleType):
        return original
    copy = ModuleSubclass(original.__name__)
    copy.__dict__.update(vars(original))
    return copy


def namespace_copy(original):
    """Not a module at all, with the same attributes."""
    return types.SimpleNamespace(**vars(original)) if hasattr(original, "__dict__") else original


def junk_kinds(log):
    """Makers of replacement values from the original: name -> maker(original)."""

    def wrapper(original):
        if original is MISSING or not callable(original):
            return original if original is not MISSING else None
        append = log.append

        def wrapped(*args, **kwargs):
            append("wrapped")
            return original(*args, **kwargs)

        return wrapped

    def raising(error):
        def make(original):
            append = log.append

            def fails(*args, **kwargs):
                append(error.__name__)
                raise error(errno.ENOENT if issubclass(error, OSError) else 0, "junk")

            return fails

        return make

    def returning(value):
        def make(original):
            append = log.append

            def gives(*args, **kwargs):
                append("gives")
                return value

            return gives

        return make

    return {
        "None": lambda original: None,
        "int": lambda original: 0,
        "str": lambda original: "junk",
        "object": lambda original: object(),
        "hostile": lambda original: Hostile(),
        "equivalent wrapper": wrapper,
        "raises PermissionError": raising(PermissionError),
        "raises OSError": raising(OSError),
        "raises RuntimeError": raising(RuntimeError),
        "returns None": returning(None),
        "returns a str": returning("junk"),
        "module subclass copy": module_subclass_copy,
        "namespace copy": namespace_copy,
    }


def install(target, value):
    """Puts value in place of the target; returns the undo."""
    owner, name = target
    if owner is SYS_MODULES:
        previous = sys.modules.get(name, MISSING)
        sys.modules[name] = value

        def undo():
            sys.modules[name] = previous

        return undo
    namespace = vars(owner)
    previous = namespace.get(name, MISSING)
    setattr(owner, name, value)

    def undo():
        if previous is MISSING:
            delattr(owner, name)
        else:
            setattr(owner, name, previous)

    return undo


def original_of(target):
    owner, name = target
    if owner is SYS_MODULES:
        return sys.modules.get(name, MISSING)
    found = vars(owner).get(name, MISSING)
    if found is MISSING and isinstance(owner, types.ModuleType):
        found = vars(builtins).get(name, MISSING)  # a global that shadows a builtin
    return found


# -- moments ---------------------------------------------------------------------

_on_event = None


def _hook(event, args):
    if _on_event is not None:
        _on_event(event, args)


add_audit_hook(_hook)

_set_interrupt = ctypes.pythonapi.PyErr_SetInterruptEx
_set_interrupt.argtypes = [ctypes.c_int]

MOMENTS = ("before", "start", "criteria", "audit", "signal", "gc", "collection")


def walk_once(root, target, value, moment, nth):
    """One walk with value put in place at the moment (before it, as it starts, at the nth
    criteria call or scan, at the first collection after the nth criteria call, or by a
    finaliser at the first collection after the nth item was listed); everything raw, and
    the junk gone at return."""
    global _on_event
    events, calls, undo = [], [], []
    record_event, record_call = events.append, calls.append
    count, over = [0], [False]

    def act():
        if not over[0]:  # a handler may run late, when the walk failed before its check
            undo.append(install(target, value))

    def criteria(rel):
        record_call(rel)
        count[0] += 1
        if moment == "criteria" and count[0] == nth:
            act()
        if moment == "gc" and count[0] == nth:
            armed[0] = True
        return True

    scans = [0]

    def on_event(event, args):
        if event == "pathlib.Path.rglob" or event == "os.scandir" or event == "pathlib.Path.glob":
            record_event((event, args))
        if event == "os.scandir":
            scans[0] += 1
            if scans[0] == nth:
                if moment == "audit":
                    act()
                elif moment == "signal":
                    signal.raise_signal(SIGNAL)

    armed = [False]

    def on_gc(phase, info):
        if armed[0]:
            armed[0] = False
            act()

    if any(target is t or target == t for t in CRITERIA_TARGETS):
        # The repository criteria, made before anything is replaced: its tests
        # run natively in one walk and as Python code in the other.
        from chat.ask_codebase.tools.directory_viewer import mk_repo_file_criteria

        viewer = pw.Viewer(str(root), mk_repo_file_criteria(str(root)))
    else:
        # A finaliser's moment comes with no criteria: nothing else runs
        # Python code between a directory's two scans.
        viewer = pw.Viewer(str(root), None if moment == "collection" else criteria)

    acted = [False]

    class Rearm:  # garbage at every collection until the nth item is listed
        def __init__(self):
            self.me = self

        def __del__(self):
            if over[0] or acted[0]:
                return  # the junk may be in place: no builtins
            items = viewer.__dict__.get("_items")
            if isinstance(items, list) and len(items) >= nth:
                acted[0] = True
                act()
            else:
                Rearm()

    previous_handler = signal.signal(SIGNAL, lambda signum, frame: act())
    callbacks, threshold = gc.callbacks[:], gc.get_threshold()
    if moment == "collection":
        gc.callbacks[:] = []  # Hypothesis's own among them: any turns the single scan off
        Rearm()
    else:
        gc.callbacks.append(on_gc)
    if moment in ("gc", "collection"):
        gc.set_threshold(1)
    result = error = None
    try:
        _on_event = on_event
        if moment == "before":
            act()
        if moment == "start":
            # The signal is pending as the getter starts, with no Python code in
            # between: its handler runs at the walk's first signal check.
            trip = functools.partial(_set_interrupt, SIGNAL)
            read = functools.partial(getattr, viewer, "items")
            result = [*map(operator.call, [trip, read])][1]
        else:
            result = viewer.items
    except BaseException as exc:
        error = exc
    finally:
        over[0] = True
        _on_event = None
        for step in undo[::-1]:
            step()
        gc.set_threshold(*threshold)
        gc.callbacks[:] = callbacks
        signal.signal(SIGNAL, previous_handler)
    return viewer, result, error, events, calls


def describe(viewer, result, error, events, calls, log):
    if error is None:
        outcome = ("items", [(str(p), pw.slot_state(p)) for p in result], viewer._max_depth)
    else:
        outcome = ("raised", type(error), repr(error.args))
    state = viewer.__dict__.get("_items", MISSING)
    return {
        "outcome": outcome,
        "items state": "None" if state is None else type(state).__name__,
        "events": [(e, str(a[0]), type(a[0]).__name__) for e, a in events],
        "calls": [(str(rel), pw.slot_state(rel)) for rel in calls],
        "junk calls": list(log),
    }


TREE = {"a": {"b": {"c.py": "file"}, "d": "file"}, "e": {}, "f.py": "file"}


@pytest.fixture(scope="module")
def base():
    path = pathlib.Path(tempfile.mkdtemp(prefix="dv-hostile-"))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def compare(base, target, kind, moment, nth):
    log = []
    value = junk_kinds(log)[kind](original_of(target))
    runs = []
    for generic in (False, True):
        root = base / "root"
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir()
        pw.make(root, TREE)
        with pw.pathlib_generic() if generic else contextlib.nullcontext():
            before = original_of(target)
            raw = walk_once(root, target, value, moment, nth)
            assert original_of(target) is before, "the harness left the junk in place"
        runs.append(describe(*raw, log))
        log.clear()
    native, generic = runs
    if moment in ("gc", "collection"):
        # A collection lands at different allocations in the two walks: the
        # same kind of ending, not the same step.
        for run in runs:
            run["junk calls"] = bool(run["junk calls"])
            run.pop("calls"), run.pop("events")
            if STRING_GLOBBER:
                # From 3.12 a collection runs where the eval loop (or a signal
                # check) looks for it, once the allocations since the last
                # reach the threshold: pathlib's generators allocate more, and
                # their collection comes steps earlier than the native walk's.
                # Whether the junk is met before the walk ends, and where,
                # then differs; each walk must still end as a walk can.
                run["junk calls"] = None
                run["outcome"] = run["outcome"][0]
            elif run["outcome"][0] == "items":
                run["outcome"] = "items"
            else:
                run["outcome"] = run["outcome"][:2]
    if STRING_GLOBBER and moment in ("gc", "collection"):
        assert native["outcome"] in ("items", "raised") and generic["outcome"] in ("items", "raised")
        return
    assert native == generic


@pytest.mark.heavy  # a Hypothesis fuzzer; the per-target and per-moment tests stay in the reruns
@settings(
    max_examples=120,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(
    target=st.sampled_from(TARGETS),
    kind=st.sampled_from(sorted(junk_kinds([]))),
    moment=st.sampled_from(MOMENTS),
    nth=st.integers(1, 6),
)
def test_junk_at_any_moment_looks_the_same_both_ways(base, target, kind, moment, nth):
    compare(base, target, kind, moment, nth)


# CPython 3.11's slot_tp_hash keeps a reference to a __hash__ result that is not an
# int: what __hash__ returns once the _hash slot is junk.
INTERPRETER_LEAK = pytest.mark.refleak_once("the interpreter leaks a non-int __hash__ result")


@pytest.mark.parametrize(
    "target",
    [pytest.param(t, marks=INTERPRETER_LEAK) if t == (pathlib.PurePath, "_hash") else t
     for t in TARGETS],
    ids=[f"{getattr(o, '__name__', o)}.{n}" for o, n in TARGETS],
)
def test_each_target_replaced_before_the_walk(base, target):
    """Every target at least once, with the junk that tells the most: an equivalent
    wrapper counts the calls, a hostile object tries every guard read, None fails
    whatever reads it."""
    for kind in ("equivalent wrapper", "hostile", "None"):
        compare(base, target, kind, "before", 1)
    # Once the junk is gone, the next walk is native again.
    root = base / "root"
    assert pw.observe(root)["native"] is True


# -- another thread ---------------------------------------------------------------


def coarse(description):
    outcome = description["outcome"]
    return ("items", tuple(s for s, _ in outcome[1])) if outcome[0] == "items" else outcome[:2]


# What junk of a kind raises where it is met (called, or its truth, its attributes).
JUNK_RAISES = {"raises PermissionError": (PermissionError,), "hostile": (RuntimeError,),
               "None": (TypeError, AttributeError)}


def junk_and_possible_outcomes(base, target, kind):
    """A fresh tree, the junk of that kind for the target, the log its calls go to, and
    the coarse outcomes pathlib gives with the change made at one of the criteria
    calls, or before, or not at all."""
    root = base / "root"
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir()
    pw.make(root, TREE)
    log = []
    value = junk_kinds(log)[kind](original_of(target))
    possible = set()
    with pw.pathlib_generic():
        possible.add(coarse(describe(*walk_once(root, target, value, "never", 0), log)))
        possible.add(coarse(describe(*walk_once(root, target, value, "before", 1), log)))
        for call in range(1, 10):
            possible.add(coarse(describe(*walk_once(root, target, value, "criteria", call), log)))
    return root, value, log, possible


@pytest.mark.heavy  # a Hypothesis fuzzer; the per-target and per-moment tests stay in the reruns
@settings(
    max_examples=25,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(
    # The harness joins the thread while the junk is still in place: builtins stay.
    # (its walk's criteria is a lambda: the repository criteria's targets do not apply)
    target=st.sampled_from([t for t in TARGETS if t[0] is not builtins and t not in CRITERIA_TARGETS]),
    kind=st.sampled_from(["equivalent wrapper", "None", "hostile", "raises PermissionError"]),
    delay=st.integers(0, 40),
)
def test_junk_from_another_thread_gives_an_outcome_pathlib_could_give(base, target, kind, delay):
    """With a tiny switch interval the thread's change lands wherever the walk lets the
    lock go; the outcome must be one that pathlib gives with the change made at one of
    the criteria calls, or before, or not at all."""
    root, value, log, possible = junk_and_possible_outcomes(base, target, kind)
    if STRING_GLOBBER:
        # The visit of each path runs pathlib's own code there (relative_to,
        # __eq__): a switch inside it meets the junk between two criteria calls.
        possible |= {("raised", raised) for raised in JUNK_RAISES.get(kind, ())}
    undo, go = [], threading.Event()

    def change():
        go.wait()
        for _ in range(delay):
            pass
        undo.append(install(target, value))

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=change)
    thread.start()
    sys.setswitchinterval(1e-6)
    viewer = pw.Viewer(str(root), lambda rel: True)
    result = error = None
    try:
        go.set()
        result = viewer.items
    except BaseException as exc:
        error = exc
    finally:
        thread.join()
        sys.setswitchinterval(interval)
        for step in undo[::-1]:
            step()
    assert coarse(describe(viewer, result, error, [], [], log)) in possible


@pytest.mark.heavy  # a Hypothesis fuzzer; the per-target and per-moment tests stay in the reruns
@settings(
    max_examples=25,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(
    # what the walk itself relies on: the criteria's own targets need a criteria
    target=st.sampled_from([t for t in TARGETS
                            if not any(t is c or t == c for c in CRITERIA_TARGETS)]),
    kind=st.sampled_from(["equivalent wrapper", "None", "hostile", "raises PermissionError"]),
    nth=st.integers(1, 12),
)
def test_junk_from_a_finaliser_gives_an_outcome_pathlib_could_give(base, target, kind, nth):
    """A walk with no criteria and no gc callback, where a finaliser run by the nth
    collection puts the junk in place: the only Python code in the walk, so (with no
    audit hook either) each directory is scanned once until it runs. Collections land
    at different allocations in the two walks, so the outcome must be one that pathlib
    gives with the change made at one of the criteria calls, or before, or not at all."""
    root, value, log, possible = junk_and_possible_outcomes(base, target, kind)
    if kind == "raises PermissionError":
        # A collection may also land inside pathlib's own generators, whose
        # selectors end the walk quietly at a PermissionError: what was yielded
        # by then is listed.
        order = [str(path) for path in pathlib.Path(root).rglob("*")]
        possible.update(("items", tuple(sorted(order[:k], key=str.lower)))
                        for k in range(len(order) + 1))
    if STRING_GLOBBER:
        # 3.13's and 3.14's rglob runs Python code before the walk (the pattern
        # made into a path, the globber built): a collection may land there, as
        # it may in pathlib's own walk at any of its collections.
        with pw.pathlib_generic():
            possible.update(finalised_walk(root, target, value, k, log) for k in range(1, nth + 4))
    assert finalised_walk(root, target, value, nth, log) in possible


def finalised_walk(root, target, value, nth, log):
    """The coarse outcome of a walk in which a finaliser run by the nth collection
    (each allocation collecting) puts the junk in place."""
    undo, fired, over = [], [0], [False]

    class Rearm:  # garbage at every collection up to the nth
        def __init__(self):
            self.me = self

        def __del__(self):
            fired[0] += 1
            if fired[0] < nth:
                Rearm()
            elif fired[0] == nth and not over[0]:
                undo.append(install(target, value))

    viewer = pw.Viewer(str(root), None)
    callbacks, threshold = gc.callbacks[:], gc.get_threshold()
    result = error = None
    gc.collect()
    gc.callbacks[:] = []  # Hypothesis's own among them
    try:
        Rearm()
        gc.set_threshold(1)
        result = viewer.items
    except BaseException as exc:
        error = exc
    finally:
        over[0] = True
        gc.set_threshold(*threshold)
        gc.callbacks[:] = callbacks
        for step in undo[::-1]:  # no builtin: the junk may be in builtins
            step()
    return coarse(describe(viewer, result, error, [], [], log))


# -- the command line's native walk ---------------------------------------------
#
# listing_walk.walk (native where nothing can tell) against listing_walk.python_walk,
# its reference, with junk in what either reads or relies on: os.scandir,
# the namespaces of os.DirEntry, of os.scandir's iterator and of os.stat_result,
# the codec functions, sys.audit, the modules of listing_walk's globals. Where
# this run installs audit hooks the native walk reads each directory after its
# event (the moments "audit" and "signal" come from the hook); in the child run
# without hooks (test_walk_without_hooks.py) its threads read ahead.

from chat.ask_codebase.tools import _listing_scan, listing_walk  # noqa: E402

SCAN_ITERATOR = listing_walk._watched_types()[1]
SCAN_TARGETS = [
    (os, "scandir"), (os, "DirEntry"), (os, "stat_result"), (os, "fsencode"), (os, "fsdecode"),
    (os, "fspath"), (sys, "audit"), (sys, "getfilesystemencoding"),
    (sys, "getfilesystemencodeerrors"), (listing_walk, "os"), (listing_walk, "sys"),
    (SYS_MODULES, "os"), (SYS_MODULES, "posix"), (SYS_MODULES, "sys"),
] + [(os.DirEntry, name) for name in
     ("is_dir", "is_symlink", "is_file", "name", "path", "stat", "__getattribute__", "__fspath__")] + [
    (SCAN_ITERATOR, name) for name in ("__enter__", "__exit__", "__next__", "__iter__", "close")] + [
    (os.stat_result, name) for name in ("st_mode", "__getattribute__")]
SCAN_MOMENTS = ("before", "audit", "signal")
SCAN_TREE = {"a": {"b": {"c.py": "file"}, "d": "file", ".git": {"HEAD": "file"}},
             "e": {}, "f.py": "file", "to-a": ("link", "a"), "gone": ("link", "missing")}


def scan_root(base):
    root = base / "scan"
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir()
    pw.make(root, SCAN_TREE)
    return root


_READLINK = os.readlink  # as imported: junk may stand in os's namespace


def scan_walk_once(walk, root, target, value, moment, nth):
    """One walk with value put in place at the moment (before it, or at the nth
    os.scandir event: from the hook, or from a signal handler the hook sets off);
    everything raw, and the junk gone at return."""
    global _on_event
    events, undo, scans, over = [], [], [0], [False]
    record = events.append

    def act():
        if not over[0]:
            undo.append(install(target, value))

    def on_event(event, args):
        if event == "os.scandir":
            # the walks read by descriptor: the directory it names
            record(_READLINK(f"/proc/self/fd/{args[0]}") if type(args[0]) is int else args[0])
            scans[0] += 1
            if scans[0] == nth:
                if moment == "audit":
                    act()
                elif moment == "signal":
                    signal.raise_signal(SIGNAL)

    previous_handler = signal.signal(SIGNAL, lambda signum, frame: act())
    result = error = None
    try:
        _on_event = on_event
        if moment == "before":
            act()
        result = walk(str(root))
    except BaseException as exc:
        error = exc
    finally:
        over[0] = True
        _on_event = None
        for step in undo[::-1]:
            step()
        signal.signal(SIGNAL, previous_handler)
    return result, error, events


def scan_describe(root, result, error, events, log):
    base = str(root)
    if error is None:
        outcome = ("walked", result.entries, sorted(result.dirs), sorted(result.scanned.items()),
                   sorted(result.holding_git))
    else:
        outcome = ("raised", type(error), repr(error.args),
                   str(getattr(error, "filename", None)).replace(base, "ROOT"))
    return {"outcome": outcome, "events": [str(e).replace(base, "ROOT") for e in events],
            "junk calls": list(log)}


def scan_compare(base, target, kind, moment, nth):
    log = []
    value = junk_kinds(log)[kind](original_of(target))
    runs = []
    for walk in (listing_walk.python_walk, listing_walk.walk):
        root = scan_root(base)
        before = original_of(target)
        raw = scan_walk_once(walk, root, target, value, moment, nth)
        assert original_of(target) is before, "the harness left the junk in place"
        runs.append(scan_describe(root, *raw, log))
        log.clear()
    reference, native = runs
    assert native == reference
    return reference


@pytest.mark.heavy  # a Hypothesis fuzzer; the per-target and per-moment tests stay in the reruns
@settings(
    max_examples=60,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(
    target=st.sampled_from(SCAN_TARGETS),
    kind=st.sampled_from(sorted(junk_kinds([]))),
    moment=st.sampled_from(SCAN_MOMENTS),
    nth=st.integers(1, 5),
)
def test_the_native_walk_with_junk_at_any_moment_is_the_python_walk(base, target, kind, moment,
                                                                    nth):
    scan_compare(base, target, kind, moment, nth)


# A junk __enter__ leaves the iterator it was given to its finaliser, as a with
# statement leaves it in either walk.
@pytest.mark.filterwarnings("ignore:unclosed scandir iterator:ResourceWarning")
@pytest.mark.parametrize("target", SCAN_TARGETS,
                         ids=[f"{getattr(o, '__name__', o)}.{n}" for o, n in SCAN_TARGETS])
def test_each_thing_the_native_walk_relies_on_replaced(base, target):
    """Every target before the walk and from the hook at the second scan, with the junk
    that tells the most; once the junk is gone, the walk is native again."""
    for kind in ("equivalent wrapper", "hostile", "None", "raises RuntimeError"):
        for moment in SCAN_MOMENTS if conftest.AUDIT_HOOKS else ("before",):
            scan_compare(base, target, kind, moment, 2)
    assert _listing_scan.walk(str(scan_root(base)), listing_walk._FOLLOWS, 0) is not None


def scan_possible_outcomes(base, target, value, log):
    """The Python walk's coarse outcomes with the change made before it, at one of its
    scans (from the hook), or not at all; without hooks, before or not at all and
    between any two directories (the Python walk resumed where the change landed)."""
    root = scan_root(base)
    possible = set()
    for moment, nth in [("never", 0), ("before", 1)] + [("audit", n) for n in range(1, 10)]:
        possible.add(repr(scan_describe(root, *scan_walk_once(
            listing_walk.python_walk, root, target, value, moment, nth), log)["outcome"]))
    return root, possible


SCAN_THREAD_TARGETS = [t for t in SCAN_TARGETS if t[0] in (os.DirEntry, SCAN_ITERATOR)]


@pytest.mark.heavy  # a Hypothesis fuzzer; the per-target and per-moment tests stay in the reruns
@settings(
    max_examples=20,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
@given(
    target=st.sampled_from(SCAN_THREAD_TARGETS),
    kind=st.sampled_from(["equivalent wrapper", "None", "hostile", "raises PermissionError"]),
    delay=st.integers(0, 40),
)
def test_junk_from_another_thread_gives_an_outcome_the_python_walk_could_give(base, target, kind,
                                                                           delay):
    """With a tiny switch interval the thread's change lands wherever the walk lets the
    lock go (in a run without hooks, while threads read ahead); the outcome must be
    one the Python walk gives with the change made at one of its scans, or before, or
    not at all."""
    log = []
    value = junk_kinds(log)[kind](original_of(target))
    root, possible = scan_possible_outcomes(base, target, value, log)
    if not conftest.AUDIT_HOOKS:
        # no events to land at: the change between any two directories
        possible |= set(scan_changed_between_directories(root, target, value, log))
    undo, go = [], threading.Event()

    def change():
        go.wait()
        for _ in range(delay):
            pass
        undo.append(install(target, value))

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=change)
    thread.start()
    sys.setswitchinterval(1e-6)
    result = error = None
    try:
        go.set()
        result = listing_walk.walk(str(root))
    except BaseException as exc:
        error = exc
    finally:
        thread.join()
        sys.setswitchinterval(interval)
        for step in undo[::-1]:
            step()
    assert repr(scan_describe(root, result, error, [], log)["outcome"]) in possible


def scan_changed_between_directories(root, target, value, log):
    """The Python walk's outcomes with the change made before its nth directory, for
    each n: its loop resumed from the state a walk in steps reaches there."""
    for n in range(1, 12):
        seen, original = [0], os.scandir

        def counting(path, seen=seen, n=n):
            seen[0] += 1
            if seen[0] == n:
                undo.append(install(target, value))
            return original(path)

        undo = []
        os_scandir = os.scandir
        try:
            os.scandir = counting
            result = error = None
            try:
                result = listing_walk.python_walk(str(root))
            except BaseException as exc:
                error = exc
        finally:
            os.scandir = os_scandir
            for step in undo[::-1]:
                step()
        yield repr(scan_describe(root, result, error, [], log)["outcome"])
