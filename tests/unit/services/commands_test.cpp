/*
 * Runs the service and permission commands through the command catalogue and compares the replies
 * with fixed expectations. A fresh fixture supplies the settings, hooks and app; the catalogue is
 * filled from these, and a helper takes a call from name lookup through argument conversion to
 * execution. State persists within one fixture, so later calls in a test see what earlier ones
 * stored.
 */
#include <gtest/gtest.h>

#include "core/commands.h"
#include "services_fixture.h"
#include "build_config.h"
#include "services/commands.h"

using namespace sorvel;
using namespace sorvel::test_support;
using nlohmann::json;

namespace {

Catalogue services_catalogue(ServicesFixture& fx) {
    Catalogue c;
    register_services_commands(c, fx.settings, fx.hooks);
    register_permission_commands(c, fx.hooks);
    return c;
}

// Follows the route by name: lookup, conversion of the raw JSON, then the run. An unknown name or
// a failed conversion returns its error before anything executes, so a case can expect an error
// from any of these stages.
Result<json> call(ServicesFixture& fx, const Catalogue& c, const std::string& name, const json& raw) {
    const Command* command = c.find(name);
    if (!command) return err("unknown " + name);
    auto args = convert_args(name, *command, raw);
    if (!args) return args;
    CommandContext ctx{fx.app};
    return run_command(name, *command, ctx, *args);
}

}  // namespace

TEST(ServicesCommands, RegistersTheAccountAndPermissionCommands) {
    // Kept in alphabetical order because the vectors are compared element by element. A newly
    // registered command has to be inserted at its sorted place, not appended.
    std::vector<std::string> expected = {
        "accessibility_status", "app_state", "auth_login", "auth_logout", "auth_register", "autostart_status",
        "companion_service", "complete_onboarding", "create_ticket", "dict_set", "feedback_dismiss", "input_monitoring_status",
        "is_primary_mouse_down", "list_tickets", "microphone_status", "open_accessibility_settings",
        "open_input_monitoring_settings", "open_microphone_settings", "open_url", "platform_info",
        "prepare_microphone_access", "refresh_me", "request_accessibility_trust", "server_health", "set_autostart",
        "set_live_words", "set_polish", "set_ui_lang", "submit_feedback", "ui_language"};
    ServicesFixture fx;
    EXPECT_EQ(services_catalogue(fx).names(), expected);
}

TEST(ServicesCommands, RepliesThroughTheCatalogue) {
    struct Case {
        const char* name;
        json args;
        bool ok;
        json reply;  ///< the reply, or the error text
    };
    // The order matters, because all cases share one fixture. In dict_set, " b " is trimmed to
    // "b", "B" is dropped as its duplicate, and "a" stays. The auth_logout payload at the end then
    // shows the language, switches and dictionary set above it, which proves that signing out
    // leaves them alone.
    const Case cases[] = {
        {"set_ui_lang", {{"lang", "ru"}}, true, nullptr},
        {"set_polish", {{"enabled", false}}, true, nullptr},
        {"set_live_words", {{"enabled", false}}, true, nullptr},
        {"dict_set", {{"words", {" b ", "B", "a"}}}, true, {"b", "a"}},
        {"feedback_dismiss", json::object(), true, nullptr},
        {"list_tickets", json::object(), false, "not signed in"},
        {"open_url", {{"url", "file:///etc/passwd"}}, false, "blocked url scheme"},
        {"auth_logout", json::object(), true,
         json::parse(R"({"authed":false,"dictionary":["b","a"],"feedbackDue":false,"history":true,"liveWords":false,"onboardingComplete":false,
                         "polish":false,"pttKey":"alt","uiLang":"ru","usageTotal":0,"user":null,"version":")" + std::string(build::version) + R"("})")},
    };
    ServicesFixture fx;
    Catalogue c = services_catalogue(fx);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto reply = call(fx, c, k.name, k.args);
        ASSERT_EQ(reply.ok(), k.ok) << (reply.ok() ? reply->dump() : reply.error());
        // An error text is wrapped as a JSON string, so the same column can hold either kind of
        // outcome.
        EXPECT_EQ(reply.ok() ? *reply : json(reply.error()), k.reply);
    }
}

TEST(ServicesCommands, CompleteOnboardingSavesAndAnswersThePayload) {
    ServicesFixture fx;
    auto payload = complete_onboarding(fx.app, fx.settings, fx.hooks);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(fx.listening_started, 1);
    EXPECT_EQ((*payload)["onboardingComplete"], true);
    EXPECT_TRUE(fx.store().onboarding_complete);
    EXPECT_NE(file_text(fx.store_file()).find("\"onboarding_complete\": true"), std::string::npos);
    EXPECT_TRUE(fx.app.events.empty());

    // With the lock poisoned the second call must fail before it reaches the listening hook, so
    // the counter stays at 1 from the first call.
    fx.settings.store().poison();
    auto poisoned = complete_onboarding(fx.app, fx.settings, fx.hooks);
    ASSERT_FALSE(poisoned.ok());
    EXPECT_EQ(poisoned.error(), "store lock poisoned");
    EXPECT_EQ(fx.listening_started, 1) << "nothing starts when the Store was not changed";
}

TEST(ServicesCommands, MicrophoneIsGrantedWhileAudioFlows) {
    ServicesFixture fx;
    fx.audio_flowing = true;
    EXPECT_TRUE(microphone_status(fx.hooks));
}
