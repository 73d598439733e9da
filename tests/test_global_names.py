"""Module-level names that the functions use: looked up at each use, first in the
module namespace, then among the builtins; the builtin operations themselves are
never looked up by name. Also what a broken name does to the steps around it."""

import builtins
import collections

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools.directory_viewer import ListViewer
import model
from conftest import Boom, RaisingTruth, is_source_code_fake, repo_criteria_equivalent
from model import assert_complete
from trees import MIXED_TREE as TREE
from trees import make_tree, rel_strs

DELETE = object()


@pytest.fixture
def tree(tmp_path, fake_siblings):
    root = tmp_path / "t"
    make_tree(root, TREE)
    return root


# The step that uses each name, and the calls the name then gets (given the tree's root).
USES = {
    "Path": (lambda root: ListViewer(str(root)), lambda root: [((str(root),), {})]),
    "defaultdict": (lambda root: ListViewer(str(root)).visualize(depth=1), lambda root: [((list,), {})]),
    "git_file_of_interest_filter": (lambda root: dv.mk_repo_file_criteria(str(root)),
                                    lambda root: [((str(root),), {})]),
    "is_not_hidden": (lambda root: dv.mk_repo_file_criteria(str(root))("a.py"), lambda root: [(("a.py",), {})]),
    "is_source_code": (lambda root: dv.mk_repo_file_criteria(str(root))("a.py"), lambda root: [(("a.py",), {})]),
}


def recorder(original):
    """A stand-in that records its calls and then does what original does."""
    def stand_in(*args, **kwargs):
        stand_in.calls.append((args, kwargs))
        return original(*args, **kwargs)
    stand_in.calls = []
    return stand_in


@pytest.mark.parametrize("name", list(USES))
def test_a_rebound_name_applies_from_the_next_use(tree, monkeypatch, name):
    use, calls = USES[name]
    original = getattr(dv, name)
    first, second = recorder(original), recorder(original)
    monkeypatch.setattr(dv, name, first)
    use(tree)
    use(tree)
    assert first.calls == calls(tree) * 2  # looked up at each use, nothing kept from the first
    monkeypatch.setattr(dv, name, second)
    use(tree)
    assert first.calls == calls(tree) * 2 and second.calls == calls(tree)


@pytest.mark.parametrize("name", list(USES))
def test_a_name_missing_from_the_module_is_found_among_the_builtins(tree, monkeypatch, name):
    use, calls = USES[name]
    stand_in = recorder(getattr(dv, name))
    monkeypatch.delattr(dv, name)
    monkeypatch.setattr(builtins, name, stand_in, raising=False)
    use(tree)
    assert stand_in.calls == calls(tree)


@pytest.mark.parametrize("name", list(USES))
def test_a_name_found_nowhere_is_a_name_error_at_every_use(tree, monkeypatch, name):
    use, _ = USES[name]
    monkeypatch.delattr(dv, name)
    for _ in range(2):
        with pytest.raises(NameError) as err:
            use(tree)
        assert str(err.value) == f"name '{name}' is not defined"


def test_a_constructor_without_path_sets_nothing(monkeypatch):
    monkeypatch.delattr(dv, "Path")
    viewer = ListViewer.__new__(ListViewer)
    with pytest.raises(NameError):
        viewer.__init__("/r")
    assert vars(viewer) == {}


def test_a_criteria_without_is_not_hidden_runs_none_of_its_tests(monkeypatch):
    ran = []
    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo: (lambda p: ran.append("git") or True))
    monkeypatch.setattr(dv, "is_source_code", lambda s: ran.append("source") or True)
    criteria = dv.mk_repo_file_criteria("/repo")
    monkeypatch.delattr(dv, "is_not_hidden")
    with pytest.raises(NameError):
        criteria("a.py")
    assert ran == []


# --- builtins applied directly ----------------------------------------------------------


class Converted:
    """A filepath whose string form is not its repr."""

    def __str__(self):
        return "converted.py"


# What each step gives; the same must come out with the builtins' names shadowed in the module.
STEPS = {
    "walk": lambda root, criteria: (rel_strs(ListViewer(str(root)).items, root), ListViewer(str(root)).max_depth),
    "page": lambda root, criteria: rel_strs(ListViewer(str(root))._get_items_to_show(depth=1, page_size=4), root),
    "render": lambda root, criteria: ListViewer(str(root)).visualize(),
    "criteria": lambda root, criteria: criteria(Converted()),
}
SHADOWED = ("str", "len", "max", "sorted", "list", "format", "property", "repr")


@pytest.mark.parametrize("step", list(STEPS))
def test_builtins_are_never_looked_up_in_the_module(tmp_path, monkeypatch, step):
    root = tmp_path / "t"
    make_tree(root, TREE)
    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo: (lambda p: True))
    monkeypatch.setattr(dv, "is_not_hidden", lambda p: True)
    monkeypatch.setattr(dv, "is_source_code", lambda text: text)  # shows what it was given
    criteria = dv.mk_repo_file_criteria(str(root))
    expected = STEPS[step](root, criteria)
    used = []
    for name in SHADOWED:
        monkeypatch.setattr(dv, name, lambda *args, name=name: used.append(name), raising=False)
    assert STEPS[step](root, criteria) == expected
    assert used == []
    if step == "criteria":
        assert expected == "converted.py"


# --- broken names and the steps around them -----------------------------------------------


def raising_function(*args):
    raise Boom("global")


# global name, what it is replaced by, which operation then fails, and how
GLOBAL_FAULTS = {
    "Path deleted": ("Path", DELETE, "construct", NameError, "name 'Path' is not defined"),
    "Path gives the str": ("Path", str, "walk a new viewer", AttributeError,
                           "'str' object has no attribute 'rglob'"),
    "Path raises": ("Path", raising_function, "construct", Boom, "global"),
    "defaultdict deleted": ("defaultdict", DELETE, "render", NameError, "name 'defaultdict' is not defined"),
    "defaultdict is dict": ("defaultdict", dict, "render", TypeError, "'type' object is not iterable"),
    "defaultdict gives a plain dict": ("defaultdict", lambda factory: {}, "render", KeyError, "PosixPath('.')"),
    "defaultdict groups in sets": ("defaultdict", lambda factory: collections.defaultdict(set), "render",
                                   AttributeError, "'set' object has no attribute 'append'"),
    "is_not_hidden deleted": ("is_not_hidden", DELETE, "walk", NameError, "name 'is_not_hidden' is not defined"),
    "is_not_hidden with failing truth": ("is_not_hidden", lambda p: RaisingTruth(), "walk", Boom, "truth"),
    "is_source_code deleted": ("is_source_code", DELETE, "walk", NameError,
                               "name 'is_source_code' is not defined"),
    "is_source_code raises": ("is_source_code", raising_function, "walk", Boom, "global"),
}


@pytest.mark.parametrize("case", list(GLOBAL_FAULTS))
def test_broken_globals_fail_only_their_own_step(tmp_path, fake_siblings, case):
    name, replacement, failing, exc_type, message = GLOBAL_FAULTS[case]
    root = tmp_path / "t"
    make_tree(root, TREE)
    walked = ListViewer(str(root), dv.mk_repo_file_criteria(str(root)))
    cached = walked.items
    full_text = walked.visualize()
    fresh = ListViewer(str(root), dv.mk_repo_file_criteria(str(root)))

    saved = getattr(dv, name)
    if replacement is DELETE:
        delattr(dv, name)
    else:
        setattr(dv, name, replacement)
    try:
        steps = {
            "construct": lambda: ListViewer(str(root)),
            "walk": lambda: ListViewer(str(root), dv.mk_repo_file_criteria(str(root))).items,
            "render": lambda: walked.visualize(),
        }
        steps["walk a new viewer"] = steps["walk"]
        with pytest.raises(exc_type) as err:
            steps[failing]()
        assert str(err.value) == message
        # The steps that do not use the broken name go on working.
        if failing != "render":
            assert walked.visualize() == full_text
        if failing != "walk":
            assert rel_strs(fresh.items, root) == rel_strs(cached, root)
            assert fresh.max_depth == walked.max_depth
        else:
            with pytest.raises(exc_type):
                fresh.items
            assert fresh._items is None and fresh._max_depth is None
        assert walked.items is cached
        assert walked._get_items_to_show(depth=1, page_size=2) == cached[:2]
    finally:
        setattr(dv, name, saved)

    # Restored: every step works again and nothing is missing.
    assert ListViewer(str(root)).visualize() == model.listing(root)
    assert walked.visualize() == full_text
    assert_complete(fresh, root, repo_criteria_equivalent)


def test_global_rebound_during_the_walk_applies_at_its_next_lookup(tmp_path, fake_siblings):
    root = tmp_path / "t"
    make_tree(root, TREE)
    judged = []

    def git_predicate(path):
        judged.append(str(path))
        if len(judged) == 4:  # from this entry's third test on, nothing is source code
            dv.is_source_code = lambda text: False
        return True

    dv.git_file_of_interest_filter = lambda repo: git_predicate
    viewer = ListViewer(str(root), dv.mk_repo_file_criteria(str(root)))
    items = rel_strs(viewer.items, root)
    assert len(judged) == len(TREE)
    assert items == sorted((rel for rel in judged[:3] if rel.endswith(".py")), key=str.lower)

    dv.is_source_code = is_source_code_fake
    viewer._items = None
    assert_complete(viewer, root, repo_criteria_equivalent)
