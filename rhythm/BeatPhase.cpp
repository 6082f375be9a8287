// SPDX-License-Identifier: MIT
#include "BeatPhase.h"

#include <algorithm>
#include <cmath>

namespace rhythm {

namespace {

constexpr double score_memory = 0.6; // share of the cumulative score carried from a beat back
constexpr double transition_tightness = 5.0; // of the log-Gaussian window around one period
constexpr double template_decay = 0.5; // weight of each older beat of the template that places
constexpr double hold_decay = 0.8;     // the same for the template that chooses the phase
constexpr double switch_ratio = 1.15;  // how much better another phase must match to take over
constexpr double jump_ratio = 1.5;     // how much better on the last beats alone: a moved phase
constexpr double jump_hold = 0.5; // share of a period the recent beats must keep to a moved phase
constexpr double jump_apart = 0.125; // share of a period another phase lies at least from the held
constexpr double strength_rate = 0.005; // share of the onset strength its mean takes per value
constexpr double quiet_share = 0.2;     // of that mean, over the last beat: a break
constexpr double follow_values = 2.0;   // the held grid follows its best match within this

} // namespace

void BeatPhase::setPeriod(double period)
{
    if (period == period_values) {
        return;
    }
    period_values = period;
    for (std::size_t v = 0; v < transition.size(); ++v) {
        float w = 0.0f;
        if (period > 0.0 && static_cast<double>(v) >= 0.5 * period &&
            static_cast<double>(v) <= 2.0 * period) {
            const double x = transition_tightness * std::log(static_cast<double>(v) / period);
            w = static_cast<float>(std::exp(-0.5 * x * x));
        }
        transition[v] = w;
    }
}

void BeatPhase::smoothTo(std::uint64_t k, bool restart)
{
    const double p = period_values;
    if (restart || std::fabs(p - smooth_period) >= restart_share * p) {
        smooth_beat = anchor;
        smooth_drift = 0.0;
        far_side = 0;
    }
    smooth_period = p;
    // The beat of the smoothed grid after smooth_beat, once its onsets are in. A tempo given
    // anew may leave more than one such beat behind: each is measured in turn.
    const double newest = static_cast<double>(k);
    while (smooth_beat + p + smooth_drift + measure_after_values <= newest) {
        const double expected = smooth_beat + p + smooth_drift;
        // Where the matched grid puts this beat: its beat nearest the prediction.
        const double measured = anchor + std::round((expected - anchor) / p) * p;
        const double error = measured - expected;
        if (std::fabs(error) > far_values) {
            const int side = error > 0.0 ? 1 : -1;
            if (side == far_side) {
                smooth_beat = measured; // the second in a row: the phase moved
                smooth_drift = 0.0;
                far_side = 0;
            } else {
                smooth_beat = expected; // one stray beat: passed over
                far_side = side;
            }
            continue;
        }
        far_side = 0;
        smooth_beat = expected + smooth_gain * error;
        smooth_drift = std::clamp(smooth_drift + period_gain * error, -max_period_drift * p,
                                  max_period_drift * p);
    }
}

double BeatPhase::scoreAt(double index) const
{
    const double newest = static_cast<double>(pushed) - 1.0;
    if (index < 0.0 || index > newest || newest - index >= static_cast<double>(ring - 2)) {
        return 0.0;
    }
    const auto low = static_cast<std::uint64_t>(std::floor(index));
    const double frac = index - static_cast<double>(low);
    const double a = score[low & (ring - 1)];
    const double b =
        low + 1 <= static_cast<std::uint64_t>(newest) ? score[(low + 1) & (ring - 1)] : a;
    return a + frac * (b - a);
}

BeatPhase::Match BeatPhase::templateAt(double at) const
{
    Match match{0.0, 0.0};
    double weight = 1.0;
    double hold_weight = 1.0;
    for (int m = 0; m < template_beats; ++m) {
        const double s = scoreAt(at - m * period_values);
        match.recent += weight * s;
        match.held += hold_weight * s;
        weight *= template_decay;
        hold_weight *= hold_decay;
    }
    return match;
}

void BeatPhase::push(float strength, double bpm)
{
    const bool has_tempo = bpm >= min_bpm && bpm <= max_bpm;
    setPeriod(has_tempo ? 6000.0 / bpm : 0.0);
    const std::uint64_t k = pushed;
    // The beat the previous value's matched grid predicted falls in this one (at most one per
    // half period).
    beat_now = predicted && has_tempo && matched_next <= static_cast<double>(k) &&
               matched_next - last_beat >= 0.5 * period_values;
    if (beat_now) {
        last_beat = matched_next;
    }

    // Cumulative score: the value, plus the best earlier score about one beat back.
    double carried = 0.0;
    if (has_tempo) {
        const auto first = static_cast<std::size_t>(std::ceil(0.5 * period_values));
        const auto last = static_cast<std::size_t>(std::floor(2.0 * period_values));
        for (std::size_t v = first; v <= last && v <= k; ++v) {
            carried =
                std::max(carried, static_cast<double>(transition[v]) * score[(k - v) & (ring - 1)]);
        }
    }
    const auto value = static_cast<double>(strength);
    score[k & (ring - 1)] =
        has_tempo ? (1.0 - score_memory) * value + score_memory * carried : value;
    strength_total += value;
    strength_totals[k & (ring - 1)] = strength_total;
    strength_mean += strength_rate * (value - strength_mean);
    ++pushed;

    if (!has_tempo) {
        predicted = false;
        is_locked = false;
        has_grid = false;
        phase_confidence = 0.0;
        return;
    }

    // Template match for the anchors k, k - 1, ..., k - span: every phase at this period.
    // The match of an anchor depends only on the period and on scores that never change once
    // pushed (the ring holds far more than the template reaches back), so the previous value's
    // matches at the same period hold for the same anchors: they move one place older, and only
    // the newest anchor is matched afresh.
    const auto span = static_cast<std::size_t>(std::ceil(period_values)) + 1;
    const bool reuse = candidates_valid && candidates_index + 1 == k &&
                       candidates_period == period_values && k > span;
    if (reuse) {
        std::copy_backward(candidate.begin(), candidate.begin() + static_cast<std::ptrdiff_t>(span),
                           candidate.begin() + static_cast<std::ptrdiff_t>(span + 1));
        candidate[0] = templateAt(static_cast<double>(k));
    } else {
        for (std::size_t j = 0; j <= span; ++j) {
            candidate[j] = j <= k ? templateAt(static_cast<double>(k - j)) : Match{0.0, 0.0};
        }
    }
    candidates_valid = true;
    candidates_index = k;
    candidates_period = period_values;
    double total = 0.0;
    std::size_t best = 1;      // by the recent beats
    std::size_t best_held = 1; // by the longer memory
    for (std::size_t j = 1; j < span; ++j) {
        total += candidate[j].recent;
        if (candidate[j].recent > candidate[best].recent) {
            best = j;
        }
        if (candidate[j].held > candidate[best_held].held) {
            best_held = j;
        }
    }
    const double best_score = candidate[best].recent;
    if (!(best_score > 0.0)) {
        predicted = false;
        is_locked = false;
        has_grid = false;
        phase_confidence = 0.0;
        return;
    }
    // Parabolic refinement of an anchor between its neighbours, on the recent beats' match.
    auto refined = [&](std::size_t j) {
        const double left = candidate[j + 1].recent; // older
        const double mid = candidate[j].recent;
        const double right = candidate[j - 1].recent; // newer
        const double curve = left - 2.0 * mid + right;
        double offset = 0.0;
        if (curve < 0.0) {
            offset = std::clamp(0.5 * (left - right) / curve, -0.5, 0.5);
        }
        return static_cast<double>(k - j) + offset;
    };
    // How far an anchor lies from the held one, as a share of a period (0 .. 0.5).
    auto apartShare = [&](double at) {
        double share = std::fmod(at - anchor, period_values) / period_values;
        if (share < 0.0) {
            share += 1.0;
        }
        return std::min(share, 1.0 - share);
    };
    // The anchor in phase with `at` (within follow_values, modulo a period) that the recent beats
    // match best, or the held memory with held set; 0 for none.
    auto inPhase = [&](double at, bool held) {
        // The anchors k - j, j in [1, span), lie within follow_values of a beat at + n * period
        // for at most two n.
        const double oldest = static_cast<double>(k) - static_cast<double>(span - 1);
        const double newest = static_cast<double>(k - 1);
        std::size_t found = 0;
        for (double n = std::ceil((oldest - follow_values - at) / period_values);
             at + n * period_values <= newest + follow_values; n += 1.0) {
            const double beat = at + n * period_values;
            const double from = std::max(oldest, std::ceil(beat - follow_values));
            const double to = std::min(newest, std::floor(beat + follow_values));
            for (double i = from; i <= to; i += 1.0) {
                const auto j = static_cast<std::size_t>(static_cast<double>(k) - i);
                const double match = held ? candidate[j].held : candidate[j].recent;
                const double found_match = held ? candidate[found].held : candidate[found].recent;
                if (found == 0 || match > found_match) {
                    found = j;
                }
            }
        }
        return found;
    };
    const double mean = total / static_cast<double>(span - 1);
    phase_confidence = std::clamp((best_score - mean) / best_score, 0.0, 1.0);

    // The phase is the one the longer memory matches best, placed where the recent beats match
    // it best.
    const std::size_t chosen =
        std::max<std::size_t>(1, inPhase(static_cast<double>(k - best_held), false));
    bool new_grid = false;
    if (!has_grid) {
        anchor = refined(chosen);
        has_grid = true;
        held_since = static_cast<double>(k);
        new_grid = true;
    } else {
        // Another phase takes over when the longer memory matches it better and the recent
        // beats agree (a syncopated bar or a fill does not turn the grid), or when the recent
        // beats alone match another far better (the music's phase moved).
        // Over a beat with next to no onsets (a break) the scores only echo the beats before
        // it: nothing there to turn or move the grid by.
        const auto beat_values = std::min<std::uint64_t>(pushed, span - 1);
        const double beat_sum =
            strength_total -
            (beat_values < pushed ? strength_totals[(k - beat_values) & (ring - 1)] : 0.0);
        const bool quiet =
            beat_sum < quiet_share * strength_mean * static_cast<double>(beat_values);
        const std::size_t near = inPhase(anchor, false);
        const std::size_t near_held = inPhase(anchor, true);
        std::size_t next = 0;
        if (near == 0 || near_held == 0) {
            next = chosen;
        } else if (quiet) {
            next = 0; // the grid coasts where it is
        } else if (candidate[best].recent > jump_ratio * candidate[near].recent &&
                   apartShare(static_cast<double>(k - best)) > jump_apart) {
            // The recent beats must keep to it for a while: not a few accents off the beat.
            jump_values += 1.0;
            if (jump_values > jump_hold * period_values) {
                next = best;
            }
        } else if (candidate[best_held].held > switch_ratio * candidate[near_held].held &&
                   candidate[chosen].recent > candidate[near].recent &&
                   apartShare(static_cast<double>(k - chosen)) > jump_apart) {
            next = chosen;
        }
        if (!(candidate[best].recent > jump_ratio * candidate[near].recent)) {
            jump_values = 0.0;
        }
        if (next != 0) {
            jump_values = 0.0;
            anchor = refined(next);
            ++phase_changes;
            held_since = static_cast<double>(k);
            new_grid = true;
        } else if (!quiet) {
            anchor = refined(near);
        }
    }
    if (phase_confidence < lock_confidence) {
        held_since = static_cast<double>(k);
    }
    // The first beat after k of a grid through `beat` (before the shift) at `period`.
    auto nextOf = [&](double beat, double period) {
        const double told_anchor = beat + shift_share * period_values;
        return told_anchor +
               std::floor((static_cast<double>(k) - told_anchor) / period + 1.0) * period;
    };
    matched_next = nextOf(anchor, period_values);
    next_beat = matched_next;
    if (grid_kind == Grid::smoothed) {
        smoothTo(k, new_grid);
        next_beat = nextOf(smooth_beat, period_values + smooth_drift);
    }
    predicted = true;
    is_locked = static_cast<double>(k) - held_since >= lock_beats * period_values;
}

} // namespace rhythm
