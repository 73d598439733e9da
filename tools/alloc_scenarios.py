"""What the allocation-failure sweep runs: one scenario per step of the module's use.

A scenario prepares its state in the sweep's worker process (`prepare`), and
each injection point then runs in a fork of that process: `action(state)`
runs with failing allocators, and `recheck(state)` runs afterwards with
working ones and must give the expected results, so that a failure leaves the
module and the objects it touched usable. `expected` is computed from the
same steps before any failure is injected.
"""

import _imp
import atexit
import importlib
import importlib.util
import os
import shutil
import sys
import tempfile
from pathlib import Path

MODULE = "chat.ask_codebase.tools.directory_viewer"

TREE = ("README.md", "docs/", "src/main.py", "src/skip.py", "src/util/io.py", ".hidden/x.py")
CRITERIA_PATH = Path("src/util/io.py")  # passes all three tests


def make_tree() -> str:
    root = tempfile.mkdtemp(prefix="alloc-sweep-")
    for entry in TREE:
        path = Path(root, entry)
        if entry.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(entry)
    return root


def git_filter(repo_path):
    """Stands in for the git helper, so that no point starts a git process."""
    return lambda path: str(path) != os.path.join("src", "skip.py")


def preload():
    """Everything the module body imports, so a point fails inside the module's work."""
    for name in ("abc", "collections", "pathlib", "typing", "chat.util.misc",
                 "chat.ask_codebase.tools.git_path_util"):
        importlib.import_module(name)


def module():
    dv = importlib.import_module(MODULE)
    dv.git_file_of_interest_filter = git_filter
    return dv


def names(items):
    return [str(p) for p in items]


def whole_flow(root):
    """A fresh viewer's results, with and without criteria: what 'still works' means."""
    dv = module()
    plain = dv.ListViewer(root)
    with_criteria = dv.ListViewer(root, dv.mk_repo_file_criteria(root))
    return (plain.visualize(), plain.max_depth, with_criteria.visualize(depth=2),
            with_criteria.visualize(page_size=2, page=1))


class Scenario:
    name = ""
    # The module must not be imported when the state is prepared.
    before_import = False
    # Exceptions the action may raise as its result (result() gets the exception).
    raises = ()
    # Source lines of the action's calls of Python code (see alloc_sweep.FRAME_CLEAR_LOSS).
    python_calls = frozenset()
    # The sweep's modes for this scenario: "from" (every allocation from n failing)
    # and "only" (allocation n failing).
    modes = ("from", "only")

    def prepare(self, root):
        """State for one point; runs once in the worker, before the fork."""
        return None

    def action(self, state):
        raise NotImplementedError

    def result(self, state, value):
        """What of the action's value is compared with the expected one."""
        return value

    def after_failure(self, state):
        """Undo what the caller of the action would undo when it fails."""

    def recheck(self, state, root):
        """Run with working allocators after the point; returns what must equal `expected`."""
        return self.result(state, self.action(state)), whole_flow(root)


class Import(Scenario):
    """The module's create and exec steps, called as the import system calls them.

    Not through importlib's Python code: with every allocation failing, the
    interpreter can loop for ever in the exception handling of importlib's
    own finally blocks, after the module's step has failed cleanly.
    """

    name = "import"
    before_import = True

    def prepare(self, root):
        preload()
        assert MODULE not in sys.modules
        return importlib.util.find_spec(MODULE)

    def action(self, spec):
        module = _imp.create_dynamic(spec)
        sys.modules[spec.name] = module
        _imp.exec_dynamic(module)
        return module

    def after_failure(self, spec):
        sys.modules.pop(spec.name, None)  # as the import system does

    def recheck(self, spec, root):
        return self.result(spec, importlib.import_module(MODULE)), whole_flow(root)

    def result(self, state, value):
        return value.__name__, sorted(n for n in vars(value) if not n.startswith("__"))


class Construct(Scenario):
    name = "construct"

    def prepare(self, root):
        dv = module()
        return dv, root, dv.mk_repo_file_criteria(root)

    def action(self, state):
        dv, root, criteria = state
        return dv.ListViewer(root, criteria)

    def result(self, state, value):
        return str(value.root_path), value.criteria is state[2], value._items, value._max_depth


class Walk(Scenario):
    name = "walk"
    criteria = False

    def prepare(self, root):
        dv = module()
        return dv.ListViewer(root, dv.mk_repo_file_criteria(root) if self.criteria else None)

    def action(self, viewer):
        return viewer.items

    def result(self, viewer, value):
        return names(value), viewer.max_depth


class WalkWithCriteria(Walk):
    name = "walk-criteria"
    criteria = True


class Page(Scenario):
    name = "page"

    def prepare(self, root):
        dv = module()
        viewer = dv.ListViewer(root)
        viewer.items
        return viewer

    def action(self, viewer):
        return viewer._get_items_to_show(depth=2, page_size=2, page=1)

    def result(self, viewer, value):
        return names(value), names(viewer.items)


class Render(Page):
    name = "render"

    def action(self, viewer):
        return viewer.visualize()

    def result(self, viewer, value):
        return value, names(viewer.items)


class Factory(Scenario):
    name = "factory"

    def prepare(self, root):
        return module(), root

    def action(self, state):
        dv, root = state
        return dv.mk_repo_file_criteria(root)

    def result(self, state, value):
        return value(CRITERIA_PATH), value(Path("src/skip.py")), value.__qualname__


class CriteriaCall(Scenario):
    name = "criteria-call"

    def prepare(self, root):
        dv = module()
        return dv.mk_repo_file_criteria(root)

    def action(self, criteria):
        return criteria(CRITERIA_PATH)


SCENARIOS = {s.name: s for s in (Import(), Construct(), Walk(), WalkWithCriteria(), Page(), Render(),
                                 Factory(), CriteriaCall())}


# --- the command line's native walk and filter (the _listing_scan module) ---------------------

SCAN_TREE_LINKS = (("to-src", "src"), ("dangling", "nowhere"))


def make_scan_tree(root):
    """The sweep's tree, with what the native walk tells otherwise: a .git entry and
    links (one to a directory, one dangling), which take a stat to tell."""
    scan_root = os.path.join(root, "scan")
    for entry in TREE + (".git/HEAD", "lib/deep/er/x.c"):
        path = Path(scan_root, entry)
        if entry.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(entry)
    for name, target in SCAN_TREE_LINKS:
        os.symlink(target, os.path.join(scan_root, name))
    return scan_root


def scan_tree(root):
    scan_root = os.path.join(root, "scan")
    if not os.path.isdir(scan_root):
        make_scan_tree(root)
    return scan_root


def walked(found):
    """A walk's result as comparable data (what both walks give: the times of a
    recording walk are left out)."""
    entries, dirs, scanned, holding_git, _, kinds = tuple(found)[:6]
    return list(entries), sorted(dirs), dict(scanned), sorted(holding_git), dict(kinds)


class ScanWalk(Scenario):
    """The native walk of listing_walk.walk, reading each directory in turn (no
    threads). With `audited`, an audit hook is installed, so each directory is read
    after its os.scandir event. Threads reading ahead allocate only with malloc, never
    through the interpreter's allocators, so the threaded walk's injection points are
    those of the walk in order: `workers` > 0 sweeps it too."""

    name = "scan-walk"
    audited = False
    workers = 0

    def prepare(self, root):
        from chat.ask_codebase.tools import _listing_scan, listing_walk

        if self.audited:
            events = []
            sys.addaudithook(lambda event, args: event == "os.scandir" and events.append(args[0]))
        scan_root = scan_tree(root)
        expected = walked(listing_walk.python_walk(scan_root))
        return _listing_scan, listing_walk._FOLLOWS, scan_root, expected

    def action(self, state):
        scan, follows, scan_root, _ = state
        return scan.walk(scan_root, follows, self.workers)

    def result(self, state, value):
        return None if value is None else walked(value)

    def recheck(self, state, root):
        found = self.result(state, self.action(state))
        assert found == state[3], "the native walk differs from the Python walk"
        return found, whole_flow(root)


class ScanWalkAudited(ScanWalk):
    name = "scan-walk-audited"
    audited = True


class ScanWalkThreaded(ScanWalk):
    name = "scan-walk-threads"
    workers = 3


class ScanWalkHandedOver(ScanWalk):
    """The native walk handing the rest to the Python walk: an audit hook wraps
    os.DirEntry.is_symlink as the last directory's scan begins, with the error that
    ends a look for directories still due (is_dir(), the first 3.11 releases' test,
    fails on the link past PATH_MAX)."""

    name = "scan-walk-handed-over"

    def prepare(self, root):
        from chat.ask_codebase.tools import _listing_scan, listing_walk

        listing_walk._FOLLOWS = True  # this worker's own
        original = os.DirEntry.is_symlink
        armed = [False]

        def wrapped(entry):
            return original(entry)

        roots = make_long_trees()[1:]
        deepest = roots[0]
        while os.path.isdir(os.path.join(deepest, "d" * 100)):
            deepest = os.path.join(deepest, "d" * 100)
        # a directory read before the link (readdir's order is the file system's)
        for extra in "bcdefghijk":
            names = os.listdir(deepest)
            if names.index("l" * 250) > min(names.index(n) for n in names if n != "l" * 250):
                break
            os.mkdir(os.path.join(deepest, extra))

        # The walk audits os.scandir(fd): the directories below the deepest one are
        # told by their inodes (their paths are past PATH_MAX, /proc cannot name them).
        below = set()
        fd = os.open(roots[0], os.O_RDONLY | os.O_DIRECTORY)
        try:
            for part in os.path.relpath(deepest, roots[0]).split(os.sep):
                next_fd = os.open(part, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = next_fd
            for entry in os.scandir(fd):
                if entry.is_dir(follow_symlinks=False):
                    st = entry.stat(follow_symlinks=False)
                    below.add((st.st_dev, st.st_ino))
        finally:
            os.close(fd)

        def below_deepest(where):
            if type(where) is int:
                st = os.fstat(where)
                return (st.st_dev, st.st_ino) in below
            return len(str(where)) > len(deepest) + 1

        def hook(event, args):
            if armed[0] and event == "os.scandir" and below_deepest(args[0]):
                armed[0] = False
                os.DirEntry.is_symlink = wrapped

        sys.addaudithook(hook)
        state = (_listing_scan, listing_walk, roots, armed, original)
        expected = [self.outcome(lambda: listing_walk.python_walk(root)) for root in roots]
        return state + (expected,)

    @staticmethod
    def outcome(run):
        try:
            return walked(run())
        except MemoryError:
            raise
        except OSError as exc:
            return type(exc).__name__, exc.errno, exc.filename

    raises = OSError
    python_calls = frozenset({"return python_walk(root, found)",
                              "return listing_walk.walk(roots[0])"})
    # Only single failures: with every allocation failing, the Python walk's own
    # exception handling (its with and except blocks) can loop for ever in 3.11,
    # run on its own as well as after the hand-over.
    modes = ("only",)

    def action(self, state):
        _, listing_walk, roots, armed, original = state[:5]
        os.DirEntry.is_symlink = original
        armed[0] = True
        return listing_walk.walk(roots[0])

    def result(self, state, value):
        return self.outcome(lambda: value) if not isinstance(value, OSError) else (
            type(value).__name__, value.errno, value.filename)

    def recheck(self, state, root):
        found = self.outcome(lambda: self.action(state))
        assert [found] == state[5], "the walk differs from the Python walk"
        assert os.DirEntry.is_symlink is not state[4], "the hook did not patch"
        return found, whole_flow(root)


class Classify(Scenario):
    """listing_filters' pass over a walk's entries before git answers."""

    name = "scan-classify"

    def prepare(self, root):
        from chat.ask_codebase.tools import _listing_scan, listing_walk
        from chat.util import misc

        found = listing_walk.python_walk(scan_tree(root))
        return _listing_scan, found, misc

    def action(self, state):
        scan, found, misc = state
        return scan.classify(found.entries, found.dirs, found.scanned, found.holding_git,
                             misc.SOURCE_CODE_EXTENSIONS, misc.BUILD_FILE_NAMES,
                             misc._is_source_code_any)

    def result(self, state, value):
        codes, git_data, maybe_submodules, candidates = value
        return bytes(codes), git_data, list(maybe_submodules), list(candidates)


class Group(Scenario):
    """git's answer applied to the codes, with git's files and their directories as
    the set of what it accepts."""

    name = "scan-group"

    def prepare(self, root):
        from chat.ask_codebase.tools import _listing_scan, listing_filters, listing_walk

        found = listing_walk.python_walk(scan_tree(root))
        prepared = listing_filters.prepare_walked(scan_tree(root), found)
        files = [rel for rel in found.entries if rel.endswith(".py") and "skip" not in rel]
        return _listing_scan, listing_filters, prepared, files

    def action(self, state):
        scan, filters, prepared, files = state
        accepted = scan.files_and_ancestors(files)
        return accepted, scan.group(prepared.entries, prepared.codes, accepted, filters._TABLE,
                                    2 + len(filters._GROUPS))

    def result(self, state, value):
        accepted, (lists, firsts) = value
        return sorted(accepted), [list(out) for out in lists], list(firsts)


def make_long_trees():
    """Two trees whose walks raise: one holding a directory whose path is past
    PATH_MAX (its scan fails), one holding a directory then a link whose own path is
    past it (telling its kind fails: raised once the directory before it is walked).
    Outside the sweep's tree, which the viewer must walk without an error."""
    base = tempfile.mkdtemp(prefix="alloc-sweep-long-")
    atexit.register(shutil.rmtree, base, ignore_errors=True)
    roots = []
    for link in (False, True):
        root = os.path.join(base, "link" if link else "dir")
        os.mkdir(root)
        made, fd = root, os.open(root, os.O_RDONLY)
        try:  # each level made from its parent's descriptor
            while len(made) < (3860 if link else 4200):
                os.mkdir("d" * 100, dir_fd=fd)
                below = os.open("d" * 100, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd, made = below, os.path.join(made, "d" * 100)
            if link:
                os.mkdir("a", dir_fd=fd)
                os.symlink("a", "l" * 250, dir_fd=fd)
                os.mkdir("z", dir_fd=fd)
        finally:
            os.close(fd)
        roots.append(root)
    return roots


class ScanWalkRaises(ScanWalk):
    """The native walk's errors: the OSError of a scan, and the one that ends a
    directory's look for directories, raised after those before it are walked."""

    name = "scan-walk-raises"

    def prepare(self, root):
        from chat.ask_codebase.tools import _listing_scan, listing_walk

        roots = make_long_trees()
        state = _listing_scan, listing_walk._FOLLOWS, roots, None
        expected = self.walk_each(state, listing_walk.python_walk)
        return state[:3] + (expected,)

    def walk_each(self, state, walk=None):
        scan, follows, roots, _ = state
        found = []
        for root in roots:
            # caught here, where the walk raised it: an OSError that left a Python
            # frame could be lost by the interpreter itself (3.11 clears the error
            # when making the caller's frame object fails as the frame is cleared)
            try:
                found.append(walked(walk(root) if walk else scan.walk(root, follows, self.workers)))
            except MemoryError:
                raise
            except OSError as exc:
                found.append((type(exc).__name__, exc.errno, exc.filename))
        return found

    def action(self, state):
        return self.walk_each(state)

    def result(self, state, value):
        return value


class PageCut(Scenario):
    """The native cut of a listing into pages and its estimate of each line: plain files
    and headers written natively, the other lines (links, submodules, escaped names, the
    counts below a directory, the lines of how many more) by the renderer's functions."""

    name = "scan-cut"

    def prepare(self, root):
        from chat.ask_codebase.tools import _listing_scan
        from chat.ask_codebase.tools.listing import estimate, pages

        entries = []
        for d in range(6):
            group = f"pkg{d}" if d % 3 else f"Pkg{d}/t\tx"
            entries.append(pages.Entry(group, pages.DIR, below=d + 1 if d % 2 else None))
            for f in range(d * 3 + 2):
                kind = (pages.FILE, pages.LINK, pages.SUBMODULE, pages.FILE)[f % 4]
                entries.append(pages.Entry(f"{group}/m{f}_HTTPx\u00e9.py", kind,
                                           target="../t\udcff" if kind == pages.LINK else None))
            entries.append(pages.Entry(f"{group}/zz/in.py", pages.FILE))
            entries.append(pages.Entry(f"{group}/back{d}.py", pages.FILE))
        lines = [pages.entry_line(entry) for entry in entries]
        functions = (pages.entry_line, pages.header_line, pages.below_line)
        return _listing_scan, estimate, entries, lines, functions, pages.more_line

    def action(self, state):
        scan, estimate, entries, lines, functions, more_line = state
        weights = estimate.NATIVE_WEIGHTS
        return (scan.line_costs(lines, weights),
                scan.cut_pages(entries, None, 200, 60000, weights, *functions, None, more_line),
                scan.cut_pages(entries, 7, None, 50000, weights, *functions, 2, more_line))

    def result(self, state, value):
        costs, *cuts = value
        return list(costs), [list(cut) for cut in cuts]


SCENARIOS.update((s.name, s) for s in (ScanWalk(), ScanWalkAudited(), ScanWalkThreaded(),
                                        ScanWalkRaises(), ScanWalkHandedOver(), Classify(),
                                        Group(), PageCut()))
