// Recognition through an upstream recogniser: a fake OpenAI-compatible
// transcription endpoint on loopback, written here, that records what it was
// sent and answers as each case needs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "fixtures.h"
#include "support/loopback.h"
#include "polish.h"
#include "polish_check.h"
#include "upstream.h"

namespace sorvel::server {
namespace {

using nlohmann::json;
using namespace sorvel::server::testing;

// Runs the service against a fake engine on loopback and compares both ends: what the fake was
// sent, and what the client and the service's log got back. FakeUpstream plays the engine, Started
// owns one service set up to call it, and transcribe() or enhance() posts to that service as a
// client would. The fake is declared before Started, so the service is torn down while its
// upstream still exists. The AnswerCheck test needs neither and calls the answer check directly.
constexpr const char* secret_key = "sk-upstream-5f1e9c";

/// An upstream engine on loopback: remembers the last request's parts and
/// answers `status` and `body`, after `delay_ms`.
struct FakeUpstream {
    // Guards the recorded strings below. The handler reads `status`, `body` and `delay_ms` without
    // it, so a test changes those only while no call is under way.
    std::mutex mutex;
    std::string file, file_type, model, language, response_format, authorization, request_body;
    std::atomic<int> calls{0};
    // Goes up once a call is recorded and down when its wait is over. A call stuck in `hold` stays
    // counted even if its caller has gone.
    std::atomic<int> in_flight{0};
    std::atomic<bool> hold{false};  ///< while true, every call waits (an upstream that hangs)
    int status = 200;
    std::string body = R"({"text":"hello from upstream"})";
    int delay_ms = 0;
    std::string path;
    // Last: it starts answering once everything above is in place, and stops first.
    sorvel::test_support::Loopback loopback;

    // One handler serves both kinds of endpoint: a transcription call is checked through its form
    // parts, a chat call through `request_body`. `path` is declared before `loopback`, so it is
    // already set when the route is registered.
    explicit FakeUpstream(std::string route = "/v1/audio/transcriptions")
        : path(std::move(route)), loopback([this](httplib::Server& server) {
              server.Post(path, [this](const httplib::Request& req, httplib::Response& res) {
                  ++calls;
                  {
                      // The lock covers the recording alone and is released before the waits
                      // below. Held across them, one hanging call would block the other calls and
                      // any test that reads the fields.
                      std::lock_guard<std::mutex> lock(mutex);
                      request_body = req.body;
                      // A part that was not sent is recorded as an empty string, so a missing
                      // field shows up as a failed comparison in the test.
                      auto field = [&](const char* name) {
                          return req.has_file(name) ? req.get_file_value(name).content : "";
                      };
                      file = field("file");
                      file_type = req.has_file("file") ? req.get_file_value("file").content_type : "";
                      model = field("model");
                      language = field("language");
                      response_format = field("response_format");
                      authorization = req.get_header_value("Authorization");
                  }
                  ++in_flight;
                  if (delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                  while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  --in_flight;
                  // Read after the waits, so a held call answers with the values in place when it
                  // is released.
                  res.status = status;
                  res.set_content(body, "application/json");
              });
          }) {}
    std::string url() const { return loopback.url(path); }
};

struct Reply {
    // Stays 0 when no HTTP answer came at all, which no real status can be confused with.
    int status = 0;
    json body;
};

// Makes its own client for each call, so several threads may use it at once. A reply that is not
// JSON gives a discarded value instead of an exception, which would end the program if it escaped
// a client thread.
Reply transcribe(Service& service, const std::string& wav) {
    httplib::Client client("127.0.0.1", service.asr_port());
    client.set_read_timeout(60, 0);
    auto res = client.Post("/transcribe", wav, "audio/wav");
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
}

// Member order matters: `service` comes last and so is destroyed first, while the log, its mutex
// and the data directory it uses are still alive.
struct Started {
    TempDir dir;
    std::vector<std::string> log;
    std::mutex log_mutex;
    std::unique_ptr<Service> service;

    // An upstream left as `{}` keeps its default settings, so a test configures just the one it is
    // about. Tests assert `service` before using it.
    explicit Started(UpstreamAsr upstream, UpstreamPolisher polisher = {}) {
        ServiceConfig config;
        config.data_dir = dir.path;
        config.decoders = 1;
        config.upstream_asr = std::move(upstream);
        config.upstream_polisher = std::move(polisher);
        // Captures `this`, so the object must stay where it was built. The lock lets the service
        // log from its request threads while a test reads.
        config.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(log_mutex);
            log.push_back(line);
        };
        service = start_service(std::move(config));
    }
    // Builds a copy under the lock, so it can be polled while the service is still logging.
    std::string log_text() {
        std::lock_guard<std::mutex> lock(log_mutex);
        std::string out;
        for (const auto& l : log) out += l + "\n";
        return out;
    }
};

TEST(Upstream, SendsTheRecordingAsAskedAndPassesTheTextOn) {
    FakeUpstream fake;
    // The fields are positional: URL, model, language, key, timeout, and whether to fall back to
    // the built-in recogniser.
    Started s({fake.url(), "large-v3", "ru", secret_key, std::chrono::seconds(10), false});
    ASSERT_TRUE(s.service);
    const std::string wav = read_file(librivox_clip("0930").wav_path);
    Reply reply = transcribe(*s.service, wav);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, json({{"text", "hello from upstream"}}));
    // The strings were written on a server thread; taking the mutex makes reading them here well
    // ordered.
    std::lock_guard<std::mutex> lock(fake.mutex);
    EXPECT_EQ(fake.file, wav) << "the WAV arrives byte for byte";
    EXPECT_EQ(fake.file_type, "audio/wav");
    EXPECT_EQ(fake.model, "large-v3");
    EXPECT_EQ(fake.language, "ru");
    EXPECT_EQ(fake.response_format, "json");
    EXPECT_EQ(fake.authorization, std::string("Bearer ") + secret_key);
    // The language the upstream is told is the one the service reports.
    auto health = httplib::Client("127.0.0.1", s.service->asr_port()).Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(json::parse(health->body)["languages"], json::parse(R"(["ru"])"));
}

// Runs every case twice, without and with the fallback, on a fresh fake and service each time, so
// no log line from one run can satisfy another. The same `error` text is expected in the client's
// detail and in the log.
TEST(Upstream, FailuresAnswerAnErrorOrFallBackToTheBuiltInRecogniser) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        int delay_ms;
        const char* error;
    };
    const Case cases[] = {
        {"server error", 500, R"({"error":"boom"})", 0, "upstream recogniser: HTTP 500"},
        {"wrong key", 401, R"({"error":"unauthorized"})", 0, "upstream recogniser: HTTP 401"},
        {"garbage", 200, "<html>not json</html>", 0, "upstream recogniser: no text in the reply"},
        {"no text member", 200, R"({"segments":[]})", 0, "upstream recogniser: no text in the reply"},
        {"too slow", 200, R"({"text":"late"})", 2500, "upstream recogniser timed out"},
    };
    const SpeechClip clip = librivox_clip("0930");
    const std::string wav = read_file(clip.wav_path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool fallback : {false, true}) {
            FakeUpstream fake;
            fake.status = c.status;
            fake.body = c.body;
            fake.delay_ms = c.delay_ms;
            // The 1 s timeout is what the "too slow" case overruns with its 2500 ms delay; the
            // other cases answer without delay.
            Started s({fake.url(), "whisper-1", "", secret_key, std::chrono::seconds(1), fallback});
            ASSERT_TRUE(s.service);
            Reply reply = transcribe(*s.service, wav);
            if (!fallback) {
                EXPECT_EQ(reply.status, 502);
                EXPECT_EQ(reply.body, json({{"detail", c.error}}));
                // The service's own log keeps the reason too, not only the client.
                EXPECT_NE(s.log_text().find(std::string(c.error) + "; answered 502"), std::string::npos)
                    << s.log_text();
            } else {
                // PocketSphinx answers instead, and the log says why.
                EXPECT_EQ(reply.status, 200);
                ASSERT_TRUE(reply.body.contains("text"));
                // Up to half the words may be wrong: the point is that the recording itself was
                // decoded, not how well.
                EXPECT_LT(word_error_rate(clip.reference, reply.body["text"].get<std::string>()), 0.5);
                EXPECT_NE(s.log_text().find(std::string(c.error) + "; using the built-in recogniser"), std::string::npos)
                    << s.log_text();
            }
            EXPECT_EQ(s.log_text().find(secret_key), std::string::npos) << "the key is never logged";
        }
    }
}

TEST(Upstream, ItsTextIsCleanedAndBoundedByTheRecording) {
    const std::string wav = read_file(librivox_clip("0930").wav_path);
    FakeUpstream fake;
    // The NUL is added as a char because a literal would end there, and the last literal is split
    // so that the `d` of `dlrow` is not read as another hex digit. Expected result: the NUL
    // vanishes, CR LF becomes one space, and the whole `ESC[2J` sequence and the U+202E direction
    // override are dropped, which leaves "hi there X-Evil: 1 dlrow".
    fake.body = json({{"text", std::string("hi") + '\0' + " there\r\nX-Evil: 1 \x1b[2J\xe2\x80\xae" "dlrow"}}).dump();
    Started s({fake.url(), "whisper-1", "", secret_key, std::chrono::seconds(10), false});
    ASSERT_TRUE(s.service);
    Reply reply = transcribe(*s.service, wav);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, json({{"text", "hi there X-Evil: 1 dlrow"}}));

    // Far more than a few seconds of speech, though within the reply's size bound.
    fake.body = json({{"text", std::string(5000, 'a')}}).dump();
    // The same service is asked again; the first call has finished, so replacing the fake's body
    // is free of races.
    reply = transcribe(*s.service, wav);
    EXPECT_EQ(reply.status, 502);
    const std::string detail = reply.body.value("detail", "");
    // Searching backwards from position 0 makes this a prefix test: the length of the recording
    // that follows is left open.
    EXPECT_EQ(detail.rfind("upstream recogniser: answered 5000 characters for ", 0), 0u) << detail;
}

/// Polls `done` every 10 ms for up to `limit`; answers whether it came true.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    // The condition is tested before the clock, so it is checked at least once and once more after
    // the last sleep. The steady clock keeps the limit unaffected by changes to the system time.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(Upstream, AHangingUpstreamHoldsAtMostItsShareAndHealthAnswersMeanwhile) {
    const std::string wav = read_file(librivox_clip("0930").wav_path);
    FakeUpstream fake;
    fake.hold = true;
    // The 30 s timeout must outlast the checks made while the fake hangs: up to 10 s of polling
    // and a 5 s read of /health. If it ran out first, the held calls would fail instead of
    // passing.
    Started s({fake.url(), "whisper-1", "", secret_key, std::chrono::seconds(30), false});
    ASSERT_TRUE(s.service);
    // More than the listener's 64 threads: unbounded, they would all wait and /health behind them.
    const int asked = 80;
    // Sized before the threads start, so each one writes its own slot without a lock and nothing
    // reallocates. The slots are read after the joins.
    std::vector<Reply> replies(asked);
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < asked; ++i)
        clients.emplace_back([&, i] {
            replies[i] = transcribe(*s.service, wav);
            // Counted after the reply is stored; during the hold this reaches just the number of
            // calls that were turned away.
            ++answered;
        });
    // The calls beyond the bound are answered at once, the others wait on the upstream.
    EXPECT_TRUE(eventually([&] { return answered == asked - max_upstream_calls; })) << answered;
    httplib::Client health("127.0.0.1", s.service->asr_port());
    health.set_read_timeout(5, 0);
    auto answer = health.Get("/health");
    ASSERT_TRUE(answer) << "/health waited behind the hanging calls";
    EXPECT_EQ(answer->status, 200);
    // Must come before the joins, since the held clients cannot finish until the fake answers.
    fake.hold = false;
    for (auto& c : clients) c.join();
    int passed = 0, busy = 0;
    std::string others;  // any other answer, to say what it was
    for (const Reply& r : replies) {
        if (r.status == 200) ++passed;
        else if (r.status == 502 && r.body.value("detail", "") ==
                                        "upstream recogniser: busy: " + std::to_string(max_upstream_calls) + " calls under way")
            ++busy;
        else others += std::to_string(r.status) + " " + r.body.dump() + "\n";
    }
    // The two exact counts add up to all 80 requests, so any other kind of answer fails the test
    // and is printed from `others`.
    EXPECT_EQ(passed, max_upstream_calls) << others;
    EXPECT_EQ(busy, asked - max_upstream_calls) << others;
}

TEST(Upstream, AClientThatLeavesStopsItsUpstreamCall) {
    const std::string wav = read_file(librivox_clip("0930").wav_path);
    FakeUpstream fake;
    fake.hold = true;
    // With a 30 s upstream timeout and 10 s of polling below, the awaited log line cannot be the
    // result of a timeout.
    Started s({fake.url(), "whisper-1", "", secret_key, std::chrono::seconds(30), false});
    ASSERT_TRUE(s.service);
    {
        // Scoped so that the client is destroyed, and its connection closed, before the log is
        // polled.
        httplib::Client client("127.0.0.1", s.service->asr_port());
        client.set_read_timeout(0, 500000);  // gives up after half a second
        EXPECT_FALSE(client.Post("/transcribe", wav, "audio/wav"));
    }
    // The upstream still hangs; the service's call to it has stopped.
    EXPECT_TRUE(eventually([&] { return s.log_text().find("upstream recogniser: the client left") != std::string::npos; }))
        << s.log_text();
    // Still one call inside the fake's wait: the service gave up by itself and was not released by
    // an answer.
    EXPECT_EQ(fake.in_flight, 1);
    // The handler's loop has no other way out, and it uses the fake's members, so it has to end
    // before the fake goes away.
    fake.hold = false;
}

TEST(Upstream, HealthNamesTheEngineAndNeverTheKey) {
    FakeUpstream fake;
    // The fallback flag is on here, which is why the engine string checked below names both
    // recognisers.
    Started s({fake.url(), "whisper-1", "", secret_key, std::chrono::seconds(5), true});
    ASSERT_TRUE(s.service);
    httplib::Client client("127.0.0.1", s.service->asr_port());
    auto res = client.Get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(json::parse(res->body)["engine"], "upstream, builtin fallback");
    EXPECT_EQ(json::parse(res->body)["languages"], json::array()) << "no language set: the upstream detects it";
    // Searches the raw body rather than one member, so the key would be found wherever it
    // appeared.
    EXPECT_EQ(res->body.find(secret_key), std::string::npos);
    EXPECT_EQ(res->body.find(fake.url()), std::string::npos);
}

// The extra braces make `choices` an array holding one object. Going through dump() escapes quotes
// and line breaks in `content`, so a case can hold any valid UTF-8 text.
std::string chat_reply(const std::string& content) {
    return json({{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}).dump();
}

// Counterpart of transcribe() for the polishing port: status 0 again means that no answer came.
Reply enhance(Service& service, const json& request) {
    httplib::Client client("127.0.0.1", service.polish_port());
    client.set_read_timeout(60, 0);
    auto res = client.Post("/enhance", request.dump(), "application/json");
    if (!res) return {};
    return {res->status, json::parse(res->body, nullptr, false)};
}

TEST(UpstreamPolisher, AsksTheModelAndPassesItsTextOn) {
    FakeUpstream fake("/v1/chat/completions");
    // The space in front and the line break at the end are there to be trimmed; the expected text
    // has neither.
    fake.body = chat_reply(" Привет, как дела?\n");
    // The polisher's fields are URL, model, key and timeout. It has no fallback flag: the rules
    // step in whenever its answer cannot be used.
    Started s({}, {fake.url(), "llama-3", secret_key, std::chrono::seconds(10)});
    ASSERT_TRUE(s.service);
    Reply reply = enhance(*s.service, {{"dictionary", {"Sorvel", "Ёлка"}}, {"lang", "ru"}, {"text", "привет как дела"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, json({{"text", "Привет, как дела?"}}));
    std::lock_guard<std::mutex> lock(fake.mutex);
    // A chat request is one JSON document, so the whole body is parsed here instead of the form
    // parts.
    json sent = json::parse(fake.request_body);
    EXPECT_EQ(sent["model"], "llama-3");
    ASSERT_EQ(sent["messages"].size(), 2u);
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    EXPECT_EQ(sent["messages"][0]["content"], polish_instruction(Lang::ru, {"Sorvel", "Ёлка"}));
    // The comparison above would also hold if polish_instruction() lost the dictionary, so the
    // joined words are pinned literally.
    EXPECT_NE(sent["messages"][0]["content"].get<std::string>().find("Sorvel, Ёлка."), std::string::npos);
    EXPECT_EQ(sent["messages"][1], json({{"role", "user"}, {"content", "привет как дела"}}));
    EXPECT_EQ(fake.authorization, std::string("Bearer ") + secret_key);
}

// The client cannot tell these failures apart: each gives status 200 and the text the rules
// produce. The log line is what shows which check stopped the answer.
TEST(UpstreamPolisher, AnythingButAGoodAnswerLeavesItToTheRules) {
    const std::string text = "hello world this is a test";
    struct Case {
        const char* name;
        int status;
        std::string body;
        int delay_ms;
        const char* logged;
    };
    // The first four cases fail in the call itself, the rest return a readable answer that is then
    // refused. For "much longer", the input has 26 characters and the answer 29 + 40 = 69.
    const Case cases[] = {
        {"server error", 500, "{}", 0, "upstream polisher: HTTP 500"},
        {"wrong key", 401, "{}", 0, "upstream polisher: HTTP 401"},
        {"garbage", 200, "not json", 0, "upstream polisher: no text in the reply"},
        {"too slow", 200, chat_reply("Hello world."), 2500, "upstream polisher timed out"},
        {"empty answer", 200, chat_reply("  "), 0, "upstream polisher: the answer was refused (empty)"},
        {"much longer", 200, chat_reply("Hello world, this is a test. " + std::string(40, 'x')), 0,
         "upstream polisher: the answer was refused (too long)"},
        {"added lines", 200, chat_reply("Hello world.\nThis is a test."), 0,
         "upstream polisher: the answer was refused (more lines)"},
        {"an answer to the text", 200, chat_reply("Hello! How can I help you with this test today?"), 0,
         "upstream polisher: the answer was refused (words changed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpstream fake("/v1/chat/completions");
        fake.status = c.status;
        fake.body = c.body;
        fake.delay_ms = c.delay_ms;
        Started s({}, {fake.url(), "m", secret_key, std::chrono::seconds(1)});
        ASSERT_TRUE(s.service);
        Reply reply = enhance(*s.service, {{"dictionary", json::array()}, {"lang", "en"}, {"text", text}});
        EXPECT_EQ(reply.status, 200);
        // The expected text comes from calling the rules directly, so a change to the rules does
        // not break this test.
        EXPECT_EQ(reply.body, json({{"text", polish_text(text, Lang::en, {})}}));
        EXPECT_NE(s.log_text().find(c.logged), std::string::npos) << s.log_text();
        EXPECT_EQ(s.log_text().find(secret_key), std::string::npos);
    }
}

TEST(UpstreamPolisher, AnswerCheck) {
    struct Case {
        const char* input;
        std::string answer;
        const char* refused;  ///< the check that refuses it, or "" when it stands
    };
    // Small repairs stand: "weather" for "whether" changes one word of seven, and "and my notes"
    // may lose its "my". A line break is accepted where the input has one too. Some answers break
    // several rules and the expected reason shows which wins: " \n " is "empty" although it adds a
    // line, and the Russian reply is "another script" although its words differ as well.
    const Case cases[] = {
        {"hello world", "Hello, world.", ""},
        {"one\ntwo", "One.\nTwo.", ""},
        {"привет мир", "Привет, мир!", ""},
        {"i use sorvel every day to write my emails and my notes", "I use Sorvel every day to write my e-mails and notes.", ""},
        {"the whether is nice today in london", "The weather is nice today in London.", ""},
        {"ещё один тест", "Еще один тест.", ""},
        {"hello world", "", "empty"},
        {"hello world", " \n ", "empty"},
        {"hello world", "Hello world. " + std::string(30, 'a'), "too long"},
        {"hello world", "Hello\nworld", "more lines"},
        {"what is the capital of france", "The capital of France is Paris.", "words changed"},
        {"please send the quarterly report to the whole team by friday morning",
         "Sure! Here is the corrected text: Please send the quarterly report to the whole team by Friday morning.",
         "words changed"},
        {"please send the quarterly report to the whole team by friday morning",
         "Please send the quarterly report to the whole team by Friday morning. Let me know if needed.",
         "words changed"},
        {"send the report by friday", "Отправь отчёт до пятницы.", "another script"},
        {"send the report by friday", "Envoyez le rapport avant vendredi.", "words changed"},
        {"send the report by friday", "<b>Send</b> the report by Friday.", "markup"},
        {"send the report by friday", "Send the report <script>alert(1)</script>", "markup"},
        {"send the report by friday", "**Send** the report by Friday.", "markup"},
        {"send the report by friday", "- Send the report by Friday.", "markup"},
        {"send the report by friday", "Send the report\x1b[2J by Friday.", "control characters"},
        {"send the report by friday", "Send the report\xe2\x80\xae by Friday.", "control characters"},
    };
    for (const auto& c : cases) {
        auto checked = check_polish_answer(c.input, c.answer);
        // Looks at the first character because comparing `refused` with "" would compare pointers.
        if (c.refused[0] == '\0') {
            // The message is evaluated only when the check fails, so error() is not read from a
            // result that holds none.
            EXPECT_TRUE(checked) << c.answer << ": " << checked.error();
        } else {
            // Has to stop the test here: the next line reads error(), which needs a refused
            // result.
            ASSERT_FALSE(checked) << c.answer;
            EXPECT_EQ(checked.error(), c.refused) << c.answer;
        }
    }
}

}  // namespace
}  // namespace sorvel::server
