"""3.12's short cuts for single paths against 3.12's pathlib: each function row
of the contract swapped for an equivalent wrapper sends the calls pathlib's way
(the wrapper is called, and everything comes out as with the short cuts off),
and what 3.12's relative_to leaves behind besides its result (the interned
components of the relative path, the case cache's hits) is left by the short
cuts too. The equivalence of whole operations is test_plain_paths.py's."""

import builtins
import contextlib
import functools
import os
import importlib.util
import pathlib
import posixpath
import sys
import types
import uuid

import pytest

if sys.version_info[:2] != (3, 12):
    pytest.skip("3.12's pathlib and its wing", allow_module_level=True)

from chat.ask_codebase.tools import _listing_scan  # noqa: E402
from chat.ask_codebase.tools.directory_viewer import ListViewer  # noqa: E402
from conftest import PLAIN_PATHS_MISSING  # noqa: E402
from test_plain_paths import case_cache_hits, generic_only, slot_state  # noqa: E402
from trees import make_tree  # noqa: E402

if PLAIN_PATHS_MISSING:
    pytest.skip(PLAIN_PATHS_MISSING, allow_module_level=True)

# 3.12's table, as tools/code_shapes.py reads it (contract_variants.py knows 3.11's owners)
SHAPES = importlib.util.module_from_spec(importlib.util.spec_from_file_location(
    "code_shapes", pathlib.Path(__file__).resolve().parent.parent / "tools" / "code_shapes.py"))
SHAPES.__spec__.loader.exec_module(SHAPES)
CONTRACT = SHAPES.table()

OWNERS = {
    "PosixPath": pathlib.PosixPath,
    "PurePosixPath": pathlib.PurePosixPath,
    "PathParents": pathlib._PathParents,
    "Pathlib": pathlib,
    "Parser": posixpath,
}
FUNCTION_ROWS = [r for r in CONTRACT if r["kind"] in ("Function", "ClassMethod", "Property", "Cached")]
# Reached only by paths these operations do not make (relative ones), or by
# a stat error (test_plain_paths.py has those).
UNSEEN = {"posixpath.splitdrive", "_ignore_error"}
OPS = [("_get_items_to_show", {"depth": 2}), ("_get_items_to_show", {"depth": 4}),
       ("visualize", {"depth": 3})]


def logged(log, function):
    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        log.append(1)
        return function(*args, **kwargs)
    return wrapper


@contextlib.contextmanager
def wrapped(row):
    """The row's function replaced, where its owner finds it, by one that logs its calls."""
    owner = OWNERS[row["owner"]]
    name = row["name"]
    name = f"__{name[len('dunder_'):]}__" if name.startswith("dunder_") else name
    if isinstance(owner, type):
        owner = next(k for k in owner.__mro__ if name in vars(k))
    original = vars(owner)[name]
    log = []
    if isinstance(original, staticmethod):
        replacement = staticmethod(logged(log, original.__func__))
    elif isinstance(original, classmethod):
        replacement = classmethod(logged(log, original.__func__))
    elif isinstance(original, property):
        replacement = property(logged(log, original.fget))
    else:
        replacement = logged(log, original)
    setattr(owner, name, replacement)
    try:
        yield log
    finally:
        setattr(owner, name, original)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "root"
    make_tree(root, ["README.md", "docs/", "src/main.py", "src/util/io.py", "src/util/deep/x.py"])
    return root


def run(root):
    """The operations on viewers walked first: what they give and leave."""
    viewers = [ListViewer(str(root)) for _ in OPS]
    for viewer in viewers:
        viewer.items
    hits = case_cache_hits()
    results = [getattr(v, op)(**args) for v, (op, args) in zip(viewers, OPS)]
    results = [[str(p) for p in r] if isinstance(r, list) else r for r in results]
    states = [[slot_state(item) for item in v.items] for v in viewers]
    return results, states, case_cache_hits() - hits


def test_the_table_has_function_rows():
    assert len(FUNCTION_ROWS) > 20 and not SHAPES.mismatches()


@pytest.mark.parametrize("row", FUNCTION_ROWS, ids=[r["qualname"] for r in FUNCTION_ROWS])
def test_each_function_row_sends_the_calls_pathlibs_way(tree, row):
    run(tree)  # the case cache filled, as after any first use
    with wrapped(row) as log:
        _listing_scan._declined()
        native = run(tree)
        declined = _listing_scan._declined()
    seen = bool(log)
    with wrapped(row), generic_only():
        reference = run(tree)
    assert native == reference
    if row["qualname"] not in UNSEEN:
        assert seen and any(reason.startswith(row["qualname"]) for reason in declined)


def test_unchanged_pathlib_takes_the_short_cuts_and_leaves_what_pathlib_leaves(tree):
    run(tree)
    _listing_scan._declined()
    native = run(tree)
    assert _listing_scan._declined() == ()
    with generic_only():
        assert run(tree) == native


def test_a_cleared_case_cache_is_filled_by_pathlibs_own_call(tree):
    pathlib._is_case_sensitive.cache_clear()
    native = run(tree)
    pathlib._is_case_sensitive.cache_clear()
    with generic_only():
        reference = run(tree)
    assert native == reference
    assert pathlib._is_case_sensitive.cache_info().misses == 1


def interned_after(root, generic):
    """For each component of the items, whether its value is interned after a
    depth filter, and whether each item's own last component is the interned one."""
    viewer = ListViewer(str(root))
    viewer.items
    with generic_only() if generic else contextlib.nullcontext():
        viewer._get_items_to_show(depth=5)
    tag = root.name[len("root"):]
    values = {}
    for item in viewer.items:
        for part in item._tail_cached:
            fresh = "".join(list(part))  # a new str of that value
            values[part.replace(tag, "")] = sys.intern(fresh) is not fresh
    own = {item.name.replace(tag, ""): sys.intern(item.name) is item.name for item in viewer.items}
    return values, own


def test_the_relative_paths_components_are_interned_as_parsing_them_does(tmp_path):
    # Names of their own in each run: interning cannot be undone.
    results = []
    for generic in (False, True):
        tag = uuid.uuid4().hex[:10]
        root = tmp_path / f"root{tag}"
        # made through os, so that no path of pathlib's has parsed (and interned) the names
        for name in ("a/b/c.py", "t.md", "a/x.txt", "d/e/f/g.py"):
            path = os.path.join(root, *(f"{part}{tag}" for part in name.split("/")))
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "w").close()
        results.append(interned_after(root, generic))
    assert results[0] == results[1]
    assert any(results[0][1].values())  # a component interned in place: its path is one level deep


@contextlib.contextmanager
def replaced(owner, name, make):
    """owner.name (a namespace's entry or a function's field) replaced by
    make(log, original), the original put back after."""
    log = []
    namespace = vars(owner) if isinstance(owner, (type, types.ModuleType)) else None
    original = getattr(owner, name)
    shadowing = namespace is not None and name not in namespace
    setattr(owner, name, make(log, original))
    try:
        yield log
    finally:
        if shadowing:
            delattr(owner, name)
        else:
            setattr(owner, name, original)


@contextlib.contextmanager
def shadowed(name):
    """A builtin shadowed in pathlib's namespace by a function that logs its calls."""
    log = []
    pathlib.__dict__[name] = logged(log, getattr(builtins, name))
    try:
        yield log
    finally:
        del pathlib.__dict__[name]


# The rows that are no function of pathlib's, each changed in a way pathlib's
# code shows (a call logged, or a result that differs), by the row's reason.
OTHER_CHANGES = {
    "builtins.isinstance": lambda: shadowed("isinstance"),
    "builtins.len": lambda: shadowed("len"),
    "builtins.getattr": lambda: shadowed("getattr"),
    "builtins.hash": lambda: shadowed("hash"),
    "os.fspath": lambda: replaced(os, "fspath", logged),
    "sys.intern": lambda: replaced(sys, "intern", logged),
    "os.stat": lambda: replaced(os, "stat", logged),
    "posixpath.sep": lambda: replaced(
        posixpath, "sep", lambda log, original: type("Sep", (str,), {})(original)),
    "pathlib.ntpath": lambda: replaced(pathlib, "ntpath", lambda log, original: posixpath),
    "pathlib._PathParents": lambda: replaced(
        pathlib, "_PathParents", lambda log, original: type("Parents", (original,), {
            "__len__": logged(log, original.__len__)})),
    "PurePath.relative_to's keyword defaults": lambda: replaced(
        pathlib.PurePath.relative_to, "__kwdefaults__", lambda log, original: {"walk_up": True}),
    # the same function under a cache of its own, empty
    "_is_case_sensitive's cache": lambda: replaced(
        pathlib, "_is_case_sensitive", lambda log, original: functools.cache(original.__wrapped__)),
}


def test_each_other_change_is_one_of_a_row():
    assert set(OTHER_CHANGES) <= {r["qualname"] for r in CONTRACT}


@pytest.mark.parametrize("qualname", OTHER_CHANGES)
def test_each_other_row_sends_the_calls_pathlibs_way(tree, qualname):
    run(tree)
    with OTHER_CHANGES[qualname]() as log:
        _listing_scan._declined()
        native = run(tree)
        declined = _listing_scan._declined()
    with OTHER_CHANGES[qualname](), generic_only():
        reference = run(tree)
    assert run(tree) == native or qualname == "_is_case_sensitive's cache"
    assert native == reference
    assert qualname in declined
    # (getattr is _ignore_error's, reached by a stat error only)
    assert log or qualname in ("posixpath.sep", "pathlib.ntpath", "_is_case_sensitive's cache",
                               "PurePath.relative_to's keyword defaults", "builtins.getattr")
