#pragma once
// One line per request on standard error: time, method, path, status, milliseconds.
// Bodies, query strings and headers are never written.
#include <functional>
#include <string>
#include <string_view>

namespace sorvel::server {

/// Receives each finished log line (without the line feed).
using LogSink = std::function<void(const std::string& line)>;

/// The default sink: the line and a line feed on standard error, one writer at a time.
void log_to_stderr(const std::string& line);
/// "2024-05-01T12:00:00Z POST /transcribe 200 812 ms", then " " and `note` when there is one;
/// control characters in the path become '?'.
std::string format_request_line(std::string_view method, std::string_view path, int status,
                                long long milliseconds, std::string_view note = {});

}  // namespace sorvel::server
