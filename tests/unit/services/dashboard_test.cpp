/*
 * Checks the dashboard payload and the setters behind it, from the in-memory Store to the saved
 * file, the log and the emitted events. Pure functions are tested on hand-built Store values,
 * while the setters run on a fixture whose settings own the Store and its file. Payload checks
 * depend on the clock through the feedback flag, so the boundary test overrides the clock and
 * restores it at the end.
 */
#include <gtest/gtest.h>

#include "services_fixture.h"
#include "util/clock.h"
#include "build_config.h"
#include "services/dashboard.h"

using namespace sorvel;
using namespace sorvel::test_support;
using nlohmann::json;

namespace {

// Builds distinct words such as w0, w1, w2. Stems that differ only in case, like "x" and "X", give
// lists that are duplicates of each other after case folding.
std::vector<std::string> numbered(const std::string& stem, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

}  // namespace

TEST(Dashboard, FreshInstallationPayload) {
    ServicesFixture fx;
    // Compares the dumped text, not the parsed value, so this also pins the compact form and the
    // key order. The expected keys must stay alphabetical, as nlohmann::json sorts object keys by
    // default.
    EXPECT_EQ(dashboard_snapshot(fx.settings).dump(),
              R"({"authed":false,"dictionary":[],"feedbackDue":false,"history":true,"liveWords":true,"onboardingComplete":false,"polish":true,)"
              R"("pttKey":"alt","uiLang":null,"usageTotal":0,"user":null,"version":")" + std::string(build::version) + R"("})");
}

TEST(Dashboard, PayloadReflectsTheStoreAndNeverTheToken) {
    // Every value that the payload takes from this Store differs from its default where the fresh
    // payload shows one, so a field that is not copied shows up. feedbackDue comes out true
    // because the user is signed in, usage is 12 and no feedback time is stored.
    Store s;
    s.token = "secret-token";
    s.user = UserRec{"1", "a@b.c", "Ann"};
    s.polish = false;
    s.ui_lang = "ru";
    s.usage_total = 12;
    s.dictionary = {"Sorvel", "Ёж"};
    s.onboarding_complete = true;
    s.ptt_key = "right_ctrl";
    s.live_words = false;
    json payload = dashboard_value(s);
    EXPECT_EQ(payload, json::parse(R"({"authed":true,"dictionary":["Sorvel","Ёж"],"feedbackDue":true,"history":true,"liveWords":false,
        "onboardingComplete":true,"polish":false,"pttKey":"right_ctrl","uiLang":"ru","usageTotal":12,
        "user":{"id":"1","email":"a@b.c","name":"Ann"},"version":")" + std::string(build::version) + R"("})"));
    EXPECT_EQ(payload.dump().find("secret-token"), std::string::npos);

    // Being signed in takes both a user and a token; either one alone must give authed false.
    Store user_only;
    user_only.user = UserRec{};
    EXPECT_EQ(dashboard_value(user_only)["authed"], false);
    Store token_only;
    token_only.token = "";
    EXPECT_EQ(dashboard_value(token_only)["authed"], false);
}

TEST(Dashboard, PoisonedStoreGivesDefaultsAndErrors) {
    ServicesFixture fx;
    Store s;
    s.usage_total = 9;
    s.onboarding_complete = true;
    fx.set_store(s);
    EXPECT_TRUE(fx.settings.onboarding_complete());
    fx.settings.store().poison();
    // The poisoned Store still holds usage 9 and finished onboarding, yet readers get the values
    // of a default Store. Reading therefore degrades quietly, while the setters below report the
    // error.
    EXPECT_EQ(dashboard_snapshot(fx.settings), dashboard_value(Store{}));
    EXPECT_FALSE(fx.settings.onboarding_complete());
    // All three setters run while the list is being built, before the first status is checked.
    for (Status status : {set_polish(fx.settings, false), set_live_words(fx.settings, false), set_ui_lang(fx.settings, "ru")}) {
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), "store lock poisoned");
    }
    auto words = dict_set(fx.settings, {"a"});
    ASSERT_FALSE(words.ok());
    EXPECT_EQ(words.error(), "store lock poisoned");
    // Proves that no failed setter saved anything, and also that set_store alone writes no file.
    EXPECT_FALSE(std::filesystem::exists(fx.store_file()));
}

TEST(Dashboard, FeedbackDueBoundaries) {
    const std::uint64_t now = 1700000000;
    struct Case {
        const char* name;
        bool token;
        std::uint64_t usage;
        std::optional<std::uint64_t> last_at;
        bool due;
    } cases[] = {
        {"4 dictations", true, 4, std::nullopt, false},
        {"5 dictations", true, 5, std::nullopt, true},
        {"signed out with 100", false, 100, std::nullopt, false},
        {"answered just now", true, 100, now, false},
        {"604799 s later", true, 0, now - 604799, false},
        {"604800 s later", true, 0, now - 604800, true},
        {"stored time in the future", true, 100, now + 604800, false},
        {"signed out a week later", false, 0, now - 604800, false},
    };
    // feedback_due is given the time, but dashboard_value has no time parameter, so the override
    // makes both use the same moment.
    set_clock_override(now);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store s;
        if (c.token) s.token = "t";
        s.usage_total = c.usage;
        s.feedback_last_at = c.last_at;
        EXPECT_EQ(feedback_due(s, now), c.due);
        EXPECT_EQ(dashboard_value(s)["feedbackDue"], c.due);
    }
    set_clock_override(std::nullopt);
}

// Words are trimmed, compared without case, limited to 60 characters and cut to 500 entries. The
// Cyrillic letter takes two bytes in UTF-8, so the 60-letter word has 120 bytes and is still kept.
// The explicit length 3 keeps the embedded NUL: "A\0B" folds to the first word and is dropped,
// whereas "A\0c" differs after the NUL and stays.
TEST(Dashboard, DictionaryCleaning) {
    const std::string sixty = repeat("a", 60);
    const std::string sixty_cyrillic = repeat("ж", 60);
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> kept;
    } cases[] = {
        {"trim, drop empty, first spelling wins", {" Foo ", "foo", "", "Bar", "FOO"}, {"Foo", "Bar"}},
        {"61 characters dropped, 60 kept", {sixty + "b", sixty}, {sixty}},
        {"length counts characters, not bytes", {sixty_cyrillic, sixty_cyrillic + "ж"}, {sixty_cyrillic}},
        {"Unicode case folding", {"Привет", "ПРИВЕТ", "\u00C9t\u00E9", "\u00C9T\u00C9"}, {"Привет", "\u00C9t\u00E9"}},
        {"white space only and unicode spaces", {" \t\n", "\u00A0word\u3000"}, {"word"}},
        {"600 distinct keep the first 500", numbered("w", 600), numbered("w", 500)},
        {"words differing after a NUL are distinct", {std::string("a\0b", 3), std::string("A\0c", 3),
                                                      std::string("A\0B", 3)},
         {std::string("a\0b", 3), std::string("A\0c", 3)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean_dictionary(c.words), c.kept);
    }

    // The list is already full and X0 to X49 repeat x0 to x49 in another case. The result must be
    // the original 500 words, with their spelling and order untouched.
    std::vector<std::string> full = numbered("x", 500);
    std::vector<std::string> with_duplicates = full;
    for (const auto& w : numbered("X", 50)) with_duplicates.push_back(w);
    EXPECT_EQ(clean_dictionary(with_duplicates), full);
}

TEST(Dashboard, DictSetStoresAndSavesTheCleanedList) {
    ServicesFixture fx;
    auto kept = dict_set(fx.settings, {" Foo ", "foo", "Bar"});
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(*kept, (std::vector<std::string>{"Foo", "Bar"}));
    EXPECT_EQ(fx.store().dictionary, *kept);
    // The expected text includes line breaks and indentation, so a change in how the store file is
    // formatted fails here too.
    EXPECT_NE(file_text(fx.store_file()).find("\"dictionary\": [\n    \"Foo\",\n    \"Bar\"\n  ]"), std::string::npos);
}

TEST(Dashboard, UiLanguageIsRuOnlyForExactlyRu) {
    // The match is exact and case-sensitive. Anything else, including a regional tag or an empty
    // string, is stored as "en" and not rejected.
    const std::pair<const char*, const char*> cases[] = {
        {"ru", "ru"}, {"RU", "en"}, {"ru-RU", "en"}, {"", "en"}, {"en", "en"}, {"de", "en"}};
    ServicesFixture fx;
    for (auto [given, stored] : cases) {
        SCOPED_TRACE(given);
        ASSERT_TRUE(set_ui_lang(fx.settings, given).ok());
        EXPECT_EQ(fx.store().ui_lang, stored);
        EXPECT_EQ(dashboard_snapshot(fx.settings)["uiLang"], stored);
    }
}

TEST(Dashboard, SetPolishLogsChangesTheSwitchAndSaves) {
    ServicesFixture fx;
    ASSERT_TRUE(set_polish(fx.settings, false).ok());
    EXPECT_FALSE(fx.settings.polish());
    EXPECT_EQ(fx.store().polish, false);
    EXPECT_NE(file_text(fx.store_file()).find("\"polish\": false"), std::string::npos);
    ASSERT_TRUE(set_polish(fx.settings, true).ok());
    EXPECT_TRUE(fx.settings.polish());
    std::string log = file_text(fx.log_file());
    // Matching from the closing bracket to the line feed ties the check to the whole message
    // without depending on what precedes it.
    EXPECT_NE(log.find("] set_polish false\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] set_polish true\n"), std::string::npos) << log;
}

TEST(Dashboard, TheLiveWordsSwitchIsKeptOnlyWhenOff) {
    ServicesFixture fx;
    EXPECT_TRUE(fx.store().live_words) << "on by default";
    ASSERT_TRUE(set_live_words(fx.settings, false).ok());
    EXPECT_FALSE(fx.store().live_words);
    EXPECT_NE(file_text(fx.store_file()).find("\"live_words\": false"), std::string::npos);
    ASSERT_TRUE(set_live_words(fx.settings, true).ok());
    // Searches for the bare key, so writing it with any value would fail. The default, on, is
    // represented by leaving the key out of the file.
    EXPECT_EQ(file_text(fx.store_file()).find("live_words"), std::string::npos);
}

TEST(Dashboard, RecordUsageCountsSavesAndAnnounces) {
    ServicesFixture fx;
    ASSERT_TRUE(record_usage(fx.app, fx.settings).ok());
    ASSERT_TRUE(record_usage(fx.app, fx.settings).ok());
    EXPECT_EQ(fx.store().usage_total, 2u);
    // Each call announces its own total, so the second event carries 2 and not a repeated 1.
    auto events = fx.app.payloads("usage-updated");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["usageTotal"], 2);
    EXPECT_NE(file_text(fx.store_file()).find("\"usage_total\": 2"), std::string::npos);
}
