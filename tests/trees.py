"""Small file trees for the viewer tests."""


def make_tree(root, entries):
    """Create entries below root; a trailing slash makes a directory."""
    for entry in entries:
        path = root / entry
        if entry.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(entry)
