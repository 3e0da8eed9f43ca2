/*
 * Takes a finished recording to the recognition service over HTTP and brings back the trimmed
 * text. Samples go into a freshly claimed temporary WAV file, which is offered as the last
 * recording, read back whole, posted, and then deleted. Failures travel as error values, and a
 * separate flag tells a local service that gave no answer from other failures. Alongside that
 * path, the code asks the service for its languages and writes recognised text to the log. The
 * calls block on the network and share no state beyond the file passed by path.
 */
#include "dictation/transcribe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "audio/wav.h"
#include "build_config.h"
#include "dictation/endpoint.h"
#include "platform/companion.h"
#include "util/http.h"
#include "util/utf8.h"

namespace sorvel {

namespace {

constexpr std::chrono::seconds asr_timeout{90};

/// Creates the working file for this process alone: it must not exist yet
/// (a planted file or link is refused) and only the owner may read it, as it
/// holds the user's voice. The WAV writer then fills it in place.
Status claim_working_file(const std::filesystem::path& path) {
    // O_EXCL makes creation fail with EEXIST if the name is taken, so the claim and the check are
    // one step. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(std::string("create wav failed: ") + std::strerror(errno));
    ::close(fd);
    return ok_status();
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(std::string("read wav failed: ") + std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end sets eof and not bad, so this catches a read that broke off midway and
    // would otherwise pass as a shorter recording.
    if (in.bad()) return err(std::string("read wav failed: ") + std::strerror(errno));
    return bytes;
}

/// `unreachable` is set when no answer came at all (no connection, time limit).
Result<std::string> exchange(const std::filesystem::path& wav, const std::string& endpoint, bool& unreachable) {
    // A file that cannot be read leaves `unreachable` as it was, since the service was never
    // asked.
    auto bytes = read_whole_file(wav);
    if (!bytes) return Error{bytes.error()};

    http::Request request;
    request.method = "POST";
    request.url = endpoint;
    request.headers = {{"Content-Type", "audio/wav"}};
    request.body = std::move(bytes).value();
    request.timeout = asr_timeout;
    auto response = http::send_for_json(request);
    if (!response) {
        unreachable = true;
        return err("remote ASR failed: " + response.error());
    }

    // The body is read before the status: an HTML error page is invalid JSON.
    const Result<nlohmann::json>& reply = response->json;
    if (!reply) return err("remote ASR returned invalid JSON: " + reply.error());
    const nlohmann::json& body = reply.value();
    if (response->status >= 400) {
        // Stands when the reply has no string "detail". A 503 with {"detail": "loading"} becomes
        // "remote ASR HTTP 503: loading".
        std::string detail = "ASR error";
        if (body.is_object() && body.contains("detail") && body["detail"].is_string())
            detail = body["detail"].get<std::string>();
        return err("remote ASR HTTP " + std::to_string(response->status) + ": " + detail);
    }
    std::string text;
    // A reply below 400 without a string "text" is a success with empty text, the same result as
    // when nothing was heard.
    if (body.is_object() && body.contains("text") && body["text"].is_string()) text = body["text"].get<std::string>();
    return utf8::trim(text);
}

}  // namespace

std::filesystem::path working_wav_path() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (nanos < 0) nanos = 0;
    // The process id separates two processes that read the same clock value; a name that still
    // collides is refused by claim_working_file.
    return dir / ("sorvel-" + std::to_string(nanos) + "-" + std::to_string(::getpid()) + ".wav");
}

std::string quote_for_log(std::string_view text) {
    std::string out = "\"";
    // Works on code points, not bytes: 0x80 to 0x9F also occur as continuation bytes inside
    // ordinary UTF-8 letters, which must pass unescaped.
    for (char32_t c : utf8::decode(text)) {
        switch (c) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        default:
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                char escaped[16];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
                out += escaped;
            } else {
                utf8::append(out, c);
            }
        }
    }
    return out + "\"";
}

Result<nlohmann::json> recognition_languages() {
    const std::string endpoint = recognition_endpoint();
    const std::size_t scheme = endpoint.find("://");
    if (scheme == std::string::npos) return err("the recognition endpoint is not a URL: " + endpoint);
    const std::size_t path = endpoint.find_first_of("/?#", scheme + 3);
    http::Request request;
    request.url = endpoint.substr(0, path) + "/health";
    request.timeout = std::chrono::seconds(3);
    auto response = http::send_for_json(request);
    if (!response) return err("the recognition service is not reachable: " + response.error());
    const Result<nlohmann::json>& body = response->json;
    if (!body || !body->is_object() || !body->contains("languages") || !(*body)["languages"].is_array())
        return err("the recognition service does not say its languages");
    nlohmann::json languages = nlohmann::json::array();
    for (const auto& code : (*body)["languages"])
        if (code.is_string() && !code.get<std::string>().empty() && code.get<std::string>().size() <= 16)
            languages.push_back(code);
    return nlohmann::json{{"languages", languages}};
}

std::string recognition_endpoint() { return endpoint_from_env("SORVEL_ASR_URL", build::default_asr_url); }

void log_recognised(const std::string& endpoint, const std::string& text, std::string_view how) {
    const std::string head = "remote asr (" + endpoint + (how.empty() ? "" : ", " + std::string(how)) + ") result: ";
    // The first version carries the words, the second just their number in characters, so the two
    // must not be swapped.
    log_event_private(head + quote_for_log(text),
                      head + std::to_string(utf8::length(text)) + " chars (the words are in the log file)");
}

Result<std::string> transcribe_wav(const std::filesystem::path& wav, bool* service_unreachable) {
    // Resolved once, so the request, the log lines and the loopback test all concern the same
    // endpoint.
    const std::string endpoint = recognition_endpoint();
    bool unreachable = false;
    auto result = exchange(wav, endpoint, unreachable);
    if (result) log_recognised(endpoint, result.value(), "");
    else log_event("remote ASR failed (" + result.error() + ")");
    // On loopback that is the companion service not running (the log is also
    // echoed to standard error, where whoever started Sorvel looks).
    const bool service_down = unreachable && http::is_loopback_url(endpoint);
    if (service_down)
        log_event("the companion service is not reachable at " + endpoint +
                  " \u2014 start it with: " + companion_setup().start);
    // Written on success too, as false, so a value left from an earlier call does not survive. A
    // remote endpoint that times out also gives false.
    if (service_unreachable) *service_unreachable = service_down;
    return result;
}

void keep_last_recording(std::span<const float> samples, std::uint32_t sample_rate) {
    const std::filesystem::path wav = working_wav_path();
    Status written = claim_working_file(wav);
    // Each step runs if the one before succeeded, so `written` ends up holding the first error for
    // the log; the caller is not told.
    if (written) written = write_wav_mono_f32(wav, samples, sample_rate);
    if (written) save_last_wav(wav);
    else log_event("failed to save last wav: " + written.error());
    std::error_code ignored;
    std::filesystem::remove(wav, ignored);
}

// When claiming or writing the file fails, this returns before transcribe_wav and
// `service_unreachable` keeps the caller's value, so set it beforehand.
Result<std::string> transcribe_audio(std::vector<float> samples, std::uint32_t sample_rate, bool* service_unreachable) {
    const std::filesystem::path wav = working_wav_path();
    if (auto claimed = claim_working_file(wav); !claimed) return Error{claimed.error()};
    if (auto written = write_wav_mono_f32(wav, samples, sample_rate); !written) return Error{written.error()};
    // Swapping with an empty vector releases the memory, where clear() would keep the capacity
    // through a wait of up to 90 seconds. One minute at 48000 Hz is 2,880,000 floats, about 11.5
    // MB.
    std::vector<float>().swap(samples);  // the file holds the recording now

    // Comes before the exchange, so a recording whose recognition fails is still handed over, and
    // before the removal, which takes the file away.
    save_last_wav(wav);
    auto result = transcribe_wav(wav, service_unreachable);
    std::error_code ignored;
    std::filesystem::remove(wav, ignored);
    return result;
}

}  // namespace sorvel
