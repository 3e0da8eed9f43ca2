#include "json_body.h"

#include <string>

namespace sorvel::server {

namespace {

// Brackets outside strings, counted before anything is built from the text.
bool nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

}  // namespace

Result<nlohmann::json> parse_json_body(std::string_view body) {
    if (!nesting_within(body, max_json_depth))
        return err("request body is nested too deeply (more than " + std::to_string(max_json_depth) + " levels)");
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return err("request body is not valid JSON");
    return value;
}

}  // namespace sorvel::server
