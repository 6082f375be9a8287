// SPDX-License-Identifier: MIT
// OffBeatCheck: whether the beats told fall off the beat. Broadband onsets can peak on the "and"
// (open hats between the kicks, off-beat synth stabs, or the swung "and" of a shuffle), so the
// phase that matches them best is a share of a beat off. The kick and the bass do not: at each
// beat told, two low sounds are weighed, each on its own: the low bands' onset strength (below
// 330 Hz) and the rise in magnitude of the lowest band alone (30 to 180 Hz: the kick's and the
// bass's fundamentals, which chords and stabs above them leave alone, however loud). For each,
// the strength at the beat before this one is weighed against that a third, a half and two thirds
// of a beat after it, averaged over beats; when one of those carries clearly more, and more on
// nearly every one of the last beats (not a few syncopated kicks or bass notes that outweigh the
// rest), the grid is to be told that much later, and the same rule can turn it on again or back.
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
    /// The lowest band turns at this ratio at every offset, but only where it won on every one
    /// of the recent beats; not on much less: an off-beat bass louder there than a kick on the
    /// beat is no off grid.
    static constexpr double lowest_ratio = 3.0;
    /// Its off-beat average needed at all, in the units of C |X| of log(1 + C |X|) (1: a rise of
    /// about -74 dB of a full-scale sine's magnitude).
    static constexpr double lowest_floor = 1.0;

    /// Shares of a beat after the beat told where the beat may lie instead.
    static constexpr std::array<double, 3> offsets{1.0 / 3.0, 0.5, 2.0 / 3.0};
    static_assert(offsets[0] + offsets[2] == 1.0, "the offsets are symmetric about half a beat");

    /// The sounds weighed, in the order they are asked: the first whose evidence passes the rule
    /// turns the grid.
    enum Sound : std::size_t {
        low_bands,   ///< the low bands' onset strength, as the onsets give it
        lowest_band, ///< the lowest band's rise in magnitude (C |X|), value to value
        sounds
    };

    /// One onset value: its low-band strength, the lowest band's log magnitude (log(1 + C |X|),
    /// as OnsetStrength::bandLevels() gives it), whether a beat was told in it, the period in
    /// values (0 without a tempo) and the last beat told (fractional index). Returns whether the
    /// grid is to be told later than the phase that matches best (by shift()). Allocates nothing.
    bool push(float low, float lowest_level, bool beat_now, double period_values, double last_beat);
    bool shifted() const { return shift_share != 0.0; }
    /// The share of a beat the grid is to be told after the phase that matches best, [0, 1).
    double shift() const { return shift_share; }
    /// The sound whose evidence turned the grid last; sounds before any turn.
    Sound turnedBy() const { return turned_by; }
    void reset();

  private:
    static constexpr std::size_t ring = 512; // >= 1.5 periods at 30 BPM + the reach

    /// One sound's strength per value and what it says about the beats told.
    struct Evidence
    {
        std::array<float, ring> recent{}; ///< strength per value, by index modulo ring
        double on_average = 0.0;          ///< strength at the beats told
        std::array<double, offsets.size()> off_average{}; ///< strength at each offset after them
        /// Per offset, one bit per beat measured, newest lowest: the offset won over the beat.
        std::array<std::uint32_t, offsets.size()> wins{};
    };
    double peakNear(const Evidence& sound, double index) const;
    /// The offset whose evidence passes the rule for that sound and carries the most;
    /// offsets.size() for none.
    std::size_t turnFor(Sound sound, double period_values) const;

    std::array<Evidence, sounds> evidence{};
    std::uint64_t pushed = 0;
    float previous_lowest = 0.0f; ///< the lowest band's C |X| one value before
    double previous_beat = -1.0;  ///< the beat told before the last one; negative for none
    int beats_since_turn = 0;
    double shift_share = 0.0; ///< share of a beat the grid is told late, [0, 1)
    Sound turned_by = sounds;
};

} // namespace rhythm
