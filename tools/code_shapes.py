"""The code shapes the native walk knows pathlib's functions by, derived from
the running interpreter's pathlib and checked against the rows of contract.cpp.

    python tools/code_shapes.py          # check; exit 1 and print what differs
    python tools/code_shapes.py --print  # this pathlib's shapes, as C++

The walk takes a function for pathlib's own when its globals, qualified name,
the names its code reads and the length of its bytecode are those of one of
the shapes of its row in contract.cpp (`{"names", length}`, or with the
minor version it is of, `{"names", length, 13}`, in a table shared by
versions). Each version's wing has its table (fast/ for 3.11, fast312/,
fast313/ for 3.13 and 3.14); this reads the running version's, and of it
the rows and shapes of this minor version. Shapes are not measured by hand:
run this with each interpreter the module is built for, and put the shape it
prints for a release whose code differs in another place of the row.
"""

import argparse
import pathlib
import re
import sys
import types
from pathlib import Path

NATIVE = Path(__file__).resolve().parent.parent / "src" / "native" / "directory_viewer"
# Each version's wing and its table; a version without one has no rows.
WINGS = {(3, 11): "fast", (3, 12): "fast312", (3, 13): "fast313", (3, 14): "fast313"}
MINOR = sys.version_info.minor
SOURCE = NATIVE / WINGS.get(sys.version_info[:2], "none") / "contract.cpp"

# {Owner::PosixPath, &InternedNames::rglob, Kind::Function, "Path.rglob", kWalk, 0, false, {{"sys,...", 394}, kNoShape}},
# {Owner::Os, &InternedNames::scandir, Kind::Builtin, "os.scandir", kWalk, 0, false, {kNoShape, kNoShape}, Expect::PosixModule},
# {Owner::PosixPath, &InternedNames::_info, Kind::Slot, "Path._info", kPlainPaths, 0, false, {}, Expect::None, 14},
ROW = re.compile(
    r"\{Owner::(\w+), &InternedNames::(\w+), Kind::(\w+), \"([^\"]+)\", (\w+(?: \| \w+)*), (\d+), (\w+), "
    r"\{(.*?)\}(?:, Expect::(\w+))?(?:, (\d+))?\},$",
    re.MULTILINE,
)
SHAPE = re.compile(r'\{"([^"]*)", (\d+)(?:, (\d+))?\}')


def table(source=SOURCE, minor=MINOR):
    """Every row of the contract's table that holds on this minor version (on
    every version for minor=None), as a dict, with the shapes of this version."""
    found = []
    if not source.exists():
        return found
    for owner, name, kind, qualname, ops, defaults, kwdefaults, shapes, expect, only in ROW.findall(
        source.read_text()
    ):
        if only and minor is not None and int(only) != minor:
            continue
        found.append({
            "owner": owner, "name": name, "kind": kind, "qualname": qualname, "ops": ops,
            "defaults": int(defaults), "kwdefaults": kwdefaults == "true",
            "shapes": [(n, int(l)) for n, l, m in SHAPE.findall(shapes) if not m or int(m) == minor],
            "expect": expect or None,
        })
    return found


def rows(source=SOURCE):
    """(row number, qualname, names, length) for every shape of the table."""
    return [(i, row["qualname"], n, l) for i, row in enumerate(table(source)) for n, l in row["shapes"]]


def criteria_helper(qualname):
    """The repository criteria's helper of that qualified name, or None."""
    from chat.ask_codebase.tools import git_path_util
    from chat.util import misc

    if qualname == "filter_of_files.<locals>.is_git_interest":
        return git_path_util.filter_of_files([])
    for module in (misc, git_path_util):
        found = vars(module).get(qualname)
        if found is not None and getattr(found, "__qualname__", None) == qualname:
            return found
    return None


def function_named(qualname):
    """pathlib's function of that qualified name, unwrapped as the walk unwraps it
    (or the repository criteria's helper of that name). A class's attribute is
    found through its MRO (3.13's PurePath takes with_segments from
    pathlib._abc), a module's in the module that defines pathlib's paths
    (3.13's pathlib._local)."""
    helper = criteria_helper(qualname)
    if helper is not None:
        return helper
    import glob

    parts = qualname.split(".")
    # 3.13's and 3.14's globber classes are glob's; `<locals>.f` is the code of
    # the nested function f among the enclosing function's constants.
    obj = glob if "Globber" in parts[0] else sys.modules[pathlib.PurePath.__module__]
    # A name that starts with a module's ("pathlib._abc._ignore_error") is looked up there.
    for cut in range(len(parts) - 1, 0, -1):
        if ".".join(parts[:cut]) in sys.modules:
            obj, parts = sys.modules[".".join(parts[:cut])], parts[cut:]
            break
    while parts:
        part = parts.pop(0)
        if part == "<locals>":
            code = getattr(obj, "__code__", obj)
            name = parts.pop(0)
            obj = next(c for c in code.co_consts if isinstance(c, types.CodeType) and c.co_name == name)
        elif isinstance(obj, type):
            obj = next(vars(k)[part] for k in obj.__mro__ if part in vars(k))
        else:
            obj = getattr(obj, part)
        if isinstance(obj, (classmethod, staticmethod)) and parts:
            obj = obj.__func__
    if isinstance(obj, (classmethod, staticmethod)):
        obj = obj.__func__
    if isinstance(obj, property):
        obj = obj.fget
    return getattr(obj, "__wrapped__", obj)  # _make_selector's lru_cache


def shape(function):
    code = getattr(function, "__code__", function)
    return ",".join(code.co_names), len(code.co_code)


def mismatches(table=None):
    """The qualified names whose code here matches none of their rows, with this code's shape."""
    table = rows() if table is None else table
    wrong = {}
    for qualname in dict.fromkeys(q for _, q, _, _ in table):
        here = shape(function_named(qualname))
        if not any((n, l) == here for _, q, n, l in table if q == qualname):
            wrong[qualname] = here
    return wrong


def as_cpp(qualname, names, length):
    return f'{qualname}: {{"{names}", {length}}}'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--print", action="store_true", help="print this pathlib's rows")
    options = parser.parse_args()
    table = rows()
    if not table:
        sys.exit(f"no rows with a code shape found in {SOURCE}")
    if options.print:
        for qualname in dict.fromkeys(q for _, q, _, _ in table):
            print(as_cpp(qualname, *shape(function_named(qualname))))
        return
    wrong = mismatches(table)
    for qualname, (names, length) in wrong.items():
        print(f"{qualname}: this pathlib's code reads {names!r}, {length} bytes; no row matches")
    print(f"{len(table)} shapes, {len(wrong)} functions without a matching one ({sys.version.split()[0]})")
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
