/*
 * Builds the inputs of speech tests, starts the service they run against and scores the
 * transcripts. Recordings go from the transcription list through wav_samples into clip_samples,
 * which pads them and mixes in seeded noise; make_wav turns samples back into WAV bytes.
 * word_error_rate and word_count split text with the same helper as the reference transcriptions,
 * so case and spacing are treated alike throughout. Setup that fails throws std::runtime_error,
 * while traffic on an open RawConnection reports failure through return values.
 */
#include "fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace sorvel::server::testing {

namespace {

constexpr const char* librivox_dir = "/usr/share/pocketsphinx/test/data/librivox";

// Low byte first, as WAV fields require, whatever the byte order of the host: 0x1234 is appended
// as 34 12.
void put_u16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put_u32(std::string& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

// Splits at whitespace only, so punctuation stays part of its word. The lambda takes unsigned char
// because std::tolower is undefined for negative values, which a plain char may hold.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    std::istringstream in{std::string(text)};
    for (std::string w; in >> w;) {
        std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
        words.push_back(w);
    }
    return words;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and is copied to path only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "sorvel-server-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor; a folder that can't be removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string make_wav(const std::vector<std::int16_t>& interleaved, std::uint32_t rate, std::uint16_t channels) {
    std::uint32_t data_bytes = static_cast<std::uint32_t>(interleaved.size() * 2);
    std::string out = "RIFF";
    // The RIFF size counts everything after this field: 4 bytes of "WAVE", 24 of the fmt chunk and
    // 8 of the data chunk header make 36, plus the samples.
    put_u32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, channels);
    put_u32(out, rate);
    // Bytes per second: 16000 Hz mono gives 32000. The next field is the size of one frame, a
    // 16-bit sample for each channel.
    put_u32(out, rate * channels * 2);
    put_u16(out, static_cast<std::uint16_t>(channels * 2));
    put_u16(out, 16);
    out += "data";
    put_u32(out, data_bytes);
    for (std::int16_t s : interleaved) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
}

std::vector<std::int16_t> wav_samples(const std::string& wav_bytes) {
    auto at = wav_bytes.find("data");
    if (at == std::string::npos) throw std::runtime_error("no data chunk");
    std::vector<std::int16_t> samples;
    // Skips the 4-byte tag and the 4-byte chunk size. The size itself is not read: samples run to
    // the end of the string, so the data chunk must come last. An odd final byte is dropped.
    for (std::size_t i = at + 8; i + 1 < wav_bytes.size(); i += 2)
        samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(wav_bytes[i]) |
                                                    static_cast<unsigned char>(wav_bytes[i + 1]) << 8));
    return samples;
}

std::vector<SpeechClip> librivox_clips() {
    std::istringstream lines(read_file(std::string(librivox_dir) + "/transcription"));
    std::vector<SpeechClip> clips;
    for (std::string line; std::getline(lines, line);) {
        // "<s> words </s> (id)"
        auto open = line.rfind('(');
        auto close = line.rfind(')');
        // Lines without a parenthesised id, such as blank ones, yield no clip. Searching from the
        // right finds the id even if the text before it has parentheses.
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        SpeechClip clip;
        clip.id = line.substr(open + 1, close - open - 1);
        clip.wav_path = std::string(librivox_dir) + "/" + clip.id + ".wav";
        std::string words;
        for (const auto& w : words_of(line.substr(0, open))) {
            if (w == "<s>" || w == "</s>") continue;
            words += (words.empty() ? "" : " ") + w;
        }
        clip.reference = words;
        clips.push_back(clip);
    }
    return clips;
}

// Returns the first clip in file order whose id ends with the suffix, so a suffix shared by
// several ids picks the earliest. The list is read from disk again on each call.
SpeechClip librivox_clip(std::string_view id_suffix) {
    for (auto& clip : librivox_clips())
        if (clip.id.size() >= id_suffix.size() && clip.id.compare(clip.id.size() - id_suffix.size(), id_suffix.size(), id_suffix) == 0)
            return clip;
    throw std::runtime_error("no test recording " + std::string(id_suffix));
}

std::vector<std::int16_t> with_white_noise(const std::vector<std::int16_t>& samples, double level_db,
                                           NoiseReference reference, std::uint32_t seed) {
    double reference_rms = 32768.0;
    if (reference == NoiseReference::clip_rms) {
        double power = 0;
        for (std::int16_t s : samples) power += static_cast<double>(s) * s;
        // An empty clip has no RMS; the check avoids dividing zero by zero.
        reference_rms = samples.empty() ? 0.0 : std::sqrt(power / static_cast<double>(samples.size()));
    }
    // Decibels of amplitude, hence the divisor 20: a reference RMS of 1000 at -20 dB gives noise
    // of RMS 100.
    double noise_rms = reference_rms * std::pow(10.0, level_db / 20.0);
    // Box-Muller on the raw 32-bit draws: std::mt19937's sequence is fixed by the standard, the
    // library's normal distribution is not.
    std::mt19937 generator(seed);
    // Adding 1 and dividing by 2^32 + 1 keeps both ends out of the range; a draw of 0 would
    // otherwise make the logarithm below infinite.
    auto uniform = [&] { return (static_cast<double>(generator()) + 1.0) / 4294967297.0; };  // (0, 1)
    std::vector<std::int16_t> out(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double gaussian = std::sqrt(-2.0 * std::log(uniform())) * std::cos(2.0 * M_PI * uniform());
        double v = std::round(samples[i] + noise_rms * gaussian);
        // Clamping must precede the cast, since converting an out-of-range double to int16_t is
        // undefined. Loud peaks saturate instead.
        out[i] = static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
    }
    return out;
}

std::vector<std::int16_t> clip_samples(const SpeechClip& clip, std::size_t index, const std::optional<WhiteNoise>& noise,
                                       std::uint32_t draw, std::size_t pad) {
    auto speech = wav_samples(read_file(clip.wav_path));
    std::vector<std::int16_t> samples(pad, 0);
    samples.insert(samples.end(), speech.begin(), speech.end());
    samples.resize(samples.size() + pad, 0);
    if (!noise) return samples;
    // The level is relative to the speech; the noise covers the padding too.
    double level_db = noise->level_db;
    // with_white_noise measures the RMS over the padded buffer, where silence lowers it. Raising
    // the level by the length ratio cancels that: 16000 speech samples with 8000 of padding on
    // each side make 32000, so about 3 dB is added. A full-scale reference doesn't depend on the
    // samples and needs no correction.
    if (noise->reference == NoiseReference::clip_rms && pad > 0)
        level_db += 10.0 * std::log10(static_cast<double>(samples.size()) / static_cast<double>(speech.size()));
    // Index 2 with draw 1 gives seed 8921. The unsigned arithmetic wraps for large draws instead
    // of overflowing.
    return with_white_noise(samples, level_db, noise->reference, static_cast<std::uint32_t>(1000 + index) + 7919u * draw);
}

std::size_t word_count(std::string_view text) { return words_of(text).size(); }

double word_error_rate(std::string_view reference, std::string_view hypothesis) {
    auto ref = words_of(reference);
    auto hyp = words_of(hypothesis);
    // With no reference words the division below is impossible, so any hypothesis word counts as a
    // complete miss.
    if (ref.empty()) return hyp.empty() ? 0.0 : 1.0;
    // Two rows of the edit distance table are enough: prev[j] is the cost of turning the reference
    // words handled so far into the first j hypothesis words.
    std::vector<std::size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
    for (std::size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= ref.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= hyp.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
        // After the swap prev holds the row just finished, which is why the result is read from
        // prev and not cur.
        std::swap(prev, cur);
    }
    // Insertions count too, so the rate can exceed 1: reference "a" against "b c d" costs 3 edits
    // and gives 3.0. Reference "a b c" against "a c" gives 1/3.
    return static_cast<double>(prev[hyp.size()]) / static_cast<double>(ref.size());
}

std::unique_ptr<Service> start_service(const std::string& data_dir, std::size_t decoders, AttemptLimits limits,
                                       LogSink log, std::string model_dir) {
    ServiceConfig config;
    config.data_dir = data_dir;
    config.model_dir = std::move(model_dir);
    config.decoders = decoders;
    config.attempt_limits = limits;
    config.log = std::move(log);
    return start_service(std::move(config));
}

std::unique_ptr<Service> start_service(ServiceConfig config) {
    // Ports and application key are overwritten whatever the caller set; the model folder and log
    // sink are replaced only when empty.
    config.asr_port = config.polish_port = config.api_port = 0;
    if (config.model_dir.empty()) config.model_dir = SORVEL_SERVER_MODEL_DIR;
    config.app_key = "test-app-key-0123";
    if (!config.log) config.log = [](const std::string&) {};
    auto service = Service::start(std::move(config));
    if (!service) throw std::runtime_error("service did not start: " + service.error());
    return std::move(*service);
}

RawConnection::RawConnection(int port, const std::string& host, const std::string& source) {
    // A colon occurs only in IPv6 literals, so it selects the family. Both addresses must be
    // numeric and of that family, since inet_pton resolves no names.
    bool v6 = host.find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_storage local{}, remote{};
    socklen_t length = 0;
    auto fill = [&](sockaddr_storage& out, const std::string& address, int p) {
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&out);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<std::uint16_t>(p));
            if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad address " + address);
            length = sizeof(sockaddr_in6);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&out);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<std::uint16_t>(p));
            if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad address " + address);
            length = sizeof(sockaddr_in);
        }
    };
    if (!source.empty()) {
        // Port 0 leaves the choice of local port to the system; only the source address is fixed.
        fill(local, source, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) throw std::runtime_error("cannot bind " + source);
    }
    fill(remote, host, port);
    // The socket is still blocking here, so the connection is settled when this returns. It
    // becomes non-blocking afterwards, and send and read_until_closed then wait in poll.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), length) != 0)
        throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

RawConnection::~RawConnection() {
    if (fd >= 0) ::close(fd);
}

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
    while (!bytes.empty()) {
        pollfd p{fd, POLLOUT, 0};
        // The timeout starts afresh on every round, so it limits a stall and not the whole
        // transfer.
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error; the default SIGPIPE would end
        // the test process. A partial send is normal, and the loop continues with the rest.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool RawConnection::read_until_closed(std::chrono::milliseconds timeout) {
    // A fixed deadline, unlike in send: a peer that keeps trickling bytes can't extend the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // Zero is an orderly close; other errors, such as a reset, also count as closed. Bytes
        // received earlier stay in received.
        if (n <= 0) return true;
        received.append(buf, static_cast<std::size_t>(n));
    }
}

int RawConnection::status() const {
    // "HTTP/1.1 200" is exactly 12 characters with the code at offset 9, so a shorter response has
    // no complete status yet.
    if (received.rfind("HTTP/1.", 0) != 0 || received.size() < 12) return 0;
    return std::atoi(received.substr(9, 3).c_str());
}

}  // namespace sorvel::server::testing
