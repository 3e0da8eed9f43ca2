// A process killed in the middle of saving never leaves a torn store.json.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "core/settings.h"

using namespace sorvel;
namespace fs = std::filesystem;

namespace {
// Runs in the forked child until it is killed. usage_total starts at 1, so a loaded 0 can't come
// from a finished save, and the dictionary length is i % 97, which lets the parent check one
// against the other.
[[noreturn]] void save_forever(const fs::path& path) {
    Settings settings;
    settings.open(path);
    for (std::uint64_t i = 1;; ++i) {
        {
            auto g = settings.store().lock();
            (*g)->usage_total = i;
            // Snapshots of different lengths, so a torn write could not pass as whole.
            (*g)->dictionary.assign(i % 97, "слово-" + std::to_string(i));
        }
        settings.save();
    }
}
}  // namespace

TEST(StoreCrash, KilledSaverAlwaysLeavesACompleteSnapshot) {
    fs::path dir = fs::temp_directory_path() / ("sorvel-crash-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path path = dir / "store.json";
    std::mt19937 rng(12345);
    std::uint64_t last_seen = 0;
    for (int round = 0; round < 40; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) save_forever(path);
        // Waits 2 to 22 ms, so that the kills land at varying points of the save loop; the fixed
        // seed repeats the same delays on each run.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));

        if (!fs::exists(path)) continue;  // killed before the first rename
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        Store loaded = parse_store(text.str());
        ASSERT_NE(loaded.usage_total, 0u) << "round " << round << ": torn or empty file\n" << text.str();
        // Parsing alone might not reveal a damaged tail, so the loaded store is written out again
        // and must match the file byte for byte.
        ASSERT_EQ(store_to_text(loaded), text.str()) << "round " << round;
        ASSERT_EQ(loaded.dictionary.size(), loaded.usage_total % 97);
        last_seen = loaded.usage_total;
    }
    EXPECT_GT(last_seen, 0u);

    // The kills leave whole temporary copies behind; the next start removes
    // them and nothing else.
    std::ofstream(dir / "notes.txt") << "kept";
    // These two resemble temporary copies but must survive: "bak" is too short, and "AbC12!" has a
    // character that is neither letter nor digit. "AbC123" below, six letters and digits, is the
    // form that gets removed.
    std::ofstream(dir / ".store.json.bak") << "kept";
    std::ofstream(dir / ".store.json.AbC12!") << "kept";
    std::ofstream(dir / ".store.json.AbC123") << "{\"token\": \"t\"}";
    remove_stale_temporaries(path);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".store.json.AbC12!", ".store.json.bak", "notes.txt", "store.json"}));
    fs::remove_all(dir);
}
