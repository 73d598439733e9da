"""Figures of view-directory-mcp on a generated repository, through the SDK's client over stdio.

    python benchmarks/mcp_server.py            # about 40,000 files
    python benchmarks/mcp_server.py --quick    # about 2,000 files, a few seconds

Rows: the first page (git, the walk, the directory times and one page), a later
page from the kept listing, a page after one file changed (the check finds it,
the tree is walked again), the same page from the command line (the whole
view-directory process, started fresh each time) and the ratios of the two, and,
in this process, the freshness check alone
against one walk of the same listing, with the times of every directory read
(--no-watch) and with the directories watched by inotify (the default); last,
what a kept listing costs in memory per entry. Times through the client are end to end: the request written to the
server's stdin until its answer is read back.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import anyio
from mcp import Client
from mcp.client.stdio import StdioServerParameters

from chat.ask_codebase.tools.kept_listings import (
    CLOCK_LAG_NS,
    KeptListings,
    Listing,
    _git_files,
    parse_options,
    take_snapshot,
)

EXTENSIONS = [".py", ".py", ".c", ".h", ".md", ".txt"]
PAGE_SIZE = 100


def make_repo(root: Path, files: int, seed: int) -> None:
    """files files in about files/20 directories, two to five levels deep, all committed."""
    rng = random.Random(seed)
    directories = [Path(".")]
    while len(directories) < max(1, files // 20):
        parent = rng.choice(directories)
        if len(parent.parts) < 5:
            directories.append(parent / f"pkg{len(directories)}")
    for directory in directories:
        (root / directory).mkdir(parents=True, exist_ok=True)
    for k in range(files):
        directory = directories[k % len(directories)]
        (root / directory / f"mod{k}{rng.choice(EXTENSIONS)}").write_text("")
    env = git_env(root)
    for args in (["init", "-q"], ["add", "-A"],
                 ["-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-qm", "x"]):
        subprocess.run(["git", "-C", str(root), *args], env=env, check=True, capture_output=True)


def git_env(root: Path) -> dict:
    env = dict(os.environ)
    env.update(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1",
               GIT_CEILING_DIRECTORIES=str(root.parent))
    return env


def settle() -> None:
    time.sleep(3 * CLOCK_LAG_NS / 1e9)  # the tree's times fall before the next walk's start


async def through_client(root: Path, repeats: int):
    params = StdioServerParameters(command=sys.executable,
                                   args=["-m", "chat.ask_codebase.tools.view_directory_mcp",
                                         str(root)], env=git_env(root))
    async with Client(params) as client:
        async def timed(arguments):
            start = time.perf_counter()
            result = await client.call_tool("view_directory", arguments)
            elapsed = time.perf_counter() - start
            assert not result.is_error, result.content[0].text
            return elapsed, result

        first, result = await timed({"page_size": PAGE_SIZE})
        assert result.meta["view-directory"]["walked"]
        pages = result.structured_content["pages"]
        later = []
        for k in range(repeats):
            elapsed, result = await timed({"page_size": PAGE_SIZE, "page": 2 + k % (pages - 1)})
            assert not result.meta["view-directory"]["walked"]
            later.append(elapsed)
        budgeted = []
        _, result = await timed({"max_tokens": 2000})
        budget_pages = result.structured_content["pages"]
        for k in range(repeats):
            elapsed, result = await timed({"max_tokens": 2000, "page": 1 + k % budget_pages})
            assert not result.meta["view-directory"]["walked"]
            budgeted.append(elapsed)
        changed = []
        for k in range(3):
            (root / f"changed{k}.py").write_text("")
            settle()
            elapsed, result = await timed({"page_size": PAGE_SIZE, "page": pages // 2})
            assert result.meta["view-directory"]["walked"]
            changed.append(elapsed)
        return (first, statistics.median(later), statistics.median(budgeted),
                statistics.median(changed), pages)


def command_line(root: Path, runs: int) -> float:
    """The median time of `view-directory ROOT --page-size 100`, each run a process of its own."""
    argv = [sys.executable, "-m", "chat.ask_codebase.tools.view_directory", str(root),
            "--page-size", str(PAGE_SIZE)]
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, env=git_env(root), check=True, capture_output=True)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def in_process(root: Path, repeats: int):
    options = parse_options(root, [])
    walks = []
    for _ in range(3):
        start = time.perf_counter()
        Listing(root, options)
        walks.append(time.perf_counter() - start)
    start_ns = time.time_ns() - CLOCK_LAG_NS
    settle()
    checks = {}
    for watched in (False, True):
        snapshot = take_snapshot(root, options, start_ns, _git_files(root), use_watch=watched)
        assert snapshot.watch is not None or not watched, "inotify is not available"
        timings = []
        for _ in range(repeats):
            start = time.perf_counter()
            assert snapshot.changed() is None
            timings.append(time.perf_counter() - start)
        checks[watched] = statistics.median(timings)

    tracemalloc.start()
    kept = KeptListings()
    kept.answer(root, options)
    held, _ = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    return statistics.median(walks), checks, len(snapshot.directories), held, kept.held()


def fmt(seconds: float) -> str:
    return f"{seconds * 1e3:.2f} ms" if seconds < 1 else f"{seconds:.2f} s"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a small tree and few repeats")
    parser.add_argument("--files", type=int, help="files in the tree (default 40,000)")
    parser.add_argument("--seed", type=int, default=20241230)
    args = parser.parse_args(argv)
    files = args.files or (2000 if args.quick else 40000)
    repeats = 10 if args.quick else 50
    if shutil.which("git") is None:
        parser.exit(1, "git is needed\n")
    with tempfile.TemporaryDirectory(prefix="mcp-bench-") as tmp:
        root = Path(tmp) / "repo"
        make_repo(root, files, args.seed)
        settle()
        walk, check, directories, held, entries = in_process(root, repeats)
        cli = command_line(root, 5 if args.quick else 11)
        first, later, budgeted, changed, pages = anyio.run(through_client, root, repeats)
    print(f"tree: {files:,} files in {directories:,} directories, {pages} pages of {PAGE_SIZE}; "
          f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs")
    rows = [
        ("first page (git, walk, directory times, one page), through the client", fmt(first), "-"),
        ("a later page from the kept listing, through the client", fmt(later), "<= 10 ms"),
        ("a later page of 2,000 tokens (max_tokens), through the client", fmt(budgeted), "-"),
        ("a page after one file changed, through the client", fmt(changed), "-"),
        ("the same page from the command line (the whole process)", fmt(cli), "-"),
        ("first page through the client / command-line page", f"{first / cli:.2f}", "<= 1.3"),
        ("page after a change through the client / command-line page", f"{changed / cli:.2f}",
         "<= 1.3"),
        ("one walk of the listing, in process", fmt(walk), "-"),
        ("the freshness check alone, every directory's times, in process", fmt(check[False]), "-"),
        ("the same / walk", f"{check[False] / walk:.3f}", "<= 0.1"),
        ("the freshness check alone, directories watched, in process", fmt(check[True]), "-"),
        ("the same / walk", f"{check[True] / walk:.1e}", "<= 0.1"),
        ("memory of the kept listing per entry held", f"{held / entries:.0f} B "
         f"({entries:,} entries, {held / 2**20:.1f} MiB)", "-"),
    ]
    width = max(len(r[0]) for r in rows)
    print(f"| {'case':<{width}} | {'figure':<34} | target   |")
    print(f"|{'-' * (width + 2)}|{'-' * 36}|----------|")
    for name, figure, target in rows:
        print(f"| {name:<{width}} | {figure:<34} | {target:<8} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
