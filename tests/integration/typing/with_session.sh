#!/bin/sh
# Runs a test program inside a D-Bus session of its own. The private runtime
# directory keeps the accessibility bus that the session starts apart from
# any other session on the machine.
runtime=$(mktemp -d) || exit 1
XDG_RUNTIME_DIR="$runtime" dbus-run-session -- "$@"
status=$?
rm -rf "$runtime"
exit $status
