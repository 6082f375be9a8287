// SPDX-License-Identifier: MIT
// AudioClock: when each frame of the run's captured audio arrived, on the command's clock. Each
// frame's reading (its time less the audio heard so far) is late by whatever the capture held
// back and never early, so the estimate of when audio frame 0 arrived is the lowest reading,
// allowed to rise by rise_per_s a second of elapsed time (the two clocks drift apart slowly),
// and set anew by a reading more than jump_s away (a new stream, a stopped program).
// Real-time contract: plain arithmetic on a few doubles; allocates nothing, takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>

class AudioClock
{
  public:
    static constexpr double rate = 88200.0;     ///< frames per second of the captured audio
    static constexpr double rise_per_s = 0.002; ///< s a second: the most the estimate may rise
    static constexpr double jump_s = 0.25;      ///< s: a reading this far off starts anew

    // Frame thread, once per frame: at time_s (s on the command's clock) the run has delivered
    // frames_heard audio frames in all, captured of them this frame. Allocates nothing.
    void heard(double time_s, std::uint64_t frames_heard, std::size_t captured);

    // A new run: the next reading sets the estimate.
    void reset() { known_ = false; }

    bool known() const { return known_; }
    double epoch_s() const { return epoch_s_; } ///< s, when audio frame 0 arrived (if known)
    // s on the command's clock when audio frame `frame` of the run arrived (if known).
    double timeOf(double frame) const { return epoch_s_ + frame / rate; }

  private:
    double epoch_s_ = 0.0;
    double last_time_s_ = 0.0; ///< s, the time of the last reading taken
    bool known_ = false;
};
