// Typing on a headless sway (started by with_sway.sh): into a native Wayland
// GTK text view of another process through the input method and through the
// virtual keyboard (each forced), under a US and a Russian layout, read back
// exactly; the leading-space rule from the input method's surrounding text;
// and into an XWayland text field, where XTest is chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "integration/typing/text_field.h"
#include "integration/wayland/sway.h"
#include "platform/display_backend.h"
#include "platform/evdev.h"
#include "platform/permissions.h"
#include "platform/text_input.h"
#include "support/file_text.h"

namespace sorvel {
namespace {

using test_support::DrivenProcess;
using test_support::TextField;
using test_support::focus_window;

const std::string dictated = "Hello World, Привет мир! Ünïcödé 😀 «ça va?»\tnext\nline ЁЖ end.";

class WaylandTyping : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run me through with_sway.sh";
        s_home = std::filesystem::temp_directory_path() / ("sorvel-wl-typing-" + std::to_string(::getpid()));
        std::filesystem::create_directories(s_home);
        ::setenv("HOME", s_home.c_str(), 1);
        s_keyboard = std::make_unique<DrivenProcess>(KEYBOARD_KEEPER, "us");
        ASSERT_TRUE(s_keyboard->wait_ready()) << "the virtual keyboard did not come up";
        platform::set_display_backend(platform::DisplayBackend::wayland);
        platform::prepare_typing();
        s_field = std::make_unique<TextField>(TEXT_FIELD_CLIENT, "sorvel wayland field",
                                              std::vector<std::string>{"GDK_BACKEND=wayland"}, "multiline");
        ASSERT_TRUE(s_field->wait_ready()) << "the native text field did not come up";
    }
    static void TearDownTestSuite() {
        s_field.reset();
        s_keyboard.reset();
        ::unsetenv("SORVEL_TYPING");
        std::filesystem::remove_all(s_home);
    }
    void SetUp() override {
        ASSERT_TRUE(focus_window("sorvel wayland field"));
        s_field->command("focus");
        ASSERT_TRUE(s_field->wait_for([](const std::string&) { return s_field->command("get").value("focus", false); }));
        set_layout("us");
        s_field->set_text("");
        ::unsetenv("SORVEL_TYPING");
    }
    static void set_layout(const std::string& layout) {
        auto reply = s_keyboard->command("layout " + layout);
        ASSERT_TRUE(reply.is_object() && reply.value("ok", false)) << "layout " << layout;
    }
    static std::string last_log_line() {
        std::string log = test_support::file_text(s_home / ".local/state/sorvel/sorvel.log");
        auto end = log.find_last_not_of('\n');
        if (end == std::string::npos) return "";
        auto start = log.rfind('\n', end);
        return log.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    }

    static std::filesystem::path s_home;
    static std::unique_ptr<DrivenProcess> s_keyboard;
    static std::unique_ptr<TextField> s_field;
};

std::filesystem::path WaylandTyping::s_home;
std::unique_ptr<DrivenProcess> WaylandTyping::s_keyboard;
std::unique_ptr<TextField> WaylandTyping::s_field;

struct MechanismCase {
    const char* name;
    const char* mechanism;  ///< as SORVEL_TYPING names it
    const char* layout;
    const char* logged;     ///< the log line's name of the mechanism
    friend void PrintTo(const MechanismCase& c, std::ostream* os) { *os << c.name; }
};

class ForcedMechanism : public WaylandTyping, public ::testing::WithParamInterface<MechanismCase> {};

TEST_P(ForcedMechanism, TypesTheTextExactly) {
    const MechanismCase& c = GetParam();
    set_layout(c.layout);
    ::setenv("SORVEL_TYPING", c.mechanism, 1);
    auto status = platform::insert_text(dictated);
    ASSERT_TRUE(status.ok()) << status.error();
    // The input method commits the text as it is; as keys, a tab is a space
    // (a Tab key would move the focus) and a line break Shift+Return.
    std::string expected = dictated;
    if (std::string(c.mechanism) != "input-method") std::replace(expected.begin(), expected.end(), '\t', ' ');
    EXPECT_EQ(s_field->wait_text(expected), expected);
    EXPECT_NE(last_log_line().find(std::string("via the ") + c.logged), std::string::npos) << last_log_line();

    // A second text lands after the first, the keyboard's state intact.
    ASSERT_TRUE(platform::insert_text(" Ещё ABC").ok());
    EXPECT_EQ(s_field->wait_text(expected + " Ещё ABC"), expected + " Ещё ABC");
}

INSTANTIATE_TEST_SUITE_P(
    Mechanisms, ForcedMechanism,
    ::testing::Values(MechanismCase{"InputMethod", "input-method", "us", "input method"},
                      MechanismCase{"VirtualKeyboardUs", "virtual-keyboard", "us", "virtual keyboard"},
                      MechanismCase{"VirtualKeyboardRu", "virtual-keyboard", "ru", "virtual keyboard"}),
    [](const ::testing::TestParamInfo<MechanismCase>& info) { return std::string(info.param.name); });

TEST_F(WaylandTyping, TypingCountsAsGrantedWhereAMechanismIsOffered) {
    EXPECT_TRUE(synthetic_input_allowed(false));
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");  // no XWayland: the Wayland protocols alone decide
    EXPECT_TRUE(synthetic_input_allowed(false));
    if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
}

// In a Wayland session the keyboard is watched through its devices: the X
// server (XWayland) answering is not enough.
TEST_F(WaylandTyping, WatchingTheKeyboardNeedsAReadableKeyboardDevice) {
    ASSERT_TRUE(std::getenv("DISPLAY"));
    EXPECT_EQ(keyboard_access_granted(), readable_keyboard_exists());
}

TEST_F(WaylandTyping, TheInputMethodIsChosenForANativeTextField) {
    ASSERT_TRUE(platform::insert_text("chosen").ok());
    EXPECT_EQ(s_field->wait_text("chosen"), "chosen");
    EXPECT_NE(last_log_line().find("via the input method"), std::string::npos) << last_log_line();
}

// The key that keeps a held Alt from opening menu bars reaches the native
// window as a key without a symbol: nothing is typed, and typing goes on.
TEST_F(WaylandTyping, TheAltReleaseMaskTypesNothingIntoANativeField) {
    s_field->set_text("kept");
    ASSERT_EQ(s_field->wait_text("kept"), "kept");
    for (const char* layout : {"us", "ru"}) {
        set_layout(layout);
        Status masked = platform::keep_alt_release_from_menus();
        ASSERT_TRUE(masked.ok()) << masked.error();
    }
    ::setenv("SORVEL_TYPING", "virtual-keyboard", 1);
    ASSERT_TRUE(platform::insert_text(" end").ok());
    EXPECT_EQ(s_field->wait_text("kept end"), "kept end");
}

struct CaretCase {
    const char* name;
    std::string field;
    int caret;  ///< character offset; -1 for the end
    std::string expected;
    friend void PrintTo(const CaretCase& c, std::ostream* os) { *os << c.name; }
};

class WaylandLeadingSpace : public WaylandTyping, public ::testing::WithParamInterface<CaretCase> {};

TEST_P(WaylandLeadingSpace, FollowsTheCharacterBeforeTheCaret) {
    const CaretCase& c = GetParam();
    s_field->set_text(c.field);
    if (c.caret >= 0) s_field->set_caret(c.caret);
    EXPECT_EQ(platform::prepare_insert_text("world"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Carets, WaylandLeadingSpace,
    ::testing::Values(CaretCase{"AfterLetter", "hello", -1, " world"}, CaretCase{"AfterSpace", "hello ", -1, "world"},
                      CaretCase{"EmptyField", "", -1, "world"}, CaretCase{"AtStart", "hello", 0, "world"},
                      CaretCase{"AfterCyrillic", "мир", -1, " world"}),
    [](const ::testing::TestParamInfo<CaretCase>& info) { return std::string(info.param.name); });

// A text field that no accessibility bus can read: what it last told the
// input method about its caret decides.
TEST_F(WaylandTyping, WithoutAccessibilityTheInputMethodsSurroundingTextServes) {
    TextField silent(TEXT_FIELD_CLIENT, "sorvel silent field", {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "GTK_A11Y=none"},
                     "multiline");
    ASSERT_TRUE(silent.wait_ready());
    ASSERT_TRUE(focus_window("sorvel silent field"));
    silent.command("focus");
    EXPECT_EQ(platform::prepare_insert_text("world"), "world") << "an empty field";
    ASSERT_TRUE(platform::insert_text("hello").ok());
    ASSERT_EQ(silent.wait_text("hello"), "hello");
    EXPECT_EQ(platform::prepare_insert_text("world"), " world") << "after a letter";
    ASSERT_TRUE(platform::insert_text(" ").ok());
    ASSERT_EQ(silent.wait_text("hello "), "hello ");
    EXPECT_EQ(platform::prepare_insert_text("world"), "world") << "after a space";
}

TEST_F(WaylandTyping, AnXWaylandFieldGetsTheTextThroughXTest) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    TextField x_field(TEXT_FIELD_CLIENT, "sorvel xwayland field", {"GDK_BACKEND=x11"});
    ASSERT_TRUE(x_field.wait_ready()) << "the XWayland text field did not come up";
    ASSERT_TRUE(focus_window("sorvel xwayland field"));
    x_field.command("focus");
    ASSERT_TRUE(x_field.wait_for([&](const std::string&) { return x_field.command("get").value("focus", false); }));
    const std::string text = "XWayland: Привет, Ünïcödé!";
    auto status = platform::insert_text(text);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(x_field.wait_text(text), text);
    EXPECT_NE(last_log_line().find("via keystrokes"), std::string::npos) << last_log_line();
    EXPECT_EQ(s_field->text(), "") << "nothing reached the native field";

    // Another keyboard types elsewhere in between (the virtual keyboard, with
    // a keymap of its own for the characters the layout lacks), and the X
    // server's keymap follows it: the XWayland field still gets every key.
    for (const char* layout : {"us", "ru"}) {
        set_layout(layout);
        ASSERT_TRUE(focus_window("sorvel wayland field"));
        ::setenv("SORVEL_TYPING", "virtual-keyboard", 1);
        const std::string elsewhere = std::string("elsewhere ") + layout + " ЖЁ «»";
        ASSERT_TRUE(platform::insert_text(elsewhere).ok());
        ::unsetenv("SORVEL_TYPING");
        ASSERT_EQ(s_field->wait_text(elsewhere), elsewhere);
        s_field->set_text("");
        ASSERT_TRUE(focus_window("sorvel xwayland field"));
        ASSERT_TRUE(x_field.wait_for([&](const std::string&) { return x_field.command("get").value("focus", false); }));
        x_field.set_text("");
        const std::string again = "a banana, an avocado and a papaya — ананас";
        status = platform::insert_text(again);
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(x_field.wait_text(again), again) << layout;
    }
}

}  // namespace
}  // namespace sorvel
