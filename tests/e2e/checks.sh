# Shared by the shell checks in this folder (source it): a temporary folder
# removed on exit, counted results, and the INI reader for desktop entries
# and units.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# Value of KEY in an INI-style FILE (first match).
key() { sed -n "s/^$2=//p" "$1" | head -n1; }

# finish WHAT: the summary line; exits 1 when any check failed.
finish() {
    if ((failures)); then
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all $1 checks passed"
}
