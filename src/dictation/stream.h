#pragma once
// Recognition while the key is held: the recording goes to the service's
// streaming exchange as it is captured (POST <endpoint>/stream opens it,
// POST <endpoint>/stream/<id> carries blocks of 16-bit PCM and answers the
// words so far, POST <endpoint>/stream/<id>/end answers the text), so that
// at the release only the last block is left to decode. Whatever goes wrong
// on the way, the caller sends the whole recording the one-shot way: the
// stream only ever saves time, never words.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio/capture.h"
#include "util/mutex.h"
#include "util/result.h"

namespace sorvel {

/// Whether a dictation should stream to `endpoint`: not when
/// SORVEL_ASR_STREAM is "0", nor when that endpoint answered earlier in this
/// run that it does not stream.
bool streaming_wanted(const std::string& endpoint);

class RecognitionStream {
public:
    /// Called on the stream's thread each time the words so far change.
    using OnPartial = std::function<void(const std::string&)>;

    /// Starts a thread that opens the stream at `endpoint` + "/stream" and
    /// sends what `capture` collects for recording `serial`, about every
    /// `interval`. Returns at once.
    RecognitionStream(std::string endpoint, std::shared_ptr<Mutex<CaptureState>> capture, std::uint64_t serial,
                      std::uint32_t sample_rate, OnPartial on_partial,
                      std::chrono::milliseconds interval = std::chrono::milliseconds(100));
    /// Without finish(): the stream is given up (the service is told, from
    /// the stream's own thread; nothing here waits for the network).
    ~RecognitionStream();
    RecognitionStream(const RecognitionStream&) = delete;
    RecognitionStream& operator=(const RecognitionStream&) = delete;

    /// At the release, with the whole recording: sends what the stream has
    /// not carried yet and answers the final text. Nothing when the stream
    /// cannot give the text of exactly this recording (it never opened,
    /// broke, or carried audio the recording does not begin with); the
    /// reason is in `why`.
    std::optional<std::string> finish(std::span<const float> samples, std::uint32_t sample_rate,
                                      std::string* why = nullptr);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

}  // namespace sorvel
