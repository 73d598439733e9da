"""A command-line page on Python 3.12, 3.13 and 3.14 against the same page on 3.11.

    sudo python benchmarks/versions.py [--files N] [--rounds N]

On the repository of benchmarks/mcp_server.py (40,000 files), `view-directory .
--page-size 100` is run as a process of its own by each version's interpreter,
the versions interleaved round by round (their order turned each round), so that
the machine's load falls on all of them alike; the figure is each version's median
over the rounds and its ratio to 3.11's (target <= 1.3). The pages must be the same.

Each interpreter needs the package installed: this repository's .venv (3.11),
build/py-VERSION/venv (tools/suite_pyenv.sh VERSION) and /root/venv in the Debian
sid chroot (tools/suite_sid.sh, which makes it; running in it needs root, and the
chroot's process costs a chroot and an env more than the others). A version whose
environment is missing is left out, and said so.
"""

import argparse
import fcntl
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mcp_server import make_repo, settle  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
CHROOT = Path(os.environ.get("SID_CHROOT", "/var/tmp/chat-directory-viewer-sid"))
MODULE = "chat.ask_codebase.tools.view_directory"
ARGS = [".", "--page-size", "100"]
GIT_ENV = {"GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1"}


def host_command(python: Path):
    def run(repo: Path) -> subprocess.CompletedProcess:
        env = {**os.environ, **GIT_ENV, "GIT_CEILING_DIRECTORIES": str(repo.parent)}
        return subprocess.run([str(python), "-m", MODULE, *ARGS], cwd=repo, env=env,
                              capture_output=True, check=True)
    return run


def chroot_command():
    def run(repo: Path) -> subprocess.CompletedProcess:
        inside = "/" + str(repo.relative_to(CHROOT))
        return subprocess.run(
            ["chroot", str(CHROOT), "/usr/bin/env", "-i", "HOME=/root", "LANG=C.UTF-8",
             "PATH=/root/venv/bin:/usr/bin:/bin", *(f"{k}={v}" for k, v in GIT_ENV.items()),
             f"GIT_CEILING_DIRECTORIES={os.path.dirname(inside)}", "/bin/sh", "-c",
             'cd "$0" && exec /root/venv/bin/python -m "$@"', inside, MODULE, *ARGS],
            capture_output=True, check=True)
    return run


def environments():
    """(version, run) for each version whose environment is there."""
    found, missing = [], []
    for version, python in (("3.11", REPO / ".venv/bin/python"),
                            ("3.12", REPO / "build/py-3.12.1/venv/bin/python"),
                            ("3.13", REPO / "build/py-3.13.0/venv/bin/python")):
        (found if python.exists() else missing).append((version, host_command(python)))
    if os.geteuid() == 0 and os.path.lexists(CHROOT / "root/venv/bin/python"):
        found.append(("3.14", chroot_command()))
    else:
        missing.append(("3.14", None))
    for version, _ in missing:
        print(f"Python {version}: no environment, left out", file=sys.stderr)
    return found


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=40000)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--seed", type=int, default=20241230)
    args = parser.parse_args(argv)
    if shutil.which("git") is None:
        parser.exit(1, "git is needed\n")
    found = environments()
    if not found or found[0][0] != "3.11":
        parser.exit(1, "3.11's environment (.venv) is needed\n")
    chrooted = any(version == "3.14" for version, _ in found)
    mounted = []
    lock = None
    # inside the chroot when 3.14 runs, so that every version lists the same tree
    base = CHROOT / "tmp" if chrooted else None
    try:
        if chrooted:
            lock = open(f"{CHROOT}.lock", "w")
            fcntl.flock(lock, fcntl.LOCK_EX)  # not while a suite runs there
            for kind, target in (("proc", "proc"), ("dev", "dev")):
                where = CHROOT / target
                command = (["mount", "-t", "proc", "proc", str(where)] if kind == "proc"
                           else ["mount", "--bind", "/dev", str(where)])
                if subprocess.run(command, capture_output=True).returncode == 0:
                    mounted.append(where)
        with tempfile.TemporaryDirectory(prefix="dv-versions-", dir=base) as tmp:
            repo = Path(tmp) / "repo"
            make_repo(repo, args.files, args.seed)
            settle()
            times = {version: [] for version, _ in found}
            pages = {}
            for _, run in found:  # one run each first: caches warm for all alike
                run(repo)
            for k in range(args.rounds):
                turn = found[k % len(found):] + found[:k % len(found)]
                for version, run in turn:
                    start = time.perf_counter()
                    done = run(repo)
                    times[version].append(time.perf_counter() - start)
                    pages.setdefault(version, done.stdout)
    finally:
        for where in reversed(mounted):
            subprocess.run(["umount", "-l", str(where)], capture_output=True)
        if lock is not None:
            lock.close()
    reference = statistics.median(times["3.11"])
    print(f"tree: {args.files:,} files; {args.rounds} rounds, versions interleaved; "
          f"{os.cpu_count()} CPUs")
    print("| version | command-line page (median) | / 3.11 | target | same page |")
    print("|---------|----------------------------|--------|--------|-----------|")
    for version, _ in found:
        median = statistics.median(times[version])
        same = "yes" if pages[version] == pages["3.11"] else "NO"
        target = "-" if version == "3.11" else "<= 1.3"
        print(f"| {version}    | {median * 1e3:9.1f} ms               | {median / reference:6.2f} "
              f"| {target:<6} | {same:<9} |")
    return 0 if all(pages[v] == pages["3.11"] for v, _ in found) else 1


if __name__ == "__main__":
    sys.exit(main())
