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


# A criteria that resets _items and reads items again, for ever, on a thread
# with a known stack, at a recursion limit where the same viewer written in
# plain Python ends in RecursionError.
REENTRY = """
import sys, threading
sys.path.insert(0, {tools!r})
from stack_per_level import viewer_class, one_file_tree
sys.setrecursionlimit({limit})
threading.stack_size(8 << 20)
def run():
    viewer = None
    def criteria(path):
        viewer._items = None
        return viewer.items
    viewer = viewer_class({kind!r})(one_file_tree(), criteria)
    try:
        viewer.items
    except RecursionError:
        print("RecursionError")
    viewer._items = None
    viewer.criteria = None
    print(len(viewer.items))
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""
REENTRY_LIMIT = 18000
TOOLS = str(Path(__file__).resolve().parent.parent / "tools")


def sanitizer_loaded():
    maps = Path("/proc/self/maps")
    return maps.exists() and "libasan" in maps.read_text()


# The stack a level takes is a property of the optimised build.
@pytest.mark.skipif(sanitizer_loaded() or hasattr(sys, "gettotalrefcount"),
                    reason="sanitizer and debug builds have larger frames by design")
def test_endless_reentry_is_a_recursion_error_where_plain_python_survives():
    def run(kind):
        return run_fresh(REENTRY.format(tools=TOOLS, limit=REENTRY_LIMIT, kind=kind), timeout=300)

    status, lines, _ = run("python")
    if status != 0:
        pytest.skip(f"plain Python does not survive a recursion limit of {REENTRY_LIMIT} here")
    assert lines == ["RecursionError", "1"]
    status, lines, stderr = run("module")
    assert status == 0, f"exit {status}\n{stderr[-3000:]}"
    assert lines == ["RecursionError", "1"]
