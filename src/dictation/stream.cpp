#include "dictation/stream.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/wav.h"
#include "core/log.h"
#include "util/env.h"
#include "util/http.h"
#include "util/utf8.h"

namespace sorvel {

namespace {

/// Endpoints that answered in this run that they do not stream.
Mutex<std::set<std::string>>& refusing() {
    static Mutex<std::set<std::string>> endpoints;
    return endpoints;
}

constexpr std::chrono::milliseconds open_timeout{2000};
constexpr std::chrono::milliseconds block_timeout{3000};
constexpr std::chrono::seconds end_timeout{90};

/// Statuses that say "no streaming here" (rather than "not now").
bool refuses_streaming(long status) { return status == 404 || status == 405 || status == 409 || status == 501; }

void append_pcm16(std::string& out, std::span<const float> samples) {
    out.reserve(out.size() + samples.size() * 2);
    for (float x : samples) {
        const auto v = static_cast<std::uint16_t>(f32_to_pcm16(x));
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    }
}

std::string text_member(const Result<nlohmann::json>& body, const char* name) {
    if (!body || !body->is_object() || !body->contains(name) || !(*body)[name].is_string()) return {};
    return (*body)[name].get<std::string>();
}

}  // namespace

bool streaming_wanted(const std::string& endpoint) {
    if (env_or("SORVEL_ASR_STREAM", "1") == "0") return false;
    auto guard = refusing().lock();
    return !guard || !(*guard)->contains(endpoint);
}

struct RecognitionStream::Shared {
    std::string endpoint;
    std::shared_ptr<Mutex<CaptureState>> capture;
    std::uint64_t serial = 0;
    std::uint32_t sample_rate = 0;
    std::chrono::milliseconds interval;
    std::mutex partial_mutex;
    OnPartial on_partial;  ///< behind partial_mutex: the owner's destructor clears it

    std::mutex mutex;
    std::condition_variable changed;
    enum class Ask { run, finish, give_up } ask = Ask::run;
    bool worker_done = false;

    // The worker's until worker_done, then finish()'s.
    std::string id;            ///< the stream's name at the service; empty: not open
    std::string broken;        ///< why the stream cannot carry this recording
    std::string sent;          ///< every sample sent, as the PCM bytes sent
    std::size_t sent_samples = 0;
    std::string partial;

    std::string url(const std::string& tail = "") const { return endpoint + "/stream" + (id.empty() ? "" : "/" + id) + tail; }

    /// Samples of the recording that will not change any more, from `sent_samples` on.
    std::vector<float> settled_samples() {
        auto guard = capture->lock();
        if (!guard) {
            broken = "audio lock poisoned";
            return {};
        }
        const CaptureState& state = **guard;
        if (state.recording_serial != serial) {
            broken = "another recording started";
            return {};
        }
        std::size_t settled = state.samples.size();
        // Resting samples past the point where the live stream opened may
        // still give way to the live stream's own.
        if (state.handover.phase == LiveHandover::Phase::pending) settled = std::min(settled, state.handover.earliest);
        if (settled <= sent_samples) return {};
        return {state.samples.begin() + static_cast<std::ptrdiff_t>(sent_samples),
                state.samples.begin() + static_cast<std::ptrdiff_t>(settled)};
    }

    /// Sends `samples` as the next block; records a break.
    void send_block(std::span<const float> samples, std::chrono::milliseconds timeout) {
        if (samples.empty()) return;
        const std::size_t before = sent.size();
        append_pcm16(sent, samples);
        http::Request request;
        request.method = "POST";
        request.url = url();
        request.headers = {{"Content-Type", "application/octet-stream"}, {"Expect", ""}};
        request.body = sent.substr(before);
        request.timeout = timeout;
        auto answer = http::send_for_json(request);
        if (!answer) {
            broken = "sending audio failed: " + answer.error();
            return;
        }
        if (answer->status != 200) {
            broken = "the service answered a block with HTTP " + std::to_string(answer->status);
            return;
        }
        sent_samples += samples.size();
        std::string now = utf8::trim(text_member(answer->json, "partial"));
        if (now != partial) {
            partial = std::move(now);
            std::lock_guard<std::mutex> lock(partial_mutex);
            if (on_partial) on_partial(partial);
        }
    }

    void open() {
        auto request = http::post_json(url(), nlohmann::ordered_json{{"sample_rate", sample_rate}, {"channels", 1}}, open_timeout);
        auto answer = http::send_for_json(request);
        if (!answer) {
            broken = "opening the stream failed: " + answer.error();
            return;
        }
        if (refuses_streaming(answer->status)) {
            if (auto guard = refusing().lock()) (*guard)->insert(endpoint);
            broken = "the service does not stream (HTTP " + std::to_string(answer->status) + ")";
            return;
        }
        const std::string named = text_member(answer->json, "id");
        if (answer->status / 100 != 2 || named.empty()) {
            broken = "the service did not open a stream (HTTP " + std::to_string(answer->status) + ")";
            return;
        }
        id = named;
    }

    void give_up() {
        if (id.empty()) return;
        http::Request request;
        request.method = "DELETE";
        request.url = url();
        request.timeout = open_timeout;
        (void)http::send(request);
        id.clear();
    }

    void run() {
        open();
        while (broken.empty()) {
            std::vector<float> block = settled_samples();
            if (broken.empty()) send_block(block, block_timeout);
            std::unique_lock<std::mutex> lock(mutex);
            if (changed.wait_for(lock, interval, [&] { return ask != Ask::run; })) break;
        }
        std::unique_lock<std::mutex> lock(mutex);
        // A stream given up is let go here; a broken one stays open at the
        // service until finish() answers or the destructor lets it go.
        if (ask == Ask::give_up) {
            lock.unlock();
            give_up();
            lock.lock();
        }
        worker_done = true;
        changed.notify_all();
    }
};

RecognitionStream::RecognitionStream(std::string endpoint, std::shared_ptr<Mutex<CaptureState>> capture,
                                     std::uint64_t serial, std::uint32_t sample_rate, OnPartial on_partial,
                                     std::chrono::milliseconds interval)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->endpoint = std::move(endpoint);
    m_shared->capture = std::move(capture);
    m_shared->serial = serial;
    m_shared->sample_rate = sample_rate;
    m_shared->on_partial = std::move(on_partial);
    m_shared->interval = interval;
    // The thread keeps the shared state alive: a stream given up is let go
    // at the service after this object is gone.
    std::thread([shared = m_shared] { shared->run(); }).detach();
}

RecognitionStream::~RecognitionStream() {
    {
        // What the callback reaches may go with this object.
        std::lock_guard<std::mutex> lock(m_shared->partial_mutex);
        m_shared->on_partial = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (!m_shared->worker_done) {
        m_shared->ask = Shared::Ask::give_up;
        m_shared->changed.notify_all();
    } else if (!m_shared->id.empty()) {
        // Broken, or finish() went without the stream's end.
        std::thread([shared = m_shared] { shared->give_up(); }).detach();
    }
}

std::optional<std::string> RecognitionStream::finish(std::span<const float> samples, std::uint32_t sample_rate,
                                                     std::string* why) {
    Shared& s = *m_shared;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.ask == Shared::Ask::run) s.ask = Shared::Ask::finish;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.worker_done; });
    }
    auto fail = [&](std::string reason) -> std::optional<std::string> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    if (!s.broken.empty()) return fail(s.broken);
    if (s.id.empty()) return fail("the stream was given up");
    if (sample_rate != s.sample_rate) return fail("the input's sample rate changed during the recording");
    // The release may have moved the seam between the two input streams:
    // what was sent must be exactly how this recording begins.
    if (samples.size() < s.sent_samples) return fail("the recording is shorter than the audio streamed");
    std::string begins;
    append_pcm16(begins, samples.first(s.sent_samples));
    if (begins != s.sent) return fail("the audio streamed is not how the recording begins");
    s.send_block(samples.subspan(s.sent_samples), end_timeout);
    if (!s.broken.empty()) return fail(s.broken);

    http::Request request;
    request.method = "POST";
    request.url = s.url("/end");
    request.timeout = end_timeout;
    auto answer = http::send_for_json(request);
    if (!answer) return fail("ending the stream failed: " + answer.error());
    if (answer->status != 200 || !answer->json || !answer->json->is_object() || !answer->json->contains("text") ||
        !(*answer->json)["text"].is_string())
        return fail("the service did not end the stream (HTTP " + std::to_string(answer->status) + ")");
    s.id.clear();  // ended at the service
    return utf8::trim((*answer->json)["text"].get<std::string>());
}

}  // namespace sorvel
