// The keyboard-device source of push-to-talk on recorded event streams (this
// kernel has no uinput): the decoder, the key state machine, and the watcher
// of a folder of devices with keyboards coming and going.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "input/evdev_keys.h"
#include "input/evdev_watcher.h"
#include "support/fifo_keyboard.h"

namespace sorvel {
namespace {

using E = PttEdge;


// Turns code and value pairs into the bytes a device would deliver. Values are those of the
// kernel's key events: 1 for a press, 2 for auto-repeat, 0 for a release. Each pair yields a key
// event followed by a synchronisation event, as the decoder test below shows.
std::string stream(const std::vector<std::pair<std::uint16_t, std::int32_t>>& keys) {
    std::string out;
    for (auto [code, value] : keys) out += test_support::recorded_key_event(code, value);
    return out;
}

/// Decodes `bytes` in reads of `chunk` bytes (reads may end inside an event)
/// and feeds them to `tracker` as device `device`.
std::vector<E> replay(PttKeyTracker& tracker, const std::string& bytes, int device = 0, std::size_t chunk = 7) {
    // Carries the unfinished event from one read to the next. The default chunk of 7 bytes is
    // smaller than an event, so events arrive in pieces in nearly all tests here. Since `stream`
    // writes whole events, nothing may be left over at the end.
    std::string pending;
    std::vector<E> edges;
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        for (const InputEvent& ev : decode_input_events(pending, bytes.data() + at, std::min(chunk, bytes.size() - at)))
            for (E& e : tracker.feed(device, ev)) edges.push_back(e);
    EXPECT_TRUE(pending.empty());
    return edges;
}

// Two keys make four events. The first read ends 5 bytes into the second one, so it yields one
// event and keeps 5 bytes; the second read begins in the middle of that event and must complete it
// before the others.
TEST(EvdevDecoder, SplitsReadsIntoWholeEvents) {
    const std::string bytes = stream({{KEY_LEFTALT, 1}, {KEY_LEFTALT, 0}});
    std::string pending;
    auto first = decode_input_events(pending, bytes.data(), sizeof(input_event) + 5);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].type, EV_KEY);
    EXPECT_EQ(first[0].code, KEY_LEFTALT);
    EXPECT_EQ(first[0].value, 1);
    EXPECT_EQ(pending.size(), 5u);
    auto rest = decode_input_events(pending, bytes.data() + sizeof(input_event) + 5,
                                    bytes.size() - sizeof(input_event) - 5);
    // What remains is the end of the press, the release and the end of the release, so index 1 is
    // the key with value 0.
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0].type, EV_SYN);
    EXPECT_EQ(rest[1].value, 0);
}

// Expected edges in short form. The second member is empty except for a chord, where it names the
// keys.
const PttEdge down{PttKeyEdge::key_down, {}};
const PttEdge up{PttKeyEdge::key_up, {}};
const PttEdge pressed{PttKeyEdge::shortcut_pressed, {}};
const PttEdge released{PttKeyEdge::shortcut_released, {}};
PttEdge chord(const char* name) { return {PttKeyEdge::chord, name}; }

using Keys = std::vector<std::pair<std::uint16_t, std::int32_t>>;

// A hold begins when Alt goes down with no other key held, and ends either with `up` or with a
// chord, never both: after "Alt+Tab" the release of Alt says nothing more. Space is the exception,
// giving the shortcut inside the hold without ending it. The shortcut does not need a hold: with
// Control down first there is no `down`, yet `pressed` and `released` come. If Alt goes first,
// `released` precedes `up`, and the later repeat and release of Space are silent.
TEST(PttKeyTracker, RecordedStreamsBecomeEdges) {
    struct Case {
        const char* name;
        Keys keys;
        std::vector<E> edges;
    } cases[] = {
        {"left Alt held", {{KEY_LEFTALT, 1}, {KEY_LEFTALT, 2}, {KEY_LEFTALT, 2}, {KEY_LEFTALT, 0}}, {down, up}},
        {"right Alt held", {{KEY_RIGHTALT, 1}, {KEY_RIGHTALT, 0}}, {down, up}},
        {"Alt+Space with auto-repeat: the shortcut, no chord",
         {{KEY_LEFTALT, 1}, {KEY_SPACE, 1}, {KEY_SPACE, 2}, {KEY_SPACE, 2}, {KEY_SPACE, 2}, {KEY_SPACE, 0}, {KEY_LEFTALT, 0}},
         {down, pressed, released, up}},
        {"Control+Alt+Space: Control first, so no hold of Alt",
         {{KEY_LEFTCTRL, 1}, {KEY_RIGHTALT, 1}, {KEY_SPACE, 1}, {KEY_SPACE, 0}, {KEY_RIGHTALT, 0}, {KEY_LEFTCTRL, 0}},
         {pressed, released}},
        {"one Alt released while the other is held, then a key: a chord",
         {{KEY_LEFTALT, 1}, {KEY_RIGHTALT, 1}, {KEY_LEFTALT, 0}, {KEY_A, 1}, {KEY_A, 0}, {KEY_RIGHTALT, 0}},
         {down, chord("Alt+A")}},
        {"Alt released before Space ends the shortcut",
         {{KEY_LEFTALT, 1}, {KEY_SPACE, 1}, {KEY_LEFTALT, 0}, {KEY_SPACE, 2}, {KEY_SPACE, 0}},
         {down, pressed, released, up}},
        {"Space before Alt is no shortcut, and no dictation",
         {{KEY_SPACE, 1}, {KEY_LEFTALT, 1}, {KEY_SPACE, 0}, {KEY_LEFTALT, 0}}, {}},
        {"other keys change nothing", {{KEY_A, 1}, {KEY_LEFTCTRL, 1}, {KEY_A, 0}, {KEY_LEFTCTRL, 0}}, {}},
        {"Alt+Tab", {{KEY_LEFTALT, 1}, {KEY_TAB, 1}, {KEY_TAB, 0}, {KEY_TAB, 1}, {KEY_TAB, 0}, {KEY_LEFTALT, 0}},
         {down, chord("Alt+Tab")}},
        {"Alt+F4", {{KEY_LEFTALT, 1}, {KEY_F4, 1}, {KEY_F4, 0}, {KEY_LEFTALT, 0}}, {down, chord("Alt+F4")}},
        {"Alt+letter of a menu", {{KEY_RIGHTALT, 1}, {KEY_F, 1}, {KEY_RIGHTALT, 0}, {KEY_F, 0}}, {down, chord("Alt+F")}},
        {"Alt with a click (Alt+drag)", {{KEY_LEFTALT, 1}, {BTN_LEFT, 1}, {BTN_LEFT, 0}, {KEY_LEFTALT, 0}},
         {down, chord("Alt+left button")}},
        {"a touchpad's touch is no button", {{KEY_LEFTALT, 1}, {BTN_TOUCH, 1}, {BTN_TOOL_FINGER, 1}, {BTN_TOUCH, 0}, {KEY_LEFTALT, 0}},
         {down, up}},
        {"a key still down from before the hold", {{KEY_LEFTSHIFT, 1}, {KEY_LEFTALT, 1}, {KEY_LEFTALT, 0}, {KEY_LEFTSHIFT, 0}}, {}},
        {"a key released during the hold is no chord", {{KEY_A, 1}, {KEY_A, 0}, {KEY_LEFTALT, 1}, {KEY_LEFTALT, 0}}, {down, up}},
        {"after a chord the next bare hold dictates again",
         {{KEY_LEFTALT, 1}, {KEY_TAB, 1}, {KEY_TAB, 0}, {KEY_LEFTALT, 0}, {KEY_LEFTALT, 1}, {KEY_LEFTALT, 0}},
         {down, chord("Alt+Tab"), down, up}},
    };
    for (const Case& c : cases) {
        PttKeyTracker tracker;
        EXPECT_EQ(replay(tracker, stream(c.keys)), c.edges) << c.name;
        // By the end of these streams the hold is over, whether by release or by a chord; a
        // tracker still holding would leave dictation running.
        EXPECT_FALSE(tracker.holding()) << c.name;
    }
}

// The choice moves the hold to another key and leaves the shortcut alone: with "off" Alt+Space
// still gives `pressed` and `released`, only without `down` and `up`. With Right Ctrl chosen, Alt
// is a foreign key and makes a chord, and the Space that follows still completes the shortcut. A
// choice of one side ignores the twin on the other side.
TEST(PttKeyTracker, TheChosenKeyHoldsAndEveryOtherKeyIsAChord) {
    struct Case {
        const char* key;
        Keys keys;
        std::vector<E> edges;
    } cases[] = {
        {"right_alt", {{KEY_LEFTALT, 1}, {KEY_LEFTALT, 0}}, {}},
        {"right_alt", {{KEY_RIGHTALT, 1}, {KEY_RIGHTALT, 0}}, {down, up}},
        {"right_alt", {{KEY_RIGHTALT, 1}, {KEY_Q, 1}, {KEY_Q, 0}, {KEY_RIGHTALT, 0}}, {down, chord("Right Alt+Q")}},
        {"right_ctrl", {{KEY_RIGHTCTRL, 1}, {KEY_RIGHTCTRL, 0}}, {down, up}},
        {"right_ctrl", {{KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 0}}, {}},
        {"right_ctrl", {{KEY_RIGHTCTRL, 1}, {KEY_C, 1}, {KEY_C, 0}, {KEY_RIGHTCTRL, 0}}, {down, chord("Right Ctrl+C")}},
        // Space with a key that is not Alt is a chord; the shortcut still is one.
        {"right_ctrl", {{KEY_RIGHTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_SPACE, 1}, {KEY_SPACE, 0}, {KEY_LEFTALT, 0}, {KEY_RIGHTCTRL, 0}},
         {down, chord("Right Ctrl+Alt"), pressed, released}},
        {"f9", {{KEY_F9, 1}, {KEY_F9, 2}, {KEY_F9, 0}}, {down, up}},
        {"f12", {{KEY_F12, 1}, {KEY_F12, 0}, {KEY_F9, 1}, {KEY_F9, 0}}, {down, up}},
        {"off", {{KEY_LEFTALT, 1}, {KEY_LEFTALT, 0}, {KEY_RIGHTCTRL, 1}, {KEY_RIGHTCTRL, 0}}, {}},
        {"off", {{KEY_LEFTALT, 1}, {KEY_SPACE, 1}, {KEY_SPACE, 0}, {KEY_LEFTALT, 0}}, {pressed, released}},
    };
    for (const Case& c : cases) {
        const PttKeyChoice* choice = find_ptt_key(c.key);
        // An unknown name yields a null pointer, as "left_shift" does below, so the test stops
        // before dereferencing it.
        ASSERT_NE(choice, nullptr) << c.key;
        PttKeyTracker tracker(*choice);
        EXPECT_EQ(replay(tracker, stream(c.keys)), c.edges) << c.key;
    }
    EXPECT_EQ(find_ptt_key("left_shift"), nullptr);
    EXPECT_STREQ(default_ptt_key().id, "alt");
}

// Counts presses, not repeats or releases, so a letter held down is 1. Modifiers, lock keys and
// the Space of the shortcut add nothing, while Space alone does. In Alt+Tab the Tab counts
// although it is part of a chord. Mouse buttons count like keys.
TEST(PttKeyTracker, CountsThePressesThatCanMoveACaret) {
    struct Case {
        const char* what;
        Keys keys;
        std::uint64_t presses;
    } cases[] = {
        {"a dictation", {{KEY_LEFTALT, 1}, {KEY_LEFTALT, 0}}, 0},
        {"the shortcut", {{KEY_LEFTALT, 1}, {KEY_SPACE, 1}, {KEY_SPACE, 0}, {KEY_LEFTALT, 0}}, 0},
        {"modifiers and locks", {{KEY_LEFTSHIFT, 1}, {KEY_LEFTSHIFT, 0}, {KEY_CAPSLOCK, 1}, {KEY_CAPSLOCK, 0},
                                 {KEY_RIGHTCTRL, 1}, {KEY_RIGHTCTRL, 0}}, 0},
        {"a letter, held and repeating", {{KEY_A, 1}, {KEY_A, 2}, {KEY_A, 2}, {KEY_A, 0}}, 1},
        {"an arrow and a click", {{KEY_LEFT, 1}, {KEY_LEFT, 0}, {BTN_LEFT, 1}, {BTN_LEFT, 0}}, 2},
        {"Alt+Tab", {{KEY_LEFTALT, 1}, {KEY_TAB, 1}, {KEY_TAB, 0}, {KEY_LEFTALT, 0}}, 1},
        {"Space alone", {{KEY_SPACE, 1}, {KEY_SPACE, 0}}, 1},
    };
    for (const Case& c : cases) {
        PttKeyTracker tracker;
        replay(tracker, stream(c.keys));
        EXPECT_EQ(tracker.other_presses(), c.presses) << c.what;
    }
}

// Choosing a key that is already down must not start a hold in the middle of its press. Here Right
// Ctrl goes down while Alt is the chosen key; after the change its release is silent, and the next
// press gives `down`.
TEST(PttKeyTracker, AChangedKeyCountsFromItsNextPress) {
    PttKeyTracker tracker;
    EXPECT_EQ(replay(tracker, stream({{KEY_RIGHTCTRL, 1}})), std::vector<E>{});
    tracker.set_key(*find_ptt_key("right_ctrl"));
    EXPECT_EQ(replay(tracker, stream({{KEY_RIGHTCTRL, 0}, {KEY_RIGHTCTRL, 1}, {KEY_RIGHTCTRL, 0}})), (std::vector<E>{down, up}));
    // Changed during a hold: the hold ends without a release of its own.
    EXPECT_EQ(replay(tracker, stream({{KEY_RIGHTCTRL, 1}})), std::vector<E>{down});
    // This takes the key away while it is held. `holding()` turns false at once, and the release
    // that follows brings no `up`, so whoever acts on the edges has to end the dictation on the
    // change itself.
    tracker.set_key(default_ptt_key());
    EXPECT_FALSE(tracker.holding());
    EXPECT_EQ(replay(tracker, stream({{KEY_RIGHTCTRL, 0}, {KEY_LEFTALT, 1}, {KEY_LEFTALT, 0}})), (std::vector<E>{down, up}));
}

// Keys are kept per device but judged together: Alt on one keyboard and Space on another make the
// shortcut, and Alt counts as held until the last device holding it lets go or vanishes.
TEST(PttKeyTracker, KeyboardsCountTogetherAndAVanishedOneReleasesItsKeys) {
    PttKeyTracker tracker;
    EXPECT_EQ(replay(tracker, stream({{KEY_LEFTALT, 1}}), 1), std::vector<E>{down});
    EXPECT_EQ(replay(tracker, stream({{KEY_RIGHTALT, 1}}), 2), std::vector<E>{});
    EXPECT_EQ(tracker.remove_device(1), std::vector<E>{}) << "Alt is still held on the other keyboard";
    EXPECT_EQ(replay(tracker, stream({{KEY_SPACE, 1}}), 2), std::vector<E>{pressed});
    // Removing the device releases Alt and Space in one step; the shortcut's end still comes
    // before the end of the hold.
    EXPECT_EQ(tracker.remove_device(2), (std::vector<E>{released, up}));
    // After events were dropped, the keys read afresh decide.
    EXPECT_EQ(tracker.resync_device(3, {KEY_LEFTALT}), std::vector<E>{down});
    // An empty list means no key of this device is down, so the hold ends as if Alt had been
    // released.
    EXPECT_EQ(tracker.resync_device(3, {}), std::vector<E>{up});
    // Alt and Tab are found down together, and which came first is unknown. No hold begins, which
    // is why clearing the device next gives no `up` either.
    EXPECT_EQ(tracker.resync_device(3, {KEY_LEFTALT, KEY_TAB}), std::vector<E>{}) << "held with another key";
    // A mouse on another device makes a chord of the keyboard's hold.
    EXPECT_EQ(tracker.resync_device(3, {}), std::vector<E>{});
    EXPECT_EQ(replay(tracker, stream({{KEY_LEFTALT, 1}}), 4), std::vector<E>{down});
    EXPECT_EQ(replay(tracker, stream({{BTN_RIGHT, 1}, {BTN_RIGHT, 0}}), 5), std::vector<E>{chord("Alt+right button")});
}

// A temporary folder in which named pipes play the keyboards. The process id in its name keeps
// test processes running side by side apart. `m_writers` owns the writing ends that are still
// open; the destructor closes them before deleting the folder.
class Folder {
public:
    Folder() : m_dir(std::filesystem::temp_directory_path() / ("sorvel-evdev-" + std::to_string(getpid()))) {
        // Process ids are reused, so a folder left by an interrupted run may carry the same name.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir / "devices");
    }
    ~Folder() {
        for (int fd : m_writers) close(fd);
        std::filesystem::remove_all(m_dir);
    }
    std::string devices() const { return (m_dir / "devices").string(); }
    /// A keyboard appears as `name`, already holding `bytes` to be read.
    int plug(const std::string& name, const std::string& bytes) {
        // The pipe is made and filled outside the watched folder and then renamed into it. The
        // watcher therefore never meets a keyboard that is half set up, and the first events are
        // already waiting when it opens the device.
        const auto staging = m_dir / name;
        mkfifo(staging.c_str(), 0600);
        // Opening for reading and writing lets the call return on Linux without waiting for a
        // reader, and keeps the bytes in the pipe until the watcher reads them.
        int fd = open(staging.c_str(), O_RDWR | O_NONBLOCK);
        m_writers.push_back(fd);
        write(fd, bytes);
        std::filesystem::rename(staging, m_dir / "devices" / name);
        return fd;
    }
    // Inside the class this name hides the system call, hence the leading `::` in the body. A
    // short write would leave a truncated event in the stream, so the full length is expected.
    static void write(int fd, const std::string& bytes) {
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // `fd` must come from `plug` and still be open, since erasing an element that was not found is
    // undefined. Taking it off the list keeps the destructor from closing the same number again,
    // which by then could belong to another file.
    void unplug(const std::string& name, int fd) {
        std::filesystem::remove(m_dir / "devices" / name);
        close(fd);
        m_writers.erase(std::find(m_writers.begin(), m_writers.end(), fd));
    }

private:
    std::filesystem::path m_dir;
    std::vector<int> m_writers;
};

/// Collects the watcher's edges until `count` have come or a second passes.
std::vector<E> edges_of(EvdevWatcher& watcher, std::size_t count) {
    // May return more than `count` edges, as one wait can deliver several, or fewer after the
    // deadline. In both cases the caller's comparison fails instead of the test hanging.
    std::vector<E> edges;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (edges.size() < count && std::chrono::steady_clock::now() < deadline)
        for (E& e : watcher.wait(50)) edges.push_back(e);
    return edges;
}

// Follows one watcher through its life: an empty folder, two keyboards arriving one after the
// other, and the first leaving in the middle of a hold. The steps build on each other, since the
// tracker's state goes along from one to the next.
TEST(EvdevWatcher, WatchesKeyboardsPluggedInLaterAndDropsVanishedOnes) {
    Folder folder;
    std::filesystem::create_directories(folder.devices() + "/by-id");  // not an event node
    EvdevWatcher watcher(folder.devices(), test_support::open_fifo_keyboard);
    // Starting with no keyboard gives a count of 0, and the watcher goes on to find those that
    // appear later.
    EXPECT_EQ(watcher.start(), 0u);
    EXPECT_FALSE(readable_keyboard_exists(folder.devices(), test_support::open_fifo_keyboard));

    // Alt is already pressed in the pipe when the watcher finds it, and must still give `down`.
    const int first = folder.plug("event3", stream({{KEY_LEFTALT, 1}}));
    EXPECT_EQ(edges_of(watcher, 1), std::vector<E>{down});
    EXPECT_EQ(watcher.device_count(), 1u);
    EXPECT_TRUE(readable_keyboard_exists(folder.devices(), test_support::open_fifo_keyboard));

    // Space comes from a different keyboard than the Alt being held and completes the shortcut;
    // its two repeats add no edge.
    const int second = folder.plug("event7", stream({{KEY_SPACE, 1}, {KEY_SPACE, 2}, {KEY_SPACE, 2}}));
    EXPECT_EQ(edges_of(watcher, 1), std::vector<E>{pressed});
    Folder::write(second, stream({{KEY_SPACE, 0}}));
    EXPECT_EQ(edges_of(watcher, 1), std::vector<E>{released});

    // The keyboard holding Alt is unplugged mid-hold: the hold ends.
    folder.unplug("event3", first);
    EXPECT_EQ(edges_of(watcher, 1), std::vector<E>{up});
    EXPECT_EQ(watcher.device_count(), 1u);
    // The remaining keyboard is still read after the other has gone, and no Alt is left over from
    // the first, or this press would not give a new `down`.
    Folder::write(second, stream({{KEY_RIGHTALT, 1}, {KEY_RIGHTALT, 0}}));
    EXPECT_EQ(edges_of(watcher, 2), (std::vector<E>{down, up}));
}

}  // namespace
}  // namespace sorvel
