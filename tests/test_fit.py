"""The fitted overview (listing.fit) on generated trees: it fits the budget as the paging
measures it, shows ROOT's level whole, accounts for every entry, and could not open
one more directory or show one more file per directory."""

import pytest

from chat.ask_codebase.tools.listing.fit import budget_of, fit
from chat.ask_codebase.tools.listing.pages import (DIR, FILE, SUBMODULE, Entry, over_budget,
                                                   render)


def listing(paths, *, dirs=False, kinds=None):
    """Entries of the files at paths, in listing order; with dirs, every directory is an
    entry too (as --any-file lists them)."""
    kinds = kinds or {}
    entries = {p: Entry(p, kinds.get(p, FILE)) for p in paths}
    if dirs:
        for p in paths:
            parts = p.split("/")
            for i in range(1, len(parts)):
                d = "/".join(parts[:i])
                entries.setdefault(d, Entry(d, DIR))
    return [entries[p] for p in sorted(entries, key=str.lower)]


def balanced(width, levels, files, prefix=""):
    paths = [f"{prefix}f{i}.py" for i in range(files)]
    if levels:
        for i in range(width):
            paths += balanced(width, levels - 1, files, f"{prefix}d{i}/")
    return paths


def one_huge():
    return ["setup.py", "README.py"] + [f"src/m{i:04}.py" for i in range(3000)] + \
        [f"docs/conf{i}.py" for i in range(3)]


def very_deep():
    return ["/".join(f"level{i}" for i in range(300)) + "/leaf.py", "top.py"]


def uboot_shape():
    """Many top-level directories, one of them huge (board/VENDOR/BOARD/*.c)."""
    paths = ["Makefile", "Kconfig", "MAINTAINERS.py"]
    for top in ("api", "arch", "boot", "cmd", "common", "disk", "drivers", "dts", "env", "fs",
                "include", "lib", "net", "post", "scripts", "test", "tools", "doc", "dts"):
        for sub in range(6):
            paths += [f"{top}/s{sub}/x{k}.c" for k in range(7)]
        paths += [f"{top}/{top}{k}.c" for k in range(12)]
    for vendor in range(150):
        for board in range(4):
            paths += [f"board/vendor{vendor}/b{board}/f{k}.c" for k in range(5)]
    return sorted(set(paths))


TREES = {
    "balanced": (balanced(3, 4, 3), {}),
    "one huge directory": (one_huge(), {}),
    "very deep": (very_deep(), {}),
    "a single file": (["only.py"], {}),
    "u-boot's shape": (uboot_shape(), {}),
    "directories as entries": (balanced(4, 3, 2), {"dirs": True}),
    "submodules and files": (["a/b.py", "lib/sub", "lib/x.py", "z.py"],
                             {"kinds": {"lib/sub": SUBMODULE}}),
}


def top_dirs(entries):
    return {e.path.split("/")[0] for e in entries if "/" in e.path or not e.shown_as_line}


def accounted(fitted, entries):
    """Every entry of the listing, counted once: shown, below a closed directory, or
    folded away."""
    listed = {e.path for e in entries}
    records = list(fitted.items())
    return (sum(1 for e, _ in records if e.path in listed)
            + sum(e.below or 0 for e, _ in records) + sum(more or 0 for _, more in records))


def open_one(entries, shown, path):
    """shown with the closed directory at path opened: its own entry, its lines, and
    each directory in it closed."""
    prefix = path + "/"
    out = [e for e in shown if e.path != path]
    out += [e for e in entries if e.path == path]
    subs = set()
    for e in entries:
        if e.path.startswith(prefix):
            rest = e.path[len(prefix):]
            if "/" in rest or not e.shown_as_line:
                subs.add(prefix + rest.split("/")[0])
            else:
                out.append(e)
    for sub in subs:
        below = sum(1 for e in entries if e.path.startswith(sub + "/"))
        own = next((e for e in entries if e.path == sub), Entry(sub, DIR))
        out.append(own._replace(below=below or None))
    return sorted(out, key=lambda e: e.path.lower())


@pytest.mark.parametrize("name", TREES)
@pytest.mark.parametrize("budget", [{"max_chars": 300}, {"max_chars": 2000},
                                    {"max_tokens": 500}, {"max_tokens": 2000, "max_chars": 6000}])
def test_fits_shows_the_top_and_counts_everything(name, budget):
    paths, how = TREES[name]
    entries = listing(paths, **how)
    reserve = "\nFitted: a summary line of about this length, said after the overview.\n"
    fitted = fit(entries, budget_of(reserve=reserve, **budget))
    text = fitted.text
    assert text == render(fitted.entries, fitted.cap)
    if not fitted.over:
        assert not over_budget(text + reserve, **budget), (len(text), budget)
    # ROOT's level: every directory in ROOT has a header of its own or below it
    headers = {line[1:-2] for line in text.splitlines() if line.startswith("`")}
    for top in top_dirs(entries):
        assert any(h == top or h.startswith(top + "/") for h in headers), top
    assert accounted(fitted, entries) == len(entries)
    assert fitted.depth >= 1 and fitted.opened[0] == "."
    assert all(n > 0 for n in fitted.folded.values())


@pytest.mark.parametrize("name", ["balanced", "one huge directory", "u-boot's shape",
                                  "directories as entries"])
@pytest.mark.parametrize("max_chars", [400, 1500, 5000])
def test_nothing_more_would_fit(name, max_chars):
    """One more file per directory, or one closed directory opened (one file each),
    is over the budget."""
    paths, how = TREES[name]
    entries = listing(paths, **how)
    fitted = fit(entries, budget_of(max_chars=max_chars))
    if fitted.cap is not None:
        assert len(render(fitted.entries, fitted.cap + 1)) > max_chars
    closed = [e.path for e in fitted.entries if e.below is not None]
    assert set(closed) == set(fitted.closed)
    for path in closed:
        assert (path.rpartition("/")[0] or ".") in fitted.opened
        assert len(render(open_one(entries, fitted.entries, path), 1)) > max_chars, path


def test_a_level_is_opened_before_the_next():
    entries = listing(balanced(3, 3, 1))
    for max_chars in range(200, 3000, 150):
        fitted = fit(entries, budget_of(max_chars=max_chars))
        levels = [p.count("/") + 1 for p in fitted.opened if p != "."]
        closed_levels = [p.count("/") + 1 for p in fitted.closed]
        if closed_levels and levels:
            # nothing opened two levels past a directory left closed
            assert max(levels) <= min(closed_levels) + 1


def test_the_whole_tree_fits_unfolded():
    entries = listing(balanced(2, 2, 2))
    fitted = fit(entries, budget_of(max_chars=100_000))
    assert fitted.cap is None and not fitted.closed and not fitted.folded
    assert fitted.text == render(entries)
    assert fitted.depth == 3


def test_one_huge_directory_is_folded_not_closed():
    fitted = fit(listing(one_huge()), budget_of(max_chars=2000))
    assert "src" in fitted.opened and fitted.folded["src"] == 3000 - fitted.cap
    assert fitted.cap > 10


def test_root_over_the_budget_is_shown_and_said():
    entries = listing([f"d{i}/x.py" for i in range(50)])
    fitted = fit(entries, budget_of(max_chars=100))
    assert fitted.over and fitted.opened == ["."]
    assert fitted.text.count("entries below") + fitted.text.count("entry below") == 50


def test_empty_listing():
    fitted = fit([], budget_of(max_tokens=10))
    assert fitted.text == "" and fitted.entries == [] and not fitted.over


def test_a_tokenizer_counts_the_text_as_written():
    # not additive: each text costs its lines plus one, so the sums are short of it
    def count(text):
        return len(text) // 3 + 1

    entries = listing(uboot_shape())
    budget = budget_of(max_tokens=700, count_tokens=count)
    fitted = fit(entries, budget)
    assert count(fitted.text) <= 700 - count("")


@pytest.mark.parametrize("bad, message", [
    ({}, "needs max_chars or max_tokens"),
    ({"max_chars": 0}, "max_chars must be 1 or more"),
    ({"max_tokens": -3}, "max_tokens must be 1 or more"),
])
def test_budget_errors(bad, message):
    with pytest.raises(ValueError, match=message):
        budget_of(**bad)


# --- the command line's --fit --------------------------------------------------------------

from chat.ask_codebase.tools import view_directory as vd  # noqa: E402


def make_tree(root, paths):
    for rel in paths:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("")
    return root


def page_of(*argv):
    options = vd.parse_options([str(a) for a in argv], raise_errors=True)
    return vd.make_listing(options).page(options)


@pytest.mark.parametrize("argv, message", [
    (["--fit"], "--fit needs --max-tokens or --max-chars"),
    (["--fit", "--max-tokens", "99", "--page", "2"], "not with --page"),
    (["--fit", "--max-chars", "99", "--page-size", "3", "--dirs"],
     "not with --page-size or --dirs"),
    (["--fit", "--max-chars", "99", "--depth", "2", "--collapse", "1"],
     "not with --depth or --collapse"),
])
def test_fit_usage_errors(tmp_path, argv, message):
    with pytest.raises(vd.UsageError, match=message):
        vd.parse_options([str(tmp_path), *argv], raise_errors=True)
    done = vd_run(tmp_path, *argv)
    assert done.returncode == 2 and message in done.stderr


def vd_run(*argv):
    import subprocess
    import sys

    return subprocess.run([sys.executable, "-m", "chat.ask_codebase.tools.view_directory",
                           *map(str, argv)], capture_output=True, text=True, timeout=60)


def test_fit_page_text_and_json(tmp_path):
    root = make_tree(tmp_path / "t", uboot_shape())
    for fmt_budget in (["--max-chars", "3000"], ["--max-tokens", "900"]):
        page = page_of(root, "--ignored", "--name", "Kconfig", "--fit", *fmt_budget)
        assert page.status == 0
        assert not over_budget(page.text, **{fmt_budget[0][2:].replace("-", "_"):
                                             int(fmt_budget[1])})
        body, _, line = page.text.rstrip("\n").rpartition("\n")
        for top in top_dirs(listing(uboot_shape())):
            assert f"\n`{top}" in body, top
        record = page.json
        assert record["fit"] is True and record["total"] == len(uboot_shape())
        assert record["summary"] == line
        assert line.startswith(f"Fitted: {record['shown']} of {record['total']} entries")
        assert f"opened down to depth {record['depth']}" in line
        # the part to open next is the largest closed directory, named as a ROOT
        assert f"view-directory '{root}/board' --fit {fmt_budget[0]} {fmt_budget[1]}" in line
        closed = [i for i in record["items"] if "below" in i]
        folded = [i for i in record["items"] if "more" in i]
        assert len(closed) == record["closed"] and len(folded) == record["folded"]
        assert {"path": "board", "dir": True, "below": 3000} in closed
        # every entry shown, below a closed directory or folded away (the directories
        # are not entries of this listing, but the headers of their files)
        assert (sum(1 for i in record["items"] if "more" not in i and "below" not in i)
                + sum(i.get("below", 0) + i.get("more", 0) for i in record["items"])
                == record["total"])


def test_fit_of_a_small_tree_is_the_whole_listing(tmp_path):
    root = make_tree(tmp_path / "t", ["a.py", "src/b.py", "src/deep/c.py"])
    fitted = page_of(root, "--ignored", "--fit", "--max-tokens", "4000")
    whole = page_of(root, "--ignored")
    assert fitted.text.rpartition("\n\n")[0] == whole.text.rpartition("\n\n")[0]
    assert "Fitted: 3 of 3 entries shown in one answer, the tree opened down to depth 3." \
        in fitted.text
    assert "To open one part" not in fitted.text
