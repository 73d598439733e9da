"""Print one page of a directory listing, as the repository tools see it.

    python -m chat.ask_codebase.tools.view_directory [ROOT] [--depth N]
        [--page-size N] [--page N] [--all]

The listing goes to standard output exactly as ListViewer.visualize renders
it; a one-line summary (page, item counts, deepest level) goes to standard
error, so the listing can be piped on unchanged.
"""

import argparse
import os
import sys
from typing import List, Optional

from chat.ask_codebase.tools.directory_viewer import ListViewer, mk_repo_file_criteria


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid integer: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {value}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m chat.ask_codebase.tools.view_directory",
        description="List the files below ROOT, grouped by directory. By default only "
        "the repository's source files of interest are listed: not hidden, not "
        "ignored by git, and with a source-code name.",
    )
    parser.add_argument("root", nargs="?", default=".", metavar="ROOT",
                        help="directory to list (default: the current directory)")
    parser.add_argument("--depth", type=_positive_int, metavar="N",
                        help="list entries at most N levels below ROOT (1: only ROOT's "
                        "own entries; default: no limit)")
    parser.add_argument("--page-size", type=_positive_int, metavar="N",
                        help="entries per page (default: all on one page)")
    parser.add_argument("--page", type=_positive_int, metavar="N",
                        help="page to show, counted from 1 (default: 1); needs --page-size")
    parser.add_argument("--all", action="store_true",
                        help="list every file and directory, hidden and ignored ones too")
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if not os.path.isdir(args.root):
        reason = "does not exist" if not os.path.exists(args.root) else "is not a directory"
        parser.error(f"ROOT {args.root!r} {reason}")
    if args.page is not None and args.page_size is None:
        parser.error("--page needs --page-size")
    page = (args.page or 1) - 1  # the viewer counts pages from 0

    criteria = None if args.all else mk_repo_file_criteria(args.root)
    viewer = ListViewer(args.root, criteria)
    try:
        text = viewer.visualize(depth=args.depth, page_size=args.page_size, page=page)
        total = len(viewer._get_items_to_show(depth=args.depth))
        shown = len(viewer._get_items_to_show(depth=args.depth, page_size=args.page_size,
                                              page=page))
    except OSError as exc:  # an unreadable directory met during the walk
        parser.exit(1, f"{parser.prog}: error: {exc}\n")

    pages = 1 if args.page_size is None else max(1, -(-total // args.page_size))
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:  # the reader (head, less) quit early: not an error
        # keep the interpreter's own flush at exit from failing again
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    print(f"page {page + 1} of {pages}, {shown} of {total} items, "
          f"deepest level {viewer.max_depth}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
