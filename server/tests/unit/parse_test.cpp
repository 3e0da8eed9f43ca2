// GraphQL documents, bearer tokens, command-line flags and the attempt limiter.
#include <gtest/gtest.h>

#include "accounts.h"
#include "config_file.h"
#include "graphql.h"
#include "options.h"

namespace sorvel::server {
namespace {

TEST(GraphqlParse, ReadsTheDesktopDocuments) {
    auto login = gql::parse_document(
        "mutation($e:String!,$p:String!){ login(email:$e,password:$p){ token user{ id email name } } }");
    ASSERT_TRUE(login) << login.error();
    ASSERT_EQ(login->size(), 1u);
    const auto& op = (*login)[0];
    EXPECT_EQ(op.kind, gql::OperationKind::mutation);
    ASSERT_EQ(op.variables.size(), 2u);
    EXPECT_EQ(op.variables[0].name, "e");
    EXPECT_EQ(op.variables[0].type_name, "String");
    EXPECT_TRUE(op.variables[0].non_null);
    ASSERT_EQ(op.selection.size(), 1u);
    const auto& field = op.selection[0];
    EXPECT_EQ(field.name, "login");
    ASSERT_EQ(field.arguments.size(), 2u);
    EXPECT_EQ(field.arguments[1].name, "password");
    EXPECT_EQ(field.arguments[1].variable, std::optional<std::string>("p"));
    ASSERT_EQ(field.selection.size(), 2u);
    EXPECT_EQ(field.selection[1].name, "user");
    EXPECT_EQ(field.selection[1].selection.size(), 3u);

    auto me = gql::parse_document("{ me { id email name } }");
    ASSERT_TRUE(me) << me.error();
    EXPECT_EQ((*me)[0].kind, gql::OperationKind::query);

    auto aliased = gql::parse_document(
        "query Probe { t: __typename # comment\n me { who: name } }");
    ASSERT_TRUE(aliased) << aliased.error();
    EXPECT_EQ((*aliased)[0].name, "Probe");
    EXPECT_EQ((*aliased)[0].selection[0].alias, "t");
    EXPECT_EQ((*aliased)[0].selection[0].name, "__typename");

    auto literal = gql::parse_document(R"({ login(email: "a\u00e9\"b", password: "x") { token } })");
    ASSERT_TRUE(literal) << literal.error();
    EXPECT_EQ((*literal)[0].selection[0].arguments[0].literal, "a\xC3\xA9\"b");
}

TEST(GraphqlParse, RefusesWhatItDoesNotSpeak) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "Unexpected <EOF>"},
        {"{ me { id }", "Unexpected <EOF>"},
        {"{ }", "Unexpected \"}\""},
        {"{ me(email: \"x) { id } }", "Unterminated string"},
        {"{ ...F } fragment F on Query { me { id } }", "fragments are not supported"},
        {"{ me @include(if: true) { id } }", "directives are not supported"},
        {"{ a { b { c { d { e { f { g { h { i } } } } } } } } }", "nested too deeply"},
        {"{ me % }", "Unexpected character"},
        {std::string(gql::max_document_bytes + 1, ' ') + "{ me { id } }", "longer than"},
    };
    for (const auto& [text, error] : cases) {
        auto parsed = gql::parse_document(text);
        ASSERT_FALSE(parsed) << text.substr(0, 60);
        EXPECT_NE(parsed.error().find(error), std::string::npos) << text.substr(0, 60) << ": " << parsed.error();
    }
}

TEST(BearerToken, TakesTheTokenOfABearerHeader) {
    const std::pair<std::string, std::string> cases[] = {
        {"Bearer abc", "abc"},
        {"bearer  abc ", "abc"},
        {"Basic abc", ""},
        {"Bearer", ""},
        {"Bearerabc", ""},
        {"", ""},
    };
    for (const auto& [header, token] : cases) EXPECT_EQ(bearer_token(header), token) << header;
}

TEST(Options, ReadsFlagsInBothForms) {
    auto options = parse_options({"--asr-port", "1234", "--polish-port=0", "--api-port", "65535", "--host",
                                  "0.0.0.0", "--data-dir=/tmp/x", "--decoders", "3"});
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->asr_port, 1234);
    EXPECT_EQ(options->polish_port, 0);
    EXPECT_EQ(options->api_port, 65535);
    EXPECT_EQ(options->host, "0.0.0.0");
    EXPECT_EQ(options->data_dir, "/tmp/x");
    EXPECT_EQ(options->decoders, 3u);
    EXPECT_FALSE(options->require_session_token);
    auto strict = parse_options({"--require-session-token"});
    ASSERT_TRUE(strict) << strict.error();
    EXPECT_TRUE(strict->require_session_token);

    auto defaults = parse_options({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->asr_port, 30308);
    EXPECT_EQ(defaults->polish_port, 31107);
    EXPECT_EQ(defaults->api_port, 30300);
    EXPECT_EQ(defaults->host, "127.0.0.1");
}

TEST(Options, RefusesBadFlags) {
    const std::vector<std::vector<std::string>> cases = {
        {"--asr-port", "70000"}, {"--api-port", "x"}, {"--api-port"}, {"--decoders", "0"}, {"--bogus"}, {"--data-dir="},
    };
    for (const auto& args : cases) EXPECT_FALSE(parse_options(args)) << args[0];
}

TEST(AttemptLimiter, BlocksAtTheLimitAndForgivesSuccesses) {
    AttemptLimiter limiter(2, std::chrono::seconds(3600));
    EXPECT_TRUE(limiter.try_attempt("a"));
    EXPECT_TRUE(limiter.try_attempt("a"));
    EXPECT_FALSE(limiter.try_attempt("a"));
    EXPECT_TRUE(limiter.try_attempt("b"));  // keys are independent
    limiter.forgive("a");
    EXPECT_TRUE(limiter.try_attempt("a"));
    EXPECT_FALSE(limiter.try_attempt("a"));
    limiter.clear("a");
    EXPECT_TRUE(limiter.try_attempt("a"));
}

TEST(AttemptLimiter, KeepsABoundedTableWithoutTheKeysThemselves) {
    AttemptLimiter limiter(1, std::chrono::seconds(3600), 100);
    const std::string long_key(1 << 20, 'k');
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limiter.try_attempt(long_key + std::to_string(i)));
    EXPECT_LE(limiter.size(), 100u);
    EXPECT_LE(limiter.stored_bytes(), 100u * 64);
    EXPECT_FALSE(limiter.try_attempt(long_key + "999"));  // the newest keys are the ones kept
}

TEST(ClientAddressKey, LoopbackIsOneClientAndSoIsAnIpv6Network) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "loopback"},
        {"127.200.3.4", "loopback"},
        {"::1", "loopback"},
        {"::ffff:127.0.0.9", "loopback"},
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(client_address_key(address), key) << address;
}

TEST(NormalizeEmail, TrimsLowerCasesAndChecks) {
    EXPECT_EQ(normalize_email("  Ann.Lee+x@Example.COM \t").value(), "ann.lee+x@example.com");
    for (const char* bad : {"", "   ", "no-at-sign", "@example.com", "ann@", "a b@example.com"})
        EXPECT_FALSE(normalize_email(bad)) << bad;
    EXPECT_FALSE(normalize_email(std::string(250, 'a') + "@b.cd"));
}

}  // namespace
}  // namespace sorvel::server

namespace sorvel::server {
namespace {

TEST(ConfigFile, SettingsAreReadAndFlagsOverrideThem) {
    const std::string text = R"(
[asr]
upstream = "http://127.0.0.1:8080/v1/audio/transcriptions"
model = "large-v3"
language = "ru"
timeout = 30
fallback = "builtin"

[polish]
upstream = "https://llm.example/v1/chat/completions"
model = "llama3.2"

[upstream]
key_file = "/home/u/.config/sorvel-server/key"
)";
    auto read = apply_config({}, text, "config.toml");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->asr_upstream, "http://127.0.0.1:8080/v1/audio/transcriptions");
    EXPECT_EQ(read->asr_model, "large-v3");
    EXPECT_EQ(read->asr_language, "ru");
    EXPECT_EQ(read->asr_timeout_seconds, 30);
    EXPECT_TRUE(read->asr_fallback_builtin);
    EXPECT_EQ(read->polish_upstream, "https://llm.example/v1/chat/completions");
    EXPECT_EQ(read->polish_model, "llama3.2");
    EXPECT_EQ(read->upstream_key_file, "/home/u/.config/sorvel-server/key");

    auto flagged = parse_options({"--config", "x.toml", "--asr-model=small", "--asr-fallback", "none"}, *read);
    ASSERT_TRUE(flagged.ok()) << flagged.error();
    EXPECT_EQ(flagged->asr_model, "small");
    EXPECT_FALSE(flagged->asr_fallback_builtin);
    EXPECT_EQ(flagged->asr_language, "ru");
    EXPECT_EQ(config_file_path({"--config", "x.toml"}).value(), "x.toml");
    EXPECT_EQ(config_file_path({"--config=y.toml"}).value(), "y.toml");
}

TEST(ConfigFile, MistakesAreNamed) {
    const std::pair<const char*, const char*> cases[] = {
        {"[asr]\nupstream = \"ftp://x\"", "config.toml: [asr] upstream must be an http:// or https:// URL"},
        {"[asr]\ntimeout = 0", "config.toml: [asr] timeout must be a number of seconds from 1 to 600"},
        {"[asr]\nfallback = \"maybe\"", "config.toml: [asr] fallback must be \"builtin\" or \"none\""},
        {"[asr]\nmodel = 3", "config.toml: [asr] model must be a non-empty string"},
        {"[asr]\nmodle = \"x\"", "config.toml: unknown setting [asr] modle"},
        {"[colour]\nx = 1", "config.toml: unknown section [colour]"},
        {"[upstream]\nkey = \"sk-1\"", "config.toml: [upstream] key: the key is not kept in this file; name a file "
                                       "holding it (key_file) or set SORVEL_UPSTREAM_API_KEY"},
    };
    for (const auto& [text, error] : cases) {
        auto read = apply_config({}, text, "config.toml");
        ASSERT_FALSE(read.ok()) << text;
        EXPECT_EQ(read.error(), error);
    }
    auto broken = apply_config({}, "[asr\nupstream =", "config.toml");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("config.toml:1: ", 0), 0u) << broken.error();
    EXPECT_TRUE(load_config_file({}, "/nonexistent/config.toml").ok()) << "no file: the defaults";
}

}  // namespace
}  // namespace sorvel::server
