#pragma once
// The recorder: the capture state the microphone threads fill, the flags that
// tell whether audio is flowing, and the recording's start, cancel and
// release. Built once at start-up; the audio monitor (monitor.h) runs the
// streams that feed it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/capture.h"
#include "util/mutex.h"
#include "util/result.h"

namespace sorvel {

/// Capture is ready only while fresh audio arrives: a block within this long.
inline constexpr std::chrono::milliseconds k_fresh_block_window{500};

class Recorder {
public:
    Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// What a started recording holds at once: the pre-roll it was seeded with.
    struct Started {
        std::size_t seeded = 0;      ///< samples
        std::uint32_t sample_rate = 0;
        std::uint64_t serial = 0;    ///< the capture state's recording_serial of this recording
    };
    /// Starts collecting a recording seeded with the pre-roll and wakes the
    /// monitor, which opens the live stream. Error: "audio lock poisoned".
    Result<Started> start();
    /// Stops collecting and drops what was collected. Error: "audio lock poisoned".
    Status cancel();
    /// Ends the recording at the key's release (take_released_recording) and
    /// wakes the monitor, which closes the live stream.
    Result<ReleasedRecording> take_released();
    /// True when the input stream runs and its last block arrived within
    /// k_fresh_block_window of `now`.
    bool ready(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    /// Whether an input stream is open now.
    bool stream_running() const { return m_stream_running.load(); }
    /// Why capture is not ready, in the words a hold that cannot start is
    /// answered with: "no_microphone" when the last attempt to open the input
    /// found no input it could open, else "not_ready".
    const char* not_ready_reason() const { return m_no_microphone.load() ? "no_microphone" : "not_ready"; }

    // The audio monitor's side.

    /// The capture state; the streams' callbacks keep their own reference.
    const std::shared_ptr<Mutex<CaptureState>>& capture() const { return m_capture; }
    /// Wakes the monitor when a recording starts or ends.
    CaptureSignal& signal() { return m_signal; }
    /// Set by the first caller only: whether this call claims the monitor thread.
    bool claim_monitor() {
        bool expected = false;
        return m_monitor_started.compare_exchange_strong(expected, true);
    }
    /// Whether a monitor thread was claimed.
    bool monitor_claimed() const { return m_monitor_started.load(); }
    void set_stream_running(bool running) { m_stream_running.store(running); }
    /// Whether the last attempt to open the input found none it could open
    /// (no device, no sound server, a format it cannot take).
    void set_no_microphone(bool none) { m_no_microphone.store(none); }
    /// The input the user chose (a sound server's source name; empty: its
    /// default), and a request to the monitor to open it now. Any thread.
    void choose_input(std::string id) {
        if (auto guard = m_input_choice.lock()) **guard = std::move(id);
        m_reopen.store(true);
        m_signal.notify();
    }
    std::string input_choice() {
        auto guard = m_input_choice.lock();
        return guard ? **guard : std::string();
    }
    /// Whether the input was chosen since the last call.
    bool take_reopen() { return m_reopen.exchange(false); }
    bool reopen_pending() const { return m_reopen.load(); }
    /// When the input stream last delivered a block (steady clock, ns since
    /// its epoch); 0 before the first.
    std::atomic<std::int64_t>& last_block_ns() { return m_last_block_ns; }

private:
    std::shared_ptr<Mutex<CaptureState>> m_capture = std::make_shared<Mutex<CaptureState>>();
    CaptureSignal m_signal;
    std::atomic<bool> m_monitor_started{false};
    std::atomic<bool> m_stream_running{false};
    std::atomic<bool> m_no_microphone{false};
    std::atomic<std::int64_t> m_last_block_ns{0};
    Mutex<std::string> m_input_choice;
    std::atomic<bool> m_reopen{false};
};

}  // namespace sorvel
