// SPDX-License-Identifier: MIT
#include "Level.h"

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
    for (std::size_t i = 0; i < 2 * count; ++i) {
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
