"""The command line's filters, composed into one criteria callable.

The pieces are those of mk_repo_file_criteria (not hidden, of interest to
git, a source-code name), except that by default documentation and
configuration names are listed beside source code (`is_doc_or_config`;
`docs=False` is mk_repo_file_criteria's name test, --source-only). Each can be
switched off, the names can be widened, and glob patterns narrow the listing
further.
"""

import os
from collections import Counter
from itertools import compress
from stat import S_ISDIR
from typing import (TYPE_CHECKING, Callable, Dict, FrozenSet, Iterable, List, NamedTuple, Optional,
                    Set, Tuple, Union)

from chat.ask_codebase.tools.git_path_util import _list_files, filter_of_files
from chat.ask_codebase.tools.listing import git
from chat.ask_codebase.tools.listing.patterns import Glob, PathPatterns
from chat.util import misc
from chat.util.misc import is_not_hidden, is_source_code

if TYPE_CHECKING:
    from chat.ask_codebase.tools.listing.walk import Walked

PathLike = Union[str, "os.PathLike[str]"]
Criteria = Callable[[PathLike], bool]


def normalise_extension(text: str) -> str:
    """".yml" for "yml", ".yml" or ".YML"; ValueError for anything that is not one extension."""
    ext = text.strip().lower()
    if not ext.startswith("."):
        ext = "." + ext
    if len(ext) < 2 or "." in ext[1:] or "/" in ext or os.sep in ext:
        raise ValueError(f"not a file extension: {text!r} (give one, such as yml or .yml)")
    return ext


# Documentation and configuration, listed beside source code unless --source-only:
# a name that starts with one of DOC_PREFIXES, ends in one of DOC_EXTENSIONS (as
# is_source_code reads an extension), or is one of DOC_NAMES.
DOC_PREFIXES = ("README", "LICENSE", "LICENCE", "COPYING", "CHANGELOG", "CHANGES", "NEWS",
                "CONTRIBUTING", "AUTHORS", "NOTICE", "SECURITY", "CODE_OF_CONDUCT")
DOC_EXTENSIONS = frozenset({".md", ".markdown", ".rst", ".txt", ".adoc", ".org", ".yml",
                            ".yaml", ".toml", ".json", ".ini", ".cfg", ".conf"})
DOC_NAMES = frozenset({"Dockerfile", "Containerfile", "Justfile", "Procfile"})


def is_doc_or_config(path: PathLike) -> bool:
    """Whether the last component of path names documentation or configuration."""
    name = os.fspath(path).rpartition(os.sep)[2]
    if name.startswith(DOC_PREFIXES) or name in DOC_NAMES:
        return True
    stem_start = len(name) - len(name.lstrip("."))
    dot = name.rfind(".")
    return dot > stem_start and name[dot:].lower() in DOC_EXTENSIONS


def is_listed_name(path: PathLike) -> bool:
    """The default name test: source code, documentation or configuration."""
    return is_source_code(path) or is_doc_or_config(path)


def _source_name_test(extensions: Iterable[str], names: Iterable[str],
                      docs: bool = False) -> Criteria:
    extra_extensions = frozenset(extensions)
    extra_names = frozenset(names)

    def is_source_name(path: PathLike) -> bool:
        if is_source_code(path) or docs and is_doc_or_config(path):
            return True
        name = os.fspath(path).rpartition(os.sep)[2]
        if name in extra_names:
            return True
        # the same extension rule as is_source_code: leading dots start none
        stem_start = len(name) - len(name.lstrip("."))
        dot = name.rfind(".")
        return dot > stem_start and name[dot:].lower() in extra_extensions

    return is_source_name


# What the filters leave out, by the test that fails, in the order the tests
# run: what it is and the switch that brings it in.
HIDDEN = "hidden"
GIT_DATA = "git's own data (.git)"
IGNORED = "ignored by git"
NOT_SOURCE = "not source code"
PATTERNS = "outside the patterns"
# Not a test: what the others leave out below a directory that holds pyvenv.cfg is
# counted apart, and no advice brings it in (no reader wants its packages listed).
VENV = "a virtual environment"
VENV_MARK = "pyvenv.cfg"
# the option table's dests of those switches
_BROUGHT_IN_BY: Dict[str, Tuple[str, ...]] = {
    HIDDEN: ("hidden",),
    GIT_DATA: ("hidden", "ignored"),
    IGNORED: ("ignored",),
    NOT_SOURCE: ("any_file",),
}


def switches_of(group: str, face: str = "cli") -> str:
    """The switches (or, face "tool", the tool's arguments) that bring a group in."""
    from chat.ask_codebase.tools.listing.options import advice, row_of

    if group == PATTERNS:
        return (f"changed {row_of('include').spelt(face)} / "
                f"{row_of('exclude').spelt(face)}")
    return ", ".join(advice(dest, face=face) for dest in _BROUGHT_IN_BY[group])


SWITCHES: Dict[str, str] = {group: switches_of(group)
                            for group in (HIDDEN, GIT_DATA, IGNORED, NOT_SOURCE, PATTERNS)}


def source_kind(name: str) -> str:
    """What a name is counted under among those that are not source code: its
    extension in lower case (".dts"), or the whole name when it has none ("Kconfig")."""
    stem_start = len(name) - len(name.lstrip("."))
    dot = name.rfind(".")
    return name[dot:].lower() if dot > stem_start else name


class FilterCounts:
    """What the filters of one walk left out, grouped by the tests that fail.

    An entry that fails several tests is in the group of all of them ("hidden
    and ignored by git"), whose switches together bring it in. Directories that
    hold an entry of the walk are not counted: they show as the headers of what
    they hold, or hold only what is counted already.
    """

    def __init__(self) -> None:
        self._dropped: Dict[Tuple[str, ...], List[str]] = {}
        self._parents: Set[str] = set()
        self._kept: List[str] = []
        self._git_data = 0
        self._final: Optional[Dict[Tuple[str, ...], List[str]]] = None
        self._venvs: List[str] = []
        # the directories kept or left out only as not source code, when known
        self._listed_dirs: Optional[List[str]] = None

    def seen(self, rel: str) -> None:
        self._parents.add(rel.rpartition(os.sep)[0])

    @property
    def parents(self) -> Set[str]:
        """The directories that hold an entry of the walk ("" for the root)."""
        return self._parents

    def kept(self, rel: str) -> None:
        self._listed_dirs = None
        self._kept.append(rel)

    def leaves(self) -> List[str]:
        """The entries without an entry below them that a listing could show, or show
        the contents of: those kept, and those left out only as not source code or by
        the patterns. An unreadable directory is among them."""
        parents = self._parents
        keep = {(NOT_SOURCE,), (PATTERNS,), (NOT_SOURCE, PATTERNS)}
        rels = [rel for groups, found in self._dropped.items() if groups in keep
                for rel in found]
        return [rel for rel in (*self._kept, *rels) if rel not in parents]

    def leaves_among(self, candidates: Set[str]) -> List[str]:
        """Those of the leaves that are in candidates (in no particular order)."""
        if self._listed_dirs is not None:  # found by the filter that counted
            return [rel for rel in self._listed_dirs
                    if rel in candidates and rel not in self._parents]
        below_none = [rel for rel in candidates if rel not in self._parents]
        if not below_none:
            return []
        listed = set(self._kept)
        for groups in ((NOT_SOURCE,), (PATTERNS,), (NOT_SOURCE, PATTERNS)):
            listed.update(self._dropped.get(groups, ()))
        return [rel for rel in below_none if rel in listed]

    def drop(self, groups: Tuple[str, ...], rel: str) -> None:
        self._final = self._listed_dirs = None
        self._dropped.setdefault(groups, []).append(rel)

    def _entries(self) -> Dict[Tuple[str, ...], List[str]]:
        if self._final is None:
            parents = self._parents
            final = {groups: [rel for rel in rels if rel not in parents]
                     for groups, rels in self._dropped.items()}
            self._venvs = venvs = _venvs_among([self._kept, *self._dropped.values()])
            if venvs:
                below = tuple(venv + os.sep for venv in venvs)
                moved: List[str] = []
                for groups, rels in final.items():
                    outside = [rel for rel in rels if not rel.startswith(below)]
                    if len(outside) != len(rels):
                        moved.extend(rel for rel in rels if rel.startswith(below))
                        final[groups] = outside
                final[(VENV,)] = moved
            self._final = {groups: rels for groups, rels in final.items() if rels}
        return self._final

    def _where_venvs(self) -> str:
        from chat.ask_codebase.tools.listing.pages import escape_name

        shown = [f"`{escape_name(venv.replace(os.sep, '/'))}`" for venv in self._venvs[:3]]
        return "in " + ", ".join(shown) + (", ..." if len(self._venvs) > 3 else "")

    def git_data(self) -> None:
        # counted only: what lies in .git is never shown, nor what holds it
        self._git_data += 1

    def groups(self, face: str = "cli") -> List[Tuple[str, str, int]]:
        """(what, the switches that bring it in, how many), largest first; face "tool":
        the tool's arguments instead of the switches. For VENV, in place of switches,
        where the virtual environments are."""
        spelt = SWITCHES if face == "cli" else {g: switches_of(g, face) for g in SWITCHES}
        rows = [(" and ".join(groups), self._where_venvs() if groups == (VENV,)
                 else ", ".join(spelt[g] for g in groups), len(rels))
                for groups, rels in self._entries().items()]
        if self._git_data:
            rows.append((GIT_DATA, spelt[GIT_DATA], self._git_data))
        return sorted(rows, key=lambda row: -row[2])

    def counts(self) -> Dict[str, int]:
        """The entries left out, by group, largest first."""
        return {what: n for what, _, n in self.groups()}

    @property
    def total(self) -> int:
        return sum(len(rels) for rels in self._entries().values()) + self._git_data

    @property
    def held(self) -> int:
        """The paths kept to count by, each list counted: what the counts cost in memory."""
        final = sum(map(len, self._final.values())) if self._final is not None else 0
        return (sum(map(len, self._dropped.values())) + final + len(self._kept)
                + len(self._parents) + len(self._venvs) + len(self._listed_dirs or ()))

    def not_source_kinds(self) -> "Counter[str]":
        """The names left out only as not source code, by extension or whole name."""
        return Counter(source_kind(rel.rpartition(os.sep)[2])
                       for rel in self._entries().get((NOT_SOURCE,), ()))

    def not_source_names(self) -> "Counter[str]":
        """Of not_source_kinds, those counted by whole names that start with "."
        (.gitignore, with --hidden): brought in by --name, where an extension is by --ext."""
        names = (rel.rpartition(os.sep)[2] for rel in self._entries().get((NOT_SOURCE,), ()))
        return Counter(name for name in names if name.startswith(".") and source_kind(name) == name)


def _venvs_among(found: Iterable[List[str]]) -> List[str]:
    """The directories below the root that hold a pyvenv.cfg among the entries found."""
    mark = os.sep + VENV_MARK
    return sorted({rel[:-len(mark)] for rels in found for rel in rels if rel.endswith(mark)})


def pattern_test(include: Iterable[Union[Glob, str]], exclude: Iterable[Union[Glob, str]]
                 ) -> Criteria:
    """The patterns' test: a path passes when it matches one of include (when any are
    given) and none of exclude."""
    include, exclude = tuple(include), tuple(exclude)
    included = PathPatterns(include) if include else None
    excluded = PathPatterns(exclude) if exclude else None

    def matches_patterns(path: PathLike) -> bool:
        rel = os.fspath(path)
        if os.sep != "/":
            rel = rel.replace(os.sep, "/")
        if excluded is not None and excluded(rel):
            return False
        return included is None or included(rel)

    return matches_patterns


def name_test(filters: object) -> Optional[Criteria]:
    """The name test that build_criteria applies for the switches of filters (a
    FilterSpec), or None for --any-file's (every name passes)."""
    if filters.any_file:  # type: ignore[attr-defined]
        return None
    extensions, names = tuple(filters.ext), tuple(filters.name)  # type: ignore[attr-defined]
    docs = not filters.source_only  # type: ignore[attr-defined]
    if extensions or names:
        return _source_name_test(extensions, names, docs)
    return is_listed_name if docs else is_source_code


def criteria_of(filters: object, **given: object) -> Optional[Criteria]:
    """build_criteria for the switches of filters (a FilterSpec), with what given adds
    (counts, submodules, git_test, git_files)."""
    return build_criteria(
        filters.root, hidden=filters.hidden, ignored=filters.ignored,  # type: ignore
        any_file=filters.any_file, extensions=filters.ext, names=filters.name,  # type: ignore
        include=filters.include, exclude=filters.exclude,  # type: ignore[attr-defined]
        docs=not filters.source_only, **given)  # type: ignore[attr-defined, arg-type]


def build_criteria(
    root: str,
    *,
    hidden: bool = False,
    ignored: bool = False,
    any_file: bool = False,
    extensions: Iterable[str] = (),
    names: Iterable[str] = (),
    include: Iterable[Union[Glob, str]] = (),
    exclude: Iterable[Union[Glob, str]] = (),
    counts: Optional[FilterCounts] = None,
    submodules: Optional[Set[str]] = None,
    git_test: Optional[Criteria] = None,
    git_files: Optional[List[str]] = None,
    docs: bool = True,
) -> Optional[Criteria]:
    """The criteria callable for a listing of `root`, or None when it accepts everything.

    hidden: hidden entries pass; ignored: git's view is not asked (git is not
    run); any_file: a name need not be source code, and directories pass. Without
    any_file a directory never passes, whatever its name (x.d, or a --name), but a
    git submodule does (its path goes into `submodules`, when given): a directory that
    holds a ".git", or an empty one that git's index holds as a submodule (one a clone
    did not initialise).
    extensions and names add to the source-code names. An entry must match one of
    the include patterns (when any are given) and none of the exclude patterns
    (listing.patterns: Glob objects, or their texts), where a pattern that matches
    a directory also matches everything below it.
    counts, when given, gets what each test left out (the first test that fails).
    git_test, when given, is git_file_of_interest_filter(root) made already, and
    git_files, when given, what git listed for it (without them the submodules a
    clone did not initialise are not told apart).
    docs: documentation and configuration names count as source code too
    (is_doc_or_config); False is mk_repo_file_criteria's test.
    """
    tests: List[Tuple[str, Criteria]] = []
    if not hidden:
        tests.append((HIDDEN, is_not_hidden))
    if ignored:
        git_test = None
    else:
        if git_test is None:
            git_files = _list_files(root)
            git_test = filter_of_files(git_files)
        tests.append((IGNORED, git_test))
    source_test: Optional[Criteria] = None
    if not any_file:
        extensions, names = tuple(extensions), tuple(names)
        if extensions or names:
            source_test = _source_name_test(extensions, names, docs)
        else:
            source_test = is_listed_name if docs else is_source_code
    include, exclude = tuple(include), tuple(exclude)
    if include or exclude:
        tests.append((PATTERNS, pattern_test(include, exclude)))
    if source_test is not None:
        tests.insert(len(tests) - (1 if include or exclude else 0), (NOT_SOURCE, source_test))
    if not tests and counts is None:
        return None
    checks = [test for _, test in tests]
    prefix = root.rstrip(os.sep) + os.sep if root != os.sep else root
    stat = os.stat

    def isdir(rel: str) -> bool:
        try:
            return S_ISDIR(stat(prefix + rel).st_mode)
        except (OSError, ValueError):
            return False

    access, F_OK = os.access, os.F_OK
    listed: Optional[FrozenSet[str]] = None  # git's names, made at the first look
    linked: Optional[FrozenSet[str]] = None  # the index's submodules, asked for once

    def is_gitlink(rel: str) -> bool:
        # an empty directory that git names as it names its files: the index tells
        nonlocal listed, linked
        if git_files is None:
            return False
        if listed is None:
            listed = frozenset(git_files if os.sep == "/"
                               else (name.replace("/", os.sep) for name in git_files))
        if rel not in listed or not _is_empty_directory(prefix + rel):
            return False
        if linked is None:
            linked = frozenset(git.gitlinks(root) if os.sep == "/"
                               else (name.replace("/", os.sep) for name in git.gitlinks(root)))
        return rel in linked

    def is_submodule(rel: str) -> bool:
        if git_test is None:
            return False
        # lstat's answer without the cost of an exception for every file
        try:
            if not access(prefix + rel + os.sep + ".git", F_OK, follow_symlinks=False):
                return is_gitlink(rel)
        except ValueError:
            return False
        return isdir(rel)

    # Each test is handed the path's text: a relative path object makes its
    # string form afresh on every os.fspath, so that is done once an entry.
    fspath = os.fspath
    if counts is None and source_test is None:
        def criteria(path: PathLike) -> bool:
            rel = fspath(path)
            for test in checks:
                if not test(rel):
                    return False
            return True

        return criteria

    git_dir = ".git"
    git_dir_below = ".git" + os.sep
    skip_git_data = counts is not None and not (hidden and ignored)

    seen = counts.parents.add if counts is not None else None
    sep = os.sep

    def left_out(index: int, rel: str) -> bool:
        # the first test that failed, and every later one that fails too
        group, test = tests[index]
        if test is source_test and is_submodule(rel):
            for after, (later, other) in enumerate(tests[index + 1:], index + 1):
                if not other(rel):
                    return left_out(after, rel)
            return kept_entry(rel)  # a submodule is an entry of its own, whatever its name
        if counts is not None:
            counts.drop((group, *(later for later, other in tests[index + 1:]
                                  if not other(rel))), rel)
        return False

    def kept_entry(rel: str) -> bool:
        if source_test is not None and isdir(rel):
            if is_submodule(rel):
                if submodules is not None:
                    submodules.add(rel)
                if counts is not None:
                    counts.kept(rel)
                return True
            if counts is not None:
                counts.drop((NOT_SOURCE,), rel)
            return False  # a directory is no source file, whatever its name
        if counts is not None:
            counts.kept(rel)
        return True

    if seen is not None and skip_git_data and len(checks) == 3 and checks[2] is source_test:
        # The command line's default (hidden, git, source code, counted), unrolled:
        # what runs for every entry is the three tests and one stat of what passes.
        first, second, third = checks
        kept_rel = counts.kept

        def criteria(path: PathLike) -> bool:
            rel = fspath(path)
            if rel == git_dir or rel.startswith(git_dir_below):
                counts.git_data()  # hidden, and never listed by git: found at once
                return False
            seen(rel.rpartition(sep)[0])
            if not first(rel):
                return left_out(0, rel)
            if not second(rel):
                return left_out(1, rel)
            if not third(rel):
                return left_out(2, rel)
            try:
                is_dir = S_ISDIR(stat(prefix + rel).st_mode)
            except (OSError, ValueError):
                is_dir = False
            if is_dir:
                return kept_entry(rel)
            kept_rel(rel)
            return True

        return criteria

    def criteria(path: PathLike) -> bool:
        rel = fspath(path)
        if seen is not None:
            if skip_git_data and (rel == git_dir or rel.startswith(git_dir_below)):
                # hidden, and never listed by git: the same answer, found at once
                counts.git_data()
                return False
            seen(rel.rpartition(sep)[0])
        index = 0
        for test in checks:
            if not test(rel):
                return left_out(index, rel)
            index += 1
        return kept_entry(rel)

    return criteria


def _is_empty_directory(path: str) -> bool:
    try:
        with os.scandir(path) as entries:
            return next(entries, None) is None
    except (OSError, ValueError):
        return False


def default_filter_applies(filters: object) -> bool:
    """Whether `filter_walked` stands for build_criteria with the switches of filters (a
    FilterSpec): every switch of what to list at its default in the option table (hidden
    entries out, git asked, source code), its tests the package's own."""
    from chat.ask_codebase.tools.listing.options import at_defaults

    return (at_defaults(filters) and os.sep == "/"
            and is_not_hidden is _OWN_TESTS[0] and is_source_code is _OWN_TESTS[1]
            and misc.is_source_code is is_source_code
            and misc.is_source_code.__code__ is _OWN_CODE and not os.altsep)


_OWN_TESTS = (is_not_hidden, is_source_code)
_OWN_CODE = is_source_code.__code__
_H, _HI, _HN, _HIN = (HIDDEN,), (HIDDEN, IGNORED), (HIDDEN, NOT_SOURCE), (HIDDEN, IGNORED, NOT_SOURCE)
_I, _IN, _N = (IGNORED,), (IGNORED, NOT_SOURCE), (NOT_SOURCE,)


def source_code_flags(entries: Iterable[str]) -> List[bool]:
    """is_source_code of each entry, in order: the part of the default filter that does
    not need git, done while git still lists."""
    # is_source_code's own test, written out here: it runs for every entry
    extensions, build_names = misc.SOURCE_CODE_EXTENSIONS, misc.BUILD_FILE_NAMES
    source_code_any = misc._is_source_code_any
    flags: List[bool] = []
    flag = flags.append
    for rel in entries:
        head, _, ext = rel.rpartition(".")
        if head:
            ext = ("." + ext).lower()
            if ext in extensions:
                before = head[-1]
                flag(before != "." and before != "/" and "/" not in ext
                     or source_code_any(rel))
                continue
        flag(rel.rpartition("/")[2] in build_names)
    return flags


def listed_name_flags(entries: Iterable[str]) -> List[bool]:
    """is_listed_name of each entry, in order: the default filter's name test."""
    flags = source_code_flags(entries if isinstance(entries, list) else list(entries))
    return [flag or is_doc_or_config(rel) for flag, rel in zip(flags, entries)]


_LISTED_SETS: List[object] = [None, None, None, None]


def _listed_sets() -> Tuple[FrozenSet[str], FrozenSet[str]]:
    """misc's extensions and build-file names with the documentation's: made again
    only if misc's were replaced."""
    kept = _LISTED_SETS
    if kept[0] is not misc.SOURCE_CODE_EXTENSIONS or kept[1] is not misc.BUILD_FILE_NAMES:
        kept[:] = [misc.SOURCE_CODE_EXTENSIONS, misc.BUILD_FILE_NAMES,
                   frozenset(misc.SOURCE_CODE_EXTENSIONS) | DOC_EXTENSIONS,
                   frozenset(misc.BUILD_FILE_NAMES) | DOC_NAMES]
    return kept[2], kept[3]  # type: ignore[return-value]


def _listed_any(rel: str) -> bool:
    # the native test's question for a name its sets cannot settle
    return misc._is_source_code_any(rel) or is_doc_or_config(rel)


# What prepare_walked tells of each entry, before git's answer: its code, and
# for each code where an entry goes when git accepts it and when not (up to two
# outputs of group_entries: the kept entries, the listed directories, then the
# groups of _GROUPS in order).
_KEPT, _LISTED_DIR = 0, 1
_GROUPS = (_H, _HI, _HN, _HIN, _I, _IN, _N)
_OUT = {group: 2 + i for i, group in enumerate(_GROUPS)}
_GIT_DATA_CODE = 255
(_HIDDEN_SOURCE, _HIDDEN_OTHER, _SUBMODULE_SOURCE, _SUBMODULE_OTHER, _DIR_SOURCE, _DIR_OTHER,
 _SOURCE, _OTHER) = range(8)
#: the code of an entry whose name the native pass took for none of the listed ones
_AS_LISTED = {_HIDDEN_OTHER: _HIDDEN_SOURCE, _DIR_OTHER: _DIR_SOURCE, _OTHER: _SOURCE}
_TABLE = (
    # (accepted: first, second output), (left out by git: first, second output)
    _OUT[_H], -1, _OUT[_HI], -1,            # hidden, source code
    _OUT[_HN], -1, _OUT[_HIN], -1,          # hidden, not source code
    _KEPT, _LISTED_DIR, _OUT[_I], -1,       # a submodule whose name is source code
    _KEPT, _LISTED_DIR, _OUT[_IN], -1,      # any other submodule
    _OUT[_N], _LISTED_DIR, _OUT[_I], -1,    # a directory whose name is source code
    _OUT[_N], _LISTED_DIR, _OUT[_IN], -1,   # any other directory
    _KEPT, -1, _OUT[_I], -1,                # a source file
    _OUT[_N], -1, _OUT[_IN], -1,            # any other file
)


def group_entries(entries: List[str], codes: bytes, accepted: Optional[FrozenSet[str]],
                  table: Tuple[int, ...], outputs: int) -> Tuple[List[List[str]], List[int]]:
    """Each entry, in order, appended to the outputs that table names for its code
    (table[4 * code + 2 * rejected] and the one after it; -1 for none), where
    rejected is whether accepted (None: everything) lacks it; code 255 skips it.
    Also, for each output, the index of its first entry (-1 when empty).

    The reference of `_listing_scan.group`, which does the same natively."""
    if len(codes) != len(entries):
        raise ValueError("one code per entry")
    if len(table) % 4:
        raise ValueError("the table holds four outputs per code")
    if any(out < -1 or out >= outputs for out in table):
        raise ValueError("an output of the table is out of range")
    lists: List[List[str]] = [[] for _ in range(outputs)]
    firsts = [-1] * outputs
    for index, (rel, code) in enumerate(zip(entries, codes)):
        if code == _GIT_DATA_CODE:
            continue
        if 4 * code >= len(table):
            raise ValueError("a code past the end of the table")
        at = 4 * code + (0 if accepted is None or rel in accepted else 2)
        for out in table[at:at + 2]:
            if out >= 0:
                if firsts[out] < 0:
                    firsts[out] = index
                lists[out].append(rel)
    return lists, firsts


try:
    from chat.ask_codebase.tools._listing_scan import group as _group_natively
except ImportError:
    _group_natively = None


try:
    from chat.ask_codebase.tools._listing_scan import classify as _classify_natively
except ImportError:
    _classify_natively = None


def _classify(walked: "Walked") -> Optional[tuple]:
    """prepare_walked's pass over the entries done natively with the data that
    listed_name_flags reads, or None where that cannot be done. The native test knows
    extensions and whole names; the names that start as documentation's do
    (README.anything) are found here and given the codes of listed names."""
    if _classify_natively is None:
        return None
    extensions, build_names = _listed_sets()
    try:
        classified = _classify_natively(walked.entries, walked.dirs, walked.scanned,
                                        walked.holding_git, extensions, build_names,
                                        _listed_any)
    except TypeError:  # not the types of a walk, or of misc's data: the Python pass
        return None
    codes, git_data, maybe_submodules, candidates = classified
    prefixes = DOC_PREFIXES
    named = [i for i, rel in enumerate(walked.entries)
             if rel.rpartition("/")[2].startswith(prefixes)]
    files = False
    for i in named:
        code = codes[i]
        if code in _AS_LISTED:
            codes[i] = _AS_LISTED[code]
            files = files or code == _OTHER
    if files:  # in walk order, as the native pass gives them
        candidates = list(compress(walked.entries, map(
            (_SUBMODULE_SOURCE, _SUBMODULE_OTHER, _SOURCE).__contains__, codes)))
    return codes, git_data, maybe_submodules, candidates


class PreparedWalk(NamedTuple):
    """What the default criteria make of a walk before git answers (prepare_walked)."""

    entries: List[str]
    codes: bytes
    git_data: int
    parents: List[str]
    #: the directories that are submodules, should git list them
    submodules: List[str]
    #: the entries kept should git list them, in walk order
    candidates: List[str]


def prepare_walked(root: str, walked: "Walked", sources: Optional[List[bool]] = None
                   ) -> PreparedWalk:
    """The part of filter_walked that needs no git: each entry's hidden test, name
    test (sources: listed_name_flags of the entries; None: found here), kind, and for
    directories whether they are submodules."""
    dirs, scanned, holding_git = walked.dirs, walked.scanned, walked.holding_git
    prefix = root.rstrip(os.sep) + os.sep if root != os.sep else root
    access, F_OK = os.access, os.F_OK
    # What holds an entry that is not git's own data: every directory read with
    # entries outside .git, the root unless .git is all it holds.
    parents = [rel for rel, n in scanned.items()
               if n and rel and not (rel[:4] == ".git" and rel[4:5] in ("", "/"))]
    if scanned.get("", 0) > ("" in holding_git):
        parents.append("")
    if sources is None:
        classified = _classify(walked)
        if classified is not None:
            codes, git_data, maybe_submodules, candidates = classified
            submodules = [walked.entries[i] for i in maybe_submodules
                          if access(prefix + walked.entries[i] + "/.git", F_OK,
                                    follow_symlinks=False)]
            if submodules:  # they are kept too, in walk order
                for i in maybe_submodules:
                    if walked.entries[i] in submodules:
                        codes[i] -= _DIR_SOURCE - _SUBMODULE_SOURCE
                candidates = list(compress(walked.entries, map(
                    (_SUBMODULE_SOURCE, _SUBMODULE_OTHER, _SOURCE).__contains__, codes)))
            return PreparedWalk(walked.entries, bytes(codes), git_data, parents, submodules,
                                candidates)
        sources = listed_name_flags(walked.entries)
    codes = bytearray()
    code = codes.append
    git_data = 0
    submodules: List[str] = []
    candidates: List[str] = []
    candidate = candidates.append
    for rel, source in zip(walked.entries, sources):
        if rel[:4] == ".git" and (len(rel) == 4 or rel[4] == "/"):
            git_data += 1  # hidden, and never listed by git: found at once
            code(_GIT_DATA_CODE)
        elif rel[0] == "." or "/." in rel:  # no name is "." or "..": this is is_not_hidden
            code(_HIDDEN_SOURCE if source else _HIDDEN_OTHER)
        elif rel in dirs:
            # a directory is no source file, whatever its name, unless a submodule
            if (rel in holding_git or rel not in scanned) and access(
                    prefix + rel + "/.git", F_OK, follow_symlinks=False):
                submodules.append(rel)
                candidate(rel)
                code(_SUBMODULE_SOURCE if source else _SUBMODULE_OTHER)
            else:
                code(_DIR_SOURCE if source else _DIR_OTHER)
        elif source:
            candidate(rel)
            code(_SOURCE)
        else:
            code(_OTHER)
    return PreparedWalk(walked.entries, bytes(codes), git_data, parents, submodules, candidates)


def with_gitlinks(root: str, walked: "Walked", prepared: PreparedWalk,
                  accepted: Optional[FrozenSet[str]]) -> PreparedWalk:
    """prepared with the submodules that a clone did not initialise kept too: the empty
    directories that git lists (accepted holds them) and its index holds as submodules,
    as build_criteria tells them. prepared itself when there are none: git's index is
    asked only about empty directories git lists."""
    if accepted is None:
        return prepared
    empty = [rel for rel, n in walked.scanned.items()
             if not n and rel in accepted and rel and rel[0] != "." and "/." not in rel]
    found = set(git.gitlinks(root, empty)) if empty else None
    if not found:
        return prepared
    codes = bytearray(prepared.codes)
    linked = []
    for index, rel in enumerate(prepared.entries):
        if rel in found and codes[index] in (_DIR_SOURCE, _DIR_OTHER):
            codes[index] -= _DIR_SOURCE - _SUBMODULE_SOURCE
            linked.append(rel)
    candidates = list(compress(prepared.entries, map(
        (_SUBMODULE_SOURCE, _SUBMODULE_OTHER, _SOURCE).__contains__, codes)))
    return prepared._replace(codes=bytes(codes), submodules=[*prepared.submodules, *linked],
                             candidates=candidates)


def finish_walked(prepared: PreparedWalk, accepted: Optional[FrozenSet[str]],
                  counts: FilterCounts, submodules: Set[str],
                  plan: Optional["FilterPlan"] = None) -> List[str]:
    """filter_walked's result from what prepare_walked found and git's answer; with a
    plan, prepare_filtered's result for that plan's filter set."""
    counts.parents.update(prepared.parents)
    group = _group_natively or group_entries
    table, groups = (_TABLE, _GROUPS) if plan is None else (plan.table, FILTER_GROUPS)
    lists, firsts = group(prepared.entries, prepared.codes, accepted, table, 2 + len(groups))
    kept = lists[_KEPT]
    counts._kept.extend(kept)
    dropped = counts._dropped
    # each group where its first entry was met, as one at a time would have put it
    for out in sorted(range(2, len(lists)), key=firsts.__getitem__):
        if firsts[out] >= 0:
            found = dropped.get(groups[out - 2])
            if found is None:
                dropped[groups[out - 2]] = lists[out]
            else:
                found.extend(lists[out])
    submodules.update(prepared.submodules if accepted is None
                      else filter(accepted.__contains__, prepared.submodules))
    counts._git_data += prepared.git_data
    counts._final = None
    counts._listed_dirs = lists[_LISTED_DIR]
    return kept


def filter_walked(root: str, walked: "Walked", sources: List[bool],
                  accepted: Optional[FrozenSet[str]], counts: FilterCounts,
                  submodules: Set[str]) -> List[str]:
    """The entries of a walk of `root` (relative texts, in walk order) that the
    default criteria keep, in that order, counted into counts and submodules exactly
    as build_criteria(root, counts=counts, submodules=submodules, git_test=...) counts
    the same entries handed to it one by one.

    walked: what listing_walk.walk found; sources: listed_name_flags of its entries;
    accepted: what git lists and the
    directories above (what its git test accepts), None when git could not tell.
    Each entry's hidden test is its text's, the git test one set lookup, and a
    directory is looked at on disk (is it a submodule) only where the walk did not
    read it or saw a ".git" in it. In two steps, so that the command line does the
    first while git still lists: prepare_walked, then (with_gitlinks and) finish_walked.
    """
    prepared = with_gitlinks(root, walked, prepare_walked(root, walked, sources), accepted)
    return finish_walked(prepared, accepted, counts, submodules)


# ---------------------------------------------------------------------------
# Any filter set in the same one pass over a walk

#: every group an entry can be left out in: the tests that fail, in the order they run
_ORDER = (HIDDEN, IGNORED, NOT_SOURCE, PATTERNS)
FILTER_GROUPS = tuple(tuple(test for bit, test in enumerate(_ORDER) if mask >> bit & 1)
                      for mask in range(1, 16))
#: what the patterns add to an entry's code when it fails them
_PATTERNS_FAIL = 8
#: each code as that of a listed name: where every name passes (--any-file)
_EVERY_NAME = bytes(code if code == _GIT_DATA_CODE else code & ~1 for code in range(256))


class FilterPlan(NamedTuple):
    """How the one pass over a walk applies a filter set (plan_of): which tests run,
    the name test's data for the native pass, and the table of where each code goes."""

    hidden: bool  #: hidden entries pass
    git: bool  #: git is asked
    names: Optional[Criteria]  #: the name test (build_criteria's), None: every name passes
    #: the native name test's data: extensions, whole names, the test of a name its sets
    #: cannot settle, the prefixes of documentation's names
    name_sets: Tuple[FrozenSet[str], FrozenSet[str], Criteria, Tuple[str, ...]]
    patterns: Optional[Criteria]
    git_data: bool  #: .git and what it holds are counted apart, never tested
    table: Tuple[int, ...]


def _filter_table(hidden: bool, git_asked: bool, names: bool, patterns: bool) -> Tuple[int, ...]:
    """group_entries' table for a filter set: for each code (prepare_filtered's) and
    git's answer, the group of the tests that fail, as build_criteria's left_out and
    kept_entry find it, and whether the entry is a directory that may be unreadable."""
    out = {group: 2 + i for i, group in enumerate(FILTER_GROUPS)}
    leaves = {(NOT_SOURCE,), (PATTERNS,), (NOT_SOURCE, PATTERNS)}
    table: List[int] = []
    for code in range(2 * _PATTERNS_FAIL):
        kind, source, outside = (code & 7) >> 1, not code & 1, code >= _PATTERNS_FAIL
        is_dir = kind in (1, 2)  # a submodule, a directory (hidden ones are not told apart)
        for rejected in (False, True):
            failing = [test for test, fails in (
                (HIDDEN, not hidden and kind == 0), (IGNORED, git_asked and rejected),
                (NOT_SOURCE, names and not source), (PATTERNS, patterns and outside)) if fails]
            if failing[:1] == [NOT_SOURCE] and kind == 1:
                del failing[0]  # a submodule is an entry of its own, whatever its name
            if failing:
                group = tuple(failing)
                table += [out[group], _LISTED_DIR if is_dir and group in leaves else -1]
            elif names and kind == 2:  # a directory is no source file, whatever its name
                table += [out[(NOT_SOURCE,)], _LISTED_DIR]
            else:
                table += [_KEPT, _LISTED_DIR if is_dir else -1]
    return tuple(table)


def plan_of(filters: object) -> Optional[FilterPlan]:
    """The one pass's plan for the switches of filters (a FilterSpec), or None where it
    cannot stand for build_criteria (misc's tests replaced, another separator, names
    that are not text): build_criteria is applied to the walk's entries then."""
    if not (os.sep == "/" and not os.altsep and is_not_hidden is _OWN_TESTS[0]
            and is_source_code is _OWN_TESTS[1] and misc.is_source_code is is_source_code
            and misc.is_source_code.__code__ is _OWN_CODE):
        return None
    extra = (*filters.ext, *filters.name)  # type: ignore[attr-defined]
    if not all(type(text) is str for text in extra):
        return None
    names = name_test(filters)
    if names is None:  # the native pass tells the kinds apart; its name codes go unread
        extensions, build_names = _listed_sets()
        name_sets = (extensions, build_names, _listed_any, ())
    else:
        docs = not filters.source_only  # type: ignore[attr-defined]
        if docs:
            extensions, build_names = _listed_sets()
        else:
            extensions, build_names = misc.SOURCE_CODE_EXTENSIONS, misc.BUILD_FILE_NAMES
        undecided = _listed_any if docs else misc._is_source_code_any
        if extra:
            extensions = frozenset(extensions) | frozenset(filters.ext)  # type: ignore
            build_names = frozenset(build_names) | frozenset(filters.name)  # type: ignore
            undecided = names
        name_sets = (extensions, build_names, undecided, DOC_PREFIXES if docs else ())
    include, exclude = filters.include, filters.exclude  # type: ignore[attr-defined]
    patterns = pattern_test(include, exclude) if include or exclude else None
    hidden, git_asked = filters.hidden, not filters.ignored  # type: ignore[attr-defined]
    return FilterPlan(hidden, git_asked, names, name_sets, patterns,
                      not (hidden and not git_asked),
                      _filter_table(hidden, git_asked, names is not None, patterns is not None))


def _codes_in_python(walked: "Walked", plan: FilterPlan) -> Tuple[bytearray, int, List[int]]:
    """The native classify pass in Python (its reference): each entry's code, the
    number of git's own entries, and the directories that may be submodules."""
    dirs, scanned, holding_git = walked.dirs, walked.scanned, walked.holding_git
    test = plan.names
    codes, git_data, maybe = bytearray(), 0, []
    for index, rel in enumerate(walked.entries):
        if plan.git_data and rel[:4] == ".git" and (len(rel) == 4 or rel[4] == "/"):
            git_data += 1
            codes.append(_GIT_DATA_CODE)
            continue
        other = test is not None and not test(rel)
        if not plan.hidden and (rel[0] == "." or "/." in rel):
            codes.append(_HIDDEN_OTHER if other else _HIDDEN_SOURCE)
        elif rel in dirs:
            if rel in holding_git or rel not in scanned:
                maybe.append(index)
            codes.append(_DIR_OTHER if other else _DIR_SOURCE)
        else:
            codes.append(_OTHER if other else _SOURCE)
    return codes, git_data, maybe


def prepare_filtered(root: str, walked: "Walked", plan: FilterPlan) -> PreparedWalk:
    """prepare_walked for any filter set: each entry's code (its kind, and whether it
    is hidden, has a listed name and fails the patterns: the native classify pass where
    it can, misc's rules in Python for the names it cannot settle), with the candidates
    that are kept should git list them."""
    entries = walked.entries
    classified = None
    if _classify_natively is not None:
        extensions, build_names, undecided, _ = plan.name_sets
        flags = (1 if plan.hidden else 0) | (0 if plan.git_data else 2)
        try:
            classified = _classify_natively(entries, walked.dirs, walked.scanned,
                                            walked.holding_git, extensions, build_names,
                                            undecided, flags)[:3]
        except TypeError:  # not the types of a walk, or of misc's data: the Python pass
            classified = None
    if classified is None:
        codes, git_data, maybe = _codes_in_python(walked, plan)
    else:
        codes, git_data, maybe = classified
        prefixes = plan.name_sets[3]
        if prefixes:  # the names that start as documentation's do
            for index, rel in enumerate(entries):
                if rel.rpartition("/")[2].startswith(prefixes) and codes[index] in _AS_LISTED:
                    codes[index] = _AS_LISTED[codes[index]]
    found: List[int] = []
    if plan.git and plan.names is not None:  # build_criteria looks for them only then
        prefix = root.rstrip("/") + "/" if root != "/" else root
        access, F_OK = os.access, os.F_OK
        for index in maybe:
            if access(prefix + entries[index] + "/.git", F_OK, follow_symlinks=False):
                found.append(index)
                codes[index] -= _DIR_SOURCE - _SUBMODULE_SOURCE
    if plan.patterns is not None:
        matches = plan.patterns
        for index, rel in enumerate(entries):
            if codes[index] != _GIT_DATA_CODE and not matches(rel):
                codes[index] |= _PATTERNS_FAIL
    # a submodule is one where it is kept, should git list it
    submodules = [entries[index] for index in found if codes[index] < _PATTERNS_FAIL]
    scanned = walked.scanned
    if plan.git_data:  # as prepare_walked: what holds an entry that is not git's own data
        parents = [rel for rel, n in scanned.items()
                   if n and rel and not (rel[:4] == ".git" and rel[4:5] in ("", "/"))]
        if scanned.get("", 0) > ("" in walked.holding_git):
            parents.append("")
    else:
        parents = [rel for rel, n in scanned.items() if n]
    codes = bytes(codes) if plan.names is not None else bytes(codes).translate(_EVERY_NAME)
    return PreparedWalk(entries, codes, git_data, parents, submodules,
                        _kept_if_listed(entries, codes, plan))


def _kept_if_listed(entries: List[str], codes: bytes, plan: FilterPlan) -> List[str]:
    """The entries kept should git list them, in walk order."""
    group = _group_natively or group_entries
    return group(entries, codes, None, plan.table, 2 + len(FILTER_GROUPS))[0][_KEPT]


def gitlinks_filtered(root: str, walked: "Walked", prepared: PreparedWalk, plan: FilterPlan,
                      accepted: Optional[FrozenSet[str]]) -> PreparedWalk:
    """with_gitlinks for any filter set: only where build_criteria looks for submodules
    (git asked, a name test), hidden directories too where hidden entries pass."""
    if accepted is None or not plan.git or plan.names is None:
        return prepared
    empty = [rel for rel, n in walked.scanned.items()
             if not n and rel in accepted and rel
             and (plan.hidden or rel[0] != "." and "/." not in rel)]
    found = set(git.gitlinks(root, empty)) if empty else None
    if not found:
        return prepared
    codes = bytearray(prepared.codes)
    linked = []
    for index, rel in enumerate(prepared.entries):
        if rel in found and codes[index] & 7 in (_DIR_SOURCE, _DIR_OTHER):
            codes[index] -= _DIR_SOURCE - _SUBMODULE_SOURCE
            if codes[index] < _PATTERNS_FAIL:
                linked.append(rel)
    made = bytes(codes)
    return prepared._replace(codes=made, submodules=[*prepared.submodules, *linked],
                             candidates=_kept_if_listed(prepared.entries, made, plan))
