"""Hostile shapes of use: very long chains of objects, endless re-imports and
deep re-entry. Anything that could crash runs in a fresh interpreter, so a
crash fails the test instead of ending the run."""

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

CHAIN_LENGTH = 1_000_000


def run_fresh(code, timeout=600):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)
    return done.returncode, done.stdout.strip().splitlines(), done.stderr


# Each criteria captures the one made before it as its git predicate
# (criteria -> record -> criteria -> ...); freeing the head frees the chain.
CHAIN = f"""
import gc, weakref
import chat.ask_codebase.tools.directory_viewer as dv

def build(length, first_predicate):
    latest = [first_predicate]
    dv.git_file_of_interest_filter = lambda repo: latest[0]
    for _ in range(length):
        latest[0] = dv.mk_repo_file_criteria(".")
    return latest.pop()

head = build({CHAIN_LENGTH}, lambda path: True)
tail_alive = weakref.ref(head)
del head
print("chain freed", tail_alive() is None)

# The same chain closed into a ring: the first criteria forwards to the last.
def ring(length):
    last = []
    head = build(length, lambda path: last[0](path))
    last.append(head)
    return weakref.ref(head)

gc.disable()
alive = ring({CHAIN_LENGTH})
print("ring alive before collect", alive() is not None)
gc.collect()
print("ring collected", alive() is None)
"""


def test_a_million_long_chain_of_criteria_is_freed_and_its_ring_collected():
    status, lines, stderr = run_fresh(CHAIN)
    assert status == 0, f"exit {status}\n{stderr[-3000:]}"
    assert lines == ["chain freed True", "ring alive before collect True", "ring collected True"]


# Re-imports after removal from sys.modules, counted in a fresh interpreter
# (no test runner's import hooks). The type attribute cache keeps the names
# it last saw alive, so it is emptied before each count.
REIMPORTS = """
import gc, importlib, sys
MODULE = "chat.ask_codebase.tools.directory_viewer"
module = importlib.import_module(MODULE)

def reimport(times):
    for _ in range(times):
        del sys.modules[MODULE]
        assert importlib.import_module(MODULE) is module

def blocks():
    sys._clear_type_cache()
    gc.collect()
    return sys.getallocatedblocks()

reimport(100)  # the import system's own caches settle
before = blocks()
reimport(1000)
print(blocks() - before)
"""


@pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"),
                    reason="block counts are exact only on the debug interpreter (tools/refleak.sh)")
def test_reimport_after_removal_from_sys_modules_keeps_no_memory_block():
    status, lines, stderr = run_fresh(REIMPORTS)
    assert status == 0, stderr[-3000:]
    assert int(lines[-1]) <= 1


# A criteria that resets _items and reads items again, for ever, in the main
# thread or on a thread with the given stack size; then the same viewer
# without the criteria.
REENTRY = """
import sys, threading
sys.path.insert(0, {tools!r})
from stack_per_level import viewer_class, one_file_tree
sys.setrecursionlimit({limit})
def run():
    viewer = None
    def criteria(path):
        viewer._items = None
        return viewer.items
    viewer = viewer_class({kind!r})(one_file_tree(), criteria)
    try:
        viewer.items
    except RecursionError as error:
        print("RecursionError:", error)
    viewer._items = None
    viewer.criteria = None
    print(len(viewer.items))
if {thread_stack}:
    threading.stack_size({thread_stack})
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
else:
    run()
"""
TOOLS = str(Path(__file__).resolve().parent.parent / "tools")


def run_reentry(kind, limit, thread_stack=0, main_stack=None):
    """Exit status and output of the runaway re-entry in a fresh interpreter;
    main_stack sets its RLIMIT_STACK, which bounds the main thread's stack."""
    def limit_main_stack():
        import resource

        _, hard = resource.getrlimit(resource.RLIMIT_STACK)
        if hard != resource.RLIM_INFINITY:
            assert hard >= main_stack, f"hard stack limit {hard} is below {main_stack}"
        resource.setrlimit(resource.RLIMIT_STACK, (main_stack, hard))

    code = REENTRY.format(tools=TOOLS, limit=limit, kind=kind, thread_stack=thread_stack)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300,
                          preexec_fn=limit_main_stack if main_stack else None)
    return done.returncode, done.stdout.strip().splitlines(), done.stderr


def sanitizer_loaded():
    maps = Path("/proc/self/maps")
    return maps.exists() and "libasan" in maps.read_text()


REENTRY_LIMIT = 18000
CALL_DEPTH_EXCEEDED = "RecursionError: maximum recursion depth exceeded while calling a Python object"


# The stack a level takes is a property of the optimised build.
@pytest.mark.skipif(sanitizer_loaded() or hasattr(sys, "gettotalrefcount"),
                    reason="sanitizer and debug builds have larger frames by design")
def test_endless_reentry_is_a_recursion_error_where_plain_python_survives():
    status, lines, _ = run_reentry("python", REENTRY_LIMIT, thread_stack=8 << 20)
    if status != 0:
        pytest.skip(f"plain Python does not survive a recursion limit of {REENTRY_LIMIT} here")
    assert lines[1:] == ["1"] and lines[0].startswith("RecursionError:")
    status, lines, stderr = run_reentry("module", REENTRY_LIMIT, thread_stack=8 << 20)
    assert status == 0, f"exit {status}\n{stderr[-3000:]}"
    assert lines[1:] == ["1"] and lines[0].startswith("RecursionError:")


# Recursion limits far beyond what any stack holds: the module's calls find
# the end of the C stack before the limit, and stop there. The main thread's
# stack is bounded by RLIMIT_STACK, a thread's by threading.stack_size.
@pytest.mark.skipif(not sys.platform.startswith("linux"),
                    reason="the C stack left is known only where pthread_getattr_np reports it (Linux)")
@pytest.mark.parametrize("limit", [30_000, 100_000])
@pytest.mark.parametrize("where", [{"main_stack": 4 << 20}, {"thread_stack": 1 << 20}],
                         ids=["main thread, 4 MiB stack limit", "thread of 1 MiB"])
def test_endless_reentry_at_any_recursion_limit_ends_before_the_end_of_the_stack(limit, where):
    status, lines, stderr = run_reentry("module", limit, **where)
    assert status == 0, f"exit {status}\n{stderr[-3000:]}"
    if sys.version_info < (3, 12):
        assert lines == [CALL_DEPTH_EXCEEDED, "1"]
    else:
        # The interpreter's own C depth limit, fixed from 3.12 on, may come first.
        assert lines[1:] == ["1"] and lines[0].startswith("RecursionError:")


# A viewer walked from a finaliser that runs after sys.modules is gone: kept by
# sys (a cycle, freed by the collection after the modules dictionary went) or
# as an audit hook (freed as the interpreter is cleared). Everything the
# finaliser calls is held by the object: the builtins are cleared by then.
LATE_FINALISER = """
import os, pathlib, sys
import chat.ask_codebase.tools.directory_viewer as dv

root, holder, criteria, generic = sys.argv[1:]
if generic == "generic":  # pathlib's generators do the walk
    original = pathlib.Path.__dict__["rglob"]
    pathlib.Path.rglob = lambda self, pattern: original(self, pattern)
criteria = {"none": None, "python": lambda path: True,
            "repository": dv.mk_repo_file_criteria(root)}[criteria]

class Late:
    def __init__(self):
        self.viewer = dv.ListViewer(root, criteria)
        self.write, self.repr, self.str, self.exc_info = os.write, repr, str, sys.exc_info
        self.me = self

    def __call__(self, event, args):
        pass

    def __del__(self):
        try:
            shown = [self.str(p) for p in self.viewer.items]
        except:
            shown = self.exc_info()[:2]
        self.write(1, self.repr(shown).encode() + b"\\n")

if holder == "sys":
    sys.late = Late()
else:
    sys.addaudithook(Late())
"""


@pytest.mark.parametrize("holder", ["sys", "audit hook"])
@pytest.mark.parametrize("criteria", ["none", "python", "repository"])
def test_a_walk_in_a_finaliser_after_sys_modules_is_gone_fails_as_pathlibs_does(
        tmp_path, holder, criteria):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "b.py").write_text("")
    runs = []
    for walk in ("native", "generic"):
        done = subprocess.run(
            [sys.executable, "-c", LATE_FINALISER, str(tmp_path), holder, criteria, walk],
            capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"exit {done.returncode}\n{done.stderr[-3000:]}"
        runs.append(done.stdout)
    assert runs[0] == runs[1]
    # pathlib's module globals are cleared by then: its walk raises
    assert runs[0].startswith("(<class "), runs[0]
