// Typing into a real GTK text field under an Xvfb of the test's own, read back
// exactly, with a US and a Russian layout active; and the leading-space rule
// against the same field through the accessibility bus of the D-Bus session
// the test runs in.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/commands.h"
#include "audio/recorder.h"
#include "core/settings.h"
#include "dictation/session.h"
#include "integration/input/x_session.h"
#include "support/fake_app.h"
#include "integration/typing/text_field.h"
#include "platform/text_input.h"
#include "util/utf8.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include "platform/linux/x_display.h"
#undef Status

namespace sorvel {
namespace {

using test_support::TextField;
using test_support::Xvfb;

const std::string mixed_text =
    "Hello, Мир! 123 Ёжик съел 42 яблока; ÄÖÜ äöü «ça va?» (x+y)*2=z & "
    "[a/b] {c|d} ~`@#$%^_ \"q\" 'r' \\ caf\u0065\u0301 \U0001F600 Ünïcödé ЩЖЯ end.";

/// The X server, the field and its window title, shared by every test here.
class Typing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_xvfb = std::make_unique<Xvfb>();
        ASSERT_FALSE(s_xvfb->display().empty()) << "Xvfb did not start";
        s_field = std::make_unique<TextField>(TEXT_FIELD_CLIENT, "sorvel typing field");
        ASSERT_TRUE(s_field->wait_ready()) << "the text field client did not come up";
        auto focused = test_support::run(
            {"xdotool", "search", "--sync", "--name", "sorvel typing field", "windowfocus", "--sync"});
        ASSERT_EQ(focused.status, 0);
    }
    static void TearDownTestSuite() {
        s_field.reset();
        s_xvfb.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(s_field);
        set_layout("us");
        s_field->set_text("");
    }

    static void set_layout(const std::string& layout) {
        ASSERT_EQ(test_support::run({"setxkbmap", layout}).status, 0);
    }

    static std::unique_ptr<Xvfb> s_xvfb;
    static std::unique_ptr<TextField> s_field;
};

std::unique_ptr<Xvfb> Typing::s_xvfb;
std::unique_ptr<TextField> Typing::s_field;

class TypingWithLayout : public Typing, public ::testing::WithParamInterface<const char*> {};

TEST_P(TypingWithLayout, MixedTextArrivesExactly) {
    set_layout(GetParam());
    ASSERT_TRUE(platform::insert_text(mixed_text).ok());
    EXPECT_EQ(s_field->wait_text(mixed_text), mixed_text);
    // A second text finds the keys remapped by the first one and adds to the field.
    ASSERT_TRUE(platform::insert_text(" Второй Text.").ok());
    EXPECT_EQ(s_field->wait_text(mixed_text + " Второй Text."), mixed_text + " Второй Text.");
}

INSTANTIATE_TEST_SUITE_P(Layouts, TypingWithLayout, ::testing::Values("us", "ru"));

TEST_F(Typing, HeldAndLockedModifiersDoNotChangeTheText) {
    // Caps Lock locked and Shift held down: the text still arrives as given.
    ASSERT_EQ(test_support::run({"xdotool", "key", "Caps_Lock"}).status, 0);
    ASSERT_EQ(test_support::run({"xdotool", "keydown", "Shift_L"}).status, 0);
    ASSERT_TRUE(platform::insert_text("abc Abc АБВ абв 1!").ok());
    EXPECT_EQ(s_field->wait_text("abc Abc АБВ абв 1!"), "abc Abc АБВ абв 1!");

    platform::DisplayPtr display = platform::open_display();
    ASSERT_TRUE(display);
    XkbStateRec state{};
    ASSERT_EQ(XkbGetState(display.get(), XkbUseCoreKbd, &state), Success);
    EXPECT_TRUE(state.locked_mods & LockMask) << "Caps Lock is locked again afterwards";
    test_support::run({"xdotool", "key", "Caps_Lock"});
}

/// Whether the named key is down, as the server sees it.
bool key_down(const char* keysym_name) {
    platform::DisplayPtr display = platform::open_display();
    if (!display) return false;
    KeyCode code = XKeysymToKeycode(display.get(), XStringToKeysym(keysym_name));
    char keys[32] = {};
    XQueryKeymap(display.get(), keys);
    return code != 0 && (keys[code / 8] & (1 << (code % 8)));
}

class ModifierPressedWhileTyping : public Typing, public ::testing::WithParamInterface<const char*> {};

// The user presses a modifier 0.1 s into typing and keeps holding it: every
// character still arrives as given (no Alt shortcuts, no Shift "<" for ","),
// and the key is still held when typing ends.
TEST_P(ModifierPressedWhileTyping, ChangesNoCharacterAndStaysHeld) {
    const char* modifier = GetParam();
    // Many characters outside the layout: the spare keycodes are remapped
    // several times, so typing is still going on when the key goes down.
    std::u32string wide;
    for (char32_t c = 0x4E00; c < 0x4E00 + 240; ++c) wide += std::u32string(U"a, ") + c;
    const std::string text = "one, two; three. " + utf8::encode(wide) + " end.";
    Status typed = ok_status();
    std::thread typist([&] { typed = platform::insert_text(text); });
    ASSERT_TRUE(s_field->wait_for([](const std::string& now) { return utf8::length(now) >= 20; }));
    ASSERT_EQ(test_support::run({"xdotool", "keydown", modifier}).status, 0);
    typist.join();
    EXPECT_TRUE(typed.ok()) << typed.error();
    EXPECT_EQ(s_field->wait_text(text, std::chrono::seconds(20)), text);
    EXPECT_TRUE(key_down(modifier)) << modifier << " is no longer held";
    test_support::run({"xdotool", "keyup", modifier});
    EXPECT_FALSE(key_down(modifier));
}

INSTANTIATE_TEST_SUITE_P(Modifiers, ModifierPressedWhileTyping, ::testing::Values("Alt_L", "Shift_L", "Control_L"));

TEST_F(Typing, MoreDistinctCharactersThanSpareKeycodes) {
    // 400 distinct CJK characters: the spare keycodes are reassigned on the way.
    std::u32string wide;
    for (char32_t c = 0x4E00; c < 0x4E00 + 400; ++c) wide.push_back(c);
    std::string text = utf8::encode(wide) + " and back to a, b, c.";
    ASSERT_TRUE(platform::insert_text(text).ok());
    EXPECT_EQ(s_field->wait_text(text, std::chrono::seconds(20)), text);
}

TEST_F(Typing, KeycodesRemappedByAnEarlierProgramAreTakenBack) {
    // Each text typed by a program of its own, as by one Sorvel after another
    // (after a restart): the first takes every spare keycode, the second
    // finds them holding the first one's characters.
    std::u32string first, second;
    for (char32_t c = 0x5000; c < 0x5000 + 300; ++c) first.push_back(c);
    for (char32_t c = 0x6000; c < 0x6000 + 20; ++c) second.push_back(c);
    const std::string text = utf8::encode(first) + " " + utf8::encode(second);
    auto typed = test_support::run({TYPE_TEXT, utf8::encode(first) + " "});
    ASSERT_EQ(typed.status, 0) << typed.out;
    typed = test_support::run({TYPE_TEXT, utf8::encode(second)});
    ASSERT_EQ(typed.status, 0) << typed.out;
    EXPECT_EQ(s_field->wait_text(text, std::chrono::seconds(20)), text);
    // This program too, whose own remapped keycodes are gone by now.
    ASSERT_TRUE(platform::insert_text(" 丁").ok());
    EXPECT_EQ(s_field->wait_text(text + " 丁"), text + " 丁");
}

TEST_F(Typing, AFocusThatIsNoClientWindowTypesNothingAndSaysSo) {
    // A window manager with nothing to focus gives the focus to a hidden
    // input-only window of its own (KWin does, also under Wayland, where no X
    // window has the keyboard then), or to none at all.
    platform::DisplayPtr display = platform::open_display();
    ASSERT_TRUE(display);
    Display* d = display.get();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const Window hidden = XCreateWindow(d, DefaultRootWindow(d), -100, -100, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                        CWOverrideRedirect, &attributes);
    XMapWindow(d, hidden);
    XSync(d, False);
    s_field->set_text("keep");
    for (Window focus : {hidden, static_cast<Window>(None)}) {
        XSetInputFocus(d, focus, RevertToNone, CurrentTime);
        XSync(d, False);
        auto typed = platform::insert_text("lost?");
        ASSERT_FALSE(typed.ok()) << "focus " << focus;
        EXPECT_EQ(typed.error(), "no window has the keyboard focus");
    }
    XDestroyWindow(d, hidden);
    XSync(d, False);
    ASSERT_EQ(test_support::run({"xdotool", "search", "--name", "sorvel typing field", "windowfocus", "--sync"}).status, 0);
    ASSERT_TRUE(platform::insert_text("!").ok());
    EXPECT_EQ(s_field->wait_text("keep!"), "keep!");
}

TEST_F(Typing, EmptyTextTypesNothing) {
    s_field->set_text("keep");
    ASSERT_TRUE(platform::insert_text("").ok());
    ASSERT_TRUE(platform::insert_text("!").ok());
    EXPECT_EQ(s_field->wait_text("keep!"), "keep!");
}

TEST_F(Typing, InsertTextCommandTypesTheTextAsGiven) {
    Recorder recorder;
    Settings settings;
    Dictation dictation(recorder, settings, [](AppHandle&) { return ok_status(); });
    Catalogue catalogue;
    register_dictation_commands(catalogue, dictation);
    test_support::FakeApp app;
    CommandContext ctx{app};
    s_field->set_text("x");

    // Typing runs on a worker; the reply comes when it is done.
    std::promise<Result<nlohmann::json>> done;
    dispatch(catalogue, ctx, "insert_text", {{"text", "Ура, it works!"}},
             [&](Result<nlohmann::json> r) { done.set_value(std::move(r)); });
    std::optional<Result<nlohmann::json>> reply = done.get_future().get();
    ASSERT_TRUE(reply->ok()) << reply->error();
    EXPECT_TRUE(reply->value().is_null());
    // No leading-space rule for the command: the text is typed exactly.
    EXPECT_EQ(s_field->wait_text("xУра, it works!"), "xУра, it works!");

    reply.reset();
    dispatch(catalogue, ctx, "insert_text", nlohmann::json::object(), [&](Result<nlohmann::json> r) { reply = r; });
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok()) << "the text argument is required";
    EXPECT_TRUE(app.events.empty());
}

struct CaretCase {
    const char* name;
    std::string field;
    int caret;  ///< character offset; -1 for the end
    std::string text;
    std::string expected;
    friend void PrintTo(const CaretCase& c, std::ostream* os) { *os << c.name; }
};

class LeadingSpace : public Typing, public ::testing::WithParamInterface<CaretCase> {};

TEST_P(LeadingSpace, FollowsTheCharacterBeforeTheCaret) {
    const CaretCase& c = GetParam();
    s_field->set_text(c.field);
    if (c.caret >= 0) s_field->set_caret(c.caret);
    std::string prepared = platform::prepare_insert_text(c.text);
    EXPECT_EQ(prepared, c.expected);
    ASSERT_TRUE(platform::insert_text(prepared).ok());
    // Typed at the caret: what the user sees afterwards.
    std::string before = c.caret >= 0 ? "" : c.field;
    std::string after = c.caret >= 0 ? c.field : "";
    EXPECT_EQ(s_field->wait_text(before + c.expected + after), before + c.expected + after);
}

INSTANTIATE_TEST_SUITE_P(
    Carets, LeadingSpace,
    ::testing::Values(CaretCase{"AfterWord", "hello", -1, "world", " world"},
                      CaretCase{"AfterSpace", "hello ", -1, "world", "world"},
                      CaretCase{"AtStart", "hello", 0, "world", "world"},
                      CaretCase{"EmptyField", "", -1, "world", "world"},
                      CaretCase{"AfterEmoji", "\U0001F600", -1, "world", " world"},
                      CaretCase{"TextStartsWithSpace", "hello", -1, " world", " world"}),
    [](const ::testing::TestParamInfo<CaretCase>& info) { return std::string(info.param.name); });

struct SelectionCase {
    const char* name;
    std::string field;
    int from, to;  ///< the selection as made; the caret ends at `to`
    std::string expected_field;
    friend void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }
};

class LeadingSpaceOverSelection : public Typing, public ::testing::WithParamInterface<SelectionCase> {};

// Typing replaces the selection: the character that counts is the one before its start.
TEST_P(LeadingSpaceOverSelection, LooksBeforeTheSelectionStart) {
    const SelectionCase& c = GetParam();
    s_field->set_text(c.field);
    s_field->select(c.from, c.to);
    ASSERT_TRUE(platform::insert_text(platform::prepare_insert_text("next")).ok());
    EXPECT_EQ(s_field->wait_text(c.expected_field), c.expected_field);
}

INSTANTIATE_TEST_SUITE_P(
    Selections, LeadingSpaceOverSelection,
    ::testing::Values(SelectionCase{"WholeField", "old text", 0, 8, "next"},
                      SelectionCase{"WordAfterSpace", "hello world", 6, 11, "hello next"},
                      SelectionCase{"WordAfterSpaceBackwards", "hello world", 11, 6, "hello next"},
                      SelectionCase{"InsideWord", "abcd", 2, 4, "ab next"}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvel
