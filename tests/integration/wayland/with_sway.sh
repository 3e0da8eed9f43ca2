#!/bin/sh
# Runs a test program against a headless sway of its own, inside a D-Bus
# session of its own. sway refuses to run as root, so it runs as nobody, with
# a runtime directory the test (root) can reach; its XWayland lets root's X
# clients in. WAYLAND_DISPLAY and DISPLAY name them for the test.
set -u
runtime=$(mktemp -d) || exit 1
chmod 755 "$runtime"
sway_dir="$runtime/sway"
mkdir -p "$sway_dir" && chown 65534:65534 "$sway_dir"
cat > "$runtime/config" <<CONFIG
xwayland enable
output HEADLESS-1 resolution 1280x800
default_border none
default_floating_border none
CONFIG
env -i PATH="$PATH" HOME="$sway_dir" XDG_RUNTIME_DIR="$sway_dir" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
    WLR_RENDERER=pixman setpriv --reuid=65534 --regid=65534 --clear-groups sway -c "$runtime/config" \
    > "$runtime/sway.log" 2>&1 &
sway_pid=$!
cleanup() {
    kill "$sway_pid" 2>/dev/null
    for _ in $(seq 30); do
        kill -0 "$sway_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$sway_pid" 2>/dev/null
    wait "$sway_pid" 2>/dev/null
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
x_display=$(setpriv --reuid=65534 --regid=65534 --clear-groups env SWAYSOCK="$(ls "$sway_dir"/sway-ipc.*.sock)" \
    swaymsg -t command "exec echo \$DISPLAY > $sway_dir/display" >/dev/null 2>&1; sleep 0.3; cat "$sway_dir/display" 2>/dev/null)
if [ -n "$x_display" ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups env DISPLAY="$x_display" xhost +si:localuser:root >/dev/null 2>&1
fi
mkdir -p "$runtime/root" && chmod 700 "$runtime/root"
export WAYLAND_DISPLAY="$socket" DISPLAY="$x_display" XDG_RUNTIME_DIR="$runtime/root" XDG_SESSION_TYPE=wayland
export SWAYSOCK="$(ls "$sway_dir"/sway-ipc.*.sock)" SORVEL_SWAY_LOG="$runtime/sway.log"
export NO_AT_BRIDGE=0 GTK_A11Y=atspi
dbus-run-session -- "$@"
