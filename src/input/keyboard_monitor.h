#pragma once
// The push-to-talk key monitor. A thread looks at the keys whenever a key or
// button goes down or up anywhere — on the keyboard devices where this user
// may read them (whichever window, X11 or Wayland, has the focus), else in
// the X server (XInput 2 raw events; sampled every 20 ms without them) — and
// turns a hold of the chosen key into a dictation (PushToTalk), unless
// another key or button joins the hold: then it is a chord (Alt+Tab) and the
// dictation is cancelled.
#include <functional>
#include <vector>

#include "input/evdev_keys.h"
#include "util/result.h"

namespace sorvel {

class AppHandle;
class PushToTalk;
struct ShortcutFlags;

/// What the monitor works with; every member outlives the monitor thread.
struct KeyMonitorParts {
    AppHandle& app;
    PushToTalk& ptt;
    const ShortcutFlags& shortcuts;
    const PttKeySetting& key;
    /// Sent when an Alt hold becomes a dictation, so that its release is no
    /// lone Alt to the applications (platform::keep_alt_release_from_menus).
    std::function<Status()> mask_alt_release;
};

/// Starts the detached monitor thread and returns at once; it runs for the
/// life of the process. Fails only with "failed to spawn thread".
Status start_keyboard_monitor(KeyMonitorParts parts);

/// Applies the edges the key tracker reported, in order: the chosen key's
/// hold to the key source of `parts.ptt` (the Alt release masked when it
/// starts a dictation); Alt+Space and Control+Alt+Space to the shortcut
/// source, unless X key grabs or the desktop's global shortcuts report them
/// already (`shortcuts.bound`). Answers true while the key is held and
/// capture was not ready (`waiting`: so it was before these edges): the
/// caller asks again (retry_key_hold) every 20 ms.
bool apply_key_edges(KeyMonitorParts& parts, const std::vector<PttEdge>& edges, bool waiting = false);

/// The key is still held and capture was not ready: asks again. Answers
/// whether it is still waiting.
bool retry_key_hold(KeyMonitorParts& parts);

}  // namespace sorvel
