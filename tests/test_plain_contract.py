"""The table of everything the fast paths rely on.

Every row is tried. A function of pathlib's is patched with an equivalent
wrapper: a listing must call the wrapper and come out as it does unpatched.
Anything else (a global, a builtin, an os or sys function, a slot, a value, a
selector's attribute) is changed as its row's variant says
(contract_variants.py): the listing must come out as pathlib's own code gives
it under the same change, and the change must be seen to take effect. The
rows and the code shapes the walk knows them by are read from the table's
source, so a new row is tried as soon as it is written, and a row without a
variant fails.
"""

import contextlib
import functools
import gc
import os
import pathlib
import shutil
import sys
import types

import pytest

from chat.ask_codebase.tools import _listing_scan
from chat.ask_codebase.tools.directory_viewer import ListViewer
from conftest import PLAIN_PATHS_MISSING

from trees import make_tree

if PLAIN_PATHS_MISSING:
    pytest.skip(PLAIN_PATHS_MISSING, allow_module_level=True)
if sys.version_info[:2] == (3, 12):
    pytest.skip("3.12's rows are tried by test_plain_paths_312.py", allow_module_level=True)

from contract_variants import (  # noqa: E402
    CONTRACT, CONTRACT_WALKS, CRITERIA_OWNERS, FUNCTION_KINDS, FUNCTIONS, GUARDS,
    SEEN_WHEN_PARSED, SHAPES,
    UNSEEN_HERE, VARIANTS, all_generic,
    counting, name_of, ops_of, patched_row, replaced,
)


def test_the_fast_paths_know_pathlibs_functions_by_shapes_derived_from_their_code():
    # no row unread (this version's rows, and those of the table's other versions)
    assert len(SHAPES.table(minor=None)) == SHAPES.SOURCE.read_text().count("{Owner::")
    table = SHAPES.rows()
    known = {q for _, q, _, _ in table}
    if CONTRACT_WALKS:
        assert {"Path.rglob", "_make_selector", "_WildcardSelector._select_from"} <= known
    assert known
    assert SHAPES.mismatches(table) == {}
    # A shape measured wrong is named, with what this pathlib's code is.
    number, qualname, names, length = table[0]
    assert SHAPES.mismatches([(number, qualname, names, length + 2)]) == {qualname: (names, length)}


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


# What may decline with nothing of the contract changed: a single scan where the
# test process has an audit hook or a gc callback (Hypothesis) installed.
OUTSIDE_THE_CONTRACT = {"an audit hook is installed", "a gc callback is installed"}


def declined_rows():
    """The contract's rows the fast paths declined for since the last call."""
    names = {r["qualname"] for r in CONTRACT}
    return set(_listing_scan._declined()) & names


def same_function(a, b):
    """Two rows of functions that are one function here (3.14's PosixPath.__init__
    is PurePath.__init__)."""
    if a["kind"] not in FUNCTION_KINDS or b["kind"] not in FUNCTION_KINDS:
        return False
    try:
        return SHAPES.function_named(a["qualname"]) is SHAPES.function_named(b["qualname"])
    except (AttributeError, KeyError, StopIteration):
        return False


def assert_declined_for(row):
    """The fast paths named row as their reason: it, or a row checked before it
    that reads the same thing (a wrapper of Path.stat has no keyword defaults
    either); no row of something else."""
    declined = declined_rows()
    # PosixPath's layout and its bases both describe the class (3.13's walk checks
    # the layout with the bases).
    whole_class = {("PosixPath", "dunder_dict"), ("PosixPath", "dunder_mro")}
    same_thing = {r["qualname"] for r in CONTRACT
                  if (r["owner"], r["name"]) == (row["owner"], row["name"])
                  or {(r["owner"], r["name"]), (row["owner"], row["name"])} <= whole_class
                  or same_function(r, row)}
    assert declined and declined <= same_thing, (declined, row["qualname"])


@pytest.fixture(autouse=True)
def unchanged_declines_nothing(tree_with_a_dangling_link):
    _listing_scan._declined()
    listing_of(tree_with_a_dangling_link)
    assert set(_listing_scan._declined()) <= OUTSIDE_THE_CONTRACT


PATHLIB_FUNCTIONS = [r for r in FUNCTIONS if r["owner"] not in CRITERIA_OWNERS]
CRITERIA_ROWS = [r for r in CONTRACT if r["owner"] in CRITERIA_OWNERS]


@pytest.mark.parametrize("row", PATHLIB_FUNCTIONS, ids=[r["qualname"] for r in PATHLIB_FUNCTIONS])
def test_each_function_of_the_contract_is_honoured_where_patched(row, tree_with_a_dangling_link):
    expected = listing_of(tree_with_a_dangling_link)
    with patched_row(row) as calls:
        assert listing_of(tree_with_a_dangling_link) == expected
        assert_declined_for(row)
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
    name = name_of(row)
    if name == "is_git_interest":
        owner, name = git_path_util, "filter_of_files"
        made_by = vars(owner)[name]
        replacement = functools.wraps(made_by)(lambda files: counting(calls, made_by(files)))
    else:
        if name in ("is_not_hidden", "is_source_code"):
            owner = dv  # where the criteria finds them
        else:
            owner = misc if row["owner"] == "Misc" else git_path_util
        replacement = counting(calls, vars(owner)[name])
    with replaced(owner, name, replacement):
        yield calls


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
        assert_declined_for(row)
    assert calls, f"{row['qualname']} was patched, but the listing did not call it"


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
        declined_rows()
        native, native_walked_generic, seen = observed_listing(root, log)
        assert_declined_for(row)
        with all_generic():
            reference, _, _ = observed_listing(root)
    assert observed_listing(root) == (unchanged, False, False), "the variant was left in place"
    assert native == reference
    if CONTRACT_WALKS and ops_of(row) & {"kWalk", "kEachWalk"}:
        assert native_walked_generic, "the walk did not go pathlib's way"
    if "kPlainPaths" in ops_of(row) and row["qualname"] not in UNSEEN_HERE:
        parsed = row["qualname"] in SEEN_WHEN_PARSED and log
        assert seen or parsed or native != unchanged, "the rendering did not go pathlib's way"
