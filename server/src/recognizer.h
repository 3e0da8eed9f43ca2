#pragma once
// PocketSphinx decoders for US English, kept in a pool so that requests decode
// in parallel, one decoder per request at a time.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

class RecognizerPool;

/// One recording decoded while it is made, on a decoder held from RecognizerPool::open_stream
/// until this goes. The audio takes the one-shot way: cleaned, turned into cepstra by the
/// decoder's front end, normalised, searched. The front end starts afresh for each stream, as on
/// a new decoder. The one difference is the cepstral mean: the one-shot decoding takes it over the
/// whole recording, which a stream does not have until its end. Here the first second is held
/// back, and every frame is normalised by that second's mean; the acoustic model's means are
/// moved instead, each second, by how far the mean of all the recording so far has come from it
/// (the same scores as normalising by that mean). Before an utterance's closing passes, which go
/// over all of its frames again, the model is moved to the mean of everything until then: at the
/// end of a recording without pauses, that is the one-shot mean, and those passes score every
/// frame as the one-shot decoding does. A recording of a second or less decodes exactly as in one
/// shot. The first pass, which chooses the words the closing passes weigh, would still have seen the
/// first seconds by the first second's mean: once the first utterance has three seconds, they are
/// searched again from the start by their own mean, with the model's own means, and the search goes
/// on from there. The decoder goes back with the model's own means.
/// A pause in speech (0.3 s without voice) ends the utterance there and the next one starts; the
/// text is theirs joined. The decoder's closing passes then run during the pause, and at the end
/// only over the words since the last one.
class RecognitionStream {
public:
    ~RecognitionStream();
    RecognitionStream(const RecognitionStream&) = delete;
    RecognitionStream& operator=(const RecognitionStream&) = delete;

    /// Decodes the next 16 kHz mono samples and answers the best hypothesis so far. `keep_going`
    /// is asked between blocks; once it answers false the answer is abandoned and so is the stream.
    Result<Recognition> feed(const std::vector<std::int16_t>& samples, const std::function<bool()>& keep_going);
    /// Decodes `last` and what is still held, and ends the utterance: the final hypothesis.
    /// Nothing may be fed after it.
    Result<Recognition> finish(const std::vector<std::int16_t>& last, const std::function<bool()>& keep_going);

private:
    friend class RecognizerPool;
    struct Parts;
    explicit RecognitionStream(std::unique_ptr<Parts> parts);
    /// Cepstra of `samples` (and, `ending`, of the front end's last part-frame) into the held ones.
    Status take_cepstra(const std::vector<std::int16_t>& samples, bool ending);
    /// Normalises and searches the held cepstra that are due (all of them when `ending`).
    Status search_due(bool ending, const std::function<bool()>& keep_going, bool& abandoned);

    std::unique_ptr<Parts> m_parts;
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
    /// A decoder for a recording decoded while it is made, held until the stream goes. Requests
    /// already waiting in recognize() come first; fails when none is free within `wait`.
    Result<std::unique_ptr<RecognitionStream>> open_stream(std::chrono::milliseconds wait);
    RecognizerState state() const;
    /// Decoders loaded so far.
    std::size_t loaded() const;

private:
    friend class RecognitionStream;
    void load_all(std::size_t count);
    /// Puts a decoder back and wakes whoever waits for one.
    void hand_back(ps_decoder_s* decoder);

    std::string m_model_dir;
    RecognizerSettings m_settings;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<ps_decoder_s*> m_all;
    std::vector<ps_decoder_s*> m_free;
    std::size_t m_waiting = 0;  // recognize() calls waiting for a decoder
    bool m_loading = true;
    bool m_stopping = false;
    std::string m_load_error;
    std::thread m_loader;
};

}  // namespace sorvel::server
