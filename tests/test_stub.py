import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import MODULE

ALLOWLIST = Path(__file__).with_name("stubtest_allowlist.txt")


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_stub_matches_runtime(tmp_path):
    cmd = [sys.executable, "-m", "mypy.stubtest", MODULE, "--mypy-config-file", str(tmp_path / "none.ini")]
    if ALLOWLIST.exists():
        cmd += ["--allowlist", str(ALLOWLIST)]
    # Run outside the source tree so the installed package (and the stub
    # installed beside it) is what gets compared.
    (tmp_path / "none.ini").write_text("[mypy]\n")
    done = subprocess.run(cmd, cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
