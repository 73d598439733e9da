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
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import environments  # noqa: E402
from mcp_server import make_repo, settle  # noqa: E402

MODULE = "chat.ask_codebase.tools.view_directory"
ARGS = [".", "--page-size", "100"]


def page_command(environment):
    def run(repo: Path) -> subprocess.CompletedProcess:
        ceiling = os.path.dirname(environment.sees(repo))
        argv, env, cwd = environment.command(["-m", MODULE, *ARGS], repo,
                                             {"GIT_CEILING_DIRECTORIES": ceiling})
        return subprocess.run(argv, cwd=cwd, env=env, capture_output=True, check=True)
    return run


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=40000)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--seed", type=int, default=20241230)
    args = parser.parse_args(argv)
    if shutil.which("git") is None:
        parser.exit(1, "git is needed\n")
    found = environments.find()
    if not found or found[0].version != "3.11":
        parser.exit(1, "3.11's environment (.venv) is needed\n")
    runs = [(e.version, page_command(e)) for e in found]
    # inside the chroot when 3.14 runs, so that every version lists the same tree
    with environments.session(found) as base, \
            tempfile.TemporaryDirectory(prefix="dv-versions-", dir=base) as tmp:
        repo = Path(tmp) / "repo"
        make_repo(repo, args.files, args.seed)
        settle()
        times = {version: [] for version, _ in runs}
        pages = {}
        for _, run in runs:  # one run each first: caches warm for all alike
            run(repo)
        for k in range(args.rounds):
            turn = runs[k % len(runs):] + runs[:k % len(runs)]
            for version, run in turn:
                start = time.perf_counter()
                done = run(repo)
                times[version].append(time.perf_counter() - start)
                pages.setdefault(version, done.stdout)
    reference = statistics.median(times["3.11"])
    print(f"tree: {args.files:,} files; {args.rounds} rounds, versions interleaved; "
          f"{os.cpu_count()} CPUs")
    print("| version | command-line page (median) | / 3.11 | target | same page |")
    print("|---------|----------------------------|--------|--------|-----------|")
    for version, _ in runs:
        median = statistics.median(times[version])
        same = "yes" if pages[version] == pages["3.11"] else "NO"
        target = "-" if version == "3.11" else "<= 1.3"
        print(f"| {version}    | {median * 1e3:9.1f} ms               | {median / reference:6.2f} "
              f"| {target:<6} | {same:<9} |")
    return 0 if all(pages[v] == pages["3.11"] for v, _ in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
