#include "audio/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"

namespace sorvel {

namespace {

/// Largest sample count whose RIFF size, 2n + 36, fits in 32 bits.
constexpr std::uint64_t k_max_wav_samples = 2147483629ull;

std::string os_text(int code) { return std::system_category().message(code); }

void put_u16(std::vector<unsigned char>& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xff));
    out.push_back(static_cast<unsigned char>(v >> 8));
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>((v >> shift) & 0xff));
}

void put_tag(std::vector<unsigned char>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

/// Writes all of `bytes`, retrying after signals; answers 0 or the errno.
int write_all(int fd, const unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

std::int16_t f32_to_pcm16(float x) {
    if (std::isnan(x)) return 0;
    float clamped = x < -1.0f ? -1.0f : (x > 1.0f ? 1.0f : x);
    return static_cast<std::int16_t>(std::round(clamped * 32767.0f));
}

Status write_wav_mono_f32(const std::filesystem::path& path, std::span<const float> samples,
                          std::uint32_t sample_rate) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return err("create wav failed: " + os_text(errno));

    if (samples.size() > k_max_wav_samples) {
        ::close(fd);
        return err("wav too large");
    }
    auto data_size = static_cast<std::uint32_t>(2 * samples.size());

    // The whole file is assembled in memory and written at once; the bytes
    // are those of writing each field on its own.
    std::vector<unsigned char> bytes;
    bytes.reserve(44 + static_cast<std::size_t>(data_size));
    put_tag(bytes, "RIFF");
    put_u32(bytes, data_size + 36);
    put_tag(bytes, "WAVE");
    put_tag(bytes, "fmt ");
    put_u32(bytes, 16);
    put_u16(bytes, 1);
    put_u16(bytes, 1);
    put_u32(bytes, sample_rate);
    put_u32(bytes, sample_rate * 2);
    put_u16(bytes, 2);
    put_u16(bytes, 16);
    put_tag(bytes, "data");
    put_u32(bytes, data_size);
    for (float x : samples) put_u16(bytes, static_cast<std::uint16_t>(f32_to_pcm16(x)));

    int write_error = write_all(fd, bytes.data(), bytes.size());
    // close() may report a delayed write error (for example on network file
    // systems); a file that did not reach the disk is not reported as written.
    int close_error = ::close(fd) == 0 || errno == EINTR ? 0 : errno;
    if (write_error) return err(os_text(write_error));
    if (close_error) return err(os_text(close_error));
    return ok_status();
}

void save_last_wav(const std::filesystem::path& wav_path) {
    const std::optional<std::filesystem::path> dir = ensure_state_dir();
    if (!dir) return;
    const std::filesystem::path copy = *dir / "last.wav";
    // The user's voice: readable by the user alone, whatever the umask.
    std::error_code ec;
    std::filesystem::copy_file(wav_path, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec)
        std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ec);
    if (ec) log_event("failed to save last wav: " + ec.message());
    else log_event("saved last wav: " + copy.string());
}

}  // namespace sorvel
