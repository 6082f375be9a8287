// SPDX-License-Identifier: MIT
// CutWatch: watches the last half second of onsets for a cut to other music. Once a tempo has
// been told a while, every few values it asks whether the beat told still repeats in them (at one
// and two beats, all bands and body bands); where it is gone a moment the tempo is withheld, and
// where it stays gone the tracker starts its windows again from just before the change, from the
// values this watch keeps. Real-time contract: allocates nothing, takes no lock, does no I/O.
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

    /// The long windows' correlation per lag (all bands), as of the previous value.
    using Correlations = std::array<double, Periodicity::max_lag + 1>;

    /// What the watch says for one value.
    struct Verdict
    {
        bool changed;     ///< the music may have changed: the tempo told is withheld
        std::size_t keep; ///< > 0: start the windows again from the last `keep` values
    };

    /// One onset value, before the tracker's windows take it. telling, told_bpm: whether a tempo
    /// was told for the previous value and its level (BPM, 0 for none); correlation: the long
    /// windows' as of then. Any one thread; allocates nothing.
    Verdict
    push(const OnsetValue& value, bool telling, double told_bpm, const Correlations& correlation);

    /// Calls f(strength, body) for the last `keep` values taken, oldest first (keep <=
    /// recent_values and <= the values taken).
    template <class F> void replay(std::size_t keep, F&& f) const;

    /// The windows started again: the tempo told is new, and the watch waits for it to settle.
    void restarted();

  private:
    /// Whether the last values no longer repeat at the beat told (a cut to other music).
    bool beatGone(double told_bpm, const Correlations& correlation) const;

    std::array<float, recent_values> recent_strength{}; ///< all bands, ring by value index
    std::array<float, recent_values> recent_body{};     ///< body bands, ring by value index
    std::uint64_t values_seen = 0;                      ///< onset values taken so far
    int gone_checks = 0;          ///< checks in a row that found the beat told gone
    std::uint64_t gone_since = 0; ///< values_seen when the beat was first found gone
    double told_s = 0.0;          ///< s the tempo has been told since it was last withdrawn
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
