/*
 * Builds one request-log line from its parts and writes finished lines to standard error. The
 * formatter caps each text part and turns control bytes into '?', so a line feed in a path cannot
 * start a second log line. The sink's lock keeps lines from several threads apart.
 */
#include "request_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace sorvel::server {

namespace {

// Appends at most `limit` bytes of `text` with control characters replaced.
void append_printable(std::string& out, std::string_view text, std::size_t limit) {
    for (char c : text.substr(0, limit)) {
        auto byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte == 0x7F) ? '?' : c;
    }
    // The cut counts bytes: a 205-byte path shows its first 200 and then "...".
    if (text.size() > limit) out += "...";
}

}  // namespace

void log_to_stderr(const std::string& line) {
    static std::mutex guard;
    std::lock_guard lock(guard);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::string format_request_line(std::string_view method, std::string_view path, int status,
                                long long milliseconds, std::string_view note) {
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // If the time cannot be converted, the stamp stays empty and the line begins with a space.
    if (gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string line = stamp;
    line += ' ';
    append_printable(line, method, 16);
    line += ' ';
    append_printable(line, path, 200);
    line += ' ' + std::to_string(status) + ' ' + std::to_string(milliseconds) + " ms";
    if (!note.empty()) {
        line += ' ';
        append_printable(line, note, 40);
    }
    return line;
}

}  // namespace sorvel::server
