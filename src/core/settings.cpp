/*
 * Keeps the Store in memory and mirrors it to a JSON file. Opening loads the file and remembers
 * its path; from then on a change edits the Store under its lock, and a save writes a snapshot to
 * a temporary file that is renamed over the old one. Until a path is known, saving does nothing. A
 * text that fails the checks on reading gives the default Store, not a partly filled one. The
 * store lock and the path lock are never held together here, and a third lock puts the saves in
 * order.
 */
#include "core/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

#include "build_config.h"
#include "util/env.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace sorvel {

using nlohmann::json;
using nlohmann::ordered_json;

UserRec user_from_json(const json& value) {
    UserRec user;
    if (!value.is_object()) return user;
    // Looks the key up with find because value is const: operator[] must not be used there for a
    // key that may be missing.
    auto text = [&](const char* key) {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    user.id = text("id");
    user.email = text("email");
    user.name = text("name");
    return user;
}

ordered_json user_to_json(const UserRec& user) {
    ordered_json out;
    out["id"] = user.id;
    out["email"] = user.email;
    out["name"] = user.name;
    return out;
}

namespace {

bool read_u64(const json& v, std::uint64_t& out) {
    if (!v.is_number_unsigned()) return false;  // negatives, fractions and overflow are not
    out = v.get<std::uint64_t>();
    return true;
}

bool read_optional_text(const json& v, std::optional<std::string>& out) {
    if (v.is_null()) return out.reset(), true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// Fills `store` from the parsed object; false when a known member has the wrong type.
bool read_members(const json& doc, Store& store) {
    // A member absent from the text keeps the Store's default. An unknown member is skipped, and
    // so is gone from the file after the next save.
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        const json& v = it.value();
        if (key == "token") {
            if (!read_optional_text(v, store.token)) return false;
        } else if (key == "user") {
            // Only the outer type can fail here: an object without an email still gives a user,
            // with empty text in that place.
            if (v.is_null()) store.user.reset();
            else if (v.is_object()) store.user = user_from_json(v);
            else return false;
        } else if (key == "polish") {
            if (v.is_null()) store.polish.reset();
            else if (v.is_boolean()) store.polish = v.get<bool>();
            else return false;
        } else if (key == "ui_lang") {
            if (!read_optional_text(v, store.ui_lang)) return false;
        } else if (key == "usage_total") {
            if (!read_u64(v, store.usage_total)) return false;
        } else if (key == "dictionary") {
            if (!v.is_array()) return false;
            for (const json& word : v) {
                if (!word.is_string()) return false;
                store.dictionary.push_back(word.get<std::string>());
            }
        } else if (key == "onboarding_complete") {
            if (!v.is_boolean()) return false;
            store.onboarding_complete = v.get<bool>();
        } else if (key == "feedback_last_at") {
            if (v.is_null()) store.feedback_last_at.reset();
            else if (std::uint64_t n; read_u64(v, n)) store.feedback_last_at = n;
            else return false;
        } else if (key == "feedback_submitted") {
            if (!v.is_boolean()) return false;
            store.feedback_submitted = v.get<bool>();
        } else if (key == "ptt_key") {
            // Newer than the rest: a wrong value leaves the default key, not
            // the default store.
            if (v.is_string()) store.ptt_key = v.get<std::string>();
        } else if (key == "history") {
            // As with ptt_key, a value of the wrong type is passed over and the default stays,
            // without costing the user the rest of the Store.
            if (v.is_boolean()) store.history = v.get<bool>();
        } else if (key == "live_words") {
            if (v.is_boolean()) store.live_words = v.get<bool>();
        } else if (key == "audio_device") {
            // An empty name counts as no choice, so it reads the same as an absent member.
            if (v.is_string() && !v.get<std::string>().empty()) store.audio_device = v.get<std::string>();
        }
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> resolve_config_dir() {
    auto base = xdg_config_home();
    if (!base) return std::nullopt;
    return *base / build::bundle_id;
}

Store parse_store(std::string_view text) {
    // Both tests run on the raw text, so whatever they refuse never reaches the parser.
    if (!utf8::is_valid(text) || !json_depth_within(text)) return Store{};

    // The parser keeps the last of two equal keys; the callback notices the
    // repetition in the top-level object first.
    bool repeated_key = false;
    std::set<std::string> top_keys;
    json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
        // A key of the top-level object arrives with depth 1 and one inside "user" with depth 2,
        // so only the former are compared with each other.
        if (event == json::parse_event_t::key && depth == 1 &&
            !top_keys.insert(parsed.get<std::string>()).second)
            repeated_key = true;
        // True keeps the parsed value; the callback watches and filters nothing out.
        return true;
    };
    json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
    // With exceptions off, a syntax error comes back as a discarded value instead of being thrown.
    if (doc.is_discarded() || !doc.is_object() || repeated_key) return Store{};

    Store store;
    // A failure may come after some members were already filled in, so a fresh Store is returned
    // and this one dropped.
    if (!read_members(doc, store)) return Store{};
    return store;
}

Store load_store(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Store{};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Store{};
    return parse_store(text);
}

std::string store_to_text(const Store& s) {
    ordered_json doc;
    doc["token"] = s.token ? ordered_json(*s.token) : ordered_json(nullptr);
    doc["user"] = s.user ? user_to_json(*s.user) : ordered_json(nullptr);
    doc["polish"] = s.polish ? ordered_json(*s.polish) : ordered_json(nullptr);
    doc["ui_lang"] = s.ui_lang ? ordered_json(*s.ui_lang) : ordered_json(nullptr);
    doc["usage_total"] = s.usage_total;
    doc["dictionary"] = ordered_json::array();
    for (const auto& word : s.dictionary) doc["dictionary"].push_back(word);
    doc["onboarding_complete"] = s.onboarding_complete;
    doc["feedback_last_at"] = s.feedback_last_at ? ordered_json(*s.feedback_last_at) : ordered_json(nullptr);
    doc["feedback_submitted"] = s.feedback_submitted;
    // From here on members are left out while they hold their defaults, which is also what reading
    // a text without them gives.
    if (s.ptt_key) doc["ptt_key"] = *s.ptt_key;
    if (s.audio_device) doc["audio_device"] = *s.audio_device;
    if (!s.history) doc["history"] = false;
    if (!s.live_words) doc["live_words"] = false;
    // By default dump throws on ill-formed UTF-8. Replacing the bad bytes with U+FFFD lets the
    // save go on and gives a text that passes the UTF-8 test of parse_store.
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {
// The temporary beside `path` that write_file_atomically creates: mkstemp
// fills the six X's with letters and digits.
std::string temporary_pattern(const std::filesystem::path& path) { return "." + path.filename().string() + ".XXXXXX"; }

// For store.json the pattern is ".store.json.XXXXXX": ".store.json.a1B2c3" matches, while
// "store.json" and ".store.json.bak" already fail on length.
bool is_temporary_of(const std::string& name, const std::string& pattern) {
    constexpr std::size_t fill = 6;
    if (name.size() != pattern.size() || name.compare(0, pattern.size() - fill, pattern, 0, pattern.size() - fill) != 0)
        return false;
    for (std::size_t i = pattern.size() - fill; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}
}  // namespace

// A temporary still being written matches as well, so this must not run beside a save to the same
// path.
void remove_stale_temporaries(const std::filesystem::path& path) {
    const std::string pattern = temporary_pattern(path);
    std::error_code ec;
    // When the folder cannot be opened, ec takes the error and the loop has nothing to visit.
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
        std::error_code ignored;
        if (is_temporary_of(entry.path().filename().string(), pattern) && entry.is_regular_file(ignored))
            std::filesystem::remove(entry.path(), ignored);
    }
}

bool write_file_atomically(const std::filesystem::path& path, std::string_view text) {
    // The temporary sits in the target's own folder because rename cannot move a file across file
    // systems.
    std::string tmp = (path.parent_path() / temporary_pattern(path)).string();
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = fchmod(fd, 0600) == 0;
    // write may take fewer bytes than asked, so each round goes on from done. An interrupted call
    // is repeated; a result of 0 counts as failure, or the loop might never end.
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<std::size_t>(n);
    }
    // The bytes have to be on disk before the rename, or a crash could leave the final name on an
    // empty or cut-off file.
    ok = ok && fsync(fd) == 0;
    // close stands first so that the descriptor is released even when an earlier step failed.
    ok = (close(fd) == 0) && ok;
    if (ok) ok = rename(tmp.c_str(), path.c_str()) == 0;
    // On any failure up to the rename the old file at path is still whole; only the temporary has
    // to go.
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    // Make the rename itself durable.
    int dir = open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    // The new text is already in place, so trouble with syncing the folder does not change the
    // answer.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

void Settings::open(const std::filesystem::path& path) {
    remove_stale_temporaries(path);
    // The file is read before a lock is taken, so nobody waits on the disk for the Store.
    Store loaded = load_store(path);
    if (auto guard = m_path.lock()) **guard = path;
    if (auto guard = m_store.lock()) **guard = std::move(loaded);
}

std::optional<std::filesystem::path> Settings::path() {
    auto guard = m_path.lock();
    if (!guard) return std::nullopt;
    return **guard;
}

std::optional<std::filesystem::path> Settings::folder() {
    auto file = path();
    if (!file) return std::nullopt;
    return file->parent_path();
}

std::string ui_language(Settings& settings) {
    {
        auto guard = settings.store().lock();
        // A stored choice settles the matter: any value but "ru" means English, and the locale is
        // not consulted.
        if (guard && (*guard)->ui_lang) return *(*guard)->ui_lang == "ru" ? "ru" : "en";
    }
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // The first variable that is set and not empty decides, by its first two letters.
        // LANGUAGE=de:ru gives "en" even when LANG is ru_RU.UTF-8.
        if (value && *value) return std::string_view(value).rfind("ru", 0) == 0 ? "ru" : "en";
    }
    return "en";
}

Store Settings::snapshot() {
    auto guard = m_store.lock();
    return guard ? **guard : Store{};
}

bool Settings::polish() {
    // A switch is read even behind a poisoned lock: nothing half-written in a bool.
    auto locked = m_store.lock_any();
    // Never chosen differs from switched off: only a stored false turns polishing off.
    return locked.guard->polish.value_or(true);
}

bool Settings::onboarding_complete() {
    auto guard = m_store.lock();
    return guard && (*guard)->onboarding_complete;
}

void Settings::save() {
    // One save at a time, each with a snapshot taken after the previous
    // write, so the file always ends with the newest snapshot.
    static std::mutex write_order;
    // Being static, the mutex is shared by all Settings objects. It is taken before the path and
    // the snapshot are read, which is what keeps an older copy from being written last.
    std::lock_guard<std::mutex> order(write_order);

    std::optional<std::filesystem::path> file = path();
    if (!file) return;

    Store copy;
    {
        // Only the copy is made under the store lock; readers need not wait for the write and its
        // fsync.
        auto guard = m_store.lock();
        if (!guard) return;
        copy = **guard;
    }

    std::error_code ec;
    // The error is not looked at: without the folder the temporary cannot be created, and the
    // write below fails without effect.
    std::filesystem::create_directories(file->parent_path(), ec);
    write_file_atomically(*file, store_to_text(copy));
}

Result<ordered_json> Settings::change(const std::function<ordered_json(Store&)>& change) {
    ordered_json answer;
    {
        // The inner block releases the store lock before save, which takes the same lock for its
        // snapshot.
        auto guard = m_store.lock();
        if (!guard) return err("store lock poisoned");
        answer = change(**guard);
    }
    // A write that fails is not reported, so the answer vouches for the Store in memory, not for
    // the file.
    save();
    return answer;
}

}  // namespace sorvel
