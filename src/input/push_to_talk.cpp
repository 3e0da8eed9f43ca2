/*
 * Arbitrates between the push-to-talk sources so that one dictation runs at a time, and turns
 * presses, releases and chords into the events the application listens for. Each source has a Hold
 * in m_state, which m_mutex guards together with the owner and the deadline. A press takes
 * ownership; a release, a chord or the timer thread gives it up. These paths change the state
 * under the lock and send their log lines and events after it is released. The functions at the
 * end connect the chosen key to the settings and the command catalogue.
 */
#include "input/push_to_talk.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

#include "audio/recorder.h"
#include "core/app_handle.h"
#include "core/commands.h"
#include "core/settings.h"
#include "input/evdev_keys.h"
#include "core/log.h"
#include "util/env.h"
#include "util/thread_name.h"

namespace sorvel {

namespace {

/// What is said and sent once the lock is released (no event is emitted
/// with it held).
struct Announcements {
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    // Call this after the locked scope has ended. Log lines go out before the events, so the log
    // names the cause before anything an event sets off.
    void send(AppHandle& app) {
        for (const std::string& line : lines) log_event(line);
        for (const auto& [name, payload] : events) app.emit(name, payload);
    }
};

}  // namespace

const char* ptt_source_name(PttSource source) {
    switch (source) {
    case PttSource::key: return "option polling";
    case PttSource::shortcut: return "global shortcut";
    case PttSource::command_line: return "command line";
    }
    return "";
}

std::chrono::milliseconds hold_limit_from_environment() {
    const std::string value = env_or("SORVEL_HOLD_LIMIT_MS", "");
    // Digits only, and nine at most, so std::stol below can neither throw nor overflow; any other
    // text gives the default limit.
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
        return k_hold_limit;
    const std::chrono::milliseconds asked{std::stol(value)};
    // 500 becomes 1000 ms, 5000 stays as it is, and 90000 is cut to 59550 ms.
    return std::clamp(asked, std::chrono::milliseconds(1000), k_hold_limit);
}

// The thread starts inside the initialiser list. m_timer is declared last in the class so that the
// mutex, the condition variable and the state exist before run_limit_timer uses them; keep that
// order.
PushToTalk::PushToTalk(Recorder& recorder, std::chrono::milliseconds hold_limit)
    : m_recorder(recorder), m_hold_limit(hold_limit), m_timer([this] { run_limit_timer(); }) {}

PushToTalk::~PushToTalk() {
    {
        // Set under the lock, so the timer cannot check the flag, miss the notification and then
        // sleep on.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.stopping = true;
    }
    m_wake.notify_all();
    m_timer.join();
}

std::string PushToTalk::refusal_text(const PressAnswer& answer) {
    switch (answer.pressed) {
    case Pressed::started: return "";
    case Pressed::busy: return "a dictation from another push-to-talk source is under way";
    case Pressed::waiting:
    case Pressed::not_ready:
        return answer.reason == "no_microphone" ? "no microphone: no input device could be opened"
                                                : "the microphone is not delivering audio yet";
    }
    return "";
}

// The answer begins as started and only the refusing branches overwrite it, so a repeated press
// and a takeover both count as success.
PushToTalk::PressAnswer PushToTalk::press(AppHandle& app, PttSource source, bool command_variant) {
    const std::string via = ptt_source_name(source);
    Announcements said;
    PressAnswer answer{Pressed::started, {}};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Hold& hold = hold_of(source);
        if (hold == Hold::owning) return answer;  // a repeated press of the same hold
        if (m_state.owner && *m_state.owner != source) {
            if (source == PttSource::shortcut && *m_state.owner == PttSource::key) {
                // Space joined the Alt hold: the shortcut takes the dictation
                // over, and its release ends it.
                hold_of(PttSource::key) = Hold::passive;
                // The deadline and the dictation counter stay untouched: the limit still runs from
                // the Alt press, and no second ptt-start is sent. The key source is passive now,
                // so letting go of Alt first ends nothing.
                hold = Hold::owning;
                m_state.owner = source;
                said.lines.push_back("ptt-start via " + via + " (the Alt hold goes on as the shortcut)");
            } else {
                hold = Hold::passive;
                said.lines.push_back("ptt-start via " + via + " ignored: a dictation via " +
                                     ptt_source_name(*m_state.owner) + " is under way");
                answer = {Pressed::busy, {}};
            }
        } else if (!m_recorder.ready()) {
            answer.reason = m_recorder.not_ready_reason();
            answer.pressed = source == PttSource::key ? Pressed::waiting : Pressed::not_ready;
            // Once per hold: the key source asks again while it is held.
            if (hold != Hold::waiting) {
                said.lines.push_back("ptt-start via " + via + " refused: " + refusal_text(answer));
                said.events.emplace_back("audio-not-ready", answer.reason);
            }
            // Keeping the waiting state is what silences the key source's retries. Other sources
            // fall back to none, so their next press is announced again.
            hold = answer.pressed == Pressed::waiting ? Hold::waiting : Hold::none;
        } else {
            hold = Hold::owning;
            m_state.owner = source;
            // A new number for each start lets the timer tell this dictation from the one it was
            // sleeping on.
            ++m_state.dictation;
            m_state.deadline = std::chrono::steady_clock::now() + m_hold_limit;
            m_state.app = &app;
            said.lines.push_back("ptt-start via " + via);
            said.events.emplace_back("ptt-start", command_variant);
        }
    }
    // Wakes the timer so that it sleeps until the new deadline.
    m_wake.notify_all();
    said.send(app);
    return answer;
}

void PushToTalk::release(AppHandle& app, PttSource source) {
    Announcements said;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Hold& hold = hold_of(source);
        const Hold was = hold;
        // Cleared whatever it was, so the next press starts afresh; a waiting, passive or finished
        // hold ends here without an event.
        hold = Hold::none;
        if (was != Hold::owning) return;
        m_state.owner.reset();
        said.lines.push_back(std::string("ptt-stop via ") + ptt_source_name(source));
        said.events.emplace_back("ptt-stop", nullptr);
    }
    m_wake.notify_all();
    said.send(app);
}

void PushToTalk::chord(AppHandle& app, PttSource source, const std::string& chord) {
    Announcements said;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Hold& hold = hold_of(source);
        if (hold == Hold::owning) {
            m_state.owner.reset();
            said.lines.push_back("ptt cancelled: " + chord + " is a key chord, not a dictation");
            said.events.emplace_back("ptt-cancel", nullptr);
        }
        // A waiting or passive hold is finished too, while a source whose key is up stays at none.
        // The finished state lasts until release clears it or another press replaces it.
        if (hold != Hold::none) hold = Hold::finished;
    }
    m_wake.notify_all();
    said.send(app);
}

// Sleeps without a limit while nobody owns a dictation, else until its deadline. Each wake-up
// returns to the top and reads the state again, so spurious ones do no harm.
void PushToTalk::run_limit_timer() {
    name_this_thread("sorvel-ptt-limit");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_state.stopping) return;
        if (!m_state.owner) {
            m_wake.wait(lock);
            continue;
        }
        const std::uint64_t dictation = m_state.dictation;
        if (m_wake.wait_until(lock, m_state.deadline) != std::cv_status::timeout) continue;
        if (m_state.stopping) return;
        // A timeout alone proves little, because the lock is retaken after it. If dictation 4
        // ended and 5 began in between, the numbers differ and the loop waits for the new
        // deadline.
        if (!m_state.owner || m_state.dictation != dictation || std::chrono::steady_clock::now() < m_state.deadline)
            continue;
        // The recording is full: it ends as if released, and the source's
        // own release later does nothing.
        const PttSource owner = *m_state.owner;
        hold_of(owner) = Hold::finished;
        m_state.owner.reset();
        // Copied while locked, since a press may change the state once the lock is dropped for
        // logging and emitting.
        AppHandle* app = m_state.app;
        const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(m_hold_limit).count() / 1000.0;
        lock.unlock();
        char limit[32];
        std::snprintf(limit, sizeof limit, "%.1f", seconds);
        log_event(std::string("ptt-stop: the hold via ") + ptt_source_name(owner) + " reached the recording limit (" +
                  limit + " s)");
        if (app) app->emit("ptt-stop", nullptr);
        lock.lock();
    }
}

void load_ptt_key(Settings& settings, PttKeySetting& key) {
    const Store store = settings.snapshot();
    const PttKeyChoice* choice = store.ptt_key ? find_ptt_key(*store.ptt_key) : nullptr;
    if (store.ptt_key && !choice) log_event("push-to-talk key \"" + *store.ptt_key + "\" unknown: using Alt");
    // A missing or unknown stored key falls back to the default here, and the Store itself is left
    // unchanged.
    key.set(choice ? *choice : default_ptt_key());
}

void register_ptt_commands(Catalogue& catalogue, Settings& settings, PttKeySetting& key) {
    catalogue.add("set_ptt_key", {{"key", ArgType::Text}}, CommandKind::Serial,
                  [&settings, &key](CommandContext&, const nlohmann::json& args) -> Result<nlohmann::ordered_json> {
                      const std::string id = args.at("key").get<std::string>();
                      const PttKeyChoice* choice = find_ptt_key(id);
                      if (!choice) return err("unknown push-to-talk key: " + id);
                      // The id is checked before it is stored, and the monitor gets the key only
                      // after saving succeeded, so a failed save leaves the old key in use.
                      auto saved = settings.change([&](Store& store) {
                          store.ptt_key = id;
                          return nlohmann::ordered_json();
                      });
                      if (!saved) return Error{saved.error()};
                      key.set(*choice);
                      log_event(std::string("push-to-talk key: ") + choice->name);
                      return nlohmann::ordered_json(nullptr);
                  });
}

}  // namespace sorvel
