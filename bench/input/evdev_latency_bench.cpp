// Key to push-to-talk edge through the keyboard-device watcher: a key event
// written into a device node (a FIFO standing in for /dev/input/eventN, as
// this kernel has no uinput) until the watcher answers "Alt down". The time
// is the watcher's own share (wake-up, read, decode, state machine); a real
// keyboard adds the kernel's delivery, which is the same for every reader.
#include <benchmark/benchmark.h>
#include <linux/input.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "input/evdev_watcher.h"
#include "support/fifo_keyboard.h"

namespace {


void BM_EvdevAltToEdge(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("sorvel-evdev-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto node = dir / "event0";
    mkfifo(node.c_str(), 0600);
    int writer = open(node.c_str(), O_RDWR | O_NONBLOCK);
    sorvel::EvdevWatcher watcher(dir.string(), sorvel::test_support::open_fifo_keyboard);
    if (watcher.start() != 1) state.SkipWithError("the FIFO keyboard was not watched");
    const std::string down = sorvel::test_support::recorded_key_event(KEY_LEFTALT, 1);
    const std::string up = sorvel::test_support::recorded_key_event(KEY_LEFTALT, 0);
    for (auto _ : state) {
        for (const std::string* bytes : {&down, &up}) {
            auto start = std::chrono::steady_clock::now();
            if (write(writer, bytes->data(), bytes->size()) != static_cast<ssize_t>(bytes->size())) {
                state.SkipWithError("write failed");
                break;
            }
            std::vector<sorvel::PttEdge> edges;
            while (edges.empty()) edges = watcher.wait(1000);
            if (bytes == &down) state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
    }
    close(writer);
    std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_EvdevAltToEdge)->UseManualTime()->Unit(benchmark::kMicrosecond);
