/*
 * The JSON helpers are held to a nesting limit of 32 levels, first through the depth check alone
 * and then through the parser. Small documents sit on either side of the limit, and huge ones must
 * come back as an ordinary error.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json_text.h"

using namespace sorvel;

namespace {

std::string nested(std::size_t depth, char open, char close, const std::string& inner = "1") {
    return std::string(depth, open) + inner + std::string(depth, close);
}

}  // namespace

TEST(JsonText, DepthIsCountedOutsideStringsOnly) {
    struct Case {
        std::string text;
        bool within;
    };
    // Objects and arrays share one count: an object around 31 arrays is 32 levels and passes,
    // around 32 arrays it is 33 and fails. In the escaped backslash case the string really ends,
    // so the 40 arrays after it count.
    const Case cases[] = {
        {nested(32, '[', ']'), true},
        {nested(33, '[', ']'), false},
        {"{\"a\":" + nested(31, '[', ']') + "}", true},
        {"{\"a\":" + nested(32, '[', ']') + "}", false},
        // Brackets and escaped quotes inside strings are text, not nesting.
        {"[\"" + std::string(100, '[') + "\"]", true},
        {"[\"\\\"" + std::string(100, '{') + "\"]", true},
        {"[\"\\\\\"," + nested(40, '[', ']') + "]", false},
        // Closing brackets never take the depth below zero.
        {"]]]]" + nested(32, '[', ']'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(json_depth_within(c.text), c.within) << c.text.substr(0, 60);
}

TEST(JsonText, DeepDocumentsAreRefusedWithoutExhaustingTheStack) {
    // 200,000 levels: parsing, copying or comparing such a value recurses once per level.
    std::string deep = "{\"data\":" + nested(200000, '[', ']', "") + "}";
    auto parsed = parse_json(deep);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "JSON nested too deeply");

    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    EXPECT_FALSE(parse_json(objects).ok());

    // Five levels deep, so ordinary mixed nesting still parses.
    auto shallow = parse_json(R"({"data":{"me":{"id":"1","tags":[["a"]]}}})");
    ASSERT_TRUE(shallow.ok());
    EXPECT_EQ((*shallow)["data"]["me"]["tags"][0][0], "a");
}
