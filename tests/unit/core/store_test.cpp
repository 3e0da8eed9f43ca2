/*
 * Checks both directions of the store's JSON form and then saving it to real files. Text goes in
 * through parse_store and out through store_to_text, and whole Store values are compared so that a
 * stray member shows up. The saving tests go through Settings: open names the file, the store is
 * changed under its lock, save writes it, and the file is read back. A save before open has no
 * path and writes nothing. Each saving test works in its own directory and removes it at the end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "support/file_text.h"

using namespace sorvel;
namespace fs = std::filesystem;

namespace {
// The name keeps tests of one process apart and the process id keeps test processes running side
// by side apart.
fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("sorvel-store-" + name + "-" + std::to_string(::getpid()));
    // Process ids come round again, so a run that stopped before its own clean-up may have left
    // files under this very name.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}
}  // namespace

// Many of these texts also hold a valid "onboarding_complete": true. It differs from the default
// false, so a parser that kept the good members of a bad text would fail the comparison.
TEST(StoreLoading, InvalidTextsGiveTheDefaultStore) {
    const char* cases[] = {
        "",
        "[]",
        "null",
        R"({"usage_total": -1, "onboarding_complete": true})",
        R"({"usage_total": 1.5, "onboarding_complete": true})",
        R"({"usage_total": 18446744073709551616, "onboarding_complete": true})",
        R"({"usage_total": "3", "onboarding_complete": true})",
        R"({"usage_total": null, "onboarding_complete": true})",
        R"({"dictionary": null, "onboarding_complete": true})",
        R"({"dictionary": ["a", 1], "onboarding_complete": true})",
        R"({"onboarding_complete": null})",
        R"({"onboarding_complete": true, "onboarding_complete": true})",
        R"({"token": 5, "onboarding_complete": true})",
        R"({"user": "x", "onboarding_complete": true})",
        R"({"polish": "yes", "onboarding_complete": true})",
        R"({"feedback_last_at": -5, "onboarding_complete": true})",
        R"({"onboarding_complete": true} x)",
        R"({"onboarding_complete": true}{})",
        "{\"ui_lang\": \"\xff\", \"onboarding_complete\": true}",
        "{\"onboarding_complete\": true, \"x\": \"\xc3\"}",
    };
    for (const char* text : cases) EXPECT_EQ(parse_store(text), Store{}) << text;
    // The brackets balance, so the text is refused for its depth alone. A parser that recursed
    // once per bracket could run out of stack here.
    const std::string deep = R"({"onboarding_complete": true, "x": )" + std::string(200000, '[') +
                             std::string(200000, ']') + "}";
    EXPECT_EQ(parse_store(deep), Store{});
}

TEST(StoreLoading, ValidTextsLoadTheirMembers) {
    Store s = parse_store(R"(  {"token":"t","user":{"id":"1","email":"a@b.c","name":7},"polish":null,
        "ui_lang":"ru","usage_total":18446744073709551615,"dictionary":["Sorvel","ёж"],
        "onboarding_complete":true,"feedback_last_at":12,"feedback_submitted":true,
        "future":{"anything":[1,2]}}  )");
    // An assertion, because the next lines dereference both optionals.
    ASSERT_TRUE(s.token && s.user);
    EXPECT_EQ(*s.token, "t");
    EXPECT_EQ(s.user->email, "a@b.c");
    EXPECT_EQ(s.user->name, "");  // a non-string member reads as empty text
    // A null polish stays unset, which is a different state from the explicit false checked
    // further down.
    EXPECT_FALSE(s.polish.has_value());
    // 18446744073709551615 is the largest value that fits. The number one higher is among the
    // invalid texts above and costs the whole store.
    EXPECT_EQ(s.usage_total, UINT64_MAX);
    EXPECT_EQ(s.dictionary, (std::vector<std::string>{"Sorvel", "ёж"}));
    EXPECT_TRUE(s.onboarding_complete);
    EXPECT_EQ(s.feedback_last_at, 12u);
    EXPECT_TRUE(s.feedback_submitted);

    EXPECT_EQ(parse_store(R"({"polish": false})").polish, false);
    // A user without an id still loads, with empty text for it, and the unknown member "email2" is
    // ignored whatever its type.
    EXPECT_EQ(parse_store(R"({"user": {"email": "x", "email2": 1}})").user->id, "");
}

TEST(StoreLoading, ThePushToTalkKeyIsKeptOnceChosenAndAWrongOneLosesNothingElse) {
    Store chosen;
    chosen.usage_total = 3;
    chosen.ptt_key = "right_ctrl";
    const std::string text = store_to_text(chosen);
    EXPECT_NE(text.find("\"ptt_key\": \"right_ctrl\""), std::string::npos) << text;
    EXPECT_EQ(parse_store(text), chosen);
    // An unset key is left out altogether, while an unset token or user is written as null.
    EXPECT_EQ(store_to_text(Store{}).find("ptt_key"), std::string::npos) << "not written before it is chosen";

    // A number here costs this one member, unlike a number for "token", which resets the whole
    // store.
    Store wrong = parse_store(R"({"usage_total": 5, "ptt_key": 7})");
    EXPECT_EQ(wrong.usage_total, 5u);
    EXPECT_FALSE(wrong.ptt_key.has_value());
}

TEST(StoreLoading, TheChosenMicrophoneIsKeptOnceChosenAndAWrongOneMeansTheDefault) {
    Store chosen;
    chosen.audio_device = "alsa_input.usb-mic";
    const std::string text = store_to_text(chosen);
    EXPECT_NE(text.find("\"audio_device\": \"alsa_input.usb-mic\""), std::string::npos) << text;
    EXPECT_EQ(parse_store(text), chosen);
    EXPECT_EQ(store_to_text(Store{}).find("audio_device"), std::string::npos) << "not written before it is chosen";
    // An empty device name is treated like a wrong type: the member stays unset and the rest of
    // the store loads.
    for (const char* wrong : {R"({"usage_total": 5, "audio_device": 7})", R"({"usage_total": 5, "audio_device": ""})"}) {
        Store read = parse_store(wrong);
        EXPECT_EQ(read.usage_total, 5u) << wrong;
        EXPECT_FALSE(read.audio_device.has_value()) << wrong;
    }
}

// Fixes the member order, the two-space indent, the empty array on one line and the absence of a
// final line feed.
TEST(StoreSaving, SignedOutTextIsExact) {
    EXPECT_EQ(store_to_text(Store{}),
              "{\n"
              "  \"token\": null,\n"
              "  \"user\": null,\n"
              "  \"polish\": null,\n"
              "  \"ui_lang\": null,\n"
              "  \"usage_total\": 0,\n"
              "  \"dictionary\": [],\n"
              "  \"onboarding_complete\": false,\n"
              "  \"feedback_last_at\": null,\n"
              "  \"feedback_submitted\": false\n"
              "}");
}

TEST(StoreSaving, SignedInTextWithOneWordIsExactAndRoundTrips) {
    Store s;
    // The quote inside the token makes the writer escape it and the parser undo that.
    s.token = "tok\"en";
    s.user = UserRec{"42", "anna@example.com", "Анна"};
    s.polish = true;
    s.ui_lang = "ru";
    s.usage_total = 7;
    s.dictionary = {"Sorvel"};
    s.onboarding_complete = true;
    s.feedback_last_at = 1700000000;
    std::string text = store_to_text(s);
    EXPECT_EQ(text,
              "{\n"
              "  \"token\": \"tok\\\"en\",\n"
              "  \"user\": {\n"
              "    \"id\": \"42\",\n"
              "    \"email\": \"anna@example.com\",\n"
              "    \"name\": \"Анна\"\n"
              "  },\n"
              "  \"polish\": true,\n"
              "  \"ui_lang\": \"ru\",\n"
              "  \"usage_total\": 7,\n"
              "  \"dictionary\": [\n"
              "    \"Sorvel\"\n"
              "  ],\n"
              "  \"onboarding_complete\": true,\n"
              "  \"feedback_last_at\": 1700000000,\n"
              "  \"feedback_submitted\": false\n"
              "}");
    EXPECT_EQ(parse_store(text), s);
}

TEST(StoreSaving, SaveReplacesWiderModeWith0600) {
    fs::path dir = fresh_dir("mode");
    fs::path path = dir / "sub" / "store.json";
    fs::create_directories(path.parent_path());
    { std::ofstream(path) << "old"; }
    // The mode the stream gives a new file depends on the umask, so it is set outright to one
    // wider than 0600.
    chmod(path.c_str(), 0644);

    Settings settings;
    settings.open(path);
    (*settings.store().lock())->usage_total = 3;
    settings.save();

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(load_store(path).usage_total, 3u);
    // One entry means that saving left no working file beside the store.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator{}), 1);
    fs::remove_all(dir);
}

TEST(StoreSaving, WithoutPathOrWithPoisonedLockNothingIsWritten) {
    fs::path dir = fresh_dir("nopath");
    Settings settings;
    settings.save();  // no path: nothing happens
    settings.open(dir / "store.json");
    // The path is set by now, so the poisoned lock is the one reason left for save to write
    // nothing.
    settings.store().poison();
    settings.save();
    EXPECT_FALSE(fs::exists(dir / "store.json"));
    fs::remove_all(dir);
}

TEST(StoreSaving, ConcurrentSavesLeaveOneCompleteSnapshotAndTheLastWins) {
    fs::path dir = fresh_dir("concurrent");
    Settings settings;
    settings.open(dir / "store.json");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&settings, t] {
            for (int i = 0; i < 40; ++i) {
                {
                    // Both members change under one lock, so a snapshot never pairs one thread's
                    // count with another's words. The inner brace releases the lock before save
                    // needs the store.
                    auto g = settings.store().lock();
                    (*g)->usage_total += 1;
                    (*g)->dictionary.assign(static_cast<std::size_t>(t + 1), "word" + std::to_string(t));
                }
                settings.save();
            }
        });
    for (auto& t : threads) t.join();
    Store on_disk = load_store(dir / "store.json");
    // 8 threads times 40 rounds make 320. An older snapshot written after the newest would leave a
    // smaller number on disk.
    EXPECT_EQ(on_disk.usage_total, 320u);
    EXPECT_EQ(on_disk, **settings.store().lock());
    // Snapshots hold between one and eight words, so a short one written over a long one without
    // truncation would leave a tail that this comparison of the text finds.
    EXPECT_EQ(test_support::file_text(dir / "store.json"), store_to_text(on_disk));
    fs::remove_all(dir);
}
