"""Figures of view-directory-mcp on a generated repository, through the SDK's client over stdio.

    python benchmarks/mcp_server.py            # about 40,000 files
    python benchmarks/mcp_server.py --quick    # about 2,000 files, a few seconds

Rows: the first page (git, the walk, the directory times and one page), a later
page from the kept listing, a page after one file changed (the check finds it,
the tree is walked again), the same page from the command line (the whole
view-directory process, started fresh each time) and the ratios of the two, a
budgeted command-line page (--max-tokens 4000) against that page, and,
in this process, the freshness check alone
against one walk of the same listing, with the times of every directory read
(--no-watch) and with the directories watched by inotify (the default); what a
kept listing costs in memory per entry. Times through the client are end to
end: the request written to the server's stdin until its answer is read back.

Then, on trees of their own, through JSON-RPC lines on the server's stdio: a
ping and a one-file listing right after 200 walks of a 20,000-entry tree were
asked for and cancelled (the cancel storm), and the server's peak resident
size after 200 distinct tiny budgets (one entry a page) and 20 filter sets on a
60,000-entry tree, against what --max-entries lets it hold.
"""

import argparse
import json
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
    BYTES_PER_ENTRY,
    CLOCK_LAG_NS,
    KeptListings,
    Listing,
    _git_files,
    parse_options,
    take_snapshot,
)

EXTENSIONS = [".py", ".py", ".c", ".h", ".md", ".txt"]
PAGE_SIZE = 100
BUDGET = 4000  # the command line's budgeted page, in tokens


# A filter set other than the default: a listing of its own, through the same walk.
FILTERED_ARGUMENTS = {"hidden": True, "ext": ["yml"]}
FILTERED_SWITCHES = ("--hidden", "--ext", "yml")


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
        filtered, result = await timed({"page_size": PAGE_SIZE, **FILTERED_ARGUMENTS})
        assert result.meta["view-directory"]["walked"]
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
                statistics.median(changed), pages, filtered)


def command_line(root: Path, runs: int) -> tuple:
    """The median times of `view-directory ROOT --page-size 100`, of `view-directory ROOT
    --max-tokens 4000` (a budgeted page: every entry's line measured for the cut) and of
    the first with another filter set (FILTERED_SWITCHES), each run a process of its own,
    the three in turn."""
    argv = [sys.executable, "-m", "chat.ask_codebase.tools.view_directory", str(root)]
    switches = (["--page-size", str(PAGE_SIZE)], ["--max-tokens", str(BUDGET)],
                ["--page-size", str(PAGE_SIZE), *FILTERED_SWITCHES])
    times: list = [[] for _ in switches]
    for _ in range(runs):
        for k, more in enumerate(switches):
            start = time.perf_counter()
            subprocess.run(argv + more, env=git_env(root), check=True, capture_output=True)
            times[k].append(time.perf_counter() - start)
    return tuple(statistics.median(taken) for taken in times)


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


def make_flat_repo(root: Path, files: int) -> None:
    """files files, 200 a directory, one in three a source file, and a directory "solo"
    holding one file; all committed."""
    for k in range(files):
        directory = root / f"pkg{k // 2000}" / f"sub{k // 200}"
        if k % 200 == 0:
            directory.mkdir(parents=True)
        (directory / (f"m{k}.py" if k % 3 == 0 else f"d{k}.txt")).write_text("")
    (root / "solo").mkdir()
    (root / "solo" / "one.py").write_text("")
    env = git_env(root)
    for args in (["init", "-q"], ["add", "-A"],
                 ["-c", "user.name=B", "-c", "user.email=b@example.com", "commit", "-qm", "x"]):
        subprocess.run(["git", "-C", str(root), *args], env=env, check=True, capture_output=True)
    settle()


class RawServer:
    """The server as a process, driven with JSON-RPC lines on its stdin and stdout."""

    def __init__(self, root: Path, *args: str) -> None:
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "chat.ask_codebase.tools.view_directory_mcp", str(root),
             *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=git_env(root), text=True)
        self.send({"id": 0, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {},
            "clientInfo": {"name": "bench", "version": "0"}}})
        self.answer_to(0)
        self.send({"method": "notifications/initialized"})

    def send(self, message: dict) -> None:
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", **message}) + "\n")
        self.proc.stdin.flush()

    def answer_to(self, request_id: int) -> dict:
        while True:
            message = json.loads(self.proc.stdout.readline())
            if message.get("id") == request_id:
                return message

    def call(self, request_id: int, **arguments) -> None:
        self.send({"id": request_id, "method": "tools/call",
                   "params": {"name": "view_directory", "arguments": arguments}})

    def timed(self, request_id: int, **arguments) -> float:
        start = time.perf_counter()
        self.call(request_id, **arguments)
        answer = self.answer_to(request_id)
        elapsed = time.perf_counter() - start
        assert not answer["result"].get("isError"), answer
        return elapsed

    def ping(self, request_id: int) -> float:
        start = time.perf_counter()
        self.send({"id": request_id, "method": "ping"})
        self.answer_to(request_id)
        return time.perf_counter() - start

    def cpu_seconds(self) -> float:
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rpartition(")")[2].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss(self, field: str = "VmHWM") -> int:
        for line in Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
        raise RuntimeError(f"no {field} for the server")

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def cancel_storm(tmp: Path, files: int, cancels: int = 200):
    """After `cancels` walks were asked for and cancelled (half the same listing walked
    again, half listings of distinct filter sets): the first ping (the SDK reads the
    messages before it first), a ping once it has, a one-file listing, and the server's
    processor time in the second after them (the walks go on, or not)."""
    root = tmp / "storm"
    make_flat_repo(root, files)
    server = RawServer(root)
    try:
        for k in range(cancels):
            server.call(100 + k, **({"refresh": True} if k % 2 else {"ext": [f"x{k}"]}))
            server.send({"method": "notifications/cancelled", "params": {"requestId": 100 + k}})
        first, ping = (server.ping(k) for k in (1, 2))
        solo = server.timed(3, path="solo")
        busy = server.cpu_seconds()
        time.sleep(1)
        busy = server.cpu_seconds() - busy
    finally:
        server.close()
    return first, ping, solo, busy


def memory_under_cap(tmp: Path, files: int, cap: int, budgets: int = 200, filters: int = 20):
    """The server's peak resident size after `budgets` distinct tiny budgets and `filters`
    filter sets under --max-entries cap, and before them, after one listing of the tree (the
    allowance: the server itself and the making of one listing)."""
    root = tmp / "memory"
    make_flat_repo(root, files)
    server = RawServer(root, "--max-entries", str(cap))
    try:
        server.timed(1, path="solo")
        server.timed(2)
        allowance = server.rss()
        for k in range(budgets):
            server.timed(10 + k, max_chars=1 + k, page=1 + 97 * k % max(1, files // 60))
        for k in range(filters):
            server.timed(1000 + k, ext=[f"x{k}"], include=[f"**/m{k}*"])
        peak = server.rss()
    finally:
        server.close()
    return allowance, peak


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
        cli, cli_budgeted, cli_filtered = command_line(root, 5 if args.quick else 11)
        first, later, budgeted, changed, pages, filtered = anyio.run(through_client, root,
                                                                     repeats)
        storm_files = 2000 if args.quick else 20000
        first_ping, ping, solo, busy = cancel_storm(Path(tmp), storm_files)
        memory_files = 6000 if args.quick else 60000
        cap = 60000 if args.quick else 200000
        allowance, peak = memory_under_cap(Path(tmp), memory_files, cap)
        bound = allowance + BYTES_PER_ENTRY * cap
    print(f"tree: {files:,} files in {directories:,} directories, {pages} pages of {PAGE_SIZE}; "
          f"Python {sys.version.split()[0]}, {os.cpu_count()} CPUs")
    rows = [
        ("first page (git, walk, directory times, one page), through the client", fmt(first), "-"),
        ("a later page from the kept listing, through the client", fmt(later), "<= 10 ms"),
        ("a later page of 2,000 tokens (max_tokens), through the client", fmt(budgeted), "-"),
        ("a page after one file changed, through the client", fmt(changed), "-"),
        ("the same page from the command line (the whole process)", fmt(cli), "-"),
        (f"a page of {BUDGET:,} tokens (--max-tokens) from the command line", fmt(cli_budgeted),
         "-"),
        ("the same / the command-line page of --page-size 100", f"{cli_budgeted / cli:.2f}",
         "<= 1.2"),
        ("first page through the client / command-line page", f"{first / cli:.2f}", "<= 1.3"),
        ("first page with hidden and ext [yml] (a filter set), through the client",
         fmt(filtered), "-"),
        ("the same page from the command line (--hidden --ext yml)", fmt(cli_filtered), "-"),
        ("the filtered page through the client / its command-line page",
         f"{filtered / cli_filtered:.2f}", "-"),
        ("page after a change through the client / command-line page", f"{changed / cli:.2f}",
         "<= 1.3"),
        ("one walk of the listing, in process", fmt(walk), "-"),
        ("the freshness check alone, every directory's times, in process", fmt(check[False]), "-"),
        ("the same / walk", f"{check[False] / walk:.3f}", "<= 0.1"),
        ("the freshness check alone, directories watched, in process", fmt(check[True]), "-"),
        ("the same / walk", f"{check[True] / walk:.1e}", "<= 0.1"),
        ("memory of the kept listing per entry held", f"{held / entries:.0f} B "
         f"({entries:,} entries, {held / 2**20:.1f} MiB)", "-"),
        (f"the first ping after 200 cancelled walks of {storm_files:,} entries", fmt(first_ping),
         "-"),
        ("a ping after them", fmt(ping), "<= 100 ms"),
        ("a one-file listing after them", fmt(solo), "<= 1 s"),
        ("the server's processor time in the second after", fmt(busy), "-"),
        (f"peak RSS, 200 tiny budgets, 20 filter sets, {memory_files:,} entries",
         f"{peak / 2**20:.0f} MiB", "<= bound"),
        (f"the bound: after one listing, {allowance / 2**20:.0f} MiB, + {BYTES_PER_ENTRY} B x "
         f"cap {cap:,}",
         f"{bound / 2**20:.0f} MiB", "-"),
    ]
    width = max(len(r[0]) for r in rows)
    aim = max(len(r[2]) for r in rows)
    print(f"| {'case':<{width}} | {'figure':<34} | {'target':<{aim}} |")
    print(f"|{'-' * (width + 2)}|{'-' * 36}|{'-' * (aim + 2)}|")
    for name, figure, target in rows:
        print(f"| {name:<{width}} | {figure:<34} | {target:<{aim}} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
