"""The table of everything the fast paths rely on, as the tests read it, and
one way of changing the thing of each row.

The rows come from the table's source (tools/code_shapes.py parses it). A
function of pathlib's is changed by an equivalent wrapper that counts its
calls; anything else (a global, a builtin, an os or sys function, a slot, a
value, a selector's attribute) as its entry in `VARIANTS` says: a change that
pathlib's code shows in its calls or its result. Every test that tries the
rows takes them from here, so a new row is tried as soon as it is written,
and a row without a way of changing it fails.
"""

import builtins
import collections.abc
import contextlib
import functools
import importlib.util
import itertools
import os
import pathlib
import genericpath
import posixpath
import stat
import sys

from conftest import pathlib_generic


def load_code_shapes():
    path = pathlib.Path(__file__).resolve().parent.parent / "tools" / "code_shapes.py"
    spec = importlib.util.spec_from_file_location("code_shapes", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


SHAPES = load_code_shapes()
CONTRACT = SHAPES.table()
FUNCTION_KINDS = ("Function", "ClassMethod", "Property", "Cached", "StaticMethod")
PY311 = sys.version_info[:2] == (3, 11)
# The module pathlib's paths are defined in, whose globals their functions read
# (3.13's pathlib._local; pathlib itself on 3.11 and 3.14).
LOCAL = sys.modules[pathlib.PurePath.__module__]
# From 3.12 a table also holds the rows of that version's walk, which its own
# tests try (test_plain_walk.py, test_hostile_environment.py): the rows tried
# here are those the plain paths and the criteria's tests rely on.
if sys.version_info[:2] != (3, 11):
    CONTRACT = [r for r in CONTRACT if "kPlainPaths" in r["ops"] or "kCriteria" in r["ops"]]
FUNCTIONS = [r for r in CONTRACT if r["kind"] in FUNCTION_KINDS]
GUARDS = [r for r in CONTRACT if r not in FUNCTIONS]
# Whether the rows tried here are the walk's too (3.11's table; from 3.12 the
# walk's rows are its own tests').
CONTRACT_WALKS = sys.version_info[:2] == (3, 11)
CRITERIA_OWNERS = ("Misc", "GitPathUtil")

# The fast operations a row's `ops` names; kBoth is the plain paths and the walk.
_OPS = {"kBoth": {"kPlainPaths", "kWalk"}}


def ops_of(row):
    return set().union(*(_OPS.get(op.strip(), {op.strip()}) for op in row["ops"].split("|")))


def rows_for(*ops):
    """The rows that one of these fast operations relies on."""
    return [r for r in CONTRACT if ops_of(r) & set(ops)]


if PY311:
    OWNERS = {
        "PosixPath": pathlib.PosixPath,
        "Flavour": pathlib._PosixFlavour,
        "RecursiveSelector": pathlib._RecursiveWildcardSelector,
        "WildcardSelector": pathlib._WildcardSelector,
        "TerminatingSelector": pathlib._TerminatingSelector,
    }
else:
    OWNERS = {
        "PosixPath": pathlib.PosixPath,
        "PurePath": pathlib.PurePath,
        "PathParents": LOCAL._PathParents,
        "PurePathOwn": pathlib.PurePath,
    }
# Owners that are modules: a function there is replaced in the module.
MODULE_OWNERS = {"Pathlib": LOCAL, "Parser": posixpath, "GenericPath": genericpath,
                 "StatModule": stat, "PathlibAbc": sys.modules[pathlib.Path.is_file.__module__]}


def name_of(row):
    name = row["name"]
    return f"__{name[len('dunder_'):]}__" if name.startswith("dunder_") else name


def counting(calls, function):
    """function, recording the first argument of each call in calls."""

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        calls.append(args[:1])
        return function(*args, **kwargs)

    return wrapper


@contextlib.contextmanager
def replaced(owner, name, replacement):
    """owner.name set to replacement for the block, the original put back after."""
    original = vars(owner)[name]
    setattr(owner, name, replacement)
    try:
        yield
    finally:
        setattr(owner, name, original)


@contextlib.contextmanager
def patched_row(row):
    """The row's function replaced by an equivalent one that counts its calls."""
    calls = []
    name = name_of(row)
    if row["owner"] in MODULE_OWNERS:
        owner = MODULE_OWNERS[row["owner"]]
    else:
        owner = next(k for k in OWNERS[row["owner"]].__mro__ if name in vars(k))
    original = vars(owner)[name]
    replacement = {
        "Function": lambda: counting(calls, original),
        "ClassMethod": lambda: classmethod(counting(calls, original.__func__)),
        "StaticMethod": lambda: staticmethod(counting(calls, original.__func__)),
        "Property": lambda: property(counting(calls, original.fget)),
        "Cached": lambda: functools.lru_cache()(counting(calls, original)),
    }[row["kind"]]()
    with replaced(owner, name, replacement):
        yield calls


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
    return lambda log: replaced(LOCAL, name, make(getattr(builtins, name), log))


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


if PY311:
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
if PY311:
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

else:
    class LoggedParents(LOCAL._PathParents):
        __slots__ = ()
        log = []

        def __init__(self, path):
            self.log.append("parents")
            super().__init__(path)

    def logged_parents(log):
        LoggedParents.log = log
        return replaced(LOCAL, "_PathParents", LoggedParents)

    # Where 3.13's is_file and is_dir live (pathlib._abc); 3.14's call genericpath's.
    ABC = sys.modules[pathlib.Path.is_file.__module__]
    FILE_TESTS = ABC if sys.version_info < (3, 14) else genericpath

    class Never(Exception):
        """Catches nothing that pathlib's code raises."""

    class LoggedErrnos(tuple):
        log = None

        def __contains__(self, item):
            self.log.append("in")
            return tuple.__contains__(self, item)

    def logged_errnos(log):
        errnos = LoggedErrnos(ABC._IGNORED_ERRNOS)
        errnos.log = log
        return replaced(ABC, "_IGNORED_ERRNOS", errnos)

    def counted_getattribute_of(cls):
        def variant(log):
            def __getattribute__(self, name):
                log.append(name)
                return object.__getattribute__(self, name)

            return replaced(cls, "__getattribute__", __getattribute__)

        return variant

    VARIANTS = {
        "pathlib.PurePath": lambda log: replaced(LOCAL, "PurePath", counting_type(pathlib.PurePath, log)),
        "pathlib.Path": lambda log: replaced(LOCAL, "Path", counting_type(pathlib.Path, log)),
        "pathlib.posixpath": lambda log: replaced(LOCAL, "posixpath", CountingModule(posixpath, log)),
        "pathlib._PathParents": logged_parents,
        "pathlib.chain": lambda log: replaced(LOCAL, "chain", logged(log, itertools.chain)),
        "pathlib.os": lambda log: replaced(LOCAL, "os", CountingModule(os, log)),
        "pathlib.sys": lambda log: replaced(LOCAL, "sys", CountingModule(sys, log)),
        **{f"builtins.{n}": shadowing(n, lambda real, log: logged(log, real))
           for n in ("isinstance", "len", "hash", "hasattr")},
        **{f"builtins.{n}": shadowing(n, counting_type)
           for n in ("enumerate", "str", "object", "slice")},
        # Read by with_segments, pathlib._abc's on 3.13.
        "builtins.type": lambda log: replaced(
            sys.modules[pathlib.PurePath.with_segments.__module__], "type", counting_type(type, log)),
        # super() without arguments finds its class in the caller's frame: only a
        # C callable can stand for it, and none counts.
        "builtins.super": lambda log: replaced(LOCAL, "super", functools.partial(super)),
        "builtins.AttributeError": lambda log: replaced(LOCAL, "AttributeError", (AttributeError,)),
        # Read by posixpath._get_sep, as posixpath.join joins a path's raw parts.
        "builtins.bytes": lambda log: replaced(posixpath, "bytes", counting_type(bytes, log)),
        "builtins.IndexError": lambda log: replaced(
            LOCAL, "IndexError", type("IndexError", (IndexError,), {})),
        "os.fspath": lambda log: replaced(os, "fspath", logged(log, os.fspath)),
        "sys.intern": lambda log: replaced(sys, "intern", logged(log, sys.intern)),
        "posixpath.os": lambda log: replaced(posixpath, "os", CountingModule(os, log)),
        "posixpath.sep": lambda log: replaced(posixpath, "sep", "o"),
        "posixpath.altsep": lambda log: replaced(posixpath, "altsep", counting_str("", log)),
        "posixpath.splitroot": lambda log: replaced(
            posixpath, "splitroot", logged(log, posixpath.splitroot)),
        "PosixPath's layout": counted_getattribute_of(pathlib.PosixPath),
        "PosixPath's bases": lambda log: with_bases(
            pathlib.PosixPath, (pathlib.Path, Mixin, pathlib.PurePosixPath)),
        "_PathParents' layout": counted_getattribute_of(LOCAL._PathParents),
        "PurePosixPath.parser": lambda log: replaced(
            pathlib.PurePosixPath, "parser", CountingModule(posixpath, log)),
        **{f"PurePath.{n}": counted_member(pathlib.PurePath, n)
           for n in pathlib.PurePath.__slots__},
        **{f"Path.{n}'s keyword defaults": (lambda n: lambda log: with_function_attr(
            getattr(pathlib.Path, n), "__kwdefaults__", {"follow_symlinks": False}))(n)
           for n in ("is_file", "is_dir")},
        "pathlib._abc._IGNORED_ERRNOS": logged_errnos,
        **{f"pathlib._abc.{n}": (lambda n: lambda log: replaced(
            ABC, n, logged(log, getattr(stat, n))))(n) for n in ("S_ISREG", "S_ISDIR")},
        "builtins.getattr": lambda log: replaced(ABC, "getattr", logged(log, getattr)),
        # OSError as it is caught: a class that catches nothing lets the error through.
        "builtins.OSError": lambda log: replaced(FILE_TESTS, "OSError", Never),
        "builtins.ValueError": lambda log: replaced(FILE_TESTS, "ValueError", (ValueError,)),
        "os.stat": lambda log: replaced(os, "stat", logged(log, os.stat)),
        "os.stat_result.st_mode": counted_member(os.stat_result, "st_mode"),
        "os.path": lambda log: replaced(os, "path", CountingModule(posixpath, log)),
        "genericpath.os": lambda log: replaced(genericpath, "os", CountingModule(os, log)),
        "genericpath.stat": lambda log: replaced(genericpath, "stat", CountingModule(stat, log)),
        **{f"stat.{n}": (lambda n: lambda log: replaced(stat, n, logged(log, getattr(stat, n))))(n)
           for n in ("S_ISREG", "S_ISDIR")},
    }
    # Only where the variant's row is this version's.
    VARIANTS = {q: v for q, v in VARIANTS.items() if q in {r["qualname"] for r in CONTRACT}}


# Rows whose thing pathlib's code reads only on an error path no listing of a
# real tree takes (a name the file system cannot take, arguments of the wrong
# type): nothing shows whether the short cuts declined, only that the listing
# is unchanged.
UNSEEN_HERE = {"builtins.AttributeError", "builtins.ValueError", "builtins.TypeError"} if PY311 else {
    # pathlib's code reads these only to compare them by identity (Path.__new__'s
    # `cls is Path`, _str_normcase's `parser is posixpath`), to catch what no
    # listing raises (IndexError past the last parent), or where nothing can
    # count the reads (the type a path is made of).
    "builtins.AttributeError", "builtins.IndexError", "pathlib.Path", "pathlib.posixpath",
    "builtins.super", "PosixPath's bases", "builtins.ValueError",
    # no link to a directory in the tables' trees: following it or not shows nowhere
    "Path.is_dir's keyword defaults",
}
UNSEEN_HERE &= {r["qualname"] for r in CONTRACT}

# Rows whose thing pathlib's code reads only when a path is first parsed, which
# the listing's items are while the walk's results are taken (3.13 and 3.14
# parse a path the first time its parts are asked for).
SEEN_WHEN_PARSED = set() if PY311 else {
    "pathlib.sys", "sys.intern", "posixpath.altsep", "posixpath.splitroot", "PurePath._raw_paths",
    "builtins.bytes",
}


@contextlib.contextmanager
def all_generic():
    """pathlib's own code for everything: its walk, and no short cut for plain paths."""
    original = PURE_PATH.__dict__["__str__"]

    def __str__(self):
        return original(self)

    with pathlib_generic(), replaced(PURE_PATH, "__str__", __str__):
        yield


PURE_PATH = pathlib.PurePath  # the class, whatever a variant puts in pathlib's namespace



@contextlib.contextmanager
def changed(row):
    """The row's thing changed as the table's tests change it (a pathlib function
    by a counting wrapper, anything else by its variant); yields the list that
    takes in what pathlib's code did with the change."""
    if row["kind"] in FUNCTION_KINDS:
        with patched_row(row) as calls:
            yield calls
    else:
        log = []
        with VARIANTS[row["qualname"]](log):
            yield log
