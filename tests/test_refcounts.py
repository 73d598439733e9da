"""Reference counts of arguments, results and module objects stay the same
over many succeeding and failing calls: no function leaks or over-releases."""

import collections
import pathlib
import sys

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools.directory_viewer import DirectoryViewer, ListViewer
from conftest import Boom, boom

ROUNDS = 2000


def assert_balanced(objects, *calls):
    """Run every call ROUNDS times; each is expected to return or raise."""

    def run_all():
        for call, error in calls:
            try:
                call()
            except Exception as e:
                if error is None or type(e) is not error:
                    raise
            else:
                assert error is None, f"{call} did not raise {error.__name__}"

    run_all()  # anything made once on first use is made now
    before = [sys.getrefcount(o) for o in objects]
    for _ in range(ROUNDS):
        run_all()
    after = [sys.getrefcount(o) for o in objects]
    assert after == before


@pytest.fixture
def tree(tmp_path):
    for name in ("a.py", "src/b.py", "src/deep/c.py"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("")
    return tmp_path


def accept(path):
    return True


def test_constructor(tree, monkeypatch):
    class OwnPath(type(pathlib.Path())):
        pass

    monkeypatch.setattr(dv, "Path", OwnPath)
    root = "".join([str(tree), "/src"])
    bad_root = root.encode()
    extra = int("123456")
    assert_balanced(
        [root, bad_root, accept, extra, OwnPath],
        (lambda: ListViewer(root, accept), None),
        (lambda: ListViewer(root_path=root), None),
        (lambda: ListViewer(root, accept, extra), TypeError),
        (lambda: ListViewer(root, criteria=accept, bogus=extra), TypeError),
        (lambda: ListViewer(root, root_path=root), TypeError),
        (lambda: ListViewer(bad_root, accept), TypeError),
        (lambda: DirectoryViewer.__init__(ListViewer(root), bad_root, extra), TypeError),
    )
    monkeypatch.setattr(dv, "Path", boom)
    assert_balanced([root, accept], (lambda: ListViewer(root, accept), Boom))


def test_walk_and_getters(tree):
    root = str(tree)
    viewer = ListViewer(root, accept)
    items = viewer.items
    root_path = viewer.root_path

    def walk_again():
        viewer._items = None
        return viewer.items

    assert_balanced(
        [viewer, items, root_path, accept],
        (lambda: viewer.items, None),
        (lambda: viewer.max_depth, None),
        (lambda: DirectoryViewer.items.fget(viewer, viewer), TypeError),
        (lambda: DirectoryViewer.max_depth.fget(self=viewer, x=viewer), TypeError),
    )
    assert viewer.items is items
    assert_balanced([viewer, root_path, accept], (walk_again, None))


def test_failing_walk_and_result_tests(tree):
    def refuse(path):
        raise Boom

    failing = ListViewer(str(tree), refuse)
    failing_root = failing.root_path

    def walk_failing():
        failing._items = None
        return failing.items

    not_a_list = ("x",)
    wrong_items = ListViewer(str(tree))
    wrong_items._items = not_a_list

    not_an_int = float("2.5")
    wrong_depth = ListViewer(str(tree))
    cached = wrong_depth.items
    wrong_depth._max_depth = not_an_int

    assert_balanced(
        [failing, failing_root, refuse, not_a_list, not_an_int, cached],
        (walk_failing, Boom),
        (lambda: wrong_items.items, TypeError),
        (lambda: wrong_items.max_depth, TypeError),
        (lambda: wrong_depth.max_depth, TypeError),
    )


def test_paging_and_rendering(tree, monkeypatch):
    class OwnDefaultDict(collections.defaultdict):
        pass

    monkeypatch.setattr(dv, "defaultdict", OwnDefaultDict)
    viewer = ListViewer(str(tree))
    items = viewer.items
    root_path = viewer.root_path
    depth, page_size, page = int("123456"), int("654321"), int("0")
    page_far = int("777777")
    bad = float("1.5")
    assert_balanced(
        [viewer, items, root_path, depth, page_size, page, page_far, bad, OwnDefaultDict],
        (lambda: viewer._get_items_to_show(depth, page_size, page), None),
        (lambda: viewer._get_items_to_show(depth=depth), None),
        (lambda: viewer._get_items_to_show(None, page_size, page_far), None),
        (lambda: viewer._get_items_to_show(depth, bad, page), TypeError),
        (lambda: viewer._get_items_to_show(depth, page_size, page, page), TypeError),
        (lambda: viewer._get_items_to_show(depth, depth=depth), TypeError),
        (lambda: viewer.visualize(depth, page_size, page), None),
        (lambda: viewer.visualize(), None),
        (lambda: viewer.visualize(page_size=page_size, page=page_far), None),
        (lambda: viewer.visualize(depth, page_size, bad), TypeError),
        (lambda: viewer.visualize(depth, page_size, page, bogus=depth), TypeError),
        (lambda: DirectoryViewer.visualize(viewer, depth, page_size, page), None),
        (lambda: DirectoryViewer.visualize(viewer, bad), TypeError),
    )


def test_factory_and_criteria(monkeypatch):
    predicate_result = ["git says yes"]
    final_result = ["source"]
    refused = []  # falsy: returned as it is

    class Falsy:
        def __bool__(self):
            return False

    falsy = Falsy()  # falsy through its own truth test

    class Predicate:
        def __call__(self, path):
            return predicate_result

    predicate = Predicate()

    def make_filter(repo_path):
        return predicate

    def is_source_code(text):
        return final_result

    monkeypatch.setattr(dv, "git_file_of_interest_filter", make_filter)
    monkeypatch.setattr(dv, "is_not_hidden", lambda path: True)
    monkeypatch.setattr(dv, "is_source_code", is_source_code)
    repo = "".join(["/some", "/repo"])
    path = pathlib.Path(repo, "a.py")
    text = str(path)
    criteria = dv.mk_repo_file_criteria(repo)

    def with_hidden(result, error=None):
        def run():
            visible = dv.is_not_hidden
            dv.is_not_hidden = (lambda path: result) if error is None else boom
            try:
                assert criteria(path) is result
            finally:
                dv.is_not_hidden = visible
        return run

    assert_balanced(
        [repo, path, text, predicate, predicate_result, final_result, refused, falsy, criteria, make_filter,
         is_source_code],
        (lambda: dv.mk_repo_file_criteria(repo), None),
        (lambda: dv.mk_repo_file_criteria(repo_path=repo), None),
        (lambda: dv.mk_repo_file_criteria(repo, repo), TypeError),
        (lambda: dv.mk_repo_file_criteria(path), TypeError),
        (lambda: criteria(path), None),
        (lambda: criteria(text), None),
        (lambda: criteria(path, path), TypeError),
        (lambda: criteria(path, filepath=path), TypeError),
        (with_hidden(refused), None),
        (with_hidden(falsy), None),
        (with_hidden(None, Boom), Boom),
    )
    monkeypatch.setattr(dv, "git_file_of_interest_filter", boom)
    assert_balanced([repo], (lambda: dv.mk_repo_file_criteria(repo), Boom))


def test_module_objects(tree):
    # Defaults, functions, classes and the namespace that every call uses.
    functions = [
        DirectoryViewer.__init__,
        DirectoryViewer.items.fget,
        DirectoryViewer.max_depth.fget,
        DirectoryViewer.visualize,
        ListViewer._get_items_to_show,
        ListViewer.visualize,
        dv.mk_repo_file_criteria,
    ]
    defaults = [f.__defaults__ for f in functions if f.__defaults__ is not None]
    annotations = [f.__annotations__ for f in functions]
    root = str(tree)
    viewer = ListViewer(root)
    assert_balanced(
        [*functions, *defaults, *annotations, DirectoryViewer, ListViewer, vars(dv), dv],
        (lambda: ListViewer(root), None),
        (lambda: ListViewer(root).max_depth, None),
        (lambda: viewer.visualize(), None),
        (lambda: viewer._get_items_to_show(), None),
        (lambda: DirectoryViewer.visualize(viewer), None),
        (lambda: viewer.visualize(page=None), TypeError),
        (lambda: ListViewer(), TypeError),
    )
