// SPDX-License-Identifier: MIT
#include "OffBeatCheck.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace rhythm {

double OffBeatCheck::peakNear(double index) const
{
    const auto centre = static_cast<std::int64_t>(std::llround(index));
    const auto newest = static_cast<std::int64_t>(pushed) - 1;
    float best = 0.0f;
    for (std::int64_t i = centre - reach_values; i <= centre + reach_values; ++i) {
        if (i >= 0 && i <= newest && newest - i < static_cast<std::int64_t>(ring)) {
            best = std::max(best, recent[static_cast<std::size_t>(i) & (ring - 1)]);
        }
    }
    return static_cast<double>(best);
}

void OffBeatCheck::reset()
{
    previous_beat = -1.0;
    on_average = 0.0;
    off_average = 0.0;
    beats_since_turn = 0;
    wins = 0;
    is_shifted = false;
}

bool OffBeatCheck::push(float low, bool beat_now, double period_values, double last_beat)
{
    recent[pushed & (ring - 1)] = low;
    ++pushed;
    if (!(period_values > 0.0)) {
        reset();
        return is_shifted;
    }
    if (!beat_now) {
        return is_shifted;
    }
    // The beat before this one and its half-beat are wholly in the past by now.
    const double span = 1.5 * period_values + reach_values;
    if (previous_beat >= 0.0 && last_beat - previous_beat < span &&
        static_cast<double>(pushed) - previous_beat < static_cast<double>(ring) - span) {
        const double on = peakNear(previous_beat);
        const double off = peakNear(previous_beat + 0.5 * period_values);
        wins = ((wins << 1) | (off > on ? 1u : 0u)) & ((1u << recent_beats) - 1u);
        on_average += smoothing * (on - on_average);
        off_average += smoothing * (off - off_average);
        ++beats_since_turn;
        if (beats_since_turn >= settle_beats && off_average >= floor &&
            off_average > flip_ratio * on_average && std::popcount(wins) >= recent_wins) {
            is_shifted = !is_shifted;
            std::swap(on_average, off_average);
            wins = ~wins & ((1u << recent_beats) - 1u);
            beats_since_turn = 0;
        }
    }
    previous_beat = last_beat;
    return is_shifted;
}

} // namespace rhythm
