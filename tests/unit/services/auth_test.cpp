/*
 * Drives sign-in, registration, refresh and sign-out against a loopback HTTP server and checks
 * what each leaves behind: the request that arrived, the returned payload, the store in memory and
 * on disk, and the recorded events. Each test has its own ServicesFixture and points
 * SORVEL_API_URL at the server, or at a closed port, before it calls the service. The server's
 * answer must be set before that call too. A store put in place with set_store is not written to
 * disk, so a store file found afterwards is the work of the call under test.
 */
#include <gtest/gtest.h>

#include "services_fixture.h"
#include "services/auth.h"

using namespace sorvel;
using namespace sorvel::test_support;
using nlohmann::json;

namespace {

// Shared by signed_in and the refresh table, so the rows that expect an untouched session compare
// with the very user that was put in.
const UserRec ann{"1", "ann@example.com", "Ann"};

// Token and user are set together, as a session has both. The usage total and the dictionary are
// filled so that a sign-out that resets the whole store can be told from one that drops only the
// session.
Store signed_in(const std::string& token = "tok") {
    Store s;
    s.token = token;
    s.user = ann;
    s.usage_total = 3;
    s.dictionary = {"Sorvel"};
    return s;
}

// at() throws when the body has no variables, so such a request fails the test instead of being
// compared as null.
json variables_of(const SeenRequest& r) { return json::parse(r.body).at("variables"); }

}  // namespace

// The spaces and the tab around the email are dropped, but the password is sent exactly as typed,
// since spaces may belong to it.
TEST(Auth, LoginTrimsTheEmailKeepsThePasswordAndInstallsTheSession) {
    ServicesFixture fx;
    LoopbackServer server;
    ScopedEnv api("SORVEL_API_URL", server.url("/api/graphql"));
    server.answer = {200, R"({"data":{"login":{"token":"t1","user":{"id":"7","email":"a@b.c","name":"Ann"}}}})"};

    auto payload = auth_login(fx.app, fx.settings, "  a@b.c \t", " pw  ");
    ASSERT_TRUE(payload.ok()) << payload.error();

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    // The query is compared character by character: even a changed space or field order fails
    // here.
    EXPECT_EQ(json::parse(seen[0].body).at("query"),
              "mutation($e:String!,$p:String!){ login(email:$e,password:$p){ token user{ id email name } } }");
    EXPECT_EQ(variables_of(seen[0]), (json{{"e", "a@b.c"}, {"p", " pw  "}}));
    // Nobody is signed in yet, so there is no token to send.
    EXPECT_EQ(seen[0].headers.count("Authorization"), 0u);

    EXPECT_EQ((*payload)["authed"], true);
    // Comparing the text rather than the value also pins the order of the keys: id, email, name.
    EXPECT_EQ((*payload)["user"].dump(), R"({"id":"7","email":"a@b.c","name":"Ann"})");
    EXPECT_EQ(fx.store().token, "t1");
    // One event and no more, carrying the same payload as the reply.
    EXPECT_EQ(fx.app.payloads("session-changed"), std::vector<json>{*payload});
    EXPECT_NE(file_text(fx.store_file()).find("\"t1\""), std::string::npos);
}

TEST(Auth, RegisterSendsTrimmedNameAndEmail) {
    ServicesFixture fx;
    LoopbackServer server;
    ScopedEnv api("SORVEL_API_URL", server.url("/api/graphql"));
    server.answer = {200, R"({"data":{"register":{"token":"t2","user":{"id":"8","email":"b@c.d"}}}})"};

    auto payload = auth_register(fx.app, fx.settings, " Bob ", " b@c.d ", "secret ");
    ASSERT_TRUE(payload.ok()) << payload.error();
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0].body).at("query"),
              "mutation($e:String!,$n:String!,$p:String!){ register(email:$e,name:$n,password:$p){ token user{ id "
              "email name } } }");
    // Name and email lose their outer spaces; the password keeps its trailing one.
    EXPECT_EQ(variables_of(seen[0]), (json{{"e", "b@c.d"}, {"n", "Bob"}, {"p", "secret "}}));
    // A user without a name signs in with an empty name.
    EXPECT_EQ((*payload)["user"].dump(), R"({"id":"8","email":"b@c.d","name":""})");
}

// These answers all come with status 200, so the failure has to be read from the body: a missing
// or non-string token gives the fixed message, an errors entry passes its own message on.
TEST(Auth, FailedSignInsChangeNothing) {
    struct Case {
        const char* name;
        int status;
        const char* body;
        const char* error;
    } cases[] = {
        {"null login", 200, R"({"data":{"login":null}})", "no token returned"},
        {"token not a string", 200, R"({"data":{"login":{"token":5}}})", "no token returned"},
        {"server error text", 200, R"({"errors":[{"message":"invalid email or password"}]})",
         "invalid email or password"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each row keeps an event or a file left by one from deciding the
        // next.
        ServicesFixture fx;
        LoopbackServer server;
        ScopedEnv api("SORVEL_API_URL", server.url("/api/graphql"));
        server.answer = {c.status, c.body};
        auto result = auth_login(fx.app, fx.settings, "a@b.c", "pw");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        // The fixture starts with an empty store, so equality shows that no part of the session
        // was installed.
        EXPECT_EQ(fx.store(), Store{});
        EXPECT_TRUE(fx.app.events.empty());
        EXPECT_FALSE(std::filesystem::exists(fx.store_file()));
    }
}

// Only a definite answer ends the session: `me` or the whole `data` being null. A failed
// connection or an errors array says nothing about the token, so the session stays, with no write
// and no event.
TEST(Auth, RefreshMeFollowsTheServersAnswer) {
    struct Case {
        const char* name;
        bool reachable;
        const char* body;
        bool emits;
        std::optional<UserRec> user_after;  ///< nullopt: signed out afterwards
    } cases[] = {
        {"unreachable keeps the session", false, "", false, ann},
        {"errors array keeps the session", true, R"({"errors":[{"message":"boom"}]})", false, ann},
        {"me null signs out", true, R"({"data":{"me":null}})", true, std::nullopt},
        {"data null signs out", true, R"({"data":null})", true, std::nullopt},
        {"profile update", true, R"({"data":{"me":{"id":"1","email":"new@example.com","name":"Anna"}}})", true,
         UserRec{"1", "new@example.com", "Anna"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServicesFixture fx;
        LoopbackServer server;
        server.answer = {200, c.body};
        // The server also runs in the unreachable row, but the address then names a port where
        // nothing listens, and the row's empty body is never served.
        ScopedEnv api("SORVEL_API_URL", c.reachable ? server.url("/api/graphql")
                                                    : "http://127.0.0.1:" + std::to_string(closed_port()));
        fx.set_store(signed_in());

        json payload = refresh_me(fx.app, fx.settings);

        Store after = fx.store();
        EXPECT_EQ(after.user, c.user_after);
        // Token and user must go or stay together, so one expectation covers both.
        EXPECT_EQ(after.token.has_value(), c.user_after.has_value());
        EXPECT_EQ(payload["authed"], c.user_after.has_value());
        // Checked in the signing-out rows as well: usage and dictionary outlive the session.
        EXPECT_EQ(after.usage_total, 3u);
        EXPECT_EQ(after.dictionary, std::vector<std::string>{"Sorvel"});
        EXPECT_EQ(fx.app.payloads("session-changed").size(), c.emits ? 1u : 0u);
        if (c.emits) {
            EXPECT_EQ(fx.app.payloads("session-changed")[0], payload);
        }
        // The file is written exactly when an event is sent: the profile update does both, the
        // "boom" row neither.
        EXPECT_EQ(std::filesystem::exists(fx.store_file()), c.emits);
        if (c.reachable) {
            // One request, so an errors array is not answered with a second try.
            ASSERT_EQ(server.seen().size(), 1u);
            EXPECT_EQ(server.seen()[0].body, R"({"query":"{ me { id email name } }","variables":{}})");
            EXPECT_EQ(server.seen()[0].headers["Authorization"], "Bearer tok");
        }
    }
}

// Without a token there is nothing to ask about, and as nothing changed there is no event, unlike
// a logout while signed out.
TEST(Auth, RefreshMeWhileSignedOutSendsNothing) {
    ServicesFixture fx;
    LoopbackServer server;
    ScopedEnv api("SORVEL_API_URL", server.url("/api/graphql"));
    json payload = refresh_me(fx.app, fx.settings);
    EXPECT_EQ(payload["authed"], false);
    EXPECT_TRUE(server.seen().empty());
    EXPECT_TRUE(fx.app.events.empty());
}

TEST(Auth, LogoutKeepsEverythingButTheSessionAndAlwaysAnnounces) {
    for (bool was_signed_in : {true, false}) {
        SCOPED_TRACE(was_signed_in);
        ServicesFixture fx;
        LoopbackServer server;
        server.answer = {200, R"({"data":{"logout":true}})"};
        ScopedEnv api("SORVEL_API_URL", server.url("/api/graphql"));
        Store before = was_signed_in ? signed_in() : Store{};
        // Set in both rounds, so the signed-out one also holds something a full reset would lose.
        before.onboarding_complete = true;
        fx.set_store(before);
        auto payload = auth_logout(fx.app, fx.settings);
        ASSERT_TRUE(payload.ok());
        // Comparing the whole store catches a change to any field other than the two cleared here.
        Store expected = before;
        expected.token.reset();
        expected.user.reset();
        EXPECT_EQ(fx.store(), expected);
        EXPECT_EQ((*payload)["authed"], false);
        EXPECT_EQ(fx.app.payloads("session-changed"), std::vector<json>{*payload});
        EXPECT_TRUE(std::filesystem::exists(fx.store_file()));
        // The server is asked to revoke the token that was signed out, and only then.
        auto seen = server.seen();
        if (was_signed_in) {
            // Read right after the call, so the request must have arrived before auth_logout
            // returned. Its header still needs the token, which therefore has to be taken before
            // the store is cleared.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].body, R"({"query":"mutation { logout }","variables":{}})");
            EXPECT_EQ(seen[0].headers["Authorization"], "Bearer " + *before.token);
        } else {
            EXPECT_TRUE(seen.empty());
        }
    }
}

// Clearing the local session is what counts as success; the failed request to the server is not
// passed on as an error.
TEST(Auth, LogoutSucceedsLocallyWhenTheServerCannotBeReached) {
    ServicesFixture fx;
    ScopedEnv api("SORVEL_API_URL", "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/graphql");
    fx.set_store(signed_in());
    auto payload = auth_logout(fx.app, fx.settings);
    ASSERT_TRUE(payload.ok()) << payload.error();
    EXPECT_EQ((*payload)["authed"], false);
    EXPECT_FALSE(fx.store().token.has_value());
}

TEST(Auth, PoisonedStoreLock) {
    ServicesFixture fx;
    LoopbackServer server;
    ScopedEnv api("SORVEL_API_URL", server.url("/api/graphql"));
    // The token is usable, so the login below cannot fail with "no token returned" and its error
    // must come from the lock.
    server.answer = {200, R"({"data":{"login":{"token":"t1","user":null}}})"};
    fx.settings.store().poison();
    auto login = auth_login(fx.app, fx.settings, "a@b.c", "pw");
    ASSERT_FALSE(login.ok());
    EXPECT_EQ(login.error(), "store lock poisoned");
    auto logout = auth_logout(fx.app, fx.settings);
    ASSERT_FALSE(logout.ok());
    EXPECT_EQ(logout.error(), "store lock poisoned");
    // refresh_me returns plain JSON with no room for an error, so a store it cannot read is
    // reported as signed out.
    EXPECT_EQ(refresh_me(fx.app, fx.settings)["authed"], false);
    EXPECT_TRUE(fx.app.events.empty());
}

// The token may live in store.json while signed in, and nowhere else: not in
// the log, not in an event, not in a reply.
TEST(Auth, TokenNeverLeavesTheStore) {
    // Long and unusual on purpose: a short one such as "tok" would also be found inside the word
    // "token".
    const std::string token = "tok-3f9c1a7e5b2d4c6f8e0a";
    ServicesFixture fx;
    LoopbackServer server;
    ScopedEnv api("SORVEL_API_URL", server.url("/api/graphql"));
    // Requests other than the login, the logout included, get the `me` answer. The name in it
    // differs from the one at login, so the first refresh changes the profile and sends an event.
    server.script([&](const SeenRequest& r) -> Answer {
        if (r.body.find("login(") != std::string::npos)
            return {200, R"({"data":{"login":{"token":")" + token +
                             R"(","user":{"id":"1","email":"ann@example.com","name":"Ann"}}}})"};
        return {200, R"({"data":{"me":{"id":"1","email":"ann@example.com","name":"Ann B"}}})"};
    });
    auto contains_token = [&](const std::string& text) { return text.find(token) != std::string::npos; };
    std::vector<json> replies;

    auto login = auth_login(fx.app, fx.settings, "ann@example.com", "pw");
    ASSERT_TRUE(login.ok()) << login.error();
    replies.push_back(*login);
    // Shows that the search does find the token where it belongs, which gives the negative checks
    // below their meaning.
    EXPECT_TRUE(contains_token(file_text(fx.store_file())));
    // Only the owner may read or write the file, since it holds the token in plain text.
    EXPECT_EQ(std::filesystem::status(fx.store_file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    replies.push_back(refresh_me(fx.app, fx.settings));
    EXPECT_TRUE(contains_token(file_text(fx.store_file())));
    EXPECT_EQ(server.seen().back().headers["Authorization"], "Bearer " + token);
    {
        // A refresh that cannot reach the server logs the failure, not the token.
        ScopedEnv down("SORVEL_API_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
        replies.push_back(refresh_me(fx.app, fx.settings));
    }

    auto logout = auth_logout(fx.app, fx.settings);
    ASSERT_TRUE(logout.ok());
    replies.push_back(*logout);
    EXPECT_FALSE(contains_token(file_text(fx.store_file())));

    std::string log = file_text(fx.log_file());
    // Proves that the failed refresh was logged; an empty log would pass the next check for
    // nothing.
    EXPECT_NE(log.find("gql transport error: "), std::string::npos);
    EXPECT_FALSE(contains_token(log));
    // Login, changed profile and logout; the refresh that failed sends none.
    ASSERT_EQ(fx.app.events.size(), 3u);
    for (const auto& e : fx.app.events) EXPECT_FALSE(contains_token(e.payload.dump())) << e.name;
    for (const auto& r : replies) EXPECT_FALSE(contains_token(r.dump()));
}
