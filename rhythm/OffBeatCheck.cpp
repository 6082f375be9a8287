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
    off_average.fill(0.0);
    beats_since_turn = 0;
    wins.fill(0);
    shift_share = 0.0;
}

bool OffBeatCheck::push(float low, bool beat_now, double period_values, double last_beat)
{
    recent[pushed & (ring - 1)] = low;
    ++pushed;
    if (!(period_values > 0.0)) {
        reset();
        return shifted();
    }
    if (!beat_now) {
        return shifted();
    }
    // The beat before this one and the offsets after it are wholly in the past by now.
    const double span = 1.5 * period_values + reach_values;
    constexpr std::uint32_t mask = (1u << recent_beats) - 1u;
    if (previous_beat >= 0.0 && last_beat - previous_beat < span &&
        static_cast<double>(pushed) - previous_beat < static_cast<double>(ring) - span) {
        const double on = peakNear(previous_beat);
        on_average += smoothing * (on - on_average);
        std::array<double, offsets.size()> off{};
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            off[i] = peakNear(previous_beat + offsets[i] * period_values);
            wins[i] = ((wins[i] << 1) | (off[i] > on ? 1u : 0u)) & mask;
            off_average[i] += smoothing * (off[i] - off_average[i]);
        }
        ++beats_since_turn;
        // The offset that carries the most among those that pass the rule.
        std::size_t turn = offsets.size();
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            // A swung "and" (a third of a beat from the beat) turns on less, but on every beat,
            // and only at a tempo where a third of a beat is not one of a straight feel's notes.
            const bool half = offsets[i] == 0.5;
            if (!half && period_values < swing_min_period) {
                continue;
            }
            if (beats_since_turn >= settle_beats && off_average[i] >= floor &&
                off_average[i] > (half ? flip_ratio : swing_ratio) * on_average &&
                std::popcount(wins[i]) >= (half ? recent_wins : recent_beats) &&
                (turn == offsets.size() || off_average[i] > off_average[turn])) {
                turn = i;
            }
        }
        if (turn < offsets.size()) {
            shift_share += offsets[turn];
            shift_share -= std::floor(shift_share);
            // From the new beats the old one lies at the complement of the offset (the offsets
            // are symmetric about half a beat): its evidence carries over, the rest starts again.
            const std::size_t back = offsets.size() - 1 - turn;
            const double old_on = on_average;
            const std::uint32_t old_wins = wins[turn];
            on_average = off_average[turn];
            off_average.fill(0.0);
            wins.fill(0);
            off_average[back] = old_on;
            wins[back] = ~old_wins & mask;
            beats_since_turn = 0;
        }
    }
    previous_beat = last_beat;
    return shifted();
}

} // namespace rhythm
