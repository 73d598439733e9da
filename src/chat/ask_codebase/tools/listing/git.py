"""The one runner of git for the listing: the command, its time limit, the decoding of its
answer and what to say when it cannot answer.

`git_listing.EarlyListing` starts `LS_FILES` before the command line's other imports and
decodes its answer with `names_of`; `run` runs any other git command (the kept listings'
look-ups, the question asked after a failed listing); `why_not` is the reason a warning
gives. (git_path_util, which the repository tools use, runs its own `git ls-files`: the
same command, limit and decoding, kept as the specified module has it.)

Only os and sys are imported here: git_listing imports this module before git starts.
"""

import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional

# Long enough for very large trees, short enough not to hang a caller for good
# (git_path_util.GIT_TIMEOUT_SECONDS, not imported: that costs subprocess).
TIMEOUT_SECONDS = 60

# What git lists of a tree: tracked files and the untracked ones no ignore rule excludes.
LS_FILES = ("ls-files", "--cached", "--others", "--exclude-standard", "-z")


def command(root: str, *args: str) -> "List[str]":
    return ["git", "-C", root, *args]


def names_of(out: bytes) -> "List[str]":
    """The names of `git ls-files -z`'s output, decoded as os.fsdecode decodes."""
    if sys.getfilesystemencoding().lower().replace("_", "-") == "utf-8" \
            and sys.getfilesystemencodeerrors() == "surrogateescape":
        names = out.decode("utf-8", "surrogateescape").split("\0")
        if b"\0\0" in out or out.startswith(b"\0"):  # empty names, which git does not write
            return [name for name in names if name]
        if names[-1] == "":
            names.pop()  # after the last NUL
        return names
    return [os.fsdecode(name) for name in out.split(b"\0") if name]


class Ran:
    """One run: its exit status, standard output and error (texts), or why it did not run."""

    __slots__ = ("status", "stdout", "stderr", "failed")

    def __init__(self, status: int = -1, stdout: str = "", stderr: str = "",
                 failed: "Optional[str]" = None) -> None:
        self.status, self.stdout, self.stderr, self.failed = status, stdout, stderr, failed

    @property
    def ok(self) -> bool:
        return self.failed is None and self.status == 0


def run(root: str, *args: str, errors: str = "surrogateescape") -> Ran:
    """`git -C root args...` with standard input on the null device and the time limit;
    its output decoded with the file system's encoding and `errors`."""
    import shutil  # here: the command line needs them only when git failed
    import subprocess

    git = shutil.which("git")
    if git is None:
        return Ran(failed="git was not found on PATH")
    try:
        done = subprocess.run([git, *command(root, *args)[1:]], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT_SECONDS, check=False)
    except (OSError, subprocess.SubprocessError) as exc:
        return Ran(failed=f"git could not be run ({exc})")
    encoding = sys.getfilesystemencoding()
    return Ran(done.returncode, done.stdout.decode(encoding, errors),
               done.stderr.decode(encoding, errors))


def lines(root: str, *args: str) -> "Optional[List[str]]":
    """The lines git writes, or None when it failed or could not be run."""
    ran = run(root, *args)
    return ran.stdout.splitlines() if ran.ok else None


def gitlinks(root: str, paths: "Optional[List[str]]" = None) -> "List[str]":
    """The paths below root ("/"-separated, as git names them) that git's index holds as
    submodules (mode 160000): among paths, or all of them when paths is None; none when
    git cannot tell. A clone leaves a submodule it did not initialise as an empty
    directory, which only the index tells from any other."""
    if paths is not None and not paths:
        return []
    # each path taken literally: a name may hold "*" or ":"
    ran = run(root, "--literal-pathspecs", "ls-files", "--stage", "-z", "--", *(paths or ()))
    if not ran.ok:
        return []
    found = []
    for record in ran.stdout.split("\0"):
        head, tab, path = record.partition("\t")
        if tab and head.startswith("160000 "):
            found.append(path)
    if paths is not None:  # a directory asked for also names what the index holds below it
        asked = set(paths)
        found = [path for path in found if path in asked]
    return found


def why_not(root: str, shown: "Optional[str]" = None) -> "Optional[str]":
    """Why git's view of root cannot be asked for, or None when it can. shown: root as a
    message writes it (quoted)."""
    from chat.ask_codebase.tools.listing.pages import escape_name

    if shown is None:
        shown = "'" + escape_name(root) + "'"
    ran = run(root, "rev-parse", "--is-inside-work-tree", errors="replace")
    if ran.failed is not None:
        return ran.failed
    if ran.status == 0 and ran.stdout.strip() == "true":
        return None
    said = [line.strip() for line in ran.stderr.splitlines() if line.strip()]
    if not said or "not a git repository" in said[0]:
        return f"ROOT {shown} is not inside a git work tree"
    # Something else stopped git (an unreadable ROOT, "dubious ownership"): say what.
    hint = next((line for line in said[1:] if "safe.directory" in line), "")
    message = said[0].removeprefix("fatal: ")
    return (f"git cannot tell what ROOT {shown} tracks: {escape_name(message)}"
            + (f" (to trust it: {escape_name(hint)})" if hint else ""))
