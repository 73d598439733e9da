"""Glob patterns over "/"-separated paths relative to a listing's root.

The path rules: "*", "?" and "[...]" match within one component; a whole
component of stars ("**") matches any number of components, none included; a
leading "./" or "/", a trailing "/", empty components and "." components are
dropped. A pattern that matches a directory matches everything below it.

The characters mean what they mean to git's wildmatch (and so in .gitignore):
a backslash makes the next character literal ("\\/" is a separator), "[...]"
takes "!" or "^" to negate, ranges, backslash escapes, a "]" first, and the
POSIX classes ("[[:digit:]]", ASCII only, as git has them). A "[" that does
not close, or a class name git does not know, makes a pattern that matches
nothing, as in git; so does a trailing backslash. One character is one code
point (git compares bytes: the two differ only outside ASCII).

No backtracking: a component's stars split it into runs of fixed length (one
character each of literals, "?" and classes). The first run is tried at the
start, the last at the end, and each run between them at its leftmost place
after the one before; that leftmost placement is right for stars, so nothing
is retried. A run is a string (str.find) or a regular expression without
repetition or alternation, one character class per character, so one search
costs at most the text's length times the run's. The components between the
"**"s are placed the same way, one component of the pattern against one of
the path. The worst case of a match is the pattern's length times the path's.
"""

import re
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

MAX_PATTERN_CHARS = 1000
#: the most patterns of one kind (--include, --exclude) a listing takes
MAX_PATTERNS = 64

_STAR = object()  # a run of unescaped "*" within a component
_ANY = object()  # "?"

# git's classes, which know ASCII only
_CLASSES = {
    "alnum": ((48, 57), (65, 90), (97, 122)),
    "alpha": ((65, 90), (97, 122)),
    "blank": ((9, 9), (32, 32)),
    "cntrl": ((0, 31), (127, 127)),
    "digit": ((48, 57),),
    "graph": ((33, 126),),
    "lower": ((97, 122),),
    "print": ((32, 126),),
    "punct": ((33, 47), (58, 64), (91, 96), (123, 126)),
    "space": ((9, 10), (13, 13), (32, 32)),  # git's own isspace: no \v, no \f
    "upper": ((65, 90),),
    "xdigit": ((48, 57), (65, 70), (97, 102)),
}


class _Never(Exception):
    """The pattern can match nothing (git's malformed pattern)."""


class _Class:
    """One bracket expression: its members as code point intervals, and whether negated."""

    __slots__ = ("regex",)

    def __init__(self, intervals: List[Tuple[int, int]], negated: bool) -> None:
        body = "".join(_escape(lo) if lo == hi else f"{_escape(lo)}-{_escape(hi)}"
                       for lo, hi in _merged(intervals))
        if not body:
            if not negated:
                raise _Never
            self.regex = "."  # not nothing: anything (a component holds no "/")
        else:
            self.regex = f"[{'^' if negated else ''}{body}]"


def _escape(code: int) -> str:
    return f"\\U{code:08x}"


def _merged(intervals: List[Tuple[int, int]]) -> List[Tuple[int, int]]:
    out: List[Tuple[int, int]] = []
    for lo, hi in sorted(i for i in intervals if i[0] <= i[1]):
        if out and lo <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], hi))
        else:
            out.append((lo, hi))
    return out


def _bracket(text: str, start: int) -> Tuple[_Class, int]:
    """The bracket expression whose "[" is at text[start - 1]: it and the index after
    its "]". The steps are wildmatch's, so that the same text ends it in the same
    place; _Never where git's match aborts."""
    n = len(text)
    j = start
    negated = j < n and text[j] in "!^"
    if negated:
        j += 1
    if j >= n:
        raise _Never
    intervals: List[Tuple[int, int]] = []
    prev: Optional[str] = None  # the last single member, which a "-" may start a range at
    ch = text[j]
    while True:
        if ch == "\\":
            j += 1
            if j >= n:
                raise _Never
            ch = text[j]
            intervals.append((ord(ch), ord(ch)))
        elif ch == "-" and prev is not None and j + 1 < n and text[j + 1] != "]":
            j += 1
            high = text[j]
            if high == "\\":
                j += 1
                if j >= n:
                    raise _Never
                high = text[j]
            intervals.append((ord(prev), ord(high)))
            ch = None  # a range starts no range
        elif ch == "[" and j + 1 < n and text[j + 1] == ":":
            end = text.find("]", j + 2)
            if end < 0:
                raise _Never
            if end - (j + 2) - 1 < 0 or text[end - 1] != ":":
                intervals.append((ord("["), ord("[")))  # no class: "[" is a member, ":" next
            else:
                name = text[j + 2:end - 1]
                if name not in _CLASSES:
                    raise _Never
                intervals.extend(_CLASSES[name])
                j = end
                ch = None
        else:
            intervals.append((ord(ch), ord(ch)))
        prev = ch
        j += 1
        if j >= n:
            raise _Never
        ch = text[j]
        if ch == "]":
            return _Class(intervals, negated), j + 1


def _components(text: str) -> List[list]:
    """The pattern's components, each a list of tokens: a literal character, _ANY,
    _STAR or a _Class."""
    components: List[list] = [[]]
    current = components[0]
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        i += 1
        if c == "\\":
            if i >= n:
                raise _Never  # nothing left to escape: wildmatch matches nothing
            c = text[i]
            i += 1
            if c == "/":
                current = []
                components.append(current)
            else:
                current.append(c)
        elif c == "/":
            current = []
            components.append(current)
        elif c == "*":
            if not current or current[-1] is not _STAR:
                current.append(_STAR)
            elif len(current) == 1 or current[-2] is not _STAR:
                current.append(_STAR)  # two or more: a whole component of them is "**"
        elif c == "?":
            current.append(_ANY)
        elif c == "[":
            klass, i = _bracket(text, i)
            current.append(klass)
        else:
            current.append(c)
    return components


class _Run:
    """A run of one-character tokens that are not all literal: a regular expression
    without repetition or alternation, and its length."""

    __slots__ = ("regex", "size")

    def __init__(self, tokens: list) -> None:
        self.size = len(tokens)
        self.regex = re.compile("".join(
            "." if t is _ANY else t.regex if isinstance(t, _Class) else re.escape(t)
            for t in tokens), re.DOTALL)


def _run(tokens: list) -> Union[str, _Run]:
    # all literal: the string itself, matched with str's own methods
    if all(isinstance(t, str) for t in tokens):
        return "".join(tokens)
    return _Run(tokens)


class _Component:
    """One component of a pattern (not "**"), matched against one of a path."""

    __slots__ = ("prefix", "middles", "suffix", "least", "star")

    def __init__(self, tokens: list) -> None:
        runs: List[list] = [[]]
        after_star = False
        for token in tokens:
            if token is _STAR:
                if not after_star:
                    runs.append([])
                after_star = True
            else:
                runs[-1].append(token)
                after_star = False
        compiled = [_run(run) for run in runs]
        self.star = len(runs) > 1
        self.prefix = compiled[0]
        self.suffix = compiled[-1]
        self.middles = compiled[1:-1]  # never empty: stars in a row are one
        self.least = sum(len(r) if isinstance(r, str) else r.size for r in compiled)

    def __call__(self, text: str) -> bool:
        prefix = self.prefix
        if not self.star:
            if isinstance(prefix, str):
                return text == prefix
            return len(text) == prefix.size and prefix.regex.match(text) is not None
        n = len(text)
        if n < self.least:
            return False
        if isinstance(prefix, str):
            if not text.startswith(prefix):
                return False
            pos = len(prefix)
        else:
            if prefix.regex.match(text) is None:
                return False
            pos = prefix.size
        suffix = self.suffix
        if isinstance(suffix, str):
            if not text.endswith(suffix):
                return False
            end = n - len(suffix)
        else:
            end = n - suffix.size
            if suffix.regex.match(text, end) is None:
                return False
        # each run between stars at its leftmost place after the one before
        for run in self.middles:
            if isinstance(run, str):
                found = text.find(run, pos, end)
                if found < 0:
                    return False
                pos = found + len(run)
            else:
                match = run.regex.search(text, pos, end)
                if match is None:
                    return False
                pos = match.end()
        return True


Matcher = Callable[[str], object]  # one path component: true when it matches


def _component(tokens: list) -> Matcher:
    """The matcher of one component (not "**"): the common shapes as str's own tests."""
    general = _Component(tokens)
    prefix, suffix = general.prefix, general.suffix
    if not general.star:
        return prefix.__eq__ if isinstance(prefix, str) else prefix.regex.fullmatch
    if general.middles or not isinstance(prefix, str) or not isinstance(suffix, str):
        return general
    if not prefix:
        return _anything if not suffix else lambda text: text.endswith(suffix)
    if not suffix:
        return lambda text: text.startswith(prefix)
    least = general.least
    return lambda text: len(text) >= least and text.startswith(prefix) and text.endswith(suffix)


def _anything(text: str) -> bool:
    return True


class Glob:
    """One compiled pattern. pattern: the text as given. ValueError for a pattern that
    names nothing or is longer than MAX_PATTERN_CHARS."""

    __slots__ = ("pattern", "key", "_first", "_middles", "_last", "_globstar", "_never",
                 "_least")

    def __init__(self, pattern: str) -> None:
        if not isinstance(pattern, str):
            raise TypeError(f"a pattern is a str, not {type(pattern).__name__}")
        if len(pattern) > MAX_PATTERN_CHARS:
            raise ValueError(f"pattern longer than {MAX_PATTERN_CHARS} characters "
                             f"({len(pattern)}): {pattern[:40]!r}...")
        self.pattern = pattern
        try:
            components: Optional[List[list]] = _components(pattern)
        except _Never:
            components = None
            names_something = any(c not in "/." for c in pattern)
        else:
            components = [c for c in components if c and c != ["."]]
            names_something = bool(components)
        if not names_something:
            raise ValueError(f"empty pattern: {pattern!r}")
        self._never = components is None
        #: the same for patterns that are written apart but read alike ("./docs/", "docs")
        self.key = pattern if components is None else "/".join(map(_text_of, components))
        # the components before the first "**", those between "**"s, those after the last
        segments: List[List[Matcher]] = [[]]
        for tokens in components or ():
            if len(tokens) >= 2 and all(t is _STAR for t in tokens):
                segments.append([])
            else:
                segments[-1].append(_component(tokens))
        self._globstar = len(segments) > 1
        self._first = segments[0]
        self._last = segments[-1] if self._globstar else []
        self._middles = [s for s in segments[1:-1] if s]
        self._least = len(self._first) + len(self._last) + sum(map(len, self._middles))

    def __repr__(self) -> str:
        return f"Glob({self.pattern!r})"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Glob) and other.key == self.key

    def __hash__(self) -> int:
        return hash(self.key)

    def fullmatch(self, path: str) -> bool:
        """Whether the path itself matches ("/"-separated, relative to the root)."""
        return self._match(path.split("/"), False)

    def matches(self, path: str) -> bool:
        """Whether the path, or a directory above it, matches."""
        return self._match(path.split("/"), True)

    def _match(self, parts: Sequence[str], below: bool) -> bool:
        if self._never:
            return False
        n = len(parts)
        if n < self._least:
            return False
        first = self._first
        if not self._globstar:
            if n > len(first) and not below:
                return False
            for component, part in zip(first, parts):
                if not component(part):
                    return False
            return True
        for component, part in zip(first, parts):
            if not component(part):
                return False
        pos, end = len(first), n
        middles, last = self._middles, self._last
        if last and not below:
            end = n - len(last)
            for component, part in zip(last, parts[end:]):
                if not component(part):
                    return False
        elif last:
            middles = [*middles, last]  # and a "**" after it: the path may go on below
        for segment in middles:
            found = _place(segment, parts, pos, end)
            if found < 0:
                return False
            pos = found + len(segment)
        return True


def _text_of(tokens: list) -> str:
    """A component's tokens written out, one way for each meaning of a token."""
    return "".join("*" if t is _STAR else "?" if t is _ANY else t.regex if isinstance(t, _Class)
                   else "\\" + t if t in "*?[\\" else t for t in tokens)


def _place(segment: List[Matcher], parts: Sequence[str], pos: int, end: int) -> int:
    """The first index at or after pos where the segment's components match parts in
    a row, ending at or before end; -1 for none."""
    head, rest = segment[0], segment[1:]
    for start in range(pos, end - len(segment) + 1):
        if head(parts[start]) and all(c(p) for c, p in zip(rest, parts[start + 1:])):
            return start
    return -1


class PathPatterns:
    """Whether a relative path, or a directory above it, matches one of the patterns.

    Answers for directories are kept, so each directory is matched once however
    many entries lie below it."""

    def __init__(self, patterns: Iterable[Union[Glob, str]]) -> None:
        self.patterns = tuple(p if isinstance(p, Glob) else Glob(p) for p in patterns)
        self._directories: Dict[str, bool] = {}

    def __call__(self, path: str) -> bool:
        parent = path.rpartition("/")[0]
        if parent:
            known = self._directories.get(parent)
            if known is None:
                parts = parent.split("/")
                known = self._directories[parent] = any(
                    p._match(parts, True) for p in self.patterns)
            if known:
                return True
        parts = path.split("/")
        for pattern in self.patterns:
            if pattern._match(parts, False):
                return True
        return False
