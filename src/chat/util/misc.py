"""Small path tests used while walking a source tree.

Both functions run once for every walked entry, so they work on the path's
text with plain string operations and build no path objects.
"""

import os
from typing import Union

PathLike = Union[str, "os.PathLike[str]"]

# Separators a path may use on this platform ("/" everywhere, "\\" too on Windows).
_ALTSEP = os.altsep
_SEP = os.sep
_SEP_DOT = _SEP + "."

# File extensions (lower case, with the dot) that mark a file as source code.
SOURCE_CODE_EXTENSIONS = frozenset(
    {
        # C, C++, Objective-C, CUDA, assembly
        ".c", ".h", ".cc", ".cpp", ".cxx", ".c++", ".hh", ".hpp", ".hxx", ".h++",
        ".inl", ".ipp", ".m", ".mm", ".cu", ".cuh", ".s", ".asm",
        # Python
        ".py", ".pyi", ".pyx", ".pxd",
        # JVM and .NET
        ".java", ".kt", ".kts", ".scala", ".groovy", ".clj", ".cljs", ".cljc",
        ".cs", ".fs", ".fsx", ".vb",
        # Web
        ".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".mts", ".cts", ".vue",
        ".svelte", ".html", ".htm", ".css", ".scss", ".sass", ".less",
        # Other general-purpose languages
        ".go", ".rs", ".swift", ".rb", ".php", ".pl", ".pm", ".lua", ".r",
        ".jl", ".dart", ".erl", ".hrl", ".ex", ".exs", ".hs", ".ml", ".mli",
        ".elm", ".zig", ".nim", ".f", ".f90", ".f95", ".pas", ".d", ".cr",
        ".sol", ".tcl", ".vhd", ".vhdl", ".sv",
        # Shell and scripting
        ".sh", ".bash", ".zsh", ".fish", ".ps1", ".bat", ".cmd",
        # Data and interface definitions that are written like code
        ".sql", ".proto", ".thrift", ".graphql", ".gql",
        # Build descriptions
        ".cmake", ".mk", ".gradle", ".bzl", ".bazel",
    }
)

# Whole file names (compared exactly) of well-known build and packaging files.
BUILD_FILE_NAMES = frozenset(
    {
        "Makefile", "makefile", "GNUmakefile", "CMakeLists.txt", "meson.build",
        "meson_options.txt", "configure.ac", "Makefile.am", "SConstruct",
        "SConscript", "BUILD", "WORKSPACE", "Justfile", "justfile",
        "Dockerfile", "Containerfile", "Vagrantfile", "Jenkinsfile",
        "pyproject.toml", "setup.cfg", "requirements.txt", "Pipfile",
        "package.json", "tsconfig.json", "Cargo.toml", "go.mod", "pom.xml",
        "build.xml", "Gemfile", "Rakefile", "Podfile", "Package.swift",
        "composer.json", "mix.exs", "stack.yaml", "cabal.project",
    }
)


def is_not_hidden(path: PathLike) -> bool:
    """Return False when any component of `path` starts with "." and True otherwise.

    `path` is a `str` or a path object. The components "." and ".." are not
    hidden, so "./src" and "../x" pass while ".git/config" and "a/.env" do not.
    """
    if type(path) is not str:
        path = os.fspath(path)
        if type(path) is not str:
            return _is_not_hidden_any(path)
    if "." not in path:
        return True
    if _ALTSEP:
        path = path.replace(_ALTSEP, _SEP)
    # A hidden component starts the path or follows a separator; most paths
    # have neither, and only those that do need splitting.
    if path[0] != "." and _SEP_DOT not in path:
        return True
    for part in path.split(_SEP):
        if part[:1] == "." and part != "." and part != "..":
            return False
    return True


def _is_not_hidden_any(path):
    # bytes and str subclasses: their own methods decide, and bytes raise
    # TypeError at the first test against a str
    if "." not in path:
        return True
    if _ALTSEP:
        path = path.replace(_ALTSEP, _SEP)
    for part in path.split(_SEP):
        if part[:1] == "." and part != "." and part != "..":
            return False
    return True


def is_source_code(path_str: PathLike) -> bool:
    """Return True when the file name in `path_str` marks a source-code file.

    A name counts as source code when its extension (the text from its last
    ".", compared case-insensitively; leading dots of the name do not start an
    extension) is in SOURCE_CODE_EXTENSIONS, or when the whole name is in
    BUILD_FILE_NAMES (Makefile, CMakeLists.txt, Dockerfile, pyproject.toml and
    other build and packaging files, compared exactly). Only the last component
    of the path is looked at; the file system is not consulted.
    """
    if type(path_str) is not str:
        path_str = os.fspath(path_str)
        if type(path_str) is not str:
            return _is_source_code_any(path_str)
    if _ALTSEP:
        path_str = path_str.replace(_ALTSEP, _SEP)
    # The extension is looked up first, in the whole text: the name is cut
    # out only when that can't decide. (rpartition and `in` are the cheap
    # string operations; find and its kin parse their arguments slowly.)
    head, _, ext = path_str.rpartition(".")
    if head:
        ext = ("." + ext).lower()
        if ext in SOURCE_CODE_EXTENSIONS:
            before = head[-1]
            if before != "." and before != _SEP and _SEP not in ext:
                return True
            return _is_source_code_any(path_str)  # dots start the name, or no dot in it
    return path_str.rpartition(_SEP)[2] in BUILD_FILE_NAMES


def _is_source_code_any(path_str):
    if _ALTSEP:
        path_str = path_str.replace(_ALTSEP, _SEP)
    name = path_str.rpartition(_SEP)[2]
    if name in BUILD_FILE_NAMES:
        return True
    stem_start = len(name) - len(name.lstrip("."))
    dot = name.rfind(".")
    if dot <= stem_start:
        return False
    return name[dot:].lower() in SOURCE_CODE_EXTENSIONS
