// Accounts, support, polishing and health over real HTTP on loopback, against
// an in-process service with its own database folder.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "fixtures.h"

namespace sorvel::server {
namespace {

using nlohmann::json;
using testing::TempDir;

constexpr const char* login_doc =
    "mutation($e:String!,$p:String!){ login(email:$e,password:$p){ token user{ id email name } } }";
constexpr const char* register_doc =
    "mutation($e:String!,$n:String!,$p:String!){ register(email:$e,name:$n,password:$p){ token user{ id email name } } }";
constexpr const char* me_doc = "{ me { id email name } }";
constexpr const char* app_key = "test-app-key-0123";

struct Reply {
    int status = 0;
    json body;
};

// The service of one test, with a client per port and the request log it wrote.
class ApiTest : public ::testing::Test {
protected:
    void start(AttemptLimits limits = {}) {
        // No recogniser is needed here: a missing model fails fast and costs nothing.
        service = testing::start_service(dir.path, 1, limits, [this](const std::string& line) {
            std::lock_guard lock(log_mutex);
            log.push_back(line);
        }, "/nonexistent-model");
    }
    void SetUp() override { start(); }

    Reply send(int port, const std::string& method, const std::string& path, const std::string& body,
               httplib::Headers headers = {}) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(30, 0);
        httplib::Result res = method == "GET" ? client.Get(path.c_str(), headers)
                                              : client.Post(path.c_str(), headers, body, "application/json");
        if (!res) ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
        if (!res) return {};
        json parsed = json::parse(res->body, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << res->body;
        return {res->status, parsed};
    }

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
    static std::string first_error(const Reply& r) {
        if (!r.body.contains("errors") || r.body["errors"].empty()) return {};
        return r.body["errors"][0].value("message", "");
    }
    Reply admin(const std::string& method, const std::string& path, const std::string& body = {},
                const char* key = app_key) {
        httplib::Headers headers;
        if (key) headers.emplace("X-App-Key", key);
        return send(service->api_port(), method, path, body, headers);
    }

    void TearDown() override { service.reset(); }

    TempDir dir;
    std::mutex log_mutex;
    std::vector<std::string> log;
    std::unique_ptr<Service> service;  // last: stopped before the log it writes to goes away
};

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
}

TEST_F(ApiTest, RegisterLoginAndMeWithTheDesktopDocuments) {
    Reply reg = register_user("  Ann@Example.COM ", "Ann", "secret1");
    ASSERT_EQ(reg.status, 200);
    ASSERT_EQ(first_error(reg), "");
    const json& payload = reg.body["data"]["register"];
    std::string token = payload["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
    EXPECT_EQ(payload["user"]["email"], "ann@example.com");
    EXPECT_EQ(payload["user"]["name"], "Ann");
    EXPECT_TRUE(payload["user"]["id"].is_string());

    Reply signed_in = login("ANN@example.com  ", "secret1");
    ASSERT_EQ(first_error(signed_in), "");
    std::string second = signed_in.body["data"]["login"]["token"];
    EXPECT_NE(second, token);
    EXPECT_EQ(signed_in.body["data"]["login"]["user"], payload["user"]);

    for (const auto& t : {token, second}) {
        Reply me = graphql(me_doc, json::object(), t);
        EXPECT_EQ(me.body, json({{"data", {{"me", payload["user"]}}}}));
    }
}

TEST_F(ApiTest, MeWithoutAValidTokenIsNull) {
    ASSERT_EQ(first_error(register_user("bob@example.com", "Bob", "secret1")), "");
    const json null_me = json::parse(R"({"data":{"me":null}})");
    for (const std::string& token : {std::string(), std::string("not-a-token"), std::string(43, 'A')})
        EXPECT_EQ(graphql(me_doc, json::object(), token).body, null_me) << token;

    httplib::Client client("127.0.0.1", service->api_port());
    auto basic = client.Post("/api/graphql", {{"Authorization", "Basic Ym9iOnNlY3JldDE="}},
                             R"({"query":"{ me { id email name } }","variables":{}})", "application/json");
    ASSERT_TRUE(basic);
    EXPECT_EQ(json::parse(basic->body), null_me);
}

TEST_F(ApiTest, RegistrationRulesAndDuplicates) {
    ASSERT_EQ(first_error(register_user("carol@example.com", "Carol", "secret1")), "");
    Reply duplicate = register_user(" CAROL@example.com", "Other", "secret2");
    EXPECT_NE(first_error(duplicate).find("already taken"), std::string::npos) << first_error(duplicate);
    EXPECT_TRUE(duplicate.body["data"]["register"].is_null());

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
    for (const auto& [email, password] : {std::pair{"eve@example.com", "secret2"}, std::pair{"nobody@example.com", "secret1"},
                                          std::pair{"garbage", "secret1"}}) {
        Reply r = login(email, password);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(first_error(r), "invalid email or password") << email;
        EXPECT_TRUE(r.body["data"]["login"].is_null());
    }
}

TEST_F(ApiTest, PasswordsAndTokensAreStoredOnlyAsHashes) {
    Reply reg = register_user("fay@example.com", "Fay", "secret1");
    std::string token = reg.body["data"]["register"]["token"];
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir.path + "/sorvel-server.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto scalar = [&](const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    };
    EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar("SELECT password_hash FROM users").rfind("$argon2id$", 0), 0u);
    std::string stored = scalar("SELECT token_hash FROM sessions");
    EXPECT_EQ(stored.size(), 64u);
    EXPECT_EQ(stored.find(token), std::string::npos);
    sqlite3_close(db);
}

TEST_F(ApiTest, SignInAttemptsAreLimitedPerAddress) {
    service.reset();
    start(AttemptLimits{100, 3, std::chrono::seconds(3600)});
    ASSERT_EQ(first_error(register_user("gus@example.com", "Gus", "secret1")), "");
    // A successful sign-in does not count against the address.
    ASSERT_EQ(first_error(login("gus@example.com", "secret1")), "");
    for (const char* email : {"x1@example.com", "x2@example.com", "x3@example.com"})
        EXPECT_EQ(first_error(login(email, "wrong-one")), "invalid email or password");
    EXPECT_EQ(first_error(login("gus@example.com", "secret1")), "too many attempts, try again later");
}

TEST_F(ApiTest, SignInAttemptsAreLimitedPerEmail) {
    service.reset();
    start(AttemptLimits{3, 100, std::chrono::seconds(3600)});
    ASSERT_EQ(first_error(register_user("hal@example.com", "Hal", "secret1")), "");
    ASSERT_EQ(first_error(register_user("ida@example.com", "Ida", "secret1")), "");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(first_error(login("hal@example.com", "wrong-one")), "invalid email or password");
    // Even the right password waits now, whatever the case of the address.
    Reply blocked = login("HAL@example.com", "secret1");
    EXPECT_EQ(first_error(blocked), "too many attempts, try again later");
    EXPECT_TRUE(blocked.body["data"]["login"].is_null());
    EXPECT_EQ(first_error(login("ida@example.com", "secret1")), "");
}

TEST_F(ApiTest, MalformedGraphqlRequestsAnswerErrors) {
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
        EXPECT_FALSE(r.body.contains("data")) << body;
    }
}

TEST_F(ApiTest, EnhanceCleansTextAndRefusesBadJson) {
    int port = service->polish_port();
    Reply ok = send(port, "POST", "/enhance", R"({"dictionary":["Sorvel"],"lang":"en","text":"i use sorvell daily"})");
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, json({{"text", "I use Sorvel daily."}}));

    for (const char* body : {"{broken", R"({"dictionary":[],"lang":"fr","text":"x"})"}) {
        Reply bad = send(port, "POST", "/enhance", body);
        EXPECT_EQ(bad.status, 400) << body;
        EXPECT_TRUE(bad.body["detail"].is_string()) << body;
    }
    Reply huge = send(port, "POST", "/enhance", std::string(max_json_bytes + 1, ' '));
    EXPECT_EQ(huge.status, 413);
    EXPECT_NE(huge.body.value("detail", "").find("larger than"), std::string::npos);
}

TEST_F(ApiTest, SupportRoutesNeedTheApplicationKey) {
    const std::string ticket = R"({"email":"a@example.com","user_id":"1","name":"A","subject":"s","message":"m"})";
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
    auto create = [&](const std::string& subject) {
        json body = {{"email", "Kim+Tag@Example.com"}, {"user_id", "7"}, {"name", "Kim"}, {"subject", " " + subject + " "},
                     {"message", "Dictation stops."}};
        return admin("POST", "/admin-api/api/tickets", body.dump());
    };
    Reply first = create("First");
    ASSERT_EQ(first.status, 201);
    const json& t = first.body["ticket"];
    EXPECT_TRUE(t["id"].is_string());
    EXPECT_EQ(t["subject"], "First");
    EXPECT_EQ(t["message"], "Dictation stops.");
    EXPECT_EQ(t["status"], "open");
    EXPECT_GT(t["created_at"].get<long long>(), 1600000000);
    ASSERT_EQ(create("Second").status, 201);

    Reply list = admin("GET", "/admin-api/api/tickets?email=kim%2Btag%40example.com");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.body["tickets"].size(), 2u);
    EXPECT_EQ(list.body["tickets"][0]["subject"], "Second");
    EXPECT_EQ(list.body["tickets"][1]["subject"], "First");
    EXPECT_EQ(list.body["tickets"][1], t);
    EXPECT_EQ(admin("GET", "/admin-api/api/tickets?email=other%40example.com").body["tickets"].size(), 0u);
}

TEST_F(ApiTest, BadTicketsAreRefusedWithADetail) {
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

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir.path + "/sorvel-server.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rating, tags, comment, email IS NULL, at FROM feedback", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)), R"(["Speed","Accuracy"])");
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)), "fine");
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
    Reply get_graphql = send(service->api_port(), "GET", "/api/graphql", "");
    EXPECT_EQ(get_graphql.status, 405);
    EXPECT_EQ(first_error(get_graphql), "use POST");
}

TEST_F(ApiTest, RequestLogHoldsNoSecrets) {
    Reply reg = register_user("lou@example.com", "Lou", "hunter2-secret");
    std::string token = reg.body["data"]["register"]["token"];
    graphql(me_doc, json::object(), token);
    login("lou@example.com", "wrong-password-9");
    admin("GET", "/admin-api/api/tickets?email=lou%40example.com");
    send(service->polish_port(), "POST", "/enhance", R"({"lang":"en","text":"private words"})");
    service->stop();  // a line is written just after its response: stopping waits for the last

    std::lock_guard lock(log_mutex);
    ASSERT_GE(log.size(), 5u);
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (GET|POST) /[^ ?]* \d{3} \d+ ms)");
    for (const auto& line : log) {
        EXPECT_TRUE(std::regex_match(line, shape)) << line;
        for (const std::string& secret : {std::string("hunter2"), std::string("wrong-password"), token,
                                          std::string("lou"), std::string(app_key), std::string("private")})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_NE(std::find_if(log.begin(), log.end(), [](const std::string& l) {
                  return l.find(" POST /api/graphql 200 ") != std::string::npos;
              }), log.end());
}

}  // namespace
}  // namespace sorvel::server
