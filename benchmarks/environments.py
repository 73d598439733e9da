"""The interpreters of 3.11 to 3.14 that the per-version benchmarks run, and how to start them.

This repository's .venv (3.11), build/py-VERSION/venv as tools/suite_pyenv.sh VERSION leaves it
(3.12.1, 3.13.0) and /root/venv in the Debian sid chroot as tools/suite_sid.sh leaves it (3.14;
SID_CHROOT names its directory, as for that script). Running in the chroot needs root, and the
chroot sees the host's files only below its own directory: a tree that every version lists is
made there (`session` gives the folder), and `Environment.sees` turns a host path into the
path the interpreter is given.
"""

import contextlib
import fcntl
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
CHROOT = Path(os.environ.get("SID_CHROOT", "/var/tmp/chat-directory-viewer-sid"))
# git as the tests have it: no user's or system's configuration
GIT_ENV = {"GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1"}
# (version, pyenv's release or None, the interpreter below REPO)
HOST = (("3.11", None, ".venv/bin/python"), ("3.12", "3.12.1", "build/py-3.12.1/venv/bin/python"),
        ("3.13", "3.13.0", "build/py-3.13.0/venv/bin/python"))
CHROOT_PYTHON = "/root/venv/bin/python"
VERSIONS = ("3.11", "3.12", "3.13", "3.14")


class Environment:
    """One version's interpreter, on the host or in the chroot."""

    def __init__(self, version, python, chroot=None, release=None):
        self.version, self.python, self.chroot = version, str(python), chroot
        self.release = release  # pyenv's, for tools/suite_pyenv.sh

    def sees(self, path) -> str:
        """The path by which this interpreter reaches the host's `path`."""
        if self.chroot is None:
            return str(path)
        return "/" + str(Path(path).relative_to(self.chroot))

    def command(self, args, cwd, env=()):
        """(argv, environment, cwd) for subprocess: the interpreter with args, run in the
        host's folder cwd, with the variables env (names to values) added to git's."""
        extra = {**GIT_ENV, **dict(env)}
        if self.chroot is None:
            return [self.python, *args], {**os.environ, **extra}, str(cwd)
        argv = ["chroot", str(self.chroot), "/usr/bin/env", "-i", "HOME=/root", "LANG=C.UTF-8",
                "PATH=/root/venv/bin:/usr/bin:/bin", *(f"{k}={v}" for k, v in extra.items()),
                "/bin/sh", "-c", 'cd "$0" && exec "$@"', self.sees(cwd), self.python, *args]
        return argv, None, None


def find():
    """The environments that are there, 3.11 first; each missing one is said on stderr."""
    found, missing = [], []
    for version, release, python in HOST:
        if (REPO / python).exists():
            found.append(Environment(version, REPO / python, release=release))
        else:
            missing.append(version)
    if os.geteuid() == 0 and os.path.lexists(CHROOT / CHROOT_PYTHON.lstrip("/")):
        found.append(Environment("3.14", CHROOT_PYTHON, CHROOT))
    else:
        missing.append("3.14")
    for version in missing:
        print(f"Python {version}: no environment, left out", file=sys.stderr)
    return found


@contextlib.contextmanager
def session(environments):
    """The folder to make the shared trees in (None: anywhere), with the chroot, when one
    of the environments runs there, locked against suites and given /proc and /dev."""
    chroot = next((e.chroot for e in environments if e.chroot is not None), None)
    if chroot is None:
        yield None
        return
    mounted = []
    with open(f"{chroot}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # not while a suite runs there
        try:
            for command, where in ((["mount", "-t", "proc", "proc"], chroot / "proc"),
                                   (["mount", "--bind", "/dev"], chroot / "dev")):
                if subprocess.run([*command, str(where)], capture_output=True).returncode == 0:
                    mounted.append(where)
            yield chroot / "tmp"
        finally:
            for where in reversed(mounted):
                subprocess.run(["umount", "-l", str(where)], capture_output=True)
