import os
import shutil
import subprocess
from pathlib import PurePosixPath

import pytest

from chat.ask_codebase.tools.listing.patterns import Glob
from chat.ask_codebase.tools.listing_filters import build_criteria, normalise_extension


@pytest.mark.parametrize(
    "text, ext", [("yml", ".yml"), (".YML", ".yml"), (" dts ", ".dts"), ("c++", ".c++")]
)
def test_extensions_are_normalised(text, ext):
    assert normalise_extension(text) == ext


@pytest.mark.parametrize("text", ["", ".", "tar.gz", "a/b", ".."])
def test_bad_extensions_are_refused(text):
    with pytest.raises(ValueError, match="not a file extension"):
        normalise_extension(text)


def test_nothing_to_test_means_no_criteria():
    assert build_criteria("unused", hidden=True, ignored=True, any_file=True) is None


@pytest.mark.parametrize(
    "options, accepted, refused",
    [
        ({}, ["a.py", "Makefile", "src/x.c", "README.md", "LICENSE", "a/b.toml"],
         [".a.py", "src/.x/y.py", "src", "Kconfig", ".md"]),
        ({"docs": False}, ["a.py", "Makefile"], ["README.md", "LICENSE", "a/b.toml", "src"]),
        ({"hidden": True}, [".a.py", "src/.x/y.py", ".x/README"], ["x.bin"]),
        ({"any_file": True}, ["README.md", "src", "src/util"], [".x"]),
        ({"extensions": [".yml"], "docs": False}, ["a.yml", "a.YML", "a.py"],
         [".yml", "a.yaml", "yml"]),
        ({"names": ["Kconfig"]}, ["Kconfig", "sub/Kconfig", "a.py", "CHANGES"],
         ["kconfig", "Kconfig.x"]),
        ({"any_file": True, "include": ["src"]}, ["src", "src/a/b.md"], ["srcx", "a.py"]),
        ({"exclude": ["**/gen"]}, ["a.py", "gen.py"], ["gen/a.py", "x/gen/y/a.py"]),
        ({"include": ["src/**"], "exclude": ["src/x.py"]}, ["src/y.py"], ["src/x.py", "x.py"]),
    ],
)
def test_composed_criteria(options, accepted, refused):
    compiled = {k: [Glob(p) for p in v] if k in ("include", "exclude") else v
                for k, v in options.items()}
    criteria = build_criteria("unused", ignored=True, **compiled)
    # the viewer hands over relative paths; the string form must give the same answer
    for path in accepted + refused:
        assert criteria(PurePosixPath(path)) == criteria(path) == (path in accepted), path


class _CountingPath:
    """A relative path that counts how often its text is asked for."""

    def __init__(self, text):
        self.text, self.asked = text, 0

    def __fspath__(self):
        self.asked += 1
        return self.text


@pytest.mark.parametrize("options", [
    {"ignored": True, "hidden": True, "any_file": True, "counts": True},
    {"ignored": True, "counts": True, "include": ["src/**"], "names": ["Kconfig"]},
    {"ignored": True, "exclude": ["**/gen"]},
])
@pytest.mark.parametrize("text", ["src/a.py", ".hidden/Kconfig", "gen/x.txt", "src"])
def test_each_entry_is_made_text_once(tmp_path, options, text):
    from chat.ask_codebase.tools.listing_filters import FilterCounts

    options = dict(options)
    if options.pop("counts", False):
        options["counts"] = FilterCounts()
    for key in ("include", "exclude"):
        if key in options:
            options[key] = [Glob(p) for p in options[key]]
    criteria = build_criteria(str(tmp_path), **options)
    path = _CountingPath(text)
    assert criteria(path) == criteria(text)
    assert path.asked == 1


@pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")
def test_default_filters_in_a_repository(tmp_path, monkeypatch):
    # the command line's default: directories never pass whatever their name, a submodule
    # does; what git's own data holds is counted at once
    from chat.ask_codebase.tools.directory_viewer import ListViewer
    from chat.ask_codebase.tools.listing_filters import FilterCounts

    monkeypatch.setenv("GIT_CONFIG_GLOBAL", os.devnull)
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path))
    repo = tmp_path / "repo"
    for rel in ("a.py", "x.d/README", "lib.c/b.c", "notes.txt", ".env.py", "vendor/.git"):
        (repo / rel).parent.mkdir(parents=True, exist_ok=True)
        (repo / rel).write_text("")
    (repo / ".git").mkdir()
    git = lambda *args: subprocess.run(["git", "-C", str(repo), *args], check=True,
                                       capture_output=True)
    git("init", "-q")
    git("add", "a.py", "x.d/README", "lib.c/b.c", "notes.txt", ".env.py")
    git("update-index", "--add", "--cacheinfo", "160000," + "1" * 40 + ",vendor")
    counts, submodules = FilterCounts(), set()
    criteria = build_criteria(str(repo), counts=counts, submodules=submodules, docs=False)
    items = ListViewer(str(repo), criteria).items
    assert [str(p.relative_to(repo)) for p in items] == ["a.py", "lib.c/b.c", "vendor"]
    assert submodules == {"vendor"}
    groups = {what: n for what, _, n in counts.groups()}
    assert groups.pop("git's own data (.git)") > 0
    assert groups == {"hidden": 1, "hidden and ignored by git and not source code": 1,
                      "not source code": 2}
    assert sorted(counts.leaves()) == ["a.py", "lib.c/b.c", "notes.txt", "x.d/README"]
