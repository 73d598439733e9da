from pathlib import Path, PurePosixPath

import pytest

from chat.util.misc import SOURCE_CODE_EXTENSIONS, is_not_hidden, is_source_code


@pytest.mark.parametrize(
    "path, expected",
    [
        ("src/main.py", True),
        ("main.py", True),
        ("", True),
        (".", True),
        ("..", True),
        ("./src/a.py", True),
        ("../other/a.py", True),
        ("/abs/path/x.c", True),
        ("a.b.c/d.e", True),
        ("name.", True),
        (".git", False),
        (".git/config", False),
        ("src/.env", False),
        ("a/.hidden/b.py", False),
        ("...", False),
        (".../x", False),
        ("/home/u/.cache/x.py", False),
    ],
)
def test_is_not_hidden(path, expected):
    assert is_not_hidden(path) is expected
    # path objects give the same answer as their text
    assert is_not_hidden(Path(path)) is expected


@pytest.mark.parametrize(
    "path, expected",
    [
        ("main.py", True),
        ("src/pkg/mod.pyi", True),
        ("lib/x.CPP", True),  # extension compared case-insensitively
        ("Main.Java", True),
        ("a/b/c.rs", True),
        ("web/app.tsx", True),
        ("scripts/run.sh", True),
        ("archive.tar.py", True),  # only the last extension counts
        ("Makefile", True),
        ("sub/CMakeLists.txt", True),
        ("docker/Dockerfile", True),
        ("pyproject.toml", True),
        ("README.md", False),
        ("notes.txt", False),
        ("image.png", False),
        ("src", False),  # a directory name without extension
        ("py", False),
        ("main.py.bak", False),
        (".py", False),  # a leading dot does not start an extension
        ("name.", False),
        ("", False),
        ("cmakelists.txt", False),  # build file names are exact
        ("py/readme", False),  # the directory part is not looked at
    ],
)
def test_is_source_code(path, expected):
    assert is_source_code(path) is expected
    assert is_source_code(PurePosixPath(path) if path else path) is expected


def test_extension_table_matches_lookup_form():
    # lookups lower-case the extension and keep the dot: an entry in any
    # other form could never match
    bad = [e for e in SOURCE_CODE_EXTENSIONS if e != e.lower() or not e.startswith(".")]
    assert bad == []
