/*
 * Drives a History against real files in a temporary directory: entries are added, read back
 * newest first, updated and cleared. The history keeps its files beside the store file that
 * Settings opened, so Kept opens the settings before a test adds anything. Failed recognitions
 * pass a recording along, and the tests check the entry list and the recordings folder together,
 * because the two have to agree.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/settings.h"
#include "dictation/history.h"
#include "support/temp_home.h"

using namespace sorvel;
namespace fs = std::filesystem;

namespace {

struct Kept {
    // Declared first because wav is built from it and the constructor opens the store inside it.
    // It is also destroyed last, after the history and the settings.
    test_support::TempDir dir{"sorvel-history"};
    Settings settings;
    History history{settings};
    fs::path wav = dir.path() / "take.wav";
    Kept() {
        settings.open(dir.path() / "store.json");
        std::ofstream(wav) << "RIFF....WAVE";
    }
    fs::path file() const { return dir.path() / "history.json"; }
    std::size_t recordings_on_disk() const {
        std::error_code ec;
        std::size_t n = 0;
        // A folder that does not exist sets the error code instead of throwing, and the count
        // stays 0.
        for (auto it = fs::directory_iterator(dir.path() / "history-recordings", ec); !ec && it != fs::directory_iterator();
             ++it)
            ++n;
        return n;
    }
};

HistoryEntry said(const std::string& text, HistoryStatus status = HistoryStatus::typed) {
    HistoryEntry e;
    e.time = 1700000000;
    e.app = "Editor";
    e.raw = text;
    e.text = text;
    e.status = status;
    return e;
}

unsigned mode_of(const fs::path& path) {
    // Zeroed, so a file that cannot be examined gives mode 0 and fails the comparison with 0600.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

TEST(History, KeepsTheLastFiftyNewestFirstAndTheLastFiveRecordings) {
    Kept kept;
    for (int i = 1; i <= 60; ++i) {
        // Even takes fail and bring a recording, 30 of them in all. Entries 11 to 60 survive, and
        // the five newest failures among them are 52, 54, 56, 58 and 60.
        const bool failed = i % 2 == 0;
        auto id = kept.history.add(said("take " + std::to_string(i), failed ? HistoryStatus::recognition_failed
                                                                             : HistoryStatus::typed),
                                   failed ? &kept.wav : nullptr);
        ASSERT_TRUE(id.ok()) << id.error();
        EXPECT_EQ(*id, static_cast<std::uint64_t>(i));
    }
    auto all = kept.history.entries();
    ASSERT_EQ(all.size(), k_history_entries);
    EXPECT_EQ(all.front().text, "take 60");
    EXPECT_EQ(all.back().text, "take 11");
    // nth counts from 1 at the newest entry. 0 and 51 lie outside the fifty kept and give nothing.
    EXPECT_EQ(kept.history.nth(1)->id, 60u);
    EXPECT_EQ(kept.history.nth(50)->id, 11u);
    EXPECT_FALSE(kept.history.nth(51).has_value());
    EXPECT_FALSE(kept.history.nth(0).has_value());
    // The five newest failures keep their recordings; older ones lost theirs, on disk too.
    std::size_t with = 0;
    for (const auto& e : all) {
        if (e.recording.empty()) continue;
        ++with;
        // Recordings are limited separately from entries: entry 50 is still listed but has lost
        // its recording.
        EXPECT_GE(e.id, 52u) << e.id;
        EXPECT_TRUE(kept.history.recording_of(e).has_value());
    }
    EXPECT_EQ(with, k_history_recordings);
    EXPECT_EQ(kept.recordings_on_disk(), k_history_recordings);
}

TEST(History, ThePrivateFileIsWrittenWholeAndABrokenOneStartsAfresh) {
    Kept kept;
    ASSERT_TRUE(kept.history.add(said("Hello, Привет 😀\n«ça va?»")).ok());
    EXPECT_EQ(mode_of(kept.file()), 0600u);
    // The trailing dot matches working files named after the history file, not history.json
    // itself.
    for (const auto& entry : fs::directory_iterator(kept.dir.path()))
        EXPECT_EQ(entry.path().filename().string().find("history.json."), std::string::npos) << entry.path();
    EXPECT_EQ(kept.history.nth(1)->text, "Hello, Привет 😀\n«ça va?»");
    auto entry = *kept.history.nth(1);
    EXPECT_EQ(parse_history(history_to_text({entry})), std::vector<HistoryEntry>{entry});

    // A recording name that is not one of its own is never followed.
    std::ofstream(kept.file()) << R"({"entries": [{"id": 3, "time": 1, "status": "recognition_failed",
        "text": "", "recording": "../../secret.wav"}, {"id": 4, "time": 1, "status": "bogus"}, 7]})";
    // Of the three items, the first stays with its recording name emptied, while the unknown
    // status and the bare number are dropped without harming it.
    auto odd = kept.history.entries();
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].recording, "");
    EXPECT_FALSE(kept.history.recording_of(odd[0]).has_value());

    std::ofstream(kept.file()) << "{ not json";
    EXPECT_TRUE(kept.history.entries().empty());
    auto id = kept.history.add(said("again"));
    ASSERT_TRUE(id.ok());
    // Numbering restarts at 1, since nothing could be read from the broken file.
    EXPECT_EQ(*id, 1u);
}

TEST(History, TurnedOffItDeletesWhatItKeptAndKeepsNothing) {
    Kept kept;
    ASSERT_TRUE(kept.history.add(said("", HistoryStatus::recognition_failed), &kept.wav).ok());
    ASSERT_TRUE(fs::exists(kept.file()));
    ASSERT_EQ(kept.recordings_on_disk(), 1u);

    ASSERT_TRUE(kept.history.set_enabled(false).ok());
    EXPECT_FALSE(fs::exists(kept.file()));
    EXPECT_FALSE(fs::exists(kept.dir.path() / "history-recordings"));
    EXPECT_FALSE(kept.settings.snapshot().history);
    // Adding while turned off is a success with id 0, a number that no kept entry gets because ids
    // begin at 1.
    EXPECT_EQ(*kept.history.add(said("not kept")), 0u);
    EXPECT_TRUE(kept.history.entries().empty());
    EXPECT_FALSE(fs::exists(kept.file()));

    ASSERT_TRUE(kept.history.set_enabled(true).ok());
    EXPECT_EQ(*kept.history.add(said("kept")), 1u);
    ASSERT_TRUE(kept.history.clear().ok());
    EXPECT_TRUE(kept.history.entries().empty());
}

TEST(History, AnUpdateReplacesTheEntryAndDropsARecordingItNoLongerNeeds) {
    Kept kept;
    auto id = kept.history.add(said("", HistoryStatus::recognition_failed), &kept.wav);
    ASSERT_TRUE(id.ok());
    HistoryEntry e = *kept.history.nth(1);
    ASSERT_FALSE(e.recording.empty());
    e.text = e.raw = "recognised at last";
    e.status = HistoryStatus::typed;
    // Clearing the name in the entry is what tells update that the recording file can go.
    e.recording.clear();
    ASSERT_TRUE(kept.history.update(e).ok());
    EXPECT_EQ(kept.history.nth(1)->text, "recognised at last");
    EXPECT_EQ(kept.recordings_on_disk(), 0u);
    e.id = 99;
    // An id that is not in the history is an error and not a new entry.
    EXPECT_FALSE(kept.history.update(e).ok());
}
