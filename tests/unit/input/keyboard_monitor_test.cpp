// Push-to-talk from its sources: the key hold, the shortcuts and the command
// line pair their presses and releases on their own; one dictation belongs
// to the source that started it; a chord cancels it; the recording limit
// ends it as a release would.
#include <gtest/gtest.h>

#include "audio/recorder.h"
#include "core/commands.h"
#include "core/settings.h"
#include "input/keyboard_monitor.h"
#include "input/push_to_talk.h"
#include "input/shortcuts.h"
#include "support/fresh_capture.h"
#include "support/log_timeline.h"

using namespace sorvel;
using namespace std::chrono_literals;
using test_support::TempHome;
using test_support::TimelineApp;

namespace {

// States a test can put the recorder in before or between push-to-talk steps. set_capture turns
// each one into the recorder's running flag, its no-microphone flag and the sample rate behind the
// capture lock.
enum Capture { NotReady, Ready, Poisoned, NoDevice };

// Poisoned keeps the stream marked as running, so the refusal it causes comes from the lock and
// not from a stopped stream. It can also be called halfway through a hold, since both flags are
// written on every call.
void set_capture(Recorder& recorder, Capture capture) {
    recorder.set_stream_running(capture == Ready || capture == Poisoned);
    recorder.set_no_microphone(capture == NoDevice);
    test_support::keep_capture_fresh(recorder);
    // Poisoned returns without touching the sample rate. In the table test a Ready call came
    // first, so the rate is still 48000 and the lock is the one thing that differs from a ready
    // recorder.
    if (capture == Poisoned) {
        recorder.capture()->poison();
        return;
    }
    // States other than Ready put the rate back to 0, so going from Ready to NotReady within one
    // test leaves no usable rate behind.
    if (auto guard = recorder.capture()->lock()) (*guard)->sample_rate = capture == Ready ? 48000 : 0;
}

// Expected timeline lines: "log " and the message, or "event " with the event's name and its
// payload as JSON. Whole timelines are compared, so wording and order both count.
const std::string key_start = "log ptt-start via option polling";
const std::string key_stop = "log ptt-stop via option polling";
const std::string cmd_start = "log ptt-start via command line";
const std::string cmd_stop = "log ptt-stop via command line";
const std::string sc_start = "log ptt-start via global shortcut";
const std::string sc_stop = "log ptt-stop via global shortcut";
const std::string start_event = "event ptt-start false";
const std::string stop_event = "event ptt-stop null";
const std::string cancel_event = "event ptt-cancel null";

/// One step of a test: a source's press or release, a chord, or capture changing.
struct Step {
    // The kind decides which other member is read: source for press, release and chord, to for
    // capture. The helpers below leave the unread one at its default.
    enum Kind { press, release, chord, capture } kind;
    PttSource source = PttSource::key;
    Capture to = Ready;
};
Step press(PttSource s) { return {Step::press, s}; }
Step release(PttSource s) { return {Step::release, s}; }
Step chord_of(PttSource s) { return {Step::chord, s}; }
Step capture(Capture c) { return {Step::capture, PttSource::key, c}; }
constexpr PttSource key = PttSource::key, cmd = PttSource::command_line, shortcut = PttSource::shortcut;

}  // namespace

// Each case plays its steps against a fresh PushToTalk and compares everything logged and emitted.
// A step that should do nothing is therefore checked by the absence of lines, such as the second
// release in the repeated press case.
TEST(PushToTalk, EachSourcePairsItsPressAndReleaseAndOneDictationAtATimeIsTheStartersToEnd) {
    struct Case {
        const char* name;
        // Played in order, with no release implied between steps. In the "not ready" case four
        // presses belong to one hold: the first is refused and reported, the next two are silent,
        // and the fourth starts the dictation because capture has become ready.
        std::vector<Step> steps;
        // For the command line against an Alt hold: press(cmd) gives two lines, press(key) one
        // "ignored" line, release(key) none, release(cmd) two, and the last press and release
        // four, nine in all. When Space joins an Alt hold, the second press only logs, with no
        // second start event, and the stop is then the shortcut's whichever key goes up first.
        std::vector<std::string> timeline;
    } cases[] = {
        {"a hold", {press(key), release(key)}, {key_start, start_event, key_stop, stop_event}},
        {"a repeated press changes nothing", {press(key), press(key), release(key), release(key)},
         {key_start, start_event, key_stop, stop_event}},
        {"the command line's dictation is not ended by an Alt hold, and its own release ends it",
         {press(cmd), press(key), release(key), release(cmd), press(cmd), release(cmd)},
         {cmd_start, start_event, "log ptt-start via option polling ignored: a dictation via command line is under way",
          cmd_stop, stop_event, cmd_start, start_event, cmd_stop, stop_event}},
        {"Space joining the Alt hold hands it to the shortcut",
         {press(key), press(shortcut), release(shortcut), release(key)},
         {key_start, start_event, "log ptt-start via global shortcut (the Alt hold goes on as the shortcut)", sc_stop,
          stop_event}},
        {"Alt released first: the shortcut still holds",
         {press(key), press(shortcut), release(key), release(shortcut)},
         {key_start, start_event, "log ptt-start via global shortcut (the Alt hold goes on as the shortcut)", sc_stop,
          stop_event}},
        {"a chord cancels without a stop, and its release does nothing",
         {press(key), chord_of(key), release(key), press(key), release(key)},
         {key_start, start_event, "log ptt cancelled: Alt+Tab is a key chord, not a dictation", cancel_event, key_start,
          start_event, key_stop, stop_event}},
        {"a chord of a hold that is not the dictation changes nothing",
         {press(cmd), press(key), chord_of(key), release(key), release(cmd)},
         {cmd_start, start_event, "log ptt-start via option polling ignored: a dictation via command line is under way",
          cmd_stop, stop_event}},
        {"not ready: said once per hold, started once capture is",
         {capture(NotReady), press(key), press(key), press(key), capture(Ready), press(key), release(key)},
         {"log ptt-start via option polling refused: the microphone is not delivering audio yet",
          "event audio-not-ready \"not_ready\"", key_start, start_event, key_stop, stop_event}},
        {"no input device: said once per hold, again for the next hold",
         {capture(NoDevice), press(key), press(key), release(key), press(key), release(key)},
         {"log ptt-start via option polling refused: no microphone: no input device could be opened",
          "event audio-not-ready \"no_microphone\"",
          "log ptt-start via option polling refused: no microphone: no input device could be opened",
          "event audio-not-ready \"no_microphone\""}},
        {"a poisoned capture lock is not ready",
         {capture(Poisoned), press(key), release(key)},
         {"log ptt-start via option polling refused: the microphone is not delivering audio yet",
          "event audio-not-ready \"not_ready\""}},
        {"a release counts even when capture stopped meanwhile",
         {press(key), capture(NotReady), release(key)}, {key_start, start_event, key_stop, stop_event}},
        {"the shortcut's press during the command line's dictation is ignored",
         {press(cmd), press(shortcut), release(shortcut), release(cmd)},
         {cmd_start, start_event, "log ptt-start via global shortcut ignored: a dictation via command line is under way",
          cmd_stop, stop_event}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home, app, recorder and PushToTalk for each case: a hold or a log line left from
        // one case would show up in the next one's timeline.
        TempHome home;
        TimelineApp app(home.log_file());
        Recorder recorder;
        // Cases begin with capture ready, so only those about refusals or lost capture need a
        // capture step.
        set_capture(recorder, Ready);
        // A limit of 60 s is far longer than the steps take, so it adds no stop of its own to a
        // timeline.
        PushToTalk ptt(recorder, 60s);
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::press: ptt.press(app, step.source); break;
            case Step::release: ptt.release(app, step.source); break;
            case Step::chord: ptt.chord(app, step.source, "Alt+Tab"); break;
            case Step::capture: set_capture(recorder, step.to); break;
            }
        }
        EXPECT_EQ(app.timeline(), c.timeline);
    }
}

// press returns its outcome as well as logging it, and refusal_text turns that outcome into the
// words for the caller. Both kinds of refusal are covered: capture that is not ready, and another
// source's dictation.
TEST(PushToTalk, TheCommandLineIsToldWhyNoDictationStarted) {
    TempHome home;
    TimelineApp app(home.log_file());
    Recorder recorder;
    PushToTalk ptt(recorder, 60s);
    set_capture(recorder, NoDevice);
    auto refused = ptt.press(app, cmd);
    EXPECT_EQ(refused.pressed, PushToTalk::Pressed::not_ready);
    EXPECT_EQ(PushToTalk::refusal_text(refused), "no microphone: no input device could be opened");
    // The command line does not ask again: its next press is a new attempt, said again.
    ptt.press(app, cmd);
    // Two presses without a release give two events here, while the key source in the table above
    // gets one for the same steps.
    EXPECT_EQ(app.payloads("audio-not-ready").size(), 2u);

    set_capture(recorder, Ready);
    // The refused presses left no dictation behind, so the key can start one, which then makes the
    // command line's next press busy.
    EXPECT_EQ(ptt.press(app, key).pressed, PushToTalk::Pressed::started);
    auto busy = ptt.press(app, cmd);
    EXPECT_EQ(busy.pressed, PushToTalk::Pressed::busy);
    EXPECT_EQ(PushToTalk::refusal_text(busy), "a dictation from another push-to-talk source is under way");
}

// The limit is 200 ms, and the first hold is left unreleased so that only the limit can end it.
TEST(PushToTalk, AHoldThatOutlastsTheRecordingLimitEndsThereAndItsReleaseDoesNothing) {
    TempHome home;
    TimelineApp app(home.log_file());
    Recorder recorder;
    set_capture(recorder, Ready);
    PushToTalk ptt(recorder, 200ms);

    ptt.press(app, cmd);
    // The stop comes without a call from the test, so it has to be waited for. The 5 s are a
    // ceiling for slow machines; going on without the stop would make the steps below meaningless,
    // hence ASSERT.
    ASSERT_TRUE(app.wait_for("ptt-stop", 1, 5s)) << "the limit did not end the hold";
    ptt.release(app, cmd);  // minutes later: nothing
    ptt.press(app, cmd);    // a new hold starts afresh
    ptt.release(app, cmd);
    // The limit's log line takes the place of the usual stop line, with 200 ms written as 0.2 s,
    // but the event is the same as after a release. The late release adds nothing between that
    // stop and the second start.
    EXPECT_EQ(app.timeline(), (std::vector<std::string>{
                                  cmd_start, start_event,
                                  "log ptt-stop: the hold via command line reached the recording limit (0.2 s)",
                                  stop_event, cmd_start, start_event, cmd_stop, stop_event}));
    // A hold released in time is not ended again by its limit later.
    ASSERT_TRUE(app.wait_for("ptt-start", 2, 1s));
    // Waits for a third stop that must not come. 400 ms is twice the limit, long enough for a
    // limit still running from the second hold to show itself.
    EXPECT_FALSE(app.wait_for("ptt-stop", 3, 400ms));
}

// The same four edges are applied with bound off and on. Unbound, the shortcut edges take over the
// Alt hold; bound, they are dropped here, since acting on them too would report one key press
// twice.
TEST(KeyEdges, ShortcutsReachTheShortcutSourceOnlyWhileNothingElseReportsThem) {
    const std::vector<PttEdge> edges{{PttKeyEdge::key_down, {}},
                                     {PttKeyEdge::shortcut_pressed, {}},
                                     {PttKeyEdge::shortcut_released, {}},
                                     {PttKeyEdge::key_up, {}}};
    struct Case {
        const char* name;
        bool bound;  ///< X grabs or the desktop's shortcuts report the keys
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing else reports them", false,
         {key_start, start_event, "log ptt-start via global shortcut (the Alt hold goes on as the shortcut)", sc_stop,
          stop_event}},
        {"shortcuts bound elsewhere", true, {key_start, start_event, key_stop, stop_event}},
    };
    for (const Case& c : cases) {
        TempHome home;
        TimelineApp app(home.log_file());
        Recorder recorder;
        set_capture(recorder, Ready);
        PushToTalk ptt(recorder, 60s);
        ShortcutFlags shortcuts;
        shortcuts.bound = c.bound;
        PttKeySetting key_setting;
        int masks = 0;
        // Stands in for the masking of the Alt release. It captures masks by reference, so the
        // test can read the count after the edges are applied.
        KeyMonitorParts parts{app, ptt, shortcuts, key_setting, [&masks]() -> Status {
                                  ++masks;
                                  return ok_status();
                              }};
        // False means that no hold is left waiting for capture once the edges are applied.
        EXPECT_FALSE(apply_key_edges(parts, edges));
        EXPECT_EQ(app.timeline(), c.expected) << c.name;
        EXPECT_EQ(masks, 1) << c.name << ": the Alt release is masked once, when the dictation starts";
    }
}

// Follows one Alt hold from refusal to start, then a Right Ctrl hold. The return value of
// apply_key_edges and retry_key_hold tells the caller whether to ask again.
TEST(KeyEdges, OnlyAnAltHoldThatStartsADictationIsMaskedAndAWaitingHoldAsksAgain) {
    TempHome home;
    TimelineApp app(home.log_file());
    Recorder recorder;
    PushToTalk ptt(recorder, 60s);
    ShortcutFlags shortcuts;
    PttKeySetting key_setting;
    int masks = 0;
    KeyMonitorParts parts{app, ptt, shortcuts, key_setting, [&masks]() -> Status {
                              // Counted before the error is returned, so masks counts attempts.
                              // The failure must not stop the dictation; it only adds the log line
                              // looked for at the end.
                              ++masks;
                              return err("no X display");
                          }};
    const PttEdge down{PttKeyEdge::key_down, {}}, up{PttKeyEdge::key_up, {}};

    set_capture(recorder, NotReady);
    EXPECT_TRUE(apply_key_edges(parts, {down})) << "waiting for capture";
    // A batch without an edge of the push-to-talk key does not end the wait: with true as the
    // third argument, a shortcut release still returns true.
    EXPECT_TRUE(apply_key_edges(parts, {{PttKeyEdge::shortcut_released, {}}}, true)) << "still waiting";
    EXPECT_TRUE(retry_key_hold(parts));
    EXPECT_EQ(masks, 0);
    set_capture(recorder, Ready);
    // The retry starts the dictation without a new key_down, and the masking happens now, at the
    // start, not at the refused press.
    EXPECT_FALSE(retry_key_hold(parts));
    EXPECT_EQ(masks, 1);
    EXPECT_FALSE(apply_key_edges(parts, {up}));

    // Changed after parts was built, and the next edges follow the new key: masks stays at 1.
    key_setting.set(*find_ptt_key("right_ctrl"));
    apply_key_edges(parts, {down, up});
    EXPECT_EQ(masks, 1) << "no menu bar opens on a lone Right Ctrl";
    // One start from the retried Alt hold and one from Right Ctrl; the refused attempts emitted
    // none.
    EXPECT_EQ(app.payloads("ptt-start").size(), 2u);
    auto lines = app.timeline();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "log the Alt release may open a menu bar: no X display"), lines.end());
}

TEST(PttKeyCommand, KeepsAKnownChoiceInTheStoreAndRefusesAnyOther) {
    TempHome home;
    TimelineApp app(home.log_file());
    Settings settings;
    PttKeySetting key;
    Catalogue catalogue;
    register_ptt_commands(catalogue, settings, key);
    const Command* command = catalogue.find("set_ptt_key");
    ASSERT_NE(command, nullptr);
    CommandContext ctx{app};

    auto chosen = run_command("set_ptt_key", *command, ctx, {{"key", "f9"}});
    ASSERT_TRUE(chosen) << chosen.error();
    // The choice has to reach both places: the live setting, and the stored settings that
    // load_ptt_key reads.
    EXPECT_STREQ(key.get().id, "f9");
    EXPECT_EQ(settings.snapshot().ptt_key, "f9");

    auto refused = run_command("set_ptt_key", *command, ctx, {{"key", "caps_lock"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown push-to-talk key: caps_lock");
    // A refused key changes neither place, so f9 from the accepted command is still there.
    EXPECT_STREQ(key.get().id, "f9");
    EXPECT_EQ(settings.snapshot().ptt_key, "f9");

    // What load_ptt_key makes of a stored id: a missing or unknown one becomes alt, a known one is
    // kept, "off" included.
    struct Stored {
        std::optional<std::string> id;
        const char* loaded;
    } stored[] = {{std::nullopt, "alt"}, {"right_alt", "right_alt"}, {"caps_lock", "alt"}, {"off", "off"}};
    // The rows share one key setting, so each load starts from the previous result. The first
    // starts from f9 and the third from right_alt, which shows that the fallback to alt is really
    // written and not just left over.
    for (const Stored& s : stored) {
        if (auto guard = settings.store().lock()) (*guard)->ptt_key = s.id;
        load_ptt_key(settings, key);
        EXPECT_STREQ(key.get().id, s.loaded) << s.id.value_or("(none)");
    }
}
