"""The least work each benchmark case needs, done with bare `os` calls and strings.

Each function here does what one timed case does, with no path objects: an
`os.scandir` walk with an explicit stack, one `os.stat` per rendered item,
`str` operations for depths, parents and names, and a list join for the text.
`run.py` checks that each gives the same result as the viewers (the same
strings in the same order, the same text), so a floor never skips part of
the work; and it never does more than the work needs (one system call per
directory or item, nothing recomputed that a walk could have kept), so it is
a lower bound of what any Python code can do on this machine.
"""

import os
from stat import S_ISDIR, S_ISREG

from chat.util.misc import is_not_hidden, is_source_code

SEP = os.sep


def walk(root, tests=None):
    """Entries below `root` (full path strings) sorted as the viewers sort
    them, and the deepest depth of those kept.

    `tests`, when given, is the repository criteria's three tests
    (not hidden, of interest to git, source code), applied in order to each
    entry's relative text as the criteria applies them to its path.

    The directories are scanned depth first, each once, in the order of
    `rglob("*")`: a directory's entries, then those of each subdirectory in
    scan order. The sort is stable, so entries whose lower-cased text ties
    keep that order, as the viewers' items do.
    """
    if tests is not None:
        not_hidden, of_interest, source_code = tests
    found = []
    max_depth = 0
    cut = len(root) + 1
    stack = [(root, 1)]
    while stack:
        folder, depth = stack.pop()
        with os.scandir(folder) as scan:
            entries = list(scan)
        subdirs = []
        for entry in entries:
            path = entry.path
            if tests is None or (
                not_hidden(rel := path[cut:]) and of_interest(rel) and source_code(rel)
            ):
                found.append(path)
                if depth > max_depth:
                    max_depth = depth
            if entry.is_dir(follow_symlinks=False):
                subdirs.append((path, depth + 1))
        stack.extend(reversed(subdirs))
    found.sort(key=str.lower)
    return found, max_depth


def repo_tests(is_git_interest):
    """The three tests of the repository criteria, for `walk`."""
    return is_not_hidden, is_git_interest, is_source_code


def prepared_items(root, paths):
    """What a walk could have kept per item: (full text, relative text), and the depths."""
    cut = len(root) + 1
    entries = [(path, path[cut:]) for path in paths]
    depths = [rel.count(SEP) + 1 for _, rel in entries]
    return entries, depths


def select(entries, depths, depth, page_size, page):
    """The depth filter and the page cut, on the kept depths."""
    kept = [entry for entry, d in zip(entries, depths) if d <= depth]
    return kept[page * page_size : (page + 1) * page_size]


def _group_key(key):
    # Paths compare by their components; "." (the root) has none.
    return [] if key == "." else key.split(SEP)


def render(entries):
    """The text of visualize() for these (full, relative) items: one stat each."""
    groups = {}
    for full, rel in entries:
        try:
            mode = os.stat(full).st_mode
        except OSError:
            continue
        if S_ISREG(mode):
            parent, _, name = rel.rpartition(SEP)
            parent = parent or "."
            names = groups.get(parent)
            if names is None:
                groups[parent] = [name]
            else:
                names.append(name)
        elif S_ISDIR(mode):
            if rel not in groups:
                groups[rel] = []
    out = []
    for key in sorted(groups, key=_group_key):
        out.append(f"\n`{key}`:\n")
        for name in groups[key]:
            out.append(f"- `{name}`\n")
    return "".join(out)
