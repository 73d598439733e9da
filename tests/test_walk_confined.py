"""The command line's walk stays inside its root: by directory descriptors, with a
bounded number of them held whatever the depth, and no swap of a directory for a
symlink while it runs leads it out (native and Python walks alike)."""

import ctypes
import errno
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from chat.ask_codebase.tools import _listing_scan, listing_walk

from conftest import READS_AHEAD

pytestmark = pytest.mark.skipif(
    _listing_scan.walk(os.path.dirname(os.path.abspath(__file__)), False, 0) is None,
    reason="the native walk declines here")

SYS_RENAMEAT2 = 316  # x86-64
AT_FDCWD = -100
RENAME_EXCHANGE = 2


def _comb(base, levels):
    """A chain `levels` deep, each level holding the next and a leaf directory with a
    file: every level's descriptor is wanted again after those below it are walked."""
    root = Path(base) / "comb"
    root.mkdir()
    fd, expected, rel = os.open(root, os.O_RDONLY), set(), ""
    try:
        for _ in range(levels):
            for name in ("a", "b"):
                os.mkdir(name, dir_fd=fd)
                expected.add(rel + name)
            os.close(os.open("b/f", os.O_CREAT | os.O_WRONLY, dir_fd=fd))
            expected.add(rel + "b/f")
            below = os.open("a", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd, rel = below, rel + "a/"
    finally:
        os.close(fd)
    return root, expected


def test_deeper_than_the_descriptors_it_may_hold(tmp_path):
    # In a child whose RLIMIT_NOFILE is far below the tree's depth, with and without
    # threads reading ahead, and in the Python walk: the whole tree, each time.
    root, expected = _comb(tmp_path, 300)
    probe = textwrap.dedent("""
        import json, resource, sys
        from chat.ask_codebase.tools import _listing_scan, listing_walk
        resource.setrlimit(resource.RLIMIT_NOFILE, (48, 48))
        root = sys.argv[1]
        found = {"python": listing_walk.python_walk(root)}
        for workers in (0, 8):
            found[workers] = listing_walk.Walked(
                *_listing_scan.walk(root, listing_walk._FOLLOWS, workers))
            found[f"threads {workers}"] = _listing_scan.last_workers()
        walks = [found[key] for key in ("python", 0, 8)]
        assert walks[0] == walks[1] == walks[2], "the walks differ"
        print(json.dumps([sorted(walks[0].entries), found["threads 8"]]))
    """)
    done = subprocess.run([sys.executable, "-c", probe, str(root)], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    entries, threads = json.loads(done.stdout)
    assert set(entries) == expected and (threads > 0) is READS_AHEAD


def _renameat2_works(a, b):
    libc = ctypes.CDLL(None, use_errno=True)
    done = libc.syscall(SYS_RENAMEAT2, AT_FDCWD, os.fsencode(a), AT_FDCWD, os.fsencode(b),
                        RENAME_EXCHANGE)
    return done == 0 or ctypes.get_errno() not in (errno.ENOSYS, errno.EINVAL)


SWAPPER = textwrap.dedent("""
    import ctypes, os, sys
    libc = ctypes.CDLL(None, use_errno=True)
    a, b = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2])
    print("ready", flush=True)
    while True:
        libc.syscall(316, -100, a, -100, b, 2)
""")

# Walks of the tree while the swapper runs, in a child without audit hooks (threads
# read ahead): every entry and every error's text, as JSON.
WALKER = textwrap.dedent("""
    import json, sys
    from chat.ask_codebase.tools import listing_walk
    root, walks = sys.argv[1], int(sys.argv[2])
    seen = []
    for i in range(walks):
        for walk in (listing_walk.walk, listing_walk.python_walk):
            try:
                seen.extend(walk(root).entries)
            except OSError as exc:
                seen.append(str(exc))
    print(json.dumps(seen))
""")


@pytest.mark.heavy
def test_a_directory_swapped_for_an_outside_symlink_never_leads_out(tmp_path):
    outside = tmp_path / "outside"
    for rel in ("OUTSIDE-top.py", "OUTSIDE-dir/OUTSIDE-deep.py"):
        (outside / rel).parent.mkdir(parents=True, exist_ok=True)
        (outside / rel).write_text("")
    root = tmp_path / "root"
    for i in range(20):
        for rel in (f"d/sub{i}/x.py", f"e{i}/y.py"):
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text("")
    os.symlink(outside, root / "swap")
    if not _renameat2_works(root / "d", root / "swap"):
        pytest.skip("renameat2(RENAME_EXCHANGE) is not supported here")
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(root / "d"),
                                str(root / "swap")], stdout=subprocess.PIPE, text=True)
    try:
        assert swapper.stdout.readline() == "ready\n"
        seen = []
        for _ in range(50):  # here, where audit hooks may be installed
            for walk in (listing_walk.walk, listing_walk.python_walk):
                try:
                    seen.extend(walk(str(root)).entries)
                except OSError as exc:
                    seen.append(str(exc))
        done = subprocess.run([sys.executable, "-c", WALKER, str(root), "50"],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr
        seen += json.loads(done.stdout)
    finally:
        swapper.kill()
        swapper.wait()
    leaked = [text for text in seen if "OUTSIDE" in text]
    assert not leaked, leaked[:5]
    assert any(text.endswith("x.py") for text in seen)  # it did walk below the swapped one


class _CancelAt:
    """A cancel flag that is set once it has been asked n times."""

    def __init__(self, n):
        self.n, self.asked = n, 0

    def is_set(self):
        self.asked += 1
        return self.asked >= self.n


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("walk", [listing_walk.walk, listing_walk.python_walk])
def test_a_cancel_flag_stops_the_walk_between_directories(tmp_path, walk):
    root, expected = _comb(tmp_path, 40)
    before = _open_descriptors()
    never = _CancelAt(10**9)
    assert set(walk(str(root), cancel=never).entries) == expected
    assert never.asked == 81  # once before each directory: the root, 40 a's and 40 b's
    flag = _CancelAt(5)
    with pytest.raises(listing_walk.Cancelled):
        walk(str(root), cancel=flag)
    assert flag.asked == 5
    with pytest.raises(ZeroDivisionError):  # what asking raises ends the walk as it is
        walk(str(root), cancel=type("Bad", (), {"is_set": lambda self: 1 / 0})())
    with pytest.raises(FileNotFoundError):
        walk(str(root / "missing"))
    assert _open_descriptors() == before  # nothing left open on any way out


# The server's steps without its transport, while the swapper runs: the path resolved
# from the served root's descriptor, the listing walked from the resolved directory's
# (with the default filters and with others);
# every answer's text and every error, as JSON. In a child: a fresh interpreter, whatever
# this one's tests changed.
SERVING = textwrap.dedent("""
    import json, os, sys
    from chat.ask_codebase.tools.listing.kept import KeptListings, ListingError, Roots
    from chat.ask_codebase.tools.listing.request import FilterSpec, PageSpec, Request
    roots, kept = Roots([sys.argv[1]]), KeptListings(watch_directories=False)
    seen, answered = [], 0
    for k in range(int(sys.argv[2])):
        try:
            where, fd = roots.open("d" if k % 2 else ".")
            try:
                # every third another filter set: every name, hidden ones too
                switches = {"any_file": True, "hidden": True} if k % 3 == 2 else {}
                request = Request(FilterSpec(root=str(where), **switches),
                                  PageSpec(page_size=1000))
                page = kept.answer(where, request, refresh=True, root_fd=fd).page
            finally:
                os.close(fd)
            seen.append(page.text + page.stderr)
            answered += 1
        except ListingError as exc:
            seen.append(str(exc))
    print(json.dumps([seen, answered]))
""")


@pytest.mark.heavy
def test_the_servers_answers_never_lead_out_while_a_directory_is_swapped(tmp_path):
    outside = tmp_path / "outside"
    for rel in ("OUTSIDE-top.py", "OUTSIDE-dir/OUTSIDE-deep.py"):
        (outside / rel).parent.mkdir(parents=True, exist_ok=True)
        (outside / rel).write_text("")
    root = tmp_path / "root"
    for i in range(10):
        for rel in (f"d/sub{i}/x.py", f"e{i}/y.py"):
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text("")
    os.symlink(outside, root / "swap")
    if not _renameat2_works(root / "d", root / "swap"):
        pytest.skip("renameat2(RENAME_EXCHANGE) is not supported here")
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(root / "d"),
                                str(root / "swap")], stdout=subprocess.PIPE, text=True)
    try:
        assert swapper.stdout.readline() == "ready\n"
        done = subprocess.run([sys.executable, "-c", SERVING, str(root), "100"],
                              capture_output=True, text=True, timeout=300)
    finally:
        swapper.kill()
        swapper.wait()
    assert done.returncode == 0, done.stderr
    seen, answered = json.loads(done.stdout)
    leaked = [text for text in seen if "OUTSIDE" in text]
    assert not leaked, leaked[:3]
    assert answered  # some walks were answered
