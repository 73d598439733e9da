"""The kept listings' bound: least recently used first out, a cap on the entries held;
the freshness record taken in the walk's own pass."""

import os
import time

import pytest

from chat.ask_codebase.tools.kept_listings import (CLOCK_LAG_NS, KeptListings, Listing,
                                                   ListingError, Roots, parse_options,
                                                   snapshot_of_walk, take_snapshot)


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
    # what the filters left out is held too: entries walked, none listed (and no word
    # from the walk on the kinds of the 4 directories that hold the listed files)
    empty = KeptListings()
    ask(empty, trees["a"], "--include", "none")
    assert empty.held() >= one - 4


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


def test_the_walks_own_record_is_the_snapshots(tmp_path):
    # the times the walk records as it reads each directory are those a pass of
    # their own reads: the same directories (hidden ones and .git left out), the
    # same .gitignore files, the same stamps
    root = tmp_path / "tree"
    for rel in ("a/b/c.py", "a/.gitignore", ".gitignore", ".hidden/d/e.py", ".git/objects/x",
                "z/.gitignore/in.py", "empty/.keep"):
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("")
    os.symlink("a", root / "link")
    time.sleep(2.5 * CLOCK_LAG_NS / 1e9)
    options = parse_options(root, [])
    start_ns = time.time_ns() - CLOCK_LAG_NS
    reference = take_snapshot(root, options, start_ns, [], use_watch=False)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        listing = Listing(root, options, root_fd=fd, record=(-1, 0)).listing
    finally:
        os.close(fd)
    made = snapshot_of_walk(root, options, start_ns, [], listing, None)
    assert sorted(made.directories) == sorted(reference.directories)
    assert sorted(made.files) == sorted(reference.files)
    assert made.racy is reference.racy is False and made.changed() is None
    (root / "a" / "b" / "new.py").write_text("")
    assert made.changed() == str(root / "a" / "b")


def _served(tmp_path):
    """Two served roots; in the first, links within it, to the second, and out."""
    first, second, outside = tmp_path / "first", tmp_path / "second", tmp_path / "outside"
    for rel in ("first/a/b/x.py", "second/s/y.py", "outside/secret.py"):
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text("")
    os.symlink("a/b", first / "rel")            # relative, inside
    os.symlink(second / "s", first / "abs")      # absolute, to the other root
    os.symlink("../outside", first / "out")      # relative, out
    os.symlink(outside, first / "abs-out")       # absolute, out
    os.symlink("rel/../../a", first / "chain")   # through another link, and back up
    os.symlink("loop", first / "loop")
    return Roots([str(first), str(second)]), first, second


@pytest.mark.parametrize("requested, expected", [
    (".", "first"), ("a/b", "first/a/b"), ("a/./b/", "first/a/b"), ("a/b/..", "first/a"),
    ("rel", "first/a/b"), ("abs", "second/s"), ("chain", "first/a"), ("rel/..", "first/a"),
    ("ABS/first/a", "first/a"), ("ABS/second", "second"),
])
def test_a_path_is_resolved_from_the_roots_descriptor(tmp_path, requested, expected):
    roots, _, _ = _served(tmp_path)
    requested = requested.replace("ABS", str(tmp_path))
    real, fd = roots.open(requested)
    try:
        assert real == tmp_path / expected
        assert os.path.samestat(os.fstat(fd), os.stat(real))
    finally:
        os.close(fd)
        roots.close()


@pytest.mark.parametrize("requested, message", [
    ("..", "is outside the served roots"), ("a/../..", "is outside the served roots"),
    ("out", "is outside the served roots"), ("abs-out", "is outside the served roots"),
    ("ABS/outside", "is outside the served roots"), ("/", "is outside the served roots"),
    ("missing", "does not exist"), ("a/b/x.py", "is not a directory"),
    ("loop", "too many symbolic links"), ("a\0b", "holds a NUL character"),
])
def test_a_path_that_leads_out_or_nowhere_is_refused(tmp_path, requested, message):
    roots, _, _ = _served(tmp_path)
    requested = requested.replace("ABS", str(tmp_path))
    before = len(os.listdir("/proc/self/fd"))
    with pytest.raises(ListingError, match=message):
        roots.open(requested)
    roots.close()
    assert len(os.listdir("/proc/self/fd")) == before  # nothing left open


def test_a_recloned_root_is_opened_again(tmp_path):
    roots, first, _ = _served(tmp_path)
    real, fd = roots.open("a")
    os.close(fd)
    os.rename(first, tmp_path / "old")  # the clone replaced by a new one at the same path
    (first / "a" / "new").mkdir(parents=True)
    real, fd = roots.open("a")
    try:
        assert os.listdir(fd) == ["new"]
    finally:
        os.close(fd)
        roots.close()
