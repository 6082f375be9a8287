// SPDX-License-Identifier: MIT
// AudioClock: when each frame of the run's captured audio arrived, on the command's clock. Each
// frame's reading (its time less the audio heard so far) is late by whatever the capture held
// back and never early, so the estimate of when audio frame 0 arrived is the lowest reading,
// allowed to rise as fast as the lowest readings themselves rise over the last trend_s (the two
// clocks drift apart slowly) and a little more, at most rise_per_s a second of elapsed time, and
// set anew by a reading more than jump_s away (a new stream, a stopped program). A capture whose
// delivery runs ahead for seconds and then falls back at once (a sound server's own buffering)
// leaves the lowest readings where they were, so the estimate does not follow its sawtooth.
// Real-time contract: plain arithmetic on a few doubles; allocates nothing, takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

class AudioClock
{
  public:
    static constexpr double rate = 88200.0;     ///< frames per second of the captured audio
    static constexpr double rise_per_s = 0.002; ///< s a second: the most the estimate may rise
    static constexpr double jump_s = 0.25;      ///< s: a reading this far off starts anew
    /// s of readings over which the lowest readings' rise is measured (longer than the sawtooth
    /// of a sound server's buffering, some 12 s here).
    static constexpr double trend_s = 32.0;
    /// s of readings before the trend is measured; until then the estimate may rise rise_per_s.
    static constexpr double trend_after_s = 4.0;
    /// s a second the estimate may rise beyond the measured trend (its error, 100 ppm).
    static constexpr double trend_margin_per_s = 0.0001;

    // Frame thread, once per frame: at time_s (s on the command's clock) the run has delivered
    // frames_heard audio frames in all, captured of them this frame. Allocates nothing.
    void heard(double time_s, std::uint64_t frames_heard, std::size_t captured);

    // A new run: the next reading sets the estimate.
    void reset() { known_ = false; }

    bool known() const { return known_; }
    double epoch_s() const { return epoch_s_; } ///< s, when audio frame 0 arrived (if known)
    // s on the command's clock when audio frame `frame` of the run arrived (if known).
    double timeOf(double frame) const { return epoch_s_ + frame / rate; }
    /// s a second the estimate may rise now: the lowest readings' trend and the margin, or
    /// rise_per_s before the trend is measured.
    double risePerS() const { return rise_bound_; }

  private:
    static constexpr std::size_t slots = 32; ///< lowest readings kept, one per trend_s / slots
    static constexpr double slot_s = trend_s / static_cast<double>(slots);

    // Starts the record of lowest readings with this one.
    void startTrend(double time_s, double reading);
    // The rise bound from the lowest reading of the whole record and of its newer half, and the
    // estimate raised to the line through them where it lies below (time_s: now, reading: its).
    void measureTrend(double time_s, double reading);

    double epoch_s_ = 0.0;
    double last_time_s_ = 0.0; ///< s, the time of the last reading taken
    bool known_ = false;
    double rise_bound_ = rise_per_s; ///< s a second the estimate may rise

    /// The lowest reading of each slot_s of time, oldest first from lows_first_; its time.
    struct Low
    {
        double time_s;
        double reading;
    };
    std::array<Low, slots> lows_{};
    std::size_t lows_first_ = 0; ///< the oldest slot held
    std::size_t lows_count_ = 0; ///< slots held, the newest still filling
    double slot_start_s_ = 0.0;  ///< s, where the newest slot began
    double trend_start_s_ = 0.0; ///< s, the first reading of the record
};
