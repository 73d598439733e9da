"""C stack per level of re-entry: a criteria that resets `_items` and reads
`items` again, through the module's ListViewer and through the same viewer
written in plain Python.

    python tools/stack_per_level.py [--levels 400] [--limits]

Each level records the address of a C frame it calls (tools/probe); the
bytes per level are the distance between the first and the last address
divided by the levels between them. With --limits it also finds, for each
viewer, the highest recursion limit (in steps of 500) at which the runaway
re-entry still ends in RecursionError on a thread with an 8 MiB stack,
instead of a crash.
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "probe"))

STACK_SIZE = 8 << 20


class PlainViewer:
    """The module's walk in plain Python, the same steps in the same order."""

    def __init__(self, root_path, criteria=None):
        self.root_path = Path(root_path)
        self.criteria = criteria
        self._items = None
        self._max_depth = None

    @property
    def items(self):
        if self._items is None:
            self._items = []
            deepest = 0
            for filepath in self.root_path.rglob("*"):
                relpath = filepath.relative_to(self.root_path)
                if self.criteria and not self.criteria(relpath):
                    continue
                deepest = max(deepest, len(relpath.parts))
                self._items.append(filepath)
            self._items.sort(key=lambda s: str(s).lower())
            self._max_depth = deepest
        return self._items


def viewer_class(kind):
    if kind == "python":
        return PlainViewer
    from chat.ask_codebase.tools.directory_viewer import ListViewer

    return ListViewer


def one_file_tree():
    root = tempfile.mkdtemp(prefix="stack-per-level-")
    Path(root, "a.py").write_text("")
    return root


def bytes_per_level(kind, levels):
    import build

    probe = build.import_probe()
    addresses = []
    viewer = None

    def criteria(path):
        addresses.append(probe.stack_address())
        if len(addresses) < levels:
            viewer._items = None
            viewer.items
        return True

    viewer = viewer_class(kind)(one_file_tree(), criteria)
    sys.setrecursionlimit(max(sys.getrecursionlimit(), 4 * levels + 100))
    viewer.items
    return (addresses[1] - addresses[-1]) / (len(addresses) - 2)


RUNAWAY = """
import sys, threading
sys.path[:0] = [{tools!r}]
from stack_per_level import viewer_class, one_file_tree
sys.setrecursionlimit({limit})
threading.stack_size({stack})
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
thread = threading.Thread(target=run)
thread.start()
thread.join()
"""


def survives(kind, limit):
    code = RUNAWAY.format(tools=str(HERE), limit=limit, stack=STACK_SIZE, kind=kind)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    return done.returncode == 0 and done.stdout.strip() == "RecursionError"


def highest_limit(kind, step=500, top=60000):
    low, high = 1000, top  # low survives (default-ish), find the highest multiple of step that does
    if not survives(kind, low):
        return None
    while high - low > step:
        middle = (low + high) // 2 // step * step
        if survives(kind, middle):
            low = middle
        else:
            high = middle
    return low


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--levels", type=int, default=400)
    parser.add_argument("--limits", action="store_true")
    args = parser.parse_args()
    for kind in ("python", "module"):
        line = f"{kind:<7} {bytes_per_level(kind, args.levels):7.0f} bytes per level"
        if args.limits:
            line += f", survives recursion limit {highest_limit(kind)} on an {STACK_SIZE >> 20} MiB thread"
        print(line, flush=True)


if __name__ == "__main__":
    main()
