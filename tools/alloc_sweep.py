"""Allocation-failure sweep over the module's import, construction, walks,
paging, rendering and repository criteria, and the command line's native walk
and filter passes (_listing_scan).

    python tools/alloc_sweep.py               sampled points (CI), 2 workers
    python tools/alloc_sweep.py --full        every injection point
    python tools/alloc_sweep.py --jobs 4 --scenario walk --full

Run it with the interpreter of the venv that has the package installed (the
release build in .venv, or build/refleak/venv or build/asan/venv for the debug
and sanitizer builds).

For each scenario of tools/alloc_scenarios.py a first run counts the
allocations N of its action. Injection point (mode, n) then runs the action
with allocation n failing ("only", the one allocation) or with every
allocation from n on failing ("from"), for n in 1 .. N+1. The failing
allocators are installed and removed in C (tools/probe), around the action
only. Every point runs in a fork of a worker process that prepared the
scenario's state, so all points start from the same state and a crash or
a hang ends only that fork. A point passes when

- the process survives, within the time limit (no crash, no hang);
- the action raised MemoryError, or it succeeded with the expected result (an
  exception of the scenario's `raises` is a result, compared as its own);
- no SystemError appears, neither in the exception and its chain nor among
  the exceptions the interpreter could not raise (sys.unraisablehook);
- afterwards, with working allocators, the same objects and a fresh viewer
  give the expected results again.

The sampled mode keeps the first and last points of each range and every
k-th point between them (k chosen per range to keep about --sample points
each); --full runs them all. Exit status 0 when every point passes.
"""

import argparse
import functools
import json
import os
import pickle
import shutil
import signal
import subprocess
import sys
import time
import traceback
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "probe"))

POINT_TIMEOUT = 30  # seconds for one point; a fork that takes longer has hung
EDGE = 25  # points kept at each end of a sampled range


# --- worker: runs in its own process -------------------------------------------------------


def exception_chain(exc):
    seen = []
    while exc is not None and exc not in seen:
        seen.append(exc)
        exc = exc.__cause__ or exc.__context__
    return seen


def describe(exc):
    return "".join(traceback.format_exception_only(type(exc), exc)).strip()


# The interpreter's own loss of a MemoryError, met by plain Python code as
# well: in 3.11 os.fspath, os.stat and os.scandir turn a failed lookup of
# __fspath__ into the TypeError of an unsupported argument. The module never
# calls them itself; pathlib and the sibling helpers (Python code) do.
MASKING_MESSAGES = ("should be string, bytes, os.PathLike", "expected str, bytes or os.PathLike object")
MASKING_CALLERS = {"pathlib.py", "misc.py"}


def last_frame(exc):
    frames = traceback.extract_tb(exc.__traceback__)
    return f"{Path(frames[-1].filename).name}:{frames[-1].lineno}" if frames else "?"


# And a loss of 3.11's frame code: when an exception leaves a Python function for
# a Python caller, clearing the callee's frame may have to make the caller's frame
# object; where that allocation fails the interpreter clears the error, and the
# exception in flight with it, and the caller reports "error return without
# exception set" at the call. Counted where the call is one a scenario names as a
# call of Python code (`python_calls`): a native function never stands there.
FRAME_CLEAR_LOSS = "error return without exception set"


def masked_by_interpreter(exc, scenario):
    if type(exc) is SystemError and FRAME_CLEAR_LOSS in str(exc):
        frames = traceback.extract_tb(exc.__traceback__)
        return bool(frames) and (frames[-1].line or "").strip() in scenario.python_calls
    return (type(exc) is TypeError and any(m in str(exc) for m in MASKING_MESSAGES)
            and last_frame(exc).split(":")[0] in MASKING_CALLERS)


def in_fork(job, timeout=POINT_TIMEOUT):
    """Run job() in a fork; returns (its pickled result or None, how the fork ended)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        signal.alarm(timeout)  # the default action ends a hung fork
        try:
            payload = pickle.dumps(("ok", job()))
        except BaseException as exc:  # report, never let the fork return into the worker
            payload = pickle.dumps(("harness", f"{describe(exc)}\n{traceback.format_exc()}"))
        os.write(write_end, payload)
        os._exit(0)
    os.close(write_end)
    chunks = []
    while True:
        chunk = os.read(read_end, 1 << 16)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        return None, "hang (no end within %ds)" % timeout if sig == signal.SIGALRM else f"crash: {signal.Signals(sig).name}"
    if os.WEXITSTATUS(status) != 0 or not chunks:
        return None, f"exit status {os.WEXITSTATUS(status)}"
    kind, value = pickle.loads(b"".join(chunks))
    return (value, None) if kind == "ok" else (None, f"harness error: {value}")


def worker(args):
    import alloc_scenarios
    import build as probe_build

    probe = probe_build.import_probe()
    scenario = alloc_scenarios.SCENARIOS[args.scenario[0]]
    root = alloc_scenarios.make_tree()
    if not scenario.before_import:
        alloc_scenarios.whole_flow(root)  # warm the interpreter's caches
    state = scenario.prepare(root)

    def counting_run():
        count, value, exc = probe.run(lambda: scenario.action(state), 0, 0)
        if isinstance(exc, scenario.raises):
            value, exc = exc, None  # the action's result: the error it raises
        if exc is not None:
            raise exc
        return count, scenario.result(state, value), scenario.recheck(state, root)

    counted, problem = in_fork(counting_run)
    if problem:
        print(json.dumps({"scenario": scenario.name, "error": f"counting run: {problem}"}))
        return 1
    count, expected_result, expected_recheck = counted

    points = [(mode, n) for mode in scenario.modes for n in select_points(count + 1, args)]
    points = points[args.share::args.shares]

    unraisable = []

    def point(mode, n):
        sys.unraisablehook = unraisable.append
        stop = 0 if mode == "from" else n + 1
        # The action called from C with this frame's object made beforehand: an
        # exception leaving the action then needs no allocation of the caller's
        # frame object (see FRAME_CLEAR_LOSS), which could lose it.
        sys._getframe()
        _, value, exc = probe.run(functools.partial(scenario.action, state), n, stop)
        found = []
        masked = False
        if isinstance(exc, scenario.raises) and not isinstance(exc, MemoryError):
            value, exc = exc, None
        if exc is not None:
            scenario.after_failure(state)
            chain = exception_chain(exc)
            masked = masked_by_interpreter(exc, scenario)
            if not isinstance(exc, MemoryError) and not masked:
                found.append(f"raised {describe(exc)} at {last_frame(exc)}")
            if any(isinstance(e, SystemError) for e in chain) and not masked:
                found.append("SystemError in the chain: " + " <- ".join(describe(e) for e in chain))
        else:
            got = scenario.result(state, value)
            if got != expected_result:
                found.append(f"succeeded with {got!r}, expected {expected_result!r}")
        del value, exc
        for hooked in unraisable:
            if not isinstance(hooked.exc_value, MemoryError):
                found.append(f"unraisable {describe(hooked.exc_value)} in {hooked.object!r}")
        unraisable.clear()
        try:
            again = scenario.recheck(state, root)
        except BaseException as exc:
            found.append(f"afterwards: {describe(exc)}")
        else:
            if again != expected_recheck:
                found.append(f"afterwards: {again!r}, expected {expected_recheck!r}")
        return found, masked

    failures = []
    masked = 0
    for mode, n in points:
        outcome, problem = in_fork(lambda: point(mode, n))
        found, was_masked = outcome if outcome else ([problem], False)
        masked += was_masked
        if found:
            failures.append({"mode": mode, "n": n, "found": found})
    shutil.rmtree(root, ignore_errors=True)
    print(json.dumps({"scenario": scenario.name, "count": count, "points": len(points),
                      "masked": masked, "failures": failures}))
    return 0


def select_points(end, args):
    """Points 1 .. end, or a sample of them: both edges and every k-th point between."""
    if args.full or end <= 2 * EDGE + args.sample:
        return list(range(1, end + 1))
    step = max(1, (end - 2 * EDGE) // args.sample)
    middle = range(EDGE + 1 + args.seed % step, end - EDGE + 1, step)
    return sorted({*range(1, EDGE + 1), *middle, *range(end - EDGE + 1, end + 1)})


# --- driver ---------------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--full", action="store_true", help="every injection point")
    parser.add_argument("--sample", type=int, default=300,
                        help="points per range and mode between the edges when sampling (default 300)")
    parser.add_argument("--seed", type=int, default=0, help="offset of the sampled points")
    parser.add_argument("--jobs", type=int, default=2, help="worker processes (default 2)")
    parser.add_argument("--scenario", action="append", help="run only these scenarios")
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--share", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--shares", type=int, default=1, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args)

    import alloc_scenarios
    import build as probe_build

    probe_build.build()  # once, before the workers start
    names = args.scenario or list(alloc_scenarios.SCENARIOS)
    unknown = set(names) - set(alloc_scenarios.SCENARIOS)
    if unknown:
        parser.error(f"unknown scenarios: {', '.join(sorted(unknown))}")
    env = dict(os.environ, PYTHONHASHSEED="0")  # the same allocations in every worker

    def run_share(name, share):
        cmd = [sys.executable, __file__, "--worker", "--scenario", name, "--share", str(share),
               "--shares", str(args.jobs), "--sample", str(args.sample), "--seed", str(args.seed)]
        if args.full:
            cmd.append("--full")
        done = subprocess.run(cmd, capture_output=True, text=True, env=env)
        lines = [line for line in done.stdout.splitlines() if line.startswith("{")]
        if done.returncode != 0 or not lines:
            return {"scenario": name, "error": f"worker exit {done.returncode}: {done.stdout}{done.stderr}"}
        return json.loads(lines[-1])

    started = time.monotonic()
    tasks = [(name, share) for name in names for share in range(args.jobs)]
    with ThreadPoolExecutor(args.jobs) as pool:
        reports = list(pool.map(lambda task: run_share(*task), tasks))

    status = 0
    total = 0
    print(f"{'scenario':<18} {'allocations':>11} {'points':>7} {'failed':>6} {'masked':>6}")
    for name in names:
        mine = [r for r in reports if r["scenario"] == name]
        errors = [r["error"] for r in mine if "error" in r]
        if errors:
            status = 1
            print(f"{name:<18} worker error:\n  " + "\n  ".join(errors))
            continue
        points = sum(r["points"] for r in mine)
        failures = [f for r in mine for f in r["failures"]]
        total += points
        masked = sum(r["masked"] for r in mine)
        print(f"{name:<18} {mine[0]['count']:>11} {points:>7} {len(failures):>6} {masked:>6}")
        for failure in sorted(failures, key=lambda f: (f["mode"], f["n"]))[:20]:
            status = 1
            print(f"  {failure['mode']} {failure['n']}: " + "; ".join(failure["found"]))
        if len(failures) > 20:
            print(f"  ... and {len(failures) - 20} more")
    mode = "full" if args.full else f"sampled, seed {args.seed}"
    print(f"{total} injection points ({mode}) in {time.monotonic() - started:.0f} s: "
          + ("all passed" if status == 0 else "FAILURES"))
    print("masked: points that ended in the TypeError with which os.fspath/os.stat/os.scandir, "
          "called by pathlib or the sibling helpers, replace a MemoryError, or in the SystemError "
          "of an exception lost as a Python frame was cleared (the interpreter's own)")
    return status


if __name__ == "__main__":
    sys.exit(main())
