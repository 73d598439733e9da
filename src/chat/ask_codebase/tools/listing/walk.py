"""The command line's own walk of ROOT: the entries that 3.11's `Path.rglob("*")`
yields, in its order, with one scan per directory.

`rglob` scans each directory twice (once for its entries, once for the
directories to go into); in a process of its own, where no audit hook, patched
pathlib or criteria can see the scans, one scan gives the same entries in the
same order. Its errors are rglob's where rglob goes on: a directory that may not
be read holds nothing, a PermissionError while telling an entry's kind ends the
look for directories to go into in that directory (entries of those before it
are walked). Where rglob would raise, only a path too long to follow and a
directory gone (or no longer one) when it is read end the walk (`ends_walk`),
raised when rglob would raise them; any other error (EIO, say) is taken as
EACCES is, so that one odd directory does not fail a listing.

It is 3.11's walk, and the command line's on every version: on 3.11 it is
the walk `rglob` makes (`applies`), later versions' rglob walks otherwise, and
the command line lists as on 3.11 there too (`lists_alone`).

Both walks go by directory descriptors: the root is opened once, and each
directory below it is opened relative to its parent's descriptor with
O_NOFOLLOW | O_DIRECTORY (a directory swapped for a symlink while the walk
runs fails to open, with ELOOP or ENOTDIR, instead of leading the walk out of
the root) and read with os.scandir(fd); entries' kinds are told relative to
it. At most a fixed number of descriptors are held, whatever the depth: an
ancestor let go is opened again one component at a time from the nearest one
still held. So no path is too long to walk, and errors still name the path
of the directory as ROOT's text and the entries' relative texts make it.

`walk` is done natively where it can be (the `_listing_scan` extension: the
same entries, counts, errors and os.scandir audit events, with threads reading
ahead where no audit hook can see the reads); `python_walk` is the same walk
in Python, the reference and the fallback.
"""

import os
import pathlib
import stat
import sys
from errno import EBADF, ELOOP, ENAMETOOLONG, ENOENT, ENOTDIR
from typing import Dict, List, NamedTuple, Optional, Set, Tuple

_IGNORED_ERRNOS = (ENOENT, ENOTDIR, EBADF, ELOOP)  # what pathlib's _ignore_error passes over
_ENDS_WALK = (ENOENT, ENOTDIR, ENAMETOOLONG)


def _is_link(entry: os.DirEntry) -> bool:
    try:
        return entry.is_symlink()
    except OSError:
        return False


def ends_walk(exc: OSError) -> bool:
    """Whether an error of a walk ends it: a path too long to follow, or a directory
    removed (or replaced) while the walk ran. Any other is one directory's that cannot
    be read."""
    return not isinstance(exc, PermissionError) and exc.errno in _ENDS_WALK
_SCANDIR = os.scandir
_OPEN, _CLOSE, _DUP, _READLINK = os.open, os.close, os.dup, os.readlink  # those that go with it
# A directory below the root: never through a symlink, never anything else.
_BELOW = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_ROOT = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC  # the root itself may be a symlink
# The descriptors the Python walk holds besides the root's, whatever the depth.
_HELD = 16

try:
    from chat.ask_codebase.tools import _listing_scan
except ImportError:  # a build without it: the Python walk
    _listing_scan = None


# The functions of pathlib's walk, by the module global that holds them (or the
# function itself, for "") and their name there.
_WALK_FUNCTIONS = (
    ("Path", "rglob"), ("Path", "_scandir"), ("Path", "is_dir"), ("", "_ignore_error"),
    ("_make_selector", "__wrapped__"),
    ("_RecursiveWildcardSelector", "_iterate_directories"),
    ("_RecursiveWildcardSelector", "_select_from"),
    ("_WildcardSelector", "_select_from"),
)


def _code_of(owner: str, name: str) -> object:
    try:  # anything may stand there: an answer, never an error
        found = getattr(pathlib, name) if not owner else getattr(getattr(pathlib, owner), name)
        return found.__code__
    except Exception:
        return None


_WALK_CODE = tuple(_code_of(owner, name) for owner, name in _WALK_FUNCTIONS)  # as imported
# 3.11's later releases go into a directory when is_dir(follow_symlinks=False) says
# so; the first ones when is_dir() says so and is_symlink() does not.
_FOLLOWS = "is_symlink" in getattr(_WALK_CODE[5], "co_names", ())


class Cancelled(Exception):
    """A walk stopped because its cancel flag was set (an object with `is_set()`, such as
    a threading.Event): whoever asked for it no longer waits."""


if _listing_scan is not None and hasattr(_listing_scan, "Cancelled"):
    Cancelled = _listing_scan.Cancelled  # type: ignore[misc]  # noqa: F811  # the native walk's too


def applies() -> bool:
    """Whether this walk is the one `rglob` makes here: CPython 3.11 with pathlib's
    own rglob and os's own scandir."""
    try:
        return (sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 11)
                and os.sep == "/" and sys.modules.get("pathlib") is pathlib
                and os.scandir is _SCANDIR and None not in _WALK_CODE
                and all(_code_of(owner, name) is code
                        for (owner, name), code in zip(_WALK_FUNCTIONS, _WALK_CODE)))
    except Exception:  # sys.modules or os replaced by something else: not rglob's walk
        return False


def lists_alone() -> bool:
    """Whether the command line lists through this walk rather than the viewer's:
    on 3.11 where it is the walk rglob makes, on later versions always (3.11's
    listing is the reference)."""
    return sys.version_info[:2] != (3, 11) or applies()


class Walked(NamedTuple):
    """What a walk found: entries relative to the root ("a/b"), in rglob's order;
    dirs, those that are directories, links followed (as os.stat tells; an entry
    whose kind cannot be told is none); scanned, the directories whose entries were
    read ("" for the root), each with their number; holding_git, those among them
    that hold an entry ".git"; times, when asked for, each scanned directory's
    (st_ino, st_mtime_ns, st_ctime_ns, st_mode, watched) as it was read, watched
    telling whether an inotify watch was added on it before (None when not asked);
    kinds, what the pages show of each entry that is neither a plain file nor a
    plain directory (every other entry is one of those, as dirs tells), as (kind,
    target, broken_reason): "F", "D" a link to a file, to a directory; "L" a link to
    nothing (broken_reason None) or to what cannot be reached (the error's
    strerror), or to neither file nor directory; "o" neither file, directory nor link
    (or gone as it was read); "?" not told (the pages look for themselves). target:
    a link's text, else None. None where the walk did not tell (a Walked made by
    hand)."""

    entries: List[str]
    dirs: Set[str]
    scanned: Dict[str, int]
    holding_git: Set[str]
    times: Optional[Dict[str, Tuple[int, int, int, int, bool]]] = None
    kinds: Optional[Dict[str, Tuple[str, Optional[str], Optional[str]]]] = None


def _watched_types() -> tuple:
    """What the Python walk reaches beyond os.scandir: os.DirEntry, os.scandir's
    iterator and os.stat_result (None for one that cannot be had)."""
    try:
        with _SCANDIR(os.path.dirname(os.path.abspath(__file__))) as it:
            iterator = type(it)
    except Exception:  # nothing to look at: the native walk declines
        iterator = None
    return getattr(os, "DirEntry", None), iterator, getattr(os, "stat_result", None)


def _watch() -> int:
    """Records the types the native walk stands in for, as they are now (it declines
    once one changes), and returns the threads that may walk; 0 when the native
    walk is not to be used."""
    if _listing_scan is None or sys.implementation.name != "cpython" or os.sep != "/":
        return 0
    types = _watched_types()
    if not all(isinstance(kind, type) for kind in types):
        return 0
    _listing_scan.watch(_SCANDIR, *types)
    return max(1, min(_listing_scan.cpu_count(), 8))


_WORKERS = _watch()
# The codec the native walk decodes names with; fixed for the interpreter's life, so
# read once here rather than through sys's functions, which anything may replace.
_ENCODING_IS_NATIVE = (sys.getfilesystemencoding() == "utf-8"
                       and sys.getfilesystemencodeerrors() == "surrogateescape")


def walk(root: str, cancel: Optional[object] = None, root_fd: Optional[int] = None,
         record: Optional[Tuple[int, int]] = None) -> Walked:
    """The walk of the directory `root` (its text as pathlib writes it: "." or "repo",
    no trailing "/" but for "/"): what `Path(root).rglob("*")` yields, raising the
    OSError it raises where that ends the walk (`ends_walk`). Native where nothing can
    tell, else `python_walk`.

    cancel: None, or an object whose `is_set()` (a threading.Event, say) is asked
    before each directory is read; once it says True the walk raises Cancelled.
    root_fd: a descriptor of the directory to walk from (the caller's; the walk uses
    a copy), root then only naming it; None to open root.
    record: (watch_fd, mask) to record each directory's times in the same pass (see
    Walked.times), after an inotify watch with mask is added on it by its descriptor
    where watch_fd is an inotify descriptor (-1: none); None not to.

    The native walk may run in any thread, and several at once: it holds only its
    own objects, and while it waits for its reads without the GIL it holds nothing
    of Python's but the references it owns (the root's text, its result so far,
    cancel), which no other thread is given before it returns."""
    if (_WORKERS and _ENCODING_IS_NATIVE and type(root) is str and "\0" not in root
            and os.scandir is _SCANDIR):
        # workers: the threads besides this one; the walk's own reads count as one
        try:
            found = _listing_scan.walk(root, _FOLLOWS, _WORKERS - 1, cancel,
                                       -1 if root_fd is None else root_fd, record)
        except OSError as exc:
            if ends_walk(exc):
                raise
            # rglob's error, where this walk passes over the directory: walked again
            return python_walk(root, cancel=cancel, root_fd=root_fd, record=record)
        if found is not None:
            if len(found) == len(Walked._fields):
                return Walked(*found)
            # what the Python walk relies on changed as it ran: the rest is its
            return python_walk(root, found, cancel=cancel, record=record)
    return python_walk(root, cancel=cancel, root_fd=root_fd, record=record)


class _Descriptors:
    """The Python walk's open directories: the root's, held all along, and at most
    _HELD others by their relative texts, the least recently used let go first."""

    def __init__(self, root: str, root_fd: Optional[int], open_=_OPEN, close=_CLOSE) -> None:
        self._open, self.close_fd = open_, close
        self.root = open_(root, _ROOT) if root_fd is None else root_fd
        self.held: Dict[str, int] = {}

    def open(self, rel: str) -> int:
        """A new descriptor of the directory rel (the caller's to close)."""
        open_ = self._open
        if not rel:
            return open_(".", _ROOT, dir_fd=self.root)
        parent, _, name = rel.rpartition("/")
        held = self.held.get(parent) if parent else self.root
        if held is not None:
            return open_(name, _BELOW, dir_fd=held)
        # let go of: opened again from the nearest ancestor held
        parts = rel.split("/")
        at, fd = 0, self.root
        for i in range(len(parts) - 1, 0, -1):
            held = self.held.get("/".join(parts[:i]))
            if held is not None:
                at, fd = i, held
                break
        for i in range(at, len(parts)):
            try:
                below = open_(parts[i], _BELOW, dir_fd=fd)
            finally:
                if i > at:
                    self.close_fd(fd)
            fd = below
        return fd

    def keep(self, rel: str, fd: int) -> None:
        """Holds fd as rel's, for opening the directories below it."""
        held = self.held
        if rel in held:
            self.close_fd(held.pop(rel))
        elif len(held) >= _HELD:
            self.close_fd(held.pop(next(iter(held))))
        held[rel] = fd

    def close(self) -> None:
        for fd in self.held.values():
            self.close_fd(fd)
        self.held.clear()
        self.close_fd(self.root)


def python_walk(root: str, _resume: Optional[tuple] = None,
                cancel: Optional[object] = None, root_fd: Optional[int] = None,
                record: Optional[Tuple[int, int]] = None) -> Walked:
    """`walk` in Python: the reference of the native walk, and its fallback.

    _resume: where the native walk handed over (what it found, the steps still due,
    the directory whose os.scandir call ran, with its iterator and descriptor, or
    None, and a descriptor of the root; the descriptors are this walk's to close)."""
    base = "" if root == "." else root if root.endswith("/") else root + "/"
    # directories still to scan (relative texts, "" for the root), and errors due
    todo: List[object]
    if _resume is None:
        found = Walked([], set(), {}, set(), None if record is None else {}, {})
        todo, opened = [""], None
        scandir = os.scandir
        # a stand-in's (a fake file system's) open and close go with its scandir
        tools = (_OPEN, _CLOSE) if scandir is _SCANDIR else (os.open, os.close)
        readlink = _READLINK if scandir is _SCANDIR else os.readlink
        try:
            descriptors = _Descriptors(
                root, None if root_fd is None else _DUP(root_fd), *tools)
        except OSError as exc:
            if not ends_walk(exc):
                return found  # listed as holding nothing, as rglob does where it may not read it
            raise OSError(exc.errno, exc.strerror, root) from None  # as os.scandir(ROOT) names it
    else:  # the os.scandir the native walk began with, whatever stands there now
        found, todo, opened = Walked(*_resume[:4], *_resume[7:9]), _resume[4], _resume[5]
        scandir, readlink = _SCANDIR, _READLINK
        descriptors = _Descriptors(root, _resume[6])
    try:
        _python_walk(root, base, found, todo, opened, scandir, readlink, descriptors, cancel,
                     _recorder(found.times, record))
    finally:
        descriptors.close()
    return found


def _recorder(times: Optional[dict], record: Optional[Tuple[int, int]]):
    """What notes a directory's times as it is read (see walk's record), or None."""
    if times is None or record is None:
        return None
    watch_fd, mask = record
    add_watch = None
    if watch_fd >= 0:
        from chat.ask_codebase.tools.listing.watch import _LIBC

        add_watch = _LIBC[1] if _LIBC is not None else None

    def note(fd: int) -> tuple:
        # watched before its times are read: a change after them is an event
        watched = add_watch is not None and add_watch(
            watch_fd, f"/proc/self/fd/{fd}".encode(), mask) >= 0
        st = os.fstat(fd)
        return (st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_mode, watched)

    return note


def _python_walk(root: str, base: str, found: Walked, todo: List[object],
                 opened: Optional[tuple], scandir, readlink, descriptors: _Descriptors,
                 cancel: Optional[object], note=None) -> None:
    """python_walk's loop; the descriptor of the directory it reads (opened's, to
    begin with) is its own to keep or close."""
    add, add_dir = found.entries.append, found.dirs.add
    scanned, holds_git, times = found.scanned, found.holding_git.add, found.times
    follows = _FOLLOWS
    pop = todo.pop
    while todo or opened is not None:
        if opened is not None:
            rel, it, fd = opened
        else:
            if cancel is not None and cancel.is_set():
                raise Cancelled("the walk was cancelled")
            rel = pop()
            if type(rel) is not str:
                raise rel  # type: ignore[misc]  # met by rglob after the directories before it
            it = None
            try:
                fd = descriptors.open(rel)
            except OSError as exc:
                if not ends_walk(exc):
                    continue  # listed as holding nothing, as rglob does where it may not read it
                # named as os.scandir of its path names it
                raise OSError(exc.errno, exc.strerror, base + rel if rel else root) from None
        try:
            stamp = note(fd) if note is not None else None
            try:
                with (scandir(fd) if it is None else it) as it:
                    here = list(it)
            except OSError as exc:
                if ends_walk(exc):
                    raise  # its descriptor closed below, once
                descriptors.close_fd(fd)
                continue  # listed as holding nothing, as rglob does where it may not read it
        except BaseException:
            descriptors.close_fd(fd)
            raise
        finally:
            opened = None
        scanned[rel] = len(here)
        if stamp is not None:
            times[rel] = stamp  # type: ignore[index]
        head = rel + "/" if rel else ""
        below: List[object] = []
        stop = None  # what ends rglob's look for directories to go into here
        try:
            _tell_kinds(here, head, fd, readlink, found.kinds)
            stop = _take_in(here, rel, head, add, add_dir, holds_git, follows, below)
        finally:
            if below:
                descriptors.keep(rel, fd)  # for opening the directories below
            else:
                descriptors.close_fd(fd)
        if stop is not None and ends_walk(stop):
            # named as DirEntry names it for os.scandir of the directory's path
            parent = (base + rel if rel else root).rstrip("/") + "/"
            below.append(OSError(stop.errno, stop.strerror, parent + stop.filename))
        below.reverse()
        todo.extend(below)


_OTHER = ("o", None, None)
_UNTOLD = ("?", None, None)
# What a stand-in's entries (a fake file system's) may raise where they lack a call: the
# entry is left to the pages, and the walk itself meets it, or not, as before.
_LACKING = (TypeError, AttributeError, NotImplementedError, ValueError)


def _tell_kinds(here: list, head: str, fd: int, readlink,
                kinds: Dict[str, Tuple[str, Optional[str], Optional[str]]]) -> None:
    """Notes in kinds what the pages show of a directory's entries that are neither
    plain files nor plain directories (see Walked.kinds), as its read told them."""
    if not here:
        return
    try:  # in a directory that may be read but not entered, no entry can be looked at
        here[0].stat(follow_symlinks=False)
    except FileNotFoundError:
        pass
    except (OSError, *_LACKING):
        for entry in here:
            kinds[head + entry.name] = _UNTOLD
        return
    for entry in here:
        name = entry.name
        try:
            if not entry.is_symlink():
                if not (entry.is_file(follow_symlinks=False)
                        or entry.is_dir(follow_symlinks=False)):
                    kinds[head + name] = _OTHER
                continue
        except (OSError, *_LACKING):
            kinds[head + name] = _UNTOLD
            continue
        try:
            target = readlink(name, dir_fd=fd)
        except (OSError, *_LACKING):
            kinds[head + name] = _UNTOLD
            continue
        reason = None
        try:
            mode = entry.stat().st_mode
            code = "F" if stat.S_ISREG(mode) else "D" if stat.S_ISDIR(mode) else "L"
        except (FileNotFoundError, NotADirectoryError):  # no such target
            code = "L"
        except OSError as exc:  # a loop, a name too long, a directory not to enter
            code, reason = "L", exc.strerror or str(exc)
        except _LACKING:
            kinds[head + name] = _UNTOLD
            continue
        kinds[head + name] = (code, target, reason)


def _take_in(here: list, rel: str, head: str, add, add_dir, holds_git, follows: bool,
             below: List[object]) -> Optional[OSError]:
    """Notes a directory's entries and the directories below it to go into; the error
    raised once they are walked, if any."""
    stop = None
    for entry in here:
        name = entry.name
        if name == ".git":
            holds_git(rel)
        name = head + name
        add(name)
        try:  # a directory to the criteria, which follow links
            is_dir = entry.is_dir()
        except OSError:
            is_dir = None
        if is_dir is not None and not follows:
            # rglob goes into what is a directory without following a link
            if not is_dir:
                continue  # neither is it without
            add_dir(name)
            try:
                if entry.is_symlink():
                    continue
            except OSError as exc:
                is_dir = exc
        else:  # rglob's own test, where it may raise
            try:
                if not (entry.is_dir() if follows else entry.is_dir(follow_symlinks=False)):
                    continue
                if follows:  # the criteria's answer too
                    add_dir(name)
                    if entry.is_symlink():
                        continue
                is_dir = True
            except OSError as exc:
                if (follows and not isinstance(exc, PermissionError)
                        and exc.errno not in _IGNORED_ERRNOS and _is_link(entry)):
                    # where rglob would raise for it: a link is never gone into, and its
                    # target's error is the link's own (listed broken), not the walk's
                    continue
                is_dir = exc
        if stop is not None:
            continue
        if isinstance(is_dir, OSError):
            if isinstance(is_dir, PermissionError) or is_dir.errno not in _IGNORED_ERRNOS:
                stop = is_dir
                stop.filename = entry.name
        else:
            below.append(name)
    # raised once the directories before it are walked, where that ends the walk
    return stop if stop is not None and ends_walk(stop) else None
