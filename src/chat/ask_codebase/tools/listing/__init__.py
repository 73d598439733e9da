"""The listing engine behind view-directory and view-directory-mcp: options, the walk,
filters, git, pages, rendering and kept listings. The command line and the server are
thin faces over it."""
