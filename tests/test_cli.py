import importlib.metadata
import json
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from chat.ask_codebase.tools.directory_viewer import ListViewer, mk_repo_file_criteria

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")

MODULE = "chat.ask_codebase.tools.view_directory"

FILES = {
    ".gitignore": "build/\n*.log\n",
    "Makefile": "",
    "README.md": "",
    "tool.py": "",
    "config.yml": "",
    "Kconfig": "",
    "run.log": "",  # ignored by .gitignore
    "secret.py": "",  # ignored by .git/info/exclude
    "docs/guide.md": "",
    "src/main.py": "",
    "src/util/io.py": "",
    "src/util/deep/x/leaf.c": "",
    "src/util/deep/x/board.DTS": "",
    "build/gen.py": "",  # ignored
    ".hidden/h.py": "",  # hidden
    "tests/test_a.py": "",  # left untracked
}
TRACKED = [".gitignore", "Makefile", "README.md", "tool.py", "config.yml", "Kconfig", "docs", "src"]

# What a plain run lists: hidden, ignored and non-source entries left out;
# directories only as headers.
FULL_LISTING = (
    "\n`.`:\n- `Makefile`\n- `tool.py`\n"
    "\n`src`:\n- `main.py`\n"
    "\n`src/util`:\n- `io.py`\n"
    "\n`src/util/deep/x`:\n- `leaf.c`\n"
    "\n`tests`:\n- `test_a.py`\n"
)
DEFAULT_ITEMS = "Makefile src/main.py src/util/deep/x/leaf.c src/util/io.py tests/test_a.py tool.py"
DEEPEST = 5  # src/util/deep/x/leaf.c
# The tables below are the module's listing (mk_repo_file_criteria's name test): the
# command line's by default lists documentation and configuration too.
SOURCE = "--source-only"


def write_tree(root):
    for rel, text in FILES.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    root = tmp_path_factory.mktemp("cli") / "repo"
    write_tree(root)
    env = git_env(root)
    run_git = lambda *a: subprocess.run(["git", "-C", str(root), *a], env=env, check=True,
                                        capture_output=True)
    run_git("init", "-q")
    (root / ".git" / "info" / "exclude").write_text("secret.py\n")
    run_git("add", *TRACKED)
    run_git("-c", "user.name=Test", "-c", "user.email=test@example.com",
            "commit", "-q", "-m", "init")
    return root


def git_env(root, **extra):
    env = dict(os.environ)
    env.update(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1",
               GIT_CEILING_DIRECTORIES=str(root.parent), **extra)
    return env


def run_cli(repo, *args, cwd=None, env=None, command=(sys.executable, "-m", MODULE)):
    return subprocess.run([*command, *args], cwd=cwd or repo, env=env or git_env(repo),
                          capture_output=True, text=True, timeout=60)


def split(stdout):
    """The listing above the summary line, and the summary line."""
    assert stdout.endswith("\n")
    listing, _, line = stdout[:-1].rpartition("\n")
    return listing, line


def body(stdout):
    return split(stdout)[0]


def summary(shown, total, page=1, pages=1, deepest=DEEPEST):
    return f"page {page} of {pages}, {shown} of {total} items, deepest level {deepest}\n"


def text_from_json(record):
    """Render a json page the way the text format does."""
    groups = {}
    for item in record["items"]:
        path = Path(item["path"])
        if item["dir"]:
            groups.setdefault(path, [])
        else:
            groups.setdefault(path.parent, []).append(f"- `{path.name}`\n")
        if "below" in item:
            n = item["below"]
            groups[path].append(f"- ({n} {'entry' if n == 1 else 'entries'} below)\n")
    return "".join(f"\n`{key}`:\n" + "".join(groups[key]) for key in sorted(groups))


def test_default_is_the_repository_criteria(repo):
    done = run_cli(repo, SOURCE)  # ROOT defaults to the current directory
    assert done.returncode == 0, done.stderr
    assert body(done.stdout) == FULL_LISTING
    assert body(done.stdout) == ListViewer(str(repo), mk_repo_file_criteria(str(repo))).visualize()
    assert done.stderr == summary(6, 6)  # no warning inside a work tree
    # an explicit ROOT, given from elsewhere, shows the same relative listing
    elsewhere = run_cli(repo, str(repo), SOURCE, cwd=repo.parent)
    assert (elsewhere.returncode, elsewhere.stdout, elsewhere.stderr) == (
        0, done.stdout, done.stderr)


def test_docs_and_configuration_are_listed_by_default(repo):
    """Beside source code: README*, .md, .yml and the like (Kconfig and .DTS are neither);
    --source-only is the module's own listing, in both faces' words."""
    done = run_cli(repo, str(repo), "--format", "json")
    listed = [item["path"] for item in json.loads(done.stdout)["items"]]
    assert listed == sorted(["config.yml", "docs/guide.md", "README.md", *DEFAULT_ITEMS.split()],
                            key=str.lower)
    assert body(run_cli(repo, str(repo), SOURCE).stdout) == FULL_LISTING
    names = run_cli(repo, "--source-names").stdout
    assert "names starting with: README LICENSE LICENCE COPYING CHANGELOG" in names
    assert ".adoc .cfg .conf .ini .json .markdown .md .org .rst .toml .txt .yml .yaml" \
        .replace(".yml .yaml", ".yaml .yml") in names
    assert "names (exact): Containerfile Dockerfile Justfile Procfile" in names


@pytest.mark.parametrize("name, listed", [
    ("README", True), ("README.rst", True), ("LICENSE-MIT", True), ("LICENCE", True),
    ("COPYING.LIB", True), ("CHANGELOG.md", True), ("CHANGES", True), ("NEWS", True),
    ("CONTRIBUTING", True), ("AUTHORS.txt", True), ("NOTICE", True), ("SECURITY.md", True),
    ("CODE_OF_CONDUCT", True), ("setup.cfg", True), ("app.CONF", True), ("x.json", True),
    ("a.ini", True), ("notes.org", True), ("guide.adoc", True), ("doc.markdown", True),
    ("Containerfile", True), ("Justfile", True), ("Procfile", True),
    ("readme", False), ("README/x.bin", False), (".md", False), ("x.lock", False),
    ("Kconfig", False), ("NEWSROOM.bin", True),
])
def test_the_documentation_names(name, listed):
    from chat.ask_codebase.tools.listing.filters import (is_doc_or_config, listed_name_flags,
                                                         source_code_flags)

    assert is_doc_or_config(name) is listed
    assert listed_name_flags([name]) == [listed or source_code_flags([name])[0]]


ANY_FILE_ITEMS = (
    "config.yml docs docs/guide.md Kconfig Makefile README.md src src/main.py src/util "
    "src/util/deep src/util/deep/x src/util/deep/x/board.DTS src/util/deep/x/leaf.c "
    "src/util/io.py tests tests/test_a.py tool.py"
)


# Each row: the switches and the items they list (within the depth limit, if any).
@pytest.mark.parametrize(
    "args, items",
    [
        ([], DEFAULT_ITEMS),
        (["--depth", "2"], "Makefile src/main.py tests/test_a.py tool.py"),
        (["--hidden"], ".hidden/h.py " + DEFAULT_ITEMS),
        (["--ignored"], DEFAULT_ITEMS + " build/gen.py secret.py"),
        (["--hidden", "--ignored"], DEFAULT_ITEMS + " .hidden/h.py build/gen.py secret.py"),
        (["--any-file"], ANY_FILE_ITEMS),
        (["--any-file", "--depth", "1"], "config.yml docs Kconfig Makefile README.md src tests tool.py"),
        (["--all", "--depth", "1"],
         ".git .gitignore .hidden build config.yml docs Kconfig Makefile README.md run.log "
         "secret.py src tests tool.py"),
        # extensions: with or without the dot, any case; whole names
        (["--ext", "yml", "--ext", ".dts"],
         "config.yml Makefile src/main.py src/util/deep/x/board.DTS src/util/deep/x/leaf.c "
         "src/util/io.py tests/test_a.py tool.py"),
        (["--name", "Kconfig"], "Kconfig " + DEFAULT_ITEMS),
        # globs: "*" stays in one component, "**" crosses, a directory covers its contents
        (["--include", "*.py"], "tool.py"),
        (["--include", "**/*.py"], "src/main.py src/util/io.py tests/test_a.py tool.py"),
        (["--include", "**/*.c"], "src/util/deep/x/leaf.c"),
        (["--include", "src/**/x/*"], "src/util/deep/x/leaf.c"),
        (["--include", "src"], "src/main.py src/util/deep/x/leaf.c src/util/io.py"),
        (["--include", "src/*.py", "--include", "tests"], "src/main.py tests/test_a.py"),
        # git's characters: a POSIX class, an escape
        (["--include", "**/[[:lower:]][[:lower:]].py"], "src/util/io.py"),
        (["--include", "\\src", "--exclude", "src/\\*"], "src/main.py src/util/deep/x/leaf.c "
         "src/util/io.py"),
        (["--exclude", "src/util"], "Makefile src/main.py tests/test_a.py tool.py"),
        (["--exclude", "**/x", "--exclude", "t*"], "Makefile src/main.py src/util/io.py"),
        # an exclude wins over an include
        (["--include", "src/**", "--exclude", "**/main.py"], "src/util/deep/x/leaf.c src/util/io.py"),
        (["--include", "src", "--exclude", "src"], ""),
        (["--any-file", "--include", "docs"], "docs docs/guide.md"),
        (["--all", "--include", "build", "--include", "*.log"], "build build/gen.py run.log"),
    ],
)
def test_switches_select_entries(repo, args, items):
    expected = items.split()
    done = run_cli(repo, str(repo), SOURCE, *args)
    assert done.returncode == 0, done.stderr
    depth = int(args[args.index("--depth") + 1]) if "--depth" in args else None
    wanted = set(expected)
    reference = ListViewer(str(repo), lambda rel: rel.as_posix() in wanted)
    assert body(done.stdout) == reference.visualize(depth=depth)
    assert done.stderr.startswith(f"page 1 of 1, {len(expected)} of {len(expected)} items")

    as_json = json.loads(run_cli(repo, str(repo), SOURCE, *args, "--format", "json").stdout)
    assert [item["path"] for item in as_json["items"]] == sorted(expected, key=str.lower)
    assert all(item["dir"] == (repo / item["path"]).is_dir() for item in as_json["items"])
    assert text_from_json(as_json) == body(done.stdout)


DIRS_DEPTH_1 = (
    "\n`.`:\n- `Makefile`\n- `tool.py`\n"
    "\n`src`:\n- (3 entries below)\n"
    "\n`tests`:\n- (1 entry below)\n"
)


@pytest.mark.parametrize(
    "args, stdout, stderr",
    [
        (["--depth", "1", "--dirs"], DIRS_DEPTH_1, summary(4, 4)),
        # a directory that is an entry itself gets the count under its own header
        (["--depth", "2", "--dirs", "--any-file"],
         "\n`.`:\n- `config.yml`\n- `Kconfig`\n- `Makefile`\n- `README.md`\n- `tool.py`\n"
         "\n`docs`:\n- `guide.md`\n"
         "\n`src`:\n- `main.py`\n"
         "\n`src/util`:\n- (5 entries below)\n"
         "\n`tests`:\n- `test_a.py`\n",
         summary(12, 12)),
        # the directories are entries of the page
        (["--depth", "1", "--dirs", "--page-size", "2", "--page", "2"],
         "\n`.`:\n- `tool.py`\n\n`tests`:\n- (1 entry below)\n", summary(2, 4, 2, 2)),
        # nothing listed below the limit: nothing to count
        (["--depth", "1", "--dirs", "--exclude", "src", "--exclude", "tests"],
         "\n`.`:\n- `Makefile`\n- `tool.py`\n", summary(2, 2, deepest=1)),
        # without a depth limit every directory with entries has its header already
        (["--dirs"], FULL_LISTING, summary(6, 6)),
    ],
)
def test_dirs_count_what_lies_below_the_limit(repo, args, stdout, stderr):
    done = run_cli(repo, str(repo), SOURCE, *args)
    assert (done.returncode, body(done.stdout), done.stderr) == (0, stdout, stderr)
    as_json = json.loads(run_cli(repo, str(repo), SOURCE, *args, "--format", "json").stdout)
    assert text_from_json(as_json) == stdout


def test_json_page(repo):
    done = run_cli(repo, str(repo), SOURCE, "--depth", "1", "--dirs", "--page-size", "2", "--page", "2",
                   "--format", "json")
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("\n") == 1  # one object on one line
    record = json.loads(done.stdout)
    assert {key: record[key] for key in ("root", "page", "pages", "depth", "total", "shown",
                                          "next_page", "deepest", "deeper", "items")} == {
        "root": str(repo), "page": 2, "pages": 2, "depth": 1, "total": 4, "shown": 2,
        "next_page": None, "deepest": 5, "deeper": 4,
        "items": [{"path": "tests", "dir": True, "below": 1}, {"path": "tool.py", "dir": False}],
    }
    assert record["summary"] == split(run_cli(repo, str(repo), SOURCE, "--depth", "1", "--dirs",
                                              "--page-size", "2", "--page", "2").stdout)[1]
    plain = json.loads(run_cli(repo, SOURCE, "--format", "json", "--page-size", "5").stdout)
    assert (plain["root"], plain["page"], plain["pages"], plain["depth"]) == (".", 1, 2, None)
    assert (plain["total"], plain["shown"], plain["next_page"], plain["deepest"]) == (6, 5, 2, 5)


@pytest.mark.parametrize(
    "args, stdout, shown, page, pages",
    [
        (["--page-size", "2"], "\n`.`:\n- `Makefile`\n\n`src`:\n- `main.py`\n", 2, 1, 3),
        # page 2 holds leaf.c before io.py; the headers are still sorted
        (["--page-size", "2", "--page", "2"],
         "\n`src/util`:\n- `io.py`\n\n`src/util/deep/x`:\n- `leaf.c`\n", 2, 2, 3),
        (["--page-size", "2", "--page", "3"],
         "\n`.`:\n- `tool.py`\n\n`tests`:\n- `test_a.py`\n", 2, 3, 3),
        (["--page-size", "6"], FULL_LISTING, 6, 1, 1),
        (["--page-size", "2", "--depth", "2", "--page", "2"],
         "\n`.`:\n- `tool.py`\n\n`tests`:\n- `test_a.py`\n", 2, 2, 2),
    ],
)
def test_paging(repo, args, stdout, shown, page, pages):
    done = run_cli(repo, str(repo), SOURCE, *args)
    assert done.returncode == 0, done.stderr
    assert body(done.stdout) == stdout
    total = 4 if "--depth" in args else 6
    assert done.stderr == summary(shown, total, page, pages)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--page-size", "2", "--page", "4"], "page 4 is past the last page, 3"),
        (["--page-size", "2", "--page", "3", "--depth", "2"], "page 3 is past the last page, 2"),
        # an empty listing has one, empty, page
        (["--include", "nothing", "--page-size", "1", "--page", "2"],
         "page 2 is past the last page, 1"),
    ],
)
def test_page_past_the_end_fails(repo, args, message):
    for fmt, stdout in (("text", ""), ("json", json.dumps({"error": message}) + "\n")):
        done = run_cli(repo, str(repo), SOURCE, *args, "--format", fmt)
        assert (done.returncode, done.stdout) == (1, stdout)
        assert done.stderr == f"view-directory: error: {message}\n"


def test_git_warnings(repo, tmp_path):
    # git hidden from PATH: the git test is skipped, ignored files are listed.
    # A shell stays reachable, for an interpreter started through a wrapper script.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for tool in ("bash", "sh"):
        if shutil.which(tool):
            (bin_dir / tool).symlink_to(shutil.which(tool))
    no_git = run_cli(repo, str(repo), SOURCE, "--include", "**/*.py",
                     env=git_env(repo, PATH=str(bin_dir)))
    assert no_git.returncode == 0, no_git.stderr
    assert no_git.stderr.startswith("view-directory: warning: git was not found on PATH; "
                                    "the git test is skipped")
    assert "`build`:\n- `gen.py`" in no_git.stdout and "- `secret.py`" in no_git.stdout

    plain = tmp_path / "plain"
    write_tree(plain)
    done = run_cli(plain, str(plain), SOURCE, env=git_env(plain))
    assert done.returncode == 0, done.stderr
    warning, counts = done.stderr.splitlines()
    assert warning.startswith(f"view-directory: warning: ROOT {str(plain)!r} is not inside a git work tree")
    assert warning.endswith("the git test is skipped, so files git would ignore are listed too")
    assert counts == "page 1 of 1, 8 of 8 items, deepest level 5"
    assert "- `secret.py`" in done.stdout

    # where git is not asked, nothing is said
    for args in (["--ignored"], ["--all"]):
        quiet = run_cli(plain, str(plain), *args, env=git_env(plain, PATH=str(bin_dir)))
        assert quiet.returncode == 0 and "warning" not in quiet.stderr


def test_names_outside_the_encoding_show_their_bytes_escaped(tmp_path):
    (tmp_path / os.fsdecode(b"caf\xe9.py")).touch()
    (tmp_path / os.fsdecode(b"a\\b\xff.py")).touch()
    env = git_env(tmp_path, PYTHONIOENCODING="utf-8:strict")
    done = run_cli(tmp_path, "--ignored", env=env)
    assert done.returncode == 0, done.stderr
    assert body(done.stdout) == "\n`.`:\n- `a\\\\b\\xff.py`\n- `caf\\xe9.py`\n"
    as_json = json.loads(run_cli(tmp_path, "--ignored", "--format", "json", env=env).stdout)
    assert as_json["items"] == [
        {"path": "a\\\\b\\xff.py", "dir": False, "path_bytes": b"a\\b\xff.py".hex()},
        {"path": "caf\\xe9.py", "dir": False, "path_bytes": b"caf\xe9.py".hex()}]


def test_console_script_runs_the_command_line(repo):
    try:
        dist = importlib.metadata.distribution("chat-directory-viewer")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the package is not installed (its files were copied in)")
    scripts = {ep.name: ep.value for ep in dist.entry_points if ep.group == "console_scripts"}
    assert scripts == {"view-directory": f"{MODULE}:main",
                       "view-directory-mcp": f"{MODULE}_mcp:main"}
    script = Path(sysconfig.get_path("scripts")) / "view-directory"
    assert script.is_file()
    done = run_cli(repo, SOURCE, "--depth", "1", "--dirs", command=[str(script)])
    assert (done.returncode, body(done.stdout), done.stderr) == (0, DIRS_DEPTH_1, summary(4, 4))
    usage = run_cli(repo, "--help", command=[str(script)])
    assert usage.returncode == 0 and usage.stdout.startswith("usage: view-directory ")


@pytest.mark.parametrize(
    "args, message",
    [
        (["does-not-exist"], "does not exist"),
        (["Makefile"], "is not a directory"),
        (["--page-size", "-1"], "--page-size"),
        (["--page-size", "0"], "--page-size"),
        (["--page-size", "x"], "--page-size"),
        (["--page-size", "2", "--page", "0"], "--page"),
        (["--page-size", "2", "--page", "-1"], "--page"),
        (["--depth", "0"], "--depth"),
        (["--depth", "-3"], "--depth"),
        (["--page", "2"], "--page needs --page-size"),
        (["--format", "xml"], "--format"),
        (["--ext", "tar.gz"], "not a file extension: 'tar.gz'"),
        (["--ext", "."], "not a file extension"),
        (["--name", "a/b"], "not a file name: 'a/b'"),
        (["--include", ""], "empty pattern"),
        (["--exclude", "./"], "empty pattern"),
        (["--include", "a" * 1001], "pattern longer than 1000 characters (1001)"),
        (["--exclude", "x"] * 65, "at most 64 --exclude patterns, got 65"),
        (["--no-such-option"], "unrecognized arguments"),
    ],
)
def test_bad_arguments_exit_2_without_traceback(repo, args, message):
    done = run_cli(repo, *args)
    assert done.returncode == 2
    assert done.stdout == ""
    assert "Traceback" not in done.stderr
    assert message in done.stderr
    assert done.stderr.startswith("usage: view-directory ")


def test_a_kept_listing_pages_as_the_command_line(repo):
    from chat.ask_codebase.tools import view_directory as vd

    listing = vd.make_listing(vd.parse_options([str(repo)]))
    for args in (["--page-size", "2", "--page", "3"], ["--depth", "1", "--dirs"],
                 ["--page-size", "2", "--page", "9"], ["--format", "json", "--depth", "2"]):
        page = listing.page(vd.parse_options([str(repo), *args]))
        done = run_cli(repo, str(repo), *args)
        assert (page.status, page.stdout, page.stderr) == (done.returncode, done.stdout,
                                                           done.stderr)
    with pytest.raises(vd.UsageError, match="--page needs --page-size"):
        vd.parse_options([str(repo), "--page", "2"], raise_errors=True)
