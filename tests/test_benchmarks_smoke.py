"""The benchmark script still runs: a quick pass prints every row of its tables.

No timing is checked here; speed is judged by reading the script's output.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent

MAIN_ROWS = ["a1", "a2", "b1", "b2", "c", "d1", "d2", "d3", "e1", "e2", "f", "e1-mem", "e2-mem", "d1-mem"]
SCALING_ROWS = ["g-c", "g-d1", "g-e1"]


@pytest.mark.heavy  # the benchmark script, not the module's own paths
def test_quick_benchmark_prints_all_rows():
    done = subprocess.run(
        [sys.executable, "benchmarks/run.py", "--quick"],
        cwd=REPO_ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    first_cells = [line.split("|")[1].strip() for line in lines if line.startswith("| ")]
    for key in MAIN_ROWS:
        assert first_cells.count(key) == 1, f"row {key!r} missing from:\n{done.stdout}"
    if shutil.which("git"):
        # the command-line row, against git ls-files (and fd where it is installed)
        assert first_cells.count("h") == 1, f"row 'h' missing from:\n{done.stdout}"
    for key in SCALING_ROWS:
        # one row per tree size, plus the growth row
        assert first_cells.count(key) == 4, f"rows {key!r} missing from:\n{done.stdout}"
    if shutil.which("cc") or shutil.which("gcc"):
        # the depth filter's loads timed in C beside it, growth included
        limits = [line.split("|")[6].strip() for line in lines if line.startswith("| g-c ")]
        assert len(limits) == 4 and "-" not in limits, done.stdout
    assert "disagree" not in done.stdout, done.stdout


def test_the_estimate_benchmark_prints_its_rows():
    done = subprocess.run([sys.executable, "benchmarks/estimate.py"], cwd=REPO_ROOT,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode in (0, 1), done.stderr  # 1: over its target, which is no failure here
    rows = [line.split("|")[1].strip() for line in done.stdout.splitlines()
            if line.startswith("| ") and "entries" not in line]
    assert rows == ["ansible_core.all", "django.default", "names.default"], done.stdout


@pytest.mark.heavy  # other interpreters, calibrated loops
@pytest.mark.skipif(sys.version_info[:2] != (3, 11) or not (REPO_ROOT / ".venv/bin/python").exists(),
                    reason="the driver runs from 3.11's .venv")
def test_the_per_version_driver_prints_each_row_of_each_version():
    # the chroot is left out: a suite running there holds its lock
    env = {**os.environ, "SID_CHROOT": "/nonexistent"}
    done = subprocess.run([sys.executable, "benchmarks/run_versions.py", "--quick", "--size", "300",
                           "--repeats", "1", "--only", "b1,c,e1-fresh"],
                          cwd=REPO_ROOT, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    rows = [line.split("|") for line in done.stdout.splitlines() if line.startswith("| ")]
    header, body = rows[0], rows[1:]
    assert [cells[1].strip() for cells in body] == ["b1", "c", "e1-fresh"], done.stdout
    assert header[3].strip() == "3.11 module" and all(len(cells) == len(header) for cells in body)
    assert "3.14" in done.stdout.splitlines()[-2], done.stdout  # said to be left out
    assert "disagree" not in done.stdout, done.stdout
