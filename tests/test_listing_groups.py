"""The command line's steps after git answers, done natively (`_listing_scan.group`,
`_listing_scan.files_and_ancestors`), against their Python references
(`listing_filters.group_entries`, `git_path_util._files_and_ancestors`)."""

import pytest

from chat.ask_codebase.tools import _listing_scan, listing_filters
from chat.ask_codebase.tools.git_path_util import _files_and_ancestors
from chat.ask_codebase.tools.listing_filters import _TABLE, group_entries

FILE_LISTS = {
    "none": [],
    "one": ["a.py"],
    "siblings and cousins": ["a/b/c.py", "a/b/d.py", "a/e.py", "f/g/h.py", "a/b/x/y.py"],
    "unsorted": ["z/1", "a/2", "z/3", "a/b/4", "z/y/5"],
    "odd slashes": ["/a", "a//b", "a/", "//", "x/y/"],
    "a file named as a directory above another": ["x/y", "x", "x/y/z"],
    "twice": ["d/e", "d/e", "d/f"],
    "not ASCII": ["\u03a3/\u00e9.py", "\u03a3/b", "caf\u00e9/\U0001f600/x"],
    "undecodable": ["bad\udcff/q\udc80.py", "bad\udcff/r"],
}


@pytest.mark.parametrize("files", FILE_LISTS)
def test_files_and_ancestors_are_the_python_ones(files):
    found = _listing_scan.files_and_ancestors(list(FILE_LISTS[files]))
    assert type(found) is set and found == _files_and_ancestors(list(FILE_LISTS[files]))


@pytest.mark.parametrize("files", [("a",), ["a", b"b"], ["a", None]])
def test_files_and_ancestors_take_a_list_of_str(files):
    with pytest.raises(TypeError):
        _listing_scan.files_and_ancestors(files)


ENTRIES = ["a", "b/c", ".h", "d", "d/e.py", "x", ".git", "s", "y.py", "z"]
CODES = bytes([7, 6, 0, 4, 6, 5, 255, 2, 6, 1])


@pytest.mark.parametrize("accepted", [None, frozenset(), frozenset(ENTRIES), {"a", "d", "s", "y.py"}],
                         ids=["git could not tell", "nothing", "everything", "some"])
def test_group_is_group_entries(accepted):
    outputs = 2 + len(listing_filters._GROUPS)
    native = _listing_scan.group(list(ENTRIES), CODES, accepted, _TABLE, outputs)
    assert native == tuple(group_entries(list(ENTRIES), CODES, accepted, _TABLE, outputs))


BAD = {
    "a code per entry": (ENTRIES[:3], CODES, None, _TABLE, 9),
    "a code past the table": (["a"], bytes([9]), None, _TABLE, 9),
    "an output past the outputs": (["a"], bytes([0]), None, (5, -1, -1, -1), 2),
    "a table not of fours": (["a"], bytes([0]), None, (0, -1, -1), 2),
}


@pytest.mark.parametrize("case", BAD)
def test_group_refuses_what_does_not_fit(case):
    for group in (_listing_scan.group, group_entries):
        with pytest.raises(ValueError):
            group(*BAD[case])


@pytest.mark.parametrize("args", [(), (("a",), b"\0", None, (0, -1, -1, -1), 1),
                                  (["a"], "x", None, (0, -1, -1, -1), 1),
                                  (["a"], b"\0", ["a"], (0, -1, -1, -1), 1),
                                  (["a"], b"\0", None, [0, -1, -1, -1], 1),
                                  (["a"], b"\0", None, ("0", -1, -1, -1), 1)])
def test_group_takes_its_types(args):
    with pytest.raises(TypeError):
        _listing_scan.group(*args)


def test_an_entry_that_changes_the_list_as_it_is_looked_up_is_no_crash():
    entries = []

    class Shrinking(str):
        def __hash__(self):
            entries.clear()
            return str.__hash__(self)

    entries.extend([Shrinking("a"), "b", "c"])
    lists, firsts = _listing_scan.group(entries, bytes([6, 6, 6]), {"a"}, _TABLE, 9)
    assert lists[0] == ["a"] and firsts[0] == 0 and entries == []


NAMES = ["a.py", "A.PY", "Makefile", "x/Makefile", "x/Makefile.py", ".h.py", "x/.h.py", "..py",
         "a.b/c", "a.b/c.c", "x.\u0178", "x.\u0130", "\u0130.py", "x." + "p" * 70, "p" * 70 + ".py",
         ".git", ".git/HEAD", ".gitx", ".gitx/a.py", "x/.git", "x/.git/y.py", "dir.py", "sub",
         "sub/in.py", "link", "tar.gz", "y/.", "z/", "t\tab.c", "bad\udcff.py", "q.PY/r",
         # documentation and configuration: by prefix, extension (edge cases too) and name
         "README", "x/NEWS", ".h/AUTHORS", "NOTICE.d", "NOTICE.d/x.bin", "a.yml", "x/.md",
         "x/a..md", "Procfile", "x/Dockerfile.in", "COPYING\udcff"]


@pytest.mark.parametrize("native", [True, False], ids=["native pass", "Python pass"])
def test_the_native_pass_prepares_as_the_python_one(tmp_path, native, monkeypatch):
    from chat.ask_codebase.tools.listing_filters import listed_name_flags, prepare_walked
    from chat.ask_codebase.tools.listing_walk import Walked

    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / ".git").write_text("")
    (tmp_path / "link").mkdir()
    (tmp_path / "link" / ".git").mkdir()
    walked = Walked(list(NAMES), {"dir.py", "sub", "link", "a.b", "x", "q.PY", "NOTICE.d"},
                    {"": 9, "sub": 2, "dir.py": 0, "a.b": 2, "x": 3, "q.PY": 1, "NOTICE.d": 1},
                    {"", "sub", "x"})
    if not native:
        monkeypatch.setattr(listing_filters, "_classify_natively", None)
    reference = prepare_walked(str(tmp_path), walked, listed_name_flags(walked.entries))
    assert prepare_walked(str(tmp_path), walked) == reference
    assert reference.submodules == ["sub", "link"] and "sub" in reference.candidates


def test_a_source_test_that_changes_the_entries_is_no_crash():
    from chat.util import misc

    entries = ["a/.py", "b.py", "c.py"]  # ".py" after "/": is_source_code asks the helper

    def shrinking(rel):
        entries.clear()
        return True

    codes, git_data, maybe, candidates = _listing_scan.classify(
        entries, set(), {}, set(), misc.SOURCE_CODE_EXTENSIONS, misc.BUILD_FILE_NAMES, shrinking)
    assert (bytes(codes), candidates) == (bytes([0]), [])


@pytest.mark.parametrize("switches", [
    {"hidden": True}, {"hidden": True, "ignored": True, "any_file": True}, {"ignored": True},
    {"ext": (".txt", ".Y"), "name": ("NOTICE.d", "tar.gz")}, {"source_only": True, "hidden": True},
    {"include": ("x/**",), "exclude": ("**/.git",)}], ids=repr)
def test_the_native_pass_prepares_any_filter_set_as_the_python_one(tmp_path, switches,
                                                                    monkeypatch):
    from chat.ask_codebase.tools.listing.request import FilterSpec
    from chat.ask_codebase.tools.listing_filters import plan_of, prepare_filtered
    from chat.ask_codebase.tools.listing_walk import Walked

    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / ".git").write_text("")
    (tmp_path / "x").mkdir()
    (tmp_path / "x" / ".git").mkdir()  # a hidden directory's submodule, where hidden ones pass
    walked = Walked(list(NAMES), {"dir.py", "sub", "link", "a.b", "x", "q.PY", "NOTICE.d", ".git",
                                  ".gitx", "x/.git", ".h"},
                    {"": 9, "sub": 2, "dir.py": 0, "a.b": 2, "x": 3, "q.PY": 1, "NOTICE.d": 1,
                     ".git": 1, ".gitx": 1, "x/.git": 1, ".h": 1},
                    {"", "sub", "x"})
    plan = plan_of(FilterSpec(root=str(tmp_path), **switches))
    native = prepare_filtered(str(tmp_path), walked, plan)
    monkeypatch.setattr(listing_filters, "_classify_natively", None)
    monkeypatch.setattr(listing_filters, "_group_natively", None)
    assert prepare_filtered(str(tmp_path), walked, plan) == native
    assert (native.git_data == 0) is bool(switches.get("hidden") and switches.get("ignored"))


@pytest.mark.parametrize("flags, error", [(4, ValueError), (-1, ValueError), ("1", TypeError),
                                          (1.0, TypeError)])
def test_classify_takes_its_two_flags_only(flags, error):
    from chat.util import misc

    with pytest.raises(error):
        _listing_scan.classify(["a.py"], set(), {}, set(), misc.SOURCE_CODE_EXTENSIONS,
                               misc.BUILD_FILE_NAMES, misc._is_source_code_any, flags)


def test_the_default_filters_table_is_the_table_of_their_switches():
    # the general table, made for the default switches, sends each code where the
    # default pass's own table does
    from chat.ask_codebase.tools.listing_filters import _GROUPS, FILTER_GROUPS, _filter_table

    def named(table, groups):
        return [out if out < 2 else groups[out - 2] for out in table]

    general = _filter_table(False, True, True, False)[:len(_TABLE)]
    assert named(general, FILTER_GROUPS) == named(_TABLE, _GROUPS)
