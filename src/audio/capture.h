#pragma once
// The recording buffer with its pre-roll, shared by the audio callback and the
// recording commands behind the capture lock, and the per-block processing
// that feeds it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/mutex.h"
#include "util/result.h"

namespace sorvel {

/// Which of the monitor's two input streams a block comes from: the resting
/// stream (blocks of about 100 ms, always open) or the live stream (the
/// library's small default blocks, open only while a recording runs).
enum class InputStream { rest, live };

/// The hand-over of a recording from the resting stream to the live stream.
/// Both carry the same microphone, but the live stream starts at a point of
/// the audio that the resting stream delivers only a block or two later. Live
/// samples wait in `pending` until their place in the recording is found by
/// comparing their content with what the resting stream wrote; from that
/// sample on the live stream alone writes the recording. The first stretch of
/// the live samples that holds sound is compared, so that a microphone giving
/// digital silence before the words is placed by the words; the two streams'
/// ADC times only place samples that hold no sound (or that no content
/// matched), and only where they put the live stream's start within a second
/// of the recording's length at the open.
struct LiveHandover {
    enum class Phase { off, pending, live };
    /// How the live samples found their place: by content, by the ADC times,
    /// or, with neither, by how long before the live stream opened the
    /// resting stream's last block had arrived.
    enum class Placement { none, content, time, estimated };
    Phase phase = Phase::off;
    Placement placement = Placement::none;
    std::size_t earliest = 0;     ///< recording length when the live stream opened: live audio begins at or after it
    std::size_t estimate = 0;     ///< earliest plus the resting stream's delay at the open, as far as it was seen
    std::size_t window_at = 0;    ///< where in `pending` the compared window starts (past the silence)
    bool window_found = false;    ///< `window_at` holds sound: the content search runs
    std::size_t next_offset = 0;  ///< the next recording offset to compare pending[0] with
    std::size_t best_offset = 0;  ///< best offset compared so far
    float best_match = 0.0f;      ///< 1 − error/energy of best_offset (1: identical)
    std::vector<float> pending;   ///< live samples not yet in the recording
    double pending_time = 0.0;    ///< ADC time of pending[0], s (0: unknown)
    std::size_t placed_at = 0;    ///< the recording offset pending[0] went to
    std::optional<double> time_said;  ///< where the ADC times put pending[0], in samples past `earliest`
    double rest_end_time = 0.0;   ///< ADC time just after the last resting sample recorded, s (0: unknown)
    bool released = false;        ///< the key is up: the recording ends where the live samples ended then
    std::size_t release_length = 0;  ///< pending samples at the release; later ones only help to place them
};

struct CaptureState {
    std::vector<float> pre_roll;  ///< mono, oldest first, at most the pre-roll capacity
    std::vector<float> samples;   ///< the current recording, mono, at most 60 s
    std::uint32_t sample_rate = 0;
    bool recording = false;
    std::uint64_t recording_serial = 0;  ///< counts recording starts
    std::uint64_t rest_blocks = 0;       ///< blocks the resting stream delivered
    std::chrono::steady_clock::time_point rest_arrived;  ///< when the resting stream's last block arrived
    LiveHandover handover;
};

/// Where a block comes from: its stream and the ADC time of its first frame
/// (seconds on the library's stream clock; 0 when unknown).
struct BlockOrigin {
    InputStream stream = InputStream::rest;
    double adc_time = 0.0;
};

/// Wakes the audio monitor between its ticks when a recording starts or ends.
class CaptureSignal {
public:
    void notify();
    /// Waits until notified or `limit` passed; consumes the notification.
    void wait_for(std::chrono::milliseconds limit);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_notified = false;
};

/// Level statistics of the running input stream, behind the stats lock.
struct AudioStats {
    std::uint64_t samples_seen = 0;  ///< finite values received, all channels, saturating
    float rms = 0.0f;                ///< smoothed RMS, 0..1
    float noise_floor = 0.0025f;     ///< adaptive background level, [0.0004, 0.05] once updated
    float snr_db = 0.0f;             ///< 0..42
    float peak = 0.0f;               ///< smoothed absolute peak
};

/// Seconds of audio the pre-roll keeps.
inline constexpr float k_pre_roll_seconds = 0.45f;
/// Longest recording, in seconds.
inline constexpr std::uint32_t k_max_recording_seconds = 60;
/// Longest stretch of live samples kept waiting for the hand-over, in seconds.
inline constexpr std::uint32_t k_max_pending_seconds = 3;
/// Frames per block of the resting stream: a tenth of a second.
inline constexpr std::uint32_t rest_block_frames(std::uint32_t sample_rate) { return sample_rate / 10; }
/// Longest wait at the release for the resting stream to deliver the audio
/// where the live stream starts: two resting blocks.
inline constexpr std::chrono::milliseconds k_release_wait{200};
/// A resting stream without a block for this long is not waited for.
inline constexpr std::chrono::milliseconds k_rest_silence{250};

/// round(rate × 0.45) in 32-bit float, half away from zero: 21600 at 48 kHz.
std::size_t pre_roll_capacity(std::uint32_t sample_rate);

/// Processes one interleaved block on a callback thread: mixes it to mono
/// into `mono` (reused scratch; it allocates only when a block is larger than
/// its capacity) and, from the resting stream, appends it to the pre-roll and,
/// while recording and before the hand-over, to the recording (60 s cap); from
/// the live stream, while a hand-over runs, to the pending samples or, once
/// handed over, to the recording. Updates `stats` from the block's finite
/// values unless it comes from the resting stream while the live stream
/// delivers, or from a live stream no recording uses. A poisoned stats lock
/// skips the statistics; a poisoned capture lock drops the samples. A sample
/// rate of 0 leaves the capture state untouched.
void handle_input_f32(std::span<const float> block, std::uint16_t channels, std::uint32_t sample_rate,
                      Mutex<AudioStats>& stats, Mutex<CaptureState>& capture, std::vector<float>& mono,
                      BlockOrigin origin = {});

/// Starts a recording: the pre-roll becomes its first samples (room for 60 s
/// reserved), a new serial is taken and any earlier hand-over is forgotten.
void begin_recording(CaptureState& capture);
/// The live stream is about to deliver for the current recording: live
/// samples from now on are placed in the recording by the hand-over.
void begin_live_handover(CaptureState& capture);
/// The live stream closed: the resting stream writes the recording again.
void end_live_handover(CaptureState& capture);
/// "content", "time", "estimated" or "none".
const char* placement_name(LiveHandover::Placement placement);
/// The placement for the log: its name and, once placed, where the live
/// audio began after the recording's length at the open and where the ADC
/// times put it ("content, live audio 0.152 s on (ADC times: 1.652 s)").
std::string handover_description(const LiveHandover& handover, std::uint32_t sample_rate);
/// At the end of a recording: places live samples still pending, by their
/// content where the resting stream's samples overlap them enough, otherwise
/// by the ADC times where they are plausible, otherwise by the estimate.
void settle_live_handover(CaptureState& capture);
/// The key was released: the recording ends where the live samples end now.
/// Live samples still arriving only help to find the seam; resting ones keep
/// coming in until the hand-over is settled.
void release_live_handover(CaptureState& capture);
/// Whether a released recording's live samples still wait for the resting
/// stream to deliver the audio that places them.
bool live_handover_waits(const CaptureState& capture);

/// How the wait at a recording's release ended.
enum class ReleaseWait {
    not_needed,  ///< the seam was found before the release (or no hand-over runs)
    placed,      ///< the resting stream delivered the audio that placed the live samples
    timed_out,   ///< k_release_wait passed first
    rest_silent, ///< the resting stream delivers nothing: not waited for
    abandoned,   ///< the recording ended or another one started meanwhile
};
/// "not_needed", "placed", "timed_out", "rest_silent" or "abandoned".
const char* release_wait_name(ReleaseWait wait);
/// After release_live_handover, with the capture lock not held: waits while
/// recording `serial`'s hand-over waits for the resting stream, at most
/// `limit`, and only while the resting stream delivered a block within
/// k_rest_silence. Takes the capture lock only briefly, between short sleeps.
ReleaseWait await_release(Mutex<CaptureState>& capture, std::uint64_t serial,
                          std::chrono::milliseconds limit = k_release_wait);

/// A recording taken at the key's release, with how its end was waited for.
struct ReleasedRecording {
    std::vector<float> samples;  ///< empty when another recording started meanwhile
    std::uint32_t sample_rate = 0;
    ReleaseWait wait = ReleaseWait::not_needed;
    std::chrono::milliseconds waited{0};
    LiveHandover::Placement placement = LiveHandover::Placement::none;
    std::string handover;  ///< handover_description of the recording's hand-over
};
/// Ends the current recording at the key's release: releases the hand-over,
/// waits (await_release) while its seam waits for the resting stream,
/// settles it and takes the samples. Error: "audio lock poisoned".
Result<ReleasedRecording> take_released_recording(Mutex<CaptureState>& capture);

/// A signed 16-bit sample as float: v / 32767 (so -32768 lands slightly below -1).
inline float i16_to_f32(std::int16_t v) { return static_cast<float>(v) / 32767.0f; }
/// An unsigned 16-bit sample as float: (v − 32768) / 32768.
inline float u16_to_f32(std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; }

/// Converts a block of signed 16-bit samples into `out` (resized, capacity reused).
void convert_i16_block(std::span<const std::int16_t> in, std::vector<float>& out);
/// Converts a block of unsigned 16-bit samples into `out` (resized, capacity reused).
void convert_u16_block(std::span<const std::uint16_t> in, std::vector<float>& out);

}  // namespace sorvel
