"""Random calls of every module callable against a model of the argument binding.

Each case calls one callable with random positional and keyword arguments
(real and misspelt names, a keyword naming a parameter already filled by
position, non-string keyword names, too many and too few, values of many
types) and checks the outcome against model.binding_error: the very
TypeError message, or a call that binds.

Size: 11 targets x 400 examples = 4400 calls per run (CASES_PER_TARGET).
"""

import collections
import datetime
import pathlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools.directory_viewer import DirectoryViewer, ListViewer
from conftest import Int, Str
from model import SIGNATURES, binding_error

CASES_PER_TARGET = 400


class Blank:
    """A plain object that DirectoryViewer.__init__ can set attributes on."""


LongName = type("L" * 250, (), {})  # its name is cut to 200 characters in the messages

V = object()  # in generated arguments: the viewer (or a Blank for a direct __init__ call)
NEW = object()  # in the model's arguments: the instance that ListViewer(...) creates


def fresh(*makers):
    """Values made anew for every draw.

    A call that binds may keep or change its arguments: DirectoryViewer.__init__ sets
    root_path and criteria on whatever it gets as self, so an Int(3) shared between
    examples could carry criteria=3 into a later items.fget(self=Int(3)), which would
    then walk and call it. Every example therefore gets its own argument objects.
    """
    return st.sampled_from(makers).map(lambda make: make())


VALUES = fresh(
    lambda: V, lambda: V, lambda: 0, lambda: 1, lambda: -1, lambda: 2**70, lambda: -(2**70),
    lambda: True, lambda: False, lambda: None, lambda: "", lambda: "r", lambda: "depth",
    lambda: Str("r"), lambda: Int(3), lambda: 1.5, lambda: float("nan"), lambda: b"r",
    lambda: bytearray(b"r"), lambda: pathlib.PurePosixPath("r"), lambda: pathlib.Path("r"),
    list, tuple, dict, object, LongName, lambda: datetime.date(2000, 1, 1), collections.OrderedDict,
)
KEYWORD_NAMES = [
    "self", "root_path", "criteria", "depth", "page_size", "page", "repo_path", "filepath",
    "Depth", "pagesize", "page_size_", "pages", "rootpath", "criterion", "repo", "file_path",
    "x", "", "é", "\udcff", "k" * 300,
]
KEYWORDS = fresh(
    *(lambda name=name: name for name in KEYWORD_NAMES),
    lambda: Str("page"), lambda: Str("root_path"), lambda: Str("filepath"),
    lambda: 1, lambda: b"depth", lambda: None,  # not strings
)

# Values near the exact-type rules (int, None, str and their look-alikes) come up most often.
NEAR_MISSES = fresh(lambda: None, lambda: 0, lambda: 7, lambda: True, lambda: False, lambda: Int(3),
                    lambda: "r", lambda: Str("r"), lambda: 2.0)
value_st = st.one_of(NEAR_MISSES, VALUES, st.integers(), st.text(max_size=3))
keyword_st = st.one_of(KEYWORDS, st.text(max_size=3))


@st.composite
def calls(draw, sig, takes_self, self_supplied):
    """Positional and keyword arguments, centred on the counts and names that sig accepts."""
    total = len(sig.params)
    room = total - self_supplied  # positional slots the caller fills
    count = draw(st.integers(0, room + 1))
    args = [draw(value_st) for _ in range(count)]
    if takes_self and args and draw(st.integers(0, 3)):
        args[0] = V  # mostly a real self, so that the later parameters get exercised
    own_name = st.sampled_from(sig.params)
    kwargs = draw(st.dictionaries(st.one_of(own_name, own_name, keyword_st),
                                  st.one_of(st.just(V), value_st) if "self" in sig.params else value_st,
                                  max_size=room))
    return args, kwargs


# name: (signature, how to get the callable, whether self is supplied by the call itself)
TARGETS = {
    "ListViewer": ("__init__", lambda v, c: ListViewer, True),
    "DirectoryViewer.__init__": ("__init__", lambda v, c: DirectoryViewer.__init__, False),
    "items.fget": ("items", lambda v, c: DirectoryViewer.items.fget, False),
    "max_depth.fget": ("max_depth", lambda v, c: DirectoryViewer.max_depth.fget, False),
    "DirectoryViewer.visualize": ("visualize", lambda v, c: DirectoryViewer.visualize, False),
    "ListViewer._get_items_to_show": (
        "_get_items_to_show", lambda v, c: ListViewer._get_items_to_show, False),
    "ListViewer.visualize": ("visualize", lambda v, c: ListViewer.visualize, False),
    "viewer._get_items_to_show": ("_get_items_to_show", lambda v, c: v._get_items_to_show, True),
    "viewer.visualize": ("visualize", lambda v, c: v.visualize, True),
    "mk_repo_file_criteria": ("mk_repo_file_criteria", lambda v, c: dv.mk_repo_file_criteria, False),
    "criteria": ("criteria", lambda v, c: c, False),
}


def describe(target, args, kwargs):
    shown = lambda x: "<self>" if x is V else repr(x)
    parts = [shown(a) for a in args] + [f"{k!r}={shown(v)}" for k, v in kwargs.items()]
    return f"{target}({', '.join(parts)})"


# Fragments of the TypeError messages of argument binding.
BINDING_MESSAGES = ("positional argument", "keyword argument", "keywords must be strings", "has incorrect type")


def check_bound_call(target, func, args, kwargs, good_self):
    """A call that binds must run its (harmless) body without a binding TypeError.

    With a proper self the body raises nothing. Another object as self may fail the
    body in its own way: it lacks the attributes (AttributeError), or has some that
    are not what the body expects (a dict's .items is a method: TypeError).
    """
    try:
        result = func(*args, **kwargs)
    except (AttributeError, TypeError) as err:
        assert not good_self, f"{describe(target, args, kwargs)} failed with a proper self: {err!r}"
        assert not (type(err) is TypeError and any(m in str(err) for m in BINDING_MESSAGES)), (
            f"{describe(target, args, kwargs)}: binds, yet raised TypeError: {err}")
        return
    if not good_self:
        return  # some other object (a dict has .items) ran the body: only binding counts
    if target == "ListViewer":
        assert type(result) is ListViewer
    elif target in ("DirectoryViewer.__init__",):
        assert result is None
    elif target in ("items.fget", "ListViewer._get_items_to_show", "viewer._get_items_to_show"):
        assert result == []
    elif target == "max_depth.fget":
        assert result == 0
    elif target in ("ListViewer.visualize", "viewer.visualize"):
        assert result == ""
    elif target == "DirectoryViewer.visualize":
        assert result is None
    elif target == "mk_repo_file_criteria":
        assert callable(result) and result.__name__ == "criteria"
    elif target == "criteria":
        assert result is True


@pytest.mark.parametrize("target", list(TARGETS))
def test_random_calls_bind_as_the_model_predicts(tmp_path, harmless_siblings, target):
    sig_name, get_callable, self_supplied = TARGETS[target]
    sig = SIGNATURES[sig_name]
    takes_self = sig.params[0] == "self" and not self_supplied

    viewer = ListViewer(str(tmp_path))  # over an empty directory
    assert viewer.items == []
    criteria = dv.mk_repo_file_criteria(".")
    func = get_callable(viewer, criteria)

    @settings(max_examples=CASES_PER_TARGET, deadline=None, database=None,
              suppress_health_check=[HealthCheck.too_slow])
    @given(call=calls(sig, takes_self, self_supplied))
    def check(call):
        raw_args, raw_kwargs = call
        stand_in = Blank() if target == "DirectoryViewer.__init__" else viewer
        resolve = lambda x: stand_in if x is V else x
        args = [resolve(a) for a in raw_args]
        kwargs = {k: resolve(v) for k, v in raw_kwargs.items()}

        model_args = ([NEW if target == "ListViewer" else viewer] if self_supplied else []) + args
        expected = binding_error(sig, model_args, kwargs)
        # The interpreter itself may refuse non-string keywords before the callee sees them.
        allowed = {expected}
        if any(not isinstance(k, str) for k in kwargs):
            allowed.add("keywords must be strings")

        if expected is None:
            if takes_self:
                self_value = args[0] if args else kwargs.get("self")
                good_self = self_value is stand_in
            else:
                good_self = True
            check_bound_call(target, func, args, kwargs, good_self)
            return
        try:
            func(*args, **kwargs)
        except TypeError as err:
            assert str(err) in allowed, (
                f"{describe(target, raw_args, raw_kwargs)}\n expected: {expected!r}\n got: {str(err)!r}")
        else:
            pytest.fail(f"{describe(target, raw_args, raw_kwargs)} bound; expected TypeError {expected!r}")

    check()
    # The shared viewer is untouched by all those calls.
    assert viewer.items == [] and viewer.criteria is None
