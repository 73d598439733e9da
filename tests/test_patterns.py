"""The --include / --exclude globs: git's wildmatch characters, the listing's path rules,
no backtracking. git itself is the reference where it is installed."""

import os
import random
import shutil
import subprocess
import sys

import pytest

from chat.ask_codebase.tools.listing.patterns import MAX_PATTERN_CHARS, Glob, PathPatterns

from glob_oracle import old_matcher, old_regex

needs_git = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")


def git_ignores(tmp_path, cases):
    """For each (pattern, path), whether git ignores path with pattern as its one
    .gitignore rule, anchored (so matched against the whole path, as here), a path below
    a matching directory included. One git check-ignore for all of them."""
    repo = tmp_path / "git-reference"
    repo.mkdir()
    env = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1",
               GIT_CEILING_DIRECTORIES=str(tmp_path))
    subprocess.run(["git", "init", "-q", str(repo)], env=env, check=True)
    queries = []
    for i, (pattern, path) in enumerate(cases):
        rule = pattern if pattern.startswith("/") else "/" + pattern
        if rule.endswith(" ") and not rule.endswith("\\ "):
            rule = rule[:-1] + "\\ "  # git drops a rule's unescaped trailing spaces
        (repo / f"c{i}").mkdir()
        (repo / f"c{i}" / ".gitignore").write_bytes(rule.encode() + b"\n")
        queries.append(f"c{i}/{path}")
    done = subprocess.run(["git", "check-ignore", "--no-index", "-v", "-n", "-z", "--stdin"],
                          cwd=repo, env=env, input="\0".join(queries).encode() + b"\0",
                          capture_output=True, check=False)
    assert done.returncode in (0, 1), done.stderr
    fields = done.stdout.split(b"\0")[:-1]
    records = [fields[i:i + 4] for i in range(0, len(fields), 4)]
    assert [r[3].decode() for r in records] == queries
    return [bool(r[2]) for r in records]


# git's own wildmatch cases (t3070) on one-component names: name, pattern, whether the
# pattern matches it.
WILDMATCH = [
    ("foo", "foo", True), ("foo", "bar", False), ("foo", "???", True), ("foo", "??", False),
    ("foo", "*", True), ("foo", "f*", True), ("foo", "*f", False), ("foo", "*foo*", True),
    ("foobar", "*ob*a*r*", True), ("aaaaaaabababab", "*ab", True), ("foo*", "foo\\*", True),
    ("foobar", "foo\\*bar", False), ("f\\oo", "f\\\\oo", True), ("ball", "*[al]?", True),
    ("ten", "[ten]", False), ("ten", "**[!te]", True), ("ten", "**[!ten]", False),
    ("ten", "t[a-g]n", True), ("ten", "t[!a-g]n", False), ("ton", "t[!a-g]n", True),
    ("ton", "t[^a-g]n", True), ("a]b", "a[]]b", True), ("a-b", "a[]-]b", True),
    ("a]b", "a[]-]b", True), ("aab", "a[]-]b", False), ("aab", "a[]a-]b", True),
    ("]", "]", True), ("foobazbar", "foo**bar", True),
    ("foo-bar", "f[^eiu][^eiu][^eiu][^eiu][^eiu]r", True),
    ("acrt", "a[c-c]st", False), ("acrt", "a[c-c]rt", True), ("]", "[!]-]", False),
    ("a", "[!]-]", True), ("\\", "\\", False), ("@foo", "@foo", True), ("foo", "@foo", False),
    ("[ab]", "\\[ab]", True), ("[ab]", "[[]ab]", True), ("[ab]", "[[:]ab]", True),
    ("[ab]", "[[::]ab]", False), ("[ab]", "[[:digit]ab]", True), ("[ab]", "[\\[:]ab]", True),
    ("?a?b", "\\??\\?b", True), ("abc", "\\a\\b\\c", True),
    ("a1B", "[[:alpha:]][[:digit:]][[:upper:]]", True),
    ("a", "[[:digit:][:upper:][:space:]]", False), ("A", "[[:digit:][:upper:][:space:]]", True),
    ("1", "[[:digit:][:upper:][:space:]]", True), ("1", "[[:digit:][:upper:][:spaci:]]", False),
    (" ", "[[:digit:][:upper:][:space:]]", True), ("+", "[[:digit:][:upper:][:space:]]", False),
    ("+", "[[:digit:][:punct:][:space:]]", True), ("5", "[[:xdigit:]]", True),
    ("f", "[[:xdigit:]]", True), ("D", "[[:xdigit:]]", True),
    ("_", "[[:alnum:][:alpha:][:blank:][:cntrl:][:digit:][:graph:][:lower:][:print:][:punct:]"
          "[:space:][:upper:][:xdigit:]]", True),
    ("+", "[^[:alnum:][:alpha:][:blank:][:cntrl:][:digit:][:lower:][:space:][:upper:]"
          "[:xdigit:]]", True),
    ("5", "[a-c[:digit:]x-z]", True), ("b", "[a-c[:digit:]x-z]", True),
    ("y", "[a-c[:digit:]x-z]", True), ("q", "[a-c[:digit:]x-z]", False),
    ("]", "[\\\\-^]", True), ("[", "[\\\\-^]", False), ("-", "[\\-_]", True),
    ("]", "[\\]]", True), ("\\]", "[\\]]", False), ("\\", "[\\]]", False),
    ("ab", "a[]b", False), ("a[]b", "a[]b", False), ("ab[", "ab[", False), ("ab", "[!", False),
    ("ab", "[-", False), ("-", "[-]", True), ("-", "[a-", False), ("-", "[!a-", False),
    ("-", "[--A]", True), ("5", "[--A]", True), (" ", "[ --]", True), ("$", "[ --]", True),
    ("-", "[ --]", True), ("0", "[ --]", False), ("-", "[---]", True), ("-", "[------]", True),
    ("j", "[a-e-n]", False), ("-", "[a-e-n]", True), ("a", "[!------]", True),
    ("[", "[]-a]", False), ("^", "[]-a]", True), ("^", "[!]-a]", False), ("[", "[!]-a]", True),
    ("^", "[a^bc]", True), ("-b]", "[a-]b]", True), ("\\", "[\\]", False),
    ("\\", "[\\\\]", True), ("\\", "[!\\\\]", False), ("G", "[A-\\\\]", True),
    ("aaabbb", "b*a", False), ("aabcaa", "*ba*", False), (",", "[,]", True),
    (",", "[\\\\,]", True), ("\\", "[\\\\,]", True), ("-", "[,-.]", True), ("+", "[,-.]", False),
    ("-.]", "[,-.]", False), ("2", "[\\1-\\3]", True), ("3", "[\\1-\\3]", True),
    ("4", "[\\1-\\3]", False), ("\\", "[[-\\]]", True), ("[", "[[-\\]]", True),
    ("]", "[[-\\]]", True), ("-", "[[-\\]]", False),
    ("-adobe-courier-bold-o-normal--12-120-75-75-m-70-iso8859-1",
     "-*-*-*-*-*-*-12-*-*-*-m-*-*-*", True),
    ("-adobe-courier-bold-o-normal--12-120-75-75-X-70-iso8859-1",
     "-*-*-*-*-*-*-12-*-*-*-m-*-*-*", False),
    ("abcXdefXghi", "*X*i", True), ("foo", "fo", False),
    ("a", "[A-Z]", False), ("A", "[A-Z]", True), ("A", "[a-z]", False), ("a", "[a-z]", True),
    ("a", "[[:upper:]]", False), ("A", "[[:upper:]]", True), ("A", "[[:lower:]]", False),
    ("a", "[[:lower:]]", True), ("A", "[B-Za]", False), ("a", "[B-Za]", True),
    ("A", "[B-a]", False), ("a", "[B-a]", True), ("z", "[Z-y]", False), ("Z", "[Z-y]", True),
    # and a few of our own: a class that can match nothing, escapes at the ends
    ("a", "[b-a]", False), ("a", "[!b-a]", True), ("a ", "a\\ ", True), ("a*", "a[*]", True),
    ("ab", "a[*]", False), ("a\\", "a\\\\", True),
]

# Paths of several components (git's cases and ours): path, pattern, whether the pattern
# matches the path itself. What git answers is whether it matches the path or a directory
# above it.
PATHS = [
    ("foo/baz/bar", "foo*bar", False), ("foo/baz/bar", "foo**bar", False),
    ("foo/baz/bar", "foo/**/bar", True), ("foo/baz/bar", "foo/**/**/bar", True),
    ("foo/b/a/z/bar", "foo/**/bar", True), ("foo/b/a/z/bar", "foo/**/**/bar", True),
    ("foo/bar", "foo/**/bar", True), ("foo/bar", "foo/**/**/bar", True),
    ("foo/bar", "foo?bar", False), ("foo/bar", "foo[/]bar", False),
    ("foo/bar", "foo[^a-z]bar", False), ("foo/bar", "f[^eiu][^eiu][^eiu][^eiu][^eiu]r", False),
    ("foo", "**/foo", True), ("XXX/foo", "**/foo", True), ("bar/baz/foo", "**/foo", True),
    ("bar/baz/foo", "*/foo", False), ("foo/bar/baz", "**/bar*", False),
    ("deep/foo/bar/baz", "**/bar/*", True), ("deep/foo/bar", "**/bar/*", False),
    ("foo/bar/baz", "**/bar**", False), ("foo/bar/baz/x", "*/bar/**", True),
    ("deep/foo/bar/baz/x", "*/bar/**", False), ("deep/foo/bar/baz/x", "**/bar/*/*", True),
    ("foo/bar/baz/to", "**/t[o]", True), ("XXX/\\", "*/\\", False), ("XXX/\\", "*/\\\\", True),
    ("abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txt", "**/*a*b*g*n*t", True),
    ("abcd/abcdefg/abcdefghijk/abcdefghijklmnop.txtz", "**/*a*b*g*n*t", False),
    ("foo", "*/*/*", False), ("foo/bar", "*/*/*", False), ("foo/bba/arr", "*/*/*", True),
    ("foo/bb/aa/rr", "*/*/*", False), ("foo/bb/aa/rr", "**/**/**", True),
    ("ab/cXd/efXg/hi", "*X*i", False), ("ab/cXd/efXg/hi", "*/*X*/*/*i", True),
    ("ab/cXd/efXg/hi", "**/*X*/**/*i", True), ("foo/bar", "foo/bar", True),
    ("foo/bar", "foo/*", True), ("foo/bba/arr", "foo/*", False), ("foo/bba/arr", "foo/**", True),
    ("foo/bba/arr", "foo*", False), ("foo/bba/arr", "foo**", False),
    ("foo/bba/arr", "foo/*arr", False), ("foo/bba/arr", "foo/**arr", False),
    ("foo/bba/arr", "foo/*z", False), ("foo/bba/arr", "foo/**z", False),
    ("ab/cXd/efXg/hi", "*Xg*i", False),
    ("x/y", "x\\/y", True), ("a/b/c", "a/*\\/c", True), ("a/b", "a[!/]b", False),
    ("a/b/c/d", "**/b/***/d", True), ("a/b", "a/[[:alpha:]]", True), ("a/1", "a/[[:alpha:]]", False),
    ("src/a/b.py", "src/**/*.py", True), ("src/b.py", "src/**/*.py", True),
    ("src/a/b.py", "src/*.py", False), ("x/src/a.py", "src/**", False),
]


def below(pattern, path):
    """Our answer to git's question: the path or a directory above it matches."""
    return Glob(pattern).matches(path)


@pytest.mark.parametrize("name, pattern, expected", WILDMATCH)
def test_wildmatch_cases(name, pattern, expected):
    assert Glob(pattern).fullmatch(name) is expected


@pytest.mark.parametrize("path, pattern, expected", PATHS)
def test_path_cases(path, pattern, expected):
    glob = Glob(pattern)
    assert glob.fullmatch(path) is expected
    # matching below a directory only adds: what matches itself, matches
    assert glob.matches(path) >= expected
    assert glob.matches(path) == any(glob.fullmatch("/".join(path.split("/")[:n]))
                                     for n in range(1, path.count("/") + 2))


@needs_git
def test_git_agrees(tmp_path):
    cases = [(p, name) for name, p, _ in WILDMATCH] + [(p, path) for path, p, _ in PATHS]
    ours = [below(p, path) for p, path in cases]
    differ = [case for case, a, b in zip(cases, ours, git_ignores(tmp_path, cases)) if a != b]
    assert differ == []


# Every class against every character a name can hold (ASCII: git's classes know no more).
CLASS_NAMES = ["alnum", "alpha", "blank", "cntrl", "digit", "graph", "lower", "print", "punct",
               "space", "upper", "xdigit"]
NAME_CHARS = [chr(c) for c in range(1, 128) if chr(c) not in "/."]


@needs_git
def test_posix_classes_are_gits(tmp_path):
    cases = [(f"[{neg}[:{name}:]]", c) for name in CLASS_NAMES for neg in ("", "!")
             for c in NAME_CHARS]
    ours = [Glob(p).fullmatch(c) for p, c in cases]
    differ = [case for case, a, b in zip(cases, ours, git_ignores(tmp_path, cases)) if a != b]
    assert differ == []
    # and the classes hold what their names say, ASCII only
    assert Glob("[[:digit:]]").fullmatch("٣") is False
    assert Glob("[[:alpha:]]").fullmatch("é") is False
    assert Glob("[![:alpha:]]").fullmatch("é") is True


# The listing's own path rules, where they are not git's (git's "foo/**" matches
# only below foo; its leading "/" anchors, where every pattern here is anchored).
@pytest.mark.parametrize(
    "pattern, matching, not_matching",
    [
        ("*.py", ["a.py", ".py"], ["src/a.py", "a.pyc", "a.py/x"]),
        ("src/*", ["src/a", "src/.x"], ["src", "src/a/b", "xsrc/a"]),
        ("**", ["a", "a/b/c"], []),
        ("**/*.c", ["a.c", "x/a.c", "x/y/a.c"], ["x/a.cc", "a.c/x"]),
        ("src/**", ["src", "src/a", "src/a/b"], ["srcx", "x/src"]),
        ("a/**/b", ["a/b", "a/x/b", "a/x/y/b"], ["a/xb", "ab", "a/b/c"]),
        ("a**b", ["ab", "axxb"], ["a/b", "ax/yb"]),  # only a whole component crosses "/"
        ("?.md", ["a.md"], ["ab.md", "x/a.md"]),
        ("[^ab]*", ["c.txt", "^"], ["a.txt", "b"]),  # "^" negates, as in .gitignore
        ("a[b", [], ["a[b", "ab"]),  # a "[" that does not close: nothing, as in git
        ("f(1)+.{c}|$^", ["f(1)+.{c}|$^"], ["f1.c"]),  # no character is a regex's
        ("./src/", ["src"], ["x/src"]),  # "./" and a trailing "/" are dropped
        ("/src", ["src"], []),
        ("a//./b", ["a/b"], ["a/./b"]),
        ("é?", ["éa", "éé"], ["e", "éab"]),  # a character is a code point
        ("[[:space:]]x", [" x", "\tx"], ["\x0bx", "\x0cx"]),
    ],
)
def test_path_rules(pattern, matching, not_matching):
    glob = Glob(pattern)
    assert [p for p in matching if not glob.fullmatch(p)] == []
    assert [p for p in not_matching if glob.fullmatch(p)] == []


@pytest.mark.parametrize("pattern", ["", "/", "./", ".//.", "\\.", "/./"])
def test_empty_patterns_are_refused(pattern):
    with pytest.raises(ValueError, match="empty pattern"):
        Glob(pattern)


def test_long_patterns_are_refused():
    Glob("a" * MAX_PATTERN_CHARS)
    with pytest.raises(ValueError, match="longer than 1000 characters"):
        Glob("a" * (MAX_PATTERN_CHARS + 1))
    with pytest.raises(TypeError):
        Glob(b"*.py")


def test_pathological_patterns_end():
    # Each takes a backtracking matcher longer than the suite (the first 0.9 s with
    # Python's re, x7 for each "*a" more); here each is one pass.
    a60 = "a" * 60
    assert not Glob("*a*a*a*a*a*a*a*ab").fullmatch(a60)
    assert not Glob("*a" * 40 + "b").fullmatch("a" * 400)
    assert Glob("*a" * 40).fullmatch("a" * 400)
    assert not Glob("*[a]?" * 40 + "b").fullmatch("a" * 400)
    deep = "/".join(["a"] * 400)
    assert not Glob("**/" * 10 + "b").fullmatch(deep)
    assert not Glob("**/a/" * 30 + "b").fullmatch(deep)
    assert Glob("**/a/" * 30 + "a").matches(deep)
    assert not PathPatterns(["**/a/" * 30 + "b"] * 64)(deep + "/x")


# The translation used before (to a regular expression) is the oracle where the two
# agree: no backslash, no POSIX class, only brackets that close, no "***", no "**"
# after "**" (where it needed a "/" that one "**" does not).
PIECES = ["a", "b", ".", "*", "?", "[ab]", "[!a]", "[^b]", "[a-b]", "[]a]", "[!]]"]


def _random_pattern(rng):
    components = []
    for _ in range(rng.randint(1, 4)):
        if rng.random() < 0.25:
            components.append("**")
        else:
            components.append("".join(rng.choice(PIECES) for _ in range(rng.randint(1, 4))))
    return "/".join(components)


def _random_paths(rng):
    names = ["a", "b", "ab", "ba", "aab", "a.b", ".a", "]", "bb"]
    return {"/".join(rng.choice(names) for _ in range(rng.randint(1, 5))) for _ in range(60)}


def test_the_old_translation_agrees_where_it_can():
    rng = random.Random(25)
    paths = sorted(_random_paths(rng))
    for _ in range(400):
        pattern = _random_pattern(rng)
        if "***" in pattern or "**/**" in pattern:
            continue
        if all(c == "." for c in pattern.split("/")):
            with pytest.raises(ValueError, match="empty pattern"):
                Glob(pattern)
            continue
        new, old = PathPatterns([pattern]), old_matcher([pattern])
        regex, glob = old_regex(pattern), Glob(pattern)
        assert [p for p in paths if bool(regex.fullmatch(p)) != glob.fullmatch(p)] == [], pattern
        assert [p for p in paths if old(p) != new(p)] == [], pattern
    # several at once: any of them
    for _ in range(50):
        patterns = [_random_pattern(rng) for _ in range(3)]
        if any("***" in p or "**/**" in p or set(p) <= set("./") for p in patterns):
            continue
        new, old = PathPatterns(patterns), old_matcher(patterns)
        assert [p for p in paths if old(p) != new(p)] == [], patterns


def test_path_patterns_match_below_a_directory():
    matcher = PathPatterns([Glob("src"), "**/gen"])
    assert [p for p in ["src", "src/a/b", "x/gen/y/a.py", "gen", "srcx", "x/src", "gen.py"]
            if matcher(p)] == ["src", "src/a/b", "x/gen/y/a.py", "gen"]
    # a path far deeper than the recursion limit is no trouble
    assert matcher("/".join(["d"] * (sys.getrecursionlimit() + 10)) + "/gen/x")


def test_the_command_line_ends_on_pathological_patterns(tmp_path):
    (tmp_path / ("a" * 60)).write_text("")
    (tmp_path / ("a/" * 30)).mkdir(parents=True)
    done = subprocess.run(
        [sys.executable, "-m", "chat.ask_codebase.tools.view_directory", str(tmp_path),
         "--all", "--format", "json", "--include", "*a*a*a*a*a*a*a*ab",
         "--include", "**/" * 10 + "b", "--exclude", "*a" * 30 + "b"],
        capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert '"total": 0' in done.stdout


def test_patterns_written_apart_but_read_alike_are_one():
    # a kept listing is shared by the requests whose patterns are these
    assert Glob("./docs/") == Glob("docs") == Glob("/docs//.") == Glob("do\\cs")
    assert len({Glob("./docs/"), Glob("docs")}) == 1
    assert Glob("a\\*") != Glob("a*") and Glob("[ab]") != Glob("\\[ab]")
