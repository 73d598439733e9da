"""The module against the pure-Python model on random trees, criteria and views.

Each example builds one small random tree (at most 40 entries, at most 5
levels, names mixing case, dots, digits, spaces and a few non-ASCII
letters), picks a criteria and a form of the root string, then compares the
module and the model on the walk (items, max depth, the criteria calls) and
on several views (depth, page size, page) of the same viewer.

Size: 300 trees x up to 10 views per run (settings below).
"""

import os
import pathlib
import tempfile
import zlib
from dataclasses import dataclass
from typing import Optional

from hypothesis import given, settings
from hypothesis import strategies as st

from chat.ask_codebase.tools.directory_viewer import ListViewer
import model

MAX_ENTRIES = 40
MAX_DEPTH = 5

# Case pairs, dots, digits, blanks, "_" and "-" all sort differently once lower-cased;
# "İ" lower-cases to two code points and "ß" not at all.
NAME_ALPHABET = "aAbBzZ.1 9_-éÉßİΣσ"
names = st.text(alphabet=NAME_ALPHABET, min_size=1, max_size=6).filter(lambda n: n not in (".", ".."))


@st.composite
def trees(draw):
    """A list of (relative path, is_dir), parents before children, unique names per directory."""
    count = draw(st.integers(0, MAX_ENTRIES))
    dirs = [()]  # relative paths (as tuples) of the directories; () is the root
    taken = set()
    entries = []
    for _ in range(count):
        parent = draw(st.sampled_from(dirs))
        name = draw(names)
        path = parent + (name,)
        if path in taken:
            continue
        taken.add(path)
        is_dir = len(path) < MAX_DEPTH and draw(st.booleans())
        if is_dir:
            dirs.append(path)
        entries.append(("/".join(path), is_dir))
    return entries


def build(base, entries):
    for rel, is_dir in entries:
        target = os.path.join(base, rel)
        if is_dir:
            os.mkdir(target)
        else:
            with open(target, "w"):
                pass


@dataclass(frozen=True)
class Criteria:
    """A pure function of the relative path, described by its fields (so failures print it)."""

    kind: str  # "all", "hash", "files", "no-dirs-hash"
    seed: int = 0
    modulus: int = 2
    answers: str = "bool"  # how accept/refuse are spelled: bool, int, str, list, none
    files: frozenset = frozenset()

    def accepts(self, rel: str) -> bool:
        hashed = zlib.crc32(f"{self.seed}:{rel}".encode("utf-8", "surrogatepass")) % self.modulus != 0
        if self.kind == "all":
            return True
        if self.kind == "hash":
            return hashed
        if self.kind == "files":
            return rel in self.files
        return hashed and rel in self.files  # "no-dirs-hash"

    def make(self, log):
        spellings = {"bool": (False, True), "int": (0, 7), "str": ("", "yes"),
                     "list": ([], [0]), "none": (None, object())}
        refuse, accept = spellings[self.answers]

        def criteria(relpath):
            log.append((type(relpath), str(relpath)))
            return accept if self.accepts(str(relpath)) else refuse

        return criteria


@st.composite
def criteria_choices(draw, entries):
    choice = draw(st.sampled_from(["none", "falsy", "all", "hash", "files", "no-dirs-hash"]))
    if choice == "none":
        return None
    if choice == "falsy":
        return draw(st.sampled_from([0, "", False, ()]))  # never called: accepts everything
    files = frozenset(rel for rel, is_dir in entries if not is_dir)
    return Criteria(choice, seed=draw(st.integers(0, 2**16)), modulus=draw(st.integers(2, 4)),
                    answers=draw(st.sampled_from(["bool", "int", "str", "list", "none"])), files=files)


HUGE = st.sampled_from([2**64, -(2**64)])
depths = st.one_of(st.none(), st.integers(-2, MAX_DEPTH + 1), HUGE)
page_sizes = st.one_of(st.none(), st.integers(-6, MAX_ENTRIES + 5), HUGE)
pages = st.one_of(st.integers(-5, MAX_ENTRIES + 5), HUGE)
views = st.lists(st.tuples(depths, page_sizes, pages), min_size=1, max_size=10)

# How the root is spelt: the item paths start with exactly this prefix (as Path makes it).
ROOT_FORMS = ["absolute", "absolute/", "relative", "./relative/"]


def root_string(form, base):
    if form == "absolute":
        return base
    if form == "absolute/":
        return base + "/"
    name = os.path.basename(base)
    return name if form == "relative" else f"./{name}/"


def test_module_agrees_with_model(tmp_path):
    # Hypothesis runs the examples inside this one test, so each gets its own directory here.
    @settings(max_examples=300, deadline=None)
    @given(data=st.data(), entries=trees(), root_form=st.sampled_from(ROOT_FORMS),
           depth_first=st.booleans(), views=views)
    def check(data, entries, root_form, depth_first, views):
        choice = data.draw(criteria_choices(entries), label="criteria")
        with tempfile.TemporaryDirectory(dir=tmp_path) as parent:
            base = os.path.join(parent, "root")
            os.mkdir(base)
            build(base, entries)
            cwd = os.getcwd()
            os.chdir(parent)  # the relative root forms are relative to here
            try:
                compare(entries, choice, root_string(root_form, base), depth_first, views)
            finally:
                os.chdir(cwd)

    check()


def compare(entries, choice, root, depth_first, views):
    module_log, model_log = [], []
    if isinstance(choice, Criteria):
        module_criteria, model_criteria = choice.make(module_log), choice.make(model_log)
    else:
        module_criteria = model_criteria = choice

    viewer = ListViewer(root, module_criteria)
    model_root = pathlib.Path(root)
    assert viewer.root_path == model_root
    expected_items, expected_depth = model.walk(model_root, model_criteria)

    if depth_first:
        assert viewer.max_depth == expected_depth
    items = viewer.items
    assert [(type(p), str(p)) for p in items] == [(type(p), str(p)) for p in expected_items]
    assert viewer.max_depth == expected_depth
    assert type(viewer.max_depth) is int
    # Each entry went to the criteria once, relative to the root, in walk order.
    assert module_log == model_log
    assert len(module_log) == (len(entries) if isinstance(choice, Criteria) else 0)

    for depth, page_size, page in views:
        shown = viewer._get_items_to_show(depth, page_size, page)
        expected = model.items_to_show(expected_items, model_root, depth, page_size, page)
        assert [str(p) for p in shown] == [str(p) for p in expected], (depth, page_size, page)
        held = {id(p) for p in items}
        assert all(id(p) in held for p in shown)  # the very path objects, no copies
        if depth is None and page_size is None:
            assert shown is items
        else:
            assert shown is not items

        text = viewer.visualize(depth=depth, page_size=page_size, page=page)
        assert text == model.visualize(expected_items, model_root, depth, page_size, page), (
            depth, page_size, page)

    # Nothing above walked again or changed the cache.
    assert viewer.items is items
    assert module_log == model_log

