// SPDX-License-Identifier: MIT
#include "BeatFit.h"

#include <cmath>

namespace rhythm {

void BeatFit::push(double anchor, double period)
{
    if (!(period > 0.0) || !std::isfinite(anchor)) {
        reset();
        return;
    }
    if (count == 0) {
        first = 0;
        ring[0] = Beat{0.0, anchor};
        count = 1;
        fitted = false;
        return;
    }
    Beat& newest = ring[(first + count - 1) % capacity];
    const double beats_on = std::round((anchor - newest.position) / period);
    if (beats_on == 0.0) {
        // The same beat, placed again: the newest placement has seen the most onsets after it.
        if (anchor == newest.position) {
            return;
        }
        newest.position = anchor;
        fit(false);
        return;
    }
    const double number = newest.number + beats_on;
    // A beat well off the line (or, before there is one, off the grid's period) means the
    // grid jumped or the tempo moved.
    const double predicted = fitted ? offset + slope * number : newest.position + beats_on * period;
    if (beats_on < 0.0 || std::abs(anchor - predicted) > off_line * period) {
        reset();
        push(anchor, period);
        return;
    }
    if (count == capacity) {
        first = (first + 1) % capacity;
        --count;
    }
    ring[(first + count) % capacity] = Beat{number, anchor};
    ++count;
    // Beats older than the window leave the line.
    const double newest_position = at(count - 1).position;
    while (count > 1 && newest_position - at(0).position > window_s * values_per_s) {
        first = (first + 1) % capacity;
        --count;
    }
    fit(true);
}

void BeatFit::fit(bool appended)
{
    // Centred sums: the numbers and positions grow without bound, their spread does not.
    const Beat& origin = at(0);
    double sx = 0.0;
    double sy = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        sx += at(i).number - origin.number;
        sy += at(i).position - origin.position;
    }
    const double n = static_cast<double>(count);
    const double mx = sx / n;
    const double my = sy / n;
    double sxx = 0.0;
    double sxy = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double dx = at(i).number - origin.number - mx;
        const double dy = at(i).position - origin.position - my;
        sxx += dx * dx;
        sxy += dx * dy;
    }
    if (sxx > 0.0) {
        slope = sxy / sxx;
        offset = origin.position + my - slope * (origin.number + mx);
    }
    // Whether the line is long enough is decided when a beat joins it, not when the newest is
    // placed again: a placement that moves with the tempo told must not switch the line on and off.
    if (appended) {
        const double span = at(count - 1).position - origin.position;
        fitted = count >= min_beats && span >= min_span_s * values_per_s;
    }
    fitted = fitted && sxx > 0.0 && slope > 0.0;
}

} // namespace rhythm
