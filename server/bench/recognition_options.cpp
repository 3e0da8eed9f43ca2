// Word error rate of the built-in recogniser on the five PocketSphinx test
// recordings, clean and with white noise, for cleaning and decoder options
// given on the command line: how the service's defaults were chosen.
//
//   sorvel_server_recognition_options [--high-pass 0|1] [--suppression -1..3] [--settle 0|1]
//       [--trim 0|1] [--trim-margin MS] [--min-voiced FRAMES] [--draws N] [--pad MS]
//       [-pocketsphinx_option VALUE]...
//
// Each noisy condition is measured on N different draws of the noise (3 unless told). --pad puts
// MS milliseconds of silence before and after each clip before the noise is mixed in, as around a
// push-to-talk recording.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "audio.h"
#include "fixtures.h"
#include "recognizer.h"

using namespace sorvel::server;
using namespace sorvel::server::testing;

namespace {

struct Condition {
    const char* name;
    std::optional<WhiteNoise> noise;
};

struct Options {
    RecognizerSettings settings;
    std::uint32_t draws = 3;
    std::size_t pad_ms = 0;
};

bool parse_arguments(int argc, char** argv, Options& options) {
    RecognizerSettings& settings = options.settings;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (name == "--high-pass") settings.cleaning.high_pass = value != 0;
        else if (name == "--suppression") settings.cleaning.suppression = value;
        else if (name == "--settle") settings.cleaning.settle_first = value != 0;
        else if (name == "--trim") settings.cleaning.trim = value != 0;
        else if (name == "--trim-margin") settings.cleaning.trim_margin_ms = value;
        else if (name == "--min-voiced") settings.cleaning.min_voiced_frames = value;
        else if (name == "--draws") options.draws = static_cast<std::uint32_t>(std::max(1, value));
        else if (name == "--pad") options.pad_ms = static_cast<std::size_t>(std::max(0, value));
        else if (name.size() > 1 && name[0] == '-' && name[1] != '-') settings.decoder_options.emplace_back(name, argv[i + 1]);
        else return false;
    }
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_arguments(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--high-pass 0|1] [--suppression -1..3] [--settle 0|1] [--trim 0|1] "
                             "[--trim-margin MS] [--min-voiced FRAMES] [--draws N] [--pad MS] [-pocketsphinx_option VALUE]...\n", argv[0]);
        return 2;
    }
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    RecognizerPool pool(SORVEL_SERVER_MODEL_DIR, workers, options.settings);
    while (pool.loaded() < workers && pool.state() != RecognizerState::failed)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (pool.state() == RecognizerState::failed) {
        std::fprintf(stderr, "the decoders could not be loaded with these options\n");
        return 1;
    }
    const Condition conditions[] = {{"clean", std::nullopt},
                                    {"-30 dB re clip RMS", WhiteNoise{-30, NoiseReference::clip_rms}},
                                    {"-20 dB re clip RMS", WhiteNoise{-20, NoiseReference::clip_rms}},
                                    {"-30 dB re full scale", WhiteNoise{-30, NoiseReference::full_scale}},
                                    {"-20 dB re full scale", WhiteNoise{-20, NoiseReference::full_scale}}};
    auto clips = librivox_clips();
    for (const auto& condition : conditions) {
        std::vector<std::future<std::pair<double, double>>> pending;  // word errors, decoding seconds
        double audio_seconds = 0, words = 0;
        for (std::uint32_t draw = 0; draw < (condition.noise ? options.draws : 1); ++draw) {
            for (std::size_t i = 0; i < clips.size(); ++i) {
                auto recorded = clip_samples(clips[i], i, condition.noise, draw, options.pad_ms * recognizer_rate / 1000);
                // The service's own conversion of a 16 kHz mono WAV.
                auto samples = *resample_to_16k(mix_to_mono(WavAudio{recognizer_rate, 1, recorded}), recognizer_rate);
                audio_seconds += static_cast<double>(samples.size()) / recognizer_rate;
                words += static_cast<double>(word_count(clips[i].reference));
                pending.push_back(std::async(std::launch::async, [&pool, &clip = clips[i], samples] {
                    std::chrono::steady_clock::time_point start;  // once a decoder is free
                    auto result = pool.recognize([&] {
                        start = std::chrono::steady_clock::now();
                        return sorvel::Result<std::vector<std::int16_t>>(samples);
                    }, [] { return true; });
                    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                    std::string text = result ? result->text : "<failed: " + result.error() + ">";
                    if (std::getenv("SORVEL_SHOW_WORDS")) std::fprintf(stderr, "  %s\n", text.c_str());
                    return std::pair{word_error_rate(clip.reference, text) * static_cast<double>(word_count(clip.reference)),
                                     seconds};
                }));
            }
        }
        double errors = 0, busy = 0;
        for (auto& p : pending) {
            auto [e, s] = p.get();
            errors += e;
            busy += s;
        }
        std::printf("%-22s wer %5.1f %%  decoding %.2f s per s of audio\n", condition.name, 100 * errors / words,
                    busy / audio_seconds);
        std::fflush(stdout);
    }
}
