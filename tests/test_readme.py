"""README.md's examples are the program's real output on the trees tools/readme_examples.py
builds (its --write makes them again)."""

import importlib.util
import shutil
import sys
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parent.parent / "tools"
README = TOOLS.parent / "README.md"

pytestmark = [
    pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed"),
    pytest.mark.skipif(not README.exists(), reason="run outside the source tree"),
]


def _examples():
    spec = importlib.util.spec_from_file_location("readme_examples", TOOLS / "readme_examples.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_the_readme_examples_are_the_programs_output(tmp_path):
    examples = _examples()
    made = examples.make(tmp_path)
    found = examples.blocks(README.read_text(encoding="utf-8"))
    assert found.keys() == made.keys()
    for name, body in made.items():
        assert found[name] == body, f"{name}: run tools/readme_examples.py --write"


def test_the_readme_opens_with_its_two_commands():
    text = README.read_text(encoding="utf-8")
    opening, _, rest = text.partition("\n\n```sh\n")
    assert opening.count("\n\n") == 2  # the title, the opening paragraph, the line before
    install, _, rest = rest.partition("```\n")
    assert install.startswith("python3.11 -m venv .venv && .venv/bin/pip install . && "
                              ".venv/bin/view-directory ")
    tests = rest.partition("```sh\n")[2].partition("```\n")[0]
    assert tests.endswith(".venv/bin/python -m pytest\n")
