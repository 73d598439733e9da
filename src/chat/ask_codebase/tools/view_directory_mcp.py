"""view-directory-mcp: the view-directory listing as a Model Context Protocol server over stdio.

    view-directory-mcp ROOT [ROOT ...] [--max-entries N] [--default-max-tokens N]
        [--no-watch] [--request-timeout SECONDS]

(also run as python -m chat.ask_codebase.tools.view_directory_mcp). It serves
one tool, view_directory, whose arguments mirror the command line's switches
and whose answer is the command line's text (its advice spelt as the tool's
arguments), with its JSON object as the structured content. It shows only
what lies inside the ROOTs; each listing is walked once and kept, so further
pages of it cost no walk. Needs the `mcp`
extra (pip install 'chat-directory-viewer[mcp]').

This module is the server's face: the tool is chat.ask_codebase.tools.listing.server,
its arguments and these switches rows of the option table (listing.options).
"""

import sys
from typing import List, Optional

from chat.ask_codebase.tools.listing import options as option_table
from chat.ask_codebase.tools.listing.kept import KeptListings, Roots
from chat.ask_codebase.tools.listing.server import (  # noqa: F401  (kept importable here)
    PROG, SERVER_INSTRUCTIONS, TOOL, TOOL_DESCRIPTION, build_server, run_stdio, serve)


def main(argv: Optional[List[str]] = None) -> int:
    parser = option_table.server_parser(
        PROG, "Serve directory listings of the ROOTs over the Model Context Protocol "
        "(stdio). Paths outside the ROOTs are refused.")
    args = parser.parse_args(argv)
    try:
        roots = Roots(args.roots)
    except ValueError as exc:
        parser.error(str(exc))
    try:
        import mcp.server.lowlevel  # noqa: F401
    except ImportError:
        parser.exit(2, f"{PROG}: error: the Model Context Protocol SDK is not installed; "
                    "install the extra: pip install 'chat-directory-viewer[mcp]'\n")
    server = build_server(roots, KeptListings(args.max_entries,
                                               watch_directories=not args.no_watch),
                          args.request_timeout, args.default_max_tokens)
    run_stdio(server)
    return 0


if __name__ == "__main__":
    sys.exit(main())
