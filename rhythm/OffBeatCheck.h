// SPDX-License-Identifier: MIT
// OffBeatCheck: whether the beats told fall on the off-beat. Broadband onsets can peak on the
// "and" (open hats between the kicks), so the phase that matches them best is half a beat off.
// The kick and the bass do not: at each beat told, the low bands' onset strength at the beat
// before it is weighed against that half a beat after it, averaged over beats; when the half-beat
// carries clearly more, and more on nearly every one of the last beats (not a few syncopated kicks
// or bass notes that outweigh the rest), the grid is to be told half a beat later, and the same
// rule, with the roles swapped, can turn it back.
// Real-time contract: allocates nothing, takes no lock, does no I/O; a few operations a value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rhythm {

class OffBeatCheck
{
  public:
    static constexpr double flip_ratio = 4.0; ///< off-beat low strength over on-beat to turn
    static constexpr double smoothing = 0.2;  ///< weight of each new beat in the averages
    static constexpr int settle_beats = 8;    ///< beats told after a turn before another
    static constexpr int reach_values = 3;    ///< values each side of a time searched for a peak
    static constexpr double floor = 0.01;     ///< off-beat average needed at all (no low content)
    static constexpr int recent_beats = 8;    ///< beats over which the half-beat must win...
    static constexpr int recent_wins = 7;     ///< ...at least this many times

    /// One onset value: its low-band strength, whether a beat was told in it, the period in
    /// values (0 without a tempo) and the last beat told (fractional index). Returns whether the
    /// grid is to be told half a beat from the phase that matches best. Allocates nothing.
    bool push(float low, bool beat_now, double period_values, double last_beat);
    bool shifted() const { return is_shifted; }
    void reset();

  private:
    static constexpr std::size_t ring = 512; // >= 1.5 periods at 30 BPM + the reach
    double peakNear(double index) const;

    std::array<float, ring> recent{}; ///< low-band strength per value, by index modulo ring
    std::uint64_t pushed = 0;
    double previous_beat = -1.0; ///< the beat told before the last one; negative for none
    double on_average = 0.0;     ///< low strength at the beats told
    double off_average = 0.0;    ///< low strength half a beat after them
    int beats_since_turn = 0;
    std::uint32_t wins = 0; ///< one bit per beat measured, newest lowest: the half-beat won
    bool is_shifted = false;
};

} // namespace rhythm
