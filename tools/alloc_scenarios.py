"""What the allocation-failure sweep runs: one scenario per step of the module's use.

A scenario prepares its state in the sweep's worker process (`prepare`), and
each injection point then runs in a fork of that process: `action(state)`
runs with failing allocators, and `recheck(state)` runs afterwards with
working ones and must give the expected results, so that a failure leaves the
module and the objects it touched usable. `expected` is computed from the
same steps before any failure is injected.
"""

import _imp
import importlib
import importlib.util
import os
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
