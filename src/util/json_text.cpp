/*
 * Puts a linear bracket count in front of the JSON parser, so text past the depth limit is turned
 * away before any value is built, and turns the parser's exceptions into error results.
 */
#include "util/json_text.h"

namespace sorvel {

bool json_depth_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;  // the escaped character never ends the string
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            // With a limit of 2, [[1]] peaks at 2 and passes, while [[[ fails at its third
            // bracket.
            if (++depth > limit) return false;
            break;
        case ']':
        case '}':
            // A stray closing bracket must not wrap the unsigned depth; such text is left for the
            // parser to reject.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return true;
}

Result<nlohmann::json> parse_json(std::string_view text) {
    if (!json_depth_within(text)) return err("JSON nested too deeply");
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return err(e.what());
    }
}

std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace sorvel
