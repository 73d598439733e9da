"""Every failure that leaves a module function carries that function's
traceback entry, whichever way the function was called and whether or not its
body skips the call-depth count (a "leaf").

The same table of failing calls runs against the installed extension and
against a build that runs every body as a leaf; a leaf that returned before
the traceback step would lose its entries there."""

import pytest

from conftest import build_variant

# Runs in a fresh interpreter; reports, for each call, the exception's type
# and the module's traceback entries (module prefix dropped), outermost first.
FAILING_CALLS = """
dv = importlib.import_module(MODULE)

class Boom(Exception):
    pass

def boom(*args, **kwargs):
    raise Boom

class Obj:
    pass

def obj(**attrs):
    made = Obj()
    made.__dict__.update(attrs)
    return made

class Relative:
    parts = ("a",)

class UnprintableEntry:
    def relative_to(self, root):
        return Relative()

    def __str__(self):
        raise Boom

def viewer_with(**attrs):
    viewer = dv.ListViewer(".")
    viewer.__dict__.update(attrs)
    return viewer

def with_global(name, value, call):
    saved = getattr(dv, name)
    setattr(dv, name, value)
    try:
        return call()
    finally:
        setattr(dv, name, saved)

CALLS = {
    "__init__": lambda: with_global("Path", boom, lambda: dv.ListViewer(".")),
    "__init__ by keyword": lambda: with_global("Path", boom, lambda: dv.ListViewer(root_path=".")),
    "items": lambda: viewer_with(criteria=boom).items,
    "items sort key": lambda: viewer_with(root_path=obj(rglob=lambda pattern: [UnprintableEntry()])).items,
    "max_depth": lambda: viewer_with(criteria=boom).max_depth,
    "abstract visualize, too many arguments": lambda: dv.DirectoryViewer.visualize(1, 2, 3, 4, 5),
    "mk_repo_file_criteria": lambda: with_global(
        "git_file_of_interest_filter", boom, lambda: dv.mk_repo_file_criteria(".")),
    "_get_items_to_show": lambda: dv.ListViewer._get_items_to_show(obj(items=5), None, 2, 0),
    "_get_items_to_show by keyword": lambda: dv.ListViewer._get_items_to_show(obj(items=5), page_size=2),
    "visualize by defaults": lambda: dv.ListViewer.visualize(obj(_get_items_to_show=boom)),
    "visualize by position": lambda: dv.ListViewer.visualize(obj(_get_items_to_show=boom), None, None, 0),
    "criteria": lambda: with_global("is_not_hidden", boom, lambda: dv.mk_repo_file_criteria(".")("x")),
}

seen = {}
for name, call in CALLS.items():
    try:
        call()
    except Exception as exc:
        prefix = MODULE + "."
        seen[name] = [type(exc).__name__] + [e[len(prefix):] for e in entries(exc) if e.startswith(prefix)]
    else:
        seen[name] = None
report(**seen)
"""

EXPECTED = {
    "__init__": ["Boom", "DirectoryViewer.__init__"],
    "__init__ by keyword": ["Boom", "DirectoryViewer.__init__"],
    "items": ["Boom", "DirectoryViewer.items"],
    "items sort key": ["Boom", "DirectoryViewer.items", "DirectoryViewer.items.lambda"],
    "max_depth": ["Boom", "DirectoryViewer.max_depth", "DirectoryViewer.items"],
    "abstract visualize, too many arguments": ["TypeError", "DirectoryViewer.visualize"],
    "mk_repo_file_criteria": ["Boom", "mk_repo_file_criteria"],
    "_get_items_to_show": ["TypeError", "ListViewer._get_items_to_show"],
    "_get_items_to_show by keyword": ["TypeError", "ListViewer._get_items_to_show"],
    "visualize by defaults": ["Boom", "ListViewer.visualize"],
    "visualize by position": ["Boom", "ListViewer.visualize"],
    "criteria": ["Boom", "mk_repo_file_criteria.criteria"],
}


@pytest.fixture(scope="session")
def every_body_a_leaf_extension(tmp_path_factory):
    """The extension built so that every body skips the call-depth count."""
    return build_variant(tmp_path_factory, "every-body-a-leaf", "-DDV_EXTRA_FLAGS=-DDV_EVERY_BODY_A_LEAF")


@pytest.mark.parametrize("build", ["installed", "every body a leaf"])
def test_every_failing_function_adds_its_entry(build, request, make_package_tree, run_python):
    extension = request.getfixturevalue("every_body_a_leaf_extension") if build != "installed" else None
    tree = make_package_tree(extension=extension)
    assert run_python(tree, FAILING_CALLS) == EXPECTED
