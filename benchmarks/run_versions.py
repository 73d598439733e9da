"""run.py's rows on Python 3.11 to 3.14 at once, each against that version's baseline.

    sudo .venv/bin/python benchmarks/run_versions.py [--quick] [--only e1,c] [--repeats N]
    sudo .venv/bin/python benchmarks/run_versions.py --install --readme   # build, run, into README.md

One worker per version (`run.py --worker`, in that version's environment, see
environments.py) builds run.py's fixture on the same two trees, made once by this
process (inside the sid chroot when 3.14 runs), and checks the module against the
baseline there. Then the samples are taken row by row, one repeat of a row at a time
on each version in turn (their order turned each repeat; module and baseline
alternate inside the worker), so that drift falls on every version alike. The table
gives, for each row and version, the module's median, its ratio to that version's
baseline, and its ratio to the module's median on 3.11.

Nothing here fails on a slow figure: the exit status is non-zero only when the
script or a worker fails.
"""

import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import environments  # noqa: E402
import run  # noqa: E402  (the trees, the cases and the worker)

ROWS = ("e1", "e2", "c", "d1", "b1", run.E1_FRESH)
# module / that version's baseline, on 3.12 to 3.14
TARGETS = {"e1": 0.35, "e2": 0.35, "c": 0.05, "d1": 0.5, "b1": 0.8}
# module / the module on 3.11
TARGETS_311 = {"e1": 1.5, "c": 1.5, "d1": 1.5}
README = environments.REPO / "README.md"
README_START = "<!-- run_versions.py: start -->"
README_END = "<!-- run_versions.py: end -->"
# what the worker needs of this folder (cfloor.c and the like are the driver's own)
SCRIPTS = ("run.py", "baseline.py", "floors.py")


class Worker:
    """One version's `run.py --worker`: requests in, answers out, a JSON object a line."""

    def __init__(self, environment, scripts, cwd, ceiling):
        self.version = environment.version
        argv, env, popen_cwd = environment.command(
            [environment.sees(scripts / "run.py"), "--worker"], cwd,
            {"GIT_CEILING_DIRECTORIES": ceiling})
        self.process = subprocess.Popen(argv, env=env, cwd=popen_cwd, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def send(self, **request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()

    def answer(self):
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"the worker of Python {self.version} ended "
                             f"(status {self.process.wait()}); its error is above")
        return json.loads(line)

    def ask(self, **request):
        self.send(**request)
        return self.answer()

    def close(self):
        if self.process.poll() is None:
            try:
                self.send(op="quit")
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def install(found, say):
    """This tree's build into each environment, as its suite script installs it (the
    script's pytest only collects); 3.11's .venv by pip."""
    for e in found:
        say(f"installing this tree's build for Python {e.version}")
        if e.version == "3.11":
            command = [e.python, "-m", "pip", "install", "-q", "--no-deps", "--no-build-isolation",
                       "--force-reinstall", str(environments.REPO)]
        elif e.chroot is None:
            command = ["bash", "tools/suite_pyenv.sh", e.release, "--co", "-q"]
        else:
            command = ["bash", "tools/suite_sid.sh", "--co", "-q"]
        done = subprocess.run(command, cwd=environments.REPO, stdout=subprocess.DEVNULL)
        if done.returncode != 0:
            raise SystemExit(f"installing for Python {e.version} failed: {' '.join(command)}")


def measure(found, rows, size, seed, repeats, min_time, say):
    """{version: {row: {"module": s, "baseline": s}}} and {version: setup answer}."""
    with environments.session(found) as base:
        tmp = Path(tempfile.mkdtemp(prefix="dv-rows-", dir=base))
        workers = []
        alias = None
        try:
            if base is not None:
                # The host's interpreters reach the trees by the path the chroot's sees, so
                # that every version's path texts are the same.
                alias = Path("/tmp") / tmp.name
                try:
                    alias.symlink_to(tmp)
                except OSError:
                    alias = None

            def seen(e, path):
                if e.chroot is not None or alias is None:
                    return e.sees(path)
                return str(alias / path.relative_to(tmp))

            say(f"generating trees in {tmp} ...")
            root = tmp / f"plain_{size}"
            run.make_tree(str(root), size, seed)
            git_root = Path(run.make_git_tree(str(tmp / "repo"), size, seed + 1))
            scripts = tmp / "bench"
            scripts.mkdir()
            for name in SCRIPTS:
                shutil.copy2(HERE / name, scripts / name)
            workers = [Worker(e, scripts, tmp, seen(e, tmp)) for e in found]
            say("building each version's fixture and comparing module and baseline ...")
            for w, e in zip(workers, found):  # at once: nothing is timed yet
                w.send(op="setup", root=seen(e, root), git_root=seen(e, git_root),
                       rows=list(rows), min_time=min_time)
            setups = {w.version: w.answer() for w in workers}
            for w in workers:  # one at a time, so that each loop count is its own
                say(f"calibrating on Python {w.version}")
                w.ask(op="calibrate")
            samples = {w.version: {key: {"module": [], "baseline": []} for key in rows} for w in workers}
            for key in rows:
                say(f"timing {key}")
                for k in range(repeats):
                    for w in workers[k % len(workers):] + workers[:k % len(workers)]:
                        for label, seconds in w.ask(op="sample", row=key, turn=k).items():
                            samples[w.version][key][label].append(seconds)
        finally:
            for w in workers:
                w.close()
            if alias is not None:
                alias.unlink()
            shutil.rmtree(tmp, ignore_errors=True)
    medians = {version: {key: {label: statistics.median(values) for label, values in labels.items()}
                         for key, labels in by_row.items()}
               for version, by_row in samples.items()}
    return medians, setups


def times_over(ratio):
    return f"x{ratio:,.0f}" if ratio >= 100 else f"x{ratio:.3g}"


def table(medians, rows):
    """The header and the rows; a ratio over its target (on 3.12 to 3.14) is marked *."""
    versions = list(medians)
    header = ["id", "case"]
    for version in versions:
        header += [f"{version} module", "/ baseline"] + ([] if version == "3.11" else ["/ 3.11"])
    lines = []
    for key in rows:
        cells = [key, TITLES[key]]
        reference = medians["3.11"][key]["module"]
        for version in versions:
            times = medians[version][key]
            ratio = round(times["module"] / times["baseline"], 2)  # judged as printed
            cells += [run.fmt_time(times["module"]), f"{ratio:.2f}"]
            if version != "3.11":
                cells[-1] += " *" if ratio > TARGETS.get(key, float("inf")) else ""
                over = times["module"] / reference
                cells.append(times_over(over) + (" *" if over > TARGETS_311.get(key, float("inf")) else ""))
        lines.append(cells)
    return header, lines


TITLES = {
    "a1": "base visualize(), no arguments", "a2": "base visualize(), three keywords",
    "b1": "items, cached", "b2": "max_depth, cached",
    "c": "_get_items_to_show(depth=3, page_size=100, page=k)", "d1": "visualize(), whole cached tree",
    "d2": "visualize(page_size=100, page=k)", "d3": "visualize(depth=3, page_size=100, page=k)",
    "e1": "first walk (items), no criteria", "e2": "first walk (items), repository criteria",
    "f": "criteria(path) passing all three tests", run.E1_FRESH: "e1 in a fresh process",
}


def render(medians, setups, rows, args):
    out = []
    header, lines = table(medians, rows)
    widths = [max(len(str(r[i])) for r in [header] + lines) for i in range(len(header))]
    out.append(run.row(header, widths))
    out.append("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    out += [run.row(cells, widths) for cells in lines]
    out.append("")
    pythons = ", ".join(f"{v} ({s['python']})" for v, s in setups.items())
    missing = [v for v in environments.VERSIONS if v not in setups]
    out.append(f"Trees of {args.size:,} entries (seed {args.seed}); medians of {args.repeats} repeats, "
               f"versions interleaved; {run.machine_line().split(';')[0]}; Python {pythons}"
               + (f"; left out, no environment: {', '.join(missing)}." if missing else "."))
    targets = ", ".join(f"{key} ≤ {t}" for key, t in TARGETS.items() if key in rows)
    near = ", ".join(key for key in TARGETS_311 if key in rows)
    out.append(f"Targets on 3.12 to 3.14 (*: not met): module / baseline {targets}"
               + (f"; {near} within x1.5 of 3.11's module." if near else "."))
    return out


def write_readme(text, command):
    readme = README.read_text(encoding="utf-8")
    start, end = readme.find(README_START), readme.find(README_END)
    if start < 0 or end < start:
        raise SystemExit(f"{README} has no {README_START} ... {README_END} block")
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    commit = subprocess.run(["git", "-C", str(environments.REPO), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "?"
    block = [README_START, "", f"`{command}` at {commit}, {stamp}:", "", *text, "", ""]
    README.write_text(readme[:start] + "\n".join(block) + readme[end:], encoding="utf-8")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2,000-entry trees, 3 repeats")
    parser.add_argument("--only", type=lambda text: text.split(","),
                        help=f"comma-separated row ids (default {','.join(ROWS)}; any row of run.py's "
                             "main table)")
    parser.add_argument("--size", type=int, help="entries of each tree (default 50,000)")
    parser.add_argument("--repeats", type=int, help="samples of each row and version (default 11)")
    parser.add_argument("--seed", type=int, default=20240601)
    parser.add_argument("--readme", action="store_true",
                        help="also put the table into README.md, between its markers")
    parser.add_argument("--install", action="store_true",
                        help="first build and install this tree in every environment found")
    args = parser.parse_args(argv)
    args.size = args.size or (2_000 if args.quick else 50_000)
    args.repeats = args.repeats or (3 if args.quick else 11)
    min_time = 0.002 if args.quick else 0.2
    rows = args.only or list(ROWS)
    unknown = [key for key in rows if key not in TITLES]
    if unknown:
        parser.error(f"no such row: {', '.join(unknown)}")
    found = environments.find()
    if not found or found[0].version != "3.11":
        parser.exit(1, "3.11's environment (.venv) is needed\n")
    say = lambda text: print(text, file=sys.stderr, flush=True)  # noqa: E731
    if args.install:
        install(found, say)
    medians, setups = measure(found, rows, args.size, args.seed, args.repeats, min_time, say)
    for version, setup in setups.items():
        say(f"Python {version}: {setup['module']}")
        for problem in setup["problems"]:
            print(f"WARNING: Python {version}: {problem}")
    text = render(medians, setups, rows, args)
    print("\n".join(text))
    if args.readme:
        command = " ".join(["python benchmarks/run_versions.py", *(argv if argv is not None else sys.argv[1:])])
        write_readme(text, command.replace(" --readme", "").replace(" --install", ""))
        say(f"written into {README}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
