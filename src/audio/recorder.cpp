/*
 * Every change to the capture state happens under its lock, and each way of starting or ending a
 * recording then notifies the signal, so that the monitor opens or closes the live stream.
 */
#include "audio/recorder.h"

namespace sorvel {

Result<Recorder::Started> Recorder::start() {
    Started started;
    {
        auto capture = m_capture->lock();
        if (!capture) return err("audio lock poisoned");
        CaptureState& c = **capture;
        begin_recording(c);
        // Read under the same lock as begin_recording, so that the count covers the pre-roll
        // alone, before a microphone thread can add a block.
        started.seeded = c.samples.size();
        started.sample_rate = c.sample_rate;
        started.serial = c.recording_serial;
    }
    // The monitor opens the live stream at once instead of at its next tick.
    m_signal.notify();
    return started;
}

Status Recorder::cancel() {
    auto capture = m_capture->lock();
    if (!capture) return err("audio lock poisoned");
    (*capture)->recording = false;
    (*capture)->samples.clear();
    m_signal.notify();
    return ok_status();
}

Result<ReleasedRecording> Recorder::take_released() {
    auto released = take_released_recording(*m_capture);
    m_signal.notify();
    return released;
}

bool Recorder::ready(std::chrono::steady_clock::time_point now) {
    if (!m_stream_running.load()) return false;
    // Zero means that no block has arrived yet. A block 499 ms old still counts as fresh, one 500
    // ms old does not.
    const std::int64_t last = m_last_block_ns.load();
    if (last == 0 || now.time_since_epoch() - std::chrono::steady_clock::duration(last) >= k_fresh_block_window)
        return false;
    auto guard = m_capture->lock();
    return guard && (*guard)->sample_rate != 0;
}

}  // namespace sorvel
