/*
 * Checks the nesting of a request body before the parser sees it, then parses without exceptions,
 * so either kind of bad input comes back as an error result.
 */
#include "json_body.h"

#include <string>

#include "util/json_text.h"

namespace sorvel::server {

Result<nlohmann::json> parse_json_body(std::string_view body) {
    if (!json_depth_within(body, max_json_depth))
        return err("request body is nested too deeply (more than " + std::to_string(max_json_depth) + " levels)");
    nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return err("request body is not valid JSON");
    return value;
}

}  // namespace sorvel::server
