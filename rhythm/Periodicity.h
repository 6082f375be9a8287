// SPDX-License-Identifier: MIT
// Periodicity: how periodic the onset signal has been over a sliding window of 6 s, as the
// normalised autocorrelation of its last 600 values at lags of 1 to 400 values (4 s), kept exactly
// in integers, and a comb salience per tempo that sums the autocorrelation at 1 to 4 beat periods.
// Real-time contract: allocates nothing, takes no lock, does no I/O; push() costs about 800
// integer multiply-adds; the first correlation() after a push works out every lag's at once
// (400 pairs of divisions), and the queries after it read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rhythm {

class Periodicity
{
  public:
    static constexpr std::size_t window_values = 600; ///< onset values in the window (6 s)
    static constexpr std::size_t max_lag = 400;       ///< values: 4 beats at 60 BPM
    static constexpr std::size_t min_terms = 150;     ///< products a lag needs to count (1.5 s)
    static constexpr double min_bpm = 60.0;           ///< lowest tempo best() looks at
    static constexpr double max_bpm = 200.0;          ///< highest tempo best() looks at
    static constexpr double prior_bpm = 120.0;        ///< centre of best()'s tempo preference
    static constexpr double prior_octaves = 1.0;      ///< its spread, standard deviation in octaves
    /// Onset values below this count as nothing: the residue of a steady tone is not a rhythm.
    static constexpr float strength_floor = 0.08f;
    /// Strength squared added to the window's variance before normalising: the few values of
    /// noise above strength_floor make a tiny variance whose correlations mean nothing, while the
    /// variance of music at -30 dBFS is twenty times this.
    static constexpr double variance_floor = 1e-4;
    /// Salience that separates steady music (above) from beat-less input (below): white noise,
    /// a steady tone, a held chord, room noise with hum, silence.
    static constexpr double music_threshold = 0.2;

    struct Tempo
    {
        double bpm;      ///< beats per minute, in [min_bpm, max_bpm]; 0 before any evidence
        double salience; ///< comb salience at bpm, -1..1 (0 without evidence)
    };

    /// A window whose lags count from `terms` products on (min_terms unless told otherwise).
    explicit Periodicity(std::size_t terms = min_terms) : terms_needed(terms) {}

    /// Takes the next onset value. Any one thread; allocates nothing.
    void push(float strength);
    /// Forgets every value: the window starts empty again. Allocates nothing.
    void reset();

    /// Normalised autocorrelation at a lag of 1..max_lag values, the covariance over the variance
    /// plus variance_floor: near 1 for a strong signal that repeats exactly; 0 while the lag has
    /// fewer than the window's products a lag needs (min_terms by default) or the window is flat.
    /// The first query after a push() or reset() works out every lag's; the rest read them.
    double correlation(std::size_t lag) const;

    /// Whether the window holds the products a lag needs: correlation(lag) means something.
    bool covers(std::size_t lag) const
    {
        const std::uint64_t n = pushed < window_values ? pushed : window_values;
        return lag >= 1 && lag <= max_lag && n >= lag + terms_needed;
    }

    /// Comb salience at a tempo: the mean of the best correlation within one value of m beat
    /// periods, m = 1..4, over the multiples the window covers. 0 outside 30..300 BPM.
    double salience(double bpm) const;

    /// The tempo in min_bpm..max_bpm with the highest salience weighted by a log-Gaussian
    /// preference around prior_bpm, and its (unweighted) salience.
    Tempo best() const;

    std::uint64_t valuesPushed() const { return pushed; }

  private:
    static constexpr std::size_t ring = 1024; // > window_values + max_lag, a power of two
    static_assert(ring > window_values + max_lag, "the ring must hold a window and a lag");
    static constexpr double quantum = 65536.0; // quantised values per unit of strength

    // The window's size and mean and the correlations' denominator (the variance plus its floor);
    // flat while the variance is not positive.
    struct Moments
    {
        std::uint64_t n = 0;
        double mean = 0.0;
        double scale = 0.0;
        bool flat = true;
    };
    Moments moments() const;
    // Every lag's correlation into `correlations`, from the window as it is now.
    void workOutCorrelations() const;

    /// Quantised values, zeros before the first; slot i of the ring is at i and at i + ring.
    std::array<std::uint32_t, 2 * ring> history{};
    std::array<std::int64_t, max_lag + 1> sums{}; ///< sum of q[i] * q[i - lag], both in the window
    std::int64_t total = 0;                       ///< sum over the window of q[i]
    std::uint64_t pushed = 0;                     ///< values pushed so far
    std::size_t terms_needed;                     ///< products a lag needs to count
    /// correlation(lag) at [lag], 0 at [0] and at [max_lag + 1]; valid while !stale. Worked out
    /// on demand, so mutable: a cache of values that depend only on the window.
    mutable std::array<double, max_lag + 2> correlations{};
    mutable bool stale = true; ///< the window changed since `correlations` was worked out
};

// --- Inline implementations ---

inline double Periodicity::correlation(std::size_t lag) const
{
    if (lag == 0 || lag > max_lag) {
        return 0.0;
    }
    if (stale) {
        workOutCorrelations();
    }
    return correlations[lag];
}

} // namespace rhythm
