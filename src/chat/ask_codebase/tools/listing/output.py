"""Writing the command line's output where standard output may be closed, full, or a
pipe whose reader quit (head): each gives a reason, never a traceback."""

import os
import sys
from typing import Optional

CLOSED = "standard output is closed"


class OutputFailed(Exception):
    """Standard output could not take what was written: str() says why ("" for a reader
    that quit, about which there is nothing to say)."""


def write_stdout(text: str) -> Optional[str]:
    """Write text to standard output and flush it: None when written, else why not
    ("" for a reader that quit early)."""
    stream = sys.stdout
    if stream is None:  # started with its file descriptor closed
        return CLOSED
    try:
        stream.write(text)
        stream.flush()
    except UnicodeEncodeError as exc:
        char = exc.object[exc.start:exc.end]
        return (f"standard output ({exc.encoding}) cannot write {char!r} of a name; "
                "set PYTHONIOENCODING=utf-8 or use --format json")
    except BrokenPipeError:
        drop_stdout()
        return ""
    except OSError as exc:
        drop_stdout()
        return f"cannot write to standard output: {exc.strerror or exc}"
    except ValueError:  # closed by a caller
        return CLOSED
    return None


def say(text: str) -> None:
    """Write text to standard error, if it can be written at all: nothing else could
    tell that it cannot."""
    stream = sys.stderr
    if stream is None or not text:
        return
    try:
        stream.write(text)
        stream.flush()
    except (OSError, ValueError):
        pass


def drop_stdout() -> None:
    """Point standard output at the null device: a later flush of what is still buffered
    does not fail again."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
    except OSError:
        return
    try:
        os.dup2(null, sys.stdout.fileno())
    except (AttributeError, OSError, ValueError):
        pass
    finally:
        os.close(null)
