#!/bin/sh
# Runs a test program inside a headless KWin (KDE Plasma's compositor) of its
# own, with a D-Bus session of its own, as an ordinary user of a user
# namespace (the test's user outside). The test program runs in the same
# namespace: the desktop portal and the accessibility bus that D-Bus starts
# there serve only callers they can see.
#
#   SORVEL_KWIN_INPUT_METHOD  a program KWin starts as its input method
#   SORVEL_KWIN_LAYOUTS       the keyboard layouts, first active (us,ru)
#
# The test gets WAYLAND_DISPLAY, DISPLAY (KWin's XWayland), the session bus,
# XDG_CURRENT_DESKTOP=KDE and SORVEL_KWIN_LOG (KWin's output).
set -u
if [ "${1:-}" != "--inside" ]; then
    kwin=$(command -v kwin_wayland) || { echo "kwin_wayland is not installed (Debian: kwin-wayland)" >&2; exit 1; }
    unshare --user --map-user=1000 --map-group=1000 true 2>/dev/null \
        || { echo "no user namespace here (not allowed, or unshare lacks --map-user): KWin cannot run headless" >&2; exit 1; }
    top=$(mktemp -d) || exit 1
    chmod 700 "$top"
    trap 'rm -rf "$top"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    mkdir -p "$top/run" "$top/home/.config" && chmod 700 "$top/run"
    # The installed binary carries a file capability that a process of a
    # user namespace cannot take up ("Operation not permitted"); a copy
    # without it runs.
    cp "$kwin" "$top/kwin_wayland"
    cat > "$top/home/.config/kxkbrc" <<CONFIG
[Layout]
LayoutList=${SORVEL_KWIN_LAYOUTS:-us,ru}
Use=true
CONFIG
    unshare --user --map-user=1000 --map-group=1000 env SORVEL_KWIN_TOP="$top" HOME="$top/home" \
        XDG_CONFIG_HOME="$top/home/.config" XDG_RUNTIME_DIR="$top/run" "$0" --inside "$@"
    exit $?
fi
shift
top=$SORVEL_KWIN_TOP
log="$top/kwin.log"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE SORVEL_KWIN_LOG="$log"
bus="$XDG_RUNTIME_DIR/bus"
bus_pid=$(dbus-daemon --session --fork --address="unix:path=$bus" --print-pid=1) || exit 1
export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus"
socket=sorvel-kwin
dbus-update-activation-environment WAYLAND_DISPLAY="$socket" XDG_SESSION_TYPE XDG_CURRENT_DESKTOP \
    XDG_RUNTIME_DIR HOME XDG_CONFIG_HOME QT_QPA_PLATFORM=wayland
# What KWin starts gets its XWayland display: one such child names it.
start_kwin() {
    "$top/kwin_wayland" --virtual --xwayland --width 1280 --height 800 --socket "$socket" --no-lockscreen "$@" \
        "sh -c 'echo \$DISPLAY > \"$top/display\"'" > "$log" 2>&1 &
}
if [ -n "${SORVEL_KWIN_INPUT_METHOD:-}" ]; then
    start_kwin --inputmethod "$SORVEL_KWIN_INPUT_METHOD"
else
    start_kwin
fi
kwin_pid=$!
. "$(dirname "$0")/stop_within.sh"
cleanup() {
    stop_within "$kwin_pid"
    # What the bus started (portals, the accessibility bus) ends with it.
    stop_within "$bus_pid"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
for _ in $(seq 150); do
    [ -S "$XDG_RUNTIME_DIR/$socket" ] && [ -s "$top/display" ] && break
    kill -0 "$kwin_pid" 2>/dev/null || break
    sleep 0.1
done
if ! [ -S "$XDG_RUNTIME_DIR/$socket" ] || ! [ -s "$top/display" ]; then
    echo "KWin did not start:" >&2
    cat "$log" >&2
    exit 1
fi
export WAYLAND_DISPLAY="$socket" DISPLAY="$(cat "$top/display")"
dbus-update-activation-environment DISPLAY
export NO_AT_BRIDGE=0 GTK_A11Y=atspi QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
"$@"
