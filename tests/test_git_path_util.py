import os
import subprocess
from pathlib import Path

import pytest

from chat.ask_codebase.tools.git_path_util import git_file_of_interest_filter

from conftest import needs_git

pytestmark = pytest.mark.usefixtures("isolated_git")


def git(repo, *args):
    subprocess.run(
        ["git", "-C", str(repo), "-c", "user.name=Test", "-c", "user.email=test@example.com", *args],
        check=True,
        capture_output=True,
    )


def write(root, rel, text=""):
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    root.mkdir()
    git(root, "init", "-q")
    write(root, ".gitignore", "build/\n*.log\n")
    for rel in ["README.md", "src/main.py", "src/pkg/deep/leaf.py", "docs/my notes.md",
                "données/été.py"]:
        write(root, rel)
    git(root, "add", ".")
    write(root, "forced.log")
    git(root, "add", "-f", "forced.log")  # tracked although ignored
    git(root, "commit", "-q", "-m", "init")
    write(root, "src/untracked.py")  # untracked, not ignored
    write(root, "src/debug.log")  # ignored by pattern
    write(root, "build/out.py")  # ignored directory
    write(root, "only_ignored/x.log")  # a directory with nothing of interest
    return root


@needs_git
@pytest.mark.parametrize(
    "rel, expected",
    [
        ("README.md", True),
        ("src/main.py", True),
        ("src/untracked.py", True),
        ("forced.log", True),
        ("docs/my notes.md", True),
        ("données/été.py", True),
        (".gitignore", True),
        ("src", True),
        ("src/pkg", True),
        ("src/pkg/deep", True),
        ("src/pkg/deep/leaf.py", True),
        ("docs", True),
        ("données", True),
        ("src/debug.log", False),
        ("build", False),
        ("build/out.py", False),
        ("only_ignored", False),
        ("only_ignored/x.log", False),
        (".git", False),
        (".git/HEAD", False),
        ("missing.py", False),
        ("main.py", False),  # only paths relative to the repository root
        ("src/pk", False),  # a prefix of a directory name is not a directory
    ],
)
def test_repository_listing(repo, rel, expected):
    is_interest = git_file_of_interest_filter(str(repo))
    assert is_interest(rel) is expected
    assert is_interest(Path(rel)) is expected


@needs_git
def test_every_walked_entry_of_interest_is_accepted(repo):
    # what a directory walk hands over: relative path objects
    is_interest = git_file_of_interest_filter(repo)
    accepted = {p.relative_to(repo).as_posix() for p in repo.rglob("*")
                if is_interest(p.relative_to(repo))}
    assert accepted == {
        ".gitignore", "README.md", "forced.log", "src", "src/main.py", "src/untracked.py",
        "src/pkg", "src/pkg/deep", "src/pkg/deep/leaf.py", "docs", "docs/my notes.md",
        "données", "données/été.py",
    }


@needs_git
def test_subdirectory_of_work_tree_lists_relative_to_it(repo):
    is_interest = git_file_of_interest_filter(str(repo / "src"))
    assert is_interest("main.py")
    assert is_interest("untracked.py")
    assert is_interest(Path("pkg/deep/leaf.py"))
    assert is_interest("pkg")
    assert not is_interest("debug.log")
    assert not is_interest("src/main.py")
    assert not is_interest("README.md")


@needs_git
def test_empty_repository_accepts_nothing(tmp_path):
    git(tmp_path, "init", "-q")
    is_interest = git_file_of_interest_filter(str(tmp_path))
    assert not is_interest("a.py")
    assert not is_interest(".")


@needs_git
def test_listing_is_taken_once(repo):
    is_interest = git_file_of_interest_filter(str(repo))
    write(repo, "later.py")
    assert not is_interest("later.py")


@needs_git
@pytest.mark.parametrize("where", ["plain", "missing", "inside_dot_git"])
def test_outside_a_work_tree_everything_is_accepted(tmp_path, where):
    if where == "plain":
        root = tmp_path / "plain"
        write(root, "a.py")
    elif where == "missing":
        root = tmp_path / "does-not-exist"
    else:
        git(tmp_path, "init", "-q")
        root = tmp_path / ".git"
    is_interest = git_file_of_interest_filter(str(root))
    assert is_interest("a.py")
    assert is_interest(Path("x/y/z.bin"))
    assert is_interest("anything.log")


def test_git_not_installed_accepts_everything(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path / "empty-bin"))
    is_interest = git_file_of_interest_filter(str(tmp_path))
    assert is_interest("a.py")


def test_git_timeout_accepts_everything(tmp_path, monkeypatch):
    seen = {}

    def fake_run(cmd, **kwargs):
        seen.update(kwargs, cmd=cmd)
        raise subprocess.TimeoutExpired(cmd, kwargs.get("timeout"))

    monkeypatch.setattr(subprocess, "run", fake_run)
    is_interest = git_file_of_interest_filter(str(tmp_path))
    assert is_interest("a.py")
    # an argument list with a time limit, never a shell
    assert seen["cmd"][:3] == ["git", "-C", str(tmp_path)]
    assert seen.get("timeout")
    assert not seen.get("shell")
