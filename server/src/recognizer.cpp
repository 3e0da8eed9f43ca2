#include "recognizer.h"

#include <sphinxbase/err.h>
#include <pocketsphinx.h>

#include <filesystem>
#include <utility>

namespace sorvel::server {

namespace {

// The decoder library writes pages of diagnostics to standard error; the
// request log is all this service prints.
void silence_decoder_log() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_logfp(nullptr); });
}

Result<ps_decoder_t*> create_decoder(const std::string& model_dir) {
    std::string hmm = model_dir + "/en-us";
    std::string lm = model_dir + "/en-us.lm.bin";
    std::string dict = model_dir + "/cmudict-en-us.dict";
    std::error_code ec;
    if (!std::filesystem::is_directory(hmm, ec) || !std::filesystem::is_regular_file(lm, ec) ||
        !std::filesystem::is_regular_file(dict, ec))
        return err("speech model not found in " + model_dir);
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                   "-dict", dict.c_str(), nullptr);
    if (!config) return err("speech model configuration failed");
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (!decoder) return err("speech model could not be loaded from " + model_dir);
    return decoder;
}

}  // namespace

RecognizerPool::RecognizerPool(std::string model_dir, std::size_t decoders)
    : m_model_dir(std::move(model_dir)) {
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
        auto decoder = create_decoder(m_model_dir);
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

Result<std::string> RecognizerPool::recognize(const std::vector<std::int16_t>& samples) {
    ps_decoder_t* decoder = nullptr;
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_free.empty() || m_stopping || (!m_loading && m_all.empty()); });
        if (m_free.empty()) {
            if (m_stopping) return err("the service is stopping");
            return err("speech recogniser unavailable: " + m_load_error);
        }
        decoder = m_free.back();
        m_free.pop_back();
    }

    std::string text;
    Status status = ok_status();
    if (ps_start_utt(decoder) < 0) {
        status = err("decoder failed to start");
    } else {
        if (!samples.empty() &&
            ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE) < 0)
            status = err("decoding failed");
        ps_end_utt(decoder);
        if (status) {
            std::int32_t score = 0;
            if (const char* hyp = ps_get_hyp(decoder, &score)) text = hyp;
        }
    }

    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(decoder);
    }
    m_changed.notify_one();
    if (!status) return err(status.error());
    return text;
}

}  // namespace sorvel::server
