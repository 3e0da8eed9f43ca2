// Recognised text made fit to be typed.
#include <gtest/gtest.h>

#include "transcript.h"

namespace sorvel::server {
namespace {

// A transcript comes out as one trimmed line: each run of blanks and controls becomes one space,
// while direction marks vanish without leaving a gap.
TEST(Transcript, ControlsEscapesAndOverridesNeverReachTheClient) {
    // The NUL case passes its length because a plain literal would end at "hel"; split literals
    // keep a hex escape from swallowing the letters after it.
    const std::pair<std::string, std::string> cases[] = {
        {"hello world", "hello world"},
        {std::string("hel\0lo", 6), "hel lo"},
        {"line one\r\nline two\tend", "line one line two end"},
        {"red \x1b[31mtext\x1b[0m here", "red text here"},
        {"title \x1b]0;pwned\x07 set", "title set"},
        {"a \x1b" "c b", "a b"},
        {"abc\xe2\x80\xae" "fed", "abcfed"},            // right-to-left override
        {"\xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8fy", "x y"},  // isolates and a mark
        {"c1\xc2\x9b" "31m", "c1 31m"},                 // a C1 control
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"  Привет,   мир  ", "Привет, мир"},
        {"\x7f", ""},
    };
    for (const auto& [in, out] : cases) {
        auto clean = clean_transcript(in, 5.0);
        ASSERT_TRUE(clean) << clean.error();
        EXPECT_EQ(*clean, out) << in;
    }
}

TEST(Transcript, TheTextIsBoundedByTheRecordingsLength) {
    // The three values fit 200 characters plus 40 per second, so 1.5 s gives 200 + 60 = 260, and a
    // negative length counts as zero.
    EXPECT_EQ(transcript_bound(0), 200u);
    EXPECT_EQ(transcript_bound(1.5), 260u);
    EXPECT_EQ(transcript_bound(-3), 200u);
    EXPECT_TRUE(clean_transcript(std::string(260, 'a'), 1.5));
    auto long_one = clean_transcript(std::string(1 << 20, 'a'), 1.5);
    ASSERT_FALSE(long_one);
    EXPECT_EQ(long_one.error(), "answered 1048576 characters for 1.5 s of audio");
    // Counted in characters, after cleaning: Cyrillic takes two bytes each.
    std::string cyrillic;
    // 260 letters are 520 bytes, so a bound counted in bytes would refuse them.
    for (int i = 0; i < 260; ++i) cyrillic += "я";
    EXPECT_TRUE(clean_transcript(cyrillic, 1.5));
    // 700 characters go in against a bound of 200; they pass because the trailing newlines are
    // dropped before the count.
    EXPECT_TRUE(clean_transcript(std::string(200, 'a') + std::string(500, '\n'), 0));
}

}  // namespace
}  // namespace sorvel::server
