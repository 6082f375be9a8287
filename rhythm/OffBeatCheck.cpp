// SPDX-License-Identifier: MIT
#include "OffBeatCheck.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace rhythm {

double OffBeatCheck::peakNear(const Evidence& sound, double index) const
{
    const auto centre = static_cast<std::int64_t>(std::llround(index));
    const auto newest = static_cast<std::int64_t>(pushed) - 1;
    float best = 0.0f;
    for (std::int64_t i = centre - reach_values; i <= centre + reach_values; ++i) {
        if (i >= 0 && i <= newest && newest - i < static_cast<std::int64_t>(ring)) {
            best = std::max(best, sound.recent[static_cast<std::size_t>(i) & (ring - 1)]);
        }
    }
    return static_cast<double>(best);
}

void OffBeatCheck::reset()
{
    for (Evidence& sound : evidence) {
        sound.on_average = 0.0;
        sound.off_average.fill(0.0);
        sound.wins.fill(0);
    }
    previous_beat = -1.0;
    beats_since_turn = 0;
    shift_share = 0.0;
    turned_by = sounds;
}

std::size_t OffBeatCheck::turnFor(Sound sound, double period_values) const
{
    const Evidence& e = evidence[sound];
    // The low bands may hold a few notes between the beats that the lowest band does not (a
    // pickup, a fill), so they turn half a beat on 7 beats of 8; the lowest band holds the kick
    // and the bass alone, so it turns half a beat on a smaller margin than they do (and a third
    // on a larger one), but only where every one of the recent beats agrees.
    const bool lowest = sound == lowest_band;
    const double half_ratio = lowest ? lowest_ratio : flip_ratio;
    const double third_ratio = lowest ? lowest_ratio : swing_ratio;
    const int half_wins = lowest ? recent_beats : recent_wins;
    const double needed = lowest ? lowest_floor : floor;
    std::size_t turn = offsets.size();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        // A swung "and" (a third of a beat from the beat) turns on less, but on every beat,
        // and only at a tempo where a third of a beat is not one of a straight feel's notes.
        const bool half = offsets[i] == 0.5;
        if (!half && period_values < swing_min_period) {
            continue;
        }
        if (e.off_average[i] >= needed &&
            e.off_average[i] > (half ? half_ratio : third_ratio) * e.on_average &&
            std::popcount(e.wins[i]) >= (half ? half_wins : recent_beats) &&
            (turn == offsets.size() || e.off_average[i] > e.off_average[turn])) {
            turn = i;
        }
    }
    return turn;
}

bool OffBeatCheck::push(
    float low, float lowest_level, bool beat_now, double period_values, double last_beat)
{
    // The lowest band's rise in magnitude (C |X|, not its log): a new kick or bass note counts
    // by how loud it is there, so that the spill of a loud chord just above the band, a large
    // step in log magnitude out of near silence, weighs little against a soft kick.
    const float magnitude = std::expm1(lowest_level);
    const float rise = pushed == 0 ? 0.0f : std::max(0.0f, magnitude - previous_lowest);
    previous_lowest = magnitude;
    evidence[low_bands].recent[pushed & (ring - 1)] = low;
    evidence[lowest_band].recent[pushed & (ring - 1)] = rise;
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
        for (Evidence& sound : evidence) {
            const double on = peakNear(sound, previous_beat);
            sound.on_average += smoothing * (on - sound.on_average);
            for (std::size_t i = 0; i < offsets.size(); ++i) {
                const double off = peakNear(sound, previous_beat + offsets[i] * period_values);
                sound.wins[i] = ((sound.wins[i] << 1) | (off > on ? 1u : 0u)) & mask;
                sound.off_average[i] += smoothing * (off - sound.off_average[i]);
            }
        }
        ++beats_since_turn;
        // The first sound, in order, with an offset that passes the rule decides.
        std::size_t turn = offsets.size();
        std::size_t by = sounds;
        for (std::size_t s = 0; s < sounds && beats_since_turn >= settle_beats; ++s) {
            turn = turnFor(static_cast<Sound>(s), period_values);
            if (turn < offsets.size()) {
                by = s;
                break;
            }
        }
        if (turn < offsets.size()) {
            shift_share += offsets[turn];
            shift_share -= std::floor(shift_share);
            turned_by = static_cast<Sound>(by);
            // From the new beats the old one lies at the complement of the offset (the offsets
            // are symmetric about half a beat): its evidence carries over, the rest starts again,
            // for every sound alike.
            const std::size_t back = offsets.size() - 1 - turn;
            for (Evidence& sound : evidence) {
                const double old_on = sound.on_average;
                const std::uint32_t old_wins = sound.wins[turn];
                sound.on_average = sound.off_average[turn];
                sound.off_average.fill(0.0);
                sound.wins.fill(0);
                sound.off_average[back] = old_on;
                sound.wins[back] = ~old_wins & mask;
            }
            beats_since_turn = 0;
        }
    }
    previous_beat = last_beat;
    return shifted();
}

} // namespace rhythm
