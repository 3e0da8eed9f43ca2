#pragma once
// The persisted record and its file form, store.json.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace sorvel {

struct AppState;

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
/// Saves a snapshot of the Store to the store path, if one is known. Never reports.
void persist(AppState& state);

/// The one way to change the live Store: `change` runs under the store lock,
/// then a snapshot is saved. Answers what `change` answered (its payload for
/// an event, usually), or "store lock poisoned" when nothing was changed.
Result<nlohmann::ordered_json> change_store(AppState& state,
                                            const std::function<nlohmann::ordered_json(Store&)>& change);

}  // namespace sorvel
