"""Makes the README's examples from trees built here, with the installed package's real
output, so that they cannot go stale.

Each example in README.md is a fenced block right after a line
`<!-- example: NAME -->`; `make` builds the trees in a directory of its own, runs what
each example shows and gives the blocks' texts by name.

    tools/readme_examples.py            # tell whether README.md's examples are up to date
    tools/readme_examples.py --write    # write them into README.md

tests/test_readme.py imports this file and compares README.md's blocks with `make`'s.
"""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict

README = Path(__file__).resolve().parent.parent / "README.md"
CLI = "chat.ask_codebase.tools.view_directory"

# The Example section's tree: a directory docs with nothing in it, README.md, and src
# with main.py and a directory util holding io.py.
VIEWER_TREE = ["docs/", "README.md", "src/main.py", "src/util/io.py"]

# The Command line section's tree: a small project in a git work tree, with what such a
# tree holds beside its sources (docs, a virtual environment, build output git ignores,
# a submodule the clone did not initialise).
PROJECT_TREE = [
    ".gitignore", "README.md", "LICENSE", "pyproject.toml", "Makefile",
    "docs/index.md", "docs/usage.md",
    "src/app/__init__.py", "src/app/cli.py", "src/app/py.typed",
    "src/app/core/__init__.py", "src/app/core/engine.py", "src/app/core/rules.py",
    "src/app/core/rules.yml", "src/app/web/__init__.py", "src/app/web/routes.py",
    "src/app/web/static/app.js", "src/app/web/static/app.css",
    "tests/conftest.py", "tests/test_cli.py", "tests/test_engine.py",
    "tools/release.sh",
    "build/lib/app/__init__.py", "build/lib/app/cli.py",
    ".venv/pyvenv.cfg", ".venv/bin/python", ".venv/bin/activate",
    ".venv/lib/python3.11/site-packages/six.py",
    ".venv/lib/python3.11/site-packages/pip/__init__.py",
    ".venv/lib/python3.11/site-packages/pip/__main__.py",
]
IGNORES = ".venv/\nbuild/\n"
SUBMODULE = "vendor/theme"

COMMANDS = {
    "cli-depth-2": [".", "--depth", "2", "--dirs"],
    "cli-explain": [".", "--depth", "1", "--explain"],
    "cli-json": [".", "--depth", "1", "--dirs", "--format", "json"],
}

VIEWER_CODE = '''\
from chat.ask_codebase.tools.directory_viewer import ListViewer, mk_repo_file_criteria

viewer = ListViewer("root")            # criteria=None: every entry counts
viewer.items                           # [{items}, ...]
viewer.max_depth                       # {max_depth}
print(viewer.visualize())
print(viewer.visualize(depth=1))
print(viewer.visualize(page_size=2, page=1))

# For a git repository: only the source files git considers of interest.
repo_viewer = ListViewer("/path/to/repo", mk_repo_file_criteria("/path/to/repo"))
'''

_BLOCK = re.compile(r"^<!-- example: (?P<name>[\w-]+) -->\n(?P<fence>```\w*)\n(?P<body>.*?)^```$",
                    re.M | re.S)


def _make(root: Path, entries) -> None:
    for rel in entries:
        path = root / rel
        if rel.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text("")


def _git_env(base: Path) -> Dict[str, str]:
    # nothing of the machine's git settings: no global or system config or excludes
    (base / "home").mkdir(exist_ok=True)
    env = dict(os.environ)
    env.update(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1", HOME=str(base / "home"),
               XDG_CONFIG_HOME=str(base / "home"), GIT_CEILING_DIRECTORIES=str(base))
    return env


def build_project(base: Path) -> Path:
    """The Command line section's tree below base, in a git work tree whose .git is a
    file (its data elsewhere, so that no count depends on the git version): its path."""
    root = base / "project"
    _make(root, PROJECT_TREE)
    (root / ".gitignore").write_text(IGNORES)
    env = _git_env(base)
    git = lambda *args: subprocess.run(["git", *args], cwd=root, env=env, check=True,
                                       capture_output=True)
    git("init", "-q", "--separate-git-dir", str(base / "project.git"))
    (root / SUBMODULE).mkdir(parents=True)
    git("update-index", "--add", "--cacheinfo", f"160000,{'1' * 40},{SUBMODULE}")
    return root


def make(base: Path) -> Dict[str, str]:
    """The examples' blocks by name, from trees built below base (an empty directory)."""
    made: Dict[str, str] = {}
    project = build_project(base)
    env = _git_env(base)
    for name, args in COMMANDS.items():
        done = subprocess.run([sys.executable, "-m", CLI, *args], cwd=project, env=env,
                              capture_output=True, text=True, timeout=60, check=True)
        made[name] = "$ view-directory " + " ".join(args) + "\n" + done.stdout
    from chat.ask_codebase.tools.directory_viewer import ListViewer

    _make(base / "root", VIEWER_TREE)
    cwd = os.getcwd()
    os.chdir(base)
    try:
        viewer = ListViewer("root")
        items = ", ".join(str(item) for item in viewer.items[:4])
        made["viewer-code"] = VIEWER_CODE.format(items=items, max_depth=viewer.max_depth)
        made["viewer-all"] = viewer.visualize()
        made["viewer-depth-1"] = viewer.visualize(depth=1)
        made["viewer-page"] = viewer.visualize(page_size=2, page=1)
    finally:
        os.chdir(cwd)
    return made


def blocks(text: str) -> Dict[str, str]:
    """The README's example blocks by name."""
    return {m["name"]: m["body"] for m in _BLOCK.finditer(text)}


def rewritten(text: str, made: Dict[str, str]) -> str:
    """text with each example block's body replaced by made's."""
    return _BLOCK.sub(lambda m: (f"<!-- example: {m['name']} -->\n{m['fence']}\n"
                                 f"{made[m['name']]}```"), text)


def main(argv) -> int:
    with tempfile.TemporaryDirectory() as base:
        made = make(Path(base))
    text = README.read_text(encoding="utf-8")
    missing = made.keys() - blocks(text).keys()
    if missing:
        print(f"README.md has no block for: {', '.join(sorted(missing))}", file=sys.stderr)
        return 1
    new = rewritten(text, made)
    if "--write" in argv:
        README.write_text(new, encoding="utf-8")
        return 0
    stale = [name for name, body in blocks(text).items() if made.get(name) != body]
    for name in stale:
        print(f"stale: {name}", file=sys.stderr)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
