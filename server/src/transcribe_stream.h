#pragma once
// Recognition while the user speaks: raw PCM arrives in blocks on short
// keep-alive requests and is decoded as it comes, each stream holding a
// decoder of the pool until it ends.
//   POST   /transcribe/stream           {"sample_rate","channels"} -> 201 {"id","partial"}
//   POST   /transcribe/stream/{id}      s16le PCM                  -> 200 {"partial"}
//   POST   /transcribe/stream/{id}/end                             -> 200 {"text"}
//   DELETE /transcribe/stream/{id}                                 -> 204
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "support.h"

namespace sorvel::server {

class RecognizerPool;

struct StreamLimits {
    /// A stream with no request for this long is abandoned and its decoder freed.
    std::chrono::milliseconds idle_limit{5000};
    /// The longest a stream lives from its opening: the audio cap in real time and some slack.
    std::chrono::milliseconds lifetime_limit{150000};
    /// How long opening waits for a free decoder before answering 503.
    std::chrono::milliseconds decoder_wait{500};
    /// Streams open at once.
    std::size_t max_open = 16;
};

/// The open streams, each known by a random id that only its client learns. A stream serves one
/// request at a time; the answers are the HTTP status and JSON body of the routes above.
class StreamTable {
public:
    StreamTable(RecognizerPool& pool, StreamLimits limits);
    /// Ends every stream (their decoders go back to the pool, which must still exist).
    ~StreamTable();
    StreamTable(const StreamTable&) = delete;
    StreamTable& operator=(const StreamTable&) = delete;

    /// `body`: {"sample_rate": 8000..192000, "channels": 1 or 2}. 201 {"id", "partial": ""};
    /// 400 on a bad body; 503 when no decoder is free within the wait or the cap is reached.
    JsonReply open(std::string_view body);
    /// Decodes the next block of 16-bit little-endian PCM (any length) and answers
    /// {"partial": best hypothesis so far}. 413 ends the stream when its audio would pass the
    /// cap; 499 ends it when `keep_going` answers false during the decoding.
    JsonReply feed(std::string_view id, std::string_view pcm, const std::function<bool()>& keep_going);
    /// Decodes what is left and ends the stream: {"text"}, cleaned like the one-shot answer.
    JsonReply end(std::string_view id, const std::function<bool()>& keep_going);
    /// Ends the stream without a text: 204.
    JsonReply abandon(std::string_view id);

private:
    struct Stream;
    using Clock = std::chrono::steady_clock;

    /// The stream named by `id`, marked busy; null with `refusal` filled when there is none to use.
    std::shared_ptr<Stream> claim(std::string_view id, JsonReply& refusal);
    /// Marks the stream idle again, or takes it out of the table when `keep` is false.
    void release(const std::shared_ptr<Stream>& stream, bool keep);
    /// Ends streams left idle or past their lifetime, until the table goes.
    void sweep();

    RecognizerPool& m_pool;
    const StreamLimits m_limits;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::unordered_map<std::string, std::shared_ptr<Stream>> m_streams;  // by a digest of the id
    std::size_t m_opening = 0;  // opens waiting for a decoder, counted against the cap
    bool m_stopping = false;
    std::thread m_sweeper;
};

}  // namespace sorvel::server
