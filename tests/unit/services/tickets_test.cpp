/*
 * These tests run the ticket calls against a loopback HTTP server and check both the reply handed
 * back and the request that reached the wire. Each case builds its own environment, which puts an
 * identity in the store and points the admin URL and app key variables at the test server. A case
 * then scripts the answer, makes the call and reads the recorded requests. Where input or identity
 * is refused early, an empty record is the proof that nothing was sent.
 */
#include <gtest/gtest.h>

#include "services_fixture.h"
#include "services/tickets.h"

using namespace sorvel;
using namespace sorvel::test_support;
using nlohmann::json;

namespace {

// Member order matters: `server` must be listening before `base` is built from its URL, and
// destruction runs in reverse, so both variables are restored before the server stops and the
// temporary directory goes. The default user has a plus sign in the email, so that encoding shows
// in the query.
struct TicketEnv {
    ServicesFixture fx;
    LoopbackServer server;
    ScopedEnv base;
    ScopedEnv key{"SORVEL_APP_API_KEY", std::string("test-app-key")};
    explicit TicketEnv(const std::string& base_suffix = "/admin-api", std::optional<UserRec> user = UserRec{
                                                                          "42", "name+tag@example.com", "Ann"},
                       std::optional<std::string> token = std::string("session-token-1"))
        : base("SORVEL_ADMIN_URL", server.url(base_suffix)) {
        // The whole store is replaced, so a nullopt user means signed out and a nullopt token
        // means a user without a session.
        Store s;
        s.user = user;
        s.token = token;
        fx.set_store(s);
    }
};

}  // namespace

// Space becomes %20 rather than a plus sign, and a literal plus becomes %2B, since query decoders
// often read a bare plus as a space. Encoding works byte by byte, so the two-byte character C3 A9
// gives two escapes.
TEST(Tickets, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("name+tag@example-mail.com"), "name%2Btag%40example-mail.com");
    EXPECT_EQ(percent_encode("A-z_0.9~ /"), "A-z_0.9~%20%2F");
    EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
}

TEST(Tickets, CallerIdentityFailuresSendNothing) {
    struct Case {
        const char* name;
        std::optional<UserRec> user;
        bool poisoned;
        const char* error;
    } cases[] = {
        {"signed out", std::nullopt, false, "not signed in"},
        {"no email", UserRec{"1", "", "Ann"}, false, "no email"},
        {"poisoned", UserRec{"1", "a@b.c", "Ann"}, true, "store lock poisoned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TicketEnv env("/admin-api", c.user);
        // Poisoning comes after the environment is built, because the constructor itself locks the
        // store to fill it.
        if (c.poisoned) env.fx.settings.store().poison();
        auto list = list_tickets(env.fx.settings);
        auto create = create_ticket(env.fx.settings, "Subject", "Message");
        ASSERT_FALSE(list.ok());
        ASSERT_FALSE(create.ok());
        EXPECT_EQ(list.error(), c.error);
        EXPECT_EQ(create.error(), c.error);
        EXPECT_TRUE(env.server.seen().empty());
    }
}

// All three trailing slashes of the base are dropped before /api/tickets is appended, so the path
// has no doubled slash. The target is compared as sent, with its escapes still in place.
TEST(Tickets, ListGoesToTheTrimmedBaseWithTheEncodedEmailAndKey) {
    TicketEnv env("/admin-api///");
    env.server.answer = {200, R"({"tickets":[{"id":"t1","subject":"Hi","status":"open","created_at":1700000000}]})"};
    auto reply = list_tickets(env.fx.settings);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ((*reply)["tickets"][0]["id"], "t1");
    auto seen = env.server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/admin-api/api/tickets?email=name%2Btag%40example.com");
    EXPECT_EQ(seen[0].headers["X-App-Key"], "test-app-key");
    EXPECT_EQ(seen[0].headers["Authorization"], "Bearer session-token-1");
}

TEST(Tickets, TheSessionTokenGoesAlongWhenThereIsOne) {
    for (bool with_token : {true, false}) {
        SCOPED_TRACE(with_token ? "signed in with a token" : "no token stored");
        TicketEnv env("/admin-api", UserRec{"42", "ann@example.com", "Ann"},
                      with_token ? std::optional<std::string>("session-token-2") : std::nullopt);
        env.server.answer = {200, R"({"tickets":[]})"};
        ASSERT_TRUE(list_tickets(env.fx.settings).ok());
        ASSERT_TRUE(create_ticket(env.fx.settings, "S", "M").ok());
        auto seen = env.server.seen();
        ASSERT_EQ(seen.size(), 2u);
        for (auto& request : seen) {
            EXPECT_EQ(request.headers["X-App-Key"], "test-app-key");
            // The count comes before the lookup below because operator[] on the map would insert
            // an empty Authorization entry and hide its absence.
            EXPECT_EQ(request.headers.count("Authorization"), with_token ? 1u : 0u);
            if (with_token) {
                EXPECT_EQ(request.headers["Authorization"], "Bearer session-token-2");
            }
        }
    }
}

// A 201 counts as success just as 200 does. Outer whitespace, tabs and newlines are stripped from
// both fields, while the space inside the message stays.
TEST(Tickets, CreateSendsTheTrimmedFieldsAndIdentity) {
    TicketEnv env("/admin-api/");
    env.server.answer = {201, R"({"id":"t9","status":"open"})"};
    auto reply = create_ticket(env.fx.settings, "  Mic  ", "\tIt stopped.\n");
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(*reply, (json{{"id", "t9"}, {"status", "open"}}));
    auto seen = env.server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/admin-api/api/tickets");
    // The body is compared as text, so the order of the keys is part of what this checks, not just
    // their values.
    EXPECT_EQ(seen[0].body,
              R"({"email":"name+tag@example.com","user_id":"42","name":"Ann","subject":"Mic","message":"It stopped."})");
    EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
    EXPECT_EQ(seen[0].headers["X-App-Key"], "test-app-key");
    EXPECT_EQ(seen[0].headers["Authorization"], "Bearer session-token-1");
}

TEST(Tickets, BlankSubjectOrMessageSendsNothing) {
    TicketEnv env;
    for (auto [subject, message] : {std::pair{"   ", "text"}, std::pair{"subject", " \n "}}) {
        auto reply = create_ticket(env.fx.settings, subject, message);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), "subject and message required");
    }
    // One server serves both rounds, so this single check after the loop covers the blank subject
    // and the blank message.
    EXPECT_TRUE(env.server.seen().empty());
}

TEST(Tickets, ServerFailuresBecomePrefixedErrors) {
    struct Case {
        const char* name;
        bool create;
        int status;
        const char* body;
        const char* prefix;
    } cases[] = {
        {"list non-JSON 200", false, 200, "<html>ok</html>", "bad response: "},
        {"list 401 ignores its body", false, 401, R"({"tickets":[]})", "ticket list failed: "},
        {"create 500", true, 500, R"({"detail":"x"})", "ticket create failed: "},
        {"create non-JSON 200", true, 200, "created", "bad response: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TicketEnv env;
        // The content type stays application/json even for the HTML and plain text bodies, so
        // those replies have to be rejected by parsing, not by their header.
        env.server.answer = {c.status, c.body};
        auto reply = c.create ? create_ticket(env.fx.settings, "S", "M") : list_tickets(env.fx.settings);
        ASSERT_FALSE(reply.ok());
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test; the text after the prefix is left open.
        EXPECT_EQ(reply.error().rfind(c.prefix, 0), 0u) << reply.error();
        if (c.status >= 400) {
            EXPECT_NE(reply.error().find(std::to_string(c.status)), std::string::npos);
        }
    }
}

TEST(Tickets, UnreachableServer) {
    TicketEnv env;
    // This override hides the URL set by `env` and, being declared later, is undone first. A
    // failed connection shares its prefix with an HTTP error status, but there is no status to
    // look for.
    ScopedEnv down("SORVEL_ADMIN_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
    auto reply = list_tickets(env.fx.settings);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().rfind("ticket list failed: ", 0), 0u) << reply.error();
}
