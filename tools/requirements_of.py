"""Prints the requirements that pyproject.toml names, one a line: the build
system's, then those of the extras given (only the extras' with --extras-only).
For installing the project's tools into an environment apart from the project.

    python tools/requirements_of.py [--extras-only] pyproject.toml EXTRA...
"""

import sys
import tomllib


def main(argv):
    extras_only = argv[:1] == ["--extras-only"]
    if extras_only:
        argv = argv[1:]
    with open(argv[0], "rb") as f:
        project = tomllib.load(f)
    needs = [] if extras_only else list(project["build-system"]["requires"])
    optional = project["project"]["optional-dependencies"]
    for extra in argv[1:]:
        needs.extend(optional[extra])
    print("\n".join(needs))


if __name__ == "__main__":
    main(sys.argv[1:])
