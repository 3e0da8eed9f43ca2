/*
 * Asks the PulseAudio server for its input sources on a private main loop and offers the result
 * through two commands. list_input_devices connects, sends two requests and turns the loop until
 * callbacks have filled one Listing; the whole exchange runs on the calling thread under one
 * deadline. The command that changes the input checks the id against a fresh listing, stores it in
 * the settings and only then passes it to the recorder.
 */
#include "audio/devices.h"

#include <pulse/pulseaudio.h>

#include <memory>

#include "audio/recorder.h"
#include "core/commands.h"
#include "core/log.h"
#include "core/settings.h"

namespace sorvel {

namespace {

struct MainloopDeleter {
    void operator()(pa_mainloop* loop) const { pa_mainloop_free(loop); }
};
// Disconnecting comes before dropping the reference. In list_input_devices the context is declared
// after the main loop, so it is destroyed first, while the loop whose API it uses still exists.
struct ContextDeleter {
    void operator()(pa_context* context) const {
        pa_context_disconnect(context);
        pa_context_unref(context);
    }
};

/// What the callbacks fill while the main loop runs.
struct Listing {
    std::string default_source;
    std::vector<InputDevice> devices;
    // Reaching zero ends the wait in list_input_devices, so each request must lower it exactly
    // once, whether it succeeds, fails or could not be sent.
    int pending = 0;  ///< answers still to come
    bool failed = false;
};

void on_server_info(pa_context*, const pa_server_info* info, void* data) {
    auto* listing = static_cast<Listing*>(data);
    // The string is copied because the server info is valid only during the callback. Without a
    // name the default stays empty and no named source is marked as default.
    if (info && info->default_source_name) listing->default_source = info->default_source_name;
    --listing->pending;
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* data) {
    auto* listing = static_cast<Listing*>(data);
    // PulseAudio calls this once per source with eol 0, then once more with a positive value at
    // the end of the list or a negative one on error. Only that last call counts as the answer.
    if (eol < 0) listing->failed = true;
    if (eol != 0) {
        --listing->pending;
        return;
    }
    // A monitor repeats what an output plays: not a microphone.
    if (!info || info->monitor_of_sink != PA_INVALID_INDEX || !info->name) return;
    listing->devices.push_back({info->name, info->description ? info->description : info->name, false});
}

}  // namespace

Result<std::vector<InputDevice>> list_input_devices(std::chrono::milliseconds limit) {
    std::unique_ptr<pa_mainloop, MainloopDeleter> loop(pa_mainloop_new());
    if (!loop) return err("no sound server: cannot start a main loop");
    std::unique_ptr<pa_context, ContextDeleter> context(pa_context_new(pa_mainloop_get_api(loop.get()), "Sorvel"));
    if (!context) return err("no sound server: cannot make a context");
    // The flag keeps the client library from launching a sound server when none is running.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return err(std::string("no sound server: ") + pa_strerror(pa_context_errno(context.get())));

    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Runs one loop iteration, blocking at most for the time left. False means either that the
    // deadline passed or that the loop failed; callers treat both as no answer. Connecting and
    // listing share the deadline: if connecting takes 1.5 s of a 2 s limit, the listing has 0.5 s.
    auto turn = [&]() -> bool {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        // The timeout is an int in microseconds, so the default limit of 2 s gives at most
        // 2,000,000; a limit beyond about 35 minutes would not fit.
        if (pa_mainloop_prepare(loop.get(), static_cast<int>(left.count())) < 0) return false;
        if (pa_mainloop_poll(loop.get()) < 0) return false;
        return pa_mainloop_dispatch(loop.get()) >= 0;
    };

    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context.get());
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state)) return err(std::string("no sound server: ") + pa_strerror(pa_context_errno(context.get())));
        if (!turn()) return err("no sound server: it did not answer");
    }

    Listing listing;
    // Both requests are counted up front; their callbacks run only when turn dispatches the loop.
    listing.pending = 2;
    pa_operation* info = pa_context_get_server_info(context.get(), on_server_info, &listing);
    pa_operation* sources = pa_context_get_source_info_list(context.get(), on_source, &listing);
    if (info) pa_operation_unref(info); else --listing.pending;
    // A request that could not be created never calls back, so its count is taken off here.
    // Missing sources fail the listing, while missing server info only costs the default mark.
    if (sources) pa_operation_unref(sources); else listing.failed = true, --listing.pending;
    while (listing.pending > 0)
        if (!turn()) return err("no sound server: it did not list its inputs");
    if (listing.failed) return err(std::string("no sound server: ") + pa_strerror(pa_context_errno(context.get())));
    // Marking waits until both answers are in, so it does not matter which of them arrives first.
    for (InputDevice& device : listing.devices) device.is_default = device.id == listing.default_source;
    return listing.devices;
}

bool is_device_id(std::string_view id) {
    if (id.empty() || id.size() > 200) return false;
    for (char c : id) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // Quotes, commas, spaces and non-ASCII bytes are refused, so an accepted id cannot end the
        // quoted argument that alsa_device_for builds.
        if (!plain && c != '.' && c != '_' && c != '-' && c != ':' && c != '@' && c != '+') return false;
    }
    return true;
}

std::string alsa_device_for(std::string_view id) { return "pulse:DEVICE=\"" + std::string(id) + "\""; }

void register_audio_commands(Catalogue& catalogue, Settings& settings, Recorder& recorder) {
    using nlohmann::ordered_json;
    catalogue.add("audio_devices", {}, CommandKind::Pool,
                  [&settings](CommandContext&, const nlohmann::json&) -> Result<ordered_json> {
                      auto devices = list_input_devices();
                      if (!devices) return Error{devices.error()};
                      // With no stored choice this is empty and no entry is selected, even though
                      // one may be the default.
                      const std::string chosen = settings.snapshot().audio_device.value_or("");
                      ordered_json out = ordered_json::array();
                      for (const InputDevice& d : *devices)
                          out.push_back({{"id", d.id}, {"name", d.name}, {"default", d.is_default},
                                         {"selected", !chosen.empty() && d.id == chosen}});
                      return out;
                  });
    // An empty id goes back to the sound server's default.
    catalogue.add("set_audio_device", {{"id", ArgType::Text}}, CommandKind::Serial,
                  [&settings, &recorder](CommandContext&, const nlohmann::json& args) -> Result<ordered_json> {
                      const std::string id = args.at("id").get<std::string>();
                      if (!id.empty()) {
                          // The form is checked first, so a malformed id is refused without
                          // contacting the server.
                          if (!is_device_id(id)) return err("not an input device: " + id);
                          auto devices = list_input_devices();
                          if (!devices) return Error{devices.error()};
                          bool known = false;
                          for (const InputDevice& d : *devices) known = known || d.id == id;
                          if (!known) return err("no such input device: " + id);
                      }
                      auto saved = settings.change([&](Store& store) {
                          if (id.empty())
                              store.audio_device.reset();
                          else
                              store.audio_device = id;
                          return ordered_json();
                      });
                      // A failed save returns before the recorder is told, so the input in use
                      // does not run ahead of the stored choice.
                      if (!saved) return Error{saved.error()};
                      log_event(id.empty() ? std::string("microphone: the sound server's default")
                                           : "microphone: " + id);
                      recorder.choose_input(id);
                      return ordered_json(nullptr);
                  });
}

}  // namespace sorvel
