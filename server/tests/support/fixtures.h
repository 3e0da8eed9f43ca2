#pragma once
// Shared pieces of the server tests and benchmarks: temporary folders, WAV
// building, the PocketSphinx test recordings and the word error rate.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service.h"

namespace sorvel::server::testing {

/// A fresh folder under the system temporary folder, removed with its contents on destruction.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

std::string read_file(const std::string& path);

/// A canonical 44-byte-header PCM 16-bit WAV of interleaved samples.
std::string make_wav(const std::vector<std::int16_t>& interleaved, std::uint32_t rate, std::uint16_t channels);
/// The samples of a canonical mono WAV file (its data chunk), e.g. a test recording.
std::vector<std::int16_t> wav_samples(const std::string& wav_bytes);

struct SpeechClip {
    std::string id;
    std::string wav_path;
    std::string reference;  // lower-case words
};

/// The five recordings of the PocketSphinx test data with their reference transcriptions.
std::vector<SpeechClip> librivox_clips();
/// One clip by the end of its id, e.g. "0930".
SpeechClip librivox_clip(std::string_view id_suffix);

/// What a noise level in dB is relative to: the RMS of the whole clip (so -30 dB is a 30 dB
/// signal-to-noise ratio), or full scale (RMS 32768, as for a full-scale square wave).
enum class NoiseReference { clip_rms, full_scale };

/// `samples` with Gaussian white noise added whose RMS is `level_db` (negative) relative to
/// `reference`, drawn from a generator seeded with `seed`: the same call gives the same noise.
std::vector<std::int16_t> with_white_noise(const std::vector<std::int16_t>& samples, double level_db,
                                           NoiseReference reference, std::uint32_t seed);

struct WhiteNoise {
    double level_db;  // negative
    NoiseReference reference;
};

/// The samples of test recording number `index` of librivox_clips() with `pad` samples of silence
/// on each side, then white noise mixed in when `noise` is given (relative to the clip without the
/// padding): draw number `draw` for that clip, seeded by both, so every run mixes the same noise.
std::vector<std::int16_t> clip_samples(const SpeechClip& clip, std::size_t index, const std::optional<WhiteNoise>& noise,
                                       std::uint32_t draw = 0, std::size_t pad = 0);

/// The number of words in a reference transcription.
std::size_t word_count(std::string_view text);

/// Word-level edit distance divided by the number of reference words (case-insensitive).
double word_error_rate(std::string_view reference, std::string_view hypothesis);

/// A service on free loopback ports with its database in `data_dir`.
/// `model_dir` empty means the installed US English model.
std::unique_ptr<Service> start_service(const std::string& data_dir, std::size_t decoders,
                                       AttemptLimits limits = {}, LogSink log = nullptr,
                                       std::string model_dir = {});
/// A service from `config` with free ports, the test application key and, when the
/// model folder is empty, the installed model; a missing log sink drops the lines.
std::unique_ptr<Service> start_service(ServiceConfig config);

/// The lines a service logs, kept for a test: `sink()` is its `config.log`.
class LogLines {
public:
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        };
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

/// A plain TCP connection to `host`:`port`, for requests no HTTP client sends;
/// `source` binds the local end to that address first.
struct RawConnection {
    int fd = -1;
    std::string received;

    explicit RawConnection(int port, const std::string& host = "127.0.0.1", const std::string& source = {});
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    /// Sends all of `bytes`; false when the peer is gone or nothing moved for `timeout`.
    bool send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    /// Reads into `received` until the peer closes or `timeout` passes; true when it closed.
    bool read_until_closed(std::chrono::milliseconds timeout);
    /// The status code of the response in `received`, or 0.
    int status() const;
};

}  // namespace sorvel::server::testing
