// Speech recognition over real HTTP: real recordings, resampled and stereo
// input, broken files, the size limit and concurrent requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <malloc.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "fixtures.h"
#include "recognizer.h"

namespace sorvel::server {
namespace {

using nlohmann::json;
using namespace sorvel::server::testing;

struct Answer {
    int status = 0;
    json body;
};

class TranscribeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        service = start_service(dir->path, 2).release();
    }
    static void TearDownTestSuite() {
        delete service;
        delete dir;
    }

    static Answer post(const std::string& body) {
        httplib::Client client("127.0.0.1", service->asr_port());
        client.set_read_timeout(120, 0);
        client.set_write_timeout(60, 0);
        auto res = client.Post("/transcribe", body, "audio/wav");
        if (!res) return {0, json()};
        return {res->status, json::parse(res->body, nullptr, false)};
    }

    static TempDir* dir;
    static Service* service;
};

TempDir* TranscribeTest::dir = nullptr;
Service* TranscribeTest::service = nullptr;

// 16 kHz mono to 48 kHz stereo by linear interpolation; the service filters the images away again.
std::string as_48k_stereo(const std::vector<std::int16_t>& mono) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        int a = mono[i], b = i + 1 < mono.size() ? mono[i + 1] : mono[i];
        for (int k = 0; k < 3; ++k) {
            auto v = static_cast<std::int16_t>(a + (b - a) * k / 3);
            out.push_back(v);
            out.push_back(v);
        }
    }
    return make_wav(out, 48000, 2);
}

TEST_F(TranscribeTest, RecognisesARealRecording) {
    SpeechClip clip = librivox_clip("0930");
    Answer a = post(read_file(clip.wav_path));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    ASSERT_TRUE(a.body["text"].is_string());
    double wer = word_error_rate(clip.reference, a.body["text"].get<std::string>());
    EXPECT_LE(wer, 0.5) << a.body["text"] << " vs " << clip.reference;
}

TEST_F(TranscribeTest, ResamplesAndMixesStereoAt48kHz) {
    SpeechClip clip = librivox_clip("0880");
    Answer a = post(as_48k_stereo(wav_samples(read_file(clip.wav_path))));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    double wer = word_error_rate(clip.reference, a.body["text"].get<std::string>());
    EXPECT_LE(wer, 0.5) << a.body["text"] << " vs " << clip.reference;
}

TEST_F(TranscribeTest, SilenceGivesAnEmptyText) {
    Answer a = post(make_wav(std::vector<std::int16_t>(16000, 0), 16000, 1));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_EQ(a.body, json({{"text", ""}}));
    Answer empty = post(make_wav({}, 22050, 2));
    ASSERT_EQ(empty.status, 200) << empty.body.dump();
    EXPECT_EQ(empty.body, json({{"text", ""}}));
}

TEST_F(TranscribeTest, BrokenAudioIsRefusedWithADetail) {
    std::string eight_bit = make_wav({0, 0}, 16000, 1);
    eight_bit[34] = 8;
    eight_bit[32] = 1;
    for (const std::string& body : {std::string(), std::string("<html>not audio</html>"), eight_bit,
                                    make_wav({0, 0}, 4000, 1).substr(0, 40)}) {
        Answer a = post(body);
        EXPECT_EQ(a.status, 400) << body.size();
        EXPECT_TRUE(a.body["detail"].is_string()) << a.body.dump();
    }
}

TEST_F(TranscribeTest, OversizedBodiesAreRefused) {
    std::string body = make_wav({}, 16000, 1) + std::string(max_wav_bytes, '\0');
    Answer a = post(body);
    EXPECT_EQ(a.status, 413);
    EXPECT_NE(a.body.value("detail", "").find("larger than"), std::string::npos) << a.body.dump();

    // A WAV sent with a form content type meets the HTTP library's lower form limit; the detail says so.
    httplib::Client client("127.0.0.1", service->asr_port());
    auto form = client.Post("/transcribe", make_wav(std::vector<std::int16_t>(8000, 0), 16000, 1),
                            "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 413);
    EXPECT_NE(form->body.find("audio/wav"), std::string::npos) << form->body;
}

TEST_F(TranscribeTest, EightConcurrentRequestsAllAnswerCorrectly) {
    const std::vector<SpeechClip> clips = {librivox_clip("0880"), librivox_clip("0930")};
    std::vector<std::string> bodies, alone;
    for (const auto& clip : clips) {
        bodies.push_back(read_file(clip.wav_path));
        Answer a = post(bodies.back());
        ASSERT_EQ(a.status, 200);
        alone.push_back(a.body["text"]);
    }
    std::vector<std::future<Answer>> pending;
    for (int i = 0; i < 8; ++i)
        pending.push_back(std::async(std::launch::async, [&bodies, i] { return post(bodies[i % 2]); }));
    for (int i = 0; i < 8; ++i) {
        Answer a = pending[i].get();
        ASSERT_EQ(a.status, 200) << i << " " << a.body.dump();
        std::string text = a.body["text"];
        // A decoder serves one request at a time: a parallel answer equals the lone one.
        EXPECT_EQ(text, alone[i % 2]) << i;
        EXPECT_LE(word_error_rate(clips[i % 2].reference, text), 0.5) << text;
    }
}

TEST_F(TranscribeTest, AudioBeyondTwoMinutesIsRefused) {
    // 121 s at 8 kHz fits the byte limit many times over; the duration is what counts.
    Answer a = post(make_wav(std::vector<std::int16_t>(8000 * 121, 0), 8000, 1));
    EXPECT_EQ(a.status, 413);
    EXPECT_NE(a.body.value("detail", "").find("longer than 120 s"), std::string::npos) << a.body.dump();
    Answer stereo = post(make_wav(std::vector<std::int16_t>(2 * 11025 * 125, 0), 11025, 2));
    EXPECT_EQ(stereo.status, 413) << stereo.body.dump();
}

// About 100 s of speech from the test recordings: decoding it takes many seconds.
std::vector<std::int16_t> long_speech() {
    std::vector<std::int16_t> samples;
    for (int round = 0; round < 4; ++round)
        for (const auto& clip : librivox_clips()) {
            auto part = wav_samples(read_file(clip.wav_path));
            samples.insert(samples.end(), part.begin(), part.end());
        }
    return samples;
}

std::string raw_transcribe_request(const std::string& wav) {
    return "POST /transcribe HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: audio/wav\r\nContent-Length: " +
           std::to_string(wav.size()) + "\r\n\r\n" + wav;
}

std::size_t heap_in_use() {
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A client that leaves stops its decoding: the decoder is free for the next request at once.
TEST(AbandonedRecognition, StopsWhenTheClientLeaves) {
    TempDir dir;
    LogLines log;
    ServiceConfig config;
    config.data_dir = dir.path;
    config.decoders = 1;
    config.log = log.sink();
    auto service = start_service(std::move(config));
    auto logged = [&](const std::regex& pattern) {
        for (const auto& line : log.lines())
            if (std::regex_search(line, pattern)) return true;
        return false;
    };

    // Speech, not noise: silence and noise are skipped quickly.
    std::vector<std::int16_t> samples = long_speech();
    httplib::Client impatient("127.0.0.1", service->asr_port());
    impatient.set_read_timeout(1, 0);
    EXPECT_FALSE(impatient.Post("/transcribe", make_wav(samples, 16000, 1), "audio/wav"));
    impatient.stop();

    const std::regex abandoned(R"(POST /transcribe 499 \d+ ms abandoned)");
    for (int waited = 0; !logged(abandoned) && waited < 100; ++waited) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(logged(abandoned)) << "decoding went on after the client left";
    EXPECT_FALSE(logged(std::regex("POST /transcribe 200 ")));

    SpeechClip clip = librivox_clip("0930");
    httplib::Client client("127.0.0.1", service->asr_port());
    client.set_read_timeout(120, 0);
    auto res = client.Post("/transcribe", read_file(clip.wav_path), "audio/wav");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// While the only decoder is busy, requests that wait for it hold their bodies and nothing more.
TEST(WaitingRecognition, HoldsOnlyItsBodyUntilADecoderIsFree) {
    TempDir dir;
    ServiceConfig config;
    config.data_dir = dir.path;
    config.decoders = 1;
    auto service = start_service(std::move(config));
    for (int waited = 0; service->recognizer().loaded() < 1 && waited < 300; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawConnection busy(service->asr_port());
    ASSERT_TRUE(busy.send(raw_transcribe_request(make_wav(long_speech(), 16000, 1)), std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // 115 s at 48 kHz stereo each: near the length cap, 22 MB of body.
    const std::string request = raw_transcribe_request(make_wav(std::vector<std::int16_t>(48000 * 2 * 115, 0), 48000, 2));
    std::vector<std::unique_ptr<RawConnection>> waiting;
    for (int i = 0; i < 4; ++i) waiting.push_back(std::make_unique<RawConnection>(service->asr_port()));
    std::size_t before = heap_in_use();
    for (auto& c : waiting) ASSERT_TRUE(c->send(request, std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double held = static_cast<double>(heap_in_use()) - static_cast<double>(before);
    // A body is read into a string that grows by doubling (about 1.5 times its size here); samples
    // built before the wait would add one more body each (the interleaved samples) and more.
    EXPECT_LT(held, 2.0 * 4 * static_cast<double>(request.size())) << held / 1e6 << " MB held";
    EXPECT_GT(held, 1.0 * 4 * static_cast<double>(request.size())) << "the bodies did not arrive";
}

}  // namespace
}  // namespace sorvel::server
