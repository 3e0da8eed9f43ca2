/*
 * Checks the WAV writer down to the byte, and the copy of the latest recording kept beside the
 * log. The tests write into a TempDir and read the files back raw, so header fields and samples
 * are compared without a WAV parser. The LastWav tests also use HomeAs to point HOME into that
 * folder or unset it; TempDir is declared first there, so HOME is restored before the folder is
 * removed.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <vector>

#include "audio/wav.h"
#include "support/file_text.h"

using namespace sorvel;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    // The process id keeps parallel test runs apart, and rand() the folders made within one run;
    // unseeded, rand() repeats the same numbers in each process.
    fs::path dir = fs::temp_directory_path() / ("sorvel-wav-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
    TempDir() { fs::create_directories(dir); }
    ~TempDir() { fs::remove_all(dir); }
};

std::vector<unsigned char> read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Reads little-endian. The top byte is widened to unsigned first, because shifting it as an int
// could reach the sign bit. The caller must make sure that at + 3 is inside the vector.
std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

/// HOME set to `value`, or unset when null, for the scope.
struct HomeAs {
    std::string saved;
    bool had = false;
    explicit HomeAs(const char* value) {
        // The value is copied, since setenv may invalidate the pointer from getenv; had tells an
        // unset HOME from an empty one.
        if (const char* h = std::getenv("HOME")) had = true, saved = h;
        if (value) setenv("HOME", value, 1);
        else unsetenv("HOME");
    }
    ~HomeAs() {
        if (had) setenv("HOME", saved.c_str(), 1);
        else unsetenv("HOME");
    }
};

}  // namespace

TEST(WavWriter, EmptyRecordingIsTheBareHeader) {
    TempDir tmp;
    fs::path path = tmp.dir / "empty.wav";
    ASSERT_TRUE(write_wav_mono_f32(path, {}, 48000).ok());
    // The RIFF size is 36, the 44 header bytes less the first 8. 0x80 0xbb is 48000 in
    // little-endian order, and 0x00 0x77 0x01 is 96000, the bytes per second at two bytes a
    // sample.
    const std::vector<unsigned char> expected = {
        'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
        16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0xbb, 0, 0, 0x00, 0x77, 0x01, 0,
        2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0,
    };
    EXPECT_EQ(read_bytes(path), expected);
}

TEST(WavWriter, HalfSecondAt48kHz) {
    TempDir tmp;
    fs::path path = tmp.dir / "half.wav";
    std::vector<float> samples(24000, 0.25f);
    ASSERT_TRUE(write_wav_mono_f32(path, samples, 48000).ok());
    auto bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 48044u);
    EXPECT_EQ(u32_at(bytes, 4), 48036u);
    EXPECT_EQ(u32_at(bytes, 24), 48000u);
    EXPECT_EQ(u32_at(bytes, 28), 96000u);
    EXPECT_EQ(u32_at(bytes, 40), 48000u);
    // 0.25 × 32767 = 8191.75 → 8192 = 0x2000
    EXPECT_EQ(bytes[44], 0x00);
    EXPECT_EQ(bytes[45], 0x20);
    EXPECT_EQ(bytes[48043], 0x20);
}

// Values are clamped to ±1 and scaled by 32767 on both sides, so -1.5 gives -32767, not -32768.
// 0.5 scales to 16383.5 and is rounded to 16384 rather than cut; NaN becomes 0. Each value is
// checked through the file and through f32_to_pcm16 directly.
TEST(WavWriter, ConvertsSamplesToSixteenBit) {
    const float nan_f = std::numeric_limits<float>::quiet_NaN();
    const float inf_f = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<float, std::int16_t>> cases = {
        {1.5f, 32767}, {-1.5f, -32767}, {1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16384},
        {-0.5f, -16384}, {0.0f, 0}, {0.00001f, 0}, {inf_f, 32767}, {-inf_f, -32767}, {nan_f, 0},
    };
    std::vector<float> samples;
    for (auto [x, _] : cases) samples.push_back(x);
    TempDir tmp;
    fs::path path = tmp.dir / "values.wav";
    ASSERT_TRUE(write_wav_mono_f32(path, samples, 16000).ok());
    auto bytes = read_bytes(path);
    ASSERT_EQ(bytes.size(), 44 + 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto v = static_cast<std::int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8);
        EXPECT_EQ(v, cases[i].second) << cases[i].first;
        EXPECT_EQ(f32_to_pcm16(cases[i].first), cases[i].second) << cases[i].first;
    }
}

TEST(WavWriter, TruncatesAnExistingFile) {
    TempDir tmp;
    fs::path path = tmp.dir / "again.wav";
    ASSERT_TRUE(write_wav_mono_f32(path, std::vector<float>(1000, 0.1f), 16000).ok());
    ASSERT_TRUE(write_wav_mono_f32(path, std::vector<float>(10, 0.1f), 16000).ok());
    // 64 is 44 + 10 × 2; bytes left over from the first file, 2044 long, would show in the size.
    EXPECT_EQ(fs::file_size(path), 64u);
}

TEST(WavWriter, ReportsFailures) {
    TempDir tmp;
    auto missing = write_wav_mono_f32(tmp.dir / "no/such/dir.wav", {}, 48000);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "create wav failed: No such file or directory");

    // /dev/full opens normally and fails on writing, which reaches the write error path; its text
    // has no "create wav failed" prefix.
    auto full = write_wav_mono_f32("/dev/full", std::vector<float>(10, 0.0f), 48000);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "No space left on device");
}

TEST(WavWriter, TooLargeLeavesTheEmptyFile) {
    // One sample more than a 32-bit RIFF size allows. The range is real but
    // never touched: reserved address space without backing memory.
    const std::size_t n = 2147483630ull;
    void* mem = mmap(nullptr, n * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    TempDir tmp;
    fs::path path = tmp.dir / "huge.wav";
    auto result = write_wav_mono_f32(path, std::span<const float>(static_cast<const float*>(mem), n), 48000);
    // Unmapped before the assertions, since a failing ASSERT returns from the test at once.
    munmap(mem, n * sizeof(float));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "wav too large");
    ASSERT_TRUE(fs::exists(path));
    // The file is created before the size is refused, and stays at zero bytes.
    EXPECT_EQ(fs::file_size(path), 0u);
}

// The second recording is shorter than the first, so an overwrite that doesn't truncate would
// leave stale bytes and fail the comparison.
TEST(LastWav, CopiesBesideTheLogAndReplacesTheOldCopy) {
    TempDir tmp;
    HomeAs home(tmp.dir.c_str());
    fs::path first = tmp.dir / "first.wav";
    fs::path second = tmp.dir / "second.wav";
    ASSERT_TRUE(write_wav_mono_f32(first, std::vector<float>(500, 0.3f), 16000).ok());
    ASSERT_TRUE(write_wav_mono_f32(second, std::vector<float>(20, -0.3f), 16000).ok());
    fs::path copy = tmp.dir / ".local/state/sorvel/last.wav";

    save_last_wav(first);
    EXPECT_EQ(read_bytes(copy), read_bytes(first));
    save_last_wav(second);
    EXPECT_EQ(read_bytes(copy), read_bytes(second));
    EXPECT_EQ(static_cast<unsigned>(fs::status(copy).permissions()) & 0777u, 0600u) << "the user's voice";

    std::string log = test_support::file_text(tmp.dir / ".local/state/sorvel/sorvel.log");
    std::string line = "] saved last wav: " + copy.string() + "\n";
    auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // Both saves log the same text, so searching on from at + 1 finds the line of the second one.
    EXPECT_NE(log.find(line, at + 1), std::string::npos) << "one line per copy";
}

TEST(LastWav, FailedCopyIsLogged) {
    TempDir tmp;
    HomeAs home(tmp.dir.c_str());
    save_last_wav(tmp.dir / "missing.wav");
    std::string log = test_support::file_text(tmp.dir / ".local/state/sorvel/sorvel.log");
    EXPECT_NE(log.find("] failed to save last wav: No such file or directory\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(tmp.dir / ".local/state/sorvel/last.wav"));
}

// The recording is written while HOME is still set. Empty standard error shows that the skip isn't
// logged either, since log_event echoes there even without HOME.
TEST(LastWav, SkippedWithoutHome) {
    TempDir tmp;
    fs::path wav = tmp.dir / "rec.wav";
    ASSERT_TRUE(write_wav_mono_f32(wav, std::vector<float>(100, 0.2f), 16000).ok());
    HomeAs home(nullptr);
    ::testing::internal::CaptureStderr();
    save_last_wav(wav);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(tmp.dir / ".local"));
    EXPECT_EQ(read_bytes(wav).size(), 244u) << "the recording itself stays";
}
