"""The code shapes the native walk knows pathlib's functions by, derived from
the running interpreter's pathlib and checked against walk_guards.cpp.

    python tools/code_shapes.py          # check; exit 1 and print what differs
    python tools/code_shapes.py --print  # the rows for this pathlib, as C++

The walk takes a function for pathlib's own when its globals, qualified name,
the names its code reads and the length of its bytecode are those of a row of
walk_guards.cpp (`constexpr KnownFunction k...{qualname, names, length}`).
Rows are not measured by hand: run this with each interpreter the module is
built for, and add the rows it prints for a release whose code differs (a
qualified name may have several rows, one per variant).
"""

import argparse
import pathlib
import re
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent / "src" / "directory_viewer" / "walk_guards.cpp"

ROW = re.compile(
    r'constexpr\s+KnownFunction\s+(k\w+)\s*\{\s*"([^"]+)"\s*,\s*((?:"[^"]*"\s*)+),\s*(\d+)\s*\}',
    re.S,
)


def rows(source=SOURCE):
    """(constant, qualname, names, length) for every row of the source's table."""
    text = source.read_text()
    found = []
    for constant, qualname, names, length in ROW.findall(text):
        joined = "".join(re.findall(r'"([^"]*)"', names))
        found.append((constant, qualname, joined, int(length)))
    return found


def function_named(qualname):
    """pathlib's function of that qualified name, unwrapped as the walk unwraps it."""
    obj = pathlib
    for part in qualname.split("."):
        obj = obj.__dict__[part] if isinstance(obj, type) else getattr(obj, part)
    if isinstance(obj, (classmethod, staticmethod)):
        obj = obj.__func__
    return getattr(obj, "__wrapped__", obj)  # _make_selector's lru_cache


def shape(function):
    code = function.__code__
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


def as_cpp(constant, qualname, names, length):
    return f'constexpr KnownFunction {constant}{{"{qualname}", "{names}", {length}}};'


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--print", action="store_true", help="print this pathlib's rows")
    options = parser.parse_args()
    table = rows()
    if not table:
        sys.exit(f"no KnownFunction rows found in {SOURCE}")
    if options.print:
        for qualname in dict.fromkeys(q for _, q, _, _ in table):
            here = shape(function_named(qualname))
            same = [c for c, q, n, l in table if q == qualname and (n, l) == here]
            constant = same[0] if same else next(c for c, q, _, _ in table if q == qualname) + "New"
            print(as_cpp(constant, qualname, *here))
        return
    wrong = mismatches(table)
    for qualname, (names, length) in wrong.items():
        print(f"{qualname}: this pathlib's code reads {names!r}, {length} bytes; no row matches")
    print(f"{len(table)} rows, {len(wrong)} functions without a matching row ({sys.version.split()[0]})")
    sys.exit(1 if wrong else 0)


if __name__ == "__main__":
    main()
