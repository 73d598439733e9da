"""Pages of a directory listing cut to a size budget, and the one renderer of their entries,
as view-directory and view-directory-mcp show them.

A listing is a sorted sequence of entries (`Entry`: a path relative to the
root, "/"-separated, and what it is). `render` writes a run of them in the
layout of ListViewer.visualize's page: each directory a header line, its files a
bulleted list below it (names written by `escape_name`, which differs from
visualize's for bytes outside the file system's encoding: see there).
`json_item` is the same entry in the JSON object, `shown` a name quoted in a
message. The command line's text and JSON and the server's answers and errors
all write names through these. `paginate` cuts the listing into pages: each page is
the longest run of entries, from where the page before ended, whose text fits
the budget (a number of entries, of characters, of tokens; whichever ends a page
first), together with a reserve (room for a summary line written after it).
A page holds at least one entry, even one that alone is over the budget.

Characters are code points of the text as written. Tokens are estimated by
`listing.estimate` (`estimate_tokens`: runs of letters, digits and other
characters weighed to stay over what the tokenizers models use count), unless
a counter is given: `load_tokenizer(name)` makes one from a Hugging Face
tokenizer (it needs the `tokenizers` library, the package's `tokens` extra).

    from chat.ask_codebase.tools.directory_viewer import ListViewer
    from chat.ask_codebase.tools.listing.pages import entries_of, paginate, render

    entries = entries_of(ListViewer("."), depth=2)
    for start, stop in paginate(entries, max_tokens=2000):
        print(render(entries[start:stop]))

Names are data: a name with a control character, or with bytes that are not
valid in the file system's encoding, is written escaped (`escape_name`), so
that no name can add or end a line.
"""

import errno
import os
import re
import stat
import sys
from pathlib import Path
from typing import Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Set, Tuple

from chat.ask_codebase.tools.listing import estimate
from chat.ask_codebase.tools.listing.estimate import estimate_tokens

FILE = "file"
DIR = "dir"
SUBMODULE = "submodule"  # a git submodule: a directory whose contents are not walked
LINK = "link"  # a broken symbolic link
OTHER = "other"  # neither file nor directory (gone since the walk, a socket, ...)
UNREADABLE = "unreadable"  # in a directory that may be listed but not entered

TokenCounter = Callable[[str], int]

# Control characters, and the lone surrogates that stand for bytes outside the
# file system's encoding.
_NEEDS_ESCAPE = re.compile("[\x00-\x1f\x7f-\x9f\u2028\u2029\udc80-\udcff]")


def escape_name(text: str) -> str:
    """How a name is written: `text` as it stands, unless it holds a control character
    (U+0000-U+001F, U+007F-U+009F, U+2028, U+2029) or a byte outside the file system's
    encoding; then those are written as repr writes them (\\t, \\n, \\r, \\xhh,
    \\uhhhh; a byte as \\xhh) and each backslash is doubled.

    ListViewer.visualize (the native module's own rule) escapes the same control
    characters the same way, and there too a backslash is doubled only in a name that
    holds one. It differs on a byte outside the file system's encoding (decoded as the
    lone surrogate U+DC80-U+DCFF that stands for it): visualize leaves that surrogate in
    its text, so the text can be written only with surrogateescape (which writes the byte
    back) and a name whose only oddity is such a byte keeps its backslashes single;
    here the byte is written \\xhh, which any stream can write, and the backslashes of
    that name are doubled. The texts agree for every name that decodes."""
    if not _NEEDS_ESCAPE.search(text):
        return text
    out = []
    for c in text:
        code = ord(c)
        if c == "\\":
            out.append("\\\\")
        elif 0xDC80 <= code <= 0xDCFF:
            out.append(f"\\x{code - 0xDC00:02x}")
        elif _NEEDS_ESCAPE.match(c):
            out.append(repr(c)[1:-1])
        else:
            out.append(c)
    return "".join(out)


_RAW = re.compile("[\udc80-\udcff]")


def is_raw(text: str) -> bool:
    """Whether text holds bytes outside the file system's encoding."""
    return _RAW.search(text) is not None


def shown(text: str) -> str:
    """A name or path in a message: quoted, written as escape_name writes it."""
    return "'" + escape_name(text) + "'"


class Entry(NamedTuple):
    """One entry of a listing.

    path: relative to the root, "/"-separated; kind: FILE, DIR, SUBMODULE, LINK (a
    broken link) or OTHER; below: for a directory at the depth limit, the entries
    listed below it (None otherwise); target: for a symbolic link, where it points
    (None otherwise); broken_reason: for a broken link whose target is there but
    cannot be reached (a loop of links, a directory that may not be entered), why. A directory has a header of its own; everything else, links
    to directories included, is a line under its directory's header.
    """

    path: str
    kind: str
    below: Optional[int] = None
    target: Optional[str] = None
    #: for a broken link, why its target cannot be had (the system's words); None
    #: for a target that does not exist
    broken_reason: Optional[str] = None

    @property
    def name(self) -> str:
        return self.path.rpartition("/")[2]

    @property
    def group(self) -> str:
        """The directory whose header this entry is shown under ("." for the root)."""
        if self.kind == DIR and self.target is None:
            return self.path
        return self.path.rpartition("/")[0] or "."

    @property
    def shown_as_line(self) -> bool:
        return self.kind != DIR or self.target is not None


def _group_order(group: str) -> Tuple[str, ...]:
    # path objects compare as the lists of their components; the root has none
    return () if group == "." else tuple(group.split("/"))


def header_line(group: str) -> str:
    return f"\n`{escape_name(group)}`:\n"


def entry_line(entry: Entry) -> str:
    name = escape_name(entry.name)
    if entry.target is not None:
        name += " -> " + escape_name(entry.target)
    text = f"- `{name}`"
    if entry.kind == SUBMODULE:
        text += " (git submodule, not walked)"
    elif entry.kind == LINK:
        text += (" (broken link)" if entry.broken_reason is None
                 else f" (broken link: {escape_name(entry.broken_reason)})")
    elif entry.kind == OTHER:
        text += " (neither a file nor a directory)"
    elif entry.kind == UNREADABLE:
        text += " (cannot be read)"
    return text + "\n"


def json_item(entry: Entry) -> Dict[str, object]:
    """The entry in the JSON object of a page: its path as it is (JSON escapes control
    characters), or, for a name with bytes outside the file system's encoding, as
    escape_name writes it together with "path_bytes", its bytes in hex."""
    raw = is_raw(entry.path)
    record: Dict[str, object] = {"path": escape_name(entry.path) if raw else entry.path,
                                 "dir": entry.kind in (DIR, SUBMODULE)}
    if raw:
        record["path_bytes"] = os.fsencode(entry.path).hex()
    if entry.below is not None:
        record["below"] = entry.below
    if entry.kind == SUBMODULE:
        record["submodule"] = True
    if entry.target is not None:
        record["link"] = escape_name(entry.target) if is_raw(entry.target) else entry.target
        record["broken"] = entry.kind == LINK
        if entry.broken_reason is not None:
            record["broken_reason"] = entry.broken_reason
    if entry.kind == OTHER:
        record["other"] = True  # neither a file nor a directory now
    elif entry.kind == UNREADABLE:
        record["unreadable"] = True  # in a directory that may be listed but not entered
    return record


def below_line(count: int) -> str:
    return f"- ({count} {'entry' if count == 1 else 'entries'} below)\n"


def more_line(count: int) -> str:
    return f"- ... ({count} more in this directory)\n"


def _groups(entries: Iterable[Entry]) -> Dict[str, List[Entry]]:
    groups: Dict[str, List[Entry]] = {}
    for entry in entries:
        lines = groups.setdefault(entry.group, [])
        if entry.shown_as_line:
            lines.append(entry)
    return groups


def render(entries: Sequence[Entry], collapse: Optional[int] = None) -> str:
    """The text of a run of entries: visualize's text, with links, submodules and the
    counts of directories at the depth limit shown; with collapse N, a directory with
    more than N lines shows its first N and a line saying how many more it holds."""
    groups = _groups(entries)
    counts = {entry.path: entry.below for entry in entries if entry.below is not None}
    text = []
    for group in sorted(groups, key=_group_order):
        text.append(header_line(group))
        lines = groups[group]
        shown = lines if collapse is None else lines[:collapse]
        text.extend(entry_line(entry) for entry in shown)
        if len(shown) < len(lines):
            text.append(more_line(len(lines) - len(shown)))
        if group in counts:
            text.append(below_line(counts[group]))
    return "".join(text)


def collapsed(entries: Sequence[Entry], collapse: Optional[int]) -> int:
    """How many entries of this run render collapse hides."""
    if collapse is None:
        return 0
    return sum(max(0, len(lines) - collapse) for lines in _groups(entries).values())


def load_tokenizer(name: str) -> TokenCounter:
    """A counter of the tokens of a text for the Hugging Face tokenizer of that name
    (openai-community/gpt2, say), or a local tokenizer.json file. Raises ImportError
    without the tokenizers library, and ValueError when the tokenizer cannot be had."""
    try:
        from tokenizers import Tokenizer
    except ImportError:
        raise ImportError("counting tokens with a tokenizer needs the tokenizers library "
                          "(pip install 'chat-directory-viewer[tokens]')") from None
    try:
        if os.path.isfile(name):
            tokenizer = Tokenizer.from_file(name)
        else:
            tokenizer = Tokenizer.from_pretrained(name)
    except Exception as exc:  # the library raises its own exception types
        raise ValueError(f"tokenizer {name!r} could not be loaded: {exc}") from None
    if callable(getattr(tokenizer, "compile", None)):  # tokenizers 1.x encodes once compiled
        try:
            compiled = tokenizer.compile()
        except Exception as exc:
            raise ValueError(f"tokenizer {name!r} could not be compiled: {exc}") from None

        def count(text: str) -> int:
            return len(compiled.encode(text, add_special_tokens=False, padding=None,
                                       truncation=None).ids)

        return count
    if not callable(getattr(tokenizer, "encode", None)):
        raise ValueError("this tokenizers library has neither Tokenizer.compile nor "
                         "Tokenizer.encode (pip install 'tokenizers>=0.15')")
    # a tokenizer.json may ask to cut or pad its encodings: a count needs neither
    tokenizer.no_truncation()
    tokenizer.no_padding()

    def count(text: str) -> int:
        return len(tokenizer.encode(text, add_special_tokens=False).ids)

    return count


def _line_sizes(entries: Sequence[Entry], measure: Optional[Callable[[str], int]]
                ) -> Tuple[List[str], List[int], List[int]]:
    """Each entry's group, and the size of its line in characters (0 for a directory,
    which is a header) and in what measure counts (all 0 without measure), taken once
    for the whole listing."""
    groups: List[str] = []
    lines: List[str] = []
    add_group, add_line = groups.append, lines.append
    # one look for every name: most listings have none to escape
    plain = _NEEDS_ESCAPE.search("/".join([entry[0] for entry in entries])) is None
    for entry in entries:
        path, kind, below, target = entry[:4]
        if target is None and kind == FILE and plain:
            head, _, name = path.rpartition("/")
            add_group(head or ".")
            add_line(f"- `{name}`\n")
        elif target is None and kind == DIR:
            add_group(path)
            add_line("")
        else:
            add_group(path.rpartition("/")[0] or ".")
            add_line(entry_line(entry))
    chars = list(map(len, lines))
    if measure is None:
        sizes = [0] * len(lines)
    elif measure is estimate.cost:
        sizes = estimate.costs(lines)
    else:
        sizes = [measure(line) if line else 0 for line in lines]
    return groups, chars, sizes


def _cut(entries: Sequence[Entry], page_size: Optional[int], char_room: Optional[int],
         token_room: Optional[int], measure: Callable[[str], int],
         collapse: Optional[int]) -> List[Tuple[int, int]]:
    """paginate's cut, from each entry's sizes taken once. The text is additive over
    its lines (each group's header once, each line shown, a collapse line per group
    that holds more than N), so what one more entry adds to a page is known without
    rendering the page again. Done natively (_listing_scan.cut_pages) for a list
    measured by characters and the estimate; here for a tokenizer's counts."""
    tokens_too = token_room is not None
    if (_native_cut is not None and type(entries) is list
            and (not tokens_too or measure is estimate.cost)):
        return _native_cut(entries, page_size, char_room, token_room, estimate.NATIVE_WEIGHTS,
                           entry_line, header_line, below_line, collapse, more_line)
    groups, line_chars, line_tokens = _line_sizes(entries, measure if tokens_too else None)
    char_room = sys.maxsize if char_room is None else char_room
    token_room = sys.maxsize if token_room is None else token_room
    memo: Dict[str, Tuple[int, int]] = {}

    def size(text: str) -> Tuple[int, int]:
        got = memo.get(text)
        if got is None:
            got = memo[text] = (len(text), measure(text) if tokens_too else 0)
        return got

    n = len(entries)
    if collapse is None:
        return _cut_whole(entries, groups, line_chars, line_tokens, page_size, char_room,
                          token_room, size)
    pages: List[Tuple[int, int]] = []
    start = 0
    while start < n or not pages:
        in_page: Dict[str, int] = {}  # group -> the page's lines in it
        chars = tokens = 0
        stop = start
        last = n if page_size is None else min(n, start + page_size)
        while stop < last:
            group = groups[stop]
            lines = in_page.get(group)
            if lines is None:
                grow_chars, grow_tokens = size(header_line(group))
                lines = 0
            else:
                grow_chars = grow_tokens = 0
            below = entries[stop][2]
            if below is not None:
                c, t = size(below_line(below))
                grow_chars, grow_tokens = grow_chars + c, grow_tokens + t
            if line_chars[stop]:  # a line, not a header
                if lines < collapse:
                    grow_chars += line_chars[stop]
                    grow_tokens += line_tokens[stop]
                else:  # the line that says how many more grows instead
                    c, t = size(more_line(lines + 1 - collapse))
                    if lines > collapse:
                        c0, t0 = size(more_line(lines - collapse))
                        c, t = c - c0, t - t0
                    grow_chars, grow_tokens = grow_chars + c, grow_tokens + t
                lines += 1
            if stop > start and (chars + grow_chars > char_room
                                 or tokens + grow_tokens > token_room):
                break
            chars += grow_chars
            tokens += grow_tokens
            in_page[group] = lines
            stop += 1
        pages.append((start, stop))
        start = stop
    return pages


try:  # _cut, done natively
    from chat.ask_codebase.tools._listing_scan import cut_pages as _native_cut
except ImportError:  # a build without it
    _native_cut = None


def _cut_whole(entries: Sequence[Entry], groups: List[str], line_chars: List[int],
               line_tokens: List[int], page_size: Optional[int], char_room: int,
               token_room: int, size: Callable[[str], Tuple[int, int]]
               ) -> List[Tuple[int, int]]:
    """_cut without collapse: each entry adds its line (and its line of what is below
    it), and the header of its group where the page has none yet."""
    fixed_chars, fixed_tokens = line_chars, line_tokens
    if any(entry[2] is not None for entry in entries):
        fixed_chars, fixed_tokens = line_chars[:], line_tokens[:]
        for i, entry in enumerate(entries):
            if entry[2] is not None:
                c, t = size(below_line(entry[2]))
                fixed_chars[i] += c
                fixed_tokens[i] += t
    n = len(entries)
    pages: List[Tuple[int, int]] = []
    start = 0
    while start < n or not pages:
        in_page = set()
        chars = tokens = 0
        stop = start
        last = n if page_size is None else min(n, start + page_size)
        while stop < last:
            group = groups[stop]
            if group in in_page:
                grow_chars, grow_tokens = fixed_chars[stop], fixed_tokens[stop]
            else:
                in_page.add(group)
                grow_chars, grow_tokens = size(header_line(group))
                grow_chars += fixed_chars[stop]
                grow_tokens += fixed_tokens[stop]
            if stop > start and (chars + grow_chars > char_room
                                 or tokens + grow_tokens > token_room):
                break
            chars += grow_chars
            tokens += grow_tokens
            stop += 1
        pages.append((start, stop))
        start = stop
    return pages


def paginate(
    entries: Sequence[Entry],
    *,
    page_size: Optional[int] = None,
    max_chars: Optional[int] = None,
    max_tokens: Optional[int] = None,
    count_tokens: Optional[TokenCounter] = None,
    reserve: str = "",
    collapse: Optional[int] = None,
) -> List[Tuple[int, int]]:
    """The pages of entries, as (start, stop) ranges that cover them once, in order.

    page_size: at most that many entries a page; max_chars, max_tokens: the text of
    a page (rendered with collapse) and reserve together fit this many characters,
    tokens (count_tokens, else the estimate of listing.estimate). Without a limit the listing is one
    page. A listing without entries has one, empty, page.

    The cut adds up the size of each line (`_cut`): no page is rendered to be
    measured. With count_tokens a page's count is the sum of its lines' counts, each
    line counted alone; a tokenizer that splits text at line ends (GPT-2's byte-level
    BPE, WordPiece) counts the page as written the same, one that marks the start of
    a text (SentencePiece's "▁") counts it no higher.
    """
    for value, what in ((page_size, "page_size"), (max_chars, "max_chars"),
                        (max_tokens, "max_tokens")):
        if value is not None and value < 1:
            raise ValueError(f"{what} must be 1 or more, got {value}")
    if collapse is not None and collapse < 0:
        raise ValueError(f"collapse must be 0 or more, got {collapse}")
    n = len(entries)
    if max_chars is None and max_tokens is None:  # only a count: entries are not read
        if page_size is None or n == 0:
            return [(0, n)]
        return [(start, min(start + page_size, n)) for start in range(0, n, page_size)]
    # The estimate is additive over lines, so its sum is the page's estimate; a
    # tokenizer's count of a page is taken as the sum of its lines' (docstring).
    counter = count_tokens or estimate.cost
    char_room = None if max_chars is None else max_chars - len(reserve)
    token_room = None
    if max_tokens is not None:
        scale = 1 if count_tokens else estimate.UNIT
        token_room = max_tokens * scale - counter(reserve)
    return _cut(entries, page_size, char_room, token_room, counter, collapse)


def over_budget(text: str, *, max_chars: Optional[int] = None,
                max_tokens: Optional[int] = None,
                count_tokens: Optional[TokenCounter] = None) -> bool:
    """Whether text is over the budget (estimate_tokens unless count_tokens is given)."""
    if max_chars is not None and len(text) > max_chars:
        return True
    if max_tokens is not None:
        return (count_tokens or estimate_tokens)(text) > max_tokens
    return False


def entries_of(viewer, depth: Optional[int] = None) -> List[Entry]:
    """The entries of a viewer's listing down to depth, in its order, each told apart
    as the file system has it now."""
    root = viewer.root_path
    return [entry_of(root, item) for item in viewer._get_items_to_show(depth=depth)]


def entry_of(root: Path, item: Path, below: Optional[int] = None,
             submodules: Iterable[str] = ()) -> Entry:
    """The entry of an item path below root, told apart as the file system has it now
    (as is_file and is_dir tell, links followed); a directory whose relative path is in
    submodules is a SUBMODULE."""
    path = os.fspath(item)
    base = os.fspath(root)
    if base == "." and not path.startswith(("/", "./", "../")) and path != "..":
        rel = path
    elif path.startswith(base.rstrip("/") + "/"):
        rel = path[len(base.rstrip("/")) + 1:]
    else:
        rel = str(item.relative_to(root))
    posix = rel if os.sep == "/" else rel.replace(os.sep, "/")
    try:
        return _told(posix, rel, path, None, below, submodules)
    except OSError as exc:
        if exc.errno != errno.ENAMETOOLONG:
            raise
    # a path past PATH_MAX, as the walk lists them: told from its directory's descriptor
    parent, _, name = path.rpartition("/")
    fd = _open_directory(parent if parent or not path.startswith("/") else "/")
    try:
        return _told(posix, rel, name, fd, below, submodules)
    finally:
        os.close(fd)


_WALKED_KINDS = {"F": FILE, "D": DIR, "L": LINK, "o": OTHER}
_NONE: Dict[str, int] = {}


def walked_entries(root: Path, items: Sequence[str], base: int, below: Dict[str, int],
                   dirs: Set[str], kinds: Dict[str, Tuple[str, Optional[str], Optional[str]]],
                   submodules: Set[str]) -> List[Entry]:
    """The entries of items (paths below root whose relative texts start at base), told
    apart as the walk told them (dirs and kinds as in listing.walk.Walked: every item
    in neither is a plain file); below: the counts of directories at the depth limit.
    Only an entry the walk could not tell is looked at now, as entry_of looks."""
    made: List[Entry] = []
    add = made.append
    get_kind = kinds.get
    get_below = below.get if below else _NONE.get
    new = tuple.__new__  # Entry's own __new__, without its call in Python
    for item in items:
        rel = item[base:]
        told = get_kind(rel)
        if told is None:
            if rel in dirs:
                add(new(Entry, (rel, SUBMODULE if rel in submodules else DIR, get_below(item),
                                None, None)))
            else:
                add(new(Entry, (rel, FILE, get_below(item), None, None)))
            continue
        code, target, reason = told
        kind = _WALKED_KINDS.get(code)
        if kind is None:  # not told by the walk
            add(entry_of(root, Path(item), get_below(item), submodules))
            continue
        if kind == DIR and rel in submodules:
            kind = SUBMODULE
        add(Entry(rel, kind, get_below(item), target, reason))
    return made


def _open_directory(path: str) -> int:
    """A descriptor of the directory path, however long, opened one component at a time."""
    fd = os.open("/" if path.startswith("/") else ".", os.O_RDONLY | os.O_DIRECTORY)
    for part in path.split("/"):
        if part:
            try:
                below = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            finally:
                os.close(fd)
            fd = below
    return fd


def _told(posix: str, rel: str, path: str, dir_fd: Optional[int], below: Optional[int],
          submodules: Iterable[str]) -> Entry:
    target = None
    try:
        mode = os.lstat(path, dir_fd=dir_fd).st_mode
        if stat.S_ISLNK(mode):
            target = os.readlink(path, dir_fd=dir_fd)
            try:
                mode = os.stat(path, dir_fd=dir_fd).st_mode
            except (FileNotFoundError, NotADirectoryError):  # no such target
                return Entry(posix, LINK, below, target)
            except OSError as exc:  # a loop, a name too long, a directory not to enter
                return Entry(posix, LINK, below, target, exc.strerror or str(exc))
    except (FileNotFoundError, NotADirectoryError):  # gone since the walk
        return Entry(posix, OTHER, below, None)
    except OSError as exc:  # in a directory that may be listed but not entered, or unreadable
        if exc.errno == errno.ENAMETOOLONG and dir_fd is None:
            raise  # told again from its directory's descriptor
        return Entry(posix, UNREADABLE, below, None)
    if stat.S_ISREG(mode):
        kind = FILE
    elif stat.S_ISDIR(mode):
        kind = SUBMODULE if rel in submodules else DIR
    else:
        kind = OTHER if target is None else LINK
    return Entry(posix, kind, below, target)
