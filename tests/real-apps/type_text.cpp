// Types into the focused application the way Sorvel types a dictation
// (SORVEL_TYPING chooses the way on Wayland), for the tests and benchmarks
// that read back what real applications hold.
//
//   sorvel_type_text TEXT    types TEXT as given; exits 1 with the reason
//                            when it could not be typed
//   sorvel_type_text --serve reads one JSON string per line and types it as
//                            a dictation is typed (the leading-space rule
//                            first), answering each with one JSON line:
//                            {"ok":true,"typed":"…","prepare_ms":…,"type_ms":…}
//                            or {"ok":false,"error":"…"}
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/text_input.h"

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int serve() {
    for (std::string line; std::getline(std::cin, line);) {
        nlohmann::json answer;
        const nlohmann::json text = nlohmann::json::parse(line, nullptr, false);
        if (!text.is_string()) {
            answer = {{"ok", false}, {"error", "each line must be one JSON string"}};
        } else {
            const auto start = std::chrono::steady_clock::now();
            const std::string prepared = sorvel::platform::prepare_insert_text(text.get<std::string>());
            const double prepare_ms = ms_since(start);
            const auto typing = std::chrono::steady_clock::now();
            const sorvel::Status typed = sorvel::platform::insert_text(prepared);
            const double type_ms = ms_since(typing);
            if (typed) answer = {{"ok", true}, {"typed", prepared}, {"prepare_ms", prepare_ms}, {"type_ms", type_ms}};
            else answer = {{"ok", false}, {"error", typed.error()}};
        }
        std::cout << answer.dump() << std::endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sorvel_type_text TEXT | --serve\n");
        return 2;
    }
    sorvel::platform::prepare_typing();
    // A new input method makes the compositor send the focused text input an
    // enter, which its client answers by enabling it in its own time (foot:
    // up to some tens of milliseconds). Sorvel's input method lives as long as
    // the program and finds it enabled; this process, new for each text, gives
    // the client that moment before the way of typing is chosen.
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (std::string(argv[1]) == "--serve") return serve();
    const sorvel::Status typed = sorvel::platform::insert_text(argv[1]);
    if (!typed) {
        std::fprintf(stderr, "%s\n", typed.error().c_str());
        return 1;
    }
    return 0;
}
