/*
 * Brings the main window forward, and registers commands that hide it, minimise it or put text on
 * the clipboard. The window calls go through AppHandle with one shared label, which matches the
 * window table's entry. The routines capture nothing and take the app from the context of each
 * call.
 */
#include "core/main_window.h"

#include "core/commands.h"
#include "core/app_handle.h"

namespace sorvel {

namespace {
constexpr const char* main_label = "main";
}

void show_main_window(AppHandle& app) {
    if (app.window_exists(main_label)) {
        app.window_unminimize(main_label);
        app.window_show(main_label);
        app.window_focus(main_label);
    }
    // The lambda holds app by reference, so app has to stay alive until it has run.
    app.run_on_main([&app] { app.window_present(main_label); });
}

void register_window_commands(Catalogue& catalogue) {
    catalogue.add("win_hide", {}, CommandKind::Main, [](CommandContext& ctx, const nlohmann::json&) -> Result<nlohmann::json> {
        ctx.app.window_hide(main_label);
        return nlohmann::json(nullptr);
    });
    catalogue.add("win_minimize", {}, CommandKind::Main, [](CommandContext& ctx, const nlohmann::json&) -> Result<nlohmann::json> {
        ctx.app.window_minimize(main_label);
        return nlohmann::json(nullptr);
    });
    // Only when the user asks (a history entry's "Copy").
    catalogue.add("copy_text", {{"text", ArgType::Text}}, CommandKind::Main,
                  [](CommandContext& ctx, const nlohmann::json& args) -> Result<nlohmann::json> {
                      // The declared Text argument guarantees a string under this key.
                      if (!ctx.app.clipboard_set(args.at("text").get<std::string>())) return err("no clipboard here");
                      return nlohmann::json(nullptr);
                  });
}

}  // namespace sorvel
