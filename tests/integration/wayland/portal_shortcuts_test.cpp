// The push-to-talk shortcuts of a Wayland session, bound through the desktop's
// GlobalShortcuts portal: the fake portal (fake_portal.cpp) on the test's own
// session bus records the calls, reports presses and releases, or refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "audio/recorder.h"
#include "core/settings.h"
#include "input/push_to_talk.h"
#include "input/shortcuts.h"
#include "support/fresh_capture.h"
#include "integration/typing/text_field.h"
#include "support/log_timeline.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using test_support::DrivenProcess;
using test_support::TempHome;
using test_support::TimelineApp;

// Compared as a whole with a timeline entry, so the "log " prefix, the order of the two shortcuts
// and the spelling of their keys all count.
const std::string bound_line =
    "log push-to-talk shortcuts bound by the desktop: ptt (ALT+space), ptt-control (CTRL+ALT+space)";

// What one start of the application hands to ensure_ptt_shortcuts. The references point to heap
// objects that are never deleted, so they outlive the Rig; only the temporary home goes with it.
struct Rig {
    // Declared before app, because members are initialised in this order and app takes its log
    // file from here.
    TempHome home;
    // The portal's thread keeps both for the life of the process.
    TimelineApp& app = *new TimelineApp(home.log_file());
    Settings& settings = *new Settings();
    ShortcutFlags& shortcuts = *new ShortcutFlags();
    Recorder& recorder = *new Recorder();
    PushToTalk& ptt = *new PushToTalk(recorder);

    // The state a press finds: a running stream with fresh capture at 48000 Hz, and onboarding
    // complete. The two locked settings are skipped without a word if the lock yields nothing.
    Rig() {
        ::setenv("XDG_SESSION_TYPE", "wayland", 1);
        recorder.set_stream_running(true);
        test_support::keep_capture_fresh(recorder);
        if (auto guard = recorder.capture()->lock()) (*guard)->sample_rate = 48000;
        if (auto guard = settings.store().lock()) (*guard)->onboarding_complete = true;
    }
    // Polls the timeline every 20 ms for an entry equal to the line, not merely containing it. An
    // entry logged before the call counts too. A zero timeout returns false without looking.
    bool wait_for_line(const std::string& line, std::chrono::milliseconds timeout) {
        for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
            for (const auto& entry : app.timeline())
                if (entry == line) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

// The caller owns the process and has to keep the pointer for as long as the portal should answer.
// Null means it never became ready, so each test asserts the result before using it.
std::unique_ptr<DrivenProcess> start_portal(const char* behaviours) {
    auto portal = std::make_unique<DrivenProcess>(FAKE_PORTAL, behaviours);
    if (!portal->wait_ready()) return nullptr;
    return portal;
}

TEST(PortalShortcuts, BothShortcutsAreBoundAndTheirEdgesStartAndStopDictation) {
    auto portal = start_portal("plain");
    ASSERT_TRUE(portal);
    Rig rig;
    // The outcome is awaited through the log, as the binding goes on in the portal's thread; the
    // bound flag is read only after the line has appeared.
    ensure_ptt_shortcuts(rig.app, rig.settings, rig.shortcuts, rig.ptt);
    ASSERT_TRUE(rig.wait_for_line(bound_line, 10s)) << "the shortcuts were not bound";
    EXPECT_TRUE(rig.shortcuts.bound);

    nlohmann::json calls = portal->command("calls")["calls"];
    ASSERT_EQ(calls.size(), 2u) << calls.dump();
    EXPECT_EQ(calls[0]["method"], "CreateSession");
    EXPECT_EQ(calls[1]["method"], "BindShortcuts");
    const nlohmann::json& args = calls[1]["args"];
    // The session the portal named after the token asked for.
    EXPECT_NE(args[0].get<std::string>().find(calls[0]["args"][0]["session_handle_token"].get<std::string>()),
              std::string::npos);
    // The second argument is the list of shortcuts, each a pair of id and options: args[1][1][0]
    // is the second id, args[1][1][1] its options.
    ASSERT_EQ(args[1].size(), 2u) << args.dump();
    EXPECT_EQ(args[1][0][0], "ptt");
    EXPECT_EQ(args[1][0][1]["preferred_trigger"], "ALT+space");
    EXPECT_EQ(args[1][1][0], "ptt-control");
    EXPECT_EQ(args[1][1][1]["preferred_trigger"], "CTRL+ALT+space");
    // A missing description falls back to the empty string, so it fails just as an empty one does.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(args[1][i][1].value("description", "").empty());

    // Each edge is awaited before the next is sent, so the release cannot overtake the press.
    ASSERT_EQ(portal->command("activate ptt-control").value("ok", false), true);
    ASSERT_TRUE(rig.app.wait_for("ptt-start", 1, 5s));
    ASSERT_EQ(portal->command("deactivate ptt-control").value("ok", false), true);
    ASSERT_TRUE(rig.app.wait_for("ptt-stop", 1, 5s));
    // The whole timeline is compared, so a repeated edge or any further log line fails the test as
    // well.
    EXPECT_EQ(rig.app.timeline(),
              (std::vector<std::string>{bound_line, "log ptt-start via global shortcut", "event ptt-start false",
                                        "log ptt-stop via global shortcut", "event ptt-stop null"}));
}

TEST(PortalShortcuts, TheLogSaysWhichShortcutsTheDesktopBound) {
    auto portal = start_portal("bind=ptt-control");
    ASSERT_TRUE(portal);
    Rig rig;
    ensure_ptt_shortcuts(rig.app, rig.settings, rig.shortcuts, rig.ptt);
    const std::string line = "log push-to-talk shortcuts bound by the desktop: ptt-control (CTRL+ALT+space)";
    ASSERT_TRUE(rig.wait_for_line(line, 10s)) << testing::PrintToString(rig.app.timeline());
    // One shortcut out of the two is enough to count as bound.
    EXPECT_TRUE(rig.shortcuts.bound);
}

TEST(PortalShortcuts, TheSessionHasTheSameNameAtEveryStart) {
    // A desktop that files the shortcuts under the session's name keeps the
    // user's keys only if the next start asks under the same name.
    auto portal = start_portal("plain");
    ASSERT_TRUE(portal);
    // One portal serves both starts, so its record holds the calls of both, while each pass builds
    // a new Rig.
    for (int start = 0; start < 2; ++start) {
        Rig rig;
        ensure_ptt_shortcuts(rig.app, rig.settings, rig.shortcuts, rig.ptt);
        ASSERT_TRUE(rig.wait_for_line(bound_line, 10s)) << "start " << start;
    }
    nlohmann::json calls = portal->command("calls")["calls"];
    std::vector<std::string> names;
    // Each start also records a BindShortcuts call, which carries no session name of interest
    // here; two starts leave two names.
    for (const auto& call : calls)
        if (call["method"] == "CreateSession") names.push_back(call["args"][0]["session_handle_token"]);
    ASSERT_EQ(names.size(), 2u) << calls.dump();
    EXPECT_EQ(names[0], names[1]);
}

struct FailureCase {
    const char* name;
    const char* behaviours;  ///< nullptr: no portal on the bus at all
    const char* reason;
    // GoogleTest prints the parameter through this, giving the case's name instead of the bytes of
    // the struct.
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class PortalShortcutFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PortalShortcutFailure, IsLoggedAndEmittedOnceWithItsReason) {
    const FailureCase& c = GetParam();
    std::unique_ptr<DrivenProcess> portal;
    if (c.behaviours) {
        portal = start_portal(c.behaviours);
        ASSERT_TRUE(portal);
    }
    Rig rig;
    ensure_ptt_shortcuts(rig.app, rig.settings, rig.shortcuts, rig.ptt);
    // A second request straight after the first must not add a second report.
    ensure_ptt_shortcuts(rig.app, rig.settings, rig.shortcuts, rig.ptt);
    ASSERT_TRUE(rig.app.wait_for("shortcut-error", 1, 10s));
    std::this_thread::sleep_for(300ms);  // room for a second report, which must not come
    // The event's payload is JSON, so the reason stands in quotes there but bare in the log line.
    EXPECT_EQ(rig.app.timeline(),
              (std::vector<std::string>{"log failed to register push-to-talk shortcuts: " + std::string(c.reason),
                                        "event shortcut-error " + nlohmann::json(c.reason).dump()}));
    EXPECT_FALSE(rig.shortcuts.bound);
}

// The case names become part of the test names, so they must be unique and free of spaces. An
// empty list after "bind=" differs from a refusal: it has a reason of its own.
INSTANTIATE_TEST_SUITE_P(
    Failures, PortalShortcutFailure,
    ::testing::Values(FailureCase{"NoPortal", nullptr, "the desktop has no global shortcuts portal"},
                      FailureCase{"NoShortcutsInterface", "without=GlobalShortcuts",
                                  "the desktop has no global shortcuts portal"},
                      FailureCase{"SessionRefused", "refuse=CreateSession", "the global shortcuts were refused"},
                      FailureCase{"BindingRefused", "refuse=BindShortcuts", "the global shortcuts were refused"},
                      FailureCase{"NoneBound", "bind=", "the desktop bound none of the shortcuts"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvel
