// SPDX-License-Identifier: MIT
#include "BeatPhase.h"

#include <algorithm>
#include <cmath>

namespace rhythm {

namespace {

constexpr double score_memory = 0.6; // share of the cumulative score carried from a beat back
constexpr double transition_tightness = 5.0; // of the log-Gaussian window around one period
constexpr double template_decay = 0.5;       // weight of each older beat of the template
constexpr double switch_ratio = 1.1;  // how much better another phase must match to take over
constexpr double follow_values = 2.0; // the held grid follows its best match within this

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

double BeatPhase::templateAt(double at) const
{
    double sum = 0.0;
    double weight = 1.0;
    for (int m = 0; m < template_beats; ++m) {
        sum += weight * scoreAt(at - m * period_values);
        weight *= template_decay;
    }
    return sum;
}

void BeatPhase::push(float strength, double bpm)
{
    const bool has_tempo = bpm >= min_bpm && bpm <= max_bpm;
    setPeriod(has_tempo ? 6000.0 / bpm : 0.0);
    const std::uint64_t k = pushed;
    // The beat the previous value predicted falls in this one (at most one per half period).
    beat_now = predicted && has_tempo && next_beat <= static_cast<double>(k) &&
               next_beat - last_beat >= 0.5 * period_values;
    if (beat_now) {
        last_beat = next_beat;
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
            candidate[j] = j <= k ? templateAt(static_cast<double>(k - j)) : 0.0;
        }
    }
    candidates_valid = true;
    candidates_index = k;
    candidates_period = period_values;
    double total = 0.0;
    std::size_t best = 1;
    for (std::size_t j = 0; j <= span; ++j) {
        if (j >= 1 && j < span) {
            total += candidate[j];
            if (candidate[j] > candidate[best]) {
                best = j;
            }
        }
    }
    const double best_score = candidate[best];
    if (!(best_score > 0.0)) {
        predicted = false;
        is_locked = false;
        has_grid = false;
        phase_confidence = 0.0;
        return;
    }
    // Parabolic refinement of the best anchor between its neighbours.
    auto refined = [&](std::size_t j) {
        const double left = candidate[j + 1]; // older
        const double mid = candidate[j];
        const double right = candidate[j - 1]; // newer
        const double curve = left - 2.0 * mid + right;
        double offset = 0.0;
        if (curve < 0.0) {
            offset = std::clamp(0.5 * (left - right) / curve, -0.5, 0.5);
        }
        return static_cast<double>(k - j) + offset;
    };
    const double mean = total / static_cast<double>(span - 1);
    phase_confidence = std::clamp((best_score - mean) / best_score, 0.0, 1.0);

    const double best_anchor = refined(best);
    if (!has_grid) {
        anchor = best_anchor;
        has_grid = true;
        held_since = static_cast<double>(k);
    } else {
        // The best match in phase with the held grid (within follow_values, modulo a period).
        std::size_t near = 0;
        double near_score = -1.0;
        for (std::size_t j = 1; j < span; ++j) {
            double apart = std::fmod(static_cast<double>(k - j) - anchor, period_values);
            if (apart < 0.0) {
                apart += period_values;
            }
            apart = std::min(apart, period_values - apart);
            if (apart <= follow_values && candidate[j] > near_score) {
                near = j;
                near_score = candidate[j];
            }
        }
        if (near == 0 || best_score > switch_ratio * near_score) {
            anchor = best_anchor;
            ++phase_changes;
            held_since = static_cast<double>(k);
        } else {
            anchor = refined(near);
        }
    }
    if (phase_confidence < lock_confidence) {
        held_since = static_cast<double>(k);
    }
    const double told_anchor = half_shift ? anchor + 0.5 * period_values : anchor;
    next_beat =
        told_anchor +
        std::floor((static_cast<double>(k) - told_anchor) / period_values + 1.0) * period_values;
    predicted = true;
    is_locked = static_cast<double>(k) - held_since >= lock_beats * period_values;
}

} // namespace rhythm
