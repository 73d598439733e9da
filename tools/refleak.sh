#!/usr/bin/env bash
# Reference-leak hunt: build the extension against Debian's debug interpreter
# (python3.11d, Py_DEBUG: sys.gettotalrefcount / sys.getallocatedblocks),
# install it with the pure-Python package into a venv of that interpreter,
# and run tests/ with every test repeated (tools/refleak_plugin.py).
#
#   tools/refleak.sh [pytest arguments]     e.g. tools/refleak.sh tests/test_paging.py
#
# REFLEAK_RUNS=WARMUP:COUNTED (default 3:3). Work files go to build/refleak/;
# the deltas of every test are written to build/refleak/deltas.tsv.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$repo/build/refleak"
dbg=/usr/bin/python3.11d
jobs="${JOBS:-2}"

# python3.11-dbg brings the interpreter and /usr/include/python3.11d, whose
# headers are symlinks into libpython3.11-dev's /usr/include/python3.11 (not a
# dependency of the -dbg packages); python3.11-venv gives it ensurepip.
packages=(python3.11-dbg libpython3.11-dev python3.11-venv)
if [[ ! -x "$dbg" || ! -f /usr/include/python3.11d/Python.h || ! -f /usr/include/python3.11d/pyconfig.h ]] ||
    ! "$dbg" -c 'import ensurepip' 2>/dev/null; then
    if [[ "$(id -u)" != 0 ]]; then
        echo "refleak: needs $dbg and its headers: apt-get install ${packages[*]}" >&2
        exit 2
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${packages[@]}" >/dev/null
fi

# A venv of the debug interpreter with the test tools (kept between runs).
venv="$work/venv"
if [[ ! -x "$venv/bin/python" ]] || ! "$venv/bin/python" -c 'import pytest, hypothesis, pyfakefs' 2>/dev/null; then
    rm -rf "$venv"
    "$dbg" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check 'pytest>=7' 'hypothesis>=6.80' 'pyfakefs>=5.3'
fi

# The extension, built against the debug headers. Debian's python3.11d
# include directory holds symlinks to the release headers, so Python.h's
# #include "pyconfig.h" finds the release pyconfig.h (no Py_DEBUG) and the
# module's Py_INCREF/Py_DECREF would not count in sys.gettotalrefcount().
# Forcing the debug pyconfig.h first makes the release one a no-op (same
# include guard).
cmake -S "$repo" -B "$work/cmake" -G Ninja -DPython_EXECUTABLE="$dbg" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-include /usr/include/python3.11d/pyconfig.h" >/dev/null
cmake --build "$work/cmake" -j"$jobs" >/dev/null
suffix="$("$dbg" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
so="$work/cmake/directory_viewer$suffix"
if [[ ! -f "$so" ]]; then
    echo "refleak: expected $so; built: $(ls "$work/cmake"/*.so 2>/dev/null)" >&2
    exit 2
fi

# Install: the package from src/ and the extension in its place.
site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
rm -rf "$site/chat"
cp -r "$repo/src/chat" "$site/chat"
find "$site/chat" -name __pycache__ -prune -exec rm -rf {} +
cp "$so" "$work/cmake/_listing_scan$suffix" "$site/chat/ask_codebase/tools/"

# The module's reference counting must be the debug interpreter's: when the
# module's Py_INCREF is not counted, each new reference that a getter hands
# out and the caller drops lowers the total by one.
"$venv/bin/python" - <<'EOF'
import sys
import chat.ask_codebase.tools.directory_viewer as dv
getter = dv.DirectoryViewer.items.fget
def drift(calls=1000):
    before = sys.gettotalrefcount()
    for _ in range(calls):
        getter.__name__
    return sys.gettotalrefcount() - before
drift()
if drift() < -500:
    sys.exit("refleak: the extension's reference counts are not seen by sys.gettotalrefcount() "
             "(built without Py_DEBUG?)")
EOF

cd "$repo"
export PYTHONPATH="$repo/tools${PYTHONPATH:+:$PYTHONPATH}"
# Tests marked heavy are skipped (HEAVY=1 runs them too).
source "$repo/tools/not_heavy.sh"
not_heavy "$@"
exec "$venv/bin/python" -m pytest -p refleak_plugin --refleak="${REFLEAK_RUNS:-3:3}" \
    --refleak-report="$work/deltas.tsv" -q -p no:cacheprovider "${pytest_args[@]}"
