// Recognition while the user speaks, over real HTTP on loopback: raw PCM sent
// in blocks to a stream, partial hypotheses on the way, the final text against
// the one-shot answer for the same audio, and the limits that free a stream's
// decoder.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "recognizer.h"

namespace sorvel::server {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace sorvel::server::testing;

struct Answer {
    int status = 0;
    json body;
};

// One keep-alive connection to the recognition port, as the desktop client holds it.
class Connection {
public:
    explicit Connection(int port) : m_client("127.0.0.1", port) {
        m_client.set_keep_alive(true);
        m_client.set_read_timeout(120, 0);
        m_client.set_write_timeout(60, 0);
    }
    Answer post(const std::string& path, const std::string& body, const char* type = "application/octet-stream") {
        return answer(m_client.Post(path.c_str(), body, type));
    }
    Answer del(const std::string& path) { return answer(m_client.Delete(path.c_str())); }
    Answer get(const std::string& path) { return answer(m_client.Get(path.c_str())); }

    Answer open(std::uint32_t rate, int channels) {
        return post("/transcribe/stream", json{{"sample_rate", rate}, {"channels", channels}}.dump(), "application/json");
    }

private:
    static Answer answer(const httplib::Result& res) {
        if (!res) return {};
        return {res->status, json::parse(res->body, nullptr, false)};
    }
    httplib::Client m_client;
};

// Interleaved samples as the raw little-endian bytes a stream takes.
std::string pcm_bytes(const std::vector<std::int16_t>& samples) {
    std::string out;
    out.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
        auto u = static_cast<std::uint16_t>(s);
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

// 16 kHz mono to 48 kHz stereo by linear interpolation, the channels slightly apart.
std::vector<std::int16_t> as_48k_stereo(const std::vector<std::int16_t>& mono) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        int a = mono[i], b = i + 1 < mono.size() ? mono[i + 1] : mono[i];
        for (int k = 0; k < 3; ++k) {
            int v = a + (b - a) * k / 3;
            out.push_back(static_cast<std::int16_t>(v));
            out.push_back(static_cast<std::int16_t>(v * 3 / 4));
        }
    }
    return out;
}

void wait_for_decoders(Service& service, std::size_t count) {
    for (int waited = 0; service.recognizer().loaded() < count && waited < 600; ++waited) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(service.recognizer().loaded(), count);
}

std::unique_ptr<Service> stream_service(const TempDir& dir, std::size_t decoders, StreamLimits limits = {},
                                        std::string upstream_url = {}) {
    ServiceConfig config;
    config.data_dir = dir.path;
    config.decoders = decoders;
    config.stream_limits = limits;
    const bool builtin = upstream_url.empty();
    config.upstream_asr.url = std::move(upstream_url);
    config.log = [](const std::string&) {};
    auto service = start_service(std::move(config));
    if (builtin) wait_for_decoders(*service, decoders);
    return service;
}

// What a stream answered for a whole recording sent in blocks of `block_bytes`.
struct Streamed {
    std::vector<std::string> partials;  // one per block, in order
    Answer end;
};

Streamed stream_recording(Connection& c, const std::string& pcm, std::uint32_t rate, int channels,
                          std::size_t block_bytes) {
    Streamed out;
    Answer opened = c.open(rate, channels);
    if (opened.status != 201) {
        ADD_FAILURE() << opened.body.dump();
        return out;
    }
    EXPECT_EQ(opened.body.value("partial", "?"), "");
    const std::string id = opened.body.value("id", "");
    for (std::size_t at = 0; at < pcm.size(); at += block_bytes) {
        Answer a = c.post("/transcribe/stream/" + id, pcm.substr(at, block_bytes));
        if (a.status != 200 || !a.body["partial"].is_string()) {
            ADD_FAILURE() << "block at " << at << ": " << a.status << " " << a.body.dump();
            return out;
        }
        out.partials.push_back(a.body["partial"]);
    }
    out.end = c.post("/transcribe/stream/" + id + "/end", "");
    return out;
}

class StreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        service = stream_service(*dir, 1).release();
    }
    static void TearDownTestSuite() {
        delete service;
        delete dir;
    }
    static TempDir* dir;
    static Service* service;
};

TempDir* StreamTest::dir = nullptr;
Service* StreamTest::service = nullptr;

// A recording as one format sends it: the samples of test recording `clip` from `from` seconds on
// (`seconds` long; 0: to the end), at `rate` with `channels`.
struct Recording {
    const char* clip;
    double from, seconds;
    std::uint32_t rate;
    int channels;

    std::vector<std::int16_t> samples() const {
        auto all = wav_samples(read_file(librivox_clip(clip).wav_path));
        auto begin = std::min(all.size(), static_cast<std::size_t>(from * 16000));
        auto end = seconds > 0 ? std::min(all.size(), begin + static_cast<std::size_t>(seconds * 16000)) : all.size();
        std::vector<std::int16_t> part(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                       all.begin() + static_cast<std::ptrdiff_t>(end));
        if (rate == 48000 && channels == 2) return as_48k_stereo(part);
        return part;
    }
    std::string name() const {
        return std::string(clip) + " from " + std::to_string(from) + " s at " + std::to_string(rate) + " Hz";
    }
};

// The one-shot text of `recording` and what streams in blocks of each of `block_bytes` made of
// it, on a service of its own: the one-shot request is its decoder's first, so that the decoder's
// front end starts from where a stream's starts (its noise estimate carries over from one
// recording to the next).
struct Comparison {
    std::string one_shot;
    std::vector<Streamed> streams;
};

Comparison compare(const Recording& recording, const std::vector<std::size_t>& block_bytes) {
    TempDir dir;
    auto service = stream_service(dir, 1);
    Connection c(service->asr_port());
    const auto samples = recording.samples();
    Comparison out;
    Answer one_shot = c.post("/transcribe", make_wav(samples, recording.rate, static_cast<std::uint16_t>(recording.channels)),
                             "audio/wav");
    EXPECT_EQ(one_shot.status, 200) << one_shot.body.dump();
    out.one_shot = one_shot.body.value("text", "");
    for (std::size_t bytes : block_bytes) {
        out.streams.push_back(stream_recording(c, pcm_bytes(samples), recording.rate, recording.channels, bytes));
        EXPECT_EQ(out.streams.back().end.status, 200) << out.streams.back().end.body.dump();
    }
    return out;
}

std::string final_text(const Streamed& s) { return s.end.body.value("text", "<none>"); }

// Up to a second the mean a stream normalises by is the whole recording's, as in one shot: all of
// the decoding is the same, and so is every word.
TEST(StreamRecognition, RecordingsOfASecondGiveExactlyTheOneShotText) {
    const Recording cases[] = {
        {"0930", 0.0, 0.9, 16000, 1},
        {"0870", 1.0, 0.9, 16000, 1},
        {"0920", 2.0, 0.9, 48000, 2},
        {"0890", 0.5, 0.9, 48000, 2},
    };
    for (const auto& r : cases) {
        SCOPED_TRACE(r.name());
        const std::size_t frame = 2u * static_cast<std::size_t>(r.channels);
        Comparison c = compare(r, {frame * r.rate / 10, frame * r.rate / 10 + 1});
        EXPECT_FALSE(c.one_shot.empty()) << "no words to compare";
        for (const auto& s : c.streams) EXPECT_EQ(final_text(s), c.one_shot);
    }
}

// Longer recordings: the one-shot decoding normalises by the mean of the whole recording, which a
// stream cannot have before its end. Its first pass follows the mean as it comes, its first three
// seconds searched again by their own mean once they are there; the closing passes score by the
// whole recording's mean, as in one shot. Every word is the one-shot's; how the audio was cut into
// blocks changes nothing, and words come while it is sent.
TEST(StreamRecognition, WholeRecordingsGiveTheOneShotWordsWithPartialsOnTheWay) {
    const Recording cases[] = {
        {"0870", 0, 0, 16000, 1}, {"0880", 0, 0, 16000, 1}, {"0890", 0, 0, 16000, 1},
        {"0920", 0, 0, 16000, 1}, {"0930", 0, 0, 16000, 1}, {"0880", 0, 0, 48000, 2},
    };
    std::size_t same = 0;
    double one_shot_errors = 0, streamed_errors = 0, words = 0;
    for (const auto& r : cases) {
        SCOPED_TRACE(r.name());
        const std::size_t block = 2u * static_cast<std::size_t>(r.channels) * r.rate / 10;  // 100 ms
        Comparison c = compare(r, {block, 3 * block - 1});
        ASSERT_EQ(c.streams.size(), 2u);
        const std::string streamed = final_text(c.streams[0]);
        for (const auto& s : c.streams) EXPECT_EQ(final_text(s), streamed) << "the blocks' sizes changed the text";
        same += streamed == c.one_shot;
        EXPECT_LE(word_error_rate(c.one_shot, streamed), 0.25) << streamed << " vs " << c.one_shot;
        const std::string reference = librivox_clip(r.clip).reference;
        one_shot_errors += word_error_rate(reference, c.one_shot) * static_cast<double>(word_count(reference));
        streamed_errors += word_error_rate(reference, streamed) * static_cast<double>(word_count(reference));
        words += static_cast<double>(word_count(reference));

        // Words are there while the recording still comes in, not only at its end.
        const auto& partials = c.streams[0].partials;
        ASSERT_GE(partials.size(), 20u);
        auto first_words = std::find_if(partials.begin(), partials.end(), [](const std::string& p) { return !p.empty(); });
        EXPECT_LT(first_words - partials.begin(), 20) << "no words in the first two seconds";
        EXPECT_FALSE(partials[partials.size() * 3 / 4].empty());
    }
    EXPECT_EQ(same, std::size(cases)) << "the running mean changed a text";
    EXPECT_LE(streamed_errors, one_shot_errors + 1.0) << "streaming lost words against the references (of " << words << ")";
}

// A stream moves the model's means after its recording; the decoder goes back to the pool with the
// model's own. The recording starts with a second of low hum, so that its mean moves far.
TEST(StreamRecognition, TheDecoderComesBackWithTheModelsOwnMeans) {
    TempDir dir;
    auto service = stream_service(dir, 1);
    Connection c(service->asr_port());
    const auto one_shot = [&] {
        Answer a = c.post("/transcribe", make_wav(wav_samples(read_file(librivox_clip("0930").wav_path)), 16000, 1), "audio/wav");
        EXPECT_EQ(a.status, 200) << a.body.dump();
        return a.body.value("text", "<none>");
    };
    const std::string before = one_shot();
    std::vector<std::int16_t> hum(16000);
    for (std::size_t i = 0; i < hum.size(); ++i)
        hum[i] = static_cast<std::int16_t>(6000 * std::sin(2 * 3.14159265358979 * 120 * static_cast<double>(i) / 16000));
    auto speech = wav_samples(read_file(librivox_clip("0880").wav_path));
    hum.insert(hum.end(), speech.begin(), speech.end());
    Streamed s = stream_recording(c, pcm_bytes(hum), 16000, 1, 3200);
    ASSERT_EQ(s.end.status, 200) << s.end.body.dump();
    EXPECT_EQ(one_shot(), before);
}

// A pause in speech ends what was said before it: its words are final once the pause is past
// (the closing passes run then, not at the end over the whole recording), nothing is lost on
// either side, and how the audio was cut into blocks does not move the pause.
TEST(StreamRecognition, WordsBeforeAPauseAreFinalOnceItIsPast) {
    const std::pair<const char*, const char*> cases[] = {{"0870", "0880"}, {"0890", "0920"}};
    TempDir dir;
    auto service = stream_service(dir, 1);
    Connection c(service->asr_port());
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(std::string(first) + " then " + second);
        auto samples = wav_samples(read_file(librivox_clip(first).wav_path));
        const std::size_t first_end = samples.size();
        samples.insert(samples.end(), 8000, 0);  // half a second of silence
        auto more = wav_samples(read_file(librivox_clip(second).wav_path));
        samples.insert(samples.end(), more.begin(), more.end());
        const std::size_t block = 3200;  // 100 ms
        Streamed by_tenths = stream_recording(c, pcm_bytes(samples), 16000, 1, block);
        Streamed by_thirds = stream_recording(c, pcm_bytes(samples), 16000, 1, 3 * block - 1);
        const std::string text = final_text(by_tenths);
        EXPECT_EQ(final_text(by_thirds), text) << "the blocks' sizes changed the text";

        // The partial answered for the block that ends the silence.
        const std::size_t after_pause = (2 * (first_end + 8000) + block - 1) / block - 1;
        ASSERT_LT(after_pause, by_tenths.partials.size());
        const std::string before = by_tenths.partials[after_pause];
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(text.substr(0, before.size()), before) << "the words before the pause changed after it";
        EXPECT_GT(word_count(text), word_count(before)) << "the words after the pause are missing";
        const std::string reference = librivox_clip(first).reference + " " + librivox_clip(second).reference;
        EXPECT_LE(word_error_rate(reference, text), 0.45) << text;
    }
}

TEST_F(StreamTest, UnknownEndedAndAbandonedStreamsAreNotFound) {
    Connection c(service->asr_port());
    const std::string never = "/transcribe/stream/0123456789abcdef0123456789abcdef";
    // Opened, then ended; opened, then abandoned.
    Answer first = c.open(16000, 1);
    ASSERT_EQ(first.status, 201) << first.body.dump();
    const std::string ended = "/transcribe/stream/" + first.body.value("id", "");
    ASSERT_EQ(c.post(ended + "/end", "").status, 200);
    Answer second = c.open(16000, 1);
    ASSERT_EQ(second.status, 201) << second.body.dump();
    const std::string abandoned = "/transcribe/stream/" + second.body.value("id", "");
    EXPECT_EQ(c.del(abandoned).status, 204);
    EXPECT_NE(first.body["id"], second.body["id"]);

    for (const std::string& path : {never, ended, abandoned, std::string("/transcribe/stream/x")}) {
        SCOPED_TRACE(path);
        for (Answer a : {c.post(path, std::string(320, '\0')), c.post(path + "/end", ""), c.del(path)}) {
            EXPECT_EQ(a.status, 404);
            EXPECT_TRUE(a.body["detail"].is_string()) << a.body.dump();
        }
    }
    // A DELETE carries no body; one that announces a body is refused unread.
    RawConnection raw(service->asr_port());
    ASSERT_TRUE(raw.send("DELETE " + never + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello"));
    raw.read_until_closed(5s);
    EXPECT_EQ(raw.status(), 400) << raw.received;
    // The decoder went back each time: the next stream gets it.
    Answer again = c.open(16000, 1);
    ASSERT_EQ(again.status, 201) << again.body.dump();
    EXPECT_EQ(c.del("/transcribe/stream/" + again.body.value("id", "")).status, 204);
}

TEST_F(StreamTest, OpeningChecksTheFormat) {
    Connection c(service->asr_port());
    for (const char* body : {R"({"sample_rate": 4000, "channels": 1})", R"({"sample_rate": 16000, "channels": 3})",
                             R"({"sample_rate": "16000", "channels": 1})", R"({"channels": 1})", "[]", "not json"}) {
        SCOPED_TRACE(body);
        Answer a = c.post("/transcribe/stream", body, "application/json");
        EXPECT_EQ(a.status, 400);
        EXPECT_TRUE(a.body["detail"].is_string()) << a.body.dump();
    }
}

TEST_F(StreamTest, AudioBeyondTheCapEndsTheStream) {
    Connection c(service->asr_port());
    struct Case {
        const char* name;
        std::vector<double> seconds;  // the blocks, in seconds of 8 kHz silence
    };
    const Case cases[] = {{"one long block", {121}}, {"the cap passed by the last block", {0.5, 119.75}}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Answer opened = c.open(8000, 1);
        ASSERT_EQ(opened.status, 201) << opened.body.dump();
        const std::string path = "/transcribe/stream/" + opened.body.value("id", "");
        Answer last;
        for (std::size_t i = 0; i < k.seconds.size(); ++i) {
            last = c.post(path, std::string(static_cast<std::size_t>(k.seconds[i] * 8000) * 2, '\0'));
            if (i + 1 < k.seconds.size()) {
                ASSERT_EQ(last.status, 200) << last.body.dump();
            }
        }
        EXPECT_EQ(last.status, 413);
        EXPECT_NE(last.body.value("detail", "").find("longer than 120 s"), std::string::npos) << last.body.dump();
        EXPECT_EQ(c.post(path + "/end", "").status, 404) << "the stream went on";
    }
}

TEST_F(StreamTest, HealthSaysStreamingIsOffered) {
    Connection c(service->asr_port());
    Answer health = c.get("/health");
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(health.body["stream"], true) << health.body.dump();
}

// The request log names no stream: the id is all it takes to use one.
TEST(StreamLog, IdsStayOutOfTheRequestLog) {
    TempDir dir;
    LogLines log;
    ServiceConfig config;
    config.data_dir = dir.path;
    config.decoders = 1;
    config.log = log.sink();
    auto service = start_service(std::move(config));
    wait_for_decoders(*service, 1);
    Connection c(service->asr_port());
    Answer opened = c.open(16000, 1);
    ASSERT_EQ(opened.status, 201);
    const std::string id = opened.body.value("id", "");
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(c.post("/transcribe/stream/" + id, std::string(3200, '\0')).status, 200);
    EXPECT_EQ(c.post("/transcribe/stream/" + id + "/end", "").status, 200);
    service.reset();
    const std::vector<std::string> lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    for (const auto& line : lines) EXPECT_EQ(line.find(id), std::string::npos) << line;
}

TEST(StreamDecoders, WhenAllAreTakenOpeningAnswers503UntilOneIsFree) {
    struct Case {
        const char* name;
        std::size_t decoders;
        std::size_t max_open;
    };
    const Case cases[] = {{"the only decoder is streaming", 1, 8}, {"the open streams are at their cap", 2, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        StreamLimits limits;
        limits.max_open = k.max_open;
        limits.decoder_wait = 300ms;
        auto service = stream_service(dir, k.decoders, limits);
        Connection c(service->asr_port());
        Answer held = c.open(16000, 1);
        ASSERT_EQ(held.status, 201) << held.body.dump();
        Answer refused = c.open(16000, 1);
        EXPECT_EQ(refused.status, 503);
        EXPECT_TRUE(refused.body["detail"].is_string()) << refused.body.dump();
        ASSERT_EQ(c.del("/transcribe/stream/" + held.body.value("id", "")).status, 204);
        Answer next = c.open(16000, 1);
        EXPECT_EQ(next.status, 201) << next.body.dump();
    }
}

// When the decoder comes free, a request already waiting in line gets it before a stream that
// waits too: the stream, answered 503, sends its recording whole and queues behind.
TEST(StreamDecoders, WaitingOneShotRequestsComeFirst) {
    TempDir dir;
    StreamLimits limits;
    limits.decoder_wait = 1000ms;
    auto service = stream_service(dir, 1, limits);
    Connection c(service->asr_port());
    Answer held = c.open(16000, 1);
    ASSERT_EQ(held.status, 201) << held.body.dump();
    // About 13 s of speech: its decoding outlasts the stream's wait.
    auto speech = wav_samples(read_file(librivox_clip("0870").wav_path));
    auto more = wav_samples(read_file(librivox_clip("0920").wav_path));
    speech.insert(speech.end(), more.begin(), more.end());
    auto one_shot = std::async(std::launch::async, [&service, wav = make_wav(speech, 16000, 1)] {
        return Connection(service->asr_port()).post("/transcribe", wav, "audio/wav");
    });
    std::this_thread::sleep_for(300ms);
    auto stream = std::async(std::launch::async, [&service] { return Connection(service->asr_port()).open(16000, 1); });
    std::this_thread::sleep_for(300ms);  // both wait for the decoder the first stream holds
    ASSERT_EQ(c.del("/transcribe/stream/" + held.body.value("id", "")).status, 204);
    Answer late = stream.get();
    EXPECT_EQ(late.status, 503) << late.body.dump();
    Answer done = one_shot.get();
    EXPECT_EQ(done.status, 200) << done.body.dump();
}

// A client that stops sending loses its stream, and the decoder serves others again.
TEST(StreamDecoders, AStreamLeftAloneOrTooOldIsEndedAndItsDecoderFreed) {
    struct Case {
        const char* name;
        std::chrono::milliseconds idle, lifetime, pause;  // the client sends a block every `pause`
    };
    const Case cases[] = {{"idle", 600ms, 60s, 1500ms}, {"lifetime", 60s, 1200ms, 300ms}};
    TempDir dir;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        StreamLimits limits;
        limits.idle_limit = k.idle;
        limits.lifetime_limit = k.lifetime;
        limits.decoder_wait = 300ms;
        auto service = stream_service(dir, 1, limits);
        Connection c(service->asr_port());
        Answer opened = c.open(16000, 1);
        ASSERT_EQ(opened.status, 201) << opened.body.dump();
        const std::string path = "/transcribe/stream/" + opened.body.value("id", "");
        const std::string block(3200, '\0');
        ASSERT_EQ(c.post(path, block).status, 200);
        // While the stream lives the decoder is taken.
        EXPECT_EQ(c.open(16000, 1).status, 503);
        Answer gone;
        auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - started < 5s) {
            std::this_thread::sleep_for(k.pause);
            gone = c.post(path, block);
            if (gone.status != 200) break;
        }
        EXPECT_EQ(gone.status, 404);
        EXPECT_TRUE(gone.body["detail"].is_string()) << gone.body.dump();
        // The decoder is free again: for a one-shot request and for a stream.
        Answer one_shot = c.post("/transcribe", make_wav(std::vector<std::int16_t>(16000, 0), 16000, 1), "audio/wav");
        EXPECT_EQ(one_shot.status, 200) << one_shot.body.dump();
        Answer next = c.open(16000, 1);
        EXPECT_EQ(next.status, 201) << next.body.dump();
    }
}

TEST(StreamUpstream, NotOfferedWhenAnUpstreamRecogniserIsConfigured) {
    TempDir dir;
    auto service = stream_service(dir, 1, {}, "http://127.0.0.1:9/v1/audio/transcriptions");
    Connection c(service->asr_port());
    Answer health = c.get("/health");
    ASSERT_EQ(health.status, 200) << health.body.dump();
    EXPECT_EQ(health.body["stream"], false);
    Answer opened = c.open(16000, 1);
    EXPECT_EQ(opened.status, 404);
    EXPECT_NE(opened.body.value("detail", "").find("upstream"), std::string::npos) << opened.body.dump();
}

}  // namespace
}  // namespace sorvel::server
