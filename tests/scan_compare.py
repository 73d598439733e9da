"""The command line's native walk beside its Python walk, as data that survives
JSON: importable in a fresh interpreter (no pytest, no audit hook), where the
native walk's threads read ahead."""

import json
import sys

from chat.ask_codebase.tools import _listing_scan, listing_walk


def _outcome(run):
    try:
        found = run()
    except OSError as exc:
        return {"raised": [type(exc).__name__, exc.errno, exc.filename]}
    return {"entries": found.entries, "dirs": sorted(found.dirs),
            "scanned": sorted(found.scanned.items()), "holding_git": sorted(found.holding_git)}


def compare(root, follows=None, workers=(0, 4)):
    """Each walk of root: the Python walk's outcome, and the native walk's with each
    number of threads reading ahead, with how many did."""
    saved = listing_walk._FOLLOWS
    if follows is not None:
        listing_walk._FOLLOWS = follows
    try:
        report = {"python": _outcome(lambda: listing_walk.python_walk(root))}
        for count in workers:
            def native(count=count):
                found = _listing_scan.walk(root, listing_walk._FOLLOWS, count)
                assert found is not None, "the native walk declined"
                return listing_walk.Walked(*found)

            report[f"native {count}"] = _outcome(native)
            report[f"native {count}"]["workers"] = _listing_scan.last_workers()
    finally:
        listing_walk._FOLLOWS = saved
    return json.loads(json.dumps(report))  # as it comes from a child: lists, not tuples


if __name__ == "__main__":
    args = json.loads(sys.argv[1])
    print(json.dumps(compare(*args)))
