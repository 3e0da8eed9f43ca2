// The pure parts of text insertion: UTF-16 indexing and the leading-space rule.
#include <gtest/gtest.h>

#include "platform/text_input.h"

namespace sorvel::platform {
namespace {

// The text is UTF-8 but the index counts UTF-16 units. The emoji takes two of them, so indexes 1
// and 2 both give the whole character, never half of a pair. Index 4 is just past the end and
// gives nothing, as does 99.
TEST(CharAtUtf16Index, FindsTheCharacterWhoseSpanHoldsTheIndex) {
    const std::string text = "a\U0001F600é";  // UTF-16: a (0), 😀 (1, 2), é (3)
    struct Case {
        std::size_t index;
        std::optional<char32_t> expected;
    };
    for (const Case& c : {Case{0, U'a'}, Case{1, U'\U0001F600'}, Case{2, U'\U0001F600'}, Case{3, U'é'},
                          Case{4, std::nullopt}, Case{99, std::nullopt}})
        EXPECT_EQ(char_at_utf16_index(text, c.index), c.expected) << c.index;
    EXPECT_EQ(char_at_utf16_index("", 0), std::nullopt);
}

// A space is added only when the text is not empty, does not start with white space itself, and
// follows a known character that is not white space. A full stop counts as visible; the no-break
// space U+00A0 and the wide space U+3000 do not.
TEST(LeadingSpaceRule, AddsOneSpaceOnlyAfterAVisibleCharacter) {
    struct Case {
        std::string text;
        std::optional<char32_t> before;
        std::string expected;
    };
    for (const Case& c : std::vector<Case>{
             {"world", U'o', " world"},
             {"world", U'\U0001F600', " world"},
             {"world", U'.', " world"},
             {"world", std::nullopt, "world"},  // start of the field, or nothing readable
             {"world", U' ', "world"},
             {"world", U'\n', "world"},
             {"world", U'\t', "world"},
             {"world", U'\r', "world"},
             {"world", U'\u00A0', "world"},
             {"world", U'\u3000', "world"},
             {" world", U'o', " world"},
             {"\u2003world", U'o', "\u2003world"},
             {"", U'o', ""},
         })
        EXPECT_EQ(with_leading_space_rule(c.text, c.before), c.expected) << c.text;
}

// No preceding character could add a space to these texts, so the result does not depend on what
// has the focus while the test runs.
TEST(PrepareInsertText, TextStartingWithWhiteSpaceOrEmptyIsNeverChanged) {
    // Answered before any query of the focused field.
    EXPECT_EQ(prepare_insert_text(""), "");
    EXPECT_EQ(prepare_insert_text(" x"), " x");
    EXPECT_EQ(prepare_insert_text("\tx"), "\tx");
}

}  // namespace
}  // namespace sorvel::platform
