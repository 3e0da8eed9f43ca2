#pragma once
// The always-open microphone: a thread that owns the PortAudio input streams
// (the resting one with 100 ms blocks, always open, and the live one with
// small blocks while a recording runs), feeds every block to
// handle_input_f32 into the Recorder and sends the HUD its level about thirty
// times a second (levels.h).
#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/capture.h"
#include "audio/levels.h"
#include "audio/recorder.h"

namespace sorvel {

class AppHandle;
class Settings;

/// Sample formats the monitor can take from a device.
enum class SampleFormat { F32, I16, U16 };

/// "F32", "I16" or "U16".
const char* sample_format_name(SampleFormat format);

/// Why a monitor run ended.
struct AudioError {
    enum class Kind { no_input_device, unsupported_sample_format, library, stats_lock_poisoned, stream_stopped, input_chosen };
    Kind kind;
    std::string detail;  ///< the format's name, or the library's description
};

/// The text the pages see: "no input device found", "audio error: ...", ...
std::string audio_error_text(const AudioError& error);

/// Payload of "audio-ready".
struct AudioReadyPayload {
    std::string device_name;  ///< what people read: the sound server's description where it gives one
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
    std::string device_id{};  ///< the chosen source opened; empty: the default
};

/// {device_name, device_id, channels, sample_rate, sample_format}, in that order.
nlohmann::ordered_json to_json(const AudioReadyPayload& payload);
/// "audio monitor ready: device='…' channels=… sample_rate=… format=…".
std::string audio_ready_log_line(const AudioReadyPayload& ready);
/// Starts the audio monitor thread unless one runs. Without `force`, does
/// nothing but log while onboarding is incomplete.
void ensure_audio_monitor(AppHandle& app, Recorder& recorder, Settings& settings, bool force);
/// A stream that delivers nothing for this long is closed and opened again.
inline constexpr std::chrono::milliseconds k_stalled_stream{2000};

/// The wait before the monitor opens the input again after a run that ended
/// `failures` times in a row (1, 2, ...): 0.5 s doubling up to 8 s.
std::chrono::milliseconds audio_retry_delay(unsigned failures);

/// Spawns the detached monitor thread; the monitor-started flag must already
/// be set. The thread opens the input again with back-off whenever a run ends
/// (a restarted sound server or a re-plugged microphone brings capture back).
/// Aborts with "failed to spawn thread" when no thread can be created.
void start_audio_monitor(AppHandle& app, Recorder& recorder);
/// One run of the monitor: opens the default input device and runs the tick
/// loop, which also opens the live stream when a recording starts (woken by
/// the recorder's signal) and closes it when the recording ends; returns when
/// the run fails or the resting stream stops or stalls. `app` and `recorder`
/// must outlive it.
AudioError run_audio_monitor(AppHandle& app, Recorder& recorder);

}  // namespace sorvel
