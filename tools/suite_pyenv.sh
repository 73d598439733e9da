#!/usr/bin/env bash
# The test suite on another Python that pyenv holds (with its headers), for
# example 3.12.1 or 3.13.0: a venv of that interpreter in build/py-VERSION/,
# the package built and installed into it from this tree, then pytest.
#
#   tools/suite_pyenv.sh VERSION [pytest arguments]
#
# Exit status: 0 passed, 1 a test or the project's build failed, 75 skipped
# because the set-up outside the project failed (no such pyenv version, the
# package registry unreachable); the reason is printed as a warning. The
# server's packages (the mcp extra) and the tokenizer (the tokens extra) are
# installed in steps of their own: when one fails, a warning says so and only
# the tests that need it skip.
#
# TOKENIZERS_SPEC: the tokenizers requirement to install instead of the tokens
# extra's (for example 'tokenizers>=0.15,<1', to keep a suite on 0.x).
set -uo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
version="${1:?usage: tools/suite_pyenv.sh VERSION [pytest arguments]}"
shift
work="$repo/build/py-$version"
log="$work/setup.log"

skip() {
    echo "" >&2
    echo "WARNING: the suite on Python $version is SKIPPED: $*" >&2
    [[ -f "$log" ]] && tail -n 5 "$log" | sed 's/^/WARNING:   /' >&2
    echo "" >&2
    exit 75
}

mkdir -p "$work"
: >"$log"
prefix="$(pyenv prefix "$version" 2>>"$log")" || skip "pyenv has no $version"
python="$prefix/bin/python${version%.*}"
[[ -x "$python" ]] || skip "$python is missing"

# What the build and the tests need from the registry, installed apart from
# the project, so that a registry failure is told from a build failure.
venv="$work/venv"
if [[ ! -x "$venv/bin/python" ]]; then
    PYENV_VERSION="$version" "$python" -m venv "$venv" >>"$log" 2>&1 || skip "no venv"
fi
read -ra wanted < <("$venv/bin/python" "$repo/tools/test_requirements.py" "$repo/pyproject.toml")
"$venv/bin/pip" install -q "${wanted[@]}" >>"$log" 2>&1 ||
    skip "could not install the test tools from the registry"

# What only some tests import: a failure skips those tests, loudly.
optional() {
    local what="$1"
    shift
    "$venv/bin/pip" install -q "$@" >>"$log" 2>&1 && return
    echo "WARNING: $* could not be installed on Python $version: the tests of $what are SKIPPED" >&2
    tail -n 3 "$log" | sed 's/^/WARNING:   /' >&2
}
read -ra server < <("$venv/bin/python" "$repo/tools/test_requirements.py" "$repo/pyproject.toml" mcp)
optional "the MCP server" "${server[@]}"
# --tokenizer on the tokenizers of before 1.0 (they encode without compiling) on 3.12; the
# main suite has the newest, 1.x. The Hugging Face hub is reached through the HF_HUB_* variables.
[[ "$version" == 3.12.* ]] && : "${TOKENIZERS_SPEC:=tokenizers>=0.15,<1}"
if [[ -n "${TOKENIZERS_SPEC:-}" ]]; then
    tokenizer=("$TOKENIZERS_SPEC")
else
    read -ra tokenizer < <("$venv/bin/python" "$repo/tools/test_requirements.py" "$repo/pyproject.toml" tokens)
fi
optional "--tokenizer" "${tokenizer[@]}"

# The project itself: a failure here is the project's.
"$venv/bin/pip" install -q --no-cache-dir --no-build-isolation --no-deps --force-reinstall "$repo" ||
    { echo "FAILED: the package does not build on Python $version" >&2; exit 1; }
cd "$repo"
"$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" || exit 1
