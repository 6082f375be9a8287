// SPDX-License-Identifier: MIT
// OffBeatCheck: whether the beats told fall off the beat. Broadband onsets can peak on the "and"
// (open hats between the kicks, or on the swung "and" of a shuffle), so the phase that matches them
// best is a share of a beat off. The kick and the bass do not: at each beat told, the low bands'
// onset strength at the beat before it is weighed against that a third, a half and two thirds of
// a beat after it, averaged over beats; when one of those carries clearly more, and more on nearly
// every one of the last beats (not a few syncopated kicks or bass notes that outweigh the rest),
// the grid is to be told that much later, and the same rule can turn it on again or back.
// Real-time contract: allocates nothing, takes no lock, does no I/O; a few operations a value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rhythm {

class OffBeatCheck
{
  public:
    static constexpr double flip_ratio = 4.0;  ///< off-beat low strength over on-beat to turn
    static constexpr double swing_ratio = 2.0; ///< the same a third of a beat off, every beat won
    static constexpr double swing_min_period = 40.0; ///< values a beat, at least (150 BPM or less)
    static constexpr double smoothing = 0.2;         ///< weight of each new beat in the averages
    static constexpr int settle_beats = 8;           ///< beats told after a turn before another
    static constexpr int reach_values = 3; ///< values each side of a time searched for a peak
    static constexpr double floor = 0.01;  ///< off-beat average needed at all (no low content)
    static constexpr int recent_beats = 8; ///< beats over which the half-beat must win...
    static constexpr int recent_wins = 7;  ///< ...at least this many times

    /// Shares of a beat after the beat told where the beat may lie instead.
    static constexpr std::array<double, 3> offsets{1.0 / 3.0, 0.5, 2.0 / 3.0};
    static_assert(offsets[0] + offsets[2] == 1.0, "the offsets are symmetric about half a beat");

    /// One onset value: its low-band strength, whether a beat was told in it, the period in
    /// values (0 without a tempo) and the last beat told (fractional index). Returns whether the
    /// grid is to be told later than the phase that matches best (by shift()). Allocates nothing.
    bool push(float low, bool beat_now, double period_values, double last_beat);
    bool shifted() const { return shift_share != 0.0; }
    /// The share of a beat the grid is to be told after the phase that matches best, [0, 1).
    double shift() const { return shift_share; }
    void reset();

  private:
    static constexpr std::size_t ring = 512; // >= 1.5 periods at 30 BPM + the reach
    double peakNear(double index) const;

    std::array<float, ring> recent{}; ///< low-band strength per value, by index modulo ring
    std::uint64_t pushed = 0;
    double previous_beat = -1.0; ///< the beat told before the last one; negative for none
    double on_average = 0.0;     ///< low strength at the beats told
    std::array<double, offsets.size()> off_average{}; ///< low strength at each offset after them
    int beats_since_turn = 0;
    /// Per offset, one bit per beat measured, newest lowest: the offset won over the beat.
    std::array<std::uint32_t, offsets.size()> wins{};
    double shift_share = 0.0; ///< share of a beat the grid is told late, [0, 1)
};

} // namespace rhythm
