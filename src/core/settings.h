#pragma once
// The persisted record and its file form, store.json, and Settings: the one
// live copy of it, its path and its saving.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/mutex.h"
#include "util/result.h"

namespace sorvel {

/// The signed-in user as the account server reports it. Members are never
/// absent: missing or non-string values read as empty text.
struct UserRec {
    std::string id;
    std::string email;
    std::string name;
    bool operator==(const UserRec&) const = default;
};

struct Store {
    std::optional<std::string> token;
    std::optional<UserRec> user;
    std::optional<bool> polish;
    std::optional<std::string> ui_lang;
    std::uint64_t usage_total = 0;
    std::vector<std::string> dictionary;
    bool onboarding_complete = false;
    std::optional<std::uint64_t> feedback_last_at;
    bool feedback_submitted = false;
    /// The push-to-talk key ("alt", "right_alt", ...); written only once chosen.
    std::optional<std::string> ptt_key;
    std::optional<std::string> audio_device;  ///< the chosen input; none: the sound server's default
    bool history = true;                       ///< dictations are kept in history.json
    bool live_words = true;                    ///< the HUD shows the words while the key is held
    bool operator==(const Store&) const = default;
};

/// The configuration directory, where store.json lives: $XDG_CONFIG_HOME (or
/// ~/.config) joined with the bundle identifier; nothing when neither
/// XDG_CONFIG_HOME nor HOME is set.
std::optional<std::filesystem::path> resolve_config_dir();

/// Builds a UserRec from a JSON value: each member its text when it is a
/// string, else empty; anything but an object gives three empty texts.
UserRec user_from_json(const nlohmann::json& value);
nlohmann::ordered_json user_to_json(const UserRec& user);

/// Parses the text of store.json. Any invalid text (see the loading rules)
/// answers the default Store.
Store parse_store(std::string_view text);
/// Reads store.json; a missing, unreadable or invalid file gives the default Store.
Store load_store(const std::filesystem::path& path);
/// The exact text written to store.json (two-space indentation, no final line feed).
std::string store_to_text(const Store& store);
/// Removes the temporary files a save interrupted by a kill left beside
/// `path` (whole copies of the Store, session token included).
void remove_stale_temporaries(const std::filesystem::path& path);
/// Writes `text` to `path` atomically (temporary file, fsync, rename) with mode 0600.
bool write_file_atomically(const std::filesystem::path& path, std::string_view text);
/// The live Store of the running program, the path it is saved to, and its
/// saving. Built once at start-up and shared by reference; safe from any thread.
class Settings {
public:
    Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    /// Removes what an interrupted save left beside `path`, loads the Store
    /// from it (the default Store when it is missing or invalid) and saves
    /// there from now on.
    void open(const std::filesystem::path& path);
    /// Where the Store is saved; nothing before open (then nothing is saved).
    std::optional<std::filesystem::path> path();
    /// store.json's folder, where the files kept beside it live.
    std::optional<std::filesystem::path> folder();

    /// The lock around the live Store, for reads under the lock; changes go
    /// through change().
    Mutex<Store>& store() { return m_store; }
    /// A copy of the live Store; the default Store when the lock is poisoned.
    Store snapshot();
    /// Whether transcripts are polished (the Store's switch, on by default),
    /// also behind a poisoned lock.
    bool polish();
    /// Whether onboarding is complete; false when the lock is poisoned.
    bool onboarding_complete();

    /// The one way to change the live Store: `change` runs under the store
    /// lock, then a snapshot is saved. Answers what `change` answered (its
    /// payload for an event, usually), or "store lock poisoned" when nothing
    /// was changed.
    Result<nlohmann::ordered_json> change(const std::function<nlohmann::ordered_json(Store&)>& change);
    /// Saves a snapshot of the Store to the path, if one is known. Never reports.
    void save();

private:
    Mutex<Store> m_store;
    Mutex<std::optional<std::filesystem::path>> m_path;
};

/// The language of the user's words, "ru" or "en": the stored choice, else
/// the session's locale (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
std::string ui_language(Settings& settings);

}  // namespace sorvel
