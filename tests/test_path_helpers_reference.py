"""The quick path tests of chat.util.misc and git_path_util decide exactly as
the straightforward versions below did, for every input: same result object,
same exception type and message.

The reference versions are kept here as they stood before the string work
was tuned; they are the definition of what the helpers accept.
"""

import os
from pathlib import Path, PurePosixPath
from unittest import mock

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from chat.ask_codebase.tools import git_path_util
from chat.util import misc

SEP = os.sep


def reference_is_not_hidden(path, altsep):
    if type(path) is not str:
        path = os.fspath(path)
    if "." not in path:
        return True
    if altsep:
        path = path.replace(altsep, SEP)
    for part in path.split(SEP):
        if part[:1] == "." and part != "." and part != "..":
            return False
    return True


def reference_is_source_code(path_str, altsep):
    if type(path_str) is not str:
        path_str = os.fspath(path_str)
    if altsep:
        path_str = path_str.replace(altsep, SEP)
    name = path_str.rpartition(SEP)[2]
    if name in misc.BUILD_FILE_NAMES:
        return True
    stem_start = len(name) - len(name.lstrip("."))
    dot = name.rfind(".")
    if dot <= stem_start:
        return False
    return name[dot:].lower() in misc.SOURCE_CODE_EXTENSIONS


def reference_files_and_ancestors(files):
    accepted = set()
    for name in files:
        if os.sep != "/":
            name = name.replace("/", os.sep)
        accepted.add(name)
        cut = name.rfind(os.sep)
        while cut > 0:
            parent = name[:cut]
            if parent in accepted:
                break
            accepted.add(parent)
            cut = name.rfind(os.sep, 0, cut)
    if files:
        accepted.add(".")
    return frozenset(accepted)


def reference_is_git_interest(path, accepted, altsep):
    if type(path) is not str:
        path = os.fspath(path)
    if altsep:
        path = path.replace(altsep, SEP)
    return path in accepted


# --- inputs ---------------------------------------------------------------

# Pieces that sit on the edges the quick paths take: dots in every position,
# extensions in odd cases, build file names, characters whose lower case is
# ASCII (KELVIN SIGN -> "k", so ".\u212at" lowers to ".kt") or longer.
PIECES = [
    ".", "..", "...", ".git", ".env", "a.", "..py", ".py", "a..py", "x.py", "x.PY", "x.Py",
    "x.c++", "x.C++", "x.tar.gz", "x.\u212at", "x.\u212aT", "\u0130.py", "x.\u03a3", "name.",
    "Makefile", "makefile", "CMakeLists.txt", "cmakelists.txt", "mix.exs", "BUILD", "py",
    "src", "a b", "été.py", "\udcff.py", "",
]
piece = st.one_of(
    st.sampled_from(PIECES),
    st.text(alphabet="./\\aA_pyPYcCK\u212a", max_size=6),
)
separator = st.sampled_from(["/", "\\", "//", "/./", "/../"])


@st.composite
def path_texts(draw):
    parts = draw(st.lists(piece, max_size=5))
    text = ""
    for i, part in enumerate(parts):
        text += (draw(separator) if i else draw(st.sampled_from(["", "/", "./", "\\"]))) + part
    return text


class TracedStr(str):
    """A str subclass that logs the str methods called on it: the helpers
    must call the same ones, in the same order, as the reference."""

    def __new__(cls, value, log):
        self = super().__new__(cls, value)
        self.log = log
        return self


def _traced(name):
    method = getattr(str, name)

    def call(self, *args):
        self.log.append((name, args))
        return method(self, *args)

    return call


for _name in ("__contains__", "__getitem__", "__len__", "__eq__", "__ne__", "__hash__",
              "replace", "split", "rpartition", "lstrip", "rfind", "lower"):
    setattr(TracedStr, _name, _traced(_name))


class FsPath:
    def __init__(self, value):
        self.value = value

    def __fspath__(self):
        return self.value


def as_inputs(text):
    """Makers of the same text in the forms a caller may pass, with the log
    of the str methods called on the value where it keeps one."""
    raw = text.encode("utf-8", "surrogateescape")

    def traced(wrap=lambda v: v):
        def make():
            log = []
            return wrap(TracedStr(text, log)), log
        return make

    return [
        lambda: (text, None),
        traced(),
        traced(FsPath),
        lambda: (FsPath(text), None),
        lambda: (PurePosixPath(text), None),
        lambda: (Path(text), None),
        lambda: (raw, None),
        lambda: (FsPath(raw), None),
    ]


BAD_INPUTS = [None, 3, 2.5, ["a.py"], object(), FsPath(3), FsPath(None), bytearray(b"a.py")]


def outcome(call, make):
    value, log = make()
    try:
        result = ("value", call(value))
    except Exception as exc:  # compared, not swallowed
        result = ("raised", type(exc), exc.args)
    return result, log


def same_outcome(new, ref, make):
    if not callable(make):
        make = (lambda value: lambda: (value, None))(make)
    (got, got_log), (want, want_log) = outcome(new, make), outcome(ref, make)
    assert got[0] == want[0] and got[1:] == want[1:], (make()[0], got, want)
    if got[0] == "value":
        assert type(got[1]) is type(want[1])
    assert got_log == want_log


@pytest.fixture(params=[None, "\\"], ids=["posix", "with-altsep"])
def altsep(request):
    """Run with this platform's separators, and as if "\\" were a second one."""
    with mock.patch.object(misc, "_ALTSEP", request.param):
        yield request.param


# --- chat.util.misc --------------------------------------------------------


# The fixture only patches a module constant for the whole test, the same for every example.
@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=path_texts())
def test_misc_tests_match_reference(altsep, text):
    for make in as_inputs(text):
        same_outcome(misc.is_not_hidden, lambda v: reference_is_not_hidden(v, altsep), make)
        same_outcome(misc.is_source_code, lambda v: reference_is_source_code(v, altsep), make)


@pytest.mark.parametrize("value", BAD_INPUTS, ids=repr)
def test_misc_tests_refuse_bad_input_alike(altsep, value):
    same_outcome(misc.is_not_hidden, lambda v: reference_is_not_hidden(v, altsep), value)
    same_outcome(misc.is_source_code, lambda v: reference_is_source_code(v, altsep), value)


@pytest.mark.parametrize(
    "text",
    [
        # each sends the quick path to its slower branch
        "./a.py", "a/./b.py", "../a.py", "a/../b", ".git/x.py", "a/.env", "..py", "a/..py",
        "a/...py", "a..py", ".a.py", "x.py/y", "x.py/Makefile", "a.b/c", "/", "", ".", "..",
        "x.\u212at", "\u0130.PY",
    ],
)
def test_misc_tests_on_edge_texts(altsep, text):
    for make in as_inputs(text):
        same_outcome(misc.is_not_hidden, lambda v: reference_is_not_hidden(v, altsep), make)
        same_outcome(misc.is_source_code, lambda v: reference_is_source_code(v, altsep), make)


@pytest.mark.parametrize("text", ["a.b/c", "x.PY", "x.py", "..c", "b/Makefile", "MAKEFILE", "x.p"])
def test_is_source_code_reads_rebound_tables(altsep, text):
    # the tables are looked up at each call, as they always were
    with mock.patch.object(misc, "SOURCE_CODE_EXTENSIONS", frozenset({".b/c", ".PY", ".p", ".c"})), \
            mock.patch.object(misc, "BUILD_FILE_NAMES", frozenset({"MAKEFILE"})):
        for make in as_inputs(text):
            same_outcome(misc.is_source_code, lambda v: reference_is_source_code(v, altsep), make)


# --- the git predicate ------------------------------------------------------


def git_predicate(files, altsep):
    with mock.patch.object(git_path_util, "_list_files", lambda repo_path: list(files)), \
            mock.patch.object(os, "altsep", altsep):
        return git_path_util.git_file_of_interest_filter("unused")


@settings(max_examples=200, deadline=None)
@given(
    files=st.lists(path_texts().filter(bool), max_size=8),
    probes=st.lists(path_texts(), max_size=6),
    altsep=st.sampled_from([None, "\\"]),
)
def test_git_predicate_matches_reference(files, probes, altsep):
    predicate = git_predicate(files, altsep)
    accepted = reference_files_and_ancestors(files)
    assert git_path_util._files_and_ancestors(files) == accepted
    # the listed names themselves, their ancestors and unrelated texts
    for text in list(accepted) + files + probes:
        for make in as_inputs(text):
            same_outcome(predicate, lambda v: reference_is_git_interest(v, accepted, altsep), make)


@pytest.mark.parametrize("altsep", [None, "\\"])
@pytest.mark.parametrize("value", BAD_INPUTS + [b"src"], ids=repr)
def test_git_predicate_refuses_bad_input_alike(altsep, value):
    files = ["src/main.py"]
    predicate = git_predicate(files, altsep)
    accepted = reference_files_and_ancestors(files)
    same_outcome(predicate, lambda v: reference_is_git_interest(v, accepted, altsep), value)
