#include <gtest/gtest.h>

#include "core/settings.h"
#include "input/shortcuts.h"
#include "platform/keyboard.h"
#include "support/log_timeline.h"

using namespace sorvel;
using test_support::TempHome;
using test_support::TimelineApp;

TEST(PttShortcuts, HandlerLogsBeforeEachEvent) {
    TempHome home;
    TimelineApp app(home.log_file());
    on_ptt_shortcut(app, KeyEdge::Pressed);
    on_ptt_shortcut(app, KeyEdge::Released);
    EXPECT_EQ(app.timeline(), (std::vector<std::string>{"log ptt-start via global shortcut", "event ptt-start false",
                                                        "log ptt-stop via global shortcut", "event ptt-stop null"}));
}

TEST(PttShortcuts, DeferredWhileOnboardingIsIncompleteOnEveryCall) {
    TempHome home;
    TimelineApp app(home.log_file());
    Settings settings;
    ShortcutFlags flags;
    ensure_ptt_shortcuts(app, settings, flags);
    ensure_ptt_shortcuts(app, settings, flags);
    const std::string deferred = "log ptt shortcuts deferred — onboarding incomplete";
    EXPECT_EQ(app.timeline(), (std::vector<std::string>{deferred, deferred}));
    EXPECT_FALSE(flags.registered);
}

TEST(PttShortcuts, AnEarlierAttemptInThisRunMeansNothingMoreHappens) {
    // The flag is set by the first attempt, successful or not; later calls return
    // before grabbing anything (this process has no X display to grab on).
    ::unsetenv("DISPLAY");
    TempHome home;
    TimelineApp app(home.log_file());
    Settings settings;
    ShortcutFlags flags;
    if (auto guard = settings.store().lock()) (*guard)->onboarding_complete = true;
    flags.registered = true;
    ensure_ptt_shortcuts(app, settings, flags);
    EXPECT_TRUE(app.timeline().empty());
}

TEST(PttShortcuts, AFailedRegistrationIsReportedOnceAndNotRetried) {
    // Without an X display the grab fails; the failure is logged and emitted once.
    ::unsetenv("DISPLAY");
    TempHome home;
    TimelineApp app(home.log_file());
    Settings settings;
    ShortcutFlags flags;
    if (auto guard = settings.store().lock()) (*guard)->onboarding_complete = true;
    ensure_ptt_shortcuts(app, settings, flags);
    ensure_ptt_shortcuts(app, settings, flags);
    auto errors = app.payloads("shortcut-error");
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0].is_string());
    std::string text = errors[0].get<std::string>();
    EXPECT_NE(text.find("X display"), std::string::npos) << text;
    EXPECT_EQ(app.timeline(), (std::vector<std::string>{"log failed to register push-to-talk shortcuts: " + text,
                                                        "event shortcut-error " + nlohmann::json(text).dump()}));
    EXPECT_TRUE(flags.registered);
}
