"""view-directory: print one page of a directory listing, as the repository tools see it.

    view-directory [ROOT] [--depth N] [--dirs] [--page-size N] [--page N]
        [--format text|json] [--hidden] [--ignored] [--any-file] [--all]
        [--ext EXT]... [--name NAME]... [--include GLOB]... [--exclude GLOB]...

(also run as python -m chat.ask_codebase.tools.view_directory). Without --dirs
and in text format, the listing goes to standard output exactly as
ListViewer.visualize renders it; a one-line summary goes to standard error, so
the listing can be piped on unchanged. Run with --help for the switches.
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


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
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


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if not os.path.isdir(args.root):
        reason = "does not exist" if not os.path.exists(args.root) else "is not a directory"
        parser.error(f"ROOT {args.root!r} {reason}")
    if args.page is not None and args.page_size is None:
        parser.error("--page needs --page-size")
    hidden = args.hidden or args.all
    ignored = args.ignored or args.all
    any_file = args.any_file or args.all

    if not ignored:
        warning = _git_warning(args.root)
        if warning:
            print(f"{PROG}: warning: {warning}; the git test is skipped, so files git would "
                  "ignore are listed too", file=sys.stderr)
    criteria = build_criteria(args.root, hidden=hidden, ignored=ignored, any_file=any_file,
                              extensions=args.ext, names=args.name,
                              include=args.include, exclude=args.exclude)
    viewer = ListViewer(args.root, criteria)
    page = (args.page or 1) - 1  # the viewer counts pages from 0
    summarise = args.dirs and args.depth is not None
    try:
        listed = viewer._get_items_to_show(depth=args.depth)
        below: Dict[Path, int] = {}
        if summarise:
            below = _directories_at_limit(viewer, args.depth)
            shown = set(listed)
            listed = sorted([*listed, *(d for d in below if d not in shown)],
                            key=lambda p: str(p).lower())
        total = len(listed)
        pages = 1 if args.page_size is None else max(1, -(-total // args.page_size))
        if page >= pages:
            parser.exit(1, f"{PROG}: error: page {page + 1} is past the last page, {pages}\n")
        on_page = listed
        if args.page_size is not None:
            on_page = listed[page * args.page_size:(page + 1) * args.page_size]
        if args.format == "json":
            record = {
                "root": str(viewer.root_path),
                "page": page + 1,
                "pages": pages,
                "depth": args.depth,
                "items": _json_items(viewer.root_path, on_page, below),
            }
            _write(json.dumps(record) + "\n")
            return 0
        if summarise:
            text = _render(viewer.root_path, on_page, below)
        else:
            text = viewer.visualize(depth=args.depth, page_size=args.page_size, page=page)
    except OSError as exc:  # an unreadable directory met during the walk
        parser.exit(1, f"{PROG}: error: {exc}\n")
    _write(text)
    print(f"page {page + 1} of {pages}, {len(on_page)} of {total} items, "
          f"deepest level {viewer.max_depth}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
