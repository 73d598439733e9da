"""Build the test-only `probe` extension for the running interpreter.

    python tools/probe/build.py        prints the directory that holds it

`import_probe()` builds it when needed (into build/probe/<interpreter tag>/)
and imports it. Release, debug and sanitizer interpreters each get their own
build; the sanitizer runtimes come from the interpreter's LD_PRELOAD, so the
probe itself is built without them.
"""

import hashlib
import importlib
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "probe.c"
REPO = HERE.parent.parent


def build_dir() -> Path:
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    tag = hashlib.sha1(f"{sys.executable}|{suffix}|{SOURCE.read_bytes()!r}".encode()).hexdigest()[:12]
    return REPO / "build" / "probe" / tag


def build() -> Path:
    out_dir = build_dir()
    target = out_dir / ("probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    if target.exists():
        return out_dir
    out_dir.mkdir(parents=True, exist_ok=True)
    include = sysconfig.get_paths()["include"]
    cc = os.environ.get("CC", "cc")
    # Debian's debug include directory links to the release headers, whose
    # "pyconfig.h" include would find the release configuration: force the
    # interpreter's own one first (a no-op for a release interpreter).
    cmd = [cc, "-shared", "-fPIC", "-O1", "-Wall", "-Wextra", f"-I{include}",
           "-include", os.path.join(include, "pyconfig.h"), str(SOURCE), "-o", str(target) + ".tmp"]
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        raise RuntimeError(f"building the probe failed: {' '.join(cmd)}\n{done.stderr}")
    os.replace(str(target) + ".tmp", target)
    return out_dir


def import_probe():
    path = str(build())
    if path not in sys.path:
        sys.path.insert(0, path)
    return importlib.import_module("probe")


if __name__ == "__main__":
    print(build())
