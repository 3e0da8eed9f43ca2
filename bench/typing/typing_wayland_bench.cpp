// Typing speed on a headless sway (run it through
// tests/integration/wayland/with_sway.sh): characters per second for a
// 1,000-character mixed text (typing_run.h) into native Wayland GTK fields
// through the input method and through the virtual keyboard (US and Russian
// layouts), and into an XWayland field through XTest.
#include <cstdlib>
#include <memory>
#include <string>

#include "integration/wayland/sway.h"
#include "platform/display_backend.h"
#include "typing_run.h"

namespace {

using sorvel::test_support::DrivenProcess;
using sorvel::test_support::TextField;
using sorvel::test_support::focus_window;

struct Scene {
    std::unique_ptr<DrivenProcess> keyboard;
    std::unique_ptr<TextField> native_field, keys_field, x_field;
    bool ready = false;
    Scene() {
        if (!std::getenv("WAYLAND_DISPLAY")) return;
        keyboard = std::make_unique<DrivenProcess>(KEYBOARD_KEEPER, "us");
        if (!keyboard->wait_ready()) return;
        sorvel::platform::set_display_backend(sorvel::platform::DisplayBackend::wayland);
        sorvel::platform::prepare_typing();
        x_field = std::make_unique<TextField>(TEXT_FIELD_CLIENT, "sorvel xwayland bench",
                                              std::vector<std::string>{"GDK_BACKEND=x11", "NO_AT_BRIDGE=1"});
        native_field = std::make_unique<TextField>(TEXT_FIELD_CLIENT, "sorvel wayland bench",
                                                   std::vector<std::string>{"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1"});
        // The virtual keyboard serves clients that take no text from an input
        // method; this field is one (GTK's own simple input context).
        keys_field = std::make_unique<TextField>(
            TEXT_FIELD_CLIENT, "sorvel wayland keys bench",
            std::vector<std::string>{"GDK_BACKEND=wayland", "NO_AT_BRIDGE=1", "GTK_IM_MODULE=gtk-im-context-simple"});
        ready = native_field->wait_ready() && x_field->wait_ready() && keys_field->wait_ready();
    }
    bool use(TextField& field, const char* title, const char* layout) {
        if (!focus_window(title)) return false;
        field.command("focus");
        return keyboard->command(std::string("layout ") + layout).value("ok", false);
    }
};

enum class Field { native, keys, xwayland };

void run_typing(benchmark::State& state, const char* mechanism, const char* layout, Field which) {
    static Scene scene;
    if (!scene.ready) {
        state.SkipWithError("no Wayland compositor, virtual keyboard or text field");
        return;
    }
    TextField& field = which == Field::xwayland ? *scene.x_field
                       : which == Field::keys   ? *scene.keys_field
                                                : *scene.native_field;
    const char* title = which == Field::xwayland ? "sorvel xwayland bench"
                        : which == Field::keys   ? "sorvel wayland keys bench"
                                                 : "sorvel wayland bench";
    if (!scene.use(field, title, layout)) {
        state.SkipWithError("cannot focus the field or set the layout");
        return;
    }
    ::setenv("SORVEL_TYPING", mechanism, 1);
    sorvel::bench::time_typing(state, field);
}

void BM_WaylandInputMethod(benchmark::State& state) { run_typing(state, "input-method", "us", Field::native); }
void BM_WaylandVirtualKeyboard_us(benchmark::State& state) {
    run_typing(state, "virtual-keyboard", "us", Field::keys);
}
void BM_WaylandVirtualKeyboard_ru(benchmark::State& state) {
    run_typing(state, "virtual-keyboard", "ru", Field::keys);
}
// The same keys into a field that also reports every change to the input
// method: what a text-input client costs when the keyboard types into it.
void BM_WaylandVirtualKeyboardIntoTextInput_us(benchmark::State& state) {
    run_typing(state, "virtual-keyboard", "us", Field::native);
}
void BM_XWaylandXTest_us(benchmark::State& state) { run_typing(state, "xtest", "us", Field::xwayland); }

}  // namespace

BENCHMARK(BM_WaylandInputMethod)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaylandVirtualKeyboard_us)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaylandVirtualKeyboard_ru)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaylandVirtualKeyboardIntoTextInput_us)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XWaylandXTest_us)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
