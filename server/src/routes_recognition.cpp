// The recognition listener's routes.
#include <cstdint>
#include <vector>

#include "audio.h"
#include "http_listener.h"
#include "recognizer.h"
#include "routes.h"
#include "service.h"
#include "support.h"
#include "transcribe_stream.h"
#include "transcript.h"
#include "wav.h"

namespace sorvel::server {

using nlohmann::ordered_json;

namespace {

const char* recognizer_state_name(RecognizerState state) {
    switch (state) {
        case RecognizerState::ready: return "ready";
        case RecognizerState::loading: return "loading";
        case RecognizerState::failed: return "failed";
    }
    // Reached only by a value outside the enum, which would otherwise run off the end of the
    // function.
    return "failed";
}

// Must stay in step with the route patterns below: loggable_path finds the stream id by this
// prefix, and a stream route under another one would be logged with its id.
constexpr const char* stream_prefix = "/transcribe/stream/";

// Streams decode on the built-in recogniser only; with an upstream one configured they are not
// offered, and a client sends the whole recording instead.
bool streams_offered(const ServiceConfig& config) { return config.upstream_asr.url.empty(); }

// Turns a StreamTable answer into the HTTP response. The client-gone status is also what a
// stopping service leads to, so stopping is tested first: that request gets 503 and is not logged
// as abandoned.
void reply_stream(httplib::Response& res, const JsonReply& answer) {
    if (answer.status == status_client_gone) {
        if (Listener::stopping_here()) return reply(res, 503, detail_body("the service is stopping"));
        mark_request_abandoned();
    }
    // With no body only the status is set; for an error status the listener's error handler then
    // supplies the JSON text.
    if (answer.body.empty()) res.status = answer.status;
    else reply(res, answer.status, answer.body);
}

void add_stream_routes(Listener& listener, const ServiceConfig& config, StreamTable& streams) {
    // True means the 404 is already written and the handler must return, the reverse of a check
    // that returns true to go on.
    auto not_offered = [&config](httplib::Response& res) {
        if (streams_offered(config)) return false;
        reply(res, 404, detail_body("recognition streams are not offered with an upstream recogniser; "
                                    "send the whole recording to /transcribe"));
        return true;
    };
    listener.post("/transcribe/stream", [&streams, not_offered](const httplib::Request& req, httplib::Response& res) {
        if (not_offered(res)) return;
        reply_stream(res, streams.open(req.body));
    });
    // The id cannot contain a slash and the pattern must match the whole path, so
    // "/transcribe/stream/x/end" reaches the end route and is not taken as audio for a stream
    // called "x/end".
    listener.post("/transcribe/stream/([^/]+)", [&streams, not_offered](const httplib::Request& req,
                                                                         httplib::Response& res) {
        if (not_offered(res)) return;
        reply_stream(res, streams.feed(req.matches[1].str(), req.body, &Listener::client_waiting));
    });
    listener.post("/transcribe/stream/([^/]+)/end", [&streams, not_offered](const httplib::Request& req,
                                                                             httplib::Response& res) {
        if (not_offered(res)) return;
        reply_stream(res, streams.end(req.matches[1].str(), &Listener::client_waiting));
    });
    listener.del("/transcribe/stream/([^/]+)", [&streams, not_offered](const httplib::Request& req,
                                                                        httplib::Response& res) {
        if (not_offered(res)) return;
        reply_stream(res, streams.abandon(req.matches[1].str()));
    });
}

}  // namespace

std::string loggable_path(const std::string& path) {
    // Searching back from position 0 tests the start of the path only. "/transcribe/stream" has no
    // trailing slash and no id, so it is returned unchanged.
    if (path.rfind(stream_prefix, 0) != 0) return path;
    std::string shown = std::string(stream_prefix) + "{id}";
    // The shown text is 23 characters, the 19 of the prefix plus "{id}", and "/end" is four long
    // as well. A longer path that ends in "/end" therefore has at least one character of id:
    // "/transcribe/stream/x/end" has 24 and is shown as "/transcribe/stream/{id}/end".
    if (path.size() > shown.size() && path.compare(path.size() - 4, 4, "/end") == 0) shown += "/end";
    return shown;
}

void add_recognition_routes(Listener& listener, const ServiceConfig& config, RecognizerPool& recognizer,
                            StreamTable& streams) {
    add_stream_routes(listener, config, streams);
    listener.post("/transcribe", [&config, &recognizer](const httplib::Request& req, httplib::Response& res) {
        // The layout is read before anything else, so a malformed or overlong recording is refused
        // without waiting for a decoder or calling the upstream.
        auto layout = read_wav_layout(req.body);
        if (!layout) return reply(res, 400, detail_body(layout.error()));
        if (layout->seconds() > max_audio_seconds)
            return reply(res, 413, detail_body("audio is longer than " + std::to_string(max_audio_seconds) + " s (" +
                                               std::to_string(static_cast<long long>(layout->seconds())) +
                                               " s); send at most " + std::to_string(max_audio_seconds) + " s"));
        const UpstreamAsr& upstream = config.upstream_asr;
        if (!upstream.url.empty()) {
            auto text = upstream_transcribe(upstream, req.body, &Listener::client_waiting);
            // A failure after the client has left ends here; falling back would occupy a decoder
            // for an answer nobody reads.
            if (!text && !Listener::client_waiting()) {
                config.log(text.error());
                mark_request_abandoned();
                return reply(res, status_client_gone, detail_body("the request was abandoned"));
            }
            // The cleaned transcript replaces the raw one. If cleaning rejects it, `text` becomes
            // an error and the request takes the same path as a failed upstream call.
            if (text) {
                auto clean = clean_transcript(*text, layout->seconds());
                text = clean ? std::move(clean) : err("upstream recogniser: " + clean.error());
            }
            if (text) return reply(res, 200, dump(ordered_json{{"text", *text}}));
            // Without the fallback the upstream's error is the answer, as 502; with it the error
            // is only logged and the request goes on below as if no upstream were set.
            if (!upstream.fallback_builtin) {
                config.log(text.error() + "; answered 502");
                return reply(res, 502, detail_body(text.error()));
            }
            config.log(text.error() + "; using the built-in recogniser");
        }
        // The samples are built only once a decoder is free: a waiting request holds just its body.
        bool conversion_failed = false;
        // Capturing by reference works because recognize() runs this before it returns, while the
        // request and the flag still exist.
        auto audio = [&]() -> Result<std::vector<std::int16_t>> {
            auto wav = parse_wav(req.body);
            if (!wav) return err(wav.error());
            auto samples = resample_to_16k(mix_to_mono(*wav), wav->sample_rate);
            conversion_failed = !samples;
            return samples;
        };
        auto result = recognizer.recognize(audio, &Listener::client_waiting);
        if (!result) return reply(res, conversion_failed ? 500 : 503, detail_body(result.error()));
        // Stopping is tested before the client: a request cut short by shutdown gets 503 and is
        // not marked as left by its client.
        if (result->abandoned && Listener::stopping_here())
            return reply(res, 503, detail_body("the service is stopping"));
        if (result->abandoned) {
            mark_request_abandoned();
            return reply(res, status_client_gone, detail_body("the request was abandoned"));
        }
        // This is the last engine to try, so a transcript rejected here is a 500, where a rejected
        // upstream one could still fall back.
        auto text = clean_transcript(result->text, layout->seconds());
        if (!text) {
            config.log("built-in recogniser: " + text.error());
            return reply(res, 500, detail_body("built-in recogniser: " + text.error()));
        }
        reply(res, 200, dump(ordered_json{{"text", *text}}));
    });
    listener.Get("/health", [&config, &recognizer](const httplib::Request&, httplib::Response& res) {
        RecognizerState state = recognizer.state();
        // The languages speech is recognised in: the built-in model knows US
        // English only; an upstream the one it is told, or (empty) whichever
        // it detects.
        ordered_json languages = ordered_json::array();
        if (config.upstream_asr.url.empty()) languages.push_back("en");
        else if (!config.upstream_asr.language.empty()) languages.push_back(config.upstream_asr.language);
        // Loading still counts as ok with 200, and streams are already announced then;
        // `recognizer` and `decoders` show how far it has come. Only a failed load gives 503.
        reply(res, state == RecognizerState::failed ? 503 : 200,
              dump(ordered_json{{"status", state == RecognizerState::failed ? "error" : "ok"},
                                {"service", "transcribe"},
                                {"recognizer", recognizer_state_name(state)},
                                {"decoders", recognizer.loaded()},
                                {"engine", config.upstream_asr.url.empty() ? "builtin"
                                           : config.upstream_asr.fallback_builtin ? "upstream, builtin fallback"
                                                                                  : "upstream"},
                                {"languages", languages},
                                {"stream", streams_offered(config) && state != RecognizerState::failed}}));
    });
}

}  // namespace sorvel::server
