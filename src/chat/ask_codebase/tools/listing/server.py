"""The MCP tool view_directory over kept listings: its schema and its arguments from the
option table, typed values straight to the engine.

The tool is served through the SDK's low-level server, which neither makes a schema
nor checks arguments: the schema is the option table's (`options.input_schema`) and
the arguments are checked by `options.tool_values`, so that a bad argument is a tool
error in the tool's own words (`depth: expected an integer, got "2"`), JSON types
strict and null meaning absent, rather than a model validator's coercion or message.
"""

import logging
import os
from pathlib import Path
from typing import Any, Dict, Optional

from chat.ask_codebase.tools.listing import options as option_table
from chat.ask_codebase.tools.listing.kept import (Cancelled, KeptListings, ListingError, Roots,
                                                   Ticket)
from chat.ask_codebase.tools.listing.options import (DEFAULT_MAX_TOKENS, DEFAULT_REQUEST_TIMEOUT,
                                                      PAGED, SELECT, SHOW, ArgumentError, rows)
from chat.ask_codebase.tools.listing.request import FilterSpec, PageSpec, Request

PROG = "view-directory-mcp"
TOOL = "view_directory"

_DESCRIPTION = """\
List the files below a directory of the served repository, grouped by directory: each \
directory is a header line in backticks, its files follow as a bulleted list. By default the \
source, documentation and configuration files that git tracks or does not ignore are listed \
(source_only=true: source code only), hidden entries are not.

{budget} Without depth, dirs, page, page_size or collapse the answer is the whole tree at a glance within the budget (fit): the directory's \
own entries, then directories opened level by level where they fit, the others closed as \
one line "(K entries below)", each opened directory showing its first files and \
"... (K more in this directory)". To look into one part, ask again with its path; to see \
every entry, page: page=1, 2, ... with the same other arguments (or depth with dirs=true \
for one level at a time). The last line of the text says what is shown out of how many \
entries and which argument shows the next part; the structured result has "page", \
"pages", "total", "shown" and "next_page" (null on the last page). Further pages of the \
same listing are fast: the tree is walked once.

The listing is never stale: it is checked against the file system before each answer; \
refresh=true walks the tree again anyway."""


def tool_description(default_max_tokens: int = DEFAULT_MAX_TOKENS) -> str:
    """The tool's description, with the server's budget of an answer that asks for none."""
    if default_max_tokens:
        budget = (f"Every answer fits a budget: max_tokens or max_chars when given, else "
                  f"{default_max_tokens} tokens (with page_size alone, that many entries "
                  "instead).")
    else:
        budget = ("An answer fits the budget given (max_tokens or max_chars); without one "
                  "it is the whole listing.")
    return _DESCRIPTION.format(budget=budget)


TOOL_DESCRIPTION = tool_description()

SERVER_INSTRUCTIONS = """\
This server shows the layout of the repositories it serves, read-only, through one tool, \
view_directory. Paths are relative to the first served root, or absolute inside a served root."""

_SELECT = frozenset(row.dest for row in rows(SELECT) if not row.implies)
_SHOW = frozenset(row.dest for row in rows(SHOW))


def request_of(root: Path, values: Dict[str, Any]) -> Request:
    """The request for the checked tool values (options.tool_values) on the confined root."""
    return Request(
        FilterSpec(root=str(root), **{k: v for k, v in values.items() if k in _SELECT}),
        PageSpec(**{k: v for k, v in values.items() if k in _SHOW}))


def with_default_budget(values: Dict[str, Any], default_max_tokens: int) -> Dict[str, Any]:
    """The values with the server's budget: max_tokens default_max_tokens unless a
    budget is given or page_size alone pages (0: no default budget), and the fitted
    overview for a request that asks for no page (none of depth, dirs, page,
    page_size, collapse) and has a budget."""
    values = dict(values)
    budget = values.get("max_tokens") is not None or values.get("max_chars") is not None
    if not budget and default_max_tokens and values.get("page_size") is None:
        values["max_tokens"] = default_max_tokens
        budget = True
    if budget and not any(values.get(dest) not in (None, False) for dest in PAGED):
        values["fit"] = True
    return values


def _error(text: str):
    from mcp.types import CallToolResult, TextContent

    return CallToolResult(content=[TextContent(type="text", text=text)], is_error=True)


def serve(roots: Roots, kept: KeptListings, arguments: Dict[str, Any],
          ticket: Optional[Ticket] = None, default_max_tokens: int = DEFAULT_MAX_TOKENS):
    """The tool's answer to one call (a CallToolResult), tool errors included. ticket:
    the call's claim on its listing, cancelled once nobody waits for the answer.
    default_max_tokens: the budget of a request that gives none (with_default_budget)."""
    from mcp.types import CallToolResult, TextContent

    try:
        values = option_table.tool_values(arguments, budget_default=default_max_tokens > 0)
        where = values.pop("path", ".")
        # resolved from the served root's descriptor, and walked from its own
        root, fd = roots.open(where)
        try:
            refresh = bool(values.pop("refresh", False))
            values = with_default_budget(values, default_max_tokens)
            answer = kept.answer(root, request_of(root, values), refresh=refresh,
                                 still_inside=lambda p: roots.confine(str(p)) == p,
                                 face=option_table.TOOL_FACE, ticket=ticket, where=where,
                                 root_fd=fd)
        finally:
            os.close(fd)
    except (ArgumentError, ListingError) as exc:
        return _error(str(exc))
    except Cancelled:  # nobody waits for this answer any more
        return _error("the request was cancelled")
    page = answer.page
    content = [TextContent(type="text", text=page.text)]
    warnings = "".join(line for line in page.stderr.splitlines(True) if ": warning: " in line)
    if warnings:
        content.append(TextContent(type="text", text=warnings))
    meta: Dict[str, object] = {"walked": answer.walked}
    if answer.why:
        meta["why"] = answer.why
    return CallToolResult(content=content, structured_content=page.json,
                          _meta={"view-directory": meta})


def build_server(roots: Roots, kept: KeptListings,
                 request_timeout: float = DEFAULT_REQUEST_TIMEOUT,
                 default_max_tokens: int = DEFAULT_MAX_TOKENS):
    """The MCP server object with its one tool, not yet running (`run_stdio` runs it). A
    call that runs longer than request_timeout seconds ends with a tool error.
    default_max_tokens: the budget of a request that gives none."""
    import anyio.to_thread
    from mcp.server.lowlevel import Server
    from mcp.types import (CallToolResult, ListToolsResult, TextContent, Tool,
                           ToolAnnotations)

    tool = Tool(name=TOOL, description=tool_description(default_max_tokens),
                input_schema=option_table.input_schema(),
                annotations=ToolAnnotations(read_only_hint=True, idempotent_hint=True,
                                            open_world_hint=False))

    async def list_tools(ctx, params) -> ListToolsResult:
        return ListToolsResult(tools=[tool])

    async def call_tool(ctx, params) -> CallToolResult:
        if params.name != TOOL:
            return CallToolResult(content=[TextContent(type="text",
                                                       text=f"unknown tool: {params.name}")],
                                  is_error=True)
        # The walk runs in a worker thread. A cancelled or timed-out call stops waiting at
        # once, and its ticket stops the walk unless another call waits for it: the thread
        # holds its worker slot only until the walk looks at its flag again.
        ticket = Ticket()
        try:
            with anyio.fail_after(request_timeout):
                return await anyio.to_thread.run_sync(serve, roots, kept,
                                                      params.arguments or {}, ticket,
                                                      default_max_tokens,
                                                      abandon_on_cancel=True)
        except TimeoutError:
            return _error(f"the request ran longer than the server's time limit for a "
                          f"request, {request_timeout:g} s (--request-timeout), and was "
                          "stopped")
        except Exception:  # a fault of ours: said in the log, not to the client
            logging.getLogger(__name__).exception("%s failed", TOOL)
            return _error(f"Error executing tool {TOOL}")
        finally:
            ticket.cancel()  # nothing when it was answered

    return Server(PROG, instructions=SERVER_INSTRUCTIONS, on_list_tools=list_tools,
                  on_call_tool=call_tool,
                  get_tool_input_schema=lambda name: tool.input_schema if name == TOOL else None)


def run_stdio(server) -> None:
    """Serve on standard input and output until the client closes them."""
    import anyio
    from mcp.server.stdio import stdio_server

    async def main() -> None:
        async with stdio_server() as (read_stream, write_stream):
            await server.run(read_stream, write_stream, server.create_initialization_options())

    anyio.run(main)
