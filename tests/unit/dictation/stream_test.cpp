// Recognition while recording, against a streaming service of the test's own
// on loopback: what it is sent, when, and every way the caller is told to
// send the whole recording instead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/recorder.h"
#include "audio/wav.h"
#include "core/settings.h"
#include "dictation/history.h"
#include "dictation/session.h"
#include "dictation/stream.h"
#include "services/dashboard.h"
#include "support/fake_app.h"
#include "support/fresh_capture.h"
#include "support/loopback.h"
#include "support/temp_home.h"

namespace sorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::FakeApp;
using test_support::Loopback;
using test_support::ScopedEnv;
using test_support::TempHome;

// Builds the bytes the service should have received: each sample goes through f32_to_pcm16 and is
// written low byte first, two bytes per sample, so 4000 samples make 8000 bytes. The cast to
// unsigned keeps the shift on the plain bit pattern: -1 becomes 0xFFFF and gives FF FF.
std::string pcm16(const std::vector<float>& samples) {
    std::string out;
    for (float x : samples) {
        const auto v = static_cast<std::uint16_t>(f32_to_pcm16(x));
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    }
    return out;
}

/// A streaming recognition service: it keeps the audio of each stream, answers
/// the number of bytes so far as the words so far, and the final text.
struct StreamingService {
    // Held by each handler and by with(), because requests arrive on the server's side while the
    // test thread reads the same fields. The tests set the two status fields before they create a
    // stream.
    std::mutex mutex;
    std::string opened_with;     ///< the body that opened the stream
    std::string audio;           ///< every byte of audio received
    int blocks = 0;              ///< audio requests
    // Stays -1 when no end request came, which tells that apart from an end that came before any
    // block.
    int blocks_before_end = -1;  ///< audio requests before the end came
    bool ended = false, deleted = false;
    int one_shot = 0;            ///< POST /transcribe (the whole recording)
    int open_status = 201;
    int block_status = 200;      ///< from the second block on
    std::string final_text = "streamed words";

    // Declared after the fields its handlers use, so it is constructed after them and destroyed
    // before them. The handlers capture this, so the object has to stay where it was built.
    Loopback server{[this](httplib::Server& s) {
        s.Post("/transcribe", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            ++one_shot;
            res.set_content(R"({"text":"whole recording"})", "application/json");
        });
        s.Post("/transcribe/stream", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            opened_with = req.body;
            res.status = open_status;
            // Only the 201 answer carries an id; "s1" is the one that the block, end and delete
            // routes have in their paths.
            res.set_content(open_status == 201 ? R"({"id":"s1","partial":""})" : R"({"detail":"no"})", "application/json");
        });
        s.Post("/transcribe/stream/s1", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            ++blocks;
            // The first block is accepted whatever block_status says, so a break happens in
            // mid-stream. The count was raised before this, so a refused block is counted although
            // its bytes are never added to audio.
            res.status = blocks > 1 ? block_status : 200;
            if (res.status != 200) return;
            audio += req.body;
            // The spaces around the words are there to be trimmed: after 8000 bytes the answer is
            // " 8000 bytes ", and the caller should see "8000 bytes".
            res.set_content(json{{"partial", " " + std::to_string(audio.size()) + " bytes "}}.dump(), "application/json");
        });
        s.Post("/transcribe/stream/s1/end", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            blocks_before_end = blocks;
            ended = true;
            res.set_content(json{{"text", " " + final_text + " "}}.dump(), "application/json");
        });
        s.Delete("/transcribe/stream/s1", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            deleted = true;
            res.status = 204;
        });
    }};
    std::string endpoint() const { return server.url("/transcribe"); }
    // Runs f under the mutex and returns its result by value, so nothing guarded is read after the
    // unlock. f must not call with() again, since std::mutex is not recursive.
    template <typename F> auto with(F f) {
        std::lock_guard<std::mutex> lock(mutex);
        return f();
    }
};

/// A recording under way in a capture state: `add` is the microphone.
struct Capture {
    // The stream is handed this same pointer, so samples added later are visible to it. The
    // separate recorded vector keeps all that was added and serves as the recording at the
    // release.
    std::shared_ptr<Mutex<CaptureState>> state = std::make_shared<Mutex<CaptureState>>();
    std::vector<float> recorded;
    // The serial 7 and the rate 16000 are the values the tests pass to RecognitionStream, so the
    // stream and this capture speak of the same recording.
    Capture() {
        auto guard = state->lock();
        (*guard)->sample_rate = 16000;
        (*guard)->recording = true;
        (*guard)->recording_serial = 7;
    }
    void add(std::size_t count) {
        std::vector<float> block(count);
        // Sample n of the whole recording is (n % 200) / 400, from 0 to 0.4975. Counting on from
        // recorded.size() keeps the pattern running across blocks, and since neighbouring samples
        // differ, swapped or dropped ones show up in the byte comparison.
        for (std::size_t i = 0; i < count; ++i) block[i] = static_cast<float>((recorded.size() + i) % 200) / 400.0f;
        recorded.insert(recorded.end(), block.begin(), block.end());
        auto guard = state->lock();
        (*guard)->samples.insert((*guard)->samples.end(), block.begin(), block.end());
    }
};

// Polls every 5 ms and gives up once the limit has passed. The condition is tested before the
// clock, so one that already holds returns at once; it may be called many times and should only
// read.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(RecognitionStream, SendsTheRecordingWhileItGrowsAndAnswersTheFinalText) {
    StreamingService service;
    Capture capture;
    std::mutex seen_mutex;
    std::vector<std::string> partials;
    capture.add(4000);  // the pre-roll
    RecognitionStream stream(service.endpoint(), capture.state, 7, 16000, [&](const std::string& words) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        partials.push_back(words);
    }, 10ms);
    for (int i = 0; i < 3; ++i) {
        // Waits until all samples so far have arrived, at two bytes each: 8000, 11200, then 14400
        // bytes. Adding more only after that forces at least three separate blocks while
        // recording.
        ASSERT_TRUE(eventually([&] { return service.with([&] { return service.audio.size() == capture.recorded.size() * 2; }); }))
            << "block " << i << " did not arrive while recording";
        capture.add(1600);
    }
    // Nothing waits for this block or the 1600 samples before it, so finish() has to deliver
    // whatever is still unsent. The total is 4000 + 3 * 1600 + 333 = 9133 samples, or 18266 bytes.
    capture.add(333);  // the last block, after the last send

    std::string why;
    auto text = stream.finish(capture.recorded, 16000, &why);

    ASSERT_TRUE(text) << why;
    EXPECT_EQ(*text, "streamed words");
    service.with([&] {
        EXPECT_EQ(json::parse(service.opened_with), (json{{"sample_rate", 16000}, {"channels", 1}}));
        EXPECT_EQ(service.audio, pcm16(capture.recorded)) << "every sample once, in order, as 16-bit PCM";
        EXPECT_GE(service.blocks_before_end, 4) << "the pre-roll, three blocks while recording, the rest at the end";
        EXPECT_FALSE(service.deleted);
        EXPECT_EQ(service.one_shot, 0);
    });
    // The callback appends under the same lock. The last partial must name all 18266 bytes, so the
    // answer to the final block is reported too.
    std::lock_guard<std::mutex> lock(seen_mutex);
    ASSERT_GE(partials.size(), 4u);
    EXPECT_EQ(partials.front(), "8000 bytes") << "trimmed";
    EXPECT_EQ(partials.back(), std::to_string(capture.recorded.size() * 2) + " bytes");
}

TEST(RecognitionStream, EveryBreakTellsTheCallerToSendTheWholeRecording) {
    struct Case {
        const char* name;
        int open_status = 201;
        int block_status = 200;
        bool change_the_beginning = false;
        std::uint32_t rate_at_release = 16000;
        const char* why;
    };
    // Each row breaks one thing and leaves the rest at working values, so the reason given can
    // only come from that break.
    const Case cases[] = {
        {"the service does not stream", 404, 200, false, 16000, "the service does not stream (HTTP 404)"},
        {"no decoder free", 503, 200, false, 16000, "the service did not open a stream (HTTP 503)"},
        {"a block refused", 201, 500, false, 16000, "the service answered a block with HTTP 500"},
        {"the seam moved at the release", 201, 200, true, 16000, "the audio streamed is not how the recording begins"},
        {"the input changed its rate", 201, 200, false, 48000, "the input's sample rate changed during the recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamingService service;
        service.open_status = c.open_status;
        service.block_status = c.block_status;
        Capture capture;
        capture.add(4000);
        RecognitionStream stream(service.endpoint(), capture.state, 7, 16000, nullptr, 10ms);
        // A refused stream gets no blocks, so waiting for one would run into the time limit and
        // fail the test.
        if (c.open_status == 201) {
            ASSERT_TRUE(eventually([&] { return service.with([&] { return service.blocks >= 1; }); }));
        }
        capture.add(1600);
        if (c.open_status == 201) {
            // The second block is the first one block_status applies to, and a refused block
            // counts here as well.
            ASSERT_TRUE(eventually([&] { return service.with([&] { return service.blocks >= 2; }); }));
        }
        std::vector<float> at_release = capture.recorded;
        // Sample 10 lies in the first 4000, which were already sent, and goes from 0.025 to 0.275.
        // Only the copy given to finish() changes, so the streamed audio no longer matches its
        // beginning.
        if (c.change_the_beginning) at_release[10] += 0.25f;

        std::string why;
        EXPECT_FALSE(stream.finish(at_release, c.rate_at_release, &why));
        EXPECT_EQ(why, c.why);
        // The end request would ask for a final text, so a broken stream must not send it, even
        // when the break is found only in finish().
        EXPECT_FALSE(service.with([&] { return service.ended; }));
        EXPECT_EQ(streaming_wanted(service.endpoint()), c.open_status != 404) << "a refusal is remembered, a busy service is not";
    }
}

// Destroying the stream without finish() must delete it at the service and must not ask for a
// final text.
TEST(RecognitionStream, AStreamNotFinishedIsLetGoAtTheService) {
    StreamingService service;
    Capture capture;
    capture.add(4000);
    auto stream = std::make_unique<RecognitionStream>(service.endpoint(), capture.state, 7, 16000, nullptr, 10ms);
    // A block that arrived proves the stream is open, so there is something at the service to
    // delete.
    ASSERT_TRUE(eventually([&] { return service.with([&] { return service.blocks >= 1; }); }));
    stream.reset();
    EXPECT_TRUE(eventually([&] { return service.with([&] { return service.deleted; }); }));
    EXPECT_FALSE(service.with([&] { return service.ended; }));
}

TEST(RecognitionStream, TurnedOffByTheEnvironment) {
    const std::string endpoint = "http://127.0.0.1:9/transcribe";
    {
        // The inner scope ends this override before the next one starts. Both checks use the same
        // endpoint, so the differing answers come from the variable alone.
        ScopedEnv off("SORVEL_ASR_STREAM", "0");
        EXPECT_FALSE(streaming_wanted(endpoint));
    }
    ScopedEnv on("SORVEL_ASR_STREAM", std::nullopt);
    EXPECT_TRUE(streaming_wanted(endpoint));
}

/// The whole dictation with a streaming service: the text typed comes from
/// the stream, and from the whole recording when the stream breaks.
TEST(RecognitionStream, ADictationUsesTheStreamAndFallsBackWithoutLosingTheWords) {
    // Static so that the lambdas below can reach it without a capture. It therefore outlives each
    // pass and is cleared at the start of the next.
    static std::vector<std::string> typed;
    const InsertionCalls calls{
        [] { return true; },
        [](const std::string& text) { return text; },
        [](std::string_view text) -> Status {
            typed.emplace_back(text);
            return ok_status();
        },
        nullptr,
    };
    for (bool breaks : {false, true}) {
        SCOPED_TRACE(breaks ? "the stream breaks" : "the stream carries it");
        typed.clear();
        TempHome dirs;
        FakeApp app;
        Settings settings;
        Recorder recorder;
        Dictation dictation{recorder, settings, [](AppHandle&) { return ok_status(); }};
        (*settings.store().lock())->polish = false;
        recorder.set_stream_running(true);
        test_support::keep_capture_fresh(recorder);
        (*recorder.capture()->lock())->sample_rate = 16000;
        StreamingService service;
        // The first block is accepted in both passes, so the failing one loses its stream after
        // the service already holds part of the audio.
        service.block_status = breaks ? 500 : 200;
        ScopedEnv url("SORVEL_ASR_URL", service.endpoint());
        ScopedEnv on("SORVEL_ASR_STREAM", std::nullopt);

        ASSERT_TRUE(start_recording(app, dictation).ok());
        // Grows the recording to 8000 and then 16000 samples, waiting for a block each time. The
        // second wait also ends in the failing pass, since refused blocks are counted.
        for (int block = 1; block <= 2; ++block) {
            (*recorder.capture()->lock())->samples.resize(8000 * block, 0.1f);
            ASSERT_TRUE(eventually([&] { return service.with([&] { return service.blocks >= block; }); }));
        }
        auto summary = finish_recording(app, dictation, calls);

        ASSERT_TRUE(summary.ok()) << summary.error();
        const std::string expected = breaks ? "whole recording" : "streamed words";
        EXPECT_EQ(summary->text, expected);
        // Comparing the whole list also catches words typed twice, for example once from the
        // stream and once from the fallback.
        EXPECT_EQ(typed, std::vector<std::string>{expected});
        service.with([&] {
            EXPECT_EQ(service.one_shot, breaks ? 1 : 0);
            EXPECT_EQ(service.ended, !breaks);
        });
        if (!breaks) {
            auto partials = app.payloads("asr-partial");
            ASSERT_FALSE(partials.empty());
            // 16000 samples at two bytes each, with the service's padding trimmed.
            EXPECT_EQ(partials.back(), (json{{"text", "32000 bytes"}}));
        }
    }
}

}  // namespace
}  // namespace sorvel
