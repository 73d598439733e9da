"""Depth filter and paging of ListViewer._get_items_to_show."""

import pytest

from chat.ask_codebase.tools.directory_viewer import ListViewer

from trees import make_tree, rel_strs


def rel(viewer, paths):
    return rel_strs(paths, viewer.root_path)


def same_objects(got, expected):
    return len(got) == len(expected) and all(a is b for a, b in zip(got, expected))


@pytest.fixture
def flat(tmp_path):
    """A viewer over 25 files directly below the root."""
    make_tree(tmp_path, [f"f{i:02}" for i in range(25)])
    return ListViewer(str(tmp_path))


# The depth filter keeps entries of every kind; "a" and "b" are directories.
NESTED = ["a/x/deep.py", "a/one.py", "b/", "top.py"]
NESTED_ITEMS = ["a", "a/one.py", "a/x", "a/x/deep.py", "b", "top.py"]


@pytest.fixture
def nested(tmp_path):
    make_tree(tmp_path, NESTED)
    viewer = ListViewer(str(tmp_path))
    assert rel(viewer, viewer.items) == NESTED_ITEMS
    return viewer


@pytest.mark.parametrize("page_size, page, window", [
    (10, 0, slice(0, 10)),
    (10, 1, slice(10, 20)),
    (10, 2, slice(20, 25)),
    (10, 3, slice(0, 0)),
    (10, -1, slice(0, 0)),      # the slice from -10 to 0
    (10, -2, slice(5, 15)),     # the slice from -20 to -10
    (-5, 0, slice(0, 20)),      # every item but the last five
    (-5, 1, slice(0, 0)),
    (0, 0, slice(0, 0)),
    (0, 1, slice(0, 0)),
    (0, -1, slice(0, 0)),
    (30, 0, slice(0, 25)),
])
def test_pages_follow_python_slicing(flat, page_size, page, window):
    items = flat.items
    got = flat._get_items_to_show(page_size=page_size, page=page)
    assert type(got) is list and got is not items
    assert same_objects(got, items[window])


def test_no_depth_and_no_page_size_gives_the_items_list_itself(flat):
    items = flat.items
    assert flat._get_items_to_show() is items
    assert flat._get_items_to_show(None, None, 7) is items   # page ignored without a page size
    assert ListViewer._get_items_to_show(flat) is items
    assert ListViewer._get_items_to_show(self=flat, page=-3) is items


@pytest.mark.parametrize("depth, expected", [
    (-1, []),
    (0, []),
    (1, ["a", "b", "top.py"]),
    (2, ["a", "a/one.py", "a/x", "b", "top.py"]),
    (3, NESTED_ITEMS),
    (100, NESTED_ITEMS),
])
def test_depth_filter_keeps_shallow_entries_in_item_order(nested, depth, expected):
    items = nested.items
    got = nested._get_items_to_show(depth=depth)
    assert got is not items
    assert rel(nested, got) == expected
    assert all(any(g is i for i in items) for g in got)


def test_paging_counts_positions_in_the_depth_filtered_list(nested):
    assert rel(nested, nested._get_items_to_show(2, 2, 1)) == ["a/x", "b"]
    assert rel(nested, nested._get_items_to_show(depth=1, page_size=2, page=1)) == ["top.py"]
    assert nested._get_items_to_show(depth=1, page_size=2, page=2) == []


def test_selection_stores_nothing_on_the_viewer(nested):
    before = dict(vars(nested))
    items_copy = list(nested.items)
    nested._get_items_to_show(depth=2, page_size=2, page=1)
    assert vars(nested) == before
    assert nested.items == items_copy


def test_root_path_is_read_for_every_element(nested):
    reads = []

    class Counting(ListViewer):
        @property
        def root_path(self):
            reads.append(1)
            return self._root

        @root_path.setter
        def root_path(self, value):
            self._root = value

    viewer = Counting(str(nested.root_path))
    count = len(viewer.items)
    reads.clear()
    viewer._get_items_to_show(depth=1)
    assert len(reads) == count


def test_a_new_root_path_changes_the_depths(nested):
    nested.items
    nested.root_path = nested.root_path.parent
    assert nested._get_items_to_show(depth=1) == []
    assert rel(nested, nested._get_items_to_show(depth=2))[-1].endswith("top.py")
    assert len(nested._get_items_to_show(depth=2)) == 3


class NoSubscript:
    pass


class RecordingSequence:
    def __init__(self):
        self.keys = []

    def __getitem__(self, key):
        self.keys.append(key)
        return "sliced"


def viewer_with_items(tmp_path, value):
    class OwnItems(ListViewer):
        @property
        def items(self):
            return value

    return OwnItems(str(tmp_path))


def test_value_without_subscript_is_unsliceable(tmp_path):
    value = NoSubscript()
    viewer = viewer_with_items(tmp_path, value)
    assert viewer._get_items_to_show() is value
    with pytest.raises(TypeError) as err:
        viewer._get_items_to_show(page_size=3)
    assert str(err.value) == "'NoSubscript' object is unsliceable"


def test_page_is_taken_through_the_subscript_of_the_value(tmp_path):
    value = RecordingSequence()
    viewer = viewer_with_items(tmp_path, value)
    assert viewer._get_items_to_show(page_size=10, page=2) == "sliced"
    assert viewer._get_items_to_show(page_size=-5, page=-3) == "sliced"
    assert value.keys == [slice(20, 30, None), slice(15, 10, None)]


def test_errors_of_the_depth_filter_propagate(nested):
    boom = ValueError("no parts")

    class BadPath:
        def relative_to(self, root):
            raise boom

    nested.items.append(BadPath())
    with pytest.raises(ValueError) as err:
        nested._get_items_to_show(depth=5)
    assert err.value is boom


def test_a_generic_item_that_changes_the_list_mid_filter(tmp_path):
    # Plain items before and after an item whose relative_to drops the list's
    # tail and appends a new plain item: the filter goes on from the next
    # index over the list as it now is, as a list comprehension would.
    import pathlib

    make_tree(tmp_path, [f"d{i}/f.py" for i in range(40)])

    def scenario():
        viewer = ListViewer(str(tmp_path))
        items = viewer.items
        extra = items[0]

        class Meddling(pathlib.PosixPath):
            def relative_to(self, *other):
                del items[30:]
                items.append(extra)
                return super().relative_to(*other)

        items.insert(10, Meddling(str(items[10])))
        return viewer, items

    viewer, _ = scenario()
    got = [str(p) for p in viewer._get_items_to_show(depth=1)]
    viewer, items = scenario()
    root = viewer.root_path
    expected = [str(p) for p in items if len(p.relative_to(root).parts) <= 1]
    assert got == expected
    assert got[-1] == got[0]  # the appended item was filtered too
