#pragma once
// The keyboard layout in use. GNOME's input sources: the desktop gives the seat one keymap holding up to
// four of the user's layouts as groups and switches between them by locking
// the group, which only the focused client hears. The group in use is read
// from the desktop's own settings instead: the sources in their order, and
// the most recently used ones, the current first.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvel::platform::wayland {

/// An input source as the settings hold it: its type ("xkb", "ibus") and id ("us", "ru+phonetic").
using InputSource = std::pair<std::string, std::string>;

/// The keymap group that types with the current source: its place among the
/// distinct keyboard layouts of `sources`, four to a keymap. The current
/// source is the first of `most_recent` still among `sources`, else the
/// first of `sources`. Nothing when it is not a keyboard layout (an input
/// method engine brings its own) or there are no sources.
std::optional<std::uint32_t> active_group(const std::vector<InputSource>& sources,
                                          const std::vector<InputSource>& most_recent);

/// The keymap group in use: on KDE Plasma the layout KWin says is current
/// (its layouts are the groups of the seat's keymap, in their order), else
/// active_group() of GNOME's settings (org.gnome.desktop.input-sources);
/// nothing where the desktop tells neither.
std::optional<std::uint32_t> desktop_active_group();

/// The keymap group in which the desktop's RemoteDesktop portal looks up the
/// key of each keysym it is sent, where that is not the group in use: KDE
/// Plasma's (5.27) looks in the first whatever layout is active, so a key it
/// finds there types what that key carries in the active one.
std::optional<std::uint32_t> portal_lookup_group();

}  // namespace sorvel::platform::wayland
