"""What the tests share: the module path, small test doubles (import them from
here), the harmless sibling tests, the installed extension file, throw-away
package trees around a copy of it, and a runner for fresh interpreters on such
a tree."""

import contextlib
import importlib.util
import json
import os
import pwd
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import traceback
import pathlib
from pathlib import Path, PurePath

import pytest

MODULE = "chat.ask_codebase.tools.directory_viewer"
REPO_ROOT = Path(__file__).resolve().parent.parent


@contextlib.contextmanager
def pathlib_generic():
    """Path.rglob wrapped in a function that does the same: pathlib's generators do the walk.
    (From 3.13 rglob's map is what the walk takes over: the wrapper yields its paths.)"""
    path_class = next(k for k in pathlib.PosixPath.__mro__ if "rglob" in vars(k))  # Path
    original = path_class.__dict__["rglob"]

    def rglob(self, pattern):
        if RGLOB_RETURNS_MAP:
            return (path for path in original(self, pattern))
        return original(self, pattern)

    path_class.rglob = rglob
    try:
        yield
    finally:
        path_class.rglob = original


needs_git = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")


@pytest.fixture
def isolated_git(tmp_path, monkeypatch):
    """No user or system settings (global excludes file, ...) and no repository
    discovery above tmp_path."""
    monkeypatch.setenv("GIT_CONFIG_GLOBAL", os.devnull)
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path.parent))


def pytest_addoption(parser):
    parser.addoption(
        "--without-shortcuts",
        action="store_true",
        help="the extension under test is a 3.11 build with DV_PATHLIB=0",
    )
    parser.addoption(
        "--no-audit-hooks",
        action="store_true",
        help="install no audit hook: the walk's short cuts that an audit hook turns off run",
    )


def pytest_configure(config):
    global SHORTCUTS_MISSING, PLAIN_PATHS_MISSING, WALK_MISSING, CRITERIA_MISSING, AUDIT_HOOKS
    AUDIT_HOOKS = not config.getoption("--no-audit-hooks")
    if sys.version_info[:2] != (3, 11):
        SHORTCUTS_MISSING = (
            "the native short cuts know 3.11's pathlib only; this is Python %d.%d"
            % sys.version_info[:2]
        )
        if sys.version_info[:2] not in ((3, 12), (3, 13), (3, 14)):
            PLAIN_PATHS_MISSING = SHORTCUTS_MISSING
    elif config.getoption("--without-shortcuts"):
        SHORTCUTS_MISSING = "this Python 3.11 build leaves out the native short cuts (DV_PATHLIB=0)"
        PLAIN_PATHS_MISSING = SHORTCUTS_MISSING
    if sys.version_info[:2] not in ((3, 11), (3, 13), (3, 14)):
        WALK_MISSING = "the native walk knows 3.11's, 3.13's and 3.14's pathlib; this is Python %d.%d" % sys.version_info[:2]
        CRITERIA_MISSING = (
            "the repository criteria's native tests know 3.11's, 3.13's and 3.14's pathlib; "
            "this is Python %d.%d" % sys.version_info[:2]
        )
    elif config.getoption("--without-shortcuts"):
        WALK_MISSING = CRITERIA_MISSING = SHORTCUTS_MISSING


# Why the module under test has no native short cuts for pathlib (the tests
# of them skip with this reason); None when it has them.
SHORTCUTS_MISSING = None
# The same for the short cuts for single path objects (relative depth and
# path, str, ...), which 3.12's wing has without the walk's and the criteria's.
PLAIN_PATHS_MISSING = None
# The same for the repository criteria's native tests (3.11's, 3.13's and 3.14's).
CRITERIA_MISSING = None

# Why the module under test has no native walk of rglob("*") (the walk's
# tests skip with this reason); None when it has one.
WALK_MISSING = None

# From 3.13 rglob returns a map over glob's generators, made at the call.
RGLOB_RETURNS_MAP = sys.version_info >= (3, 13)

# Whether the test modules install their audit hooks. An installed hook turns
# some short cuts off for the rest of the process, so the walk tests also run
# in a child pytest without them (test_walk_without_hooks.py).
AUDIT_HOOKS = True


def pytest_runtest_teardown(item):
    # Hypothesis keeps a gc callback from its first example on, and any gc
    # callback turns the walk's single scan off: a run without audit hooks
    # drops it after each test, so that the tests after it walk as a user's
    # process without either would.
    if not AUDIT_HOOKS:
        import gc

        gc.callbacks[:] = [
            callback
            for callback in gc.callbacks
            if getattr(callback, "__qualname__", "") != "gc_cumulative_time.<locals>.gc_callback"
        ]


# Where the interpreter's hook lists can be read (3.11-3.14, not free-threaded),
# the native walk's threads read ahead while no audit hook is installed;
# elsewhere each directory is read after its os.scandir event, by the walk alone.
READS_AHEAD = ((3, 11) <= sys.version_info[:2] <= (3, 14)
               and not sysconfig.get_config_var("Py_GIL_DISABLED"))


def add_audit_hook(hook):
    """sys.addaudithook(hook), unless this run installs no audit hooks."""
    if AUDIT_HOOKS:
        sys.addaudithook(hook)


def needs_audit_hooks(test):
    """For a test that needs its module's audit hook to see events."""
    return pytest.mark.skipif(not AUDIT_HOOKS, reason="this run installs no audit hooks")(test)


class Boom(Exception):
    """The exception that test doubles raise."""


def boom(*args, **kwargs):
    raise Boom


class RaisingTruth:
    """A result whose truth test fails."""

    def __bool__(self):
        raise Boom("truth")


class Str(str):
    """A str subclass: refused where exactly a str is required."""


class Int(int):
    """An int subclass: refused where exactly an int is required."""


@pytest.fixture
def harmless_siblings(monkeypatch):
    """The module's three sibling tests replaced by harmless ones that accept everything."""
    import chat.ask_codebase.tools.directory_viewer as dv

    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo_path: (lambda path: True))
    monkeypatch.setattr(dv, "is_not_hidden", lambda path: True)
    monkeypatch.setattr(dv, "is_source_code", lambda path: True)


def is_not_hidden_fake(path):
    return not any(part.startswith(".") for part in PurePath(path).parts)


def is_source_code_fake(path):
    return path.endswith(".py")


def repo_criteria_equivalent(rel):
    """What a repository criteria over these two fakes accepts."""
    return is_not_hidden_fake(rel) and is_source_code_fake(str(rel))


@pytest.fixture
def fake_siblings(monkeypatch):
    """Sibling tests that refuse hidden entries and all but .py files; git accepts everything."""
    import chat.ask_codebase.tools.directory_viewer as dv

    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo: (lambda path: True))
    monkeypatch.setattr(dv, "is_not_hidden", is_not_hidden_fake)
    monkeypatch.setattr(dv, "is_source_code", is_source_code_fake)

# Sibling modules for a package tree. Each records its execution in
# builtins.sibling_runs, so a test can see whether and in which order
# the extension's body imported them.
RECORD_RUN = "import builtins as _b\n_b.__dict__.setdefault('sibling_runs', []).append(__name__)\n"

MISC_SOURCE = RECORD_RUN + textwrap.dedent(
    """
    def is_not_hidden(path):
        return not any(part.startswith(".") for part in str(path).split("/"))

    def is_source_code(path):
        return path.endswith(".py")
    """
)

GIT_PATH_UTIL_SOURCE = RECORD_RUN + textwrap.dedent(
    """
    def git_file_of_interest_filter(repo_path):
        return lambda path: True
    """
)

# Prepended to the code run by run_python: what most snippets need.
PRELUDE = textwrap.dedent(
    f"""
    import importlib, importlib.util, json, sys, traceback
    MODULE = {MODULE!r}

    def entries(exc):
        return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]

    def report(**values):
        print(json.dumps(values))
    """
)


@pytest.fixture(scope="session")
def extension_file():
    """Path of the installed extension module file (found without loading it)."""
    spec = importlib.util.find_spec(MODULE)
    assert spec is not None and spec.origin, f"{MODULE} is not installed"
    return Path(spec.origin)


@pytest.fixture
def make_package_tree(tmp_path, extension_file):
    """Build chat/... below a fresh directory and return that directory.

    misc / git_path_util: source of the sibling modules, None to leave the
    file out. extension: the extension file to copy in. extra: further
    files, {relative path: source}.
    """
    count = 0

    def make(misc=MISC_SOURCE, git_path_util=GIT_PATH_UTIL_SOURCE, extension=None, extra=None):
        nonlocal count
        count += 1
        root = tmp_path / f"tree{count}"
        tools = root / "chat" / "ask_codebase" / "tools"
        util = root / "chat" / "util"
        files = {
            "chat/__init__.py": "",
            "chat/util/__init__.py": "",
            "chat/ask_codebase/__init__.py": "",
            "chat/ask_codebase/tools/__init__.py": "",
        }
        if misc is not None:
            files["chat/util/misc.py"] = misc
        if git_path_util is not None:
            files["chat/ask_codebase/tools/git_path_util.py"] = git_path_util
        files.update(extra or {})
        tools.mkdir(parents=True)
        util.mkdir(parents=True)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        source = Path(extension or extension_file)
        shutil.copy2(source, tools / source.name)
        return root

    return make


@pytest.fixture
def run_python():
    """Run PRELUDE + code in a fresh interpreter that sees only the given tree.

    -S keeps site-packages (and so the installed package) off sys.path; the
    tree comes in through PYTHONPATH. Returns the JSON object that the code
    printed last with report(...).
    """

    def run(tree, code, *flags):
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env["PYTHONPATH"] = str(tree)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        done = subprocess.run(
            [sys.executable, "-S", *flags, "-c", PRELUDE + textwrap.dedent(code)],
            cwd=tree,
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
        )
        assert done.returncode == 0, f"exit {done.returncode}\nstdout:\n{done.stdout}\nstderr:\n{done.stderr}"
        lines = done.stdout.strip().splitlines()
        assert lines, f"no report\nstderr:\n{done.stderr}"
        return json.loads(lines[-1])

    return run


def _tool(name):
    """The build tool beside this interpreter or on PATH, if it runs at all."""
    for candidate in (Path(sys.executable).parent / name, shutil.which(name)):
        if candidate and Path(candidate).exists():
            try:
                subprocess.run([str(candidate), "--version"], capture_output=True, check=True, timeout=60)
            except (OSError, subprocess.SubprocessError):
                continue
            return str(candidate)
    return None


def build_variant(tmp_path_factory, label, *cmake_defines):
    """The extension built from this checkout with extra CMake definitions, or a skip."""
    cmake = _tool("cmake")
    if cmake is None:
        pytest.skip(f"cmake is not available to build the {label} variant")
    build = tmp_path_factory.mktemp(f"build-{label.replace(' ', '-')}")
    configure = [
        cmake,
        "-S",
        str(REPO_ROOT),
        "-B",
        str(build),
        *cmake_defines,
        "-DCMAKE_BUILD_TYPE=Release",
        f"-DPython_EXECUTABLE={sys.executable}",
    ]
    ninja = _tool("ninja")
    if ninja is not None:
        configure += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
    for cmd in (configure, [cmake, "--build", str(build), "--parallel", "2"]):
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=900)
        assert done.returncode == 0, f"{' '.join(cmd)} failed:\n{done.stdout}\n{done.stderr}"
    built = sorted(build.glob("directory_viewer*.so"))
    assert len(built) == 1, f"expected one built module in {build}, found {built}"
    return built[0]


# The minor version a variant build records in place of the running one's.
MISMATCHED_MINOR = 12 if sys.version_info.minor != 12 else 11


@pytest.fixture(scope="session")
def mismatched_extension(tmp_path_factory):
    """The extension built with Python minor version 12 recorded as its build version."""
    return build_variant(
        tmp_path_factory, "version-mismatch", f"-DDV_BUILD_PY_MINOR={MISMATCHED_MINOR}"
    )


def run_as_nobody(func, base):
    """Fork, drop to the user nobody in the child, run func(base) there and return its result."""
    user = pwd.getpwnam("nobody")
    os.chown(base, user.pw_uid, user.pw_gid)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child never returns into pytest
        try:
            os.close(read_end)
            try:
                os.setgroups([])
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)
            except OSError as exc:
                result = {"skip": f"cannot switch to the user nobody: {exc}"}
            else:
                try:
                    result = func(base)
                except BaseException:
                    result = {"error": traceback.format_exc()}
            with os.fdopen(write_end, "w") as out:
                json.dump(result, out)
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as incoming:
        data = incoming.read()
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and data, f"child ended with status {status:#x} and sent {data!r}"
    return json.loads(data)


def run_unprivileged(func, tmp_path):
    """func(base) on a fresh directory base, as a user whom permission bits bind.

    Root ignores them, so as root func runs in a forked child that dropped to
    the user nobody, on a directory below /tmp (nobody cannot reach tmp_path).
    func's result must survive a JSON round trip; {"skip": why} skips the test.
    """
    if os.geteuid() != 0:
        report = json.loads(json.dumps(func(str(tmp_path))))
    else:
        try:
            pwd.getpwnam("nobody")
        except KeyError:
            pytest.skip("running as root, and there is no user nobody to drop to")
        base = tempfile.mkdtemp(prefix="dv-perm-", dir="/tmp" if os.path.isdir("/tmp") else None)
        try:
            report = run_as_nobody(func, base)
        finally:
            for dirpath, dirnames, _ in os.walk(base):
                for name in dirnames:
                    os.chmod(os.path.join(dirpath, name), 0o755)
            shutil.rmtree(base)
    if "skip" in report:
        pytest.skip(report["skip"])
    return report
