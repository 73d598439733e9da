import os
import re
import shutil
import subprocess
import sys

import pytest

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")

MODULE = "chat.ask_codebase.tools.view_directory"

# What the repository below lists by default: hidden, ignored and non-source
# entries left out; directories only as headers.
FULL_LISTING = (
    "\n`.`:\n- `Makefile`\n"
    "\n`src`:\n- `main.py`\n"
    "\n`src/util`:\n- `io.py`\n"
    "\n`src/util/deep/x`:\n- `leaf.c`\n"
    "\n`tests`:\n- `test_a.py`\n"
)


@pytest.fixture(scope="module")
def repo(tmp_path_factory):
    root = tmp_path_factory.mktemp("cli") / "repo"
    files = {
        ".gitignore": "build/\n",
        "Makefile": "",
        "README.md": "",
        "notes.txt": "",
        "src/main.py": "",
        "src/util/io.py": "",
        "src/util/deep/x/leaf.c": "",
        "build/gen.py": "",  # ignored by git
        ".hidden/h.py": "",  # hidden
        "tests/test_a.py": "",  # left untracked
    }
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    env = git_env(root)
    run_git = lambda *a: subprocess.run(["git", "-C", str(root), *a], env=env, check=True,
                                        capture_output=True)
    run_git("init", "-q")
    run_git("add", ".gitignore", "Makefile", "README.md", "notes.txt", "src")
    run_git("-c", "user.name=Test", "-c", "user.email=test@example.com",
            "commit", "-q", "-m", "init")
    return root


def git_env(root):
    env = dict(os.environ)
    env.update(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1",
               GIT_CEILING_DIRECTORIES=str(root.parent))
    return env


def run_cli(repo, *args, cwd=None):
    return subprocess.run([sys.executable, "-m", MODULE, *args], cwd=cwd or repo,
                          env=git_env(repo), capture_output=True, text=True, timeout=60)


def test_default_lists_source_files_of_interest(repo):
    done = run_cli(repo)  # ROOT defaults to the current directory
    assert done.returncode == 0, done.stderr
    assert done.stdout == FULL_LISTING
    assert done.stderr == "page 1 of 1, 5 of 5 items, deepest level 5\n"
    # an explicit ROOT, given from elsewhere, shows the same relative listing
    elsewhere = run_cli(repo, str(repo), cwd=repo.parent)
    assert (elsewhere.returncode, elsewhere.stdout, elsewhere.stderr) == (
        0, done.stdout, done.stderr)


def test_depth_limits_listing_but_not_deepest_level(repo):
    done = run_cli(repo, str(repo), "--depth", "2")
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "\n`.`:\n- `Makefile`\n"
        "\n`src`:\n- `main.py`\n"
        "\n`tests`:\n- `test_a.py`\n"
    )
    assert done.stderr == "page 1 of 1, 3 of 3 items, deepest level 5\n"


@pytest.mark.parametrize(
    "args, stdout, summary",
    [
        (["--page-size", "2"],
         "\n`.`:\n- `Makefile`\n\n`src`:\n- `main.py`\n",
         "page 1 of 3, 2 of 5 items, deepest level 5"),
        # page 2 holds leaf.c before io.py; the headers are still sorted
        (["--page-size", "2", "--page", "2"],
         "\n`src/util`:\n- `io.py`\n\n`src/util/deep/x`:\n- `leaf.c`\n",
         "page 2 of 3, 2 of 5 items, deepest level 5"),
        (["--page-size", "2", "--page", "3"],
         "\n`tests`:\n- `test_a.py`\n",
         "page 3 of 3, 1 of 5 items, deepest level 5"),
        (["--page-size", "2", "--page", "4"], "",
         "page 4 of 3, 0 of 5 items, deepest level 5"),
        (["--page-size", "5"], FULL_LISTING, "page 1 of 1, 5 of 5 items, deepest level 5"),
        (["--page-size", "2", "--depth", "2", "--page", "2"],
         "\n`tests`:\n- `test_a.py`\n",
         "page 2 of 2, 1 of 3 items, deepest level 5"),
    ],
)
def test_paging(repo, args, stdout, summary):
    done = run_cli(repo, str(repo), *args)
    assert done.returncode == 0, done.stderr
    assert done.stdout == stdout
    assert done.stderr == summary + "\n"


def test_all_lists_every_entry(repo):
    done = run_cli(repo, str(repo), "--all", "--depth", "1")
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        "\n`.`:\n- `.gitignore`\n- `Makefile`\n- `notes.txt`\n- `README.md`\n"
        "\n`.git`:\n\n`.hidden`:\n\n`build`:\n\n`src`:\n\n`tests`:\n"
    )
    # the deepest level counts every entry, not only those within the depth limit
    deepest = max(len(p.relative_to(repo).parts) for p in repo.rglob("*"))
    assert deepest > 1
    assert done.stderr == f"page 1 of 1, 9 of 9 items, deepest level {deepest}\n"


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
        (["--no-such-option"], "unrecognized arguments"),
    ],
)
def test_bad_arguments_exit_2_without_traceback(repo, args, message):
    done = run_cli(repo, *args)
    assert done.returncode == 2
    assert done.stdout == ""
    assert "Traceback" not in done.stderr
    assert message in done.stderr
    assert done.stderr.startswith("usage:")
