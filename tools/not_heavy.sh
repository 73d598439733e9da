# Sourced by tools/asan.sh and tools/refleak.sh: the reruns skip the tests
# marked `heavy` (fuzzers, races, benchmark runs), which the suites of each
# Python version run once. `not_heavy ARGS...` sets the array pytest_args to
# ARGS with the marker expression `not heavy` added, joined with the caller's
# own `-m EXPR` (or `-mEXPR`) when there is one: `-m "not heavy and (EXPR)"`.
# HEAVY=1 leaves ARGS as they are (to run a heavy test under the rerun).
not_heavy() {
    pytest_args=()
    if [[ "${HEAVY:-}" == 1 ]]; then
        pytest_args=("$@")
        return
    fi
    local expr="" arg
    while (($#)); do
        arg="$1"
        shift
        if [[ "$arg" == "-m" && $# -gt 0 ]]; then
            expr="$1"  # pytest takes the last -m
            shift
        elif [[ "$arg" == -m?* ]]; then
            expr="${arg#-m}"
        else
            pytest_args+=("$arg")
        fi
    done
    if [[ -n "$expr" ]]; then
        pytest_args+=(-m "not heavy and ($expr)")
    else
        pytest_args+=(-m "not heavy")
    fi
}
