"""Listings kept between requests: walked once, checked cheaply, paged many times.

A long-running caller (the MCP server) asks for many pages, depths and
budgets of the same tree. Each listing is walked once and kept, keyed by its
directory and filter set, and answers later requests from memory after a
freshness check that costs one stat per directory, or one read of an inotify
queue while no event came (directory_watch):

- every directory the walk goes into is recorded with its modification and
  change times (a file created, deleted or renamed changes its directory's
  times; chmod changes the change time): hidden directories and .git too, as
  what the filters leave out there is counted in the answer;
- with git's view in use, so are the git index, every configuration file git
  reads (core.excludesFile may be set in any), the excludes file, info/exclude
  and every .gitignore from the listed directory up to the top of the work
  tree;
- as in git's racy-entry rule, a time that is not older than the start of the
  walk proves nothing (the walk may have missed a change made in the same
  tick), so such a listing counts as changed at its next check.

A request holds a Ticket; a walk looks at its cancel flag as it goes, and
the flag is set once no request waits for that walk any more (each cancelled,
or past its time), so that work nobody waits for stops.

Nothing here knows about the protocol: the server module drives it.
"""

import argparse
import collections
import errno
import os
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Callable, Iterable, List, Optional, Sequence, Tuple, Union

from chat.ask_codebase.tools.listing import engine, git
from chat.ask_codebase.tools.listing.options import DEFAULT_MAX_ENTRIES, filter_key  # noqa: F401
from chat.ask_codebase.tools.listing.pages import escape_name, shown
from chat.ask_codebase.tools.listing.request import FilterSpec, PageSpec, Request
from chat.ask_codebase.tools.listing.walk import Cancelled
from chat.ask_codebase.tools.listing.watch import IN_DONT_FOLLOW, MASK, DirectoryWatch

if TYPE_CHECKING:
    from chat.ask_codebase.tools.listing.engine import CancelFlag

# How far the file system's clock may lag the one time.time_ns() reads: Linux
# stamps inodes from a coarse clock that can trail by a scheduler tick.
CLOCK_LAG_NS = 20_000_000

# A served root, and a directory below one: never through a symlink, never anything else.
_ROOT_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_BELOW_FLAGS = _ROOT_FLAGS

# What one entry of the cap costs at most in resident memory, in bytes. The objects cost
# 150 to 300 (an item's text, path object and entry the most, a page of a cut or a left-out
# path about 90); the allocator's slack around them is about 200 more on 3.11 and up to
# about 450 more on 3.12 and later (measured while filtered listings went through pathlib's
# walk; every listing now comes from the native walk's strings). The server stays within
# its own size and the making of one listing, plus this times the cap.
BYTES_PER_ENTRY = 768

# How often a request that waits for a listing another request is walking looks whether
# it was cancelled meanwhile, in seconds.
CANCEL_POLL_SECONDS = 0.05


class ListingError(Exception):
    """A request that cannot be answered; the message says why, in the command line's words."""


# ---------------------------------------------------------------------------
# Roots


class Roots:
    """The directories a server may show, each resolved once (a symlinked root serves its
    target) and held open: a request's path is resolved from a root's descriptor."""

    # how many symbolic links one request's path may go through
    MOST_LINKS = 40

    def __init__(self, roots: Sequence[str]) -> None:
        if not roots:
            raise ValueError("at least one root is needed")
        resolved = []
        for root in roots:
            path = Path(root).expanduser()
            try:
                real = path.resolve(strict=True)
            except (OSError, RuntimeError) as exc:
                raise ValueError(f"root {shown(root)} cannot be resolved: "
                                 f"{escape_name(str(exc))}") from None
            if not real.is_dir():
                raise ValueError(f"root {shown(root)} is not a directory")
            resolved.append(real)
        self.paths: Tuple[Path, ...] = tuple(resolved)
        self._lock = threading.Lock()
        self._held: List[Optional[Tuple[int, Tuple[int, int]]]] = [None] * len(resolved)

    def __str__(self) -> str:
        return ", ".join(str(p) for p in self.paths)

    def close(self) -> None:
        with self._lock:
            for i, held in enumerate(self._held):
                if held is not None:
                    os.close(held[0])
                    self._held[i] = None

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def _root_fd(self, i: int, requested: str) -> int:
        """A new descriptor of root i: a copy of the one held, which is opened again
        when the root's path names another directory by now (a re-cloned root)."""
        root = self.paths[i]
        with self._lock:
            held = self._held[i]
            try:
                st = os.stat(root)
                if held is None or held[1] != (st.st_dev, st.st_ino):
                    fd = os.open(root, _ROOT_FLAGS)
                    now = os.fstat(fd)
                    if held is not None:
                        os.close(held[0])
                    held = self._held[i] = (fd, (now.st_dev, now.st_ino))
                return os.dup(held[0])
            except OSError as exc:
                raise ListingError(f"path {shown(requested)} cannot be resolved: served root "
                                   f"{shown(str(root))} cannot be opened: "
                                   f"{escape_name(str(exc))}") from None

    def confine(self, requested: str) -> Path:
        """The real directory `requested` names, if it lies in a root; ListingError otherwise."""
        real, fd = self.open(requested)
        os.close(fd)
        return real

    def open(self, requested: str) -> Tuple[Path, int]:
        """The real directory `requested` names, if it lies in a root, and a descriptor of
        it (the caller's to close); ListingError otherwise.

        A relative path is taken against the first root. It is resolved one component at
        a time from the root's descriptor, each opened with O_NOFOLLOW: `..` never climbs
        above a root, and a symbolic link on the way is followed only where its target,
        resolved the same way, lies in a root. So neither can lead out, and a rename
        during the look cannot either.
        """
        if "\0" in requested:
            raise ListingError(f"path {shown(requested)} holds a NUL character")
        path = Path(requested)  # "~" is a name like any other here, not the server's home
        start = self._inside(path, requested) if path.is_absolute() else (0, path.parts)
        i, parts = start
        fd = self._root_fd(i, requested)
        try:
            i, inside, fd = self._walk_down(i, list(parts), fd, requested)
        except BaseException:
            os.close(fd)
            raise
        return self.paths[i].joinpath(*inside), fd

    def _inside(self, path: Path, requested: str) -> Tuple[int, Tuple[str, ...]]:
        """The root an absolute path starts in and the parts below it: the root whose
        path it begins with, else (a path through a symlink to a root) the root its
        real path lies in."""
        for i, root in enumerate(self.paths):
            if path == root or root in path.parents:
                return i, path.parts[len(root.parts):]
        try:
            real = path.resolve(strict=True)
        except FileNotFoundError:
            raise ListingError(f"path {shown(requested)} does not exist") from None
        except (OSError, RuntimeError) as exc:  # a symlink loop, a name too long, EACCES
            raise ListingError(f"path {shown(requested)} cannot be resolved: "
                               f"{escape_name(str(exc))}") from None
        for i, root in enumerate(self.paths):
            if real == root or root in real.parents:
                return i, real.parts[len(root.parts):]
        raise self._outside(requested)

    def _outside(self, requested: str) -> ListingError:
        return ListingError(
            f"path {shown(requested)} is outside the served roots: after resolving '..' and "
            f"symbolic links it is not inside {self}")

    def _walk_down(self, i: int, todo: List[str], fd: int,
                   requested: str) -> Tuple[int, List[str], int]:
        inside: List[str] = []  # the components below root i, all real directories
        links = 0
        todo.reverse()  # taken from the end
        while todo:
            part = todo.pop()
            if part in ("", "."):
                continue
            if part == "..":
                if not inside:
                    raise self._outside(requested)
                inside.pop()
                os.close(fd)
                fd = self._root_fd(i, requested)
                for name in inside:  # opened again from the root: no link on the way
                    below = self._open_below(fd, name, requested, inside)
                    os.close(fd)
                    fd = below
                continue
            try:
                below = os.open(part, _BELOW_FLAGS, dir_fd=fd)
            except OSError as exc:
                target = self._link_target(fd, part)
                if target is None:
                    raise self._error(exc, requested) from None
                links += 1
                if links > self.MOST_LINKS:
                    raise ListingError(f"path {shown(requested)} cannot be resolved: too many "
                                       "symbolic links") from None
                target_path = Path(target)
                if target_path.is_absolute():
                    i, parts = self._inside(target_path, requested)
                    os.close(fd)
                    fd, inside = self._root_fd(i, requested), []
                else:
                    parts = target_path.parts
                todo.extend(reversed(parts))
                continue
            os.close(fd)
            fd = below
            inside.append(part)
        return i, inside, fd

    @staticmethod
    def _link_target(fd: int, name: str) -> Optional[str]:
        try:
            return os.readlink(name, dir_fd=fd)
        except OSError:  # not a link
            return None

    def _open_below(self, fd: int, name: str, requested: str, inside: List[str]) -> int:
        try:
            return os.open(name, _BELOW_FLAGS, dir_fd=fd)
        except OSError as exc:
            raise self._error(exc, requested) from None

    @staticmethod
    def _error(exc: OSError, requested: str) -> ListingError:
        if exc.errno == errno.ENOENT:
            return ListingError(f"path {shown(requested)} does not exist")
        if exc.errno == errno.ENOTDIR:
            return ListingError(f"path {shown(requested)} is not a directory")
        return ListingError(f"path {shown(requested)} cannot be resolved: "
                            f"{escape_name(str(exc))}")

    def holds(self, real: Path) -> bool:
        return any(real == root or root in real.parents for root in self.paths)


# ---------------------------------------------------------------------------
# Requests from command-line switches (for Python callers; the server builds its
# specs from the tool's arguments). filter_key comes from the option table.


def parse_options(root: Path, argv: Sequence[str]) -> argparse.Namespace:
    """The command line's options for `argv` (switches only) on `root`; ListingError if bad."""
    try:
        return engine.parse_options([str(root), *argv], raise_errors=True)
    except engine.UsageError as exc:
        raise ListingError(exc.message) from None
    except SystemExit:  # argparse exits itself for --help, --version, --source-names
        raise ListingError("that switch is not available here") from None


# ---------------------------------------------------------------------------
# Freshness


def _stamp(path: str) -> Optional[Tuple[int, int, int, int]]:
    """What changes when a directory's entries or permissions change; None if it is gone."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_mode)


def _file_stamp(path: str) -> Optional[Tuple[int, int, int, int, int]]:
    try:
        st = os.stat(path)
    except OSError:
        return None
    return (st.st_ino, st.st_mtime_ns, st.st_ctime_ns, st.st_size, st.st_mode)


def _racy(stamp: Optional[Tuple[int, ...]], start_ns: int) -> bool:
    """A time not older than the walk's start: the walk may not have seen that change."""
    if stamp is None:
        return False
    for t in stamp[1:3]:
        if t >= start_ns:
            return True
        # a file system that keeps whole seconds only: compare whole seconds
        if t % 1_000_000_000 == 0 and t >= start_ns - start_ns % 1_000_000_000:
            return True
    return False


def _git(root: Path, *args: str) -> Optional[List[str]]:
    return git.lines(str(root), *args)


def _config_files(root: Path, git_dir: Path, common: Path) -> List[str]:
    """Every file git may read its configuration from for `root`: those
    `git config --list --show-origin` names (includes among them), and where the
    repository's, the work tree's, the global and the system files are or would be,
    so that creating one is seen too."""
    env = os.environ
    files = [str(common / "config"), str(git_dir / "config.worktree")]
    if env.get("GIT_CONFIG_GLOBAL"):
        files.append(env["GIT_CONFIG_GLOBAL"])
    else:
        config_home = env.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config")
        files += [os.path.expanduser("~/.gitconfig"), os.path.join(config_home, "git", "config")]
    if not env.get("GIT_CONFIG_NOSYSTEM"):
        files.append(env.get("GIT_CONFIG_SYSTEM") or "/etc/gitconfig")
    listed = git.run(str(root), "config", "--list", "--show-origin", "-z")
    if listed.ok:
        # -z: the origin, NUL, the key and value, NUL; a file's path is relative to root
        for origin in listed.stdout.split("\0")[::2]:
            if origin.startswith("file:"):
                files.append(os.path.join(root, origin[len("file:"):]))
    return files


def _git_files(root: Path) -> List[str]:
    """The files outside the tree whose change can change git's view of it."""
    found = _git(root, "rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir")
    if not found or len(found) < 3:
        return []
    top, git_dir, common = (Path(line) for line in found[:3])
    if not common.is_absolute():
        common = root / common
    # with .git a file (a linked work tree), info/exclude is the common directory's
    files = [str(git_dir / "index"), str(common / "info" / "exclude")]
    files += _config_files(root, git_dir, common)
    excludes = _git(root, "config", "--path", "--get", "core.excludesFile")
    if excludes and excludes[0]:
        # a relative one is taken from the top of the work tree, where git runs
        files.append(os.path.join(top, os.path.expanduser(excludes[0])))
    else:
        config_home = os.environ.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config")
        files.append(os.path.join(config_home, "git", "ignore"))
    # the ignore files above the listed directory, up to the work tree's top
    above = root.parent if root != top else None
    while above is not None and (above == top or top in above.parents):
        files.append(str(above / ".gitignore"))
        above = above.parent if above != top else None
    return files


DirectoryStamps = List[Tuple[str, Optional[Tuple[int, int, int, int]]]]


@dataclass
class Snapshot:
    """The times a listing was made from, and the start of its walk.

    With a watch on the directories, their times are read only after an event
    arrived, and those of the directories it could not watch every time.
    """

    start_ns: int
    directories: DirectoryStamps = field(default_factory=list)
    files: List[Tuple[str, Optional[Tuple[int, int, int, int, int]]]] = field(default_factory=list)
    racy: bool = False
    watch: Optional[DirectoryWatch] = None
    unwatched: DirectoryStamps = field(default_factory=list)

    def changed(self) -> Optional[str]:
        """Why the listing may be stale (a path), or None when nothing it shows changed."""
        if self.racy:
            return "changed during the walk"
        directories = self.directories
        if self.watch is not None and not self.watch.happened():
            directories = self.unwatched
        for path, stamp in directories:
            if _stamp(path) != stamp:
                return path
        for path, stamp in self.files:
            if _file_stamp(path) != stamp:
                return path
        return None

    @property
    def size(self) -> int:
        """What it holds, in entries: each directory's and file's times, each watch."""
        watched = len(self.directories) - len(self.unwatched) if self.watch is not None else 0
        return len(self.directories) + len(self.files) + watched


def snapshot_of_walk(root: Path, options: Union[FilterSpec, argparse.Namespace], start_ns: int,
                     git_files: Iterable[str], listing: "engine.Listing",
                     watch: Optional[DirectoryWatch]) -> Snapshot:
    """take_snapshot's record from what the walk recorded as it read each directory
    (its times, after a watch was added on it): no second pass over the tree. Every
    directory, as there; those it could not read are looked at once more (their own
    times). options: the listing's filters (every directory counts, whatever they are)."""
    snap = Snapshot(start_ns, watch=watch)
    base = str(root)
    prefix = base.rstrip("/") + "/"
    directories, unwatched = snap.directories, snap.unwatched
    for rel, (ino, mtime, ctime, mode, watched) in (listing.walked_times or {}).items():
        entry = (prefix + rel if rel else base, (ino, mtime, ctime, mode))
        directories.append(entry)
        if not watched:
            unwatched.append(entry)
    for rel in listing.unreadable:  # no times from the walk: it could not open them
        path = base if rel == "." else prefix + rel
        entry = (path, _stamp(path))
        directories.append(entry)
        unwatched.append(entry)
    snap.files = [(prefix + rel, _file_stamp(prefix + rel)) for rel in listing.walked_ignore_files]
    snap.files.extend((path, _file_stamp(path)) for path in dict.fromkeys(git_files))
    snap.racy = any(_racy(stamp, start_ns) for _, stamp in directories) or any(
        _racy(stamp, start_ns) for _, stamp in snap.files)
    return snap


# The events of a watch added on a directory by its descriptor (/proc/self/fd/N, a
# link that must be followed).
_WATCH_BY_DESCRIPTOR = MASK & ~IN_DONT_FOLLOW


def take_snapshot(root: Path, options: Union[FilterSpec, argparse.Namespace], start_ns: int,
                  git_files: Iterable[str], use_watch: bool = True,
                  cancel: Optional["CancelFlag"] = None) -> Snapshot:
    """Record the directories below `root` that the listing walked, with the times of
    `git_files` and of the .gitignore files among them.

    Every directory is recorded, hidden ones and .git too, whatever the filters
    (`options`): what they left out there is counted in the answer (the .git count,
    the hidden entries), so a change there changes it. Symbolic links are not
    followed, as the walk follows none. cancel, when given, is looked at between
    directories (Cancelled once set).
    """
    snap = Snapshot(start_ns, watch=DirectoryWatch() if use_watch else None)
    if snap.watch is not None and not snap.watch.active:
        snap.watch = None
    watch = snap.watch
    directories = snap.directories
    files = snap.files
    pending = [str(root)]
    while pending:
        if cancel is not None and cancel.is_set():
            raise Cancelled("the walk was cancelled")
        top = pending.pop()
        if watch is not None:
            watch.add(top)  # before the times are read: what changes after them is an event
        directories.append((top, _stamp(top)))
        try:
            with os.scandir(top) as entries:
                for entry in entries:
                    name = entry.name
                    if name == ".gitignore":
                        files.append((entry.path, _file_stamp(entry.path)))
                    try:
                        is_dir = entry.is_dir(follow_symlinks=False)
                    except OSError:
                        continue
                    if is_dir:
                        pending.append(entry.path)
        except OSError:
            continue  # unreadable or gone: its own times above tell when that changes
    files.extend((path, _file_stamp(path)) for path in dict.fromkeys(git_files))
    if watch is not None and watch.unwatched:
        unwatched = set(watch.unwatched)
        snap.unwatched = [entry for entry in directories if entry[0] in unwatched]
    snap.racy = any(_racy(stamp, start_ns) for _, stamp in directories) or any(
        _racy(stamp, start_ns) for _, stamp in files)
    return snap


# ---------------------------------------------------------------------------
# A listing and its pages


class Listing:
    """One walk of a directory with one filter set (the command line's); pages come from memory."""

    def __init__(self, root: Path, filters: Union[FilterSpec, argparse.Namespace],
                 cancel: Optional["CancelFlag"] = None, root_fd: Optional[int] = None,
                 record: Optional[Tuple[int, int]] = None) -> None:
        self.listing = engine.make_listing(FilterSpec.of(filters).replace(root=str(root)),
                                           cancel, root_fd=root_fd, record=record)
        if self.listing.error is not None:  # the walk could not go on
            raise ListingError(self.listing.error)
        self.warnings = "".join(w + "\n" for w in self.listing.warnings)

    @property
    def size(self) -> int:
        """The entries held: the walk's items, those of each depth and each page cut asked
        for so far, those the filters left out."""
        return self.listing.size

    def trim(self, excess: int) -> None:
        """Drop what later pages can make again, until `excess` entries fewer are held."""
        self.listing.trim(excess)

    def page(self, options: PageSpec, face: str = "cli",
             where: Optional[str] = None) -> "engine.Page":
        page = self.listing.page(options, face, where)
        if page.status != 0:
            raise ListingError(page.json.get("error") or page.stderr.strip())
        return page


# ---------------------------------------------------------------------------
# The kept listings


class _Kept:
    """One kept listing and the lock that serialises its walk and its pages.

    waiters: the requests that wait for it or are served from it now; cancel: the
    flag of its walk in progress, set once waiters falls to 0.
    """

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.listing: Optional[Listing] = None
        self.snapshot: Optional[Snapshot] = None
        self.size = 0
        self.waiters = 0
        self.cancel = threading.Event()

    def weigh(self) -> int:
        if self.listing is None or self.snapshot is None:
            return 0
        return self.listing.size + self.snapshot.size


class Ticket:
    """One request's claim on the listing it asks for. cancel() (from any thread) says
    that nobody waits for its answer: the walk it waits for stops unless another
    request waits for it too, and if it has not begun, it never does."""

    def __init__(self) -> None:
        self.cancelled = threading.Event()
        self._kept: Optional["KeptListings"] = None
        self._slot: Optional[_Kept] = None

    def cancel(self) -> None:
        self.cancelled.set()
        if self._kept is not None:
            self._kept._leave(self)


@dataclass
class Answer:
    page: "engine.Page"
    walked: bool  # False: served from the kept listing
    why: Optional[str]  # what made it walk again


class KeptListings:
    """The listings made so far, least recently used first; together they hold at most max_entries.

    A listing larger than the cap on its own is served and not kept.
    """

    def __init__(self, max_entries: int = DEFAULT_MAX_ENTRIES,
                 make_listing: Callable[..., Listing] = Listing,
                 watch_directories: bool = True) -> None:
        self.max_entries = max_entries
        self.watch_directories = watch_directories
        self._make_listing = make_listing
        self._lock = threading.Lock()
        self._kept: "collections.OrderedDict[Tuple[object, ...], _Kept]" = collections.OrderedDict()
        self.walks = 0

    def held(self) -> int:
        with self._lock:
            return sum(k.size for k in self._kept.values())

    def __len__(self) -> int:
        with self._lock:
            return len(self._kept)

    def _join(self, key: Tuple[object, ...], ticket: Ticket) -> _Kept:
        with self._lock:
            if ticket.cancelled.is_set():
                raise Cancelled("the request was cancelled")
            kept = self._kept.get(key)
            if kept is None:
                kept = self._kept[key] = _Kept()
            self._kept.move_to_end(key)
            kept.waiters += 1
            ticket._kept, ticket._slot = self, kept
            return kept

    def _leave(self, ticket: Ticket) -> None:
        with self._lock:
            kept, ticket._slot = ticket._slot, None
            if kept is None:
                return  # left already
            kept.waiters -= 1
            if kept.waiters == 0:
                kept.cancel.set()  # nobody waits for its walk, if one is under way

    def _walk_flag(self, kept: _Kept) -> threading.Event:
        with self._lock:
            kept.cancel = threading.Event()
            if kept.waiters == 0:
                kept.cancel.set()
            return kept.cancel

    @staticmethod
    def _take(kept: _Kept, ticket: Ticket) -> None:
        """Take the listing's lock, unless the request is cancelled before it is free: a
        request nobody waits for does not wait on."""
        while not kept.lock.acquire(timeout=CANCEL_POLL_SECONDS):
            if ticket.cancelled.is_set():
                raise Cancelled("the request was cancelled")

    def _account(self, key: Tuple[object, ...], kept: _Kept) -> None:
        """Weigh `kept` (its lock held) again and bring all under the cap: first what
        pages make again (cuts into pages, the entries of a depth), least recently used
        listings first, then whole listings in the same order."""
        with self._lock:
            kept.size = kept.weigh()  # a page of a new depth or cut adds its entries
            if kept.listing is not None and kept.size > self.max_entries:
                kept.listing.trim(kept.size - self.max_entries)
                kept.size = kept.weigh()
            if self._kept.get(key) is not kept:
                return  # evicted while it was in use
            if kept.listing is None and kept.waiters:
                return  # a walk failed or stopped: the next request waiting walks here
            if kept.listing is None or kept.size > self.max_entries:
                del self._kept[key]
                return
            total = sum(k.size for k in self._kept.values())
            for other in list(self._kept.values()):
                if total <= self.max_entries:
                    break
                # another request may be paging it: then it is left as it is
                if other.listing is None or not (other is kept or other.lock.acquire(False)):
                    continue
                try:
                    if other.listing is not None:
                        other.listing.trim(total - self.max_entries)
                        total -= other.size
                        other.size = other.weigh()
                        total += other.size
                finally:
                    if other is not kept:
                        other.lock.release()
            while total > self.max_entries:
                oldest_key, oldest = next(iter(self._kept.items()))
                del self._kept[oldest_key]
                total -= oldest.size

    def answer(self, root: Path, options: Union[Request, argparse.Namespace],
               refresh: bool = False,
               still_inside: Callable[[Path], bool] = lambda p: True,
               face: str = "cli", ticket: Optional[Ticket] = None,
               where: Optional[str] = None, root_fd: Optional[int] = None) -> Answer:
        """The page `options` asks for (a Request, or the command line's parsed switches),
        from the kept listing when nothing it shows changed; in the text format, with the
        JSON object as the page's json; face "tool": its advice names the tool's arguments.

        where: how the face names the directory (the tool's path), for the advice that
        names a part of it.

        root_fd: a descriptor of root (the caller's) for the walk to walk from.
        Blocks while another request walks or pages the same listing. A walk that fails
        leaves no listing kept for its key. With a ticket, Cancelled once it is
        cancelled: at once while it waits, and from the walk once no other request
        waits for that walk either.
        """
        filters, page_spec = Request.of(options)
        filters = filters.replace(root=str(root))
        page_spec = page_spec.replace(format="text")
        key = (str(root), filter_key(filters))
        ticket = ticket if ticket is not None else Ticket()
        kept = self._join(key, ticket)
        try:
            self._take(kept, ticket)
        except BaseException:
            self._leave(ticket)
            raise
        try:
            if ticket.cancelled.is_set():
                raise Cancelled("the request was cancelled")
            why = None
            if kept.listing is None:
                why = "first request"
            elif refresh:
                why = "refresh"
            else:
                why = kept.snapshot.changed() if kept.snapshot else "no snapshot"
            walked = why is not None
            if walked:
                kept.listing = kept.snapshot = None
                kept.size = 0
                cancel = self._walk_flag(kept)
                start_ns = time.time_ns() - CLOCK_LAG_NS
                git_files = [] if filters.ignored else _git_files(root)
                if root_fd is None:
                    listing = self._make_listing(root, filters, cancel)
                    watch = None
                else:  # the freshness check's times recorded in the walk's pass
                    watch = DirectoryWatch() if self.watch_directories else None
                    if watch is not None and not watch.active:
                        watch = None
                    listing = self._make_listing(
                        root, filters, cancel, root_fd=root_fd,
                        record=(-1 if watch is None else watch.fd, _WATCH_BY_DESCRIPTOR))
                self.walks += 1
                made = getattr(listing, "listing", None)
                if getattr(made, "walked_times", None) is not None:
                    snapshot = snapshot_of_walk(root, filters, start_ns, git_files, made, watch)
                    made.walked_times, made.walked_ignore_files = None, []  # the snapshot's now
                else:  # walked by path, with no record: the times in a pass of their own
                    snapshot = take_snapshot(root, filters, start_ns, git_files,
                                             self.watch_directories, cancel)
                # the walk of a directory that is gone is empty, not an error
                if not os.path.isdir(root):
                    raise ListingError(
                        f"directory {shown(str(root))} vanished while it was listed")
                # a directory swapped for a symlink after it was confined
                try:
                    real = os.path.realpath(root)
                except OSError:  # a link there as realpath looked, and then none
                    real = None
                if real != str(root) or not still_inside(root):
                    raise ListingError(
                        f"directory {shown(str(root))} changed while it was listed")
                kept.listing, kept.snapshot = listing, snapshot
            if ticket.cancelled.is_set():  # walked for another request: it is kept
                raise Cancelled("the request was cancelled")
            page = kept.listing.page(page_spec, face, where)
        finally:
            self._leave(ticket)  # before the account, which keeps a slot others wait for
            self._account(key, kept)
            kept.lock.release()
        return Answer(page, walked, why)
