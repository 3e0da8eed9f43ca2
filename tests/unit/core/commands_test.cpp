/*
 * Drives dispatch with small catalogues and a FakeApp: a command is looked up by name, its JSON
 * arguments are converted against the declared types, the routine runs, and the result goes to a
 * reply callback. Main commands reply before dispatch returns, so those tests read the captured
 * result right after the call, while Pool and Serial commands are waited for through a promise. An
 * unknown name, a bad argument or a throwing routine arrives as an error Result, not as an
 * exception.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

#include "core/commands.h"
#include "support/fake_app.h"

namespace sorvel {
void register_window_commands(Catalogue& catalogue);
}
using namespace sorvel;
using nlohmann::json;

namespace {
// runs is captured by reference and must outlive the catalogue; it shows whether a routine was
// entered. submit_feedback returns the arguments it was given, so a test can see what the
// conversion let through.
Catalogue sample_catalogue(int& runs) {
    Catalogue c;
    c.add("set_polish", {{"enabled", ArgType::Boolean}}, CommandKind::Main, [&runs](CommandContext&, const json& a) -> Result<json> {
        ++runs;
        return json(a.at("enabled").get<bool>());
    });
    c.add("submit_feedback",
          {{"rating", ArgType::U8}, {"tags", ArgType::TextArray}, {"comment", ArgType::Text}}, CommandKind::Main,
          [&runs](CommandContext&, const json& a) -> Result<json> {
              ++runs;
              return a;
          });
    c.add("explode", {}, CommandKind::Main, [](CommandContext&, const json&) -> Result<json> { throw std::runtime_error("bad"); });
    return c;
}
}  // namespace

// The rows hold a missing key, a wrong type, U8 values just outside both limits (256 and -1), a
// fraction, and a text array with a number in it. The error has to name both command and key.
TEST(Dispatch, ArgumentErrorsNameTheCommandAndKeyAndSkipTheRoutine) {
    int runs = 0;
    Catalogue c = sample_catalogue(runs);
    test_support::FakeApp app;
    CommandContext ctx{app};
    struct Case {
        const char* name;
        json args;
        const char* key;
    } cases[] = {
        {"set_polish", json::object(), "enabled"},
        {"set_polish", json{{"enabled", "yes"}}, "enabled"},
        {"submit_feedback", json{{"rating", 256}, {"tags", json::array()}, {"comment", ""}}, "rating"},
        {"submit_feedback", json{{"rating", -1}, {"tags", json::array()}, {"comment", ""}}, "rating"},
        {"submit_feedback", json{{"rating", 2.5}, {"tags", json::array()}, {"comment", ""}}, "rating"},
        {"submit_feedback", json{{"rating", 3}, {"tags", json{"a", 1}}, {"comment", ""}}, "tags"},
    };
    for (const auto& tc : cases) {
        // Fresh for each row, so a dispatch that doesn't reply is caught instead of passing on the
        // previous row's error.
        std::optional<Result<json>> got;
        dispatch(c, ctx, tc.name, tc.args, [&](Result<json> r) { got = std::move(r); });
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->ok()) << tc.args.dump();
        EXPECT_NE(got->error().find(tc.name), std::string::npos) << got->error();
        EXPECT_NE(got->error().find(tc.key), std::string::npos) << got->error();
    }
    EXPECT_EQ(runs, 0);
}

TEST(Dispatch, ConvertsGoodArgumentsAndKeepsExceptionsInside) {
    int runs = 0;
    Catalogue c = sample_catalogue(runs);
    test_support::FakeApp app;
    CommandContext ctx{app};
    std::optional<Result<json>> got;
    auto keep = [&](Result<json> r) { got = std::move(r); };

    // 255 is the largest U8. The undeclared key "extra" is dropped rather than refused, so the
    // echoed arguments lack it.
    dispatch(c, ctx, "submit_feedback", json{{"rating", 255}, {"tags", {"x"}}, {"comment", "c"}, {"extra", 1}}, keep);
    ASSERT_TRUE(got->ok());
    EXPECT_EQ(**got, (json{{"rating", 255}, {"tags", {"x"}}, {"comment", "c"}}));

    dispatch(c, ctx, "unknown_command", json::object(), keep);
    ASSERT_FALSE(got->ok());
    EXPECT_NE(got->error().find("unknown_command"), std::string::npos);

    // got still holds the previous error here, so finding "bad" is what proves that the
    // exception's text arrived. Null arguments are accepted for a command that declares none.
    dispatch(c, ctx, "explode", nullptr, keep);
    ASSERT_FALSE(got->ok());
    EXPECT_NE(got->error().find("bad"), std::string::npos);
    EXPECT_EQ(runs, 1);
}

TEST(Dispatch, PoolCommandsReplyThroughTheMainThread) {
    Catalogue c;
    std::thread::id ran_on;
    c.add("slow", {}, CommandKind::Pool, [&](CommandContext&, const json&) -> Result<json> {
        ran_on = std::this_thread::get_id();
        return json(1);
    });
    test_support::FakeApp app;
    CommandContext ctx{app};
    std::promise<Result<json>> done;
    dispatch(c, ctx, "slow", nullptr, [&](Result<json> r) { done.set_value(std::move(r)); });
    // ran_on is set before the reply fulfils the promise, so waiting here orders that write before
    // the read below.
    auto r = done.get_future().get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, json(1));
    EXPECT_TRUE(ran_on != std::this_thread::get_id());
}

TEST(Dispatch, SerialCommandsRunOffTheMainThreadOneAtATimeInCallOrder) {
    Catalogue c;
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> running{0}, overlaps{0};
    c.add("save", {{"n", ArgType::Number}}, CommandKind::Serial, [&](CommandContext&, const json& a) -> Result<json> {
        // A previous value other than 0 means that another call is still inside the routine.
        if (running.fetch_add(1) != 0) ++overlaps;
        int n = a.at("n").get<int>();
        // Earlier calls take longer: a parallel pool would finish them last.
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (40 - n)));
        {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(n);
        }
        running.fetch_sub(1);
        return json(n);
    });
    test_support::FakeApp app;
    CommandContext ctx{app};
    std::promise<void> all;
    std::atomic<int> replies{0};
    for (int n = 0; n < 40; ++n)
        dispatch(c, ctx, "save", json{{"n", n}}, [&](Result<json>) {
            // The counter is atomic, so exactly one reply sees 40; a second set_value would throw.
            if (++replies == 40) all.set_value();
        });
    all.get_future().get();
    std::vector<int> expected(40);
    std::iota(expected.begin(), expected.end(), 0);
    // All 40 replies have arrived by now, so order is read without taking the lock.
    EXPECT_EQ(order, expected);
    EXPECT_EQ(overlaps.load(), 0);
}

// nlohmann::json sorts members by key and would put audio_ms first. ordered_json keeps insertion
// order, so it has to be the type all the way from the routine to the reply.
TEST(Dispatch, ReplyKeepsTheMemberOrderOfTheRoutinesAnswer) {
    Catalogue c;
    c.add("summary", {}, CommandKind::Main, [](CommandContext&, const json&) -> Result<nlohmann::ordered_json> {
        nlohmann::ordered_json out;
        out["duration_ms"] = 1;
        out["audio_ms"] = 2;
        out["text"] = "t";
        return out;
    });
    test_support::FakeApp app;
    CommandContext ctx{app};
    std::string text;
    dispatch(c, ctx, "summary", nullptr, [&](Result<nlohmann::ordered_json> r) { text = r.ok() ? r->dump() : r.error(); });
    EXPECT_EQ(text, R"({"duration_ms":1,"audio_ms":2,"text":"t"})");
}

TEST(WindowCommands, HideAndMinimizeAnswerNullEvenWithoutTheWindow) {
    Catalogue c;
    register_window_commands(c);
    test_support::FakeApp app;
    CommandContext ctx{app};
    for (const char* name : {"win_hide", "win_minimize"}) {
        std::optional<Result<json>> got;
        dispatch(c, ctx, name, json::object(), [&](Result<json> r) { got = std::move(r); });
        ASSERT_TRUE(got->ok());
        EXPECT_TRUE((*got)->is_null());
    }
    EXPECT_EQ(app.ops, (std::vector<std::string>{"hide:main", "minimize:main"}));
    // With no window left the command must still succeed, so a caller need not check for one
    // first.
    app.windows.clear();
    std::optional<Result<json>> got;
    dispatch(c, ctx, "win_hide", nullptr, [&](Result<json> r) { got = std::move(r); });
    EXPECT_TRUE(got->ok());
}
