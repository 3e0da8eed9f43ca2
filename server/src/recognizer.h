#pragma once
// PocketSphinx decoders for US English, kept in a pool so that requests decode
// in parallel, one decoder per request at a time.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "speech_cleaning.h"
#include "util/result.h"

struct ps_decoder_s;

namespace sorvel::server {

enum class RecognizerState { loading, ready, failed };

/// 16 kHz mono 16-bit samples for the recogniser.
using AudioSource = std::function<Result<std::vector<std::int16_t>>()>;

/// How audio is cleaned and decoded: the defaults are what the service uses.
struct RecognizerSettings {
    /// Off in the service: measured on the test recordings it won no word, clean or in noise,
    /// and a recording its voice detector finds voiceless would decode to nothing. The
    /// recognition-options tool switches each part on for measurements.
    CleaningSettings cleaning{.high_pass = false, .suppression = -1, .settle_first = true, .trim = false};
    /// PocketSphinx options (name, value) set on top of the model's own, e.g. {"-remove_noise", "no"}.
    std::vector<std::pair<std::string, std::string>> decoder_options;
};

struct Recognition {
    bool abandoned = false;  // stopped early; `text` is empty
    std::string text;
};

class RecognizerPool {
public:
    /// Starts loading `decoders` decoders from `model_dir` on a background thread.
    RecognizerPool(std::string model_dir, std::size_t decoders, RecognizerSettings settings = {});
    /// Waits for the loader; no recognition may still be running.
    ~RecognizerPool();
    RecognizerPool(const RecognizerPool&) = delete;
    RecognizerPool& operator=(const RecognizerPool&) = delete;

    /// Waits for a free decoder (or for the first to load), only then builds the samples with
    /// `audio`, cleans them, and decodes them block by block. `keep_going` is asked while waiting and between
    /// blocks; once it answers false the request ends as abandoned. Fails when no decoder can
    /// be had or `audio` fails.
    Result<Recognition> recognize(const AudioSource& audio, const std::function<bool()>& keep_going);
    RecognizerState state() const;
    /// Decoders loaded so far.
    std::size_t loaded() const;

private:
    void load_all(std::size_t count);

    std::string m_model_dir;
    RecognizerSettings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ps_decoder_s*> m_all;
    std::vector<ps_decoder_s*> m_free;
    bool m_loading = true;
    bool m_stopping = false;
    std::string m_load_error;
    std::thread m_loader;
};

}  // namespace sorvel::server
