#pragma once
// GNOME's input sources: the desktop gives the seat one keymap holding up to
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

/// active_group() of the desktop's settings (org.gnome.desktop.input-sources);
/// nothing where the desktop keeps none.
std::optional<std::uint32_t> desktop_active_group();

}  // namespace sorvel::platform::wayland
