"""Import of the extension: guards, the module body and the namespace it leaves.

Everything that depends on the state of a first import runs in a fresh
interpreter on a throw-away package tree (fixtures in conftest.py)."""

import abc
import sys
import builtins
import collections
import pathlib
import typing

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools import git_path_util
from chat.util import misc
from conftest import MISMATCHED_MINOR, MODULE

INIT_ENTRY = f"init {MODULE}"

MISC_WITHOUT_IS_SOURCE_CODE = "def is_not_hidden(path):\n    return True\n"
# A lookup that fails with another error than AttributeError is reported the same way.
MISC_REFUSING_IS_SOURCE_CODE = MISC_WITHOUT_IS_SOURCE_CODE + (
    "def __getattr__(name):\n    raise (LookupError if name == 'is_source_code' else AttributeError)(name)\n"
)


def test_namespace_order(make_package_tree, run_python):
    result = run_python(make_package_tree(), "m = importlib.import_module(MODULE)\nreport(names=list(vars(m)))")
    assert result["names"] == [
        # module creation and the import system
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__",
        # the exec step and the module body
        "__builtins__",
        "ABC", "abstractmethod",
        "defaultdict",
        "Path",
        "Callable", "List", "Optional",
        "git_file_of_interest_filter",
        "is_not_hidden", "is_source_code",
        "DirectoryViewer",
        "mk_repo_file_criteria",
        "ListViewer",
        "TreeViewer",
        "__test__",
    ]  # fmt: skip


@pytest.mark.parametrize(
    "name, expected",
    [
        ("__builtins__", builtins),
        ("ABC", abc.ABC),
        ("abstractmethod", abc.abstractmethod),
        ("defaultdict", collections.defaultdict),
        ("Path", pathlib.Path),
        ("Callable", typing.Callable),
        ("List", typing.List),
        ("Optional", typing.Optional),
        ("git_file_of_interest_filter", git_path_util.git_file_of_interest_filter),
        ("is_not_hidden", misc.is_not_hidden),
        ("is_source_code", misc.is_source_code),
    ],
)
def test_imported_names_are_the_objects_themselves(name, expected):
    assert vars(dv)[name] is expected


def test_module_attributes():
    assert dv.__name__ == "chat.ask_codebase.tools.directory_viewer"
    assert dv.__doc__ is None
    assert dv.__package__ == "chat.ask_codebase.tools"
    assert dv.__loader__ is dv.__spec__.loader
    assert dv.__file__ == dv.__spec__.origin
    assert not hasattr(dv, "__path__")
    assert type(dv.__test__) is dict and dv.__test__ == {}


@pytest.mark.parametrize(
    "misc_source", [MISC_WITHOUT_IS_SOURCE_CODE, MISC_REFUSING_IS_SOURCE_CODE], ids=["missing", "lookup-error"]
)
def test_missing_name_in_sibling_then_fixed_in_sys_modules(make_package_tree, run_python, misc_source):
    tree = make_package_tree(misc=misc_source)
    result = run_python(
        tree,
        """
        try:
            importlib.import_module(MODULE)
        except ImportError as e:
            failure = dict(type=type(e).__name__, message=str(e), entries=entries(e),
                           registered=MODULE in sys.modules)
        # Complete the sibling and import again in the same process.
        sys.modules["chat.util.misc"].is_source_code = marker = lambda path: True
        m = importlib.import_module(MODULE)
        report(failure=failure, bound=m.is_source_code is marker, viewer=hasattr(m, "ListViewer"))
        """,
    )
    failure = result["failure"]
    assert failure["type"] == "ImportError"
    assert failure["message"] == "cannot import name is_source_code"
    assert INIT_ENTRY in failure["entries"]
    assert failure["registered"] is False
    assert result["bound"] and result["viewer"]


def test_missing_name_falls_back_to_sys_modules_entry(make_package_tree, run_python):
    tree = make_package_tree(misc=MISC_WITHOUT_IS_SOURCE_CODE)
    result = run_python(
        tree,
        """
        import types
        stand_in = sys.modules["chat.util.misc.is_source_code"] = types.ModuleType("stand_in")
        m = importlib.import_module(MODULE)
        report(bound=m.is_source_code is stand_in)
        """,
    )
    assert result["bound"]


def test_missing_sibling_module_then_written(make_package_tree, run_python):
    tree = make_package_tree(git_path_util=None)
    result = run_python(
        tree,
        f"""
        try:
            importlib.import_module(MODULE)
        except ImportError as e:
            failure = dict(type=type(e).__name__, name=e.name, entries=entries(e))
        with open({str(tree / "chat/ask_codebase/tools/git_path_util.py")!r}, "w") as f:
            f.write("def git_file_of_interest_filter(repo_path):\\n    return None\\n")
        importlib.invalidate_caches()
        m = importlib.import_module(MODULE)
        report(failure=failure, viewer=hasattr(m, "ListViewer"))
        """,
    )
    assert result["failure"]["type"] == "ModuleNotFoundError"
    assert result["failure"]["name"] == "chat.ask_codebase.tools.git_path_util"
    assert INIT_ENTRY in result["failure"]["entries"]
    assert result["viewer"]


def test_body_imports_in_order_once_per_process(make_package_tree, run_python):
    result = run_python(
        make_package_tree(),
        """
        import builtins
        first = importlib.import_module(MODULE)
        viewer_class = first.ListViewer
        runs_after_import = list(builtins.sibling_runs)
        first.Path = "rebound"
        # Were the body to run again it would import misc afresh.
        del sys.modules["chat.util.misc"]
        del sys.modules[MODULE]
        second = importlib.import_module(MODULE)
        reloaded = importlib.reload(second)
        report(
            runs_after_import=runs_after_import,
            runs_at_end=builtins.sibling_runs,
            same=second is first and reloaded is first,
            registered=sys.modules[MODULE] is first,
            path=first.Path,
            same_class=first.ListViewer is viewer_class,
        )
        """,
    )
    assert result["runs_after_import"] == ["chat.ask_codebase.tools.git_path_util", "chat.util.misc"]
    assert result["runs_at_end"] == result["runs_after_import"]
    assert result["same"] and result["registered"] and result["same_class"]
    assert result["path"] == "rebound"


def test_body_bypasses_builtins_import(make_package_tree, run_python):
    result = run_python(
        make_package_tree(),
        """
        import abc, builtins, collections, pathlib, typing
        seen = []
        original = builtins.__import__
        def spy(name, *args, **kwargs):
            seen.append(name)
            return original(name, *args, **kwargs)
        builtins.__import__ = spy
        importlib.import_module(MODULE)
        builtins.__import__ = original
        report(seen=seen)
        """,
    )
    body_imports = {"abc", "collections", "pathlib", "typing", "chat.ask_codebase.tools.git_path_util", "chat.util.misc"}
    assert not body_imports & set(result["seen"])


def test_exec_of_second_module_object_refused(make_package_tree, run_python):
    result = run_python(
        make_package_tree(),
        """
        import _imp
        spec = importlib.util.find_spec(MODULE)
        first, second = _imp.create_dynamic(spec), _imp.create_dynamic(spec)
        _imp.exec_dynamic(first)
        again = _imp.exec_dynamic(first)
        try:
            _imp.exec_dynamic(second)
        except RuntimeError as e:
            error = str(e)
        report(
            distinct=first is not second,
            again=again,
            error=error,
            registered=sys.modules[MODULE] is first,
            recreated=_imp.create_dynamic(spec) is first,
            second_empty=not hasattr(second, "ListViewer"),
        )
        """,
    )
    assert result["distinct"] and result["again"] == 0
    assert result["error"] == "Module 'directory_viewer' has already been imported. Re-initialisation is not supported."
    assert result["registered"] and result["recreated"] and result["second_empty"]


def test_create_step_copies_import_spec_attributes(make_package_tree, run_python):
    result = run_python(
        make_package_tree(),
        """
        import _imp, types
        origin = importlib.util.find_spec(MODULE).origin
        # No loader, no parent: those are skipped; a package-like one gets __path__.
        bare = types.SimpleNamespace(name=MODULE, origin=origin, submodule_search_locations=["somewhere"])
        m = _imp.create_dynamic(bare)

        class Refusing:
            name, origin = MODULE, origin
            @property
            def parent(self):
                raise LookupError("no parent")
        try:
            _imp.create_dynamic(Refusing())
        except LookupError as e:
            refused = str(e)
        report(attrs={k: repr(v) for k, v in vars(m).items()}, origin=origin, refused=refused)
        """,
    )
    assert result["attrs"] == {
        "__name__": repr("chat.ask_codebase.tools.directory_viewer"),
        "__doc__": "None",
        "__package__": "None",
        "__loader__": "None",
        "__spec__": "None",
        "__file__": repr(result["origin"]),
        "__path__": "['somewhere']",
    }
    assert result["refused"] == "no parent"


REFUSED_BY_MODULE = (
    "ImportError: Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)


@pytest.mark.parametrize(
    "kind",
    [
        "legacy",
        pytest.param(
            "isolated",
            marks=pytest.mark.skipif(
                sys.version_info < (3, 12), reason="interpreters with their own GIL came in 3.12"
            ),
        ),
    ],
)
def test_sub_interpreter_refused(make_package_tree, run_python, kind):
    # A legacy sub-interpreter (the main one's GIL, as 3.11 made them all)
    # reaches the module's own check; one with its own GIL is refused by the
    # interpreter first, since the module does not declare it supports that.
    tree = make_package_tree()
    sub_code = f"""
import sys
sys.path.insert(0, {str(tree)!r})
try:
    import chat.ask_codebase.tools.directory_viewer
    result = "imported"
except BaseException as e:
    result = type(e).__name__ + ": " + str(e)
with open({str(tree / "sub.txt")!r}, "w") as f:
    f.write(result)
"""
    result = run_python(
        tree,
        f"""
        m = importlib.import_module(MODULE)
        if {kind!r} == "legacy":
            import _testcapi
            _testcapi.run_in_subinterp({sub_code!r})
        else:
            try:
                import _interpreters as interpreters
            except ImportError:
                import _xxsubinterpreters as interpreters
            sub = interpreters.create()
            interpreters.run_string(sub, {sub_code!r})
            interpreters.destroy(sub)
        with open({str(tree / "sub.txt")!r}) as f:
            sub_result = f.read()
        report(sub=sub_result, main_still_works=m.ListViewer(".").visualize(page_size=0) == "")
        """,
    )
    if kind == "legacy":
        assert result["sub"] == REFUSED_BY_MODULE
    else:
        assert result["sub"].startswith("ImportError: ") and "subinterpreters" in result["sub"]
    assert result["main_still_works"]


VERSION_WARNING = (
    f"compile time Python version 3.{MISMATCHED_MINOR} of module "
    "'chat.ask_codebase.tools.directory_viewer' does not match runtime version "
    f"3.{sys.version_info.minor}"
)


def test_version_mismatch_warns(mismatched_extension, make_package_tree, run_python):
    result = run_python(
        make_package_tree(extension=mismatched_extension),
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            m = importlib.import_module(MODULE)
        report(warnings=[[w.category.__name__, str(w.message)] for w in caught], viewer=hasattr(m, "ListViewer"))
        """,
    )
    assert result["warnings"] == [["RuntimeWarning", VERSION_WARNING]]
    assert result["viewer"]


def test_version_mismatch_as_error_fails_import(mismatched_extension, make_package_tree, run_python):
    result = run_python(
        make_package_tree(extension=mismatched_extension),
        """
        try:
            importlib.import_module(MODULE)
        except RuntimeWarning as e:
            failure = dict(message=str(e), entries=entries(e), registered=MODULE in sys.modules)
        # With the warning let through, the same process imports it.
        import warnings
        warnings.simplefilter("ignore")
        report(failure=failure, viewer=hasattr(importlib.import_module(MODULE), "ListViewer"))
        """,
        "-W",
        "error::RuntimeWarning",
    )
    assert result["failure"]["message"] == VERSION_WARNING
    assert result["failure"]["registered"] is False
    # The version check comes before the module is registered: no init entry.
    assert INIT_ENTRY not in result["failure"]["entries"]
    assert result["viewer"]


def test_import_loads_no_module_beyond_its_body():
    """Once what the body imports is loaded, the import adds the module alone: it
    imports nothing for its own checks (an import runs code, and the collector's
    state is read without the gc module)."""
    import subprocess
    import textwrap

    code = textwrap.dedent(
        f"""
        import abc, collections, pathlib, sys, typing
        import chat.ask_codebase.tools.git_path_util, chat.util.misc
        before = set(sys.modules)
        import {MODULE}
        print(sorted(set(sys.modules) - before))
        """
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True)
    assert done.stdout.split() == [repr([MODULE])]
