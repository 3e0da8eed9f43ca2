#include "services/commands.h"

#include "core/commands.h"
#include "core/log.h"
#include "core/settings.h"
#include "platform/companion.h"
#include "platform/permissions.h"
#include "platform/session.h"
#include "services/autostart.h"
#include "services/auth.h"
#include "services/dashboard.h"
#include "services/feedback.h"
#include "services/links.h"
#include "services/tickets.h"
#include "core/app_handle.h"

namespace sorvel {

using nlohmann::json;

namespace {

// Parentheses matter here: json{nullptr} would be taken as an initializer list and give an array
// holding null.
json null_reply() { return json(nullptr); }

// A Status as a command reply: null, or the error text.
Result<json> reply_of(const Status& status) {
    if (!status) return Error{status.error()};
    return null_reply();
}

// at() throws when the key is absent and get() when the value is not text, so the key and its type
// must agree with the argument list given to c.add.
std::string text_arg(const json& args, const char* key) { return args.at(key).get<std::string>(); }

}  // namespace

Result<nlohmann::ordered_json> complete_onboarding(AppHandle& app, Settings& settings, const ListeningHooks& hooks) {
    // The flag and the payload are handled in one change, so the payload already says
    // onboardingComplete is true.
    auto payload = settings.change([](Store& store) {
        store.onboarding_complete = true;
        return dashboard_value(store);
    });
    // When the change fails, the error goes back and listening is not started. The hook runs after
    // change has returned, outside its callback. It has to be set, because calling an empty
    // std::function throws.
    if (!payload) return payload;
    hooks.start_listening(app);
    return payload;
}

// An open stream settles the answer by itself; microphone_authorized is asked only when no audio
// flows.
bool microphone_status(const ListeningHooks& hooks) { return hooks.audio_flowing() || microphone_authorized(); }

bool prepare_microphone_access(AppHandle& app, const ListeningHooks& hooks) {
    // The order matters: a stream that the hook has opened by the time it returns already counts
    // in the status below.
    hooks.open_microphone(app);
    return microphone_status(hooks);
}

void register_services_commands(Catalogue& c, Settings& settings, const ListeningHooks& hooks) {
    // Answers from a copy of the Store, without asking the server; refresh_me is the command that
    // does ask.
    c.add("app_state", {}, CommandKind::Main, [&settings](CommandContext&, const json&) -> Result<nlohmann::ordered_json> {
        return dashboard_snapshot(settings);
    });
    c.add("auth_login", {{"email", ArgType::Text}, {"password", ArgType::Text}}, CommandKind::Pool,
          [&settings](CommandContext& ctx, const json& a) -> Result<nlohmann::ordered_json> {
              return auth_login(ctx.app, settings, text_arg(a, "email"), text_arg(a, "password"));
          });
    c.add("auth_register", {{"name", ArgType::Text}, {"email", ArgType::Text}, {"password", ArgType::Text}}, CommandKind::Pool,
          [&settings](CommandContext& ctx, const json& a) -> Result<nlohmann::ordered_json> {
              return auth_register(ctx.app, settings, text_arg(a, "name"), text_arg(a, "email"),
                                   text_arg(a, "password"));
          });
    c.add("auth_logout", {}, CommandKind::Pool, [&settings](CommandContext& ctx, const json&) -> Result<nlohmann::ordered_json> {
        return auth_logout(ctx.app, settings);
    });
    c.add("refresh_me", {}, CommandKind::Pool, [&settings](CommandContext& ctx, const json&) -> Result<nlohmann::ordered_json> {
        return refresh_me(ctx.app, settings);
    });
    c.add("set_polish", {{"enabled", ArgType::Boolean}}, CommandKind::Serial, [&settings](CommandContext&, const json& a) -> Result<json> {
        // The reply is null on success, and neither this command nor set_live_words emits an
        // event, so a page that needs the new payload has to ask for app_state.
        return reply_of(set_polish(settings, a.at("enabled").get<bool>()));
    });
    c.add("set_live_words", {{"enabled", ArgType::Boolean}}, CommandKind::Serial, [&settings](CommandContext&, const json& a) -> Result<json> {
        return reply_of(set_live_words(settings, a.at("enabled").get<bool>()));
    });
    c.add("set_ui_lang", {{"lang", ArgType::Text}}, CommandKind::Serial, [&settings](CommandContext& ctx, const json& a) -> Result<json> {
        Status saved = set_ui_lang(settings, text_arg(a, "lang"));
        if (saved) {
            // Read back instead of taken from the argument, because set_ui_lang stores "en" for
            // anything but "ru": a request for "de" is saved as "en".
            const std::string lang = ui_language(settings);
            // The closure may run after this handler has returned, so lang is copied into it. The
            // reference is bound to the app itself and not to ctx, which may be gone by then; the
            // app must outlive the queued call.
            ctx.app.run_on_main([&app = ctx.app, lang] { app.set_language(lang); });
            // The HUD's own words follow.
            ctx.app.emit("ui-lang", lang);
        }
        // A failed save skips the block above, so the language in use and the HUD stay as they
        // were and the page gets the error text.
        return reply_of(saved);
    });
    c.add("ui_language", {}, CommandKind::Main, [&settings](CommandContext&, const json&) -> Result<json> {
        return json(ui_language(settings));
    });
    c.add("dict_set", {{"words", ArgType::TextArray}}, CommandKind::Serial, [&settings](CommandContext&, const json& a) -> Result<json> {
        // The reply is the list as stored, which can be shorter than the one sent: blank, overlong
        // and repeated words are dropped. The page should show this list and not its own.
        auto kept = dict_set(settings, a.at("words").get<std::vector<std::string>>());
        if (!kept) return Error{kept.error()};
        return json(*kept);
    });
    c.add("complete_onboarding", {}, CommandKind::Serial, [&settings, &hooks](CommandContext& ctx, const json&) -> Result<nlohmann::ordered_json> {
        return complete_onboarding(ctx.app, settings, hooks);
    });
    c.add("list_tickets", {}, CommandKind::Pool, [&settings](CommandContext&, const json&) -> Result<json> {
        return list_tickets(settings);
    });
    c.add("create_ticket", {{"subject", ArgType::Text}, {"message", ArgType::Text}}, CommandKind::Pool,
          [&settings](CommandContext&, const json& a) -> Result<json> {
              return create_ticket(settings, text_arg(a, "subject"), text_arg(a, "message"));
          });
    c.add("submit_feedback", {{"rating", ArgType::U8}, {"tags", ArgType::TextArray}, {"comment", ArgType::Text}}, CommandKind::Pool,
          [&settings](CommandContext&, const json& a) -> Result<json> {
              return reply_of(submit_feedback(settings, a.at("rating").get<std::uint8_t>(),
                                              a.at("tags").get<std::vector<std::string>>(),
                                              text_arg(a, "comment")));
          });
    c.add("feedback_dismiss", {}, CommandKind::Serial, [&settings](CommandContext&, const json&) -> Result<json> {
        return reply_of(feedback_dismiss(settings));
    });
    // The address comes from the argument and not from the settings, so the command can ask about
    // a server that has not been saved.
    c.add("server_health", {{"url", ArgType::Text}}, CommandKind::Pool, [](CommandContext&, const json& a) -> Result<json> {
        return json(server_health(text_arg(a, "url")));
    });
    c.add("open_url", {{"url", ArgType::Text}}, CommandKind::Pool, [](CommandContext&, const json& a) -> Result<json> {
        return reply_of(open_url(text_arg(a, "url")));
    });
    c.add("autostart_status", {}, CommandKind::Serial, [](CommandContext&, const json&) -> Result<json> {
        return json(autostart_status());
    });
    c.add("set_autostart", {{"enabled", ArgType::Boolean}}, CommandKind::Serial, [](CommandContext&, const json& a) -> Result<json> {
        return reply_of(set_autostart(a.at("enabled").get<bool>()));
    });
}

void register_permission_commands(Catalogue& c, const ListeningHooks& hooks) {
    c.add("accessibility_status", {}, CommandKind::Pool, [](CommandContext&, const json&) -> Result<json> {
        return json(synthetic_input_allowed(false));
    });
    c.add("request_accessibility_trust", {}, CommandKind::Pool, [](CommandContext&, const json&) -> Result<json> {
        bool trusted = synthetic_input_allowed(true);
        log_event(std::string("accessibility trusted=") + (trusted ? "true" : "false"));
        return null_reply();
    });
    c.add("microphone_status", {}, CommandKind::Pool, [&hooks](CommandContext&, const json&) -> Result<json> {
        return json(microphone_status(hooks));
    });
    c.add("prepare_microphone_access", {}, CommandKind::Serial, [&hooks](CommandContext& ctx, const json&) -> Result<json> {
        return json(prepare_microphone_access(ctx.app, hooks));
    });
    c.add("input_monitoring_status", {}, CommandKind::Pool, [](CommandContext&, const json&) -> Result<json> {
        return json(keyboard_access_granted());
    });
    c.add("open_accessibility_settings", {}, CommandKind::Pool, [](CommandContext&, const json&) -> Result<json> {
        return reply_of(open_settings_panel(PrivacyPane::Accessibility));
    });
    c.add("open_microphone_settings", {}, CommandKind::Pool, [](CommandContext&, const json&) -> Result<json> {
        return reply_of(open_settings_panel(PrivacyPane::Microphone));
    });
    c.add("open_input_monitoring_settings", {}, CommandKind::Pool, [](CommandContext&, const json&) -> Result<json> {
        return reply_of(open_settings_panel(PrivacyPane::KeyboardAccess));
    });
    c.add("is_primary_mouse_down", {}, CommandKind::Pool, [](CommandContext&, const json&) -> Result<json> {
        return json(primary_mouse_down());
    });
    c.add("companion_service", {}, CommandKind::Pool, [](CommandContext&, const json&) -> Result<json> {
        CompanionSetup setup = companion_setup();
        return json{{"system_unit", setup.system_unit}, {"start", setup.start}};
    });
    c.add("platform_info", {}, CommandKind::Main, [](CommandContext& ctx, const json&) -> Result<nlohmann::ordered_json> {
        nlohmann::ordered_json info{{"os", platform_name()}, {"session", display_session_name()}};
        if (std::string desktop = desktop_name(); !desktop.empty()) info["desktop"] = desktop;
        // Where the desktop puts the window controls, for the page's own title bar.
        if (std::string layout = ctx.app.decoration_layout(); !layout.empty()) info["decoration_layout"] = layout;
        return info;
    });
}

}  // namespace sorvel
