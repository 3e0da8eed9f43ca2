/*
 * Checks how push-to-talk shortcuts are registered and how their edges become a dictation.
 * on_ptt_shortcut is called directly with a press and a release on a recorder made ready;
 * ensure_ptt_shortcuts is called with settings and flags prepared for onboarding incomplete, an
 * earlier attempt, and a grab that fails. The registered flag carries the attempt from one call to
 * the next, and the timeline shows logs and events in order.
 */
#include <gtest/gtest.h>

#include "core/settings.h"
#include "audio/recorder.h"
#include "input/push_to_talk.h"
#include "input/shortcuts.h"
#include "support/fresh_capture.h"
#include "platform/keyboard.h"
#include "support/log_timeline.h"

using namespace sorvel;
using test_support::TempHome;
using test_support::TimelineApp;

TEST(PttShortcuts, HandlerLogsBeforeEachEvent) {
    TempHome home;
    TimelineApp app(home.log_file());
    Recorder recorder;
    recorder.set_stream_running(true);
    test_support::keep_capture_fresh(recorder);
    if (auto guard = recorder.capture()->lock()) (*guard)->sample_rate = 48000;
    PushToTalk ptt(recorder);
    on_ptt_shortcut(app, ptt, KeyEdge::Pressed);
    on_ptt_shortcut(app, ptt, KeyEdge::Released);
    EXPECT_EQ(app.timeline(), (std::vector<std::string>{"log ptt-start via global shortcut", "event ptt-start false",
                                                        "log ptt-stop via global shortcut", "event ptt-stop null"}));
}

TEST(PttShortcuts, DeferredWhileOnboardingIsIncompleteOnEveryCall) {
    TempHome home;
    TimelineApp app(home.log_file());
    Settings settings;
    ShortcutFlags flags;
    Recorder recorder;
    PushToTalk ptt(recorder);
    ensure_ptt_shortcuts(app, settings, flags, ptt);
    ensure_ptt_shortcuts(app, settings, flags, ptt);
    const std::string deferred = "log ptt shortcuts deferred — onboarding incomplete";
    EXPECT_EQ(app.timeline(), (std::vector<std::string>{deferred, deferred}));
    // Deferring does not count as an attempt: the flag stays false, so a later call can still
    // register once onboarding is complete.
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
    Recorder recorder;
    PushToTalk ptt(recorder);
    if (auto guard = settings.store().lock()) (*guard)->onboarding_complete = true;
    // With onboarding complete, this flag alone holds the call back. An attempt would show in the
    // timeline, since without a display it logs an error.
    flags.registered = true;
    ensure_ptt_shortcuts(app, settings, flags, ptt);
    EXPECT_TRUE(app.timeline().empty());
}

TEST(PttShortcuts, AFailedRegistrationIsReportedOnceAndNotRetried) {
    // Without an X display the grab fails; the failure is logged and emitted once.
    ::unsetenv("DISPLAY");
    TempHome home;
    TimelineApp app(home.log_file());
    Settings settings;
    ShortcutFlags flags;
    Recorder recorder;
    PushToTalk ptt(recorder);
    if (auto guard = settings.store().lock()) (*guard)->onboarding_complete = true;
    ensure_ptt_shortcuts(app, settings, flags, ptt);
    ensure_ptt_shortcuts(app, settings, flags, ptt);
    auto errors = app.payloads("shortcut-error");
    // Two calls, one error: the first sets the flag even though it failed, and the second returns
    // on it.
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0].is_string());
    std::string text = errors[0].get<std::string>();
    EXPECT_NE(text.find("X display"), std::string::npos) << text;
    // The log line carries the text as it is and the event carries it as JSON, so dump() adds the
    // quotes and escapes.
    EXPECT_EQ(app.timeline(), (std::vector<std::string>{"log failed to register push-to-talk shortcuts: " + text,
                                                        "event shortcut-error " + nlohmann::json(text).dump()}));
    EXPECT_TRUE(flags.registered);
}
