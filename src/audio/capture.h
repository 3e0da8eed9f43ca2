#pragma once
// The recording buffer with its pre-roll, shared by the audio callback and the
// recording commands behind the capture lock.
#include <cstdint>
#include <vector>

namespace sorvel {

struct CaptureState {
    std::vector<float> pre_roll;  ///< mono, oldest first, at most the pre-roll capacity
    std::vector<float> samples;   ///< the current recording, mono, at most 60 s
    std::uint32_t sample_rate = 0;
    bool recording = false;
};

}  // namespace sorvel
