"""The walk with no audit hook installed: one scan per directory where nobody can tell.

pathlib's rglob("*") scans each directory twice (for its entries, then for its
subdirectories). The native walk hands the first scan to the second use when
nothing could tell the difference, and scans twice otherwise. Any audit hook
turns that off for the whole process, and the other test modules install
theirs at import, so everything here runs in fresh interpreters: the scans
are counted from outside with inotify (each open of a directory is one event),
and each walk is compared with pathlib's own walk under the same conditions.
"""

import gc
import json
import os
import subprocess
import sys
import textwrap

import pytest

import conftest
from conftest import MODULE, REPO_ROOT, WALK_MISSING

if WALK_MISSING:
    pytest.skip(WALK_MISSING, allow_module_level=True)

# 3.13's and 3.14's native walk scans each directory twice, as their globber
# does (it hands no scan on: other directories' scans come between the two).
STRING_GLOBBER = sys.version_info >= (3, 13)

# What the children run to make pathlib's own generators walk, and the slots they compare.
GENERIC_RGLOB = (
    "lambda self, pattern: (p for p in original(self, pattern))" if STRING_GLOBBER
    else "lambda self, pattern: original(self, pattern)"
)
PATH_SLOTS = (
    ("_raw_paths", "_drv", "_root", "_tail_cached", "_str", "_str_normcase_cached",
     "_parts_normcase_cached", "_hash") if STRING_GLOBBER
    else ("_drv", "_root", "_parts", "_str", "_hash", "_pparts", "_cached_cparts")
)
if not sys.platform.startswith("linux"):
    pytest.skip("the scans are counted with inotify", allow_module_level=True)

# The children's counter of directory opens.
DIR_OPENS = textwrap.dedent(
    """
    import ctypes, os, struct

    libc = ctypes.CDLL(None, use_errno=True)
    IN_OPEN, IN_NONBLOCK = 0x20, 0o4000

    class DirOpens:
        # The parent's watch sees each open of the root too, so two opens in a
        # row are two events: inotify merges identical events that follow
        # each other.
        def __init__(self, root):
            self.fd = libc.inotify_init1(IN_NONBLOCK)
            assert self.fd >= 0, ctypes.get_errno()
            libc.inotify_add_watch(self.fd, os.fsencode(os.path.dirname(root)), IN_OPEN)
            self.dirs = {}
            for dirpath, _, _ in os.walk(root):
                wd = libc.inotify_add_watch(self.fd, os.fsencode(dirpath), IN_OPEN)
                assert wd >= 0, ctypes.get_errno()
                self.dirs[wd] = os.path.relpath(dirpath, root)
            self.counts()

        def counts(self):
            found = dict.fromkeys(self.dirs.values(), 0)
            while True:
                try:
                    data = os.read(self.fd, 1 << 16)
                except BlockingIOError:
                    return found
                at = 0
                while at < len(data):
                    wd, mask, _, length = struct.unpack_from("iIII", data, at)
                    if not length and mask & IN_OPEN and wd in self.dirs:
                        found[self.dirs[wd]] += 1
                    at += 16 + length
    """
)

# Run in a child: walks ROOT natively and the generic way, each between
# arm() and disarm(), and reports the items, the depth and how often each
# directory was opened during the native walk. A collection between a
# directory's two scans has it scanned twice (a finaliser may have changed
# it), so the collector runs only where a case turns it on.
RUNNER = DIR_OPENS + textwrap.dedent(
    """
    import gc, json, pathlib, signal, sys, threading
    import {module} as dv

    gc.disable()

    ROOT = sys.argv[1]
    criteria = None
    viewer_class = dv.ListViewer
    arm = disarm = lambda: None
    exec(sys.argv[2])

    def walk():
        arm()
        try:
            viewer = viewer_class(ROOT, criteria)
            items = [(str(p), repr([getattr(p, s, None) for s in {slots!r}]), getattr(p, "_str", None))
                     for p in viewer.items]
            return items, viewer.max_depth
        finally:
            disarm()

    opens = DirOpens(ROOT)
    native = walk()
    counted = opens.counts()
    original = pathlib.Path.__dict__["rglob"]
    pathlib.Path.rglob = {rglob}
    try:
        generic = walk()
    finally:
        pathlib.Path.rglob = original
    print(json.dumps({{"native": native, "generic": generic, "opens": counted}}), flush=True)
    os._exit(0)  # a ctypes audit hook of the runtime's would be called at finalisation
    """
).format(module=MODULE, rglob=GENERIC_RGLOB, slots=PATH_SLOTS)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """40 directories, two levels, 10 files each: long enough for a timer to fire in."""
    root = tmp_path_factory.mktemp("scans") / "root"
    for i in range(8):
        for j in range(4):
            leaf = root / f"d{i}" / f"e{j}"
            leaf.mkdir(parents=True)
            for k in range(10):
                (leaf / f"f{k}.py").write_text("")
    (root / "empty").mkdir()
    return root


def walk_in_child(root, setup):
    done = subprocess.run(
        [sys.executable, "-c", RUNNER, str(root), textwrap.dedent(setup)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


# What runs before the walks, and how often the native walk opens each
# directory then: "once", "twice", "partly" (some directories twice, not
# all), "any" (the results alone are compared), or "twice but empty":
# where the caller's code runs between the two scans, an empty directory is
# still scanned once, as no code runs between its two scans.
CASES = {
    "nothing watches": ("", "once"),
    "a criteria of False, never called": ("criteria = False", "once"),
    # A collection may run finalisers, and a finaliser may change the tree
    # (see the test of one that removes a directory): a first scan is not
    # reused once a collection ran since it began, and a threshold of 1 sets
    # one off in every directory's scans.
    "a finaliser that runs at each collection": (
        """
        class Again:
            def __init__(self): self.me = self
            def __del__(self): Again()
        def arm(): Again(); gc.set_threshold(1); gc.enable()
        def disarm(): gc.disable(); gc.set_threshold(700)
        """,
        "twice but empty",
    ),
    "a Python audit hook": ("sys.addaudithook(lambda event, args: None)", "twice"),
    "an audit hook of the runtime's": (
        """
        HOOK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p, ctypes.py_object, ctypes.c_void_p)
        hook = HOOK(lambda event, args, data: 0)
        ctypes.pythonapi.PySys_AddAuditHook.argtypes = [HOOK, ctypes.c_void_p]
        assert ctypes.pythonapi.PySys_AddAuditHook(hook, None) == 0
        """,
        "twice",
    ),
    "a gc callback": ("gc.callbacks.append(lambda phase, info: None)", "twice"),
    "a Python criteria": ("criteria = lambda rel: True", "twice but empty"),
    # Its three tests run natively: no Python code between the scans.
    "the repository criteria": ("criteria = dv.mk_repo_file_criteria(ROOT)", "once"),
    "the repository criteria with a helper of its own": (
        """
        import chat.util.misc as misc
        dv.is_source_code = lambda path: misc.is_source_code(path)
        criteria = dv.mk_repo_file_criteria(ROOT)
        """,
        "twice but empty",
    ),
    "items read through a property": (
        """
        class Viewer(dv.ListViewer):
            @property
            def _items(self): return self.__dict__["kept"]
            @_items.setter
            def _items(self, value): self.__dict__["kept"] = value
        viewer_class = Viewer
        """,
        "twice but empty",
    ),
    # The kernel signals each read of d3 (dnotify): the handler runs in the walk.
    "a signal handler that runs between the scans": (
        """
        import fcntl
        caught = []
        watched = os.open(os.path.join(ROOT, "d3"), os.O_RDONLY)  # before the count
        def arm():
            signal.signal(signal.SIGIO, lambda *a: caught.append(1))
            fcntl.fcntl(watched, fcntl.F_NOTIFY, fcntl.DN_ACCESS | fcntl.DN_MULTISHOT)
        def disarm():
            fcntl.fcntl(watched, fcntl.F_NOTIFY, 0)
            assert caught
        """,
        "partly",
    ),
    # Whether it asks for the lock while the walk runs is the scheduler's to say.
    "another thread that wants the lock": (
        """
        def arm():
            global stop, spinner
            stop = False
            def spin():
                while not stop: pass
            sys.setswitchinterval(1e-5)
            spinner = threading.Thread(target=spin)
            spinner.start()
        def disarm():
            global stop
            stop = True
            spinner.join()
            sys.setswitchinterval(0.005)
        """,
        "any",
    ),
    "a finaliser that patches pathlib mid-walk": (
        """
        made = pathlib.Path._make_child_relpath
        class Patch:
            def __init__(self, n): self.n, self.me = n, self
            def __del__(self):
                if self.n: Patch(self.n - 1)
                else: pathlib.Path._make_child_relpath = lambda self, part: made(self, part)
        def arm(): Patch(100); gc.set_threshold(1); gc.enable()
        def disarm():
            gc.disable()
            gc.set_threshold(700)
            gc.collect()
            pathlib.Path._make_child_relpath = made
        """.replace("_make_child_relpath", "_from_parsed_string" if STRING_GLOBBER else "_make_child_relpath"),
        "twice",
    ),
    "a finaliser that sets a profile function mid-walk": (
        """
        class Profile:
            def __init__(self, n): self.n, self.me = n, self
            def __del__(self):
                if self.n: Profile(self.n - 1)
                else: sys.setprofile(lambda *a: None)
        def arm(): Profile(100); gc.set_threshold(1); gc.enable()
        def disarm():
            sys.setprofile(None)
            gc.disable()
            gc.set_threshold(700)
            gc.collect()
        """,
        "twice",
    ),
}


@pytest.mark.parametrize("case", list(CASES))
def test_one_scan_per_directory_only_where_nothing_can_tell(tree, case):
    setup, expected = CASES[case]
    seen = walk_in_child(tree, setup)
    assert seen["native"] == seen["generic"]
    # every entry, or the files alone where the repository criteria chose
    assert len(seen["native"][0]) in (8 * 4 * 11 + 8 + 1, 8 * 4 * 10)
    opens = seen["opens"]
    assert set(opens.values()) <= {1, 2}, opens
    twice = sum(1 for n in opens.values() if n == 2)
    if STRING_GLOBBER and expected != "any":
        expected = "twice"
    if expected == "once":
        assert twice == 0, opens
    elif expected == "twice":
        assert twice == len(opens), opens
    elif expected == "twice but empty":
        assert [d for d, n in opens.items() if n == 1] == ["empty"], opens
    elif expected == "partly":
        assert 0 < twice < len(opens), opens


# Run in a child: seeded random trees (links of every kind, empty and hidden
# directories, names with odd characters), each walked natively and the
# generic way with no criteria; reports the first difference and the
# directories the native walk did not open exactly once.
GENERATED = DIR_OPENS + textwrap.dedent(
    """
    import gc, pathlib, random, shutil, sys, tempfile
    import {module} as dv

    gc.disable()  # a collection between a directory's scans has it scanned twice

    SLOTS = {slots!r}
    NAMES = ["a", "B", "c.py", ".h", "é", "x y", "n\\nl", "_", "z.txt"]

    def make(directory, depth, rng):
        for name in rng.sample(NAMES, rng.randint(0, 4)):
            path = os.path.join(directory, name)
            kind = rng.random()
            if depth and kind < 0.5:
                os.mkdir(path)
                make(path, depth - 1, rng)
            elif kind < 0.8:
                open(path, "w").close()
            else:
                os.symlink(rng.choice([".", "..", "a", "missing", name]), path)

    def state(viewer):
        rows = []
        for p in viewer.items:
            rows.append((str(p), [repr(getattr(p, slot, "<unset>")) for slot in SLOTS]))
        return rows, viewer.max_depth

    def walk(root):
        return state(dv.ListViewer(root))

    original = pathlib.Path.__dict__["rglob"]
    rng = random.Random(20261230)
    differ, not_once = [], []
    for n in range(int(sys.argv[1])):
        base = tempfile.mkdtemp(prefix="dv-once-")
        root = os.path.join(base, "root")
        os.mkdir(root)
        make(root, 4, rng)
        opens = DirOpens(root)
        native = walk(root)
        counted = opens.counts()
        os.close(opens.fd)
        pathlib.Path.rglob = {rglob}
        try:
            generic = walk(root)
        finally:
            pathlib.Path.rglob = original
        if native != generic:
            differ.append((n, native, generic))
        walked = ["."] + [os.path.relpath(p, root) for p, _ in generic[0]
                          if os.path.isdir(p) and not os.path.islink(p)]
        not_once += [(n, d, counted[d]) for d in walked if counted.get(d) != {scans}]
        shutil.rmtree(base)
    print(repr((differ[:1], not_once[:5])))
    """
).format(module=MODULE, rglob=GENERIC_RGLOB, slots=PATH_SLOTS, scans=2 if STRING_GLOBBER else 1)


def test_generated_trees_are_walked_with_one_scan_each_as_pathlib_walks_them():
    done = subprocess.run(
        [sys.executable, "-c", GENERATED, "150"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "([], [])"


@pytest.mark.skipif(conftest.AUDIT_HOOKS, reason="only in a run that installs no audit hooks")
def test_this_run_walks_with_one_scan_per_directory(tree):
    """In the child pytest below: no test module installed a hook after all."""
    import chat.ask_codebase.tools.directory_viewer as dv

    namespace = {}
    exec(DIR_OPENS, namespace)
    opens = namespace["DirOpens"](str(tree))
    gc.disable()  # a collection between a directory's scans has it scanned twice
    try:
        assert len(dv.ListViewer(str(tree)).items) == 8 * 4 * 11 + 8 + 1
    finally:
        gc.enable()
    assert set(opens.counts().values()) == {2 if STRING_GLOBBER else 1}
    os.close(opens.fd)


def test_the_walk_tests_pass_with_no_audit_hook_installed():
    """The walk tests again, in a child pytest that installs no audit hook, so that
    the single scan is on wherever they do not turn it off themselves."""
    done = subprocess.run(
        [
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            "--no-audit-hooks",
            "tests/test_plain_walk.py",
            "tests/test_walk_recheck.py",
            "tests/test_viewer_walk.py",
            "tests/test_listing_scan.py",
            "tests/test_hostile_environment.py::test_junk_at_any_moment_looks_the_same_both_ways",
            "tests/test_hostile_environment.py::test_junk_from_another_thread_gives_an_outcome_pathlib_could_give",
            "tests/test_hostile_environment.py::test_junk_from_a_finaliser_gives_an_outcome_pathlib_could_give",
            "tests/test_hostile_environment.py::test_the_native_walk_with_junk_at_any_moment_is_the_python_walk",
            "tests/test_hostile_environment.py::test_each_thing_the_native_walk_relies_on_replaced",
            "tests/test_hostile_environment.py::"
            "test_junk_from_another_thread_gives_an_outcome_the_python_walk_could_give",
            "tests/test_walk_without_hooks.py::test_this_run_walks_with_one_scan_per_directory",
        ],
        cwd=REPO_ROOT,
        capture_output=True,
        text=True,
        timeout=900,
        env={k: v for k, v in os.environ.items() if not k.startswith("PYTEST")},
    )
    assert done.returncode == 0, done.stdout[-6000:] + done.stderr[-2000:]


# A finaliser that removes a subdirectory of the root while the root's entries
# are handed out (the first collection after the first item, a threshold of 1
# setting one off at almost every allocation): pathlib's second scan of the
# root no longer holds it, so neither walk goes into it.
REMOVED_BETWEEN_THE_SCANS = """
import shutil
doomed = os.path.join(ROOT, "doomed")
viewers = []
def viewer_class(root, criteria):
    viewers.append(dv.ListViewer(root, criteria))
    return viewers[-1]
class Remove:
    def __init__(self): self.me = self
    def __del__(self):
        items = viewers[-1].__dict__.get("_items") if viewers else None
        if isinstance(items, list) and items:
            shutil.rmtree(doomed)
        else:
            Remove()
def arm():
    viewers.clear()
    os.makedirs(os.path.join(doomed, "inner"))
    open(os.path.join(doomed, "inner", "f.py"), "w").close()
    Remove()
    gc.set_threshold(1)
    gc.enable()
def disarm():
    gc.disable()
    gc.set_threshold(700)
"""


def test_a_directory_removed_by_a_finaliser_between_its_scans_is_not_entered(tmp_path):
    root = tmp_path / "root"
    for name in ("a", "b", "c"):
        (root / name).mkdir(parents=True)
        (root / name / "f.py").write_text("")
    seen = walk_in_child(root, REMOVED_BETWEEN_THE_SCANS)
    assert seen["native"] == seen["generic"]
    listed = [os.path.relpath(p, root) for p, _, _ in seen["native"][0]]
    assert "doomed" in listed and not any(p.startswith("doomed/") for p in listed), listed
