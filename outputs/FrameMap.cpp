// SPDX-License-Identifier: MIT
#include "FrameMap.h"

#include <cmath>

void FrameMap::reset(double rate, double tau_s)
{
    *this = FrameMap{};
    rate_ = rate;
    tau_frames_ = tau_s * rate;
    slope_ = 1e9 / rate;
}

// reset takes tau in seconds, hence the division, and puts the nominal slope back, hence the saved
// copy. settled() is false again afterwards, so add keeps that slope for a second of frames.
void FrameMap::restart()
{
    const double slope = slope_;
    reset(rate_, tau_frames_ / rate_);
    slope_ = slope;
}

void FrameMap::add(std::int64_t frame, double ns)
{
    if (empty_) {
        empty_ = false;
        first_frame_ = frame;
        base_frame_ = frame;
        base_ns_ = ns;
        ns_at_base_ = ns;
        sw_ = 1.0;
        return;
    }
    // Move the origin to the new point (d frames, e ns on), then age every sum.
    const auto d = static_cast<double>(frame - base_frame_);
    const double e = ns - base_ns_;
    // The second-order sums move first because they need sf_, st_ and sw_ still about the old
    // origin.
    sff_ = sff_ - 2.0 * d * sf_ + d * d * sw_;
    sft_ = sft_ - d * st_ - e * sf_ + d * e * sw_;
    sf_ -= d * sw_;
    st_ -= e * sw_;
    const double decay = std::exp(-d / tau_frames_);
    // The new point sits at the origin, so it adds 1 to the weight and nothing to the other sums.
    sw_ = sw_ * decay + 1.0;
    sf_ *= decay;
    st_ *= decay;
    sff_ *= decay;
    sft_ *= decay;
    base_frame_ = frame;
    base_ns_ = ns;
    frames_seen_ = frame - first_frame_;

    const double mean_f = sf_ / sw_;
    const double mean_t = st_ / sw_;
    const double var_f = sff_ / sw_ - mean_f * mean_f;
    if (var_f > 0.0 && settled()) {
        slope_ = (sft_ / sw_ - mean_f * mean_t) / var_f;
    }
    ns_at_base_ = base_ns_ + mean_t - slope_ * mean_f;
}
