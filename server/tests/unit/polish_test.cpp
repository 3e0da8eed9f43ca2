// Transcript clean-up rules and the polishing request.
#include <gtest/gtest.h>

#include "polish.h"

namespace sorvel::server {
namespace {

// One call of polish_text and its result; name only labels a failure.
struct Case {
    const char* name;
    Lang lang;
    // Entries are written in the spelling the output must have, capitals included.
    std::vector<std::string> dictionary;
    std::string text;
    std::string expected;
};

TEST(PolishText, AppliesTheRules) {
    // In the dictionary rows "sorvell" is one edit from Sorvel and is replaced, while "sorbet" is
    // two edits away and stays. The longer Kubernetes allows two, so "kubernitis" is corrected.
    // "ape" is one edit from API but the entry is too short for near matches, and 2025 is not
    // turned into 2024 although one digit differs. Full stops depend on what follows: "done.Next"
    // gets a space because of the capital, "example.com" and "3.50" do not.
    const Case cases[] = {
        {"spacing, capitals, final stop", Lang::en, {}, "  hello   world  ", "Hello world."},
        {"space before punctuation goes", Lang::en, {}, "well , that is it ! really", "Well, that is it! Really."},
        {"space after punctuation comes", Lang::en, {}, "yes,no;maybe", "Yes, no; maybe."},
        {"numbers keep their separators", Lang::en, {}, "it costs 3.50 or 1,000 at 10:30", "It costs 3.50 or 1,000 at 10:30."},
        {"full stop then capital gets a space", Lang::en, {}, "done.Next one", "Done. Next one."},
        {"domain names stay whole", Lang::en, {}, "visit example.com today", "Visit example.com today."},
        {"brackets hug their contents", Lang::en, {}, "a note ( really ) here", "A note (really) here."},
        {"existing end mark kept", Lang::en, {}, "is it ready?", "Is it ready?"},
        {"trailing comma becomes a stop", Lang::en, {}, "first, second,", "First, second."},
        {"closing bracket then stop", Lang::en, {}, "see (below)", "See (below)."},
        {"sentence capitals", Lang::en, {}, "one. two! three? four", "One. Two! Three? Four."},
        {"initials are no sentence end", Lang::en, {}, "see e.g. this", "See e.g. this."},
        {"capitals kept", Lang::en, {}, "NASA and IBM", "NASA and IBM."},
        {"english i", Lang::en, {}, "i think i'm right and i've said i'd go", "I think I'm right and I've said I'd go."},
        {"i inside words untouched", Lang::en, {}, "in it is iris", "In it is iris."},
        {"line breaks kept as one", Lang::en, {}, "first line \n\n second line", "First line\nSecond line."},
        {"empty", Lang::en, {}, "   ", ""},
        {"russian capitals and stop", Lang::ru, {}, "привет мир. как дела", "Привет мир. Как дела."},
        {"russian commas before conjunctions", Lang::ru, {}, "хотел пойти но было поздно а завтра рано",
         "Хотел пойти, но было поздно, а завтра рано."},
        {"russian conjunction at sentence start", Lang::ru, {}, "но это потом", "Но это потом."},
        {"russian keeps existing comma", Lang::ru, {}, "да, но нет", "Да, но нет."},
        {"russian abbreviation", Lang::ru, {}, "т.е. так", "Т.е. так."},
        {"russian has no english i", Lang::ru, {}, "да i think", "Да i think."},
        {"dictionary exact, any case", Lang::en, {"GitHub"}, "push to GITHUB now", "Push to GitHub now."},
        {"dictionary one edit", Lang::en, {"Sorvel"}, "open sorvell please", "Open Sorvel please."},
        {"dictionary two edits on long words", Lang::en, {"Kubernetes"}, "deploy kubernitis", "Deploy Kubernetes."},
        {"dictionary too far", Lang::en, {"Sorvel"}, "a sorbet please", "A sorbet please."},
        {"short entries match exactly only", Lang::en, {"API"}, "the ape and the api", "The ape and the API."},
        {"split word joined", Lang::en, {"GitHub"}, "on git hub today", "On GitHub today."},
        {"phrase entry", Lang::en, {"Visual Studio Code"}, "open visual studio coda", "Open Visual Studio Code."},
        {"dictionary spelling survives capitals", Lang::en, {"iPhone"}, "iphone is great. iphone", "iPhone is great. iPhone."},
        {"cyrillic dictionary", Lang::ru, {"Сорвель"}, "открой сорвел", "Открой Сорвель."},
        {"digits never respelled", Lang::en, {"2024"}, "in 2025", "In 2025."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(polish_text(c.text, c.lang, c.dictionary), c.expected) << c.name;
        // Clean text stays as it is.
        EXPECT_EQ(polish_text(c.expected, c.lang, c.dictionary), c.expected) << c.name << " (again)";
    }
}

TEST(PolishRequestParse, ReadsTheThreeMembers) {
    // The members are found by name, so their order in the object does not matter.
    auto request = parse_polish_request(R"({"dictionary":["Sorvel"],"lang":"ru","text":"привет"})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->lang, Lang::ru);
    EXPECT_EQ(request->text, "привет");
    EXPECT_EQ(request->dictionary, std::vector<std::string>{"Sorvel"});

    // The dictionary may be left out and then counts as empty; text and lang are both required, as
    // the rows of the next test show.
    auto no_dictionary = parse_polish_request(R"({"lang":"en","text":"x"})");
    ASSERT_TRUE(no_dictionary);
    EXPECT_TRUE(no_dictionary->dictionary.empty());
}

TEST(PolishRequestParse, NamesTheFaultyMember) {
    // A member that is missing and one of the wrong type give the same message, as the two "text"
    // rows show. The long rows are one character over their limits: polish_max_text_chars + 1 for
    // the text, and 101 for a dictionary entry where 100 is allowed. The expected "longer than
    // 10000" also ties the constant to that number, so changing it means changing this row.
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "not valid JSON"},
        {"[1,2]", "must be a JSON object"},
        {R"({"lang":"en"})", "\"text\" must be a string"},
        {R"({"lang":"en","text":5})", "\"text\" must be a string"},
        {R"({"lang":"de","text":"x"})", "\"lang\" must be \"en\" or \"ru\""},
        {R"({"text":"x"})", "\"lang\" must be"},
        {R"({"lang":"en","text":"x","dictionary":"abc"})", "array of strings"},
        {R"({"lang":"en","text":"x","dictionary":[1]})", "array of strings"},
        {R"({"lang":"en","text":")" + std::string(polish_max_text_chars + 1, 'a') + "\"}", "longer than 10000"},
        {R"({"lang":"en","text":"x","dictionary":[")" + std::string(101, 'a') + "\"]}", "longer than 100"},
    };
    for (const auto& [body, error] : cases) {
        auto parsed = parse_polish_request(body);
        // ASSERT stops here because the next line reads error(), which needs a failed parse. The
        // body is shortened since one row is over 10,000 characters.
        ASSERT_FALSE(parsed) << body.substr(0, 60);
        // A fragment is enough to tell which member was blamed.
        EXPECT_NE(parsed.error().find(error), std::string::npos) << parsed.error();
    }
}

}  // namespace
}  // namespace sorvel::server
