/*
 * Keeps the list of past dictations in one JSON file, with some recordings as .wav files in a
 * folder beside it. The list is not cached in memory: add and update take the lock, load it whole,
 * change it and write it all back, so two changes through the same object cannot overwrite each
 * other. On disk the order is oldest first, which add relies on for the next id and for trimming;
 * entries turns it round for readers.
 */
#include "dictation/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/log.h"
#include "core/settings.h"

namespace sorvel {

namespace {

constexpr const char* history_file = "history.json";
constexpr const char* recordings_folder = "history-recordings";

struct Lookup {
    const char* name;
    HistoryStatus status;
};
// One table serves both directions, so a written name reads back as the same status. A status
// added to the enum needs a row here: without it history_status_name answers "typed".
constexpr Lookup statuses[] = {{"checked", HistoryStatus::checked},
                               {"typed", HistoryStatus::typed},
                               {"not_typed", HistoryStatus::not_typed},
                               {"recognition_failed", HistoryStatus::recognition_failed}};

/// A recording's file name as the history writes it: "<id>.wav". Anything
/// else in the file is not followed (it names no path).
bool is_recording_name(const std::string& name) {
    // One to twenty digits before ".wav" give 5 to 24 characters, and twenty digits are enough for
    // the largest 64-bit id. "12.wav" passes, while "../1.wav" fails on its dots and slash, so a
    // name read from the file cannot lead out of the recordings folder.
    if (name.size() < 5 || name.size() > 24 || name.substr(name.size() - 4) != ".wav") return false;
    return std::all_of(name.begin(), name.end() - 4, [](char c) { return c >= '0' && c <= '9'; });
}

void remove_recording(const std::filesystem::path& folder, const std::string& name) {
    if (name.empty() || !is_recording_name(name)) return;
    std::error_code ignored;
    std::filesystem::remove(folder / recordings_folder / name, ignored);
}

}  // namespace

const char* history_status_name(HistoryStatus status) {
    for (const Lookup& l : statuses)
        if (l.status == status) return l.name;
    return "typed";
}

std::optional<HistoryStatus> history_status_from(std::string_view name) {
    for (const Lookup& l : statuses)
        if (name == l.name) return l.status;
    return std::nullopt;
}

nlohmann::ordered_json history_entry_json(const HistoryEntry& e) {
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["time"] = e.time;
    j["app"] = e.app;
    j["raw"] = e.raw;
    j["text"] = e.text;
    j["status"] = history_status_name(e.status);
    j["error"] = e.error;
    // Tells only whether a recording is kept; history_to_text swaps this field for the file name.
    j["has_recording"] = !e.recording.empty();
    return j;
}

std::string history_to_text(const std::vector<HistoryEntry>& entries) {
    nlohmann::ordered_json doc;
    doc["entries"] = nlohmann::ordered_json::array();
    for (const HistoryEntry& e : entries) {
        nlohmann::ordered_json j = history_entry_json(e);
        j.erase("has_recording");
        j["recording"] = e.recording;
        doc["entries"].push_back(j);
    }
    // With the replace handler, bytes that are not valid UTF-8 are written as U+FFFD; the default
    // handler would throw instead.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<HistoryEntry> parse_history(std::string_view text) {
    std::vector<HistoryEntry> out;
    // With exceptions off, broken JSON gives a discarded value, which is no object, so the answer
    // is an empty list.
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("entries") || !doc["entries"].is_array()) return out;
    for (const auto& j : doc["entries"]) {
        if (!j.is_object()) continue;
        auto text_of = [&j](const char* key) {
            return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
        };
        // Id, time and a known status are required, and an entry lacking one is dropped. The id
        // must be unsigned, so -1 is refused. The other fields read as empty when missing or of
        // another type.
        if (!j.contains("id") || !j["id"].is_number_unsigned() || !j.contains("time") || !j["time"].is_number_integer())
            continue;
        auto status = history_status_from(text_of("status"));
        if (!status) continue;
        HistoryEntry e;
        e.id = j["id"].get<std::uint64_t>();
        e.time = j["time"].get<std::int64_t>();
        e.app = text_of("app");
        e.raw = text_of("raw");
        e.text = text_of("text");
        e.status = *status;
        e.error = text_of("error");
        e.recording = is_recording_name(text_of("recording")) ? text_of("recording") : std::string();
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<std::filesystem::path> History::folder() { return m_settings.folder(); }

bool History::enabled() { return m_settings.snapshot().history; }

// The caller holds m_lock. A file that cannot be opened counts as an empty history.
std::vector<HistoryEntry> History::load_locked(const std::filesystem::path& folder) {
    std::ifstream in(folder / history_file, std::ios::binary);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    return parse_history(text.str());
}

Status History::save_locked(const std::filesystem::path& folder, const std::vector<HistoryEntry>& entries) {
    std::error_code ec;
    if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
    if (!write_file_atomically(folder / history_file, history_to_text(entries)))
        return err("the history could not be saved in " + folder.string());
    return ok_status();
}

Status History::set_enabled(bool on) {
    auto saved = m_settings.change([on](Store& store) {
        store.history = on;
        return nlohmann::ordered_json();
    });
    if (!saved) return Error{saved.error()};
    if (!on) return clear();
    return ok_status();
}

std::vector<HistoryEntry> History::entries() {
    auto dir = folder();
    if (!dir) return {};
    auto lock = m_lock.lock();
    std::vector<HistoryEntry> all = load_locked(*dir);
    std::reverse(all.begin(), all.end());
    return all;
}

std::optional<HistoryEntry> History::nth(std::size_t n) {
    std::vector<HistoryEntry> all = entries();
    if (n == 0 || n > all.size()) return std::nullopt;
    return all[n - 1];
}

Result<std::uint64_t> History::add(HistoryEntry entry, const std::filesystem::path* recording) {
    auto dir = folder();
    if (!dir || !enabled()) return std::uint64_t{0};
    auto lock = m_lock.lock();
    if (!lock) return err("history lock poisoned");
    std::vector<HistoryEntry> all = load_locked(*dir);
    // The last entry on disk has the highest id: after 57 comes 58, and an empty list starts at 1.
    // An id or recording name set by the caller is replaced.
    entry.id = all.empty() ? 1 : all.back().id + 1;
    entry.recording.clear();
    if (recording) {
        std::error_code ec;
        const std::filesystem::path kept = *dir / recordings_folder;
        // The outer folder is made first and on its own, because its mode is set only when this
        // call created it. Creating the inner folder first would make both, and this step would
        // find nothing new to restrict.
        if (std::filesystem::create_directories(*dir, ec)) ::chmod(dir->c_str(), 0700);
        std::filesystem::create_directories(kept, ec);
        ::chmod(kept.c_str(), 0700);
        const std::string name = std::to_string(entry.id) + ".wav";
        // This copies, so the source file stays. If it fails, the entry is still added, without a
        // recording.
        std::filesystem::copy_file(*recording, kept / name, std::filesystem::copy_options::overwrite_existing, ec);
        if (!ec) {
            ::chmod((kept / name).c_str(), 0600);
            entry.recording = name;
        } else {
            log_event("the recording could not be kept for a retry: " + ec.message());
        }
    }
    all.push_back(std::move(entry));
    // With a limit of 50, the 51st entry pushes out the oldest together with its recording.
    while (all.size() > k_history_entries) {
        remove_recording(*dir, all.front().recording);
        all.erase(all.begin());
    }
    // Counting runs from the newest back: with a limit of 5, the sixth recording and older ones
    // lose file and name, but their entries stay.
    std::size_t recordings = 0;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->recording.empty()) continue;
        if (++recordings > k_history_recordings) {
            remove_recording(*dir, it->recording);
            it->recording.clear();
        }
    }
    if (auto saved = save_locked(*dir, all); !saved) return Error{saved.error()};
    return all.back().id;
}

Status History::update(const HistoryEntry& entry) {
    auto dir = folder();
    if (!dir || !enabled()) return ok_status();
    auto lock = m_lock.lock();
    if (!lock) return err("history lock poisoned");
    std::vector<HistoryEntry> all = load_locked(*dir);
    for (HistoryEntry& e : all) {
        if (e.id != entry.id) continue;
        // An entry that comes with an empty or different name gives up its old file; retry_entry
        // relies on this once a recording has been recognised.
        if (!e.recording.empty() && entry.recording != e.recording) remove_recording(*dir, e.recording);
        e = entry;
        return save_locked(*dir, all);
    }
    return err("no dictation " + std::to_string(entry.id) + " in the history");
}

std::optional<std::filesystem::path> History::recording_of(const HistoryEntry& entry) {
    auto dir = folder();
    if (!dir || !is_recording_name(entry.recording)) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path file = *dir / recordings_folder / entry.recording;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

// Does not ask enabled(), since set_enabled calls it after the switch is already off. A file or
// folder that is not there is no error for these calls, so clearing twice succeeds.
Status History::clear() {
    auto dir = folder();
    if (!dir) return ok_status();
    auto lock = m_lock.lock();
    std::error_code ec;
    std::filesystem::remove(*dir / history_file, ec);
    if (ec) return err("the history could not be deleted: " + ec.message());
    std::filesystem::remove_all(*dir / recordings_folder, ec);
    if (ec) return err("the kept recordings could not be deleted: " + ec.message());
    return ok_status();
}

}  // namespace sorvel
