// Speech recognition over real HTTP: real recordings, resampled and stereo
// input, broken files, the size limit and concurrent requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>

#include "fixtures.h"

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

}  // namespace
}  // namespace sorvel::server
