// SPDX-License-Identifier: MIT
#include "OnsetStrength.h"

#include <fftw3.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace rhythm {

namespace {

constexpr double decimated_rate =
    static_cast<double>(OnsetStrength::input_rate) / OnsetStrength::decimation; // 29400 Hz
constexpr double lowpass_cutoff_hz = 12000.0; // below the decimated Nyquist of 14700 Hz
constexpr double band_low_hz = 30.0;
constexpr double band_high_hz = 12000.0;
constexpr float log_gain = 10000.0f; // C of log(1 + C |X|): |X| of a full-scale sine is 0.5
constexpr float mean_rate = 0.02f;   // share of the flux the mean takes per value (0.5 s)

double melOf(double hz)
{
    return 2595.0 * std::log10(1.0 + hz / 700.0);
}

double hzOfMel(double mel)
{
    return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

} // namespace

namespace {

// A segment of at most a hop's outputs is split by phase at a time; its split has room for the
// lanes of its last block that lie past its end (at most 16).
constexpr std::size_t filter_segment = OnsetStrength::hop_frames / OnsetStrength::decimation;
constexpr std::size_t filter_max_lanes = 16;
constexpr std::size_t filter_split_len =
    (OnsetStrength::lowpass_taps - 1) / OnsetStrength::decimation + filter_segment +
    filter_max_lanes;
using FilterSplit = float[OnsetStrength::decimation][filter_split_len];
// Vectors of outputs summed side by side in a wide block: twelve registers of running sums, which
// leaves room for the tap and an input with 16 vector registers.
constexpr std::size_t filter_block_vectors = 12;

// A register of Lanes floats.
template <std::size_t Lanes> struct LaneVector;
template <> struct LaneVector<4>
{
    using type = float __attribute__((vector_size(4 * sizeof(float))));
};
template <> struct LaneVector<8>
{
    using type = float __attribute__((vector_size(8 * sizeof(float))));
};
template <> struct LaneVector<16>
{
    using type = float __attribute__((vector_size(16 * sizeof(float))));
};

// The outputs first .. first + here - 1 (here <= Vectors * Lanes) of a split segment, each the
// running sum of its own lane, over the taps in their order t = 0, 1, 2, ...: tap t = 3q + r of
// output j reads split[r][q + j]. Vectors independent sums keep the adder busy; Lanes is one
// register's floats on the processor the caller is built for.
template <std::size_t Lanes, std::size_t Vectors>
[[gnu::always_inline]] inline void filterBlock(
    const FilterSplit& split, const float* taps, std::size_t first, std::size_t here, float* out)
{
    using Vector = typename LaneVector<Lanes>::type;
    constexpr std::size_t d = OnsetStrength::decimation;
    constexpr std::size_t taps_n = OnsetStrength::lowpass_taps;
    static_assert(taps_n % d == 1, "the tap loop ends with one tap of phase 0");
    Vector sum[Vectors] = {};
    auto add_tap = [&](std::size_t t, std::size_t r, std::size_t q) {
        const float tap = taps[t];
        Vector coefficient;
        for (std::size_t k = 0; k < Lanes; ++k) {
            coefficient[k] = tap;
        }
        const float* lane_inputs = split[r] + first + q;
        // unrolled, so that the running sums stay in registers
#pragma GCC unroll 16
        for (std::size_t v = 0; v < Vectors; ++v) {
            Vector x;
            std::memcpy(&x, lane_inputs + Lanes * v, sizeof x);
            sum[v] = sum[v] + coefficient * x;
        }
    };
    for (std::size_t q = 0; q < taps_n / d; ++q) {
#pragma GCC unroll 3
        for (std::size_t r = 0; r < d; ++r) {
            add_tap(d * q + r, r, q);
        }
    }
    add_tap(taps_n - 1, 0, taps_n / d);
    if (here == Vectors * Lanes) {
        std::memcpy(out + first, sum, sizeof sum);
    } else {
        float lane_values[Vectors * Lanes];
        std::memcpy(lane_values, sum, sizeof lane_values);
        std::copy(lane_values, lane_values + here, out + first);
    }
}

// The filter at the decimation's shape: the inputs split by phase, split[r][q] = input[3q + r],
// so that the outputs side by side read consecutive inputs; then blocks of twelve vectors of
// outputs, and single vectors for the rest. Built once per processor below, Lanes wide.
template <std::size_t Lanes>
[[gnu::always_inline]] inline void
filterSplit(const float* input, const float* taps, std::size_t outputs, float* out)
{
    constexpr std::size_t d = OnsetStrength::decimation;
    constexpr std::size_t taps_n = OnsetStrength::lowpass_taps;
    constexpr std::size_t wide = filter_block_vectors * Lanes;
    static_assert(d == 3, "the split below is written out for three phases");
    static_assert(Lanes <= filter_max_lanes, "the split has room for 16 lanes past its end");
    FilterSplit split;
    for (std::size_t start = 0; start < outputs; start += filter_segment) {
        const std::size_t count = std::min(filter_segment, outputs - start);
        const float* from = input + d * start;
        const std::size_t span = d * (count - 1) + taps_n; // inputs the segment's outputs read
        // The inputs of every phase in one loop, then the phases that read one more.
        const std::size_t common = (span - (d - 1) + d - 1) / d;
        for (std::size_t q = 0; q < common; ++q) {
            split[0][q] = from[d * q];
            split[1][q] = from[d * q + 1];
            split[2][q] = from[d * q + 2];
        }
        for (std::size_t r = 0; r < d; ++r) {
            const std::size_t taken = (span - r + d - 1) / d;
            for (std::size_t q = common; q < taken; ++q) {
                split[r][q] = from[d * q + r];
            }
            // The lanes past the segment's last output sum these; their values are dropped.
            std::fill(split[r] + taken, split[r] + taken + Lanes, 0.0f);
        }
        float* segment_out = out + start;
        std::size_t first = 0;
        for (; first + wide <= count; first += wide) {
            filterBlock<Lanes, filter_block_vectors>(split, taps, first, wide, segment_out);
        }
        for (; first < count; first += Lanes) {
            filterBlock<Lanes, 1>(split, taps, first, std::min(Lanes, count - first), segment_out);
        }
    }
}

void filterSplit4(const float* input, const float* taps, std::size_t outputs, float* out)
{
    filterSplit<4>(input, taps, outputs, out);
}

// On x86-64 further builds for processors with AVX and AVX-512 run two and four times the lanes
// per instruction: the same products and sums in the same order, so the same values. Neither
// enables FMA, and the build contracts no multiply-add anyway.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define METRIVOX_FILTER_WIDE 1
[[gnu::target("avx")]] void
filterSplit8(const float* input, const float* taps, std::size_t outputs, float* out)
{
    filterSplit<8>(input, taps, outputs, out);
}

[[gnu::target("avx512f")]] void
filterSplit16(const float* input, const float* taps, std::size_t outputs, float* out)
{
    filterSplit<16>(input, taps, outputs, out);
}
#endif

using FilterFunction = void (*)(const float*, const float*, std::size_t, float*);

// The build for `lanes` (4, 8 or 16), or null where this processor cannot run it.
FilterFunction filterFor(std::size_t lanes)
{
    switch (lanes) {
    case 4:
        return &filterSplit4;
#if defined(METRIVOX_FILTER_WIDE)
    case 8:
        return __builtin_cpu_supports("avx") ? &filterSplit8 : nullptr;
    case 16:
        return __builtin_cpu_supports("avx512f") ? &filterSplit16 : nullptr;
#endif
    default:
        return nullptr;
    }
}

// The widest build this processor runs, chosen once.
FilterFunction widestFilter()
{
    static const FilterFunction chosen = [] {
        for (const std::size_t lanes : {16u, 8u}) {
            if (const FilterFunction f = filterFor(lanes)) {
                return f;
            }
        }
        return &filterSplit4;
    }();
    return chosen;
}

void lowpassOneAtATime(const float* input,
                       const float* taps,
                       std::size_t tap_count,
                       std::size_t step,
                       std::size_t outputs,
                       float* out)
{
    for (std::size_t j = 0; j < outputs; ++j) {
        float y = 0.0f;
        for (std::size_t t = 0; t < tap_count; ++t) {
            y += taps[t] * input[step * j + t];
        }
        out[j] = y;
    }
}

bool decimationShape(std::size_t tap_count, std::size_t step)
{
    return step == OnsetStrength::decimation && tap_count == OnsetStrength::lowpass_taps;
}

} // namespace

void lowpassOutputs(const float* input,
                    const float* taps,
                    std::size_t tap_count,
                    std::size_t step,
                    std::size_t outputs,
                    float* out)
{
    if (!decimationShape(tap_count, step)) {
        lowpassOneAtATime(input, taps, tap_count, step, outputs, out);
        return;
    }
    widestFilter()(input, taps, outputs, out);
}

bool lowpassOutputsWithLanes(std::size_t lanes,
                             const float* input,
                             const float* taps,
                             std::size_t tap_count,
                             std::size_t step,
                             std::size_t outputs,
                             float* out)
{
    const FilterFunction f = filterFor(lanes);
    if (f == nullptr) {
        return false;
    }
    if (!decimationShape(tap_count, step)) {
        lowpassOneAtATime(input, taps, tap_count, step, outputs, out);
    } else {
        f(input, taps, outputs, out);
    }
    return true;
}

OnsetStrength::OnsetStrength()
{
    // Low-pass: a Blackman-windowed sinc, normalised to unit gain at DC.
    constexpr double centre = (lowpass_taps - 1) / 2.0;
    constexpr double fc = lowpass_cutoff_hz / input_rate; // cycles per input frame
    double sum = 0.0;
    std::array<double, lowpass_taps> taps{};
    for (std::size_t n = 0; n < lowpass_taps; ++n) {
        const double t = static_cast<double>(n) - centre;
        const double sinc =
            t == 0.0 ? 2.0 * fc
                     : std::sin(2.0 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
        const double x = 2.0 * std::numbers::pi * static_cast<double>(n) / (lowpass_taps - 1);
        const double blackman = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
        taps[n] = sinc * blackman;
        sum += taps[n];
    }
    for (std::size_t n = 0; n < lowpass_taps; ++n) {
        // narrowed on purpose: the filter runs in float
        lowpass[n] = static_cast<float>(taps[n] / sum);
    }

    // Periodic Hann window, scaled by 1 / its sum: a sine of amplitude A peaks at |X| = A / 2.
    double window_sum = 0.0;
    for (std::size_t n = 0; n < fft_size; ++n) {
        window_sum += 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                           static_cast<double>(fft_size));
    }
    for (std::size_t n = 0; n < fft_size; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                              static_cast<double>(fft_size));
        window[n] = static_cast<float>(w / window_sum);
    }

    // Mel triangles: band_count + 2 edges evenly spaced in mel, as fractional FFT bins.
    std::array<double, band_count + 2> edge{};
    const double mel_low = melOf(band_low_hz);
    const double mel_high = melOf(band_high_hz);
    for (std::size_t e = 0; e < edge.size(); ++e) {
        const double mel = mel_low + (mel_high - mel_low) * static_cast<double>(e) /
                                         static_cast<double>(edge.size() - 1);
        edge[e] = hzOfMel(mel) * static_cast<double>(fft_size) / decimated_rate;
    }
    std::array<double, band_count> weight_sum{};
    for (std::size_t b = 0; b < bins; ++b) {
        bin_segment[b] = -1;
        const auto f = static_cast<double>(b);
        for (std::size_t s = 0; s + 1 < edge.size(); ++s) {
            if (f >= edge[s] && f < edge[s + 1]) {
                const double rise = (f - edge[s]) / (edge[s + 1] - edge[s]);
                bin_segment[b] = static_cast<std::int16_t>(s);
                bin_rise[b] = static_cast<float>(rise);
                if (s < band_count) {
                    weight_sum[s] += rise;
                }
                if (s >= 1) {
                    weight_sum[s - 1] += 1.0 - rise;
                }
                break;
            }
        }
    }
    for (std::size_t b = 0; b < band_count; ++b) {
        band_scale[b] = weight_sum[b] > 0.0 ? static_cast<float>(1.0 / weight_sum[b]) : 0.0f;
    }
    // The segments rise with the bins (the bins outside every band lie below and above them):
    // segment s is the bins from segment_begin[s] up to segment_begin[s + 1].
    std::size_t end_of_bands = 0;
    for (std::size_t b = 0; b < bins; ++b) {
        if (bin_segment[b] >= 0) {
            end_of_bands = b + 1;
        }
    }
    for (std::size_t s = 0; s < segment_begin.size(); ++s) {
        std::size_t b = 0;
        while (b < end_of_bands &&
               (bin_segment[b] < 0 || static_cast<std::size_t>(bin_segment[b]) < s)) {
            ++b;
        }
        segment_begin[s] = b;
    }

    fft_in = fftwf_alloc_real(fft_size);
    fft_out = fftwf_alloc_real(fft_size + 2);
    std::fill(fft_in, fft_in + fft_size, 0.0f);
    std::fill(fft_out, fft_out + fft_size + 2, 0.0f);
    plan = fftwf_plan_dft_r2c_1d(static_cast<int>(fft_size), fft_in,
                                 reinterpret_cast<fftwf_complex*>(fft_out), FFTW_ESTIMATE);
}

OnsetStrength::~OnsetStrength()
{
    fftwf_destroy_plan(plan);
    fftwf_free(fft_out);
    fftwf_free(fft_in);
}

std::size_t OnsetStrength::feed(const std::int16_t* interleaved, std::size_t frames)
{
    // Frames until the end of the next value's audio.
    const auto in_hop = static_cast<std::size_t>(frames_in % hop_frames);
    const std::size_t count = std::min(frames, hop_frames - in_hop);
    float* mono_in = mono.data() + history + in_hop;
    std::size_t n = 0;
#if defined(__SSE2__)
    // Four frames at a time: the samples widened to 32 bits, to float (exact), the channels
    // apart, then the same sum and product as below.
    const __m128 scale = _mm_set1_ps(1.0f / 65536.0f);
    for (; n + 4 <= count; n += 4) {
        const __m128i words =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(interleaved + 2 * n));
        const __m128 low = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16));
        const __m128 high = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16));
        const __m128 left = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 right = _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(mono_in + n, _mm_mul_ps(_mm_add_ps(left, right), scale));
    }
#endif
    for (; n < count; ++n) {
        mono_in[n] =
            (static_cast<float>(interleaved[2 * n]) + static_cast<float>(interleaved[2 * n + 1])) *
            (1.0f / 65536.0f);
    }
    frames_in += count;
    if (count > 0 && in_hop + count == hop_frames) {
        filterHop();
        computeValue();
    }
    return count;
}

void OnsetStrength::filterHop()
{
    // A decimated sample follows every input whose count (from 1) is a multiple of the
    // decimation, from the newest lowpass_taps inputs, oldest first. A hop starts on a multiple
    // of the decimation, so its first follows its third input, mono[history + 2], and its taps
    // start at mono[2]; the hop's last input ends its last.
    constexpr std::size_t lead = decimation - 1;
    static_assert(history + hop_frames ==
                      lead + decimation * (decimated_per_hop - 1) + lowpass_taps,
                  "the hop's last decimated sample must end at its last input");
    float filtered[decimated_per_hop];
    lowpassOutputs(mono.data() + lead, lowpass.data(), lowpass_taps, decimation, decimated_per_hop,
                   filtered);
    // Into the ring twice, so that the newest fft_size samples are always one run.
    const std::size_t first_run = std::min(decimated_per_hop, fft_size - decimated_pos);
    for (const std::size_t offset : {std::size_t{0}, fft_size}) {
        std::copy(filtered, filtered + first_run, decimated.data() + offset + decimated_pos);
        std::copy(filtered + first_run, filtered + decimated_per_hop, decimated.data() + offset);
    }
    decimated_pos = (decimated_pos + decimated_per_hop) & (fft_size - 1);
    // The newest `history` inputs stay for the next hop.
    std::copy(mono.end() - static_cast<std::ptrdiff_t>(history), mono.end(), mono.begin());
}

void OnsetStrength::computeValue()
{
    // The newest fft_size decimated samples, oldest first, start at decimated_pos.
    const float* p = decimated.data() + decimated_pos;
    static_assert(fft_size % 4 == 0, "the window runs four samples a vector");
    for (std::size_t n = 0; n < fft_size; n += 4) {
        using Vector = float __attribute__((vector_size(4 * sizeof(float))));
        Vector x;
        Vector w;
        std::memcpy(&x, p + n, sizeof x);
        std::memcpy(&w, window.data() + n, sizeof w);
        const Vector y = x * w;
        std::memcpy(fft_in + n, &y, sizeof y);
    }
    fftwf_execute(plan);

    // Each band's sum in the order of the bins: the rising side of its triangle (the bins of
    // segment s), then the falling side (those of segment s + 1). The bands' sums do not depend
    // on each other, so each runs in a register of its own.
    std::array<float, bins> magnitude{};
    std::size_t bin = segment_begin[0];
#if defined(__SSE2__)
    // Four bins at a time: the parts split into vectors of real and of imaginary parts; the
    // square root of SSE is IEEE's, as std::sqrt's is.
    for (; bin + 4 <= segment_begin[band_count + 1]; bin += 4) {
        const __m128 low = _mm_loadu_ps(fft_out + 2 * bin);
        const __m128 high = _mm_loadu_ps(fft_out + 2 * bin + 4);
        const __m128 re = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 im = _mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(magnitude.data() + bin,
                      _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im))));
    }
#endif
    for (; bin < segment_begin[band_count + 1]; ++bin) {
        const float re = fft_out[2 * bin];
        const float im = fft_out[2 * bin + 1];
        magnitude[bin] = std::sqrt(re * re + im * im);
    }
    // One pass over the segments: the bins of segment s add to band s's rising side and, beside
    // it, to band s - 1's falling side, whose rising side came before; each band's sum takes its
    // terms in the same order as one band at a time, and the two run side by side.
    std::array<float, band_count> band{};
    float falling = 0.0f; // band s - 1: its rising side, then its falling side so far
    for (std::size_t s = 0; s <= band_count; ++s) {
        float rising = 0.0f; // band s
        for (std::size_t b = segment_begin[s]; b < segment_begin[s + 1]; ++b) {
            rising += bin_rise[b] * magnitude[b];
            falling += (1.0f - bin_rise[b]) * magnitude[b];
        }
        if (s >= 1) {
            band[s - 1] = falling;
        }
        falling = rising;
    }
    float flux = 0.0f;
    float body_flux = 0.0f;
    float low_flux = 0.0f;
    for (std::size_t b = 0; b < band_count; ++b) {
        const float level = std::log1p(log_gain * band[b] * band_scale[b]);
        const float rise = std::max(0.0f, level - previous_band[b]);
        flux += rise;
        if (b < body_bands) {
            body_flux += rise;
        }
        if (b < low_bands) {
            low_flux += rise;
        }
        previous_band[b] = level;
    }
    flux *= 1.0f / static_cast<float>(band_count);
    body_flux *= 1.0f / static_cast<float>(body_bands);
    low_flux *= 1.0f / static_cast<float>(low_bands);

    const float strength = std::max(0.0f, flux - mean);
    mean += mean_rate * (flux - mean);
    const float body = std::max(0.0f, body_flux - body_mean);
    body_mean += mean_rate * (body_flux - body_mean);
    const float low = std::max(0.0f, low_flux - low_mean);
    low_mean += mean_rate * (low_flux - low_mean);
    ready = OnsetValue{next_index, strength, body, low};
    ++next_index;
    value_ready = true;
}

} // namespace rhythm
