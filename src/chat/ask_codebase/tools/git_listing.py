"""git ls-files started as early as a command line can start it, and read when needed.

view-directory starts it before its heavy imports, so that git lists the work
tree while the interpreter loads the rest; the walk reads its answer. Only
os, sys, fcntl, select and time are imported here, with the option table and
the git runner of the listing package (both import os and sys at most): the
point is to be first.

The run is the one git_path_util makes (`git -C ROOT ls-files --cached
--others --exclude-standard -z`, standard input and error on the null device,
the same time limit), so its answer is the same: its command, limit and
decoding are listing.git's.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:  # typing costs the command line milliseconds before git starts
    from typing import List, Optional, Sequence

from chat.ask_codebase.tools.listing import git as _git  # os and sys only: cheap

_PIPE_SIZE = 1 << 20  # Linux's largest without privileges
TIMEOUT_SECONDS = _git.TIMEOUT_SECONDS
CANCEL_POLL_SECONDS = 0.05  # how often a run that may be cancelled looks

from chat.ask_codebase.tools.listing import options as _options  # os only: cheap

# What takes a value among view-directory's switches (argparse also takes a
# unique prefix: a guess that is wrong only makes the run unused), and what
# means git is not asked: --ignored and what implies it, and the commands.
_TAKES_VALUE = _options.takes_value()
_NO_GIT = frozenset({"-h", "--help", *(
    row.switch for row in _options.OPTIONS
    if row.switch and row.group != _options.SERVER
    and (row.group == _options.COMMAND or row.dest == "ignored" or "ignored" in row.implies))})


def root_of(argv: Sequence[str]) -> Optional[str]:
    """ROOT as the command line will most likely read it from argv, or None when git
    will most likely not be asked (--ignored, --help, ...) or argv is unclear."""
    root = None
    args = iter(argv)
    for arg in args:
        if arg == "--":
            rest = list(args)
            if root is not None or len(rest) != 1:
                return None
            return rest[0]
        if arg.startswith("-") and arg != "-":
            name = arg.partition("=")[0]
            if name in _NO_GIT:
                return None
            if name in _TAKES_VALUE:
                if "=" not in arg:
                    next(args, None)
            elif not name.startswith("--") or len(name) < 3:
                return None  # a short option: not ours
            elif any(full.startswith(name) for full in _NO_GIT if full.startswith("--")):
                return None  # an abbreviation of one of them, maybe
            continue
        if root is not None:
            return None
        root = arg
    return "." if root is None else root


class EarlyListing:
    """One git ls-files run of `root`, started now."""

    def __init__(self, root: str) -> None:
        self.root = root
        self._pid: Optional[int] = None
        self._read = -1
        read, write = os.pipe()
        try:
            # git writes all its names before the reader, busy walking, reads: room
            # for them in the pipe, as far as the system allows
            import fcntl

            fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, _PIPE_SIZE)
        except (ImportError, AttributeError, OSError):
            pass
        try:
            self._pid = os.posix_spawnp(
                "git",
                _git.command(root, *_git.LS_FILES),
                os.environ,
                file_actions=[(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                              (os.POSIX_SPAWN_DUP2, write, 1),
                              (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
        except (OSError, ValueError):
            os.close(read)
        else:
            self._read = read
        finally:
            os.close(write)

    def files(self, cancel: object = None) -> Optional[List[str]]:
        """The files git listed ("/"-separated, decoded as os.fsdecode decodes), or None
        when git could not be run, failed or ran out of time; the run is then over.
        cancel, when given, is looked at while git runs (`is_set()`): once set, git is
        stopped and the answer is None."""
        if self._pid is None:
            return None
        import select
        import time

        chunks = []
        deadline = time.monotonic() + TIMEOUT_SECONDS
        timed_out = False
        try:
            while True:
                left = deadline - time.monotonic()
                wait = left if cancel is None else min(left, CANCEL_POLL_SECONDS)
                if left <= 0 or not select.select([self._read], [], [], wait)[0]:
                    if wait < left and not cancel.is_set():  # type: ignore[attr-defined]
                        continue
                    timed_out = True
                    break
                chunk = os.read(self._read, 1 << 20)
                if not chunk:
                    break
                chunks.append(chunk)
        finally:
            os.close(self._read)
            status = self._end(kill=timed_out)
        if timed_out or status != 0:
            return None
        return _git.names_of(b"".join(chunks))

    def discard(self) -> None:
        """Stop the run unread (the command line did not need it)."""
        if self._pid is not None:
            os.close(self._read)
            self._end(kill=True)

    def _end(self, kill: bool) -> int:
        pid, self._pid = self._pid, None
        if kill:
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        while True:
            try:
                _, status = os.waitpid(pid, 0)
            except ChildProcessError:
                return -1
            except InterruptedError:
                continue
            return os.waitstatus_to_exitcode(status)


def start(argv: Sequence[str]) -> Optional[EarlyListing]:
    """The run for the ROOT that argv most likely names, or None."""
    root = root_of(argv)
    if root is None or not root or "\0" in root:
        return None
    return EarlyListing(root)
