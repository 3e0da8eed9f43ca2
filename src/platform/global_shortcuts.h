#pragma once
// Global shortcuts in a Wayland session, where no client may grab keys: the
// desktop's GlobalShortcuts portal binds them (the user may be asked to
// confirm or pick the keys) and reports each press and release.
#include <functional>
#include <string>
#include <vector>

#include "platform/keyboard.h"
#include "util/result.h"

namespace sorvel {

/// A shortcut to bind: its id, what the desktop shows the user, and the
/// keys proposed for it in the portal's form ("CTRL+ALT+space").
struct GlobalShortcut {
    std::string id;
    std::string description;
    std::string preferred_trigger;
};

/// A shortcut the desktop bound: its id and the keys it shows for it (its
/// own words, e.g. "Alt+Space"; empty when it names none).
struct BoundShortcut {
    std::string id;
    std::string trigger;
};

using GlobalShortcutHandler = std::function<void(const std::string& id, KeyEdge edge)>;

/// Binds `shortcuts` through the portal on a thread of its own that lives for
/// the process, and returns at once. `bound` is called once on that thread
/// with the shortcuts the desktop says it bound (a desktop may bind fewer
/// than asked), or an error in plain words when the desktop has no such
/// portal, refuses, fails, or binds none. Once bound, presses (Activated) and
/// releases (Deactivated) reach `handler` on that thread.
///
/// The portal session has the same name at every start: a desktop that files
/// the shortcuts under it (KDE) keeps the user's keys for the next start.
void bind_global_shortcuts(std::vector<GlobalShortcut> shortcuts, GlobalShortcutHandler handler,
                           std::function<void(Result<std::vector<BoundShortcut>>)> bound);

}  // namespace sorvel
