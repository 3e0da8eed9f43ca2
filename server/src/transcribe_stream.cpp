/*
 * Keeps the table of open recognition streams and carries each from opening through blocks of
 * audio to its final text. A request claims its stream under the mutex, which marks it busy, then
 * works on the audio and decoder without the lock, and releases it at the end. A sweeper thread
 * removes streams that are idle or too old but passes over busy ones. Streams are destroyed
 * outside the mutex, because giving a decoder back takes the pool's own lock.
 */
#include "transcribe_stream.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "audio.h"
#include "json_body.h"
#include "recognizer.h"
#include "routes.h"
#include "service.h"
#include "transcript.h"

namespace sorvel::server {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t id_bytes = 16;
constexpr std::size_t max_open_body = 4096;

// The table keeps a digest of each id, never the id: looking one up compares digests.
std::string id_digest(std::string_view id) {
    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(id.data()), id.size(), nullptr, 0);
    // The digest is raw bytes and may contain zeros, so the length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string new_id() {
    unsigned char raw[id_bytes];
    randombytes_buf(raw, sizeof raw);
    // Two hex digits for each byte and the terminating zero that sodium_bin2hex writes: 33
    // characters for 16 bytes.
    char hex[2 * id_bytes + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    sodium_memzero(raw, sizeof raw);
    return hex;
}

JsonReply detail(int status, const std::string& text) { return {status, detail_body(text)}; }

// A whole number member within [min, max], or an error naming it.
Result<long long> integer_member(const json& object, const char* key, long long min, long long max) {
    auto it = object.find(key);
    if (it == object.end()) return err(std::string("\"") + key + "\" is missing");
    if (!it->is_number_integer()) return err(std::string("\"") + key + "\" must be a whole number");
    // An unsigned value beyond the signed range, such as 18446744073709551615, turns negative here
    // and then fails the minimum, which is positive for both callers.
    long long value = it->get<long long>();
    if (value < min || value > max)
        return err(std::string("\"") + key + "\" must be from " + std::to_string(min) + " to " + std::to_string(max));
    return value;
}

std::string too_long(double seconds) {
    return "audio is longer than " + std::to_string(max_audio_seconds) + " s (" +
           std::to_string(static_cast<long long>(seconds)) + " s); send at most " + std::to_string(max_audio_seconds) +
           " s";
}

}  // namespace

// One recognition in progress. Once it is in the table, `busy` and `last_request` change only
// under m_mutex, while `audio` and `decoding` are used without it by whichever request set `busy`.
// That flag is all that keeps two requests off the same decoder.
struct StreamTable::Stream {
    std::string key;
    std::unique_ptr<PcmStream> audio;
    std::unique_ptr<RecognitionStream> decoding;
    Clock::time_point opened;
    Clock::time_point last_request;
    bool busy = false;
};

StreamTable::StreamTable(RecognizerPool& pool, StreamLimits limits) : m_pool(pool), m_limits(limits) {
    // sodium_init answers 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();  // no safe randomness for the ids
    m_sweeper = std::thread([this] { sweep(); });
}

// The sweeper is joined before the streams are taken, so it cannot be walking the map meanwhile.
// Requests must have finished by then, as they use the table's members.
StreamTable::~StreamTable() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_sweeper.joinable()) m_sweeper.join();
    // Declared outside the locked block, so the streams it receives are destroyed after the mutex
    // is free.
    std::unordered_map<std::string, std::shared_ptr<Stream>> left;
    {
        std::lock_guard lock(m_mutex);
        left.swap(m_streams);
    }
}

JsonReply StreamTable::open(std::string_view body) {
    if (body.size() > max_open_body)
        return detail(413, "the opening request is larger than " + std::to_string(max_open_body) + " bytes");
    auto parsed = parse_json_body(body);
    if (!parsed) return detail(400, parsed.error());
    if (!parsed->is_object()) return detail(400, "request body must be a JSON object");
    auto rate = integer_member(*parsed, "sample_rate", 8000, 192000);
    if (!rate) return detail(400, rate.error());
    auto channels = integer_member(*parsed, "channels", 1, 2);
    if (!channels) return detail(400, channels.error());

    {
        std::lock_guard lock(m_mutex);
        // Opens still waiting for a decoder count as well: with a cap of 16, 14 streams in the
        // table and 2 waiting refuse the next one. Otherwise parallel opens could all pass this
        // test and overshoot.
        if (m_streams.size() + m_opening >= m_limits.max_open)
            return detail(503, "too many recognition streams are open (at most " + std::to_string(m_limits.max_open) +
                                   "); send the whole recording to /transcribe");
        ++m_opening;
    }
    // Counted against the cap while it waits for a decoder.
    struct Opening {
        StreamTable& table;
        ~Opening() {
            std::lock_guard lock(table.m_mutex);
            --table.m_opening;
        }
    } opening{*this};

    // Both casts lose nothing, as integer_member has bounded the rate to 192000 and the channels
    // to 2.
    auto audio = PcmStream::open(static_cast<std::uint32_t>(*rate), static_cast<std::uint16_t>(*channels));
    if (!audio) return detail(500, audio.error());
    // May block for up to decoder_wait, so it is called without the mutex; other streams carry on
    // meanwhile.
    auto decoding = m_pool.open_stream(m_limits.decoder_wait);
    if (!decoding) return detail(503, decoding.error() + "; send the whole recording to /transcribe");

    auto stream = std::make_shared<Stream>();
    stream->audio = std::move(*audio);
    stream->decoding = std::move(*decoding);
    // Both clocks start once the decoder is in hand, so the wait for it uses up neither limit.
    stream->opened = stream->last_request = Clock::now();
    std::string id = new_id();
    stream->key = id_digest(id);
    {
        std::lock_guard lock(m_mutex);
        m_streams.emplace(stream->key, stream);
    }
    return {201, dump(ordered_json{{"id", id}, {"partial", ""}})};
}

// On success the caller must call release exactly once, on every path; until then other requests
// for the id get 409 and the sweeper leaves the stream alone.
std::shared_ptr<StreamTable::Stream> StreamTable::claim(std::string_view id, JsonReply& refusal) {
    std::shared_ptr<Stream> expired;  // ended here, outside the lock
    std::lock_guard lock(m_mutex);
    auto it = m_streams.find(id_digest(id));
    if (it == m_streams.end()) {
        refusal = detail(404, "no such recognition stream: it has ended, expired or was never opened");
        return nullptr;
    }
    if (it->second->busy) {
        refusal = detail(409, "a request for this recognition stream is already under way");
        return nullptr;
    }
    // The sweeper runs only at intervals, so a stream past its lifetime may still be in the table.
    // Testing here makes the limit exact for requests that find the stream idle.
    if (Clock::now() - it->second->opened >= m_limits.lifetime_limit) {
        expired = std::move(it->second);
        m_streams.erase(it);
        refusal = detail(404, "the recognition stream has expired");
        return nullptr;
    }
    it->second->busy = true;
    return it->second;
}

void StreamTable::release(const std::shared_ptr<Stream>& stream, bool keep) {
    std::shared_ptr<Stream> ended;  // the last owner may be this; ended outside the lock
    {
        std::lock_guard lock(m_mutex);
        stream->busy = false;
        // Idle time counts from the end of a request, so a slow decoding does not use up the
        // client's allowance.
        stream->last_request = Clock::now();
        if (!keep) {
            auto it = m_streams.find(stream->key);
            if (it != m_streams.end() && it->second == stream) {
                ended = std::move(it->second);
                m_streams.erase(it);
            }
        }
    }
    m_wake.notify_all();
}

JsonReply StreamTable::feed(std::string_view id, std::string_view pcm, const std::function<bool()>& keep_going) {
    JsonReply refusal;
    auto stream = claim(id, refusal);
    if (!stream) return refusal;
    // Counts the new block along with the audio already taken, so one that would pass the cap is
    // refused before it is pushed or decoded.
    double seconds = static_cast<double>(stream->audio->frames_with(pcm.size())) / stream->audio->rate();
    if (seconds > max_audio_seconds) {
        release(stream, false);
        return detail(413, too_long(seconds));
    }
    auto samples = stream->audio->push(pcm);
    if (!samples) {
        release(stream, false);
        return detail(500, samples.error());
    }
    auto result = stream->decoding->feed(*samples, keep_going);
    if (!result || result->abandoned) {
        release(stream, false);
        if (!result) return detail(500, "built-in recogniser: " + result.error());
        return detail(status_client_gone, "the request was abandoned");
    }
    // Done before release: once the stream is no longer busy, another request may change `audio`.
    auto partial = clean_transcript(result->text, stream->audio->seconds());
    // Kept even when the partial was refused: the client gets a 500 for this block but can go on
    // sending.
    release(stream, true);
    if (!partial) return detail(500, "built-in recogniser: " + partial.error());
    return {200, dump(ordered_json{{"partial", *partial}})};
}

JsonReply StreamTable::end(std::string_view id, const std::function<bool()>& keep_going) {
    JsonReply refusal;
    auto stream = claim(id, refusal);
    if (!stream) return refusal;
    // The stream ends here whatever the outcome.
    struct Ending {
        StreamTable& table;
        const std::shared_ptr<Stream>& stream;
        ~Ending() { table.release(stream, false); }
    } ending{*this, stream};
    auto rest = stream->audio->finish();
    if (!rest) return detail(500, rest.error());
    auto result = stream->decoding->finish(*rest, keep_going);
    if (!result) return detail(500, "built-in recogniser: " + result.error());
    if (result->abandoned) return detail(status_client_gone, "the request was abandoned");
    auto text = clean_transcript(result->text, stream->audio->seconds());
    if (!text) return detail(500, "built-in recogniser: " + text.error());
    return {200, dump(ordered_json{{"text", *text}})};
}

JsonReply StreamTable::abandon(std::string_view id) {
    JsonReply refusal;
    // Claiming first means a stream with a request under way answers 409 and is not ended beneath
    // it.
    auto stream = claim(id, refusal);
    if (!stream) return refusal;
    release(stream, false);
    return {204, {}};
}

void StreamTable::sweep() {
    // A quarter of the shorter limit, kept within 10 to 250 ms. The default 5000 ms idle limit
    // gives 1250, cut to 250; a limit of 20 ms gives 5, raised to 10.
    const auto tick = std::clamp<std::chrono::milliseconds>(std::min(m_limits.idle_limit, m_limits.lifetime_limit) / 4,
                                                            std::chrono::milliseconds(10), std::chrono::milliseconds(250));
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        // release also wakes this early, and so may a spurious wake-up. Neither matters, as each
        // pass judges the streams afresh by the clock.
        m_wake.wait_for(lock, tick);
        std::vector<std::shared_ptr<Stream>> ended;
        const auto now = Clock::now();
        for (auto it = m_streams.begin(); it != m_streams.end();) {
            const Stream& s = *it->second;
            bool left = now - s.last_request >= m_limits.idle_limit || now - s.opened >= m_limits.lifetime_limit;
            if (!s.busy && left) {
                // Moving the pointer out keeps the stream alive past the erase, so its destructor
                // does not run under the mutex.
                ended.push_back(std::move(it->second));
                it = m_streams.erase(it);
            } else {
                ++it;
            }
        }
        if (ended.empty()) continue;
        // Handing decoders back takes the pool's lock: not under this one.
        lock.unlock();
        ended.clear();
        lock.lock();
    }
}

}  // namespace sorvel::server
