#pragma once
// Push-to-talk from every source: the key hold (X11 raw keys or the keyboard
// devices), the shortcuts (X key grabs, the desktop's portal, or the keyboard
// devices) and the command line (`sorvel ptt press|release`). Each source's
// press and release pair up on their own; one dictation at a time belongs to
// the source that started it, and only that source ends it — or the recording
// limit does, as if the key had been released. A hold that turns out to be a
// chord (Alt+Tab) is cancelled without a word.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/result.h"

namespace sorvel {

class AppHandle;
class Catalogue;
class PttKeySetting;
class Recorder;
class Settings;

enum class PttSource { key, shortcut, command_line };

/// How log lines name the source: "option polling", "global shortcut", "command line".
const char* ptt_source_name(PttSource source);

/// The longest hold: the recording keeps at most 60 s, pre-roll included.
inline constexpr std::chrono::milliseconds k_hold_limit{60000 - 450};

/// The hold limit to use: k_hold_limit, or a shorter one from
/// $SORVEL_HOLD_LIMIT_MS (for tests and troubleshooting; 1 s at least).
std::chrono::milliseconds hold_limit_from_environment();

class PushToTalk {
public:
    explicit PushToTalk(Recorder& recorder, std::chrono::milliseconds hold_limit = hold_limit_from_environment());
    ~PushToTalk();
    PushToTalk(const PushToTalk&) = delete;
    PushToTalk& operator=(const PushToTalk&) = delete;

    enum class Pressed {
        started,    ///< "ptt-start" was emitted
        waiting,    ///< capture is not ready: the key source asks again while held
        busy,       ///< another source's dictation is under way
        not_ready,  ///< capture is not ready (the command line does not ask again)
    };
    struct PressAnswer {
        Pressed pressed;
        std::string reason;  ///< for waiting and not_ready: "no_microphone" or "not_ready"
    };

    /// The source's key went down (or, for the key source, is still down and
    /// capture was not ready). `command_variant` is the payload of "ptt-start".
    /// A hold that cannot start emits "audio-not-ready" with its reason once.
    PressAnswer press(AppHandle& app, PttSource source, bool command_variant = false);
    /// The source's key went up: ends the dictation when it is this source's.
    void release(AppHandle& app, PttSource source);
    /// The source's hold became a chord (`chord` names it): its dictation is
    /// cancelled ("ptt-cancel"), and nothing more comes of the hold.
    void chord(AppHandle& app, PttSource source, const std::string& chord);

    /// The text a refused press is explained with, for the command line.
    static std::string refusal_text(const PressAnswer& answer);

private:
    enum class Hold {
        none,      ///< the source's key is up
        waiting,   ///< down, capture not ready yet
        owning,    ///< down, and the dictation under way is this hold's
        passive,   ///< down while another source's dictation went on
        finished,  ///< down, its dictation ended (limit, chord): the release does nothing
    };
    struct State {
        Hold hold[3] = {Hold::none, Hold::none, Hold::none};
        std::optional<PttSource> owner;
        std::uint64_t dictation = 0;  ///< counts the dictations started
        std::chrono::steady_clock::time_point deadline;
        AppHandle* app = nullptr;  ///< for the limit's stop
        bool stopping = false;
    };
    Hold& hold_of(PttSource source) { return m_state.hold[static_cast<int>(source)]; }
    void run_limit_timer();

    Recorder& m_recorder;
    const std::chrono::milliseconds m_hold_limit;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    State m_state;
    std::thread m_timer;
};

/// The key kept in the Store, where it names one of the choices; the
/// default key otherwise.
void load_ptt_key(Settings& settings, PttKeySetting& key);

/// set_ptt_key {key}: keeps the choice in the Store and hands it to the key
/// monitor; an id that names no choice is refused ("unknown push-to-talk key: ...").
void register_ptt_commands(Catalogue& catalogue, Settings& settings, PttKeySetting& key);

}  // namespace sorvel
