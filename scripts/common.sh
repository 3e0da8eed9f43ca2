# Shared by scripts/run and scripts/test.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# build DIR [cmake options...]: configures (once) and builds in Release.
build() {
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

# Starts Xvfb on a free display when there is no DISPLAY; sets DISPLAY and
# XVFB_PID. Screen size: $1 (default 1440x900x24).
start_xvfb_if_needed() {
  [ -n "${DISPLAY:-}" ] && return 0
  local n=${SORVEL_XVFB_DISPLAY:-99}
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 "${1:-1440x900x24}" -nolisten tcp >/dev/null 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    sleep 0.1
  done
  echo "No DISPLAY was set: started Xvfb on $DISPLAY"
}
