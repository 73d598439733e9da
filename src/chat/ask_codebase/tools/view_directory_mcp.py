"""view-directory-mcp: the view-directory listing as a Model Context Protocol server over stdio.

    view-directory-mcp ROOT [ROOT ...] [--max-entries N] [--no-watch]

(also run as python -m chat.ask_codebase.tools.view_directory_mcp). It serves
one tool, view_directory, whose arguments mirror the command line's switches
and whose answer is the command line's text, with its JSON object as the
structured content. It shows only what lies inside the ROOTs; each listing is
walked once and kept, so further pages of it cost no walk. Needs the `mcp`
extra (pip install 'chat-directory-viewer[mcp]').
"""

import argparse
import os
import sys
from typing import Annotated, Dict, List, Optional

from chat.ask_codebase.tools.kept_listings import (
    DEFAULT_MAX_ENTRIES,
    KeptListings,
    ListingError,
    Roots,
    parse_options,
)

PROG = "view-directory-mcp"
TOOL = "view_directory"

TOOL_DESCRIPTION = """\
List the files below a directory of the served repository, grouped by directory: each \
directory is a header line in backticks, its files follow as a bulleted list. By default only \
source files that git tracks or does not ignore are listed, hidden entries are not.

Paging: a long listing is cut into pages. Give a budget (max_tokens or max_chars) or \
page_size (entries per page), then ask for page 2, 3, ... with the same other arguments. The \
last line of the text says how many entries are shown out of how many, and which argument \
shows the next part; the structured result has "page", "pages", "total", "shown" and \
"next_page" (null on the last page). Further \
pages of the same listing are fast: the tree is walked once. To get an overview of a large \
tree first, give depth (1: the directory's own entries) with dirs=true, which summarises each \
directory at the limit as one line "(K entries below)", then list those directories.

The listing is never stale: it is checked against the file system before each answer; \
refresh=true walks the tree again anyway."""

SERVER_INSTRUCTIONS = """\
This server shows the layout of the repositories it serves, read-only, through one tool, \
view_directory. Paths are relative to the first served root, or absolute inside a served root."""


def _doc(text: str):
    from pydantic import Field

    return Field(description=text)


def _argv(depth, dirs, page, page_size, max_tokens, max_chars, collapse, explain, hidden,
          ignored, any_file, all, ext, name, include, exclude) -> List[str]:
    """The command line's switches for the tool's arguments."""
    argv: List[str] = []
    for switch, value in (("--depth", depth), ("--page", page), ("--page-size", page_size),
                          ("--max-tokens", max_tokens), ("--max-chars", max_chars),
                          ("--collapse", collapse)):
        if value is not None:
            argv += [switch, str(value)]
    for switch, value in (("--dirs", dirs), ("--explain", explain), ("--hidden", hidden),
                          ("--ignored", ignored),
                          ("--any-file", any_file), ("--all", all)):
        if value:
            argv.append(switch)
    for switch, values in (("--ext", ext), ("--name", name), ("--include", include),
                           ("--exclude", exclude)):
        for value in values or ():
            argv.append(f"{switch}={value}")  # one token, even for a value that starts with "-"
    return argv


def build_server(roots: Roots, kept: KeptListings):
    """The MCP server object with its one tool, not yet running."""
    import anyio.to_thread
    from mcp.server.mcpserver import MCPServer
    from mcp.server.mcpserver.exceptions import ToolError
    from mcp.types import CallToolResult, TextContent, ToolAnnotations

    server = MCPServer(PROG, instructions=SERVER_INSTRUCTIONS, log_level="WARNING")

    def serve(path: str, argv: List[str], refresh: bool) -> CallToolResult:
        try:
            # resolved from the served root's descriptor, and walked from its own
            root, fd = roots.open(path)
            try:
                options = parse_options(root, argv)
                answer = kept.answer(root, options, refresh=refresh,
                                     still_inside=lambda p: roots.confine(str(p)) == p,
                                     root_fd=fd)
            finally:
                os.close(fd)
        except ListingError as exc:
            raise ToolError(str(exc)) from None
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

    async def view_directory(
        path: Annotated[str, _doc("directory to list: relative to the first served root, or "
                                  "absolute inside a served root")] = ".",
        depth: Annotated[Optional[int], _doc("list entries at most this many levels below the "
                                             "directory (1: its own entries)")] = None,
        dirs: Annotated[bool, _doc("with depth: summarise each directory at the limit as one "
                                   "line '(K entries below)'")] = False,
        page: Annotated[Optional[int], _doc("page to show, counted from 1")] = None,
        page_size: Annotated[Optional[int], _doc("entries per page")] = None,
        max_tokens: Annotated[Optional[int], _doc("a page's text, summary line included, fits "
                                                  "this many tokens (estimated as characters "
                                                  "/ 4)")] = None,
        max_chars: Annotated[Optional[int], _doc("a page's text, summary line included, fits "
                                                 "this many characters")] = None,
        collapse: Annotated[Optional[int], _doc("a directory with more entries than this on "
                                                "the page shows its first ones and a count")] = None,
        explain: Annotated[bool, _doc("add the table of what each filter left out, each "
                                      "group with the argument that brings it in")] = False,
        hidden: Annotated[bool, _doc("list hidden entries too")] = False,
        ignored: Annotated[bool, _doc("list what git ignores too")] = False,
        any_file: Annotated[bool, _doc("list every name, not only source code; "
                                       "directories become entries")] = False,
        all: Annotated[bool, _doc("hidden, ignored and any_file together")] = False,
        ext: Annotated[Optional[List[str]], _doc("extensions that count as source code too "
                                                 "(yml)")] = None,
        name: Annotated[Optional[List[str]], _doc("file names that count as source code too "
                                                  "(Kconfig)")] = None,
        include: Annotated[Optional[List[str]], _doc("list only entries matching one of these "
                                                     "globs (src/**/*.py)")] = None,
        exclude: Annotated[Optional[List[str]], _doc("never list entries matching these "
                                                     "globs")] = None,
        refresh: Annotated[bool, _doc("walk the tree again even if nothing changed")] = False,
    ) -> CallToolResult:
        argv = _argv(depth, dirs, page, page_size, max_tokens, max_chars, collapse, explain,
                     hidden, ignored, any_file, all, ext, name, include, exclude)
        # The walk runs in a worker thread. A cancelled request stops waiting at once; the
        # walk goes on and keeps its listing for the next request.
        return await anyio.to_thread.run_sync(serve, path, argv, refresh, abandon_on_cancel=True)

    server.add_tool(view_directory, name=TOOL, description=TOOL_DESCRIPTION,
                    annotations=ToolAnnotations(read_only_hint=True, idempotent_hint=True,
                                                open_world_hint=False),
                    structured_output=False)
    return server


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Serve directory listings of the ROOTs over the Model Context Protocol "
        "(stdio). Paths outside the ROOTs are refused.")
    parser.add_argument("roots", nargs="+", metavar="ROOT",
                        help="a directory the server may show (its target, if it is a symlink); "
                        "relative paths in requests are taken against the first")
    parser.add_argument("--max-entries", type=int, default=DEFAULT_MAX_ENTRIES, metavar="N",
                        help="keep listings holding at most N entries in all, dropping the least "
                        f"recently used (default: {DEFAULT_MAX_ENTRIES:,})")
    parser.add_argument("--no-watch", action="store_true",
                        help="read the times of every directory of a kept listing at each "
                        "request instead of watching the directories with inotify")
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.max_entries < 0:
        parser.error("--max-entries must be 0 or more")
    try:
        roots = Roots(args.roots)
    except ValueError as exc:
        parser.error(str(exc))
    try:
        import mcp.server.mcpserver  # noqa: F401
    except ImportError:
        parser.exit(2, f"{PROG}: error: the Model Context Protocol SDK is not installed; "
                    "install the extra: pip install 'chat-directory-viewer[mcp]'\n")
    server = build_server(roots, KeptListings(args.max_entries,
                                               watch_directories=not args.no_watch))
    server.run("stdio")
    return 0


if __name__ == "__main__":
    sys.exit(main())
