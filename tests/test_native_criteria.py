"""The repository criteria's tests done in the walk without calling the helpers.

Each comparison walks the same tree with the same criteria twice: once as it
is, where the walk runs the three tests itself, and once with a str-subclass
key in chat.util.misc's namespace (which no helper reads, but which the walk's
guard refuses), so that the criteria and its helpers run as Python code. Items,
their slots, max_depth, the calls into anything replaced, exceptions and the
viewer's state must agree.

Whether the helpers ran is read from their code: fresh copies of it (the same
code) are quickened by the interpreter after a few calls (3.11), or count
their calls in its inline caches from the first one on (3.13, 3.14).
"""

import contextlib
import os
import pathlib
import subprocess
import sys
import threading

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools import _listing_scan, git_path_util
from chat.ask_codebase.tools.directory_viewer import ListViewer, mk_repo_file_criteria
from chat.util import misc
from conftest import CRITERIA_MISSING, isolated_git, needs_git  # noqa: F401

if CRITERIA_MISSING:
    pytest.skip(CRITERIA_MISSING, allow_module_level=True)

from test_plain_paths import slot_state  # noqa: E402


class Key(str):
    """A str subclass: as a namespace key the walk's guard will not trust it."""


@contextlib.contextmanager
def criteria_generic():
    misc.__dict__[Key("_criteria_generic")] = True
    try:
        yield
    finally:
        del misc.__dict__["_criteria_generic"]


HELPERS = (misc.is_not_hidden, misc.is_source_code, misc._is_source_code_any)


_fresh = {}


def fresh_helpers():
    for helper in HELPERS:
        helper.__code__ = helper.__code__.replace()
    _fresh["is_not_hidden"] = misc.is_not_hidden.__code__._co_code_adaptive


def helpers_ran():
    return misc.is_not_hidden.__code__._co_code_adaptive != _fresh["is_not_hidden"]


NAMES = [
    "a.py", "A.PY", "b.txt", "Makefile", "makefile.py", "CMakeLists.txt", "x..py", "a.", ".py",
    "..py", "...", "a..", ".hidden.py", "noext", "pkg.d/", "pkg.d/m.c", "pkg.d/.git/", "pkg.d/.git/c.py",
    "src/", "src/main.py", "src/.env", "src/deep/", "src/deep/er/", "src/deep/er/most.rs",
    "src/deep/er/z..c", "src/BUILD", "src/x.PyI", "İ.PY", "ß.py", "x.PYß", "a.\u212at",
    "日本.go", "日本/", "日本/語.ts",
    "tab\tname.c", "dir.py/", "dir.py/inner.h", "dir.py/..x", "ignored.py", "ignored/", "ignored/in.c",
]
for i in range(12):
    NAMES.append(f"bulk/f{i}.py")


def build(root, names=NAMES):
    root.mkdir(parents=True, exist_ok=True)
    (root / "bulk").mkdir(exist_ok=True)
    for name in names:
        path = root / name.rstrip("/")
        if name.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("x")


def git_repo(root):
    build(root)
    (root / ".gitignore").write_text("ignored.py\nignored/\n")
    subprocess.run(["git", "init", "-q", str(root)], check=True)
    subprocess.run(["git", "-C", str(root), "add", "a.py", "src", ".gitignore"], check=True)


def listing(root, make_criteria=mk_repo_file_criteria):
    viewer = ListViewer(str(root), make_criteria(str(root)))
    try:
        items = viewer.items
        outcome = ("items", [(str(p), slot_state(p)) for p in items], viewer.max_depth)
    except Exception as exc:
        outcome = ("raised", type(exc), exc.args)
    return outcome, viewer.__dict__.get("_items", "missing") is None


LEFT_TO_HELPERS = "a relative text the native tests leave to the helpers"
# What the criteria's tests decline for when the world is not as they know it
# (the walk's own reasons are the walk tests' concern).
CRITERIA_REASONS = {
    "the criteria's or a helper's namespace", "a builtin the criteria's helpers name",
    "os.fspath as the criteria's helpers read it", "chat.util.misc's separators",
    "chat.util.misc's extension and build name sets", "git_path_util's predicate",
    "a module it reads is not a module in sys.modules", "more to watch than the snapshot holds",
    "is_not_hidden", "is_source_code", "_is_source_code_any", "_accept_everything",
    "filter_of_files.<locals>.is_git_interest",
}


def both_ways(root, make_criteria=mk_repo_file_criteria, native=True):
    fresh_helpers()
    _listing_scan._declined()
    first = listing(root, make_criteria)
    declined = set(_listing_scan._declined())
    if native:
        # Only the names the tests leave to the helpers (a non-ASCII extension)
        # call them; with none of those they never ran.
        assert not declined & CRITERIA_REASONS
        assert LEFT_TO_HELPERS in declined or not helpers_ran()
    else:
        assert helpers_ran()
    with criteria_generic():
        fresh_helpers()
        second = listing(root, make_criteria)
        assert helpers_ran()
        assert "the criteria's or a helper's namespace" in _listing_scan._declined()
    assert first == second
    return first


@needs_git
def test_a_git_repository_is_listed_natively_as_the_helpers_list_it(tmp_path, isolated_git):
    root = tmp_path / "repo"
    git_repo(root)
    outcome, _ = both_ways(root)
    names = [p for p, _ in outcome[1]]
    assert f"{root}/src/deep/er/most.rs" in names and f"{root}/ignored.py" not in names
    assert f"{root}/x..py" in names and f"{root}/.py" not in names and f"{root}/pkg.d/.git/c.py" not in names
    assert outcome[2] == 4


def test_without_git_every_name_is_judged_by_the_other_two_tests(tmp_path, isolated_git):
    root = tmp_path / "plain"
    build(root)
    outcome, _ = both_ways(root)
    names = {p[len(str(root)) + 1:] for p, _ in outcome[1]}
    # Case folded for the extension only; build names exact; dots before the
    # extension start none; a non-ASCII extension is left to str.lower.
    assert {"A.PY", "İ.PY", "ß.py", "x..py", "makefile.py", "src/BUILD", "src/x.PyI", "a.\u212at",
            "dir.py", "dir.py/inner.h", "日本/語.ts", "tab\tname.c"} <= names
    assert not names & {"a.", ".py", "..py", "...", "a..", "x.PYß", "noext", "b.txt", "src/.env"}


@pytest.mark.parametrize("root_form", ["absolute", "relative", "dot"])
def test_any_form_of_the_root(tmp_path, isolated_git, monkeypatch, root_form):
    build(tmp_path / "t", ["a.py", "s/", "s/b.c", ".h/", ".h/c.py"] + [f"a{i}.py" for i in range(10)])
    monkeypatch.chdir(tmp_path / "t" if root_form == "dot" else tmp_path)
    root = {"absolute": tmp_path / "t", "relative": pathlib.Path("t"), "dot": pathlib.Path(".")}[root_form]
    outcome, _ = both_ways(root)
    assert [p for p, _ in outcome[1]][-1].endswith("s/b.c")


# -- helpers and data replaced, before and during the walk -----------------------


def counting(log, function):
    def wrapper(*args):
        log.append(str(args[0]))
        return function(*args)

    return wrapper


REPLACEMENTS = {
    "dv.is_not_hidden": (dv, "is_not_hidden", lambda log, f: counting(log, f)),
    "dv.is_source_code": (dv, "is_source_code", lambda log, f: counting(log, f)),
    "misc._is_source_code_any": (misc, "_is_source_code_any", lambda log, f: counting(log, f)),
    "misc._SEP_DOT": (misc, "_SEP_DOT", lambda log, f: "/x"),
    "misc._ALTSEP": (misc, "_ALTSEP", lambda log, f: "a"),
    "misc.SOURCE_CODE_EXTENSIONS": (misc, "SOURCE_CODE_EXTENSIONS", lambda log, f: frozenset({".txt"})),
    "misc.BUILD_FILE_NAMES": (misc, "BUILD_FILE_NAMES", lambda log, f: frozenset({"noext"})),
    "misc.os": (misc, "os", lambda log, f: type(sys)("os")),
    "os.fspath": (os, "fspath", lambda log, f: counting(log, f)),
    "builtins.str": (None, None, None),  # shadowed in misc by a counting wrapper
    "code of is_not_hidden": (misc.is_not_hidden, "__code__", lambda log, f: (lambda path: False).__code__),
    "cell of accepted": (None, None, None),
}


@contextlib.contextmanager
def replaced(what, log):
    owner, name, make = REPLACEMENTS[what]
    original = getattr(owner, name)
    setattr(owner, name, make(log, original))
    try:
        yield
    finally:
        setattr(owner, name, original)


MOMENTS = ("before", "audit", "other viewer")
COUNTED = (
    "dv.is_not_hidden", "dv.is_source_code", "misc._is_source_code_any", "os.fspath", "cell of accepted",
)


def walk_with(root, what, moment, nth, make_criteria):
    """One listing with what replaced at the moment (before it, or at the nth
    directory scan, from an audit hook or from the criteria of another viewer
    walked there); the calls into the replacement and the outcome."""
    log, done = [], []
    stack = contextlib.ExitStack()
    scans = [0]

    def act():
        if done:
            return
        done.append(True)
        if what == "builtins.str":
            misc.str = counting(log, str)
            stack.callback(vars(misc).pop, "str")
        elif what == "cell of accepted":
            stack.enter_context(shadow_accepted(log))
        else:
            stack.enter_context(replaced(what, log))

    def hook(event, args):
        if event == "os.scandir" and recording[0]:
            scans[0] += 1
            if scans[0] == nth:
                if moment == "audit":
                    act()
                else:
                    ListViewer(str(root / "src"), lambda rel: act() or True).items

    recording = [False]
    hooks.append(hook)
    criteria = make_criteria(str(root))
    try:
        if moment == "before":
            act()
        viewer = ListViewer(str(root), criteria)
        recording[0] = True
        try:
            outcome = ("items", [str(p) for p in viewer.items], viewer.max_depth)
        except Exception as exc:
            outcome = ("raised", type(exc), exc.args)
        recording[0] = False
    finally:
        hooks.remove(hook)
        stack.close()
    return outcome, log


hooks = []
sys.addaudithook(lambda event, args: [h(event, args) for h in hooks])

_shadow = []


@contextlib.contextmanager
def shadow_accepted(log):
    """The cell of the predicate that made the listing's criteria, given a set whose
    member compares itself with a count."""
    cell = _shadow[-1]
    original = cell.cell_contents

    class Counted(str):
        def __eq__(self, other):
            log.append(str.__str__(self))
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    cell.cell_contents = frozenset({Counted(name) for name in original})
    try:
        yield
    finally:
        cell.cell_contents = original


def criteria_keeping_cell(repo_path):
    predicate = git_path_util.git_file_of_interest_filter(repo_path)
    if predicate.__closure__:
        _shadow.append(predicate.__closure__[0])
    original = dv.git_file_of_interest_filter
    dv.git_file_of_interest_filter = lambda path: predicate
    try:
        return mk_repo_file_criteria(repo_path)
    finally:
        dv.git_file_of_interest_filter = original


@needs_git
@pytest.mark.parametrize("moment", MOMENTS)
@pytest.mark.parametrize("what", list(REPLACEMENTS))
def test_a_replacement_is_seen_from_the_next_entry_on(tmp_path, isolated_git, what, moment):
    root = tmp_path / "repo"
    git_repo(root)
    runs = []
    for generic in (False, True):
        with criteria_generic() if generic else contextlib.nullcontext():
            runs.append(walk_with(root, what, moment, 2, criteria_keeping_cell))
        _shadow.clear()
    assert runs[0] == runs[1]
    if what in COUNTED:
        assert runs[0][1], "the replacement was never called"


def test_the_walk_is_native_again_once_everything_is_back(tmp_path, isolated_git):
    root = tmp_path / "plain"
    build(root)
    with replaced("dv.is_not_hidden", []):
        fresh_helpers()
        listing(root)
    both_ways(root)


# -- where anything else could tell ---------------------------------------------------


def test_a_frozenset_member_of_a_str_subclass_is_compared_as_python_compares_it(tmp_path, isolated_git):
    root = tmp_path / "repo"
    git_repo(root)
    compared = []

    class Name(str):
        def __eq__(self, other):
            compared.append(str.__str__(self))
            return str.__eq__(self, other)

        __hash__ = str.__hash__

    original = git_path_util._files_and_ancestors

    def with_subclass_member(files):
        return frozenset(Name(n) if n == "src/main.py" else n for n in original(files))

    git_path_util._files_and_ancestors = with_subclass_member
    try:
        both_ways(root, native=False)
    finally:
        git_path_util._files_and_ancestors = original
    assert compared


def test_a_tracer_sees_the_helpers_frames(tmp_path, isolated_git):
    root = tmp_path / "plain"
    build(root, ["a.py", ".b.py", "c.txt"])
    seen = set()

    def tracer(frame, event, arg):
        seen.add(frame.f_code.co_name)

    sys.setprofile(tracer)
    try:
        ListViewer(str(root), mk_repo_file_criteria(str(root))).items
    finally:
        sys.setprofile(None)
    assert {"is_not_hidden", "is_source_code"} <= seen


def test_near_the_recursion_limit_the_criteria_is_called(tmp_path, isolated_git):
    root = tmp_path / "plain"
    build(root, ["a.py", "b.py"])
    criteria = mk_repo_file_criteria(str(root))

    def nested(depth):
        if depth:
            return nested(depth - 1)
        try:
            return ("items", [str(p) for p in ListViewer(str(root), criteria).items])
        except RecursionError:
            return ("raised", RecursionError)

    def attempt(depth):
        try:
            return nested(depth)
        except RecursionError:
            return ("too deep",)

    def depth_here(frame=sys._getframe()):
        n = 0
        while frame:
            n, frame = n + 1, frame.f_back
        return n

    runs = []
    limit = sys.getrecursionlimit()
    for generic in (False, True):
        with criteria_generic() if generic else contextlib.nullcontext():
            sys.setrecursionlimit(depth_here() + 80)
            try:
                runs.append([attempt(d) for d in range(0, 80, 2)])
            finally:
                sys.setrecursionlimit(limit)
    assert runs[0] == runs[1]
    # Some depths list everything, nearer the limit the helpers cannot be called.
    assert ("raised", RecursionError) in runs[0]
    assert ("items", [str(root / "a.py"), str(root / "b.py")]) in runs[0]


@pytest.mark.heavy  # a race with another thread, timed by the switch interval
def test_a_thread_waiting_for_the_interpreter_has_the_criteria_called(tmp_path, isolated_git):
    # Its request stops the eval loop at the next check, which a helper's call
    # would make: there the switch happens, and the helpers run.
    root = tmp_path / "plain"
    build(root)
    expected = listing(root)
    stop = threading.Event()
    waiting = threading.Thread(target=lambda: [None for _ in iter(stop.is_set, True)])
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    waiting.start()
    outcomes, declined = [], ()
    try:
        _listing_scan._declined()
        # until a request came while an entry was judged
        while len(outcomes) < 50 and "the eval loop has work waiting" not in declined:
            outcomes.append(listing(root))
            declined = _listing_scan._declined()
    finally:
        stop.set()
        waiting.join()
        sys.setswitchinterval(interval)
    assert outcomes == [expected] * len(outcomes)
    if "the eval loop has work waiting" not in declined and "a gc callback is installed" in declined:
        pytest.skip("a gc callback (the leak hunt's) turned the native tests off")
    assert "the eval loop has work waiting" in declined


LISTED = ["a.py", "src/main.py", "src/deep/er/most.rs", "日本/語.ts", "x..py"]


@pytest.mark.parametrize("files", [None, [], LISTED])
def test_a_predicate_from_a_list_of_files(tmp_path, monkeypatch, files):
    """The predicates filter_of_files makes without running git: everything accepted,
    nothing listed, or the names given and their directories."""
    root = tmp_path / "plain"
    build(root)
    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda path: git_path_util.filter_of_files(files))
    fresh_helpers()
    outcome, _ = both_ways(root)
    names = {p[len(str(root)) + 1:] for p, _ in outcome[1]}
    if files is not None:
        assert names == set(files)
