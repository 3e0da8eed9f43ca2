#pragma once
// The Alt-key monitor: the main push-to-talk source. A thread looks at the
// Alt key whenever a key goes down or up anywhere — on the keyboard devices
// where this user may read them (whichever window, X11 or Wayland, has the
// focus), else in the X server (XInput 2 raw key events; every 20 ms without
// them) — and turns a hold into "ptt-start" and "ptt-stop".
#include <vector>

#include "input/evdev_keys.h"
#include "util/result.h"

namespace sorvel {

class AppHandle;
class Recorder;
struct ShortcutFlags;

/// Starts the detached monitor thread and returns at once; it runs for the
/// life of the process. Fails only with "failed to spawn thread".
Status start_keyboard_monitor(AppHandle& app, Recorder& recorder, const ShortcutFlags& shortcuts);

/// Applies one sample of the Alt key to the held latch: a hold seen while the
/// latch is clear logs and emits "ptt-start" (or emits "audio-not-ready" when
/// capture is not ready, leaving the latch clear); a release seen while the
/// latch is set logs and emits "ptt-stop".
void apply_alt_sample(AppHandle& app, Recorder& recorder, bool alt_down, bool& held);

/// Applies the edges the keyboard watcher reported, in order: Alt to the held
/// latch (apply_alt_sample); Alt+Space and Control+Alt+Space to the shortcut
/// handler, unless X key grabs or the desktop's global shortcuts report them
/// already (`shortcuts.bound`).
void apply_watcher_edges(AppHandle& app, Recorder& recorder, const ShortcutFlags& shortcuts,
                         const std::vector<PttKeyEdge>& edges, bool& held);

/// The same rule for any push-to-talk source that reports a hold: the log
/// lines name `source` ("ptt-start via <source>").
void apply_ptt_sample(AppHandle& app, Recorder& recorder, bool down, bool& held, const char* source);

}  // namespace sorvel
