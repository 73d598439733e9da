"""Argument binding shared by every function of the module, and the
traceback entries that module functions add to the exceptions leaving them."""

import pathlib
import traceback

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools.directory_viewer import DirectoryViewer, ListViewer
from conftest import MODULE, Boom, Int, Str, boom
from trees import make_tree

# Stand-ins in the table below, replaced by the objects of the `world` fixture.
V = object()  # an unwalked viewer over a tree with one file
B = object()  # a bare instance that __init__ has not run on


def takes(name, kind, count, given):
    plural = "" if count == 1 else "s"
    return f"{name}() takes {kind} {count} positional argument{plural} ({given} given)"


def multiple(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def unexpected(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def wrong_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


class PageRecordingViewer(ListViewer):
    """Records every request for a page that visualize makes."""

    def _get_items_to_show(self, *args, **kwargs):
        self.page_requests.append((args, kwargs))
        return super()._get_items_to_show(*args, **kwargs)


@pytest.fixture
def world(tmp_path, monkeypatch):
    """The callables, the stand-ins, and what_ran(): which bodies have left a trace.

    "init": the module's Path was called (a constructor ran); "walk": the viewer V
    walked; "page": visualize asked V for a page; "siblings": a sibling test ran.
    """
    log = []

    def recording(name, result):
        def fake(*args, **kwargs):
            log.append(name)
            return result
        return fake

    monkeypatch.setattr(dv, "git_file_of_interest_filter",
                        recording("git_file_of_interest_filter", recording("git predicate", True)))
    monkeypatch.setattr(dv, "is_not_hidden", recording("is_not_hidden", True))
    monkeypatch.setattr(dv, "is_source_code", recording("is_source_code", True))
    criteria = dv.mk_repo_file_criteria(".")
    make_tree(tmp_path, ["a.py"])
    viewer = PageRecordingViewer(str(tmp_path))
    viewer.page_requests = []
    bare = ListViewer.__new__(ListViewer)
    path_calls = []
    real_path = dv.Path
    monkeypatch.setattr(dv, "Path", lambda *args: path_calls.append(args) or real_path(*args))
    log.clear()

    def what_ran():
        ran = set()
        if path_calls:
            ran.add("init")
        if vars(viewer)["_items"] is not None:
            ran.add("walk")
        if viewer.page_requests:
            ran.add("page")
        if log:
            ran.add("siblings")
        return ran

    callables = {
        "ListViewer": ListViewer,
        "__init__": DirectoryViewer.__init__,
        "items": DirectoryViewer.items.fget,
        "max_depth": DirectoryViewer.max_depth.fget,
        "DirectoryViewer.visualize": DirectoryViewer.visualize,
        "_get_items_to_show": ListViewer._get_items_to_show,
        "visualize": ListViewer.visualize,
        # the module's own method, bound past the recording override
        "viewer._get_items_to_show": ListViewer._get_items_to_show.__get__(viewer),
        "viewer.visualize": viewer.visualize,
        "mk_repo_file_criteria": dv.mk_repo_file_criteria,
        "criteria": criteria,
    }

    def resolve(args, kwargs):
        stand_ins = {id(V): viewer, id(B): bare}
        args = tuple(stand_ins.get(id(a), a) for a in args)
        kwargs = {k: stand_ins.get(id(v), v) for k, v in kwargs.items()}
        return args, kwargs

    return callables, resolve, what_ran, bare


def paging_rows(target, name):
    """Rows for one of the three paging methods; a bound target gets self from its method."""
    rows = [
        ((), {}, takes(name, "at least", 1, 0)),
        ((V, 1, 2, 3, 4), {}, takes(name, "at most", 4, 5)),
        ((), {"depth": 1, "page": 0}, takes(name, "at least", 1, 0)),
        ((V, 1), {"depth": 1}, multiple(name, "depth")),
        ((V,), {"pages": 1}, unexpected(name, "pages")),
        ((V, True), {}, wrong_type("depth", "int", "bool")),
        ((V,), {"depth": Int(1)}, wrong_type("depth", "int", "Int")),
        ((V, None, 1.5), {}, wrong_type("page_size", "int", "float")),
        ((V, None, None, None), {}, wrong_type("page", "int", "NoneType")),
        ((V,), {"page": False}, wrong_type("page", "int", "bool")),
        ((V,), {"page": None}, wrong_type("page", "int", "NoneType")),
        ((V,), {"page": True}, wrong_type("page", "int", "bool")),
        ((V,), {"depth": True}, wrong_type("depth", "int", "bool")),
        ((V,), {"page_size": 2.0}, wrong_type("page_size", "int", "float")),
        ((V,), {"depth": "1"}, wrong_type("depth", "int", "str")),
        # tested in parameter order, and only after all binding
        ((V, "a", "b", "c"), {}, wrong_type("depth", "int", "str")),
        ((V, 1, None, "c"), {}, wrong_type("page", "int", "str")),
        ((V,), {"depth": "1", "page": None}, wrong_type("depth", "int", "str")),
        ((V,), {"depth": 1.0, "page": None}, wrong_type("depth", "int", "float")),
        ((V,), {"page_size": True, "page": None}, wrong_type("page_size", "int", "bool")),
        ((V, True), {"bogus": 1}, unexpected(name, "bogus")),
        ((V, True, None, None, None), {}, takes(name, "at most", 4, 5)),
    ]
    bound = target.startswith("viewer.")
    for args, kwargs, message in rows:
        if not bound:
            yield (target, args, kwargs, message, NOTHING)
        elif args[:1] == (V,):
            yield (target, args[1:], kwargs, message, NOTHING)


NOTHING = set()

# (callable, positional arguments, keyword arguments, TypeError message or None when the
# call binds, what ran): a call that fails to bind runs nothing at all.
CALLS = [
    # construction counts self
    ("ListViewer", (), {}, takes("__init__", "at least", 2, 1), NOTHING),
    ("ListViewer", ("r", None, 3), {}, takes("__init__", "at most", 3, 4), NOTHING),
    ("ListViewer", (), {"criteria": None}, takes("__init__", "at least", 2, 1), NOTHING),
    ("ListViewer", (), {"rootpath": "r"}, takes("__init__", "at least", 2, 1), NOTHING),
    ("ListViewer", ("r",), {"root_path": "r"}, multiple("__init__", "root_path"), NOTHING),
    ("ListViewer", ("r",), {"criterion": None}, unexpected("__init__", "criterion"), NOTHING),
    ("ListViewer", (None,), {}, wrong_type("root_path", "str", "NoneType"), NOTHING),
    ("ListViewer", (b"r",), {}, wrong_type("root_path", "str", "bytes"), NOTHING),
    ("ListViewer", (pathlib.Path("r"),), {}, wrong_type("root_path", "str", type(pathlib.Path()).__name__),
     NOTHING),
    ("ListViewer", (), {"root_path": Str("r")}, wrong_type("root_path", "str", "Str"), NOTHING),
    ("ListViewer", (None,), {"bogus": 1}, unexpected("__init__", "bogus"), NOTHING),
    ("ListViewer", (None, None, None), {}, takes("__init__", "at most", 3, 4), NOTHING),
    ("ListViewer", ("r",), {}, None, {"init"}),
    ("ListViewer", (), {"criteria": None, "root_path": "r"}, None, {"init"}),
    # the missing parameter's position is the count given
    ("__init__", (), {"root_path": "r"}, takes("__init__", "at least", 2, 0), NOTHING),
    ("__init__", (V,), {"criteria": None}, takes("__init__", "at least", 2, 1), NOTHING),
    ("__init__", (V, "r"), {"self": V}, multiple("__init__", "self"), NOTHING),
    # a refused root leaves the instance without any attribute
    ("__init__", (B, pathlib.Path("/tmp")), {}, wrong_type("root_path", "str", type(pathlib.Path()).__name__),
     NOTHING),
    ("__init__", (B, None), {}, wrong_type("root_path", "str", "NoneType"), NOTHING),
    ("__init__", (B, Str("/tmp")), {}, wrong_type("root_path", "str", "Str"), NOTHING),
    ("__init__", (B, b"/tmp"), {}, wrong_type("root_path", "str", "bytes"), NOTHING),
    ("__init__", (), {"root_path": "r", "self": B}, None, {"init"}),
    ("items", (), {}, takes("items", "exactly", 1, 0), NOTHING),
    ("items", (V, V), {}, takes("items", "exactly", 1, 2), NOTHING),
    ("items", (), {"slf": V}, takes("items", "exactly", 1, 0), NOTHING),
    ("items", (V,), {"self": V}, multiple("items", "self"), NOTHING),
    ("items", (V,), {"x": 1}, unexpected("items", "x"), NOTHING),
    ("items", (), {"self": V}, None, {"walk"}),
    ("max_depth", (), {}, takes("max_depth", "exactly", 1, 0), NOTHING),
    ("max_depth", (V, 1), {}, takes("max_depth", "exactly", 1, 2), NOTHING),
    ("max_depth", (V,), {"x": 1}, unexpected("max_depth", "x"), NOTHING),
    ("max_depth", (), {"self": V}, None, {"walk"}),
    *paging_rows("DirectoryViewer.visualize", "visualize"),
    # the abstract body reads nothing
    ("DirectoryViewer.visualize", (V, None, None, 0), {}, None, NOTHING),
    ("DirectoryViewer.visualize", (), {"page": 1, "self": V, "depth": 2}, None, NOTHING),
    *paging_rows("_get_items_to_show", "_get_items_to_show"),
    ("_get_items_to_show", (V, 1), {"page": 2, "page_size": 3}, None, {"walk"}),
    ("_get_items_to_show", (), {"self": V}, None, {"walk"}),
    *paging_rows("viewer._get_items_to_show", "_get_items_to_show"),
    ("viewer._get_items_to_show", (None, None, 7), {}, None, {"walk"}),
    *paging_rows("visualize", "visualize"),
    ("visualize", (V,), {"page_size": 1, "page": 0, "depth": None}, None, {"walk", "page"}),
    ("visualize", (), {"self": V, "depth": -1}, None, {"walk", "page"}),
    *paging_rows("viewer.visualize", "visualize"),
    ("viewer.visualize", (), {"size": 1}, unexpected("visualize", "size"), NOTHING),
    ("viewer.visualize", (2, 3, 4), {}, None, {"walk", "page"}),
    ("mk_repo_file_criteria", (), {}, takes("mk_repo_file_criteria", "exactly", 1, 0), NOTHING),
    ("mk_repo_file_criteria", (".", "."), {}, takes("mk_repo_file_criteria", "exactly", 1, 2), NOTHING),
    ("mk_repo_file_criteria", (), {"repo": "."}, takes("mk_repo_file_criteria", "exactly", 1, 0), NOTHING),
    ("mk_repo_file_criteria", (".",), {"repo_path": "."}, multiple("mk_repo_file_criteria", "repo_path"),
     NOTHING),
    ("mk_repo_file_criteria", (".",), {"x": 1}, unexpected("mk_repo_file_criteria", "x"), NOTHING),
    ("mk_repo_file_criteria", (b".",), {}, wrong_type("repo_path", "str", "bytes"), NOTHING),
    ("mk_repo_file_criteria", (None,), {}, wrong_type("repo_path", "str", "NoneType"), NOTHING),
    ("mk_repo_file_criteria", (Str("."),), {}, wrong_type("repo_path", "str", "Str"), NOTHING),
    ("mk_repo_file_criteria", (pathlib.Path("."),), {},
     wrong_type("repo_path", "str", type(pathlib.Path()).__name__), NOTHING),
    ("mk_repo_file_criteria", (None,), {"x": 1}, unexpected("mk_repo_file_criteria", "x"), NOTHING),
    ("mk_repo_file_criteria", (), {"repo_path": "."}, None, {"siblings"}),
    ("criteria", (), {}, takes("criteria", "exactly", 1, 0), NOTHING),
    ("criteria", ("a.py", "b.py"), {}, takes("criteria", "exactly", 1, 2), NOTHING),
    ("criteria", (), {"x": "a.py"}, takes("criteria", "exactly", 1, 0), NOTHING),
    ("criteria", ("a.py",), {"filepath": "a.py"}, multiple("criteria", "filepath"), NOTHING),
    ("criteria", ("a.py",), {"x": 1}, unexpected("criteria", "x"), NOTHING),
    ("criteria", (), {"filepath": "a.py"}, None, {"siblings"}),
    ("criteria", (pathlib.Path("a.py"),), {}, None, {"siblings"}),
]


def module_entries(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__) if f.name.startswith(MODULE + ".")]


@pytest.mark.parametrize("target, args, kwargs, message, ran", CALLS)
def test_binding(world, target, args, kwargs, message, ran):
    callables, resolve, what_ran, bare = world
    args, kwargs = resolve(args, kwargs)
    if message is None:
        callables[target](*args, **kwargs)
    else:
        with pytest.raises(TypeError) as info:
            callables[target](*args, **kwargs)
        assert str(info.value) == message
        if message.startswith("Argument "):
            # A refused argument type is reported without an entry for the function.
            assert module_entries(info.value) == []
        assert vars(bare) == {}
    assert what_ran() == ran


@pytest.mark.parametrize(
    "target, name, args",
    [
        ("ListViewer", "__init__", ("r",)),
        ("items", "items", (V,)),
        ("visualize", "visualize", (V,)),
        ("_get_items_to_show", "_get_items_to_show", (V,)),
        ("mk_repo_file_criteria", "mk_repo_file_criteria", (".",)),
        ("criteria", "criteria", ("a.py",)),
    ],
)
def test_keyword_names_must_be_strings(world, target, name, args):
    # The interpreter may refuse such keywords before the function sees them;
    # either way it is this TypeError.
    callables, resolve, what_ran, _ = world
    args, _ = resolve(args, {})
    with pytest.raises(TypeError) as info:
        callables[target](*args, **{1: 2})
    assert str(info.value) in ("keywords must be strings", f"{name}() keywords must be strings")
    assert what_ran() == NOTHING


def raise_in_init(tmp_path, monkeypatch):
    monkeypatch.setattr(dv, "Path", boom)
    ListViewer(str(tmp_path))


def raise_in_items(tmp_path, monkeypatch):
    ListViewer(str(tmp_path), boom).items


def raise_in_max_depth(tmp_path, monkeypatch):
    ListViewer(str(tmp_path), boom).max_depth


def raise_in_max_depth_itself(tmp_path, monkeypatch):
    viewer = ListViewer(str(tmp_path))
    viewer.items
    viewer._max_depth = "deep"
    viewer.max_depth


def raise_in_get_items_to_show(tmp_path, monkeypatch):
    viewer = ListViewer(str(tmp_path))
    viewer._items = ["not a path"]
    viewer._get_items_to_show(depth=1)


def raise_in_visualize(tmp_path, monkeypatch):
    ListViewer(str(tmp_path), boom).visualize()


def raise_in_factory(tmp_path, monkeypatch):
    monkeypatch.setattr(dv, "git_file_of_interest_filter", boom)
    dv.mk_repo_file_criteria(".")


def raise_in_criteria(tmp_path, monkeypatch):
    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo_path: (lambda path: True))
    monkeypatch.setattr(dv, "is_not_hidden", boom)
    dv.mk_repo_file_criteria(".")("a.py")


def raise_in_sort_key(tmp_path, monkeypatch):
    armed = []

    class BadStrPath(type(pathlib.Path())):
        # Only the walked file refuses its string form, and only once the
        # criteria has seen it: the walk itself (which may need the strings,
        # as 3.12's hashing does) goes through and the sort key fails.
        def __str__(self):
            if armed and self.name == "boom.py":
                raise Boom
            return super().__str__()

    monkeypatch.setattr(dv, "Path", BadStrPath)
    ListViewer(str(tmp_path), lambda rel: armed.append(rel) or True).items


P = MODULE + "."


@pytest.mark.parametrize(
    "scenario, expected",
    [
        (raise_in_init, [P + "DirectoryViewer.__init__"]),
        (raise_in_items, [P + "DirectoryViewer.items"]),
        (raise_in_max_depth, [P + "DirectoryViewer.max_depth", P + "DirectoryViewer.items"]),
        (raise_in_max_depth_itself, [P + "DirectoryViewer.max_depth"]),
        (raise_in_get_items_to_show, [P + "ListViewer._get_items_to_show"]),
        (
            raise_in_visualize,
            [P + "ListViewer.visualize", P + "ListViewer._get_items_to_show", P + "DirectoryViewer.items"],
        ),
        (raise_in_factory, [P + "mk_repo_file_criteria"]),
        (raise_in_criteria, [P + "mk_repo_file_criteria.criteria"]),
        (raise_in_sort_key, [P + "DirectoryViewer.items", P + "DirectoryViewer.items.lambda"]),
    ],
    ids=lambda v: v.__name__ if callable(v) else "",
)
def test_traceback_entries_of_failing_functions(tmp_path, monkeypatch, scenario, expected):
    (tmp_path / "boom.py").write_text("")
    with pytest.raises(Exception) as info:
        scenario(tmp_path, monkeypatch)
    assert module_entries(info.value) == expected
