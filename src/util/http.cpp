/*
 * Runs blocking HTTP requests through libcurl, with a fresh handle for each one. Helpers build a
 * JSON request and add a token to it before it is sent, or parse the body that comes back.
 * Transport failures become errors, whereas an HTTP status such as 404 is an ordinary response
 * that the caller must judge.
 */
#include "util/http.h"
#include "util/json_text.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

namespace sorvel::http {

namespace {
// libcurl may call this several times per response, so it appends. Returning any other count would
// abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}
}  // namespace

Result<Response> send(const Request& request) {
    global_init_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return err("could not start an HTTP client");

    struct curl_slist* list = nullptr;
    // curl_slist_append copies the string, so the temporary may go away at once.
    for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

    Response response;
    char error_text[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Changes only the verb that is sent; the options below choose how the transfer behaves.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "GET") curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET" && request.method != "HEAD") {
        // libcurl keeps this pointer without copying, so the body must stay unchanged until the
        // transfer ends. The explicit size lets it contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Keeps timeouts from using signals, which matters in a program with several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    CURLcode code = curl_easy_perform(h);
    // The buffer holds the detailed message when libcurl wrote one; otherwise the general text for
    // the code is used.
    if (code != CURLE_OK) return err(error_text[0] ? std::string(error_text) : curl_easy_strerror(code));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Request post_json(std::string url, const nlohmann::ordered_json& body, std::chrono::milliseconds timeout) {
    Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = compact_json(body);
    request.timeout = timeout;
    return request;
}

void add_bearer(Request& request, const std::string& token) {
    request.headers.emplace_back("Authorization", "Bearer " + token);
}

Result<JsonResponse> send_for_json(const Request& request) {
    Result<Response> response = send(request);
    if (!response) return Error{response.error()};
    return JsonResponse{response->status, parse_json(response->body)};
}

// Looks only at the host text and resolves no names. A URL that does not parse or has no host
// gives false.
bool is_loopback_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || !raw) return false;
    std::string host(raw);
    curl_free(raw);
    // Host names ignore case, so "LOCALHOST" has to match too.
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted form; libcurl has already normalised the address.
    unsigned a = 0, b = 0, c = 0, d = 0;
    char tail = 0;
    return std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4 && a == 127 && b < 256 && c < 256 &&
           d < 256;
}

}  // namespace sorvel::http
