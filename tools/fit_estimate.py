"""Fits and checks the token estimate of listing text (listing/estimate.py).

The listings are committed in tests/listings/: real source trees listed by
view-directory three ways (the default listing, kept with its --explain table so
that it serves with the table and without, the --depth 2 --dirs overview, --all), and a generated tree of names in other scripts and
with bytes outside UTF-8. Each file is a listing's text, with the summary
line of a later page in place of its own, so that a page cut from it carries
the summary a real page has.

    tools/fit_estimate.py collect TREE...   # list each tree into tests/listings/
    tools/fit_estimate.py names             # generate, list and remove the names tree
    tools/fit_estimate.py fit [--write]     # the weights for estimate.py (--write: into it)
    tools/fit_estimate.py check             # worst page ratio and mean fill per tokenizer
    tools/fit_estimate.py counts            # tests/listings/counts.json, for the offline tests

collect and names run the installed view-directory; fit needs numpy and scipy;
fit and check need the tokenizers library and the Hugging Face hub (pass the
HF_HUB_* variables on). The trees of the committed listings were the source
distributions of ansible-core, click, django, setuptools and sqlalchemy
(pip download --no-binary :all: --no-deps NAME), each unpacked with
tar --no-same-owner and committed as one commit of a fresh git repository.

The tests (tests/test_estimate.py) import this file for check's measures.
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

REPO = Path(__file__).resolve().parent.parent
LISTINGS = REPO / "tests" / "listings"
if __name__ == "__main__":  # the tree's own modules, not an installed copy
    sys.path.insert(0, str(REPO / "src"))

from chat.ask_codebase.tools.listing import estimate  # noqa: E402
from chat.ask_codebase.tools.listing.pages import (DIR, FILE, LINK, OTHER, SUBMODULE,  # noqa: E402
                                                   UNREADABLE, Entry, load_tokenizer, paginate,
                                                   render)

# name: (Hugging Face name, how far over the budget a page may count)
TOKENIZERS: Dict[str, Tuple[str, float]] = {
    "GPT-2": ("openai-community/gpt2", 1.0),
    "SmolLM2": ("HuggingFaceTB/SmolLM2-135M-Instruct", 1.0),
    "T5": ("google-t5/t5-small", 1.1),
    "RoBERTa": ("FacebookAI/roberta-base", 1.0),
    "BERT": ("google-bert/bert-base-uncased", 1.0),
}
BUDGETS = (500, 2000, 8000)
VIEWS = {"default": ["--explain"], "overview": ["--depth", "2", "--dirs"], "all": ["--all"]}
LINE_SHARE = float(os.environ.get("FIT_LINE_SHARE", "0.8"))
MARGIN = float(os.environ.get("FIT_MARGIN", "1.02"))  # on the fitted weights, for trees unlike the ones fitted on


class Listing(NamedTuple):
    name: str
    entries: List[Entry]
    tail: str  # the --explain table, if any, and the summary line: a page's reserve
    text: str


# ---- the listings


def _run(argv: Sequence[str]) -> str:
    done = subprocess.run(argv, capture_output=True, check=True,
                          env={**os.environ, "PYTHONIOENCODING": "utf-8:surrogateescape"})
    return done.stdout.decode("utf-8", "surrogateescape")


def listing_text(tree: str, view: List[str], program: str = "view-directory") -> str:
    """The listing of tree as view shows it, with the summary line of its page 2
    (its page 1 when there is one page) at 2,000 tokens."""
    whole = _run([program, tree, *view])
    try:
        paged = _run([program, tree, *view, "--max-tokens", "2000", "--page", "2"])
    except subprocess.CalledProcessError:
        paged = _run([program, tree, *view, "--max-tokens", "2000"])
    head, _, _ = whole.rstrip("\n").rpartition("\n")
    return head + "\n" + paged.rstrip("\n").rpartition("\n")[2] + "\n"


def collect(trees: Sequence[str], out: Path = LISTINGS) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for tree in trees:
        name = re.sub(r"[-_][0-9][0-9.]*$", "", os.path.basename(tree.rstrip("/")))
        for view, args in VIEWS.items():
            text = listing_text(tree, args)
            (out / f"{name}.{view}.txt").write_bytes(text.encode("utf-8", "surrogateescape"))
            print(f"{name}.{view}.txt: {len(text)} characters")


# Words of other scripts and names of the shapes people give files.
_WORDS = ("données", "Übersicht", "café", "naïve", "résumé", "straße", "ørsted", "łódź",
          "файл", "модуль", "проверка", "αρχείο", "δοκιμή", "文件", "测试", "模块", "設定",
          "ファイル", "テスト", "파일", "테스트", "ملف", "اختبار", "קובץ", "फ़ाइल", "ไฟล์",
          "😀", "🚀", "✓", "→", "naïve_ünïcödé", "Ελληνικά")
_ASCII = ("util", "test", "main", "config", "data", "v2", "core", "io", "x", "api")


def _name(rng: random.Random) -> bytes:
    parts = [rng.choice(_WORDS if rng.random() < 0.7 else _ASCII)
             for _ in range(rng.randint(1, 3))]
    raw = rng.choice(["_", "-", "", " ", "."]).join(parts).encode()
    if rng.random() < 0.25:  # bytes that are not UTF-8, or a control character
        bad = rng.choice([b"\xff", b"\xfe\xfd", b"\x80", b"\xc3", b"\xe9t\xe9", b"\t", b"\x1b"])
        at = rng.randint(0, len(raw))
        raw = raw[:at] + bad + raw[at:]
    return raw


def names(out: Path = LISTINGS, seed: int = 26) -> None:
    rng = random.Random(seed)
    top = tempfile.mkdtemp(prefix="names-")
    try:
        root = os.path.join(top.encode(), b"names")
        os.mkdir(root)
        dirs = [root]
        for _ in range(900):
            parent = rng.choice(dirs)
            if rng.random() < 0.15 and parent.count(b"/") < root.count(b"/") + 4:
                path = os.path.join(parent, _name(rng))
                os.makedirs(path, exist_ok=True)
                dirs.append(path)
            else:
                ext = rng.choice([b".py", b".c", b".rs", b".md", b".js", b".h"])
                open(os.path.join(parent, _name(rng) + ext), "wb").close()
        for view in ("default", "overview"):
            text = listing_text(os.fsdecode(root), VIEWS[view])
            (out / f"names.{view}.txt").write_bytes(text.encode("utf-8", "surrogateescape"))
            print(f"names.{view}.txt: {len(text)} characters")
    finally:
        shutil.rmtree(top)


_SUFFIXES = {" (git submodule, not walked)": SUBMODULE, " (broken link)": LINK,
             " (neither a file nor a directory)": OTHER, " (cannot be read)": UNREADABLE}
_BELOW = re.compile(r"- \(([0-9]+) entr(?:y|ies) below\)")


_ESCAPE = re.compile(r"\\(\\|x[0-9a-f]{2}|u[0-9a-f]{4}|[tnr])")
_CONTROL = {"t": "\t", "n": "\n", "r": "\r", "\\": "\\"}


def _unescape_one(m: "re.Match[str]") -> str:
    code = m.group(1)
    if code in _CONTROL:
        return _CONTROL[code]
    value = int(code[1:], 16)
    # \xhh past ASCII is a byte outside UTF-8 here (no name has a C1 control)
    return chr(0xDC00 + value) if code[0] == "x" and value >= 0x80 else chr(value)


def _unescape(text: str) -> str:
    return _ESCAPE.sub(_unescape_one, text) if "\\" in text else text


def parse(name: str, text: str) -> Listing:
    """The entries of a listing's text; render(entries) + tail is text."""
    cut = text.rfind("\n\nLeft out by the filters:\n")
    if cut < 0:
        cut = text.rstrip("\n").rfind("\n\n")
    body, tail = text[:cut + 1], text[cut + 1:]
    entries: Dict[str, Entry] = {}
    group = "."
    for line in body.split("\n"):
        if not line:
            continue
        if line.startswith("`") and line.endswith("`:"):
            group = _unescape(line[1:-2])
            if group != ".":
                entries[group] = Entry(group, DIR)
            continue
        below = _BELOW.fullmatch(line)
        if below:
            entries[group] = entries[group]._replace(below=int(below.group(1)))
            continue
        kind = FILE
        for suffix, suffix_kind in _SUFFIXES.items():
            if line.endswith(suffix):
                line, kind = line[:-len(suffix)], suffix_kind
                break
        shown = line[3:-1]  # - `...`
        target = None
        if " -> " in shown:
            shown, _, target = shown.partition(" -> ")
        shown = _unescape(shown)
        target = None if target is None else _unescape(target)
        path = shown if group == "." else group + "/" + shown
        entries[path] = Entry(path, kind, None, target)
    ordered = sorted(entries.values(), key=lambda e: e.path.lower())
    return Listing(name, ordered, tail, text)


def load(directory: Path = LISTINGS) -> List[Listing]:
    """The committed listings; a default listing (kept with its --explain table) is
    two, NAME.default and NAME.explain."""
    listings = []
    for path in sorted(directory.glob("*.txt")):  # counts.json is no listing
        listing = parse(path.stem, path.read_bytes().decode("utf-8", "surrogateescape"))
        explained = listing.tail.startswith("\nLeft out by the filters:\n")
        if explained:
            tail = listing.tail[listing.tail.rstrip("\n").rfind("\n\n") + 1:]
            plain = listing.text[:len(listing.text) - len(listing.tail)] + tail
            listings.append(listing._replace(tail=tail, text=plain))
            listing = listing._replace(name=listing.name.replace(".default", ".explain"))
        listings.append(listing)
    return listings


# ---- tokenizers and measures

Counter = Callable[[str], int]


def tokenizers(names: Sequence[str] = tuple(TOKENIZERS)) -> Tuple[Dict[str, Counter], List[str]]:
    """The counters that could be loaded, and why each other one could not."""
    counters, missing = {}, []
    for name in names:
        try:
            counters[name] = load_tokenizer(TOKENIZERS[name][0])
        except (ImportError, ValueError) as exc:
            missing.append(f"{name} ({TOKENIZERS[name][0]}): {exc}")
    return counters, missing


def pages(listing: Listing, budget: int) -> List[Tuple[int, int]]:
    return paginate(listing.entries, max_tokens=budget, reserve=listing.tail)


def page_text(listing: Listing, start: int, stop: int) -> str:
    return render(listing.entries[start:stop]) + listing.tail


def exact_stop(listing: Listing, start: int, budget: int, count: Counter, hint: int) -> int:
    """Where a page from start cut by count's exact tokens ends."""
    span = 2 * hint + 64
    while True:
        run = listing.entries[start:start + span]
        stop = paginate(run, max_tokens=budget, count_tokens=count, reserve=listing.tail)[0][1]
        if stop < len(run) or start + span >= len(listing.entries):
            return start + stop
        span *= 2


class Measure(NamedTuple):
    worst: Dict[str, float]  # tokenizer -> the largest real count / budget of any page
    worst_page: Dict[str, str]  # where it is
    mean: Dict[str, float]  # tokenizer -> the mean real count / budget of the pages, last ones apart
    fill: Dict[Tuple[str, int], float]  # (view, budget) -> mean entries a page holds / what
    pages: int                          # an exact GPT-2 cut holds; the view "" is all but explain


def measure(listings: Sequence[Listing], counters: Dict[str, Counter],
            budgets: Sequence[int] = BUDGETS) -> Measure:
    worst = {name: 0.0 for name in counters}
    where = {name: "" for name in counters}
    fills: Dict[Tuple[str, int], List[float]] = {}
    sums = {name: 0.0 for name in counters}
    full = 0
    total = 0
    for budget in budgets:
        for listing in listings:
            view = listing.name.rpartition(".")[2]
            cut = pages(listing, budget)
            total += len(cut)
            for number, (start, stop) in enumerate(cut):
                text = page_text(listing, start, stop)
                last = number + 1 == len(cut)
                full += not last
                for name, count in counters.items():
                    ratio = count(text) / budget
                    sums[name] += 0 if last else ratio
                    if ratio > worst[name]:
                        worst[name] = ratio
                        where[name] = f"{listing.name} at {budget}, page {number + 1}"
                if number + 1 < len(cut) and "GPT-2" in counters:
                    exact = exact_stop(listing, start, budget, counters["GPT-2"], stop - start)
                    share = (stop - start) / (exact - start)
                    fills.setdefault((view, budget), []).append(share)
                    if view != "explain":
                        fills.setdefault(("", budget), []).append(share)
    fill = {key: sum(values) / len(values) for key, values in sorted(fills.items())}
    mean = {name: value / max(full, 1) for name, value in sums.items()}
    return Measure(worst, where, mean, fill, total)


def report(result: Measure) -> str:
    rows = ["| tokenizer | worst page / budget | allowed | mean page / budget |",
            "|---|---|---|---|"]
    for name, ratio in result.worst.items():
        rows.append(f"| {name} (`{TOKENIZERS[name][0]}`) | {ratio:.3f} | {TOKENIZERS[name][1]} "
                    f"| {result.mean[name]:.3f} |")
    rows.append("")
    rows.append("| listings | " + " | ".join(f"fill at {b}" for b in BUDGETS) + " |")
    rows.append("|---|" + "---|" * len(BUDGETS))
    for view in sorted({view for view, _ in result.fill}):
        rows.append(f"| {view or 'all but explain'} | " + " | ".join(
            f"{result.fill[view, b]:.3f}" if (view, b) in result.fill else "-"
            for b in BUDGETS) + " |")
    return "\n".join(rows) + f"\n\n{result.pages} pages; worst pages: {result.worst_page}\n"


# ---- the counts the offline tests hold the estimate to

SPAN = 64  # entries a range


def counts(listings: Sequence[Listing], counters: Dict[str, Counter]) -> Dict[str, list]:
    """For each listing, its runs of SPAN entries (a shorter rest left out: the estimate
    holds for pages of some hundreds of tokens, not for a line or two) as pages, each
    as [start, stop, {tokenizer: its count of the page}]."""
    made: Dict[str, list] = {}
    for listing in listings:
        rows = made[listing.name] = []
        for start in range(0, len(listing.entries) - SPAN + 1, SPAN):
            stop = start + SPAN
            text = page_text(listing, start, stop)
            rows.append([start, stop, {name: count(text) for name, count in counters.items()}])
    return made


# ---- the fit


def _lines(listing: Listing) -> List[str]:
    return listing.text.splitlines(keepends=True)


def fit(listings: Sequence[Listing], counters: Dict[str, Counter],
        chunk_tokens: int = 40) -> Dict[Tuple[str, int], int]:
    """Weights, in UNITs, that minimise the estimate of all the listings' text while
    each run of lines of about chunk_tokens GPT-2 tokens is estimated at or over
    every tokenizer's count of it (over its count / allowance)."""
    import numpy as np
    from scipy.optimize import linprog

    keys = list(estimate.all_features())
    index = {key: i for i, key in enumerate(keys)}
    rows, targets = [], []
    cache: Dict[str, Tuple[np.ndarray, np.ndarray]] = {}

    def line_of(line: str) -> Tuple[np.ndarray, np.ndarray]:
        got = cache.get(line)
        if got is None:
            vec = np.zeros(len(keys))
            for feature in estimate.features(line):
                vec[index[feature]] += 1
            counts = np.array([counters[name](line) / TOKENIZERS[name][1] for name in counters])
            got = cache[line] = (vec, counts)
        return got

    share = []  # each listing weighs alike in the objective, whatever its size
    for listing in listings:
        first = len(rows)
        vec, counts = np.zeros(len(keys)), np.zeros(len(counters))
        for line in _lines(listing):
            v, c = line_of(line)
            vec += v
            counts += c
            if counts[0] >= chunk_tokens:
                rows.append(vec)
                targets.append(counts.max())
                vec, counts = np.zeros(len(keys)), np.zeros(len(counters))
        if counts.any():
            rows.append(vec)
            targets.append(counts.max())
        share += [1 / sum(targets[first:])] * (len(rows) - first)
    a = np.array(rows)
    # and each line on its own is estimated at LINE_SHARE of its count at least, so that
    # no feature is left at nothing for its neighbours to carry
    singles = [vec for vec, _ in cache.values()]
    single_targets = [LINE_SHARE * counts.max() for _, counts in cache.values()]
    # each longer run costs at least what a shorter one of its kind does
    order = []
    for i, key in enumerate(keys):
        kind, length = key
        if (kind, length - 1) in index and kind not in ("char",):
            row = np.zeros(len(keys))
            row[index[(kind, length - 1)]] = 1
            row[i] = -1
            order.append(row)
    a_ub = np.vstack([-a, -np.array(singles)] + order)
    b_ub = np.concatenate([-np.array(targets), -np.array(single_targets), np.zeros(len(order))])
    used = a.sum(axis=0)
    objective = (a * np.array(share)[:, None]).sum(axis=0)
    result = linprog(objective + 1e-9, A_ub=a_ub, b_ub=b_ub, bounds=(0, 8), method="highs")
    if result.status != 0:
        raise SystemExit(f"the fit failed: {result.message}")
    weights = dict(zip(keys, result.x))
    # a feature no listing has costs as its dearest neighbour, a character outside
    # ASCII a token a byte, an escaped byte one a character: one never seen is no bargain
    for key in keys:
        if used[index[key]] == 0:
            kin = [w for (kind, _), w in weights.items() if kind == key[0]]
            weights[key] = {"wide": key[1], "esc": 4}.get(key[0], max(kin + [1.0]))
    return {key: int(-(-w * MARGIN * estimate.UNIT // 1)) for key, w in weights.items()}


def main(argv: Sequence[str]) -> int:
    if not argv:
        print(__doc__)
        return 2
    what, rest = argv[0], argv[1:]
    if what == "collect":
        collect(rest)
        return 0
    if what == "names":
        names()
        return 0
    counters, missing = tokenizers()
    for why in missing:
        print(f"WARNING: left out: {why}", file=sys.stderr)
    listings = load()
    # cross-checks: FIT_ONLY=click,django uses only those trees' listings
    only = [name for name in os.environ.get("FIT_ONLY", "").split(",") if name]
    if only:
        listings = [listing for listing in listings if listing.name.split(".")[0] in only]
    if what == "fit":
        chunk = int(os.environ.get("FIT_CHUNK", "400"))
        weights = fit(listings, counters, chunk)
        block = "WEIGHTS: Dict[Tuple[str, int], int] = {\n" + "".join(
            f"    {key!r}: {value},\n" for key, value in weights.items()) + "}\n"
        if "--write" in rest:  # into estimate.py, in place of the weights there
            path = Path(estimate.__file__)
            text = re.sub(r"WEIGHTS: .*?\n}\n", lambda _: block, path.read_text(), flags=re.S)
            path.write_text(text)
        print(block, end="")
        return 0
    if what == "counts":
        import json

        made = counts(listings, counters)
        (LISTINGS / "counts.json").write_text(
            "{\n" + ",\n".join(f"{json.dumps(name)}: {json.dumps(rows)}"
                                for name, rows in made.items()) + "\n}\n")
        return 0
    if what == "check":
        print(report(measure(listings, counters)))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
