// SPDX-License-Identifier: MIT
#include "Level.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdlib>

namespace {

constexpr double full_scale = 32768.0;

// Whole microseconds of a time in seconds, or false when it does not fit.
bool toMicroseconds(double s, std::int64_t& us)
{
    const double v = std::round(s * 1e6);
    if (!(std::fabs(v) < 4.0e18)) { // false for NaN; the difference of two still fits
        return false;
    }
    us = static_cast<std::int64_t>(v);
    return true;
}

} // namespace

LevelReading measureLevel(const std::int16_t* frames, std::size_t count)
{
    LevelReading r;
    r.frames = count;
    // Exact integer sums: 2 * 32768^2 per frame leaves room for 2^32 frames in 64 bits.
    std::uint64_t sum_squares = 0;
    std::uint32_t peak = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Eight samples at a time: madd gives the sums of squares of pairs, at most 2 * 32768^2 =
    // 2^31, exact as unsigned 32-bit, widened to 64 before they add up; the peak is the larger
    // of the highest sample and minus the lowest. Integer sums, so exactly the loop's values.
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;
    __m128i highest = _mm_set1_epi16(-32768);
    __m128i lowest = _mm_set1_epi16(32767);
    for (; i + 8 <= 2 * count; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + i));
        const __m128i pairs = _mm_madd_epi16(v, v);
        sums = _mm_add_epi64(sums, _mm_unpacklo_epi32(pairs, zero));
        sums = _mm_add_epi64(sums, _mm_unpackhi_epi32(pairs, zero));
        highest = _mm_max_epi16(highest, v);
        lowest = _mm_min_epi16(lowest, v);
    }
    alignas(16) std::uint64_t sum_lanes[2];
    alignas(16) std::int16_t high_lanes[8];
    alignas(16) std::int16_t low_lanes[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(sum_lanes), sums);
    _mm_store_si128(reinterpret_cast<__m128i*>(high_lanes), highest);
    _mm_store_si128(reinterpret_cast<__m128i*>(low_lanes), lowest);
    sum_squares = sum_lanes[0] + sum_lanes[1];
    for (std::size_t lane = 0; lane < 8 && i > 0; ++lane) {
        const auto high = static_cast<std::uint32_t>(std::abs(std::int32_t{high_lanes[lane]}));
        const auto low = static_cast<std::uint32_t>(std::abs(std::int32_t{low_lanes[lane]}));
        peak = high > peak ? high : peak;
        peak = low > peak ? low : peak;
    }
#endif
    for (; i < 2 * count; ++i) {
        const std::int32_t v = frames[i];
        const auto m = static_cast<std::uint32_t>(std::abs(v));
        sum_squares += static_cast<std::uint64_t>(m) * m;
        peak = m > peak ? m : peak;
    }
    if (peak == 0) {
        return r; // digital silence, or nothing captured: -inf
    }
    const double mean_square = static_cast<double>(sum_squares) / static_cast<double>(2 * count);
    r.rms_dbfs = 10.0 * std::log10(mean_square / (full_scale * full_scale));
    r.peak_dbfs = 20.0 * std::log10(static_cast<double>(peak) / full_scale);
    return r;
}

SilenceTracker::SilenceTracker(double threshold_dbfs, double hold_s)
    : threshold_dbfs_(std::isnan(threshold_dbfs) ? default_threshold_dbfs : threshold_dbfs),
      hold_us_(0)
{
    std::int64_t hold_us = 0;
    if (!(hold_s >= 0.0) || !toMicroseconds(hold_s, hold_us)) {
        toMicroseconds(default_hold_s, hold_us);
    }
    hold_us_ = hold_us;
}

bool SilenceTracker::update(double time_s, const LevelReading& level)
{
    const bool measured = level.frames != 0;
    if (measured && !(level.rms_dbfs < threshold_dbfs_)) {
        silent_ = false;
        signal_ = true;
        return signal_;
    }
    std::int64_t now_us = 0;
    if (!toMicroseconds(time_s, now_us)) {
        return signal_;
    }
    if (measured && !silent_) {
        silent_ = true;
        silent_since_us_ = now_us;
    }
    if (silent_ && now_us - silent_since_us_ >= hold_us_) {
        signal_ = false;
    }
    return signal_;
}

void SilenceTracker::reset()
{
    signal_ = true;
    silent_ = false;
    silent_since_us_ = 0;
}
