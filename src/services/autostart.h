#pragma once
// Start at login: the XDG autostart entry that starts this program when the
// user signs in to the desktop.
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace sorvel {

/// $XDG_CONFIG_HOME/autostart/sorvel.desktop (or ~/.config/...); nothing
/// when neither XDG_CONFIG_HOME nor HOME is usable.
std::optional<std::filesystem::path> autostart_entry_path();

/// The absolute path of the command that started this program: the `sorvel`
/// command when it handed over ($SORVEL_LAUNCHER), else the running program
/// as the system reports it.
Result<std::filesystem::path> running_program();

/// The desktop entry that starts `program` at login; an error for a path the
/// entry cannot carry (relative, holding control characters or "%").
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

/// The link that stands for a program whose path holds "%": the desktop
/// entry's "%%" is what the format asks, but GIO (GNOME's autostart) looks
/// for the program under the escaped name and refuses the entry.
inline constexpr const char* k_program_link_name = "sorvel-at-login";

/// The path the entry names: `program` itself, or for a path holding "%" the
/// link k_program_link_name in `link_folder`, made (or replaced) to point at it.
Result<std::filesystem::path> program_for_entry(const std::filesystem::path& program,
                                                const std::optional<std::filesystem::path>& link_folder);

/// Whether `entry` is a regular file (a symbolic link there does not count).
bool autostart_enabled(const std::filesystem::path& entry);

/// Writes the entry for `program` (program_for_entry, its link in
/// `link_folder`) at `entry` through a temporary file and a rename (which
/// replaces a link there instead of writing through it), or removes it (a
/// link itself, never its target) and the program's link. Answers the
/// failure's text.
Status set_autostart_at(const std::filesystem::path& entry, bool enabled, const std::filesystem::path& program,
                        const std::optional<std::filesystem::path>& link_folder = std::nullopt);

/// Whether the entry exists at its usual place (false when there is none).
bool autostart_status();
/// Writes the entry for the running program at its usual place, or removes it.
Status set_autostart(bool enabled);

}  // namespace sorvel
