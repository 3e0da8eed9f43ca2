#pragma once
// What the typing benchmarks share: the text typed, and one timed run from the
// first key event until the field reads back exactly that text. A run whose
// read-back differs is reported as an error, not as a speed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "integration/typing/text_field.h"
#include "platform/text_input.h"
#include "util/utf8.h"

namespace sorvel::bench {

/// Latin, Cyrillic, digits, punctuation, an emoji and a combining accent,
/// repeated to exactly `length` characters.
inline std::string mixed_text_of(std::size_t length) {
    const std::u32string unit =
        U"Hello, Мир! Dictation 2024: «Съешь же ещё этих мягких булок», said Zoë (x+y)*3 = 42; "
        U"caf\u0065\u0301 \U0001F600 ПРИВЕТ, world... Ünïcödé [ok] {yes} #7 & @home ~ ";
    std::u32string out;
    while (out.size() < length) out += unit;
    out.resize(length);
    if (utf8::is_white_space(out.back()) || out.back() == U'\u0301') out.back() = U'.';
    return utf8::encode(out);
}

/// Types 1,000 characters into `field` per iteration; reports characters per second.
inline void time_typing(benchmark::State& state, test_support::TextField& field) {
    const std::string text = mixed_text_of(1000);
    const std::size_t chars = utf8::length(text);
    for (auto _ : state) {
        field.set_text("");
        auto start = std::chrono::steady_clock::now();
        auto typed = platform::insert_text(text);
        std::string seen = field.wait_text(text, std::chrono::seconds(30));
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

}  // namespace sorvel::bench
