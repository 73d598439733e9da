"""view-directory: print one page of a directory listing, as the repository tools see it.

    view-directory [ROOT] [--depth N] [--dirs] [--page-size N] [--page N]
        [--format text|json] [--hidden] [--ignored] [--any-file] [--all]
        [--ext EXT]... [--name NAME]... [--include GLOB]... [--exclude GLOB]...

(also run as python -m chat.ask_codebase.tools.view_directory). Without --dirs
and in text format, the listing goes to standard output exactly as
ListViewer.visualize renders it; a one-line summary goes to standard error, so
the listing can be piped on unchanged. Run with --help for the switches.

The same listing is there for Python callers that keep it and show many pages
of it (a server, say), in three steps:

    options = parse_options(argv)       # or build_parser().parse_args(argv)
    listing = make_listing(options)     # the one walk
    page = listing.page(options)        # any number of times, with other page switches

parse_options(argv, raise_errors=True) raises UsageError with the message the
command line prints instead of exiting. make_listing reads the switches of
what to list (ROOT, --hidden, --ignored, --any-file, --all, --ext, --name,
--include, --exclude) and walks once; Listing.page reads the switches of what
to show (--depth, --dirs, --page-size, --page, --format) and walks no more.
A Page holds what the command line would write: .stdout (the text or the JSON
line), .text (the listing text), .json (the JSON object as a dict), .stderr
(the lines for people) and .status (the exit status). main() is this and the
writing.
"""

import argparse
import io
import json
import os
import re
import shutil
import subprocess
import sys
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple, Union

from chat.ask_codebase.tools.directory_viewer import ListViewer
from chat.ask_codebase.tools.git_path_util import GIT_TIMEOUT_SECONDS
from chat.ask_codebase.tools.listing_filters import build_criteria, glob_regex, normalise_extension

PROG = "view-directory"

DESCRIPTION = """\
List the entries below ROOT, grouped by directory: each directory is a header
line, its files follow as a bulleted list. By default an entry is listed when
no part of its path is hidden (starts with "."), git lists it (tracked, or
untracked and not ignored) and its name is source code (a known source
extension, or a build file such as Makefile or pyproject.toml). Directories
then show only as the headers of their files; --dirs shows the layout below a
depth limit."""

EPILOG = """\
patterns: --include and --exclude take globs matched against the path relative
to ROOT, with "/" between components: "*", "?" and "[...]" match within one
component, a whole component "**" matches any number of them ("**/*.py": every
.py file; "src/**/test_*.py"; "docs"). A pattern that matches a directory also
matches everything below it. With --include an entry must match one of the
include patterns; an entry that matches an exclude pattern is never listed,
whatever the includes say. Both narrow the listing: --include '**/*.md' lists
Markdown files only together with --any-file or --ext md.

exit status: 0 listed; 1 the page is past the last page, or a directory could
not be read; 2 bad arguments."""


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {value}")
    return value


def _pattern(text: str) -> "re.Pattern[str]":
    try:
        return glob_regex(text)
    except (ValueError, re.error) as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _extension(text: str) -> str:
    try:
        return normalise_extension(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _file_name(text: str) -> str:
    if not text or "/" in text or os.sep in text or text in (".", ".."):
        raise argparse.ArgumentTypeError(f"not a file name: {text!r}")
    return text


class UsageError(Exception):
    """Bad arguments, from a parser made with raise_errors=True: str() is the message."""

    def __init__(self, message: str, usage: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.usage = usage


class _Parser(argparse.ArgumentParser):
    def __init__(self, *args, raise_errors: bool = False, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self._raise_errors = raise_errors

    def error(self, message: str):  # type: ignore[override]
        if self._raise_errors:
            raise UsageError(message, self.format_usage())
        super().error(message)


def build_parser(*, raise_errors: bool = False) -> argparse.ArgumentParser:
    """The command line's parser. With raise_errors, bad arguments raise UsageError
    (the message the command line prints) instead of printing usage and exiting 2."""
    parser = _Parser(
        raise_errors=raise_errors,
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("root", nargs="?", default=".", metavar="ROOT",
                        help="directory to list (default: the current directory)")

    view = parser.add_argument_group("what to show")
    view.add_argument("--depth", type=_positive_int, metavar="N",
                      help="list entries at most N levels below ROOT (1: only ROOT's own "
                      "entries; default: no limit)")
    view.add_argument("--dirs", action="store_true",
                      help="with --depth: give each directory at the limit that holds listed "
                      "entries below it its header and a line '- (K entries below)'; such a "
                      "directory counts as one entry of the page (without --depth every "
                      "directory with listed entries has its header already)")
    view.add_argument("--page-size", type=_positive_int, metavar="N",
                      help="entries per page (default: all on one page)")
    view.add_argument("--page", type=_positive_int, metavar="N",
                      help="page to show, counted from 1 (default: 1); needs --page-size")
    view.add_argument("--format", choices=("text", "json"), default="text",
                      help="text (default): the listing; json: one object with root, page, "
                      "pages, depth and items (each with its path relative to ROOT and "
                      "\"dir\"; with --dirs \"below\" too)")

    what = parser.add_argument_group("what to list")
    what.add_argument("--hidden", action="store_true",
                      help="list hidden entries too (a part of the path starts with \".\")")
    what.add_argument("--ignored", action="store_true",
                      help="list what git ignores or does not see too (git is not run)")
    what.add_argument("--any-file", action="store_true",
                      help="do not require a source-code name; directories become entries")
    what.add_argument("--all", action="store_true",
                      help="the same as --hidden --ignored --any-file")
    what.add_argument("--ext", type=_extension, action="append", default=[], metavar="EXT",
                      help="count names with this extension as source code too (yml or .yml, "
                      "any case); repeatable")
    what.add_argument("--name", type=_file_name, action="append", default=[], metavar="NAME",
                      help="count files with exactly this name as source code too (Kconfig); "
                      "repeatable")
    what.add_argument("--include", type=_pattern, action="append", default=[], metavar="GLOB",
                      help="list only entries that match GLOB (see patterns below); repeatable")
    what.add_argument("--exclude", type=_pattern, action="append", default=[], metavar="GLOB",
                      help="never list entries that match GLOB; repeatable, wins over --include")
    return parser


def _git_warning(root: str) -> Optional[str]:
    """Why git's view of ROOT cannot be asked for, or None when it can."""
    git = shutil.which("git")
    if git is None:
        return "git was not found on PATH"
    try:
        done = subprocess.run([git, "-C", root, "rev-parse", "--is-inside-work-tree"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="replace", timeout=GIT_TIMEOUT_SECONDS, check=False)
    except (OSError, subprocess.SubprocessError) as exc:
        return f"git could not be run ({exc})"
    if done.returncode == 0 and done.stdout.strip() == "true":
        return None
    reason = next(iter(done.stderr.strip().splitlines()), "")
    if "not a git repository" in reason:
        reason = ""  # the usual case says nothing new; others (unsafe ownership) do
    return f"ROOT {root!r} is not inside a git work tree" + (f" ({reason})" if reason else "")


def _directories_at_limit(viewer: ListViewer, depth: int) -> Dict[Path, int]:
    """Each directory `depth` levels below the root that holds items below it: their number."""
    root = viewer.root_path
    counts: Dict[Tuple[str, ...], int] = {}
    for item in viewer.items:
        parts = item.relative_to(root).parts
        if len(parts) > depth:
            counts[parts[:depth]] = counts.get(parts[:depth], 0) + 1
    return {root.joinpath(*parts): count for parts, count in counts.items()}


def _render(root: Path, entries: Sequence[Path], below: Dict[Path, int]) -> str:
    """The text of visualize for these entries, with a count line for each directory in `below`."""
    groups: Dict[Path, List[Path]] = defaultdict(list)
    for entry in entries:
        rel = entry.relative_to(root)
        if entry.is_file():
            groups[rel.parent].append(rel)
        elif entry.is_dir() or entry in below:
            groups.setdefault(rel, [])  # a header of its own, even with no files on this page
    text = []
    for key in sorted(groups):
        text.append(f"\n`{key}`:\n")
        text.extend(f"- `{rel.name}`\n" for rel in groups[key])
        count = below.get(root / key)
        if count is not None:
            text.append(f"- ({count} {'entry' if count == 1 else 'entries'} below)\n")
    return "".join(text)


def _json_items(root: Path, entries: Sequence[Path],
                below: Dict[Path, int]) -> List[Dict[str, Union[str, bool, int]]]:
    """What the text shows, as objects: files and directories; gone entries left out as there."""
    items = []
    for entry in entries:
        record: Dict[str, Union[str, bool, int]] = {"path": entry.relative_to(root).as_posix()}
        if entry.is_file():
            record["dir"] = False
        elif entry.is_dir() or entry in below:
            record["dir"] = True
        else:
            continue
        if entry in below:
            record["below"] = below[entry]
        items.append(record)
    return items


def _write(text: str) -> None:
    # Names that are not valid in the file system's encoding leave as the bytes they came as.
    if isinstance(sys.stdout, io.TextIOWrapper):
        sys.stdout.reconfigure(errors="surrogateescape")
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:  # the reader (head, less) quit early: not an error
        # keep the interpreter's own flush at exit from failing again
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())


def parse_options(argv: Optional[Sequence[str]] = None, *,
                  raise_errors: bool = False) -> argparse.Namespace:
    """The switches of argv, checked as the command line checks them (ROOT must be a
    directory, --page needs --page-size), with --all spelt out into its three switches."""
    parser = build_parser(raise_errors=raise_errors)
    options = parser.parse_args(argv)
    if not os.path.isdir(options.root):
        reason = "does not exist" if not os.path.exists(options.root) else "is not a directory"
        parser.error(f"ROOT {options.root!r} {reason}")
    if options.page is not None and options.page_size is None:
        parser.error("--page needs --page-size")
    if options.all:
        options.hidden = options.ignored = options.any_file = True
    return options


@dataclass
class Page:
    """What the command line writes for one page."""

    text: str  #: the listing text (format text)
    json: Dict[str, object]  #: the object written with --format json
    stderr: str  #: the lines for people, each ending in a newline
    status: int  #: the exit status
    format: str = "text"

    @property
    def stdout(self) -> str:
        """What goes to standard output: the text, or the JSON object on one line."""
        if self.status != 0:
            return ""
        if self.format == "json":
            return json.dumps(self.json) + "\n"
        return self.text


class Listing:
    """One walk of ROOT through the command line's filters, shown page by page."""

    def __init__(self, options: argparse.Namespace) -> None:
        self.root: str = options.root
        self.warnings: List[str] = []
        if not options.ignored:
            warning = _git_warning(options.root)
            if warning:
                self.warnings.append(
                    f"{PROG}: warning: {warning}; the git test is skipped, so files git would "
                    "ignore are listed too")
        criteria = build_criteria(options.root, hidden=options.hidden, ignored=options.ignored,
                                  any_file=options.any_file, extensions=options.ext,
                                  names=options.name, include=options.include,
                                  exclude=options.exclude)
        self.viewer = ListViewer(options.root, criteria)
        self.error: Optional[str] = None
        try:
            self.items: List[Path] = self.viewer.items
        except OSError as exc:  # an unreadable directory met during the walk
            self.items = []
            self.error = str(exc)

    def _entries(self, depth: Optional[int], summarise: bool) -> Tuple[List[Path], Dict[Path, int]]:
        listed = self.viewer._get_items_to_show(depth=depth)
        below: Dict[Path, int] = {}
        if summarise and depth is not None:
            below = _directories_at_limit(self.viewer, depth)
            shown = set(listed)
            listed = sorted([*listed, *(d for d in below if d not in shown)],
                            key=lambda p: str(p).lower())
        return listed, below

    def page(self, options: argparse.Namespace) -> Page:
        """The page that options asks for (--depth, --dirs, --page-size, --page, --format)."""
        fmt = getattr(options, "format", "text")
        stderr = "".join(w + "\n" for w in self.warnings)
        if self.error is not None:
            return Page("", {"error": self.error}, stderr + f"{PROG}: error: {self.error}\n", 1,
                        fmt)
        try:
            return self._page(options, fmt, stderr)
        except OSError as exc:  # a directory that became unreadable since the walk
            return Page("", {"error": str(exc)}, stderr + f"{PROG}: error: {exc}\n", 1, fmt)

    def _page(self, options: argparse.Namespace, fmt: str, stderr: str) -> Page:
        depth = options.depth
        page_size = options.page_size
        page = (options.page or 1) - 1  # the viewer counts pages from 0
        summarise = bool(options.dirs) and depth is not None
        listed, below = self._entries(depth, summarise)
        total = len(listed)
        pages = 1 if page_size is None else max(1, -(-total // page_size))
        if page >= pages:
            message = f"page {page + 1} is past the last page, {pages}"
            return Page("", {"error": message}, stderr + f"{PROG}: error: {message}\n", 1, fmt)
        on_page = listed
        if page_size is not None:
            on_page = listed[page * page_size:(page + 1) * page_size]
        record = {
            "root": str(self.viewer.root_path),
            "page": page + 1,
            "pages": pages,
            "depth": depth,
            "items": _json_items(self.viewer.root_path, on_page, below),
        }
        if fmt == "json":
            text = ""
        elif summarise:
            text = _render(self.viewer.root_path, on_page, below)
        else:
            text = self.viewer.visualize(depth=depth, page_size=page_size, page=page)
        if fmt == "text":
            stderr += (f"page {page + 1} of {pages}, {len(on_page)} of {total} items, "
                       f"deepest level {self.viewer.max_depth}\n")
        return Page(text, record, stderr, 0, fmt)


def make_listing(options: argparse.Namespace) -> Listing:
    """Walk options.root once through the filters that options selects."""
    return Listing(options)


def main(argv: Optional[List[str]] = None) -> int:
    options = parse_options(argv)
    page = make_listing(options).page(options)
    if page.status == 0:
        _write(page.stdout)
    sys.stderr.write(page.stderr)
    return page.status


if __name__ == "__main__":
    sys.exit(main())
