import os
import subprocess
import sys

import pytest

from chat.ask_codebase.tools import git_listing, git_path_util

from conftest import needs_git

pytestmark = pytest.mark.usefixtures("isolated_git")


@pytest.mark.parametrize("argv, root", [
    ([], "."),
    (["r"], "r"),
    (["--depth", "2", "r", "--dirs"], "r"),
    (["--depth=2", "r"], "r"),
    (["--hidden", "--ext", "yml", "--", "-r"], "-r"),
    (["--page-size", "5", "--format", "json"], "."),
    (["r", "--ignored"], None),  # git is not asked
    (["--all", "r"], None),
    (["--ig", "r"], None),  # an abbreviation of --ignored, maybe
    (["--help"], None),
    (["a", "b"], None),  # unclear: argparse will say what is wrong
    (["-x", "r"], None),
])
def test_the_root_the_command_line_will_read(argv, root):
    assert git_listing.root_of(argv) == root


@needs_git
def test_the_early_run_lists_what_git_path_util_lists(tmp_path):
    repo = tmp_path / "repo"
    (repo / "sub").mkdir(parents=True)
    for rel in ("a.py", "sub/b.c", "caf\xe9.py", "ignored.log", ".gitignore"):
        (repo / rel).write_text("x")
    os.close(os.open(os.fsencode(repo) + b"/raw\xff.py", os.O_CREAT | os.O_WRONLY, 0o644))
    (repo / ".gitignore").write_text("*.log\n")
    subprocess.run(["git", "-C", str(repo), "init", "-q"], check=True)
    subprocess.run(["git", "-C", str(repo), "add", "a.py"], check=True)
    for root in (str(repo), str(repo / "sub"), str(tmp_path)):  # the last is no work tree
        listed = git_listing.EarlyListing(root).files()
        assert listed == git_path_util._list_files(root), root
    assert git_listing.EarlyListing(str(tmp_path / "missing")).files() is None
    git_listing.EarlyListing(str(repo)).discard()  # stops it unread, reaps it


@needs_git
def test_a_wrong_guess_of_root_is_not_used(tmp_path):
    # "--coll 2" is --collapse 2 to argparse, but reads as ROOT "2" to the guess
    repo = tmp_path / "repo"
    (repo / "2").mkdir(parents=True)
    (repo / "a.py").write_text("x")
    (repo / "2" / "b.py").write_text("x")
    subprocess.run(["git", "-C", str(repo), "init", "-q"], check=True)
    subprocess.run(["git", "-C", str(repo), "add", "a.py"], check=True)
    run = lambda *args: subprocess.run(
        [sys.executable, "-m", "chat.ask_codebase.tools.view_directory", *args], cwd=repo,
        capture_output=True, text=True, timeout=60)
    abbreviated, spelt_out = run("--coll", "2"), run("--collapse", "2")
    assert abbreviated.returncode == 0
    assert (abbreviated.stdout, abbreviated.stderr) == (spelt_out.stdout, spelt_out.stderr)
    # git run in "2" would have listed b.py alone, as a name of the root
    assert "`a.py`" in spelt_out.stdout and "`2`:\n- `b.py`" in spelt_out.stdout
