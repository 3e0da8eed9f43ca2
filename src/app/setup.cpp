/*
 * Ties one Program's objects to the shell through callbacks that hold references, not copies, so
 * commands, start-up and command-line push-to-talk act on the same state. The shell gets these
 * callbacks from wiring_of, and its setup callback enters run_setup. The listening hooks built in
 * the constructor serve both run_setup and the services and permission commands.
 */
#include "app/setup.h"

#include "audio/devices.h"
#include "audio/monitor.h"
#include "core/app_handle.h"
#include "core/commands.h"
#include "core/main_window.h"
#include "hud/hud_window.h"
#include "input/keyboard_monitor.h"
#include "platform/permissions.h"
#include "platform/text_input.h"
#include "services/dashboard.h"

namespace sorvel {

// The lambdas capture `this`, so they hold only while the Program stays at its address; the
// deleted copy operations ensure that. Dictation may take recorder and settings here because both
// are declared, and so constructed, before it.
Program::Program()
    : dictation(recorder, settings, [this](AppHandle& app) { return record_usage(app, settings); }),
      listening{
          .start_listening =
              [this](AppHandle& app) {
                  ensure_audio_monitor(app, recorder, settings, false);
                  ensure_ptt_shortcuts(app, settings, shortcuts, ptt);
                  ask_typing_consent_at_start();
              },
          .open_microphone = [this](AppHandle& app) { ensure_audio_monitor(app, recorder, settings, true); },
          .audio_flowing = [this] { return recorder.stream_running(); },
      } {
    dictation.history = &history;
}

void register_all_commands(Catalogue& catalogue, Program& program) {
    register_window_commands(catalogue);
    register_dictation_commands(catalogue, program.dictation);
    register_hud_commands(catalogue);
    register_services_commands(catalogue, program.settings, program.listening);
    register_permission_commands(catalogue, program.listening);
    register_ptt_commands(catalogue, program.settings, program.ptt_key);
    register_audio_commands(catalogue, program.settings, program.recorder);
}

Status run_setup(AppHandle& app, Program& program, const shell::SetupHooks& hooks) {
    // Comes first because the key, input device and language below are read from these settings.
    // Without a configuration directory the store is not opened and start-up goes on.
    if (auto dir = app.config_dir()) program.settings.open(*dir / "store.json");
    load_ptt_key(program.settings, program.ptt_key);
    program.recorder.choose_input(program.settings.snapshot().audio_device.value_or(""));
    app.set_language(ui_language(program.settings));

    if (auto status = configure_hud_window(app); !status) return status;
    // Each failing step returns at once: if the tray fails, the HUD is already configured but the
    // main window is not shown.
    if (auto status = hooks.build_tray(); !status) return status;
    if (app.window_exists("main")) hooks.install_main_close_handler();
    show_main_window(app);
    if (auto status = start_keyboard_monitor({app, program.ptt, program.shortcuts, program.ptt_key,
                                              platform::keep_alt_release_from_menus});
        !status)
        return status;
    if (auto status = start_overlay_maintenance(app); !status) return status;
    platform::prepare_typing();

    // The keyboard monitor already runs by now, onboarded or not; only the start_listening work is
    // held back.
    if (program.settings.onboarding_complete()) program.listening.start_listening(app);
    return ok_status();
}

shell::Wiring wiring_of(Program& program) {
    return shell::Wiring{
        .register_commands = [&program](Catalogue& catalogue) { register_all_commands(catalogue, program); },
        .setup = [&program](AppHandle& app, const shell::SetupHooks& hooks) { return run_setup(app, program, hooks); },
        .ptt_sample = [&program](AppHandle& app, bool down) -> Status {
            if (!down) {
                program.ptt.release(app, PttSource::command_line);
                return ok_status();
            }
            // Only `started` counts as success; any other answer becomes an error carrying its
            // refusal text.
            PushToTalk::PressAnswer answer = program.ptt.press(app, PttSource::command_line);
            if (answer.pressed == PushToTalk::Pressed::started) return ok_status();
            return err(PushToTalk::refusal_text(answer));
        },
    };
}

}  // namespace sorvel
