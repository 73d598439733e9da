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

from chat.ask_codebase.tools.listing import output  # noqa: E402
from chat.ask_codebase.tools.listing.engine import (  # noqa: E402,F401  (the public API)
    DESCRIPTION, EPILOG, PROG, FilterSpec, Listing, Page, PageSpec, UsageError, build_parser,
    load_tokenizer, make_listing, parse_options)


def main(argv: Optional[List[str]] = None) -> int:
    """The command line: writes one page and ends the process with its exit status
    (the objects of the walk are not taken apart on the way out)."""
    try:
        options = parse_options(argv)
    except SystemExit as exc:  # --help, --version, --source-names, or bad arguments (2)
        status = exc.code if isinstance(exc.code, int) else 0 if exc.code is None else 1
        if status == 0 and sys.stdout is None:
            _failed_output(output.CLOSED)  # what they print went nowhere
        _exit(status)
    except output.OutputFailed as exc:
        _failed_output(str(exc))
    if sys.stdout is None:  # started with its file descriptor closed: nothing to walk for
        if _EARLY_GIT is not None:
            _EARLY_GIT.discard()
        _failed_output(output.CLOSED)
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
        output.say(f"{PROG}: error: {exc}\n")
        _exit(1)
    status = page.status
    stderr = page.stderr
    if status == 0 or page.format == "json":
        failed = output.write_stdout(page.stdout)
        if failed == "":
            _failed_output(failed)
        if failed is not None:
            stderr += f"{PROG}: error: {failed}\n"
            status = 1
    output.say(stderr)
    _exit(status)


def _failed_output(why: str) -> NoReturn:
    # a reader that quit wants nothing more, the lines for people included
    if why:
        output.say(f"{PROG}: error: {why}\n")
    _exit(1)


def _exit(status: int) -> NoReturn:
    """End the process at once: flush what is written, then skip the interpreter's teardown.
    A status 0 becomes 1 when standard output cannot take what is left (one line on
    standard error, none for a reader that quit)."""
    stream = sys.stdout
    if stream is not None:
        try:
            stream.flush()
        except BrokenPipeError:
            output.drop_stdout()
            status = status or 1
        except (OSError, ValueError) as exc:
            output.drop_stdout()
            if status == 0:
                status = 1
                output.say(f"{PROG}: error: cannot write to standard output: "
                           f"{getattr(exc, 'strerror', None) or exc}\n")
    if sys.stderr is not None:
        try:
            sys.stderr.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)


if __name__ == "__main__":
    sys.exit(main())
