"""The one table of the listing's switches, and what is made from it.

Each switch of view-directory (and of view-directory-mcp) is one row of OPTIONS:
its name, the kind and range of its value, its default, its help text, its
group (SELECT: it decides which entries a walk lists; SHOW: it only pages
them) and the tool argument that stands for it in the MCP server, if any.
Tool arguments without a switch (`path`, `refresh`) are rows of the group
TOOL, the server's own switches rows of SERVER. From the rows come:

- the command line's parser (`build_parser`) and the server's (`server_parser`);
- `git_listing`'s set of the switches that take a value (`takes_value`);
- the tool's input schema (`input_schema`) and the check of its arguments
  (`tool_values`: JSON types strict, null meaning absent, the command line's ranges);
- the typed requests (`FilterSpec`, `PageSpec` in .request), the key of a kept
  listing (`filter_key`) and the test for "the default filters" (`at_defaults`).

A new switch is one row here plus the code that reads its value from the typed request.

This module is imported before git is started (git_listing): it imports os
only; argparse and the pattern compiler are imported when used.
"""

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple

# the groups
SELECT = "select"  # decides which entries a walk lists: part of a kept listing's key
SHOW = "show"  # pages the entries of a walk: a new page of a kept listing
WHERE = "where"  # the command line's ROOT
TOOL = "tool"  # a tool argument of the server with no switch
SERVER = "server"  # a switch of view-directory-mcp itself
COMMAND = "command"  # a switch that prints something and exits (--version)

# the kinds of value
FLAG = "flag"  # a switch without a value; a JSON boolean
INT = "int"  # a whole number in a range; a JSON integer
TEXT = "text"  # a string
CHOICE = "choice"  # one of a few strings
LIST = "list"  # a repeatable switch; a JSON array of strings

_JSON_TYPES = {FLAG: "boolean", INT: "integer", TEXT: "string", CHOICE: "string", LIST: "array"}
_EXPECTED = {FLAG: "a boolean (true or false)", INT: "an integer", TEXT: "a string",
             CHOICE: "a string", LIST: "an array of strings"}

DEFAULT_MAX_ENTRIES = 500_000  # the cap on the entries all of a server's kept listings hold
DEFAULT_REQUEST_TIMEOUT = 120.0  # seconds a server's request may run
DEFAULT_MAX_TOKENS = 4_000  # the server's budget of an answer that asks for none

#: the switches of a page of the listing, which --fit's one answer does not take
PAGED = ("page", "page_size", "depth", "dirs", "collapse")


class ToolArg:
    """The tool argument that stands for a switch in the MCP server."""

    __slots__ = ("name", "description")

    def __init__(self, name: str, description: str) -> None:
        self.name = name
        self.description = description


class Option:
    """One row of the table.

    dest: the attribute of the parsed options and of the specs; switch: "--depth"
    (None for a tool argument with no switch, or ROOT); convert: the checked value of
    one text (a list's item, say), raising ValueError with the message; minimum: the
    least integer taken; implies: the flags a flag stands for (--all); tool: its MCP
    argument, or None where the server offers none.
    """

    __slots__ = ("dest", "switch", "kind", "group", "help", "default", "metavar", "minimum",
                 "choices", "convert", "implies", "tool", "action")

    def __init__(self, dest: str, switch: "Optional[str]", kind: str, group: str, help: str, *,
                 default: object = None, metavar: "Optional[str]" = None,
                 minimum: "Optional[int]" = None, choices: "Tuple[str, ...]" = (),
                 convert: "Optional[Callable[[str], object]]" = None,
                 implies: "Tuple[str, ...]" = (), tool: "Optional[ToolArg]" = None,
                 action: object = None) -> None:
        self.dest, self.switch, self.kind, self.group, self.help = dest, switch, kind, group, help
        self.default = () if kind == LIST and default is None else (
            False if kind == FLAG and default is None else default)
        self.metavar, self.minimum, self.choices, self.convert = metavar, minimum, choices, convert
        self.implies, self.tool, self.action = implies, tool, action

    @property
    def takes_value(self) -> bool:
        return self.kind not in (FLAG,) and self.action is None

    @property
    def json_type(self) -> str:
        return _JSON_TYPES[self.kind]

    def spelt(self, face: str) -> str:
        """How a message of the command line ("cli") or of the tool ("tool") names it."""
        if face == "tool" and self.tool is not None:
            return self.tool.name
        return self.switch or self.metavar or self.dest

    def __repr__(self) -> str:
        return f"Option({self.switch or self.dest!r}, {self.kind}, {self.group})"


# ---------------------------------------------------------------------------
# Checks of one value, shared by the command line (a text) and the tool (a JSON value)


def _in_range(value: int, minimum: "Optional[int]") -> int:
    if minimum is not None and value < minimum:
        raise ValueError(f"must be {minimum} or more, got {value}")
    return value


def _pattern(text: str) -> object:
    from chat.ask_codebase.tools.listing.patterns import Glob

    return Glob(text)  # ValueError for one that names nothing, or is too long


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 < value < float("inf"):
        raise ValueError(f"must be a number of seconds above 0, got {text!r}")
    return value


def _extension(text: str) -> str:
    from chat.ask_codebase.tools.listing.filters import normalise_extension

    return normalise_extension(text)


def _file_name(text: str) -> str:
    if not text or "/" in text or os.sep in text or text in (".", ".."):
        raise ValueError(f"not a file name: {text!r}")
    return text


def _value_of_text(row: Option, text: str) -> object:
    """The value of a switch's text on the command line; ValueError says what is wrong."""
    if row.kind == INT:
        try:
            value = int(text)
        except ValueError:
            raise ValueError(f"invalid integer: {text!r}") from None
        return _in_range(value, row.minimum)
    return row.convert(text) if row.convert is not None else text


# ---------------------------------------------------------------------------
# The rows


def _sources_action():  # the actions print and exit: made only for a parser
    import argparse

    class SourceNames(argparse.Action):
        def __call__(self, parser, namespace, values, option_string=None):
            from chat.ask_codebase.tools.listing.filters import (DOC_EXTENSIONS, DOC_NAMES,
                                                                 DOC_PREFIXES)
            from chat.util.misc import BUILD_FILE_NAMES, SOURCE_CODE_EXTENSIONS

            import sys

            parser._print_message(
                "source-code extensions (any case): " + " ".join(sorted(SOURCE_CODE_EXTENSIONS))
                + "\nbuild-file names (exact): " + " ".join(sorted(BUILD_FILE_NAMES))
                + "\ndocumentation and configuration, listed too unless --source-only:"
                + "\n  names starting with: " + " ".join(DOC_PREFIXES)
                + "\n  extensions (any case): " + " ".join(sorted(DOC_EXTENSIONS))
                + "\n  names (exact): " + " ".join(sorted(DOC_NAMES)) + "\n",
                sys.stdout)
            parser.exit()

    return SourceNames


def _version_action():
    import argparse

    class Version(argparse.Action):
        # importlib.metadata is looked up only when asked: it costs a run tens of milliseconds
        def __call__(self, parser, namespace, values, option_string=None):
            import importlib.metadata

            try:
                version = importlib.metadata.version("chat-directory-viewer")
            except importlib.metadata.PackageNotFoundError:
                version = "(version unknown: not installed)"
            import sys

            parser._print_message(f"{parser.prog} {version}\n", sys.stdout)
            parser.exit()

    return Version


OPTIONS: "Tuple[Option, ...]" = (
    Option("root", None, TEXT, WHERE, "directory to list (default: the current directory)",
           default=".", metavar="ROOT"),
    # what to show
    Option("depth", "--depth", INT, SHOW,
           "list entries at most N levels below ROOT (1: only ROOT's own entries; default: no "
           "limit)", metavar="N", minimum=1,
           tool=ToolArg("depth", "list entries at most this many levels below the directory "
                        "(1: its own entries)")),
    Option("dirs", "--dirs", FLAG, SHOW,
           "with --depth: give each directory at the limit that holds listed entries below it "
           "its header and a line '- (K entries below)'; such a directory counts as one entry "
           "of the page (without --depth every directory with listed entries has its header "
           "already)",
           tool=ToolArg("dirs", "with depth: summarise each directory at the limit as one line "
                        "'(K entries below)'")),
    Option("page_size", "--page-size", INT, SHOW, "entries per page (default: all on one page)",
           metavar="N", minimum=1, tool=ToolArg("page_size", "entries per page")),
    Option("page", "--page", INT, SHOW,
           "page to show, counted from 1 (default: 1); needs --page-size, --max-chars or "
           "--max-tokens", metavar="N", minimum=1,
           tool=ToolArg("page", "page to show, counted from 1")),
    Option("max_chars", "--max-chars", INT, SHOW,
           "a page is the longest run of entries whose text, summary line included, fits N "
           "characters (at least one entry a page)", metavar="N", minimum=1,
           tool=ToolArg("max_chars", "a page's text, summary line included, fits this many "
                        "characters")),
    Option("max_tokens", "--max-tokens", INT, SHOW,
           "the same in tokens: estimated to stay within the count of GPT-2's, RoBERTa's, "
           "SmolLM2's and BERT's tokenizers (T5's within a tenth) on listings of source "
           "trees, a page often a fifth short of the budget; or counted exactly with "
           "--tokenizer", metavar="N", minimum=1,
           tool=ToolArg("max_tokens", "a page's text, summary line included, fits this many "
                        "tokens (estimated to stay within what the tokenizers of GPT-2, "
                        "RoBERTa, SmolLM2 and BERT count, T5's within a tenth)")),
    # not offered by the server: a request could make it load a tokenizer
    Option("tokenizer", "--tokenizer", TEXT, SHOW,
           "count tokens with this Hugging Face tokenizer (a name such as "
           "openai-community/gpt2, or a tokenizer.json file); needs the tokenizers library, "
           "0.15 or later (the tokens extra)", metavar="NAME"),
    Option("collapse", "--collapse", INT, SHOW,
           "a directory with more than N entries on the page shows its first N and a line "
           "'- ... (K more in this directory)'", metavar="N", minimum=1,
           tool=ToolArg("collapse", "a directory with more entries than this on the page shows "
                        "its first ones and a count")),
    Option("fit", "--fit", FLAG, SHOW,
           "show the whole tree in one answer within the budget (--max-tokens or "
           "--max-chars): ROOT's own level, then directories opened level by level where "
           "they fit, the others closed as '- (K entries below)', and each opened "
           "directory's first C files, C the most that fit; not with --page, --page-size, "
           "--depth, --dirs or --collapse",
           tool=ToolArg("fit", "show the whole tree in one answer within the budget: "
                        "directories opened level by level where they fit, the others one "
                        "line '(K entries below)', each opened one's first files and how "
                        "many more; not with depth, dirs, page, page_size or collapse")),
    Option("explain", "--explain", FLAG, SHOW,
           "add the table of what each filter left out, each group with the switch that brings "
           "it in",
           tool=ToolArg("explain", "add the table of what each filter left out, each group "
                        "with the argument that brings it in")),
    # the server answers in text, with the JSON object as the structured content
    Option("format", "--format", CHOICE, SHOW,
           "text (default): the listing and a summary line; json: one object with root, page, "
           "pages, depth, total, shown, next_page, deepest, left_out and items (each with its "
           "path relative to ROOT and \"dir\"; with --dirs \"below\" too)",
           default="text", choices=("text", "json")),
    # what to list
    Option("hidden", "--hidden", FLAG, SELECT,
           "list hidden entries too (a part of the path starts with \".\")",
           tool=ToolArg("hidden", "list hidden entries too")),
    Option("ignored", "--ignored", FLAG, SELECT,
           "list what git ignores or does not see too (git is not run)",
           tool=ToolArg("ignored", "list what git ignores too")),
    Option("any_file", "--any-file", FLAG, SELECT,
           "do not require a source-code name; directories become entries",
           tool=ToolArg("any_file", "list every name, not only source code; directories "
                        "become entries")),
    Option("all", "--all", FLAG, SELECT, "the same as --hidden --ignored --any-file",
           implies=("hidden", "ignored", "any_file"),
           tool=ToolArg("all", "hidden, ignored and any_file together")),
    Option("source_only", "--source-only", FLAG, SELECT,
           "list source code only, as mk_repo_file_criteria does: no documentation or "
           "configuration names (README*, LICENSE*, .md, .yml, .toml, .json, ...; "
           "--source-names prints them)",
           tool=ToolArg("source_only", "list source code only: no documentation or "
                        "configuration files (README, .md, .yml, .toml, .json, ...)")),
    Option("ext", "--ext", LIST, SELECT,
           "count names with this extension as source code too (yml or .yml, any case); "
           "repeatable", metavar="EXT", convert=_extension,
           tool=ToolArg("ext", "extensions that count as source code too (yml)")),
    Option("name", "--name", LIST, SELECT,
           "count files with exactly this name as source code too (Kconfig); repeatable",
           metavar="NAME", convert=_file_name,
           tool=ToolArg("name", "file names that count as source code too (Kconfig)")),
    Option("include", "--include", LIST, SELECT,
           "list only entries that match GLOB (see patterns below); repeatable", metavar="GLOB",
           convert=_pattern,
           tool=ToolArg("include", "list only entries matching one of these globs "
                        "(src/**/*.py)")),
    Option("exclude", "--exclude", LIST, SELECT,
           "never list entries that match GLOB; repeatable, wins over --include", metavar="GLOB",
           convert=_pattern, tool=ToolArg("exclude", "never list entries matching these globs")),
    Option("source_names", "--source-names", FLAG, COMMAND,
           "print the source-code extensions and build-file names, and the documentation "
           "and configuration names listed beside them, and exit",
           action=_sources_action),
    Option("version", "--version", FLAG, COMMAND, "show the program's version and exit",
           action=_version_action),
    # the tool's arguments with no switch
    Option("path", None, TEXT, TOOL, "", default=".",
           tool=ToolArg("path", "directory to list: relative to the first served root, or "
                        "absolute inside a served root")),
    Option("refresh", None, FLAG, TOOL, "",
           tool=ToolArg("refresh", "walk the tree again even if nothing changed")),
    # view-directory-mcp's own switches
    Option("roots", None, LIST, SERVER,
           "a directory the server may show (its target, if it is a symlink); relative paths "
           "in requests are taken against the first", metavar="ROOT"),
    Option("max_entries", "--max-entries", INT, SERVER,
           "keep listings holding at most N entries in all, dropping the least recently used "
           f"(default: {DEFAULT_MAX_ENTRIES:,})", default=DEFAULT_MAX_ENTRIES, metavar="N",
           minimum=0),
    Option("default_max_tokens", "--default-max-tokens", INT, SERVER,
           "the budget of an answer that asks for none (max_tokens, max_chars, or page_size "
           f"alone): a request for no page gets the fitted overview (default: "
           f"{DEFAULT_MAX_TOKENS:,}; 0: no budget, the whole listing)",
           default=DEFAULT_MAX_TOKENS, metavar="N", minimum=0),
    Option("no_watch", "--no-watch", FLAG, SERVER,
           "read the times of every directory of a kept listing at each request instead of "
           "watching the directories with inotify"),
    Option("request_timeout", "--request-timeout", TEXT, SERVER,
           "end a request that runs longer with a tool error, stopping its walk unless "
           f"another request waits for it (default: {DEFAULT_REQUEST_TIMEOUT:g})",
           default=DEFAULT_REQUEST_TIMEOUT, metavar="SECONDS", convert=_seconds),
)


def rows(group: str, table: "Sequence[Option]" = OPTIONS) -> "List[Option]":
    return [row for row in table if row.group == group]


def row_of(dest: str, table: "Sequence[Option]" = OPTIONS) -> Option:
    for row in table:
        if row.dest == dest:
            return row
    raise KeyError(dest)


# ---------------------------------------------------------------------------
# Advice: how a face tells its reader which switch or argument to give


CLI, TOOL_FACE = "cli", "tool"  # the command line's words, the MCP tool's


def advice(dest: str, value: object = True, face: str = CLI,
           table: "Sequence[Option]" = OPTIONS) -> str:
    """The switch or tool argument `dest` with `value`, as the face's reader would give
    it: "--page 2", "--hidden", "--ext yml" on the command line; "page=2", "hidden=true",
    'ext=["yml"]' to the tool."""
    row = row_of(dest, table)
    if face == TOOL_FACE and row.tool is not None:
        name = row.tool.name
        if row.kind == FLAG:
            return f"{name}=true"
        if row.kind == LIST:
            return f"{name}=[{_shown_json(value)}]"
        return f"{name}={_shown_json(value) if row.kind in (TEXT, CHOICE) else value}"
    return row.switch if row.kind == FLAG else f"{row.switch} {value}"


# ---------------------------------------------------------------------------
# What git_listing needs before anything else is imported


def takes_value(table: "Sequence[Option]" = OPTIONS) -> "frozenset":
    """The command line's switches that take a value."""
    return frozenset(row.switch for row in table
                     if row.switch and row.takes_value and row.group not in (SERVER, TOOL))


# ---------------------------------------------------------------------------
# The parsers


class UsageError(Exception):
    """Bad arguments, from a parser made with raise_errors=True: str() is the message."""

    def __init__(self, message: str, usage: str = "") -> None:
        super().__init__(message)
        self.message = message
        self.usage = usage


def _add(parser_or_group, row: Option) -> None:
    import argparse

    def typed(text: str) -> object:
        try:
            return _value_of_text(row, text)
        except ValueError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None

    typed.__name__ = row.dest  # argparse names the type in its "invalid ... value" message
    if row.switch is None:  # a positional
        if row.kind == LIST:
            parser_or_group.add_argument(row.dest, nargs="+", metavar=row.metavar, help=row.help)
        else:
            parser_or_group.add_argument(row.dest, nargs="?", default=row.default,
                                         metavar=row.metavar, help=row.help)
    elif row.action is not None:
        parser_or_group.add_argument(row.switch, action=row.action(), nargs=0, help=row.help)
    elif row.kind == FLAG:
        parser_or_group.add_argument(row.switch, action="store_true", help=row.help)
    elif row.kind == CHOICE:
        parser_or_group.add_argument(row.switch, choices=row.choices, default=row.default,
                                     help=row.help)
    elif row.kind == LIST:
        parser_or_group.add_argument(row.switch, type=typed, action="append", default=[],
                                     metavar=row.metavar, help=row.help)
    else:
        parser_or_group.add_argument(row.switch, type=typed if row.kind == INT or row.convert
                                     else None, default=row.default, metavar=row.metavar,
                                     help=row.help)


def _parser_class():
    import argparse

    class Parser(argparse.ArgumentParser):
        def __init__(self, *args, raise_errors: bool = False, **kwargs) -> None:
            self._built = False
            super().__init__(*args, **kwargs)
            self._raise_errors = raise_errors

        def _get_formatter(self) -> argparse.HelpFormatter:
            if not self._built:
                # add_argument only checks that an argument can be formatted: any width
                # does, and asking the terminal's for each one costs the command line
                return self.formatter_class(prog=self.prog, width=78)
            return super()._get_formatter()

        def _print_message(self, message: str, file=None) -> None:
            # the command line's --help, --version, --source-names: written as a page is
            import sys

            if self._raise_errors or not message:
                return super()._print_message(message, file)
            from chat.ask_codebase.tools.listing import output

            if file is None and sys.stderr is None:
                return  # nowhere to write (argparse hands None for a closed stream)
            if file is None or file is sys.stdout:
                failed = output.write_stdout(message)
                if failed is not None:
                    raise output.OutputFailed(failed)
            else:
                output.say(message)

        def error(self, message: str):  # type: ignore[override]
            if self._raise_errors:
                raise UsageError(message, self.format_usage())
            super().error(message)

    return Parser


def build_parser(prog: str, description: str, epilog: str, *, raise_errors: bool = False,
                 table: "Sequence[Option]" = OPTIONS):
    """The command line's parser: ROOT, then the switches of what to show and of what to
    list, each group in the table's order, then the commands (--source-names, --version).
    With raise_errors, bad arguments raise UsageError instead of exiting 2."""
    import argparse

    parser = _parser_class()(raise_errors=raise_errors, prog=prog, description=description,
                             epilog=epilog, formatter_class=argparse.RawDescriptionHelpFormatter)
    for row in rows(WHERE, table):
        _add(parser, row)
    for group, title in ((SHOW, "what to show"), (SELECT, "what to list")):
        section = parser.add_argument_group(title)
        for row in rows(group, table):
            _add(section, row)
    for row in rows(COMMAND, table):
        _add(parser, row)
    parser._built = True
    return parser


def server_parser(prog: str, description: str, table: "Sequence[Option]" = OPTIONS):
    """view-directory-mcp's parser, from the rows of SERVER."""
    parser = _parser_class()(prog=prog, description=description)
    for row in rows(SERVER, table):
        _add(parser, row)
    parser._built = True
    return parser


def check_together(values: "Dict[str, object]", face: str,
                   table: "Sequence[Option]" = OPTIONS,
                   budget_default: bool = False) -> "Optional[str]":
    """What is wrong with a set of values as a whole (a --page without a page size, say),
    in the words of the face ("cli" or "tool"); None when nothing is. budget_default:
    an answer without a budget gets one (the server's)."""
    def spelt(dest: str) -> str:
        return row_of(dest, table).spelt(face)

    if values.get("fit"):
        paged = [dest for dest in PAGED if values.get(dest) not in (None, False)]
        if paged:
            return (f"{spelt('fit')} shows the whole tree in one answer: not with "
                    + " or ".join(spelt(dest) for dest in paged))
        if not budget_default and all(values.get(d) is None for d in ("max_chars",
                                                                       "max_tokens")):
            return f"{spelt('fit')} needs {spelt('max_tokens')} or {spelt('max_chars')}"
    if not budget_default and values.get("page") is not None and all(
            values.get(d) is None for d in ("page_size", "max_chars", "max_tokens")):
        return (f"{spelt('page')} needs {spelt('page_size')}, {spelt('max_chars')} or "
                f"{spelt('max_tokens')}")
    if values.get("tokenizer") is not None and values.get("max_tokens") is None:
        return f"{spelt('tokenizer')} needs {spelt('max_tokens')}"
    from chat.ask_codebase.tools.listing.patterns import MAX_PATTERNS

    for dest in ("include", "exclude"):
        given = len(values.get(dest) or ())
        if given > MAX_PATTERNS:
            return f"at most {MAX_PATTERNS} {spelt(dest)} patterns, got {given}"
    return None


def spell_out(values: "Dict[str, object]", table: "Sequence[Option]" = OPTIONS) -> None:
    """Set the flags that a set flag stands for (--all: --hidden, --ignored, --any-file)."""
    for row in table:
        if row.implies and values.get(row.dest):
            for dest in row.implies:
                values[dest] = True


# ---------------------------------------------------------------------------
# The MCP tool


def tool_rows(table: "Sequence[Option]" = OPTIONS) -> "List[Option]":
    """The rows the tool offers: path first, then the switches, then refresh."""
    offered = [row for row in table if row.tool is not None]
    return ([row for row in offered if row.dest == "path"]
            + [row for row in offered if row.group in (SHOW, SELECT)]
            + [row for row in offered if row.group == TOOL and row.dest != "path"])


def input_schema(table: "Sequence[Option]" = OPTIONS) -> "Dict[str, object]":
    """The JSON schema of the tool's arguments. Null is taken for "not given" (the
    check of the arguments says so); an argument not named here is refused."""
    properties: "Dict[str, object]" = {}
    for row in tool_rows(table):
        kind: "Dict[str, object]" = {"type": row.json_type}
        if row.kind == LIST:
            kind["items"] = {"type": "string"}
        elif row.kind == INT and row.minimum is not None:
            kind["minimum"] = row.minimum
        elif row.kind == CHOICE:
            kind["enum"] = list(row.choices)
        prop: "Dict[str, object]" = {"anyOf": [kind, {"type": "null"}],
                                     "description": row.tool.description}
        if row.default not in (None, (), False) or row.kind == FLAG:
            prop["default"] = list(row.default) if row.kind == LIST else row.default
        else:
            prop["default"] = None
        properties[row.tool.name] = prop
    return {"type": "object", "properties": properties, "additionalProperties": False}


class ArgumentError(ValueError):
    """A tool argument that cannot be taken: the message names it and what it expects."""


def _shown_json(value: object) -> str:
    import json

    try:
        text = json.dumps(value, ensure_ascii=False)
    except (TypeError, ValueError):
        text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _typed(row: Option, value: object) -> bool:
    if row.kind == FLAG:
        return type(value) is bool
    if row.kind == INT:
        return type(value) is int
    if row.kind in (TEXT, CHOICE):
        return type(value) is str
    return type(value) is list and all(type(item) is str for item in value)


def tool_values(arguments: "Dict[str, object]", table: "Sequence[Option]" = OPTIONS,
                budget_default: bool = False) -> "Dict[str, object]":
    """The checked values of the tool's arguments, by dest; the arguments not given (or
    null) are absent. Raises ArgumentError: an unknown argument, a value of the wrong
    JSON type, a value out of range, or values that do not go together."""
    by_name = {row.tool.name: row for row in tool_rows(table)}
    values: "Dict[str, object]" = {}
    if not isinstance(arguments, dict):
        raise ArgumentError(f"the arguments must be an object, got {_shown_json(arguments)}")
    for name, value in arguments.items():
        row = by_name.get(name)
        if row is None:
            known = ", ".join(by_name)
            raise ArgumentError(f"unknown argument {_shown_json(name)}; the arguments are: "
                                f"{known}")
        if value is None:
            continue
        if not _typed(row, value):
            raise ArgumentError(f"{name}: expected {_EXPECTED[row.kind]}, got "
                                f"{_shown_json(value)}")
        try:
            if row.kind == INT:
                value = _in_range(value, row.minimum)
            elif row.kind == CHOICE and value not in row.choices:
                raise ValueError(f"expected one of {', '.join(row.choices)}, got "
                                 f"{_shown_json(value)}")
            elif row.kind == LIST:
                value = tuple(row.convert(item) if row.convert else item for item in value)
            elif row.convert is not None:
                value = row.convert(value)
        except ValueError as exc:
            raise ArgumentError(f"{name}: {exc}") from None
        values[row.dest] = value
    wrong = check_together(values, "tool", table, budget_default)
    if wrong:
        raise ArgumentError(wrong)
    spell_out(values, table)
    return values


# ---------------------------------------------------------------------------
# Kept listings and the default filters


def _key_of(value: object) -> object:
    if isinstance(value, (tuple, list)):
        # an entry passes by any of them, whatever their order
        return tuple(sorted({str(getattr(v, "key", v)) for v in value}))
    return value


def filter_key(request: object, table: "Sequence[Option]" = OPTIONS) -> "Tuple[object, ...]":
    """What decides which entries a walk lists: the same key, the same kept listing.
    request: a FilterSpec (or anything with its attributes)."""
    return tuple(_key_of(getattr(request, row.dest, row.default))
                 for row in rows(SELECT, table) if not row.implies)


def at_defaults(request: object, table: "Sequence[Option]" = OPTIONS) -> bool:
    """Whether every switch of what to list is at its default in request."""
    return all(_key_of(getattr(request, row.dest, row.default)) == _key_of(row.default)
               for row in rows(SELECT, table) if not row.implies)

