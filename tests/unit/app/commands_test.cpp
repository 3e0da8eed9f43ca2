/*
 * Runs commands through the catalogue and dispatcher: each test registers routines, dispatches a
 * name with JSON arguments against a fake app, and inspects the result handed to the reply
 * callback. Most tests read that result as soon as dispatch returns, so they need the reply to
 * have run by then; the pool test blocks on a future instead. Routines and callbacks write to
 * captured locals, which have to outlive the dispatch.
 */
#include <gtest/gtest.h>

#include "app/app_state.h"
#include <future>

#include "app/commands.h"
#include "support/fake_app.h"

namespace sorvel {
void register_window_commands(Catalogue& catalogue);
}
using namespace sorvel;
using nlohmann::json;

namespace {
// The routines keep a reference to the counter, so it must outlive the returned catalogue.
Catalogue sample_catalogue(int& runs) {
    Catalogue c;
    c.add("set_polish", {{"enabled", ArgType::Boolean}}, [&runs](CommandContext&, const json& a) -> Result<json> {
        ++runs;
        return json(a.at("enabled").get<bool>());
    });
    // Echoes its arguments, so a test can see exactly what dispatch passed in after checking and
    // converting.
    c.add("submit_feedback",
          {{"rating", ArgType::U8}, {"tags", ArgType::TextArray}, {"comment", ArgType::Text}},
          [&runs](CommandContext&, const json& a) -> Result<json> {
              ++runs;
              return a;
          });
    c.add("explode", {}, [](CommandContext&, const json&) -> Result<json> { throw std::runtime_error("bad"); });
    return c;
}
}  // namespace

TEST(Dispatch, ArgumentErrorsNameTheCommandAndKeyAndSkipTheRoutine) {
    int runs = 0;
    Catalogue c = sample_catalogue(runs);
    test_support::FakeApp app;
    AppState state;
    CommandContext ctx{app, state};
    // The rating rows step just outside an unsigned byte: 256 is one above the maximum, -1 is
    // below zero and 2.5 is not whole. The tags row hides one number in an otherwise valid text
    // array.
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
        std::optional<Result<json>> got;
        dispatch(c, ctx, tc.name, tc.args, [&](Result<json> r) { got = std::move(r); });
        // An empty optional means the callback never ran, so this has to hold before the result is
        // read.
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->ok()) << tc.args.dump();
        EXPECT_NE(got->error().find(tc.name), std::string::npos) << got->error();
        EXPECT_NE(got->error().find(tc.key), std::string::npos) << got->error();
    }
    // The counter spans the whole loop: one routine started on bad arguments in any row would show
    // here.
    EXPECT_EQ(runs, 0);
}

TEST(Dispatch, ConvertsGoodArgumentsAndKeepsExceptionsInside) {
    int runs = 0;
    Catalogue c = sample_catalogue(runs);
    test_support::FakeApp app;
    AppState state;
    CommandContext ctx{app, state};
    std::optional<Result<json>> got;
    auto keep = [&](Result<json> r) { got = std::move(r); };

    // 255 is the largest rating that fits, and the undeclared "extra" key must be gone from the
    // echoed answer.
    dispatch(c, ctx, "submit_feedback", json{{"rating", 255}, {"tags", {"x"}}, {"comment", "c"}, {"extra", 1}}, keep);
    ASSERT_TRUE(got->ok());
    EXPECT_EQ(**got, (json{{"rating", 255}, {"tags", {"x"}}, {"comment", "c"}}));

    dispatch(c, ctx, "unknown_command", json::object(), keep);
    ASSERT_FALSE(got->ok());
    EXPECT_NE(got->error().find("unknown_command"), std::string::npos);

    // Null stands in for an argument object when a command declares no arguments.
    dispatch(c, ctx, "explode", nullptr, keep);
    ASSERT_FALSE(got->ok());
    EXPECT_NE(got->error().find("bad"), std::string::npos);
    // Only the feedback call counts: the unknown name has no routine, and "explode" throws without
    // touching the counter.
    EXPECT_EQ(runs, 1);
}

TEST(Dispatch, PoolCommandsReplyThroughTheMainThread) {
    Catalogue c;
    std::thread::id ran_on;
    c.add("slow", {}, [&](CommandContext&, const json&) -> Result<json> {
        ran_on = std::this_thread::get_id();
        return json(1);
    }, CommandKind::Pool);
    test_support::FakeApp app;
    AppState state;
    CommandContext ctx{app, state};
    std::promise<Result<json>> done;
    dispatch(c, ctx, "slow", nullptr, [&](Result<json> r) { done.set_value(std::move(r)); });
    // Blocks until the reply arrives, which also makes the worker's write to ran_on visible before
    // it is compared below.
    auto r = done.get_future().get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, json(1));
    EXPECT_TRUE(ran_on != std::this_thread::get_id());
}

TEST(Dispatch, ReplyKeepsTheMemberOrderOfTheRoutinesAnswer) {
    Catalogue c;
    c.add("summary", {}, [](CommandContext&, const json&) -> Result<nlohmann::ordered_json> {
        nlohmann::ordered_json out;
        out["duration_ms"] = 1;
        out["audio_ms"] = 2;
        out["text"] = "t";
        return out;
    });
    test_support::FakeApp app;
    AppState state;
    CommandContext ctx{app, state};
    std::string text;
    // Takes the ordered type because plain json sorts its keys and would put audio_ms first. An
    // error's text is stored too, so a failed comparison shows it.
    dispatch(c, ctx, "summary", nullptr, [&](Result<nlohmann::ordered_json> r) { text = r.ok() ? r->dump() : r.error(); });
    EXPECT_EQ(text, R"({"duration_ms":1,"audio_ms":2,"text":"t"})");
}

TEST(WindowCommands, HideAndMinimizeAnswerNullEvenWithoutTheWindow) {
    Catalogue c;
    register_window_commands(c);
    test_support::FakeApp app;
    AppState state;
    CommandContext ctx{app, state};
    for (const char* name : {"win_hide", "win_minimize"}) {
        std::optional<Result<json>> got;
        dispatch(c, ctx, name, json::object(), [&](Result<json> r) { got = std::move(r); });
        ASSERT_TRUE(got->ok());
        EXPECT_TRUE((*got)->is_null());
    }
    // Both commands ran on the same app, so the operations pile up in call order.
    EXPECT_EQ(app.ops, (std::vector<std::string>{"hide:main", "minimize:main"}));
    app.windows.clear();
    std::optional<Result<json>> got;
    dispatch(c, ctx, "win_hide", nullptr, [&](Result<json> r) { got = std::move(r); });
    EXPECT_TRUE(got->ok());
}
