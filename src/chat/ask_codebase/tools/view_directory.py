"""view-directory: print one page of a directory listing, as the repository tools see it.

    view-directory [ROOT] [--depth N] [--dirs] [--page-size N] [--page N]
        [--max-chars N] [--max-tokens N [--tokenizer NAME]] [--collapse N]
        [--explain] [--format text|json] [--hidden] [--ignored] [--any-file]
        [--all] [--ext EXT]... [--name NAME]... [--include GLOB]...
        [--exclude GLOB]...

(also run as python -m chat.ask_codebase.tools.view_directory). In text
format the listing goes to standard output as ListViewer.visualize renders it
(links shown with their targets), followed by one summary line: what is shown
out of what is listed, the switch that shows the next part, what the filters
left out. A shorter summary goes to standard error, for people. Run with
--help for the switches.

The same listing is there for Python callers that keep it and show many pages
of it (a server, say), in three steps:

    options = parse_options(argv)       # or build_parser().parse_args(argv)
    listing = make_listing(options)     # the one walk
    page = listing.page(options)        # any number of times, with other page switches

parse_options(argv, raise_errors=True) raises UsageError with the message the
command line prints instead of exiting. make_listing reads the switches of
what to list (ROOT, --hidden, --ignored, --any-file, --all, --ext, --name,
--include, --exclude) and walks once; Listing.page reads the switches of what
to show (--depth, --dirs, --page-size, --max-chars, --max-tokens, --tokenizer,
--collapse, --page, --explain, --format) and walks no more. The budgeted paging
itself is in chat.ask_codebase.tools.listing_pages (chat.ask_codebase.tools.listing.pages).

A Page holds what the command line would write: .stdout (the text or the JSON
line), .text (the text format's output: the listing and its summary line),
.json (the JSON object as a dict; {"error": ...} when status is not 0),
.stderr (the lines for people, warnings included) and .status (the exit
status). Listing.page raises ImportError or ValueError for a --tokenizer that
cannot be loaded. A Listing keeps its results between pages and is not safe to
share between threads without a lock. main() is these steps and the writing.

This module is the command line's face: the engine is chat.ask_codebase.tools.listing
(engine: Listing, Page, parse_options; options: the table of switches; request: the
FilterSpec and PageSpec a listing and a page are made from).
"""

import os
import sys

from chat.ask_codebase.tools import git_listing

# Run as the command line, git starts listing ROOT before the rest is imported.
_EARLY_GIT = (git_listing.start(sys.argv[1:])
              if __name__ == "__main__" or os.path.basename(sys.argv[0]) == "view-directory"
              else None)

import gc  # noqa: E402
from typing import List, NoReturn, Optional  # noqa: E402

from chat.ask_codebase.tools.listing.engine import (  # noqa: E402,F401  (the public API)
    DESCRIPTION, EPILOG, PROG, FilterSpec, Listing, Page, PageSpec, UsageError, build_parser,
    load_tokenizer, make_listing, parse_options)


def main(argv: Optional[List[str]] = None) -> int:
    """The command line: writes one page and ends the process with its exit status
    (the objects of the walk are not taken apart on the way out)."""
    options = parse_options(argv)
    # The command line is a process of its own: no finaliser or gc callback of
    # anyone else's can be waiting for the collector, and the walk's objects all
    # live until the page is written, so collecting during the walk finds nothing.
    early_git, ours = _EARLY_GIT, argv is None
    if early_git is not None and (not ours or options.ignored or options.root != early_git.root):
        early_git.discard()  # the guess of ROOT was wrong: git_path_util asks again
        early_git = None
    filters, shown = FilterSpec.of(options), PageSpec.of(options)
    gc.disable()
    try:
        # in a process of its own the walk need not go through pathlib: nothing can tell
        page = Listing(filters, early_git, walk_alone=ours).page(shown)
    except (ImportError, ValueError) as exc:  # a tokenizer that cannot be had
        sys.stderr.write(f"{PROG}: error: {exc}\n")
        _exit(1)
    status = page.status
    if status == 0 or page.format == "json":
        failed = _write(page.stdout)
        if failed:
            page.stderr += f"{PROG}: error: {failed}\n"
            status = 1
    sys.stderr.write(page.stderr)
    _exit(status)


def _exit(status: int) -> NoReturn:
    """End the process at once: flush what is written, then skip the interpreter's teardown."""
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except BrokenPipeError:
            _drop_stdout()
        except (OSError, ValueError):
            if status == 0:
                status = 1
    os._exit(status)


def _write(text: str) -> Optional[str]:
    """Write text to standard output; the reason it could not be, or None."""
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except BrokenPipeError:  # the reader (head, less) quit early: not an error
        _drop_stdout()
    except UnicodeEncodeError as exc:
        char = exc.object[exc.start:exc.end]
        return (f"standard output ({exc.encoding}) cannot write {char!r} of a name; "
                "set PYTHONIOENCODING=utf-8 or use --format json")
    except OSError as exc:
        _drop_stdout()
        return f"cannot write to standard output: {exc.strerror or exc}"
    return None


def _drop_stdout() -> None:
    # keep the interpreter's own flush at exit from failing again
    try:
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    except (OSError, ValueError):
        pass


if __name__ == "__main__":
    sys.exit(main())
