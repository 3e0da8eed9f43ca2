/*
 * Follows user feedback from submission to its four traces: a line in a local file, an HTTP
 * request, a log line and the updated Store. A loopback server captures requests, environment
 * overrides point the code at it, and a fixed clock makes the timestamps exact. The tests also
 * cover dismissal, an unreachable server and a poisoned store lock, which differ in how many of
 * these traces may appear.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "services_fixture.h"
#include "util/clock.h"
#include "build_config.h"
#include "services/feedback.h"

using namespace sorvel;
using namespace sorvel::test_support;
using nlohmann::json;

namespace {

// Fixes the clock for one scope. The destructor clears the override even when a failed ASSERT
// leaves the test early, so later tests do not inherit the time.
struct ClockAt {
    explicit ClockAt(std::uint64_t s) { set_clock_override(s); }
    ~ClockAt() { set_clock_override(std::nullopt); }
};

// Splits text that must end in a line feed. For "a\nb\n" the loop collects "a" and "b" and leaves
// start at 4, the size of the text. An unfinished last line is not returned but fails the check
// below.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start, text.size()) << "file does not end in a line feed";
    return out;
}

}  // namespace

TEST(Feedback, TagListIsQuotedAndEscaped) {
    EXPECT_EQ(quoted_list({}), "[]");
    EXPECT_EQ(quoted_list({"Speed", "Accuracy"}), R"(["Speed", "Accuracy"])");
    EXPECT_EQ(quoted_list({"a\"b", "c\\d", "e\nf\x01", "Скорость"}), R"(["a\"b", "c\\d", "e\nf\u{1}", "Скорость"])");
}

TEST(Feedback, SubmitRecordsSendsLogsAndRestsForAWeek) {
    ClockAt clock(1700000000);
    ServicesFixture fx;
    LoopbackServer server;
    ScopedEnv url("SORVEL_FEEDBACK_URL", server.url("/admin-api/api/feedback"));
    ScopedEnv key("SORVEL_APP_API_KEY", std::string("fb-key"));
    Store s;
    s.token = "tok";
    s.user = UserRec{"42", "ann@example.com", "Ann"};
    fx.set_store(s);

    ::umask(022);  // a usual umask would leave it readable by everyone
    ASSERT_TRUE(submit_feedback(fx.settings, 4, {"Speed", "Accuracy"}, "  great  ").ok());
    // The second call, with no tags and no comment, shows that a record is appended and the first
    // one is not overwritten.
    ASSERT_TRUE(submit_feedback(fx.settings, 2, {}, "").ok());
    // Masking with 0777 leaves the permission bits alone; only the owner may read or write the
    // file, as it holds the email address and comment.
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(fx.feedback_file()).permissions()) & 0777u, 0600u);

    auto lines = lines_of(file_text(fx.feedback_file()));
    ASSERT_EQ(lines.size(), 2u);
    // The comment was submitted as "  great  ", so the record shows that it is trimmed before
    // being stored.
    EXPECT_EQ(json::parse(lines[0]), (json{{"rating", 4},
                                           {"tags", {"Speed", "Accuracy"}},
                                           {"comment", "great"},
                                           {"email", "ann@example.com"},
                                           {"user_id", "42"},
                                           {"app", "sorvel-desktop"},
                                           {"version", build::version},
                                           {"at", 1700000000}}));
    // The tags, trimmed comment and user data used here contain no spaces. This lets a single
    // search detect padding after colons or commas, provided the build version has none either.
    EXPECT_EQ(lines[0].find(' '), std::string::npos) << "compact form";

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/admin-api/api/feedback");
    // The request body must equal the stored line byte for byte, so both come out in the same
    // serialised form.
    EXPECT_EQ(seen[0].body, lines[0]);
    EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
    EXPECT_EQ(seen[0].headers["X-App-Key"], "fb-key");

    Store after = fx.store();
    EXPECT_EQ(after.feedback_last_at, 1700000000u);
    EXPECT_TRUE(after.feedback_submitted);
    EXPECT_NE(file_text(fx.store_file()).find("\"feedback_submitted\": true"), std::string::npos);

    std::string log = file_text(fx.log_file());
    EXPECT_NE(log.find("] feedback rating=4 tags=[\"Speed\", \"Accuracy\"]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] feedback rating=2 tags=[]\n"), std::string::npos) << log;
    // The rating and tags may be logged, but the user's comment may not.
    EXPECT_EQ(log.find("great"), std::string::npos);
}

TEST(Feedback, SignedOutBlankCommentAndServerDownStillRecord) {
    ClockAt clock(1234);
    ServicesFixture fx;
    // Nothing listens on this port, so the request fails. Submission must still succeed, because
    // the local record and the Store update do not depend on delivery.
    ScopedEnv url("SORVEL_FEEDBACK_URL", "http://127.0.0.1:" + std::to_string(closed_port()) + "/fb");

    ASSERT_TRUE(submit_feedback(fx.settings, 5, {"Speed"}, "   ").ok());

    auto lines = lines_of(file_text(fx.feedback_file()));
    ASSERT_EQ(lines.size(), 1u);
    json record = json::parse(lines[0]);
    EXPECT_TRUE(record["email"].is_null());
    EXPECT_TRUE(record["user_id"].is_null());
    EXPECT_EQ(record["comment"], "");
    EXPECT_EQ(fx.store().feedback_last_at, 1234u);
    EXPECT_TRUE(fx.store().feedback_submitted);
}

TEST(Feedback, DismissOnlyMovesTheClock) {
    ClockAt clock(5000);
    ServicesFixture fx;
    LoopbackServer server;
    ScopedEnv url("SORVEL_FEEDBACK_URL", server.url("/fb"));
    // Dismissing stores the current time, which postpones the next prompt, but does not count as a
    // submission. Hence the flag stays false and there is neither a record nor a request, though
    // the Store is saved.
    ASSERT_TRUE(feedback_dismiss(fx.settings).ok());
    EXPECT_EQ(fx.store().feedback_last_at, 5000u);
    EXPECT_FALSE(fx.store().feedback_submitted);
    EXPECT_FALSE(std::filesystem::exists(fx.feedback_file()));
    EXPECT_TRUE(server.seen().empty());
    EXPECT_TRUE(std::filesystem::exists(fx.store_file()));
}

TEST(Feedback, PoisonedStoreLockWritesAndSendsNothing) {
    ServicesFixture fx;
    LoopbackServer server;
    ScopedEnv url("SORVEL_FEEDBACK_URL", server.url("/fb"));
    // The lock failure has to stop submission before the file is written or the request sent;
    // otherwise feedback would go out while the Store knew nothing about it.
    fx.settings.store().poison();
    auto submitted = submit_feedback(fx.settings, 3, {}, "x");
    ASSERT_FALSE(submitted.ok());
    EXPECT_EQ(submitted.error(), "store lock poisoned");
    auto dismissed = feedback_dismiss(fx.settings);
    ASSERT_FALSE(dismissed.ok());
    EXPECT_EQ(dismissed.error(), "store lock poisoned");
    EXPECT_FALSE(std::filesystem::exists(fx.feedback_file()));
    EXPECT_TRUE(server.seen().empty());
}
