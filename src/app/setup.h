#pragma once
// The composition root: the program's owned objects, the command catalogue
// they answer, and the start-up sequence that wires them to the shell.
#include "audio/recorder.h"
#include "core/settings.h"
#include "dictation/history.h"
#include "dictation/session.h"
#include "input/evdev_keys.h"
#include "input/push_to_talk.h"
#include "input/shortcuts.h"
#include "services/commands.h"
#include "shell/gtk/gtk_shell.h"
#include "util/result.h"

namespace sorvel {

class AppHandle;
class Catalogue;

/// Everything the running program owns, built once in main and alive for the
/// whole process (detached threads hold references to its members).
struct Program {
    Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    Settings settings;
    Recorder recorder;
    PushToTalk ptt{recorder};
    PttKeySetting ptt_key;
    ShortcutFlags shortcuts;
    History history{settings};
    Dictation dictation;
    ListeningHooks listening;
};

/// Registers every command of the program against `program`'s objects.
void register_all_commands(Catalogue& catalogue, Program& program);

/// The start-up sequence, run once on the main thread when the event loop is
/// ready: store, HUD overlay, tray, main window, background workers, and the
/// microphone and shortcuts once onboarding is complete. An error ends the process.
Status run_setup(AppHandle& app, Program& program, const shell::SetupHooks& hooks);

/// What the shell needs of the program: its commands, its start-up and the
/// command line's push-to-talk.
shell::Wiring wiring_of(Program& program);

}  // namespace sorvel
