"""Linux inotify watches on a set of directories: "did anything happen there?" in one read.

A kept listing's freshness check stats every directory it was made from. With
the directories watched, the check reads the watch's queue instead, and
stats them only when an event arrived (any event: the stat calls decide
whether it changed anything the listing shows). A directory that cannot be
watched (no inotify, the watch limit reached, no read permission) is simply
left to the stat calls. This is an accelerator only: it never says "fresh"
where the stat calls would say "changed".
"""

import ctypes
import ctypes.util
import os
import weakref
from typing import Iterable, List, Optional

IN_NONBLOCK = os.O_NONBLOCK
IN_CLOEXEC = os.O_CLOEXEC
IN_ATTRIB = 0x00000004
IN_MOVED_FROM = 0x00000040
IN_MOVED_TO = 0x00000080
IN_CREATE = 0x00000100
IN_DELETE = 0x00000200
IN_DELETE_SELF = 0x00000400
IN_MOVE_SELF = 0x00000800
IN_ONLYDIR = 0x01000000
IN_DONT_FOLLOW = 0x02000000

# Everything that changes a directory's entries or its own times and permissions.
MASK = (IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF
        | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW)


def _load_libc():
    if not hasattr(os, "O_CLOEXEC"):
        return None
    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        init, add = libc.inotify_init1, libc.inotify_add_watch
    except (OSError, AttributeError):
        return None
    init.argtypes, init.restype = [ctypes.c_int], ctypes.c_int
    add.argtypes, add.restype = [ctypes.c_int, ctypes.c_char_p, ctypes.c_uint32], ctypes.c_int
    return init, add


_LIBC = _load_libc()


class DirectoryWatch:
    """Watches on some directories; `unwatched` lists those it could not watch."""

    def __init__(self) -> None:
        self.fd = -1
        self.unwatched: List[str] = []
        self._overflowed = False
        if _LIBC is not None:
            fd = _LIBC[0](IN_NONBLOCK | IN_CLOEXEC)
            if fd >= 0:
                self.fd = fd
                weakref.finalize(self, os.close, fd)

    @property
    def active(self) -> bool:
        return self.fd >= 0

    def add(self, path: str) -> None:
        """Watch `path` from now on, or list it as unwatched."""
        if self.fd < 0 or _LIBC[1](self.fd, os.fsencode(path), MASK) < 0:
            self.unwatched.append(path)

    def add_all(self, paths: Iterable[str]) -> None:
        for path in paths:
            self.add(path)

    def happened(self) -> bool:
        """Whether any event arrived since the last call; the queue is emptied."""
        if self.fd < 0:
            return True
        seen = False
        while True:
            try:
                if not os.read(self.fd, 65536):
                    return seen
            except BlockingIOError:
                return seen
            except OSError:
                return True
            seen = True


def watch(paths: Iterable[str]) -> Optional[DirectoryWatch]:
    """A watch on `paths`, or None when inotify is not available here."""
    watched = DirectoryWatch()
    if not watched.active:
        return None
    watched.add_all(paths)
    return watched
