"""The repository criteria: mk_repo_file_criteria and the criteria callable it returns."""

import gc
import shutil
import subprocess
import weakref
from pathlib import PurePosixPath

import pytest

import chat.ask_codebase.tools.directory_viewer as dv
from chat.ask_codebase.tools.directory_viewer import ListViewer, mk_repo_file_criteria
from conftest import Boom, RaisingTruth


class Probe:
    """A filepath that records each string conversion."""

    def __init__(self, text="probe.py"):
        self.text = text
        self.conversions = 0

    def __str__(self):
        self.conversions += 1
        return self.text


def recorder(log, name, result):
    def fake(*args, **kwargs):
        log.append((name, args, kwargs))
        return result
    return fake


def install(monkeypatch, log, hidden=True, git=True, source=True):
    """Replace the three tests with recorders and build a criteria callable over them."""
    monkeypatch.setattr(dv, "is_not_hidden", recorder(log, "is_not_hidden", hidden))
    monkeypatch.setattr(dv, "is_source_code", recorder(log, "is_source_code", source))
    monkeypatch.setattr(dv, "git_file_of_interest_filter",
                        recorder(log, "git_file_of_interest_filter", recorder(log, "is_git_interest", git)))
    criteria = mk_repo_file_criteria("/repo")
    assert [name for name, _, _ in log] == ["git_file_of_interest_filter"]
    log.clear()
    return criteria


EMPTY_LIST = []
SOURCE_STR = "yes, source"
ALL_THREE = ["is_not_hidden", "is_git_interest", "is_source_code"]


@pytest.mark.parametrize("hidden, git, source, returned, ran", [
    (False, True, True, False, ["is_not_hidden"]),
    (0, True, True, 0, ["is_not_hidden"]),
    (None, True, True, None, ["is_not_hidden"]),
    ("", True, True, "", ["is_not_hidden"]),
    (True, EMPTY_LIST, True, EMPTY_LIST, ["is_not_hidden", "is_git_interest"]),
    (True, 0, True, 0, ["is_not_hidden", "is_git_interest"]),
    (True, True, SOURCE_STR, SOURCE_STR, ALL_THREE),
    ("x", [1], 0, 0, ALL_THREE),         # the last result is returned even when false
    (1, "y", None, None, ALL_THREE),
], ids=["False", "zero", "None", "empty-str", "git-empty-list", "git-zero",
        "source-str", "source-zero", "source-None"])
@pytest.mark.parametrize("source_bound", [True, False], ids=["bound", "deleted"])
def test_tests_short_circuit_in_order(monkeypatch, hidden, git, source, returned, ran, source_bound):
    log = []
    criteria = install(monkeypatch, log, hidden, git, source)
    if not source_bound:
        monkeypatch.delattr(dv, "is_source_code")
    probe = Probe()

    if not source_bound and "is_source_code" in ran:
        # The name is looked up before the string conversion.
        with pytest.raises(NameError) as err:
            criteria(probe)
        assert str(err.value) == "name 'is_source_code' is not defined"
        assert [name for name, _, _ in log] == ["is_not_hidden", "is_git_interest"]
        assert probe.conversions == 0
        return

    assert criteria(probe) is returned
    assert [name for name, _, _ in log] == ran
    for name, args, kwargs in log:
        assert kwargs == {} and len(args) == 1
        if name == "is_source_code":
            assert type(args[0]) is str and args[0] == "probe.py"
        else:
            assert args[0] is probe
    assert probe.conversions == (1 if "is_source_code" in ran else 0)


def test_path_goes_itself_to_the_first_two_and_as_str_to_the_third(monkeypatch):
    log = []
    criteria = install(monkeypatch, log)
    path = PurePosixPath("src/util/io.py")
    assert criteria(path) is True
    [(_, (a,), _), (_, (b,), _), (_, (c,), _)] = log
    assert a is path and b is path
    assert type(c) is str and c == "src/util/io.py"


def test_str_filepath_goes_unchanged_to_all_three(monkeypatch):
    log = []
    criteria = install(monkeypatch, log)
    text = "".join(["src/", "a.py"])
    assert criteria(filepath=text) is True
    assert [args[0] for _, args, _ in log] == [text] * 3
    assert all(args[0] is text for _, args, _ in log)


def test_git_predicate_is_captured_at_build_time(monkeypatch):
    log = []
    criteria = install(monkeypatch, log, git="captured")
    monkeypatch.setattr(dv, "is_source_code", lambda s: s)
    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo: lambda p: 0)
    assert criteria("a.py") == "a.py"
    monkeypatch.delattr(dv, "git_file_of_interest_filter")
    assert criteria("b.py") == "b.py"
    assert [name for name, _, _ in log] == ["is_not_hidden", "is_git_interest"] * 2


def test_factory_calls_the_git_filter_once_with_the_very_string(monkeypatch):
    calls = []
    monkeypatch.setattr(dv, "git_file_of_interest_filter",
                        lambda *args, **kwargs: calls.append((args, kwargs)) or (lambda p: True))
    first = "".join(["/repo", "/one"])
    second = "".join(["/repo", "/two"])
    criteria = mk_repo_file_criteria(first)
    mk_repo_file_criteria(repo_path=second)
    assert calls == [((first,), {}), ((second,), {})]
    assert calls[0][0][0] is first and calls[1][0][0] is second
    criteria("x.py")
    criteria("y.py")
    assert len(calls) == 2


def test_exceptions_propagate_unchanged(monkeypatch):
    boom = Boom()

    def failing(arg):
        raise boom

    monkeypatch.setattr(dv, "git_file_of_interest_filter", failing)
    with pytest.raises(Boom) as err:
        mk_repo_file_criteria("/repo")
    assert err.value is boom

    log = []
    criteria = install(monkeypatch, log, hidden=RaisingTruth())
    with pytest.raises(Boom):
        criteria("a.py")
    assert [name for name, _, _ in log] == ["is_not_hidden"]

    monkeypatch.setattr(dv, "is_not_hidden", failing)
    with pytest.raises(Boom) as err:
        criteria("a.py")
    assert err.value is boom
    # The callable holds no state that a failure could spoil.
    monkeypatch.setattr(dv, "is_not_hidden", lambda p: True)
    assert criteria("a.py") is True


def test_uncallable_git_result_fails_only_when_reached(monkeypatch):
    log = []
    install(monkeypatch, log)
    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo: 42)
    criteria = mk_repo_file_criteria("/repo")
    monkeypatch.setattr(dv, "is_not_hidden", lambda p: p != "a.py")
    assert criteria("a.py") is False
    with pytest.raises(TypeError):
        criteria("b.py")


def test_two_callables_are_independent(monkeypatch):
    monkeypatch.setattr(dv, "is_not_hidden", lambda p: True)
    monkeypatch.setattr(dv, "is_source_code", lambda s: s)
    seen = []
    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo: lambda p: seen.append(repo) or True)
    first, second = mk_repo_file_criteria("/one"), mk_repo_file_criteria("/two")
    assert first is not second
    first("x")
    second("x")
    first("x")
    assert seen == ["/one", "/two", "/one"]


def test_cycle_through_the_captured_predicate_is_collected(monkeypatch):
    class Predicate:
        def __call__(self, path):
            return True

    made = []
    monkeypatch.setattr(dv, "git_file_of_interest_filter", lambda repo: made.append(Predicate()) or made[-1])
    criteria = mk_repo_file_criteria("/repo")
    predicate = made.pop()
    predicate.owner = criteria          # predicate -> criteria -> captured predicate
    alive = weakref.ref(predicate)
    del predicate, criteria
    gc.collect()
    assert alive() is None
    assert gc.garbage == []


# --- end to end, with git and the real sibling tests -------------------------------


def git(repo, *args):
    subprocess.run(["git", "-C", str(repo), "-c", "user.name=t", "-c", "user.email=t@example.invalid",
                    "-c", "commit.gpgsign=false", *args],
                   check=True, capture_output=True)


@pytest.fixture
def repo(tmp_path):
    if shutil.which("git") is None:
        pytest.skip("git is not installed")
    repo = tmp_path / "repo"
    tracked = {
        ".gitignore": "build/\n",
        "setup.py": "",
        "src/main.py": "",
        "src/util.c": "",
        "src/logo.png": "",
        "src/pkg/deep.py": "",
        "data.bin": "",
        ".config/tool.py": "",          # tracked but hidden
    }
    untracked = {
        "new/extra.py": "",             # neither tracked nor ignored
        "new/blob.bin": "",
        "build/out.py": "",             # ignored
        "build/gen/more.c": "",
        ".hidden/secret.py": "",        # hidden
    }
    for name, text in {**tracked, **untracked}.items():
        (repo / name).parent.mkdir(parents=True, exist_ok=True)
        (repo / name).write_text(text)
    git(repo, "init", "-q")
    git(repo, "add", *tracked)
    git(repo, "commit", "-q", "-m", "init")
    return repo


def test_lists_the_repository_sources_of_interest(repo):
    viewer = ListViewer(str(repo), mk_repo_file_criteria(str(repo)))
    assert viewer.visualize() == (
        "\n`.`:\n- `setup.py`\n"
        "\n`new`:\n- `extra.py`\n"
        "\n`src`:\n- `main.py`\n- `util.c`\n"
        "\n`src/pkg`:\n- `deep.py`\n"
    )
    assert [str(p.relative_to(repo)) for p in viewer.items] == [
        "new/extra.py", "setup.py", "src/main.py", "src/pkg/deep.py", "src/util.c"]
    assert viewer.max_depth == 3
    assert viewer.visualize(depth=2, page_size=2, page=1) == "\n`src`:\n- `main.py`\n- `util.c`\n"
    assert viewer.visualize(depth=2, page_size=2) == "\n`.`:\n- `setup.py`\n\n`new`:\n- `extra.py`\n"
