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
from chat.ask_codebase.tools.listing.watch import DirectoryWatch

# How far the file system's clock may lag the one time.time_ns() reads: Linux
# stamps inodes from a coarse clock that can trail by a scheduler tick.
CLOCK_LAG_NS = 20_000_000


class ListingError(Exception):
    """A request that cannot be answered; the message says why, in the command line's words."""


# ---------------------------------------------------------------------------
# Roots


class Roots:
    """The directories a server may show, each resolved once (a symlinked root serves its target)."""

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

    def __str__(self) -> str:
        return ", ".join(str(p) for p in self.paths)

    def confine(self, requested: str) -> Path:
        """The real directory `requested` names, if it lies in a root; ListingError otherwise.

        A relative path is taken against the first root. `..` and symbolic links are
        resolved before the test, so neither can lead out.
        """
        if "\0" in requested:
            raise ListingError(f"path {requested!r} holds a NUL character")
        path = Path(requested)  # "~" is a name like any other here, not the server's home
        if not path.is_absolute():
            path = self.paths[0] / path
        try:
            real = path.resolve(strict=True)
        except FileNotFoundError:
            raise ListingError(f"path {requested!r} does not exist") from None
        except (OSError, RuntimeError) as exc:  # a symlink loop, a name too long, EACCES
            raise ListingError(f"path {requested!r} cannot be resolved: {exc}") from None
        if not self.holds(real):
            raise ListingError(
                f"path {requested!r} is outside the served roots: after resolving '..' and "
                f"symbolic links it is not inside {self}")
        if not real.is_dir():
            raise ListingError(f"path {requested!r} is not a directory")
        return real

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

    def __init__(self, root: Path, filters: Union[FilterSpec, argparse.Namespace]) -> None:
        self.listing = engine.make_listing(FilterSpec.of(filters).replace(root=str(root)))
        if self.listing.error is not None:  # the walk could not go on
            raise ListingError(self.listing.error)
        self.warnings = "".join(w + "\n" for w in self.listing.warnings)

    @property
    def size(self) -> int:
        """The entries held: the walk's items, and those of each depth asked for so far."""
        return self.listing.size

    def page(self, options: PageSpec, **how: object) -> "engine.Page":
        page = self.listing.page(options, **how)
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
               **how: object) -> Answer:
        """The page `options` asks for (a Request, or the command line's parsed switches),
        from the kept listing when nothing it shows changed; in the text format, with the
        JSON object as the page's json.

        how: the words of the page's advice (Listing.page's face and where).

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
                    listing = self._make_listing(root, filters)
                    self.walks += 1
                    snapshot = take_snapshot(root, filters, start_ns, git_files,
                                             self.watch_directories)
                    # the walk of a directory that is gone is empty, not an error
                    if not os.path.isdir(root):
                        raise ListingError(f"directory {str(root)!r} vanished while it was listed")
                    # a directory swapped for a symlink after it was confined
                    if os.path.realpath(root) != str(root) or not still_inside(root):
                        raise ListingError(f"directory {str(root)!r} changed while it was listed")
                    kept.listing, kept.snapshot = listing, snapshot
                page = kept.listing.page(shown, **how)
            finally:
                self._account(key, kept)
        return Answer(page, walked, why)
