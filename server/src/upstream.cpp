#include "upstream.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "json_body.h"

namespace sorvel::server {

namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    constexpr std::size_t max_reply = 1 << 20;  // a transcript, not a download
    auto* body = static_cast<std::string*>(out);
    if (body->size() + size * count > max_reply) return 0;
    body->append(data, size * count);
    return size * count;
}

void add_field(curl_mime* form, const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, name);
    curl_mime_data(part, value.data(), value.size());
}

}  // namespace

Result<std::string> upstream_transcribe(const UpstreamAsr& upstream, std::string_view wav) {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return err("upstream recogniser: cannot start a request");
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(curl.get()), curl_mime_free);

    curl_mimepart* file = curl_mime_addpart(form.get());
    curl_mime_name(file, "file");
    curl_mime_filename(file, "audio.wav");
    curl_mime_type(file, "audio/wav");
    curl_mime_data(file, wav.data(), wav.size());
    add_field(form.get(), "model", upstream.model);
    if (!upstream.language.empty()) add_field(form.get(), "language", upstream.language);
    add_field(form.get(), "response_format", "json");

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    if (!upstream.api_key.empty())
        headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + upstream.api_key).c_str()));

    std::string body;
    curl_easy_setopt(curl.get(), CURLOPT_URL, upstream.url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());
    if (headers) curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(upstream.timeout.count() * 1000));
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    CURLcode code = curl_easy_perform(curl.get());
    if (code == CURLE_OPERATION_TIMEDOUT) return err("upstream recogniser timed out");
    if (code != CURLE_OK) return err(std::string("upstream recogniser: ") + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return err("upstream recogniser: HTTP " + std::to_string(status));
    auto reply = parse_json_body(body);
    if (!reply || !reply->is_object() || !reply->contains("text") || !(*reply)["text"].is_string())
        return err("upstream recogniser: no text in the reply");
    return (*reply)["text"].get<std::string>();
}

}  // namespace sorvel::server
