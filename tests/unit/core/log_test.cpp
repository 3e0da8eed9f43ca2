#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/temp_home.h"

using namespace sorvel;
namespace fs = std::filesystem;

namespace {
using HomeDir = test_support::TempHome;
}  // namespace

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
    EXPECT_FALSE(fs::exists(home.home() / "Library"));
}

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
    log_event("server said: ok\xff\xfe" "done \xC3");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "server said: ok\xEF\xBF\xBD\xEF\xBF\xBD" "done \xEF\xBF\xBD\n");
    EXPECT_TRUE(std::regex_match(home.log_text(), std::regex("\\[\\d+\\] server said: ok\xEF\xBF\xBD\xEF\xBF\xBD"
                                                         "done \xEF\xBF\xBD\n")));
}
