#!/usr/bin/env bash
# A virtual microphone for tests: a private PulseAudio server whose default
# source "vmic" is a pipe that this script feeds in real time (16 kHz mono
# s16le). Between feeds the microphone delivers silence, like an open
# microphone in a quiet room, so capture starts as soon as a client records.
#
#   vmic.sh start DIR      start PulseAudio and the microphone; prints one line
#                          PULSE_SERVER=unix:DIR/runtime/pulse/native
#                          that clients must have in their environment.
#   vmic.sh feed DIR WAV   play WAV (any format sox reads) through the microphone
#                          in real time; returns once it has been played.
#   vmic.sh stop DIR       stop the feeder and PulseAudio started for DIR.
#
# DIR is created if needed and should be short (the socket path inside it must
# stay under 108 bytes). Several DIRs give independent servers. When the
# environment variable VMIC_OWNER_PID is set at start, the feeder also stops
# PulseAudio once that process is gone (a safety net for killed test runs).
# Works as root: PulseAudio only warns about it.
set -euo pipefail

readonly RATE=16000

die() { echo "vmic: $*" >&2; exit 1; }

# True when PID runs and its command line mentions WORD (guards against reused pids).
pid_is() {
    local pid=$1 word=$2 cmdline
    [[ -n $pid ]] && cmdline=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline") && [[ $cmdline == *"$word"* ]]
}

pulse_pid() { cat "$1/runtime/pulse/pid" 2>/dev/null || true; }

cmd_start() {
    local dir=$1
    for tool in pulseaudio pactl sox; do command -v "$tool" >/dev/null || die "$tool is not installed"; done
    mkdir -p "$dir/runtime" "$dir/home" "$dir/queue"
    dir=$(cd "$dir" && pwd)
    chmod 700 "$dir/runtime"
    local socket="$dir/runtime/pulse/native"
    (( ${#socket} < 108 )) || die "directory path too long for a socket: $dir"
    local fifo="$dir/vmic.fifo"
    rm -f "$dir/pump.ready" "$fifo"  # module-pipe-source creates the FIFO itself and refuses an existing one

    (
        unset PULSE_SERVER
        export XDG_RUNTIME_DIR="$dir/runtime" HOME="$dir/home"
        pulseaudio --daemonize=yes --use-pid-file=yes -n --exit-idle-time=-1 \
            --realtime=no --high-priority=no --disable-shm=yes \
            --log-target="file:$dir/pulse.log" \
            --load="module-native-protocol-unix auth-anonymous=1 socket=$socket" \
            --load="module-pipe-source source_name=vmic file=$fifo format=s16le rate=$RATE channels=1" \
            </dev/null >/dev/null 2>>"$dir/pulse.log"
    ) || die "pulseaudio did not start (see $dir/pulse.log)"

    export PULSE_SERVER="unix:$socket"
    local tries=0
    until pactl info >/dev/null 2>&1; do
        (( ++tries < 100 )) || die "pulseaudio does not answer on $socket"
        sleep 0.05
    done
    pactl set-default-source vmic
    [[ -p $fifo ]] || die "no FIFO at $fifo"

    command -v python3 >/dev/null || die "python3 is not installed"
    nohup python3 -c "$PUMP_PY" "$dir" "${VMIC_OWNER_PID:-}" "$RATE" >/dev/null 2>"$dir/pump.log" &
    echo $! >"$dir/pump.pid"
    tries=0
    until [[ -e $dir/pump.ready ]]; do
        (( ++tries < 400 )) || die "the feeder did not start (see $dir/pump.log)"
        sleep 0.05
    done
    echo "PULSE_SERVER=unix:$socket"
}

# The feeder, one long-lived process so that pacing survives a loaded
# machine: every 20 ms of wall-clock time it writes 20 ms of audio into the
# FIFO, the next queued recording if there is one, else silence. A queued
# file is removed once it has been written completely. The FIFO is shrunk to
# 16 KiB so at most half a second of audio waits in it while nobody records.
readonly PUMP_PY='
import fcntl, glob, os, select, sys, time
d, owner = sys.argv[1], sys.argv[2]
rate, chunk_ms = int(sys.argv[3]), 20
chunk_bytes = rate * 2 * chunk_ms // 1000
pulse = int(open(os.path.join(d, "runtime/pulse/pid")).read())

def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False

fd = os.open(os.path.join(d, "vmic.fifo"), os.O_RDWR | os.O_NONBLOCK)  # read-write: never blocks on open
try:
    fcntl.fcntl(fd, 1031, 16384)  # F_SETPIPE_SZ
except OSError:
    pass
silence = bytes(chunk_bytes)
open(os.path.join(d, "pump.ready"), "w").close()
current, data, pos = None, b"", 0
due = time.monotonic()
while alive(pulse):
    if owner and not alive(int(owner)):
        os.kill(pulse, 15)
        break
    if current is None:
        queued = sorted(glob.glob(os.path.join(d, "queue", "*.raw")))
        if queued:
            current, pos = queued[0], 0
            with open(current, "rb") as f:
                data = f.read()
    if current is not None:
        view = memoryview(data[pos:pos + chunk_bytes])
        pos += chunk_bytes
    else:
        view = memoryview(silence)
    while view:
        if not select.select([], [fd], [], 0.25)[1]:
            if not alive(pulse):
                sys.exit(0)
            continue
        try:
            view = view[os.write(fd, view):]
        except BlockingIOError:
            pass
    if current is not None and pos >= len(data):
        os.unlink(current)
        current = None
    due += chunk_ms / 1000
    delay = due - time.monotonic()
    if delay > 0:
        time.sleep(delay)
    elif delay < -1:
        due = time.monotonic()  # stalled (nobody reading, or a busy machine): resume without a burst
'

cmd_feed() {
    local dir=$1 wav=$2
    [[ -f $wav ]] || die "no such file: $wav"
    pid_is "$(cat "$dir/pump.pid" 2>/dev/null)" vmic.fifo || die "the microphone in $dir is not running"
    local name tmp raw
    name=$(date +%s%N)
    tmp="$dir/queue/$name.tmp"
    raw="$dir/queue/$name.raw"
    sox "$wav" -t raw -r "$RATE" -e signed-integer -b 16 -c 1 -L "$tmp"
    local bytes seconds
    bytes=$(stat -c %s "$tmp")
    seconds=$((bytes / (RATE * 2) + 1))
    mv "$tmp" "$raw"
    local deadline=$((SECONDS + seconds + 30))
    while [[ -e $raw ]]; do
        (( SECONDS < deadline )) || die "playback of $wav did not finish"
        sleep 0.02
    done
}

cmd_stop() {
    local dir=$1 pid
    pid=$(cat "$dir/pump.pid" 2>/dev/null || true)
    if pid_is "$pid" vmic.fifo; then kill "$pid" 2>/dev/null || true; fi
    pid=$(pulse_pid "$dir")
    if pid_is "$pid" pulseaudio; then
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 100); do pid_is "$pid" pulseaudio || break; sleep 0.05; done
        if pid_is "$pid" pulseaudio; then kill -KILL "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$dir/pump.pid"
}

case ${1:-} in
start) [[ $# -eq 2 ]] || die "usage: vmic.sh start DIR"; cmd_start "$2" ;;
feed) [[ $# -eq 3 ]] || die "usage: vmic.sh feed DIR WAV"; cmd_feed "$2" "$3" ;;
stop) [[ $# -eq 2 ]] || die "usage: vmic.sh stop DIR"; cmd_stop "$2" ;;
*) die "usage: vmic.sh start DIR | feed DIR WAV | stop DIR" ;;
esac
