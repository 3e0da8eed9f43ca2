#!/bin/sh
# Runs a test program against a headless sway of its own, inside a D-Bus
# session of its own. sway refuses to run as root. Where user namespaces are
# allowed it runs in one of its own as an ordinary user that is the test's
# user outside: what its key bindings start is then the test's user to the
# session bus and the X server (SORVEL_SWAY_SAME_USER=1). Elsewhere it runs as
# nobody, with a runtime directory the test can reach, and its XWayland lets
# the test's X clients in. WAYLAND_DISPLAY and DISPLAY name them for the test.
set -u
runtime=$(mktemp -d) || exit 1
chmod 755 "$runtime"
sway_dir="$runtime/sway"
mkdir -p "$sway_dir"
# A command prefix, not a function: sway must be the process started in the
# background (the one cleanup stops), and neither prefix forks.
if unshare --user --map-user=1000 --map-group=1000 true 2>/dev/null; then
    as_sway="unshare --user --map-user=1000 --map-group=1000"
    export SORVEL_SWAY_SAME_USER=1
else
    as_sway="setpriv --reuid=65534 --regid=65534 --clear-groups"
    chown 65534:65534 "$sway_dir"
fi
cat > "$runtime/config" <<CONFIG
xwayland enable
output HEADLESS-1 resolution 1280x800
default_border none
default_floating_border none
CONFIG
$as_sway env -i PATH="$PATH" HOME="$sway_dir" XDG_RUNTIME_DIR="$sway_dir" WLR_BACKENDS=headless \
    WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman sway -c "$runtime/config" \
    > "$runtime/sway.log" 2>&1 &
sway_pid=$!
. "$(dirname "$0")/stop_within.sh"
cleanup() {
    stop_within "$sway_pid"
    rm -rf "$runtime"
}
trap cleanup EXIT
socket=""
for _ in $(seq 100); do
    for s in "$sway_dir"/wayland-*; do
        case "$s" in *.lock) ;; *) [ -S "$s" ] && socket="$s" ;; esac
    done
    [ -n "$socket" ] && [ -n "$(ls "$sway_dir"/sway-ipc.*.sock 2>/dev/null)" ] && break
    sleep 0.1
done
if [ -z "$socket" ]; then
    echo "sway did not start:" >&2
    cat "$runtime/sway.log" >&2
    exit 1
fi
# sway exports the XWayland display to what it starts: ask one of its children.
x_display=$($as_sway env SWAYSOCK="$(ls "$sway_dir"/sway-ipc.*.sock)" \
    swaymsg -t command "exec echo \$DISPLAY > $sway_dir/display" >/dev/null 2>&1; sleep 0.3; cat "$sway_dir/display" 2>/dev/null)
if [ -n "$x_display" ] && [ -z "${SORVEL_SWAY_SAME_USER:-}" ]; then
    $as_sway env DISPLAY="$x_display" xhost +si:localuser:root >/dev/null 2>&1
fi
mkdir -p "$runtime/root" && chmod 700 "$runtime/root"
export WAYLAND_DISPLAY="$socket" DISPLAY="$x_display" XDG_RUNTIME_DIR="$runtime/root" XDG_SESSION_TYPE=wayland
export SWAYSOCK="$(ls "$sway_dir"/sway-ipc.*.sock)" SORVEL_SWAY_LOG="$runtime/sway.log"
export NO_AT_BRIDGE=0 GTK_A11Y=atspi
dbus-run-session -- "$@"
