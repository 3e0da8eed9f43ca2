#include "recognizer.h"

#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <pocketsphinx.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

namespace sorvel::server {

namespace {

// A quarter second of 10 ms frames: how often a running decoding asks whether to go on.
constexpr std::size_t decode_block_frames = 25;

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
        while (!m_changed.wait_for(lock, std::chrono::milliseconds(200), can_go)) {
            if (!keep_going()) return Recognition{true, {}};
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
        ~Lease() {
            {
                std::lock_guard lock(pool.m_mutex);
                pool.m_free.push_back(decoder);
            }
            pool.m_changed.notify_one();
        }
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

}  // namespace sorvel::server
