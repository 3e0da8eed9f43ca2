#pragma once
// The event log: one message a line, echoed to standard error and appended
// to "sorvel.log" in the program's private state folder, where the last
// recording is kept too.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

namespace sorvel {

/// The log file's name in the state folder.
inline constexpr const char* k_log_name = "sorvel.log";

/// The state folder: $XDG_STATE_HOME/sorvel, or ~/.local/state/sorvel when
/// XDG_STATE_HOME is unset or not an absolute path; nothing without HOME.
/// (Inline: the `sorvel` command names the log without linking the log.)
inline std::optional<std::filesystem::path> state_dir() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::filesystem::path(state) / "sorvel";
    const char* home = std::getenv("HOME");
    if (!home || !home[0]) return std::nullopt;
    return std::filesystem::path(home) / ".local/state/sorvel";
}

/// Creates the state folder where missing (every folder it creates mode 0700,
/// and the state folder itself made 0700 when it is wider); answers it.
std::optional<std::filesystem::path> ensure_state_dir();

/// The log file's size at which it is rotated: sorvel.log becomes
/// sorvel.log.1 and sorvel.log.1 sorvel.log.2 (the oldest is dropped).
inline constexpr std::uintmax_t k_log_rotate_bytes = 1024 * 1024;

/// Writes one message to standard error and appends "[<unix seconds>] <message>\n"
/// to sorvel.log in the state folder (mode 0600; ill-formed UTF-8 replaced
/// by U+FFFD). Never fails; safe from any thread.
void log_event(std::string_view message);

/// The same for a message that holds the user's words: the file, which only
/// the user can read, gets `message`; standard error (which desktops keep in
/// journals that others may read) gets `echoed` in its place.
void log_event_private(std::string_view message, std::string_view echoed);

}  // namespace sorvel
