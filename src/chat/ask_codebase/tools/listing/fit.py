"""The whole tree at a glance within a size budget: the fitted overview (`--fit`).

`fit(entries, ...)` takes a whole listing (its entries in listing order, no depth
limit) and a budget (characters, tokens, or both, as the paging takes them) and
chooses what one answer shows of it:

- ROOT's own level is always shown: its files, and each directory in it closed,
  as `--dirs` shows a directory at the limit (a header and `- (K entries below)`);
- then directories are opened breadth-first, level by level, each level's in
  listing order: an opened directory shows its files and its directories,
  closed; a directory whose opening would not fit what is left of the budget
  stays closed (and the ones after it are still tried);
- last, the files shown per directory are raised together, from one: every
  opened directory (ROOT included) shows at most C of its files and
  `- ... (K more in this directory)`, C the largest cap with which the whole
  overview fits. A directory with no more than C files shows them all.

So the structure comes first and the files share what is left. When ROOT's level
alone is over the budget at one file, it is shown anyway and `Fitted.over` says so.

Sizes are the paging's (listing.pages._cut): the text is additive over its lines,
so the cost of opening a directory, or of one more file per directory, is known
without rendering; the overview's text is `render(fitted.entries, fitted.cap)`.
With a tokenizer, whose counts are not additive, the rendered text is counted
whole and the fit made again with the overshoot taken off the room.
"""

from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from chat.ask_codebase.tools.listing import estimate
from chat.ask_codebase.tools.listing.pages import (DIR, Entry, TokenCounter, below_line,
                                                   entry_line, header_line, more_line, render)

Measure = Callable[[str], int]


class Budget(NamedTuple):
    """The limits a text must keep: (measure, room) pairs, each room in the measure's
    units, the reserve (the lines written after the overview) already taken off."""

    limits: Tuple[Tuple[Measure, int], ...]
    #: the exact counter, when tokens are counted by a tokenizer (not additive)
    counter: Optional[TokenCounter] = None


def budget_of(*, max_chars: Optional[int] = None, max_tokens: Optional[int] = None,
              count_tokens: Optional[TokenCounter] = None, reserve: str = "") -> Budget:
    """The budget the paging would cut a page to: max_chars characters and max_tokens
    tokens (count_tokens, else the estimate), reserve included."""
    for value, what in ((max_chars, "max_chars"), (max_tokens, "max_tokens")):
        if value is not None and value < 1:
            raise ValueError(f"{what} must be 1 or more, got {value}")
    if max_chars is None and max_tokens is None:
        raise ValueError("a fitted overview needs max_chars or max_tokens")
    limits: List[Tuple[Measure, int]] = []
    if max_chars is not None:
        limits.append((len, max_chars - len(reserve)))
    if max_tokens is not None:
        if count_tokens is not None:
            limits.append((count_tokens, max_tokens - count_tokens(reserve)))
        else:
            # the paging's estimate: additive over lines, in thousandths of a token
            limits.append((estimate.cost, max_tokens * estimate.UNIT - estimate.cost(reserve)))
    return Budget(tuple(limits), count_tokens if max_tokens is not None else None)


class _Dir:
    __slots__ = ("path", "level", "first", "entry", "lines", "indices", "subdirs", "below")

    def __init__(self, path: str, level: int, first: int) -> None:
        self.path = path
        self.level = level  # components below ROOT: ROOT's own is 0
        self.first = first  # index of its entry, or of the first entry below it
        self.entry: Optional[Entry] = None  # the directory's own entry (--any-file)
        self.lines: List[Entry] = []  # entries shown as lines under its header
        self.indices: List[int] = []  # theirs in the listing
        self.subdirs: List["_Dir"] = []  # in listing order
        self.below = 0  # entries listed below it


def _tree(entries: Sequence[Entry]) -> Dict[str, _Dir]:
    dirs = {".": _Dir(".", 0, 0)}

    def node(path: str, index: int) -> _Dir:
        found = dirs.get(path)
        if found is None:
            parent_path = path.rpartition("/")[0] or "."
            parent = node(parent_path, index)
            found = dirs[path] = _Dir(path, path.count("/") + 1, index)
            parent.subdirs.append(found)
        return found

    held: Dict[str, int] = {}  # directory -> the entries right in it
    last, last_dir = None, dirs["."]  # the group of the entry before, most often the same
    for index, entry in enumerate(entries):
        path, kind, _, target = entry[:4]
        parent = path.rpartition("/")[0] or "."
        if kind == DIR and target is None:  # a header: its own group
            node(path, index).entry = entry
        else:
            if parent != last:
                last, last_dir = parent, node(parent, index)
            last_dir.lines.append(entry)
            last_dir.indices.append(index)
        held[parent] = held.get(parent, 0) + 1
    # every directory above an entry holds it: the deepest first, each adds to its parent
    for path in sorted(dirs, key=lambda path: dirs[path].level, reverse=True):
        found = dirs[path]
        found.below += held.get(path, 0)
        if path != ".":
            dirs[path.rpartition("/")[0] or "."].below += found.below
    return dirs


class Fitted(NamedTuple):
    """The overview fit chose.

    entries: what to render, in listing order (the opened directories' entries, and
    each closed directory as one entry with `below`); cap: the most files an opened
    directory shows (None: none is folded); opened, closed, folded: the directories
    (ROOT is "."), folded ones with the number of their files not shown; depth: the
    deepest level shown (1: ROOT's own entries); over: ROOT's level alone is over
    the budget.
    """

    entries: List[Entry]
    cap: Optional[int]
    opened: List[str]
    closed: List[str]
    folded: Dict[str, int]
    depth: int
    over: bool

    @property
    def text(self) -> str:
        return render(self.entries, self.cap)

    def items(self) -> Iterator[Tuple[Entry, Optional[int]]]:
        """The entries shown, in listing order, each with the number of files of its
        directory not shown (None but for a folded directory's own record). A folded
        directory without an entry of its own gets one, before its first file; the
        files past the cap are left out."""
        cap, folded = self.cap, self.folded
        own = {e.path for e in self.entries if not e.shown_as_line}
        if "." in folded:  # ROOT's record comes first
            yield Entry(".", DIR), folded["."]
        lines: Dict[str, int] = {}
        for entry in self.entries:
            if entry.shown_as_line:
                group = entry.group
                n = lines.get(group, 0)
                lines[group] = n + 1
                if n == 0 and group in folded and group not in own and group != ".":
                    yield Entry(group, DIR), folded[group]
                if cap is None or n < cap:
                    yield entry, None
            else:
                yield entry, folded.get(entry.path)


class _Sizes:
    """The sizes of texts under every limit of a budget, each text measured once."""

    def __init__(self, budget: Budget, rooms: Sequence[int]) -> None:
        self.measures = [measure for measure, _ in budget.limits]
        self.rooms = list(rooms)
        self._cache: Dict[str, Tuple[int, ...]] = {}
        self.zero = (0,) * len(self.measures)

    def __call__(self, text: str) -> Tuple[int, ...]:
        size = self._cache.get(text)
        if size is None:
            size = self._cache[text] = tuple(m(text) for m in self.measures)
        return size

    def fits(self, total: Sequence[int]) -> bool:
        return all(t <= r for t, r in zip(total, self.rooms))


def _add(a: Sequence[int], b: Sequence[int], sign: int = 1) -> Tuple[int, ...]:
    return tuple(x + sign * y for x, y in zip(a, b))


def _closed(d: _Dir, size: _Sizes) -> Tuple[int, ...]:
    cost = size(header_line(d.path))
    if d.below:
        cost = _add(cost, size(below_line(d.below)))
    return cost


def _opened(d: _Dir, size: _Sizes) -> Tuple[int, ...]:
    """What d costs opened with one file shown."""
    cost = size.zero
    if d.lines or d.entry is not None:
        cost = size(header_line(d.path))
    if d.lines:
        cost = _add(cost, size(entry_line(d.lines[0])))
        if len(d.lines) > 1:
            cost = _add(cost, size(more_line(len(d.lines) - 1)))
    for sub in d.subdirs:
        cost = _add(cost, _closed(sub, size))
    return cost


def _choose(dirs: Dict[str, _Dir], size: _Sizes) -> Tuple[List[_Dir], Optional[int], int, bool]:
    """The directories opened, the cap, the deepest level shown and whether ROOT's level
    alone is over, for the rooms of size."""
    root = dirs["."]
    used = _opened(root, size)
    over = not size.fits(used)
    opened = [root]
    level = [] if over else list(root.subdirs)
    while level:
        following: List[_Dir] = []
        for d in level:
            grown = _add(_add(used, _opened(d, size)), _closed(d, size), -1)
            if size.fits(grown):
                used = grown
                opened.append(d)
                following.extend(d.subdirs)
        level = following
    depth = max(d.level for d in opened) + 1
    # raise the files per directory together while the whole still fits; one more file
    # each may cost less than the line it replaces ("... (1 more ...)"), so go on while
    # dropping every "more" line could still bring the total back within the rooms
    widest = max((len(d.lines) for d in opened), default=0)
    if widest <= 1:
        return opened, None, depth, over
    best = 1
    cap = 1
    while cap < widest:
        step = size.zero
        saving = size.zero
        for d in opened:
            n = len(d.lines)
            if n > cap:
                step = _add(step, size(entry_line(d.lines[cap])))
                step = _add(step, size(more_line(n - cap)), -1)
                if n > cap + 1:
                    more = size(more_line(n - cap - 1))
                    step = _add(step, more)
                    saving = _add(saving, more)
        used = _add(used, step)
        cap += 1
        if size.fits(used):
            best = cap
        elif not size.fits(_add(used, saving, -1)):
            break
    return opened, (None if best >= widest else best), depth, over


def fit(entries: Sequence[Entry], budget: Budget) -> Fitted:
    """The fitted overview of a whole listing (entries in listing order, depth unlimited,
    no directory summarised) within budget (budget_of)."""
    dirs = _tree(entries)
    rooms = [room for _, room in budget.limits]
    for _ in range(8):
        size = _Sizes(budget, rooms)
        opened, cap, depth, over = _choose(dirs, size)
        fitted = _assemble(entries, dirs, opened, cap, depth, over)
        if budget.counter is None or over:
            return fitted
        # a tokenizer counts the text as written: take any overshoot off its room
        index = len(budget.limits) - 1
        overshoot = budget.counter(fitted.text) - budget.limits[index][1]
        if overshoot <= 0:
            return fitted
        rooms[index] -= overshoot
    return fitted._replace(over=True)


def _assemble(entries: Sequence[Entry], dirs: Dict[str, _Dir], opened: List[_Dir],
              cap: Optional[int], depth: int, over: bool) -> Fitted:
    is_open = {d.path for d in opened}
    closed = [d for d in dirs.values() if d.path != "." and d.path not in is_open
              and (d.path.rpartition("/")[0] or ".") in is_open]
    shown: List[Tuple[int, Entry]] = []
    for d in opened:
        if d.entry is not None and d.path != ".":
            shown.append((d.first, d.entry))
    for d in closed:
        entry = d.entry if d.entry is not None else Entry(d.path, DIR)
        shown.append((d.first, entry._replace(below=d.below or None)))
    for d in opened:
        shown.extend(zip(d.indices, d.lines))
    shown.sort(key=lambda pair: pair[0])
    folded = {} if cap is None else {d.path: len(d.lines) - cap for d in opened
                                     if len(d.lines) > cap}
    return Fitted([entry for _, entry in shown], cap, [d.path for d in opened],
                  [d.path for d in closed], folded, depth, over)
