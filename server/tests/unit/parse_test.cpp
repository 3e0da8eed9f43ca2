// GraphQL documents, bearer tokens, command-line flags and the attempt limiter.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <variant>

#include "accounts.h"
#include "config_file.h"
#include "graphql.h"
#include "options.h"
#include "settings.h"
#include "support/scoped_env.h"
#include "upstream.h"

namespace sorvel::server {
namespace {

// Walks the parsed tree downwards: operations, then variables, then nested selections. Sizes are
// checked with ASSERT before anything is indexed, because an index past the end would be undefined
// behaviour and not a failed check.
TEST(GraphqlParse, ReadsTheDesktopDocuments) {
    auto login = gql::parse_document(
        "mutation($e:String!,$p:String!){ login(email:$e,password:$p){ token user{ id email name } } }");
    // The text after << is evaluated only when the assertion fails, so error() is read only when
    // there is no value. The other tests here rely on this too, some of them with the value in
    // place of the error.
    ASSERT_TRUE(login) << login.error();
    ASSERT_EQ(login->size(), 1u);
    const auto& op = (*login)[0];
    EXPECT_EQ(op.kind, gql::OperationKind::mutation);
    ASSERT_EQ(op.variables.size(), 2u);
    EXPECT_EQ(op.variables[0].name, "e");
    // The "!" of String! is not part of the type name; it comes back as non_null.
    EXPECT_EQ(op.variables[0].type_name, "String");
    EXPECT_TRUE(op.variables[0].non_null);
    ASSERT_EQ(op.selection.size(), 1u);
    const auto& field = op.selection[0];
    EXPECT_EQ(field.name, "login");
    ASSERT_EQ(field.arguments.size(), 2u);
    // The argument is called password and its variable p, so a parser that mixed up the two names
    // would fail here. The variable's name is kept without its "$".
    EXPECT_EQ(field.arguments[1].name, "password");
    EXPECT_EQ(field.arguments[1].variable, std::optional<std::string>("p"));
    ASSERT_EQ(field.selection.size(), 2u);
    EXPECT_EQ(field.selection[1].name, "user");
    EXPECT_EQ(field.selection[1].selection.size(), 3u);

    // A document that starts with a brace and no keyword is a query.
    auto me = gql::parse_document("{ me { id email name } }");
    ASSERT_TRUE(me) << me.error();
    EXPECT_EQ((*me)[0].kind, gql::OperationKind::query);

    // The \n is a real line break in this literal and ends the "#" comment. If the comment ran on,
    // the closing braces would be lost with it and the document would be refused.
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
    // The nested row has nine selection levels, a down to i, which is past the limit but does not
    // pin it exactly. The last row is a valid document behind max_document_bytes + 1 spaces, so
    // blank space counts towards the length. An empty selection is refused at its closing brace,
    // not read as selecting nothing.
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
        // The text is cut to 60 characters because the oversized row would otherwise flood the
        // log.
        ASSERT_FALSE(parsed) << text.substr(0, 60);
        // Only a part of the message is looked for, so text around it, such as a position, may
        // change without breaking this test.
        EXPECT_NE(parsed.error().find(error), std::string::npos) << text.substr(0, 60) << ": " << parsed.error();
    }
}

TEST(BearerToken, TakesTheTokenOfABearerHeader) {
    // The scheme matches in any letter case and spaces around the token are dropped, but at least
    // one space must separate them: "Bearerabc" gives nothing. An empty result stands for every
    // header without a bearer token, so the caller gets no reason.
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
    // A value may be the next argument or follow "=" in the same one. Ports 0 and 65535 are the
    // two ends of the accepted range.
    auto options = parse_options({"--asr-port", "1234", "--polish-port=0", "--api-port", "65535", "--host",
                                  "0.0.0.0", "--data-dir=/tmp/x", "--decoders", "3"});
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->asr_port, 1234);
    EXPECT_EQ(options->polish_port, 0);
    EXPECT_EQ(options->api_port, 65535);
    EXPECT_EQ(options->host, "0.0.0.0");
    EXPECT_EQ(options->data_dir, "/tmp/x");
    EXPECT_EQ(options->decoders, 3u);
    EXPECT_FALSE(options->allow_app_key_tickets);
    auto lenient = parse_options({"--allow-app-key-tickets"});
    ASSERT_TRUE(lenient) << lenient.error();
    EXPECT_TRUE(lenient->allow_app_key_tickets);

    // The list holds only the arguments, without the program's name, so an empty list is a start
    // with no flags and must give every default.
    auto defaults = parse_options({});
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->asr_port, 30308);
    EXPECT_EQ(defaults->polish_port, 31107);
    EXPECT_EQ(defaults->api_port, 30300);
    EXPECT_EQ(defaults->host, "127.0.0.1");
}

TEST(Options, RefusesBadFlags) {
    // These rows check the refusal alone. They cover a port above 65535, text for a number, a
    // missing value, a count below 1, an unknown flag and an empty folder.
    const std::vector<std::vector<std::string>> cases = {
        {"--asr-port", "70000"}, {"--api-port", "x"}, {"--api-port"}, {"--decoders", "0"}, {"--bogus"}, {"--data-dir="},
    };
    for (const auto& args : cases) EXPECT_FALSE(parse_options(args)) << args[0];
}

TEST(Options, NamesTheFlagAndTheValueInErrors) {
    // A value that is absent and one that is empty are different errors: "--asr-port" alone needs
    // a value, while "--api-port=" has an empty one, so its message ends right after the colon and
    // space. In "--polish-port -1" the dash does not make -1 a flag; it is taken as the value and
    // then refused. A flag without a value does not swallow its neighbour, so the last row blames
    // --upstream-key-file.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus=1"}, "unknown option: --bogus=1"},
        {{"--asr-port"}, "--asr-port needs a value"},
        {{"--polish-port", "-1"}, "--polish-port: not a port number: -1"},
        {{"--api-port="}, "--api-port: not a port number: "},
        {{"--decoders", "257"}, "--decoders: expected a number from 1 to 256: 257"},
        {{"--host="}, "--host must not be empty"},
        {{"--model-dir", ""}, "--model-dir must not be empty"},
        {{"--asr-upstream="}, "--asr-upstream must not be empty"},
        {{"--polish-upstream", "ftp://x"}, "--polish-upstream: expected an http:// or https:// URL: ftp://x"},
        {{"--asr-timeout=0"}, "--asr-timeout: expected seconds from 1 to 600: 0"},
        {{"--asr-fallback", "maybe"}, "--asr-fallback: expected builtin or none: maybe"},
        {{"--allow-app-key-tickets", "--upstream-key-file"}, "--upstream-key-file needs a value"},
    };
    for (const auto& [args, error] : cases) {
        auto parsed = parse_options(args);
        ASSERT_FALSE(parsed) << args[0];
        EXPECT_EQ(parsed.error(), error);
    }
    // "--bogus" passes because --config takes the next argument as its value, whatever it looks
    // like. Flags that need no value ignore text after "=", so "--allow-app-key-tickets=no" still
    // switches the option on.
    auto skipped = parse_options({"--config", "--bogus", "--help=x", "-h", "--version", "--allow-app-key-tickets=no"});
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_TRUE(skipped->show_help);
    EXPECT_TRUE(skipped->show_version);
    EXPECT_TRUE(skipped->allow_app_key_tickets);
}

// Under the system unit systemd names the state folder (StateDirectory=); a
// service started by hand keeps its data in the user's XDG data folder.
TEST(Options, DefaultDataFolderPrefersTheStateDirectoryOfSystemd) {
    // nullopt leaves a variable unset, while "" sets it to nothing. Both occur below because the
    // two must lead to the same fallback.
    struct Case {
        std::optional<std::string> state, xdg_data, home;
        std::string folder;  ///< the answer, or empty: an error
    };
    // The order is state, then xdg_data, then home. A colon-separated state list gives its first
    // entry, used as it is; the XDG folder gets /sorvel-server added, and home gets
    // /.local/share/sorvel-server. An empty or relative value is passed over like an unset one, so
    // "relative/state" falls through to home.
    const Case cases[] = {
        {"/var/lib/sorvel-server", "/home/u/data", "/home/u", "/var/lib/sorvel-server"},
        {"/var/lib/sorvel-server:/var/lib/other", std::nullopt, "/home/u", "/var/lib/sorvel-server"},
        {std::nullopt, "/home/u/data", "/home/u", "/home/u/data/sorvel-server"},
        {"", "/home/u/data", "/home/u", "/home/u/data/sorvel-server"},
        {"relative/state", std::nullopt, "/home/u", "/home/u/.local/share/sorvel-server"},
        {std::nullopt, "relative", "/home/u", "/home/u/.local/share/sorvel-server"},
        {std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.value_or("(unset)") + " / " + c.xdg_data.value_or("(unset)"));
        // All three variables are fixed for every row, so the environment of whoever runs the
        // tests cannot decide the answer. They are named locals because a temporary would be gone
        // before default_data_dir reads the environment.
        test_support::ScopedEnv state("STATE_DIRECTORY", c.state);
        test_support::ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data);
        test_support::ScopedEnv home("HOME", c.home);
        auto folder = default_data_dir();
        if (c.folder.empty()) {
            ASSERT_FALSE(folder) << *folder;
            EXPECT_EQ(folder.error(), "neither STATE_DIRECTORY, XDG_DATA_HOME nor HOME is set; pass --data-dir");
        } else {
            ASSERT_TRUE(folder) << folder.error();
            EXPECT_EQ(*folder, c.folder);
        }
    }
}

TEST(Options, UsageListsEveryFlagWithItsDefault) {
    // The whole text is compared, so a new flag, a changed default or a different line break has
    // to be repeated here. SORVEL_SERVER_MODEL_DIR is joined to its neighbours by the compiler and
    // must therefore be a string literal.
    EXPECT_EQ(usage_text(),
              "usage: sorvel-server [options]\n"
              "  --host ADDR          address to listen on (default 127.0.0.1)\n"
              "  --asr-port N         port of POST /transcribe (default 30308)\n"
              "  --polish-port N      port of POST /enhance (default 31107)\n"
              "  --api-port N         port of /api/graphql and /admin-api (default 30300)\n"
              "  --data-dir DIR       database folder (default $STATE_DIRECTORY under systemd,\n"
              "                       else $XDG_DATA_HOME/sorvel-server)\n"
              "  --model-dir DIR      PocketSphinx US English model folder\n"
              "                       (default " SORVEL_SERVER_MODEL_DIR ")\n"
              "  --decoders N         parallel speech decoders (default: one per core)\n"
              "  --allow-app-key-tickets\n"
              "                       support tickets with the application key alone, without\n"
              "                       the account's session token (for older clients)\n"
              "  --asr-upstream URL   send recordings to this OpenAI-compatible transcription\n"
              "                       endpoint (.../v1/audio/transcriptions) instead of PocketSphinx\n"
              "  --asr-model NAME     model asked of the upstream (default whisper-1)\n"
              "  --asr-language CODE  language told to the upstream (default: it detects)\n"
              "  --asr-timeout S      seconds to wait for the upstream (default 60)\n"
              "  --asr-fallback builtin|none\n"
              "                       what answers when the upstream fails (default none)\n"
              "  --polish-upstream URL\n"
              "                       polish with this OpenAI-compatible chat-completions endpoint\n"
              "                       (.../v1/chat/completions); the rules answer when it fails\n"
              "  --polish-model NAME  model asked of the polishing upstream (default \"default\")\n"
              "  --upstream-key-file PATH\n"
              "                       the upstreams' API key (else SORVEL_UPSTREAM_API_KEY)\n"
              "  --config PATH        settings file (default $XDG_CONFIG_HOME/sorvel-server/config.toml);\n"
              "                       flags override it\n"
              "  --help, --version\n"
              "Port 0 picks a free port. SORVEL_APP_API_KEY overrides the built-in application key.\n");
}

// Each row's rule fits the member it sets, and every flag and file key is named once.
TEST(Settings, EveryRowIsWhole) {
    // The sets hold views into the table's own text, not copies. insert() reports false in .second
    // for a value already present, which is how a repeated flag or key shows up.
    std::set<std::string_view> flags;
    std::set<std::pair<std::string_view, std::string_view>> keys;
    for (const Setting& s : settings()) {
        SCOPED_TRACE(std::string(s.flag));
        EXPECT_TRUE(s.flag.starts_with("--"));
        EXPECT_TRUE(flags.insert(s.flag).second);
        EXPECT_FALSE(s.usage.empty());
        // A row has both a section and a key, or neither; with neither it can be set by flag only.
        EXPECT_EQ(s.section.empty(), s.key.empty());
        if (!s.key.empty()) {
            EXPECT_TRUE(keys.insert({s.section, s.key}).second);
            // Addresses are compared, so the lookup must return the very row of the table and not
            // an equal copy. The same holds for find_flag below.
            EXPECT_EQ(find_key(s.section, s.key), &s);
        }
        EXPECT_EQ(find_flag(s.flag), &s);
        // "{}" marks the place of the default in the usage line. The default is read through the
        // target member, so a row with no target has nothing to put there.
        if (s.usage.find("{}") != std::string_view::npos) {
            EXPECT_FALSE(std::holds_alternative<std::monostate>(s.target)) << "the usage shows a default";
        }
        // The kind decides how a value is read and the target says where it is stored. The variant
        // lets any pair compile, so this switch is what ties them together; a new kind needs its
        // own case.
        switch (s.kind) {
            case ValueKind::text:
            case ValueKind::url:
                EXPECT_TRUE(std::holds_alternative<std::string Options::*>(s.target));
                EXPECT_FALSE(s.metavar.empty());
                break;
            case ValueKind::integer:
                EXPECT_TRUE(std::holds_alternative<int Options::*>(s.target) ||
                            std::holds_alternative<long Options::*>(s.target) ||
                            std::holds_alternative<std::size_t Options::*>(s.target));
                // With min above max no number could pass.
                EXPECT_LE(s.min, s.max);
                EXPECT_FALSE(s.flag_error.empty());
                // A number that can also come from the settings file needs a second wording for
                // its error there, and a flag-only one must have none.
                EXPECT_EQ(s.file_error.empty(), s.key.empty());
                EXPECT_FALSE(s.metavar.empty());
                break;
            // A choice is a pair of words stored as one bool.
            case ValueKind::choice:
                EXPECT_TRUE(std::holds_alternative<bool Options::*>(s.target));
                EXPECT_FALSE(s.yes.empty());
                EXPECT_FALSE(s.no.empty());
                break;
            // The flag being there is the whole value, so there is no placeholder to show in the
            // usage and no key for the file.
            case ValueKind::presence:
                EXPECT_TRUE(std::holds_alternative<bool Options::*>(s.target));
                EXPECT_TRUE(s.metavar.empty());
                EXPECT_TRUE(s.key.empty()) << "not a file setting";
                break;
            // No Options member receives this value, hence the empty target.
            case ValueKind::file_path:
                EXPECT_TRUE(std::holds_alternative<std::monostate>(s.target));
                EXPECT_TRUE(s.key.empty()) << "not a file setting";
                break;
        }
    }
    // --help is accepted by parse_options without being a row. The upstream key is no setting
    // either, although apply_config knows the name well enough to answer it with an error of its
    // own.
    EXPECT_EQ(find_flag("--help"), nullptr);
    EXPECT_EQ(find_key("upstream", "key"), nullptr);
    EXPECT_FALSE(is_section("colour"));
}

TEST(AttemptLimiter, BlocksAtTheLimitAndForgivesSuccesses) {
    // Two attempts per key. The hour is far longer than the test runs, so no attempt expires
    // midway and only forgive and clear can free a key.
    AttemptLimiter limiter(2, std::chrono::seconds(3600));
    EXPECT_TRUE(limiter.try_attempt("a"));
    EXPECT_TRUE(limiter.try_attempt("a"));
    EXPECT_FALSE(limiter.try_attempt("a"));
    EXPECT_TRUE(limiter.try_attempt("b"));  // keys are independent
    // forgive gives back one attempt, not all: the count for "a" goes from 2 to 1, so one more
    // passes and the next is refused. It also shows that the refused attempt was not counted,
    // since 3 less 1 would still be at the limit.
    limiter.forgive("a");
    EXPECT_TRUE(limiter.try_attempt("a"));
    EXPECT_FALSE(limiter.try_attempt("a"));
    limiter.clear("a");
    EXPECT_TRUE(limiter.try_attempt("a"));
}

TEST(AttemptLimiter, KeepsABoundedTableWithoutTheKeysThemselves) {
    // One attempt per key and room for 100 keys.
    AttemptLimiter limiter(1, std::chrono::seconds(3600), 100);
    const std::string long_key(1 << 20, 'k');
    // A thousand different keys each make their first attempt, and every one must pass. A full
    // table therefore makes room for a new key and does not refuse it.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limiter.try_attempt(long_key + std::to_string(i)));
    EXPECT_LE(limiter.size(), 100u);
    // 6,400 bytes for the whole table is far less than one key of 1 MiB, so keys of this length
    // cannot be stored as they are.
    EXPECT_LE(limiter.stored_bytes(), 100u * 64);
    EXPECT_FALSE(limiter.try_attempt(long_key + "999"));  // the newest keys are the ones kept
}

TEST(ClientAddressKey, LoopbackIsOneClientAndSoIsAnIpv6Network) {
    // The whole 127.x.x.x range and ::1 share one key. An IPv4 address written as ::ffff:a.b.c.d
    // gets the same key as its plain form, so a client is counted once whichever way it connects.
    // Other IPv6 addresses keep their first four groups: 2001:db8:1:2::1 and the long address
    // above it fall together, while 2001:db8:1:3::1 stays apart.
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
    // 250 letters and the five characters of "@b.cd" make 255. The shape is valid, so only the
    // length can be the reason for refusal.
    EXPECT_FALSE(normalize_email(std::string(250, 'a') + "@b.cd"));
}

TEST(NormalizeEmail, RefusesInvisibleCharactersThatMakeLookAlikes) {
    // Each would make an address that reads as zed@example.com but is another.
    const char* invisible[] = {
        "\u200B",      // zero-width space
        "\u200C",      // zero-width non-joiner
        "\u200D",      // zero-width joiner
        "\u2060",      // word joiner
        "\uFEFF",      // zero-width no-break space
        "\u00AD",      // soft hyphen
        "\u034F",      // combining grapheme joiner
        "\u061C",      // Arabic letter mark
        "\u200E",      // left-to-right mark
        "\u202E",      // right-to-left override
        "\u2066",      // left-to-right isolate
        "\u180E",      // Mongolian vowel separator
        "\uFE0F",      // variation selector
        "\U000E0041",  // tag letter A
    };
    for (const char* c : invisible) {
        // Each character is tried both before and after the "@", since the two parts could be
        // checked by different rules.
        for (const std::string& address : {"zed" + std::string(c) + "@example.com", "zed@exam" + std::string(c) + "ple.com"}) {
            auto result = normalize_email(address);
            EXPECT_FALSE(result) << address;
            // error() may be read only when there is no value, and EXPECT_FALSE does not stop the
            // test.
            if (!result) {
                EXPECT_EQ(result.error(), "invalid email address");
            }
        }
    }
    // Letters beyond ASCII stay welcome.
    EXPECT_EQ(normalize_email("Зоя@пример.рф").value(), "зоя@пример.рф");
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
    // The first argument holds the options to start from and the last is only the name shown in
    // errors; the text has already been read.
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

    // Flags win because they are parsed second, on top of what the file gave. Members no flag
    // touches keep the file's value, as asr_language does.
    auto flagged = parse_options({"--config", "x.toml", "--asr-model=small", "--asr-fallback", "none"}, *read);
    ASSERT_TRUE(flagged.ok()) << flagged.error();
    EXPECT_EQ(flagged->asr_model, "small");
    EXPECT_FALSE(flagged->asr_fallback_builtin);
    EXPECT_EQ(flagged->asr_language, "ru");
    // The path has to be known before the file can be read, and the file has to be applied before
    // the flags, so the arguments are searched for --config separately. named records that the
    // user asked for this file, which decides whether a missing one is an error.
    EXPECT_EQ(config_file_path({"--config", "x.toml"}).value().path, "x.toml");
    EXPECT_TRUE(config_file_path({"--config", "x.toml"}).value().named);
    EXPECT_EQ(config_file_path({"--config=y.toml"}).value().path, "y.toml");
}

TEST(ConfigFile, MistakesAreNamed) {
    // Unknown names are errors and not skipped, so the misspelt "modle" cannot leave a default in
    // force unnoticed. A key written into the file gets its own message, which does not repeat the
    // value.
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
}

TEST(ConfigFile, OnlyARegularFileOfBoundedSizeAndDepthIsRead) {
    // The process id keeps test processes running at the same time out of each other's folder. It
    // is emptied first because a failed ASSERT leaves the test before the clean-up at its end.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("sorvel-config-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "folder");
    const std::string at = dir.string() + "/";
    auto file = [&](const std::string& name, const std::string& text) {
        // The stream is a temporary, so it is closed and its text written out before the path is
        // returned.
        std::ofstream(dir / name, std::ios::binary) << text;
        return at + name;
    };
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The loader
    // must recognise it without getting stuck.
    ASSERT_EQ(::mkfifo((at + "fifo").c_str(), 0600), 0);
    // The first argument is the target and may not exist yet, so the two links can be made to
    // point at each other.
    std::filesystem::create_symlink(at + "loop-b", at + "loop-a");
    std::filesystem::create_symlink(at + "loop-a", at + "loop-b");
    // A key nested 50,000 deep: about 100 KB, which the parser's recursion
    // does not survive; a tenth of it is within the size bound.
    std::string deep = "a";
    for (int i = 0; i < 5000; ++i) deep += ".a";
    // The same depth reached through a value: about 10 KB of brackets, again small enough to pass
    // the size check and be stopped by the depth check.
    std::string arrays = "[asr]\nmodel = " + std::string(5000, '[') + std::string(5000, ']') + "\n";
    struct Case {
        std::string path;
        bool named;
        std::string error;  ///< empty: read, with the model below
    };
    // The files are written while this array is being built. A missing file is an error only when
    // it was named; otherwise the options stay as they were. A path that exists but is not a
    // regular file is an error either way.
    const Case cases[] = {
        {file("good.toml", "[asr]\nmodel = \"small\" # a.b.c.d\nlanguage = \"en\"\n"), true, ""},
        {at + "missing.toml", false, ""},
        {at + "missing.toml", true, "cannot read the settings file " + at + "missing.toml: No such file or directory"},
        {at + "folder", true, "the settings file " + at + "folder is not a regular file"},
        {at + "folder", false, "the settings file " + at + "folder is not a regular file"},
        {at + "fifo", true, "the settings file " + at + "fifo is not a regular file"},
        {"/dev/zero", true, "the settings file /dev/zero is not a regular file"},
        {at + "loop-a", true, "cannot read the settings file " + at + "loop-a: Too many levels of symbolic links"},
        {file("big.toml", std::string(70000, '#')), true, "the settings file " + at + "big.toml is larger than 65536 bytes"},
        {file("deep.toml", deep + " = 1\n"), true, at + "deep.toml: nested deeper than 32 levels"},
        {file("arrays.toml", arrays), true, at + "arrays.toml: nested deeper than 32 levels"},
        {file("header.toml", "[" + deep + "]\nx = 1\n"), true, at + "header.toml: nested deeper than 32 levels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Options base;
        // A model unlike any in the files shows whether something was read: "base" must survive a
        // missing file, and good.toml must replace it with "small".
        base.asr_model = "base";
        auto read = load_config_file(base, ConfigFile{c.path, c.named});
        if (c.error.empty()) {
            ASSERT_TRUE(read.ok()) << read.error();
            EXPECT_EQ(read->asr_model, c.path.ends_with("good.toml") ? "small" : "base");
        } else {
            ASSERT_FALSE(read.ok()) << c.error;
            EXPECT_EQ(read.error(), c.error);
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(ConfigFile, NestingIsCountedOutsideStringsAndComments) {
    // Brackets and the dots of a key each add a level: [asr] is 1, a.b.c is 2 and [[[1]]] is 3.
    // The four brackets inside the multi-line string add nothing, so that row is 0. Counting
    // quoted text would refuse ordinary values such as URLs.
    const std::pair<const char*, int> cases[] = {
        {"[asr]\nmodel = \"a.b.c\"\n", 1},
        {"[polish]\nupstream = 'http://x.y.z/v1/chat'\n# a.b.c.d.e\n", 1},
        {"a.b.c = 1\n", 2},
        {"[a.b]\nc = { d.e = [1.5, 2.5] }\n", 3},
        {"x = \"\"\"\n[[[[\n\"\"\"\n", 0},
        {"x = [[[1]]]\n", 3},
    };
    for (const auto& [text, depth] : cases) EXPECT_EQ(toml_nesting(text), depth) << text;
}

}  // namespace
}  // namespace sorvel::server

namespace sorvel::server {
namespace {

TEST(UpstreamKey, OnlyARegularFileOfBoundedSizeWithOnePrintableLine) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("sorvel-key-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "folder");
    auto file = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A row with both key and error empty is a success: no key is configured, and that is allowed.
    struct Case {
        std::string file;
        const char* environment;
        std::string key;    ///< the key, or
        std::string error;  ///< the error's text
    };
    const std::string at = dir.string() + "/";
    // A file gives its first line without the line end and trailing spaces, so "second line" is
    // dropped. The environment is used when no file is named, and its whole value is the key, so a
    // line break there is refused and not cut off. A named file that holds nothing is an error,
    // unlike naming none at all.
    const Case cases[] = {
        {file("good", "sk-abc123\r\nsecond line\n"), nullptr, "sk-abc123", ""},
        {file("spaces", "sk-abc  \n"), nullptr, "sk-abc", ""},
        {"", "sk-from-env", "sk-from-env", ""},
        {"", nullptr, "", ""},
        {file("empty", ""), nullptr, "", "the upstream key file " + at + "empty holds no key"},
        {file("blank", "\n\n"), nullptr, "", "the upstream key file " + at + "blank holds no key"},
        {file("big", std::string(5000, 'k')), nullptr, "", "the upstream key file " + at + "big is larger than 4096 bytes"},
        {(dir / "folder").string(), nullptr, "", "the upstream key file " + at + "folder is not a regular file"},
        {fifo, nullptr, "", "the upstream key file " + fifo + " is not a regular file"},
        {"/dev/zero", nullptr, "", "the upstream key file /dev/zero is not a regular file"},
        {at + "missing", nullptr, "", "cannot read the upstream key file " + at + "missing: No such file or directory"},
        {file("control", "sk-a\x1b[2Jb\n"), nullptr, "",
         "the upstream key file " + at + "control holds a control character: a key is one line of printable text"},
        {"", "sk-a\r\nX-Injected: yes", "",
         "SORVEL_UPSTREAM_API_KEY holds a control character: a key is one line of printable text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file + " / " + (c.environment ? c.environment : "(unset)"));
        auto key = read_upstream_key(c.file, c.environment);
        if (c.error.empty()) {
            ASSERT_TRUE(key) << key.error();
            EXPECT_EQ(*key, c.key);
        } else {
            ASSERT_FALSE(key) << *key;
            EXPECT_EQ(key.error(), c.error);
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sorvel::server
