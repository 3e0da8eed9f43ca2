# Sourced by the compositor wrappers: stop_within PID ends a process, asking
# first and insisting after three seconds, and reaps it.
stop_within() {
    kill "$1" 2>/dev/null
    for _ in $(seq 30); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
