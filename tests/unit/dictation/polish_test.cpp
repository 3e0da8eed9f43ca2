// Polishing: the language guess, the cutter, and the exchange against real
// HTTP servers on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dictation/polish.h"
#include "support/loopback.h"
#include "support/temp_home.h"
#include "util/utf8.h"

namespace sorvel {
namespace {

using test_support::Canned;
using test_support::Loopback;
using test_support::TempHome;
using test_support::Received;
using test_support::ScopedEnv;

// The answer is "en" when ASCII letters outnumber the Cyrillic ones, and "ru" otherwise, ties and
// texts without letters included. The first case has 19 Cyrillic letters against 7 ASCII ones, so
// the foreign name does not sway it.
TEST(DetectLang, CountsCyrillicAgainstAsciiLetters) {
    struct Case {
        const char* text;
        const char* lang;
    };
    for (const Case& c : {Case{"Открой Spotify и включи музыку", "ru"},
                          Case{"Please write «привет мир» in the chat", "en"},
                          Case{"123, 456! ... ?", "ru"},
                          Case{"", "ru"},
                          Case{"ab аб", "ru"},          // a tie
                          Case{"abc аб", "en"},
                          Case{"éèàü ёж", "ru"}})       // accented Latin counts for neither
        EXPECT_EQ(detect_lang(c.text), c.lang) << c.text;
}

/// Words of four letters and a space ("abcd abcd ..."), `n` characters long.
std::string words(std::size_t n) {
    // Every fifth character is a space, so words(180) ends in one at position 179. Cases that need
    // a text with nothing to trim put an 'x' there.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i % 5 == 4) ? ' ' : static_cast<char>('a' + i % 5);
    return out;
}

/// `base` with the character at each given position replaced.
std::string with(std::string base, std::vector<std::pair<std::size_t, char>> changes) {
    // Positions are bytes, which equal characters here because the base texts are plain ASCII. A
    // position past the end would be undefined.
    for (auto [at, c] : changes) base[at] = c;
    return base;
}

struct CutCase {
    const char* name;
    std::string text;
    std::vector<std::size_t> ends;  ///< where each piece ends (exclusive), before trimming
    // GoogleTest finds this by argument lookup and prints the short name instead of the members of
    // the case.
    friend void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }
};

class Cutter : public ::testing::TestWithParam<CutCase> {};

// The windows are 180 characters long, and a cut is looked for from their middle on. In the 400
// character case the '.' at 30 comes too early, so the space at 94 gives the end 95. From there
// the first space at or after 185 is 189, giving 190, then 284 gives 285, and the last 115
// characters fit in one piece.
TEST_P(Cutter, CutsAtTheExpectedPositions) {
    const CutCase& c = GetParam();
    std::vector<std::string> expected;
    std::size_t start = 0;
    for (std::size_t end : c.ends) {
        // Ends are exclusive and each piece starts where the one before ended: {95, 181} means
        // characters 0 to 94 and 95 to 180.
        std::string piece = utf8::trim(c.text.substr(start, end - start));
        if (!piece.empty()) expected.push_back(piece);
        start = end;
    }
    // Without this, a table row whose last end falls short would quietly expect too little text.
    ASSERT_EQ(start, c.text.size()) << "the case covers the whole text";
    EXPECT_EQ(cut_transcript(c.text), expected);
}

// In words(n), spaces stand at positions 4, 9, 14, ...: the first at or after 90 is 94.
INSTANTIATE_TEST_SUITE_P(
    Table, Cutter,
    ::testing::Values(
        CutCase{"Exactly180IsOnePiece", with(words(180), {{179, 'x'}}), {180}},
        CutCase{"Of181TheFirstEndsAfterTheSpaceAt94", with(words(181), {{180, 'x'}}), {95, 181}},
        CutCase{"SentenceEndAt30IsNotACut", with(words(400), {{30, '.'}}), {95, 190, 285, 400}},
        CutCase{"SentenceEndPastTheMiddleIsTheCut", with(words(300), {{120, '.'}}), {121, 300}},
        CutCase{"QuestionAndLineFeedEndSentences", with(words(300), {{100, '?'}, {240, '\n'}}), {101, 241, 300}},
        CutCase{"SentenceEndAsTheWindowsLastCharacter", with(words(300), {{179, '.'}}), {95, 190, 300}},
        CutCase{"NoWhiteSpaceIsAHardCut", std::string(300, 'w'), {180, 300}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

TEST(CutterCharacters, CyrillicPiecesAreCountedInCharacters) {
    std::string text;
    // That makes 180 letters of two bytes and 20 spaces, 380 bytes in all. Counting bytes would
    // put the cut elsewhere and give more than two pieces.
    for (int i = 0; i < 200; ++i) text += (i % 10 == 9) ? " " : "ж";  // spaces at 9, 19, ..., 99, ...
    auto pieces = cut_transcript(text);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(utf8::length(pieces[0]), 99u);  // cut after the space at 99, trimmed
    EXPECT_EQ(utf8::length(pieces[1]), 99u);  // the last space is trimmed off
}

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

/// A polishing service that upper-cases what it gets and remembers the bodies.
struct Upcaser {
    // Declared before the server so that it outlives the server's threads, which write into it.
    Received received;
    Loopback server{[this](httplib::Server& s) {
        s.Post("/enhance", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The handler runs on a thread of the server while the test may be reading the
                // count.
                std::lock_guard<std::mutex> lock(received.mutex);
                received.requests.push_back(req);
            }
            auto body = nlohmann::json::parse(req.body);
            std::string text = upper(body["text"].get<std::string>());
            // The spaces and the extra member check that the client trims the reply and ignores
            // what it does not know.
            res.set_content(nlohmann::json{{"text", "  " + text + " "}, {"extra", 1}}.dump(), "application/json");
        });
    }};
};

TEST(PolishChunk, SendsTheCompactBodyAndAnswersTheTrimmedReply) {
    TempHome dirs;
    Upcaser service;
    ScopedEnv url("SORVEL_POLISH_URL", service.server.url("/enhance"));

    auto cleaned = polish_chunk("  hello world ", "en", {"Sorvel", "ёжик"});

    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
    EXPECT_EQ(cleaned.value(), "HELLO WORLD");
    ASSERT_EQ(service.received.count(), 1u);
    // The JSON library keeps object members sorted by name, hence dictionary, lang, text. The lock
    // is not needed here, because the request was stored before the reply went out.
    EXPECT_EQ(service.received.requests[0].body,
              R"({"dictionary":["Sorvel","ёжик"],"lang":"en","text":"hello world"})");
    EXPECT_EQ(service.received.requests[0].get_header_value("Content-Type"), "application/json");
    // Both counts are of trimmed text: "hello world" and "HELLO WORLD" have 11 characters each,
    // without the spaces sent around them.
    EXPECT_EQ(dirs.count_log("polish ok [en]: 11 \u2192 11 chars"), 1u);
}

TEST(PolishChunk, BlankPieceNeedsNoRequest) {
    TempHome dirs;
    Upcaser service;
    ScopedEnv url("SORVEL_POLISH_URL", service.server.url("/enhance"));
    // White space alone is a success with empty text, reached without a request or a log line.
    auto cleaned = polish_chunk(" \n ", "ru", {});
    ASSERT_TRUE(cleaned.ok());
    EXPECT_EQ(cleaned.value(), "");
    EXPECT_EQ(service.received.count(), 0u);
    EXPECT_TRUE(dirs.log_lines().empty());
}

struct BadReply {
    const char* name;
    Canned reply;
    std::string error;  ///< exact, or a prefix when `prefix`
    // Set for the parser error, whose remaining wording belongs to the JSON library.
    bool prefix = false;
    friend void PrintTo(const BadReply& c, std::ostream* os) { *os << c.name; }
};

class PolishChunkFailure : public ::testing::TestWithParam<BadReply> {};

TEST_P(PolishChunkFailure, IsLoggedAndTheRawTextIsUsed) {
    const BadReply& c = GetParam();
    TempHome dirs;
    Received received;
    Loopback server([&](httplib::Server& s) { test_support::canned_route(s, "/enhance", c.reply, received); });
    ScopedEnv url("SORVEL_POLISH_URL", server.url("/enhance"));

    auto cleaned = polish_chunk("some words", "en", {});
    ASSERT_FALSE(cleaned.ok());
    if (c.prefix) EXPECT_EQ(cleaned.error().rfind(c.error, 0), 0u) << cleaned.error();
    else EXPECT_EQ(cleaned.error(), c.error);
    // The log line repeats the error the caller gets, so the two can be matched.
    EXPECT_EQ(dirs.count_log("polish skipped (" + cleaned.error() + ") \u2014 using raw chunk"), 1u);

    // A transcript that could not be polished and fits in one piece comes back as it was. A
    // polished one comes back trimmed.
    EXPECT_EQ(polish_transcript(" some words ", "en", {}), " some words ") << "unchanged, spaces included";
}

INSTANTIATE_TEST_SUITE_P(
    Replies, PolishChunkFailure,
    ::testing::Values(BadReply{"BlankText", {200, R"({"text":"   "})"}, "empty reply"},
                      BadReply{"NumberText", {200, R"({"text":42})"}, "no text"},
                      BadReply{"NoText", {200, R"({"cleaned":"x"})"}, "no text"},
                      BadReply{"NotJson", {200, "<html></html>", "text/html"}, "[json.exception.parse_error", true},
                      BadReply{"ErrorStatus", {503, R"({"text":"x"})"}, "HTTP status 503"}),
    [](const ::testing::TestParamInfo<BadReply>& info) { return std::string(info.param.name); });

TEST(PolishTranscript, OnePieceUpTo180CharactersAndTwoFrom181) {
    TempHome dirs;
    Upcaser service;
    ScopedEnv url("SORVEL_POLISH_URL", service.server.url("/enhance"));

    // The 'x' replaces the final space, so trimming takes nothing and the text stays at exactly
    // 180 characters.
    std::string short_text = with(words(180), {{179, 'x'}});
    EXPECT_EQ(polish_transcript(short_text, "en", {}), upper(short_text));
    EXPECT_EQ(service.received.count(), 1u);

    std::string long_text = with(words(181), {{180, 'x'}});
    // The cut at 95 leaves the space at 94 on the first piece. Trimming removes it and the joining
    // puts one back, so the text keeps its length.
    EXPECT_EQ(polish_transcript(long_text, "en", {}), upper(long_text))
        << "the pieces are joined by the one space that stood at the cut";
    // The count runs on from the first call: one request there and two here.
    EXPECT_EQ(service.received.count(), 3u);
}

TEST(PolishTranscript, TrimmedWhenPolishedAsOnePiece) {
    TempHome dirs;
    Upcaser service;
    ScopedEnv url("SORVEL_POLISH_URL", service.server.url("/enhance"));
    EXPECT_EQ(polish_transcript("  two words  ", "en", {}), "TWO WORDS");
    // A blank transcript is returned untouched and adds no request to the one above.
    EXPECT_EQ(polish_transcript("   ", "en", {}), "   ");
    EXPECT_EQ(service.received.count(), 1u);
}

TEST(PolishTranscript, ServiceDownGivesThePiecesJoinedByOneSpace) {
    TempHome dirs;
    ScopedEnv url("SORVEL_POLISH_URL", test_support::unreachable_url("/enhance"));
    // Ordinary sentences; the cut falls just after "two." at position 100, before three spaces.
    std::string first = "This is the first sentence of a longer dictation that keeps going for a while, "
                        "and then sentence two.";
    std::string second = "Here the second part begins and it runs on with more ordinary words until it "
                         "reaches three hundred characters or so. The end is near now, and here it is.";
    std::string text = first + "   " + second;
    // Guards the premise: at 180 characters or fewer the text would be one piece, and its three
    // inner spaces would survive.
    ASSERT_GT(utf8::length(text), 180u);

    EXPECT_EQ(polish_transcript(text, "en", {}), first + " " + second);
    std::size_t skipped = 0;
    for (const auto& line : dirs.log_lines()) skipped += line.rfind("polish skipped (", 0) == 0;
    // One line for each of the two pieces, so a failure on the first does not stop the second from
    // being tried.
    EXPECT_EQ(skipped, 2u);
}

TEST(PolishTranscript, HardCutSplitsTheWordWithOneSpace) {
    TempHome dirs;
    ScopedEnv url("SORVEL_POLISH_URL", test_support::unreachable_url("/enhance"));
    std::string run(300, 'w');
    // A hard cut adds a space that was not in the text: 300 characters become 180, a space and
    // 120.
    EXPECT_EQ(polish_transcript(run, "en", {}), std::string(180, 'w') + " " + std::string(120, 'w'));
}

}  // namespace
}  // namespace sorvel
