"""Junk in everything the short cuts for plain paths rely on, against pathlib's own code.

Each target of this version's contract (a function, global, builtin, slot or
value the rows name) is replaced with junk (None, an object that raises from
everything, a wrapper that counts, one that raises) after a viewer walked, and
the viewer's depth filter, rendering and paging are taken twice: as they come,
and with PurePath.relative_to wrapped, which sends every call pathlib's way.
Both runs must give the same results or exceptions and leave the items' slots
alike. (test_hostile_environment.py does the same for 3.11's walk, at every
moment of it.)
"""

import builtins
import contextlib
import os
import pathlib
import sys

import pytest

from conftest import PLAIN_PATHS_MISSING

if PLAIN_PATHS_MISSING:
    pytest.skip(PLAIN_PATHS_MISSING, allow_module_level=True)
if sys.version_info[:2] == (3, 12):
    pytest.skip("3.12's rows are tried by test_plain_paths_312.py", allow_module_level=True)

import contract_variants as cv  # noqa: E402
from chat.ask_codebase.tools.directory_viewer import ListViewer  # noqa: E402

from trees import make_tree  # noqa: E402

MISSING = object()
PURE_PATH = pathlib.PurePath
SLOTS = tuple(PURE_PATH.__slots__) if not cv.PY311 else (
    "_drv", "_root", "_parts", "_str", "_hash", "_pparts", "_cached_cparts")


class Hostile:
    """Raises from everything a guard might try on it."""

    def __getattribute__(self, name):
        if name == "__class__":
            return Hostile
        raise RuntimeError(f"attribute {name}")

    def __eq__(self, other):
        raise RuntimeError("eq")

    def __hash__(self):
        raise RuntimeError("hash")

    def __bool__(self):
        raise RuntimeError("bool")

    def __call__(self, *args, **kwargs):
        raise RuntimeError("call")


def wrapper(original):
    if not callable(original):
        return original

    def wrapped(*args, **kwargs):
        return original(*args, **kwargs)

    return wrapped


def raising(original):
    def fails(*args, **kwargs):
        raise RuntimeError("junk")

    return fails


JUNK = {"None": lambda original: None, "hostile": lambda original: Hostile(),
        "equivalent wrapper": wrapper, "raises": raising}


def targets():
    """(owner, name) for every row of this version's table: the class where the
    attribute is defined, the module whose global it is, pathlib's modules for a
    builtin (shadowed there)."""
    found = []
    classes = dict(cv.OWNERS, StatResult=os.stat_result)
    for row in cv.CONTRACT:
        name, owner = cv.name_of(row), row["owner"]
        if row["expect"] in ("PathBases", "PathMro", "FollowSymlinksTrue", "SlashDefault"):
            continue  # only their own types go there (test_plain_contract changes them)
        if owner in classes:
            cls = classes[owner]
            if name in ("__dict__", "__mro__"):
                found.append((cls, "__getattribute__"))
                continue
            found.append((next((k for k in cls.__mro__ if name in vars(k)), cls), name))
        elif owner in cv.MODULE_OWNERS:
            found.append((cv.MODULE_OWNERS[owner], name))
        elif owner == "Builtins":
            found.append((cv.LOCAL, name))
        elif owner in ("Os", "Sys"):
            found.append(({"Os": os, "Sys": sys}[owner], name))
    return list(dict.fromkeys(found))


TARGETS = targets() if not cv.PY311 else []


@contextlib.contextmanager
def replaced(owner, name, value):
    previous = vars(owner).get(name, MISSING)
    setattr(owner, name, value)
    try:
        yield
    finally:
        if previous is MISSING:
            delattr(owner, name)
        else:
            setattr(owner, name, previous)


@contextlib.contextmanager
def generic_only():
    original = PURE_PATH.__dict__["relative_to"]

    def relative_to(self, *other, **kwargs):
        return original(self, *other, **kwargs)

    PURE_PATH.relative_to = relative_to
    try:
        yield
    finally:
        PURE_PATH.relative_to = original


def slots(path):
    if not isinstance(path, PURE_PATH):
        return repr(path)
    values = []
    for name in SLOTS:
        try:
            values.append(repr(object.__getattribute__(path, name)))
        except AttributeError:
            values.append("<unset>")
        except Exception as exc:  # a junk descriptor
            values.append(type(exc).__name__)
    return tuple(values)


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # compared between the two runs
        return ("raised", type(exc), str(exc.args)[:200])


def run(viewer, owner, name, value):
    with replaced(owner, name, value):
        results = [outcome(lambda: viewer._get_items_to_show(depth=2)),
                   outcome(lambda: viewer.visualize()),
                   outcome(lambda: viewer.visualize(depth=1, page_size=2, page=1))]
        states = [slots(p) for p in viewer._items]
    results = [(r[0], [str(p) for p in r[1]]) if r[0] == "ok" and isinstance(r[1], list) else r
               for r in results]
    return results, states


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("hostile") / "root"
    make_tree(root, ["a.py", "b/", "b/c.py", "b/d/", "b/d/e.txt", "F.md"])
    os.symlink("nowhere", root / "b" / "gone")
    return root


@pytest.mark.skipif(cv.PY311, reason="3.11's targets are test_hostile_environment.py's")
@pytest.mark.parametrize("kind", list(JUNK))
@pytest.mark.parametrize("target", TARGETS, ids=[
    f"{getattr(o, '__name__', o)}.{n}" for o, n in TARGETS])
def test_junk_in_a_target_looks_the_same_both_ways(tree, target, kind):
    owner, name = target
    original = vars(owner).get(name, getattr(builtins, name, None))
    value = JUNK[kind](original)
    viewers = [ListViewer(str(tree)) for _ in range(2)]
    for viewer in viewers:
        viewer.items  # walked while everything is as it should be
    native = run(viewers[0], owner, name, value)
    with generic_only():
        generic = run(viewers[1], owner, name, value)
    assert native == generic
