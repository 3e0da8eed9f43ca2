/*
 * Calls the external speech recogniser and the external text polisher over HTTP with libcurl, and
 * reads the key they are called with. Each call takes a slot from its service's own counter,
 * prepares a request, and hands it to perform, which sets the common options, runs it and accepts
 * only a 200. The caller then digs the text out of the JSON reply, and a polished text must also
 * pass check_polish_answer. The two counters are the state shared between calls, so a busy
 * recogniser does not hold up polishing.
 */
#include "upstream.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "json_body.h"
#include "polish_check.h"
#include "small_file.h"
#include "util/utf8.h"

namespace sorvel::server {

namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
    constexpr std::size_t max_reply = 1 << 20;  // a text, not a download
    auto* body = static_cast<std::string*>(out);
    // Returning fewer bytes than were delivered makes libcurl stop with a write error, so a reply
    // over 1 MiB fails the call instead of being cut short.
    if (body->size() + size * count > max_reply) return 0;
    body->append(data, size * count);
    return size * count;
}

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

CurlPtr new_request() {
    // curl_global_init must run before any handle is made, and the first calls may come from
    // several threads at once; call_once makes the others wait for it.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return CurlPtr(curl_easy_init(), curl_easy_cleanup);
}

/// One of max_upstream_calls places for a call to one upstream, held for the call.
class CallSlot {
public:
    explicit CallSlot(std::atomic<int>& in_use) : m_in_use(in_use) {
        // fetch_add answers the count before this call, so a value equal to max_upstream_calls
        // means all places are taken. The count may overshoot until a refused call takes its own
        // back; that can refuse another call but never admit one too many.
        m_held = m_in_use.fetch_add(1) < max_upstream_calls;
        if (!m_held) m_in_use.fetch_sub(1);
    }
    ~CallSlot() {
        // A refused slot has already undone its increment; taking it back again would let in more
        // calls than allowed.
        if (m_held) m_in_use.fetch_sub(1);
    }
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;
    bool held() const { return m_held; }

private:
    std::atomic<int>& m_in_use;
    bool m_held = false;
};

std::atomic<int> g_recogniser_calls{0};
std::atomic<int> g_polisher_calls{0};

// libcurl calls this during the transfer, also while waiting for data; a non-zero answer ends it
// with CURLE_ABORTED_BY_CALLBACK.
int keep_going(void* still_wanted, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return reinterpret_cast<StillWanted>(still_wanted)() ? 0 : 1;
}

// Performs the prepared request; answers the 200 reply's body, or `who` and what went wrong.
Result<std::string> perform(CURL* curl, const std::string& url, const std::string& api_key, HeaderList headers,
                            std::chrono::seconds timeout, const std::string& who, StillWanted still_wanted) {
    if (!api_key.empty())
        headers.reset(curl_slist_append(headers.release(), ("Authorization: Bearer " + api_key).c_str()));
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    // The handle now points at this local string, as it does at `headers`, so it must not be
    // performed again after this function returns.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Limits the whole call, from connecting to the last byte. libcurl reads 0 as no limit.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    // Keeps libcurl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (still_wanted) {
        // libcurl leaves the progress callback uncalled unless NOPROGRESS is turned off.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, keep_going);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, reinterpret_cast<void*>(still_wanted));
    }
    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OPERATION_TIMEDOUT) return err(who + " timed out");
    if (code == CURLE_ABORTED_BY_CALLBACK) return err(who + ": the client left");
    if (code != CURLE_OK) return err(who + ": " + curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed by default, so a 302 ends here as an error too.
    if (status != 200) return err(who + ": HTTP " + std::to_string(status));
    return body;
}

void add_field(curl_mime* form, const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, name);
    curl_mime_data(part, value.data(), value.size());
}


}  // namespace

Result<std::string> upstream_transcribe(const UpstreamAsr& upstream, std::string_view wav,
                                        StillWanted still_wanted) {
    const std::string who = "upstream recogniser";
    CallSlot slot(g_recogniser_calls);
    if (!slot.held()) return err(who + ": busy: " + std::to_string(max_upstream_calls) + " calls under way");
    CurlPtr curl = new_request();
    if (!curl) return err(who + ": cannot start a request");
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(curl.get()), curl_mime_free);
    curl_mimepart* file = curl_mime_addpart(form.get());
    curl_mime_name(file, "file");
    curl_mime_filename(file, "audio.wav");
    curl_mime_type(file, "audio/wav");
    // The size is passed because WAV data contains zero bytes. libcurl copies the data into the
    // part.
    curl_mime_data(file, wav.data(), wav.size());
    add_field(form.get(), "model", upstream.model);
    if (!upstream.language.empty()) add_field(form.get(), "language", upstream.language);
    add_field(form.get(), "response_format", "json");
    // The handle keeps only a pointer to the form, so `form` must live until perform has returned.
    curl_easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());

    auto body = perform(curl.get(), upstream.url, upstream.api_key, HeaderList(nullptr, curl_slist_free_all),
                        upstream.timeout, who, still_wanted);
    if (!body) return err(body.error());
    auto reply = parse_json_body(*body);
    // The order matters: indexing a value that is not an object would throw, and indexing a
    // missing key would insert a null.
    if (!reply || !reply->is_object() || !reply->contains("text") || !(*reply)["text"].is_string())
        return err(who + ": no text in the reply");
    return (*reply)["text"].get<std::string>();
}

std::string polish_instruction(Lang lang, const std::vector<std::string>& dictionary) {
    std::string out;
    if (lang == Lang::ru) {
        out = "Ты исправляешь надиктованный текст. Исправь пунктуацию, заглавные буквы и явные ошибки "
              "распознавания речи. Сохрани слова и их порядок, ничего не добавляй, не отвечай на текст и не "
              "комментируй его. Верни только исправленный текст.";
        if (!dictionary.empty()) out += " Пиши эти слова именно так:";
    } else {
        out = "You correct dictated text. Fix punctuation, capitalisation and obvious speech-recognition slips. "
              "Keep the words and their order, add nothing, never answer or comment on the text. Reply with the "
              "corrected text only.";
        if (!dictionary.empty()) out += " Spell these words exactly so:";
    }
    // The dictionary {"Qt", "CMake"} ends the English instruction with "exactly so: Qt, CMake.";
    // an empty one adds nothing.
    for (std::size_t i = 0; i < dictionary.size(); ++i) out += (i ? ", " : " ") + dictionary[i];
    if (!dictionary.empty()) out += ".";
    return out;
}

Result<std::string> upstream_polish(const UpstreamPolisher& upstream, std::string_view text, Lang lang,
                                    const std::vector<std::string>& dictionary, StillWanted still_wanted) {
    const std::string who = "upstream polisher";
    CallSlot slot(g_polisher_calls);
    if (!slot.held()) return err(who + ": busy: " + std::to_string(max_upstream_calls) + " calls under way");
    CurlPtr curl = new_request();
    if (!curl) return err(who + ": cannot start a request");
    // "messages" stays an array because its two items are objects; the library turns a braced list
    // into an object only when every item is a pair starting with a string.
    const nlohmann::json request = {
        {"model", upstream.model},
        {"temperature", 0},
        {"messages",
         {{{"role", "system"}, {"content", polish_instruction(lang, dictionary)}},
          {{"role", "user"}, {"content", std::string(text)}}}},
    };
    const std::string payload = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // libcurl does not copy POSTFIELDS, so `payload` has to outlive perform.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    // Without this header libcurl would label the body as form data.
    HeaderList headers(curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
    auto body = perform(curl.get(), upstream.url, upstream.api_key, std::move(headers), upstream.timeout, who,
                        still_wanted);
    if (!body) return err(body.error());
    auto reply = parse_json_body(*body);
    // Points into `reply`, so it is valid only as long as that is. It stays null if any level of
    // choices[0].message.content is missing or of another type.
    const nlohmann::json* content = nullptr;
    if (reply && reply->is_object() && reply->contains("choices") && (*reply)["choices"].is_array() &&
        !(*reply)["choices"].empty()) {
        const auto& first = (*reply)["choices"][0];
        if (first.is_object() && first.contains("message") && first["message"].is_object() &&
            first["message"].contains("content") && first["message"]["content"].is_string())
            content = &first["message"]["content"];
    }
    if (!content) return err(who + ": no text in the reply");
    auto checked = check_polish_answer(text, content->get<std::string>());
    if (!checked) return err(who + ": the answer was refused (" + checked.error() + ")");
    return checked;
}

// A named file takes precedence over `environment`, which is the variable's value and not its
// name. With neither, the key is empty and perform sends no Authorization header.
Result<std::string> read_upstream_key(const std::string& file, const char* environment) {
    std::string key;
    std::string source;
    if (file.empty()) {
        if (!environment) return std::string();
        key = environment;
        source = "SORVEL_UPSTREAM_API_KEY";
    } else {
        source = "the upstream key file " + file;
        auto text = read_small_file(file, max_key_file_bytes, source);
        if (!text) return Error{text.error()};
        key = std::move(*text);
        // Only the first line counts: "abc \r\nnote" is cut to "abc \r" and then trimmed to "abc".
        // Without a line break the whole text is kept.
        key = key.substr(0, key.find('\n'));
        while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
        if (key.empty()) return err(source + " holds no key");
    }
    // The key goes into a header line, where a line break would start another header. The
    // environment's value is not trimmed, so a trailing newline there is refused. Reading bytes as
    // unsigned keeps those above 0x7F from looking negative and failing the test.
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7F) return err(source + " holds a control character: a key is one line of printable text");
    return key;
}

}  // namespace sorvel::server
