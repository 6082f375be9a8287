// SPDX-License-Identifier: MIT
#include "AudioClock.h"

#include <algorithm>
#include <cmath>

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
    } else {
        // The rise is bounded per second of elapsed time, whatever the frame rate.
        const double elapsed_s = std::max(time_s - last_time_s_, 0.0);
        epoch_s_ = std::min(reading, epoch_s_ + rise_per_s * elapsed_s);
    }
    last_time_s_ = time_s;
}
