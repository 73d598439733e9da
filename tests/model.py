"""Pure-Python model of the directory viewer, used as an oracle by the tests.

Two parts: the argument binding that every native function of the module
performs, and the walk / filter / sort / paging / rendering of a viewer.
Both are written from the documented behaviour, step by step, so that a
test can run the same input through the module and through this model and
ask for identical results.
"""

from collections import defaultdict
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

# --- argument binding ---------------------------------------------------------------

# Exact-type rules of annotated parameters: (accepted types, name in the message).
STR = ((str,), "str")
INT = ((int,), "int")
OPTIONAL_INT = ((int, type(None)), "int")


@dataclass(frozen=True)
class Signature:
    name: str  # bare function name used in the messages
    params: Tuple[str, ...]
    required: int  # the first `required` parameters have no default
    types: Dict[str, Tuple[Tuple[type, ...], str]] = field(default_factory=dict)


def _takes(sig: Signature, kind: str, count: int, given: int) -> str:
    plural = "" if count == 1 else "s"
    return f"{sig.name}() takes {kind} {count} positional argument{plural} ({given} given)"


HEAP_TYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE


def type_name(value) -> str:
    """The C-level name of value's type: static types outside builtins carry their module."""
    cls = type(value)
    if cls.__flags__ & HEAP_TYPE or cls.__module__ == "builtins":
        return cls.__name__
    return f"{cls.__module__}.{cls.__name__}"


def binding_error(sig: Signature, args: Sequence[Any], kwargs: Dict[Any, Any]) -> Optional[str]:
    """The TypeError message that binding args/kwargs to sig raises, or None when it binds.

    kwargs is taken in its iteration order, the order the callee sees the keywords in.
    """
    total = len(sig.params)
    has_defaults = sig.required < total
    nargs = len(args)

    # 1. positional count
    if nargs > total:
        return _takes(sig, "at most" if has_defaults else "exactly", total, nargs)
    if not kwargs and nargs < sig.required:
        return _takes(sig, "at least" if has_defaults else "exactly", sig.required, nargs)

    # 2. parameters not filled by position, from keywords
    bound = dict(zip(sig.params, args))
    used = set()
    for index in range(nargs, total):
        name = sig.params[index]
        match = next((k for k in kwargs if isinstance(k, str) and k == name), None)
        if match is not None:
            bound[name] = kwargs[match]
            used.add(name)
        elif index < sig.required:
            return _takes(sig, "at least" if has_defaults else "exactly", sig.required, index)

    # 3. keywords left over
    for key in kwargs:
        if not isinstance(key, str):
            return f"{sig.name}() keywords must be strings"
        if key in used:
            continue
        if key in sig.params:
            return f"{sig.name}() got multiple values for keyword argument '{key}'"
        return f"{sig.name}() got an unexpected keyword argument '{key}'"

    # 4. exact-type tests in parameter order (defaults always pass)
    for name in sig.params:
        if name in sig.types and name in bound:
            accepted, expected = sig.types[name]
            value = bound[name]
            if type(value) not in accepted:
                return (f"Argument '{name}' has incorrect type "
                        f"(expected {expected}, got {type_name(value)[:200]})")
    return None


PAGING_TYPES = {"depth": OPTIONAL_INT, "page_size": OPTIONAL_INT, "page": INT}

SIGNATURES = {
    "__init__": Signature("__init__", ("self", "root_path", "criteria"), 2, {"root_path": STR}),
    "items": Signature("items", ("self",), 1),
    "max_depth": Signature("max_depth", ("self",), 1),
    "visualize": Signature("visualize", ("self", "depth", "page_size", "page"), 1, PAGING_TYPES),
    "_get_items_to_show": Signature(
        "_get_items_to_show", ("self", "depth", "page_size", "page"), 1, PAGING_TYPES),
    "mk_repo_file_criteria": Signature("mk_repo_file_criteria", ("repo_path",), 1, {"repo_path": STR}),
    "criteria": Signature("criteria", ("filepath",), 1),
}


# --- the viewer ---------------------------------------------------------------------


def walk(root, criteria) -> Tuple[list, int]:
    """Items and max depth of one complete walk below root (a path object)."""
    items = []
    deepest = 0
    for filepath in root.rglob("*"):
        relpath = filepath.relative_to(root)
        if criteria and not criteria(relpath):
            continue
        depth = len(relpath.parts)
        if depth > deepest:
            deepest = depth
        items.append(filepath)
    items.sort(key=lambda s: str(s).lower())
    return items, deepest


def select(items, relative, depth: Optional[int], page_size: Optional[int], page: int):
    """The page of items: relative(item) gives an item's path below the root."""
    if depth is None:
        shown = items
    else:
        shown = [i for i in items if len(relative(i).parts) <= depth]
    if page_size is None:
        return shown
    return shown[page * page_size:(page + 1) * page_size]


_CONTROL = {c for c in range(0x20)} | set(range(0x7F, 0xA0)) | {0x2028, 0x2029}


def escape_name(text: str) -> str:
    """A name with a control character, written as repr writes those characters
    and with its backslashes doubled; any other name as it is."""
    if not any(ord(c) in _CONTROL for c in text):
        return text
    return "".join(
        "\\\\" if c == "\\" else repr(c)[1:-1] if ord(c) in _CONTROL else c for c in text)


def render_page(page, relative) -> str:
    """The text of a page: relative(item) gives an item's path below the root."""
    groups: Dict[Any, List[Any]] = defaultdict(list)
    for item in page:
        relpath = relative(item)
        if item.is_file():
            groups[relpath.parent].append(relpath)
        elif item.is_dir():
            groups[relpath]
    text = ""
    for key in sorted(list(groups.keys())):
        text += f"\n`{escape_name(format(key))}`:\n"
        for relpath in groups[key]:
            text += f"- `{escape_name(format(relpath.name))}`\n"
    return text


def items_to_show(items: list, root, depth: Optional[int], page_size: Optional[int], page: int) -> list:
    return select(items, lambda item: item.relative_to(root), depth, page_size, page)


def render(page: list, root) -> str:
    return render_page(page, lambda item: item.relative_to(root))


def visualize(items: list, root, depth=None, page_size=None, page=0) -> str:
    return render(items_to_show(items, root, depth, page_size, page), root)


def listing(root, criteria: Optional[Callable] = None) -> str:
    """The full rendering of a fresh walk: what a healthy viewer shows with all defaults."""
    items, _ = walk(root, criteria)
    return render(items, root)


def _result(value, expected_type, name):
    if value is not None and type(value) is not expected_type:
        raise TypeError(f"Expected {name}, got {type(value).__name__}")
    return value


class ModelViewer:
    """The viewer's algorithms in plain Python, reading its attributes exactly as the module does.

    Hostile callables can change root_path, criteria or _items during the walk; this
    class then shows what the module should do, step for step. Its own name appears in
    the messages of AttributeErrors, where the module names ListViewer.
    """

    def __init__(self, root_path, criteria=None):
        from pathlib import Path
        self.root_path = Path(root_path)
        self.criteria = criteria
        self._items = None
        self._max_depth = None

    @property
    def items(self):
        if self._items is not None:
            return _result(self._items, list, "list")
        bound = []
        self._items = bound
        try:
            deepest = 0
            for filepath in self.root_path.rglob("*"):
                relpath = filepath.relative_to(self.root_path)
                if self.criteria:
                    if not self.criteria(relpath):
                        continue
                depth = len(relpath.parts)
                if depth > deepest:
                    deepest = depth
                self._items.append(filepath)
            self._items.sort(key=lambda s: str(s).lower())
        except BaseException:
            # A failed walk leaves no partial list behind: the next read walks again.
            try:
                still_bound = self._items is bound
            except AttributeError:
                still_bound = False
            if still_bound:
                self._items = None
            raise
        self._max_depth = deepest
        return _result(self._items, list, "list")

    @property
    def max_depth(self):
        _ = self.items
        return _result(self._max_depth, int, "int")

    # Both read root_path afresh for every item, as the module does.
    def _get_items_to_show(self, depth=None, page_size=None, page=0):
        return select(self.items, lambda item: item.relative_to(self.root_path), depth, page_size, page)

    def visualize(self, depth=None, page_size=None, page=0):
        page_items = self._get_items_to_show(depth=depth, page_size=page_size, page=page)
        return render_page(page_items, lambda item: item.relative_to(self.root_path))


def assert_complete(viewer, root, criteria=None):
    """The viewer walks again (if it must) and shows everything, as a fresh model walk does."""
    from pathlib import Path
    expected, depth = walk(Path(root), criteria)
    assert [str(p) for p in viewer.items] == [str(p) for p in expected]
    assert viewer.max_depth == depth
    assert viewer.visualize() == render(expected, Path(root))
