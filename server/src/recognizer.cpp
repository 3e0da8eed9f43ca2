#include "recognizer.h"

#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <pocketsphinx.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

namespace sorvel::server {

namespace {

// A quarter second of 10 ms frames: how often a running decoding asks whether to go on.
constexpr std::size_t decode_block_frames = 25;
// A stream's cepstral mean (RecognitionStream): the first second is held back for its own mean,
// later frames are searched in 100 ms steps, and once a second the model follows the mean of the
// recording so far (each move reloads the model's Gaussians: about 7 ms).
constexpr std::size_t stream_first_frames = 100;
// Once the first utterance has three seconds, the mean of those is steady: they are searched again
// from the start by it (a one-second mean had changed a word the one-shot decoding got right; two
// seconds still did, three did not, on the test recordings and in six microphones and rooms).
constexpr std::size_t stream_restart_frames = 300;
constexpr std::size_t stream_step_frames = 10;
constexpr std::size_t stream_shift_frames = 100;
// Rows of cepstra the front end writes per call on a stream.
constexpr std::size_t stream_front_rows = 64;
// A pause this long (10 ms frames without voice after voice) ends an utterance within a stream.
constexpr std::size_t stream_pause_frames = 30;

struct Cepstra {
    std::vector<mfcc_t> values;
    std::vector<mfcc_t*> rows;
    std::size_t frames() const { return rows.size(); }
};

// The cepstra of a whole utterance from the decoder's front end, their mean taken out when the
// model normalises per utterance: what the decoder does with a whole utterance at once, kept
// apart from the search so that the search can go in blocks.
Cepstra utterance_cepstra(ps_decoder_t* decoder, const std::vector<std::int16_t>& samples) {
    fe_t* front = ps_get_fe(decoder);
    feat_t* features = ps_get_feat(decoder);
    Cepstra out;
    std::size_t width = static_cast<std::size_t>(fe_get_output_size(front));
    std::size_t remaining = samples.size();
    std::int32_t frames = 0;
    fe_process_frames(front, nullptr, &remaining, nullptr, &frames, nullptr);  // counts only
    out.values.assign((static_cast<std::size_t>(frames) + 1) * width, 0);
    out.rows.resize(static_cast<std::size_t>(frames) + 1);
    for (std::size_t i = 0; i < out.rows.size(); ++i) out.rows[i] = out.values.data() + i * width;
    fe_start_utt(front);
    const std::int16_t* data = samples.data();
    remaining = samples.size();
    std::int32_t produced = frames;
    if (fe_process_frames(front, &data, &remaining, out.rows.data(), &produced, nullptr) < 0) produced = 0;
    std::int32_t tail = 0;
    fe_end_utt(front, out.rows[static_cast<std::size_t>(produced)], &tail);
    out.rows.resize(static_cast<std::size_t>(produced + tail));
    if (!out.rows.empty() && features->cmn == CMN_BATCH)
        cmn(features->cmn_struct, out.rows.data(), features->varnorm, static_cast<std::int32_t>(out.rows.size()));
    return out;
}

// Moves the Gaussian means of the decoder's acoustic model by `shift` on the cepstral dimensions
// of its features (the first `shift.size()`), as a bias-only linear transform: a frame normalised
// by mean m is then scored as if normalised by m + shift. Zeros give the model back its own means.
// Each call starts from the model files again, so shifts do not add up.
bool shift_model_means(ps_decoder_t* decoder, const std::vector<double>& shift) {
    feat_t* features = ps_get_feat(decoder);
    if (features->lda) return false;
    std::string text = "1\n" + std::to_string(feat_dimension1(features)) + "\n";
    std::size_t offset = 0;
    char number[32];
    for (std::int32_t stream = 0; stream < feat_dimension1(features); ++stream) {
        const auto length = static_cast<std::size_t>(feat_dimension2(features, stream));
        text += std::to_string(length) + "\n";
        for (std::size_t row = 0; row < length; ++row) {
            for (std::size_t col = 0; col < length; ++col) text += row == col ? "1 " : "0 ";
            text += "\n";
        }
        for (std::size_t i = 0; i < length; ++i) {
            const std::size_t dim = features->subvecs ? static_cast<std::size_t>(features->subvecs[stream][i]) : offset + i;
            std::snprintf(number, sizeof number, "%.9g ", dim < shift.size() ? shift[dim] : 0.0);
            text += number;
        }
        text += "\n";
        for (std::size_t i = 0; i < length; ++i) text += "1 ";
        text += "\n";
        offset += length;
    }
    // The decoder reads transforms from a file only: one in memory, never on disk.
    const int fd = memfd_create("sorvel-mean-shift", MFD_CLOEXEC);
    if (fd < 0) return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ps_mllr_t* transform = written ? ps_mllr_read(("/proc/self/fd/" + std::to_string(fd)).c_str()) : nullptr;
    ::close(fd);
    // The decoder takes the transform over and frees the one it held.
    return transform && ps_update_mllr(decoder, transform) != nullptr;
}

// The decoder library writes pages of diagnostics to standard error; the
// request log is all this service prints.
void silence_decoder_log() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

Result<ps_decoder_t*> create_decoder(const std::string& model_dir, const RecognizerSettings& settings) {
    std::string hmm = model_dir + "/en-us";
    std::string lm = model_dir + "/en-us.lm.bin";
    std::string dict = model_dir + "/cmudict-en-us.dict";
    std::error_code ec;
    if (!std::filesystem::is_directory(hmm, ec) || !std::filesystem::is_regular_file(lm, ec) ||
        !std::filesystem::is_regular_file(dict, ec))
        return err("speech model not found in " + model_dir);
    std::vector<std::string> args = {"sorvel-server", "-hmm", hmm, "-lm", lm, "-dict", dict};
    for (const auto& [name, value] : settings.decoder_options) {
        args.push_back(name);
        args.push_back(value);
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<std::int32_t>(argv.size()), argv.data(), TRUE);
    if (!config) return err("speech model configuration failed");
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (!decoder) return err("speech model could not be loaded from " + model_dir);
    return decoder;
}

}  // namespace

RecognizerPool::RecognizerPool(std::string model_dir, std::size_t decoders, RecognizerSettings settings)
    : m_model_dir(std::move(model_dir)), m_settings(std::move(settings)) {
    silence_decoder_log();
    if (decoders == 0) decoders = 1;
    m_loader = std::thread([this, decoders] { load_all(decoders); });
}

RecognizerPool::~RecognizerPool() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_loader.joinable()) m_loader.join();
    for (ps_decoder_t* decoder : m_all) ps_free(decoder);
}

void RecognizerPool::load_all(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) break;
        }
        auto decoder = create_decoder(m_model_dir, m_settings);
        std::lock_guard lock(m_mutex);
        if (!decoder) {
            m_load_error = decoder.error();
            break;
        }
        m_all.push_back(*decoder);
        m_free.push_back(*decoder);
        m_changed.notify_one();
    }
    std::lock_guard lock(m_mutex);
    m_loading = false;
    m_changed.notify_all();
}

RecognizerState RecognizerPool::state() const {
    std::lock_guard lock(m_mutex);
    if (!m_all.empty()) return RecognizerState::ready;
    return m_loading ? RecognizerState::loading : RecognizerState::failed;
}

std::size_t RecognizerPool::loaded() const {
    std::lock_guard lock(m_mutex);
    return m_all.size();
}

Result<Recognition> RecognizerPool::recognize(const AudioSource& audio, const std::function<bool()>& keep_going) {
    ps_decoder_t* decoder = nullptr;
    {
        std::unique_lock lock(m_mutex);
        auto can_go = [&] { return !m_free.empty() || m_stopping || (!m_loading && m_all.empty()); };
        // Counted while waiting, so that a stream does not take the decoder it waits for.
        struct Waiting {
            std::size_t& count;
            explicit Waiting(std::size_t& c) : count(c) { ++count; }
            ~Waiting() { --count; }
        };
        {
            Waiting waiting(m_waiting);
            while (!m_changed.wait_for(lock, std::chrono::milliseconds(200), can_go)) {
                if (!keep_going()) return Recognition{true, {}};
            }
        }
        if (m_free.empty()) {
            if (m_stopping) return err("the service is stopping");
            return err("speech recogniser unavailable: " + m_load_error);
        }
        decoder = m_free.back();
        m_free.pop_back();
    }
    // Hands the decoder back on every path.
    struct Lease {
        RecognizerPool& pool;
        ps_decoder_t* decoder;
        ~Lease() { pool.hand_back(decoder); }
    } lease{*this, decoder};

    auto recorded = audio();
    if (!recorded) return err(recorded.error());
    auto samples = clean_speech(*recorded, m_settings.cleaning);
    if (!samples) return err(samples.error());
    if (ps_start_utt(decoder) < 0) return err("decoder failed to start");
    auto cepstra = utterance_cepstra(decoder, *samples);
    // The model normalises whole utterances; that is done above, so the blocks go in as they are.
    feat_t* features = ps_get_feat(decoder);
    cmn_type_t normalisation = features->cmn;
    if (normalisation == CMN_BATCH) features->cmn = CMN_NONE;
    Recognition result;
    bool failed = false;
    for (std::size_t at = 0; at < cepstra.frames() && !failed; at += decode_block_frames) {
        if (!keep_going()) {
            result.abandoned = true;
            break;
        }
        int count = static_cast<int>(std::min(decode_block_frames, cepstra.frames() - at));
        failed = ps_process_cep(decoder, cepstra.rows.data() + at, count, FALSE, FALSE) < 0;
    }
    ps_end_utt(decoder);
    features->cmn = normalisation;
    if (failed) return err("decoding failed");
    if (!result.abandoned) {
        std::int32_t score = 0;
        if (const char* hyp = ps_get_hyp(decoder, &score)) result.text = hyp;
    }
    return result;
}

void RecognizerPool::hand_back(ps_decoder_t* decoder) {
    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(decoder);
    }
    // Waiting requests and streams wait on the same condition for different things: wake all.
    m_changed.notify_all();
}

struct RecognitionStream::Parts {
    RecognizerPool* pool = nullptr;
    ps_decoder_t* decoder = nullptr;
    std::unique_ptr<SpeechCleaner> cleaner;
    cmn_type_t normalisation = CMN_NONE;  // the model's, given back to the decoder at the end
    bool own_mean = false;                // the model normalises whole utterances: done here instead
    std::size_t width = 0;
    std::vector<mfcc_t> held;             // cepstra not yet searched, row after row
    std::vector<mfcc_t> sum;              // of the frames with energy up to `summed`, added in order
    std::int32_t energetic = 0;           // frames in `sum`
    std::size_t summed = 0;               // frames looked at for the mean (all searched ones)
    std::size_t seen = 0;                 // frames from the front end so far
    std::string said;                     // the text of the utterances ended at pauses
    bool in_utterance = true;
    bool first_utterance = true;          // no pause has ended one yet
    bool restarted = false;               // the first three seconds were searched again
    std::vector<mfcc_t> raw;              // the first utterance's cepstra as they came, until then
    // Frames are searched normalised by `reference` (the first second's mean); the model's means
    // follow the recording's mean instead (shift_model_means), so that the closing passes over an
    // utterance score every frame of it by the mean of the whole recording so far.
    std::vector<mfcc_t> reference;
    std::vector<double> shift;
    bool shifted = false;                 // the model's means are not its own
    std::size_t shifted_at = 0;           // `summed` when the shift was last set

    std::vector<double> mean() const {
        std::vector<double> m(width, 0.0);
        if (energetic > 0)
            for (std::size_t i = 0; i < width; ++i) m[i] = static_cast<double>(sum[i]) / energetic;
        return m;
    }
    // Moves the model after the mean of every frame summed so far.
    void follow_mean() {
        if (reference.empty()) return;
        std::vector<double> m = mean();
        for (std::size_t i = 0; i < width; ++i) m[i] -= static_cast<double>(reference[i]);
        if (m == shift) return;
        if (!shift_model_means(decoder, m)) return;  // the search goes on with the last shift
        shift = std::move(m);
        shifted = true;
        shifted_at = summed;
    }

    std::size_t held_frames() const { return held.size() / width; }
    std::string hypothesis() const {
        std::int32_t score = 0;
        const char* hyp = ps_get_hyp(decoder, &score);
        std::string now = hyp ? hyp : "";
        if (said.empty() || now.empty()) return said.empty() ? now : said;
        return said + " " + now;
    }
};

Result<std::unique_ptr<RecognitionStream>> RecognizerPool::open_stream(std::chrono::milliseconds wait) {
    ps_decoder_t* decoder = nullptr;
    {
        std::unique_lock lock(m_mutex);
        auto can_go = [&] {
            return (!m_free.empty() && m_waiting == 0) || m_stopping || (!m_loading && m_all.empty());
        };
        if (!m_changed.wait_for(lock, wait, can_go))
            return err(m_all.empty() ? "the speech recogniser is still loading" : "every decoder is busy");
        if (m_stopping) return err("the service is stopping");
        if (m_free.empty()) return err("speech recogniser unavailable: " + m_load_error);
        decoder = m_free.back();
        m_free.pop_back();
    }
    auto cleaner = SpeechCleaner::open(m_settings.cleaning, stream_pause_frames);
    // A fresh front end: its noise estimate is this recording's alone, as on a new decoder.
    if (!cleaner || ps_start_stream(decoder) < 0 || ps_start_utt(decoder) < 0) {
        hand_back(decoder);
        return err(cleaner ? "decoder failed to start" : cleaner.error());
    }
    fe_start_utt(ps_get_fe(decoder));
    auto parts = std::make_unique<RecognitionStream::Parts>();
    parts->pool = this;
    parts->decoder = decoder;
    parts->cleaner = std::move(*cleaner);
    feat_t* features = ps_get_feat(decoder);
    parts->normalisation = features->cmn;
    parts->own_mean = features->cmn == CMN_BATCH;
    if (parts->own_mean) features->cmn = CMN_NONE;
    parts->width = static_cast<std::size_t>(fe_get_output_size(ps_get_fe(decoder)));
    parts->sum.assign(parts->width, 0);
    return std::unique_ptr<RecognitionStream>(new RecognitionStream(std::move(parts)));
}

RecognitionStream::RecognitionStream(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}

RecognitionStream::~RecognitionStream() {
    Parts& p = *m_parts;
    if (p.in_utterance) ps_end_utt(p.decoder);
    ps_get_feat(p.decoder)->cmn = p.normalisation;
    if (p.shifted) shift_model_means(p.decoder, std::vector<double>(p.width, 0.0));
    p.pool->hand_back(p.decoder);
}

Status RecognitionStream::take_cepstra(const std::vector<std::int16_t>& samples, bool ending) {
    Parts& p = *m_parts;
    fe_t* front = ps_get_fe(p.decoder);
    std::vector<mfcc_t> values(stream_front_rows * p.width);
    std::vector<mfcc_t*> rows(stream_front_rows);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = values.data() + i * p.width;
    auto keep = [&](std::int32_t frames) {
        p.held.insert(p.held.end(), values.begin(), values.begin() + static_cast<std::ptrdiff_t>(frames * p.width));
        p.seen += static_cast<std::size_t>(frames);
    };
    const std::int16_t* data = samples.data();
    std::size_t remaining = samples.size();
    while (remaining > 0) {
        auto frames = static_cast<std::int32_t>(rows.size());
        if (fe_process_frames(front, &data, &remaining, rows.data(), &frames, nullptr) < 0)
            return err("the decoder's front end failed");
        keep(frames);
        if (frames == 0) break;  // the rest waits in the front end for a whole frame
    }
    if (ending) {
        std::int32_t tail = 0;
        fe_end_utt(front, rows[0], &tail);
        keep(tail);
    }
    return ok_status();
}

Status RecognitionStream::search_due(bool ending, const std::function<bool()>& keep_going, bool& abandoned) {
    Parts& p = *m_parts;
    abandoned = false;
    // The frames to search now, normalised first when the mean is kept here.
    std::size_t due = p.held_frames();
    if (p.own_mean) {
        due = 0;
        while (true) {
            std::size_t searched = p.summed;
            std::size_t until = ending ? p.seen : searched == 0 ? stream_first_frames : searched + stream_step_frames;
            if (until > p.seen || until <= searched) break;
            // The mean of every frame up to `until`, summed as cmn() sums a whole utterance.
            const bool keep_raw = p.first_utterance && !p.restarted;
            for (std::size_t f = searched; f < until; ++f) {
                const mfcc_t* row = p.held.data() + (f - searched + due) * p.width;
                if (keep_raw) p.raw.insert(p.raw.end(), row, row + p.width);
                if (row[0] < 0) continue;  // frames without energy count for nothing
                for (std::size_t i = 0; i < p.width; ++i) p.sum[i] += row[i];
                ++p.energetic;
            }
            const bool restart = keep_raw && until >= stream_restart_frames;
            if (p.reference.empty() || restart) {
                p.reference.assign(p.width, 0);
                for (std::size_t i = 0; i < p.width && p.energetic > 0; ++i)
                    p.reference[i] = p.sum[i] / static_cast<mfcc_t>(p.energetic);
            }
            if (restart) {
                // The utterance so far is searched again from its start, every frame normalised by
                // the mean of all of them and the model's own means.
                ps_end_utt(p.decoder);
                if (ps_start_utt(p.decoder) < 0) {
                    p.in_utterance = false;
                    return err("decoder failed to start");
                }
                // Where the model cannot be given back its means, the shift it has stays known (and
                // given back at the end).
                if (!p.shifted || shift_model_means(p.decoder, std::vector<double>(p.width, 0.0))) {
                    p.shift.assign(p.width, 0.0);
                    p.shifted = false;
                }
                p.shifted_at = until;
                const std::size_t pending = p.held.size() - (due + until - searched) * p.width;
                std::vector<mfcc_t> again = std::move(p.raw);
                again.insert(again.end(), p.held.end() - static_cast<std::ptrdiff_t>(pending), p.held.end());
                p.held = std::move(again);
                p.raw = {};
                p.restarted = true;
                for (std::size_t f = 0; f < until; ++f) {
                    mfcc_t* row = p.held.data() + f * p.width;
                    for (std::size_t i = 0; i < p.width; ++i) row[i] -= p.reference[i];
                }
                due = until;
                p.summed = until;
                continue;
            }
            for (std::size_t f = searched; f < until; ++f) {
                mfcc_t* row = p.held.data() + (f - searched + due) * p.width;
                for (std::size_t i = 0; i < p.width; ++i) row[i] -= p.reference[i];
            }
            due += until - searched;
            p.summed = until;
        }
        if (ending || p.summed >= p.shifted_at + stream_shift_frames) p.follow_mean();
    }
    std::vector<mfcc_t*> rows(due);
    for (std::size_t f = 0; f < due; ++f) rows[f] = p.held.data() + f * p.width;
    bool failed = false;
    for (std::size_t at = 0; at < due && !failed; at += decode_block_frames) {
        if (!keep_going()) {
            abandoned = true;
            return ok_status();
        }
        int count = static_cast<int>(std::min(decode_block_frames, due - at));
        failed = ps_process_cep(p.decoder, rows.data() + at, count, FALSE, FALSE) < 0;
    }
    p.held.erase(p.held.begin(), p.held.begin() + static_cast<std::ptrdiff_t>(due * p.width));
    if (failed) return err("decoding failed");
    return ok_status();
}

Result<Recognition> RecognitionStream::feed(const std::vector<std::int16_t>& samples,
                                            const std::function<bool()>& keep_going) {
    Parts& p = *m_parts;
    if (!p.in_utterance) return err("the recording has ended");
    std::vector<std::size_t> pauses;
    auto cleaned = p.cleaner->push(samples, &pauses);
    if (!cleaned) return err(cleaned.error());
    bool abandoned = false;
    std::size_t from = 0;
    // Each pause ends the utterance so far, so that the closing passes at the release go over the
    // words since the last pause, not over the whole recording. Where the pauses fall depends on
    // the audio alone, not on how it was cut into blocks.
    for (std::size_t pause : pauses) {
        std::vector<std::int16_t> part(cleaned->begin() + static_cast<std::ptrdiff_t>(from),
                                       cleaned->begin() + static_cast<std::ptrdiff_t>(pause));
        from = pause;
        if (auto status = take_cepstra(part, true); !status) return err(status.error());
        if (auto status = search_due(true, keep_going, abandoned); !status) return err(status.error());
        if (abandoned) return Recognition{true, {}};
        ps_end_utt(p.decoder);
        p.said = p.hypothesis();
        p.first_utterance = false;
        p.raw = {};
        if (ps_start_utt(p.decoder) < 0) {
            p.in_utterance = false;
            return err("decoder failed to start");
        }
    }
    std::vector<std::int16_t> rest(cleaned->begin() + static_cast<std::ptrdiff_t>(from), cleaned->end());
    if (auto status = take_cepstra(rest, false); !status) return err(status.error());
    if (auto status = search_due(false, keep_going, abandoned); !status) return err(status.error());
    if (abandoned) return Recognition{true, {}};
    return Recognition{false, p.hypothesis()};
}

Result<Recognition> RecognitionStream::finish(const std::vector<std::int16_t>& last,
                                              const std::function<bool()>& keep_going) {
    Parts& p = *m_parts;
    if (!p.in_utterance) return err("the recording has ended");
    auto cleaned = p.cleaner->push(last);
    if (!cleaned) return err(cleaned.error());
    auto rest = p.cleaner->finish();
    if (!rest) return err(rest.error());
    cleaned->insert(cleaned->end(), rest->begin(), rest->end());
    if (auto status = take_cepstra(*cleaned, true); !status) return err(status.error());
    bool abandoned = false;
    if (auto status = search_due(true, keep_going, abandoned); !status) return err(status.error());
    if (abandoned) return Recognition{true, {}};
    ps_end_utt(p.decoder);
    p.in_utterance = false;
    return Recognition{false, p.hypothesis()};
}

}  // namespace sorvel::server
