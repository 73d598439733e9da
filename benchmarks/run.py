"""Time the native directory viewer against its pure-Python rendition.

Usage (from the repository root, with the package installed):

    python benchmarks/run.py            # full run: 50,000-entry trees, a few minutes
    python benchmarks/run.py --quick    # small trees, few repeats: seconds

The script builds seeded random source trees in a temporary folder (one of
them a git work tree, for the repository criteria), checks that the module
and `benchmarks/baseline.py` give identical results on them, and then prints
the median time of each case for both, their ratio (module / baseline), the
target ratio and whether it is met. A second table shows the time per item
at three tree sizes, so a cost that grows faster than the tree shows up.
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
import os
import platform
import random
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


# --- measuring ------------------------------------------------------------


class Case:
    """One timed statement, prepared for both implementations.

    `prepare(impl)` returns (stmt, names): the statement is timed with the
    names bound as locals of timeit's loop, so looking them up costs as
    little as it can.
    """

    def __init__(self, key, title, target, prepare):
        self.key = key
        self.title = title
        self.target = target
        self.prepare = prepare

    def timers(self):
        result = {}
        for label, impl in IMPLS:
            stmt, names = self.prepare(impl)
            setup = "; ".join(f"{name} = _g_{name}" for name in names) or "pass"
            result[label] = timeit.Timer(
                stmt, setup, globals={f"_g_{name}": value for name, value in names.items()}
            )
        return result


def calibrate(timers, min_time):
    """Loops per measurement so that the faster side runs for min_time."""
    number = 1
    for timer in timers.values():
        n = 1
        while True:
            elapsed = timer.timeit(n)
            if elapsed >= min_time:
                break
            n = max(n + 1, int(n * min(10.0, 1.2 * min_time / max(elapsed, 1e-9))))
        number = max(number, n)
    return number


def measure(case, repeats, min_time):
    """Median seconds per call for each implementation, runs interleaved."""
    timers = case.timers()
    number = calibrate(timers, min_time)
    samples = {label: [] for label, _ in IMPLS}
    order = [label for label, _ in IMPLS]
    for _ in range(repeats):
        for label in order:
            samples[label].append(timers[label].timeit(number) / number)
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


# --- the cases ------------------------------------------------------------


def concrete_viewer(impl, root):
    """An instance of a concrete subclass, to call the base visualize on."""

    class Sub(impl.DirectoryViewer):
        def visualize(self, depth=None, page_size=None, page=0):
            return None

    return Sub(root)


class Fixture:
    """Viewers and criteria built once per implementation and tree."""

    def __init__(self, root, git_root):
        self.root = root
        self.git_root = git_root
        self.cached = {}
        self.criteria = {}
        for _, impl in IMPLS:
            viewer = impl.ListViewer(root)
            viewer.items  # walk now, so the cases see the cached list
            self.cached[impl] = viewer
            self.criteria[impl] = impl.mk_repo_file_criteria(git_root)
        items = self.cached[native].items
        self.page_k = len(items) // 200  # a 100-item page from the middle
        # A path that passes all three repository tests, as a viewer passes it.
        accepted = native.ListViewer(git_root, self.criteria[native]).items
        if not accepted:
            raise SystemExit("no entry of the git tree passes the repository criteria")
        self.accepted_relpath = accepted[len(accepted) // 2].relative_to(Path(git_root))


def main_cases(fx):
    def base_visualize(kwargs):
        def prepare(impl):
            stmt = "f(o, depth=1, page_size=2, page=0)" if kwargs else "f(o)"
            return stmt, {"f": impl.DirectoryViewer.visualize, "o": concrete_viewer(impl, fx.root)}

        return prepare

    def on_cached(stmt):
        return lambda impl: (stmt, {"o": fx.cached[impl], "k": fx.page_k})

    def first_walk(with_criteria):
        def prepare(impl):
            if with_criteria:
                return "V(r, c).items", {"V": impl.ListViewer, "r": fx.git_root, "c": fx.criteria[impl]}
            return "V(r).items", {"V": impl.ListViewer, "r": fx.root}

        return prepare

    return [
        Case("a1", "base visualize(), no arguments", 0.6, base_visualize(False)),
        Case("a2", "base visualize(), three keywords", 0.6, base_visualize(True)),
        Case("b1", "items, cached", 0.8, on_cached("o.items")),
        Case("b2", "max_depth, cached", 0.8, on_cached("o.max_depth")),
        Case("c", "_get_items_to_show(depth=3, page_size=100, page=1)", 0.9,
             on_cached("o._get_items_to_show(depth=3, page_size=100, page=1)")),
        Case("d1", "visualize(), whole cached tree", 0.9, on_cached("o.visualize()")),
        Case("d2", "visualize(page_size=100, page=k)", 0.9,
             on_cached("o.visualize(page_size=100, page=k)")),
        Case("e1", "first walk (items), no criteria", 1.0, first_walk(False)),
        Case("e2", "first walk (items), repository criteria", 1.0, first_walk(True)),
        Case("f", "criteria(path) passing all three tests", 0.8,
             lambda impl: ("c(p)", {"c": fx.criteria[impl], "p": fx.accepted_relpath})),
    ]


def scaling_cases(root):
    """Cases c, d1 and e1 on one tree, for the time-per-item table."""
    cached = {}
    for _, impl in IMPLS:
        cached[impl] = impl.ListViewer(root)
        cached[impl].items
    on_cached = lambda stmt: lambda impl: (stmt, {"o": cached[impl]})  # noqa: E731
    return [
        Case("c", "_get_items_to_show(depth=3, page_size=100, page=1)", None,
             on_cached("o._get_items_to_show(depth=3, page_size=100, page=1)")),
        Case("d1", "visualize()", None, on_cached("o.visualize()")),
        Case("e1", "first walk, no criteria", None,
             lambda impl: ("V(r).items", {"V": impl.ListViewer, "r": root})),
    ]


def check_same_results(fx):
    """The comparison means something only if both compute the same thing."""
    problems = []
    v_mod, v_base = fx.cached[native], fx.cached[baseline]
    if v_mod.items != v_base.items:
        problems.append("items differ")
    if v_mod.max_depth != v_base.max_depth:
        problems.append("max_depth differs")
    for kwargs in ({}, {"depth": 3, "page_size": 100, "page": 1}, {"page_size": 100, "page": fx.page_k}):
        if v_mod._get_items_to_show(**kwargs) != v_base._get_items_to_show(**kwargs):
            problems.append(f"_get_items_to_show({kwargs}) differs")
        if v_mod.visualize(**kwargs) != v_base.visualize(**kwargs):
            problems.append(f"visualize({kwargs}) differs")
    walked = [
        impl.ListViewer(fx.git_root, fx.criteria[impl]).items for impl in (native, baseline)
    ]
    if walked[0] != walked[1]:
        problems.append("items with the repository criteria differ")
    return problems


# --- report ---------------------------------------------------------------


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def fmt_bytes(count):
    return f"{count / 1024:,.0f} KiB" if count >= 1024 else f"{count} B"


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
    args = parser.parse_args(argv)

    if args.quick:
        size, scale_sizes = 2_000, (250, 1_000, 2_000)
        micro_repeats, heavy_repeats, min_time = 3, 3, 0.002
    else:
        size, scale_sizes = 50_000, (1_000, 10_000, 100_000)
        micro_repeats, heavy_repeats, min_time = 15, 11, 0.2

    started = time.perf_counter()
    tmp = tempfile.mkdtemp(prefix="dv-bench-")
    try:
        say = lambda text: print(text, file=sys.stderr, flush=True)  # noqa: E731
        say(f"generating trees in {tmp} ...")
        root = os.path.join(tmp, f"plain_{size}")
        make_tree(root, size, args.seed)
        git_root = make_git_tree(os.path.join(tmp, "repo"), size, args.seed + 1)
        scale_roots = {}
        for n in scale_sizes:
            scale_roots[n] = os.path.join(tmp, f"scale_{n}")
            make_tree(scale_roots[n], n, args.seed + 2)

        fx = Fixture(root, git_root)
        problems = check_same_results(fx)

        results = []
        for case in main_cases(fx):
            say(f"timing {case.key}: {case.title}")
            heavy = case.key in ("c", "d1", "e1", "e2")
            results.append((case, measure(case, heavy_repeats if heavy else micro_repeats, min_time)))

        scaling = []
        for n in scale_sizes:
            for case in scaling_cases(scale_roots[n]):
                say(f"timing {case.key} at {n:,} items")
                # Per-item times at the small sizes need several calls per sample.
                scaling.append((case, n, measure(case, heavy_repeats, min_time)))

        memory = []
        say("measuring peak memory")
        for key, title, target, run_for in (
            ("e1-mem", "peak memory, first walk, no criteria", 1.05,
             lambda impl: lambda: impl.ListViewer(fx.root).items),
            ("e2-mem", "peak memory, first walk, repository criteria", 1.05,
             lambda impl: lambda: impl.ListViewer(fx.git_root, fx.criteria[impl]).items),
            ("d1-mem", "peak memory, visualize(), whole cached tree", None,
             lambda impl: fx.cached[impl].visualize),
        ):
            peaks = {label: peak_memory(run_for(impl)) for label, impl in IMPLS}
            memory.append((key, title, target, peaks))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"Machine: {machine_line()}")
    print(f"Module: {native.__file__}")
    print(f"Trees: {size:,} entries (seed {args.seed}); medians of "
          f"{micro_repeats} (micro) / {heavy_repeats} (tree) interleaved repeats")
    if problems:
        for problem in problems:
            print(f"WARNING: module and baseline disagree: {problem}")
    else:
        print("Results of module and baseline are identical on the trees.")
    print()
    header = ["id", "case", "module", "baseline", "ratio", "target", "met"]
    rows = []
    for case, times in results:
        mod, base = times["module"], times["baseline"]
        rows.append([case.key, case.title, fmt_time(mod), fmt_time(base)] + ratio_cells(mod, base, case.target))
    for key, title, target, peaks in memory:
        mod, base = peaks["module"], peaks["baseline"]
        rows.append([key, title, fmt_bytes(mod), fmt_bytes(base)] + ratio_cells(mod, base, target))
    print_table(header, rows)

    print()
    print("Time per item (growth: per-item time at the largest size / at the smallest)")
    print()
    header = ["id", "items", "module / item", "baseline / item", "ratio"]
    rows = []
    first = {}
    for case, n, times in scaling:
        per_mod, per_base = times["module"] / n, times["baseline"] / n
        first.setdefault(case.key, (per_mod, per_base))
        rows.append([f"g-{case.key}", f"{n:,}", fmt_time(per_mod), fmt_time(per_base), f"{per_mod / per_base:.2f}"])
    last_n = scale_sizes[-1]
    for case, n, times in scaling:
        if n == last_n:
            growth_mod = times["module"] / n / first[case.key][0]
            growth_base = times["baseline"] / n / first[case.key][1]
            rows.append([f"g-{case.key}", "growth", f"x{growth_mod:.2f}", f"x{growth_base:.2f}", "-"])
    print_table(header, rows)
    print()
    print(f"Total time: {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
