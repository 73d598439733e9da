"""The viewer under hostile conditions.

The file system changing under it, links that dangle or loop, directories it
may not read, names that are not UTF-8, criteria callables that raise or
rewire the viewer while it walks, path objects whose methods fail, and what
a failed walk leaves behind. Where the outcome depends on the host's pathlib,
the same steps run through model.ModelViewer (the algorithms in plain Python)
and the module must agree with it exactly; afterwards the viewer must be
usable again and show the complete listing. Broken module names are in
test_global_names.py.
"""

import collections
import errno
import os
import pathlib
import shutil
import sys
from pathlib import PurePosixPath

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools.directory_viewer import ListViewer
import model
from conftest import Boom, RaisingTruth, run_unprivileged
from model import ModelViewer, assert_complete
from trees import MIXED_TREE as TREE
from trees import RAISE, listed, make_tree, rel_strs, scripted_viewer

PosixPath = type(pathlib.Path())


def reset_tree(root, entries):
    if os.path.lexists(root):
        shutil.rmtree(root)
    make_tree(root, entries)


def shape(value):
    """A comparable picture of a result or attribute value."""
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [str(p) for p in value])
    return value


def outcome(action):
    try:
        value = action()
    except BaseException as exc:  # KeyboardInterrupt and friends are results here too
        message = str(exc).replace(ModelViewer.__name__, ListViewer.__name__)
        return ("raised", type(exc).__name__, message)
    return ("ok", shape(value))


def state(viewer):
    attrs = vars(viewer)
    return {
        "_items": shape(attrs.get("_items", "<missing>")),
        "_max_depth": attrs.get("_max_depth", "<missing>"),
        "root_path": str(attrs.get("root_path")),
    }


# --- the tree changes after the walk ---------------------------------------------------------


def test_tree_changes_after_the_walk_reach_only_the_rendering(tmp_path):
    root = tmp_path / "t"
    make_tree(root, ["a.py", "gone/x.py", "gone/deep/y.py", "swap.py", "keep/k.py"])
    viewer = ListViewer(str(root))
    items = viewer.items
    walked = [str(p) for p in items]
    assert viewer.max_depth == 3

    shutil.rmtree(root / "gone")
    (root / "swap.py").unlink()
    (root / "swap.py").mkdir()  # a file became a directory
    make_tree(root, ["new.py", "keep/new.py"])

    # The cache is the same list with the same paths; paging is lexical and unaffected.
    assert viewer.items is items and [str(p) for p in items] == walked
    assert rel_strs(viewer._get_items_to_show(depth=1), root) == ["a.py", "gone", "keep", "swap.py"]
    assert viewer.max_depth == 3
    # Rendering asks the file system again: gone entries vanish, the swapped one is a header now.
    assert viewer.visualize() == "\n`.`:\n- `a.py`\n\n`keep`:\n- `k.py`\n\n`swap.py`:\n"

    shutil.rmtree(root)
    assert viewer.visualize() == ""
    assert viewer._get_items_to_show(depth=2, page_size=3, page=1) == [items[4], items[5], items[6]]
    viewer._items = None
    assert viewer.items == [] and viewer.max_depth == 0

    make_tree(root, ["a.py", "keep/k.py"])
    viewer._items = None
    assert_complete(viewer, root)


# --- links --------------------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "symlink"), reason="needs symbolic links")
def test_looping_and_dangling_links_are_entries_but_never_followed(tmp_path):
    root = tmp_path / "t"
    make_tree(root, ["a.py", "sub/b.py"])
    (root / "sub" / "up").symlink_to("..")  # a loop through the parent
    (root / "rootlink").symlink_to(root)  # a loop through the root itself
    (root / "loop").symlink_to("loop")  # resolves to itself
    (root / "ping").symlink_to("pong")
    (root / "pong").symlink_to("ping")
    (root / "dangling").symlink_to("nowhere")
    (root / "link.py").symlink_to("a.py")
    seen = []

    def criteria(rel):
        seen.append(str(rel))
        return True

    viewer = ListViewer(str(root), criteria)
    assert rel_strs(viewer.items, root) == [
        "a.py", "dangling", "link.py", "loop", "ping", "pong", "rootlink", "sub", "sub/b.py", "sub/up"]
    assert sorted(seen) == sorted(rel_strs(viewer.items, root))  # once each, no descent into links
    assert viewer.max_depth == 2
    # Links to directories head their own (empty) group; loops and dangling links show nothing.
    assert viewer.visualize() == (
        "\n`.`:\n- `a.py`\n- `link.py`\n\n`rootlink`:\n\n`sub`:\n- `b.py`\n\n`sub/up`:\n")
    assert viewer.visualize(page_size=3, page=1) == ""  # loop, ping, pong
    assert viewer.visualize(depth=1, page_size=2, page=3) == "\n`rootlink`:\n\n`sub`:\n"


# --- directories that cannot be read -------------------------------------------------------

PERMISSION_TREE = ["a.py", "locked/x.py", "locked/deep/y.py", "listonly/f.py", "listonly/sub/z.py",
                   "open/o.py"]


def permission_scenario(base):
    """Run in a process whose permission checks apply; returns what both viewers did."""
    root = pathlib.Path(base) / "t"
    make_tree(root, PERMISSION_TREE)
    os.chmod(root / "locked", 0o000)  # neither listed nor entered
    os.chmod(root / "listonly", 0o444)  # listed, but its entries cannot be looked at
    try:
        os.listdir(root / "locked")
    except PermissionError:
        pass
    else:
        return {"skip": "permission checks do not apply to this user"}

    report = {}
    viewers = {}
    for cls in (ModelViewer, ListViewer):
        viewer = cls(str(root))
        viewers[cls.__name__] = viewer
        report[cls.__name__] = {
            "items": outcome(lambda: rel_strs(viewer.items, root)),
            "max_depth": outcome(lambda: viewer.max_depth),
            "visualize": outcome(viewer.visualize),
            "pages": [outcome(lambda: viewer.visualize(page_size=2, page=page)) for page in range(4)],
        }
    os.chmod(root / "locked", 0o755)
    os.chmod(root / "listonly", 0o755)
    viewer = viewers["ListViewer"]
    cached = viewer.items
    report["restored"] = {
        "same_list": viewer.items is cached,
        "visualize": viewer.visualize(),
        "model_visualize": model.render(cached, root),
    }
    viewer._items = None
    report["rewalked"] = rel_strs(viewer.items, root)
    report["rewalked_text"] = viewer.visualize()
    report["complete"] = rel_strs(model.walk(root, None)[0], root)
    report["complete_text"] = model.listing(root)

    os.chmod(root, 0o000)  # the root itself
    report["root_locked"] = {}
    for cls in (ModelViewer, ListViewer):
        viewer = cls(str(root))
        report["root_locked"][cls.__name__] = [outcome(lambda: viewer.items), outcome(lambda: viewer.max_depth)]
    os.chmod(root, 0o755)
    return report


def test_unreadable_directories(tmp_path):
    report = run_unprivileged(permission_scenario, tmp_path)
    assert "error" not in report, report.get("error")

    module, expected = report["ListViewer"], report["ModelViewer"]
    assert module == expected
    # The walk itself never fails: a locked directory is an entry, its content is not.
    assert module["items"][0] == "ok"
    items = module["items"][1][1]
    assert "locked" in items and not any(i.startswith("locked/") for i in items)
    assert "listonly/f.py" in items
    assert module["max_depth"][0] == "ok"
    # Rendering an entry of a directory that may be listed but not entered fails with
    # EACCES, up to 3.13; 3.14's is_file() and is_dir() say False on any OSError.
    if sys.version_info < (3, 14):
        assert module["visualize"][:2] == ["raised", "PermissionError"]
        assert f"[Errno {errno.EACCES}]" in module["visualize"][2]
    else:
        assert module["visualize"][0] == "ok"
    assert module["pages"][0] == ["ok", "\n`.`:\n- `a.py`\n\n`listonly`:\n"]

    restored = report["restored"]
    assert restored["same_list"] and restored["visualize"] == restored["model_visualize"]
    assert report["rewalked"] == report["complete"]
    assert report["rewalked_text"] == report["complete_text"]
    assert "locked/deep/y.py" in report["rewalked"]
    assert report["root_locked"]["ListViewer"] == report["root_locked"]["ModelViewer"]
    assert report["root_locked"]["ListViewer"] == [["ok", ["list", []]], ["ok", 0]]


# --- names that are not UTF-8 -----------------------------------------------------------------


def test_names_that_are_not_utf8_round_trip(tmp_path):
    root = tmp_path / "t"
    root.mkdir()
    broot = os.fsencode(root)
    raw = [b"ok.py", b"bad\xff.py", b"d\xfe\xfd/", b"d\xfe\xfd/in\xff.py", b"tick`\nline.py", b".hid\xff"]
    for name in raw:
        path = os.path.join(broot, name.rstrip(b"/"))
        if name.endswith(b"/"):
            os.mkdir(path)
        else:
            os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
    seen = []

    def criteria(rel):
        seen.append(os.fsencode(str(rel)))
        return True

    viewer = ListViewer(str(root), criteria)
    items = viewer.items
    assert sorted(seen) == sorted(name.rstrip(b"/") for name in raw)
    for item in items:
        assert os.path.lexists(os.fsencode(item))  # each item names the real, undecodable entry
    assert rel_strs(items, root) == [
        ".hid\udcff", "bad\udcff.py", "d\udcfe\udcfd", "d\udcfe\udcfd/in\udcff.py", "ok.py", "tick`\nline.py"]
    text = viewer.visualize()
    # Undecodable bytes go into the text as surrogates; only the line break is escaped.
    assert text == ("\n`.`:\n- `.hid\udcff`\n- `bad\udcff.py`\n- `ok.py`\n- `tick`\\nline.py`\n"
                    "\n`d\udcfe\udcfd`:\n- `in\udcff.py`\n")
    assert b"- `bad\xff.py`\n" in os.fsencode(text)

    # The repository criteria with the real sibling tests handles them too (no git work tree here).
    repo_viewer = ListViewer(str(root), dv.mk_repo_file_criteria(str(root)))
    assert repo_viewer.visualize() == (
        "\n`.`:\n- `bad\udcff.py`\n- `ok.py`\n- `tick`\\nline.py`\n\n`d\udcfe\udcfd`:\n- `in\udcff.py`\n")


# --- criteria that fail or rewire the viewer during the walk --------------------------------


def hostile(trigger, act):
    """A criteria that accepts everything and does act(viewer, root, rel) once, when triggered.

    trigger: the 1-based number of the call, or a predicate of the relative path.
    act returns what the criteria returns on that call.
    """

    def scenario(viewer, root, log):
        fired = []

        def criteria(rel):
            log.append(str(rel))
            hit = len(log) == trigger if isinstance(trigger, int) else trigger(rel)
            if hit and not fired:
                fired.append(True)
                return act(viewer, root, rel)
            return True

        viewer.criteria = criteria

    return scenario


def raising(exc_type):
    def act(viewer, root, rel):
        raise exc_type(f"hostile at {rel}")
    return act


class IntTruth:
    def __bool__(self):
        return 2


def setting(name, make_value):
    def act(viewer, root, rel):
        setattr(viewer, name, make_value(root))
        return True
    return act


def deleting(name):
    def act(viewer, root, rel):
        delattr(viewer, name)
        return True
    return act


def peeking(viewer, root, log):
    """Reads the viewer from inside every criteria call; refuses b.txt."""

    def criteria(rel):
        log.append(str(rel))
        for read in (lambda: viewer.items, lambda: viewer.max_depth, viewer.visualize,
                     lambda: viewer._get_items_to_show(depth=1, page_size=2)):
            log.append(repr(outcome(read)))
        return rel.name != "b.txt"

    viewer.criteria = criteria


def two_deep(rel):
    return len(rel.parts) == 2


def other_top(rel):
    return "zz" if rel.parts[0] != "zz" else "src"


def removing_other_directory(viewer, root, rel):
    shutil.rmtree(root / other_top(rel))
    return True


def replacing_other_directory_by_a_file(viewer, root, rel):
    shutil.rmtree(root / other_top(rel))
    (root / other_top(rel)).write_text("")
    return True


def creating_files(viewer, root, rel):
    make_tree(root, ["late.py", "zz/deep/new.py", "src/Util/new.py"])
    return True


def removing_the_root(viewer, root, rel):
    shutil.rmtree(root)
    return True


def dropping_and_rebinding_then_raising(viewer, root, rel):
    viewer._items = None  # the walk's list may be freed now, unless the walk holds it
    viewer._items = []  # and this one may take its memory: it must not pass for the walk's list
    raise Boom("after rebinding")


def walking_again(viewer, root, rel):
    viewer._items = None
    viewer.items  # a nested, complete walk (the criteria acts only once)
    return True


class RefusingList(list):
    def append(self, value):
        raise Boom("append")


# name: (scenario, the outcome: "ok" or the exception type's name)
def _unhashable_key_message():
    try:
        collections.defaultdict(list)[[]]
    except TypeError as exc:
        return str(exc)  # 3.14 names the dict: "cannot use 'list' as a dict key (...)"


UNHASHABLE_KEY = _unhashable_key_message()


def scan_error(kind):
    """What a directory that cannot be scanned does to the walk: 3.11's rglob raises
    the error, from 3.12 on the walk passes over it (3.12's Path.walk, 3.13's globber)."""
    return kind if sys.version_info < (3, 12) else "ok"


SCENARIOS = {
    "raises at the first entry": (hostile(1, raising(Boom)), "Boom"),
    "raises at the last entry": (hostile(len(TREE), raising(Boom)), "Boom"),
    "raises StopIteration": (hostile(3, raising(StopIteration)), "StopIteration"),
    "raises KeyboardInterrupt": (hostile(3, raising(KeyboardInterrupt)), "KeyboardInterrupt"),
    "raises GeneratorExit": (hostile(3, raising(GeneratorExit)), "GeneratorExit"),
    "result with failing truth": (hostile(3, lambda v, r, rel: RaisingTruth()), "Boom"),
    "result whose truth is not a bool": (hostile(3, lambda v, r, rel: IntTruth()), "TypeError"),
    "root_path unrelated": (
        hostile(2, setting("root_path", lambda root: pathlib.Path("/elsewhere"))), "ValueError"),
    "root_path as its str": (hostile(2, setting("root_path", lambda root: str(root))), "ok"),
    "root_path None": (hostile(2, setting("root_path", lambda root: None)), "TypeError"),
    "criteria not callable": (hostile(2, setting("criteria", lambda root: 42)), "TypeError"),
    "criteria with failing truth": (hostile(2, setting("criteria", lambda root: RaisingTruth())), "Boom"),
    "_items set to None": (hostile(3, setting("_items", lambda root: None)), "AttributeError"),
    "_items deleted": (hostile(3, deleting("_items")), "AttributeError"),
    "_items a tuple": (hostile(3, setting("_items", lambda root: ())), "AttributeError"),
    "_items a new list": (hostile(3, setting("_items", lambda root: [root / "zz"])), "ok"),
    "_items a list subclass": (hostile(3, setting("_items", lambda root: RefusingList())), "Boom"),
    "_items dropped, rebound, then raises": (hostile(3, dropping_and_rebinding_then_raising), "Boom"),
    "walks again from inside the walk": (hostile(3, walking_again), "ok"),
    "reads the viewer": (peeking, "ok"),
    # The host's rglob lists a directory's subdirectories before it enters them.
    "removes a directory not yet walked": (
        hostile(two_deep, removing_other_directory), scan_error("FileNotFoundError")),
    "turns a directory not yet walked into a file": (
        hostile(two_deep, replacing_other_directory_by_a_file), scan_error("NotADirectoryError")),
    "creates files": (hostile(1, creating_files), "ok"),
    "removes the root": (hostile(2, removing_the_root), scan_error("FileNotFoundError")),
}

READERS = {
    "items": lambda v: v.items,
    "max_depth": lambda v: v.max_depth,
    "visualize": lambda v: v.visualize(),
    "page": lambda v: v._get_items_to_show(depth=2, page_size=3, page=1),
    "visualize a page": lambda v: v.visualize(page_size=4, page=1),
}


def run_both(root, scenario, reader, walk_first):
    """The scenario through the model and through the module, on the same fresh tree."""
    runs = {}
    for cls in (ModelViewer, ListViewer):
        reset_tree(root, TREE)
        viewer = cls(str(root))
        if walk_first:  # a complete walk first, so _max_depth has a value to keep
            viewer.items
            viewer._items = None
        log = []
        scenario(viewer, root, log)
        got = outcome(lambda: READERS[reader](viewer))
        runs[cls] = (got, state(viewer), log, viewer)
    return runs


def recover(viewer, root):
    """Undo the hostile changes; a viewer left with foreign _items is reset by hand."""
    reset_tree(root, TREE)
    viewer.root_path = pathlib.Path(root)
    viewer.criteria = None
    if vars(viewer).get("_items", "<missing>") is not None:
        viewer._items = None
    assert_complete(viewer, root)


@pytest.mark.parametrize("walk_first", [False, True], ids=["first walk", "second walk"])
@pytest.mark.parametrize("name", list(SCENARIOS))
def test_hostile_criteria_agrees_with_the_model(tmp_path, name, walk_first):
    root = tmp_path / "t"
    scenario, kind = SCENARIOS[name]
    runs = run_both(root, scenario, "items", walk_first)
    expected, got = runs[ModelViewer][:3], runs[ListViewer][:3]
    assert got[0][:1] == ("ok",) if kind == "ok" else got[0][:2] == ("raised", kind)
    assert got[0] == expected[0], "outcome"
    assert got[1] == expected[1], "state afterwards"
    assert got[2] == expected[2], "criteria calls"
    recover(runs[ListViewer][3], root)


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("name", [
    "raises at the first entry", "raises KeyboardInterrupt", "_items set to None",
    *([] if scan_error("") == "ok" else ["removes a directory not yet walked"])])
def test_a_failed_walk_reaches_every_reader(tmp_path, name, reader):
    root = tmp_path / "t"
    runs = run_both(root, SCENARIOS[name][0], reader, walk_first=True)
    assert runs[ListViewer][:3] == runs[ModelViewer][:3]
    got, after = runs[ListViewer][:2]
    assert got[0] == "raised"
    assert after["_items"] is None and after["_max_depth"] == 3  # nothing half-done stays behind
    recover(runs[ListViewer][3], root)


# --- a failed walk ----------------------------------------------------------------------


class Unprintable:
    """A walked entry whose string form (the sort key) fails."""

    def relative_to(self, root):
        return PurePosixPath("u")

    def __str__(self):
        raise Boom("key")


def arm_failure(viewer, where):
    """Make the next walk of viewer fail at the chosen step; return a function that heals it."""
    root = viewer.root_path
    state = {"armed": True}

    def criteria(rel):
        if state["armed"] and rel.name == "b":
            if where == "criteria":
                raise Boom("criteria")
            if where == "truth":
                return RaisingTruth()
        return True

    viewer.criteria = criteria
    good_names = list(root.names)
    if where == "iteration":
        root.names = good_names[:2] + [RAISE] + good_names[2:]
    elif where == "rglob":
        root.fail_rglob = True
    elif where == "sort_key":
        root.names = good_names + [Unprintable()]

    def heal():
        state["armed"] = False
        root.names = good_names
        root.fail_rglob = False

    return heal


@pytest.mark.parametrize("where", ["criteria", "truth", "iteration", "rglob", "sort_key"])
def test_failed_walk_resets_items_and_keeps_previous_max_depth(where):
    viewer = scripted_viewer(["c", "b", "x/a"])

    heal = arm_failure(viewer, where)
    with pytest.raises(Boom):
        viewer.items
    assert viewer._items is None
    assert viewer._max_depth is None

    heal()
    assert listed(viewer) == ["b", "c", "x/a"]
    assert viewer.max_depth == 2

    viewer._items = None
    heal = arm_failure(viewer, where)
    with pytest.raises(Boom):
        viewer.max_depth
    assert viewer._items is None
    assert viewer._max_depth == 2
    heal()
    assert listed(viewer) == ["b", "c", "x/a"]
    assert len(viewer.root_path.walks) == 4


def test_uncallable_criteria_fails_at_the_first_entry():
    viewer = scripted_viewer(["a", "b"], criteria=42)
    with pytest.raises(TypeError):
        viewer.items
    assert viewer._items is None


def test_failed_walk_keeps_an_items_list_someone_else_bound():
    replacement = []

    def criteria(rel):
        if rel.name == "b":
            viewer._items = replacement
            raise Boom()
        return True

    viewer = scripted_viewer(["a", "b", "c"], criteria)
    with pytest.raises(Boom):
        viewer.items
    assert viewer._items is replacement and replacement == []


def test_walk_failure_is_the_very_exception_and_the_next_read_walks_again(tmp_path):
    root = tmp_path / "t"
    make_tree(root, TREE)
    boom = Boom()
    calls = []

    def criteria(rel):
        calls.append(str(rel))
        if len(calls) == 5:
            raise boom
        return True

    viewer = ListViewer(str(root), criteria)
    with pytest.raises(Boom) as err:
        viewer.visualize(depth=1)
    assert err.value is boom
    assert viewer._items is None and viewer._max_depth is None
    assert_complete(viewer, root, criteria)  # the sixth call onwards: no more failures
    assert len(calls) == 5 + 2 * len(TREE)  # failed walk, then the viewer's walk and the model's


# --- the repository criteria dropped while it runs -----------------------------------------


def test_criteria_dropped_by_the_viewer_while_it_runs(tmp_path, fake_siblings):
    """The viewer holds the only reference to a repository criteria, which drops it mid-call.

    The call must finish with its own captured predicate; fresh criteria made meanwhile (whose
    predicates refuse everything) would take over freed memory if the walk held no reference.
    """
    root = tmp_path / "t"
    make_tree(root, TREE)
    judged, crowd = [], []

    def is_not_hidden(path):
        judged.append(str(path))
        if len(judged) == 3:
            viewer.criteria = None
            crowd.extend(dv.mk_repo_file_criteria(str(root)) for _ in range(200))
        return True

    viewer = ListViewer(str(root), dv.mk_repo_file_criteria(str(root)))
    dv.git_file_of_interest_filter = lambda repo: (lambda path: False)  # for the crowd only
    dv.is_not_hidden = is_not_hidden
    items = rel_strs(viewer.items, root)
    assert len(judged) == 3 and viewer.criteria is None
    # The first three went through the whole criteria; everything after is accepted unasked.
    walk_order = [str(p.relative_to(root)) for p in root.rglob("*")]
    expected = [rel for rel in walk_order[:3] if rel.endswith(".py")] + walk_order[3:]
    assert items == sorted(expected, key=str.lower)


# --- path objects whose methods fail ---------------------------------------------------------


class EvilStr(str):
    def lower(self):
        raise Boom("lower")


class HostilePath(PosixPath):
    """A path class whose methods fail on the entry named in `faults` (operation -> name)."""

    faults = {}  # operation -> entry name ("*": every entry)
    hooks = {}  # operation -> (entry name, function), run when the operation starts

    def _armed(self, operation):
        name = PosixPath.name.fget(self)
        hook = HostilePath.hooks.get(operation)
        if hook is not None and hook[0] == name:
            hook[1]()
        return HostilePath.faults.get(operation) in (name, "*")

    def rglob(self, pattern):
        if self._armed("rglob"):
            raise Boom("rglob")
        if self._armed("rglob-noniter"):
            return 42
        walk = super().rglob(pattern)
        if self._armed("rglob-midway"):
            return self._midway(walk)
        return walk

    @staticmethod
    def _midway(walk):
        for count, path in enumerate(walk):
            if count == 3:
                raise Boom("midway")
            yield path

    def relative_to(self, *other):
        if self._armed("relative_to"):
            raise Boom("relative_to")
        return super().relative_to(*other)

    @property
    def parts(self):
        if self._armed("parts"):
            raise Boom("parts")
        if self._armed("parts-nolen"):
            return object()
        return PosixPath.parts.fget(self)

    def __str__(self):
        if self._armed("str"):
            raise Boom("str")
        if self._armed("str-nonstr"):
            return 5
        if self._armed("lower"):
            return EvilStr(super().__str__())
        return super().__str__()

    def __hash__(self):
        if self._armed("hash"):
            raise Boom("hash")
        return super().__hash__()

    def __lt__(self, other):
        if self._armed("lt"):
            raise Boom("lt")
        return super().__lt__(other)

    def __format__(self, format_spec):
        if self._armed("format"):
            raise Boom("format")
        return super().__format__(format_spec)

    def is_file(self):
        if self._armed("is_file"):
            raise Boom("is_file")
        return super().is_file()

    def is_dir(self):
        if self._armed("is_dir"):
            raise Boom("is_dir")
        return super().is_dir()

    @property
    def parent(self):
        if self._armed("parent"):
            raise Boom("parent")
        if self._armed("parent-unhashable"):
            return []
        return PosixPath.parent.fget(self)

    @property
    def name(self):
        if self._armed("name"):
            raise Boom("name")
        return PosixPath.name.fget(self)


# operation, entry it fails on, exception type, message; walk faults first, then render faults
PATH_FAULTS = {
    "rglob": ("rglob", "t", Boom, "rglob"),
    "rglob gives a non-iterable": ("rglob-noniter", "t", TypeError, "'int' object is not iterable"),
    "rglob fails midway": ("rglob-midway", "t", Boom, "midway"),
    "relative_to": ("relative_to", "main.py", Boom, "relative_to"),
    "parts": ("parts", "io.py", Boom, "parts"),
    "parts without a length": ("parts-nolen", "io.py", TypeError, "object of type 'object' has no len()"),
    "str of the sort key": ("str", "b.txt", Boom, "str"),
    "str gives a non-string": ("str-nonstr", "b.txt", TypeError, "__str__ returned non-string (type int)"),
    "lower of the sort key": ("lower", "b.txt", Boom, "lower"),
    "is_file": ("is_file", "main.py", Boom, "is_file"),
    "is_dir": ("is_dir", "docs", Boom, "is_dir"),
    "parent": ("parent", "io.py", Boom, "parent"),
    "parent unhashable": ("parent-unhashable", "io.py", TypeError, UNHASHABLE_KEY),
    "name": ("name", "io.py", Boom, "name"),
    "format of a group key": ("format", "Util", Boom, "format"),
    "hash of a group key": ("hash", "Util", Boom, "hash"),
    "order of the group keys": ("lt", "*", Boom, "lt"),
}
WALK_OPERATIONS = {"rglob", "rglob-noniter", "rglob-midway", "relative_to", "parts", "parts-nolen",
                   "str", "str-nonstr", "lower"}


@pytest.fixture
def path_faults():
    HostilePath.faults, HostilePath.hooks = {}, {}
    yield HostilePath.faults
    HostilePath.faults, HostilePath.hooks = {}, {}


@pytest.mark.parametrize("case", list(PATH_FAULTS))
def test_failing_path_methods(tmp_path, monkeypatch, path_faults, case):
    operation, target, exc_type, message = PATH_FAULTS[case]
    in_walk = operation in WALK_OPERATIONS
    root = tmp_path / "t"
    make_tree(root, TREE)
    monkeypatch.setattr(dv, "Path", HostilePath)
    viewer = ListViewer(str(root))  # the module's Path makes the root, and so every item
    model_viewer = ModelViewer(str(root))
    model_viewer.root_path = HostilePath(root)
    assert type(viewer.root_path) is HostilePath

    results = {}
    for v in (model_viewer, viewer):
        if not in_walk:
            v.items
        path_faults[operation] = target
        read = (lambda: v.items) if in_walk else v.visualize
        got = outcome(read)
        path_faults.clear()
        results[type(v)] = (got, state(v))
    assert results[ListViewer] == results[ModelViewer]
    assert results[ListViewer][0] == ("raised", exc_type.__name__, message)
    if in_walk:
        assert viewer._items is None and viewer._max_depth is None
    else:
        assert all(type(p) is HostilePath for p in viewer.items)

    # Healed: the next read is complete, the items still of the module's Path class.
    assert_complete(viewer, root)
    assert all(type(p) is HostilePath for p in viewer.items)


def clear_items(viewer):
    viewer._items.clear()


def drop_items(viewer):
    viewer._items = None


def grow_items(viewer):
    viewer._items.append(viewer.root_path / "extra")


# Hooks that change the viewer while the module works through its list: the module must
# hold its own references, and iterate as a Python for loop would.
# operation, entry, what the hook does, what is read, whether the hook is set before the walk
PATH_HOOKS = {
    "is_file empties the items": ("is_file", "main.py", clear_items, lambda v: v.visualize(), False),
    "is_file drops the cache": ("is_file", "main.py", drop_items, lambda v: v.visualize(), False),
    "relative_to empties the items": (
        "relative_to", "main.py", clear_items, lambda v: v._get_items_to_show(depth=3), False),
    "relative_to drops the cache while paging": (
        "relative_to", "main.py", drop_items, lambda v: v._get_items_to_show(depth=3, page_size=4), False),
    "relative_to drops the cache while rendering": (
        "relative_to", "main.py", drop_items, lambda v: v.visualize(depth=3), False),
    "sort key grows the list": ("str", "main.py", grow_items, lambda v: v.items, True),
    "sort key drops the cache": ("str", "main.py", drop_items, lambda v: v.items, True),
}


@pytest.mark.parametrize("case", list(PATH_HOOKS))
def test_path_methods_that_change_the_viewer(tmp_path, path_faults, case):
    operation, target, hook, read, before_walk = PATH_HOOKS[case]
    root = tmp_path / "t"
    make_tree(root, TREE)
    results = {}
    for cls in (ModelViewer, ListViewer):
        viewer = cls(str(root))
        viewer.root_path = HostilePath(root)
        if not before_walk:
            viewer.items
        HostilePath.hooks[operation] = (target, lambda: hook(viewer))
        got = outcome(lambda: read(viewer))
        HostilePath.hooks.clear()
        results[cls] = (got, state(viewer))
        if vars(viewer)["_items"] is not None:
            viewer._items = None
        assert_complete(viewer, root)
    assert results[ListViewer] == results[ModelViewer]


def test_runaway_recursion_through_module_functions_is_a_recursion_error(monkeypatch):
    # A criteria bound as its own first test calls itself with no Python frame
    # in between; the depth must still be counted.
    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo: (lambda path: True))
    criteria = dv.mk_repo_file_criteria(".")
    monkeypatch.setattr(dv, "is_not_hidden", criteria)
    with pytest.raises(RecursionError):
        criteria("a.py")
    monkeypatch.undo()
    assert criteria("a.py") is True
