#pragma once
// The always-open microphone: a thread that owns the PortAudio input streams
// (the resting one with 100 ms blocks, always open, and the live one with
// small blocks while a recording runs), feeds every block to
// handle_input_f32 and sends the HUD its level about thirty times a second.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/capture.h"

namespace sorvel {

class AppHandle;
struct AppState;

/// Sample formats the monitor can take from a device.
enum class SampleFormat { F32, I16, U16 };

/// "F32", "I16" or "U16".
const char* sample_format_name(SampleFormat format);

/// Why a monitor run ended.
struct AudioError {
    enum class Kind { no_input_device, unsupported_sample_format, library, stats_lock_poisoned, stream_stopped };
    Kind kind;
    std::string detail;  ///< the format's name, or the library's description
};

/// The text the pages see: "no input device found", "audio error: ...", ...
std::string audio_error_text(const AudioError& error);

/// Payload of "audio-ready".
struct AudioReadyPayload {
    std::string device_name;
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

inline constexpr std::size_t k_bar_count = 28;

/// Payload of "audio-level".
struct AudioLevelPayload {
    float rms = 0.0f;
    float noise_floor = 0.0f;
    float snr_db = 0.0f;
    float peak = 0.0f;
    float level = 0.0f;  ///< display level, 0..1
    bool input_seen = false;
    std::array<float, k_bar_count> bars{};  ///< each in [0.03, 1]
};

/// {device_name, channels, sample_rate, sample_format}, in that order.
nlohmann::ordered_json to_json(const AudioReadyPayload& payload);
/// {rms, noise_floor, snr_db, peak, level, input_seen, bars}, in that order;
/// numbers written as their shortest 32-bit float form (0.08, not 0.0799999982).
nlohmann::ordered_json to_json(const AudioLevelPayload& payload);

/// The display level of a statistics snapshot, 0..1.
float display_level(const AudioStats& stats);
/// The 28 waveform bars for `level` at `phase` (in [0, 1)).
std::array<float, k_bar_count> level_bars(float level, float phase);
/// Statistics, display level, input_seen and bars of one tick.
AudioLevelPayload level_payload(const AudioStats& stats, float phase);

/// "audio monitor ready: device='…' channels=… sample_rate=… format=…".
std::string audio_ready_log_line(const AudioReadyPayload& ready);
/// "audio level: rms=… floor=… snr=…db peak=… level=… input_seen=…" (locale-independent).
std::string audio_level_log_line(const AudioLevelPayload& level);

/// Starts the audio monitor thread unless one runs. Without `force`, does
/// nothing but log while onboarding is incomplete.
void ensure_audio_monitor(AppHandle& app, AppState& state, bool force);
/// Capture is ready only while fresh audio arrives: a block within this long.
inline constexpr std::chrono::milliseconds k_fresh_block_window{500};
/// A stream that delivers nothing for this long is closed and opened again.
inline constexpr std::chrono::milliseconds k_stalled_stream{2000};

/// True when the input stream runs and its last block arrived within
/// k_fresh_block_window of `now`.
bool audio_capture_ready(AppState& state, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

/// The wait before the monitor opens the input again after a run that ended
/// `failures` times in a row (1, 2, ...): 0.5 s doubling up to 8 s.
std::chrono::milliseconds audio_retry_delay(unsigned failures);

/// Spawns the detached monitor thread; the monitor-started flag must already
/// be set. The thread opens the input again with back-off whenever a run ends
/// (a restarted sound server or a re-plugged microphone brings capture back).
/// Aborts with "failed to spawn thread" when no thread can be created.
void start_audio_monitor(AppHandle& app, AppState& state);
/// One run of the monitor: opens the default input device and runs the tick
/// loop, which also opens the live stream when a recording starts (woken by
/// `state.capture_signal`) and closes it when the recording ends; returns when
/// the run fails or the resting stream stops or stalls. `app` and `state` must
/// outlive it.
AudioError run_audio_monitor(AppHandle& app, AppState& state);

}  // namespace sorvel
