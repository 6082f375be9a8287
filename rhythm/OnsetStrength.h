// SPDX-License-Identifier: MIT
// OnsetStrength: a novelty signal at 100 values per second from the captured audio (88200 Hz,
// interleaved signed 16-bit stereo): mono mix, low-pass and decimation by 3 to 29400 Hz, a
// 1024-point Hann-windowed FFT every 294 decimated samples (882 input frames), log-compressed mel
// band magnitudes, their half-wave rectified flux, less a slowly adapting mean; also the same from
// the bands below 4 kHz alone (the body of the kit: kick and snare, not the hats), and from the
// bands below 330 Hz (kick and bass).
// Real-time contract: push() allocates nothing, takes no lock and does no I/O; the constructor
// allocates and plans the FFT. The values are the same whatever chunk sizes the audio comes in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct fftwf_plan_s;

namespace rhythm {

/// The onset strength's low-pass filter at `outputs` consecutive decimated samples: out[j] is the
/// sum over t = 0 .. taps - 1 of taps[t] * input[step * j + t], each product and sum one float
/// operation, summed from 0 in the order of t, exactly as one output at a time would be; input
/// holds step * (outputs - 1) + taps values. The outputs are computed side by side, which
/// changes no value. Any thread; allocates nothing.
void lowpassOutputs(const float* input,
                    const float* taps,
                    std::size_t tap_count,
                    std::size_t step,
                    std::size_t outputs,
                    float* out);
/// The same with blocks `lanes` floats wide (4; 8 with AVX, 16 with AVX-512 on x86-64), where
/// lowpassOutputs takes the widest this processor runs: false, with nothing written, where it
/// cannot run that width. For checking each build against the plain sums.
bool lowpassOutputsWithLanes(std::size_t lanes,
                             const float* input,
                             const float* taps,
                             std::size_t tap_count,
                             std::size_t step,
                             std::size_t outputs,
                             float* out);

/// One value of the onset-strength signal.
struct OnsetValue
{
    std::uint64_t index; ///< k: 0, 1, 2, ... in order, one per 882 input frames
    float strength;      ///< novelty, >= 0; 0 where nothing new starts
    float body;          ///< the same from the bands below 4 kHz only (kick, snare, bass, not hats)
    float low;           ///< the same from the bands below 330 Hz only (kick and bass)
};

class OnsetStrength
{
  public:
    static constexpr std::uint32_t input_rate = 88200; ///< input frames per second
    static constexpr std::size_t hop_frames = 882;     ///< input frames per value
    static constexpr std::uint32_t values_per_second = input_rate / hop_frames; ///< 100
    static constexpr std::size_t decimation = 3;    ///< input frames per decimated sample
    static constexpr std::size_t lowpass_taps = 73; ///< odd: a delay of 36 input frames
    static constexpr std::size_t fft_size = 1024;   ///< decimated samples per window
    static constexpr std::size_t band_count = 32;   ///< mel bands, 30 Hz to 12 kHz
    static constexpr std::size_t body_bands = 20;   ///< the first bands, up to 3.9 kHz: body
    static constexpr std::size_t low_bands = 3;     ///< the first bands, up to 330 Hz: low
    /// Input frames from the audio a value describes to the end of the audio it needs: value k
    /// is computed once input frame (k + 1) * 882 - 1 has arrived and describes the audio around
    /// input frame (k + 1) * 882 - latency_frames: a click at frame c weighs most in value
    /// round((c + latency_frames) / 882) - 1 (measured: the centroid of its one or two values).
    static constexpr std::size_t latency_frames = 1270;

    OnsetStrength();
    ~OnsetStrength();
    OnsetStrength(const OnsetStrength&) = delete;
    OnsetStrength& operator=(const OnsetStrength&) = delete;

    /// Feeds frames (2 * frames samples, first channel first) and calls sink(const OnsetValue&)
    /// for each value they complete, in order. Any one thread; allocates nothing; takes no lock.
    template <class Sink>
    void push(const std::int16_t* interleaved, std::size_t frames, Sink&& sink);

    /// Input frame that value index k describes (may be fractional or negative): the inverse of
    /// the latency rule, for beat times given as fractional value indices.
    static double frameOfIndex(double k)
    {
        return (k + 1.0) * static_cast<double>(hop_frames) - static_cast<double>(latency_frames);
    }

    std::uint64_t valuesProduced() const { return next_index; }
    /// The log band magnitudes the newest value was measured from (valid within its sink call).
    const std::array<float, band_count>& bandLevels() const { return previous_band; }
    std::uint64_t framesPushed() const { return frames_in; }

  private:
    // Feeds frames up to the end of the next value's audio; returns the frames used. Sets
    // value_ready when a value is complete.
    std::size_t feed(const std::int16_t* interleaved, std::size_t frames);
    // The hop's decimated samples into the ring, once all its inputs are in.
    void filterHop();
    void computeValue();

    static constexpr std::size_t history = lowpass_taps - 1; // inputs kept from the last hop
    static constexpr std::size_t decimated_per_hop = hop_frames / decimation; // 294
    static_assert(hop_frames % decimation == 0, "a hop must be whole decimated samples");
    static_assert((fft_size & (fft_size - 1)) == 0, "fft_size must be a power of two");

    std::array<float, lowpass_taps> lowpass{}; ///< FIR taps, unit DC gain
    /// Mono input: the last `history` inputs of the hops before, then those of this hop so far.
    std::array<float, history + hop_frames> mono{};
    std::array<float, 2 * fft_size> decimated{}; ///< decimated samples, written twice
    std::array<float, fft_size> window{};        ///< Hann, scaled so a sine's peak is A / 2
    static constexpr std::size_t bins = fft_size / 2 + 1;
    std::array<float, band_count> previous_band{}; ///< log band magnitudes of the last value
    std::array<float, band_count> band_scale{};    ///< 1 / the sum of each triangle's weights
    /// Triangle segment of each bin: bin b lies between band edges s and s + 1, on the rising
    /// side of band s (weight bin_rise) and the falling side of band s - 1 (1 - bin_rise); -1
    /// for bins outside every band.
    std::array<std::int16_t, bins> bin_segment{};
    std::array<float, bins> bin_rise{};
    /// First bin of each segment (band_count + 1 segments), and one past the last segment's.
    std::array<std::size_t, band_count + 2> segment_begin{};

    float* fft_in = nullptr;  ///< fft_size floats (FFTW-aligned)
    float* fft_out = nullptr; ///< fft_size + 2 floats: fft_size / 2 + 1 complex bins
    fftwf_plan_s* plan = nullptr;

    std::uint64_t frames_in = 0;   ///< input frames fed so far
    std::size_t decimated_pos = 0; ///< next write position in decimated, [0, fft_size)
    std::uint64_t next_index = 0;  ///< index of the next value
    float mean = 0.0f;             ///< slowly adapting mean of the flux
    float body_mean = 0.0f;        ///< the same for the body bands' flux
    float low_mean = 0.0f;         ///< the same for the low bands' flux
    bool value_ready = false;
    OnsetValue ready{0, 0.0f, 0.0f, 0.0f};
};

// --- Inline implementations ---

template <class Sink>
void OnsetStrength::push(const std::int16_t* interleaved, std::size_t frames, Sink&& sink)
{
    while (frames > 0) {
        const std::size_t used = feed(interleaved, frames);
        interleaved += 2 * used;
        frames -= used;
        if (value_ready) {
            value_ready = false;
            sink(static_cast<const OnsetValue&>(ready));
        }
    }
}

} // namespace rhythm
