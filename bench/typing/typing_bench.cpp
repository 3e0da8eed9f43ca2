// Typing speed into a real GTK text field under an Xvfb of its own: characters
// per second for a 1,000-character mixed text, timed from the first key event
// until the field reads back exactly the text. A run whose read-back differs
// is reported as an error, not as a speed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "integration/input/x_session.h"
#include "integration/typing/text_field.h"
#include "platform/text_input.h"
#include "util/utf8.h"

namespace {

using sorvel::test_support::TextField;
using sorvel::test_support::Xvfb;

/// Latin, Cyrillic, digits, punctuation, an emoji and a combining accent,
/// repeated to exactly 1,000 characters.
std::string mixed_text_of(std::size_t length) {
    const std::u32string unit =
        U"Hello, Мир! Dictation 2024: «Съешь же ещё этих мягких булок», said Zoë (x+y)*3 = 42; "
        U"caf\u0065\u0301 \U0001F600 ПРИВЕТ, world... Ünïcödé [ok] {yes} #7 & @home ~ ";
    std::u32string out;
    while (out.size() < length) out += unit;
    out.resize(length);
    if (sorvel::utf8::is_white_space(out.back()) || out.back() == U'\u0301') out.back() = U'.';
    return sorvel::utf8::encode(out);
}

struct Scene {
    Xvfb xvfb;
    std::unique_ptr<TextField> field;
    bool ready = false;
    Scene() {
        if (xvfb.display().empty()) return;
        field = std::make_unique<TextField>(TEXT_FIELD_CLIENT, "sorvel typing bench", std::vector<std::string>{"NO_AT_BRIDGE=1"});
        if (!field->wait_ready()) return;
        auto focused = sorvel::test_support::run(
            {"xdotool", "search", "--sync", "--name", "sorvel typing bench", "windowfocus", "--sync"});
        ready = focused.status == 0;
    }
};

void run_typing(benchmark::State& state, const char* layout) {
    static Scene scene;
    if (!scene.ready) {
        state.SkipWithError("no X server or text field");
        return;
    }
    sorvel::test_support::run({"setxkbmap", layout});
    const std::string text = mixed_text_of(1000);
    const std::size_t chars = sorvel::utf8::length(text);
    for (auto _ : state) {
        scene.field->set_text("");
        auto start = std::chrono::steady_clock::now();
        auto typed = sorvel::platform::insert_text(text);
        std::string seen = scene.field->wait_text(text, std::chrono::seconds(30));
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!typed.ok()) {
            state.SkipWithError(typed.error().c_str());
            return;
        }
        if (seen != text) {
            state.SkipWithError("the field does not read back the typed text");
            return;
        }
        state.SetIterationTime(elapsed);
    }
    state.counters["chars_per_second"] =
        benchmark::Counter(static_cast<double>(chars), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TypeMixedText_us(benchmark::State& state) { run_typing(state, "us"); }
void BM_TypeMixedText_ru(benchmark::State& state) { run_typing(state, "ru"); }

}  // namespace

BENCHMARK(BM_TypeMixedText_us)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypeMixedText_ru)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
