"""Walking, filtering, sorting and caching of DirectoryViewer items."""

import gc
import glob
import os
import pathlib
import types
from pathlib import PurePosixPath

import pytest

import chat.ask_codebase.tools.directory_viewer as dv

from conftest import SHORTCUTS_MISSING, WALK_MISSING, Boom
from trees import Viewer, listed, make_tree, scripted_viewer


TREE = ["README.md", "docs/", "src/main.py", "src/util/io.py", ".hidden", ".git/config"]
ALL_ENTRIES = ["README.md", "docs", "src", "src/main.py", "src/util", "src/util/io.py",
               ".hidden", ".git", ".git/config"]


# --- the walk ---------------------------------------------------------------


def test_walk_yields_every_entry_as_full_path_hidden_included_root_excluded(tmp_path):
    make_tree(tmp_path, TREE)
    viewer = Viewer(str(tmp_path))
    items = viewer.items
    assert type(items) is list
    assert [str(p) for p in items] == sorted((str(tmp_path / e) for e in ALL_ENTRIES), key=str.lower)
    assert all(type(p) is pathlib.PosixPath for p in items)
    assert tmp_path not in items


def walk_generators_suspended():
    """Some generator of pathlib's (or, from 3.13, of glob's) is part way through."""
    where = {pathlib.__file__, glob.__file__}
    package = os.path.dirname(pathlib.__file__) if pathlib.__file__.endswith("__init__.py") else None
    return any(
        isinstance(o, types.GeneratorType)
        and o.gi_frame is not None
        and (o.gi_suspended or o.gi_running)  # from 3.13 the native walk holds rglob's unstarted
        and (o.gi_code.co_filename in where
             or (package and os.path.dirname(o.gi_code.co_filename) == package))
        for o in gc.get_objects()
    )


def test_the_native_walk_runs_exactly_where_it_is_built(tmp_path):
    make_tree(tmp_path, ["src/main.py"])
    seen = []
    Viewer(str(tmp_path), lambda rel: seen.append(walk_generators_suspended()) or True).items
    assert seen == [WALK_MISSING is not None] * 2


def test_criteria_gets_each_relative_path_once_including_directories(tmp_path):
    make_tree(tmp_path, TREE)
    calls = []

    def criteria(*args, **kwargs):
        calls.append((args, kwargs))
        return True

    viewer = Viewer(str(tmp_path), criteria)
    viewer.items
    assert all(len(args) == 1 and kwargs == {} for args, kwargs in calls)
    received = [args[0] for args, _ in calls]
    assert all(isinstance(p, PurePosixPath) and not p.is_absolute() for p in received)
    assert sorted(map(str, received)) == sorted(ALL_ENTRIES)
    assert len(received) == len(ALL_ENTRIES)


def test_only_the_truth_of_the_criteria_result_counts():
    verdicts = {"t1": "yes", "t2": [0], "t3": 1, "t4": True,
                "f1": "", "f2": [], "f3": 0, "f4": None}
    viewer = scripted_viewer(list(verdicts), lambda rel: verdicts[rel.name])
    assert listed(viewer) == ["t1", "t2", "t3", "t4"]


class FalsyCallable:
    def __init__(self):
        self.calls = 0

    def __bool__(self):
        return False

    def __call__(self, path):
        self.calls += 1
        return False


@pytest.mark.parametrize("criteria", [None, 0, "", False, FalsyCallable()],
                         ids=["None", "zero", "empty-str", "False", "falsy-callable"])
def test_falsy_criteria_accepts_everything_without_a_call(tmp_path, criteria):
    make_tree(tmp_path, TREE)
    viewer = Viewer(str(tmp_path), criteria)
    assert sorted(listed(viewer)) == sorted(ALL_ENTRIES)
    if isinstance(criteria, FalsyCallable):
        assert criteria.calls == 0


def test_refused_directory_does_not_prune_its_entries(tmp_path):
    make_tree(tmp_path, ["a.py", "d/e/f.py"])
    viewer = Viewer(str(tmp_path), lambda rel: rel.suffix == ".py")
    assert listed(viewer) == ["a.py", "d/e/f.py"]
    assert viewer.max_depth == 3


@pytest.mark.parametrize("root", ["missing", "file.txt"])
def test_missing_or_file_root_gives_no_items(tmp_path, root):
    (tmp_path / "file.txt").write_text("x")
    viewer = Viewer(str(tmp_path / root))
    assert viewer.items == []
    assert viewer.max_depth == 0


def test_relative_root_string_gives_relative_items(tmp_path, monkeypatch):
    make_tree(tmp_path, ["proj/B.py", "proj/a.py", "proj/sub/c.py"])
    monkeypatch.chdir(tmp_path)
    seen = []
    viewer = Viewer("proj", lambda rel: seen.append(str(rel)) or True)
    assert [str(p) for p in viewer.items] == ["proj/a.py", "proj/B.py", "proj/sub", "proj/sub/c.py"]
    assert sorted(seen) == ["B.py", "a.py", "sub", "sub/c.py"]

    here = Viewer("")
    assert here.root_path == pathlib.Path(".")
    assert [str(p) for p in here.items] == ["proj", "proj/a.py", "proj/B.py", "proj/sub", "proj/sub/c.py"]


# --- ordering ---------------------------------------------------------------


def test_order_is_case_insensitive_stable_and_by_code_point():
    walk = ["b", "A.txt", "a", "B", "a.py", "a/x", "a.txt", "ab"]
    viewer = scripted_viewer(walk)
    # "a" < "a.py" < "a.txt" < "a/x" ("." sorts below "/"); equal keys keep walk order.
    assert listed(viewer) == ["a", "a.py", "A.txt", "a.txt", "a/x", "ab", "b", "B"]


def test_order_on_a_real_tree(tmp_path):
    make_tree(tmp_path, ["B.txt", "a.txt", "a.py", "a/x.py", "C/"])
    assert listed(Viewer(str(tmp_path))) == ["a", "a.py", "a.txt", "a/x.py", "B.txt", "C"]


# --- caching ------------------------------------------------------------------


def test_items_is_cached_and_handed_out_itself(tmp_path):
    make_tree(tmp_path, ["a.py"])
    calls = []
    viewer = Viewer(str(tmp_path), lambda rel: calls.append(rel) or True)
    first = viewer.items
    (tmp_path / "late.py").write_text("")
    assert viewer.items is first
    assert viewer._items is first
    assert len(calls) == 1
    first.append("added by caller")
    assert viewer.items[-1] == "added by caller"


def test_empty_list_counts_as_cached(tmp_path):
    viewer = Viewer(str(tmp_path))
    first = viewer.items
    assert first == []
    (tmp_path / "late.py").write_text("")
    assert viewer.items is first and first == []

    scripted = scripted_viewer([])
    scripted.items
    scripted.items
    scripted.max_depth
    assert scripted.root_path.walks == ["*"]


def test_assigning_none_to_items_walks_again(tmp_path):
    make_tree(tmp_path, ["a.py"])
    viewer = Viewer(str(tmp_path))
    old = viewer.items
    assert viewer.max_depth == 1
    make_tree(tmp_path, ["deep/er/b.py"])
    viewer._items = None
    new = viewer.items
    assert new is not old
    assert listed(viewer) == ["a.py", "deep", "deep/er", "deep/er/b.py"]
    assert viewer.max_depth == 3
    assert old == [tmp_path / "a.py"]


# --- depth ----------------------------------------------------------------------


DEPTH_TREE = ["a.py", "d/e/f.py"]


def test_max_depth_read_first_triggers_the_walk(tmp_path):
    make_tree(tmp_path, DEPTH_TREE)
    calls = []
    viewer = Viewer(str(tmp_path), lambda rel: calls.append(rel) or True)
    depth = viewer.max_depth
    assert type(depth) is int and depth == 3
    assert len(calls) == 4
    assert listed(viewer) == ["a.py", "d", "d/e", "d/e/f.py"]
    assert len(calls) == 4


@pytest.mark.parametrize("accepted, expected", [
    ({"a.py"}, 1),
    ({"a.py", "d", "d/e"}, 2),          # the deeper, refused file does not count
    ({"d/e/f.py"}, 3),                  # its refused directories do not matter
    (set(), 0),
])
def test_max_depth_counts_accepted_items_only(tmp_path, accepted, expected):
    make_tree(tmp_path, DEPTH_TREE)
    viewer = Viewer(str(tmp_path), lambda rel: str(rel) in accepted)
    assert viewer.max_depth == expected
    assert sorted(listed(viewer)) == sorted(accepted)


def test_max_depth_reads_items_through_the_property():
    class OwnItems(Viewer):
        reads = 0

        @property
        def items(self):
            OwnItems.reads += 1
            return "not a list, unused"

    viewer = OwnItems("/r")
    assert viewer.max_depth is None
    assert OwnItems.reads == 1


# --- constructor ----------------------------------------------------------------


def test_init_sets_the_four_attributes_in_order(tmp_path):
    order = []

    class Recording(Viewer):
        def __setattr__(self, name, value):
            order.append(name)
            super().__setattr__(name, value)

    criteria = object()  # not tested by the constructor
    viewer = Recording(str(tmp_path), criteria)
    assert order == ["root_path", "criteria", "_items", "_max_depth"]
    assert list(vars(viewer)) == order
    assert type(viewer.root_path) is pathlib.PosixPath and viewer.root_path == tmp_path
    assert viewer.criteria is criteria
    assert viewer._items is None and viewer._max_depth is None
    assert Viewer(str(tmp_path)).criteria is None


def test_a_failing_assignment_leaves_the_earlier_ones(tmp_path):
    class Refusing(Viewer):
        def __setattr__(self, name, value):
            if name == "_items":
                raise Boom(name)
            super().__setattr__(name, value)

    viewer = Refusing.__new__(Refusing)
    with pytest.raises(Boom):
        viewer.__init__(str(tmp_path))
    assert list(vars(viewer)) == ["root_path", "criteria"]


def test_init_by_keyword():
    viewer = Viewer(criteria=len, root_path="/r")
    assert viewer.root_path == pathlib.Path("/r") and viewer.criteria is len


def test_root_path_is_what_the_module_path_returns(monkeypatch):
    before = Viewer("/r")
    received = []
    made = object()

    def fake_path(*args, **kwargs):
        received.append((args, kwargs))
        return made

    monkeypatch.setattr(dv, "Path", fake_path)
    root = "".join(["/some", "/root"])
    after = Viewer(root)
    assert after.root_path is made
    assert len(received) == 1 and received[0][0][0] is root and received[0] == ((root,), {})
    assert type(before.root_path) is pathlib.PosixPath


def test_exception_from_path_propagates(monkeypatch):
    boom = Boom()

    def failing_path(s):
        raise boom

    monkeypatch.setattr(dv, "Path", failing_path)
    viewer = Viewer.__new__(Viewer)
    with pytest.raises(Boom) as err:
        viewer.__init__("/r")
    assert err.value is boom
    assert vars(viewer) == {}


# --- result tests and the property shape ------------------------------------------


class ListSub(list):
    pass


@pytest.mark.parametrize("value, type_name", [((1, 2), "tuple"), (ListSub(), "ListSub"), ("abc", "str")])
def test_items_result_must_be_exactly_a_list(value, type_name):
    viewer = scripted_viewer(["a"])
    viewer._items = value
    with pytest.raises(TypeError) as err:
        viewer.items
    assert str(err.value) == f"Expected list, got {type_name}"
    assert viewer.root_path.walks == []


class CountedKey(str):
    """A key equal to "_items" that is no exact str: each lookup of _items in a
    dict that holds it compares with it, so the reads can be counted."""

    compared = 0

    def __hash__(self):
        return hash("_items")

    def __eq__(self, other):
        CountedKey.compared += 1
        return str.__eq__(self, other)


# Each makes the reads of a cached viewer's _items countable: it returns what
# the second read gives and how to count the reads.
def descriptor_in_the_class(viewer):
    class Described(Viewer):
        @property
        def _items(self):
            reads.append(1)
            return lists[len(reads) - 1]

    reads, lists = [], [[], ["second"]]
    viewer.__class__ = Described
    return lists[1], lambda: len(reads)


def counting_getattribute(viewer):
    class Counting(Viewer):
        def __getattribute__(self, name):
            reads.append(name)
            return super().__getattribute__(name)

    reads = []
    viewer.__class__ = Counting
    return vars(viewer)["_items"], lambda: reads.count("_items")


def colliding_key_in_the_instance_dict(viewer):
    cached = vars(viewer).pop("_items")
    vars(viewer)[CountedKey("_items")] = cached
    CountedKey.compared = 0
    return cached, lambda: CountedKey.compared


def descriptor_added_to_the_class_later(viewer):
    class Later(Viewer):
        pass

    viewer.__class__ = Later
    assert viewer.items is viewer._items  # read while plain: the class is remembered
    reads, lists = [], [[], ["second"]]
    Later._items = property(lambda self: reads.append(1) or lists[len(reads) - 1])
    return lists[1], lambda: len(reads)


@pytest.mark.parametrize("countable", [descriptor_in_the_class, counting_getattribute,
                                       colliding_key_in_the_instance_dict,
                                       descriptor_added_to_the_class_later])
def test_cached_items_are_read_twice_where_code_can_count_the_reads(countable):
    viewer = scripted_viewer(["a"])
    viewer._items = []
    second, count = countable(viewer)
    assert viewer.items is second
    assert count() == 2
    assert viewer.root_path.walks == []


@pytest.mark.parametrize("value, type_name", [(True, "bool"), (1.0, "float"), ("1", "str")])
def test_max_depth_result_must_be_exactly_an_int(value, type_name):
    viewer = scripted_viewer(["a"])
    viewer._items = []
    assert viewer.max_depth is None
    viewer._max_depth = value
    with pytest.raises(TypeError) as err:
        viewer.max_depth
    assert str(err.value) == f"Expected int, got {type_name}"
    assert viewer.root_path.walks == []


def test_subclass_that_skips_init_lacks_the_state():
    class NoInit(Viewer):
        def __init__(self):
            pass

    viewer = NoInit()
    with pytest.raises(AttributeError):
        viewer.items
    with pytest.raises(AttributeError):
        viewer.max_depth


# --- the viewer changed from inside the walk ------------------------------------------


def test_reading_items_during_the_walk_sees_the_partial_list():
    partials = []

    def criteria(rel):
        current = viewer.items
        assert current is viewer._items
        partials.append([str(p) for p in current])
        assert viewer.max_depth is None
        return True

    viewer = scripted_viewer(["c", "b", "a"], criteria)
    assert listed(viewer) == ["a", "b", "c"]
    assert partials == [[], ["/r/c"], ["/r/c", "/r/b"]]
    assert viewer.root_path.walks == ["*"]


def test_new_root_path_changes_relative_paths_from_the_next_entry():
    seen = []

    def criteria(rel):
        seen.append(str(rel))
        if str(rel) == "x":
            viewer.root_path = pathlib.PosixPath("/r/x")
        return True

    viewer = scripted_viewer(["x", "x/a", "x/b"], criteria)
    walked_root = viewer.root_path
    items = viewer.items
    assert seen == ["x", "a", "b"]
    assert [str(p) for p in items] == ["/r/x", "/r/x/a", "/r/x/b"]
    assert viewer.max_depth == 1
    assert walked_root.walks == ["*"]


def test_new_criteria_takes_over_from_the_next_entry():
    first_calls, second_calls = [], []

    def first(rel):
        first_calls.append(rel.name)
        viewer.criteria = second
        return False

    def second(rel):
        second_calls.append(rel.name)
        viewer.criteria = None
        return False

    viewer = scripted_viewer(["a", "b", "c", "d"], first)
    assert listed(viewer) == ["c", "d"]
    assert first_calls == ["a"] and second_calls == ["b"]


def test_new_items_list_receives_the_later_entries():
    replacement = [pathlib.PosixPath("/r/z")]
    original = []

    def criteria(rel):
        if rel.name == "a":
            original.append(viewer._items)
        if rel.name == "b":
            viewer._items = replacement
        return True

    viewer = scripted_viewer(["a", "b", "c"], criteria)
    items = viewer.items
    assert items is replacement
    assert [str(p) for p in items] == ["/r/b", "/r/c", "/r/z"]
    assert [str(p) for p in original[0]] == ["/r/a"]
    assert viewer.max_depth == 1


class Recorder:
    """Not a list: gets append and sort calls through its methods."""

    def __init__(self):
        self.appended = []
        self.sort_calls = []

    def append(self, value):
        self.appended.append(value)

    def sort(self, *args, **kwargs):
        self.sort_calls.append((args, kwargs))
        return "ignored"


def test_non_list_items_gets_append_and_a_keyed_sort():
    recorders = []

    def criteria(rel):
        if rel.name == "B":
            recorders.append(Recorder())
            viewer._items = recorders[-1]
        return True

    viewer = scripted_viewer(["B", "x/a"], criteria)
    with pytest.raises(TypeError) as err:
        viewer.items
    assert str(err.value) == "Expected list, got Recorder"
    rec = recorders[0]
    assert viewer._items is rec
    assert [str(p) for p in rec.appended] == ["/r/B", "/r/x/a"]
    assert viewer._max_depth == 2

    [(args, kwargs)] = rec.sort_calls
    assert args == () and list(kwargs) == ["key"]
    key = kwargs["key"]
    assert key(PurePosixPath("/R/AbC")) == "/r/abc"
    assert key("MiXed") == "mixed"

    viewer._items = None
    with pytest.raises(TypeError):
        viewer.items
    assert recorders[1].sort_calls[0][1]["key"] is not key


# --- the abstract visualize ---------------------------------------------------------


def test_base_visualize_returns_none():
    viewer = Viewer("/r")
    assert viewer.visualize() is None
    assert viewer.visualize(3, 4, 5) is None
    assert viewer.visualize(depth=None, page_size=None, page=-1) is None
    # It reads nothing from the instance.
    assert dv.DirectoryViewer.visualize(object()) is None
