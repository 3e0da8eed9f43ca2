/*
 * Checks how the GraphQL client builds its request and how it turns each kind of HTTP reply into
 * data or an error text. Most tests redirect the endpoint to a loopback server through the
 * environment, set the answer, call the client and then inspect the result or the captured
 * request. A closed port covers the transport failure, where the log matters as well.
 */
#include <gtest/gtest.h>

#include "services_fixture.h"
#include "services/gql.h"

using namespace sorvel;
using namespace sorvel::test_support;
using nlohmann::json;

namespace {

// One server answer and the result it must produce. When ok is true, expected is parsed as JSON;
// otherwise it is an error text, compared in full or only at its start according to prefix_only.
struct GqlCase {
    const char* name;
    int status;
    const char* body;
    const char* content_type;
    bool ok;
    const char* expected;  ///< the data as JSON text, or the error text (or its prefix)
    bool prefix_only;
};

// The body decides before the status does: a 401 whose JSON has no errors is a success, and with
// errors it gives the first message. Only the first error is consulted, so a numeric message there
// yields "request failed" even though the second entry has a usable text. A missing data member
// reads as null. Bodies that are not JSON are told apart by status, the empty 200 from the HTML
// 502.
const GqlCase gql_cases[] = {
    {"empty errors array counts as none", 200, R"({"errors":[],"data":{"me":null}})", "application/json", true,
     R"({"me":null})", false},
    {"error with only a code", 200, R"({"errors":[{"code":1}]})", "application/json", false, "request failed", false},
    {"message that is a number", 200, R"({"errors":[{"message":5},{"message":"second"}]})", "application/json", false,
     "request failed", false},
    {"401 with errors gives the first message", 401,
     R"({"errors":[{"message":"Invalid email or password"},{"message":"other"}]})", "application/json", false,
     "Invalid email or password", false},
    {"401 with data null is success", 401, R"({"data":null})", "application/json", true, "null", false},
    {"a JSON array has no members", 200, "[1,2,3]", "application/json", true, "null", false},
    {"no data member", 200, R"({"extensions":{}})", "application/json", true, "null", false},
    {"empty 200 body", 200, "", "application/json", false, "invalid server response: ", true},
    {"HTML 502", 502, "<html><body>Bad Gateway</body></html>", "text/html", false, "server error: ", true},
};

}  // namespace

TEST(Gql, RepliesAreReadAsTheTableSays) {
    LoopbackServer server;
    ScopedEnv api("SORVEL_API_URL", server.url("/api/graphql"));
    for (const auto& c : gql_cases) {
        SCOPED_TRACE(c.name);
        // One server serves the whole table; its answer is replaced before each call.
        server.answer = {c.status, c.body, c.content_type};
        auto result = gql("{ me { id email name } }", json::object(), std::nullopt);
        ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result->dump() : result.error());
        if (c.ok) {
            EXPECT_EQ(*result, json::parse(c.expected));
        } else if (c.prefix_only) {
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            EXPECT_EQ(result.error().rfind(c.expected, 0), 0u) << result.error();
            // Some detail has to follow the prefix, whose exact wording is left open.
            EXPECT_GT(result.error().size(), std::string(c.expected).size());
        } else {
            EXPECT_EQ(result.error(), c.expected);
        }
    }
}

TEST(Gql, SendsCompactBodyJsonHeaderAndBearerTokenOnlyWhenGiven) {
    LoopbackServer server;
    server.answer = {200, R"({"data":{}})"};
    ScopedEnv api("SORVEL_API_URL", server.url("/api/graphql"));

    ASSERT_TRUE(gql("{ me { id email name } }", json::object(), std::string("tok 1")).ok());
    // The nested braces build the object {"e":"a"}, as the expected body below confirms, not an
    // array. Passing no token here is what the missing Authorization header is checked against.
    ASSERT_TRUE(gql("q", json{{"e", "a"}}, std::nullopt).ok());

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/graphql");
    EXPECT_EQ(seen[0].body, R"({"query":"{ me { id email name } }","variables":{}})");
    EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
    EXPECT_EQ(seen[0].headers["Authorization"], "Bearer tok 1");
    EXPECT_EQ(seen[1].body, R"({"query":"q","variables":{"e":"a"}})");
    EXPECT_EQ(seen[1].headers.count("Authorization"), 0u);
}

TEST(Gql, EndpointWithoutPathIsUsedAsIs) {
    LoopbackServer server;
    server.answer = {200, R"({"data":1})"};
    ScopedEnv api("SORVEL_API_URL", server.url());
    auto result = gql("q", json::object(), std::nullopt);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, json(1));
    ASSERT_EQ(server.seen().size(), 1u);
    // An endpoint without a path produces the request target "/"; no default GraphQL path is
    // added.
    EXPECT_EQ(server.seen()[0].target, "/");
}

TEST(Gql, UnreachableEndpointAnswersTheNetworkTextAndLogsOneLine) {
    ServicesFixture fx;  // HOME for the log file
    ScopedEnv api("SORVEL_API_URL", "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/graphql");
    // The token is passed so that the log can be searched for it afterwards.
    auto result = gql("q", json::object(), std::string("secret-token"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "network error \u2014 check your connection");
    // Counts bytes, not characters: 14 before the dash, 3 for the dash in UTF-8 and 22 after it
    // make 39.
    EXPECT_EQ(result.error().size(), 39u);

    std::string log = file_text(fx.log_file());
    std::size_t lines = 0, pos = 0;
    while ((pos = log.find("] gql transport error: ", pos)) != std::string::npos) ++lines, ++pos;
    // The loop steps one position past each match, so every occurrence is counted once. One failed
    // call must leave exactly one line.
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

TEST(Gql, DeeplyNestedReplyIsAnInvalidResponseNotACrash) {
    LoopbackServer server;
    ScopedEnv api("SORVEL_API_URL", server.url("/api/graphql"));
    // Opens and closes 200000 arrays, deep enough to exhaust the stack of a parser that recurses
    // without a limit. Static storage keeps the buffer behind c_str() valid for as long as the
    // server may hold the pointer.
    static const std::string deep = "{\"data\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    server.answer = {200, deep.c_str(), "application/json"};
    auto result = gql("{ me { id email name } }", json::object(), std::string("tok"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "invalid server response: JSON nested too deeply");
}
