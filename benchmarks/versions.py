"""A command-line page on Python 3.12, 3.13 and 3.14 against the same page on 3.11.

    sudo python benchmarks/versions.py [--files N] [--rounds N]

On the repository of benchmarks/mcp_server.py (40,000 files), `view-directory .
--page-size 100` is run as a process of its own by each version's interpreter,
the versions interleaved round by round (their order turned each round), so that
the machine's load falls on all of them alike; the figure is each version's median
over the rounds and its ratio to 3.11's (target <= 1.3). The pages must be the same.
Beside it, in the same rounds: the interpreter's own start (`-c pass`) and the start
with the command line's imports (`-c "import MODULE"`), to tell what of a version's
page is its interpreter's and its imports' rather than the listing's.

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


# What is timed of each version, each a process: the page, and the parts of its start.
STAGES = {"page": ["-m", MODULE, *ARGS], "start": ["-c", "pass"],
          "imports": ["-c", f"import {MODULE}"]}


def stage_command(environment, args):
    def run(repo: Path) -> subprocess.CompletedProcess:
        ceiling = os.path.dirname(environment.sees(repo))
        argv, env, cwd = environment.command(args, repo, {"GIT_CEILING_DIRECTORIES": ceiling})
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
    runs = [(e.version, {stage: stage_command(e, args) for stage, args in STAGES.items()})
            for e in found]
    # inside the chroot when 3.14 runs, so that every version lists the same tree
    with environments.session(found) as base, \
            tempfile.TemporaryDirectory(prefix="dv-versions-", dir=base) as tmp:
        repo = Path(tmp) / "repo"
        make_repo(repo, args.files, args.seed)
        settle()
        times = {(version, stage): [] for version, _ in runs for stage in STAGES}
        pages = {}
        for _, stages in runs:  # one run each first: caches warm for all alike
            for run in stages.values():
                run(repo)
        for k in range(args.rounds):
            turn = runs[k % len(runs):] + runs[:k % len(runs)]
            for version, stages in turn:
                for stage, run in stages.items():
                    start = time.perf_counter()
                    done = run(repo)
                    times[version, stage].append(time.perf_counter() - start)
                    if stage == "page":
                        pages.setdefault(version, done.stdout)
    median = {key: statistics.median(values) * 1e3 for key, values in times.items()}
    reference = median["3.11", "page"]
    print(f"tree: {args.files:,} files; {args.rounds} rounds, versions interleaved; "
          f"{os.cpu_count()} CPUs")
    print("| version | command-line page (median) | / 3.11 | target | same page "
          "| start (-c pass) | + imports |")
    print("|---------|----------------------------|--------|--------|-----------"
          "|-----------------|-----------|")
    for version, _ in runs:
        page = median[version, "page"]
        same = "yes" if pages[version] == pages["3.11"] else "NO"
        target = "-" if version == "3.11" else "<= 1.3"
        start, imports = median[version, "start"], median[version, "imports"]
        print(f"| {version}    | {page:9.1f} ms               | {page / reference:6.2f} "
              f"| {target:<6} | {same:<9} | {start:12.1f} ms | {imports - start:6.1f} ms |")
    return 0 if all(pages[v] == pages["3.11"] for v, _ in runs) else 1


if __name__ == "__main__":
    sys.exit(main())
