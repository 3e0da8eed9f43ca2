#pragma once
// The dictation history: the last dictations, kept on this computer beside
// store.json (history.json, mode 0600, written whole and atomically), with
// the recordings of those whose recognition failed (at most a few, in
// history-recordings/) so that they can be sent again. Turned off, the file
// and the recordings are deleted and nothing is kept.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/mutex.h"
#include "util/result.h"

namespace sorvel {

enum class HistoryStatus {
    checked,             ///< typed, and read back from the field
    typed,               ///< typed; the field could not be read back
    not_typed,           ///< typing failed, or the field did not hold the text afterwards
    recognition_failed,  ///< nothing came back from recognition; the recording is kept
};

/// "checked", "typed", "not_typed", "recognition_failed".
const char* history_status_name(HistoryStatus status);
std::optional<HistoryStatus> history_status_from(std::string_view name);

struct HistoryEntry {
    std::uint64_t id = 0;     ///< increases with every entry; never reused
    std::int64_t time = 0;    ///< unix seconds
    std::string app;          ///< the window typed into, where known
    std::string raw;          ///< as recognised
    std::string text;         ///< as polished (what is typed)
    HistoryStatus status = HistoryStatus::typed;
    std::string error;        ///< why it was not typed or not recognised
    std::string recording;    ///< the kept recording's file name, or empty
    bool operator==(const HistoryEntry&) const = default;
};

inline constexpr std::size_t k_history_entries = 50;
inline constexpr std::size_t k_history_recordings = 5;

/// The file's text: {"entries": [...]} oldest first. Malformed entries are skipped.
std::string history_to_text(const std::vector<HistoryEntry>& entries);
std::vector<HistoryEntry> parse_history(std::string_view text);
/// One entry as the pages and `sorvel history --json` see it.
nlohmann::ordered_json history_entry_json(const HistoryEntry& entry);

class Settings;

class History {
public:
    /// Keeps its file and recordings in store.json's folder, and its switch
    /// in store.json; nothing is kept before the settings know their file.
    explicit History(Settings& settings) : m_settings(settings) {}

    /// Whether dictations are kept (on by default).
    bool enabled();
    /// Turning it off deletes the file and every kept recording.
    Status set_enabled(bool enabled);

    /// Newest first.
    std::vector<HistoryEntry> entries();
    /// Entry `n` counted from the newest (1); nothing when there is none.
    std::optional<HistoryEntry> nth(std::size_t n);

    /// Adds `entry` (its id is given here), with `recording` moved into the
    /// kept recordings when given; drops what is beyond the bounds (the
    /// oldest entries, the oldest recordings). Answers the id; nothing is
    /// kept while turned off (answers 0).
    Result<std::uint64_t> add(HistoryEntry entry, const std::filesystem::path* recording = nullptr);
    /// Replaces entry `id` (its recording is deleted when the new entry has none).
    Status update(const HistoryEntry& entry);
    /// The kept recording of entry `id`, if it is there.
    std::optional<std::filesystem::path> recording_of(const HistoryEntry& entry);
    /// Deletes every entry and recording.
    Status clear();

private:
    std::optional<std::filesystem::path> folder();
    std::vector<HistoryEntry> load_locked(const std::filesystem::path& folder);
    Status save_locked(const std::filesystem::path& folder, const std::vector<HistoryEntry>& entries);

    Settings& m_settings;
    Mutex<int> m_lock;  ///< one change at a time
};

}  // namespace sorvel
