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

using E = PttKeyEdge;


std::string stream(const std::vector<std::pair<std::uint16_t, std::int32_t>>& keys) {
    std::string out;
    for (auto [code, value] : keys) out += test_support::recorded_key_event(code, value);
    return out;
}

/// Decodes `bytes` in reads of `chunk` bytes (reads may end inside an event)
/// and feeds them to `tracker` as device `device`.
std::vector<E> replay(PttKeyTracker& tracker, const std::string& bytes, int device = 0, std::size_t chunk = 7) {
    std::string pending;
    std::vector<E> edges;
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        for (const InputEvent& ev : decode_input_events(pending, bytes.data() + at, std::min(chunk, bytes.size() - at)))
            for (E e : tracker.feed(device, ev)) edges.push_back(e);
    EXPECT_TRUE(pending.empty());
    return edges;
}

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
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0].type, EV_SYN);
    EXPECT_EQ(rest[1].value, 0);
}

TEST(PttKeyTracker, RecordedStreamsBecomeEdges) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::int32_t>> keys;
        std::vector<E> edges;
    } cases[] = {
        {"left Alt held", {{KEY_LEFTALT, 1}, {KEY_LEFTALT, 2}, {KEY_LEFTALT, 2}, {KEY_LEFTALT, 0}}, {E::alt_down, E::alt_up}},
        {"right Alt held", {{KEY_RIGHTALT, 1}, {KEY_RIGHTALT, 0}}, {E::alt_down, E::alt_up}},
        {"Alt+Space with auto-repeat",
         {{KEY_LEFTALT, 1}, {KEY_SPACE, 1}, {KEY_SPACE, 2}, {KEY_SPACE, 2}, {KEY_SPACE, 2}, {KEY_SPACE, 0}, {KEY_LEFTALT, 0}},
         {E::alt_down, E::shortcut_pressed, E::shortcut_released, E::alt_up}},
        {"Control+Alt+Space",
         {{KEY_LEFTCTRL, 1}, {KEY_RIGHTALT, 1}, {KEY_SPACE, 1}, {KEY_SPACE, 0}, {KEY_RIGHTALT, 0}, {KEY_LEFTCTRL, 0}},
         {E::alt_down, E::shortcut_pressed, E::shortcut_released, E::alt_up}},
        {"one Alt released while the other is held",
         {{KEY_LEFTALT, 1}, {KEY_RIGHTALT, 1}, {KEY_LEFTALT, 0}, {KEY_A, 1}, {KEY_A, 0}, {KEY_RIGHTALT, 0}},
         {E::alt_down, E::alt_up}},
        {"Alt released before Space ends the shortcut",
         {{KEY_LEFTALT, 1}, {KEY_SPACE, 1}, {KEY_LEFTALT, 0}, {KEY_SPACE, 2}, {KEY_SPACE, 0}},
         {E::alt_down, E::shortcut_pressed, E::shortcut_released, E::alt_up}},
        {"Space before Alt is no shortcut", {{KEY_SPACE, 1}, {KEY_LEFTALT, 1}, {KEY_SPACE, 0}, {KEY_LEFTALT, 0}},
         {E::alt_down, E::alt_up}},
        {"other keys change nothing", {{KEY_A, 1}, {KEY_LEFTCTRL, 1}, {KEY_A, 0}, {KEY_LEFTCTRL, 0}}, {}},
    };
    for (const Case& c : cases) {
        PttKeyTracker tracker;
        EXPECT_EQ(replay(tracker, stream(c.keys)), c.edges) << c.name;
        EXPECT_FALSE(tracker.alt_down()) << c.name;
    }
}

TEST(PttKeyTracker, KeyboardsCountTogetherAndAVanishedOneReleasesItsKeys) {
    PttKeyTracker tracker;
    EXPECT_EQ(replay(tracker, stream({{KEY_LEFTALT, 1}}), 1), std::vector<E>{E::alt_down});
    EXPECT_EQ(replay(tracker, stream({{KEY_RIGHTALT, 1}}), 2), std::vector<E>{});
    EXPECT_EQ(tracker.remove_device(1), std::vector<E>{}) << "Alt is still held on the other keyboard";
    EXPECT_EQ(replay(tracker, stream({{KEY_SPACE, 1}}), 2), std::vector<E>{E::shortcut_pressed});
    EXPECT_EQ(tracker.remove_device(2), (std::vector<E>{E::shortcut_released, E::alt_up}));
    // After events were dropped, the keys read afresh decide.
    EXPECT_EQ(tracker.resync_device(3, {KEY_LEFTALT}), std::vector<E>{E::alt_down});
    EXPECT_EQ(tracker.resync_device(3, {}), std::vector<E>{E::alt_up});
}

class Folder {
public:
    Folder() : m_dir(std::filesystem::temp_directory_path() / ("sorvel-evdev-" + std::to_string(getpid()))) {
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
        const auto staging = m_dir / name;
        mkfifo(staging.c_str(), 0600);
        int fd = open(staging.c_str(), O_RDWR | O_NONBLOCK);
        m_writers.push_back(fd);
        write(fd, bytes);
        std::filesystem::rename(staging, m_dir / "devices" / name);
        return fd;
    }
    static void write(int fd, const std::string& bytes) {
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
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
    std::vector<E> edges;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (edges.size() < count && std::chrono::steady_clock::now() < deadline)
        for (E e : watcher.wait(50)) edges.push_back(e);
    return edges;
}

TEST(EvdevWatcher, WatchesKeyboardsPluggedInLaterAndDropsVanishedOnes) {
    Folder folder;
    std::filesystem::create_directories(folder.devices() + "/by-id");  // not an event node
    EvdevWatcher watcher(folder.devices(), test_support::open_fifo_keyboard);
    EXPECT_EQ(watcher.start(), 0u);
    EXPECT_FALSE(readable_keyboard_exists(folder.devices(), test_support::open_fifo_keyboard));

    const int first = folder.plug("event3", stream({{KEY_LEFTALT, 1}}));
    EXPECT_EQ(edges_of(watcher, 1), std::vector<E>{E::alt_down});
    EXPECT_EQ(watcher.device_count(), 1u);
    EXPECT_TRUE(readable_keyboard_exists(folder.devices(), test_support::open_fifo_keyboard));

    const int second = folder.plug("event7", stream({{KEY_SPACE, 1}, {KEY_SPACE, 2}, {KEY_SPACE, 2}}));
    EXPECT_EQ(edges_of(watcher, 1), std::vector<E>{E::shortcut_pressed});
    Folder::write(second, stream({{KEY_SPACE, 0}}));
    EXPECT_EQ(edges_of(watcher, 1), std::vector<E>{E::shortcut_released});

    // The keyboard holding Alt is unplugged mid-hold: the hold ends.
    folder.unplug("event3", first);
    EXPECT_EQ(edges_of(watcher, 1), std::vector<E>{E::alt_up});
    EXPECT_EQ(watcher.device_count(), 1u);
    Folder::write(second, stream({{KEY_RIGHTALT, 1}, {KEY_RIGHTALT, 0}}));
    EXPECT_EQ(edges_of(watcher, 2), (std::vector<E>{E::alt_down, E::alt_up}));
}

}  // namespace
}  // namespace sorvel
