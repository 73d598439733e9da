#!/usr/bin/env bash
# Memory errors, leaks and undefined behaviour: build the extension with
# AddressSanitizer and UndefinedBehaviorSanitizer (UB aborts), install it with
# the pure-Python package into a venv of the normal python3.11, and run tests/
# with the sanitizer runtimes loaded and pymalloc off (PYTHONMALLOC=malloc, so
# that every object is a malloc block the sanitizer watches).
#
#   tools/asan.sh [pytest arguments]        e.g. tools/asan.sh tests/test_rendering.py
#
# Tests marked heavy are skipped (tools/not_heavy.sh; HEAVY=1 runs them too).
#
# Every process writes its reports to build/asan/reports/; the run fails on any
# report, or when the tests fail. Leak stacks are recorded with the fast
# unwinder, which stops in the interpreter's own code (built without frame
# pointers); to see the full stack of a reported leak, rerun the one test with
# ASAN_EXTRA=fast_unwind_on_malloc=0 (much slower).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
work="$repo/build/asan"
jobs="${JOBS:-2}"

# The interpreter itself, not a pyenv shim or a venv's link to it.
python="$(python3.11 -c 'import sys; print(sys.executable)')"
libasan="$(gcc -print-file-name=libasan.so)"
libubsan="$(gcc -print-file-name=libubsan.so)"
if [[ ! -f "$libasan" || ! -f "$libubsan" ]]; then
    echo "asan: gcc's libasan.so / libubsan.so not found" >&2
    exit 2
fi

venv="$work/venv"
if [[ ! -f "$venv/.tools-installed" ]] || [[ "$(cat "$venv/.tools-installed")" != "$python" ]] ||
    ! "$venv/bin/python" -c 'import pyfakefs' 2>/dev/null; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --disable-pip-version-check 'pytest>=7' 'hypothesis>=6.80' 'pyfakefs>=5.3'
    echo "$python" >"$venv/.tools-installed"
fi
# The venv's interpreter names start the interpreter with the sanitizer
# runtimes loaded first (the extension links them, and ASan must come first).
# Tests start child interpreters through sys.executable, so those get them too.
for name in python python3 python3.11; do
    rm -f "$venv/bin/$name"
    cat >"$venv/bin/$name" <<EOF
#!/usr/bin/env bash
LD_PRELOAD="$libasan:$libubsan" PYTHONMALLOC=malloc exec -a "\$0" "$python" "\$@"
EOF
    chmod +x "$venv/bin/$name"
done

cmake -S "$repo" -B "$work/cmake" -G Ninja -DPython_EXECUTABLE="$python" -DCMAKE_BUILD_TYPE=Debug \
    -DDV_EXTRA_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1" \
    >/dev/null
cmake --build "$work/cmake" -j"$jobs" >/dev/null
suffix="$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
so="$work/cmake/directory_viewer$suffix"

site="$("$python" -c 'import sys, sysconfig; print(sysconfig.get_paths(vars={"base": sys.argv[1]})["purelib"])' "$venv")"
rm -rf "$site/chat"
cp -r "$repo/src/chat" "$site/chat"
find "$site/chat" -name __pycache__ -prune -exec rm -rf {} +
cp "$so" "$work/cmake/_listing_scan$suffix" "$site/chat/ask_codebase/tools/"
# Programs that the tests run and that are not this interpreter (git, cmake,
# the compiler) must not inherit the preload: their own leaks would be
# reported. Each interpreter of the venv drops it from its environment at
# start-up (it is already loaded); `python -S` children keep it, harmlessly.
echo 'import os; os.environ.pop("LD_PRELOAD", None)' >"$site/_sanitizer_preload_scope.pth"

reports="$work/reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1${ASAN_EXTRA:+:$ASAN_EXTRA}"
# Leaks are counted from the reports below, after the interpreter's own are
# taken out, so they do not change a process's exit status.
export LSAN_OPTIONS="suppressions=$repo/tools/lsan.supp:print_suppressions=0:exitcode=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cd "$repo"
source "$repo/tools/not_heavy.sh"
not_heavy "$@"
status=0
"$venv/bin/python" -m pytest -q -p no:cacheprovider "${pytest_args[@]}" || status=$?
"$python" "$repo/tools/sanitizer_reports.py" "$reports" || status=1
exit "$status"
