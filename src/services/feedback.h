#pragma once
// The weekly feedback sheet's answers: kept in feedback.jsonl beside
// store.json and posted to the feedback endpoint.
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace sorvel {

class Settings;

/// The tags as a bracketed list of double-quoted, backslash-escaped strings: ["a", "b"].
std::string quoted_list(const std::vector<std::string>& items);

/// Records and sends one answer, then closes the sheet for 7 days.
/// Only a poisoned store lock fails it; file and network failures are ignored.
Status submit_feedback(Settings& settings, std::uint8_t rating, const std::vector<std::string>& tags,
                       const std::string& comment);
/// Closes the sheet for 7 days without an answer.
Status feedback_dismiss(Settings& settings);

}  // namespace sorvel
