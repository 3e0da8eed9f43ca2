#!/usr/bin/env bash
# Runs one scenario of audio_itest in a private environment:
#   run_monitor_test.sh BINARY microphone   a private PulseAudio with the virtual
#                                           microphone of vmic.sh, fed with espeak-ng speech
#   run_monitor_test.sh BINARY handover     the same microphone, fed by the test itself
#   run_monitor_test.sh BINARY devices      the same microphone beside a second input (a
#                                           440 Hz tone) and an output whose monitor is no input
#   run_monitor_test.sh BINARY no-device    no sound server and no sound card in reach
set -euo pipefail

bin=$1 mode=$2
here=$(cd "$(dirname "$0")" && pwd)
vmic="$here/../vmic.sh"
work=$(mktemp -d /tmp/sorvel-audio-XXXXXX)
mkdir -p "$work/home"

cleanup() {
    [[ $mode == microphone || $mode == handover || $mode == devices ]] && "$vmic" stop "$work/vmic" || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export HOME="$work/home"
# JACK: never start a server, and look for one under a name nobody uses.
export JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER="sorvel-test-$$"

case $mode in
microphone)
    for tool in espeak-ng sox; do command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }; done
    espeak-ng -w "$work/speech-raw.wav" "Sorvel keeps the microphone open, so every word you say is heard."
    sox "$work/speech-raw.wav" -r 16000 -c 1 -b 16 -e signed-integer "$work/speech.wav"
    server=$(VMIC_OWNER_PID=$$ "$vmic" start "$work/vmic")
    export "${server?}"
    export SORVEL_TEST_VMIC="$vmic" SORVEL_TEST_VMIC_DIR="$work/vmic" SORVEL_TEST_SPEECH_WAV="$work/speech.wav"
    "$bin" --gtest_filter='AudioMonitorWithMicrophone.*'
    ;;
handover)
    server=$(VMIC_OWNER_PID=$$ "$vmic" start "$work/vmic")
    export "${server?}"
    export SORVEL_TEST_VMIC="$vmic" SORVEL_TEST_VMIC_DIR="$work/vmic"
    "$bin" --gtest_filter='AudioHandover.*'
    ;;
devices)
    server=$(VMIC_OWNER_PID=$$ "$vmic" start "$work/vmic")
    export "${server?}"
    pactl load-module module-sine-source source_name=tone rate=16000 frequency=440 \
        source_properties=device.description=Tone >/dev/null
    pactl load-module module-null-sink sink_name=speakers >/dev/null
    "$bin" --gtest_filter='AudioDevices.*'
    ;;
no-device)
    # A server address where nothing listens (and no autospawn for an explicit server).
    export PULSE_SERVER="unix:$work/no-pulse/native"
    filter='AudioMonitorWithoutDevice.*'
    if compgen -G '/dev/snd/pcmC*c' >/dev/null; then
        # Real capture hardware: hide /dev/snd in a private mount namespace.
        if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null; then
            echo "this machine has a sound card; hiding it needs root and unshare" >&2
            exit 77
        fi
        mkdir -p "$work/empty"
        unshare --mount sh -c 'mount --bind "$1" /dev/snd && exec "$2" --gtest_filter="$3"' sh \
            "$work/empty" "$bin" "$filter"
    else
        "$bin" --gtest_filter="$filter"
    fi
    ;;
*)
    echo "usage: run_monitor_test.sh BINARY microphone|handover|devices|no-device" >&2
    exit 2
    ;;
esac
