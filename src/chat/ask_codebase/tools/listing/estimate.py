"""An estimate of the tokens of listing text that holds for the tokenizers models use.

Listing text is paths, backticks, bullets and a few English lines; tokenizers
cut it into far more pieces than prose (1.4 to 2.9 characters a token), so
characters / 4 is about half the real count. The estimate here splits the text
into runs: words (letters, with camelCase humps split: `ListViewer` is `List`
and `Viewer`), digits, spaces, and each other character on its own; a
character outside ASCII is costed by its UTF-8 bytes, an escaped byte (`\\xhh`)
as one. Each run costs a weight by its kind and length, fitted on real listings
(tools/fit_estimate.py) so that a page cut by the estimate holds for GPT-2's
byte-level BPE (GPT-2, RoBERTa, SmolLM2), BERT's WordPiece, and T5's
SentencePiece within a tenth, with a margin. It holds for pages of some hundreds
of tokens, where a name dearer than its runs suggest is made up by others, not
for each line alone.

The cost is additive: no run crosses a newline, so the cost of a text is the
sum of the costs of its lines, and a page's estimate is the sum of its lines'
estimates. Costs are integers, in thousandths of a token (`UNIT`), so that the
sums are exact; `estimate_tokens` rounds the cost of a whole text up.
"""

import re
from typing import Dict, Iterator, List, Tuple

UNIT = 1000  # a cost of UNIT is one token

# Features: the runs a text splits into, each named by kind and length class.
_RUNS = re.compile(
    r"(?P<esc>\\x[0-9a-f]{2})"  # a byte outside the file system's encoding, escaped
    r"|(?P<word>[A-Z]?[a-z]+)"  # a lower-case word, capitalised or not
    r"|(?P<caps>[A-Z]+(?=[A-Z][a-z])|[A-Z]+)"  # capitals, up to a capitalised word
    r"|(?P<digits>[0-9]+)"
    r"|(?P<spaces> +)"
    r"|(?P<ascii>[\x00-\x7f])"  # any other ASCII character, on its own
    r"|(?P<wide>[^\x00-\x7f])"  # outside ASCII: costed by its UTF-8 bytes
)

_PUNCT = "`-_./:()\n,'\\"  # the characters listings are full of, weighed one by one
_WORD_LENGTHS = 12  # words up to this long have a weight each; longer ones a slope
_DIGIT_LENGTHS = 6


def features(text: str) -> Iterator[Tuple[str, int]]:
    """The runs of text, each as (kind, length class); a long run also yields
    (kind + "+", 1) for each character past its top class."""
    for m in _RUNS.finditer(text):
        kind = m.lastgroup
        run = m.group()
        before = text[m.start() - 1] if m.start() else "\n"
        if kind == "word" or kind == "caps":
            # after a space a word is often one piece; after a digit, part of a hash
            name = kind + (" " if before == " " else "#" if before.isdigit() else "")
            yield (name, min(len(run), _WORD_LENGTHS))
            for _ in range(len(run) - _WORD_LENGTHS):
                yield (name + "+", 1)
        elif kind == "digits":
            name = "digits#" if before.isalpha() else "digits"
            yield (name, min(len(run), _DIGIT_LENGTHS))
            for _ in range(len(run) - _DIGIT_LENGTHS):
                yield (name + "+", 1)
        elif kind == "spaces":
            yield ("spaces", min(len(run), 2))
            for _ in range(len(run) - 2):
                yield ("spaces+", 1)
        elif kind == "ascii":
            yield ("char", ord(run) if run in _PUNCT else 0)
        elif kind == "wide":
            yield ("wide", len(run.encode("utf-8", "surrogatepass")))
        else:
            yield ("esc", 1)


def all_features() -> Iterator[Tuple[str, int]]:
    """Every feature that features can yield."""
    for kind in ("word", "caps", "word ", "caps ", "word#", "caps#"):
        for length in range(1, _WORD_LENGTHS + 1):
            yield (kind, length)
        yield (kind + "+", 1)
    for kind in ("digits", "digits#"):
        for length in range(1, _DIGIT_LENGTHS + 1):
            yield (kind, length)
        yield (kind + "+", 1)
    yield from (("spaces", 1), ("spaces", 2), ("spaces+", 1))
    yield ("char", 0)
    for c in _PUNCT:
        yield ("char", ord(c))
    yield from (("wide", 2), ("wide", 3), ("wide", 4))
    yield ("esc", 1)


# Fitted by tools/fit_estimate.py; in thousandths of a token.
WEIGHTS: Dict[Tuple[str, int], int] = {
    ('word', 1): 0,
    ('word', 2): 1386,
    ('word', 3): 1644,
    ('word', 4): 1644,
    ('word', 5): 1840,
    ('word', 6): 2777,
    ('word', 7): 2777,
    ('word', 8): 3035,
    ('word', 9): 3035,
    ('word', 10): 3510,
    ('word', 11): 3777,
    ('word', 12): 3777,
    ('word+', 1): 0,
    ('caps', 1): 0,
    ('caps', 2): 764,
    ('caps', 3): 764,
    ('caps', 4): 764,
    ('caps', 5): 764,
    ('caps', 6): 764,
    ('caps', 7): 764,
    ('caps', 8): 764,
    ('caps', 9): 764,
    ('caps', 10): 1020,
    ('caps', 11): 1020,
    ('caps', 12): 764,
    ('caps+', 1): 1020,
    ('word ', 1): 0,
    ('word ', 2): 29,
    ('word ', 3): 29,
    ('word ', 4): 29,
    ('word ', 5): 257,
    ('word ', 6): 257,
    ('word ', 7): 257,
    ('word ', 8): 257,
    ('word ', 9): 257,
    ('word ', 10): 257,
    ('word ', 11): 8160,
    ('word ', 12): 8160,
    ('word +', 1): 1020,
    ('caps ', 1): 8160,
    ('caps ', 2): 8160,
    ('caps ', 3): 0,
    ('caps ', 4): 8160,
    ('caps ', 5): 0,
    ('caps ', 6): 0,
    ('caps ', 7): 0,
    ('caps ', 8): 0,
    ('caps ', 9): 0,
    ('caps ', 10): 8160,
    ('caps ', 11): 8160,
    ('caps ', 12): 8160,
    ('caps +', 1): 1020,
    ('word#', 1): 947,
    ('word#', 2): 947,
    ('word#', 3): 947,
    ('word#', 4): 2372,
    ('word#', 5): 2372,
    ('word#', 6): 2372,
    ('word#', 7): 2372,
    ('word#', 8): 2372,
    ('word#', 9): 8160,
    ('word#', 10): 8160,
    ('word#', 11): 8160,
    ('word#', 12): 8160,
    ('word#+', 1): 1020,
    ('caps#', 1): 0,
    ('caps#', 2): 8160,
    ('caps#', 3): 8160,
    ('caps#', 4): 8160,
    ('caps#', 5): 8160,
    ('caps#', 6): 8160,
    ('caps#', 7): 8160,
    ('caps#', 8): 8160,
    ('caps#', 9): 8160,
    ('caps#', 10): 8160,
    ('caps#', 11): 8160,
    ('caps#', 12): 8160,
    ('caps#+', 1): 1020,
    ('digits', 1): 387,
    ('digits', 2): 1203,
    ('digits', 3): 2561,
    ('digits', 4): 2561,
    ('digits', 5): 2561,
    ('digits', 6): 2561,
    ('digits+', 1): 0,
    ('digits#', 1): 651,
    ('digits#', 2): 697,
    ('digits#', 3): 697,
    ('digits#', 4): 2575,
    ('digits#', 5): 2575,
    ('digits#', 6): 6480,
    ('digits#+', 1): 1607,
    ('spaces', 1): 682,
    ('spaces', 2): 2488,
    ('spaces+', 1): 1020,
    ('char', 0): 362,
    ('char', 96): 2099,
    ('char', 45): 840,
    ('char', 95): 98,
    ('char', 46): 914,
    ('char', 47): 860,
    ('char', 58): 185,
    ('char', 40): 0,
    ('char', 41): 1114,
    ('char', 10): 817,
    ('char', 44): 0,
    ('char', 39): 8160,
    ('char', 92): 2534,
    ('wide', 2): 1282,
    ('wide', 3): 2082,
    ('wide', 4): 2082,
    ('esc', 1): 2314,
}


# cost() splits as features() does, with one difference that changes no sum: a run of
# ASCII characters other than letters, digits and backslashes (spaces, newlines,
# punctuation) is one match, costed once and remembered.
_FAST = re.compile(
    r"(\\x[0-9a-f]{2})"
    r"|([A-Z]?[a-z]+)"
    r"|([A-Z]+(?=[A-Z][a-z])|[A-Z]+)"
    r"|([0-9]+)"
    r"|([\x00-\x2f\x3a-\x40\x5b\x5d-\x60\x7b-\x7f]+)"
    r"|(.)", re.S)
_MEMO: Dict[str, int] = {}
_MEMO_SIZE = 4096


def _tables() -> Dict[str, Tuple[Tuple[int, ...], int]]:
    """kind -> (its weights by length, 0 unused, up to the top class; its slope)."""
    tables = {}
    for kind, top in (("word", _WORD_LENGTHS), ("caps", _WORD_LENGTHS),
                      ("digits", _DIGIT_LENGTHS)):
        for variant in ((kind, kind + " ", kind + "#") if kind != "digits"
                        else (kind, kind + "#")):
            tables[variant] = ((0,) + tuple(WEIGHTS[(variant, n)] for n in range(1, top + 1)),
                               WEIGHTS[(variant + "+", 1)])
    return tables


def _run_cost(run: str) -> int:
    got = _MEMO.get(run)
    if got is None:
        if len(_MEMO) >= _MEMO_SIZE:
            _MEMO.clear()
        got = _MEMO[run] = sum(WEIGHTS[f] for f in features(run))
    return got


def cost(text: str) -> int:
    """The estimated tokens of text, in thousandths of a token (UNIT): additive over
    lines, cost(a + b) == cost(a) + cost(b) whenever a ends with a newline."""
    tables = _TABLES
    total = 0
    for m in _FAST.finditer(text):
        group = m.lastindex
        if group == 5 or group == 6 or group == 1:
            total += _run_cost(m.group())
            continue
        start, end = m.span()
        before = text[start - 1] if start else "\n"
        if group == 4:
            weights, slope = tables["digits#" if before.isalpha() else "digits"]
            top = _DIGIT_LENGTHS
        else:
            kind = "word" if group == 2 else "caps"
            weights, slope = tables[kind + (" " if before == " " else
                                            "#" if before.isdigit() else "")]
            top = _WORD_LENGTHS
        n = end - start
        total += weights[n] if n <= top else weights[top] + (n - top) * slope
    return total


def costs(texts: List[str]) -> List[int]:
    """cost of each of texts (a list of str): natively where the extension is built."""
    if _native_costs is not None:
        return _native_costs(texts, NATIVE_WEIGHTS)
    return [cost(text) if text else 0 for text in texts]


def estimate_tokens(text: str) -> int:
    """The estimated tokens of text, rounded up: an upper bound of what the tokenizers
    of GPT-2, RoBERTa, SmolLM2 and BERT count for listing text (T5's within a tenth)."""
    return -(-cost(text) // UNIT)


_TABLES = _tables()


def _native_weights() -> Tuple[int, ...]:
    """WEIGHTS laid out for the native estimate (line_costs.cpp): the words' and the
    capitals' weights by length and slope (plain, after a space, after a digit), the
    digits' (plain, after a letter), the spaces', each ASCII character's on its own,
    the wide characters' by UTF-8 bytes (2, 3, 4), the escaped byte's."""
    table: List[int] = []
    for kind in ("word", "word ", "word#", "caps", "caps ", "caps#", "digits", "digits#"):
        weights, slope = _TABLES[kind]
        table.extend(weights[1:])
        table.append(slope)
    table.extend(WEIGHTS[f] for f in (("spaces", 1), ("spaces", 2), ("spaces+", 1)))
    table.extend(WEIGHTS[("char", c if chr(c) in _PUNCT else 0)] for c in range(128))
    table.extend(WEIGHTS[("wide", n)] for n in (2, 3, 4))
    table.append(WEIGHTS[("esc", 1)])
    return tuple(table)


NATIVE_WEIGHTS = _native_weights()
try:
    from chat.ask_codebase.tools._listing_scan import line_costs as _native_costs
except ImportError:  # a build without it
    _native_costs = None
