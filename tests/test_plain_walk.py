"""The walk of a plain pathlib root against pathlib's own rglob.

Each comparison walks the same tree twice: once as it is, once with
`Path.rglob` wrapped in an equivalent function, which changes the class and so
sends the walk through pathlib's own generators. Everything a caller can see
must agree: the items and their slots, the relative paths handed to the
criteria, the audit events, the exceptions.
"""

import contextlib
import errno
import gc
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import add_audit_hook, needs_audit_hooks, WALK_MISSING, pathlib_generic

if WALK_MISSING:
    pytest.skip(WALK_MISSING, allow_module_level=True)

import chat.ask_codebase.tools.directory_viewer as dv  # noqa: E402
if sys.version_info < (3, 12):
    import contract_variants as cv  # noqa: E402
from conftest import run_unprivileged

import glob  # noqa: E402

# The path slots each version's pathlib sets lazily, and where its walk's
# generators live: 3.11's in pathlib, 3.13's and 3.14's in glob.
if sys.version_info < (3, 12):
    SLOTS = ("_drv", "_root", "_parts", "_str", "_hash", "_pparts", "_cached_cparts")
    GENERATOR_FILES = {pathlib.__file__}
else:
    SLOTS = ("_raw_paths", "_drv", "_root", "_tail_cached", "_str", "_str_normcase_cached",
             "_parts_normcase_cached", "_hash") + (("_info",) if sys.version_info >= (3, 14) else ())
    GENERATOR_FILES = {glob.__file__}
STRING_GLOBBER = sys.version_info >= (3, 13)  # rglob's map over glob's string globber
EVENTS = ("pathlib.Path.rglob", "pathlib.Path.glob", "os.scandir")


class Viewer(dv.DirectoryViewer):
    def visualize(self, *args, **kwargs):
        return super().visualize(*args, **kwargs)


_recorded = None
_refuse = None  # (event, n[, before]): the hook raises at the n-th such event while recording


class Refused(Exception):
    pass


def _audit(event, args):
    if _recorded is not None and event in EVENTS:
        _recorded.append((event, str(args[0]), type(args[0]).__name__))
        if _refuse and _refuse[0] == event and [e[0] for e in _recorded].count(event) == _refuse[1]:
            if len(_refuse) > 2:
                _refuse[2]()
            raise Refused(event)


add_audit_hook(_audit)





def pathlib_generators_running():
    """A generator of the walk's is part way through (from 3.13 the native walk
    holds rglob's generator unstarted)."""
    return any(
        isinstance(o, types.GeneratorType)
        and o.gi_frame is not None
        and (o.gi_suspended or o.gi_running or not STRING_GLOBBER)
        and o.gi_code.co_filename in GENERATOR_FILES
        for o in gc.get_objects()
    )


def slot_state(path):
    state = {}
    for name in SLOTS:
        try:
            state[name] = getattr(path, name)
        except AttributeError:
            state[name] = "<unset>"
    if "_cached_cparts" in state:
        state["cparts is parts"] = state["_cached_cparts"] is state["_parts"]
    return state


def error_of(exc):
    return (type(exc), exc.args, getattr(exc, "filename", None))


def observe(root, criteria=None, verdicts=None, make_viewer=Viewer):
    """Walks root through a viewer and records everything visible."""
    global _recorded
    calls, kept, seen = [], [], {}

    def judge(rel):
        calls.append((str(rel), slot_state(rel)))
        kept.append(rel)
        if "native" not in seen:
            seen["native"] = not pathlib_generators_running()
        verdict = criteria(rel, len(calls), pathlib.Path(root)) if criteria else True
        return verdict if verdicts is None else verdicts[len(calls) % len(verdicts)]

    gc.collect()  # an earlier walk's generators, left in a cycle by its exception, are gone
    viewer = make_viewer(str(root), judge)
    _recorded = []
    try:
        items = viewer.items
        outcome = ("items", [(str(p), slot_state(p)) for p in items], viewer.max_depth)
    except Exception as exc:
        outcome = ("raised", error_of(exc), viewer._items)
    finally:
        events, _recorded = _recorded, None
    return {
        "outcome": outcome,
        "events": events,
        "calls": calls,
        "kept": [slot_state(rel) for rel in kept],
        "native": seen.get("native"),
    }


def compare(build, criteria=None, verdicts=None, expect_native=True):
    """Builds the tree, walks it natively, builds it again and walks it the generic way."""
    base = pathlib.Path(tempfile.mkdtemp(prefix="dv-walk-"))
    try:
        root = build(base)
        native = observe(root, criteria, verdicts)
        shutil.rmtree(base)
        base.mkdir()
        build(base)
        with pathlib_generic():
            generic = observe(root, criteria, verdicts)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    assert generic["native"] in (False, None)
    if expect_native and native["calls"]:
        assert native["native"] is True
    native.pop("native"), generic.pop("native")
    assert native == generic
    return native


# -- trees -------------------------------------------------------------------

names = st.text(alphabet="aAb._ é\n-", min_size=1, max_size=3).filter(lambda s: s not in (".", ".."))
leaves = st.one_of(
    st.just("file"), st.tuples(st.just("link"), st.sampled_from(["a", "missing", "self", ".."]))
)


def trees_of(depth):
    """Directories as dicts of name to entry, nested up to depth levels."""
    entries = leaves if depth == 0 else st.one_of(leaves, trees_of(depth - 1))
    return st.dictionaries(names, entries, max_size=3)


trees = trees_of(3)


def make(base, tree):
    for name, node in tree.items():
        path = base / name
        if isinstance(node, dict):
            path.mkdir()
            make(path, node)
        elif node == "file":
            path.write_text(name)
        else:
            target = name if node[1] == "self" else node[1]
            os.symlink(target, path)


# What a criteria may do to the tree while the walk runs, keyed by the call
# number at which it acts.
def act(root, action, call):
    kind, pick = action
    existing = sorted(p for p in root.rglob("*") if not p.is_symlink()) or [root]
    target = existing[pick % len(existing)]
    if kind == "mkdir":
        (target if target.is_dir() else target.parent).joinpath(f"new{call}").mkdir(exist_ok=True)
        (target if target.is_dir() else target.parent).joinpath(f"new{call}", "inner").write_text("")
    elif kind == "touch":
        (target if target.is_dir() else target.parent).joinpath(f"made{call}").write_text("")
    elif kind == "remove" and target != root:
        shutil.rmtree(target) if target.is_dir() else target.unlink()
    elif kind == "replace" and target != root and target.is_dir():
        shutil.rmtree(target)
        target.write_text("now a file")


actions = st.dictionaries(
    st.integers(1, 12),
    st.tuples(st.sampled_from(["mkdir", "touch", "remove", "replace"]), st.integers(0, 50)),
    max_size=3,
)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(tree=trees, plan=actions, verdicts=st.lists(st.booleans(), min_size=1, max_size=4))
def test_walk_matches_pathlib_on_generated_trees(tree, plan, verdicts):
    def build(base):
        (base / "root").mkdir()
        make(base / "root", tree)
        return base / "root"

    def criteria(rel, call, root):
        if call in plan:
            act(root, plan[call], call)

    compare(build, criteria, verdicts)


@needs_audit_hooks
@pytest.mark.parametrize(
    "verdicts",
    [None, [True, False], [0, "", [], 1]],
    ids=["all", "alternate", "falsy-values"],
)
def test_items_slots_and_events_match(verdicts):
    def build(base):
        root = base / "root"
        make(root_dir(root), {"a": {"b": {"c.py": "file"}, "B.txt": "file"}, "a.py": "file", "z": {}})
        os.symlink("a", root / "to_a")
        os.symlink("missing", root / "dangling")
        os.symlink("loop", root / "loop")
        return root

    result = compare(build, verdicts=verdicts)
    assert [e[0] for e in result["events"]].count("os.scandir") == 8  # each directory twice
    assert result["outcome"][0] == "items"


def root_dir(path):
    path.mkdir()
    return path


def test_walk_without_criteria_matches():
    def build(base):
        make(root_dir(base / "root"), {"d": {"e": {"f": "file"}}, "g": "file"})
        return base / "root"

    base = pathlib.Path(tempfile.mkdtemp(prefix="dv-walk-"))
    try:
        root = build(base)
        results = []
        for context in (contextlib.nullcontext, pathlib_generic):
            with context():
                viewer = Viewer(str(root))
                items = viewer.items
                results.append(([(str(p), slot_state(p)) for p in items], viewer.max_depth))
        assert results[0] == results[1]
        assert results[0][1] == 3
    finally:
        shutil.rmtree(base)


@pytest.mark.parametrize(
    "case",
    ["file", "missing", "link-to-dir", "dangling-link", "empty", "file-parent"],
)
def test_roots_that_are_not_plain_directories(case):
    def build(base):
        (base / "dir").mkdir()
        (base / "dir" / "x").write_text("")
        (base / "file").write_text("")
        os.symlink("dir", base / "link-to-dir")
        os.symlink("missing", base / "dangling-link")
        (base / "empty").mkdir()
        return {"file-parent": base / "file" / "below"}.get(case, base / case)

    compare(build)


def test_relative_roots_match(tmp_path, monkeypatch):
    make(tmp_path, {"a": {"b": "file"}, "c": "file"})
    monkeypatch.chdir(tmp_path)
    for root in ("", ".", "a", "./a/"):
        results = []
        for context in (contextlib.nullcontext, pathlib_generic):
            with context():
                results.append(observe(root))
        results[0].pop("native"), results[1].pop("native")
        assert results[0] == results[1], root


def test_criteria_that_moves_the_root_mid_walk():
    """root_path is read afresh per entry: a new root changes the relative paths or fails."""

    def build(base):
        make(root_dir(base / "root"), {"a": {"b": {"c": "file"}}, "d": "file"})
        return base / "root"

    for new_root in ("parent", "sub", "elsewhere", "not a path"):
        holder = {}

        class Moving(Viewer):
            def __init__(self, root, criteria):
                super().__init__(root, criteria)
                holder["viewer"] = self

        def criteria(rel, call, root, new_root=new_root):
            viewer = holder["viewer"]
            if call == 2:
                viewer.root_path = {
                    "parent": viewer.root_path.parent,
                    "sub": viewer.root_path / "a",
                    "elsewhere": pathlib.Path("/elsewhere"),
                    "not a path": "a string",
                }[new_root]
            return True

        base = pathlib.Path(tempfile.mkdtemp(prefix="dv-walk-"))
        try:
            root = build(base)
            native = observe(root, criteria, make_viewer=Moving)
            with pathlib_generic():
                generic = observe(root, criteria, make_viewer=Moving)
        finally:
            shutil.rmtree(base)
        native.pop("native"), generic.pop("native")
        assert native == generic, new_root


def test_errors_of_the_walk_propagate_alike():
    """A directory deleted before its second scan fails the walk with the same error."""

    def build(base):
        make(root_dir(base / "root"), {"a": {"x": "file"}, "b": {"y": {"z": "file"}}})
        return base / "root"

    def delete_b(rel, call, root):
        if str(rel) == "b/y/z":  # y's second scan comes after its entries
            shutil.rmtree(root / "b" / "y")

    result = compare(build, delete_b)
    if STRING_GLOBBER:  # 3.13's globber passes over every OSError of a scan
        assert result["outcome"][0] == "items"
        return
    assert result["outcome"][0] == "raised"
    assert result["outcome"][1][0] is FileNotFoundError
    assert result["outcome"][2] is None  # the partial list is dropped


@needs_audit_hooks
@pytest.mark.parametrize("event, n", [("pathlib.Path.rglob", 1), ("os.scandir", 1), ("os.scandir", 4)])
def test_an_audit_hook_that_refuses_stops_both_walks_alike(event, n, monkeypatch):
    def build(base):
        make(root_dir(base / "root"), {"a": {"x": "file"}, "b": {"y": {"z": "file"}}})
        return base / "root"

    monkeypatch.setattr(sys.modules[__name__], "_refuse", (event, n))
    result = compare(build)
    assert result["outcome"][:2] == ("raised", (Refused, (event,), None))


@needs_audit_hooks
@pytest.mark.parametrize("n", [1, 4])
def test_a_refusal_that_also_changes_pathlib_is_what_both_walks_raise(n, monkeypatch):
    """The walk checks pathlib again with the refusal pending; the check must keep it."""

    def build(base):
        make(root_dir(base / "root"), {"a": {"x": "file"}, "b": {"y": {"z": "file"}}})
        return base / "root"

    monkeypatch.setattr(pathlib, "_touched", None, raising=False)  # removed again at teardown
    touch = lambda: setattr(pathlib, "_touched", object())  # noqa: E731  a new pathlib dict version
    monkeypatch.setattr(sys.modules[__name__], "_refuse", ("os.scandir", n, touch))
    result = compare(build)
    assert result["outcome"][:2] == ("raised", (Refused, ("os.scandir",), None))


def test_criteria_error_stops_both_walks_at_the_same_entry():
    def build(base):
        make(root_dir(base / "root"), {"a": {"x": "file"}, "b": "file", "c": {}})
        return base / "root"

    def criteria(rel, call, root):
        if call == 3:
            raise OSError(errno.EIO, "boom", str(rel))

    result = compare(build, criteria)
    assert result["outcome"][1][0] is OSError


def chain(depth):
    """A directory and a file at each of depth levels."""
    tree = {}
    for _ in range(depth):
        tree = {"d": tree, "f.py": "file"}
    return tree


# Deep enough that the walk's stack of open directories grows several times;
# the error comes with some thirty of them open.
@pytest.mark.parametrize("fail_at", [None, 60], ids=["complete", "error-deep-down"])
def test_deep_trees_match(fail_at):
    def build(base):
        make(root_dir(base / "root"), chain(70))
        return base / "root"

    def criteria(rel, call, root):
        if call == fail_at:
            raise OSError(errno.EIO, "boom", str(rel))
        return True

    result = compare(build, criteria)
    if fail_at:
        assert result["outcome"][1][0] is OSError
    else:
        assert result["outcome"][2] == 70 and len(result["outcome"][1]) == 140


def test_a_tree_deeper_than_the_recursion_limit_is_listed(tmp_path):
    depth = 0
    frame = sys._getframe()
    while frame:
        depth, frame = depth + 1, frame.f_back
    make(root_dir(tmp_path / "root"), chain(150))
    viewer = Viewer(str(tmp_path / "root"))
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + 60)  # pathlib's generators nest one level per directory
    try:
        items = viewer.items
    finally:
        sys.setrecursionlimit(limit)
    assert len(items) == 300 and viewer.max_depth == 150


def test_a_tracer_set_during_a_walk_sees_its_generators_from_the_next_walk_on(small_tree):
    """The walk in progress holds its generators' state itself: from the step after
    the tracer came it calls pathlib's functions, whose frames the tracer sees."""
    if STRING_GLOBBER:
        generators = {"select_recursive", "select_recursive_step", "select_wildcard"}
        called = "_from_parsed_string"
    else:
        generators = {"rglob", "select_from", "_select_from", "_iterate_directories"}
        called = "_make_child_relpath"
    files = GENERATOR_FILES | {sys.modules[pathlib.PurePath.__module__].__file__}
    seen = []

    def tracer(frame, event, arg):
        if event == "call" and frame.f_code.co_filename in files:
            seen.append(frame.f_code.co_name)

    def criteria(rel, call, root):
        if call == 1:
            sys.settrace(tracer)
        return True

    try:
        during = observe(small_tree, criteria)
        sys.settrace(None)
        walked_during, seen[:] = set(seen), []
        sys.settrace(tracer)
        after = observe(small_tree)
    finally:
        sys.settrace(None)
    assert during["native"] is True and called in walked_during
    if not STRING_GLOBBER:  # 3.13's walk runs the generators' functions from then on
        assert not walked_during & generators
    assert after["native"] is False and generators <= set(seen)


# -- permissions (only as an ordinary user: root reads everything) -------------


def permission_report(base):
    base = pathlib.Path(base)
    out = {}
    layouts = {
        "locked": 0o000,  # neither listed nor entered
        "listonly": 0o444,  # listed, but its entries cannot be tested
        "enteronly": 0o311,  # entered, not listed
    }
    for name, mode in layouts.items():
        results = []
        for context in (contextlib.nullcontext, pathlib_generic):
            root = base / f"{name}-root"
            make(root_dir(root), {"a.py": "file", name: {"inner": {"deep.py": "file"}, "f.py": "file"}})
            (root / name).chmod(mode)
            with context():
                result = observe(root)
            result.pop("native")
            (root / name).chmod(0o755)
            shutil.rmtree(root)
            results.append(repr(result))
        out[name] = results
    # A root below a directory that cannot be entered: the root's own test raises.
    results = []
    for context in (contextlib.nullcontext, pathlib_generic):
        make(root_dir(base / "shut"), {"root": {"a": "file"}})
        (base / "shut").chmod(0o000)
        with context():
            result = observe(base / "shut" / "root")
        result.pop("native")
        (base / "shut").chmod(0o755)
        shutil.rmtree(base / "shut")
        results.append(repr(result))
    out["root-below-locked"] = results
    return out


def test_unreadable_directories_match(tmp_path):
    report = run_unprivileged(permission_report, tmp_path)
    assert "error" not in report, report.get("error")
    for case, (native, generic) in report.items():
        assert native == generic, case
    # 3.11's rglob tests the root and raises; 3.13's globber passes over its scan's error.
    assert ("PermissionError" in report["root-below-locked"][0]) != STRING_GLOBBER
    assert "deep.py" not in report["locked"][0]


# -- guards: each change that pathlib's code would see sends the walk its way --


def wrap_method(owner, name, calls, kind=None):
    original = owner.__dict__[name]
    func = original.__func__ if kind else original

    def wrapper(*args, **kwargs):
        calls.append(name)
        return func(*args, **kwargs)

    return name, (kind(wrapper) if kind else wrapper)


def patch_class(owner, name, kind=None):
    def install(monkeypatch, calls):
        attr, wrapper = wrap_method(owner, name, calls, kind)
        monkeypatch.setattr(owner, attr, wrapper)

    return install


def patch_function(module, name):
    def install(monkeypatch, calls):
        original = getattr(module, name)

        def wrapper(*args, **kwargs):
            calls.append(name)
            return original(*args, **kwargs)

        monkeypatch.setattr(module, name, wrapper)

    return install


def patch_pathlib_os(monkeypatch, calls):
    proxy = types.ModuleType("os")
    proxy.__dict__.update(os.__dict__)

    def scandir(path):
        calls.append("proxy scandir")
        return os.scandir(path)

    proxy.scandir = scandir
    monkeypatch.setattr(pathlib, "os", proxy)


def patch_builtin_set(monkeypatch, calls):
    import builtins

    real_set = set

    def counting_set(*args):
        calls.append("set")
        return real_set(*args)

    monkeypatch.setattr(builtins, "set", counting_set)


def set_profile(monkeypatch, calls):
    files = GENERATOR_FILES | {sys.modules[pathlib.PurePath.__module__].__file__}

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename in files:
            calls.append(frame.f_code.co_name)

    sys.setprofile(profile)  # the test removes it


@contextlib.contextmanager
def installed(install):
    """An installer of the (monkeypatch, calls) kind as a change of a row."""
    calls = []
    patcher = pytest.MonkeyPatch()
    install(patcher, calls)
    try:
        yield calls
    finally:
        patcher.undo()


# Ways of changing a row's thing beyond the one every row is tried with
# (contract_variants.py), by the row's reason: each is a change a guard could
# miss where the other one is seen.
OTHER_CHANGES = {
    "pathlib.os": {"a module with another scandir": patch_pathlib_os},
    "builtins.set": {"replaced in builtins": patch_builtin_set},
}
if sys.version_info < (3, 12):
    WALK_ROWS = [r for r in cv.CONTRACT if r["owner"] not in cv.CRITERIA_OWNERS]
    # pathlib's functions its walk calls only where an entry's test fails.
    ERROR_PATHS = {"_ignore_error"}
    CHANGES = [(row, None) for row in WALK_ROWS] + [
        (row, how) for row in WALK_ROWS for how in OTHER_CHANGES.get(row["qualname"], ())]
else:
    WALK_ROWS = CHANGES = []


@pytest.fixture
def small_tree(tmp_path):
    make(tmp_path, {"a": {"b": {"c.py": "file"}}, "d.txt": "file", "e": {}})
    return tmp_path


@pytest.mark.skipif(STRING_GLOBBER, reason="3.11's rows")
def test_every_other_change_is_one_of_a_row():
    assert set(OTHER_CHANGES) <= {r["qualname"] for r in WALK_ROWS}


@pytest.mark.parametrize("row, how", CHANGES, ids=[
    row["qualname"] + (f" ({how})" if how else "") for row, how in CHANGES])
def test_a_watched_change_sends_the_walk_through_pathlib(row, how, small_tree):
    """Every row of the table (the walk needs the plain paths' rows too): the walk
    under the change is pathlib's own under the same change, item slots, criteria
    calls and audit events alike; for a row of the walk's, through pathlib's code."""

    def change():
        return installed(OTHER_CHANGES[row["qualname"]][how]) if how else cv.changed(row)

    with change() as calls:
        seen = observe(small_tree)
    with change(), pathlib_generic():
        expected = observe(small_tree)
    assert observe(small_tree)["native"] is True, "the change was left in place"
    expected.pop("native")
    if cv.ops_of(row) & {"kWalk", "kEachWalk"} or how:
        assert seen["native"] is False, f"the walk did not go pathlib's way under {row['qualname']}"
    seen.pop("native")
    assert seen == expected
    called = row["kind"] in cv.FUNCTION_KINDS and row["qualname"] not in ERROR_PATHS
    if how or called and "kWalk" in cv.ops_of(row):
        assert calls, f"the walk did not go through the changed {row['qualname']}"


def test_a_profile_function_sends_the_walk_through_pathlib(small_tree):
    """Not a row: the thread's own state, checked as each call starts."""
    with pathlib_generic():
        expected = observe(small_tree)
    calls = []
    set_profile(None, calls)
    try:
        seen = observe(small_tree)
    finally:
        sys.setprofile(None)
    assert calls and seen.pop("native") is False
    expected.pop("native")
    assert seen == expected


def test_a_subclass_root_is_walked_by_its_own_methods(small_tree, monkeypatch):
    calls = []

    made = "_from_parsed_string" if STRING_GLOBBER else "_make_child_relpath"

    class OwnPath(pathlib.PosixPath):
        pass

    def own(self, part):
        calls.append(part)
        return getattr(super(OwnPath, self), made)(part)

    setattr(OwnPath, made, own)

    monkeypatch.setattr(dv, "Path", OwnPath)
    items = Viewer(str(small_tree)).items
    assert calls and all(type(p) is OwnPath for p in items)
    monkeypatch.undo()
    assert [str(p) for p in items] == [str(p) for p in Viewer(str(small_tree)).items]


def failing_scandir(monkeypatch, calls):
    """os.scandir replaced by one that fails at its second call, after touching pathlib."""
    original = os.scandir

    def scandir(path):
        calls.append("scandir")
        if len(calls) == 2:
            monkeypatch.setattr(pathlib, "_scandir_failed", True, raising=False)
            raise FileNotFoundError(errno.ENOENT, "gone", path)
        return original(path)

    monkeypatch.setattr(os, "scandir", scandir)


def failing_globber_scandir(monkeypatch, calls):
    """3.13's globber's scandir (os.scandir as glob was imported), failing at its second call."""
    original = glob._StringGlobber.__dict__["scandir"].__func__

    def scandir(path):
        calls.append("scandir")
        if len(calls) == 2:
            raise FileNotFoundError(errno.ENOENT, "gone", path)
        return original(path)

    monkeypatch.setattr(glob._StringGlobber, "scandir", staticmethod(scandir))


if not STRING_GLOBBER:
    MID_WALK = {
        "Path._make_child_relpath": patch_class(pathlib.Path, "_make_child_relpath"),
        "os.scandir": patch_function(os, "scandir"),
        "PurePath.__hash__": patch_class(pathlib.PurePath, "__hash__"),
        "a failing os.scandir": failing_scandir,
    }
else:
    MID_WALK = {
        "PurePath._from_parsed_string": patch_class(pathlib.PurePath, "_from_parsed_string"),
        "PurePath.__init__": patch_class(pathlib.PurePath, "__init__"),
        "a failing globber scandir": failing_globber_scandir,
    }
    if sys.version_info >= (3, 14):  # 3.14's globber reads os.scandir at each call
        MID_WALK["os.scandir"] = patch_function(os, "scandir")
        MID_WALK["a failing os.scandir"] = failing_scandir


@pytest.mark.parametrize("patch", list(MID_WALK))
def test_a_change_made_during_the_walk_is_seen_from_then_on(patch):
    """The criteria patches pathlib at its second call; both walks see the patch alike."""

    def build(base):
        make(root_dir(base / "root"), {"a": {"b": {"c": "file"}, "d": "file"}, "e": {"f": "file"}})
        return base / "root"

    calls = []
    patcher = pytest.MonkeyPatch()

    def criteria(rel, call, root):
        if call == 2:
            MID_WALK[patch](patcher, calls)
        return True

    try:
        base = pathlib.Path(tempfile.mkdtemp(prefix="dv-walk-"))
        root = build(base)
        native = observe(root, criteria)
        patcher.undo()
        native_calls, calls[:] = list(calls), []
        with pathlib_generic():
            generic = observe(root, criteria)
        patcher.undo()
    finally:
        patcher.undo()
        shutil.rmtree(base, ignore_errors=True)
    assert native_calls and native_calls == calls
    assert native.pop("native") is True
    generic.pop("native")
    assert native == generic


INTERRUPT_SCRIPT = r"""
import os, signal, sys, threading, time
import chat.ask_codebase.tools.directory_viewer as dv

root = sys.argv[1]
for d in range(300):
    os.mkdir(os.path.join(root, f"d{d}"))
    for f in range(60):
        open(os.path.join(root, f"d{d}", f"f{f}.py"), "w").close()

class Interrupted(Exception):
    pass

armed = [False]
def handler(signum, frame):
    if armed[0]:
        armed[0] = False
        raise Interrupted
signal.signal(signal.SIGUSR1, handler)
main = threading.get_ident()

def inside_items(exc):
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name.endswith("DirectoryViewer.items"):
            return True
        tb = tb.tb_next
    return False

# No Python code runs during this walk after its start (no criteria, no audit
# hook), so only the walk's own signal checks can let the handler run inside
# it. The signals start a little later at each attempt, to miss the start.
for attempt in range(60):
    viewer = dv.ListViewer(root)
    go, stop = threading.Event(), threading.Event()
    def pester():
        go.wait()
        time.sleep(0.002 * (attempt % 30))
        while not stop.is_set():
            signal.pthread_kill(main, signal.SIGUSR1)
            time.sleep(0.0002)
    thread = threading.Thread(target=pester)
    thread.start()
    try:
        armed[0] = True
        go.set()
        viewer.items
        armed[0] = False
    except Interrupted as exc:
        armed[0] = False
        if inside_items(exc):
            print("interrupted", viewer._items is None)
            break
    finally:
        stop.set()
        thread.join()
else:
    print("never interrupted inside the walk")
"""


def test_a_signal_stops_a_long_native_walk(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", INTERRUPT_SCRIPT, str(tmp_path)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "interrupted True"


# -- 3.13's and 3.14's walk rows: each change sends the walk the generic way --

if STRING_GLOBBER:
    import importlib.util
    import operator

    def _code_shapes():
        path = pathlib.Path(__file__).resolve().parent.parent / "tools" / "code_shapes.py"
        spec = importlib.util.spec_from_file_location("code_shapes", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module

    LOCAL = sys.modules[pathlib.PurePath.__module__]  # 3.13: pathlib._local
    STRING_ROWS = [r for r in _code_shapes().table() if "kWalk" in r["ops"]]

    def owner_of(cls, name):
        return next(k for k in cls.__mro__ if name in vars(k))

    def counted(log, function):
        def wrapper(*args, **kwargs):
            log.append(getattr(function, "__name__", "call"))
            return function(*args, **kwargs)

        return wrapper

    def wrapped_attr(cls, name):
        """cls's attribute (found through its MRO) replaced by an equivalent that counts."""

        def install(patcher, log):
            owner = owner_of(cls, name)
            original = vars(owner)[name]
            if isinstance(original, staticmethod):
                replacement = staticmethod(counted(log, original.__func__))
            elif isinstance(original, types.MemberDescriptorType):
                replacement = property(counted(log, original.__get__), original.__set__,
                                       original.__delete__)
            else:
                replacement = counted(log, original)
            patcher.setattr(owner, name, replacement)

        return install

    def shadowed(module, name, value):
        return lambda patcher, log: patcher.setattr(module, name, value(log), raising=False)

    class LoggedModule(types.ModuleType):
        pass

    def counting_module(module):
        def make(log):
            proxy = LoggedModule(module.__name__)
            proxy.__dict__.update(module.__dict__)
            return proxy

        return make

    class Posix(str):
        """os.name's text, counting its comparisons."""

        log = None

        def __eq__(self, other):
            self.log.append("eq")
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    def posix_name(log):
        name = Posix(os.name)
        name.log = log
        return name

    def nested_renamed(cls, method, nested):
        """The globber's method replaced by a copy whose nested code of that name
        has another qualified name (the same code otherwise)."""

        def install(patcher, log):
            owner = owner_of(cls, method)
            original = vars(owner)[method]
            func = original.__func__ if isinstance(original, staticmethod) else original
            consts = tuple(
                c.replace(co_qualname=c.co_qualname + "_other")
                if isinstance(c, types.CodeType) and c.co_name == nested else c
                for c in func.__code__.co_consts)
            copy = types.FunctionType(func.__code__.replace(co_consts=consts), func.__globals__,
                                      func.__name__, func.__defaults__, func.__closure__)
            patcher.setattr(owner, method, staticmethod(copy) if isinstance(original, staticmethod)
                            else copy)

        return install

    def finaliser(patcher, log):
        patcher.setattr(pathlib.PosixPath, "__del__", lambda self: None, raising=False)

    def init_between(patcher, log):
        patcher.setattr(pathlib.PurePosixPath, "__init__",
                        counted(log, pathlib.PurePath.__init__), raising=False)

    G = glob._StringGlobber
    STRING_CHANGES = {
        "PosixPath's bases": finaliser,
        "PurePath._raw_paths": wrapped_attr(pathlib.PurePath, "_raw_paths"),
        "PurePath._str": wrapped_attr(pathlib.PurePath, "_str"),
        "PurePath._from_parsed_string": wrapped_attr(pathlib.PurePath, "_from_parsed_string"),
        "PurePath.with_segments": wrapped_attr(pathlib.PurePath, "with_segments"),
        "Path.__new__": wrapped_attr(pathlib.Path, "__new__"),
        "Path.__init__": wrapped_attr(pathlib.Path, "__init__"),
        "Path's super().__init__": init_between,
        "PurePath.__init__": wrapped_attr(pathlib.PurePath, "__init__"),
        "pathlib.Path": shadowed(LOCAL, "Path", lambda log: pathlib.PurePath),
        "pathlib.PosixPath": shadowed(LOCAL, "PosixPath", lambda log: type("PosixPath", (pathlib.PosixPath,), {})),
        "pathlib.PurePath": shadowed(LOCAL, "PurePath", lambda log: type("PurePath", (pathlib.PurePath,), {})),
        "pathlib.os": shadowed(LOCAL, "os", counting_module(os)),
        "os.fspath": shadowed(os, "fspath", lambda log: counted(log, os.fspath)),
        "os.scandir": shadowed(os, "scandir", lambda log: counted(log, os.scandir)),
        "os.name": shadowed(os, "name", posix_name),
        "builtins.isinstance": shadowed(LOCAL, "isinstance", lambda log: counted(log, isinstance)),
        "builtins.len": shadowed(glob, "len", lambda log: counted(log, len)),
        "builtins.object": shadowed(LOCAL, "object", lambda log: type("object", (), {})),
        "builtins.type": shadowed(sys.modules[pathlib.PurePath.with_segments.__module__], "type",
                                  lambda log: counted(log, type)),
        "builtins.str": shadowed(glob, "str", lambda log: counted(log, str)),
        "builtins.list": shadowed(glob, "list", lambda log: counted(log, list)),
        "builtins.OSError": shadowed(glob, "OSError", lambda log: (OSError,)),
        "builtins.TypeError": shadowed(LOCAL, "TypeError", lambda log: TypeError),
        "builtins.super": shadowed(LOCAL, "super", lambda log: type("super", (super,), {})),
        "_StringGlobber.scandir is os.scandir": wrapped_attr(G, "scandir"),
        "_StringGlobber.scandir": wrapped_attr(G, "scandir"),
        "_StringGlobber.parse_entry": lambda patcher, log: patcher.setattr(
            G, "parse_entry", staticmethod(counted(log, operator.attrgetter("path")))),
        "_StringGlobber.add_slash": wrapped_attr(G, "add_slash"),
        "_StringGlobber.concat_path": lambda patcher, log: patcher.setattr(
            G, "concat_path", counted(log, operator.add)),
        "glob.os": shadowed(glob, "os", counting_module(os)),
        "_StringGlobber.scandir.<locals>.<genexpr>": nested_renamed(G, "scandir", "<genexpr>"),
    }
    for _qualname in [r["qualname"] for r in STRING_ROWS if r["kind"] == "Code"]:
        _method, _nested = _qualname.split(".")[1], _qualname.split(".")[-1]
        STRING_CHANGES.setdefault(_qualname, nested_renamed(G, _method, _nested))
else:
    STRING_ROWS, STRING_CHANGES = [], {}


@pytest.mark.skipif(not STRING_GLOBBER, reason="3.13's and 3.14's rows (3.11's: above)")
@pytest.mark.parametrize("row", STRING_ROWS or [None], ids=[r["qualname"] for r in STRING_ROWS] or ["none"])
def test_a_change_of_a_walk_row_sends_the_walk_the_generic_way(row, small_tree):
    """Each of 3.13's or 3.14's walk rows, changed in a way pathlib's code would
    show: the walk under it is the generic one under it, and runs natively again
    once it is undone."""
    install = STRING_CHANGES[row["qualname"]]  # a row without a change fails here
    with installed(install):
        seen = observe(small_tree)
    with installed(install), pathlib_generic():
        expected = observe(small_tree)
    assert observe(small_tree)["native"] is True, "the change was left in place"
    # None: the change failed the walk before any criteria call (as pathlib's code does)
    assert seen.pop("native") in (False, None), f"the walk stayed native under {row['qualname']}"
    expected.pop("native")
    assert seen == expected


def test_the_walk_makes_no_audit_event_pathlibs_walk_does_not(small_tree):
    """Every audit event of the walk, whatever its name (reading a generator's
    frame or code is one, object.__getattr__): both walks make the same."""
    seen = []

    def hook(event, args):
        if seen is not None and seen[:1] == ["on"]:
            seen.append((event, str(args[0]) if event == "os.scandir" else ""))

    add_audit_hook(hook)
    runs = []
    for context in (contextlib.nullcontext, pathlib_generic):
        with context():
            viewer = Viewer(str(small_tree))
            seen[:] = ["on"]
            items = [str(p) for p in viewer.items]
            runs.append((items, seen[1:]))
            seen[:] = []
    assert runs[0] == runs[1]
