"""Ask git which files of a work tree are of interest."""

import os
import sys
from typing import Callable, FrozenSet, List, Optional, Union

PathLike = Union[str, "os.PathLike[str]"]

# Long enough for very large trees, short enough not to hang a caller for good.
GIT_TIMEOUT_SECONDS = 60


def _accept_everything(path: PathLike) -> bool:
    return True


def _list_files(repo_path: PathLike) -> Optional[List[str]]:
    """Return the files git lists below `repo_path` ("/"-separated), or None."""
    import subprocess  # here: a command line that lists without it starts sooner

    cmd = [
        "git", "-C", os.fspath(repo_path),
        "ls-files", "--cached", "--others", "--exclude-standard", "-z",
    ]
    try:
        done = subprocess.run(
            cmd,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
            timeout=GIT_TIMEOUT_SECONDS,
            check=False,
        )
    except (OSError, subprocess.SubprocessError):
        # git missing or not runnable, or it timed out
        return None
    if done.returncode != 0:
        # not inside a work tree, or repo_path does not exist
        return None
    # -z gives the names unquoted, as raw bytes, each ended by NUL. UTF-8 with
    # surrogateescape decodes the whole output as it decodes each name.
    if _FS_ENCODING == "utf-8" and _FS_ERRORS == "surrogateescape":
        return [name for name in done.stdout.decode(_FS_ENCODING, _FS_ERRORS).split("\0") if name]
    return [os.fsdecode(name) for name in done.stdout.split(b"\0") if name]


_FS_ENCODING = sys.getfilesystemencoding().lower().replace("_", "-")
_FS_ERRORS = sys.getfilesystemencodeerrors()


def _files_and_ancestors(files: List[str]) -> FrozenSet[str]:
    sep = os.sep
    if sep != "/":
        files = [name.replace("/", sep) for name in files]
    accepted = set(files)
    # Many files share a directory: each directory is climbed from once.
    for parent in {name.rpartition(sep)[0] for name in files}:
        # Add the ancestors, stopping at the first one already known:
        # its own ancestors were added with it.
        while parent and parent not in accepted:
            accepted.add(parent)
            parent = parent.rpartition(sep)[0]
    if files:
        accepted.add(".")  # the root itself holds them
    return frozenset(accepted)


def git_file_of_interest_filter(repo_path: PathLike) -> Callable[[PathLike], bool]:
    """Build a predicate that tells which paths below `repo_path` git cares about.

    git is run once, now: `git -C repo_path ls-files --cached --others
    --exclude-standard -z`. That lists the tracked files and the untracked
    files that no ignore rule (.gitignore, .git/info/exclude, the global
    excludes file) excludes, relative to `repo_path`, also when `repo_path`
    is a subdirectory of the work tree.

    The predicate takes a path relative to `repo_path`, as a `str` or a path
    object in normalised form (what `Path.relative_to` gives), and returns
    True for every listed file and for every directory that holds one,
    at any depth ("." included when anything is listed); False otherwise.
    A submodule counts as one listed entry: files inside it are not listed.

    When `repo_path` is not inside a git work tree (or does not exist), when
    git is not installed, or when git fails or runs longer than
    GIT_TIMEOUT_SECONDS, the predicate accepts every path.
    """
    return filter_of_files(_list_files(repo_path))


def filter_of_files(files: Optional[List[str]]) -> Callable[[PathLike], bool]:
    """The predicate of git_file_of_interest_filter for what git listed (None: git
    could not tell, and every path is accepted)."""
    if files is None:
        return _accept_everything
    accepted = _files_and_ancestors(files)
    altsep = os.altsep
    if not altsep:
        # One separator: the text is looked up as it is.
        def is_git_interest(path: PathLike) -> bool:
            if type(path) is not str:
                path = os.fspath(path)
            return path in accepted

        return is_git_interest

    def is_git_interest(path: PathLike) -> bool:
        if type(path) is not str:
            path = os.fspath(path)
        return path.replace(altsep, os.sep) in accepted

    return is_git_interest
