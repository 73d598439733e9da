"""Every version's command line against 3.11's golden outputs (golden_cases.py):
the same standard output byte for byte, the same standard error but for the lines
that quote git, the same exit status, for each tree and switch set of its table."""

import json

import pytest

from conftest import needs_git
from golden_cases import CASES, GOLDEN, case_id, compared_stderr, make_trees, run_case

pytestmark = needs_git

OUTPUTS = json.loads(GOLDEN.read_text())


@pytest.fixture(scope="module")
def trees(tmp_path_factory):
    base = tmp_path_factory.mktemp("golden")
    make_trees(base)
    return base


def test_the_table_is_the_golden_files():
    # a case added to the table, or dropped, needs the outputs made again on 3.11
    assert sorted(case_id(*case) for case in CASES) == sorted(OUTPUTS)


@pytest.mark.parametrize("tree, switches", CASES, ids=[case_id(*case) for case in CASES])
def test_the_command_line_writes_what_311_writes(trees, tree, switches):
    golden, now = OUTPUTS[case_id(tree, switches)], run_case(trees, tree, switches)
    assert now["stdout"] == golden["stdout"]
    assert compared_stderr(now["stderr"]) == compared_stderr(golden["stderr"])
    assert now["status"] == golden["status"]
