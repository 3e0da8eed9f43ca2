#include "audio/capture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

namespace sorvel {

namespace {

struct BlockStats {
    std::uint64_t count = 0;  ///< finite values
    float peak = 0.0f;        ///< largest absolute finite value
    float sum_squares = 0.0f;
};

BlockStats measure(std::span<const float> block) {
    BlockStats out;
    for (float v : block) {
        if (!std::isfinite(v)) continue;
        ++out.count;
        out.peak = std::max(out.peak, std::fabs(v));
        out.sum_squares += v * v;
    }
    return out;
}

void update_stats(AudioStats& s, const BlockStats& b) {
    float r = std::min(1.0f, std::sqrt(b.sum_squares / static_cast<float>(b.count)));
    float alpha = 1.35f * s.noise_floor > r ? 0.05f : 0.001f;
    s.noise_floor = std::min(0.05f, std::max(0.0004f, alpha * std::max(r, 0.0005f) + (1.0f - alpha) * s.noise_floor));
    s.rms = 0.42f * r + 0.58f * s.rms;
    s.peak = 0.34f * b.peak + 0.66f * s.peak;
    s.snr_db = std::min(42.0f, std::max(0.0f, 20.0f * std::log10((s.rms + 0.00001f) / (s.noise_floor + 0.00001f))));
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    s.samples_seen = max - s.samples_seen < b.count ? max : s.samples_seen + b.count;
}

/// Averages each frame of `channels` values (a short last frame over what it
/// has), drops frames whose mean is not finite and clamps the rest to [-1, 1].
void mix_to_mono(std::span<const float> block, std::size_t channels, std::vector<float>& mono) {
    mono.clear();
    for (std::size_t start = 0; start < block.size(); start += channels) {
        std::size_t len = std::min(channels, block.size() - start);
        float sum = 0.0f;
        for (std::size_t i = 0; i < len; ++i) sum += block[start + i];
        float mean = sum / static_cast<float>(len);
        if (!std::isfinite(mean)) continue;
        mono.push_back(std::clamp(mean, -1.0f, 1.0f));
    }
}

// --- The hand-over from the resting stream to the live one ---------------

/// The live stream's first samples can differ from the resting stream's
/// (a resampler settling in the sound server): they are never compared, and
/// the recording keeps the resting stream's samples there.
constexpr std::size_t k_settling = 256;
/// Live samples compared with the recording at each candidate offset (23 ms at 44.1 kHz).
constexpr std::size_t k_window = 1024;
/// An error this small against the window's energy is the same audio sample
/// for sample: taken at once. (Low frequencies keep the error small at
/// neighbouring offsets too: one sample off on a slow ramp is still 1e-7.)
constexpr float k_exact_error = 1e-9f;
/// A match this close is the same audio at another resampling phase: taken
/// once this many later offsets did not match better.
constexpr float k_close_match = 0.9f;
constexpr std::size_t k_confirm_offsets = 2048;
/// A window quieter than this RMS (about one step of 16-bit audio) has no
/// content to compare: the ADC times place it.
constexpr float k_silence_rms = 3e-5f;
/// Offsets searched past the recording's length at the live stream's start:
/// as far as a resting stream that delivers its audio up to two seconds late
/// puts it (seen: more than one second, with the sound server in a user
/// namespace of its own).
constexpr double k_search_seconds = 2.0;
/// ADC times that put the live stream's start this much before the
/// recording's length at the open are taken as that length (clock jitter);
/// further off, or more than k_time_range_seconds after it, they are not
/// believed (they are only asked where no sound tells, so a wrong guess there
/// moves silence only).
constexpr double k_time_tolerance_seconds = 0.1;
constexpr double k_time_range_seconds = 1.0;
/// Steps in which the compared window moves over live samples without sound.
constexpr std::size_t k_window_step = k_window / 4;

using Placement = LiveHandover::Placement;

std::size_t recording_limit(const CaptureState& c) { return std::size_t{k_max_recording_seconds} * c.sample_rate; }

/// Appends `from` to the recording up to its 60 s cap.
void append_capped(CaptureState& c, std::span<const float> from) {
    const std::size_t limit = recording_limit(c);
    if (c.samples.size() >= limit) return;
    const std::size_t take = std::min(from.size(), limit - c.samples.size());
    c.samples.insert(c.samples.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(take));
}

/// Where pending[0] belongs by the two streams' ADC times, as a recording
/// offset (not clamped), when both are known.
std::optional<double> offset_by_time(const CaptureState& c) {
    const LiveHandover& h = c.handover;
    if (h.pending_time <= 0.0 || h.rest_end_time <= 0.0) return std::nullopt;
    const double behind = std::round((h.rest_end_time - h.pending_time) * c.sample_rate);
    return static_cast<double>(c.samples.size()) - behind;
}

/// The ADC times' offset where it lies where the live stream can start: from
/// the recording's length at the open (a little before it counts as it) to
/// k_time_range_seconds after it.
std::optional<std::size_t> plausible_offset_by_time(const CaptureState& c) {
    const LiveHandover& h = c.handover;
    const auto at = offset_by_time(c);
    if (!at) return std::nullopt;
    const double earliest = static_cast<double>(h.earliest);
    if (*at < earliest - k_time_tolerance_seconds * c.sample_rate) return std::nullopt;
    if (*at > earliest + k_time_range_seconds * c.sample_rate) return std::nullopt;
    return *at <= earliest ? h.earliest : static_cast<std::size_t>(*at);
}

/// Puts the pending live samples into the recording with pending[0] at
/// recording index `offset`: the resting samples stay up to the end of the
/// settling samples (or as far as they reach), the live ones follow, up to
/// the release once the key is up.
void place_pending(CaptureState& c, std::size_t offset, LiveHandover::Placement how) {
    LiveHandover& h = c.handover;
    h.placement = how;
    h.placed_at = offset;
    if (const auto said = offset_by_time(c)) h.time_said = *said - static_cast<double>(h.earliest);
    const std::size_t length = h.released ? std::min(h.release_length, h.pending.size()) : h.pending.size();
    const std::size_t keep = std::min(c.samples.size(), offset + std::min(k_settling, length));
    c.samples.resize(keep);
    const std::size_t from = keep > offset ? keep - offset : 0;
    append_capped(c, std::span<const float>(h.pending).subspan(from, length - from));
    h.pending.clear();
    h.phase = LiveHandover::Phase::live;
}

/// Where the pending samples go without a content match: where the ADC times
/// say, when they are known and plausible, or else at the estimate from the
/// resting stream's delay.
std::pair<std::size_t, Placement> offset_without_match(const CaptureState& c) {
    if (auto at = plausible_offset_by_time(c)) return {*at, Placement::time};
    return {c.handover.estimate, Placement::estimated};
}

void place_without_match(CaptureState& c) {
    const auto [offset, how] = offset_without_match(c);
    place_pending(c, offset, how);
}

float window_energy(const float* window) {
    float energy = 0.0f;
    for (std::size_t j = 0; j < k_window; ++j) energy += window[j] * window[j];
    return energy;
}

bool has_sound(const float* window) {
    return window_energy(window) >= static_cast<float>(k_window) * k_silence_rms * k_silence_rms;
}

/// Live samples without sound so far: nothing to compare. Once the key is up
/// only silence is at stake, and the ADC times (or the estimate) place it as
/// soon as the resting stream has reached that place.
void place_silence(CaptureState& c) {
    if (!c.handover.released) return;
    const auto [offset, how] = offset_without_match(c);
    if (offset <= c.samples.size()) place_pending(c, offset, how);
}

/// Compares the pending live window with the recording at every offset the
/// recording now covers and not yet compared; places the pending samples when
/// a match is certain, or when the search range is used up.
void search_handover(CaptureState& c) {
    LiveHandover& h = c.handover;
    if (h.phase != LiveHandover::Phase::pending) return;
    while (!h.window_found && h.window_at + k_window <= h.pending.size()) {
        if (has_sound(h.pending.data() + h.window_at)) h.window_found = true;
        else h.window_at += k_window_step;
    }
    if (!h.window_found) return place_silence(c);
    const std::size_t at = h.window_at;
    const float* window = h.pending.data() + at;
    const float energy = window_energy(window);
    for (; h.next_offset + at + k_window <= c.samples.size(); ++h.next_offset) {
        const float* rec = c.samples.data() + h.next_offset + at;
        // Only offsets that beat the best so far (and the close-match bar)
        // matter: stop adding once the error is past that.
        const float bound = energy * (1.0f - std::max(h.best_match, k_close_match));
        float error = 0.0f;
        std::size_t j = 0;
        for (; j < k_window && error <= bound; ++j) {
            const float d = window[j] - rec[j];
            error += d * d;
        }
        if (j < k_window || error > bound) continue;
        h.best_match = 1.0f - error / energy;
        h.best_offset = h.next_offset;
        if (error <= k_exact_error * energy) return place_pending(c, h.best_offset, Placement::content);
    }
    if (h.best_match >= k_close_match && h.next_offset >= h.best_offset + k_confirm_offsets)
        return place_pending(c, h.best_offset, Placement::content);
    if (h.next_offset >= h.earliest + static_cast<std::size_t>(k_search_seconds * c.sample_rate))
        place_without_match(c);
}

/// A resting block: always the pre-roll; the recording until the hand-over.
/// Answers whether it gives the levels (not while the live stream does).
bool take_rest_block(CaptureState& c, std::span<const float> mono, double adc_time) {
    ++c.rest_blocks;
    c.rest_arrived = std::chrono::steady_clock::now();
    LiveHandover& h = c.handover;
    const bool live_runs = c.recording && h.phase != LiveHandover::Phase::off;
    if (mono.empty()) return !live_runs;
    c.pre_roll.insert(c.pre_roll.end(), mono.begin(), mono.end());
    const std::size_t keep = pre_roll_capacity(c.sample_rate);
    if (c.pre_roll.size() > keep)
        c.pre_roll.erase(c.pre_roll.begin(), c.pre_roll.end() - static_cast<std::ptrdiff_t>(keep));
    if (h.phase == LiveHandover::Phase::live && c.recording) return false;
    h.rest_end_time = adc_time > 0.0 ? adc_time + static_cast<double>(mono.size()) / c.sample_rate : 0.0;
    if (!c.recording) return true;
    append_capped(c, mono);
    search_handover(c);
    return !live_runs;
}

/// A live block: ignored unless a hand-over runs; pending until placed, then
/// the recording up to the release. Answers whether it gives the levels.
bool take_live_block(CaptureState& c, std::span<const float> mono, double adc_time) {
    LiveHandover& h = c.handover;
    if (!c.recording || h.phase == LiveHandover::Phase::off) return false;
    if (h.phase == LiveHandover::Phase::live) {
        if (!h.released) append_capped(c, mono);
        return true;
    }
    if (h.pending.empty()) h.pending_time = adc_time;
    // No room left: the resting stream stopped delivering, or the live samples
    // held no sound for that long, so there is nothing to compare them with.
    if (h.pending.size() + mono.size() > h.pending.capacity()) {
        place_without_match(c);
        if (!h.released) append_capped(c, mono);
        return true;
    }
    h.pending.insert(h.pending.end(), mono.begin(), mono.end());
    search_handover(c);
    return true;
}

}  // namespace

std::size_t pre_roll_capacity(std::uint32_t sample_rate) {
    float samples = std::round(static_cast<float>(sample_rate) * k_pre_roll_seconds);
    return static_cast<std::size_t>(samples);
}

void CaptureSignal::notify() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notified = true;
    }
    m_changed.notify_all();
}

void CaptureSignal::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, limit, [this] { return m_notified; });
    m_notified = false;
}

void begin_recording(CaptureState& c) {
    c.samples.clear();
    // Room for the whole 60 s up front: the audio callbacks then append
    // without ever reallocating.
    c.samples.reserve(std::size_t{k_max_recording_seconds} * c.sample_rate);
    c.samples.insert(c.samples.end(), c.pre_roll.begin(), c.pre_roll.end());
    c.recording = true;
    ++c.recording_serial;
    c.handover.phase = LiveHandover::Phase::off;
    c.handover.released = false;
    c.handover.pending.clear();
}

void begin_live_handover(CaptureState& c) {
    LiveHandover& h = c.handover;
    h.phase = LiveHandover::Phase::pending;
    h.placement = LiveHandover::Placement::none;
    h.earliest = h.next_offset = h.best_offset = h.placed_at = c.samples.size();
    // The audio since the resting stream's last block is not in the recording
    // yet; the live stream starts about there.
    h.estimate = h.earliest;
    if (c.rest_blocks > 0 && c.sample_rate > 0) {
        const std::chrono::duration<double> since = std::chrono::steady_clock::now() - c.rest_arrived;
        const double frames = std::clamp(since.count(), 0.0, k_time_range_seconds) * c.sample_rate;
        h.estimate += static_cast<std::size_t>(std::lround(frames));
    }
    h.window_at = k_settling;
    h.window_found = false;
    h.time_said.reset();
    h.best_match = 0.0f;
    h.pending.clear();
    h.pending.reserve(std::size_t{k_max_pending_seconds} * c.sample_rate);
    h.pending_time = 0.0;
    h.released = false;
    h.release_length = 0;
}

void end_live_handover(CaptureState& c) {
    c.handover.phase = LiveHandover::Phase::off;
    c.handover.pending.clear();
}

const char* placement_name(LiveHandover::Placement placement) {
    switch (placement) {
    case LiveHandover::Placement::none: return "none";
    case LiveHandover::Placement::content: return "content";
    case LiveHandover::Placement::time: return "time";
    case LiveHandover::Placement::estimated: return "estimated";
    }
    return "none";
}

std::string handover_description(const LiveHandover& h, std::uint32_t sample_rate) {
    std::string out = placement_name(h.placement);
    if (h.placement == LiveHandover::Placement::none || sample_rate == 0) return out;
    auto seconds = [&](double samples) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f s", samples / sample_rate);
        return std::string(text);
    };
    out += ", live audio " + seconds(static_cast<double>(h.placed_at) - static_cast<double>(h.earliest)) + " on";
    out += h.time_said ? " (ADC times: " + seconds(*h.time_said) + ")" : " (no ADC times)";
    return out;
}

void settle_live_handover(CaptureState& c) {
    LiveHandover& h = c.handover;
    if (h.phase != LiveHandover::Phase::pending || h.pending.empty()) return;
    search_handover(c);
    if (h.phase != LiveHandover::Phase::pending) return;
    if (h.best_match >= k_close_match) return place_pending(c, h.best_offset, LiveHandover::Placement::content);
    place_without_match(c);
}

void release_live_handover(CaptureState& c) {
    c.handover.released = true;
    c.handover.release_length = c.handover.pending.size();
}

bool live_handover_waits(const CaptureState& c) {
    return c.recording && c.handover.released && c.handover.phase == LiveHandover::Phase::pending;
}

const char* release_wait_name(ReleaseWait wait) {
    switch (wait) {
    case ReleaseWait::not_needed: return "not_needed";
    case ReleaseWait::placed: return "placed";
    case ReleaseWait::timed_out: return "timed_out";
    case ReleaseWait::rest_silent: return "rest_silent";
    case ReleaseWait::abandoned: return "abandoned";
    }
    return "not_needed";
}

ReleaseWait await_release(Mutex<CaptureState>& capture, std::uint64_t serial, std::chrono::milliseconds limit) {
    // The resting stream delivers every 100 ms: a few milliseconds between
    // looks cost little of the wait and keep the capture lock mostly free.
    constexpr auto poll = std::chrono::milliseconds(4);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (bool first = true;; first = false) {
        {
            auto guard = capture.lock();
            if (!guard) return ReleaseWait::abandoned;
            const CaptureState& c = **guard;
            if (c.recording_serial != serial) return ReleaseWait::abandoned;
            if (!live_handover_waits(c)) {
                if (first) return ReleaseWait::not_needed;
                return c.recording && c.handover.phase == LiveHandover::Phase::live ? ReleaseWait::placed
                                                                                    : ReleaseWait::abandoned;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - c.rest_arrived >= k_rest_silence) return ReleaseWait::rest_silent;
            if (now >= until) return ReleaseWait::timed_out;
        }
        std::this_thread::sleep_for(poll);
    }
}

Result<ReleasedRecording> take_released_recording(Mutex<CaptureState>& capture) {
    std::uint64_t serial = 0;
    {
        auto guard = capture.lock();
        if (!guard) return err("audio lock poisoned");
        release_live_handover(**guard);
        serial = (*guard)->recording_serial;
    }
    ReleasedRecording out;
    const auto started = std::chrono::steady_clock::now();
    out.wait = await_release(capture, serial);
    out.waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto guard = capture.lock();
    if (!guard) return err("audio lock poisoned");
    CaptureState& c = **guard;
    // Another recording started meanwhile: it is not this one's to end.
    if (c.recording_serial == serial) {
        settle_live_handover(c);
        c.recording = false;
        out.samples.swap(c.samples);
    }
    out.sample_rate = c.sample_rate;
    out.placement = c.handover.placement;
    out.handover = handover_description(c.handover, c.sample_rate);
    return out;
}

void handle_input_f32(std::span<const float> block, std::uint16_t channels, std::uint32_t sample_rate,
                      Mutex<AudioStats>& stats, Mutex<CaptureState>& capture, std::vector<float>& mono,
                      BlockOrigin origin) {
    if (sample_rate != 0) mix_to_mono(block, channels == 0 ? 1 : channels, mono);
    // Whether this block gives the levels: decided under the capture lock,
    // applied after it so that the lock covers only the appends.
    bool feeds_stats = true;
    if (sample_rate != 0) {
        if (auto guard = capture.lock()) {
            CaptureState& cap = **guard;
            cap.sample_rate = sample_rate;
            feeds_stats = origin.stream == InputStream::rest ? take_rest_block(cap, mono, origin.adc_time)
                                                             : take_live_block(cap, mono, origin.adc_time);
        }
    }
    if (!feeds_stats) return;
    BlockStats measured = measure(block);
    if (measured.count > 0) {
        if (auto guard = stats.lock()) update_stats(**guard, measured);
    }
}

void convert_i16_block(std::span<const std::int16_t> in, std::vector<float>& out) {
    out.resize(in.size());
    std::transform(in.begin(), in.end(), out.begin(), i16_to_f32);
}

void convert_u16_block(std::span<const std::uint16_t> in, std::vector<float>& out) {
    out.resize(in.size());
    std::transform(in.begin(), in.end(), out.begin(), u16_to_f32);
}

}  // namespace sorvel
