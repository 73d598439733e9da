"""The token estimate of listing text: additive over lines, so that a page the paging
cuts is estimated as its lines are; over what real tokenizers count of the committed
listings (tests/listings/, made by tools/fit_estimate.py), offline against the counts
kept beside them and, when the Hugging Face hub answers, against the tokenizers."""

import importlib.util
import json
import sys
import warnings
from pathlib import Path

import pytest
from hypothesis import given
from hypothesis import strategies as st

from chat.ask_codebase.tools.listing import estimate
from chat.ask_codebase.tools.listing.pages import (Entry, estimate_tokens, load_tokenizer,
                                                   over_budget, paginate, render)

TOOLS = Path(__file__).resolve().parent.parent / "tools"


def _fit_tool():
    spec = importlib.util.spec_from_file_location("fit_estimate", TOOLS / "fit_estimate.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules.setdefault("fit_estimate", module)
    spec.loader.exec_module(module)
    return sys.modules["fit_estimate"]


fit = _fit_tool()


@pytest.fixture(scope="module")
def listings():
    return {listing.name: listing for listing in fit.load()}


# Lines as listings have them, and anything else a name may hold.
_line = st.one_of(
    st.text(st.characters(blacklist_characters="\n"), max_size=30),
    st.sampled_from(["- `__init__.py`", "`src/ListViewer`:", "- (12 entries below)",
                     "- `caf\\xe9.py`", "  - `.json`: 53 (--ext json)", "", "HTTPServer v2"]),
).map(lambda text: text + "\n")


@given(st.lists(_line, max_size=8), st.lists(_line, max_size=8))
def test_the_cost_of_lines_is_the_sum_of_their_costs(first, second):
    a, b = "".join(first), "".join(second)
    assert estimate.cost(a + b) == estimate.cost(a) + estimate.cost(b)
    assert estimate.cost(a) == sum(estimate.cost(line) for line in first)
    # the fast split costs what the features the weights were fitted on do
    assert estimate.cost(a + b) == sum(estimate.WEIGHTS[f] for f in estimate.features(a + b))
    assert estimate_tokens(a) * estimate.UNIT >= estimate.cost(a) > (estimate_tokens(a) - 1) * estimate.UNIT


# Characters each side of every rule of the split: letters either case, digits, spaces, the
# backslash and escapes, characters outside ASCII (letters, digits, wide, a lone surrogate).
_tricky = st.lists(st.sampled_from(
    list("aAzZbY09 _-.`/()\n:,'\t\\x") + ["\\x8f", "\\xg1", "\\x8", "ABc", "\u00e9", "\u6587",
                                          "\U0001f600", "\udcff", "\u00b2", "\u0663", "\u2028"]),
    max_size=40).map("".join)


@given(st.lists(st.one_of(_tricky, _line), max_size=20))
def test_the_native_estimate_of_lines_is_the_estimate(texts):
    assert estimate.costs(texts) == [estimate.cost(text) for text in texts]


def test_the_native_estimate_takes_only_a_list_of_str():
    if estimate._native_costs is None:
        pytest.skip("a build without the native estimate")
    with pytest.raises(TypeError, match="texts must be str"):
        estimate.costs(["a", b"b"])
    with pytest.raises(TypeError, match="weights"):
        estimate._native_costs(["a"], estimate.NATIVE_WEIGHTS[:-1])
    with pytest.raises(TypeError):
        estimate._native_costs(("a",), estimate.NATIVE_WEIGHTS)


def _mixed_entries():
    """Entries of every shape a line can take: headers, files, links, submodules, the
    counts of directories at the depth limit, names to escape, groups met again."""
    entries = []
    for d in range(9):
        group = f"pkg{d}" if d % 4 else f"Pkg{d}/sub\tx"
        entries.append(Entry(group, "dir", below=d * 7 if d % 3 == 0 else None))
        for f in range(d * 4 + 1):
            kind = ("file", "link", "other", "submodule", "unreadable")[f % 5]
            target = "../t\udcff" if kind == "link" else None
            entries.append(Entry(f"{group}/m{f:03}_{'HTTPx' * (f % 3)}.py", kind, target=target))
        entries.append(Entry(f"{group}/zz/in.py", "file"))
        entries.append(Entry(f"{group}/\u00e9l{d}.py", "file"))  # back in the group
    return entries


@pytest.mark.parametrize("budget", [
    {"max_chars": 300}, {"max_tokens": 90}, {"max_chars": 500, "max_tokens": 110},
    {"max_chars": 260, "collapse": 2}, {"max_tokens": 70, "collapse": 0},
    {"max_chars": 700, "max_tokens": 150, "collapse": 3, "page_size": 9},
])
def test_pages_of_every_kind_of_line_fit_and_are_as_long_as_they_may_be(budget):
    entries = _mixed_entries()
    collapse, tail = budget.get("collapse"), "\nShown: page 1 of 2.\n"
    ranges = paginate(entries, reserve=tail, **budget)
    assert len(ranges) > 3 and ranges[0][0] == 0 and ranges[-1][1] == len(entries)
    assert all(a[1] == b[0] for a, b in zip(ranges, ranges[1:]))
    limits = {"max_chars": budget.get("max_chars"), "max_tokens": budget.get("max_tokens")}
    for start, stop in ranges:
        text = render(entries[start:stop], collapse) + tail
        assert stop - start == 1 or not over_budget(text, **limits)
        if stop < len(entries) and stop - start < budget.get("page_size", len(entries)):
            longer = render(entries[start:stop + 1], collapse) + tail
            assert over_budget(longer, **limits)  # one entry more would not have fitted


@pytest.mark.parametrize("budget", [
    {"max_chars": 300}, {"max_tokens": 90}, {"max_chars": 500, "max_tokens": 110},
    {"max_chars": 40, "page_size": 2}, {"max_tokens": 1}, {"max_chars": 10 ** 6},
    {"max_chars": 260, "collapse": 2}, {"max_tokens": 70, "collapse": 0},
    {"max_chars": 700, "max_tokens": 150, "collapse": 3, "page_size": 9},
])
def test_the_native_cut_is_the_cut(budget):
    entries = _mixed_entries()
    for run in (entries, entries[:1], [], [Entry("a", "dir")], entries[9:]):
        # a tuple takes the Python cut
        assert paginate(run, reserve="\n", **budget) == paginate(tuple(run), reserve="\n", **budget)


def test_the_native_cut_says_what_it_cannot_take():
    from chat.ask_codebase.tools.listing import pages

    if pages._native_cut is None:
        pytest.skip("a build without the native cut")
    args = (None, 100, None, estimate.NATIVE_WEIGHTS, pages.entry_line, pages.header_line,
            pages.below_line, None, pages.more_line)
    with pytest.raises(TypeError, match="Entry tuples"):
        pages._native_cut([Entry("a", "file"), "b"], *args)
    with pytest.raises(TypeError, match="a line must be str"):
        pages._native_cut([Entry("a", "link", target="b")], *args[:4], len, *args[5:])
    with pytest.raises(ZeroDivisionError):
        pages._native_cut([Entry("d", "dir", below=0)], *args[:6], lambda n: 1 / n, *args[7:])
    with pytest.raises(TypeError, match="weights"):
        pages._native_cut([Entry("a", "file")], None, None, 100, (1, 2), *args[4:])
    with pytest.raises(ValueError, match="collapse 0 or more"):
        pages._native_cut([Entry("a", "file")], *args[:7], -1, args[8])
    with pytest.raises(KeyError):  # the line of how many more, written in Python
        pages._native_cut([Entry("a/b", "file"), Entry("a/c", "file")], *args[:7], 1, {}.pop)


def test_every_feature_has_a_weight():
    assert set(estimate.all_features()) == set(estimate.WEIGHTS)
    text = "".join(chr(c) for c in range(0x20, 0x7f)) + "é文😀\udcff\\x80 Ab AB aB1b2 " + "x" * 40
    assert set(estimate.features(text + "9" * 20 + " " * 9)) <= set(estimate.WEIGHTS)


@pytest.mark.parametrize("name, budget, collapse", [
    ("click.default", 300, None),
    ("names.default", 500, None),
    ("django.overview", 400, 2),
    ("ansible_core.explain", 700, None),
])
def test_pages_cut_by_the_estimate_fit_it_and_are_as_long_as_it_lets_them(
        listings, name, budget, collapse):
    listing = listings[name]
    ranges = paginate(listing.entries, max_tokens=budget, reserve=listing.tail, collapse=collapse)
    assert len(ranges) > 2
    for start, stop in ranges:
        text = render(listing.entries[start:stop], collapse) + listing.tail
        assert not over_budget(text, max_tokens=budget)
        if stop < len(listing.entries):  # one entry more would not have fitted
            longer = render(listing.entries[start:stop + 1], collapse) + listing.tail
            assert estimate_tokens(longer) > budget


def test_the_estimate_is_over_the_counts_kept_for_the_committed_listings(listings):
    kept = json.loads((fit.LISTINGS / "counts.json").read_text())
    assert set(kept) == set(listings)
    worst = {}
    for name, rows in kept.items():
        for start, stop, counts in rows:
            estimated = estimate.cost(fit.page_text(listings[name], start, stop)) / estimate.UNIT
            for tokenizer, count in counts.items():
                ratio = count / fit.TOKENIZERS[tokenizer][1] / estimated
                worst[tokenizer] = max(worst.get(tokenizer, 0), ratio)
    assert set(worst) >= {"GPT-2", "T5", "RoBERTa", "BERT"}, worst
    assert all(ratio <= 1 for ratio in worst.values()), worst


def test_the_estimate_of_listing_text_is_about_twice_characters_over_4(listings):
    text = listings["django.default"].text
    assert 1.6 < estimate_tokens(text) / (len(text) / 4) < 2.6


def test_a_tokenizer_file_counts_every_token_whatever_truncation_it_asks_for(tmp_path):
    pytest.importorskip("tokenizers")
    path = tmp_path / "tokenizer.json"
    path.write_text(json.dumps({
        "version": "1.0", "added_tokens": [], "normalizer": None, "post_processor": None,
        "decoder": None, "padding": None, "pre_tokenizer": {"type": "Whitespace"},
        "truncation": {"direction": "Right", "max_length": 2, "strategy": "LongestFirst",
                       "stride": 0},
        "model": {"type": "WordLevel", "vocab": {"a": 0, "b": 1, "[UNK]": 2},
                  "unk_token": "[UNK]"},
    }))
    assert load_tokenizer(str(path))("a b a b zzz") == 5


@pytest.mark.heavy
def test_pages_cut_by_the_estimate_hold_for_real_tokenizers(listings):
    """Every page at 500, 2,000 and 8,000 tokens is within the budget by GPT-2's,
    SmolLM2's, RoBERTa's and BERT's count and within 1.1 times it by T5's; a page holds
    on average at least 3/4 of the entries an exact GPT-2 cut holds (the explain view,
    whose table takes half of 500 tokens, apart)."""
    pytest.importorskip("tokenizers")
    counters, missing = fit.tokenizers()
    for why in missing:
        warnings.warn(f"calibration without {why}")
    if "GPT-2" not in counters:
        pytest.skip(f"the Hugging Face hub did not give {fit.TOKENIZERS['GPT-2'][0]}: "
                    + "; ".join(missing))
    result = fit.measure(list(listings.values()), counters)
    for name, ratio in result.worst.items():
        assert ratio <= fit.TOKENIZERS[name][1], (name, ratio, result.worst_page[name])
    for budget in fit.BUDGETS:
        assert result.fill["", budget] >= 0.75, fit.report(result)
