// The push-to-talk sources against a real X server (an Xvfb of the test's
// own), driven by xdotool. Each suite runs in its own process (see
// CMakeLists.txt): the monitor and key-grab threads live until the process ends.
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "audio/recorder.h"
#include "core/settings.h"
#include "input/keyboard_monitor.h"
#include "input/push_to_talk.h"
#include "input/shortcuts.h"
#include "platform/text_input.h"
#include "integration/input/x_session.h"
#include "support/log_timeline.h"
#include "support/fresh_capture.h"

// Last: Xlib's macros (Status, None, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

using namespace sorvel;
using namespace std::chrono_literals;
using test_support::TimelineApp;

namespace {

/// One X server, log folder, shell and program objects for the whole process. Never
/// destroyed: the threads under test keep using them until the process ends.
struct Rig {
    // Members are built in this order, and the order matters. Xvfb's constructor sets DISPLAY,
    // which later XOpenDisplay(nullptr) calls read; app needs the log file path from home, and ptt
    // needs recorder.
    test_support::Xvfb xvfb;
    test_support::TempHome home;
    TimelineApp app{home.log_file()};
    Recorder recorder;
    Settings settings;
    ShortcutFlags shortcuts;
    PushToTalk ptt{recorder};
    PttKeySetting key;
};

// Stays null until a test first calls rig(), so the cleanup below can tell whether there is a
// folder to remove.
Rig* g_rig = nullptr;

// Builds the rig on first use, which starts the X server. A test has to call this before it opens
// a display of its own, because DISPLAY is set here. There is no lock: the calls come from the
// test thread.
Rig& rig() {
    if (!g_rig) g_rig = new Rig;
    return *g_rig;
}

/// Removes the rig's log folder after the last test; the threads are idle by then.
class RemoveLogFolder : public ::testing::Environment {
public:
    // Reads g_rig directly, since calling rig() here would start a server just to delete its
    // folder. The error_code overload reports a failed removal in ec instead of throwing, and the
    // result is ignored.
    void TearDown() override {
        std::error_code ec;
        if (g_rig) std::filesystem::remove_all(g_rig->home.home(), ec);
    }
};
// The initializer is what registers the environment, before main runs. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* const g_remove_log_folder = ::testing::AddGlobalTestEnvironment(new RemoveLogFolder);

// Switches both signs of a working microphone together: the sample rate (48000, or 0 for not
// ready) and the running flag. The guard lives only for the if statement, so the capture lock is
// free again before the recorder is called.
void set_capture_ready(Recorder& recorder, bool ready) {
    if (auto guard = recorder.capture()->lock()) (*guard)->sample_rate = ready ? 48000 : 0;
    recorder.set_stream_running(ready);
    if (ready) test_support::keep_capture_fresh(recorder);
}

/// Runs xdotool with `args`; answers the moment it returned.
TimelineApp::Clock::time_point xdotool(std::vector<std::string> args) {
    // With the program name in front, args[1] is the xdotool command, such as keydown, and a
    // failed run is reported under it.
    args.insert(args.begin(), "xdotool");
    auto ran = test_support::run(args);
    // Taken after run() has read all output and reaped the process, so xdotool's own start-up time
    // does not count towards the latency limits. An event logged before xdotool exits gives a
    // negative latency, which passes an upper limit.
    auto at = TimelineApp::Clock::now();
    EXPECT_EQ(ran.status, 0) << args[1];
    return at;
}

std::size_t count_events(TimelineApp& app, const std::string& name) { return app.payloads(name).size(); }

/// Runs xdotool with `args`, then waits for the next `event` (counted before the keys went).
bool xdotool_then(std::vector<std::string> args, const std::string& event) {
    // Counting after the keys could already include the new event, and the wait would then be for
    // one too many. With 3 earlier ptt-start events, this waits for the 4th.
    const std::size_t before = count_events(rig().app, event);
    xdotool(std::move(args));
    return rig().app.wait_for(event, before + 1, 1s).has_value();
}

/// The timeline entries after the first `from`.
std::vector<std::string> since(TimelineApp& app, std::size_t from) {
    // The timeline covers the whole process, so a test notes its size first and compares only what
    // was added. With 6 entries and from = 4 the last 2 come back; a from beyond the end is
    // clamped and gives an empty list.
    auto all = app.timeline();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
}

// The cast drops the fraction, so 40.9 ms counts as 40 and still meets a limit of 40.
long long ms_between(TimelineApp::Clock::time_point from, TimelineApp::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

/// Another X client holding a grab of `modifiers`+Space.
struct ForeignGrab {
    explicit ForeignGrab(unsigned modifiers) : m_modifiers(modifiers) {
        m_display = XOpenDisplay(nullptr);
        if (!m_display) return;
        m_space = XKeysymToKeycode(m_display, XK_space);
        // A passive grab belongs to one exact modifier set, so a grab of Control+Alt+Space leaves
        // Alt+Space free for another client. The async modes keep keyboard and pointer events
        // flowing while the grab is active.
        XGrabKey(m_display, m_space, m_modifiers, DefaultRootWindow(m_display), False, GrabModeAsync, GrabModeAsync);
        // Xlib buffers requests. The round trip makes sure the server has handled the grab before
        // the constructor returns and the code under test asks for the same key.
        XSync(m_display, False);
    }
    // Needs an open display, so check ok() first. The sync has the key free by the time this
    // returns. Closing the connection in the destructor also ends any grab still held.
    void release() {
        XUngrabKey(m_display, m_space, m_modifiers, DefaultRootWindow(m_display));
        XSync(m_display, False);
    }
    ~ForeignGrab() {
        if (m_display) XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }

private:
    Display* m_display = nullptr;
    unsigned m_modifiers;
    KeyCode m_space = 0;
};

/// Another client's window that takes button presses: a click on it starts
/// the server's implicit pointer grab, which lasts until the button is up.
struct ClickTarget {
    ClickTarget() : m_display(XOpenDisplay(nullptr)) {
        if (!m_display) return;
        // Covers 300 to 399 on both axes: a click at 350,350 lands on it, while one at 10,10
        // misses it.
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 300, 300, 100, 100, 0, 0, 0);
        // Button presses have to be selected here, or the click would not start a grab for this
        // client.
        XSelectInput(m_display, m_window, ButtonPressMask | ButtonReleaseMask | ExposureMask);
        XMapWindow(m_display, m_window);
        XSync(m_display, False);
    }
    ~ClickTarget() {
        if (m_display) XCloseDisplay(m_display);
    }
    bool ok() const { return m_display != nullptr; }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
};

// The exact entries of one undisturbed hold, in order: each log line comes before its event.
// shortcut_hold differs only in the source named in the log lines, so a comparison also proves
// which source started the dictation.
const std::vector<std::string> option_hold{"log ptt-start via option polling", "event ptt-start false",
                                           "log ptt-stop via option polling", "event ptt-stop null"};
const std::vector<std::string> shortcut_hold{"log ptt-start via global shortcut", "event ptt-start false",
                                             "log ptt-stop via global shortcut", "event ptt-stop null"};

// Each monitor test calls this, so any one of them can run alone or first. The flag is set only
// after a successful start. A failed ASSERT returns from this function only, not from the calling
// test.
void start_monitor_once() {
    static bool started = false;
    if (started) return;
    Rig& r = rig();
    ASSERT_TRUE(start_keyboard_monitor({r.app, r.ptt, r.shortcuts, r.key, platform::keep_alt_release_from_menus}).ok());
    started = true;
    // Xvfb has XInput 2: the monitor waits for key events instead of sampling,
    // and says so once it listens.
    EXPECT_TRUE(r.app.wait_for_log("alt key monitor: raw key events", 2s));
}

}  // namespace

// ---- the Alt-key monitor ----------------------------------------------------

TEST(AltMonitor, EitherAltGivesStartAndStopWithin40ms) {
    Rig& r = rig();
    ASSERT_FALSE(r.xvfb.display().empty()) << "Xvfb did not start";
    set_capture_ready(r.recorder, true);
    start_monitor_once();

    for (const char* key : {"Alt_L", "Alt_R"}) {
        SCOPED_TRACE(key);
        std::size_t mark = r.app.timeline().size();
        std::size_t starts = count_events(r.app, "ptt-start");
        std::size_t stops = count_events(r.app, "ptt-stop");

        auto down = xdotool({"keydown", key});
        auto started = r.app.wait_for("ptt-start", starts + 1, 1s);
        ASSERT_TRUE(started);
        EXPECT_LE(ms_between(down, *started), 40);

        std::this_thread::sleep_for(150ms);  // held: no repeat
        auto up = xdotool({"keyup", key});
        auto stopped = r.app.wait_for("ptt-stop", stops + 1, 1s);
        ASSERT_TRUE(stopped);
        EXPECT_LE(ms_between(up, *stopped), 40);

        // Leaves time for a late or doubled event to reach the timeline, so that the exact
        // comparison below would catch it.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(since(r.app, mark), option_hold);
    }
}

TEST(AltMonitor, AltHeldAfterAnotherKeyIsAChordNotADictation) {
    Rig& r = rig();
    set_capture_ready(r.recorder, true);
    start_monitor_once();
    std::size_t mark = r.app.timeline().size();
    // Control goes down first, so Alt is not the only key held when it arrives.
    xdotool({"keydown", "Control_L", "keydown", "Alt_L"});
    std::this_thread::sleep_for(100ms);
    xdotool({"keyup", "Alt_L", "keyup", "Control_L"});
    // A bare hold after it still dictates: its events follow at once.
    ASSERT_TRUE(xdotool_then({"keydown", "Alt_L"}, "ptt-start"));
    ASSERT_TRUE(xdotool_then({"keyup", "Alt_L"}, "ptt-stop"));
    // The mark was taken before the chord, so finding the entries of a single hold shows that the
    // chord added none.
    EXPECT_EQ(since(r.app, mark), option_hold);
}

TEST(AltMonitor, AKeyOrAClickDuringTheHoldCancelsItsDictation) {
    Rig& r = rig();
    set_capture_ready(r.recorder, true);
    start_monitor_once();
    // Created after rig() so that DISPLAY is set, and kept open for the whole loop because the
    // last chord clicks on it.
    ClickTarget target;
    ASSERT_TRUE(target.ok());
    struct Chord {
        // The xdotool arguments sent while Alt is down; name is how the cancellation log line
        // describes the chord.
        std::vector<std::string> during;
        const char* name;
    } chords[] = {
        {{"key", "Tab"}, "Alt+Tab"},
        {{"key", "F4"}, "Alt+F4"},
        {{"mousemove", "10", "10", "mousedown", "1", "mouseup", "1"}, "Alt+left button"},
        // The release comes while the click's own pointer grab lasts.
        {{"mousemove", "350", "350", "mousedown", "1", "mouseup", "1"}, "Alt+left button"},
    };
    for (const Chord& c : chords) {
        // The second argument tells the cases apart: Tab, F4, and the x positions 10 and 350 for
        // the two clicks that share a name.
        SCOPED_TRACE(c.during[1]);
        std::size_t mark = r.app.timeline().size();
        std::size_t cancels = count_events(r.app, "ptt-cancel");
        ASSERT_TRUE(xdotool_then({"keydown", "Alt_L"}, "ptt-start"));
        xdotool(c.during);
        // Alt is still down here, so the cancellation must come from the key or click and not from
        // Alt's release.
        ASSERT_TRUE(r.app.wait_for("ptt-cancel", cancels + 1, 1s));
        xdotool({"keyup", "Alt_L"});
        // The next hold's start comes after everything the release caused.
        ASSERT_TRUE(xdotool_then({"keydown", "Alt_R"}, "ptt-start"));
        ASSERT_TRUE(xdotool_then({"keyup", "Alt_R"}, "ptt-stop"));
        // The cancelled hold contributes a start and a cancel but no stop, even after Alt is
        // released. The last four entries are the following Alt_R hold.
        EXPECT_EQ(since(r.app, mark),
                  (std::vector<std::string>{"log ptt-start via option polling", "event ptt-start false",
                                            std::string("log ptt cancelled: ") + c.name +
                                                " is a key chord, not a dictation",
                                            "event ptt-cancel null", "log ptt-start via option polling",
                                            "event ptt-start false", "log ptt-stop via option polling",
                                            "event ptt-stop null"}));
    }
}

/// Another client's view of the keys: the raw key presses of every keyboard.
class RawKeyWatch {
public:
    RawKeyWatch() : m_display(XOpenDisplay(nullptr)) {
        int event = 0, error = 0;
        // Stores the extension's major opcode, by which pressed() recognises its events. Without a
        // display or the extension, nothing is selected.
        if (!m_display || !XQueryExtension(m_display, "XInputExtension", &m_opcode, &event, &error)) return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        // Raw events are selected on the root window. Asking for master devices only avoids a
        // second report of the same press from the physical device behind the master.
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(m_display, DefaultRootWindow(m_display), &mask, 1);
        // The selection has to be active on the server before the test sends keys, or the first
        // press could be lost.
        XSync(m_display, False);
    }
    ~RawKeyWatch() {
        if (m_display) XCloseDisplay(m_display);
    }
    /// The keycodes pressed so far.
    std::vector<int> pressed() {
        std::vector<int> out;
        // The round trip brings in the events the server has already sent. The loop then empties
        // the queue, so a second call returns only newer presses.
        XSync(m_display, False);
        while (XPending(m_display) > 0) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.xcookie.type != GenericEvent || event.xcookie.extension != m_opcode) continue;
            // The details of an extension event are fetched separately, and each successful fetch
            // must be paired with XFreeEventData. For a raw key event, detail is the keycode.
            if (XGetEventData(m_display, &event.xcookie)) {
                out.push_back(static_cast<const XIRawEvent*>(event.xcookie.data)->detail);
                XFreeEventData(m_display, &event.xcookie);
            }
        }
        return out;
    }
    bool carries_no_symbol(int keycode) {
        int per = 0;
        // Xlib sets per to the number of symbols listed for one keycode, over all shift levels and
        // groups. All of them must be NoSymbol; a single real symbol, or a failed lookup, answers
        // false.
        KeySym* syms = XGetKeyboardMapping(m_display, static_cast<KeyCode>(keycode), 1, &per);
        bool none = syms && std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; });
        if (syms) XFree(syms);
        return none;
    }

private:
    Display* m_display;
    // Matches no event's extension number until the query succeeds.
    int m_opcode = -1;
};

TEST(AltMonitor, ADictatingAltHoldGetsOneKeyWithoutASymbolSoThatItsReleaseOpensNoMenu) {
    Rig& r = rig();
    set_capture_ready(r.recorder, true);
    start_monitor_once();
    // Must exist before Alt goes down, because raw events are delivered only to clients that have
    // already selected them.
    RawKeyWatch watch;
    const std::size_t cancels = count_events(r.app, "ptt-cancel");
    ASSERT_TRUE(xdotool_then({"keydown", "Alt_L"}, "ptt-start"));
    std::this_thread::sleep_for(100ms);  // held as a user holds it
    ASSERT_TRUE(xdotool_then({"keyup", "Alt_L"}, "ptt-stop"));
    const std::vector<int> keys = watch.pressed();
    const int alt = XKeysymToKeycode(XOpenDisplay(nullptr), XK_Alt_L);
    std::vector<int> others;
    for (int k : keys)
        if (k != alt) others.push_back(k);
    // An ASSERT, since the next line reads others[0].
    ASSERT_EQ(others.size(), 1u) << "one key besides Alt";
    EXPECT_TRUE(watch.carries_no_symbol(others[0])) << others[0];
    EXPECT_EQ(count_events(r.app, "ptt-cancel"), cancels) << "Sorvel's own key is no chord";
}

TEST(AltMonitor, CaptureNotReadyIsSaidOncePerHoldAndTheHoldStartsWhenItIs) {
    Rig& r = rig();
    set_capture_ready(r.recorder, false);
    start_monitor_once();
    std::size_t mark = r.app.timeline().size();
    const std::size_t starts = count_events(r.app, "ptt-start");

    ASSERT_TRUE(xdotool_then({"keydown", "Alt_L"}, "audio-not-ready"));
    // At one attempt every 20 ms this spans about 15 refusals, yet the timeline below may hold
    // only one refusal line and one audio-not-ready event.
    std::this_thread::sleep_for(300ms);  // held: the monitor asks again every 20 ms, silently
    // No key is sent between this and the start, so the start has to come from the Alt press that
    // was refused earlier.
    set_capture_ready(r.recorder, true);
    ASSERT_TRUE(r.app.wait_for("ptt-start", starts + 1, 1s));
    ASSERT_TRUE(xdotool_then({"keyup", "Alt_L"}, "ptt-stop"));

    EXPECT_EQ(since(r.app, mark),
              (std::vector<std::string>{
                  "log ptt-start via option polling refused: the microphone is not delivering audio yet",
                  "event audio-not-ready \"not_ready\"", "log ptt-start via option polling", "event ptt-start false",
                  "log ptt-stop via option polling", "event ptt-stop null"}));
}

// ---- the global shortcuts ---------------------------------------------------

TEST(Shortcuts, PressAndReleaseOfEachShortcutReachTheHandlerOnce) {
    Rig& r = rig();
    ASSERT_FALSE(r.xvfb.display().empty()) << "Xvfb did not start";
    set_capture_ready(r.recorder, true);
    if (auto guard = r.settings.store().lock()) (*guard)->onboarding_complete = true;
    // The Alt monitor is not started in this suite, so a start can only come from the shortcuts.
    ensure_ptt_shortcuts(r.app, r.settings, r.shortcuts, r.ptt);
    // The streamed [0] is evaluated only when the assertion fails, which is exactly when the list
    // has an element.
    ASSERT_TRUE(r.app.payloads("shortcut-error").empty()) << r.app.payloads("shortcut-error")[0];
    ASSERT_TRUE(r.shortcuts.registered);

    // before and after switch a lock key on and off again around the gesture; hold is the time
    // between press and release.
    struct Gesture {
        const char* name;
        std::vector<std::string> before, press, release, after;
        std::chrono::milliseconds hold;
    } gestures[] = {
        {"Alt+Space", {}, {"keydown", "Alt_L", "keydown", "space"}, {"keyup", "space", "keyup", "Alt_L"}, {}, 100ms},
        {"Control+Alt+Space", {}, {"keydown", "Control_L", "keydown", "Alt_L", "keydown", "space"},
         {"keyup", "space", "keyup", "Alt_L", "keyup", "Control_L"}, {}, 100ms},
        {"held past the auto-repeat delay", {}, {"keydown", "Alt_L", "keydown", "space"},
         {"keyup", "space", "keyup", "Alt_L"}, {}, 1500ms},
        {"Alt released before Space", {}, {"keydown", "Alt_R", "keydown", "space"},
         {"keyup", "Alt_R", "keyup", "space"}, {}, 100ms},
        {"with Caps Lock on", {"key", "Caps_Lock"}, {"keydown", "Alt_L", "keydown", "space"},
         {"keyup", "space", "keyup", "Alt_L"}, {"key", "Caps_Lock"}, 100ms},
        {"with Num Lock on", {"key", "Num_Lock"}, {"keydown", "Control_L", "keydown", "Alt_L", "keydown", "space"},
         {"keyup", "space", "keyup", "Alt_L", "keyup", "Control_L"}, {"key", "Num_Lock"}, 100ms},
    };
    for (const auto& g : gestures) {
        SCOPED_TRACE(g.name);
        // Runs before the mark, so anything the lock key itself caused stays out of the
        // comparison.
        if (!g.before.empty()) xdotool(g.before);
        std::size_t mark = r.app.timeline().size();
        std::size_t starts = count_events(r.app, "ptt-start");
        std::size_t stops = count_events(r.app, "ptt-stop");
        xdotool(g.press);
        EXPECT_TRUE(r.app.wait_for("ptt-start", starts + 1, 1s));
        std::this_thread::sleep_for(g.hold);
        xdotool(g.release);
        EXPECT_TRUE(r.app.wait_for("ptt-stop", stops + 1, 1s));
        std::this_thread::sleep_for(150ms);
        // Pressing the lock key again turns it off, so the next gesture does not inherit it.
        if (!g.after.empty()) xdotool(g.after);
        EXPECT_EQ(since(r.app, mark), shortcut_hold);
    }

    // A second call in the same run registers nothing and logs nothing.
    std::size_t mark = r.app.timeline().size();
    ensure_ptt_shortcuts(r.app, r.settings, r.shortcuts, r.ptt);
    EXPECT_EQ(r.app.timeline().size(), mark);
}

TEST(ShortcutConflict, AGrabHeldByAnotherClientIsOneShortcutErrorAndNoRetry) {
    Rig& r = rig();
    ASSERT_FALSE(r.xvfb.display().empty()) << "Xvfb did not start";
    // The grab must be in place before the shortcuts are registered, because the server refuses
    // whichever client asks second.
    ForeignGrab other(Mod1Mask);
    ASSERT_TRUE(other.ok());
    if (auto guard = r.settings.store().lock()) (*guard)->onboarding_complete = true;

    ensure_ptt_shortcuts(r.app, r.settings, r.shortcuts, r.ptt);
    auto errors = r.app.payloads("shortcut-error");
    ASSERT_EQ(errors.size(), 1u);
    ASSERT_TRUE(errors[0].is_string());
    const std::string text = errors[0].get<std::string>();
    EXPECT_EQ(text, "Alt+Space is already grabbed by another X client");
    // Compares the whole timeline, not a part after a mark, so it relies on this test having a
    // fresh process. dump() adds the JSON quotes that the event line shows around its text.
    EXPECT_EQ(r.app.timeline(),
              (std::vector<std::string>{"log failed to register push-to-talk shortcuts: " + text,
                                        "event shortcut-error " + nlohmann::json(text).dump()}));

    // As after complete_onboarding: no second attempt. Once the other client lets
    // go, neither shortcut is ours, so pressing them gives nothing.
    ensure_ptt_shortcuts(r.app, r.settings, r.shortcuts, r.ptt);
    other.release();
    xdotool({"keydown", "Alt_L", "keydown", "space"});
    std::this_thread::sleep_for(200ms);
    // Alt is still down from the step before, so adding Control and Space makes this the
    // Control+Alt+Space shortcut.
    xdotool({"keyup", "space", "keydown", "Control_L", "keydown", "space"});
    std::this_thread::sleep_for(200ms);
    xdotool({"keyup", "space", "keyup", "Control_L", "keyup", "Alt_L"});
    std::this_thread::sleep_for(200ms);
    // Still only the log line and the event of the first attempt: neither the second call nor the
    // two key chords added anything.
    EXPECT_EQ(r.app.timeline().size(), 2u);
    EXPECT_EQ(r.app.payloads("shortcut-error").size(), 1u);
}

TEST(ShortcutPartlyHeld, AltSpaceStaysRegisteredWhenControlAltSpaceIsRefused) {
    Rig& r = rig();
    ASSERT_FALSE(r.xvfb.display().empty()) << "Xvfb did not start";
    // Needed here, unlike in the conflict test, because this one expects a dictation to start.
    set_capture_ready(r.recorder, true);
    ForeignGrab other(ControlMask | Mod1Mask);
    ASSERT_TRUE(other.ok());
    if (auto guard = r.settings.store().lock()) (*guard)->onboarding_complete = true;

    ensure_ptt_shortcuts(r.app, r.settings, r.shortcuts, r.ptt);
    EXPECT_EQ(r.app.payloads("shortcut-error"),
              (std::vector<nlohmann::json>{"Control+Alt+Space is already grabbed by another X client"}));

    // Taken after the registration error, so its entries do not appear in the hold compared below.
    std::size_t mark = r.app.timeline().size();
    xdotool({"keydown", "Alt_L", "keydown", "space"});
    // The count is absolute: no dictation has started in this process before, so the first
    // ptt-start is the one awaited.
    EXPECT_TRUE(r.app.wait_for("ptt-start", 1, 1s));
    xdotool({"keyup", "space", "keyup", "Alt_L"});
    EXPECT_TRUE(r.app.wait_for("ptt-stop", 1, 1s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(since(r.app, mark), shortcut_hold);
}
