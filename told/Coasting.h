// SPDX-License-Identifier: MIT
// Coasting: once the engine stops holding its tempo, the last tempo it held is still told ("not
// held") for coast_beats of its beats, less and less sure, and then no tempo is told until one is
// held again. Where the engine says the music changed, the last tempo is not coasted on at all.
// Real-time contract: plain state; allocates nothing, takes no lock.
#pragma once

class Coasting
{
  public:
    static constexpr double coast_beats = 8.0; ///< beats told after the hold ends

    // Frame thread, once per frame while the engine holds bpm (BPM) at time_s (s).
    void held(double time_s, double bpm)
    {
        bpm_ = bpm;
        until_s_ = time_s + coast_beats * 60.0 / bpm;
    }

    // Frame thread: the music changed; the last tempo held has no evidence left to coast on.
    void forget() { bpm_ = 0.0; }

    // Whether the last tempo held is still told at time_s, while nothing is held.
    bool coasting(double time_s) const { return bpm_ > 0.0 && time_s < until_s_; }
    double bpm() const { return bpm_; } ///< BPM, the tempo coasted on (0 before any)
    // The share of the coast left at time_s: 1 as the hold ends, 0 at its last moment.
    double left(double time_s) const { return (until_s_ - time_s) / (coast_beats * 60.0 / bpm_); }

  private:
    double bpm_ = 0.0;
    double until_s_ = 0.0; ///< s, told until then
};
