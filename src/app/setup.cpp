#include "app/setup.h"

#include "app/app_state.h"
#include "app/main_window.h"
#include "app/store.h"
#include "audio/monitor.h"
#include "hud/hud_window.h"
#include "input/keyboard_monitor.h"
#include "input/shortcuts.h"
#include "platform/text_input.h"
#include "services/dashboard.h"
#include "shell/app_handle.h"

namespace sorvel {

Status run_setup(AppHandle& app, AppState& state, const SetupHooks& hooks) {
    if (auto dir = app.config_dir()) {
        std::filesystem::path path = *dir / "store.json";
        remove_stale_temporaries(path);
        Store loaded = load_store(path);
        if (auto guard = state.store_path->lock()) **guard = path;
        state.polish->store(loaded.polish.value_or(true));
        if (auto guard = state.store->lock()) **guard = std::move(loaded);
    }

    if (auto status = configure_hud_window(app); !status) return status;
    if (auto status = hooks.build_tray(); !status) return status;
    if (app.window_exists("main")) hooks.install_main_close_handler();
    show_main_window(app);
    if (auto status = start_keyboard_monitor(app, state); !status) return status;
    if (auto status = start_overlay_maintenance(app); !status) return status;
    platform::prepare_typing();

    if (onboarding_done(state)) {
        ensure_audio_monitor(app, state, false);
        ensure_ptt_shortcuts(app, state);
    }
    return ok_status();
}

}  // namespace sorvel
