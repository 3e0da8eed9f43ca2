/*
 * Sanitizing must leave well-formed text unchanged and turn bad bytes into U+FFFD, with output
 * that passes the validity check.
 */
#include <gtest/gtest.h>

#include "util/utf8.h"

using namespace sorvel;

TEST(Utf8, SanitizeReplacesOnlyIllFormedBytes) {
    struct Case {
        std::string in, out;
    };
    // The literals are split after a hex escape because a following b would be read as another hex
    // digit.
    const Case cases[] = {
        {"plain ascii", "plain ascii"},
        {"Привет ✓ 😀", "Привет ✓ 😀"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                     // truncated sequence
    };
    for (const auto& c : cases) {
        std::string out = utf8::sanitize(c.in);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_TRUE(utf8::is_valid(out));
    }
    // Overlong forms and encoded surrogates are ill-formed too; what stands around them is kept.
    for (std::string bad : {"<\xC0\xAF>", "<\xED\xA0\x80>"}) {
        // How many replacements appear is left open; at least one must.
        std::string out = utf8::sanitize(bad);
        EXPECT_TRUE(utf8::is_valid(out));
        EXPECT_EQ(out.front(), '<');
        EXPECT_EQ(out.back(), '>');
        EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos);
    }
}
