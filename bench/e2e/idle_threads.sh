#!/usr/bin/env bash
# Where the idle time goes, per thread: starts the program signed out with
# onboarding done and a virtual microphone, closes the main window to the
# tray, waits for start-up work to settle, then samples every thread of the
# program and its web processes over SECONDS (/proc/PID/task/*/stat and
# voluntary context switches). Prints a Markdown table.
#   bench/e2e/idle_threads.sh [SECONDS] [pipe|steady]
# pipe: the test microphone (a pipe source fed in 20 ms pieces, passed on
# piece by piece); steady: the monitor of a PulseAudio null sink, a
# timer-driven source that delivers at the latency its streams ask for, as
# sound-card sources do. Needs an X display and a D-Bus session (run-all.sh
# provides both) and SORVEL_BINARY, SORVEL_VMIC, SORVEL_XWINDOWS.
set -euo pipefail
seconds=${1:-60}
source_kind=${2:-pipe}
: "${SORVEL_BINARY:?}" "${SORVEL_VMIC:?}" "${SORVEL_XWINDOWS:?}"

work=$(mktemp -d /tmp/sorvel-idle-XXXXXX)
app=""
cleanup() {
  set +e
  if [ -n "$app" ]; then kill "$app" 2>/dev/null; wait "$app" 2>/dev/null; fi
  "$SORVEL_VMIC" stop "$work/vmic" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

config="$work/home/.config"
mkdir -p "$config/app.sorvel.desktop"
echo '{"onboarding_complete": true, "polish": true}' >"$config/app.sorvel.desktop/store.json"
export "$("$SORVEL_VMIC" start "$work/vmic")"
if [ "$source_kind" = steady ]; then
  pactl load-module module-null-sink sink_name=steady rate=16000 channels=1 >/dev/null
  pactl set-default-source steady.monitor
fi

HOME="$work/home" XDG_CONFIG_HOME="$config" "$SORVEL_BINARY" 2>"$work/stderr" &
app=$!
sleep 8
"$SORVEL_XWINDOWS" --close main >/dev/null || true
sleep 4

descendants() { local p; for p in $(pgrep -P "$1"); do echo "$p"; descendants "$p"; done; }
pids="$app $(descendants "$app" | tr '\n' ' ')"
snapshot() {  # pid tid name switches ticks
  for pid in $pids; do
    for task in /proc/"$pid"/task/*; do
      local stat switches
      stat=$(cut -d')' -f2 "$task/stat" 2>/dev/null) || continue
      switches=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$task/status" 2>/dev/null) || continue
      echo "$pid ${task##*/} $(tr ' ' '_' <"$task/comm") $switches $(echo "$stat" | awk '{print $12 + $13}')"
    done
  done
}
snapshot >"$work/before"
sleep "$seconds"
snapshot >"$work/after"

hz=$(getconf CLK_TCK)
echo "### Idle per thread over $seconds s, main window closed to the tray, $source_kind microphone source"
echo
echo "| process | thread | wake-ups/s | CPU % of one core |"
echo "|---|---|---|---|"
awk -v n="$seconds" -v hz="$hz" -v app="$app" '
  NR == FNR { switches[$2] = $4; ticks[$2] = $5; next }
  {
    dt = $5 - ticks[$2]; ds = $4 - switches[$2]; total += dt
    if (dt > 0 || ds > n) printf "| %s | %s | %.1f | %.2f %% |\n", ($1 == app ? "sorvel" : "web " $1), $3, ds / n, 100 * dt / hz / n
  }
  END { printf "| **all** | | | **%.2f %%** |\n", 100 * total / hz / n }
' "$work/before" "$work/after"
