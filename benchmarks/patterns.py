"""Times the --include / --exclude matcher (chat.ask_codebase.tools.listing.patterns)
against the translation to one regular expression per pattern that it replaced
(tests/glob_oracle.py), on patterns that make a backtracking matcher blow up and on
everyday patterns over many paths. Run from the repository root with the package
installed:

    python benchmarks/patterns.py            # the old matcher gets 10 s a case
    python benchmarks/patterns.py --quick    # 2 s a case, 5,000 paths

The old matcher runs each pathological case in a child process, stopped after its
time limit ("> N s").
"""

import argparse
import multiprocessing
import random
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from glob_oracle import old_matcher  # noqa: E402

from chat.ask_codebase.tools.listing.patterns import PathPatterns  # noqa: E402

PATHOLOGICAL = [
    *[("*a" * k + "b", "a" * 60) for k in (6, 7, 8, 9)],
    ("*a" * 40 + "b", "a" * 1000),
    *[("**/" * k + "b", "/".join(["a"] * 40)) for k in (4, 6, 8, 10)],
    ("**/a/" * 30 + "b", "/".join(["a"] * 2000)),
]


def _old_once(pattern, path, out):
    start = time.perf_counter()
    old_matcher([pattern])(path)
    out.put(time.perf_counter() - start)


def old_seconds(pattern, path, limit):
    out = multiprocessing.Queue()
    child = multiprocessing.Process(target=_old_once, args=(pattern, path, out))
    child.start()
    child.join(limit)
    if child.is_alive():
        child.kill()
        child.join()
        return None
    return out.get()


def new_seconds(pattern, path):
    matcher = PathPatterns([pattern])
    start = time.perf_counter()
    matcher(path)
    return time.perf_counter() - start


def paths_of(n):
    rng = random.Random(1)
    names = ["src", "lib", "tests", "pkg", "util", "core", "gen"]
    paths = []
    for i in range(n):
        head = "/".join(rng.choice(names) for _ in range(rng.randint(0, 6)))
        name = f"f{i}" + rng.choice([".py", ".c", ".md", ".txt"])
        paths.append(f"{head}/{name}" if head else name)
    return paths


EVERYDAY = [["**/*.py"], ["src/**"], ["*.md"], ["**/gen", "**/tests/**/*.c", "docs"],
            ["src/*/[a-f]*.py", "lib/**/f1?.c"]]


def per_path(make, patterns, paths):
    best = float("inf")
    for _ in range(3):
        matcher = make(patterns)  # a fresh one: the answers for directories are kept
        start = time.perf_counter()
        for path in paths:
            matcher(path)
        best = min(best, time.perf_counter() - start)
    return best / len(paths)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    limit = 2.0 if args.quick else 10.0
    print("| pattern | path | old | new |")
    print("|---|---|---|---|")
    for pattern, path in PATHOLOGICAL:
        old = old_seconds(pattern, path, limit)
        new = new_seconds(pattern, path)
        shown_path = (f"{len(path)} chars" if "/" not in path
                      else f"{path.count('/') + 1} components")
        old_text = f"> {limit:g} s" if old is None else f"{old * 1e3:.3f} ms"
        print(f"| `{pattern[:24]}{'...' if len(pattern) > 24 else ''}` ({len(pattern)} chars) "
              f"| {shown_path} | {old_text} | {new * 1e3:.3f} ms |")
    paths = paths_of(5000 if args.quick else 50000)
    print()
    print(f"| patterns | old µs/path | new µs/path | ({len(paths)} paths)")
    print("|---|---|---|")
    for patterns in EVERYDAY:
        old = per_path(old_matcher, patterns, paths)
        new = per_path(PathPatterns, patterns, paths)
        print(f"| {' '.join(patterns)} | {old * 1e6:.2f} | {new * 1e6:.2f} |")


if __name__ == "__main__":
    main()
