"""Small file trees for the viewer tests, and the relative form of item paths."""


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


# Case pairs, files and directories at three depths, an empty directory.
MIXED_TREE = [
    "a.py", "B.py", "b.txt", "docs/", "src/", "src/main.py", "src/Util/", "src/Util/io.py",
    "src/util.py", "zz/", "zz/deep/", "zz/deep/leaf.py",
]
