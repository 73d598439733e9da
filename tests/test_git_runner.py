"""The listing's one git runner: the names of ls-files -z, and what a warning says when git
cannot answer."""

import pytest

from chat.ask_codebase.tools import git_listing
from chat.ask_codebase.tools.listing import git


@pytest.mark.parametrize("out, names", [
    (b"", []),
    (b"a\0b/c\0", ["a", "b/c"]),
    (b"a\0\0b\0", ["a", "b"]),  # an empty name, which git does not write, is none
    (b"\0a", ["a"]),
    (b"caf\xc3\xa9\0\xff\0", ["caf\u00e9", "\udcff"]),  # undecodable: surrogateescape
])
def test_names_of_ls_files(out, names):
    assert git.names_of(out) == names


def test_the_early_run_is_the_runners_command():
    assert git_listing.TIMEOUT_SECONDS == git.TIMEOUT_SECONDS
    assert git.command("r", *git.LS_FILES) == [
        "git", "-C", "r", "ls-files", "--cached", "--others", "--exclude-standard", "-z"]


def test_why_git_cannot_answer(tmp_path, monkeypatch):
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path.parent))
    assert git.why_not(str(tmp_path)) == f"ROOT '{tmp_path}' is not inside a git work tree"
    assert git.lines(str(tmp_path), "rev-parse", "--show-toplevel") is None
    monkeypatch.setenv("PATH", str(tmp_path / "nowhere"))
    assert git.why_not(str(tmp_path)) == "git was not found on PATH"
    ran = git.run(str(tmp_path), "status")
    assert not ran.ok and ran.failed == "git was not found on PATH"
