#!/usr/bin/env bash
# The test suite on Python 3.14, which only Debian sid has: a sid chroot made
# with debootstrap (or the one left by an earlier run), this tree copied in,
# the package built and installed into a venv there, then pytest. Needs root.
#
#   tools/suite_sid.sh [pytest arguments]
#
# SID_CHROOT names the chroot's directory (default /var/tmp/chat-directory-viewer-sid).
# Exit status: 0 passed, 1 a test or the project's build failed, 75 skipped
# because the set-up outside the project failed (not root, the registry
# unreachable, sid's packages in transition); the reason is printed as a warning.
# The server's packages (the mcp extra) and the tokenizer (the tokens extra)
# are installed in steps of their own: when one fails, a warning says so and
# only the tests that need it skip.
#
# TOKENIZERS_SPEC: the tokenizers requirement to install instead of the tokens
# extra's (for example 'tokenizers>=0.15,<1', to keep a suite on 0.x).
set -uo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
root="${SID_CHROOT:-/var/tmp/chat-directory-viewer-sid}"
python=python3.14
mkdir -p "$repo/build"
log="$repo/build/sid-setup.log"
: >"$log"

skip() {
    echo "" >&2
    echo "WARNING: the suite on Python 3.14 (Debian sid) is SKIPPED: $*" >&2
    tail -n 5 "$log" | sed 's/^/WARNING:   /' >&2
    echo "" >&2
    exit 75
}

[[ "$(id -u)" == 0 ]] || skip "making and entering a chroot needs root"

# One run at a time: runs share the chroot, its venv and the tree copied in.
mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock 9

ready() { [[ -f "$root/usr/include/$python/Python.h" ]] && chroot "$root" "$python" -c 'import ensurepip' 2>>"$log"; }
if ! ready; then
    if ! command -v debootstrap >/dev/null; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >>"$log" 2>&1 ||
            skip "debootstrap could not be installed"
    fi
    rm -rf --one-file-system "$root"
    debootstrap --variant=minbase \
        --include="$python,$python-dev,$python-venv,g++,git,ca-certificates" \
        sid "$root" http://deb.debian.org/debian >>"$log" 2>&1 || { rm -rf --one-file-system "$root"; skip "debootstrap of sid failed"; }
    ready || skip "the chroot has no working $python"
fi
# pip inside the chroot: the host's certificates and name servers.
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

# The tree as git sees it (tracked and untracked files, nothing ignored).
work=/root/chat-directory-viewer
rm -rf --one-file-system "${root:?}$work"
mkdir -p "$root$work"
git -C "$repo" ls-files -z --cached --others --exclude-standard |
    (cd "$repo" && tar --null -T - -cf - 2>/dev/null) | tar -xf - -C "$root$work" ||
    { echo "FAILED: could not copy the tree into the chroot" >&2; exit 1; }

# The tests start processes and read /proc; unmounted again on the way out.
mount -t proc proc "$root/proc" 2>>"$log" || skip "cannot mount /proc in the chroot"
mount --bind /dev "$root/dev" 2>>"$log" || { umount "$root/proc"; skip "cannot bind /dev into the chroot"; }
trap 'umount -l "$root/dev"; umount -l "$root/proc"' EXIT
trap 'exit 1' INT TERM

inside() { chroot "$root" /usr/bin/env -i HOME=/root PATH=/root/venv/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"; }
if ! inside test -x /root/venv/bin/python; then
    inside "$python" -m venv /root/venv >>"$log" 2>&1 || skip "no venv"
fi
read -ra wanted < <(inside /root/venv/bin/python "$work/tools/test_requirements.py" "$work/pyproject.toml")
inside /root/venv/bin/pip install -q "${wanted[@]}" >>"$log" 2>&1 ||
    skip "could not install the test tools from the registry"

# What only some tests import: a failure skips those tests, loudly.
optional() {
    local what="$1"
    shift
    inside /root/venv/bin/pip install -q "$@" >>"$log" 2>&1 && return
    echo "WARNING: $* could not be installed on Python 3.14: the tests of $what are SKIPPED" >&2
    tail -n 3 "$log" | sed 's/^/WARNING:   /' >&2
}
read -ra server < <(inside /root/venv/bin/python "$work/tools/test_requirements.py" "$work/pyproject.toml" mcp)
optional "the MCP server" "${server[@]}"
if [[ -n "${TOKENIZERS_SPEC:-}" ]]; then
    tokenizer=("$TOKENIZERS_SPEC")
else
    read -ra tokenizer < <(inside /root/venv/bin/python "$work/tools/test_requirements.py" "$work/pyproject.toml" tokens)
fi
optional "--tokenizer" "${tokenizer[@]}"

inside /root/venv/bin/pip install -q --no-cache-dir --no-build-isolation --no-deps --force-reinstall "$work" ||
    { echo "FAILED: the package does not build on Python 3.14" >&2; exit 1; }
inside /bin/sh -c 'cd "$0" && exec /root/venv/bin/python -m pytest -q -p no:cacheprovider "$@"' \
    "$work" "$@" || exit 1
