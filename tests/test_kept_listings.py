"""The kept listings' bound: least recently used first out, a cap on the entries held."""

import os
import time

import pytest

from chat.ask_codebase.tools.kept_listings import CLOCK_LAG_NS, KeptListings, parse_options


@pytest.fixture
def trees(tmp_path):
    roots = {}
    for name in "abc":
        root = roots[name] = tmp_path / name
        for k in range(4):
            (root / f"d{k}").mkdir(parents=True)
            (root / f"d{k}" / "f.py").write_text("")
    time.sleep(2.5 * CLOCK_LAG_NS / 1e9)  # older than any walk, so not racy
    return roots


def ask(kept, root, *switches):
    return kept.answer(root, parse_options(root, ["--ignored", *switches]))


def test_least_recently_used_goes_first(trees):
    probe = KeptListings()
    ask(probe, trees["a"])
    one = probe.held()  # the items, what was left out, the directories' times and watches
    kept = KeptListings(max_entries=2 * one)
    walked = [ask(kept, trees[name]).walked for name in "abac"]  # c pushes b out
    assert walked == [True, True, False, True]
    assert len(kept) == 2 and kept.held() <= 2 * one
    # over the cap, what pages make again goes before a listing does
    walked = [ask(kept, trees["a"], "--page-size", "1").walked, ask(kept, trees["c"]).walked]
    assert walked == [False, False] and len(kept) == 2 and kept.held() <= 2 * one
    # another filter set is another listing of the same tree
    assert ask(kept, trees["b"], "--any-file").walked


def test_what_a_listing_holds_counts(trees):
    kept = KeptListings()
    ask(kept, trees["a"])
    one = kept.held()
    ask(kept, trees["a"], "--page-size", "1")  # a cut into 4 pages of one entry
    assert kept.held() == one + 4
    ask(kept, trees["a"], "--depth", "1", "--dirs")  # its 4 entries, and its page
    assert kept.held() == one + 4 + 4 + 1
    ask(kept, trees["a"], "--max-chars", "10")  # each entry told apart, 4 pages
    assert kept.held() == one + 4 + 4 + 1 + 4 + 4
    # what the filters left out is held too: entries walked, none listed
    empty = KeptListings()
    ask(empty, trees["a"], "--include", "none")
    assert empty.held() >= one


def test_a_listing_over_the_cap_is_served_not_kept(trees):
    kept = KeptListings(max_entries=3)
    answers = [ask(kept, trees["a"]) for _ in range(2)]
    assert [a.walked for a in answers] == [True, True]
    assert answers[1].page.text == answers[0].page.text != ""
    assert len(kept) == 0 and kept.held() == 0


def test_a_directory_that_cannot_be_watched_is_read_every_time(trees, monkeypatch):
    from chat.ask_codebase.tools import directory_watch

    if directory_watch._LIBC is None:
        pytest.skip("no inotify here")
    init, add = directory_watch._LIBC
    blind = os.fsencode(trees["a"] / "d2")
    monkeypatch.setattr(directory_watch, "_LIBC",
                        (init, lambda fd, path, mask: -1 if path == blind else add(fd, path, mask)))
    kept = KeptListings()
    first = ask(kept, trees["a"])
    (trees["a"] / "d2" / "new.py").write_text("")  # no event: only its times tell
    time.sleep(2.5 * CLOCK_LAG_NS / 1e9)
    second = ask(kept, trees["a"])
    assert second.walked and second.why == str(trees["a"] / "d2")
    assert "`new.py`" in second.page.text and "`new.py`" not in first.page.text
    assert not ask(kept, trees["a"]).walked
