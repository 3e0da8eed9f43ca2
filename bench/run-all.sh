#!/usr/bin/env bash
# Runs every benchmark once and prints the figures: the Google Benchmark
# programs (in-process pieces) and the whole-process measurements of
# bench/e2e/measure.mjs (start-up, idle cost, release-to-text latency).
# Not part of ./test. Builds what it needs; starts Xvfb (1440x900x24) and a
# D-Bus session when there are none; the measurement starts PulseAudio and
# sorvel-server itself.
#   bench/run-all.sh [OUTPUT_DIR]     (default: build/bench-results)
# With SORVEL_BENCH_IDLE_BREAKDOWN=1 it also runs bench/e2e/idle_breakdown.mjs
# (where the idle CPU time goes, about two more minutes); with
# SORVEL_BENCH_IDLE_THREADS=1 bench/e2e/idle_threads.sh, per thread with each
# kind of microphone source (about two and a half more minutes).
set -euo pipefail
# shellcheck source=SCRIPTDIR/../scripts/common.sh
source "$(dirname "$0")/../scripts/common.sh"

dir="$root/build"
out=${1:-$dir/bench-results}
mkdir -p "$out"

programs=(release_path_bench audio_bench typing_bench sorvel_server_bench sorvel sorvel-server
          text_field_client sorvel_xwindows sorvel_wait_window sorvel_xkey sorvel_type_text sorvel_input_method)
# Typing on Wayland runs on a headless sway of its own, where sway is installed.
if command -v sway >/dev/null 2>&1; then programs+=(typing_wayland_bench keyboard_keeper); fi
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSORVEL_BUILD_TESTS=ON -DSORVEL_BUILD_BENCHMARKS=ON >/dev/null
fi
# The build directory is shared: build under the same lock the other builds take.
flock /tmp/sorvel-build.lock cmake --build "$dir" --target "${programs[@]}" -j"$jobs"

if [ -z "${DISPLAY:-}" ]; then
  start_xvfb_if_needed 1440x900x24
  trap '[ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true' EXIT
fi
export NO_AT_BRIDGE=0 GTK_A11Y=atspi
export SORVEL_BINARY="$dir/src/app/sorvel" SORVEL_SERVER="$dir/server/sorvel-server"
export SORVEL_TEXT_FIELD="$dir/tests/integration/typing/text_field_client"
export SORVEL_VMIC="$root/tests/integration/vmic.sh" SORVEL_XWINDOWS="$dir/tests/app/sorvel_xwindows"
export SORVEL_WAIT_WINDOW="$dir/bench/e2e/sorvel_wait_window" SORVEL_XKEY="$dir/bench/e2e/sorvel_xkey" SORVEL_BENCH_OUT="$out/e2e.json"

session() {
  if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then "$@"; else dbus-run-session -- "$@"; fi
}

run_bench() {  # name program [args...]
  local name=$1
  shift
  echo "== $name"
  "$@" --benchmark_out="$out/$name.json" --benchmark_out_format=json 2>/dev/null | tee "$out/$name.txt"
}

run_bench release_path "$dir/bench/e2e/release_path_bench"
run_bench audio "$dir/bench/audio/audio_bench"
run_bench typing "$dir/bench/typing/typing_bench"
if command -v sway >/dev/null 2>&1; then
  run_bench typing_wayland "$root/tests/integration/wayland/with_sway.sh" "$dir/bench/typing/typing_wayland_bench"
fi
run_bench recognition "$dir/server/bench/sorvel_server_bench"

echo "== whole process (start-up, idle, latency)"
session node "$root/bench/e2e/measure.mjs" | tee "$out/e2e.md"
echo "== recognition while the key is held, against the whole recording at the release"
SORVEL_BENCH_OUT="$out/streaming.json" session node "$root/bench/e2e/streaming.mjs" | tee "$out/streaming.md"
echo "== text known → last character, into real applications"
export SORVEL_TYPE_TEXT="$dir/tests/real-apps/sorvel_type_text"
WAYLAND_DISPLAY='' SORVEL_BENCH_OUT="$out/typing-apps-x11.json" session node "$root/bench/e2e/typing_apps.mjs" |
  tee "$out/typing-apps-x11.md"
if command -v sway >/dev/null 2>&1; then
  SORVEL_KEYBOARD_KEEPER="$dir/tests/integration/wayland/keyboard_keeper" SORVEL_BENCH_OUT="$out/typing-apps-wayland.json" \
    "$root/tests/integration/wayland/with_sway.sh" node "$root/bench/e2e/typing_apps.mjs" | tee "$out/typing-apps-wayland.md"
fi
if command -v kwin_wayland >/dev/null 2>&1; then
  SORVEL_KWIN_INPUT_METHOD="$dir/src/libexec/sorvel/sorvel-input-method" SORVEL_BENCH_OUT="$out/typing-apps-kde.json" \
    "$root/tests/integration/wayland/with_kwin.sh" node "$root/bench/e2e/typing_apps.mjs" | tee "$out/typing-apps-kde.md"
  SORVEL_BENCH_OUT="$out/typing-apps-kde-portal.json" \
    "$root/tests/integration/wayland/with_kwin.sh" node "$root/bench/e2e/typing_apps.mjs" | tee "$out/typing-apps-kde-portal.md"
fi
if [ "${SORVEL_BENCH_IDLE_BREAKDOWN:-0}" = 1 ]; then
  echo "== idle breakdown"
  session node "$root/bench/e2e/idle_breakdown.mjs" | tee "$out/idle-breakdown.md"
fi
if [ "${SORVEL_BENCH_IDLE_THREADS:-0}" = 1 ]; then
  echo "== idle per thread"
  for kind in pipe steady; do session "$root/bench/e2e/idle_threads.sh" 60 "$kind"; echo; done | tee "$out/idle-threads.md"
fi
echo "Figures in $out"
