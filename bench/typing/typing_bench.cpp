// Typing speed into a real GTK text field under an Xvfb of its own: characters
// per second for a 1,000-character mixed text (typing_run.h).
#include <memory>
#include <string>

#include "integration/input/x_session.h"
#include "typing_run.h"

namespace {

using sorvel::test_support::TextField;
using sorvel::test_support::Xvfb;

// The X server is declared before the field so that the field, its client, is destroyed first. Any
// failed setup step leaves ready false.
struct Scene {
    Xvfb xvfb;
    std::unique_ptr<TextField> field;
    bool ready = false;
    Scene() {
        if (xvfb.display().empty()) return;
        field = std::make_unique<TextField>(TEXT_FIELD_CLIENT, "sorvel typing bench", std::vector<std::string>{"NO_AT_BRIDGE=1"});
        if (!field->wait_ready()) return;
        // Both --sync flags make xdotool wait, first for a window with this title to appear, then
        // for it to take the focus.
        auto focused = sorvel::test_support::run(
            {"xdotool", "search", "--sync", "--name", "sorvel typing bench", "windowfocus", "--sync"});
        ready = focused.status == 0;
    }
};

void run_typing(benchmark::State& state, const char* layout) {
    // Built on the first call and shared by both layouts, so start-up stays outside the timed
    // runs.
    static Scene scene;
    if (!scene.ready) {
        state.SkipWithError("no X server or text field");
        return;
    }
    // The server keeps the previous benchmark's layout, so each run sets its own.
    sorvel::test_support::run({"setxkbmap", layout});
    sorvel::bench::time_typing(state, *scene.field);
}

void BM_TypeMixedText_us(benchmark::State& state) { run_typing(state, "us"); }
void BM_TypeMixedText_ru(benchmark::State& state) { run_typing(state, "ru"); }

}  // namespace

// Manual time counts typing and read-back, not clearing the field.
BENCHMARK(BM_TypeMixedText_us)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeMixedText_ru)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
