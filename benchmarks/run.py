"""Time the native directory viewer against its pure-Python rendition.

Usage (from the repository root, with the package installed):

    python benchmarks/run.py            # full run: 50,000-entry trees and 1,000 to 1,000,000 for scaling
    python benchmarks/run.py --quick    # small trees, few repeats: seconds

The script builds seeded random source trees in a temporary folder (one of
them a git work tree, for the repository criteria), checks that the module
and `benchmarks/baseline.py` give identical results on them, and then prints
the median time of each case for both, their ratio (module / baseline), the
target ratio and whether it is met. Beside them stands the floor: the same
work done with bare `os.scandir`/`os.stat` and strings (see `floors.py`),
checked to give the same results, so the table shows how far each case is
from what this machine can do at all. A second table shows the time per item
at three or four tree sizes, so a cost that grows faster than the tree shows
up, and the peak RSS of a child process that walks and renders each tree.
Peak memory (tracemalloc) is measured in runs of its own, after the timings,
because tracing slows everything down.

Timing uses the standard library's timeit rather than pyperf: it needs no
extra dependency, lets the module and the baseline run interleaved in one
process (module, baseline, baseline, module, ... so drift in clock speed or
cache state hits both alike), and medians over the repeats are robust enough
against the odd slow run for ratios. pyperf's worker processes and system
tuning are not needed for that. As timeit does, garbage collection is off
while a measurement runs.

Nothing here asserts on a time: the exit status is 0 whether targets are met
or not; it is non-zero only when the script itself fails.
"""

import argparse
import gc
import json
import os
import platform
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import timeit
import tracemalloc
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import baseline  # noqa: E402  (needs the path set above)
import chat.ask_codebase.tools.directory_viewer as native  # noqa: E402
import floors  # noqa: E402
from chat.ask_codebase.tools.git_path_util import git_file_of_interest_filter  # noqa: E402

IMPLS = (("module", native), ("baseline", baseline))

# --- tree generation ------------------------------------------------------

DIR_NAMES = (
    "src", "lib", "tests", "docs", "include", "core", "utils", "api", "internal",
    "examples", "scripts", "tools", "config", "data", "assets", "vendor", "Docs", "LIB",
)
FILE_STEMS = (
    "main", "util", "helpers", "config", "setup", "test_core", "index", "module",
    "parser", "io", "net", "models", "views", "__init__", "conftest", "server",
    "client", "Widget", "HTTPClient", "README", "CHANGELOG", "LICENSE", "NOTES",
)
EXTENSIONS = (".py", ".c", ".md", ".txt", ".png", ".h", ".PY", ".TXT", "")
EXTENSION_WEIGHTS = (30, 15, 10, 10, 8, 7, 1, 1, 3)
HIDDEN_NAMES = (".cache", ".venv", ".idea", ".hidden", ".env", ".DS_Store", ".gitignore")
# How often a new entry goes into a directory at depth 0 (the root) .. 7.
PARENT_DEPTH_WEIGHTS = (3, 6, 8, 8, 6, 4, 2, 1)
MAX_DIR_DEPTH = len(PARENT_DEPTH_WEIGHTS) - 1  # files then sit at depth 8 at most
DIR_SHARE = 0.13
HIDDEN_SHARE = 0.02
UPPER_SHARE = 0.05


def make_tree(root, entries, seed):
    """Create `entries` files and directories below `root` (item depth 1..8)."""
    rng = random.Random(seed)
    os.makedirs(root, exist_ok=True)
    dirs_by_depth = [[root]]
    taken = {root: set()}
    depths = range(len(PARENT_DEPTH_WEIGHTS))
    for made in range(entries):
        depth = rng.choices(depths, PARENT_DEPTH_WEIGHTS)[0]
        depth = min(depth, len(dirs_by_depth) - 1)
        parent = rng.choice(dirs_by_depth[depth])
        is_dir = depth < MAX_DIR_DEPTH and rng.random() < DIR_SHARE
        roll = rng.random()
        if roll < HIDDEN_SHARE:
            name = rng.choice(HIDDEN_NAMES)
        elif is_dir:
            name = rng.choice(DIR_NAMES) if roll < 0.6 else f"pkg_{rng.randrange(500)}"
        else:
            stem = rng.choice(FILE_STEMS)
            if roll > 1 - UPPER_SHARE:
                stem = stem.upper()
            name = stem + rng.choices(EXTENSIONS, EXTENSION_WEIGHTS)[0]
        if name in taken[parent]:
            stem, dot, ext = name.rpartition(".")
            name = f"{stem}_{made}.{ext}" if dot and stem else f"{name}_{made}"
        taken[parent].add(name)
        path = os.path.join(parent, name)
        if is_dir:
            os.mkdir(path)
            taken[path] = set()
            if depth + 1 == len(dirs_by_depth):
                dirs_by_depth.append([])
            dirs_by_depth[depth + 1].append(path)
        else:
            open(path, "wb").close()


def make_git_tree(work_tree, entries, seed):
    """A tree at work_tree/tree, tracked by a git repository at work_tree.

    The walked root is the subdirectory, so `.git` is not part of the walk
    and the walk sees the same kind of tree as the plain ones.
    """
    root = os.path.join(work_tree, "tree")
    make_tree(root, entries, seed)
    if shutil.which("git") is None:
        # The criteria's git test then accepts every path; the other two still filter.
        print("WARNING: git not found; the repository criteria run without a repository",
              file=sys.stderr)
        return root
    git = ["git", "-C", work_tree, "-c", "core.autocrlf=false"]
    subprocess.run(git[:3] + ["init", "-q"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    return root


# --- the C floor and the command line ---------------------------------------

C_FLOOR_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "cfloor.c")


def build_c_floor(tmp):
    """Compiles cfloor.c into tmp; None when no C compiler is found."""
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None:
        return None
    program = os.path.join(tmp, "cfloor")
    done = subprocess.run([compiler, "-O2", "-o", program, C_FLOOR_SOURCE], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"WARNING: the C floor did not build:\n{done.stderr}", file=sys.stderr)
        return None
    return program


DEPTH_LOADS_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "depthloads.c")


def build_depth_loads(tmp):
    """Compiles depthloads.c into tmp; None when no C compiler is found."""
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None:
        return None
    program = os.path.join(tmp, "depthloads")
    done = subprocess.run([compiler, "-O2", "-o", program, DEPTH_LOADS_SOURCE], capture_output=True, text=True)
    if done.returncode != 0:
        print(f"WARNING: depthloads did not build:\n{done.stderr}", file=sys.stderr)
        return None
    return program


def depth_limit(program, sizes):
    """{size: ns per item} of the best prefetch scheme in C on records of the items' shape.

    Tree order and 4 KiB pages, as the module's items lie; the schemes that
    do the filter's whole work only (not the one-miss and chase probes).
    """
    out = subprocess.run([program, "--tree", "--4k", "--parsable"] + [str(n) for n in sizes],
                         capture_output=True, text=True, check=True).stdout
    best = {}
    for line in out.splitlines():
        _, _, scheme, size, ns = line.split("\t")
        if scheme not in ("one-miss", "chase"):
            best[int(size)] = min(best.get(int(size), float("inf")), float(ns) * 1e-9)
    return best


def c_floor(program, root, repeats):
    """(entries, deepest depth, median seconds of one walk) from the C walker."""
    out = subprocess.run([program, root, str(repeats)], capture_output=True, text=True, check=True).stdout
    entries, deepest, seconds = out.split()
    return int(entries), int(deepest), float(seconds)


def cli_commands(repo):
    """The command-line page and what it is compared with, each a process."""
    commands = {
        "module": [sys.executable, "-m", "chat.ask_codebase.tools.view_directory", repo, "--page-size", "100"],
        "git": ["git", "-C", repo, "ls-files", "-co", "--exclude-standard"],
    }
    fd = shutil.which("fdfind") or shutil.which("fd")
    if fd is not None:
        commands["fd"] = [fd, ".", repo]  # gitignore and hidden rules on, default threads
    return commands


def measure_processes(commands, repeats):
    """Median wall time of each command, run interleaved, output discarded."""
    samples = {label: [] for label in commands}
    order = list(commands)
    for label in order:  # warm the caches once
        subprocess.run(commands[label], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    for _ in range(repeats):
        for label in order:
            started = time.perf_counter()
            subprocess.run(commands[label], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            samples[label].append(time.perf_counter() - started)
        order.reverse()
    return {label: statistics.median(values) for label, values in samples.items()}


# --- measuring ------------------------------------------------------------

FLOOR = "floor"


def make_timer(stmt, names):
    """A timer for stmt with the names bound as locals of timeit's loop, so
    looking them up costs as little as it can."""
    setup = "; ".join(f"{name} = _g_{name}" for name in names) or "pass"
    return timeit.Timer(stmt, setup, globals={f"_g_{name}": value for name, value in names.items()})


class Case:
    """One timed statement, prepared for both implementations and the floor.

    `prepare(impl)` and `floor()` return (stmt, names).
    """

    def __init__(self, key, title, target, prepare, floor=None):
        self.key = key
        self.title = title
        self.target = target
        self.prepare = prepare
        self.floor = floor

    def timers(self):
        result = {label: make_timer(*self.prepare(impl)) for label, impl in IMPLS}
        if self.floor is not None:
            result[FLOOR] = make_timer(*self.floor())
        return result


def calibrate(timer, min_time):
    """Loops per measurement so that one measurement runs for min_time."""
    n = 1
    while True:
        elapsed = timer.timeit(n)
        if elapsed >= min_time:
            return n
        n = max(n + 1, int(n * min(10.0, 1.2 * min_time / max(elapsed, 1e-9))))


C_FLOOR = "C floor"


class CFloorTimer:
    """The C walker in timeit's shape: timeit(n) is the time of n walks, as
    the program measures them (its start-up left out)."""

    def __init__(self, program, root):
        self.program, self.root = program, root

    def timeit(self, number):
        return c_floor(self.program, self.root, number)[2] * number


def measure(case, repeats, min_time, extra=None):
    """Median seconds per call of each timer, runs interleaved.

    Each timer gets its own loop count: the floor can be a hundred times
    faster than the viewers, and a shared count would stretch their runs.
    extra: more timers ({label: object with timeit(number)}) to interleave.
    """
    timers = {**case.timers(), **(extra or {})}
    numbers = {label: calibrate(timer, min_time) for label, timer in timers.items()}
    samples = {label: [] for label in timers}
    order = list(timers)
    for _ in range(repeats):
        for label in order:
            samples[label].append(timers[label].timeit(numbers[label]) / numbers[label])
        order.reverse()
    return {label: statistics.median(values) for label, values in samples.items()}


def peak_memory(run):
    """Bytes allocated at the peak of run() above what was live before it."""
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        tracemalloc.reset_peak()
        result = run()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del result
    return peak - before


def max_rss_kib():
    """Peak RSS of this process so far, in KiB.

    On Linux a child started from a big parent inherits the parent's peak in
    ru_maxrss (exec records the peak of the address space it replaces, which
    fork copied), so there the peak of this process's own address space is
    read instead: VmHWM, what ru_maxrss reports for a process started fresh.
    """
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak // 1024 if sys.platform == "darwin" else peak  # bytes there, KiB on Linux


def rss_child(which, root):
    """In a fresh process: walk root and render the whole tree, then report
    the peak RSS before and after (KiB) as JSON on stdout."""
    before = max_rss_kib()
    if which == FLOOR:
        paths, _ = floors.walk(root)
        entries, _ = floors.prepared_items(root, paths)
        text = floors.render(entries)
    else:
        viewer = dict(IMPLS)[which].ListViewer(root)
        viewer.items
        text = viewer.visualize()
    after = max_rss_kib()
    del text
    print(json.dumps({"before": before, "after": after}))
    return 0


def e1_child(which, root):
    """In a fresh process: one first walk of root (gc off, as timeit has it),
    its seconds and the number of items as JSON on stdout."""
    viewer = dict(IMPLS)[which].ListViewer(root)
    gc.disable()
    started = time.perf_counter()
    items = viewer.items
    seconds = time.perf_counter() - started
    gc.enable()
    print(json.dumps({"seconds": seconds, "items": len(items)}))
    return 0


def fresh_walk(which, root):
    """Seconds of one first walk of root in a process of its own (e1_child)."""
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--e1-child", which, root],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout)["seconds"]


def e1_fresh(program, root, repeats):
    """Median seconds of one first walk in a fresh process: the module, the
    baseline and the C floor (one walk per process too), run interleaved so
    that their ratios are side by side."""
    runs = {"module": lambda: fresh_walk("module", root), "baseline": lambda: fresh_walk("baseline", root)}
    if program is not None:
        runs[C_FLOOR] = lambda: c_floor(program, root, 1)[2]
    samples = {label: [] for label in runs}
    order = list(runs)
    for label in order:  # warm the file system's caches once
        runs[label]()
    for _ in range(repeats):
        for label in order:
            samples[label].append(runs[label]())
        order.reverse()
    return {label: statistics.median(values) for label, values in samples.items()}


def peak_rss(which, root):
    done = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--rss-child", which, root],
        capture_output=True, text=True, check=True,
    )
    return json.loads(done.stdout)


# --- the cases ------------------------------------------------------------


def concrete_viewer(impl, root):
    """An instance of a concrete subclass, to call the base visualize on."""

    class Sub(impl.DirectoryViewer):
        def visualize(self, depth=None, page_size=None, page=0):
            return None

    return Sub(root)


class FloorData:
    """What a bare scandir walk of root keeps for the floors of the cached cases."""

    def __init__(self, root):
        self.root = root
        self.paths, self.max_depth = floors.walk(root)
        self.entries, self.depths = floors.prepared_items(root, self.paths)


class Fixture:
    """Viewers, criteria and floor inputs built once per implementation and tree."""

    def __init__(self, root, git_root):
        self.root = str(Path(root))
        self.git_root = str(Path(git_root))
        self.cached = {}
        self.criteria = {}
        for _, impl in IMPLS:
            viewer = impl.ListViewer(self.root)
            viewer.items  # walk now, so the cases see the cached list
            self.cached[impl] = viewer
            self.criteria[impl] = impl.mk_repo_file_criteria(self.git_root)
        items = self.cached[native].items
        self.page_k = len(items) // 200  # a 100-item page from the middle
        # the same for the depth-limited list, so that page holds 100 items too
        self.page_k3 = len(self.cached[native]._get_items_to_show(depth=3)) // 200
        # A path that passes all three repository tests, as a viewer passes it.
        accepted = native.ListViewer(self.git_root, self.criteria[native]).items
        if not accepted:
            raise SystemExit("no entry of the git tree passes the repository criteria")
        self.accepted_relpath = accepted[len(accepted) // 2].relative_to(Path(self.git_root))
        self.floor = FloorData(self.root)
        self.repo_tests = floors.repo_tests(git_file_of_interest_filter(self.git_root))


def main_cases(fx):
    def base_visualize(kwargs):
        def prepare(impl):
            stmt = "f(o, depth=1, page_size=2, page=0)" if kwargs else "f(o)"
            return stmt, {"f": impl.DirectoryViewer.visualize, "o": concrete_viewer(impl, fx.root)}

        return prepare

    def on_cached(stmt):
        return lambda impl: (stmt, {"o": fx.cached[impl], "k": fx.page_k, "k3": fx.page_k3})

    def first_walk(with_criteria):
        def prepare(impl):
            if with_criteria:
                return "V(r, c).items", {"V": impl.ListViewer, "r": fx.git_root, "c": fx.criteria[impl]}
            return "V(r).items", {"V": impl.ListViewer, "r": fx.root}

        return prepare

    fl = fx.floor
    on_kept = lambda stmt: lambda: (stmt, {  # noqa: E731
        "sel": floors.select, "render": floors.render, "e": fl.entries, "d": fl.depths,
        "k": fx.page_k, "k3": fx.page_k3,
    })
    not_hidden, of_interest, source_code = fx.repo_tests
    return [
        Case("a1", "base visualize(), no arguments", 0.6, base_visualize(False)),
        Case("a2", "base visualize(), three keywords", 0.6, base_visualize(True)),
        Case("b1", "items, cached", 0.8, on_cached("o.items")),
        Case("b2", "max_depth, cached", 0.8, on_cached("o.max_depth")),
        Case("c", "_get_items_to_show(depth=3, page_size=100, page=k)", 0.05,
             on_cached("o._get_items_to_show(depth=3, page_size=100, page=k3)"),
             on_kept("sel(e, d, 3, 100, k3)")),
        Case("d1", "visualize(), whole cached tree", 0.45, on_cached("o.visualize()"),
             on_kept("render(e)")),
        Case("d2", "visualize(page_size=100, page=k)", 0.6,
             on_cached("o.visualize(page_size=100, page=k)"),
             on_kept("render(e[k * 100 : (k + 1) * 100])")),
        Case("d3", "visualize(depth=3, page_size=100, page=k)", 0.1,
             on_cached("o.visualize(depth=3, page_size=100, page=k3)"),
             on_kept("render(sel(e, d, 3, 100, k3))")),
        Case("e1", "first walk (items), no criteria", 0.35, first_walk(False),
             lambda: ("w(r)", {"w": floors.walk, "r": fx.root})),
        Case("e2", "first walk (items), repository criteria", 0.6, first_walk(True),
             lambda: ("w(r, t)", {"w": floors.walk, "r": fx.git_root, "t": fx.repo_tests})),
        Case("f", "criteria(path) passing all three tests", 0.8,
             lambda impl: ("c(p)", {"c": fx.criteria[impl], "p": fx.accepted_relpath}),
             lambda: ("n(s) and g(s) and c(s)", {
                 "n": not_hidden, "g": of_interest, "c": source_code, "s": str(fx.accepted_relpath)})),
    ]


def scaling_cases(root):
    """Cases c, d1 and e1 on one tree, for the time-per-item table."""
    root = str(Path(root))
    cached = {}
    for _, impl in IMPLS:
        cached[impl] = impl.ListViewer(root)
        cached[impl].items
    fl = FloorData(root)
    on_cached = lambda stmt: lambda impl: (stmt, {"o": cached[impl]})  # noqa: E731
    on_kept = lambda stmt: lambda: (stmt, {  # noqa: E731
        "sel": floors.select, "render": floors.render, "e": fl.entries, "d": fl.depths})
    return [
        Case("c", "_get_items_to_show(depth=3, page_size=100, page=1)", None,
             on_cached("o._get_items_to_show(depth=3, page_size=100, page=1)"),
             on_kept("sel(e, d, 3, 100, 1)")),
        Case("d1", "visualize()", None, on_cached("o.visualize()"), on_kept("render(e)")),
        Case("e1", "first walk, no criteria", None,
             lambda impl: ("V(r).items", {"V": impl.ListViewer, "r": root}),
             lambda: ("w(r)", {"w": floors.walk, "r": root})),
    ]


def check_same_results(fx):
    """The comparison means something only if all compute the same thing."""
    problems = []
    v_mod, v_base = fx.cached[native], fx.cached[baseline]
    if v_mod.items != v_base.items:
        problems.append("items differ")
    if v_mod.max_depth != v_base.max_depth:
        problems.append("max_depth differs")
    views = ({}, {"depth": 3, "page_size": 100, "page": fx.page_k3}, {"page_size": 100, "page": fx.page_k})
    for kwargs in views:
        if v_mod._get_items_to_show(**kwargs) != v_base._get_items_to_show(**kwargs):
            problems.append(f"_get_items_to_show({kwargs}) differs")
        if v_mod.visualize(**kwargs) != v_base.visualize(**kwargs):
            problems.append(f"visualize({kwargs}) differs")
    walked = [
        impl.ListViewer(fx.git_root, fx.criteria[impl]).items for impl in (native, baseline)
    ]
    if walked[0] != walked[1]:
        problems.append("items with the repository criteria differ")
    return problems + check_floors(fx, walked[0])


def check_floors(fx, repo_items):
    """A floor that skipped part of the work would flatter the module."""
    problems = []
    fl, viewer = fx.floor, fx.cached[native]
    texts = lambda paths: [str(p) for p in paths]  # noqa: E731
    if (fl.paths, fl.max_depth) != (texts(viewer.items), viewer.max_depth):
        problems.append("floor and module disagree: walk without criteria")
    if floors.walk(fx.git_root, fx.repo_tests)[0] != texts(repo_items):
        problems.append("floor and module disagree: walk with the repository criteria")
    page = floors.select(fl.entries, fl.depths, 3, 100, fx.page_k3)
    if [full for full, _ in page] != texts(viewer._get_items_to_show(depth=3, page_size=100, page=fx.page_k3)):
        problems.append("floor and module disagree: depth filter and page")
    k = fx.page_k
    for floor_text, kwargs in (
        (floors.render(fl.entries), {}),
        (floors.render(fl.entries[k * 100 : (k + 1) * 100]), {"page_size": 100, "page": k}),
        (floors.render(page), {"depth": 3, "page_size": 100, "page": fx.page_k3}),
    ):
        if floor_text != viewer.visualize(**kwargs):
            problems.append(f"floor and module disagree: visualize({kwargs})")
    s = str(fx.accepted_relpath)
    if not all(test(s) for test in fx.repo_tests):
        problems.append("floor and module disagree: the accepted path")
    return problems


# --- one version's worker (benchmarks/run_versions.py) ---------------------

E1_FRESH = "e1-fresh"


def worker(stream_in, stream_out):
    """Takes the driver's requests, one JSON object a line, and answers each with one.

    setup {root, git_root, rows, min_time}: the fixture on those trees, the results
    compared (answer: the problems and the versions); calibrate: the loop count of each
    timer; sample {row, turn}: one repeat of the row, module and baseline in an order
    that turns with `turn` (answer: the seconds per call of each). A row is a key of
    main_cases or e1-fresh, the first walk in a fresh process. Anything the cases print
    goes to stderr, so that stdout carries the answers only.
    """
    sys.stdout = sys.stderr
    fx = cases = numbers = None
    for line in stream_in:
        request = json.loads(line)
        op = request["op"]
        if op == "setup":
            fx = Fixture(request["root"], request["git_root"])
            cases = {case.key: case for case in main_cases(fx) if case.key in request["rows"]}
            min_time = request["min_time"]
            answer = {"problems": check_same_results(fx), "python": platform.python_version(),
                      "module": native.__file__}
        elif op == "calibrate":
            timers = {key: case.timers() for key, case in cases.items()}
            for labels in timers.values():
                labels.pop(FLOOR, None)
            numbers = {key: {label: calibrate(timer, min_time) for label, timer in labels.items()}
                       for key, labels in timers.items()}
            answer = {"numbers": numbers}
        elif op == "sample":
            order = [label for label, _ in IMPLS]
            if request["turn"] % 2:
                order.reverse()
            answer = {}
            for label in order:
                if request["row"] == E1_FRESH:
                    answer[label] = fresh_walk(label, fx.root)
                else:
                    number = numbers[request["row"]][label]
                    answer[label] = timers[request["row"]][label].timeit(number) / number
        else:
            return 0
        stream_out.write(json.dumps(answer) + "\n")
        stream_out.flush()
    return 0


# --- report ---------------------------------------------------------------


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_bytes(count):
    return f"{count / 1024:,.0f} KiB" if count >= 1024 else f"{count} B"


def fmt_kib(kib):
    return f"{kib / 1024:,.1f} MiB"


def row(cells, widths):
    return "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"


def print_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    print(row(header, widths))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(row(r, widths))


def ratio_cells(mod, base, target):
    ratio = round(mod / base, 2)  # judged as printed: the last digit is noise anyway
    if target is None:
        return [f"{ratio:.2f}", "-", "-"]
    return [f"{ratio:.2f}", f"≤ {target:.2f}", "yes" if ratio <= target else "NO"]


def over_floor(mod, floor):
    return "-" if not floor else f"x{mod / floor:.1f}"


def machine_line():
    model = platform.processor() or platform.machine()
    try:
        info = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
        for line in info.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return f"{model}, {os.cpu_count()} logical CPUs; Python {platform.python_version()}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small trees and few repeats")
    parser.add_argument("--seed", type=int, default=20240601, help="seed of the generated trees")
    parser.add_argument("--scale-sizes", type=lambda text: [int(n) for n in text.split(",")],
                        help="comma-separated tree sizes of the time-per-item table")
    parser.add_argument("--only", type=lambda text: set(text.split(",")),
                        help="comma-separated row ids to run (for example c,d3,f,e1-mem,g); default all")
    parser.add_argument("--rss-child", nargs=2, metavar=("WHICH", "ROOT"), help=argparse.SUPPRESS)
    parser.add_argument("--e1-child", nargs=2, metavar=("WHICH", "ROOT"), help=argparse.SUPPRESS)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.worker:
        return worker(sys.stdin, sys.__stdout__)
    if args.rss_child:
        return rss_child(*args.rss_child)
    if args.e1_child:
        return e1_child(*args.e1_child)

    if args.quick:
        size, scale_sizes, cli_size = 2_000, (250, 1_000, 2_000), 2_000
        micro_repeats, heavy_repeats, min_time = 3, 3, 0.002
    else:
        size, scale_sizes, cli_size = 50_000, (1_000, 10_000, 100_000, 1_000_000), 40_000
        micro_repeats, heavy_repeats, min_time = 15, 11, 0.2
    if args.scale_sizes:
        scale_sizes = tuple(args.scale_sizes)
    wanted = lambda key: args.only is None or key in args.only  # noqa: E731
    if not wanted("g"):
        scale_sizes = ()
    # A call on a million entries takes seconds: a few repeats are enough there.
    repeats_at = lambda n: heavy_repeats if n <= 100_000 else min(heavy_repeats, 3)  # noqa: E731

    started = time.perf_counter()
    tmp = tempfile.mkdtemp(prefix="dv-bench-")
    try:
        say = lambda text: print(text, file=sys.stderr, flush=True)  # noqa: E731
        say(f"generating trees in {tmp} ...")
        root = os.path.join(tmp, f"plain_{size}")
        make_tree(root, size, args.seed)
        git_root = make_git_tree(os.path.join(tmp, "repo"), size, args.seed + 1)

        fx = Fixture(root, git_root)
        problems = check_same_results(fx)

        c_floors = {}
        fresh = floor_program = None
        if wanted("e1"):
            floor_program = build_c_floor(tmp)
            if floor_program is not None:
                entries, deepest, _ = c_floor(floor_program, fx.root, 1)
                if (entries, deepest) != (len(fx.cached[native].items), fx.cached[native].max_depth):
                    problems.append("floor and module disagree: the C walk")
            say("timing e1 in fresh processes, interleaved with the C floor")
            fresh = e1_fresh(floor_program, fx.root, heavy_repeats)

        cli = None
        if wanted("h") and shutil.which("git") is not None:
            say(f"timing h: one command-line page of a {cli_size:,}-entry git repository")
            cli_repo = os.path.dirname(make_git_tree(os.path.join(tmp, "cli"), cli_size, args.seed + 3))
            cli = measure_processes(cli_commands(cli_repo), heavy_repeats)

        results = []
        for case in filter(lambda case: wanted(case.key), main_cases(fx)):
            say(f"timing {case.key}: {case.title}")
            heavy = case.key in ("c", "d1", "d3", "e1", "e2")
            # e1's C floor is timed among the module's and the baseline's samples, not once before them.
            extra = {C_FLOOR: CFloorTimer(floor_program, fx.root)} if case.key == "e1" and floor_program else {}
            times = measure(case, heavy_repeats if heavy else micro_repeats, min_time, extra)
            if C_FLOOR in times:
                c_floors["e1"] = times.pop(C_FLOOR)
            results.append((case, times))

        memory = []
        say("measuring peak memory")
        for key, title, target, run_for, floor_run in (
            ("e1-mem", "peak memory, first walk, no criteria", 1.0,
             lambda impl: lambda: impl.ListViewer(fx.root).items,
             lambda: floors.walk(fx.root)),
            ("e2-mem", "peak memory, first walk, repository criteria", 1.0,
             lambda impl: lambda: impl.ListViewer(fx.git_root, fx.criteria[impl]).items,
             lambda: floors.walk(fx.git_root, fx.repo_tests)),
            ("d1-mem", "peak memory, visualize(), whole cached tree", None,
             lambda impl: fx.cached[impl].visualize,
             lambda: floors.render(fx.floor.entries)),
        ):
            if not wanted(key):
                continue
            peaks = {label: peak_memory(run_for(impl)) for label, impl in IMPLS}
            peaks[FLOOR] = peak_memory(floor_run)
            memory.append((key, title, target, peaks))

        scaling = []
        rss = []
        c_limit = {}
        if scale_sizes:
            program = build_depth_loads(tmp)
            if program is not None:
                say("timing the C limit of g-c")
                c_limit = depth_limit(program, scale_sizes)
        for n in scale_sizes:
            scale_root = os.path.join(tmp, f"scale_{n}")
            say(f"generating a tree of {n:,} entries")
            make_tree(scale_root, n, args.seed + 2)
            for case in scaling_cases(scale_root):
                say(f"timing {case.key} at {n:,} items")
                # Per-item times at the small sizes need several calls per sample.
                scaling.append((case.key, n, measure(case, repeats_at(n), min_time)))
            say(f"peak RSS at {n:,} items")
            rss.append((n, {label: peak_rss(label, scale_root) for label in ("module", "baseline", FLOOR)}))
            shutil.rmtree(scale_root, ignore_errors=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"Machine: {machine_line()}")
    print(f"Module: {native.__file__}")
    print(f"Trees: {size:,} entries (seed {args.seed}); medians of "
          f"{micro_repeats} (micro) / {heavy_repeats} (tree) interleaved repeats")
    if problems:
        for problem in problems:
            print(f"WARNING: {problem if 'disagree' in problem else 'module and baseline disagree: ' + problem}")
    else:
        print("Results of module, baseline and floors are identical on the trees.")
    print()
    header = ["id", "case", "module", "baseline", "floor", "C floor", "ratio", "target", "met",
              "module / floor", "module / C floor"]
    rows = []
    for case, times in results:
        mod, base, floor = times["module"], times["baseline"], times.get(FLOOR)
        cf = c_floors.get(case.key)
        rows.append([case.key, case.title, fmt_time(mod), fmt_time(base), fmt_time(floor) if floor else "-",
                     fmt_time(cf) if cf else "-"]
                    + ratio_cells(mod, base, case.target) + [over_floor(mod, floor), over_floor(mod, cf)])
    if fresh is not None:
        mod, base, cf = fresh["module"], fresh["baseline"], fresh.get(C_FLOOR)
        rows.append(["e1-fresh", "first walk in a fresh process, no criteria", fmt_time(mod), fmt_time(base), "-",
                     fmt_time(cf) if cf else "-"]
                    + ratio_cells(mod, base, None) + ["-", over_floor(mod, cf)])
    for key, title, target, peaks in memory:
        mod, base, floor = peaks["module"], peaks["baseline"], peaks[FLOOR]
        rows.append([key, title, fmt_bytes(mod), fmt_bytes(base), fmt_bytes(floor), "-"]
                    + ratio_cells(mod, base, target) + [over_floor(mod, floor), "-"])
    print_table(header, rows)

    if cli is not None:
        print()
        print(f"One command-line page (view-directory REPO --page-size 100) of a {cli_size:,}-entry git "
              "repository, against git ls-files -co --exclude-standard and fd, each a process")
        print()
        header = ["id", "module", "git ls-files", "fd", "module / git", "target", "module / fd", "target"]
        fd = cli.get("fd")
        print_table(header, [[
            "h", fmt_time(cli["module"]), fmt_time(cli["git"]), fmt_time(fd) if fd else "-",
            f"x{cli['module'] / cli['git']:.1f}", "≤ x3.5",
            f"x{cli['module'] / fd:.1f}" if fd else "-", "≤ x2.0" if fd else "-",
        ]])

    if scale_sizes:
        print()
        print("Time per item (growth: per-item time at the largest size / at the smallest)")
        print()
        header = ["id", "items", "module / item", "baseline / item", "floor / item", "C limit / item", "ratio"]
        rows = []
        first = {}
        limit_of = lambda key, n: c_limit.get(n) if key == "c" else None  # noqa: E731
        for key, n, times in scaling:
            per = {label: times[label] / n for label in times}
            first.setdefault(key, per)
            limit = limit_of(key, n)
            rows.append([f"g-{key}", f"{n:,}", fmt_time(per["module"]), fmt_time(per["baseline"]),
                         fmt_time(per[FLOOR]), fmt_time(limit) if limit else "-",
                         f"{per['module'] / per['baseline']:.2f}"])
        last_n = scale_sizes[-1]
        for key, n, times in scaling:
            if n == last_n:
                growth = {label: times[label] / n / first[key][label] for label in times}
                limit, limit_first = limit_of(key, n), limit_of(key, scale_sizes[0])
                rows.append([f"g-{key}", "growth", f"x{growth['module']:.2f}", f"x{growth['baseline']:.2f}",
                             f"x{growth[FLOOR]:.2f}", f"x{limit / limit_first:.2f}" if limit and limit_first else "-",
                             "-"])
        print_table(header, rows)

        print()
        print("Peak RSS of a fresh process that walks a tree and renders it whole "
              "(in brackets: the growth over the process's peak before the walk)")
        print()
        header = ["id", "items", "module", "baseline", "floor", "ratio of growth"]
        rows = []
        for n, peaks in rss:
            growth = {label: peak["after"] - peak["before"] for label, peak in peaks.items()}
            rows.append(["rss", f"{n:,}"]
                        + [f"{fmt_kib(peaks[label]['after'])} (+{fmt_kib(growth[label])})"
                           for label in ("module", "baseline", FLOOR)]
                        + [f"{growth['module'] / growth['baseline']:.2f}" if growth["baseline"] > 0 else "-"])
        print_table(header, rows)
    print()
    print(f"Total time: {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
