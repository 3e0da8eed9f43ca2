/*
 * Wraps the JSON library's parser and writer so that malformed text or badly encoded strings do
 * not surface as exceptions.
 */
#include "services/json_text.h"

namespace sorvel {

Result<nlohmann::json> parse_json(std::string_view text) {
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
