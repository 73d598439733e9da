"""The command line's own walk and one-pass filter against the viewer's walk through
the criteria: the same entries in the same order, the same counts, the same pages."""

import os
import pathlib
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from chat.ask_codebase.tools import listing_filters, listing_walk
from chat.ask_codebase.tools import view_directory as vd
from chat.ask_codebase.tools.git_path_util import _files_and_ancestors, _list_files, filter_of_files
from chat.ask_codebase.tools.listing_filters import (FilterCounts, build_criteria, filter_walked,
                                                     listed_name_flags, source_code_flags)
from chat.ask_codebase.tools.listing.request import FilterSpec
from chat.util.misc import is_source_code

from chat.ask_codebase.tools.listing import pages as listing_pages
from chat.ask_codebase.tools.listing.pages import entry_of, walked_entries

from conftest import needs_git, pathlib_generic, run_unprivileged
from test_cli import MODULE, git_env

pytestmark = needs_git
walks_alone = pytest.mark.skipif(
    sys.version_info[:2] != (3, 11),
    reason="compared with 3.11's rglob, which the command line's walk is on 3.11 only "
           "(later versions' rglob walks otherwise; the golden outputs hold the walk there)")


def _git(cwd, env, *args):
    subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@e",
                    "-c", "protocol.file.allow=always", *args], cwd=cwd, env=env, check=True,
                   capture_output=True)


@pytest.fixture(scope="module")
def every_kind(tmp_path_factory):
    """A work tree with an entry of every kind the filters tell apart."""
    base = tmp_path_factory.mktemp("own-walk")
    env = git_env(base)
    inner, root = base / "inner", base / "repo"
    for made in (inner, root):
        made.mkdir()
        _git(made, env, "init", "-q")
    (inner / "lib.py").write_text("")
    _git(inner, env, "add", ".")
    _git(inner, env, "commit", "-qm", "i")
    files = [
        "main.py", "README.md", "Makefile", "LICENSE", "a/x.py", "A/x.py", "a/Y.c", "A/y.C",
        "src/deep/er/still/leaf.rs", "src/notes.txt", "src/.env", ".hidden/in.py",
        ".hidden/sub/x.txt", "build/out.py", "build/log.txt", "ignored.log", "keep.log.py",
        "dir.py/inside.py", ".cfg.d/x.py", "\u03a3igma/\u03a3.py", "caf\u00e9.py", "Caf\u00c9.py",
        "t\tab.py", "x.tar.gz", ".bashrc", "gitfile/.git", "gitfile/in.py", "swapped",
    ]
    for rel in files:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("")
    (root / "empty").mkdir()
    (root / "empty.py").mkdir()
    (root / ".gitignore").write_text("build/\n*.log\n")
    os.symlink("main.py", root / "alias.py")
    os.symlink("missing.py", root / "gone.py")
    os.symlink("src", root / "src_link")
    os.symlink("src", root / "src_link.py")
    os.symlink("loop", root / "loop")
    os.symlink("l2.py", root / "l1.py")  # loops named as source code
    os.symlink("l1.py", root / "l2.py")
    os.symlink("self.py", root / "self.py")
    os.symlink("../inner", root / "inner_link")  # a link to a directory holding .git
    _git(root, env, "submodule", "add", "-q", str(inner), "vendor/inner")
    _git(root, env, "add", ".")
    # a submodule as a clone leaves one it did not initialise: the index's entry and an
    # empty directory; beside it a tracked file become an empty directory, no submodule
    head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=inner, env=env, check=True,
                          capture_output=True, text=True).stdout.strip()
    _git(root, env, "update-index", "--add", "--cacheinfo", f"160000,{head},vendor/uninit")
    (root / "vendor" / "uninit").mkdir()
    (root / "swapped").unlink()
    (root / "swapped").mkdir()
    return root


def _reference_entries(root):
    with pathlib_generic():
        return [str(p.relative_to(root)) for p in Path(root).rglob("*")]


@walks_alone
def test_the_walk_is_rglobs(every_kind):
    walked = listing_walk.walk(str(every_kind))
    assert walked.entries == _reference_entries(every_kind)
    assert walked.dirs == {rel for rel in walked.entries if os.path.isdir(every_kind / rel)}
    assert {"", "src", "vendor/inner", ".git"} <= walked.scanned.keys() and walked.scanned["empty"] == 0
    assert "src_link" not in walked.scanned and "loop" not in walked.dirs  # links are not entered
    assert walked.holding_git == {"", "gitfile", "vendor/inner"}


def _odd_kinds(base):
    """What every_kind lacks: a fifo, a socket, links to them, a link whose target is too
    long to look up, one through a file, and one into a directory of links."""
    root = base / "odd"
    root.mkdir()
    (root / "file.py").write_text("")
    os.mkfifo(root / "fifo")
    import socket

    with socket.socket(socket.AF_UNIX) as sock:
        here = os.getcwd()
        os.chdir(root)  # a socket's path is short
        try:
            sock.bind("sock")
        finally:
            os.chdir(here)
    for name, target in (("to_fifo", "fifo"), ("to_sock", "sock"), ("long", "x" * 300),
                         ("through_file", "file.py/x"), ("dangling", "nowhere/at/all"),
                         ("abs", str(root / "file.py")), ("raw\udcff", "t\udcfe"),
                         ("links/inner", "../file.py"), ("links/up", "..")):
        (root / name).parent.mkdir(exist_ok=True)
        os.symlink(target, root / name)
    return root


@pytest.mark.parametrize("walk", [listing_walk.walk, listing_walk.python_walk])
def test_the_walk_tells_each_entry_as_the_pages_tell_it(every_kind, tmp_path, walk, monkeypatch):
    odd = _odd_kinds(tmp_path)
    for root in (every_kind, odd):
        walked = walk(str(root))
        assert walked.kinds == listing_walk.python_walk(str(root)).kinds
        assert all(code != "?" for code, _, _ in walked.kinds.values())  # all told
        texts = [f"{root}/{rel}" for rel in walked.entries]
        submodules = {"vendor/inner"}
        want = [entry_of(root, Path(text), None, submodules) for text in texts]
        told = []  # what the pages look at themselves
        monkeypatch.setattr(listing_pages, "_told", lambda *args: told.append(args))
        got = walked_entries(root, texts, len(str(root)) + 1, {}, walked.dirs, walked.kinds,
                             submodules)
        monkeypatch.undo()
        assert got == want and not told
    kinds = {entry.path: entry.kind for entry in got}
    assert kinds["fifo"] == kinds["sock"] == "other" and kinds["long"] == "link"
    assert {e.path: e.broken_reason for e in got if e.kind == "link"} == {
        "to_fifo": None, "to_sock": None, "long": "File name too long", "through_file": None,
        "dangling": None, "raw\udcff": None}


def test_what_the_walk_cannot_tell_the_pages_look_at(tmp_path):
    (tmp_path / "a.py").write_text("")
    os.symlink("a.py", tmp_path / "b.py")
    texts = [f"{tmp_path}/a.py", f"{tmp_path}/b.py", f"{tmp_path}/gone.py"]
    untold = {rel: ("?", None, None) for rel in ("a.py", "b.py", "gone.py")}
    got = walked_entries(tmp_path, texts, len(str(tmp_path)) + 1, {}, set(), untold, set())
    assert got == [entry_of(tmp_path, Path(text)) for text in texts]
    assert [e.kind for e in got] == ["file", "file", "other"] and got[1].target == "a.py"


def _list_only_scenario(base):
    """A directory that may be read but not entered, walked by both walks and paged."""
    root = os.path.join(base, "r")
    for rel in ("a.py", "listonly/f.py", "listonly/g.py"):
        os.makedirs(os.path.dirname(os.path.join(root, rel)), exist_ok=True)
        open(os.path.join(root, rel), "w").close()
    os.symlink("f.py", os.path.join(root, "listonly", "l.py"))
    os.chmod(os.path.join(root, "listonly"), 0o444)
    options = vd.parse_options([root, "--max-tokens", "1000"], raise_errors=True)
    page = vd.Listing(options, walk_alone=True).page(options)
    return {"kinds": [listing_walk.walk(root).kinds, listing_walk.python_walk(root).kinds],
            "text": page.text}


def test_entries_of_a_directory_not_to_enter_are_told_by_the_pages(tmp_path):
    report = run_unprivileged(_list_only_scenario, tmp_path)
    untold = ["?", None, None]
    expected = {"listonly/f.py": untold, "listonly/g.py": untold, "listonly/l.py": untold}
    assert report["kinds"] == [expected, expected]
    assert ("\n`listonly`:\n- `f.py` (cannot be read)\n- `g.py` (cannot be read)\n"
            "- `l.py` (cannot be read)\n") in report["text"]


@walks_alone
@pytest.mark.parametrize("root_text", [".", "repo", "repo/", "./repo", "ABS"])
def test_the_walk_names_entries_as_pathlib_names_them(every_kind, root_text, monkeypatch):
    monkeypatch.chdir(every_kind.parent if root_text != "." else every_kind)
    root = str(every_kind) if root_text == "ABS" else root_text
    walked = listing_walk.walk(str(Path(root)))
    assert walked.entries == _reference_entries(Path(root))


@walks_alone
def test_a_path_past_path_max_is_listed(tmp_path):
    # where rglob ends with the OSError of a scan past PATH_MAX, the command line's walk,
    # by descriptors, lists on; so does its page (each entry told from its directory's)
    made, fd = str(tmp_path), os.open(tmp_path, os.O_RDONLY)
    try:
        while len(made) < 4200:  # each made relative to its parent's descriptor
            os.mkdir("d" * 200, dir_fd=fd)
            below = os.open("d" * 200, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd, made = below, os.path.join(made, "d" * 200)
        os.close(os.open("x.py", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
        os.symlink("x.py", "l.py", dir_fd=fd)
    finally:
        os.close(fd)
    with pytest.raises(OSError):
        _reference_entries(tmp_path)
    walked = listing_walk.walk(str(tmp_path))
    assert walked == listing_walk.python_walk(str(tmp_path))
    assert {rel.rpartition("/")[2] for rel in walked.entries} == {"d" * 200, "x.py", "l.py"}
    options = vd.parse_options([str(tmp_path), "--format", "json"], raise_errors=True)
    page = vd.Listing(options, walk_alone=True).page(options)
    assert page.status == 0, page.stderr
    assert [(item["path"].rpartition("/")[2], item.get("link")) for item in page.json["items"]
            ] == [("l.py", "x.py"), ("x.py", None)]
    assert vd.Listing(options).error  # the viewer's walk is rglob's


def permission_scenario(base):
    """Directories that may not be read or entered, and a link whose kind cannot be
    told (rglob then goes into no later directory of its parent): walk and pages."""
    root = Path(base) / "tree"
    for rel in ("a.py", "locked/x.py", "listonly/f.py", "listonly/sub/g.py", "p/1/x.py",
                "p/2/y.py", "p/3/z.py", "hidden/s.py"):
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text("")
    os.symlink("../hidden/s.py", root / "p" / "blocked")
    os.chmod(root / "locked", 0)
    os.chmod(root / "listonly", 0o444)
    os.chmod(root / "hidden", 0o600)  # readable, not searchable: the link's target cannot be told
    walked = listing_walk.walk(str(root))
    report = {"own": [walked.entries, sorted(walked.dirs)], "ref": [_reference_entries(root)]}
    for switches in ([], ["--ignored"], ["--ignored", "--depth", "1", "--dirs", "--format", "json"]):
        options = vd.parse_options([str(root), *switches], raise_errors=True)
        pages = [vd.Listing(options, walk_alone=alone).page(options) for alone in (True, False)]
        report[" ".join(switches)] = [[p.stdout, p.stderr, p.status] for p in pages]
    return report


@walks_alone
def test_what_may_not_be_read_is_walked_as_rglob_walks_it(tmp_path):
    from conftest import run_unprivileged

    report = run_unprivileged(permission_scenario, tmp_path)
    assert "error" not in report, report.get("error")
    entries, dirs = report.pop("own")
    assert [entries] == report.pop("ref")
    assert "listonly/f.py" in entries and "locked/x.py" not in entries
    for switches, (own, reference) in report.items():
        assert own == reference, switches


def _state(counts, submodules):
    return (counts._dropped, counts._kept, counts._git_data, counts.parents, submodules,
            counts.groups(), counts.not_source_kinds().most_common())


@pytest.mark.parametrize("git_tells", [True, False])
def test_the_filter_counts_as_the_criteria_count(every_kind, git_tells):
    files = _list_files(str(every_kind)) if git_tells else None
    walked = listing_walk.walk(str(every_kind))
    counts, submodules = FilterCounts(), set()
    criteria = build_criteria(str(every_kind), counts=counts, submodules=submodules,
                              git_test=filter_of_files(files), git_files=files)
    reference = [rel for rel in walked.entries if criteria(Path(rel))]
    own_counts, own_submodules = FilterCounts(), set()
    kept = filter_walked(str(every_kind), walked, listed_name_flags(walked.entries),
                         None if files is None else _files_and_ancestors(files),
                         own_counts, own_submodules)
    assert kept == reference
    assert _state(own_counts, own_submodules) == _state(counts, submodules)
    leaf_dirs = sorted(rel for rel in counts.leaves() if rel in walked.dirs)
    assert sorted(own_counts.leaves_among(walked.dirs)) == leaf_dirs
    assert sorted(counts.leaves_among(walked.dirs)) == leaf_dirs and "src_link" in leaf_dirs
    assert {"vendor/inner", "inner_link"} <= submodules  # a link to a directory with .git too
    assert ("vendor/uninit" in submodules) is git_tells and "swapped" not in submodules
    assert "empty.py" not in kept and "dir.py/inside.py" in kept


# Switches of what to list other than the default: each test, each pair of tests that
# fail together, the name test widened and narrowed, patterns over every kind.
FILTER_SETS = [
    ["--hidden"], ["--ignored"], ["--any-file"], ["--all"], ["--source-only"], ["--ext", "txt"],
    ["--ext", "log", "--name", "LICENSE"], ["--include", "**/*.py"], ["--exclude", "src"],
    ["--hidden", "--ignored"], ["--hidden", "--any-file"], ["--ignored", "--any-file"],
    ["--all", "--include", "a/**", "--exclude", "*.c"],
    ["--hidden", "--source-only", "--ext", "env"], ["--name", ".bashrc", "--hidden"],
    ["--include", "vendor/**"], ["--ignored", "--include", "**/x*"],
    ["--ext", "gz", "--source-only", "--exclude", "**/deep/**"],
    ["--hidden", "--include", "**/.*", "--exclude", ".git"],
]


def _filtered(root, walked, options, files):
    """The one pass of a filter set over a walk, as the engine makes it."""
    plan = listing_filters.plan_of(options)
    accepted = None if files is None else _files_and_ancestors(files)
    prepared = listing_filters.prepare_filtered(str(root), walked, plan)
    prepared = listing_filters.gitlinks_filtered(str(root), walked, prepared, plan, accepted)
    counts, submodules = FilterCounts(), set()
    kept = listing_filters.finish_walked(prepared, accepted, counts, submodules, plan)
    return kept, counts, submodules


@walks_alone
@pytest.mark.parametrize("native", [True, False], ids=["native passes", "Python passes"])
@pytest.mark.parametrize("git_tells", [True, False])
def test_every_filter_set_counts_in_one_pass_as_the_criteria_count(every_kind, git_tells,
                                                                   native, monkeypatch):
    files = _list_files(str(every_kind)) if git_tells else None
    walked = listing_walk.walk(str(every_kind))
    if not native:
        monkeypatch.setattr(listing_filters, "_classify_natively", None)
        monkeypatch.setattr(listing_filters, "_group_natively", None)
    for switches in FILTER_SETS:
        options = FilterSpec.of(vd.parse_options([str(every_kind), *switches],
                                                 raise_errors=True))
        counts, submodules = FilterCounts(), set()
        criteria = listing_filters.criteria_of(options, counts=counts, submodules=submodules,
                                               git_test=filter_of_files(files), git_files=files)
        reference = [rel for rel in walked.entries if criteria(Path(rel))]
        kept, own_counts, own_submodules = _filtered(every_kind, walked, options, files)
        assert kept == reference, switches
        assert _state(own_counts, own_submodules) == _state(counts, submodules), switches
        leaf_dirs = sorted(rel for rel in counts.leaves() if rel in walked.dirs)
        assert sorted(own_counts.leaves_among(walked.dirs)) == leaf_dirs, switches


@walks_alone
@pytest.mark.parametrize("switches", FILTER_SETS, ids=" ".join)
def test_a_filtered_listing_walked_alone_is_the_viewers(every_kind, switches):
    options = vd.parse_options([str(every_kind), *switches, "--explain", "--format", "json"],
                               raise_errors=True)
    alone, reference = vd.Listing(options, walk_alone=True), vd.Listing(options)
    assert alone._viewer is None and reference._viewer is not None  # each walked its own way
    for page in (options, vd.parse_options([str(every_kind), "--depth", "1", "--dirs"])):
        assert alone.page(page).stdout == reference.page(page).stdout
    assert (alone.items, alone.deepest, alone.submodules, alone.unreadable, alone.warnings) == (
        reference.items, reference.deepest, reference.submodules, reference.unreadable,
        reference.warnings)
    assert alone.viewer.items == reference.viewer.items  # its viewer, made when asked for


def test_replaced_tests_of_misc_are_the_ones_a_filtered_walk_applies(every_kind, monkeypatch):
    from chat.util import misc

    options = vd.parse_options([str(every_kind), "--hidden", "--ext", "txt"], raise_errors=True)
    monkeypatch.setattr(misc, "is_source_code", lambda path: str(path).endswith(".c"))
    monkeypatch.setattr(listing_filters, "is_source_code", misc.is_source_code)
    assert listing_filters.plan_of(FilterSpec.of(options)) is None
    listing = vd.Listing(options, walk_alone=True)
    assert listing._viewer is None  # the same walk, its entries through build_criteria
    names = {item.rpartition("/")[2] for item in listing.items}
    assert "Y.c" in names and "notes.txt" in names and "main.py" not in names


SWITCHES = [
    [], ["--depth", "1", "--dirs"], ["--depth", "2", "--dirs", "--page-size", "3", "--page", "2"],
    ["--explain", "--format", "json"], ["--explain"], ["--max-chars", "200", "--page", "2"],
    ["--collapse", "1", "--depth", "3"], ["--page", "9", "--page-size", "50"],
    # not the default filters: the command line's walk, the viewer's for a Python caller
    ["--hidden"], ["--all", "--explain", "--include", "**/x*"],
]


def _run(args, cwd, env, own):
    command = ([sys.executable, "-m", MODULE] if own else
               [sys.executable, "-c", f"import sys; from {MODULE} import main; main(sys.argv[1:])"])
    done = subprocess.run([*command, *args], cwd=cwd, env=env, capture_output=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


@pytest.mark.parametrize("switches", SWITCHES, ids=" ".join)
def test_the_command_line_writes_what_the_viewers_walk_gives(every_kind, switches):
    env = git_env(every_kind.parent)
    for root, cwd in ((".", every_kind), ("repo/", every_kind.parent)):
        own = _run([root, *switches], cwd, env, own=True)
        assert own == _run([root, *switches], cwd, env, own=False)
    assert own[0] == (1 if "9" in switches else 0)


def test_without_git_the_listing_is_the_same(every_kind, tmp_path):
    # No git on PATH; bash only, for an interpreter started through a script
    # (the sanitizer build's).
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    bash = shutil.which("bash")
    if bash:
        (bin_dir / "bash").symlink_to(bash)
    env = git_env(every_kind.parent, PATH=str(bin_dir))
    env_python = {**env, "PATH": str(bin_dir)}
    own = _run([str(every_kind), "--explain"], tmp_path, env_python, own=True)
    assert own == _run([str(every_kind), "--explain"], tmp_path, env_python, own=False)
    assert b"git was not found on PATH" in own[2]


@walks_alone
def test_a_listing_walked_alone_is_the_viewers(every_kind):
    options = vd.parse_options([str(every_kind), "--depth", "2", "--dirs"], raise_errors=True)
    alone = vd.Listing(options, walk_alone=True)
    reference = vd.Listing(options)  # the viewer's walk
    assert alone._viewer is None  # it did walk alone
    assert alone.page(options).stdout == reference.page(options).stdout
    assert alone.items == reference.items and alone.deepest == reference.deepest
    # its viewer holds the items the viewer's own walk finds
    assert alone.viewer.items == reference.viewer.items
    assert alone.viewer.max_depth == reference.viewer.max_depth


def test_a_patched_pathlib_takes_the_viewers_walk(every_kind):
    options = vd.parse_options([str(every_kind)], raise_errors=True)
    with pathlib_generic():
        assert not listing_walk.applies()
        listing = vd.Listing(options, walk_alone=True)
    if sys.version_info[:2] == (3, 11):
        assert listing._viewer is not None and not listing._viewer_due
    else:  # 3.11's walk is the command line's there, whatever pathlib's is
        assert listing._viewer is None and listing._viewer_due
    assert listing_walk.applies() is (sys.version_info[:2] == (3, 11))
    assert pathlib.Path.rglob.__code__ is listing_walk._WALK_CODE[0]


@pytest.mark.parametrize("layout", [[".git/HEAD"], [".git/HEAD", "a.py"], [".gitx/a.py", ".git"],
                                    ["x/.git/y.py", "x/.git.py"], []])
def test_what_holds_entries_is_what_the_criteria_see(tmp_path, layout):
    for rel in layout:
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / rel).write_text("")
    walked = listing_walk.walk(str(tmp_path))
    counts, own = FilterCounts(), FilterCounts()
    criteria = build_criteria(str(tmp_path), counts=counts, submodules=set(),
                              git_test=filter_of_files(None))
    reference = [rel for rel in walked.entries if criteria(rel)]
    flags = listed_name_flags(walked.entries)
    assert filter_walked(str(tmp_path), walked, flags, None, own, set()) == reference
    assert _state(own, set()) == _state(counts, set())


def test_the_source_flags_are_is_source_codes(every_kind):
    names = [*listing_walk.walk(str(every_kind)).entries, "a/.b.py", "..py", "a.b/c", "x.PY",
             "Makefile", "a/Makefile.py", "a/.c", "a/b.c/", "\u0130.py", "a.tar.gz", ".py"]
    assert source_code_flags(names) == [is_source_code(name) for name in names]


@walks_alone
def test_the_command_line_walks_on_its_own_and_python_callers_through_the_viewer(every_kind):
    probe = (
        "import sys\n"
        "from chat.ask_codebase.tools import view_directory as vd\n"
        "vd._exit = lambda status: print('viewer imported:',\n"
        "    'chat.ask_codebase.tools.directory_viewer' in sys.modules, status)\n"
        "sys.argv[1:] = [sys.argv[1], '--page-size', '5']\n"
        "vd.main()\n"
    )
    done = subprocess.run([sys.executable, "-c", probe, str(every_kind)], capture_output=True,
                          text=True, env=git_env(every_kind.parent), timeout=60)
    assert done.stdout.endswith("viewer imported: False 0\n"), done.stderr
    options = vd.parse_options([str(every_kind)], raise_errors=True)
    assert vd.Listing(options)._viewer is not None


def test_junk_in_place_of_pathlib_or_os_declines(monkeypatch):
    class Raising:
        def __getattr__(self, name):
            raise RuntimeError(name)

    monkeypatch.setattr(listing_walk.os, "scandir", Raising())
    assert listing_walk.applies() is False
    monkeypatch.undo()
    monkeypatch.setattr(pathlib, "_WildcardSelector", Raising(), raising=False)  # 3.13 has none
    assert listing_walk.applies() is False
    monkeypatch.undo()
    monkeypatch.setitem(sys.modules, "pathlib", Raising())
    assert listing_walk.applies() is False


def test_a_submodule_not_initialised_is_listed_as_an_initialised_one(tmp_path):
    """git's index holds a submodule as one entry (mode 160000) whether or not it was
    initialised; one that was not is an empty directory, with no .git."""
    import json
    import subprocess
    import sys

    repo = tmp_path / "repo"
    for rel in ("a.py", "done/.git", "done/in.py"):
        (repo / rel).parent.mkdir(parents=True, exist_ok=True)
        (repo / rel).write_text("")
    (repo / "empty").mkdir()  # an empty directory git knows nothing of: not listed
    (repo / "vendor").mkdir()
    env = git_env(tmp_path)
    git = lambda *args: subprocess.run(["git", "-C", str(repo), *args], env=env, check=True,
                                       capture_output=True)
    git("init", "-q")
    git("add", "a.py")
    for rel in ("done", "vendor"):
        git("update-index", "--add", "--cacheinfo", f"160000,{'1' * 40},{rel}")
    runs = {}
    for how, argv in (("own walk", []), ("the viewer's walk", ["--name", "unused"])):
        for fmt in ("text", "json"):
            done = subprocess.run([sys.executable, "-m", "chat.ask_codebase.tools.view_directory",
                                   str(repo), *argv, "--format", fmt], env=env,
                                  capture_output=True, text=True, timeout=60)
            assert done.returncode == 0, done.stderr
            runs[how, fmt] = done.stdout
        assert "- `vendor` (git submodule, not walked)\n" in runs[how, "text"]
        assert "- `done` (git submodule, not walked)\n" in runs[how, "text"]
        items = json.loads(runs[how, "json"])["items"]
        assert [i["path"] for i in items] == ["a.py", "done", "vendor"], how
        assert items[2] == items[1] | {"path": "vendor"} == {"path": "vendor", "dir": True,
                                                             "submodule": True}
    assert runs["own walk", "json"] == runs["the viewer's walk", "json"]
