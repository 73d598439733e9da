"""Prints what a test run on another interpreter installs before the project.

The build backend and the requirements of the extras the suite uses, read from
pyproject.toml, so that the other interpreters' runs follow the extras as the
main run does:

    python tools/test_requirements.py pyproject.toml

Given extras after the file, it prints their requirements alone, for the
packages a run installs in steps of their own (mcp, tokens):

    python tools/test_requirements.py pyproject.toml mcp
"""

import sys
import tomllib

EXTRAS = ("test", "stubtest", "variant-build")

with open(sys.argv[1], "rb") as file:
    project = tomllib.load(file)
extras = sys.argv[2:]
wanted = [] if extras else list(project["build-system"]["requires"])
for extra in extras or EXTRAS:
    wanted += project["project"]["optional-dependencies"][extra]
print(" ".join(wanted))
