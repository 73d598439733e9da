"""The command line's filters, composed into one criteria callable.

The pieces are those of mk_repo_file_criteria (not hidden, of interest to
git, a source-code name). Each can be switched off, the source names can be
widened, and glob patterns narrow the listing further.
"""

import os
import re
from typing import Callable, Dict, Iterable, List, Optional, Union

from chat.ask_codebase.tools.git_path_util import git_file_of_interest_filter
from chat.util.misc import is_not_hidden, is_source_code

PathLike = Union[str, "os.PathLike[str]"]
Criteria = Callable[[PathLike], bool]


def _translate_component(component: str) -> str:
    """Regex for one path component: * and ? stay within it, [...] is a class."""
    out: List[str] = []
    i, n = 0, len(component)
    while i < n:
        c = component[i]
        i += 1
        if c == "*":
            while i < n and component[i] == "*":
                i += 1  # "a**b" is "a*b": only a whole component ** crosses "/"
            out.append("[^/]*")
        elif c == "?":
            out.append("[^/]")
        elif c == "[":
            j = i
            if j < n and component[j] in "!^":
                j += 1
            if j < n and component[j] == "]":
                j += 1  # a "]" first in the class is a member
            while j < n and component[j] != "]":
                j += 1
            if j >= n:  # no closing bracket: a literal "["
                out.append(re.escape(c))
                continue
            body = re.sub(r"([\\\[&~|])", r"\\\1", component[i:j])
            i = j + 1
            if body[:1] in ("!", "^"):
                body = "^" + body[1:]
            out.append(f"(?!/)[{body}]")
        else:
            out.append(re.escape(c))
    return "".join(out)


def glob_regex(pattern: str) -> "re.Pattern[str]":
    """Compile a glob matched against whole "/"-separated paths relative to the root.

    "*", "?" and "[...]" match within one component, as in fnmatch; a whole
    component "**" matches any number of components, none included. A
    leading "./" or "/" and a trailing "/" are dropped. Raises ValueError for
    a pattern that names nothing.
    """
    text = pattern.replace(os.sep, "/") if os.sep != "/" else pattern
    while text.startswith("./"):
        text = text[2:]
    components = [c for c in text.strip("/").split("/") if c and c != "."]
    if not components:
        raise ValueError(f"empty pattern: {pattern!r}")
    regex = ""
    after_component = False  # a "/" is due before the next component
    last = len(components) - 1
    for index, component in enumerate(components):
        if component == "**":
            if index == last:
                regex += "(?:/.*)?" if after_component else ".*"
            else:
                regex += "/(?:.*/)?" if after_component else "(?:.*/)?"
                after_component = False
        else:
            regex += ("/" if after_component else "") + _translate_component(component)
            after_component = True
    return re.compile(regex, re.DOTALL)


class _PathMatcher:
    """Tells whether a relative path, or a directory above it, matches a pattern.

    Answers for directories are kept, so each directory is matched once
    however many entries lie below it.
    """

    def __init__(self, patterns: Iterable["re.Pattern[str]"]) -> None:
        self._regex = re.compile("|".join(f"(?:{p.pattern})" for p in patterns), re.DOTALL)
        self._directories: Dict[str, bool] = {}

    def __call__(self, path: str) -> bool:
        if self._regex.fullmatch(path):
            return True
        parent = path.rpartition("/")[0]
        if not parent:
            return False
        known = self._directories.get(parent)
        if known is None:
            known = self._directories[parent] = self(parent)
        return known


def normalise_extension(text: str) -> str:
    """".yml" for "yml", ".yml" or ".YML"; ValueError for anything that is not one extension."""
    ext = text.strip().lower()
    if not ext.startswith("."):
        ext = "." + ext
    if len(ext) < 2 or "." in ext[1:] or "/" in ext or os.sep in ext:
        raise ValueError(f"not a file extension: {text!r} (give one, such as yml or .yml)")
    return ext


def _source_name_test(extensions: Iterable[str], names: Iterable[str]) -> Criteria:
    extra_extensions = frozenset(extensions)
    extra_names = frozenset(names)

    def is_source_name(path: PathLike) -> bool:
        if is_source_code(path):
            return True
        name = os.fspath(path).rpartition(os.sep)[2]
        if name in extra_names:
            return True
        # the same extension rule as is_source_code: leading dots start none
        stem_start = len(name) - len(name.lstrip("."))
        dot = name.rfind(".")
        return dot > stem_start and name[dot:].lower() in extra_extensions

    return is_source_name


def build_criteria(
    root: str,
    *,
    hidden: bool = False,
    ignored: bool = False,
    any_file: bool = False,
    extensions: Iterable[str] = (),
    names: Iterable[str] = (),
    include: Iterable["re.Pattern[str]"] = (),
    exclude: Iterable["re.Pattern[str]"] = (),
) -> Optional[Criteria]:
    """The criteria callable for a listing of `root`, or None when it accepts everything.

    hidden: hidden entries pass; ignored: git's view is not asked (git is not
    run); any_file: a name need not be source code. extensions and names add
    to the source-code names. An entry must match one of the include patterns
    (when any are given) and none of the exclude patterns, where a pattern
    that matches a directory also matches everything below it.
    """
    tests: List[Criteria] = []
    if not hidden:
        tests.append(is_not_hidden)
    if not ignored:
        tests.append(git_file_of_interest_filter(root))
    if not any_file:
        extensions, names = tuple(extensions), tuple(names)
        tests.append(_source_name_test(extensions, names) if extensions or names else is_source_code)
    include, exclude = tuple(include), tuple(exclude)
    if include or exclude:
        included = _PathMatcher(include) if include else None
        excluded = _PathMatcher(exclude) if exclude else None
        def matches_patterns(path: PathLike) -> bool:
            rel = os.fspath(path)
            if os.sep != "/":
                rel = rel.replace(os.sep, "/")
            if excluded is not None and excluded(rel):
                return False
            return included is None or included(rel)

        tests.append(matches_patterns)
    if not tests:
        return None

    def criteria(path: PathLike) -> bool:
        for test in tests:
            if not test(path):
                return False
        return True

    return criteria
