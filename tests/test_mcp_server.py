"""view-directory-mcp through the SDK's own client, the server started as a subprocess over stdio."""

import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
from pathlib import Path

import pytest

pytest.importorskip("mcp")
pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="git is not installed")

import anyio  # noqa: E402
from mcp import Client  # noqa: E402
from mcp.client.stdio import StdioServerParameters  # noqa: E402

from chat.ask_codebase.tools.kept_listings import CLOCK_LAG_NS  # noqa: E402

MODULE = "chat.ask_codebase.tools.view_directory_mcp"
CLI = "chat.ask_codebase.tools.view_directory"
REAL_GIT = shutil.which("git")

FILES = {
    ".gitignore": "build/\n",
    "Makefile": "",
    "README.md": "",
    "src/main.py": "",
    "src/old.py": "",
    "src/util/io.py": "",
    "src/util/deep/leaf.c": "",
    "build/gen.py": "",
    "notes.txt": "",
}
EMPTY_DIRS = ["empty"]
# Long enough for the file system's times to fall before the start of the next walk.
SETTLE = 2.5 * CLOCK_LAG_NS / 1e9


def git_env(root, **extra):
    env = dict(os.environ)
    env.update({"GIT_CONFIG_GLOBAL": os.devnull, "GIT_CONFIG_NOSYSTEM": "1",
                "GIT_CEILING_DIRECTORIES": str(root.parent), **extra})
    return env


def git(root, *args):
    subprocess.run([REAL_GIT, "-C", str(root), *args], env=git_env(root), check=True,
                   capture_output=True)


def make_repo(root):
    for rel, text in FILES.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    for rel in EMPTY_DIRS:
        (root / rel).mkdir()
    git(root, "init", "-q")
    # so many loose objects would start git's gc in the background, whose pruning
    # of .git/objects/* while the server walks would end a listing
    git(root, "config", "gc.auto", "0")
    git(root, "config", "maintenance.auto", "false")
    git(root, "add", ".")
    git(root, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "x")
    time.sleep(SETTLE)
    return root


@pytest.fixture
def repo(tmp_path):
    return make_repo(tmp_path / "repo")


def server(*roots, env=None, args=()):
    return StdioServerParameters(command=sys.executable,
                                 args=["-m", MODULE, *map(str, roots), *args],
                                 env=env or git_env(Path(roots[0])))


def run(params, scenario):
    """scenario(client) in a fresh server; its result."""
    async def main():
        async with Client(params) as client:
            return await scenario(client)
    return anyio.run(main)


def text(result):
    return result.content[0].text


def meta(result):
    return result.meta["view-directory"]


def for_the_tool(cli_text):
    """The command line's text with its advice spelt as the tool's arguments ("--page 2"
    is "page=2", "--hidden" is "hidden=true"): the one way the server's text differs."""
    from chat.ask_codebase.tools.listing import options as table

    text = cli_text.replace("changed --include / --exclude", "changed include / exclude")
    for row in table.OPTIONS:
        if row.switch is None or row.tool is None:
            continue
        if row.kind == table.FLAG:
            text = re.sub(re.escape(row.switch) + r"\b(?!-)", lambda m: table.advice(
                row.dest, face="tool"), text)
        else:
            text = re.sub(re.escape(row.switch) + r" ([^\s,;.)]+)", lambda m: table.advice(
                row.dest, int(m[1]) if row.kind == table.INT else m[1], face="tool"), text)
    return text


def tool_json(cli_stdout):
    record = json.loads(cli_stdout)
    record["summary"] = for_the_tool(record["summary"])
    return record


def cli(root, *args, env=None):
    done = subprocess.run([sys.executable, "-m", CLI, str(root), *args],
                          env=env or git_env(root), capture_output=True, text=True, timeout=60)
    return done


def switches_of(arguments):
    """The command line's switches for tool arguments (no path, no lists), with the
    server's budget and fitted overview for a request that gives none."""
    from chat.ask_codebase.tools.listing.server import with_default_budget

    values = with_default_budget({k: v for k, v in arguments.items() if k != "path"}, 4000)
    return [f"--{k.replace('_', '-')}" if v is True else f"--{k.replace('_', '-')}={v}"
            for k, v in values.items()]


def comparable(record):
    """A JSON object without the summary line of a fitted overview, whose advice the tool
    says in words of its own (its path with fit=true)."""
    record = dict(record)
    if record.get("fit"):
        record.pop("summary")
    return record


async def changes_against_the_command_line(client, root, cases, env=None):
    """For each (what, arguments, change): the answer before and after the change, and
    the command line's JSON object right after it."""
    seen = []
    for what, arguments, change in cases:
        before = await client.call_tool("view_directory", arguments)
        change()
        time.sleep(SETTLE)  # so that only the times, not the racy rule, can tell
        after = await client.call_tool("view_directory", arguments)
        fresh = cli(root, *switches_of(arguments), "--format", "json", env=env)
        seen.append((what, before, after, tool_json(fresh.stdout)))
    return seen


def assert_fresh(seen):
    for what, before, after, fresh in seen:
        assert not after.is_error, (what, text(after))
        assert comparable(after.structured_content) == comparable(fresh), what
        # the change shows in the answer
        assert comparable(before.structured_content) != comparable(fresh), what
        assert meta(after)["walked"] and meta(after)["why"] != "changed during the walk", what


# Each request and the command line's switches for the same answer: the server's budget
# (4,000 tokens) where none is given but page_size alone, the fitted overview where no
# page is asked for.
FIT = ["--fit", "--max-tokens", "4000"]
PAGES = [
    ({}, FIT),
    ({"depth": 1, "dirs": True}, ["--depth", "1", "--dirs", "--max-tokens", "4000"]),
    ({"page_size": 2, "page": 2}, ["--page-size", "2", "--page", "2"]),
    ({"any_file": True, "exclude": ["src/util"]}, ["--any-file", "--exclude", "src/util", *FIT]),
    ({"all": True, "include": ["**/*.py"]}, ["--all", "--include", "**/*.py", *FIT]),
    ({"ext": ["txt"], "name": ["README.md"], "path": "src"},
     ["--ext", "txt", "--name", "README.md", *FIT]),
    ({"max_chars": 120, "page": 2}, ["--max-chars", "120", "--page", "2"]),
    ({"max_tokens": 40, "collapse": 1}, ["--max-tokens", "40", "--collapse", "1"]),
    ({"explain": True, "depth": 2}, ["--explain", "--depth", "2", "--max-tokens", "4000"]),
    ({"max_chars": 300}, ["--fit", "--max-chars", "300"]),
    ({"source_only": True, "page_size": 50}, ["--source-only", "--page-size", "50"]),
]


def without_summary(text):
    """The listing without its summary line, whose advice is in the face's own words."""
    return text.rstrip("\n").rpartition("\n")[0]


def test_pages_are_the_command_lines(repo):
    async def scenario(client):
        tools = (await client.list_tools()).tools
        return tools, [await client.call_tool("view_directory", args) for args, _ in PAGES]

    tools, results = run(server(repo), scenario)
    assert [t.name for t in tools] == ["view_directory"]
    assert "4000 tokens" in tools[0].description and "page=1, 2" in tools[0].description
    for (arguments, switches), result in zip(PAGES, results):
        root = repo / arguments.get("path", ".")
        text_run, json_run = cli(root, *switches), cli(root, *switches, "--format", "json")
        assert not result.is_error, text(result)
        if "--fit" in switches:  # the tool's own words for the part to open
            assert without_summary(text(result)) == without_summary(text_run.stdout)
            assert comparable(result.structured_content) == comparable(
                json.loads(json_run.stdout)), arguments
        else:
            assert text(result) == for_the_tool(text_run.stdout), arguments
            assert result.structured_content == tool_json(json_run.stdout), arguments
        assert len(result.content) == 1  # no warning: git could be asked


def test_walk_once_page_many_times(repo, tmp_path):
    other = make_repo(tmp_path / "other")

    async def scenario(client):
        calls = [{"page_size": 1, "page": k} for k in (1, 2, 3)]
        calls += [{"depth": 1, "dirs": True}, {"page_size": 2, "refresh": True},
                  {"any_file": True}, {"path": str(other)}, {"page_size": 1, "page": 4}]
        return [await client.call_tool("view_directory", c) for c in calls]

    results = run(server(repo, other), scenario)
    assert [meta(r)["walked"] for r in results] == [True, False, False, False, True, True, True,
                                                    False]
    assert meta(results[4])["why"] == "refresh"
    # README.md and notes.txt, documentation, are listed beside the source files
    assert [r.structured_content["items"][0]["path"] for r in results[:3]] == [
        "Makefile", "notes.txt", "README.md"]


# Each bad call is a tool error in the tool's own words: the argument's name and what it
# expects. JSON types are strict (no "2" for 2, no true for 1) and null means "not given".
BAD_ARGUMENTS = [
    ({"depth": 0}, "depth: must be 1 or more, got 0"),
    ({"page": 2}, "page 2 is past the last page, 1"),  # paged by the server's budget
    ({"fit": True, "page": 2}, "fit shows the whole tree in one answer: not with page"),
    ({"fit": True, "depth": 1, "collapse": 2, "dirs": False},
     "fit shows the whole tree in one answer: not with depth or collapse"),
    ({"max_chars": 0}, "max_chars: must be 1 or more, got 0"),
    ({"page_size": 10, "page": 9}, "page 9 is past the last page, 1"),
    ({"ext": ["tar.gz"]}, "ext: not a file extension: 'tar.gz'"),
    ({"name": ["a/b"]}, "name: not a file name: 'a/b'"),
    ({"include": ["/"]}, "include: empty pattern: '/'"),
    ({"exclude": ["*" * 1001]}, "exclude: pattern longer than 1000 characters (1001)"),
    ({"include": [f"p{i}" for i in range(65)]}, "at most 64 include patterns, got 65"),
    ({"exclude": ["--all"], "page_size": -1}, "page_size: must be 1 or more, got -1"),
    ({"depth": "deep"}, 'depth: expected an integer, got "deep"'),
    ({"depth": "2"}, 'depth: expected an integer, got "2"'),
    ({"depth": True}, "depth: expected an integer, got true"),
    ({"depth": 2.0}, "depth: expected an integer, got 2.0"),
    ({"dirs": "yes"}, 'dirs: expected a boolean (true or false), got "yes"'),
    ({"dirs": 1}, "dirs: expected a boolean (true or false), got 1"),
    ({"ext": "py"}, 'ext: expected an array of strings, got "py"'),
    ({"include": ["*.py", 3]}, 'include: expected an array of strings, got ["*.py", 3]'),
    ({"path": 7}, "path: expected a string, got 7"),
    ({"refresh": "no"}, 'refresh: expected a boolean (true or false), got "no"'),
    ({"format": "json"}, 'unknown argument "format"'),
    ({"tokenizer": "gpt2"}, 'unknown argument "tokenizer"'),
    ({"Depth": 1}, 'unknown argument "Depth"; the arguments are: path, depth, dirs'),
    ({"path": "missing"}, "path 'missing' does not exist"),
    ({"path": "Makefile"}, "path 'Makefile' is not a directory"),
    ({"path": "bad\0name"}, "NUL"),
]


def test_bad_arguments_are_tool_errors(repo):
    async def scenario(client):
        answers = []
        for args, _ in BAD_ARGUMENTS:
            answers.append((await client.call_tool("view_directory", args),
                            await client.call_tool("view_directory", {"depth": 1})))
        return answers

    for (args, message), (bad, good) in zip(BAD_ARGUMENTS, run(server(repo), scenario)):
        assert bad.is_error and message in text(bad), (args, text(bad))
        assert not good.is_error  # the server goes on


def test_the_default_budget(repo):
    """Without a budget of its own an answer gets the server's, and without a page the
    fitted overview; --default-max-tokens 0 gives the whole listing, as the command line."""
    big = {f"pkg{i}/mod{k}.py": "" for i in range(30) for k in range(40)}
    for rel in big:
        (repo / rel).parent.mkdir(parents=True, exist_ok=True)
        (repo / rel).write_text("")
    git(repo, "add", ".")
    time.sleep(SETTLE)
    calls = [{}, {"page": 2}, {"page_size": 1000}, {"max_chars": 2000, "explain": True},
             {"fit": True}]

    async def scenario(client):
        return [await client.call_tool("view_directory", c) for c in calls]

    fitted, paged, sized, chars, asked = run(server(repo), scenario)
    for result in (fitted, chars, asked):
        assert result.structured_content["fit"] is True, text(result)
        assert "Fitted: " in text(result) and "fit=true" in text(result)
    assert text(fitted) == text(asked)
    assert "pkg0" in text(fitted) and "pkg29" in text(fitted)
    assert len(text(chars)) <= 2000
    assert paged.structured_content["page"] == 2 and paged.structured_content["pages"] >= 2
    assert sized.structured_content["pages"] == 2  # the page size alone rules
    whole, page, fit = run(server(repo, args=["--default-max-tokens", "0"]),
                           lambda client: _calls(client, [{}, {"page": 2}, {"fit": True}]))
    assert text(whole) == for_the_tool(cli(repo).stdout)
    assert page.is_error and "page needs page_size, max_chars or max_tokens" in text(page)
    assert fit.is_error and "fit needs max_tokens or max_chars" in text(fit)


async def _calls(client, calls):
    return [await client.call_tool("view_directory", c) for c in calls]


def test_null_is_absent_and_the_schema_is_the_tables(repo):
    nulls = {name: None for name in ("path", "depth", "dirs", "page", "page_size", "max_tokens",
                                     "max_chars", "collapse", "explain", "hidden", "ignored",
                                     "any_file", "all", "ext", "name", "include", "exclude",
                                     "refresh", "fit", "source_only")}

    async def scenario(client):
        tools = (await client.list_tools()).tools
        return (tools[0], await client.call_tool("view_directory", nulls),
                await client.call_tool("view_directory", {}))

    tool, with_nulls, plain = run(server(repo), scenario)
    assert not with_nulls.is_error, text(with_nulls)
    assert text(with_nulls) == text(plain)
    schema = tool.input_schema
    assert schema["additionalProperties"] is False
    assert set(schema["properties"]) == set(nulls)
    assert schema["properties"]["depth"]["anyOf"][0] == {"type": "integer", "minimum": 1}


def test_only_the_roots_are_served(repo, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.py").write_text("")
    other = tmp_path / "other"
    other.mkdir()
    src = repo / "src"
    (src / "out").symlink_to(outside)
    (tmp_path / "link-root").symlink_to(src)
    # the first root is the symlink: relative paths start at its target, src
    escapes = ["..", "../../outside", "util/../../..", str(outside), "out", "/",
               str(src) + "/../../outside", str(tmp_path / "link-root" / "out")]

    async def scenario(client):
        refused = [await client.call_tool("view_directory", {"path": p}) for p in escapes]
        served = [await client.call_tool("view_directory", {"path": p, "any_file": True})
                  for p in (".", "util/..", str(src), "util", str(other))]
        return refused, served

    refused, served = run(server(tmp_path / "link-root", other), scenario)
    for path, result in zip(escapes, refused):
        assert result.is_error, path
        assert f"path {path!r} is outside the served roots" in text(result)
        assert "after resolving '..' and symbolic links" in text(result)
    roots = [r.structured_content["root"] for r in served]
    assert roots == [str(src), str(src), str(src), str(src / "util"), str(other)]
    assert "not inside a git work tree" in served[-1].content[1].text  # the warning block
    # the symlink in the tree is listed as a name, never followed
    assert "secret.py" not in "".join(text(r) for r in served)


def test_a_submodule_a_clone_did_not_initialise_is_served_as_one(tmp_path):
    from trees import clone_with_submodules

    clone = clone_with_submodules(tmp_path, git_env(tmp_path))

    async def scenario(client):
        return await client.call_tool("view_directory", {"page_size": 50})

    result = run(server(clone), scenario)
    assert not result.is_error, text(result)
    assert "- `two` (git submodule, not walked)\n" in text(result)
    assert [item for item in result.structured_content["items"] if item.get("submodule")] == [
        {"path": "vendor/one", "dir": True, "submodule": True},
        {"path": "vendor/two", "dir": True, "submodule": True}]
    assert result.structured_content == tool_json(
        cli(clone, "--page-size", "50", "--format", "json").stdout)


@pytest.mark.parametrize("checks", [[], ["--no-watch"]], ids=["watched", "stat-only"])
def test_each_change_shows_in_the_next_call(repo, checks):
    src = repo / "src"
    changes = [
        ("create a file", lambda: (src / "new.py").write_text(""), "src/new.py", True),
        ("delete a file", lambda: (src / "old.py").unlink(), "src/old.py", False),
        ("rename a file", lambda: (src / "new.py").rename(src / "renamed.py"), "src/renamed.py", True),
        ("a file in an empty directory", lambda: (repo / "empty" / "e.py").write_text(""),
         "empty/e.py", True),
        ("a file deep down", lambda: (src / "util/deep/d.py").write_text(""), "src/util/deep/d.py",
         True),
        ("make a directory", lambda: ((repo / "pkg").mkdir(), (repo / "pkg/m.py").write_text("")),
         "pkg/m.py", True),
        ("rename a directory", lambda: (repo / "pkg").rename(repo / "lib"), "lib/m.py", True),
        ("delete a directory", lambda: shutil.rmtree(repo / "lib"), "lib/m.py", False),
        ("ignore in .gitignore", lambda: (repo / ".gitignore").write_text("build/\nrenamed.py\n"),
         "src/renamed.py", False),
        ("a nested .gitignore", lambda: (src / "util/.gitignore").write_text("d.py\n"),
         "src/util/deep/d.py", False),
        ("info/exclude", lambda: (repo / ".git/info/exclude").write_text("e.py\n"),
         "empty/e.py", False),
        ("git add an ignored file", lambda: git(repo, "add", "-f", "build/gen.py"),
         "build/gen.py", True),
    ]

    async def scenario(client):
        seen = []
        first = await client.call_tool("view_directory", {})
        again = await client.call_tool("view_directory", {})
        seen.append(("nothing", meta(first)["walked"], meta(again)["walked"], None))
        for what, change, _, _ in changes:
            change()
            time.sleep(SETTLE)  # so that only the times, not the racy rule, can tell
            result = await client.call_tool("view_directory", {})
            paths = [i["path"] for i in result.structured_content["items"]]
            seen.append((what, meta(result)["walked"], meta(result).get("why"), paths))
        return seen

    seen = run(server(repo, args=checks), scenario)
    assert seen[0][1:3] == (True, False)
    for (what, walked, why, paths), (_, _, path, present) in zip(seen[1:], changes):
        assert walked and why != "changed during the walk", what
        assert (path in paths) == present, what


def test_chmod_and_git_add_walk_again(repo):
    locked = repo / "src" / "util"

    async def scenario(client):
        results = [await client.call_tool("view_directory", {})]
        locked.chmod(0)
        time.sleep(SETTLE)
        try:
            results.append(await client.call_tool("view_directory", {}))
        finally:
            locked.chmod(0o755)
        time.sleep(SETTLE)
        (repo / "added.py").write_text("")
        git(repo, "add", "added.py")
        results.append(await client.call_tool("view_directory", {}))
        return results

    first, chmodded, added = run(server(repo), scenario)
    assert meta(chmodded)["walked"] and meta(chmodded)["why"] == str(locked)
    if os.geteuid() != 0:
        assert "io.py" not in text(chmodded)
    assert meta(added)["walked"] and "`added.py`" in text(added)


@pytest.mark.parametrize("checks", [[], ["--no-watch"]], ids=["watched", "stat-only"])
def test_what_the_filters_leave_out_and_git_configuration_stay_fresh(repo, checks):
    hidden = repo / ".cache"
    hidden.mkdir()
    (hidden / "gone.py").write_text("")
    (repo / "staged.py").write_text("")
    git(repo, "add", "staged.py")
    for untracked in ("scratch.py", "later.txt"):
        (repo / untracked).write_text("")
    excludes = repo.parent / "excludes"
    excludes.write_text("scratch.py\n")
    time.sleep(SETTLE)
    commit = ("commit", "-q", "-m", "y")
    cases = [
        ("created in a hidden directory", {}, lambda: (hidden / "new.txt").write_text("")),
        ("removed in a hidden directory", {}, lambda: (hidden / "gone.py").unlink()),
        ("a hidden directory deep down", {"depth": 1},
         lambda: (repo / "src" / "util" / ".tox").mkdir()),
        ("git commit, under explain", {"explain": True},
         lambda: git(repo, "-c", "user.name=T", "-c", "user.email=t@example.com", *commit)),
        ("core.excludesFile set in .git/config", {},
         lambda: git(repo, "config", "core.excludesFile", str(excludes))),
        ("the excludes file edited", {"any_file": True},
         lambda: excludes.write_text("scratch.py\nlater.txt\n")),
    ]

    async def scenario(client):
        return await changes_against_the_command_line(client, repo, cases)

    assert_fresh(run(server(repo, args=checks), scenario))


@pytest.mark.parametrize("checks", [[], ["--no-watch"]], ids=["watched", "stat-only"])
def test_a_linked_work_tree_sees_the_common_directory_and_the_global_configuration(
        repo, tmp_path, checks):
    linked = tmp_path / "linked"
    git(repo, "worktree", "add", "-q", str(linked))
    global_config = tmp_path / "gitconfig"  # not there yet
    env = git_env(linked, GIT_CONFIG_GLOBAL=str(global_config))
    for untracked in ("wip.py", "wip2.py", "wip3.txt"):
        (linked / untracked).write_text("")
    excludes = tmp_path / "excludes"
    excludes.write_text("wip2.py\n")
    (tmp_path / "more").write_text("wip3.txt\n")
    time.sleep(SETTLE)
    cases = [
        ("info/exclude of the common directory", {},
         lambda: (repo / ".git" / "info" / "exclude").write_text("wip.py\n")),
        ("a global configuration made", {"any_file": True},
         lambda: global_config.write_text(f"[core]\n\texcludesFile = {tmp_path / 'more'}\n")),
        ("core.excludesFile in the common directory's config", {"any_file": True},
         lambda: (repo / ".git" / "config").write_text(
             (repo / ".git" / "config").read_text() + f"[core]\n\texcludesFile = {excludes}\n")),
    ]

    async def scenario(client):
        return await changes_against_the_command_line(client, linked, cases, env)

    assert (linked / ".git").is_file()
    assert_fresh(run(server(linked, env=env, args=checks), scenario))


def test_a_listed_subdirectory_sees_the_ignore_files_above_it(repo):
    async def scenario(client):
        first = await client.call_tool("view_directory", {"path": "src/util"})
        (repo / ".gitignore").write_text("build/\nnew.py\n")
        time.sleep(SETTLE)
        return first, await client.call_tool("view_directory", {"path": "src/util"})

    (repo / "src/util/new.py").write_text("")
    time.sleep(SETTLE)
    first, second = run(server(repo), scenario)
    assert "`new.py`" in text(first) and "`new.py`" not in text(second)


class RawServer:
    """The server driven with JSON-RPC lines on its stdin and stdout."""

    def __init__(self, root, env=None, args=()):
        self.proc = subprocess.Popen([sys.executable, "-m", MODULE, str(root), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env or git_env(root), text=True)

    def send(self, message):
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", **message}) + "\n")
        self.proc.stdin.flush()

    def receive(self):
        return json.loads(self.proc.stdout.readline())

    def answer_to(self, request_id):
        """The answer to request_id, and the other messages that came before it."""
        others = []
        while True:
            message = self.receive()
            if message.get("id") == request_id:
                return message, others
            others.append(message)

    def timed_call(self, request_id, **arguments):
        """The answer to a tool call, and the seconds it took."""
        start = time.monotonic()
        self.call(request_id, **arguments)
        answer, _ = self.answer_to(request_id)
        assert not answer["result"].get("isError"), answer
        return answer, time.monotonic() - start

    def initialize(self):
        self.send({"id": 1, "method": "initialize", "params": {
            "protocolVersion": "2025-06-18", "capabilities": {},
            "clientInfo": {"name": "raw", "version": "0"}}})
        hello = self.receive()
        self.send({"method": "notifications/initialized"})
        return hello

    def call(self, request_id, **arguments):
        self.send({"id": request_id, "method": "tools/call",
                   "params": {"name": "view_directory", "arguments": arguments}})

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(timeout=30)


def test_raw_json_rpc(repo):
    raw = RawServer(repo)
    send, receive = raw.send, raw.receive
    try:
        hello = raw.initialize()
        send({"id": 2, "method": "tools/list"})
        listed = receive()
        send({"id": 3, "method": "tools/call",
              "params": {"name": "view_directory", "arguments": {"depth": 1}}})
        called = receive()
        send({"id": 4, "method": "tools/call",
              "params": {"name": "view_directory", "arguments": {"path": "/"}}})
        refused = receive()
        send({"id": 5, "method": "no/such"})
        unknown = receive()
    finally:
        assert raw.close() == 0
    assert hello["id"] == 1 and hello["result"]["serverInfo"]["name"] == "view-directory-mcp"
    assert [t["name"] for t in listed["result"]["tools"]] == ["view_directory"]
    assert called["id"] == 3 and not called["result"].get("isError")
    assert called["result"]["content"][0]["text"].startswith(
        "\n`.`:\n- `Makefile`\n- `notes.txt`\n- `README.md`\n\n")
    assert called["result"]["structuredContent"]["depth"] == 1
    assert refused["result"]["isError"] and "outside the served roots" in json.dumps(refused)
    assert unknown["error"]["code"] == -32601


def test_command_line_errors(tmp_path):
    script = Path(sysconfig.get_path("scripts")) / "view-directory-mcp"
    command = [str(script)] if script.is_file() else [sys.executable, "-m", MODULE]
    cases = [([], "the following arguments are required: ROOT"),
             ([str(tmp_path / "missing")], "cannot be resolved"),
             ([str(tmp_path), "--max-entries", "-1"],
              "argument --max-entries: must be 0 or more, got -1"),
             ([str(tmp_path), "--request-timeout", "0"],
              "argument --request-timeout: must be a number of seconds above 0, got '0'"),
             ([str(tmp_path), "--request-timeout", "nan"],
              "argument --request-timeout: must be a number of seconds above 0, got 'nan'")]
    for args, message in cases:
        done = subprocess.run([*command, *args], capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=60)
        assert done.returncode == 2 and message in done.stderr, args
        assert "Traceback" not in done.stderr


@pytest.fixture
def slow_git(tmp_path):
    """A git whose ls-files waits until the test lets it go; each run is logged."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log, release = tmp_path / "git.log", tmp_path / "release"
    log.write_text("")
    script = bin_dir / "git"
    script.write_text(f"""#!/bin/sh
echo "$*" >> '{log}'
case " $* " in *" ls-files "*) while [ ! -e '{release}' ]; do sleep 0.02; done;; esac
exec '{REAL_GIT}' "$@"
""")
    script.chmod(0o755)

    class SlowGit:
        def env(self, root):
            return git_env(root, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")

        def listings(self):
            return log.read_text().count(" ls-files ")

        def release(self):
            release.write_text("")

        def hold(self):
            release.unlink()

        def held(self):
            return not release.exists()

        async def wait_for_listings(self, n):
            for _ in range(1500):
                if self.listings() >= n:
                    return
                await anyio.sleep(0.02)
            raise AssertionError(f"git ls-files ran {self.listings()} times, not {n}")

    return SlowGit()


def test_a_cancel_stops_the_walk_unless_another_request_waits_for_it(repo, slow_git):
    async def scenario(client):
        # alone: the walk stops (git with it), and nothing is kept
        async with anyio.create_task_group() as group:
            group.start_soon(client.call_tool, "view_directory", {"page_size": 2})
            await slow_git.wait_for_listings(1)
            group.cancel_scope.cancel()
        other = await client.call_tool("view_directory", {"ignored": True})  # needs no git
        held = slow_git.held()
        slow_git.release()
        again = await client.call_tool("view_directory", {"page_size": 2, "page": 2})
        # with a second request for the same listing waiting, the walk goes on for it
        slow_git.hold()
        answers = {}

        async def second():
            answers["second"] = await client.call_tool("view_directory",
                                                       {"page_size": 2, "page": 2})

        async with anyio.create_task_group() as outer:
            async with anyio.create_task_group() as group:
                group.start_soon(client.call_tool, "view_directory",
                                 {"page_size": 2, "refresh": True})
                await slow_git.wait_for_listings(3)
                outer.start_soon(second)
                await anyio.sleep(0.5)  # the second request waits for that walk
                group.cancel_scope.cancel()
            await anyio.sleep(0.3)
            slow_git.release()
        return other, held, again, answers["second"]

    other, held, again, second = run(server(repo, env=slow_git.env(repo)), scenario)
    assert held and not other.is_error and "`gen.py`" in text(other)
    assert not again.is_error and meta(again) == {"walked": True, "why": "first request"}
    assert again.structured_content["items"] == [{"path": "README.md", "dir": False},
                                                 {"path": "src/main.py", "dir": False}]
    assert not second.is_error and not meta(second)["walked"]
    assert second.structured_content == again.structured_content
    assert slow_git.listings() == 3


def test_a_request_past_its_time_is_a_tool_error_and_stops_its_walk(repo, slow_git):
    async def scenario(client):
        late = await client.call_tool("view_directory", {})
        slow_git.release()
        return late, await client.call_tool("view_directory", {})

    late, after = run(server(repo, env=slow_git.env(repo), args=["--request-timeout", "0.5"]),
                      scenario)
    assert late.is_error
    assert text(late).endswith("the request ran longer than the server's time limit for a "
                               "request, 0.5 s (--request-timeout), and was stopped")
    assert not after.is_error and meta(after) == {"walked": True, "why": "first request"}
    assert slow_git.listings() == 2


def test_a_cancelled_request_gets_no_answer(repo, slow_git):
    raw = RawServer(repo, env=slow_git.env(repo))
    try:
        raw.initialize()
        raw.call(7, page_size=2)
        anyio.run(slow_git.wait_for_listings, 1)
        raw.send({"method": "notifications/cancelled", "params": {"requestId": 7}})
        raw.call(8, ignored=True)
        answered_while_held = raw.receive(), slow_git.held()
        slow_git.release()
        raw.call(9, page_size=2, page=2)
        after = raw.receive()
    finally:
        assert raw.close() == 0
    assert answered_while_held[0]["id"] == 8 and answered_while_held[1]
    assert after["id"] == 9  # nothing came for 7
    # nobody else waited for the walk 7 started: it stopped, and 9 walks again
    assert after["result"]["_meta"]["view-directory"] == {"walked": True, "why": "first request"}
    assert slow_git.listings() == 2


def test_requests_at_once(repo, tmp_path, slow_git):
    second = make_repo(tmp_path / "second")
    calls = [{"page_size": 1, "page": k} for k in (1, 2, 3)] + [{"path": str(second),
                                                                 "page_size": 50}]

    async def scenario(client):
        results = {}

        async def call(k):
            results[k] = await client.call_tool("view_directory", calls[k])

        async with anyio.create_task_group() as group:
            for k in range(len(calls)):
                group.start_soon(call, k)
            await slow_git.wait_for_listings(2)  # the two walks wait together, the pages queue
            await anyio.sleep(0.2)
            slow_git.release()
        return [results[k] for k in range(len(calls))]

    results = run(server(repo, second, env=slow_git.env(repo)), scenario)
    assert slow_git.listings() == 2  # one walk for the three pages
    assert [meta(r)["walked"] for r in results].count(True) == 2
    for arguments, result in zip(calls, results):
        switches = [f"--{k.replace('_', '-')}={v}" for k, v in arguments.items() if k != "path"]
        expected = cli(Path(arguments.get("path", repo)), *switches, "--format", "json")
        assert result.structured_content == tool_json(expected.stdout), arguments


def test_a_tree_that_vanishes_mid_request(repo, slow_git):
    victim = repo / "src"

    async def scenario(client):
        async with anyio.create_task_group() as group:
            answers = []

            async def call():
                answers.append(await client.call_tool("view_directory", {"path": "src"}))

            group.start_soon(call)
            await slow_git.wait_for_listings(1)
            shutil.rmtree(victim)
            slow_git.release()
        gone = await client.call_tool("view_directory", {"path": "src"})
        victim.mkdir()
        (victim / "back.py").write_text("")
        back = await client.call_tool("view_directory", {"path": "src"})
        return answers[0], gone, back, await client.call_tool("view_directory", {})

    vanished, gone, back, rest = run(server(repo, env=slow_git.env(repo)), scenario)
    assert vanished.is_error and "vanished while it was listed" in text(vanished)
    assert gone.is_error and "does not exist" in text(gone)
    assert not back.is_error and text(back).startswith("\n`.`:\n- `back.py`\n\n")
    assert not rest.is_error and "`back.py`" in text(rest)


@pytest.mark.heavy  # the benchmark script, not the module's own paths
def test_the_benchmark_runs():
    """The figures' script still works; its times are read, never checked, here."""
    done = subprocess.run([sys.executable, "benchmarks/mcp_server.py", "--quick"],
                          cwd=Path(__file__).resolve().parent.parent, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    for row in ("first page", "a later page from the kept listing", "after one file changed",
                "first page with hidden and ext", "(--hidden --ext yml)",
                "freshness check alone, every directory's", "directories watched", "per entry",
                "ping after 200 cancelled walks", "a ping after them",
                "a one-file listing after them", "processor time in the second after",
                "peak RSS", "the bound"):
        assert row in done.stdout, row


def test_links_that_cannot_be_followed_are_listed_broken(repo):
    # a loop named as source code, one onto itself, and one that --any-file lists
    for name, target in (("l1.py", "l2.py"), ("l2.py", "l1.py"), ("loop.py", "loop.py"),
                         ("ab", "x"), ("x", "ab")):
        (repo / name).symlink_to(target)
    time.sleep(SETTLE)
    pages = [({"page_size": 50}, ["--page-size", "50"]),
             ({"any_file": True, "page_size": 3, "page": 2},
              ["--any-file", "--page-size", "3", "--page", "2"])]

    async def scenario(client):
        return [await client.call_tool("view_directory", args) for args, _ in pages]

    results = run(server(repo), scenario)
    for (arguments, switches), result in zip(pages, results):
        assert not result.is_error, text(result)
        assert text(result) == for_the_tool(cli(repo, *switches).stdout)
        assert result.structured_content == tool_json(
            cli(repo, *switches, "--format", "json").stdout)
    assert "- `loop.py -> loop.py` (broken link: Too many levels of symbolic links)\n" in text(
        results[0])
    assert {"path": "l1.py", "dir": False, "link": "l2.py", "broken": True,
            "broken_reason": "Too many levels of symbolic links"} in results[0].structured_content[
                "items"]


def make_big_repo(root, files, sources_every=3):
    """files files, 200 a directory, one in `sources_every` a source file, committed;
    and a directory "solo" holding one."""
    for k in range(files):
        directory = root / f"pkg{k // 2000}" / f"sub{k // 200}"
        if k % 200 == 0:
            directory.mkdir(parents=True)
        (directory / (f"m{k}.py" if k % sources_every == 0 else f"d{k}.txt")).write_text("")
    (root / "solo").mkdir()
    (root / "solo" / "one.py").write_text("")
    git(root, "init", "-q")
    git(root, "add", ".")
    git(root, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "x")
    time.sleep(SETTLE)
    return root


@pytest.mark.heavy
@pytest.mark.skipif(not Path("/proc/self/stat").exists(), reason="needs /proc")
def test_cancelled_walks_leave_the_server_free(tmp_path):
    root = make_big_repo(tmp_path / "big", 20_000)
    raw = RawServer(root)
    try:
        raw.initialize()
        for k in range(200):
            # the same listing walked again, and listings of distinct filter sets
            raw.call(100 + k, **({"refresh": True} if k % 2 else {"ext": [f"x{k}"]}))
            raw.send({"method": "notifications/cancelled", "params": {"requestId": 100 + k}})
        raw.send({"id": 1, "method": "ping"})
        _, before = raw.answer_to(1)  # the server has read the cancels
        start = time.monotonic()
        raw.send({"id": 2, "method": "ping"})
        pong, _ = raw.answer_to(2)
        ping = time.monotonic() - start
        solo, listing = raw.timed_call(3, path="solo")
        busy = cpu_seconds(raw.proc.pid)
        time.sleep(1)
        busy = cpu_seconds(raw.proc.pid) - busy
    finally:
        assert raw.close() == 0
    assert pong["result"] == {} and ping < 5  # benchmarks/mcp_server.py: within 0.1 s
    assert solo["result"]["structuredContent"]["items"] == [{"path": "one.py", "dir": False}]
    assert listing < 5  # the benchmark: within 1 s
    assert busy < 0.5  # no walk went on
    assert not before  # a cancelled request gets no answer


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_bytes(pid, field="VmHWM"):
    """The peak (VmHWM) or present (VmRSS) resident size of a process."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field} in /proc/{pid}/status")


@pytest.mark.heavy
@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc")
@pytest.mark.skipif(bool(os.environ.get("PYTHONMALLOC") or os.environ.get("ASAN_OPTIONS"))
                    or hasattr(sys, "gettotalrefcount"),
                    reason="the resident size is the release interpreter's own allocator's")
def test_the_cap_bounds_the_servers_memory(tmp_path):
    from chat.ask_codebase.tools.kept_listings import BYTES_PER_ENTRY

    entries, cap = 60_000, 200_000
    root = make_big_repo(tmp_path / "big", entries)
    raw = RawServer(root, args=["--max-entries", str(cap)])
    try:
        raw.initialize()
        raw.timed_call(1, path="solo")
        raw.timed_call(2)
        # a filter set's listing: the same walk, another table of the one pass
        raw.timed_call(3, ext=["x"], include=["**/m*"])
        # the allowance: the server (the interpreter, the SDK) and the making of a
        # listing of the tree, which counts only once it is made
        allowance = rss_bytes(raw.proc.pid)
        for k in range(200):  # tiny budgets: one entry a page, each budget its own cut
            answer, _ = raw.timed_call(10 + k, max_chars=1 + k, page=1 + 97 * k % 1000)
            assert answer["result"]["structuredContent"]["shown"] == 1
        for k in range(20):  # filter sets: each walks every entry and lists a few
            raw.timed_call(300 + k, ext=[f"x{k}"], include=[f"**/m{k}*"])
        peak = rss_bytes(raw.proc.pid)
    finally:
        assert raw.close() == 0
    bound = allowance + BYTES_PER_ENTRY * cap
    assert peak <= bound, (peak / 2**20, bound / 2**20, allowance / 2**20)
