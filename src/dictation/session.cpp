/*
 * Runs a dictation from key down to typed text and registers the commands that drive it. Starting
 * opens the session under its lock, starts the recorder and, where the service streams, attaches a
 * recognition stream. Finishing takes the start time and the stream out of the session, collects
 * the samples, recognises them, polishes the text, types it, records the outcome in the history
 * and counts it. Recognition and typing failures come back inside the summary with a reason code,
 * while lock, recorder and counting failures come back as errors. The history commands reuse the
 * same typing and polishing steps on kept entries.
 */
#include "dictation/session.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

#include "core/commands.h"
#include "core/log.h"
#include "core/settings.h"
#include "audio/recorder.h"
#include "dictation/history.h"
#include "dictation/polish.h"
#include "dictation/stream.h"
#include "dictation/transcribe.h"
#include "platform/companion.h"
#include "platform/notify.h"
#include "platform/permissions.h"
#include "platform/text_input.h"
#include "core/app_handle.h"
#include "util/clock.h"
#include "util/utf8.h"

namespace sorvel {

using nlohmann::json;

namespace {

/// A hold up to this long with too little audio is a tap, not a failure.
constexpr std::uint64_t tap_ms = 400;

// Stores the error for the caller and announces it at once. It leaves `reason` alone, so callers
// set that themselves. The reference returned is the summary passed in.
RecordingSummary& fail_asr(AppHandle& app, RecordingSummary& summary, const std::string& error) {
    summary.asr_error = error;
    app.emit("asr-error", error);
    return summary;
}

/// The recording the recogniser was sent last (kept as last.wav).
std::optional<std::filesystem::path> last_recording() {
    // The error_code overload makes an unreadable path count as "no file" instead of throwing, so
    // a failed dictation can still be kept without its recording.
    auto dir = state_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*dir / "last.wav", ec)) return std::nullopt;
    return *dir / "last.wav";
}

/// For the failures a user must act on, one desktop notification per cause
/// in the user's language (the HUD says it for a moment only).
void tell_user(Dictation& dictation, const std::optional<std::string>& reason) {
    // Reasons without a branch below, such as "layout" or "nothing_heard", raise no desktop
    // notification. A new reason code stays silent here until it gets a branch.
    if (!reason) return;
    const bool ru = ui_language(dictation.settings) == "ru";
    if (*reason == "service_unreachable") {
        const std::string start = companion_setup().start;
        platform::notify_once(*reason, ru ? "Сервис Sorvel не запущен" : "The Sorvel companion service is not running",
                              ru ? "Ваши слова сохранены. Запустите сервис: " + start +
                                       " — затем нажмите «Повторить» (или: sorvel retry)"
                                 : "Your words were kept. Start the service: " + start +
                                       " — then press Try again (or run: sorvel retry)",
                              {{"history_retry", ru ? "Повторить" : "Try again"}});
    } else if (*reason == "no_audio") {
        platform::notify_once(*reason, ru ? "Нет микрофона" : "No microphone",
                              ru ? "Sorvel ничего не слышит: подключите микрофон или выберите его в Настройках."
                                 : "Sorvel hears nothing: connect a microphone, or choose one in Settings.",
                              {{"open_microphone_settings", ru ? "Настройки звука" : "Sound settings"}});
    } else if (*reason == "not_allowed") {
        platform::notify_once(*reason, ru ? "Печать не разрешена" : "Typing is not allowed",
                              ru ? "Ваши слова сохранены. Разрешите печать, затем: sorvel retype"
                                 : "Your words were kept. Allow typing, then run: sorvel retype",
                              {{"request_accessibility_trust", ru ? "Разрешить печать" : "Allow typing"}});
    }
}

/// Keeps the dictation's outcome in the history, when there is one.
void keep(AppHandle& app, Dictation& dictation, RecordingSummary& summary, const std::string& raw,
          HistoryStatus status, const std::string& error) {
    // Reads summary.text and fills in summary.history_id, so the text must be set before the call
    // and the summary returned after it.
    if (!dictation.history) return;
    HistoryEntry entry;
    entry.time = now_unix_seconds();
    entry.raw = raw;
    entry.text = summary.text;
    entry.status = status;
    entry.error = error;
    std::optional<std::filesystem::path> recording;
    // Where nothing was recognised, the audio is all there is to keep, and history_retry needs it.
    // The other statuses have a text, so they keep no recording.
    if (status == HistoryStatus::recognition_failed) recording = last_recording();
    auto id = dictation.history->add(std::move(entry), recording ? &*recording : nullptr);
    // A history failure is logged and goes no further: history_id stays 0 and the dictation's own
    // outcome stands.
    if (!id) {
        log_event("the dictation could not be kept in the history: " + id.error());
        return;
    }
    summary.history_id = *id;
    // An id of 0 means no entry was made, so there is no change to announce.
    if (*id) app.emit("history-changed", nullptr);
}

}  // namespace

nlohmann::ordered_json summary_json(const RecordingSummary& summary) {
    nlohmann::ordered_json out;
    out["duration_ms"] = summary.duration_ms;
    out["audio_ms"] = summary.audio_ms;
    out["text"] = summary.text;
    if (summary.asr_error) out["asr_error"] = *summary.asr_error;
    if (summary.insert_error) out["insert_error"] = *summary.insert_error;
    if (summary.reason) out["reason"] = *summary.reason;
    if (summary.notice) out["notice"] = *summary.notice;
    if (summary.history_id) out["history_id"] = summary.history_id;
    return out;
}

// The members are plain function pointers, so these lambdas must not capture anything. They are
// matched by position, so their order must follow the fields of InsertionCalls.
InsertionCalls system_insertion_calls() {
    return InsertionCalls{
        [] { return synthetic_input_allowed_here(); },
        [](const std::string& text) { return platform::prepare_insert_text(text); },
        [](std::string_view text) { return platform::insert_text(text); },
        [](std::size_t chars) { return platform::text_before_caret(chars); },
        [] { return platform::last_text_went_as_keys(); },
    };
}

namespace {

/// `text` as a field holds what was typed of it: line breaks as "\n", tabs
/// as spaces (a tab goes as a space where only keys can type).
std::u32string as_held(std::string_view text) {
    // Both the text typed and the text read back go through this, so a tab matches whether it
    // arrived as a tab or as a space. For example "a\r\n\tb" becomes "a\n b", five characters down
    // to four.
    std::u32string out;
    for (char32_t c : utf8::decode(text)) {
        if (c == U'\r') continue;
        out.push_back(c == U'\t' ? U' ' : c);
    }
    return out;
}

}  // namespace

std::optional<bool> field_holds(const std::string& typed, std::optional<std::string> (*read)(std::size_t), int tries,
                                std::chrono::milliseconds pause) {
    // Without a reader the answer is "cannot tell", which type_dictation treats as typed but not
    // checked.
    if (!read) return std::nullopt;
    const std::u32string want = as_held(typed);
    // The first read comes at once and a pause goes before each later one. With the defaults, 12
    // tries sleep 11 times 50 ms, so a text that never arrives costs 550 ms plus the reads
    // themselves.
    for (int i = 0; i < tries; ++i) {
        if (i) std::this_thread::sleep_for(pause);
        std::optional<std::string> held = read(want.size());
        // No answer on the first read means the field cannot be read at all. No answer on a later
        // one means a field that was readable has stopped being so, which counts as the text not
        // being there.
        if (!held) return i == 0 ? std::nullopt : std::optional<bool>(false);
        const std::u32string got = as_held(*held);
        // Compares the tail only, since the reader may return more than was asked for. With "hi"
        // wanted and "ohi" read, the comparison starts at 3 - 2 = 1 and matches. The size test
        // comes first because the subtraction would wrap around on a shorter answer.
        if (got.size() >= want.size() && got.compare(got.size() - want.size(), want.size(), want) == 0) return true;
    }
    return false;
}

std::uint64_t audio_ms_of(std::size_t samples, std::uint32_t sample_rate) {
    if (sample_rate == 0) return 0;
    // The division is done in double, so parts of a second survive: 24000 samples at 16000 Hz give
    // 1500 ms, and 8 samples give 0.5 ms, rounded to 1.
    return static_cast<std::uint64_t>(std::round(static_cast<double>(samples) / sample_rate * 1000.0));
}

Status start_recording(AppHandle& app, Dictation& dictation) {
    log_event("start_recording");
    if (!dictation.recorder.ready()) {
        log_event("start_recording blocked \u2014 audio monitor not ready");
        app.emit("audio-not-ready", nullptr);
        return err("audio_not_ready");
    }
    Recorder::Started started;
    {
        // The lock is held until the recorder runs and the stream is in place, so a cancel or
        // finish from another thread cannot see a session that is half open.
        auto session = dictation.session.lock();
        if (!session) return err("session lock poisoned");
        (*session)->active = true;
        (*session)->started_at = std::chrono::steady_clock::now();
        auto recording = dictation.recorder.start();
        if (!recording) return Error{recording.error()};
        started = *recording;
        const std::string endpoint = recognition_endpoint();
        // The stream needs a sample rate to announce to the service, so a rate of 0 means no
        // streaming and the whole recording is sent at the end. The serial passed below ties the
        // stream to this recording: it breaks off if the recorder has moved on to another.
        if (started.sample_rate != 0 && streaming_wanted(endpoint)) {
            Settings& settings = dictation.settings;
            (*session)->stream = std::make_shared<RecognitionStream>(
                endpoint, dictation.recorder.capture(), started.serial, started.sample_rate,
                [&app, &settings](const std::string& words) {
                    // Runs on the stream's worker thread. The setting is read for each partial
                    // text, so switching live words off takes effect during a recording. The app
                    // and the settings are held by reference and must live until the stream's
                    // destructor has cleared this callback.
                    if (settings.snapshot().live_words) app.emit("asr-partial", nlohmann::ordered_json{{"text", words}});
                });
        }
    }
    // `seeded` counts the samples taken over from before the key went down.
    if (started.sample_rate != 0)
        log_event("start_recording pre_roll_ms=" + std::to_string(audio_ms_of(started.seeded, started.sample_rate)));
    return ok_status();
}

Status cancel_recording(Dictation& dictation) {
    log_event("cancel_recording");
    // Held through the recorder's cancel, in the same order as in start_recording: session first,
    // recorder second. Dropping the stream under the lock does not wait for the network, because
    // its destructor leaves the request that closes it to another thread.
    auto session = dictation.session.lock();
    if (!session) return err("session lock poisoned");
    (*session)->active = false;
    (*session)->started_at.reset();
    (*session)->stream.reset();
    return dictation.recorder.cancel();
}

Result<RecordingSummary> finish_recording(AppHandle& app, Dictation& dictation, const InsertionCalls& calls) {
    // Taken before the lock, so that waiting for the session does not lengthen the measured hold.
    const auto finish_started = std::chrono::steady_clock::now();
    RecordingSummary summary;
    std::shared_ptr<RecognitionStream> stream;
    {
        auto session = dictation.session.lock();
        if (!session) return err("session lock poisoned");
        // With no session open the duration stays 0, and a recording with too little audio then
        // passes for a tap.
        if ((*session)->started_at) {
            auto held = finish_started - *(*session)->started_at;
            summary.duration_ms =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
        }
        (*session)->active = false;
        (*session)->started_at.reset();
        // Moved out so that the slow work below runs without the session lock, and so that a new
        // recording can open its own stream meanwhile. Each early return below destroys this
        // pointer, which gives the stream up at the service.
        stream = std::move((*session)->stream);
    }
    // After a short press the resting stream may not have delivered the audio
    // where the live samples start yet: this waits for it (briefly, unlocked).
    auto released = dictation.recorder.take_released();
    if (!released) return Error{released.error()};
    std::vector<float> samples = std::move(released->samples);
    const std::uint32_t rate = released->sample_rate;
    if (released->wait != ReleaseWait::not_needed)
        log_event("finish_recording waited " + std::to_string(released->waited.count()) +
                  " ms for the resting stream: " + release_wait_name(released->wait) + " (hand-over: " + released->handover + ")");
    const std::size_t count = samples.size();
    summary.audio_ms = audio_ms_of(count, rate);
    log_event("finish_recording duration_ms=" + std::to_string(summary.duration_ms) +
              " audio_ms=" + std::to_string(summary.audio_ms) + " samples=" + std::to_string(count) +
              " sr=" + std::to_string(rate));

    // Less than a fifth of a second is not worth recognising: at 16000 Hz the limit is 3200
    // samples. The rate of 0 is tested first, since `count < 0` could never be true for it.
    if (rate == 0 || count < rate / 5) {
        // A short hold returns a summary with neither text nor error, so nothing is shown to the
        // user. A hold of 401 ms or more should have brought audio, so it is reported as a missing
        // microphone. Neither case enters the history.
        if (summary.duration_ms <= tap_ms) {
            log_event("finish_recording skipped: captured audio too short");
            return summary;
        }
        log_event("finish_recording skipped: captured audio too short (mic not ready?)");
        summary.asr_error = "audio_too_short";
        summary.reason = "no_audio";
        app.emit("audio-not-ready", nullptr);
        tell_user(dictation, summary.reason);
        return summary;
    }

    // Recognition blocks this worker thread; a failure inside it ends the command.
    std::optional<Result<std::string>> recognised;
    // Set by transcribe_audio, and read only when recognition failed, to tell a service that is
    // not running from one that could not recognise.
    bool service_down = false;
    try {
        std::optional<std::string> streamed;
        if (stream) {
            std::string why;
            // Blocks until the stream's worker has stopped, sends the samples still missing and
            // asks for the final text. It answers nothing when the audio already sent is not
            // exactly how `samples` begins, and `why` then says so for the log.
            streamed = stream->finish(samples, rate, &why);
            // Dropped before the fallback, so that a stream still open at the service is let go
            // while the whole recording is sent.
            stream.reset();
            if (streamed) log_recognised(recognition_endpoint(), *streamed, "streamed");
            else log_event("recognition while recording not used (" + why + "): sending the whole recording");
        }
        if (streamed) {
            // Streaming sent the audio in blocks, so the recording is written out here. If the
            // streamed text turns out empty, keep() picks up this file for a later retry.
            keep_last_recording(samples, rate);
            recognised.emplace(std::move(*streamed));
        } else {
            // Gives the samples away: nothing below may use them.
            recognised.emplace(transcribe_audio(std::move(samples), rate, &service_down));
        }
    } catch (const std::exception& e) {
        return err(std::string("transcription task failed: ") + e.what());
    } catch (...) {
        return err("transcription task failed: unknown failure");
    }
    // From here on a failure is answered as a summary, not as an error, so the caller still gets
    // the durations, the reason and the history id.
    if (!*recognised) {
        log_event("finish_recording ASR failed: " + recognised->error());
        summary.reason = service_down ? "service_unreachable" : "recognition_failed";
        fail_asr(app, summary, recognised->error());
        tell_user(dictation, summary.reason);
        keep(app, dictation, summary, "", HistoryStatus::recognition_failed, recognised->error());
        return summary;
    }
    std::string text = std::move(*recognised).value();
    // An empty transcript is a recognition that worked but found no words. It gets its own reason
    // and no desktop notification, yet is kept as recognition_failed so that its recording stays
    // available for another try.
    if (text.empty()) {
        log_event("finish_recording: ASR returned empty transcript");
        summary.reason = "nothing_heard";
        fail_asr(app, summary, "empty_transcript");
        keep(app, dictation, summary, "", HistoryStatus::recognition_failed, "nothing was recognised");
        return summary;
    }
    // The history keeps the words as recognised beside the polished text, and they are also what
    // is typed if polishing throws.
    const std::string raw = text;

    if (dictation.settings.polish()) {
        const std::string lang = detect_lang(text);
        std::vector<std::string> dictionary;
        // The dictionary is copied, and the settings lock ends with this statement, so it is not
        // held during the network exchange. If the lock cannot be had, polishing goes on with an
        // empty dictionary.
        if (auto store = dictation.settings.store().lock()) dictionary = (*store)->dictionary;
        try {
            text = polish_transcript(text, lang, dictionary);
        } catch (...) {
            text = raw;
        }
    }

    // Set before typing, so that a text that could not be typed still reaches the caller and the
    // history. If polishing left nothing, the steps below are skipped and no entry is made.
    summary.text = text;
    if (!text.empty()) {
        TypedOutcome typed = type_dictation(app, text, calls);
        if (typed.error) {
            summary.insert_error = typed.error;
            summary.reason = typed.reason;
            tell_user(dictation, summary.reason);
            keep(app, dictation, summary, raw, HistoryStatus::not_typed, *typed.error);
        } else {
            summary.notice = typed.notice;
            keep(app, dictation, summary, raw, typed.checked ? HistoryStatus::checked : HistoryStatus::typed, "");
            // Only a text that was typed counts. The history entry is written first, so an error
            // in counting does not lose it, though it does replace the summary as the command's
            // answer.
            if (auto counted = dictation.count_typed(app); !counted) return Error{counted.error()};
        }
    }
    return summary;
}

TypedOutcome type_dictation(AppHandle& app, const std::string& text, const InsertionCalls& calls) {
    TypedOutcome outcome;
    // The prepared text is what is typed, measured and looked for in the field. Callers keep their
    // own `text`, without the added leading space.
    const std::string prepared = calls.prepare(text);
    if (!calls.trusted()) {
        log_event("insert blocked \u2014 typing not allowed (the desktop's consent to type was not given)");
        outcome.error = "accessibility";
        outcome.reason = "not_allowed";
        app.emit("insert-blocked", "accessibility");
    } else if (auto typed = calls.insert(prepared); !typed) {
        log_event("insert failed: " + typed.error());
        outcome.error = typed.error();
        // Tests whether the error begins with this phrase, so the reason code depends on the
        // wording used by the insertion code. Change the two together.
        outcome.reason = typed.error().rfind("characters outside the keyboard layout", 0) == 0 ? "layout" : "not_typed";
        app.emit("insert-blocked", typed.error());
    } else {
        // Sent is not arrived: where the field can be read, it must hold the text.
        const std::string chars = std::to_string(utf8::length(prepared));
        // Three answers: true is typed and checked, false is an error even though the insertion
        // call succeeded, and nothing means typed but not checked.
        const std::optional<bool> held = field_holds(prepared, calls.read_back);
        if (!held) {
            // Some applications drop a character beyond U+FFFF that comes as a key, and nothing
            // here can see whether this one did: the user is asked to look.
            const auto decoded = utf8::decode(prepared);
            // went_as_keys may be null, which stands for committed text. An emoji such as U+1F600
            // lies beyond U+FFFF and raises the notice, while an accented letter such as U+00E9
            // does not.
            const bool unsure = calls.went_as_keys && calls.went_as_keys() &&
                                std::any_of(decoded.begin(), decoded.end(), [](char32_t c) { return c > 0xFFFF; });
            log_event("inserted " + chars + " chars (not checked: no text field of another application can be read" +
                      (unsure ? "; a character beyond U+FFFF went as a key, which some applications drop)" : ")"));
            if (unsure) outcome.notice = "check_emoji";
        } else if (*held) {
            log_event("inserted " + chars + " chars (checked)");
            outcome.checked = true;
        } else {
            log_event("insert failed: the field does not hold the " + chars + " chars typed");
            outcome.error = "the field does not hold the text typed";
            outcome.reason = "not_typed";
            app.emit("insert-blocked", *outcome.error);
        }
    }
    return outcome;
}

namespace {

Result<HistoryEntry> nth_entry(Dictation& dictation, double n) {
    if (!dictation.history || !dictation.history->enabled()) return err("the history is turned off");
    // The number arrives as a double, so its range and wholeness are tested before it is cast to
    // an index: 2 is accepted, 0 and 2.5 are refused.
    if (!(n >= 1 && n <= static_cast<double>(k_history_entries)) || n != std::floor(n))
        return err("no dictation " + std::to_string(static_cast<long long>(n)) + " in the history");
    // A number within the allowed range can still exceed the entries actually kept, which gives
    // the same kind of error.
    auto entry = dictation.history->nth(static_cast<std::size_t>(n));
    if (!entry) return err("no dictation " + std::to_string(static_cast<long long>(n)) + " in the history");
    return *entry;
}

/// Sends a kept recording again; the text, polished, is typed and the entry
/// takes the new outcome (the recording goes once it is recognised).
Result<nlohmann::ordered_json> retry_entry(AppHandle& app, Dictation& dictation, double n) {
    auto entry = nth_entry(dictation, n);
    if (!entry) return Error{entry.error()};
    auto recording = dictation.history->recording_of(*entry);
    if (!recording) return err("dictation " + std::to_string(entry->id) + " has no kept recording");
    log_event("history: sending the recording of dictation " + std::to_string(entry->id) + " again");
    bool service_down = false;
    auto recognised = transcribe_wav(*recording, &service_down);
    // The returns up to here leave the entry and its recording as they were, so the retry can be
    // repeated.
    if (!recognised)
        return err(service_down ? "the companion service is not running: " + recognised.error() : recognised.error());
    if (recognised->empty()) return err("nothing was recognised");
    std::string text = *recognised;
    const std::string raw = text;
    if (dictation.settings.polish()) {
        std::vector<std::string> words;
        if (auto store = dictation.settings.store().lock()) words = (*store)->dictionary;
        try {
            text = polish_transcript(text, detect_lang(text), words);
        } catch (...) {
            text = raw;
        }
    }
    TypedOutcome typed = type_dictation(app, text, system_insertion_calls());
    // Starts from a copy, so what is not set below, such as the id, carries over and update()
    // replaces the same dictation instead of adding one.
    HistoryEntry updated = *entry;
    updated.raw = raw;
    updated.text = text;
    updated.recording.clear();
    updated.status = typed.error ? HistoryStatus::not_typed : typed.checked ? HistoryStatus::checked : HistoryStatus::typed;
    updated.error = typed.error.value_or("");
    // By now the text may already be in the user's field, so a failure to save is logged and does
    // not fail the command.
    if (auto saved = dictation.history->update(updated); !saved) log_event("history: " + saved.error());
    app.emit("history-changed", nullptr);
    // Returned after the update on purpose: the recognised text is then in the history, and
    // history_retype can type it without another recognition.
    if (typed.error) return err("recognised, not typed (kept in the history): " + *typed.error);
    if (auto counted = dictation.count_typed(app); !counted) return Error{counted.error()};
    return history_entry_json(updated);
}

}  // namespace

// The handlers hold `dictation` by reference, so it must live as long as the catalogue can run
// them.
void register_dictation_commands(Catalogue& catalogue, Dictation& dictation) {
    catalogue.add("start_recording", {}, CommandKind::Main, [&dictation](CommandContext& ctx, const json&) -> Result<json> {
        if (auto started = start_recording(ctx.app, dictation); !started) return Error{started.error()};
        return json(nullptr);
    });
    catalogue.add("cancel_recording", {}, CommandKind::Main, [&dictation](CommandContext&, const json&) -> Result<json> {
        if (auto cancelled = cancel_recording(dictation); !cancelled) return Error{cancelled.error()};
        return json(nullptr);
    });
    // Runs in the pool, unlike start and cancel, because it waits for the recogniser, the
    // polishing service and the read-back.
    catalogue.add(
        "finish_recording", {}, CommandKind::Pool,
        [&dictation](CommandContext& ctx, const json&) -> Result<nlohmann::ordered_json> {
            auto summary = finish_recording(ctx.app, dictation);
            if (!summary) return Error{summary.error()};
            return summary_json(summary.value());
        });
    catalogue.add("recognition_languages", {}, CommandKind::Pool, [](CommandContext&, const json&) -> Result<json> {
        return recognition_languages();
    });
    // The history: `n` counts from the newest dictation (1).
    catalogue.add("history_list", {}, CommandKind::Pool, [&dictation](CommandContext&, const json&) -> Result<nlohmann::ordered_json> {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // Without a history the answer is an empty array, not an error.
        if (dictation.history)
            for (const HistoryEntry& e : dictation.history->entries()) out.push_back(history_entry_json(e));
        return out;
    });
    catalogue.add("history_retype", {{"n", ArgType::Number}}, CommandKind::Pool,
                  [&dictation](CommandContext& ctx, const json& args) -> Result<json> {
                      auto entry = nth_entry(dictation, args.at("n").get<double>());
                      if (!entry) return Error{entry.error()};
                      // An entry whose recognition failed has no text to type. The message points
                      // to history_retry, which works from the recording.
                      if (entry->text.empty()) return err("dictation " + std::to_string(entry->id) + " has no text: try it again");
                      log_event("history: typing dictation " + std::to_string(entry->id) + " again");
                      // Typing again neither updates the entry's status nor counts as another
                      // dictation.
                      TypedOutcome typed = type_dictation(ctx.app, entry->text, system_insertion_calls());
                      if (typed.error) return err("not typed: " + *typed.error);
                      return json(nullptr);
                  });
    catalogue.add("history_retry", {{"n", ArgType::Number}}, CommandKind::Pool,
                  [&dictation](CommandContext& ctx, const json& args) -> Result<nlohmann::ordered_json> {
                      return retry_entry(ctx.app, dictation, args.at("n").get<double>());
                  });
    catalogue.add("history_clear", {}, CommandKind::Serial, [&dictation](CommandContext& ctx, const json&) -> Result<json> {
        // Clearing a history that does not exist succeeds with nothing done, whereas
        // set_history_enabled below refuses, since it could not keep the setting.
        if (!dictation.history) return json(nullptr);
        if (auto cleared = dictation.history->clear(); !cleared) return Error{cleared.error()};
        ctx.app.emit("history-changed", nullptr);
        return json(nullptr);
    });
    catalogue.add("set_history_enabled", {{"enabled", ArgType::Boolean}}, CommandKind::Serial,
                  [&dictation](CommandContext& ctx, const json& args) -> Result<json> {
                      if (!dictation.history) return err("no history here");
                      if (auto set = dictation.history->set_enabled(args.at("enabled").get<bool>()); !set)
                          return Error{set.error()};
                      ctx.app.emit("history-changed", nullptr);
                      return json(nullptr);
                  });
    catalogue.add("insert_text", {{"text", ArgType::Text}}, CommandKind::Pool, [](CommandContext&, const json& args) -> Result<json> {
        const std::string text = args.at("text").get<std::string>();
        const std::size_t chars = utf8::length(text);
        log_event("insert_text chars=" + std::to_string(chars));
        // The limit is in characters, not bytes, and inclusive: 100000 are typed, 100001 are
        // refused before any typing starts.
        if (chars > max_insert_chars)
            return err("text too long to type: " + std::to_string(chars) + " characters (at most " +
                       std::to_string(max_insert_chars) + ")");
        if (!synthetic_input_allowed_here()) return err("typing not allowed: the desktop's consent to type was not given");
        // Types the text exactly as given: no leading-space rule, no read-back, no history entry
        // and no count, unlike type_dictation.
        if (auto typed = platform::insert_text(text); !typed) return Error{typed.error()};
        return json(nullptr);
    });
}

}  // namespace sorvel
