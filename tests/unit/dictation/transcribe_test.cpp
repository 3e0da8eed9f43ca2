// The speech recognition exchange against real HTTP servers on loopback.
#include <gtest/gtest.h>

#include <cstring>

#include "dictation/transcribe.h"
#include "platform/companion.h"
#include "support/loopback.h"
#include "support/temp_home.h"
#include "util/http.h"

namespace sorvel {
namespace {

using test_support::Canned;
using test_support::Loopback;
using test_support::TempHome;
using test_support::Received;
using test_support::ScopedEnv;

// At 16000 Hz, 1600 samples last 0.1 s. The body size checked below depends on this count: 44
// header bytes plus two bytes per sample make 3244.
std::vector<float> tenth_of_a_second() { return std::vector<float>(1600, 0.25f); }

// One canned answer of the service with the outcome it must lead to. `expected` is used twice:
// against the returned text or error, and for a success also inside the log line that is counted.
struct ReplyCase {
    const char* name;
    Canned reply;
    bool ok;
    std::string expected;  ///< the text, or the error (a prefix when `prefix`)
    bool prefix = false;
    // GoogleTest finds this overload by argument-dependent lookup and prints the case's name
    // instead of the bytes of the struct.
    friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class TranscribeReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TranscribeReply, AnswersAsTheServiceReplied) {
    const ReplyCase& c = GetParam();
    TempHome dirs;
    Received received;
    // The handler holds `received` by reference, so `received` is declared before the server and
    // outlives it. The server also has to exist before its address can go into the environment.
    Loopback server([&](httplib::Server& s) { test_support::canned_route(s, "/transcribe", c.reply, received); });
    ScopedEnv url("SORVEL_ASR_URL", server.url("/transcribe"));

    auto result = transcribe_audio(tenth_of_a_second(), 16000);

    // This assertion must stop the test on a mismatch: the next line takes the value or the error
    // according to `c.ok`, not according to what the result really holds.
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? result.value() : result.error());
    const std::string& got = c.ok ? result.value() : result.error();
    // `rfind` with position 0 can match only at the very start, so a result of 0 means "begins
    // with". The invalid JSON cases compare this way, leaving the wording after the colon open.
    if (c.prefix) EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    else EXPECT_EQ(got, c.expected);

    // One POST of the whole WAV file, with only the content type set by us.
    ASSERT_EQ(received.count(), 1u);
    // The count asserted just before makes index 0 valid.
    const httplib::Request& req = received.requests[0];
    EXPECT_EQ(req.get_header_value("Content-Type"), "audio/wav");
    // A 44-byte header and 1600 samples of 16 bits. Being an assertion, it also keeps `substr(8,
    // 4)` below from throwing on a body that is too short.
    ASSERT_EQ(req.body.size(), 44u + 2 * 1600);
    EXPECT_EQ(req.body.substr(0, 4), "RIFF");
    EXPECT_EQ(req.body.substr(8, 4), "WAVE");
    EXPECT_FALSE(req.has_header("Authorization"));

    // Both file checks run for failed replies too: an error must neither leave the working file
    // behind nor skip the copy in the log folder.
    EXPECT_TRUE(dirs.tmp_files().empty()) << "the working file is removed";
    EXPECT_TRUE(std::filesystem::exists(dirs.log_dir() / "last.wav"));
    // The successful texts in the table hold nothing that needs escaping, so putting plain quotes
    // around them gives the logged form.
    if (c.ok) {
        EXPECT_EQ(dirs.count_log("remote asr (" + server.url("/transcribe") + ") result: \"" + c.expected + "\""), 1u);
    } else {
        EXPECT_EQ(dirs.count_log("remote ASR failed (" + got + ")"), 1u);
    }
    for (const auto& line : dirs.log_lines())
        EXPECT_EQ(line.find("not reachable"), std::string::npos) << "the service answered: " << line;
}

// A null or absent `text` is a success with an empty text, not an error. For error statuses the
// body counts first: the 502 with an HTML page is reported as invalid JSON, without its status,
// while the 422 and 500 parse and name theirs. A `detail` that is an object instead of a string
// gives way to the general "ASR error".
INSTANTIATE_TEST_SUITE_P(
    Replies, TranscribeReply,
    ::testing::Values(
        ReplyCase{"SpacesAroundText", {200, R"({"text":"  hello there\n"})"}, true, "hello there"},
        ReplyCase{"NullText", {200, R"({"text":null})"}, true, ""},
        ReplyCase{"NoTextMember", {200, R"({"language":"en"})"}, true, ""},
        ReplyCase{"Html200", {200, "<html><body>ok</body></html>", "text/html"}, false,
                  "remote ASR returned invalid JSON: ", true},
        ReplyCase{"Status422WithDetail", {422, R"({"detail":"audio could not be decoded"})"}, false,
                  "remote ASR HTTP 422: audio could not be decoded"},
        ReplyCase{"Status500WithObjectDetail", {500, R"({"detail":{"reason":"busy"}})"}, false,
                  "remote ASR HTTP 500: ASR error"},
        ReplyCase{"Html502", {502, "<html>Bad Gateway</html>", "text/html"}, false,
                  "remote ASR returned invalid JSON: ", true}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// With no answer at all, the error keeps a fixed prefix followed by the client's own description.
// The description's wording is left open; the test asks only that it is not empty.
TEST(Transcribe, UnreachableServiceIsReportedWithTheClientsDescription) {
    TempHome dirs;
    ScopedEnv url("SORVEL_ASR_URL", test_support::unreachable_url("/transcribe"));

    auto result = transcribe_audio(tenth_of_a_second(), 16000);

    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("remote ASR failed: ", 0), 0u) << result.error();
    EXPECT_GT(result.error().size(), std::strlen("remote ASR failed: "));
    EXPECT_EQ(dirs.count_log("remote ASR failed (" + result.error() + ")"), 1u);
    // A loopback endpoint that cannot be reached is the companion service not running: say so, and how to start it.
    auto lines = dirs.log_lines();
    // `back()` on an empty vector is undefined, so the test stops here if nothing was logged.
    ASSERT_FALSE(lines.empty());
    // The command is this machine's: the package's system service, or the program started by hand.
    EXPECT_EQ(lines.back(), "the companion service is not reachable at " + std::string(std::getenv("SORVEL_ASR_URL")) +
                                " \u2014 start it with: " + companion_setup().start);
    EXPECT_TRUE(dirs.tmp_files().empty());
}

// The host is judged as a whole: all of 127.x.x.x counts, the name in upper case, and the
// bracketed IPv6 address. `127.0.0.1.example.com` begins like a loopback address but is an
// ordinary name, so a prefix comparison would get it wrong. Text that is no URL, or is empty,
// answers false.
TEST(Transcribe, OnlyALoopbackEndpointIsTheCompanionService) {
    const std::pair<const char*, bool> cases[] = {
        {"http://127.0.0.1:30308/transcribe", true},
        {"http://127.9.8.7/x", true},
        {"http://LOCALHOST:1/x", true},
        {"http://[::1]:30308/transcribe", true},
        {"https://asr.example.com/transcribe", false},
        {"http://127.0.0.1.example.com/x", false},
        {"http://128.0.0.1/x", false},
        {"http://[::2]/x", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& [url, loopback] : cases) EXPECT_EQ(http::is_loopback_url(url), loopback) << url;
}

TEST(Transcribe, EndpointIsUsedVerbatimWithItsOwnPath) {
    TempHome dirs;
    // `elsewhere` listens where a request would land if `/transcribe` were appended to the
    // configured path; it must stay at zero.
    Received received, elsewhere;
    Loopback server([&](httplib::Server& s) {
        test_support::canned_route(s, "/v2/speech/recognize", {200, R"({"text":"yes"})"}, received);
        test_support::canned_route(s, "/v2/speech/recognize/transcribe", {200, R"({"text":"no"})"}, elsewhere);
    });
    // The query belongs to the endpoint as well, so `model=small` has to arrive with the POST.
    ScopedEnv url("SORVEL_ASR_URL", server.url("/v2/speech/recognize?model=small"));

    auto result = transcribe_audio(tenth_of_a_second(), 48000);

    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "yes");
    ASSERT_EQ(received.count(), 1u);
    EXPECT_EQ(received.requests[0].get_param_value("model"), "small");
    EXPECT_EQ(elsewhere.count(), 0u);
}

TEST(Transcribe, WorkingFileIsPrivateToTheProcessAndNamedForIt) {
    TempHome dirs;
    auto path = working_wav_path();
    EXPECT_EQ(path.parent_path(), dirs.tmp());
    const std::string name = path.filename().string();
    const std::string suffix = "-" + std::to_string(::getpid()) + ".wav";
    ASSERT_EQ(name.rfind("sorvel-", 0), 0u);
    // The difference of the two sizes below is unsigned; a name shorter than the suffix would wrap
    // it to a huge position and make `substr` throw.
    ASSERT_GT(name.size(), suffix.size());
    EXPECT_EQ(name.substr(name.size() - suffix.size()), suffix);
}

TEST(Transcribe, QuotedFormEscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{{"", "\"\""},
                                           {"plain words", "\"plain words\""},
                                           {"say \"hi\"", "\"say \\\"hi\\\"\""},
                                           {"a\\b", "\"a\\\\b\""},
                                           {"line\nnext\ttab\r", "\"line\\nnext\\ttab\\r\""},
                                           {"bell\x07", "\"bell\\u{7}\""},
                                           {"Привет 😀", "\"Привет 😀\""}})
        EXPECT_EQ(quote_for_log(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sorvel

namespace sorvel {
namespace {

// The list in the body decides, not the status: a 503 that carries `languages` is an answer, while
// a 200 without it is an error. Entries that are not strings, or are empty, are dropped one by
// one, so `["ru",7,"",null]` becomes `["ru"]`.
TEST(RecognitionLanguages, AreWhatTheServiceBesideTheEndpointSays) {
    struct Case {
        const char* where;
        int status;
        const char* body;
        const char* languages;  ///< the answer's list, or nullptr for an error
    };
    const Case cases[] = {
        {"the built-in engine", 200, R"({"status":"ok","languages":["en"]})", R"(["en"])"},
        {"an upstream that detects the language", 200, R"({"languages":[]})", "[]"},
        {"a recogniser still loading", 503, R"({"status":"error","languages":["en"]})", R"(["en"])"},
        {"entries that are not language codes are left out", 200, R"({"languages":["ru",7,"",null]})", R"(["ru"])"},
        {"a service that does not say", 200, R"({"status":"ok"})", nullptr},
        {"not a service of ours", 404, "<html>Not Found</html>", nullptr},
    };
    // The server and the environment setting last for one round of the loop, so a case cannot be
    // answered by the server of the case before it.
    for (const Case& c : cases) {
        test_support::Loopback server([&](httplib::Server& s) {
            s.Get("/health", [&c](const httplib::Request&, httplib::Response& res) {
                res.status = c.status;
                res.set_content(c.body, "application/json");
            });
        });
        // The endpoint's path and query are not the health page's.
        test_support::ScopedEnv url("SORVEL_ASR_URL", server.url("/transcribe?model=small"));
        auto answer = recognition_languages();
        // A null pointer expects an error. That differs from the string "[]", which is a valid
        // answer with no languages in it.
        if (!c.languages) {
            EXPECT_FALSE(answer.ok()) << c.where;
            continue;
        }
        ASSERT_TRUE(answer.ok()) << c.where << ": " << answer.error();
        EXPECT_EQ((*answer)["languages"], nlohmann::json::parse(c.languages)) << c.where;
    }
    // Nothing listens here, so the question about languages ends in an error instead of an empty
    // list.
    test_support::ScopedEnv gone("SORVEL_ASR_URL", test_support::unreachable_url("/transcribe"));
    EXPECT_FALSE(recognition_languages().ok());
}

}  // namespace
}  // namespace sorvel
