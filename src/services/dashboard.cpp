/*
 * Builds the dashboard payload from a Store and carries out the preference changes. Writes go
 * through Settings::change with a callback that edits the Store. change_and_announce has that
 * callback also build the payload, which it emits once the change has succeeded, while
 * change_quietly reports only success or failure. The setters and dict_set use the quiet form, and
 * record_usage the announced one.
 */
#include "services/dashboard.h"

#include <glib.h>

#include <memory>
#include <unordered_set>

#include "core/settings.h"
#include "core/log.h"
#include "build_config.h"
#include "util/clock.h"
#include "util/env.h"
#include "core/app_handle.h"
#include "util/utf8.h"

namespace sorvel {

using nlohmann::ordered_json;

namespace {

constexpr std::uint64_t feedback_interval_seconds = 604800;  // 7 days
constexpr std::uint64_t feedback_first_after = 5;            // dictations
constexpr std::size_t dictionary_max_words = 500;
constexpr std::size_t dictionary_max_chars = 60;

// The Unicode lower-case form, for case-insensitive comparison.
// Lower case of the whole word: GLib's answer ends at a NUL, so the text is
// lowered piece by piece between NULs.
std::string lower_case(const std::string& word) {
    // g_utf8_strdown needs valid UTF-8, so an invalid word is returned as it is and matches only
    // the same bytes.
    if (!utf8::is_valid(word)) return word;
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = word.find('\0', start);
        std::string_view piece(word.data() + start, (end == std::string::npos ? word.size() : end) - start);
        std::unique_ptr<gchar, decltype(&g_free)> lowered(
            g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size())), g_free);
        out += lowered ? std::string_view(lowered.get()) : piece;
        if (end == std::string::npos) return out;
        out.push_back('\0');
        start = end + 1;
    }
}

}  // namespace

bool feedback_due(const Store& store, std::uint64_t now) {
    if (!store.token) return false;
    if (store.feedback_last_at) {
        // The subtraction is unsigned. If the clock was set back behind the last time, elapsed is
        // 0 instead of a huge number, and the sheet is not due.
        std::uint64_t elapsed = now > *store.feedback_last_at ? now - *store.feedback_last_at : 0;
        // With a last time of 1000000 the sheet is due from 1604800 on.
        return elapsed >= feedback_interval_seconds;
    }
    // Counts only until the first submission or dismissal, as both set feedback_last_at. A total
    // of 4 is not enough, 5 is.
    return store.usage_total >= feedback_first_after;
}

ordered_json dashboard_value(const Store& store) {
    // Members in name order, the order every reply and event carries them in.
    ordered_json out;
    // ordered_json keeps insertion order, so a new member has to be put in at its place by name.
    // The token itself is left out; authed only tells that both token and user are present.
    out["authed"] = store.token.has_value() && store.user.has_value();
    out["dictionary"] = store.dictionary;
    out["feedbackDue"] = feedback_due(store, now_unix_seconds());
    out["history"] = store.history;
    out["liveWords"] = store.live_words;
    out["onboardingComplete"] = store.onboarding_complete;
    // A preference that was never set reads as on, without being written to the Store.
    out["polish"] = store.polish.value_or(true);
    out["pttKey"] = store.ptt_key.value_or("alt");
    out["uiLang"] = store.ui_lang ? ordered_json(*store.ui_lang) : ordered_json(nullptr);
    out["usageTotal"] = store.usage_total;
    out["user"] = store.user ? user_to_json(*store.user) : ordered_json(nullptr);
    out["version"] = build::version;
    return out;
}

ordered_json dashboard_snapshot(Settings& settings) { return dashboard_value(settings.snapshot()); }

Result<ordered_json> change_and_announce(AppHandle& app, Settings& settings, const char* event,
                                         const std::function<void(Store&)>& change) {
    auto payload = settings.change([&](Store& store) {
        change(store);
        return dashboard_value(store);
    });
    // Emitted after change has returned, and only on success, so listeners never hear of a change
    // that failed.
    if (payload) app.emit(event, *payload);
    return payload;
}

Status record_usage(AppHandle& app, Settings& settings) {
    auto payload = change_and_announce(app, settings, "usage-updated", [](Store& store) { store.usage_total += 1; });
    if (!payload) return Error{payload.error()};
    return ok_status();
}

Status change_quietly(Settings& settings, const std::function<void(Store&)>& change) {
    auto done = settings.change([&](Store& store) {
        change(store);
        return ordered_json();
    });
    if (!done) return Error{done.error()};
    return ok_status();
}

Status set_polish(Settings& settings, bool enabled) {
    log_event(std::string("set_polish ") + (enabled ? "true" : "false"));
    return change_quietly(settings, [&](Store& store) { store.polish = enabled; });
}

Status set_live_words(Settings& settings, bool enabled) {
    log_event(std::string("set_live_words ") + (enabled ? "true" : "false"));
    return change_quietly(settings, [&](Store& store) { store.live_words = enabled; });
}

Status set_ui_lang(Settings& settings, const std::string& lang) {
    return change_quietly(settings, [&](Store& store) { store.ui_lang = lang == "ru" ? "ru" : "en"; });
}

std::vector<std::string> clean_dictionary(const std::vector<std::string>& words) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const std::string& raw : words) {
        // The limit counts kept words, so blanks and repeats among the input do not use up the
        // 500.
        if (kept.size() >= dictionary_max_words) break;
        std::string word = utf8::trim(raw);
        // Measured after trimming, in characters and not bytes. A word of 60 stays, one of 61 is
        // dropped whole, not cut.
        if (word.empty() || utf8::length(word) > dictionary_max_chars) continue;
        // For "Rust", "rust", "RUST" only "Rust" stays, in the spelling that came first.
        if (!seen.insert(lower_case(word)).second) continue;
        kept.push_back(std::move(word));
    }
    return kept;
}

Result<std::vector<std::string>> dict_set(Settings& settings, const std::vector<std::string>& words) {
    std::vector<std::string> kept = clean_dictionary(words);
    // Copied, not moved, because the same list is the answer.
    auto done = change_quietly(settings, [&](Store& store) { store.dictionary = kept; });
    if (!done) return Error{done.error()};
    return kept;
}

}  // namespace sorvel
