"""The listing engine: one walk of ROOT through the filters (`Listing`), shown page by
page (`Listing.page` gives a `Page`), with the summary line's facts and --explain's table.

A Listing is made from a FilterSpec (what to list) and pages from PageSpecs (what to
show); both also take the command line's parsed switches (an argparse.Namespace), which
are turned into specs first. `parse_options` is the command line's parser with its
checks. view-directory and view-directory-mcp are faces over this module.

make_listing(filters, cancel) looks at cancel.is_set() as it walks (a threading.Event,
say): once it is set, the walk stops with walk.Cancelled.
"""

import argparse
import errno
import os
from itertools import compress
from pathlib import Path
from stat import S_ISDIR
from typing import (TYPE_CHECKING, Callable, Dict, List, Optional, Sequence, Set, Tuple, Union)

from chat.ask_codebase.tools import git_listing
from chat.ask_codebase.tools.git_path_util import (_files_and_ancestors as files_and_ancestors,
                                                   _list_files, filter_of_files)
from chat.ask_codebase.tools.listing import git
from chat.ask_codebase.tools.listing import options as option_table
from chat.ask_codebase.tools.listing import walk as listing_walk
from chat.ask_codebase.tools.listing.filters import (GIT_DATA, IGNORED, NOT_SOURCE, VENV,
                                                     FilterCounts,
                                                     build_criteria, criteria_of,
                                                     default_filter_applies, finish_walked,
                                                     gitlinks_filtered, plan_of,
                                                     prepare_filtered, prepare_walked,
                                                     with_gitlinks)
from chat.ask_codebase.tools.listing.fit import Fitted, budget_of, fit
from chat.ask_codebase.tools.listing.options import UsageError
from chat.ask_codebase.tools.listing.pages import (Entry, TokenCounter, collapsed, entry_of,
                                                   escape_name, json_item, load_tokenizer,
                                                   over_budget, paginate, render,
                                                   walked_entries)
from chat.ask_codebase.tools.listing.pages import shown as _shown
from chat.ask_codebase.tools.listing.request import FilterSpec, PageSpec

try:
    from chat.ask_codebase.tools._listing_scan import files_and_ancestors as _files_and_ancestors_of
except ImportError:
    _files_and_ancestors_of = files_and_ancestors

if TYPE_CHECKING:
    from typing import Protocol

    from chat.ask_codebase.tools.directory_viewer import ListViewer

    class CancelFlag(Protocol):
        def is_set(self) -> bool: ...
else:
    CancelFlag = object

__all__ = ["FilterSpec", "Listing", "Page", "PageSpec", "UsageError", "build_parser",
           "make_listing", "parse_options"]

PROG = "view-directory"

DESCRIPTION = """\
List the entries below ROOT, grouped by directory: each directory is a header
line, its files follow as a bulleted list. By default an entry is listed when
no part of its path is hidden (starts with "."), git lists it (tracked, or
untracked and not ignored) and its name is source code (a known source
extension, or a build file such as Makefile or pyproject.toml), documentation
or configuration (README*, LICENSE*, .md, .rst, .txt, .yml, .toml, .json,
Dockerfile, ...; --source-only leaves these out). Directories
then show only as the headers of their files; --dirs shows the layout below a
depth limit."""

EPILOG = """\
patterns: --include and --exclude take globs matched against the path relative
to ROOT, with "/" between components: "*", "?" and "[...]" match within one
component, a whole component "**" matches any number of them ("**/*.py":
every .py file; "src/**/test_*.py"; "docs"). The characters are git's, as in
.gitignore: a backslash escapes the next one ("foo\\*"), "[!...]" and "[^...]"
negate, POSIX classes such as "[[:digit:]]". A pattern that matches a
directory also matches everything below it. At most 64 of each kind, each at
most 1,000 characters. With --include an entry must match one of the include
patterns; an entry that matches an exclude pattern is never listed, whatever
the includes say. Both narrow the listing: --include '**/*.md' lists Markdown
files only together with --any-file or --ext md.

output: the text ends with one summary line: the entries shown out of those
listed, the switch that shows the next part, what the filters left out and the
switch that brings the largest part in. Names with control characters are
written escaped (\\n, \\t, \\xhh), as are bytes that are not valid in the file
system's encoding; links show their targets, a git submodule shows as one
entry (its contents are not walked). --source-names prints the names that
count as source code.

exit status: 0 listed (a directory that cannot be read is named in a warning
and skipped); 1 the page is past the last page, a path is too long to follow,
or the output cannot be written; 2 bad arguments."""


def build_parser(*, raise_errors: bool = False) -> argparse.ArgumentParser:
    """The command line's parser, from the option table. With raise_errors, bad arguments
    raise UsageError (the message the command line prints) instead of printing usage and
    exiting 2."""
    return option_table.build_parser(PROG, DESCRIPTION, EPILOG, raise_errors=raise_errors)


def _git_warning(root: str) -> Optional[str]:
    """Why git's view of ROOT cannot be asked for, or None when it can."""
    return git.why_not(root, _shown(root))


def _directories_at_limit(items: Sequence[str], base: int, depth: int) -> Dict[str, int]:
    """Each directory `depth` levels below the root that holds items below it: their
    number. items are texts of item paths, whose part below the root starts at base."""
    counts: Dict[str, int] = {}
    head = items[0][:base] if items else ""
    for item in items:
        parts = item[base:].split("/", depth)
        if len(parts) > depth:
            key = "/".join(parts[:depth])
            counts[key] = counts.get(key, 0) + 1
    return {head + key: count for key, count in counts.items()}


def _count(n: int, word: str) -> str:
    if n != 1:
        word = word[:-1] + "ies" if word.endswith("y") else word + "s"
    return f"{n} {word}"


def parse_options(argv: Optional[Sequence[str]] = None, *,
                  raise_errors: bool = False) -> argparse.Namespace:
    """The switches of argv, checked as the command line checks them (ROOT must be a
    directory, --page needs a page size or budget), with --all spelt out into its three
    switches."""
    parser = build_parser(raise_errors=raise_errors)
    options = parser.parse_args(argv)
    if not os.path.isdir(options.root):
        reason = "does not exist" if not os.path.exists(options.root) else "is not a directory"
        parser.error(f"ROOT {_shown(options.root)} {reason}")
    wrong = option_table.check_together(vars(options), "cli")
    if wrong:
        parser.error(wrong)
    option_table.spell_out(vars(options))
    return options


class Page:
    """What the command line writes for one page."""

    def __init__(self, text: str, json: Union[Dict[str, object], Callable[[], Dict[str, object]]],
                 stderr: str, status: int, format: str = "text") -> None:
        self.text = text  #: standard output in text format: the listing, then the summary line
        self._json = json
        self.stderr = stderr  #: the lines for people, each ending in a newline
        self.status = status  #: the exit status
        self.format = format

    @property
    def json(self) -> Dict[str, object]:
        """The object written with --format json (made when first asked for)."""
        if callable(self._json):
            self._json = self._json()
        return self._json

    def __repr__(self) -> str:
        return f"Page(status={self.status}, format={self.format!r}, text={self.text[:60]!r}...)"

    @property
    def stdout(self) -> str:
        """What goes to standard output: the text, or the JSON object on one line."""
        if self.format == "json":
            import json  # only the JSON format needs it

            return json.dumps(self.json) + "\n"
        return self.text


_TOKENIZERS: Dict[str, TokenCounter] = {}


def _token_counter(name: Optional[str]) -> Optional[TokenCounter]:
    if name is None:
        return None
    counter = _TOKENIZERS.get(name)
    if counter is None:
        counter = _TOKENIZERS[name] = load_tokenizer(name)
    return counter


class Listing:
    """One walk of ROOT through the command line's filters, shown page by page.

    Holds the viewer, what each filter left out (counts), the submodules met, the
    directories that could not be read (unreadable) and the warnings about git.
    """

    def __init__(self, options: Union[FilterSpec, argparse.Namespace],
                 early_git: Optional[git_listing.EarlyListing] = None,
                 walk_alone: bool = False, cancel: Optional[CancelFlag] = None,
                 root_fd: Optional[int] = None,
                 record: Optional[Tuple[int, int]] = None) -> None:
        options = FilterSpec.of(options)
        self.filters = options
        self.root: str = options.root
        self.warnings: List[str] = []
        self.ignored: bool = options.ignored
        self.any_file: bool = options.any_file
        self.hidden: bool = options.hidden
        self.counts = FilterCounts()
        self.submodules: Set[str] = set()
        self.error: Optional[str] = None
        self.unreadable: List[str] = []
        self._entries: Dict[Tuple[Optional[int], bool], List[Entry]] = {}
        self._listings: Dict[Tuple[Optional[int], bool], Tuple[List[str], Dict[str, int]]] = {}
        # the cut into pages of each way of paging, for callers that ask for many pages
        self._ranges: Dict[Tuple[object, ...], List[Tuple[int, int]]] = {}
        self._viewer_due = False  # walked without it: made when asked for
        self._viewer: Optional["ListViewer"] = None
        self._git_files: Optional[List[str]] = None
        #: with record, what the walk recorded for the freshness check: each directory's
        #: times (listing.walk.Walked.times) and the .gitignore files it met; else None
        self.walked_times: Optional[Dict[str, Tuple[int, int, int, int, bool]]] = None
        self.walked_ignore_files: List[str] = []
        #: what the walk told of the entries' kinds (the directories among the items, and
        #: listing.walk.Walked.kinds), so that pages need not look; None: pages look
        self._walked_kinds: Optional[Tuple[Set[str], Dict[str, tuple]]] = None
        root_path = Path(options.root)
        self.root_path = root_path
        text = str(root_path)
        #: where the items' texts start after ROOT's
        self._base = 0 if text == "." else len(text) if text.endswith("/") else len(text) + 1
        #: the items: the texts of the viewer's item paths, in its order
        self.items: List[str] = []
        self.deepest = 0
        # walked from a descriptor (the server's): always by the command line's walk
        if walk_alone and (root_fd is not None or listing_walk.lists_alone()):
            if default_filter_applies(options):
                self._walk_alone(options, root_path, early_git, root_fd, record, cancel)
            else:
                self._walk_filtered(options, root_path, early_git, root_fd, record, cancel)
            return
        git_test = files = None
        if not options.ignored:
            _stop_if(cancel)
            if cancel is not None and early_git is None:
                # git_path_util's run, but one that a cancel stops
                early_git = git_listing.EarlyListing(options.root)
            # git_file_of_interest_filter's run, its names kept for the submodules
            files = (early_git.files(cancel) if early_git is not None
                     else _list_files(options.root))
            git_test = filter_of_files(files)
            _stop_if(cancel)
            self._warn_about_git(files is None)
        criteria = build_criteria(options.root, hidden=options.hidden, ignored=options.ignored,
                                  any_file=options.any_file, extensions=options.ext,
                                  names=options.name, include=options.include,
                                  exclude=options.exclude, counts=self.counts,
                                  submodules=self.submodules, git_test=git_test,
                                  docs=not options.source_only, git_files=files)
        if cancel is not None:
            criteria = _stopping_on(cancel, criteria)
        from chat.ask_codebase.tools.directory_viewer import ListViewer

        self._viewer = ListViewer(options.root, criteria)
        try:
            self.items = [str(item) for item in self._viewer.items]
            self.deepest = self._viewer.max_depth
        except OSError as exc:
            if listing_walk.ends_walk(exc) and not _of_a_link(exc):
                self.items, self.deepest = [], 0
                self.error = _walk_error(exc)
                return
            self._walk_past_errors(options, git_test)
        if self.error is None:
            self._find_unreadable(None)

    def _walk_past_errors(self, options: FilterSpec, git_test: Optional[Callable]) -> None:
        """The viewer's listing where its walk (rglob) raised for a directory that fails
        to be read (EIO, say): the same criteria, in the same order, over the walk that
        takes such a directory as one that may not be read; the viewer gets its items."""
        self.counts, self.submodules = FilterCounts(), set()
        criteria = build_criteria(options.root, hidden=options.hidden, ignored=options.ignored,
                                  any_file=options.any_file, extensions=options.ext,
                                  names=options.name, include=options.include,
                                  exclude=options.exclude, counts=self.counts,
                                  submodules=self.submodules, git_test=git_test,
                                  docs=not options.source_only)
        text = str(self.root_path)
        head = "" if text == "." else text if text.endswith("/") else text + "/"
        try:
            walked = listing_walk.python_walk(text)
        except OSError as exc:
            self.items, self.deepest = [], 0
            self.error = _walk_error(exc)
            return
        kept = [rel for rel in walked.entries if criteria is None or criteria(rel)]
        self.items = sorted((head + rel for rel in kept), key=str.lower)
        self.deepest = max((rel.count("/") + 1 for rel in kept), default=0)
        viewer = self._viewer
        assert viewer is not None
        viewer._items = [Path(item) for item in self.items]
        viewer._max_depth = self.deepest

    def _walk_alone(self, options: FilterSpec, root_path: Path,
                    early_git: Optional[git_listing.EarlyListing],
                    root_fd: Optional[int] = None,
                    record: Optional[Tuple[int, int]] = None,
                    cancel: Optional[CancelFlag] = None) -> None:
        """The same listing as the viewer's walk through the default criteria gives, from
        a walk of the command line's own while git lists the tree, filtered in one pass."""
        if early_git is None:
            early_git = git_listing.EarlyListing(options.root)
        self._viewer_due = True
        error: Optional[OSError] = None
        text = str(root_path)
        head = "" if text == "." else text if text.endswith("/") else text + "/"
        try:
            walked = listing_walk.walk(text, cancel=cancel, root_fd=root_fd, record=record)
            if record is not None:
                self.walked_times = walked.times
                self.walked_ignore_files = [rel for rel in walked.entries
                                            if rel.endswith(".gitignore")
                                            and rel.rpartition("/")[2] == ".gitignore"]
            # all that needs no git, done while it lists: the tests of the names and
            # kinds, and the order, texts and depths of the entries it may keep
            prepared = prepare_walked(options.root, walked)
            candidates, texts, depths = _sorted_candidates(prepared.candidates, head)
        except OSError as exc:
            error = exc
        files = early_git.files(cancel) if cancel is not None else early_git.files()
        _stop_if(cancel)
        self._warn_about_git(files is None)  # said before a walk's error, as git was asked first
        if error is not None:
            self.error = _walk_error(error)
            return
        accepted = None if files is None else _files_and_ancestors_of(files)
        linked = with_gitlinks(options.root, walked, prepared, accepted)
        if linked is not prepared:  # submodules a clone did not initialise: kept too
            prepared = linked
            candidates, texts, depths = _sorted_candidates(prepared.candidates, head)
        kept = finish_walked(prepared, accepted, self.counts, self.submodules)
        if accepted is not None and len(kept) != len(candidates):
            listed = list(map(accepted.__contains__, candidates))
            texts, depths = list(compress(texts, listed)), list(compress(depths, listed))
        self.items = texts
        self.deepest = max(depths, default=-1) + 1
        self._git_files = files
        if walked.kinds is not None:
            # only what the items may hold: what git lists and the directories above
            dirs, kinds = walked.dirs, walked.kinds
            if accepted is not None:
                dirs = set(filter(accepted.__contains__, dirs))
                kinds = {rel: told for rel, told in kinds.items() if rel in accepted}
            self._walked_kinds = (dirs, kinds)
        self._find_unreadable(walked.dirs)

    def _walk_filtered(self, options: FilterSpec, root_path: Path,
                       early_git: Optional[git_listing.EarlyListing],
                       root_fd: Optional[int], record: Optional[Tuple[int, int]],
                       cancel: Optional[CancelFlag]) -> None:
        """_walk_alone for any other filter set: the same walk, and its entries through
        that set's tests in the same one pass (filters.plan_of), or through
        build_criteria one by one where the pass cannot stand for it."""
        asks_git = not options.ignored
        if asks_git and early_git is None:
            early_git = git_listing.EarlyListing(options.root)
        self._viewer_due = True
        plan = plan_of(options)
        error: Optional[OSError] = None
        text = str(root_path)
        head = "" if text == "." else text if text.endswith("/") else text + "/"
        try:
            walked = listing_walk.walk(text, cancel=cancel, root_fd=root_fd, record=record)
            if record is not None:
                self.walked_times = walked.times
                self.walked_ignore_files = [rel for rel in walked.entries
                                            if rel.endswith(".gitignore")
                                            and rel.rpartition("/")[2] == ".gitignore"]
            if plan is not None:  # while git lists, as _walk_alone
                prepared = prepare_filtered(options.root, walked, plan)
                candidates, texts, depths = _sorted_candidates(prepared.candidates, head)
        except OSError as exc:
            error = exc
        files = None
        if early_git is not None:
            files = early_git.files(cancel) if cancel is not None else early_git.files()
        _stop_if(cancel)
        if asks_git:
            self._warn_about_git(files is None)
        if error is not None:
            self.error = _walk_error(error)
            return
        self._git_files = files
        if plan is None:
            criteria = criteria_of(options, counts=self.counts, submodules=self.submodules,
                                   git_test=filter_of_files(files), git_files=files)
            kept = [rel for rel in walked.entries if criteria is None or criteria(rel)]
            candidates, texts, depths = _sorted_candidates(kept, head)
        else:
            accepted = None if files is None else _files_and_ancestors_of(files)
            linked = gitlinks_filtered(options.root, walked, prepared, plan, accepted)
            if linked is not prepared:  # submodules a clone did not initialise: kept too
                prepared = linked
                candidates, texts, depths = _sorted_candidates(prepared.candidates, head)
            kept = finish_walked(prepared, accepted, self.counts, self.submodules, plan)
            if accepted is not None and len(kept) != len(candidates):
                listed = list(map(accepted.__contains__, candidates))
                texts, depths = list(compress(texts, listed)), list(compress(depths, listed))
        self.items = texts
        self.deepest = max(depths, default=-1) + 1
        if walked.kinds is not None:  # what the walk told of the items and what holds them
            listed = _files_and_ancestors_of(kept)
            self._walked_kinds = ({rel for rel in walked.dirs if rel in listed},
                                  {rel: told for rel, told in walked.kinds.items()
                                   if rel in listed})
        self._find_unreadable(walked.dirs)

    def _warn_about_git(self, failed: bool) -> None:
        # git ls-files ran inside a work tree when it listed: only a failure needs
        # the question asked again, for what git said
        warning = _git_warning(self.root) if failed else None
        if warning:
            self.warnings.append(
                f"{PROG}: warning: {warning}; the git test is skipped, so files git would "
                "ignore are listed too")

    def _find_unreadable(self, dirs: Optional[Set[str]]) -> None:
        # only the directories among the leaves can be unreadable: few, if any
        leaves = self.counts.leaves() if dirs is None else self.counts.leaves_among(dirs)
        self.unreadable = _unreadable_directories(self.root, leaves, self.counts.parents, dirs)
        for rel in self.unreadable:
            shown = "ROOT" if rel == "." else f"directory {_shown(rel)}"
            self.warnings.append(f"{PROG}: warning: {shown} cannot be read; "
                                 "what it holds is not listed")

    @property
    def viewer(self) -> "ListViewer":
        """The viewer of ROOT through the listing's criteria, with the listing's items."""
        if self._viewer_due:
            # walked without it: it gets what its own walk would have left in it
            self._viewer_due = False
            git_test = filter_of_files(self._git_files)
            from chat.ask_codebase.tools.directory_viewer import ListViewer

            viewer = ListViewer(self.root, criteria_of(
                self.filters, counts=self.counts, submodules=self.submodules,
                git_test=git_test, git_files=self._git_files))
            if self.error is None:
                viewer._items = [Path(item) for item in self.items]
                viewer._max_depth = self.deepest
            self._viewer = viewer
        assert self._viewer is not None
        return self._viewer

    def _within(self, depth: Optional[int]) -> List[str]:
        """The items at most depth levels below ROOT, in order."""
        if depth is None:
            return self.items
        base = self._base
        return [item for item in self.items if item.count("/", base) < depth]

    @property
    def size(self) -> int:
        """What the listing holds, in entries: the walk's items, those of each depth shown
        so far, each page of each cut into pages kept, each entry the filters left out, and
        the directories and other kinds the walk told."""
        items = self.items
        return (len(items) + sum(len(listed) for listed, _ in self._listings.values()
                                 if listed is not items)  # no depth limit: the items
                + sum(len(entries) for entries in self._entries.values())
                + sum(map(len, self._ranges.values())) + self.counts.held
                + (sum(map(len, self._walked_kinds)) if self._walked_kinds is not None else 0))

    def trim(self, excess: int) -> None:
        """Drop what later pages can make again, the oldest cuts into pages first, until
        the listing holds `excess` entries fewer or nothing more can go."""
        ranges = self._ranges
        while excess > 0 and ranges:
            excess -= len(ranges.pop(next(iter(ranges))))
        entries, listings = self._entries, self._listings
        while excess > 0 and entries:
            excess -= len(entries.pop(next(iter(entries))))
        while excess > 0 and listings:
            listed, _ = listings.pop(next(iter(listings)))
            if listed is not self.items:
                excess -= len(listed)

    def _listed(self, depth: Optional[int], dirs: bool) -> Tuple[List[str], Dict[str, int]]:
        """The item paths of the listing down to depth; with dirs, each directory at the
        limit that holds entries below it is one too, with their number in the dict."""
        summarise = dirs and depth is not None
        key = (depth, summarise)
        kept = self._listings.get(key)
        if kept is None:
            listed = self._within(depth)
            below: Dict[str, int] = {}
            if summarise:
                below = _directories_at_limit(self.items, self._base, depth)
                shown = set(listed)
                listed = sorted([*listed, *(d for d in below if d not in shown)], key=str.lower)
            kept = self._listings[key] = (listed, below)
        return kept

    def _entries_of(self, items: Sequence[str], below: Dict[str, int]) -> List[Entry]:
        root = self.root_path
        if self._walked_kinds is not None:
            dirs, kinds = self._walked_kinds
            return walked_entries(root, items, self._base, below, dirs, kinds, self.submodules)
        return [entry_of(root, item, below.get(item), self.submodules) for item in items]

    def entries(self, depth: Optional[int], dirs: bool = False) -> List[Entry]:
        """The entries of the listing down to depth, told apart (kept for later pages)."""
        key = (depth, dirs and depth is not None)
        kept = self._entries.get(key)
        if kept is None:
            kept = self._entries[key] = self._entries_of(*self._listed(depth, dirs))
        return kept

    def page(self, options: Union[PageSpec, argparse.Namespace], face: str = "cli",
             where: Optional[str] = None) -> Page:
        """The page that options asks for: --depth, --dirs, --page-size, --max-chars,
        --max-tokens, --tokenizer, --collapse, --page, --fit, --explain, --format.
        face: whose words the advice is in, "cli" (switches) or "tool" (the MCP tool's
        arguments); where: how that face names the directory listed (ROOT, or the
        tool's path), for the advice that names a part of it."""
        options = PageSpec.of(options)
        fmt = options.format
        stderr = "".join(w + "\n" for w in self.warnings)
        if self.error is not None:
            return _error_page(self.error, stderr, fmt)
        try:
            if options.fit:
                return self._fit_page(options, fmt, stderr, face,
                                      self.root if where is None else where)
            return self._page(options, fmt, stderr, face)
        except OSError as exc:  # a directory that became unreadable since the walk
            return _error_page(escape_name(str(exc)), stderr, fmt)

    def _page(self, options: PageSpec, fmt: str, stderr: str, face: str) -> Page:
        depth = options.depth
        collapse = options.collapse
        budgeted = (options.max_chars is not None
                    or options.max_tokens is not None)
        listed, below = self._listed(depth, bool(options.dirs))
        # Entries are made (told apart as the walk told them; a stat each where the
        # listing did not come from the walk) for the whole listing only when the
        # budget needs their text; else only those on the page.
        entries: Sequence = self.entries(depth, bool(options.dirs)) if budgeted else listed
        total = len(entries)
        deeper = len(self.items) - len(self._within(depth)) \
            if depth is not None else 0
        facts = _Facts(self, options, total, deeper, face)
        explain = _explain(self, face) if options.explain else ""
        counter = _token_counter(options.tokenizer)
        reserve = explain + "\n" + facts.line(worst=True) + "\n"
        if counter is not None:
            reserve += "\n\n"  # room for a token or two where the texts meet
        cut = (depth, bool(options.dirs), options.page_size, options.max_chars,
               options.max_tokens, options.tokenizer,
               collapse, reserve)
        ranges = self._ranges.get(cut)
        if ranges is None:
            ranges = self._ranges[cut] = paginate(
                entries, page_size=options.page_size,
                max_chars=options.max_chars,
                max_tokens=options.max_tokens,
                count_tokens=counter, reserve=reserve, collapse=collapse)
        pages = len(ranges)
        page = (options.page or 1) - 1  # counted from 0 here
        if page >= pages:
            return _error_page(f"page {page + 1} is past the last page, {pages}", stderr, fmt)
        start, stop = ranges[page]
        on_page = entries[start:stop] if budgeted else self._entries_of(listed[start:stop], below)
        body = render(on_page, collapse)
        facts.set_page(page, pages, start, stop, collapsed(on_page, collapse), False,
                       max((len(g) for g in _lines_by_group(on_page)), default=0))
        line = facts.line()
        text = body + explain + "\n" + line + "\n"
        if budgeted and stop - start == 1 and over_budget(
                text, max_chars=options.max_chars,
                max_tokens=options.max_tokens, count_tokens=counter):
            facts.over = True  # said only when the page as written is over
            line = facts.line()
            text = body + explain + "\n" + line + "\n"
        def record() -> Dict[str, object]:
            made: Dict[str, object] = {
                "root": str(self.root_path),
                "page": page + 1,
                "pages": pages,
                "depth": depth,
                "total": total,
                "shown": stop - start,
                "next_page": page + 2 if page + 1 < pages else None,
                "deepest": self.deepest,
                "deeper": deeper,
                "left_out": self.counts.counts(),
                "unreadable": [escape_name(d) for d in self.unreadable],
                "items": [json_item(entry) for entry in on_page],
                "summary": line,
            }
            if collapse is not None:
                made["collapsed"] = facts.collapsed
            if explain:
                made["not_source_code"] = dict(self.counts.not_source_kinds().most_common())
            return made

        if fmt == "text":
            stderr += (f"page {page + 1} of {pages}, {stop - start} of {total} items, "
                       f"deepest level {self.deepest}\n")
        return Page(text, record, stderr, 0, fmt)


    def _fit_page(self, options: PageSpec, fmt: str, stderr: str, face: str,
                  where: str) -> Page:
        """The fitted overview: the whole tree in one answer within the budget."""
        entries = self.entries(None)
        explain = _explain(self, face) if options.explain else ""
        counter = _token_counter(options.tokenizer)
        facts = _FitFacts(self, options, len(entries), face, where)
        reserve = explain + "\n" + facts.line(worst=True) + "\n"
        if counter is not None:
            reserve += "\n\n"  # room for a token or two where the texts meet
        cut = ("fit", options.max_chars, options.max_tokens, options.tokenizer, reserve)
        fitted = self._ranges.get(cut)
        if fitted is None:
            fitted = self._ranges[cut] = fit(entries, budget_of(
                max_chars=options.max_chars, max_tokens=options.max_tokens,
                count_tokens=counter, reserve=reserve))
        facts.fitted = fitted
        line = facts.line()
        text = fitted.text + explain + "\n" + line + "\n"

        def record() -> Dict[str, object]:
            items = []
            for entry, more in fitted.items():
                item = json_item(entry)
                if more is not None:
                    item["more"] = more
                items.append(item)
            made: Dict[str, object] = {
                "root": str(self.root_path), "fit": True, "page": 1, "pages": 1,
                "depth": fitted.depth, "total": len(entries), "shown": facts.shown,
                "next_page": None, "deepest": self.deepest, "deeper": 0,
                "opened": len(fitted.opened), "closed": len(fitted.closed),
                "folded": len(fitted.folded), "cap": fitted.cap,
                "left_out": self.counts.counts(),
                "unreadable": [escape_name(d) for d in self.unreadable],
                "items": items, "summary": line,
            }
            if explain:
                made["not_source_code"] = dict(self.counts.not_source_kinds().most_common())
            return made

        if fmt == "text":
            stderr += (f"fitted to depth {fitted.depth}, {facts.shown} of {len(entries)} "
                       f"items, deepest level {self.deepest}\n")
        return Page(text, record, stderr, 0, fmt)


def _of_a_link(exc: OSError) -> bool:
    """Whether exc is the error of a link's target (the first 3.11 releases' rglob
    follows links to test them): one odd entry, listed as a broken link, that must
    not end the listing."""
    try:
        return exc.filename is not None and os.path.islink(exc.filename)
    except (TypeError, ValueError):
        return False


def _sorted_candidates(candidates: List[str], head: str
                       ) -> Tuple[List[str], List[str], List[int]]:
    """The candidates of a walk sorted, their texts (head: ROOT's, with its "/") and depths."""
    # lower() of ROOT's text and "/" before each item's is common; a stable sort of the
    # candidates, then those git lists, is the kept ones sorted
    candidates = sorted(candidates, key=str.lower)
    texts = [head + rel for rel in candidates] if head else candidates
    return candidates, texts, [rel.count("/") for rel in candidates]


def _unreadable_directories(root: str, leaves: Sequence[str], parents: Set[str],
                            dirs: Optional[Set[str]] = None) -> List[str]:
    """The directories among ROOT and the leaves of the walk whose contents could not
    be listed: rglob passes over a directory it may not read, as if it were empty.

    A directory whose link count is 2 and one for each subdirectory that the walk
    went into has no other subdirectory, so its leaves are files and need no look;
    where the file system counts links otherwise, each leaf is looked at. dirs, when
    given, holds the entries of the walk that were directories (links followed): the
    others need no look either."""
    if dirs is not None:
        leaves = [rel for rel in leaves if rel in dirs]
    sep = os.sep
    prefix = root.rstrip(sep) + sep if root != sep else root
    by_parent: Dict[str, List[str]] = {}
    for rel in leaves:
        by_parent.setdefault(rel.rpartition(sep)[0], []).append(rel)
    entered: Dict[str, int] = {}
    for parent in parents:
        if parent:
            above = parent.rpartition(sep)[0]
            entered[above] = entered.get(above, 0) + 1
    stat, isdir = os.stat, S_ISDIR
    found = [] if _can_list(root) else ["."]
    for parent, rels in by_parent.items():
        try:
            links = stat(prefix + parent if parent else root).st_nlink
        except OSError:
            links = 0
        if links >= 2 and links - 2 == entered.get(parent, 0):
            continue
        for rel in rels:
            try:
                if not isdir(stat(prefix + rel).st_mode):
                    continue
            except OSError:
                continue  # gone, or in a directory that may be listed but not entered
            if not _can_list(prefix + rel):
                found.append(rel.replace(sep, "/"))
    return sorted(found)


def _can_list(path: str) -> bool:
    try:
        with os.scandir(path) as entries:
            next(entries, None)
    except (FileNotFoundError, NotADirectoryError):
        pass  # gone since the walk: nothing the walk could have listed
    except OSError:  # may not be read, or fails to be (EIO): the walk passed over it
        return False
    return True


def _walk_error(exc: OSError) -> str:
    """One line for an error that stopped the walk: a path too long to follow, say."""
    if exc.errno == errno.ENAMETOOLONG and exc.filename is not None:
        name = os.fsdecode(exc.filename)
        parent = os.path.dirname(name)
        if len(parent) > 80:
            parent = parent[:38] + "..." + parent[-38:]
        return (f"a path below directory {_shown(parent)} is too long to follow "
                f"({len(os.fsencode(name))} bytes); the walk cannot go on past it")
    return escape_name(str(exc))


def _lines_by_group(entries: Sequence[Entry]) -> List[List[Entry]]:
    groups: Dict[str, List[Entry]] = {}
    for entry in entries:
        if entry.shown_as_line:
            groups.setdefault(entry.group, []).append(entry)
    return list(groups.values())


def _error_page(message: str, stderr: str, fmt: str) -> Page:
    return Page("", {"error": message}, stderr + f"{PROG}: error: {message}\n", 1, fmt)


class _Facts:
    """What the summary line says about one page of a listing."""

    def __init__(self, listing: Listing, options: PageSpec, total: int,
                 deeper: int, face: str = "cli") -> None:
        self.face = face
        self.listing = listing
        self.options = options
        self.total = total
        self.deeper = deeper
        self.page = 0
        self.pages = 1
        self.start = self.stop = 0
        self.collapsed = 0
        self.widest = 0
        self.over = False

    def set_page(self, page: int, pages: int, start: int, stop: int, collapsed: int,
                 over: bool, widest: int) -> None:
        self.page, self.pages, self.start, self.stop = page, pages, start, stop
        self.collapsed, self.over, self.widest = collapsed, over, widest

    def line(self, worst: bool = False) -> str:
        """The summary line; worst: the longest this listing's pages can have."""
        big = max(self.total, 1)
        # every number of the worst line is as wide as any page's can be
        shown, first, last = (big, big, big) if worst else (
            self.stop - self.start, self.start + 1, self.stop)
        page, pages = (big, big) if worst else (self.page + 1, self.pages)
        collapsed, widest = (big, big) if worst else (self.collapsed, self.widest)
        budget = (self.options.max_chars is not None
                  or self.options.max_tokens is not None)
        parts = []
        depth = self.options.depth
        listing = self.listing
        if self.total == 0 and not worst:
            parts.append("Empty: no entries are listed" + self._why_empty() + ".")
        else:
            where = f"entries {first}-{last}" if worst or shown != 1 else f"entry {first}"
            parts.append(f"Shown: {shown} of {_count(self.total, 'entry')} ({where}, "
                         f"page {page} of {pages}).")
            if worst or page < pages:
                parts.append(f"Next: {self._advice('page', page + 1)}.")
            if (worst and budget) or self.over:
                parts.append("This page's one entry alone is over the size budget.")
        if self.deeper:
            more = (f"{self._advice('depth', depth + 1)} shows the next level" if self.options.dirs
                    else f"{self._advice('depth', depth + 1)} shows the next level, "
                    f"{self._advice('dirs')} counts them under each directory at the limit")
            parts.append(f"{_count(self.deeper, 'entry')} {'lies' if self.deeper == 1 else 'lie'}"
                         f" deeper than {self._advice('depth', depth)} ({more}).")
        if (worst and self.options.collapse is not None) or collapsed:
            parts.append(f"Collapsed: {collapsed} on this page "
                         f"({self._advice('collapse', widest)} shows them).")
        left_out = _left_out(listing.counts, self.face)
        if left_out:
            parts.append(left_out)
        if listing.unreadable:
            parts.append(f"Skipped, unreadable: {_count(len(listing.unreadable), 'directory')} "
                         "(see the warnings).")
        return " ".join(parts)

    def _advice(self, dest: str, value: object = True) -> str:
        return option_table.advice(dest, value, self.face)

    def _why_empty(self) -> str:
        listing = self.listing
        groups = [row for row in listing.counts.groups() if row[0] not in (GIT_DATA, VENV)]
        if not groups:
            return ": ROOT holds nothing" + (" the filters let through" if listing.items else "")
        if all(IGNORED in what for what, _, _ in groups):
            return (": git ignores everything below ROOT "
                    f"({self._advice('ignored')} lists it)")
        return ""


class _FitFacts:
    """What the summary line says about a fitted overview."""

    #: the longest path a line names as the part to open next
    EXAMPLE = 60

    def __init__(self, listing: Listing, options: PageSpec, total: int, face: str,
                 where: str) -> None:
        self.listing, self.options, self.total = listing, options, total
        self.face, self.where = face, where
        self.fitted: Optional[Fitted] = None

    @property
    def shown(self) -> int:
        """The entries of the listing the overview shows a line or header of."""
        fitted = self.fitted
        if fitted is None:
            return 0
        folded = sum(fitted.folded.values())
        below = sum(entry.below or 0 for entry in fitted.entries)
        return self.total - folded - below

    def _advice(self, dest: str, value: object = True) -> str:
        return option_table.advice(dest, value, self.face)

    def _part(self, worst: bool) -> Optional[str]:
        """The closed directory to name as the part to open: the one with the most
        entries below it among those with a short enough path."""
        if worst:
            return "x" * self.EXAMPLE
        fitted = self.fitted
        assert fitted is not None
        parts = [(entry.below or 0, entry.path) for entry in fitted.entries
                 if entry.below is not None and len(escape_name(entry.path)) <= self.EXAMPLE]
        if not parts:
            return None
        rel = max(parts, key=lambda part: part[0])[1]
        return rel if self.where in (".", "") else self.where.rstrip("/") + "/" + rel

    def line(self, worst: bool = False) -> str:
        big = max(self.total, 1)
        fitted = self.fitted
        if self.total == 0 and not worst:
            parts = ["Empty: no entries are listed" + _Facts._why_empty(self) + "."]
        else:
            shown = big if worst else self.shown
            depth = big if worst else fitted.depth
            closed = big if worst else len(fitted.closed)
            folded = big if worst else len(fitted.folded)
            cap = big if worst else fitted.cap
            said = (f"Fitted: {shown} of {_count(self.total, 'entry')} shown in one answer, "
                    f"the tree opened down to depth {depth}")
            if closed:
                said += (f"; {_count(closed, 'directory')} closed, each with the number of "
                         "entries below it")
            if folded:
                said += (f"; {_count(folded, 'directory')} {'shows' if folded == 1 else 'show'}"
                         f" {_count(cap, 'entry')} and how many more")
            parts = [said + "."]
            if closed or folded:
                part = self._part(worst)
                budget = {k: getattr(self.options, k) for k in ("max_tokens", "max_chars")
                          if getattr(self.options, k) is not None}
                if self.face == "tool":
                    how = (f"its path (path={_json_text(part)}) with fit=true"
                           if part is not None else "its path with fit=true")
                    parts.append(f"To open one part, ask for {how}; to see everything, "
                                 f"page through it with {self._advice('page', 1)}.")
                else:
                    spent = " ".join(self._advice(k, v) for k, v in budget.items())
                    how = (f"view-directory {_shown(part)} --fit {spent}" if part is not None
                           else f"its path as ROOT with --fit {spent}")
                    parts.append(f"To open one part: {how}; to see everything, page "
                                 f"through it with {self._advice('page', 1)} {spent}.")
            if worst or fitted.over:
                parts.append("ROOT's own level alone is over the size budget.")
        left_out = _left_out(self.listing.counts, self.face)
        if left_out:
            parts.append(left_out)
        if self.listing.unreadable:
            parts.append(f"Skipped, unreadable: "
                         f"{_count(len(self.listing.unreadable), 'directory')} "
                         "(see the warnings).")
        return " ".join(parts)


def _json_text(text: str) -> str:
    import json

    return json.dumps(text, ensure_ascii=False)


def _left_out(counts: FilterCounts, face: str) -> str:
    """The summary line's sentence on what the filters left out ("" for nothing): how
    many, and the switch that brings the largest group in, a virtual environment's
    entries apart (never advised)."""
    # git's own data is left out of every listing but --all's: not worth a word here
    groups = [row for row in counts.groups(face) if row[0] != GIT_DATA]
    if not groups:
        return ""
    dropped = sum(row[2] for row in groups)
    said = f"Left out by the filters: {_count(dropped, 'entry')}"
    venv = sum(n for what, _, n in groups if what == VENV)
    if venv:
        said += (", all" if venv == dropped else f", {venv} of them") + " in a virtual environment"
    advised = [row for row in groups if row[0] != VENV]
    if advised:
        what, switch, n = advised[0]
        said += (f"; {'of the rest ' if venv else ''}the largest group, {n} {what}, "
                 f"is listed with {switch}")
    return said + f"; {option_table.advice('explain', True, face)} shows all groups."


def _explain(listing: Listing, face: str = "cli") -> str:
    """The table of what each filter left out, with the switch (face "tool": the tool's
    argument) that brings it in."""
    lines = ["\nLeft out by the filters:\n"]
    groups = listing.counts.groups(face)
    if not groups:
        lines.append("- nothing\n")
    for what, switch, n in groups:
        lines.append(f"- {what}: {n} ({switch})\n")
        if what == NOT_SOURCE:
            kinds = listing.counts.not_source_kinds().most_common(10)
            names = listing.counts.not_source_names()
            for kind, k in kinds:
                # an extension is brought in by --ext; a whole name, dot-names too, by --name
                # (".gitignore" may be both: the name, and the extension of x.gitignore)
                ways = []
                if names[kind] or not kind.startswith("."):
                    ways.append(option_table.advice("name", escape_name(kind), face))
                if kind.startswith(".") and names[kind] < k:
                    ways.append(option_table.advice("ext", escape_name(kind[1:]), face))
                lines.append(f"  - `{escape_name(kind)}`: {k} ({', '.join(ways)})\n")
    return "".join(lines)


def make_listing(options: Union[FilterSpec, argparse.Namespace],
                 cancel: Optional[CancelFlag] = None, root_fd: Optional[int] = None,
                 record: Optional[Tuple[int, int]] = None) -> Listing:
    """Walk options.root once through the filters that options selects, by the command
    line's walk (listing.walk) and its one pass of the filters, as the command line
    lists (on 3.11 by the viewer's walk where pathlib's is not rglob's own: see
    walk.lists_alone). cancel, when given, is looked at as the walk goes (`is_set()`,
    before each directory): once set, the walk stops with walk.Cancelled.

    root_fd: a descriptor of options.root (the caller's) to walk from, so that what
    is listed is that directory's whatever its path names by then. record:
    listing.walk.walk's, for Listing.walked_times (the command line's walk only)."""
    return Listing(options, walk_alone=True, cancel=cancel, root_fd=root_fd, record=record)


def _stop_if(cancel: Optional[CancelFlag]) -> None:
    if cancel is not None and cancel.is_set():
        raise listing_walk.Cancelled("the walk was cancelled")


def _stopping_on(cancel: CancelFlag, criteria: Callable[[object], bool]
                 ) -> Callable[[object], bool]:
    """criteria that first stops the viewer's walk once cancel is set: the one call into
    Python the walk makes as it goes."""
    is_set = cancel.is_set

    def checked(path: object) -> bool:
        if is_set():
            raise listing_walk.Cancelled("the walk was cancelled")
        return criteria(path)

    return checked
