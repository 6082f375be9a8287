// SPDX-License-Identifier: MIT
// BeatFit: the tempo measured from the beats themselves. Each onset value hands in the beat grid's
// anchor (a beat matched to the onsets, fractional onset index); a new beat is numbered from the
// last by whole periods, a refinement of the same beat replaces it, and a least-squares line
// through the beats of the last window_s gives the period to a small fraction of one onset value.
// A beat far off the line (a phase jump, a change of tempo) starts the line again from it.
// Real-time contract: allocates nothing, takes no lock, does no I/O; a few hundred operations a
// beat.
#pragma once

#include <array>
#include <cstddef>

namespace rhythm {

class BeatFit
{
  public:
    static constexpr double values_per_s = 100.0; ///< onset values a second
    static constexpr double window_s = 8.0;       ///< s of beats the line runs through
    static constexpr std::size_t min_beats = 6;   ///< beats on the line before it gives a period
    static constexpr double min_span_s = 3.0;     ///< s from its first beat to its last, as well
    static constexpr double off_line = 0.12;      ///< share of a period a beat may lie off the line

    /// One onset value: the grid's anchor (fractional onset index) and period (onset values per
    /// beat, > 0). Any one thread; allocates nothing.
    void push(double anchor, double period);
    /// Forgets every beat: the next push starts a new line.
    void reset()
    {
        count = 0;
        fitted = false;
    }

    /// Whether the line holds enough beats, over enough time, to give a period.
    bool valid() const { return fitted; }
    /// Onset values per beat, the line's slope (with valid()).
    double period() const { return slope; }
    /// Beats on the line.
    std::size_t beats() const { return count; }

  private:
    static constexpr std::size_t capacity = 64; // >= window_s at the fastest grid (300 BPM)
    static_assert(capacity >= static_cast<std::size_t>(window_s * 300.0 / 60.0) + 2,
                  "the ring must hold a window of beats");

    struct Beat
    {
        double number;   ///< beats since the line began
        double position; ///< fractional onset index
    };
    const Beat& at(std::size_t i) const { return ring[(first + i) % capacity]; } // i: oldest first
    void fit(bool appended); // appended: a beat joined the line (else the newest moved)

    std::array<Beat, capacity> ring{};
    std::size_t first = 0; ///< ring index of the oldest beat
    std::size_t count = 0; ///< beats held
    double slope = 0.0;    ///< onset values per beat
    double offset = 0.0;   ///< the line's position at beat number 0
    bool fitted = false;
};

} // namespace rhythm
