// SPDX-License-Identifier: MIT
#include "AudioClock.h"

#include <algorithm>
#include <cmath>

void AudioClock::startTrend(double time_s, double reading)
{
    lows_[0] = Low{time_s, reading};
    lows_first_ = 0;
    lows_count_ = 1;
    slot_start_s_ = time_s;
    trend_start_s_ = time_s;
    rise_bound_ = rise_per_s;
}

void AudioClock::measureTrend(double time_s, double reading)
{
    // The lowest reading of the whole record, and of its newer half: where the readings rise
    // for good, the newer half's lowest lies above the older one by the rise between them; where
    // they fall back now and then (a sawtooth shorter than half the record), both are the same
    // low and there is no rise to follow.
    const std::size_t half = lows_count_ / 2;
    Low all = lows_[lows_first_];
    Low newer = lows_[(lows_first_ + half) % slots];
    for (std::size_t i = 0; i < lows_count_; ++i) {
        const Low& low = lows_[(lows_first_ + i) % slots];
        if (low.reading <= all.reading) {
            all = low;
        }
        if (i >= half && low.reading <= newer.reading) {
            newer = low;
        }
    }
    double trend = 0.0;
    if (newer.time_s > all.time_s) {
        trend = std::max((newer.reading - all.reading) / (newer.time_s - all.time_s), 0.0);
    }
    rise_bound_ = std::min(trend + trend_margin_per_s, rise_per_s);
    // The estimate stays no lower than the line of the lows now: where the trend was seen late,
    // it steps up to it rather than creeping at the margin. Never above the newest reading.
    const double line = all.reading + std::min(trend, rise_per_s) * (time_s - all.time_s);
    epoch_s_ = std::max(epoch_s_, std::min(line, reading));
}

void AudioClock::heard(double time_s, std::uint64_t frames_heard, std::size_t captured)
{
    if (captured == 0 && !known_) {
        return; // nothing has arrived yet to read the clock by
    }
    // The newest audio frame arrived by now: frame 0 arrived at most this long ago.
    const double reading = time_s - static_cast<double>(frames_heard) / rate;
    if (!known_ || std::fabs(reading - epoch_s_) > jump_s) {
        epoch_s_ = reading;
        known_ = true;
        startTrend(time_s, reading);
    } else {
        // The rise is bounded per second of elapsed time, whatever the frame rate.
        const double elapsed_s = std::max(time_s - last_time_s_, 0.0);
        epoch_s_ = std::min(reading, epoch_s_ + rise_bound_ * elapsed_s);
        // The record of lowest readings: one slot per slot_s, the oldest let go beyond trend_s.
        if (time_s - slot_start_s_ >= slot_s) {
            slot_start_s_ = time_s;
            if (lows_count_ == slots) {
                lows_first_ = (lows_first_ + 1) % slots;
            } else {
                ++lows_count_;
            }
            lows_[(lows_first_ + lows_count_ - 1) % slots] = Low{time_s, reading};
            if (time_s - trend_start_s_ >= trend_after_s) {
                measureTrend(time_s, reading);
            }
        } else {
            Low& newest = lows_[(lows_first_ + lows_count_ - 1) % slots];
            if (reading <= newest.reading) {
                newest = Low{time_s, reading};
            }
        }
    }
    last_time_s_ = time_s;
}
