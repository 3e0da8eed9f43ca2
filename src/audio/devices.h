#pragma once
// The sound server's input devices: listing them (PulseAudio's sources, as
// PipeWire's PulseAudio service also offers them) and the name under which
// PortAudio opens one of them through ALSA's PulseAudio plugin.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace sorvel {

class Catalogue;
class Recorder;
class Settings;

/// One input device of the sound server.
struct InputDevice {
    std::string id;    ///< the server's name for it ("alsa_input.usb-…"), what store.json keeps
    std::string name;  ///< the description people read ("USB Microphone")
    bool is_default = false;
    bool operator==(const InputDevice&) const = default;
};

/// The sound server's inputs, the monitors of its outputs left out, the
/// server's default marked. Error: "no sound server: …" when none answers
/// within `limit`.
Result<std::vector<InputDevice>> list_input_devices(std::chrono::milliseconds limit = std::chrono::seconds(2));

/// Whether `id` can name a device inside an ALSA device string: 1 to 200
/// letters, digits and . _ - : @ + (a sound server's source names).
bool is_device_id(std::string_view id);

/// The ALSA device string that opens source `id` through the PulseAudio
/// plugin; `id` must pass is_device_id.
std::string alsa_device_for(std::string_view id);

/// Registers audio_devices and set_audio_device; the choice is kept in
/// store.json and handed to `recorder`, whose monitor opens it at once.
void register_audio_commands(Catalogue& catalogue, Settings& settings, Recorder& recorder);

}  // namespace sorvel
