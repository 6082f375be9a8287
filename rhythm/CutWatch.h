// SPDX-License-Identifier: MIT
// CutWatch: watches the last half second of onsets for a cut to other music, from two cues voted
// together: the beat told no longer repeats in them (at one and two beats, all bands and body
// bands), and their timbre (the log band levels of the last 0.3 s) lies far from that of the
// seconds before. The beat gone alone must last; the beat gone where the timbre jumped too counts
// more, so a cut is found sooner, while a fill, a break or a drop (the beat gone a moment, or the
// timbre moved with the beat still there) is not taken for one. Where the beat is in doubt the
// tempo is withheld until it is back a while; where it stays gone the tracker starts its windows
// again from just before the change, from the values this watch keeps. The watch goes on through
// the beats the last tempo may still be coasted on after it is withdrawn. Real-time contract:
// allocates nothing, takes no lock, does no I/O.
#pragma once

#include "OnsetStrength.h"
#include "Periodicity.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace rhythm {

class CutWatch
{
  public:
    /// Onset values of recent history kept to start the windows again after a change.
    static constexpr std::size_t recent_values = 256;
    /// Products of the short window that watches for a change (0.45 s; a beat and 10 values where
    /// a beat is longer).
    static constexpr std::size_t check_terms = 45;
    /// Values in one block of the timbre cue (0.3 s), and the whole blocks before the newest one
    /// that it is measured against (3 s).
    static constexpr std::size_t block_values = 30;
    static constexpr std::size_t history_blocks = 10;

    /// The long windows' correlation per lag (all bands), as of the previous value.
    using Correlations = std::array<double, Periodicity::max_lag + 1>;
    using Levels = std::array<float, OnsetStrength::band_count>;

    /// What the watch says for one value.
    struct Verdict
    {
        bool changed;     ///< the music may have changed: the tempo told is withheld
        std::size_t keep; ///< > 0: start the windows again from the last `keep` values
    };

    /// One onset value and its log band levels, before the tracker's windows take it. telling,
    /// told_bpm: whether a tempo was told for the previous value and its level (BPM, 0 for none);
    /// correlation: the long windows' as of then. Any one thread; allocates nothing.
    Verdict push(const OnsetValue& value,
                 const Levels& levels,
                 bool telling,
                 double told_bpm,
                 const Correlations& correlation);

    /// Calls f(strength, body) for the last `keep` values taken, oldest first (keep <=
    /// recent_values and <= the values taken).
    template <class F> void replay(std::size_t keep, F&& f) const;

    /// The windows started again: the tempo told is new, and the watch waits for it to settle.
    void restarted();

    /// The timbre cue as of the last value: the newest block's distance from the blocks before,
    /// in their own spread (about 1 within a song; 0 before there is history).
    double timbreStep() const;

  private:
    /// How well the last values still repeat at a beat of `bpm`.
    struct Repeat
    {
        bool measured;    ///< the window and the lags fit in the history
        bool silent;      ///< nothing sounds in the last values, or in those a beat before
        bool paused;      ///< the last values are much quieter than those a beat before
        double best;      ///< the best short-window correlation (-1 without one)
        double long_best; ///< the long windows' best at the same lags
    };
    Repeat beatRepeat(double bpm, const Correlations& correlation) const;
    /// A whole block of values has ended: its mean joins the timbre's history.
    void measureBlock();

    static constexpr std::size_t bands = OnsetStrength::band_count;
    static constexpr std::size_t level_ring = 32; ///< > block_values, a power of two
    static_assert(level_ring > block_values, "the ring must hold the newest block");

    std::array<float, recent_values> recent_strength{}; ///< all bands, ring by value index
    std::array<float, recent_values> recent_body{};     ///< body bands, ring by value index
    /// Running sums of each band's log level over all values up to each index (ring): the newest
    /// block's mean is the difference of two. Double so that hours of values lose no precision.
    std::array<std::array<double, bands>, level_ring> level_sums{};
    /// Each band's mean level in the last history_blocks + 1 whole blocks (on a grid of
    /// block_values values), ring by block index.
    std::array<std::array<double, bands>, history_blocks + 1> block_means{};
    std::uint64_t blocks_done = 0; ///< whole blocks measured so far
    /// Each band's mean and spread of the block means before the last whole block (which the
    /// newest block may overlap), as of the last whole block.
    std::array<double, bands> history_mean{};
    std::array<double, bands> history_spread{};
    std::uint64_t values_seen = 0; ///< onset values taken so far
    int gone_checks = 0;           ///< the beat's gone evidence, checks (more where timbre moved)
    bool doubt = false;            ///< the beat told is in doubt: the tempo is withheld
    std::uint64_t gone_since = 0;  ///< values_seen when the beat was first found gone
    double told_s = 0.0;           ///< s the tempo has been told since it was last withdrawn
    bool armed = false; ///< a tempo was told long enough to be watched, and still may be told
    std::uint64_t moved_at = 0;  ///< values_seen when the timbre last moved (0: never)
    std::uint64_t jumped_at = 0; ///< values_seen when it last jumped (0: never)
    double watch_bpm = 0.0;      ///< BPM, the level watched: the one told, or last told
    double untold_s = 0.0;       ///< s since the tempo watched was last told
};

// --- Inline implementations ---

template <class F> void CutWatch::replay(std::size_t keep, F&& f) const
{
    for (std::size_t i = keep; i > 0; --i) {
        const std::uint64_t k = values_seen - i;
        f(recent_strength[k % recent_values], recent_body[k % recent_values]);
    }
}

} // namespace rhythm
