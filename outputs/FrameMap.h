// SPDX-License-Identifier: MIT
// FrameMap: the time on the command's clock of each frame of a sound card's clock, from JACK's
// estimate of each cycle's start: a line fitted by least squares with exponential forgetting, so
// that the estimate's jitter (tens of us) averages out and the card's drift (tens of ppm) is
// followed without a step.
// Real-time contract: plain arithmetic on a few doubles; allocates nothing, takes no lock.
#pragma once

#include <cstdint>

class FrameMap
{
  public:
    /// rate: the nominal frames per second; tau_s: the forgetting time constant, s.
    void reset(double rate, double tau_s);
    /// The line starts anew from the next point (the time jumped), keeping its slope: a stall
    /// moves the card's time, not its rate.
    void restart();
    /// A cycle's first frame (counted without wrapping) and JACK's estimate of its time, ns.
    /// Until the line has a second of cycles its slope stays the one it started with and only
    /// its offset is fitted: a slope from a few cycles' jittered estimates would be far off.
    void add(std::int64_t frame, double ns);

    /// At least a second of cycles went into the line.
    bool settled() const { return frames_seen_ >= static_cast<std::int64_t>(rate_); }
    double nsAt(std::int64_t frame) const
    {
        return ns_at_base_ + static_cast<double>(frame - base_frame_) * slope_;
    }
    double frameAt(double ns) const
    {
        return static_cast<double>(base_frame_) + (ns - ns_at_base_) / slope_;
    }
    double nsPerFrame() const { return slope_; }

  private:
    double rate_ = 48000.0;
    double tau_frames_ = 4.0 * 48000.0;
    bool empty_ = true;
    std::int64_t first_frame_ = 0;
    std::int64_t frames_seen_ = 0;
    // Sums about the last point added (frame base_frame_, time base_ns_), each weighed down by
    // exp(-age / tau) with age in frames.
    std::int64_t base_frame_ = 0;
    double base_ns_ = 0.0;
    double sw_ = 0.0;
    double sf_ = 0.0;
    double st_ = 0.0;
    double sff_ = 0.0;
    double sft_ = 0.0;
    // The line: ns at base_frame_, and ns per frame.
    double ns_at_base_ = 0.0;
    double slope_ = 1e9 / 48000.0;
};
