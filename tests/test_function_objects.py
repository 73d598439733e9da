"""The module's functions, classes and properties as Python code sees them."""

import abc
import copy
import gc
import inspect
import pathlib
import pickle
import weakref

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools.directory_viewer import DirectoryViewer, ListViewer, TreeViewer
from conftest import MODULE

D1 = "\n        Get all items that pass the criteria under the root path.\n        "
D2 = "\n        Get items with depth to show on the page.\n\n        depth: 1-based.\n        page: 0-based.\n        "
D3 = (
    "\n        Visualize the directory structure with the given depth and page size.\n\n"
    "        Args:\n"
    "            depth: 1-based depth of the dir structure to show. If None, show the entire dir.\n"
    "            page_size: The number of items to show on the page. if None, show all items.\n"
    "            page: The page number to show. 0-based.\n        "
)

PAGING_ANNOTATIONS = {"depth": "Optional[int]", "page_size": "Optional[int]", "page": "int"}
PAGING_SIGNATURE = "(self, depth: 'Optional[int]' = None, page_size: 'Optional[int]' = None, page: 'int' = 0)"


@pytest.fixture
def criteria(harmless_siblings):
    """A criteria callable built without touching git."""
    return dv.mk_repo_file_criteria(".")


# (function, __name__, __qualname__, __doc__, __defaults__, __annotations__, signature)
FUNCTIONS = [
    pytest.param(
        lambda: DirectoryViewer.__init__,
        "__init__", "DirectoryViewer.__init__", None, (None,),
        {"root_path": "str", "criteria": "Optional[Callable]"},
        "(self, root_path: 'str', criteria: 'Optional[Callable]' = None)",
        id="DirectoryViewer.__init__",
    ),
    pytest.param(
        lambda: DirectoryViewer.items.fget,
        "items", "DirectoryViewer.items", D1, None, {"return": "List[Path]"},
        "(self) -> 'List[Path]'",
        id="DirectoryViewer.items",
    ),
    pytest.param(
        lambda: DirectoryViewer.max_depth.fget,
        "max_depth", "DirectoryViewer.max_depth", None, None, {"return": "int"},
        "(self) -> 'int'",
        id="DirectoryViewer.max_depth",
    ),
    pytest.param(
        lambda: DirectoryViewer.visualize,
        "visualize", "DirectoryViewer.visualize", None, (None, None, 0),
        {**PAGING_ANNOTATIONS, "return": "str"}, PAGING_SIGNATURE + " -> 'str'",
        id="DirectoryViewer.visualize",
    ),
    pytest.param(
        lambda: dv.mk_repo_file_criteria,
        "mk_repo_file_criteria", "mk_repo_file_criteria", None, None,
        {"repo_path": "str", "return": "Callable[[Path], bool]"},
        "(repo_path: 'str') -> 'Callable[[Path], bool]'",
        id="mk_repo_file_criteria",
    ),
    pytest.param(
        lambda: ListViewer._get_items_to_show,
        "_get_items_to_show", "ListViewer._get_items_to_show", D2, (None, None, 0),
        PAGING_ANNOTATIONS, PAGING_SIGNATURE,
        id="ListViewer._get_items_to_show",
    ),
    pytest.param(
        lambda: ListViewer.visualize,
        "visualize", "ListViewer.visualize", D3, (None, None, 0),
        {**PAGING_ANNOTATIONS, "return": "str"}, PAGING_SIGNATURE + " -> 'str'",
        id="ListViewer.visualize",
    ),
    pytest.param(
        "criteria",
        "criteria", "mk_repo_file_criteria.<locals>.criteria", None, None,
        {"filepath": "Path", "return": "bool"},
        "(filepath: 'Path') -> 'bool'",
        id="criteria",
    ),
]  # fmt: skip


@pytest.mark.parametrize("get, name, qualname, doc, defaults, annotations, signature", FUNCTIONS)
def test_function_attributes(request, get, name, qualname, doc, defaults, annotations, signature):
    func = request.getfixturevalue("criteria") if get == "criteria" else get()
    assert func.__name__ == name
    assert func.__qualname__ == qualname
    assert func.__module__ == MODULE
    assert func.__doc__ == doc
    assert func.__defaults__ == defaults
    assert func.__kwdefaults__ is None
    assert func.__annotations__ == annotations
    assert list(func.__annotations__) == list(annotations)
    assert func.__globals__ is vars(dv)
    assert str(inspect.signature(func)) == signature


def test_sort_key_function(monkeypatch, tmp_path):
    # A criteria callable swaps in a list whose sort captures the key function.
    class Capture(list):
        def sort(self, key):
            keys.append(key)

    keys = []
    (tmp_path / "a.py").write_text("")
    viewer = ListViewer(str(tmp_path), lambda rel: setattr(viewer, "_items", Capture()) or True)
    with pytest.raises(TypeError, match="Expected list, got Capture"):
        viewer.items
    (key,) = keys
    assert key.__qualname__ == "DirectoryViewer.items.<locals>.<lambda>"
    assert key.__name__ == "<lambda>"
    assert key.__module__ == MODULE
    assert key.__globals__ is vars(dv)
    assert str(inspect.signature(key)) == "(s)"
    assert key(pathlib.PurePosixPath("A/B.Py")) == "a/b.py"


def test_criteria_annotations_are_per_callable(criteria):
    other = dv.mk_repo_file_criteria(".")
    assert other is not criteria
    assert other.__annotations__ is not criteria.__annotations__
    other.__annotations__["extra"] = "x"
    assert criteria.__annotations__ == {"filepath": "Path", "return": "bool"}


def test_method_binding(tmp_path):
    viewer = ListViewer(str(tmp_path))
    bound = viewer.visualize
    assert bound.__self__ is viewer
    assert bound.__func__ is ListViewer.visualize
    # Read through the class, the function itself; the stored object is that function.
    assert ListViewer.visualize is vars(ListViewer)["visualize"]
    assert ListViewer.__init__ is vars(DirectoryViewer)["__init__"]
    assert bound() == ""  # the instance went in as self
    assert viewer._get_items_to_show() is viewer.items


def test_attribute_dictionary(criteria):
    assert criteria.__dict__ == {}
    criteria.note = "kept"
    assert criteria.__dict__ == {"note": "kept"}
    assert vars(dv.mk_repo_file_criteria(".")) == {}
    assert vars(DirectoryViewer.visualize) == {"__isabstractmethod__": True}


def test_cycle_through_attribute_dictionary_is_collected(criteria):
    class Probe:
        pass

    criteria = dv.mk_repo_file_criteria(".")  # not the one the fixture keeps
    probe = Probe()
    probe.criteria = criteria
    criteria.probe = probe
    alive = weakref.ref(probe)
    del probe, criteria
    gc.collect()
    assert alive() is None


PICKLED = [
    lambda: DirectoryViewer.__init__,
    lambda: DirectoryViewer.visualize,
    lambda: dv.mk_repo_file_criteria,
    lambda: ListViewer._get_items_to_show,
    lambda: ListViewer.visualize,
]


@pytest.mark.parametrize("get", PICKLED)
def test_pickled_and_copied_by_reference(get):
    func = get()
    assert func.__reduce__() == func.__qualname__
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func
    assert copy.copy(func) is func
    assert copy.deepcopy(func) is func


@pytest.mark.parametrize("cls", [DirectoryViewer, TreeViewer])
def test_abstract_classes_refuse_instances(cls, tmp_path):
    with pytest.raises(TypeError, match="abstract"):
        cls(str(tmp_path))
    # The abstract check comes before __init__ and its argument test.
    with pytest.raises(TypeError, match="abstract"):
        cls(None)


def test_abstract_methods():
    assert DirectoryViewer.__abstractmethods__ == frozenset({"visualize"})
    assert TreeViewer.__abstractmethods__ == frozenset({"visualize"})
    assert type(TreeViewer.__abstractmethods__) is frozenset
    assert ListViewer.__abstractmethods__ == frozenset()
    assert DirectoryViewer.visualize.__isabstractmethod__ is True
    assert not getattr(ListViewer.visualize, "__isabstractmethod__", False)
    assert TreeViewer.visualize is DirectoryViewer.visualize


@pytest.mark.parametrize("name, doc", [("items", D1), ("max_depth", None)])
def test_read_only_properties(name, doc, tmp_path):
    prop = vars(DirectoryViewer)[name]
    assert type(prop) is property
    assert prop.__doc__ == doc
    assert prop.fget.__name__ == name
    assert prop.fset is None and prop.fdel is None
    viewer = ListViewer(str(tmp_path))
    with pytest.raises(AttributeError):
        setattr(viewer, name, [])
    with pytest.raises(AttributeError):
        delattr(viewer, name)


# Classes written in Python with the same bodies: their namespaces are what
# the interpreter and the metaclass make of a class statement.
class RefDirectoryViewer(abc.ABC):
    def __init__(self, root_path, criteria=None):
        pass

    @property
    def items(self):
        pass

    @property
    def max_depth(self):
        pass

    @abc.abstractmethod
    def visualize(self, depth=None, page_size=None, page=0):
        pass


class RefListViewer(RefDirectoryViewer):
    def _get_items_to_show(self, depth=None, page_size=None, page=0):
        pass

    def visualize(self, depth=None, page_size=None, page=0):
        pass


class RefTreeViewer(RefDirectoryViewer):
    pass


@pytest.mark.parametrize(
    "cls, ref, base",
    [
        (DirectoryViewer, RefDirectoryViewer, abc.ABC),
        (ListViewer, RefListViewer, DirectoryViewer),
        (TreeViewer, RefTreeViewer, DirectoryViewer),
    ],
)
def test_class_shape(cls, ref, base):
    assert type(cls) is abc.ABCMeta
    assert cls.__bases__ == (base,)
    assert cls.__module__ == MODULE
    assert cls.__qualname__ == cls.__name__ == ref.__name__[3:]
    assert cls.__doc__ is None
    # From 3.13 the compiler puts the class statement's first line and the
    # attributes its methods assign into the namespace; the module makes its
    # classes from no source, as the class creation it follows says.
    made_by_compiler = {"__firstlineno__", "__static_attributes__"}
    assert list(vars(cls)) == [name for name in vars(ref) if name not in made_by_compiler]
    assert "__orig_bases__" not in vars(cls)


def test_list_viewer_instantiates(tmp_path):
    viewer = ListViewer(str(tmp_path))
    assert isinstance(viewer, DirectoryViewer)
    assert vars(viewer) == {"root_path": pathlib.Path(str(tmp_path)), "criteria": None, "_items": None, "_max_depth": None}
