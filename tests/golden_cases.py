"""The command line's golden outputs: a table of generated trees and switch sets,
and what each run writes (standard output, standard error, exit status) as 3.11
writes it. Made on 3.11, from the repository root with the package installed, by

    python3.11 tests/golden_cases.py --write

into tests/golden/outputs.json; tests/test_golden.py makes the same trees and
compares every version's runs with it. Standard error lines that quote git are
not compared (git's own words differ between its versions)."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

MODULE = "chat.ask_codebase.tools.view_directory"
GOLDEN = Path(__file__).resolve().parent / "golden" / "outputs.json"
QUOTES_GIT = re.compile(r"\bgit\b")

# Each tree: its files (text ""), symlinks, extra directories, and whether it is a
# git work tree (everything added to the index but `untracked`; no commit, so
# that nothing depends on the time).
TREES = {
    # the corner cases of names, kinds and order: listed with the default filters
    "corner": {
        "files": ["main.py", "README.md", "Makefile", "LICENSE", "a/x.py", "A/X.py", "a/Y.c",
                  "src/deep/er/leaf.rs", "src/notes.txt", "src/.env", ".hidden/in.py",
                  "build/out.py", "ignored.log", "keep.log.py", "dir.py/inside.py",
                  "\u03a3igma/\u03a3.py", "caf\u00e9.py", "Caf\u00c9.py", "t\tab.py",
                  "new\nline.py", "x.tar.gz", ".bashrc", "gitfile/.git", "gitfile/in.py",
                  "wide/1.py", "wide/2.py", "wide/3.py", "wide/4.py", "wide/5.py"],
        "raw": [b"bad\xff.py", b"raw\xfe/in.py"],
        "links": {"link.py": "main.py", "dirlink": "src", "dangling.py": "missing.py",
                  "loop.py": "loop.py"},
        "dirs": ["empty", "empty.py"],
        "gitignore": "build/\n*.log\n",
        "untracked": ["keep.log.py", "wide/5.py"],
    },
    # no corner case: the same on every version whichever walk lists it
    "plain": {
        "files": ["src/a.py", "src/b.c", "src/c.h", "docs/guide.md", "docs/notes.txt",
                  ".github/ci.yml", ".env", "build/out.o", "LICENSE", "Kconfig",
                  "tests/test_a.py", "data/x.json", "run.log", "setup.cfg"],
        "gitignore": "build/\n*.log\n",
        "untracked": ["tests/test_a.py"],
    },
    # not a git work tree: git's test is skipped, with a warning
    "nogit": {
        "files": ["a.py", "b/c.py", "b/.hidden.py", "d.txt", "e/f/g.md"],
        "git": False,
    },
    # a path past PATH_MAX: walked by descriptors, listed
    "deep": {"deep": 22, "git": False},
}

CASES = [
    ("corner", []),
    ("corner", ["--depth", "1", "--dirs"]),
    ("corner", ["--depth", "2"]),
    ("corner", ["--page-size", "3", "--page", "2"]),
    ("corner", ["--max-chars", "200"]),
    ("corner", ["--max-tokens", "60", "--page", "2"]),
    ("corner", ["--format", "json"]),
    ("corner", ["--collapse", "1"]),
    ("corner", ["--explain"]),
    ("corner", ["--page-size", "5", "--page", "9"]),
    # switches of what to list: the same walk, each filter set in the same one pass
    ("corner", ["--hidden"]),
    ("corner", ["--hidden", "--any-file", "--explain"]),  # .git: counted, never named
    ("corner", ["--any-file", "--depth", "2", "--dirs"]),
    ("corner", ["--ignored", "--hidden", "--max-chars", "300", "--page", "2"]),
    ("corner", ["--source-only", "--ext", "txt", "--name", "LICENSE", "--include", "**/*.*",
                "--exclude", "src/deep/**", "--format", "json"]),
    ("plain", []),
    ("plain", ["--hidden", "--ext", "yml"]),
    ("plain", ["--ignored", "--any-file"]),
    ("plain", ["--any-file", "--explain"]),
    ("plain", ["--ext", "txt", "--name", "setup.cfg"]),
    ("plain", ["--include", "src/**", "--format", "json"]),
    ("plain", ["--exclude", "*.c", "--depth", "1", "--dirs"]),
    ("nogit", []),
    ("nogit", ["--all", "--format", "json"]),
    ("deep", []),
    ("deep", ["--format", "json"]),
    ("deep", ["--any-file", "--depth", "3"]),
]


def _env(base):
    env = dict(os.environ)
    env.update(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1",
               GIT_CEILING_DIRECTORIES=str(base), PYTHONIOENCODING="utf-8", LC_ALL="C.UTF-8")
    return env


def make_trees(base):
    """Each tree of TREES as base/NAME."""
    base = Path(base)
    for name, spec in TREES.items():
        root = base / name
        root.mkdir()
        for rel in spec.get("files", ()):
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text("")
        for rel in spec.get("raw", ()):
            path = os.fsencode(root) + b"/" + rel
            os.makedirs(os.path.dirname(path), exist_ok=True)
            open(path, "wb").close()
        for rel in spec.get("dirs", ()):
            (root / rel).mkdir()
        for rel, target in spec.get("links", {}).items():
            os.symlink(target, root / rel)
        if spec.get("deep"):
            fd = os.open(root, os.O_RDONLY)
            try:  # each level made from its parent's descriptor
                for _ in range(spec["deep"]):
                    os.mkdir("d" * 200, dir_fd=fd)
                    below = os.open("d" * 200, os.O_RDONLY, dir_fd=fd)
                    os.close(fd)
                    fd = below
                os.close(os.open("bottom.py", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
            finally:
                os.close(fd)
        if spec.get("git", True):
            (root / ".gitignore").write_text(spec.get("gitignore", ""))
            git = ["git", "-c", "user.name=T", "-c", "user.email=t@e"]
            env = _env(base)
            subprocess.run([*git, "init", "-q"], cwd=root, env=env, check=True)
            subprocess.run([*git, "add", "."], cwd=root, env=env, check=True)
            untracked = spec.get("untracked", [])
            if untracked:
                subprocess.run([*git, "rm", "-q", "--cached", *untracked], cwd=root, env=env,
                               check=True)


def run_case(base, tree, switches):
    """What the command line writes for `view-directory TREE SWITCHES...` run in base."""
    done = subprocess.run([sys.executable, "-m", MODULE, tree, *switches], cwd=base,
                          env=_env(base), capture_output=True, timeout=120)
    return {"stdout": done.stdout.decode("utf-8", "surrogateescape"),
            "stderr": done.stderr.decode("utf-8", "surrogateescape"),
            "status": done.returncode}


def compared_stderr(text):
    """Standard error without the lines that quote git."""
    return [line for line in text.splitlines() if not QUOTES_GIT.search(line)]


def case_id(tree, switches):
    return " ".join([tree, *switches])


def main():
    import tempfile

    if sys.argv[1:] != ["--write"]:
        sys.exit(__doc__)
    if sys.version_info[:2] != (3, 11):
        sys.exit("the golden outputs are 3.11's: run this with python3.11")
    with tempfile.TemporaryDirectory() as base:
        make_trees(base)
        outputs = {case_id(tree, switches): run_case(base, tree, switches)
                   for tree, switches in CASES}
    GOLDEN.parent.mkdir(exist_ok=True)
    GOLDEN.write_text(json.dumps(outputs, indent=1, sort_keys=True) + "\n")
    print(f"{len(outputs)} cases written to {GOLDEN}")


if __name__ == "__main__":
    main()
