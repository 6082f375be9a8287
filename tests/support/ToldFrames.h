// SPDX-License-Identifier: MIT
// Told records for the sync tests: a frame at a time on the command's clock, telling a tempo (or
// none, at 0 BPM) and, where a place in the bar is given, a beat that falls at the frame's time.
#pragma once

#include "Told.h"

#include <cstdint>

inline ToldFrame toldAt(std::int64_t t_ns, double bpm, int in_bar = -1)
{
    ToldFrame f;
    f.time_ns = t_ns;
    f.time_s = static_cast<double>(t_ns) / 1e9;
    f.has_tempo = bpm > 0.0;
    f.bpm = bpm;
    if (in_bar >= 0) {
        f.beat = true;
        f.beat_in_bar = in_bar;
        f.beat_time_s = f.time_s;
    }
    f.next_beat_s = f.time_s;
    return f;
}
