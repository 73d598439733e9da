"""The option table: the parser, the tool's schema and checks, the specs, the key of a kept
listing and the default-filter test all come from its rows."""

import pytest

from chat.ask_codebase.tools import git_listing
from chat.ask_codebase.tools.listing import options as o
from chat.ask_codebase.tools.listing.engine import parse_options
from chat.ask_codebase.tools.listing.filters import default_filter_applies
from chat.ask_codebase.tools.listing.request import FilterSpec, PageSpec, Request, make_spec_class
from chat.ask_codebase.tools.listing.server import request_of


def parser(table):
    return o.build_parser("prog", "", "", raise_errors=True, table=table)


@pytest.mark.parametrize("group", [o.SELECT, o.SHOW])
def test_a_new_row_shows_up_everywhere(group):
    row = o.Option("frob", "--frob", o.INT, group, "frobs N times", metavar="N", minimum=2,
                   tool=o.ToolArg("frob", "frob this many times"))
    table = (*o.OPTIONS, row)
    assert parser(table).parse_args(["--frob", "3"]).frob == 3
    with pytest.raises(o.UsageError, match="argument --frob: must be 2 or more, got 1"):
        parser(table).parse_args(["--frob", "1"])
    assert "--frob N" in parser(table).format_help()
    assert "--frob" in o.takes_value(table)

    schema = o.input_schema(table)["properties"]["frob"]
    assert schema["anyOf"][0] == {"type": "integer", "minimum": 2}
    assert schema["description"] == "frob this many times"
    assert o.tool_values({"frob": 3}, table) == {"frob": 3}
    with pytest.raises(o.ArgumentError, match='frob: expected an integer, got "3"'):
        o.tool_values({"frob": "3"}, table)
    with pytest.raises(o.ArgumentError, match="frob: must be 2 or more, got 1"):
        o.tool_values({"frob": 1}, table)

    spec = make_spec_class("Spec", (o.WHERE, group), table)
    assert spec().frob is None and spec(frob=4).frob == 4
    selects = group == o.SELECT
    # only a switch of what to list keys a kept listing and leaves the default filters
    assert (o.filter_key(spec(frob=4), table) != o.filter_key(spec(), table)) == selects
    assert o.at_defaults(spec(frob=4), table) == (not selects)
    assert o.at_defaults(spec(), table)
    # the rows the server does without stay out of the tool
    assert "frob" not in o.input_schema()["properties"]


def test_the_tool_offers_what_the_table_says():
    names = list(o.input_schema()["properties"])
    assert names[0] == "path" and names[-1] == "refresh"
    assert "tokenizer" not in names and "format" not in names
    assert set(names) == {row.tool.name for row in o.OPTIONS if row.tool is not None}
    # every argument of a switch is that switch's dest, so a request reads it by name
    assert all(row.tool.name == row.dest for row in o.OPTIONS if row.tool)


def test_git_listing_knows_the_switches_that_take_a_value():
    assert git_listing._TAKES_VALUE == o.takes_value()
    assert {"--depth", "--ext", "--format", "--tokenizer"} <= git_listing._TAKES_VALUE
    assert not {"--dirs", "--all", "--max-entries"} & git_listing._TAKES_VALUE
    assert git_listing.root_of(["--depth", "2", "--ext", "c", "repo", "--dirs"]) == "repo"
    assert {"--ignored", "--all", "--version", "--source-names"} <= git_listing._NO_GIT


# the same request through the command line's switches and through the tool's arguments
SAME_REQUEST = [
    ([], {}),
    (["--depth", "2", "--dirs", "--page-size", "3", "--page", "2"],
     {"depth": 2, "dirs": True, "page_size": 3, "page": 2}),
    (["--all", "--collapse", "1"], {"all": True, "collapse": 1}),
    (["--hidden", "--ignored", "--any-file"], {"hidden": True, "ignored": True, "any_file": True}),
    (["--ext", "YML", "--ext", ".c", "--name", "Kconfig"],
     {"ext": ["c", "yml"], "name": ["Kconfig"]}),
    (["--include", "src/**/*.py", "--exclude", "./docs/", "--max-tokens", "40", "--explain"],
     {"include": ["src/**/*.py"], "exclude": ["docs"], "max_tokens": 40, "explain": True}),
]


@pytest.mark.parametrize("argv, arguments", SAME_REQUEST)
def test_both_faces_make_the_same_request(tmp_path, argv, arguments):
    cli = Request.of(parse_options([str(tmp_path), *argv], raise_errors=True))
    tool = request_of(tmp_path, o.tool_values(arguments))
    assert o.filter_key(cli.filters) == o.filter_key(tool.filters)
    assert cli.filters.root == tool.filters.root
    assert cli.page == tool.page
    assert o.at_defaults(cli.filters) == (o.filter_key(cli.filters) == o.filter_key(FilterSpec()))


def test_filter_key_and_the_default_filters():
    key = o.filter_key
    assert key(FilterSpec(ext=(".c", ".h"))) == key(FilterSpec(ext=(".h", ".c", ".c")))
    assert key(FilterSpec(ext=(".c",))) != key(FilterSpec(name=(".c",)))
    assert key(FilterSpec(root="a")) == key(FilterSpec(root="b"))  # the root keys apart
    # (the package's own tests may have been swapped by a test before: then it never applies)
    assert default_filter_applies(FilterSpec(root="anywhere")) == default_filter_applies(
        FilterSpec())
    assert o.at_defaults(FilterSpec(root="anywhere"))
    for changed in ({"hidden": True}, {"ext": (".c",)}, {"exclude": (o._pattern("x"),)}):
        spec = FilterSpec(**changed)
        assert not default_filter_applies(spec) and key(spec) != key(FilterSpec())


def test_the_specs_are_frozen_and_spell_out_all(tmp_path):
    filters, page = Request.of(parse_options([str(tmp_path), "--all", "--page-size", "2"]))
    assert (filters.hidden, filters.ignored, filters.any_file) == (True, True, True)
    assert not hasattr(filters, "all") and not hasattr(page, "all")
    assert page == PageSpec(page_size=2)
    with pytest.raises(AttributeError, match="frozen"):
        page.page = 3


@pytest.mark.parametrize("argv, message", [
    (["--page", "2"], "--page needs --page-size, --max-chars or --max-tokens"),
    (["--tokenizer", "gpt2"], "--tokenizer needs --max-tokens"),
    (["--depth", "x"], "argument --depth: invalid integer: 'x'"),
    (["--ext", "tar.gz"], "argument --ext: not a file extension: 'tar.gz'"),
    (["--format", "xml"], "argument --format: invalid choice: 'xml'"),
])
def test_command_line_errors_are_spelt_as_switches(tmp_path, argv, message):
    with pytest.raises(o.UsageError) as caught:
        parse_options([str(tmp_path), *argv], raise_errors=True)
    assert message in caught.value.message


def test_server_switches():
    parse = o.server_parser("view-directory-mcp", "").parse_args
    args = parse(["a", "b", "--max-entries", "7", "--no-watch"])
    assert (args.roots, args.max_entries, args.no_watch) == (["a", "b"], 7, True)
    assert parse(["a"]).max_entries == o.DEFAULT_MAX_ENTRIES


def test_each_face_spells_its_advice(tmp_path):
    pytest.importorskip("mcp")
    from chat.ask_codebase.tools.listing.kept import KeptListings, Roots
    from chat.ask_codebase.tools.listing.server import serve

    for name in ("a.py", "b.py", "notes.txt", "d/e/f.py"):
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("")
    arguments = {"ignored": True, "page_size": 1, "depth": 1, "explain": True, "collapse": 1,
                 "source_only": True}
    tool = serve(Roots([str(tmp_path)]), KeptListings(), arguments).content[0].text
    cli = parse_options([str(tmp_path), "--ignored", "--page-size", "1", "--depth", "1",
                         "--explain", "--collapse", "1", "--source-only"], raise_errors=True)
    from chat.ask_codebase.tools.listing.engine import make_listing

    text = make_listing(cli).page(cli).text
    for cli_words, tool_words in [("Next: --page 2.", "Next: page=2."),
                                  ("than --depth 1 (--depth 2 shows",
                                   "than depth=1 (depth=2 shows"),
                                  ("(--any-file)", "(any_file=true)"),
                                  ("(--ext txt)", '(ext=["txt"])'),
                                  ("; --explain shows all groups.", "; explain=true shows all")]:
        assert cli_words in text and tool_words in tool, (cli_words, tool_words)
    assert "--" not in tool
    assert o.advice("include", "src/**", "cli") == "--include src/**"
    assert o.advice("include", "src/**", "tool") == 'include=["src/**"]'


def test_the_old_module_names_are_the_moved_modules():
    import importlib

    for old, new in [("listing_walk", "walk"), ("listing_filters", "filters"),
                     ("listing_pages", "pages"), ("kept_listings", "kept"),
                     ("directory_watch", "watch")]:
        moved = importlib.import_module(f"chat.ask_codebase.tools.listing.{new}")
        assert importlib.import_module(f"chat.ask_codebase.tools.{old}") is moved
        assert moved.__spec__.name == moved.__name__ == f"chat.ask_codebase.tools.listing.{new}"
    from chat.ask_codebase.tools import listing_pages
    from chat.ask_codebase.tools.listing import pages

    assert listing_pages.escape_name is pages.escape_name
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("chat.ask_codebase.tools.listing_nothing")
