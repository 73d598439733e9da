"""The table of everything the fast paths rely on.

Every row is tried. A function of pathlib's is patched with an equivalent
wrapper: a listing must call the wrapper and come out as it does unpatched.
Anything else (a global, a builtin, an os or sys function, a slot, a value, a
selector's attribute) is changed as its row's variant below says: the listing
must come out as pathlib's own code gives it under the same change, and the
change must be seen to take effect. The rows and the code shapes the walk
knows them by are read from the table's source, so a new row is tried as soon
as it is written, and a row without a variant fails.
"""

import builtins
import contextlib
import functools
import gc
import importlib.util
import os
import pathlib
import shutil
import sys
import types

import pytest

from chat.ask_codebase.tools.directory_viewer import ListViewer
from conftest import SHORTCUTS_MISSING, pathlib_generic

from trees import make_tree

if SHORTCUTS_MISSING:
    pytest.skip(SHORTCUTS_MISSING, allow_module_level=True)


def load_code_shapes():
    path = pathlib.Path(__file__).resolve().parent.parent / "tools" / "code_shapes.py"
    spec = importlib.util.spec_from_file_location("code_shapes", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


SHAPES = load_code_shapes()
CONTRACT = SHAPES.table()
FUNCTIONS = [r for r in CONTRACT if r["kind"] in ("Function", "ClassMethod", "Property", "Cached")]
GUARDS = [r for r in CONTRACT if r not in FUNCTIONS]


def test_the_walk_knows_pathlibs_functions_by_shapes_derived_from_their_code():
    assert len(CONTRACT) == SHAPES.SOURCE.read_text().count("{Owner::")  # no row unread
    table = SHAPES.rows()
    assert {"Path.rglob", "_make_selector", "_WildcardSelector._select_from"} <= {q for _, q, _, _ in table}
    assert SHAPES.mismatches(table) == {}
    # A shape measured wrong is named, with what this pathlib's code is.
    number, qualname, names, length = table[0]
    assert SHAPES.mismatches([(number, qualname, names, length + 2)]) == {qualname: (names, length)}


OWNERS = {
    "PosixPath": pathlib.PosixPath,
    "Flavour": pathlib._PosixFlavour,
    "RecursiveSelector": pathlib._RecursiveWildcardSelector,
    "WildcardSelector": pathlib._WildcardSelector,
    "TerminatingSelector": pathlib._TerminatingSelector,
}


def name_of(row):
    name = row["name"]
    return f"__{name[len('dunder_'):]}__" if name.startswith("dunder_") else name


@contextlib.contextmanager
def patched_row(row):
    """The row's function replaced by an equivalent one that counts its calls."""
    calls = []

    def counting(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            calls.append(args[:1])
            return function(*args, **kwargs)

        return wrapper

    name = name_of(row)
    if row["owner"] == "Pathlib":
        owner = pathlib
        original = vars(pathlib)[name]
    else:
        owner = next(k for k in OWNERS[row["owner"]].__mro__ if name in vars(k))
        original = vars(owner)[name]
    replacement = {
        "Function": lambda: counting(original),
        "ClassMethod": lambda: classmethod(counting(original.__func__)),
        "Property": lambda: property(counting(original.fget)),
        "Cached": lambda: functools.lru_cache()(counting(original)),
    }[row["kind"]]()
    setattr(owner, name, replacement)
    try:
        yield calls
    finally:
        setattr(owner, name, original)


@pytest.fixture(scope="module")
def tree_with_a_dangling_link(tmp_path_factory):
    root = tmp_path_factory.mktemp("contract") / "root"
    make_tree(root, ["a.py", "b/", "b/c.py", "b/d/", "b/d/e.txt", "F.md"])
    # pathlib's error filter is asked only where a stat fails.
    os.symlink("nowhere", root / "b" / "gone")
    # A link to a file tells stat's following the link from not following it.
    os.symlink("c.py", root / "b" / "link.py")
    return root


def listing_of(root):
    viewer = ListViewer(str(root))
    return (
        [str(p) for p in viewer.items],
        viewer.max_depth,
        viewer.visualize(),
        viewer.visualize(depth=1),
        viewer.visualize(page_size=2, page=1),
    )


CRITERIA_OWNERS = ("Misc", "GitPathUtil")
PATHLIB_FUNCTIONS = [r for r in FUNCTIONS if r["owner"] not in CRITERIA_OWNERS]
CRITERIA_ROWS = [r for r in CONTRACT if r["owner"] in CRITERIA_OWNERS]


@pytest.mark.parametrize("row", PATHLIB_FUNCTIONS, ids=[r["qualname"] for r in PATHLIB_FUNCTIONS])
def test_each_function_of_the_contract_is_honoured_where_patched(row, tree_with_a_dangling_link):
    expected = listing_of(tree_with_a_dangling_link)
    with patched_row(row) as calls:
        assert listing_of(tree_with_a_dangling_link) == expected
    assert calls, f"{row['qualname']} was patched, but the listing did not call it"


# -- the repository criteria's helpers ----------------------------------------------


@contextlib.contextmanager
def patched_helper(row):
    """The helper replaced by an equivalent one that counts its calls, where the
    criteria finds it: the criteria's module globals, misc's (for the helper the
    other calls), git_path_util's (for the predicate its filter makes)."""
    import chat.ask_codebase.tools.directory_viewer as dv
    from chat.ask_codebase.tools import git_path_util
    from chat.util import misc

    calls = []

    def counting(function):
        @functools.wraps(function)
        def wrapper(*args, **kwargs):
            calls.append(args[:1])
            return function(*args, **kwargs)

        return wrapper

    name = name_of(row)
    if name == "is_git_interest":
        owner, name = git_path_util, "filter_of_files"
        made_by = vars(owner)[name]
        replacement = functools.wraps(made_by)(lambda files: counting(made_by(files)))
    else:
        if name in ("is_not_hidden", "is_source_code"):
            owner = dv  # where the criteria finds them
        else:
            owner = misc if row["owner"] == "Misc" else git_path_util
        replacement = counting(vars(owner)[name])
    original = vars(owner)[name]
    setattr(owner, name, replacement)
    try:
        yield calls
    finally:
        setattr(owner, name, original)


@pytest.fixture(scope="module")
def repository_trees(tmp_path_factory):
    """A git work tree (the predicate looks names up) and a plain tree (it accepts all)."""
    import subprocess

    base = tmp_path_factory.mktemp("contract-criteria")
    trees = {}
    for kind in ("git", "plain"):
        root = base / kind
        make_tree(root, ["a.py", "x..py", "b/", "b/c.py", "b/.d.py", "b/e.txt", "Makefile"])
        if kind == "git":
            env = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
            subprocess.run(["git", "init", "-q", str(root)], check=True, env=env)
        trees[kind] = root
    return trees


def repository_listing(root):
    from chat.ask_codebase.tools.directory_viewer import mk_repo_file_criteria

    viewer = ListViewer(str(root), mk_repo_file_criteria(str(root)))
    return [str(p) for p in viewer.items], viewer.max_depth, viewer.visualize()


@pytest.mark.skipif(not shutil.which("git"), reason="git is not installed")
@pytest.mark.parametrize("row", CRITERIA_ROWS, ids=[r["qualname"] for r in CRITERIA_ROWS])
def test_each_helper_of_the_repository_criteria_is_honoured_where_patched(row, repository_trees):
    root = repository_trees["plain" if row["qualname"] == "_accept_everything" else "git"]
    expected = repository_listing(root)
    with patched_helper(row) as calls:
        assert repository_listing(root) == expected
    assert calls, f"{row['qualname']} was patched, but the listing did not call it"


# ---- The rows that are not pathlib's functions -----------------------------------


def logged(log, function):
    def wrapper(*args, **kwargs):
        log.append(getattr(function, "__name__", "call"))
        return function(*args, **kwargs)

    return wrapper


def counting_type(real, log):
    """A class that stands for real wherever pathlib's code names it, and counts."""

    class Counting(type):
        def __instancecheck__(cls, obj):
            log.append("isinstance")
            return isinstance(obj, real)

        def __subclasscheck__(cls, sub):
            log.append("issubclass")
            return issubclass(sub, real)

        def __call__(cls, *args, **kwargs):
            log.append("call")
            return real(*args, **kwargs)

        def __getattr__(cls, name):
            log.append(name)
            return getattr(real, name)

    def __new__(cls, *args):  # object.__new__(cls), as _from_parsed_parts makes a path
        log.append("__new__")
        return real.__new__(cls, *args)

    return Counting(real.__name__, (), {"__new__": staticmethod(__new__)})


class CountingModule:
    """A module's attributes, with each read counted."""

    def __init__(self, module, log):
        self.__dict__["_module"] = module
        self.__dict__["_log"] = log

    def __getattr__(self, name):
        self._log.append(name)
        return getattr(self._module, name)


@contextlib.contextmanager
def replaced(owner, name, value):
    missing = object()
    previous = vars(owner).get(name, missing)
    setattr(owner, name, value)
    try:
        yield
    finally:
        if previous is missing:
            delattr(owner, name)
        else:
            setattr(owner, name, previous)


def shadowing(name, make):
    """A pathlib global that shadows the builtin of that name."""
    return lambda log: replaced(pathlib, name, make(getattr(builtins, name), log))


def counted_member(cls, name):
    member = vars(cls)[name]
    return lambda log: replaced(cls, name, property(
        logged(log, member.__get__), member.__set__, member.__delete__))


class CountingStr(str):
    """Equal to its text, and counts the comparisons and tests made of it."""

    log = None

    def __eq__(self, other):
        self.log.append("eq")
        return str.__eq__(self, other)

    __hash__ = str.__hash__

    def __len__(self):
        self.log.append("len")
        return str.__len__(self)


def counting_str(text, log):
    made = CountingStr(text)
    made.log = log
    return made


class Mixin:
    __slots__ = ()


@contextlib.contextmanager
def with_bases(cls, bases):
    previous = cls.__bases__
    cls.__bases__ = bases
    try:
        yield
    finally:
        cls.__bases__ = previous


@contextlib.contextmanager
def with_function_attr(function, name, value):
    previous = getattr(function, name)
    setattr(function, name, value)
    try:
        yield
    finally:
        setattr(function, name, previous)


def selector():
    return pathlib._make_selector(("**", "*"), pathlib._posix_flavour)  # cached: rglob's own


def recursive_successor(log):
    wildcard = selector().successor
    twin = type("Wildcard", (pathlib._WildcardSelector,), {}).__new__(
        type("Wildcard", (pathlib._WildcardSelector,), {}))
    twin.__dict__.update(vars(wildcard))
    return replaced(selector(), "successor", twin)


def wildcard_successor(log):
    twin = type("Terminating", (pathlib._TerminatingSelector,), {})()
    return replaced(selector().successor, "successor", twin)


class CountingFlavour(pathlib._PosixFlavour):
    log = None

    def casefold_parts(self, parts):
        self.log.append("casefold_parts")
        return super().casefold_parts(parts)


# One for the process: pathlib's caches keep what they made for each flavour.
COUNTING_FLAVOUR = CountingFlavour()


def flavour_of_path(log):
    COUNTING_FLAVOUR.log = log
    return replaced(pathlib.PurePosixPath, "_flavour", COUNTING_FLAVOUR)


class LoggedErrnos(tuple):
    log = None

    def __contains__(self, item):
        self.log.append("in")
        return tuple.__contains__(self, item)


def logged_errnos(log):
    errnos = LoggedErrnos(pathlib._IGNORED_ERRNOS)
    errnos.log = log
    return replaced(pathlib, "_IGNORED_ERRNOS", errnos)


class Never(Exception):
    """Catches nothing that pathlib's code raises."""


def shadowing_exception(name, equivalent=True):
    value = (getattr(builtins, name),) if equivalent else Never
    return lambda log: replaced(pathlib, name, value)


def counted_getattribute(log):
    def __getattribute__(self, name):
        log.append(name)
        return object.__getattribute__(self, name)

    return replaced(pathlib.PosixPath, "__getattribute__", __getattribute__)


def join_descriptor(log):
    return replaced(pathlib._PosixFlavour, "join", property(
        lambda self: (log.append("join"), vars(self)["join"])[1]))


# What each row that is not one of pathlib's functions is tried with, by its
# reason: a change pathlib's code shows in its calls or its result.
VARIANTS = {
    "pathlib.PurePath": lambda log: replaced(pathlib, "PurePath", counting_type(pathlib.PurePath, log)),
    "pathlib.os": lambda log: replaced(pathlib, "os", CountingModule(os, log)),
    "pathlib.sys": lambda log: replaced(pathlib, "sys", CountingModule(sys, log)),
    "pathlib.S_ISREG": lambda log: replaced(pathlib, "S_ISREG", logged(log, pathlib.S_ISREG)),
    "pathlib.S_ISDIR": lambda log: replaced(pathlib, "S_ISDIR", logged(log, pathlib.S_ISDIR)),
    "pathlib._IGNORED_ERRNOS": logged_errnos,
    **{f"builtins.{n}": shadowing(n, lambda real, log: logged(log, real))
       for n in ("isinstance", "len", "getattr", "hash", "iter")},
    **{f"builtins.{n}": shadowing(n, counting_type)
       for n in ("str", "tuple", "object", "reversed", "set", "list", "type")},
    **{f"builtins.{n}": shadowing_exception(n)
       for n in ("AttributeError", "ValueError", "TypeError", "PermissionError", "NotImplementedError")},
    "builtins.OSError": shadowing_exception("OSError", equivalent=False),
    **{f"os.{n}": (lambda n: lambda log: replaced(os, n, logged(log, getattr(os, n))))(n)
       for n in ("stat", "scandir", "fspath")},
    **{f"sys.{n}": (lambda n: lambda log: replaced(sys, n, logged(log, getattr(sys, n))))(n)
       for n in ("intern", "audit")},
    "PosixPath's layout": counted_getattribute,
    "PosixPath's bases": lambda log: with_bases(
        pathlib.PosixPath, (pathlib.Path, Mixin, pathlib.PurePosixPath)),
    **{f"PurePath.{n}": counted_member(pathlib.PurePath, n)
       for n in ("_drv", "_root", "_parts", "_str", "_hash", "_pparts", "_cached_cparts")},
    "PosixPath.__format__": lambda log: replaced(
        pathlib.PosixPath, "__format__", logged(log, object.__format__)),
    "Path.stat's keyword defaults": lambda log: with_function_attr(
        pathlib.Path.stat, "__kwdefaults__", {"follow_symlinks": False}),
    "os.stat_result.st_mode": counted_member(os.stat_result, "st_mode"),
    "PurePosixPath._flavour": flavour_of_path,
    "_PosixFlavour.splitroot's default": lambda log: with_function_attr(
        pathlib._PosixFlavour.splitroot, "__defaults__", (counting_str("/", log),)),
    # pathlib only splits by it and tests it with `in`: a changed one shows in the result.
    "_PosixFlavour.sep": lambda log: replaced(pathlib._PosixFlavour, "sep", "o"),
    "_PosixFlavour.altsep": lambda log: replaced(
        pathlib._PosixFlavour, "altsep", counting_str("", log)),
    "_PosixFlavour.join": join_descriptor,
    "_posix_flavour.join": lambda log: replaced(
        pathlib._posix_flavour, "join", logged(log, pathlib._posix_flavour.join)),
    "the recursive selector's successor": recursive_successor,
    "the wildcard selector's successor": wildcard_successor,
    "the wildcard selector's dironly": lambda log: replaced(selector().successor, "dironly", 0),
    "the wildcard selector's match": lambda log: replaced(
        selector().successor, "match", logged(log, selector().successor.match)),
}

# Rows whose thing pathlib's code reads only on an error path no listing of a
# real tree takes (a name the file system cannot take, arguments of the wrong
# type): nothing shows whether the short cuts declined, only that the listing
# is unchanged.
UNSEEN_HERE = {"builtins.AttributeError", "builtins.ValueError", "builtins.TypeError"}


def observed_listing(root, log=()):
    """The listing; whether the walk went through pathlib's generators; and
    what log took in while the items were rendered (after the walk, whose
    first steps, pathlib's own code, may read anything)."""
    generators = []
    rendering = []

    def criteria(rel):
        if not generators:
            generators.append(any(
                isinstance(o, types.GeneratorType) and o.gi_frame is not None
                and o.gi_code.co_filename == pathlib.__file__
                for o in gc.get_objects()))
        return True

    viewer = ListViewer(str(root), criteria)
    try:
        items = viewer.items
        walked = len(log)
        listing = (
            [str(p) for p in items],
            viewer.max_depth,
            viewer.visualize(),
            viewer.visualize(depth=1),
            viewer.visualize(page_size=2, page=1),
        )
        rendering = log[walked:]
    except Exception as exc:  # what pathlib's code raises under the change
        listing = ("raised", type(exc), str(exc))
    return listing, bool(generators and generators[0]), bool(rendering)


@contextlib.contextmanager
def all_generic():
    """pathlib's own code for everything: its walk, and no short cut for plain paths."""
    original = PURE_PATH.__dict__["__str__"]

    def __str__(self):
        return original(self)

    with pathlib_generic(), replaced(PURE_PATH, "__str__", __str__):
        yield


PURE_PATH = pathlib.PurePath  # the class, whatever a variant puts in pathlib's namespace


def test_every_row_has_a_variant_and_every_variant_a_row():
    assert sorted(VARIANTS) == sorted(r["qualname"] for r in GUARDS)
    assert UNSEEN_HERE <= set(VARIANTS)


@pytest.mark.parametrize("row", GUARDS, ids=[r["qualname"] for r in GUARDS])
def test_each_guard_of_the_contract_is_honoured_where_changed(row, tree_with_a_dangling_link):
    root = tree_with_a_dangling_link
    unchanged, walked_generic, _ = observed_listing(root)
    assert not walked_generic
    log = []
    with VARIANTS[row["qualname"]](log):
        native, native_walked_generic, seen = observed_listing(root, log)
        with all_generic():
            reference, _, _ = observed_listing(root)
    assert observed_listing(root) == (unchanged, False, False), "the variant was left in place"
    assert native == reference
    if row["ops"] in ("kWalk", "kEachWalk", "kBoth"):
        assert native_walked_generic, "the walk did not go pathlib's way"
    if row["ops"] in ("kPlainPaths", "kBoth") and row["qualname"] not in UNSEEN_HERE:
        assert seen or native != unchanged, "the rendering did not go pathlib's way"
