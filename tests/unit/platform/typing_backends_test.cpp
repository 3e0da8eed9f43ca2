// The typing table: which way types a text in which situation, what the log
// says once it has, and what the permission answer asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/typing_backends.h"
#include "support/temp_home.h"

namespace sorvel::platform {
namespace {

using S = TypingSituation;

struct ChoiceCase {
    const char* where;
    S situation;
    const char* forced;
    const char* chosen;
};

TEST(TypingBackends, TheSessionTableChoosesTheWayForTheFocusedClient) {
    S sway_text_field{.wayland = true, .input_method = true, .input_method_active = true, .virtual_keyboard = true};
    S sway_other{.wayland = true, .input_method = true, .virtual_keyboard = true};
    S sway_xwayland = sway_other;
    sway_xwayland.x_client_focused = true;
    S gnome{.wayland = true, .portal = true};
    S gnome_xwayland = gnome;
    gnome_xwayland.x_client_focused = true;
    const ChoiceCase cases[] = {
        {"a native text input takes the input method", sway_text_field, "", "input-method"},
        {"a native client without one", sway_other, "", "virtual-keyboard"},
        {"an XWayland window, even with a text input active elsewhere", sway_xwayland, "", "xtest"},
        {"no virtual keyboard, the portal there", gnome, "", "remote-desktop"},
        {"an XWayland window beside the portal", gnome_xwayland, "", "xtest"},
        {"no Wayland display answers", S{.x_client_focused = true}, "", "xtest"},
        {"a Wayland compositor that offers nothing", S{.wayland = true}, "", "xtest"},
        {"forced, though another suits", sway_text_field, "virtual-keyboard", "virtual-keyboard"},
        {"forced to a way the session lacks", S{}, "remote-desktop", "remote-desktop"},
        {"a forced name no entry has is no force", sway_other, "clipboard", "virtual-keyboard"},
    };
    for (const ChoiceCase& c : cases) {
        const TypingBackend* chosen = choose_typing_backend(session_typing_backends(), c.situation, c.forced);
        ASSERT_NE(chosen, nullptr) << c.where;
        EXPECT_EQ(chosen->id, c.chosen) << c.where;
    }
}

/// Entries that record what was asked of them.
struct FakeTable {
    std::vector<std::string> typed;
    std::vector<bool> consent_asked;
    bool refuse = false;
    bool consent = false;
    std::vector<TypingBackend> entries;

    FakeTable() {
        entries = {
            {"first", "the first way", [](const S& s) { return s.input_method; },
             [](const S& s) { return s.input_method_active; },
             [this](std::string_view text, const S&) {
                 typed.push_back("first:" + std::string(text));
                 return refuse ? Status{err("the field went away")} : ok_status();
             },
             {}},
            {"second", "the second way", [](const S& s) { return s.portal; },
             [](const S& s) { return !s.x_client_focused; },
             [this](std::string_view text, const S&) {
                 typed.push_back("second:" + std::string(text));
                 return ok_status();
             },
             [this](bool ask) {
                 consent_asked.push_back(ask);
                 return consent;
             }},
            {"third", "the third way", [](const S& s) { return s.x_server; }, [](const S&) { return true; },
             [this](std::string_view text, const S&) {
                 typed.push_back("third:" + std::string(text));
                 return ok_status();
             },
             {}},
        };
    }
};

TEST(TypingBackends, TypesWithTheChosenEntryAndLogsItOnlyOnceTyped) {
    test_support::TempHome home;
    FakeTable table;
    const S active{.input_method = true, .input_method_active = true};

    const TypingBackend* used = nullptr;
    ASSERT_TRUE(type_with(table.entries, active, "", "Привет 😀", &used).ok());
    EXPECT_EQ(used, &table.entries[0]);
    ASSERT_TRUE(type_with(table.entries, S{}, "", "ok", &used).ok());
    EXPECT_EQ(used, &table.entries[1]);
    ASSERT_TRUE(type_with(table.entries, active, "", "").ok());
    EXPECT_EQ(table.typed, (std::vector<std::string>{"first:Привет 😀", "second:ok"}));
    EXPECT_EQ(home.count_log("inserted 8 chars via the first way (no clipboard)"), 1u);
    EXPECT_EQ(home.count_log("inserted 2 chars via the second way (no clipboard)"), 1u);

    table.refuse = true;
    Status refused = type_with(table.entries, active, "", "lost?", &used);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(used, nullptr) << "no entry typed it";
    EXPECT_EQ(refused.error(), "the field went away");
    EXPECT_EQ(home.log_lines().size(), 2u) << "a text that was not typed is not logged as inserted";

    std::vector<TypingBackend> none_suits(table.entries.begin(), table.entries.begin() + 1);
    EXPECT_FALSE(type_with(none_suits, S{}, "", "x").ok());
}

TEST(TypingBackends, PermissionAsksTheFirstWayTheSessionOffers) {
    FakeTable table;
    // The first way needs no consent: offered, typing is allowed without asking anyone.
    EXPECT_TRUE(typing_permitted(table.entries, S{.input_method = true, .portal = true}, "", true));
    EXPECT_TRUE(table.consent_asked.empty());
    // Only the second is offered: its consent is the answer, asked as told.
    EXPECT_FALSE(typing_permitted(table.entries, S{.portal = true}, "", false));
    table.consent = true;
    EXPECT_TRUE(typing_permitted(table.entries, S{.portal = true}, "", true));
    EXPECT_EQ(table.consent_asked, (std::vector<bool>{false, true}));
    // Forced, the named way answers even where the session does not offer it.
    EXPECT_TRUE(typing_permitted(table.entries, S{.input_method = true}, "second", false));
    EXPECT_EQ(table.consent_asked.size(), 3u);
    // Nothing offered: no typing.
    EXPECT_FALSE(typing_permitted(table.entries, S{}, "", true));
}

TEST(TypingBackends, ADictationAsksConsentOnlyOfTheWayThatWillTypeIt) {
    FakeTable table;
    // An X window beside the portal: the third way types it, and the
    // second's missing consent holds nothing up.
    EXPECT_TRUE(typing_allowed_for_focus(table.entries, S{.portal = true, .x_client_focused = true, .x_server = true}, ""));
    EXPECT_TRUE(table.consent_asked.empty());
    // A native window: the second way types it, and its consent is asked for
    // (the desktop's dialog), not merely looked up.
    EXPECT_FALSE(typing_allowed_for_focus(table.entries, S{.portal = true}, ""));
    table.consent = true;
    EXPECT_TRUE(typing_allowed_for_focus(table.entries, S{.portal = true}, ""));
    EXPECT_EQ(table.consent_asked, (std::vector<bool>{true, true}));
    // A way without consent, and no way at all.
    EXPECT_TRUE(typing_allowed_for_focus(table.entries, S{.input_method = true, .input_method_active = true}, ""));
    std::vector<TypingBackend> none_suits(table.entries.begin(), table.entries.begin() + 1);
    EXPECT_FALSE(typing_allowed_for_focus(none_suits, S{}, ""));
    EXPECT_EQ(table.consent_asked.size(), 2u);
}

}  // namespace
}  // namespace sorvel::platform
