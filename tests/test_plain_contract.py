"""The table of pathlib's functions that the fast paths stand in for.

Every row is tried: its function patched with an equivalent wrapper, a
listing must call the wrapper and come out as it does unpatched. The rows and
the code shapes the walk knows them by are read from the table's source, so
a new row is tried as soon as it is written.
"""

import contextlib
import functools
import importlib.util
import os
import pathlib
import shutil

import pytest

from chat.ask_codebase.tools.directory_viewer import ListViewer
from conftest import SHORTCUTS_MISSING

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
PATHLIB_ROWS = [r for r in CONTRACT if r["owner"] not in CRITERIA_OWNERS]
CRITERIA_ROWS = [r for r in CONTRACT if r["owner"] in CRITERIA_OWNERS]


@pytest.mark.parametrize("row", PATHLIB_ROWS, ids=[r["qualname"] for r in PATHLIB_ROWS])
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
