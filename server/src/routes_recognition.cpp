// The recognition listener's routes.
#include <cstdint>
#include <vector>

#include "audio.h"
#include "http_listener.h"
#include "recognizer.h"
#include "routes.h"
#include "service.h"
#include "support.h"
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
    return "failed";
}

}  // namespace

void add_recognition_routes(Listener& listener, const ServiceConfig& config, RecognizerPool& recognizer) {
    listener.post("/transcribe", [&config, &recognizer](const httplib::Request& req, httplib::Response& res) {
        auto layout = read_wav_layout(req.body);
        if (!layout) return reply(res, 400, detail_body(layout.error()));
        if (layout->seconds() > max_audio_seconds)
            return reply(res, 413, detail_body("audio is longer than " + std::to_string(max_audio_seconds) + " s (" +
                                               std::to_string(static_cast<long long>(layout->seconds())) +
                                               " s); send at most " + std::to_string(max_audio_seconds) + " s"));
        const UpstreamAsr& upstream = config.upstream_asr;
        if (!upstream.url.empty()) {
            auto text = upstream_transcribe(upstream, req.body, &Listener::client_waiting);
            if (!text && !Listener::client_waiting()) {
                config.log(text.error());
                mark_request_abandoned();
                return reply(res, status_client_gone, detail_body("the request was abandoned"));
            }
            if (text) {
                auto clean = clean_transcript(*text, layout->seconds());
                text = clean ? std::move(clean) : err("upstream recogniser: " + clean.error());
            }
            if (text) return reply(res, 200, dump(ordered_json{{"text", *text}}));
            if (!upstream.fallback_builtin) {
                config.log(text.error() + "; answered 502");
                return reply(res, 502, detail_body(text.error()));
            }
            config.log(text.error() + "; using the built-in recogniser");
        }
        // The samples are built only once a decoder is free: a waiting request holds just its body.
        bool conversion_failed = false;
        auto audio = [&]() -> Result<std::vector<std::int16_t>> {
            auto wav = parse_wav(req.body);
            if (!wav) return err(wav.error());
            auto samples = resample_to_16k(mix_to_mono(*wav), wav->sample_rate);
            conversion_failed = !samples;
            return samples;
        };
        auto result = recognizer.recognize(audio, &Listener::client_waiting);
        if (!result) return reply(res, conversion_failed ? 500 : 503, detail_body(result.error()));
        if (result->abandoned && Listener::stopping_here())
            return reply(res, 503, detail_body("the service is stopping"));
        if (result->abandoned) {
            mark_request_abandoned();
            return reply(res, status_client_gone, detail_body("the request was abandoned"));
        }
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
        reply(res, state == RecognizerState::failed ? 503 : 200,
              dump(ordered_json{{"status", state == RecognizerState::failed ? "error" : "ok"},
                                {"service", "transcribe"},
                                {"recognizer", recognizer_state_name(state)},
                                {"decoders", recognizer.loaded()},
                                {"engine", config.upstream_asr.url.empty() ? "builtin"
                                           : config.upstream_asr.fallback_builtin ? "upstream, builtin fallback"
                                                                                  : "upstream"},
                                {"languages", languages}}));
    });
}

}  // namespace sorvel::server
