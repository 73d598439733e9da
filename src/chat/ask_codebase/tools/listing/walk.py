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

Python 3.11 only: later versions' rglob walks otherwise (`applies`).

`walk` is done natively where it can be (the `_listing_scan` extension: the
same entries, counts, errors and os.scandir audit events, with threads reading
ahead where no audit hook can see the reads); `python_walk` is the same walk
in Python, the reference and the fallback.
"""

import os
import pathlib
import sys
from errno import EBADF, ELOOP, ENAMETOOLONG, ENOENT, ENOTDIR
from typing import Dict, List, NamedTuple, Optional, Set

_IGNORED_ERRNOS = (ENOENT, ENOTDIR, EBADF, ELOOP)  # what pathlib's _ignore_error passes over
_ENDS_WALK = (ENOENT, ENOTDIR, ENAMETOOLONG)


def ends_walk(exc: OSError) -> bool:
    """Whether an error of a walk ends it: a path too long to follow, or a directory
    removed (or replaced) while the walk ran. Any other is one directory's that cannot
    be read."""
    return not isinstance(exc, PermissionError) and exc.errno in _ENDS_WALK
_SCANDIR = os.scandir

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


class Walked(NamedTuple):
    """What a walk found: entries relative to the root ("a/b"), in rglob's order;
    dirs, those that are directories, links followed (as os.stat tells; an entry
    whose kind cannot be told is none); scanned, the directories whose entries were
    read ("" for the root), each with their number; holding_git, those among them
    that hold an entry ".git"."""

    entries: List[str]
    dirs: Set[str]
    scanned: Dict[str, int]
    holding_git: Set[str]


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


def walk(root: str) -> Walked:
    """The walk of the directory `root` (its text as pathlib writes it: "." or "repo",
    no trailing "/" but for "/"): what `Path(root).rglob("*")` yields, raising the
    OSError it raises where that ends the walk (`ends_walk`). Native where nothing can
    tell, else `python_walk`."""
    if (_WORKERS and _ENCODING_IS_NATIVE and type(root) is str and "\0" not in root
            and os.scandir is _SCANDIR):
        # workers: the threads besides this one; the walk's own reads count as one
        try:
            found = _listing_scan.walk(root, _FOLLOWS, _WORKERS - 1)
        except OSError as exc:
            if ends_walk(exc):
                raise
            # rglob's error, where this walk passes over the directory: walked again
            return python_walk(root)
        if found is not None:
            if len(found) == 4:
                return Walked(*found)
            # what the Python walk relies on changed as it ran: the rest is its
            return python_walk(root, found)
    return python_walk(root)


def python_walk(root: str, _resume: Optional[tuple] = None) -> Walked:
    """`walk` in Python: the reference of the native walk, and its fallback.

    _resume: where the native walk handed over (what it found, the steps still due,
    and the directory whose os.scandir call ran, with its iterator, or None)."""
    base = "" if root == "." else root if root.endswith("/") else root + "/"
    # directories still to scan (relative texts, "" for the root), and errors due
    todo: List[object]
    if _resume is None:
        found, todo, opened = Walked([], set(), {}, set()), [""], None
        scandir = os.scandir
    else:  # the os.scandir the native walk began with, whatever stands there now
        found, todo, opened = Walked(*_resume[:4]), _resume[4], _resume[5]
        scandir = _SCANDIR
    add, add_dir = found.entries.append, found.dirs.add
    scanned, holds_git = found.scanned, found.holding_git.add
    follows = _FOLLOWS
    pop = todo.pop
    while todo or opened is not None:
        if opened is not None:
            rel, it = opened
            opened = None
        else:
            rel = pop()
            if type(rel) is not str:
                raise rel  # type: ignore[misc]  # met by rglob after the directories before it
            it = None
        try:
            with (scandir(base + rel if rel else root) if it is None else it) as it:
                here = list(it)
        except OSError as exc:
            if ends_walk(exc):
                raise
            continue  # listed as holding nothing, as rglob does where it may not read it
        scanned[rel] = len(here)
        head = rel + "/" if rel else ""
        below: List[object] = []
        stop = None  # what ends rglob's look for directories to go into here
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
                    is_dir = exc
            if stop is not None:
                continue
            if isinstance(is_dir, OSError):
                if isinstance(is_dir, PermissionError) or is_dir.errno not in _IGNORED_ERRNOS:
                    stop = is_dir
            else:
                below.append(name)
        if stop is not None and ends_walk(stop):
            below.append(stop)  # raised once the directories before it are walked
        below.reverse()
        todo.extend(below)
    return found
