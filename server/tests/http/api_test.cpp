// Accounts, support, polishing and health over real HTTP on loopback, against
// an in-process service with its own database folder.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <httplib.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fixtures.h"
#include "util/clock.h"

namespace sorvel::server {
namespace {

using nlohmann::json;
using testing::TempDir;

// The operations take their values as variables e, n and p, so no test has to escape an address or
// password into the document text.
constexpr const char* login_doc =
    "mutation($e:String!,$p:String!){ login(email:$e,password:$p){ token user{ id email name } } }";
constexpr const char* register_doc =
    "mutation($e:String!,$n:String!,$p:String!){ register(email:$e,name:$n,password:$p){ token user{ id email name } } }";
constexpr const char* me_doc = "{ me { id email name } }";
// What admin() sends in X-App-Key unless a test passes another key or none.
constexpr const char* app_key = "test-app-key-0123";

// Status 0 with a null body means that no HTTP answer came; send() has then already recorded a
// failure.
struct Reply {
    int status = 0;
    json body;
};

// The service of one test, with a client per port and the request log it wrote.
class ApiTest : public ::testing::Test {
protected:
    // Most cases test the ticket rules themselves, with the key alone as older clients send it.
    void start(AttemptLimits limits = {}, const std::string& host = "127.0.0.1", bool allow_app_key_tickets = true) {
        // The old service goes first, because the new one is given the same data folder and a
        // callback into the same log. Tests may therefore call start() again in their middle to
        // get other limits.
        service.reset();
        ServiceConfig config;
        config.host = host;
        config.allow_app_key_tickets = allow_app_key_tickets;
        config.data_dir = dir.path;
        config.decoders = 1;
        config.attempt_limits = limits;
        // The callback and the test's own body both touch `log`, hence the lock. It holds `this`,
        // so the fixture must outlive the service.
        config.log = [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log.push_back(line);
        };
        // No recogniser is needed here: a missing model fails fast and costs nothing.
        config.model_dir = "/nonexistent-model";
        service = testing::start_service(std::move(config));
    }
    // Each test begins with a service under the default limits on loopback. Since the helpers ask
    // `service` for its port at each call, they follow a later start() to the new service.
    void SetUp() override { start(); }

    // `host` is where to connect; `source` binds the client's end to that address.
    Reply send(int port, const std::string& method, const std::string& path, const std::string& body,
               httplib::Headers headers = {}, const std::string& host = "127.0.0.1", const std::string& source = {}) {
        // A fresh client for each request, so no connection is carried over from a service that
        // start() has replaced.
        httplib::Client client(host, port);
        if (!source.empty())
            client.set_socket_options([source](int sock) {
                // The port stays 0, which lets the system choose a free one; just the address is
                // fixed. httplib runs this callback on the new socket before it connects, so the
                // service sees `source` as the peer. The string is captured by value, as the
                // callback runs later.
                sockaddr_in local{};
                local.sin_family = AF_INET;
                inet_pton(AF_INET, source.c_str(), &local.sin_addr);
                ::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);
            });
        client.set_read_timeout(30, 0);
        // Any method other than GET goes out as a POST, and a GET drops `body`.
        httplib::Result res = method == "GET" ? client.Get(path.c_str(), headers)
                                              : client.Post(path.c_str(), headers, body, "application/json");
        // ADD_FAILURE does not leave the function, so the next line returns an empty Reply and the
        // caller's checks fail on that instead of reading a missing response.
        if (!res) ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
        if (!res) return {};
        // With exceptions turned off, a body that is not JSON gives a discarded value, which the
        // next line reports together with the text received.
        json parsed = json::parse(res->body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << res->body;
        return {res->status, parsed};
    }

    // An empty token sends no Authorization header at all, which is how the tests act as a client
    // that is not signed in.
    Reply graphql(const std::string& query, const json& variables, const std::string& token = {}) {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        json body = {{"query", query}, {"variables", variables}};
        return send(service->api_port(), "POST", "/api/graphql", body.dump(), headers);
    }
    Reply register_user(const std::string& email, const std::string& name, const std::string& password) {
        return graphql(register_doc, {{"e", email}, {"n", name}, {"p", password}});
    }
    Reply login(const std::string& email, const std::string& password) {
        return graphql(login_doc, {{"e", email}, {"p", password}});
    }
    // Signs in with both ends of the connection chosen: `host` is the service's address to connect
    // to, `source` the client's own. The limit tests use it to appear as different clients; an
    // empty `source` leaves the choice to the system.
    Reply login_via(const std::string& host, const std::string& source, const std::string& email,
                    const std::string& password) {
        json body = {{"query", login_doc}, {"variables", {{"e", email}, {"p", password}}}};
        return send(service->api_port(), "POST", "/api/graphql", body.dump(), {}, host, source);
    }
    // One value of the service's database, read beside the running service.
    std::string db_scalar(const std::string& sql) {
        // Opened for writing too, because one test ages sessions with an UPDATE through this
        // helper. A statement without a result row, a NULL and an empty text all come back as an
        // empty string.
        sqlite3* db = nullptr;
        std::string value;
        if (sqlite3_open_v2((dir.path + "/sorvel-server.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            // The service may hold the write lock at this moment; SQLite then retries for up to 5
            // s instead of failing at once as busy.
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
                int rc = sqlite3_step(stmt);
                if (rc == SQLITE_ROW && sqlite3_column_text(stmt, 0))
                    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
                else if (rc != SQLITE_ROW && rc != SQLITE_DONE)
                    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
            } else {
                ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
            }
            // The statement must be finalized before the close, since sqlite3_close refuses a
            // connection that still has one. After a failed prepare `stmt` is null and this does
            // nothing.
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return value;
    }
    // An empty result stands for success, so tests compare with "" to say that an operation
    // worked. The contains() check has to come first: reading a missing key of a const json object
    // is undefined.
    static std::string first_error(const Reply& r) {
        if (!r.body.contains("errors") || r.body["errors"].empty()) return {};
        return r.body["errors"][0].value("message", "");
    }
    // A null `key` leaves the X-App-Key header out, while "" sends it empty; the two are separate
    // cases in the key test. `token` adds a session on top of the key.
    Reply admin(const std::string& method, const std::string& path, const std::string& body = {},
                const char* key = app_key, const std::string& token = {}) {
        httplib::Headers headers;
        if (key) headers.emplace("X-App-Key", key);
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        return send(service->api_port(), method, path, body, headers);
    }

    void TearDown() override { service.reset(); }

    // Lives as long as the test, so users and tickets are kept in one folder across a start() in
    // the middle.
    TempDir dir;
    std::mutex log_mutex;
    std::vector<std::string> log;
    std::unique_ptr<Service> service;  // last: stopped before the log it writes to goes away
};

// The probe is compared as a whole document, so an added field or an errors list would fail it.
// For the health pages 503 is as good as 200: start() names a model folder that does not exist,
// and a listener may report that.
TEST_F(ApiTest, HealthProbeAndHealthPagesAnswer) {
    httplib::Client client("127.0.0.1", service->api_port());
    auto probe = client.Post("/api/graphql", R"({"query":"{ __typename }"})", "application/json");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 200);
    EXPECT_EQ(json::parse(probe->body), json::parse(R"({"data":{"__typename":"Query"}})"));

    for (int port : {service->asr_port(), service->polish_port(), service->api_port()}) {
        Reply health = send(port, "GET", "/health", "");
        EXPECT_TRUE(health.status == 200 || health.status == 503) << port;
        EXPECT_TRUE(health.body.contains("status")) << port;
    }
    // The built-in recogniser knows English only, and says so.
    EXPECT_EQ(send(service->asr_port(), "GET", "/health", "").body["languages"], json::parse(R"(["en"])"));
}

TEST_F(ApiTest, RegisterLoginAndMeWithTheDesktopDocuments) {
    // Spaces and capitals in the address are there on purpose: the stored form below is trimmed
    // and in lower case, and the sign-in further down uses yet another spelling of it.
    Reply reg = register_user("  Ann@Example.COM ", "Ann", "secret1");
    ASSERT_EQ(reg.status, 200);
    ASSERT_EQ(first_error(reg), "");
    // A reference into `reg`, which has to stay alive and unchanged while `payload` is used.
    const json& payload = reg.body["data"]["register"];
    std::string token = payload["token"];
    // 43 characters of the URL-safe base64 alphabet are what 32 bytes take without padding: 256
    // bits at 6 per character, rounded up.
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
    EXPECT_EQ(payload["user"]["email"], "ann@example.com");
    EXPECT_EQ(payload["user"]["name"], "Ann");
    EXPECT_TRUE(payload["user"]["id"].is_string());

    Reply signed_in = login("ANN@example.com  ", "secret1");
    ASSERT_EQ(first_error(signed_in), "");
    std::string second = signed_in.body["data"]["login"]["token"];
    // Signing in makes a new session and leaves the one from registration alone, so the loop below
    // expects both tokens to name the same user.
    EXPECT_NE(second, token);
    EXPECT_EQ(signed_in.body["data"]["login"]["user"], payload["user"]);

    for (const auto& t : {token, second}) {
        Reply me = graphql(me_doc, json::object(), t);
        EXPECT_EQ(me.body, json({{"data", {{"me", payload["user"]}}}}));
    }
}

TEST_F(ApiTest, MeWithoutAValidTokenIsNull) {
    // With an account in place, a null answer comes from the token and not from an empty user
    // table.
    ASSERT_EQ(first_error(register_user("bob@example.com", "Bob", "secret1")), "");
    const json null_me = json::parse(R"({"data":{"me":null}})");
    // Three ways to have no session: no header, a token of the wrong shape, and one of the right
    // length and alphabet that was not issued. None is an error; `me` is just null.
    for (const std::string& token : {std::string(), std::string("not-a-token"), std::string(43, 'A')})
        EXPECT_EQ(graphql(me_doc, json::object(), token).body, null_me) << token;

    // An Authorization header of another scheme counts as no token. graphql() can send bearer
    // tokens alone, so the request is made by hand.
    httplib::Client client("127.0.0.1", service->api_port());
    auto basic = client.Post("/api/graphql", {{"Authorization", "Basic Ym9iOnNlY3JldDE="}},
                             R"({"query":"{ me { id email name } }","variables":{}})", "application/json");
    ASSERT_TRUE(basic);
    EXPECT_EQ(json::parse(basic->body), null_me);
}

TEST_F(ApiTest, RegistrationRulesAndDuplicates) {
    ASSERT_EQ(first_error(register_user("carol@example.com", "Carol", "secret1")), "");
    // Differs from the first registration in case and a leading space, so uniqueness has to be
    // judged on the normalised address.
    Reply duplicate = register_user(" CAROL@example.com", "Other", "secret2");
    EXPECT_NE(first_error(duplicate).find("already taken"), std::string::npos) << first_error(duplicate);
    EXPECT_TRUE(duplicate.body["data"]["register"].is_null());

    // Each row breaks one rule and keeps the other fields valid, so the message can come from that
    // rule alone. Four rows share an address that is registered with success at the end, which
    // shows that the refusals did not take it.
    const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
        {"dan@example.com", "   ", "secret1", "name required"},
        {"dan@example.com", "Dan", "12345", "at least 6 characters"},
        {"not-an-address", "Dan", "secret1", "invalid email address"},
        {"dan@example.com", std::string(101, 'n'), "secret1", "name is too long"},
        {"dan@example.com", "Dan", std::string(1025, 'p'), "password is too long"},
    };
    for (const auto& [email, name, password, error] : cases) {
        Reply r = register_user(email, name, password);
        EXPECT_NE(first_error(r).find(error), std::string::npos) << error << " / " << first_error(r);
        EXPECT_TRUE(r.body["data"]["register"].is_null());
    }
    // Six characters are counted as characters, not bytes.
    EXPECT_EQ(first_error(register_user("dan@example.com", "Dan", "пароль")), "");
}

TEST_F(ApiTest, WrongPasswordAndUnknownAddressGiveTheSameAnswer) {
    ASSERT_EQ(first_error(register_user("eve@example.com", "Eve", "secret1")), "");
    // A known address with a wrong password, an unknown address, and text that is no address. If
    // the answers differed, a caller could find out which addresses have accounts.
    for (const auto& [email, password] : {std::pair{"eve@example.com", "secret2"}, std::pair{"nobody@example.com", "secret1"},
                                          std::pair{"garbage", "secret1"}}) {
        Reply r = login(email, password);
        // A refused sign-in is a GraphQL error inside a normal answer: status 200, a message in
        // `errors` and null under `data`. Requests that cannot be run at all give 400 instead.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(first_error(r), "invalid email or password") << email;
        EXPECT_TRUE(r.body["data"]["login"].is_null());
    }
}

TEST_F(ApiTest, PasswordsAndTokensAreStoredOnlyAsHashes) {
    Reply reg = register_user("fay@example.com", "Fay", "secret1");
    std::string token = reg.body["data"]["register"]["token"];
    // WAL mode is recorded in the database file, so this second connection sees what the service
    // has set.
    EXPECT_EQ(db_scalar("PRAGMA journal_mode"), "wal");
    // rfind with position 0 can match at the start alone, which makes this a "starts with" test.
    // There is one user, so the query needs no WHERE.
    EXPECT_EQ(db_scalar("SELECT password_hash FROM users").rfind("$argon2id$", 0), 0u);
    std::string stored = db_scalar("SELECT token_hash FROM sessions");
    // The stored text has another length than the 43-character token and must not contain it
    // either.
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored.find(token), std::string::npos);
}

TEST_F(ApiTest, SignInAttemptsAreLimitedPerAddress) {
    service.reset();
    // per_email is set far out of reach, so that a refusal here can come from the address count
    // alone.
    start(AttemptLimits{.per_email = 100, .per_address = 3, .window = std::chrono::seconds(3600)});
    ASSERT_EQ(first_error(register_user("gus@example.com", "Gus", "secret1")), "");
    // A successful sign-in does not count against the address.
    ASSERT_EQ(first_error(login("gus@example.com", "secret1")), "");
    // Three failures for three different e-mails, one each, all from the same client. Had the
    // successful sign-in counted, the total would be 3 after x2 and x3 would be refused already.
    for (const char* email : {"x1@example.com", "x2@example.com", "x3@example.com"})
        EXPECT_EQ(first_error(login(email, "wrong-one")), "invalid email or password");
    // The right password does not help: the limit is judged before the password decides the
    // answer.
    EXPECT_EQ(first_error(login("gus@example.com", "secret1")), "too many attempts, try again later");
}

TEST_F(ApiTest, SignInAttemptsAreLimitedPerEmail) {
    service.reset();
    // The mirror image of the test above: the address limit is out of reach, so three failures on
    // one e-mail are what triggers the refusal.
    start(AttemptLimits{.per_email = 3, .per_address = 100, .window = std::chrono::seconds(3600)});
    ASSERT_EQ(first_error(register_user("hal@example.com", "Hal", "secret1")), "");
    ASSERT_EQ(first_error(register_user("ida@example.com", "Ida", "secret1")), "");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(first_error(login("hal@example.com", "wrong-one")), "invalid email or password");
    // Even the right password waits now, whatever the case of the address.
    Reply blocked = login("HAL@example.com", "secret1");
    EXPECT_EQ(first_error(blocked), "too many attempts, try again later");
    EXPECT_TRUE(blocked.body["data"]["login"].is_null());
    // Same client, other e-mail: the block stays with the account that was guessed at.
    EXPECT_EQ(first_error(login("ida@example.com", "secret1")), "");
}

TEST_F(ApiTest, MalformedGraphqlRequestsAnswerErrors) {
    // The rows go from the outside in: broken JSON, JSON of the wrong shape, broken GraphQL
    // syntax, then fields, arguments and variables that do not fit the schema. One row asks for
    // login as a query, although it exists as a mutation.
    const std::pair<std::string, std::string> cases[] = {
        {"{not json", "not valid JSON"},
        {"[]", "must be a JSON object"},
        {R"({"variables":{}})", "\"query\" must be a string"},
        {R"({"query":"{ me { id }"})", "Syntax Error"},
        {R"({"query":"{ users { id } }"})", "Cannot query field \"users\" on type \"Query\""},
        {R"({"query":"{ login(email:\"a\",password:\"b\") { token } }"})", "Cannot query field \"login\""},
        {R"({"query":"{ me }"})", "must have a selection of subfields"},
        {R"({"query":"mutation { login(email:\"a\") { token } }"})", "argument \"password\""},
        {R"({"query":"mutation($e:String!,$p:String!){ login(email:$e,password:$p){ token } }","variables":{"e":"a"}})",
         "Variable \"$p\" of required type \"String!\" was not provided"},
        {R"({"query":"mutation($e:String!,$p:Int!){ login(email:$e,password:$p){ token } }","variables":{"e":"a","p":1}})",
         "used in position expecting"},
        {R"({"query":"mutation { login(email:$e,password:\"x\") { token } }"})", "\"$e\" is not defined"},
    };
    for (const auto& [body, error] : cases) {
        Reply r = send(service->api_port(), "POST", "/api/graphql", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_NE(first_error(r).find(error), std::string::npos) << body << " -> " << first_error(r);
        // A request refused before it runs has no `data` at all, unlike a failed login, which has
        // it with a null inside.
        EXPECT_FALSE(r.body.contains("data")) << body;
    }
}

TEST_F(ApiTest, EnhanceCleansTextAndRefusesBadJson) {
    int port = service->polish_port();
    // One sentence shows three repairs: "i" becomes a capital, "sorvell" takes the dictionary's
    // spelling, and a full stop is added.
    Reply ok = send(port, "POST", "/enhance", R"({"dictionary":["Sorvel"],"lang":"en","text":"i use sorvell daily"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, json({{"text", "I use Sorvel daily."}}));

    // Broken JSON, and a well-formed request in a language that is not supported.
    for (const char* body : {"{broken", R"({"dictionary":[],"lang":"fr","text":"x"})"}) {
        Reply bad = send(port, "POST", "/enhance", body);
        EXPECT_EQ(bad.status, 400) << body;
        EXPECT_TRUE(bad.body["detail"].is_string()) << body;
    }
    // One byte over the limit. A body of spaces is not valid JSON and would give 400 if it were
    // parsed, so the 413 shows that the size is judged first.
    Reply huge = send(port, "POST", "/enhance", std::string(max_json_bytes + 1, ' '));
    EXPECT_EQ(huge.status, 413);
    EXPECT_NE(huge.body.value("detail", "").find("larger than"), std::string::npos);
}

TEST_F(ApiTest, SupportRoutesNeedTheApplicationKey) {
    // Complete and valid, so that the key is the one reason left for a refusal.
    const std::string ticket = R"({"email":"a@example.com","user_id":"1","name":"A","subject":"s","message":"m"})";
    // No header, an empty key, one of the right length with a different last character, the right
    // key with a character added, and a short one. The middle two would get past a comparison that
    // stops early or looks at a prefix.
    for (const char* key : {static_cast<const char*>(nullptr), "", "test-app-key-0124", "test-app-key-01234", "wrong"}) {
        EXPECT_EQ(admin("GET", "/admin-api/api/tickets?email=a%40example.com", "", key).status, 401) << (key ? key : "none");
        Reply created = admin("POST", "/admin-api/api/tickets", ticket, key);
        EXPECT_EQ(created.status, 401);
        EXPECT_EQ(created.body["detail"], "invalid or missing application key");
        EXPECT_EQ(admin("POST", "/admin-api/api/feedback", R"({"rating":5})", key).status, 401);
    }
    // Nothing was stored by the refused requests.
    EXPECT_EQ(admin("GET", "/admin-api/api/tickets?email=a%40example.com").body, json::parse(R"({"tickets":[]})"));
}

TEST_F(ApiTest, TicketsAreCreatedAndListedNewestFirst) {
    // The subject is padded with spaces and the address has capitals and a plus sign; the checks
    // below expect the first trimmed and the second found in lower case.
    auto create = [&](const std::string& subject) {
        json body = {{"email", "Kim+Tag@Example.com"}, {"user_id", "7"}, {"name", "Kim"}, {"subject", " " + subject + " "},
                     {"message", "Dictation stops."}};
        return admin("POST", "/admin-api/api/tickets", body.dump());
    };
    // The service reads the wall clock through the one clock the test can set.
    struct ClockReset {
        // Runs on each way out, including a failed ASSERT that returns early. Otherwise the fixed
        // time would stay in force for later tests.
        ~ClockReset() { set_clock_override(std::nullopt); }
    } reset;
    set_clock_override(1700000000);
    Reply first = create("First");
    ASSERT_EQ(first.status, 201);
    const json& t = first.body["ticket"];
    EXPECT_TRUE(t["id"].is_string());
    EXPECT_EQ(t["subject"], "First");
    EXPECT_EQ(t["message"], "Dictation stops.");
    EXPECT_EQ(t["status"], "open");
    EXPECT_EQ(t["created_at"].get<long long>(), 1700000000);
    // A minute later, so that the order of the two tickets follows from their times and not from a
    // tie within one second.
    set_clock_override(1700000060);
    Reply second = create("Second");
    ASSERT_EQ(second.status, 201);
    EXPECT_EQ(second.body["ticket"]["created_at"].get<long long>(), 1700000060);

    // In a query string a bare plus means a space, so it is sent as %2B and the at sign as %40.
    Reply list = admin("GET", "/admin-api/api/tickets?email=kim%2Btag%40example.com");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body["tickets"].size(), 2u);
    EXPECT_EQ(list.body["tickets"][0]["subject"], "Second");
    EXPECT_EQ(list.body["tickets"][1]["subject"], "First");
    // The listing gives back the same record, field for field, as the answer to its creation.
    EXPECT_EQ(list.body["tickets"][1], t);
    EXPECT_EQ(admin("GET", "/admin-api/api/tickets?email=other%40example.com").body["tickets"].size(), 0u);
}

TEST_F(ApiTest, BadTicketsAreRefusedWithADetail) {
    // Blank and missing fields share one message, and a subject of spaces counts as blank. The
    // long texts are one character over their limits of 200 and 4000.
    const std::pair<json, std::string> cases[] = {
        {{{"email", "a@example.com"}, {"subject", "   "}, {"message", "m"}}, "subject and message required"},
        {{{"email", "a@example.com"}, {"subject", "s"}}, "subject and message required"},
        {{{"email", "a@example.com"}, {"subject", std::string(201, 's')}, {"message", "m"}}, "longer than 200"},
        {{{"email", "a@example.com"}, {"subject", "s"}, {"message", std::string(4001, 'm')}}, "longer than 4000"},
        {{{"email", "nope"}, {"subject", "s"}, {"message", "m"}}, "invalid email address"},
        {{{"subject", "s"}, {"message", "m"}}, "email required"},
        {{{"email", "a@example.com"}, {"subject", 5}, {"message", "m"}}, "\"subject\" must be a string"},
    };
    for (const auto& [body, error] : cases) {
        Reply r = admin("POST", "/admin-api/api/tickets", body.dump());
        // Some bodies hold thousands of characters, so the failure text is cut short.
        EXPECT_EQ(r.status, 400) << body.dump().substr(0, 80);
        EXPECT_NE(r.body.value("detail", "").find(error), std::string::npos) << r.body.dump().substr(0, 120);
    }
    EXPECT_EQ(admin("POST", "/admin-api/api/tickets", "not json").status, 400);
    EXPECT_EQ(admin("GET", "/admin-api/api/tickets").status, 400);  // no email
}

TEST_F(ApiTest, FeedbackIsStored) {
    json record = {{"rating", 4}, {"tags", {"Speed", "Accuracy"}}, {"comment", " fine "}, {"email", nullptr},
                   {"user_id", nullptr}, {"app", "sorvel-desktop"}, {"version", "0.1.0"}, {"at", 1700000000}};
    Reply ok = admin("POST", "/admin-api/api/feedback", record.dump());
    EXPECT_EQ(ok.status, 201);
    EXPECT_EQ(ok.body, json({{"ok", true}}));

    // A rating given as the string "5" is refused like one out of range: the type matters, not
    // just the value.
    const std::pair<json, std::string> cases[] = {
        {{{"rating", 0}}, "from 1 to 5"},
        {{{"rating", "5"}}, "from 1 to 5"},
        {{{"rating", 5}, {"tags", "Speed"}}, "array of strings"},
        {{{"rating", 5}, {"comment", std::string(4001, 'c')}}, "longer than 4000"},
        {{{"rating", 5}, {"at", -1}}, "Unix seconds"},
    };
    for (const auto& [body, error] : cases) {
        Reply r = admin("POST", "/admin-api/api/feedback", body.dump());
        EXPECT_EQ(r.status, 400) << body.dump();
        EXPECT_NE(r.body.value("detail", "").find(error), std::string::npos) << r.body.dump();
    }

    // Read directly instead of through db_scalar, because several columns of one row are checked,
    // and that no second row follows.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir.path + "/sorvel-server.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rating, tags, comment, email IS NULL, at FROM feedback", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 4);
    // The tags are kept as JSON text in a single column.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), R"(["Speed","Accuracy"])");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)), "fine");
    // The JSON null has become an SQL NULL and not the text "null"; IS NULL gives 1 for that.
    EXPECT_EQ(sqlite3_column_int(stmt, 3), 1);
    EXPECT_EQ(sqlite3_column_int64(stmt, 4), 1700000000);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);  // refused records left no row
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(ApiTest, UnknownRoutesAndMethodsAnswerJson) {
    Reply missing = send(service->api_port(), "GET", "/nowhere", "");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body["detail"], "not found");
    // The path exists but not for GET. The answer is in the GraphQL form, with `errors`, while an
    // unknown path answers with `detail`.
    Reply get_graphql = send(service->api_port(), "GET", "/api/graphql", "");
    EXPECT_EQ(get_graphql.status, 405);
    EXPECT_EQ(first_error(get_graphql), "use POST");
}

TEST_F(ApiTest, RequestLogHoldsNoSecrets) {
    // This and the next calls each carry something private: a password, a token, an e-mail in a
    // query string, the application key, and text to be polished.
    Reply reg = register_user("lou@example.com", "Lou", "hunter2-secret");
    std::string token = reg.body["data"]["register"]["token"];
    graphql(me_doc, json::object(), token);
    login("lou@example.com", "wrong-password-9");
    admin("GET", "/admin-api/api/tickets?email=lou%40example.com");
    send(service->polish_port(), "POST", "/enhance", R"({"lang":"en","text":"private words"})");
    service->stop();  // a line is written just after its response: stopping waits for the last

    std::lock_guard lock(log_mutex);
    // One line at least for each of the five requests above.
    ASSERT_GE(log.size(), 5u);
    // The path may hold no question mark, so a line that kept the query string, and with it the
    // ticket owner's e-mail, does not match.
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (GET|POST) /[^ ?]* \d{3} \d+ ms)");
    for (const auto& line : log) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        for (const std::string& secret : {std::string("hunter2"), std::string("wrong-password"), token,
                                          std::string("lou"), std::string(app_key), std::string("private")})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    // The checks above say what must be absent; this one makes sure that a useful line is there.
    EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string& l) {
                  return l.find(" POST /api/graphql 200 ") != std::string::npos;
              }), log.end());
}

// An IPv4 address of this machine outside loopback, or empty.
std::string outside_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    std::string found;
    // Stops at the first address that qualifies.
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        // An interface may have no address at all, so the null check has to come before the family
        // is read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        // The address is in network order. After ntohl its first octet is in the top 8 bits, and
        // 127 there covers the whole loopback block, not one address of it.
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
    }
    // `found` holds its own copy of the text, so the list may go.
    freeifaddrs(list);
    return found;
}

TEST_F(ApiTest, DeeplyNestedJsonBodiesAreRefused) {
    // Deep enough to overrun the stack of a parser, or of a destructor, that calls itself once per
    // level. Arrays and objects are both tried, since a limit could cover one and miss the other.
    const std::string arrays = std::string(200000, '[') + std::string(200000, ']');
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    struct Case {
        int port;
        std::string path;
        std::string body;
    };
    // The nesting sits at a different place in each body, so every endpoint that takes JSON is
    // covered: GraphQL, polishing, tickets and feedback.
    const Case cases[] = {
        {service->api_port(), "/api/graphql", R"({"query":"{ __typename }","variables":{"v":)" + arrays + "}}"},
        {service->api_port(), "/api/graphql", R"({"query":"{ __typename }","variables":{"v":)" + objects + "}}"},
        {service->polish_port(), "/enhance", R"({"lang":"en","text":"x","dictionary":)" + arrays + "}"},
        {service->api_port(), "/admin-api/api/tickets", R"({"email":"a@example.com","subject":)" + objects + "}"},
        {service->api_port(), "/admin-api/api/feedback", R"({"rating":5,"tags":)" + arrays + "}"},
    };
    for (const auto& c : cases) {
        // The key goes with each request because the support routes would answer 401 without it
        // and not reach the body.
        Reply r = send(c.port, "POST", c.path, c.body, {{"X-App-Key", app_key}});
        EXPECT_EQ(r.status, 400) << c.path;
        // GraphQL reports in `errors`, the other routes in `detail`.
        std::string message = c.path == "/api/graphql" ? first_error(r) : r.body.value("detail", "");
        EXPECT_NE(message.find("nested too deeply"), std::string::npos) << c.path << ": " << r.body.dump();
    }
    // Moderate nesting still parses, and the service is alive.
    std::string fine = std::string(30, '[') + std::string(30, ']');
    // Counting the two enclosing objects this is 32 levels deep. The document does not declare
    // `v`, and the surplus variable is no error.
    EXPECT_EQ(send(service->api_port(), "POST", "/api/graphql",
                   R"({"query":"{ __typename }","variables":{"v":)" + fine + "}}").status, 200);
    EXPECT_EQ(send(service->api_port(), "GET", "/health", "").status, 200);
}

TEST_F(ApiTest, AllOfLoopbackIsOneClientAddress) {
    // Three failures from three source addresses with three e-mails must add up to one count of 3.
    // Counted apart, each source would stand at 1 and the fourth, new in both address and e-mail,
    // would still be let through to the password check.
    start(AttemptLimits{.per_email = 100, .per_address = 3, .window = std::chrono::seconds(3600)});
    for (const char* source : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
        EXPECT_EQ(first_error(login_via("127.0.0.1", source, std::string("guess@") + source + ".example", "wrong-one")),
                  "invalid email or password") << source;
    EXPECT_EQ(first_error(login_via("127.0.0.1", "127.0.0.9", "other@example.com", "wrong-one")),
              "too many attempts, try again later");
}

TEST_F(ApiTest, FailedGuessesDoNotLockTheOwnerOutFromElsewhere) {
    std::string outside = outside_address();
    if (outside.empty()) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
    // Listens on all interfaces, as the default host accepts loopback alone and the second client
    // could not connect.
    start(AttemptLimits{.per_email = 3, .per_address = 100, .window = std::chrono::seconds(3600)}, "0.0.0.0");
    ASSERT_EQ(first_error(register_user("own@example.com", "Own", "secret1")), "");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(first_error(login("own@example.com", "wrong-one")), "invalid email or password");
    // From here the account is blocked, even for its owner.
    EXPECT_EQ(first_error(login("own@example.com", "secret1")), "too many attempts, try again later");
    // With no source given, a connection to one of the machine's own addresses also comes from
    // that address, so the service sees a second client. The same e-mail gets in at once: the
    // count belongs to the pair of e-mail and client, not to the e-mail alone.
    Reply elsewhere = login_via(outside, {}, "own@example.com", "secret1");
    EXPECT_EQ(first_error(elsewhere), "") << outside;
    EXPECT_TRUE(elsewhere.body["data"]["login"]["token"].is_string());
}

TEST_F(ApiTest, EachFurtherGuessWaitsLonger) {
    // The limiters read a clock the test moves: the waits pass without sleeping.
    auto now = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
    // The counter is in steady_clock ticks, whatever their length, so the milliseconds are
    // converted before they are added.
    auto pass = [now](std::chrono::milliseconds wait) {
        *now += std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait).count();
    };
    // The window of an hour is far longer than the 3 s that pass here, so no failure drops out of
    // the count by age.
    AttemptLimits limits{.per_email = 2, .per_address = 100, .window = std::chrono::seconds(3600)};
    limits.first_delay = std::chrono::milliseconds(1000);
    limits.clock = [now] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now->load())); };
    start(limits);
    ASSERT_EQ(first_error(register_user("slow@example.com", "Slow", "secret1")), "");
    // The second failure reaches per_email and starts the first wait of 1000 ms, at time 0.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(first_error(login("slow@example.com", "wrong-one")), "invalid email or password");
    const std::string refused = "too many attempts, try again later";
    EXPECT_EQ(first_error(login("slow@example.com", "secret1")), refused);
    pass(std::chrono::milliseconds(999));
    EXPECT_EQ(first_error(login("slow@example.com", "secret1")), refused);  // not yet: the wait is 1 s
    // The time is now 1000 and the wait is over. The refused tries at 0 and 999 did not lengthen
    // it.
    pass(std::chrono::milliseconds(1));
    EXPECT_EQ(first_error(login("slow@example.com", "wrong-two")), "invalid email or password");  // one more guess
    EXPECT_EQ(first_error(login("slow@example.com", "secret1")), refused);
    // The wrong guess at 1000 started a wait of 2000 ms, up to 3000. At 2100 the first delay would
    // have been over, so a refusal here shows the doubling.
    pass(std::chrono::milliseconds(1100));
    EXPECT_EQ(first_error(login("slow@example.com", "secret1")), refused);  // the wait has doubled
    // Now exactly 3000, the end of the second wait.
    pass(std::chrono::milliseconds(900));
    EXPECT_EQ(first_error(login("slow@example.com", "secret1")), "");
}

TEST_F(ApiTest, OneAccountOperationPerRequestAndFewRegistrationsPerAddress) {
    // GraphQL lets one document call the same field many times under different aliases, so without
    // a rule 90 registrations would pass as one request.
    std::string many = "mutation {";
    for (int i = 0; i < 90; ++i)
        many += " r" + std::to_string(i) + ": register(email:\"u" + std::to_string(i) +
                "@example.com\",name:\"U\",password:\"secret1\"){ token }";
    many += " }";
    // The rule counts sign-ins and registrations together: one of each is one too many.
    const std::string mixed =
        R"(mutation { a: login(email:"x@example.com",password:"secret1"){ token } b: register(email:"y@example.com",name:"Y",password:"secret1"){ token } })";
    for (const auto& document : {many, mixed}) {
        Reply r = send(service->api_port(), "POST", "/api/graphql", json({{"query", document}}).dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(first_error(r).find("one account operation per request"), std::string::npos) << first_error(r);
    }
    // No user at all, so the document was refused as a whole before its first registration ran.
    EXPECT_EQ(db_scalar("SELECT count(*) FROM users"), "0");

    AttemptLimits limits;
    // Unlike sign-ins, registrations count when they succeed: two go through and the third from
    // the same address is refused.
    limits.registrations_per_address = 2;
    start(limits);
    EXPECT_EQ(first_error(register_user("r1@example.com", "R", "secret1")), "");
    EXPECT_EQ(first_error(register_user("r2@example.com", "R", "secret1")), "");
    EXPECT_EQ(first_error(register_user("r3@example.com", "R", "secret1")), "too many attempts, try again later");
    EXPECT_EQ(db_scalar("SELECT count(*) FROM users"), "2");
}

TEST_F(ApiTest, TokensLapseWhenUnusedAndLogoutRevokesThePresentedOne) {
    // Two sessions of one user, so that ending one can be told apart from ending both.
    std::string first = register_user("tim@example.com", "Tim", "secret1").body["data"]["register"]["token"];
    std::string second = login("tim@example.com", "secret1").body["data"]["login"]["token"];
    const char* logout_doc = "mutation { logout }";
    // True when a session was ended, false when the token no longer has one or none was sent;
    // neither of these is an error.
    EXPECT_EQ(graphql(logout_doc, json::object(), first).body, json::parse(R"({"data":{"logout":true}})"));
    EXPECT_EQ(graphql(logout_doc, json::object(), first).body, json::parse(R"({"data":{"logout":false}})"));
    EXPECT_EQ(graphql(logout_doc, json::object()).body, json::parse(R"({"data":{"logout":false}})"));
    EXPECT_TRUE(graphql(me_doc, json::object(), first).body["data"]["me"].is_null());
    EXPECT_EQ(graphql(me_doc, json::object(), second).body["data"]["me"]["email"], "tim@example.com");

    // The lifetime slides: a token used within 90 days lives on, one unused for longer is gone.
    db_scalar("UPDATE sessions SET last_used_at = strftime('%s','now') - 89 * 86400");
    // Last used 89 days ago, so still valid. This use also sets the time back to now, which the
    // next line checks.
    EXPECT_EQ(graphql(me_doc, json::object(), second).body["data"]["me"]["email"], "tim@example.com");
    // The UPDATE had aged the rows, so a recent time can come from the request alone; 60 s leaves
    // room for a slow run.
    EXPECT_EQ(db_scalar("SELECT last_used_at >= strftime('%s','now') - 60 FROM sessions"), "1");
    // One day past the limit. The row is aged again because the use above renewed it.
    db_scalar("UPDATE sessions SET last_used_at = strftime('%s','now') - 91 * 86400");
    EXPECT_TRUE(graphql(me_doc, json::object(), second).body["data"]["me"].is_null());
}

TEST_F(ApiTest, ClearlyInvalidEmailsAndControlCharactersInNamesAreRefused) {
    // Two at signs, a domain without a dot, a dot at its end, an empty label in the middle and at
    // the start, and two control characters. U+0085 takes two bytes in UTF-8, both above 0x7F, so
    // a check for bytes below 0x20 would miss it.
    for (const std::string email : {"a@b@c.com", "ann@localhost", "ann@example.com.", "ann@example..com",
                                    "ann@.example.com", "ann\u0085@example.com", "ann@exam\x7Fple.com"}) {
        Reply r = register_user(email, "Ann", "secret1");
        EXPECT_EQ(first_error(r), "invalid email address") << email;
    }
    // A control character from the ASCII range, one from U+0080 to U+009F, and a line break.
    for (const std::string name : {"An\x07n", "Ann\u009B1m", "Ann\nLee"}) {
        Reply r = register_user("ann@example.com", name, "secret1");
        EXPECT_EQ(first_error(r), "name must not contain control characters") << name;
    }
    // Case is folded beyond ASCII, so one address cannot be registered twice in another case.
    Reply reg = register_user("ÄNNE.Ω@Exämple.COM", "Änne", "secret1");
    ASSERT_EQ(first_error(reg), "");
    // Both Ä and Ω are folded, in the local part and in the domain; lowering ASCII letters alone
    // would leave them as they were.
    EXPECT_EQ(reg.body["data"]["register"]["user"]["email"], "änne.ω@exämple.com");
    EXPECT_EQ(first_error(register_user("änne.ω@EXÄMPLE.com", "Other", "secret1")), "email already taken");
    EXPECT_EQ(first_error(login("Änne.ω@exÄmple.com", "secret1")), "");
}

TEST_F(ApiTest, ListingTicketsWithASessionTokenNeedsItsOwner) {
    std::string ann = register_user("ann@example.com", "Ann", "secret1").body["data"]["register"]["token"];
    std::string bob = register_user("bob@example.com", "Bob", "secret1").body["data"]["register"]["token"];
    ASSERT_EQ(admin("POST", "/admin-api/api/tickets",
                    R"({"email":"ann@example.com","subject":"s","message":"m"})").status, 201);
    const std::string path = "/admin-api/api/tickets?email=ann%40example.com";
    // The owner's token and the key together list the tickets of the address asked for.
    EXPECT_EQ(admin("GET", path, {}, app_key, ann).body["tickets"].size(), 1u);
    EXPECT_EQ(admin("GET", "/admin-api/api/tickets", {}, app_key, ann).body["tickets"].size(), 1u);  // e-mail of the token
    Reply other = admin("GET", path, {}, app_key, bob);
    // 403 and not 401: the token is valid, but it belongs to another user than the address in the
    // query.
    EXPECT_EQ(other.status, 403);
    EXPECT_FALSE(other.body.contains("tickets"));
    // Refused although the same request with no token succeeds below. A token that is sent has to
    // be valid; it is not passed over in favour of the key.
    EXPECT_EQ(admin("GET", path, {}, app_key, std::string(43, 'A')).status, 401);
    EXPECT_EQ(admin("GET", path, {}, nullptr, ann).status, 401);  // the application key is still needed
    EXPECT_EQ(admin("GET", path).body["tickets"].size(), 1u);      // the key alone, as older clients send it
}

TEST_F(ApiTest, SupportTicketsNeedTheSessionTokenUnlessAllowed) {
    // A plain configuration is looked at because start() sets this field itself and would hide the
    // default.
    const ServiceConfig defaults;
    EXPECT_FALSE(defaults.allow_app_key_tickets) << "the token is needed by default";
    // Restarts with the key alone no longer accepted for tickets.
    start({}, "127.0.0.1", false);
    std::string ann = register_user("ann@example.com", "Ann", "secret1").body["data"]["register"]["token"];
    const std::string mine = R"({"email":"ann@example.com","subject":"s","message":"m"})";
    const std::string other = R"({"email":"bob@example.com","subject":"s","message":"m"})";
    // The key is right here, so the answer names the session as what is lacking, a different text
    // from the one for a bad key.
    Reply keyless = admin("POST", "/admin-api/api/tickets", mine);
    EXPECT_EQ(keyless.status, 401);
    EXPECT_EQ(keyless.body["detail"], "a session token is required");
    EXPECT_EQ(admin("GET", "/admin-api/api/tickets?email=ann%40example.com").status, 401);
    // Creating is bound to the token's owner as listing is: a ticket under another user's address
    // is refused.
    EXPECT_EQ(admin("POST", "/admin-api/api/tickets", other, app_key, ann).status, 403);
    EXPECT_EQ(admin("POST", "/admin-api/api/tickets", mine, app_key, ann).status, 201);
    Reply listed = admin("GET", "/admin-api/api/tickets", {}, app_key, ann);
    EXPECT_EQ(listed.status, 200);
    // One ticket: the earlier attempt without a token, under the same address, stored nothing.
    EXPECT_EQ(listed.body["tickets"].size(), 1u);
}

}  // namespace
}  // namespace sorvel::server
