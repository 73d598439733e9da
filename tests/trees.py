"""Small file trees for the viewer tests, scripted walks, and the relative form of item paths."""

import pathlib

import chat.ask_codebase.tools.directory_viewer as dv
from conftest import Boom


def make_tree(root, entries):
    """Create root and entries below it; a trailing slash makes a directory."""
    root.mkdir(parents=True, exist_ok=True)
    for entry in entries:
        path = root / entry
        if entry.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(entry)


def rel_strs(paths, root):
    """The paths relative to root, as strings."""
    return [str(p.relative_to(root)) for p in paths]


def listed(viewer):
    """The viewer's items relative to its root, as strings."""
    return rel_strs(viewer.items, viewer.root_path)


# Case pairs, files and directories at three depths, an empty directory.
MIXED_TREE = [
    "a.py", "B.py", "b.txt", "docs/", "src/", "src/main.py", "src/Util/", "src/Util/io.py",
    "src/util.py", "zz/", "zz/deep/", "zz/deep/leaf.py",
]


class Viewer(dv.DirectoryViewer):
    """Smallest concrete viewer: rendering goes to the abstract base."""

    def visualize(self, *args, **kwargs):
        return super().visualize(*args, **kwargs)


RAISE = object()  # marker in a scripted walk: the iteration raises here


class ScriptedRoot(pathlib.PosixPath):
    """A root whose walk yields a fixed sequence, so walk order is under the test's control.

    The entries need not exist: the viewer only joins and relativises them lexically.
    """

    def rglob(self, pattern):
        self.walks.append(pattern)
        if self.fail_rglob:
            raise Boom("rglob")
        return self._walk()

    def _walk(self):
        for entry in self.names:
            if entry is RAISE:
                raise Boom("iteration")
            yield self / entry if isinstance(entry, str) else entry


def scripted_root(names, root="/r"):
    path = ScriptedRoot(root)
    path.names = list(names)
    path.walks = []
    path.fail_rglob = False
    return path


def scripted_viewer(names, criteria=None):
    viewer = Viewer("/r", criteria)
    viewer.root_path = scripted_root(names)
    return viewer


def clone_with_submodules(base, env):
    """A plain clone (no --recurse-submodules) of a repository with two submodules,
    vendor/one then initialised, vendor/two not (an empty directory): its path."""
    import subprocess

    def git(cwd, *args):
        subprocess.run(["git", "-c", "user.name=T", "-c", "user.email=t@e",
                        "-c", "protocol.file.allow=always", *args], cwd=cwd, env=env,
                       check=True, capture_output=True)

    for name in ("one", "two", "top"):
        (base / name).mkdir()
        git(base / name, "init", "-q")
        (base / name / ("main.py" if name == "top" else "lib.py")).write_text("")
        if name == "top":
            for sub in ("one", "two"):
                git(base / name, "submodule", "add", "-q", str(base / sub), "vendor/" + sub)
        git(base / name, "add", ".")
        git(base / name, "commit", "-qm", name)
    git(base, "clone", "-q", str(base / "top"), "clone")
    git(base / "clone", "submodule", "update", "-q", "--init", "vendor/one")
    return base / "clone"
