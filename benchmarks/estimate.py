"""What the token estimate costs: the estimate of one listing line, and the cut of a whole
listing into pages by tokens (the estimate, line by line) against the same cut by
characters, on the committed listings of tests/listings/.

    python benchmarks/estimate.py    # from the repository root, the package installed

The target: cutting by the estimate takes at most 4 times what cutting by characters
takes (both walk the entries once; the estimate splits each line into runs).
"""

import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tools"))

import fit_estimate  # noqa: E402
from chat.ask_codebase.tools.listing import estimate  # noqa: E402
from chat.ask_codebase.tools.listing.pages import paginate  # noqa: E402

TARGET = 4.0


def best(func, repeat: int = 5) -> float:
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times)


def main() -> int:
    listings = {listing.name: listing for listing in fit_estimate.load()}
    print("| listing | entries | estimate a line | pages by tokens (2,000) | "
          "pages by characters (8,000) | ratio | target |")
    print("|---|---|---|---|---|---|---|")
    worst = 0.0
    for name in ("ansible_core.all", "django.default", "names.default"):
        listing = listings[name]
        lines = listing.text.splitlines(keepends=True)
        # a fresh memo each time, as a new process has
        per_line = best(lambda: (estimate._MEMO.clear(), [estimate.cost(x) for x in lines]))
        tokens = best(lambda: paginate(listing.entries, max_tokens=2000, reserve=listing.tail))
        chars = best(lambda: paginate(listing.entries, max_chars=8000, reserve=listing.tail))
        ratio = tokens / chars
        worst = max(worst, ratio)
        print(f"| {name} | {len(listing.entries):,} | {per_line / len(lines) * 1e6:.2f} us "
              f"| {tokens * 1e3:.1f} ms | {chars * 1e3:.1f} ms | {ratio:.2f} | <= {TARGET} |")
    return 0 if worst <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
