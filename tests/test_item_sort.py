"""The final sort of the walked items against list.sort with the key.

The native walk sorts its plain items itself; the reference is the walk's
steps done in Python: `rglob`, `relative_to` for the depth, and `list.sort`
with the key. Both must give
the same order, leave the same string forms cached, and treat the
collector's state alike.
"""

import gc
import pathlib
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import chat.ask_codebase.tools.directory_viewer as dv

SLOTS = ("_drv", "_root", "_parts", "_str", "_hash", "_pparts", "_cached_cparts")


class Viewer(dv.DirectoryViewer):
    def visualize(self, *args, **kwargs):
        return None





def layout(text):
    """What == does not see of a string: its storage (ASCII flag, width)."""
    return (text.isascii(), sys.getsizeof(text)) if isinstance(text, str) else None


def state(items):
    return [
        (str(p), {name: getattr(p, name, "<unset>") for name in SLOTS}, layout(getattr(p, "_str", None)))
        for p in items
    ]


def both(root):
    """The viewer's items, and those of its steps done in Python (rglob, relative_to
    for the depth, list.sort with the key), each as their string forms and slots."""
    native = state(Viewer(str(root)).items)
    root_path = pathlib.Path(str(root))
    reference = []
    for path in root_path.rglob("*"):
        len(path.relative_to(root_path).parts)
        reference.append(path)
    reference.sort(key=lambda p: str(p).lower())
    return native, state(reference)


# Names where the lower-cased form is not the ASCII fold: ties of case, Latin-1,
# wide characters, a capital sigma whose lower form depends on its place, the
# Kelvin sign (lower is ASCII "k"), dotted I (lower is two characters).
NAMES = [
    "a", "A", "a.py", "A.PY", "a_b", "ab", "B", "b", "Äx", "äb", "Ö", "z", "Z~",
    "ΑΣ", "ασ", "Σα", "\u212aey", "key", "İx", "ix", "i̇y", "😀", "😀a", "日本", "é", "E\u0301",
]


@pytest.mark.parametrize("anchored", [True, False], ids=["absolute-root", "relative-root"])
def test_order_and_cached_forms_match_list_sort(tmp_path, monkeypatch, anchored):
    for name in NAMES:
        (tmp_path / name).mkdir()
        (tmp_path / name / "F.txt").touch()
        (tmp_path / name / "f.c").touch()
        (tmp_path / name / "Ä").mkdir()
        (tmp_path / name / "Ä" / "😀.py").touch()
    monkeypatch.chdir(tmp_path.parent)
    native, generic = both(tmp_path if anchored else tmp_path.name)
    assert native == generic
    texts = [text for text, *_ in native]
    assert texts == sorted(texts, key=str.lower)


alphabet = st.sampled_from(["a", "A", "b", "B", "_", ".", "Ä", "ä", "Σ", "ς", "\u212a", "😀"])


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(names=st.sets(st.text(alphabet, min_size=1, max_size=4), min_size=0, max_size=60))
def test_generated_names_sort_alike(tmp_path_factory, names):
    root = tmp_path_factory.mktemp("sort")
    for name in names:
        if name not in (".", ".."):
            (root / name).touch()
    native, generic = both(root)
    assert native == generic


@pytest.mark.parametrize("enabled", [True, False])
def test_the_collectors_state_is_kept(tmp_path, enabled):
    for name in ("b", "A", "c"):
        (tmp_path / name).touch()
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        assert [p.name for p in Viewer(str(tmp_path)).items] == ["A", "b", "c"]
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


# Long names that share their first seven characters, or differ only past
# them, in case, or by a character past U+00FF: orders decided by the packed
# head of the key and by the characters behind it must agree.
long_names = st.builds(
    lambda prefix, rest: prefix + rest,
    st.sampled_from(["", "abcdefg", "ABCDEFG", "abcdef", "abcdefgh", "abcΣefg"]),
    st.text(st.sampled_from(["a", "A", "g", "G", "h", "_", "ä", "Σ", "😀"]), max_size=6),
)


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(names=st.sets(long_names, min_size=2, max_size=40), nested=st.booleans())
def test_names_alike_past_their_first_characters_sort_alike(tmp_path_factory, names, nested):
    root = tmp_path_factory.mktemp("heads")
    where = root / "abcdefg" if nested else root  # the shared prefix then ends inside a name
    where.mkdir(exist_ok=True)
    for name in names | LONG_NAMES:
        if name and name not in (".", ".."):
            (where / name).touch()
    # The reference is list.sort with the key on rglob's own order (a
    # wrapped rglob alone leaves the sort native).
    expected = sorted(map(str, pathlib.Path(root).rglob("*")), key=str.lower)
    assert [str(p) for p in Viewer(str(root)).items] == expected


LONG_NAMES = {
    "abcdefgh", "ABCDEFGa", "abcdefg", "ABCDEFG_x", "abcΣefgz", "abcσefga", "abcdef",
    "ABCDEF😀", "abcdefgä", "ABCDEFGÄa", "abcdefgA", "ABCDEFGb",
}
