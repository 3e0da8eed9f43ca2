#pragma once
// One dictation: the recording session from key down to the text typed and
// counted, and the commands that drive it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/mutex.h"
#include "util/result.h"

namespace sorvel {

class AppHandle;
class Catalogue;
class History;
class Recorder;
class Settings;

class RecognitionStream;

/// The open dictation, guarded by the session lock.
struct SessionState {
    std::optional<std::chrono::steady_clock::time_point> started_at;
    bool active = false;
    /// Recognition under way while the key is held, where the service streams.
    std::shared_ptr<RecognitionStream> stream;
};

/// What a dictation works with. Built once at start-up; the recorder and the
/// settings outlive it.
struct Dictation {
    Dictation(Recorder& recorder, Settings& settings, std::function<Status(AppHandle&)> count_typed)
        : recorder(recorder), settings(settings), count_typed(std::move(count_typed)) {}
    Recorder& recorder;
    Settings& settings;
    /// Counts one typed dictation (the usage counter and its announcement).
    std::function<Status(AppHandle&)> count_typed;
    Mutex<SessionState> session;
    /// Where each dictation's outcome is kept; none: nothing is kept.
    History* history = nullptr;
};

/// The answer of finish_recording.
struct RecordingSummary {
    std::uint64_t duration_ms = 0;
    std::uint64_t audio_ms = 0;
    std::string text;  ///< as recognised (and polished); never with the added leading space
    std::optional<std::string> asr_error;
    std::optional<std::string> insert_error;
    /// Why nothing was typed, for the words the HUD says: "no_audio",
    /// "service_unreachable", "recognition_failed", "nothing_heard",
    /// "not_allowed", "layout", "not_typed".
    std::optional<std::string> reason;
    /// What the HUD says about a text that was typed: "check_emoji" (a character beyond U+FFFF
    /// went as a key, which some applications drop, into a field that could not be read back).
    std::optional<std::string> notice;
    std::uint64_t history_id = 0;  ///< the kept entry, 0: none
};

/// {"duration_ms", "audio_ms", "text", "asr_error"?, "insert_error"?, "reason"?, "notice"?,
/// "history_id"?}; absent ones are left out.
nlohmann::ordered_json summary_json(const RecordingSummary& summary);

/// The operating-system calls that put the text into the focused application.
/// finish_recording uses the real ones; tests pass their own.
struct InsertionCalls {
    bool (*trusted)();                               ///< may this process post synthetic input?
    std::string (*prepare)(const std::string& text); ///< the leading-space rule
    Status (*insert)(std::string_view text);         ///< types the text
    /// The last `chars` characters before the focused field's caret, or
    /// nothing when no field can be read (then typing is not checked).
    std::optional<std::string> (*read_back)(std::size_t chars);
    /// Whether the last text `insert` typed went as key presses rather than as committed text;
    /// none: as committed text.
    bool (*went_as_keys)() = nullptr;
};

/// Whether the focused field holds `typed` just before its caret: `read`
/// is asked until it does or `tries` answers said otherwise (the
/// application takes the keys in its own time). Nothing when it cannot be
/// read; a tab typed as a key arrives as a space.
std::optional<bool> field_holds(const std::string& typed, std::optional<std::string> (*read)(std::size_t),
                                int tries = 12, std::chrono::milliseconds pause = std::chrono::milliseconds(50));
InsertionCalls system_insertion_calls();

/// round(samples / rate × 1000), half away from zero; 0 when the rate is 0.
std::uint64_t audio_ms_of(std::size_t samples, std::uint32_t sample_rate);

/// Opens the session and starts collecting, seeded with the pre-roll.
/// Errors: "audio_not_ready", "session lock poisoned", "audio lock poisoned".
Status start_recording(AppHandle& app, Dictation& dictation);
/// Closes the session and drops what was collected.
Status cancel_recording(Dictation& dictation);
/// Closes the session, then recognises, polishes, types and counts the
/// recording. Blocks on the network: run it off the main thread.
Result<RecordingSummary> finish_recording(AppHandle& app, Dictation& dictation,
                                          const InsertionCalls& calls = system_insertion_calls());

/// The longest text insert_text types (in characters); typing it takes minutes already.
inline constexpr std::size_t max_insert_chars = 100000;

/// Types `text` as a dictation is typed (the leading-space rule, the permission
/// check); the reason code and the error when it is not typed.
struct TypedOutcome {
    std::optional<std::string> error;
    std::optional<std::string> reason;
    bool checked = false;  ///< read back from the field after typing
    std::optional<std::string> notice;  ///< as RecordingSummary's
};
TypedOutcome type_dictation(AppHandle& app, const std::string& text, const InsertionCalls& calls);

/// start_recording, cancel_recording, finish_recording, insert_text and the
/// history's commands (history_list, history_retype, history_retry,
/// history_clear, set_history_enabled).
void register_dictation_commands(Catalogue& catalogue, Dictation& dictation);

}  // namespace sorvel
