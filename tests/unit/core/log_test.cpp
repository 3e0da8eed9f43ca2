/*
 * Checks log_event and log_event_private by what reaches the log file and standard error. Each
 * test takes a temporary home, so its log starts out fresh and can be read back whole, and
 * standard error is captured where the echo matters. Covered are the form of an entry, concurrent
 * writers, ill-formed bytes, the folder and its permissions, and rotation.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include <sys/stat.h>

using namespace sorvel;
namespace fs = std::filesystem;

namespace {
using HomeDir = test_support::TempHome;
}  // namespace

// The file gets "[seconds] " in front of each entry, not each line, so the entry with a line break
// inside has one prefix. Standard error gets the text without it.
TEST(Log, WritesBracketedSecondsAndEchoesToStandardError) {
    HomeDir home;
    ::testing::internal::CaptureStderr();
    log_event("Sorvel starting");
    log_event("two\nlines");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Sorvel starting\ntwo\nlines\n");
    std::string text = home.log_text();
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[\d+\] Sorvel starting\n\[\d+\] two\nlines\n)"))) << text;
}

TEST(Log, HomeUnsetWritesStandardErrorOnly) {
    HomeDir home;
    unsetenv("HOME");
    ::testing::internal::CaptureStderr();
    log_event("only here");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "only here\n");
    EXPECT_FALSE(fs::exists(home.home() / ".local"));
}

// The file is removed between calls, so the logger must not go on writing through a handle to the
// old one. "first" is gone with it, which leaves 4 × 50 = 200 lines.
TEST(Log, RecreatesDeletedFileAndKeepsConcurrentLinesWhole) {
    HomeDir home;
    log_event("first");
    fs::remove(home.log_file());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 50; ++i) log_event("thread " + std::to_string(t) + " message " + std::to_string(i));
        });
    for (auto& t : threads) t.join();
    std::istringstream lines(home.log_text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d+\] thread \d message \d+)"))) << line;
        ++count;
    }
    EXPECT_EQ(count, 200);
}

TEST(Log, IllFormedBytesFromOutsideNeverReachTheFileRaw) {
    HomeDir home;
    ::testing::internal::CaptureStderr();
    // The bytes ff and fe never occur in valid UTF-8, and c3 lacks its second byte; each becomes
    // U+FFFD, encoded as ef bf bd. The literal is split before "done" because the hex escape would
    // otherwise take in the d.
    log_event("server said: ok\xff\xfe" "done \xC3");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "server said: ok\xEF\xBF\xBD\xEF\xBF\xBD" "done \xEF\xBF\xBD\n");
    EXPECT_TRUE(std::regex_match(home.log_text(), std::regex("\\[\\d+\\] server said: ok\xEF\xBF\xBD\xEF\xBF\xBD"
                                                         "done \xEF\xBF\xBD\n")));
}

namespace {
unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }
}  // namespace

TEST(Log, LivesInThePrivateStateFolderAndNothingMakesLibrary) {
    struct Case {
        const char* name;
        std::optional<std::string> state_home;  ///< relative to the test's home; nothing: unset
        const char* folder;                     ///< where the log lands, relative to the home
    } cases[] = {
        {"XDG_STATE_HOME unset", std::nullopt, ".local/state/sorvel"},
        {"XDG_STATE_HOME set", "state", "state/sorvel"},
        {"a relative XDG_STATE_HOME is ignored", "", ".local/state/sorvel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeDir home;
        std::optional<std::string> value;
        // An empty state_home stands for a relative path, which must be ignored; another value is
        // made absolute under the test's home.
        if (c.state_home) value = c.state_home->empty() ? std::string("relative/state") : (home.home() / *c.state_home).string();
        test_support::ScopedEnv state("XDG_STATE_HOME", value);
        ::umask(022);  // a usual umask would leave both readable by everyone
        log_event("where am I");
        const fs::path folder = home.home() / c.folder;
        ASSERT_TRUE(fs::exists(folder / "sorvel.log"));
        EXPECT_EQ(mode_of(folder), 0700u);
        EXPECT_EQ(mode_of(folder / "sorvel.log"), 0600u);
        EXPECT_FALSE(fs::exists(home.home() / "Library"));
        EXPECT_EQ(state_dir(), folder);
    }
}

// One call narrows the folder from 0755 to 0700 and the file from 0644 to 0600, while the old line
// stays.
TEST(Log, AnOlderWiderLogAndFolderAreMadePrivate) {
    HomeDir home;
    fs::create_directories(home.log_dir());
    { std::ofstream(home.log_file()) << "[1] from before\n"; }
    fs::permissions(home.log_dir(), fs::perms(0755));
    fs::permissions(home.log_file(), fs::perms(0644));
    log_event("now");
    EXPECT_EQ(mode_of(home.log_dir()), 0700u);
    EXPECT_EQ(mode_of(home.log_file()), 0600u);
    EXPECT_EQ(home.log_lines(), (std::vector<std::string>{"from before", "now"}));
}

TEST(Log, IsRotatedAtItsBoundKeepingTwoOlderFiles) {
    HomeDir home;
    const std::string filler(1000, 'x');
    // An entry is 1014 bytes: 1000 of filler, 13 for a ten-digit time with its brackets and space,
    // and 1 for the line break. Four files' worth is written, one more than the three kept, so the
    // oldest has to be dropped.
    const std::size_t per_file = k_log_rotate_bytes / (filler.size() + 14);  // "[seconds] " and the line break
    for (std::size_t i = 0; i < 4 * per_file; ++i) log_event(filler);
    log_event("the last line");
    const fs::path dir = home.log_dir();
    for (const char* name : {"sorvel.log", "sorvel.log.1", "sorvel.log.2"}) {
        ASSERT_TRUE(fs::exists(dir / name)) << name;
        EXPECT_LE(fs::file_size(dir / name), k_log_rotate_bytes) << name;
        EXPECT_EQ(mode_of(dir / name), 0600u) << name;
    }
    EXPECT_FALSE(fs::exists(dir / "sorvel.log.3"));
    EXPECT_EQ(home.log_lines().back(), "the last line");
}

// The first text goes to the file; the second, which gives just a length, goes to standard error.
TEST(Log, TheUsersWordsGoToTheFileOnly) {
    HomeDir home;
    ::testing::internal::CaptureStderr();
    log_event_private("result: \"my secret words\"", "result: 15 chars");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "result: 15 chars\n");
    EXPECT_EQ(home.log_lines(), std::vector<std::string>{"result: \"my secret words\""});
}
