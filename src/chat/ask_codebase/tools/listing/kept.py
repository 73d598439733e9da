"""Listings kept between requests: walked once, checked cheaply, paged many times.

A long-running caller (the MCP server) asks for many pages, depths and
budgets of the same tree. Each listing is walked once and kept, keyed by its
directory and filter set, and answers later requests from memory after a
freshness check that costs one stat per directory, or one read of an inotify
queue while no event came (directory_watch):

- every directory the walk could have listed something from is recorded with
  its modification and change times (a file created, deleted or renamed
  changes its directory's times; chmod changes the change time);
- with git's view in use, so are the git index, the info/exclude file, the
  global excludes file and every .gitignore from the listed directory up to
  the top of the work tree;
- as in git's racy-entry rule, a time that is not older than the start of the
  walk proves nothing (the walk may have missed a change made in the same
  tick), so such a listing counts as changed at its next check.

Nothing here knows about the protocol: the server module drives it.
"""

import argparse
import collections
import errno
import os
import shutil
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Iterable, List, Optional, Sequence, Tuple, Union

from chat.ask_codebase.tools.git_path_util import GIT_TIMEOUT_SECONDS
from chat.ask_codebase.tools.listing import engine
from chat.ask_codebase.tools.listing.options import DEFAULT_MAX_ENTRIES, filter_key  # noqa: F401
from chat.ask_codebase.tools.listing.request import FilterSpec, PageSpec, Request
from chat.ask_codebase.tools.listing.watch import IN_DONT_FOLLOW, MASK, DirectoryWatch

# How far the file system's clock may lag the one time.time_ns() reads: Linux
# stamps inodes from a coarse clock that can trail by a scheduler tick.
CLOCK_LAG_NS = 20_000_000

# A served root, and a directory below one: never through a symlink, never anything else.
_ROOT_FLAGS = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
_BELOW_FLAGS = _ROOT_FLAGS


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
                raise ValueError(f"root {root!r} cannot be resolved: {exc}") from None
            if not real.is_dir():
                raise ValueError(f"root {root!r} is not a directory")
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
                raise ListingError(f"path {requested!r} cannot be resolved: served root "
                                   f"{str(root)!r} cannot be opened: {exc}") from None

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
            raise ListingError(f"path {requested!r} holds a NUL character")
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
            raise ListingError(f"path {requested!r} does not exist") from None
        except (OSError, RuntimeError) as exc:  # a symlink loop, a name too long, EACCES
            raise ListingError(f"path {requested!r} cannot be resolved: {exc}") from None
        for i, root in enumerate(self.paths):
            if real == root or root in real.parents:
                return i, real.parts[len(root.parts):]
        raise self._outside(requested)

    def _outside(self, requested: str) -> ListingError:
        return ListingError(
            f"path {requested!r} is outside the served roots: after resolving '..' and "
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
                    raise ListingError(f"path {requested!r} cannot be resolved: too many "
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
            return ListingError(f"path {requested!r} does not exist")
        if exc.errno == errno.ENOTDIR:
            return ListingError(f"path {requested!r} is not a directory")
        return ListingError(f"path {requested!r} cannot be resolved: {exc}")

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
    git = shutil.which("git")
    if git is None:
        return None
    try:
        done = subprocess.run([git, "-C", str(root), *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="surrogateescape",
                              timeout=GIT_TIMEOUT_SECONDS, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.splitlines() if done.returncode == 0 else None


def _git_files(root: Path) -> List[str]:
    """The files outside the tree whose change can change git's view of it."""
    found = _git(root, "rev-parse", "--show-toplevel", "--absolute-git-dir", "--git-common-dir")
    if not found or len(found) < 3:
        return []
    top, git_dir, common = Path(found[0]), Path(found[1]), Path(found[2])
    if not common.is_absolute():
        common = root / common
    files = [str(git_dir / "index"), str(common / "info" / "exclude")]
    excludes = _git(root, "config", "--path", "--get", "core.excludesFile")
    if excludes:
        files.append(os.path.expanduser(excludes[0]))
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


def _left_out(rel: str, skip_hidden: bool, skip_git: bool) -> bool:
    """Whether nothing below the directory rel can show: it is, or lies in, a hidden
    directory (hidden entries not listed) or .git (git's view asked)."""
    for part in rel.split("/"):
        if part.startswith(".") and (skip_hidden or (skip_git and part == ".git")):
            return True
    return False


def snapshot_of_walk(root: Path, options: Union[FilterSpec, argparse.Namespace], start_ns: int,
                     git_files: Iterable[str], listing: "engine.Listing",
                     watch: Optional[DirectoryWatch]) -> Snapshot:
    """take_snapshot's record from what the walk recorded as it read each directory
    (its times, after a watch was added on it): no second pass over the tree. The
    directories it could not read are looked at once more (their own times)."""
    filters = FilterSpec.of(options)
    skip_hidden = not filters.hidden
    skip_git = not filters.ignored
    snap = Snapshot(start_ns, watch=watch)
    base = str(root)
    prefix = base.rstrip("/") + "/"
    directories, unwatched = snap.directories, snap.unwatched
    for rel, (ino, mtime, ctime, mode, watched) in (listing.walked_times or {}).items():
        if rel and _left_out(rel, skip_hidden, skip_git):
            continue
        entry = (prefix + rel if rel else base, (ino, mtime, ctime, mode))
        directories.append(entry)
        if not watched:
            unwatched.append(entry)
    for rel in listing.unreadable:  # no times from the walk: it could not open them
        path = base if rel == "." else prefix + rel
        entry = (path, _stamp(path))
        directories.append(entry)
        unwatched.append(entry)
    snap.files = [(prefix + rel, _file_stamp(prefix + rel)) for rel in listing.walked_ignore_files
                  if not _left_out(rel.rpartition("/")[0], skip_hidden, skip_git)]
    snap.files.extend((path, _file_stamp(path)) for path in git_files)
    snap.racy = any(_racy(stamp, start_ns) for _, stamp in directories) or any(
        _racy(stamp, start_ns) for _, stamp in snap.files)
    return snap


# The events of a watch added on a directory by its descriptor (/proc/self/fd/N, a
# link that must be followed).
_WATCH_BY_DESCRIPTOR = MASK & ~IN_DONT_FOLLOW


def take_snapshot(root: Path, options: Union[FilterSpec, argparse.Namespace], start_ns: int,
                  git_files: Iterable[str], use_watch: bool = True) -> Snapshot:
    """Record the directories below `root` that the listing could show anything from.

    Hidden directories are left out when hidden entries are not listed, and .git
    when git's view is asked (it never lists .git): changes there show nowhere.
    Symbolic links are not followed, as the walk follows none.
    """
    filters = FilterSpec.of(options)
    skip_hidden = not filters.hidden
    skip_git = not filters.ignored
    snap = Snapshot(start_ns, watch=DirectoryWatch() if use_watch else None)
    if snap.watch is not None and not snap.watch.active:
        snap.watch = None
    watch = snap.watch
    directories = snap.directories
    files = snap.files
    pending = [str(root)]
    while pending:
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
                    if not is_dir:
                        continue
                    if name.startswith(".") and (skip_hidden or (skip_git and name == ".git")):
                        continue
                    pending.append(entry.path)
        except OSError:
            continue  # unreadable or gone: its own times above tell when that changes
    files.extend((path, _file_stamp(path)) for path in git_files)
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
                 root_fd: Optional[int] = None,
                 record: Optional[Tuple[int, int]] = None) -> None:
        self.listing = engine.make_listing(FilterSpec.of(filters).replace(root=str(root)),
                                           root_fd=root_fd, record=record)
        if self.listing.error is not None:  # the walk could not go on
            raise ListingError(self.listing.error)
        self.warnings = "".join(w + "\n" for w in self.listing.warnings)

    @property
    def size(self) -> int:
        """The entries held: the walk's items, and those of each depth asked for so far."""
        return self.listing.size

    def page(self, options: PageSpec) -> "engine.Page":
        page = self.listing.page(options)
        if page.status != 0:
            raise ListingError(page.json.get("error") or page.stderr.strip())
        return page


# ---------------------------------------------------------------------------
# The kept listings


class _Kept:
    """One kept listing and the lock that serialises its walk and its pages."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.listing: Optional[Listing] = None
        self.snapshot: Optional[Snapshot] = None
        self.size = 0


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
                 make_listing: Callable[[Path, FilterSpec], Listing] = Listing,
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

    def _slot(self, key: Tuple[object, ...]) -> _Kept:
        with self._lock:
            kept = self._kept.get(key)
            if kept is None:
                kept = self._kept[key] = _Kept()
            self._kept.move_to_end(key)
            return kept

    def _account(self, key: Tuple[object, ...], kept: _Kept) -> None:
        with self._lock:
            if kept.listing is not None:  # a page of a new depth adds its entries
                kept.size = kept.listing.size + len(kept.snapshot.directories)
            if self._kept.get(key) is not kept:
                return  # evicted while it was in use
            if kept.listing is None or kept.size > self.max_entries:
                del self._kept[key]
                return
            total = sum(k.size for k in self._kept.values())
            while total > self.max_entries:
                oldest_key, oldest = next(iter(self._kept.items()))
                del self._kept[oldest_key]
                total -= oldest.size

    def answer(self, root: Path, options: Union[Request, argparse.Namespace],
               refresh: bool = False,
               still_inside: Callable[[Path], bool] = lambda p: True,
               root_fd: Optional[int] = None) -> Answer:
        """The page `options` asks for (a Request, or the command line's parsed switches),
        from the kept listing when nothing it shows changed; in the text format, with the
        JSON object as the page's json.

        root_fd: a descriptor of root (the caller's) for the walk to walk from.
        Blocks while another request walks or pages the same listing. A walk that fails
        leaves no listing kept for its key.
        """
        filters, shown = Request.of(options)
        filters = filters.replace(root=str(root))
        shown = shown.replace(format="text")
        key = (str(root), filter_key(filters))
        kept = self._slot(key)
        with kept.lock:
            try:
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
                    start_ns = time.time_ns() - CLOCK_LAG_NS
                    git_files = [] if filters.ignored else _git_files(root)
                    if root_fd is None:
                        listing = self._make_listing(root, filters)
                        watch = None
                    else:  # the freshness check's times recorded in the walk's pass
                        watch = DirectoryWatch() if self.watch_directories else None
                        if watch is not None and not watch.active:
                            watch = None
                        listing = self._make_listing(
                            root, filters, root_fd=root_fd,
                            record=(-1 if watch is None else watch.fd, _WATCH_BY_DESCRIPTOR))
                    self.walks += 1
                    made = getattr(listing, "listing", None)
                    if getattr(made, "walked_times", None) is not None:
                        snapshot = snapshot_of_walk(root, filters, start_ns, git_files, made,
                                                    watch)
                    else:  # the viewer's walk: the times in a pass of their own
                        snapshot = take_snapshot(root, filters, start_ns, git_files,
                                                 self.watch_directories)
                    # the walk of a directory that is gone is empty, not an error
                    if not os.path.isdir(root):
                        raise ListingError(f"directory {str(root)!r} vanished while it was listed")
                    # a directory swapped for a symlink after it was confined
                    try:
                        real = os.path.realpath(root)
                    except OSError:  # a link there as realpath looked, and then none
                        real = None
                    if real != str(root) or not still_inside(root):
                        raise ListingError(f"directory {str(root)!r} changed while it was listed")
                    kept.listing, kept.snapshot = listing, snapshot
                page = kept.listing.page(shown)
            finally:
                self._account(key, kept)
        return Answer(page, walked, why)
