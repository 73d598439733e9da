"""Argument binding shared by every function of the module, and the
traceback entries that module functions add to the exceptions leaving them."""

import pathlib
import traceback

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools.directory_viewer import DirectoryViewer, ListViewer

MODULE = "chat.ask_codebase.tools.directory_viewer"


class Str(str):
    pass


class Int(int):
    pass


V = object()  # stands for the viewer made by the fixture


def takes(name, kind, count, given):
    plural = "" if count == 1 else "s"
    return f"{name}() takes {kind} {count} positional argument{plural} ({given} given)"


def multiple(name, keyword):
    return f"{name}() got multiple values for keyword argument '{keyword}'"


def unexpected(name, keyword):
    return f"{name}() got an unexpected keyword argument '{keyword}'"


def wrong_type(param, expected, got):
    return f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


@pytest.fixture
def targets(tmp_path, monkeypatch):
    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo_path: (lambda path: True))
    monkeypatch.setattr(dv, "is_not_hidden", lambda path: True)
    monkeypatch.setattr(dv, "is_source_code", lambda path: True)
    viewer = ListViewer(str(tmp_path))
    callables = {
        "ListViewer": ListViewer,
        "__init__": DirectoryViewer.__init__,
        "items": DirectoryViewer.items.fget,
        "max_depth": DirectoryViewer.max_depth.fget,
        "DirectoryViewer.visualize": DirectoryViewer.visualize,
        "_get_items_to_show": ListViewer._get_items_to_show,
        "visualize": ListViewer.visualize,
        "mk_repo_file_criteria": dv.mk_repo_file_criteria,
        "criteria": dv.mk_repo_file_criteria("."),
    }
    return viewer, callables


def resolve(viewer, args, kwargs):
    args = tuple(viewer if a is V else a for a in args)
    kwargs = {k: viewer if v is V else v for k, v in kwargs.items()}
    return args, kwargs


def paging_rows(target, name):
    return [
        (target, (), {}, takes(name, "at least", 1, 0)),
        (target, (V, 1, 2, 3, 4), {}, takes(name, "at most", 4, 5)),
        (target, (), {"depth": 1, "page": 0}, takes(name, "at least", 1, 0)),
        (target, (V, 1), {"depth": 1}, multiple(name, "depth")),
        (target, (V,), {"pages": 1}, unexpected(name, "pages")),
        (target, (V, True), {}, wrong_type("depth", "int", "bool")),
        (target, (V,), {"depth": Int(1)}, wrong_type("depth", "int", "Int")),
        (target, (V, None, 1.5), {}, wrong_type("page_size", "int", "float")),
        (target, (V, None, None, None), {}, wrong_type("page", "int", "NoneType")),
        (target, (V,), {"page": False}, wrong_type("page", "int", "bool")),
        # tested in parameter order, and only after all binding
        (target, (V, "a", "b", "c"), {}, wrong_type("depth", "int", "str")),
        (target, (V, 1, None, "c"), {}, wrong_type("page", "int", "str")),
        (target, (V, True), {"bogus": 1}, unexpected(name, "bogus")),
        (target, (V, True, None, None, None), {}, takes(name, "at most", 4, 5)),
    ]


# (callable, positional arguments, keyword arguments, TypeError message)
CALLS = [
    # construction counts self
    ("ListViewer", (), {}, takes("__init__", "at least", 2, 1)),
    ("ListViewer", ("r", None, 3), {}, takes("__init__", "at most", 3, 4)),
    ("ListViewer", (), {"criteria": None}, takes("__init__", "at least", 2, 1)),
    ("ListViewer", (), {"rootpath": "r"}, takes("__init__", "at least", 2, 1)),
    ("ListViewer", ("r",), {"root_path": "r"}, multiple("__init__", "root_path")),
    ("ListViewer", ("r",), {"criterion": None}, unexpected("__init__", "criterion")),
    ("ListViewer", (None,), {}, wrong_type("root_path", "str", "NoneType")),
    ("ListViewer", (b"r",), {}, wrong_type("root_path", "str", "bytes")),
    ("ListViewer", (pathlib.Path("r"),), {}, wrong_type("root_path", "str", type(pathlib.Path()).__name__)),
    ("ListViewer", (), {"root_path": Str("r")}, wrong_type("root_path", "str", "Str")),
    ("ListViewer", (None,), {"bogus": 1}, unexpected("__init__", "bogus")),
    ("ListViewer", (None, None, None), {}, takes("__init__", "at most", 3, 4)),
    # the missing parameter's position is the count given
    ("__init__", (), {"root_path": "r"}, takes("__init__", "at least", 2, 0)),
    ("__init__", (V,), {"criteria": None}, takes("__init__", "at least", 2, 1)),
    ("__init__", (V, "r"), {"self": V}, multiple("__init__", "self")),
    ("items", (), {}, takes("items", "exactly", 1, 0)),
    ("items", (V, V), {}, takes("items", "exactly", 1, 2)),
    ("items", (), {"slf": V}, takes("items", "exactly", 1, 0)),
    ("items", (V,), {"self": V}, multiple("items", "self")),
    ("items", (V,), {"x": 1}, unexpected("items", "x")),
    ("max_depth", (), {}, takes("max_depth", "exactly", 1, 0)),
    ("max_depth", (V, 1), {}, takes("max_depth", "exactly", 1, 2)),
    ("max_depth", (V,), {"x": 1}, unexpected("max_depth", "x")),
    *paging_rows("DirectoryViewer.visualize", "visualize"),
    *paging_rows("_get_items_to_show", "_get_items_to_show"),
    *paging_rows("visualize", "visualize"),
    ("mk_repo_file_criteria", (), {}, takes("mk_repo_file_criteria", "exactly", 1, 0)),
    ("mk_repo_file_criteria", (".", "."), {}, takes("mk_repo_file_criteria", "exactly", 1, 2)),
    ("mk_repo_file_criteria", (), {"repo": "."}, takes("mk_repo_file_criteria", "exactly", 1, 0)),
    ("mk_repo_file_criteria", (".",), {"repo_path": "."}, multiple("mk_repo_file_criteria", "repo_path")),
    ("mk_repo_file_criteria", (".",), {"x": 1}, unexpected("mk_repo_file_criteria", "x")),
    ("mk_repo_file_criteria", (b".",), {}, wrong_type("repo_path", "str", "bytes")),
    ("mk_repo_file_criteria", (None,), {}, wrong_type("repo_path", "str", "NoneType")),
    ("mk_repo_file_criteria", (Str("."),), {}, wrong_type("repo_path", "str", "Str")),
    ("mk_repo_file_criteria", (pathlib.Path("."),), {}, wrong_type("repo_path", "str", type(pathlib.Path()).__name__)),
    ("mk_repo_file_criteria", (None,), {"x": 1}, unexpected("mk_repo_file_criteria", "x")),
    ("criteria", (), {}, takes("criteria", "exactly", 1, 0)),
    ("criteria", ("a.py", "b.py"), {}, takes("criteria", "exactly", 1, 2)),
    ("criteria", (), {"x": "a.py"}, takes("criteria", "exactly", 1, 0)),
    ("criteria", ("a.py",), {"filepath": "a.py"}, multiple("criteria", "filepath")),
    ("criteria", ("a.py",), {"x": 1}, unexpected("criteria", "x")),
]


def module_entries(exc):
    return [f.name for f in traceback.extract_tb(exc.__traceback__) if f.name.startswith(MODULE + ".")]


@pytest.mark.parametrize("target, args, kwargs, message", CALLS)
def test_binding_errors(targets, target, args, kwargs, message):
    viewer, callables = targets
    args, kwargs = resolve(viewer, args, kwargs)
    with pytest.raises(TypeError) as info:
        callables[target](*args, **kwargs)
    assert str(info.value) == message
    if message.startswith("Argument "):
        # A refused argument type is reported without an entry for the function.
        assert module_entries(info.value) == []


# Calls that bind: positional, by keyword in any order, and mixed.
ACCEPTED = [
    ("ListViewer", ("r",), {}),
    ("ListViewer", (), {"criteria": None, "root_path": "r"}),
    ("__init__", (), {"root_path": "r", "self": V}),
    ("items", (), {"self": V}),
    ("max_depth", (), {"self": V}),
    ("DirectoryViewer.visualize", (V, None, None, 0), {}),
    ("DirectoryViewer.visualize", (), {"page": 1, "self": V, "depth": 2}),
    ("_get_items_to_show", (V, 1), {"page": 2, "page_size": 3}),
    ("_get_items_to_show", (), {"self": V}),
    ("visualize", (V,), {"page_size": 1, "page": 0, "depth": None}),
    ("visualize", (), {"self": V, "depth": -1}),
    ("mk_repo_file_criteria", (), {"repo_path": "."}),
    ("criteria", (), {"filepath": "a.py"}),
    ("criteria", (pathlib.Path("a.py"),), {}),
]


@pytest.mark.parametrize("target, args, kwargs", ACCEPTED)
def test_accepted_calls(targets, target, args, kwargs):
    viewer, callables = targets
    args, kwargs = resolve(viewer, args, kwargs)
    callables[target](*args, **kwargs)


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
def test_keyword_names_must_be_strings(targets, target, name, args):
    # The interpreter may refuse such keywords before the function sees them;
    # either way it is this TypeError.
    viewer, callables = targets
    args, _ = resolve(viewer, args, {})
    with pytest.raises(TypeError) as info:
        callables[target](*args, **{1: 2})
    assert str(info.value) in ("keywords must be strings", f"{name}() keywords must be strings")


class Boom(Exception):
    pass


def boom(*args):
    raise Boom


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
    class BadStrPath(type(pathlib.Path())):
        # Only the walked file refuses its string form, so the walk itself
        # (which needs the directory's) goes through and the sort key fails.
        def __str__(self):
            if self.name == "boom.py":
                raise Boom
            return super().__str__()

    monkeypatch.setattr(dv, "Path", BadStrPath)
    ListViewer(str(tmp_path)).items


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
