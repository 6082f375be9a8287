// SPDX-License-Identifier: MIT
// BeatPhase: causal beat-phase tracking at a tempo given from outside. Each onset value updates a
// cumulative beat score (the value plus the best earlier score about one beat back, weighted by a
// log-Gaussian window around the period), and a template of 8 beats at the period, matched against
// the recent scores, places the beat grid. The phase is kept until the same template with a longer
// memory matches another clearly better and the recent beats agree, or the recent beats alone
// match another far better for half a beat (the music's phase moved); a syncopated bar, a fill or
// off-beat accents do not turn it, and over a beat with next to no onsets (a break) it coasts.
// With Grid::smoothed the beats are told on a phase-locked grid instead of the matched one: each
// beat of it, once its onsets are in, moves by a bounded share of where the matched grid puts
// that beat (and its period by a smaller share), so the onsets' own jitter averages out; a new
// phase of the matched grid, or two beats in a row that it puts far off on the same side, are
// taken at once (a real move is followed within two beats).
// Real-time contract: allocates nothing, takes no lock, does no I/O; about 1500 operations a value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rhythm {

class BeatPhase
{
  public:
    /// Where the beats are told: on the grid matched to the onsets anew each value, or on that
    /// grid smoothed over the beats.
    enum class Grid {
        matched,
        smoothed,
    };
    /// The smoothed grid's beat moves by this share of what the matched grid puts it off by ..
    static constexpr double smooth_gain = 0.08;
    /// .. and its period by this share (a period a little off the one given is followed).
    static constexpr double period_gain = 0.0016;
    /// The most the smoothed period strays from the one given, as a share of it.
    static constexpr double max_period_drift = 0.005;
    /// Onset values after a beat of the smoothed grid before it is measured: its onsets are in.
    static constexpr double measure_after_values = 4.0;
    /// A tempo given this share or more away from the last one starts the smoothed grid again
    /// on the matched one (a new tempo, not its refinement).
    static constexpr double restart_share = 0.02;
    /// Values (10 ms) beyond which the matched grid's beat counts as far off: two in a row on
    /// the same side are a moved phase, taken at once; one alone is passed over.
    static constexpr double far_values = 1.2;

    explicit BeatPhase(Grid grid = Grid::matched) : grid_kind(grid) {}

    static constexpr double min_bpm = 30.0;  ///< slower tempos count as none
    static constexpr double max_bpm = 300.0; ///< faster tempos count as none
    static constexpr int template_beats = 8; ///< beats the grid is matched over
    /// Confidence at or above which a grid that has held for lock_beats counts as locked.
    static constexpr double lock_confidence = 0.5;
    static constexpr int lock_beats = 2;

    /// Takes onset value k (they come in order, one per call) and the tempo in BPM at that time
    /// (0, or outside min_bpm..max_bpm: none). Any one thread; allocates nothing; takes no lock.
    void push(float strength, double bpm);

    /// Whether a beat grid is placed: a tempo is given and there was onset energy to place it.
    bool hasPrediction() const { return predicted; }
    /// The next beat told after the newest value, as a fractional onset index (the same index as
    /// the values: OnsetStrength::frameOfIndex turns it into an input frame): of the smoothed grid
    /// with Grid::smoothed, else of the matched one. Only with a prediction.
    double nextBeat() const { return next_beat; }
    /// Onset values per beat of the grid (6000 / BPM); 0 without a tempo.
    double period() const { return period_values; }
    /// How clearly the grid stands out among the phases at this period, 0..1.
    double confidence() const { return phase_confidence; }
    /// Whether the grid has held at or above lock_confidence for lock_beats beats.
    bool locked() const { return is_locked; }
    /// Whether the newest value holds a beat of the matched grid (the beats the onsets are heard
    /// at, whichever Grid tells them): the previous value's matched next beat is at or before
    /// it, at least half a period after the last such beat. Its time is lastBeat().
    bool beatInNewest() const { return beat_now; }
    /// The last beat of beatInNewest(), a fractional onset index; negative before any.
    double lastBeat() const { return last_beat; }
    /// Tells the grid this share of a period, [0, 1), after the phase that matches best (0: on
    /// it): for a rule that knows, from other evidence, that the best-matching onsets are off the
    /// beat. Takes effect from the next value's prediction. Allocates nothing.
    void setShift(double share) { shift_share = share; }
    double shift() const { return shift_share; }
    /// The beat of the grid held, matched to the onsets, before any shift: a fractional
    /// onset index within the last period (earlier while the grid coasts through a break). Only
    /// with a prediction.
    double anchorBeat() const { return anchor; }
    /// Grid changes: the times a different phase matched clearly better than the one held.
    std::uint64_t phaseChanges() const { return phase_changes; }
    std::uint64_t valuesPushed() const { return pushed; }

  private:
    static constexpr std::size_t ring = 4096;      // >= (template_beats + 2) * 200 values
    static constexpr std::size_t max_period = 200; // values per beat at min_bpm
    static_assert(ring >= (template_beats + 2) * max_period, "the ring must hold the template");

    double scoreAt(double index) const; // cumulative score, linearly interpolated
    /// A grid's match with the cumulative scores at a beat and the 7 before it, weighted two ways.
    struct Match
    {
        double recent; ///< older beats weigh less and less, by half: where the grid lies now
        double held;   ///< they weigh more (by 0.8): which phase the music has kept
    };
    Match templateAt(double anchor) const;
    void setPeriod(double period);
    // Moves the smoothed grid on to the newest value k: each of its beats measure_after_values
    // behind k measured against the matched grid. restart: it starts again on the matched grid.
    void smoothTo(std::uint64_t k, bool restart);

    std::array<double, ring> score{};           ///< cumulative beat score per value
    std::array<double, ring> strength_totals{}; ///< strength_total as of each value
    double strength_total = 0.0;                ///< the onset strength summed over every value
    double strength_mean = 0.0;                 ///< slowly adapting mean of the strength
    double jump_values = 0.0; ///< values the recent beats have matched another phase far better
    std::array<float, 2 * max_period + 1> transition{}; ///< log-Gaussian weight per lag
    std::array<Match, max_period + 3> candidate{};      ///< template match per anchor, newest first
    double period_values = 0.0;                         ///< values per beat; 0 without a tempo
    double anchor = 0.0;       ///< a beat of the grid held, fractional onset index
    double next_beat = 0.0;    ///< the first beat told after the newest value
    double matched_next = 0.0; ///< the first beat of the matched grid after the newest value
    double phase_confidence = 0.0;
    double held_since = 0.0; ///< onset index from which the grid has held confidently
    double last_beat = -1e9; ///< the matched grid's last beat, fractional onset index
    bool beat_now = false;
    bool has_grid = false;
    bool predicted = false;
    bool is_locked = false;
    double shift_share = 0.0; ///< beats told this share of a period after the anchor
    std::uint64_t phase_changes = 0;
    std::uint64_t pushed = 0;
    Grid grid_kind = Grid::matched;
    double smooth_beat = 0.0;      ///< the smoothed grid's newest measured beat, fractional index
    double smooth_drift = 0.0;     ///< values its period lies beyond period_values
    double smooth_period = 0.0;    ///< period_values as of its last move
    int far_side = 0;              ///< the side (+1 later) the last beat lay far off on; 0: not far
    bool candidates_valid = false; ///< candidate holds the matches of candidates_index
    std::uint64_t candidates_index = 0; ///< the value whose anchors candidate holds
    double candidates_period = 0.0;     ///< the period they were matched at
};

} // namespace rhythm
