#include <gtest/gtest.h>

#include "audio/recorder.h"
#include "input/shortcuts.h"
#include "input/keyboard_monitor.h"
#include "support/log_timeline.h"
#include "support/fresh_capture.h"

using namespace sorvel;
using test_support::TempHome;
using test_support::TimelineApp;

namespace {

enum Capture { NotReady, Ready, Poisoned };

struct Sample {
    bool alt_down;
    Capture capture;
};

void set_capture(Recorder& recorder, Capture capture) {
    recorder.set_stream_running(capture != NotReady);
    test_support::keep_capture_fresh(recorder);
    if (capture == Poisoned) {
        recorder.capture()->poison();
        return;
    }
    if (auto guard = recorder.capture()->lock()) (*guard)->sample_rate = capture == NotReady ? 0 : 48000;
}

const std::string start_log = "log ptt-start via option polling";
const std::string start_event = "event ptt-start false";
const std::string stop_log = "log ptt-stop via option polling";
const std::string stop_event = "event ptt-stop null";
const std::string not_ready = "event audio-not-ready null";

}  // namespace

TEST(AltLatch, SamplesBecomeEventsAndLogLinesInOrder) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        std::vector<std::string> timeline;
    } cases[] = {
        {"hold then release",
         {{true, Ready}, {true, Ready}, {true, Ready}, {false, Ready}},
         {start_log, start_event, stop_log, stop_event}},
        {"tap seen by one sample", {{true, Ready}, {false, Ready}}, {start_log, start_event, stop_log, stop_event}},
        {"up while idle does nothing", {{false, Ready}, {false, NotReady}}, {}},
        {"hold while not ready: every sample, and no stop",
         {{true, NotReady}, {true, NotReady}, {true, NotReady}, {false, NotReady}},
         {not_ready, not_ready, not_ready}},
        {"capture becomes ready during the hold",
         {{true, NotReady}, {true, NotReady}, {true, Ready}, {true, Ready}, {false, Ready}},
         {not_ready, not_ready, start_log, start_event, stop_log, stop_event}},
        {"release counts even when capture stopped meanwhile",
         {{true, Ready}, {true, NotReady}, {false, NotReady}},
         {start_log, start_event, stop_log, stop_event}},
        {"a poisoned capture lock is not ready", {{true, Poisoned}, {false, Poisoned}}, {not_ready}},
        {"two holds", {{true, Ready}, {false, Ready}, {false, Ready}, {true, Ready}, {false, Ready}},
         {start_log, start_event, stop_log, stop_event, start_log, start_event, stop_log, stop_event}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempHome home;
        TimelineApp app(home.log_file());
        Recorder recorder;
        bool held = false;
        for (const Sample& s : tc.samples) {
            set_capture(recorder, s.capture);
            apply_alt_sample(app, recorder, s.alt_down, held);
        }
        EXPECT_EQ(app.timeline(), tc.timeline);
        EXPECT_FALSE(held);
    }
}

TEST(AltLatch, IsSetExactlyWhileAStartAwaitsItsStop) {
    TempHome home;
    TimelineApp app(home.log_file());
    Recorder recorder;
    bool held = false;
    apply_alt_sample(app, recorder, true, held);
    EXPECT_FALSE(held);  // not ready: stays idle
    set_capture(recorder, Ready);
    apply_alt_sample(app, recorder, true, held);
    EXPECT_TRUE(held);
    apply_alt_sample(app, recorder, false, held);
    EXPECT_FALSE(held);
}

TEST(WatcherEdges, ShortcutsReachTheHandlerOnlyWhileNothingElseReportsThem) {
    using E = PttKeyEdge;
    const std::string shortcut_start = "log ptt-start via global shortcut", shortcut_stop = "log ptt-stop via global shortcut";
    struct Case {
        const char* name;
        bool registration_attempted;  ///< a registration was tried, bound or not
        bool bound;                   ///< X grabs or the desktop's shortcuts report the keys
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"nothing registered", false, false, {start_log, start_event, shortcut_start, start_event, shortcut_stop,
                                              "event ptt-stop null", stop_log, stop_event}},
        {"registration failed", true, false, {start_log, start_event, shortcut_start, start_event, shortcut_stop,
                                              "event ptt-stop null", stop_log, stop_event}},
        {"shortcuts bound", true, true, {start_log, start_event, stop_log, stop_event}},
    };
    for (const Case& c : cases) {
        TempHome home;
        TimelineApp app(home.log_file());
        Recorder recorder;
        set_capture(recorder, Ready);
        ShortcutFlags shortcuts;
        shortcuts.registered = c.registration_attempted;
        shortcuts.bound = c.bound;
        bool held = false;
        apply_watcher_edges(app, recorder, shortcuts, {E::alt_down, E::shortcut_pressed, E::shortcut_released, E::alt_up}, held);
        EXPECT_EQ(app.timeline(), c.expected) << c.name;
    }
}
