"""pytest plugin: run every test several times on a debug interpreter and
report the tests that leak references, memory blocks or file descriptors.

Load it with ``-p refleak_plugin`` (tools/ on sys.path) on an interpreter
built with Py_DEBUG (``sys.gettotalrefcount`` exists), with the extension
built against that interpreter's headers. tools/refleak.sh does all that.

Each test is run in the manner of CPython's ``python -m test -R 3:3``: its
whole setup/call/teardown is repeated WARMUP times to fill the caches of the
interpreter, the test and the module, then COUNTED times while the changes
of ``sys.gettotalrefcount()``, ``sys.getallocatedblocks()`` and the number
of open file descriptors across each run are recorded. A test leaks
references or blocks when every counted delta is at least 1 (CPython's rule:
a one-off growth in a counted run is a cache, not a leak) and descriptors
when any counted delta is not 0. After the repetitions the test runs once
more, normally, and that run is the one pytest reports. The session fails
when a test leaks or fails only when repeated.

Tests are run only once (and not measured) when they start other processes
or build things: their deltas would measure the subprocess module and the
child's pipes, not the extension, and repeating them costs minutes. They are
found by the fixtures they use, by the file they are in, by a
``refleak_once`` mark, or, as a safety net for new tests, by an audit hook
that sees the first warm-up run start a process.

@given tests are repeated with a small fixed number of derandomized
examples (the same inputs in every run) and no example database, so that
every run does the same work; their normal run afterwards uses their own
settings. Tests that define and run an @given function inside their body
cannot be reached that way and are run once (RUN_ONCE_TESTS).

A few caches and records of pytest and Hypothesis that grow with every run
are emptied between runs (see _clear_caches and
_drop_stale_fixture_finalizers); without that every test using tmp_path or
@given would look like a leak.

To look into a reported leak: REFLEAK_RUNS=3:10 tools/refleak.sh 'tests/x.py::test_y'
shows whether the deltas stay constant, and a loop of the smallest call in
that test under build/refleak/venv/bin/python with sys.gettotalrefcount()
around it gives the reproducer.
"""

from __future__ import annotations

import collections.abc
import functools
import gc
import linecache
import os
import re
import sys
import warnings
from dataclasses import dataclass, field

import pytest
from _pytest.runner import runtestprotocol

# Fixtures of tests/conftest.py that start interpreters or run the build.
RUN_ONCE_FIXTURES = {
    "run_python": "runs a fresh interpreter in a subprocess",
    "make_package_tree": "builds a package tree for a subprocess",
    "mismatched_extension": "builds the extension with cmake",
    "every_body_a_leaf_extension": "builds the extension with cmake",
}

# Test files whose tests exercise other processes rather than the extension.
RUN_ONCE_FILES = {
    "test_cli.py": "runs git and the module's command line in subprocesses",
    "test_cli_listing.py": "runs git and the module's command line in subprocesses",
    "test_cli_own_walk.py": "runs git and the module's command line in subprocesses",
    "test_stub.py": "runs mypy.stubtest in a subprocess",
    "test_git_path_util.py": "runs git in subprocesses (pure-Python helper)",
    "test_benchmarks_smoke.py": "runs the benchmark script in a subprocess",
    "test_mcp_server.py": "runs the MCP server and its client in subprocesses",
    "test_walk_without_hooks.py": "walks in fresh interpreters, which no audit hook reaches",
}

# Tests that run Hypothesis inside their body (an @given function defined and
# called there) with hundreds of random examples: each run draws other
# inputs, so the deltas of two runs do not compare, and seven runs of them
# take minutes. The fixed-input tests cover the same module paths.
RUN_ONCE_TESTS = {
    "test_patterns.py::test_git_agrees": "runs git in a subprocess",
    "test_patterns.py::test_posix_classes_are_gits": "runs git in a subprocess",
    "test_patterns.py::test_the_command_line_ends_on_pathological_patterns": "runs the command line in a subprocess",
    "test_fuzz_calling.py::test_random_calls_bind_as_the_model_predicts": "random Hypothesis examples in its body",
    "test_model_differential.py::test_module_agrees_with_model": "random Hypothesis examples in its body",
    "test_faults.py::test_unreadable_directories": "forks a process",
    "test_listing_scan.py::test_threads_reading_ahead_walk_alike": "runs subprocesses",
    "test_listing_scan.py::test_what_may_not_be_read_is_walked_alike": "forks a process",
    "test_listing_scan.py::test_a_hook_added_mid_walk_sees_the_rest_of_the_events": "runs a subprocess",
    "test_faults.py::test_names_that_are_not_utf8_round_trip": "runs a subprocess",
    "test_repo_criteria.py::test_lists_the_repository_sources_of_interest": "runs git in subprocesses",
    "test_plain_walk.py::test_unreadable_directories_match": "forks a process",
    "test_plain_walk.py::test_a_signal_stops_a_long_native_walk": "runs a subprocess",
    "test_reliability.py::test_a_million_long_chain_of_criteria_is_freed_and_its_ring_collected": "runs a subprocess",
    "test_reliability.py::test_reimport_after_removal_from_sys_modules_keeps_no_memory_block": "runs a subprocess",
    "test_reliability.py::test_endless_reentry_is_a_recursion_error_where_plain_python_survives": "runs subprocesses",
    "test_reliability.py::test_a_walk_in_a_finaliser_after_sys_modules_is_gone_fails_as_pathlibs_does": "runs subprocesses",
    "test_reliability.py::test_endless_reentry_at_any_recursion_limit_ends_before_the_end_of_the_stack": "runs a subprocess",
    "test_guard_reads.py::test_junk_in_sys_modules_changes_nothing": "runs a subprocess",
    "test_real_clients.py::test_pyfakefs_patcher_at_the_first_read_of_a_process": "runs a subprocess",
    # Each fake file system has a flavour of its own, and pathlib's lru_cache of
    # selectors keeps one entry per flavour (pure-Python rglob leaks the same).
    "test_real_clients.py::test_pyfakefs_patcher": "pyfakefs grows pathlib's selector cache",
    "test_real_clients.py::test_pyfakefs_fixture": "pyfakefs grows pathlib's selector cache",
}

# Audit events that mean a new process.
PROCESS_EVENTS = frozenset(
    {"subprocess.Popen", "os.system", "os.exec", "os.posix_spawn", "os.spawn", "os.fork", "os.forkpty"}
)

HYPOTHESIS_EXAMPLES = 10


def pytest_addoption(parser):
    group = parser.getgroup("refleak", "reference leak hunt (debug interpreter)")
    group.addoption(
        "--refleak",
        default="3:3",
        metavar="WARMUP:COUNTED",
        help="warm-up and counted runs of each test (default 3:3, as CPython's -R 3:3)",
    )
    group.addoption(
        "--refleak-report",
        default=None,
        metavar="PATH",
        help="write the deltas of every repeated test to PATH",
    )


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "refleak_once(reason): run the test only once under the reference leak hunt"
    )
    if not hasattr(sys, "gettotalrefcount"):
        raise pytest.UsageError("refleak_plugin needs a debug interpreter (python3.11d): no sys.gettotalrefcount")
    warmup, _, counted = config.getoption("refleak").partition(":")
    try:
        warmup, counted = int(warmup), int(counted)
    except ValueError:
        raise pytest.UsageError("--refleak takes WARMUP:COUNTED, e.g. 3:3") from None
    if warmup < 0 or counted < 1:
        raise pytest.UsageError("--refleak needs WARMUP >= 0 and COUNTED >= 1")
    config.pluginmanager.register(RefleakHunt(config, warmup, counted), "refleak_hunt")


@dataclass
class Deltas:
    refs: list[int]
    blocks: list[int]
    fds: list[int]

    def counted(self, warmup):
        return Deltas(self.refs[warmup:], self.blocks[warmup:], self.fds[warmup:])

    def leaks(self):
        found = []
        if all(d >= 1 for d in self.refs):
            found.append("references")
        if all(d >= 1 for d in self.blocks):
            found.append("memory blocks")
        if any(self.fds):
            found.append("file descriptors")
        return found


@dataclass
class Outcome:
    repeated: dict = field(default_factory=dict)  # nodeid -> Deltas of all runs
    leaking: dict = field(default_factory=dict)  # nodeid -> (kinds, counted Deltas)
    run_once: dict = field(default_factory=dict)  # nodeid -> reason
    not_repeatable: dict = field(default_factory=dict)  # nodeid -> what happened


class _ParentOf:
    """Stands for "the next item" in teardown so that pytest tears down the
    item's own function-scoped fixtures and keeps the module, class and
    session ones for the next repetition."""

    def __init__(self, item):
        self._chain = item.listchain()[:-1]

    def listchain(self):
        return list(self._chain)


class _ProcessWatch:
    """Audit hook (hooks cannot be removed, so it is installed once and armed
    only around a first warm-up run)."""

    def __init__(self):
        self.armed = False
        self.seen = None
        sys.addaudithook(self._hook)

    def _hook(self, event, args):
        if self.armed and self.seen is None and event in PROCESS_EVENTS:
            self.seen = event


def _all_abcs():
    """The ABCs whose isinstance caches fill as tests run: collections.abc
    and every subclass of abc.ABC (the extension's viewer classes among them)."""
    import abc

    found = set()
    todo = [getattr(collections.abc, name) for name in collections.abc.__all__]
    todo.append(abc.ABC)
    while todo:
        cls = todo.pop()
        if cls in found or not isinstance(cls, abc.ABCMeta):
            continue
        found.add(cls)
        todo.extend(type.__subclasses__(cls))
    return found


def _clear_caches():
    """Drop caches that fill on first use, so a run that fills one is not
    mistaken for a leak (a subset of CPython's dash_R_cleanup)."""
    for cls in _all_abcs():
        cls._abc_caches_clear()
    typing = sys.modules.get("typing")
    if typing is not None:
        for clear in typing._cleanups:
            clear()
    # Hypothesis keeps one ConjectureData per Random in a WeakKeyDictionary
    # whose values hold their keys, so no entry ever goes: a leak of every
    # @given run of Hypothesis itself, not of the code under test.
    conjecture_data = sys.modules.get("hypothesis.internal.conjecture.data")
    if conjecture_data is not None and hasattr(conjecture_data, "_DRAW_CHOICE_DATA"):
        conjecture_data._DRAW_CHOICE_DATA.clear()
    sys._clear_type_cache()
    re.purge()
    linecache.clearcache()
    # Three passes, as CPython's support.gc_collect: finalizers may free more.
    gc.collect()
    gc.collect()
    gc.collect()


def _drop_stale_fixture_finalizers(item):
    """A function-scoped fixture registers its own finish() with each wider-
    scoped fixture it depends on (tmp_path with tmp_path_factory), once per
    run; pytest drops them only when the wider fixture ends. Once the run's
    fixture has finished, the entry is a no-op: drop it, or it counts as a
    leak of every repeated test that uses such a fixture."""
    for fixturedefs in item._fixtureinfo.name2fixturedefs.values():
        for fixturedef in fixturedefs:
            if fixturedef.scope == "function":
                continue
            fixturedef._finalizers[:] = [
                fin
                for fin in fixturedef._finalizers
                if not (
                    isinstance(fin, functools.partial)
                    and getattr(fin.func, "__name__", None) == "finish"
                    and getattr(getattr(fin.func, "__self__", None), "cached_result", True) is None
                )
            ]


def _fd_count():
    return len(os.listdir("/proc/self/fd"))


class RefleakHunt:
    def __init__(self, config, warmup, counted):
        self.config = config
        self.warmup = warmup
        self.counted = counted
        self.outcome = Outcome()
        self.watch = _ProcessWatch()

    # -- which tests are repeated -------------------------------------------------

    def _run_once_reason(self, item):
        mark = item.get_closest_marker("refleak_once")
        if mark is not None:
            return mark.args[0] if mark.args else "marked refleak_once"
        filename = os.path.basename(str(item.path))
        if filename in RUN_ONCE_FILES:
            return RUN_ONCE_FILES[filename]
        test = f"{filename}::{getattr(item, 'originalname', item.name)}"
        if test in RUN_ONCE_TESTS:
            return RUN_ONCE_TESTS[test]
        for name in getattr(item, "fixturenames", ()):
            if name in RUN_ONCE_FIXTURES:
                return f"fixture {name}: {RUN_ONCE_FIXTURES[name]}"
        if not hasattr(item, "runtest") or not hasattr(item, "_initrequest"):
            return "not a test function"
        return None

    # -- the protocol -------------------------------------------------------------

    @pytest.hookimpl(tryfirst=True)
    def pytest_runtest_protocol(self, item, nextitem):
        reason = self._run_once_reason(item)
        if reason is not None:
            self.outcome.run_once[item.nodeid] = reason
            return None  # pytest's own protocol runs it once
        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        with _hypothesis_repeatable(item):
            self._repeat(item)
        reports = runtestprotocol(item, nextitem=nextitem, log=True)
        if item.nodeid in self.outcome.not_repeatable:
            verdict = "fails when run once too" if any(r.failed for r in reports) else "passes when run once"
            self.outcome.not_repeatable[item.nodeid] += f"; {verdict}"
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def _run_unlogged(self, item, parent):
        """One whole run of the item; None when it passed, else what went wrong."""
        reports = runtestprotocol(item, nextitem=parent, log=False)
        # Captured output is kept on the item for its report; drop it.
        item._report_sections.clear()
        _drop_stale_fixture_finalizers(item)
        for report in reports:
            if report.skipped:
                return "skipped"
            if report.failed:
                return f"failed in {report.when}"
        return None

    def _repeat(self, item):
        warmup, total = self.warmup, self.warmup + self.counted
        parent = _ParentOf(item)
        refs = [0] * total
        blocks = [0] * total
        fds = [0] * total
        # Keep the deltas as shared int objects, so storing one allocates nothing.
        int_pool = {value: value for value in range(-1000, 1000)}
        watch = self.watch
        getrefs, getblocks = sys.gettotalrefcount, sys.getallocatedblocks

        # Warnings of the repeated runs would pile up in pytest's per-test
        # record; they are seen again in the reported run.
        # Objects made before this test take no part in its cycles: move them
        # out of the collector's reach, so that each gc.collect() below costs
        # as much as this test's own objects and not the whole session's.
        gc.freeze()
        with warnings.catch_warnings(record=True) as seen_warnings:
            _clear_caches()
            blocks_before, refs_before, fds_before = getblocks(), getrefs(), _fd_count()
            for run in range(total):
                watch.armed, watch.seen = run == 0, None
                problem = self._run_unlogged(item, parent)
                watch.armed = False
                if problem is None and watch.seen is not None:
                    self.outcome.run_once[item.nodeid] = f"started a process ({watch.seen}); add it to a run-once list"
                    return
                if problem == "skipped":
                    return
                if problem is not None:
                    self.outcome.not_repeatable[item.nodeid] = f"{problem} in run {run + 1} of {total}"
                    return
                del seen_warnings[:]
                _clear_caches()
                blocks_after, refs_after, fds_after = getblocks(), getrefs(), _fd_count()
                refs[run] = int_pool.setdefault(refs_after - refs_before, refs_after - refs_before)
                blocks[run] = int_pool.setdefault(blocks_after - blocks_before, blocks_after - blocks_before)
                fds[run] = int_pool.setdefault(fds_after - fds_before, fds_after - fds_before)
                blocks_before, refs_before, fds_before = blocks_after, refs_after, fds_after

        deltas = Deltas(refs, blocks, fds)
        self.outcome.repeated[item.nodeid] = deltas
        kinds = deltas.counted(warmup).leaks()
        if kinds:
            self.outcome.leaking[item.nodeid] = (kinds, deltas.counted(warmup))

    # -- the verdict --------------------------------------------------------------

    def pytest_sessionfinish(self, session):
        path = self.config.getoption("refleak_report")
        if path:
            self._write_report(path)
        if (self.outcome.leaking or self.outcome.not_repeatable) and session.exitstatus == 0:
            session.exitstatus = pytest.ExitCode.TESTS_FAILED

    def _write_report(self, path):
        out = self.outcome
        with open(path, "w") as report:
            report.write(f"# refleak {self.warmup}:{self.counted}: deltas of every run (warm-up runs first)\n")
            report.write("# test\treferences\tblocks\tfds\n")
            for nodeid, d in out.repeated.items():
                report.write(f"{nodeid}\t{d.refs}\t{d.blocks}\t{d.fds}\n")
            for nodeid, reason in out.run_once.items():
                report.write(f"{nodeid}\trun once: {reason}\n")
            for nodeid, problem in out.not_repeatable.items():
                report.write(f"{nodeid}\tnot repeatable: {problem}\n")

    def pytest_terminal_summary(self, terminalreporter):
        out, tr = self.outcome, terminalreporter
        tr.section("reference leak hunt")
        counted_refs = [d.counted(self.warmup).refs for d in out.repeated.values()]
        counted_blocks = [d.counted(self.warmup).blocks for d in out.repeated.values()]
        nonzero = sum(1 for r, b in zip(counted_refs, counted_blocks) if any(r) or any(b))
        tr.write_line(
            f"{len(out.repeated)} tests repeated {self.warmup}:{self.counted}, "
            f"{len(out.run_once)} run once, {nonzero} with a non-zero counted delta, "
            f"{len(out.leaking)} leaking, {len(out.not_repeatable)} not repeatable"
        )
        if counted_refs:
            flat_refs = [v for r in counted_refs for v in r]
            flat_blocks = [v for b in counted_blocks for v in b]
            tr.write_line(
                f"counted deltas: references {min(flat_refs)}..{max(flat_refs)}, "
                f"blocks {min(flat_blocks)}..{max(flat_blocks)}"
            )
        reasons = collections.Counter(out.run_once.values())
        for reason, count in sorted(reasons.items()):
            tr.write_line(f"run once ({count}): {reason}")
        for nodeid, (kinds, d) in out.leaking.items():
            tr.write_line(
                f"LEAK {nodeid}: {', '.join(kinds)}; references {d.refs}, blocks {d.blocks}, fds {d.fds}",
                red=True,
            )
        for nodeid, problem in out.not_repeatable.items():
            tr.write_line(f"NOT REPEATABLE {nodeid}: {problem}", red=True)


class _hypothesis_repeatable:
    """Give a Hypothesis test few, fixed examples while it is repeated."""

    def __init__(self, item):
        self.function = getattr(getattr(item, "obj", None), "__func__", getattr(item, "obj", None))
        self.saved = None

    def __enter__(self):
        if "hypothesis" not in sys.modules or not getattr(self.function, "is_hypothesis_test", False):
            return
        from hypothesis import HealthCheck, Phase, settings

        self.saved = self.function._hypothesis_internal_use_settings
        self.function._hypothesis_internal_use_settings = settings(
            self.saved,
            max_examples=HYPOTHESIS_EXAMPLES,
            derandomize=True,
            database=None,
            deadline=None,
            phases=[Phase.explicit, Phase.generate],
            suppress_health_check=list(HealthCheck),
        )

    def __exit__(self, *exc):
        if self.saved is not None:
            self.function._hypothesis_internal_use_settings = self.saved
