"""Prints what a test run on another interpreter installs before the project.

The build backend and the requirements of the extras the suite uses, read from
pyproject.toml, so that the other interpreters' runs follow the extras as the
main run does:

    python tools/test_requirements.py pyproject.toml
"""

import sys
import tomllib

EXTRAS = ("test", "stubtest", "variant-build")

with open(sys.argv[1], "rb") as file:
    project = tomllib.load(file)
wanted = list(project["build-system"]["requires"])
for extra in EXTRAS:
    wanted += project["project"]["optional-dependencies"][extra]
print(" ".join(wanted))
