"""Collect the sanitizer reports that tools/asan.sh's processes wrote to
REPORT_DIR (one file per process, ASAN_OPTIONS=log_path), print them, and
exit with status 1 when there is any.

LeakSanitizer's own suppressions (tools/lsan.supp) drop a leak when any frame
of its allocation stack matches. Some blocks can only be told apart by the
function that called the allocator itself: a leak is dropped here only when
that first frame is one of ALLOCATED_BY_INTERPRETER. A block the extension
allocates, directly or through any interpreter function, has another first
frame and is still reported.

    python tools/sanitizer_reports.py REPORT_DIR
"""

import re
import sys
from pathlib import Path

ALLOCATED_BY_INTERPRETER = {
    # The per-module state block (m_size 0, so 1 byte) that the exec step of
    # a multi-phase import allocates. The create step hands back the already
    # imported module object on a second import in the process, as it must;
    # PyModule_FromDefAndSpec2 then sets md_state to NULL on that object
    # before running PyModule_ExecDef again, dropping the earlier block.
    "PyModule_ExecDef",
}

LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of \d+ byte")
FRAME = re.compile(r"^\s+#(\d+) 0x[0-9a-f]+ in (\S+)")
SANITIZER_FRAMES = ("__interceptor_", "__asan_", "__lsan_", "operator new", "malloc", "calloc", "realloc")


def first_caller(block_lines):
    """The first frame below the allocator's interceptor, as a function name."""
    for line in block_lines:
        match = FRAME.match(line)
        if match and not match.group(2).startswith(SANITIZER_FRAMES):
            return match.group(2)
    return None


def filter_report(text):
    """The text without the interpreter's own leaks, and how many remain."""
    lines = text.splitlines()
    kept, remaining, block = [], 0, None
    for line in lines + [""]:
        if LEAK_HEADER.match(line) or line.startswith("SUMMARY:") or (block is not None and not line.strip()):
            if block is not None:
                if first_caller(block) not in ALLOCATED_BY_INTERPRETER:
                    kept.extend(block + [""])
                    remaining += 1
                block = None
            if LEAK_HEADER.match(line):
                block = [line]
                continue
        if block is not None:
            block.append(line)
        elif not line.startswith("SUMMARY:"):
            kept.append(line)
    other_errors = sum(1 for line in lines if "ERROR: AddressSanitizer" in line or "runtime error:" in line)
    return "\n".join(kept), remaining + other_errors


def main(report_dir):
    total = 0
    for path in sorted(Path(report_dir).glob("*")):
        text, count = filter_report(path.read_text(errors="replace"))
        if count:
            total += count
            print(f"==== {path.name}: {count} report(s)\n{text.strip()}\n")
    print(f"sanitizer reports: {total}")
    return 1 if total else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
