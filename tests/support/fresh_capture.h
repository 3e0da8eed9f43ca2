#pragma once
// Tests that need capture "ready" without a microphone: the stream's last
// block is stamped an hour ahead, so it stays fresh for the whole test.
#include <chrono>

#include "audio/recorder.h"

namespace sorvel::test_support {

inline void keep_capture_fresh(Recorder& recorder) {
    recorder.last_block_ns() = (std::chrono::steady_clock::now() + std::chrono::hours(1)).time_since_epoch().count();
}

}  // namespace sorvel::test_support
