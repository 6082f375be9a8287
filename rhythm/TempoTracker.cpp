// SPDX-License-Identifier: MIT
#include "TempoTracker.h"

#include <algorithm>
#include <cmath>

namespace rhythm {

namespace {

constexpr double state_step = 0.01;     // log tempo between states (1 %)
constexpr double prior_bpm = 120.0;     // centre of the tempo preference
constexpr double prior_octaves = 1.0;   // its standard deviation
constexpr double salience_floor = 0.05; // added to the salience: no state is ever impossible
constexpr double move_states = 1.5;     // standard deviation of a step between values, states
constexpr double jump_share = 1e-3;     // probability of a jump to any state, per value
constexpr double keep_evidence = 0.3;   // low-band beat correlation that keeps the level told
constexpr double level_slack = 1.03;    // a relative may lie this far outside the range (59.9)

} // namespace

double TempoTracker::stateBpm(std::size_t state)
{
    return min_bpm * std::exp(state_step * static_cast<double>(state));
}

TempoTracker::TempoTracker()
{
    for (std::size_t j = 0; j < states; ++j) {
        const double octaves = std::log2(stateBpm(j) / prior_bpm) / prior_octaves;
        prior[j] = std::exp(-0.5 * octaves * octaves);
        probability[j] = 1.0 / static_cast<double>(states);
    }
    for (int d = -move_reach; d <= move_reach; ++d) {
        move_weight[static_cast<std::size_t>(d + move_reach)] =
            std::exp(-0.5 * (d * d) / (move_states * move_states));
    }
}

double TempoTracker::salienceAt(double bpm) const
{
    const double period = 6000.0 / bpm;
    double sum = 0.0;
    int count = 0;
    for (int m = 1; m <= 4; ++m) {
        const auto low = static_cast<std::size_t>(std::floor(period * m));
        if (low + 1 > Periodicity::max_lag || !covered[low + 1]) {
            break;
        }
        sum += std::max(correlation[low], correlation[low + 1]);
        ++count;
    }
    return count == 0 ? 0.0 : sum / count;
}

double TempoTracker::lowBeatAt(double bpm) const
{
    const auto low = static_cast<std::size_t>(std::floor(6000.0 / bpm));
    if (low + 1 > Periodicity::max_lag || !covered[low + 1]) {
        return 0.0;
    }
    return std::max(low_correlation[low], low_correlation[low + 1]);
}

void TempoTracker::forwardPass()
{
    // Prediction: a small step in log tempo, or rarely a jump anywhere.
    for (std::size_t j = 0; j < states; ++j) {
        double moved = 0.0;
        double weight_sum = 0.0;
        for (int d = -move_reach; d <= move_reach; ++d) {
            const auto i = static_cast<std::ptrdiff_t>(j) + d;
            if (i < 0 || i >= static_cast<std::ptrdiff_t>(states)) {
                continue;
            }
            const double w = move_weight[static_cast<std::size_t>(d + move_reach)];
            moved += w * probability[static_cast<std::size_t>(i)];
            weight_sum += w;
        }
        scratch[j] =
            (1.0 - jump_share) * moved / weight_sum + jump_share / static_cast<double>(states);
    }
    // Update with this value's evidence, then normalise.
    double total = 0.0;
    for (std::size_t j = 0; j < states; ++j) {
        scratch[j] *= prior[j] * (salience_floor + std::max(0.0, salience[j]));
        total += scratch[j];
    }
    top_state = 0;
    for (std::size_t j = 0; j < states; ++j) {
        probability[j] = scratch[j] / total;
        if (probability[j] > probability[top_state]) {
            top_state = j;
        }
    }
}

double TempoTracker::chooseLevel(double bpm) const
{
    // The fastest of the state's relatives with events on every beat in the low bands (and a
    // salient periodicity) is the beat; the tempo told last keeps its place on weaker evidence,
    // so that the level does not flicker. Without such evidence the forward pass's level stands.
    for (const double factor : {2.0, 1.5, 1.0, 2.0 / 3.0, 0.5}) {
        const double other = factor * bpm;
        if (other < min_bpm / level_slack || other > max_bpm * level_slack) {
            continue;
        }
        const bool held = told_bpm > 0.0 && std::abs(std::log(other / told_bpm)) < 0.03;
        if (lowBeatAt(other) >= (held ? keep_evidence : beat_evidence) &&
            salienceAt(other) >= tempo_off) {
            return other;
        }
    }
    return bpm;
}

TempoResult TempoTracker::step(const OnsetValue& value)
{
    all_bands.push(value.strength);
    low_bands.push(value.low);
    for (std::size_t lag = 1; lag <= Periodicity::max_lag; ++lag) {
        covered[lag] = all_bands.covers(lag);
        correlation[lag] = covered[lag] ? all_bands.correlation(lag) : 0.0;
        low_correlation[lag] = covered[lag] ? low_bands.correlation(lag) : 0.0;
    }
    for (std::size_t j = 0; j < states; ++j) {
        salience[j] = salienceAt(stateBpm(j));
    }
    forwardPass();

    // The state's tempo refined between its neighbours (parabola in log tempo on the salience).
    double log_bpm = std::log(stateBpm(top_state));
    if (top_state > 0 && top_state + 1 < states) {
        const double left = salience[top_state - 1];
        const double mid = salience[top_state];
        const double right = salience[top_state + 1];
        const double curve = left - 2.0 * mid + right;
        if (curve < 0.0) {
            log_bpm += state_step * std::clamp(0.5 * (left - right) / curve, -0.5, 0.5);
        }
    }
    const double bpm = chooseLevel(std::exp(log_bpm));
    const double confidence = std::clamp(salienceAt(bpm), 0.0, 1.0);
    telling = telling ? confidence >= tempo_off : confidence >= tempo_on;
    told_bpm = telling ? bpm : 0.0;

    phase.push(value.strength, telling ? bpm : 0.0);

    TempoResult result{};
    result.index = value.index;
    result.has_tempo = telling;
    result.bpm = telling ? bpm : 0.0;
    result.confidence = confidence;
    result.has_beat = telling && phase.hasPrediction();
    result.next_beat = result.has_beat ? phase.nextBeat() : 0.0;
    result.next_beat_frame = result.has_beat ? OnsetStrength::frameOfIndex(phase.nextBeat()) : 0.0;
    result.beat_now = telling && phase.beatInNewest();
    result.beat_frame = result.beat_now ? OnsetStrength::frameOfIndex(phase.lastBeat()) : 0.0;
    return result;
}

} // namespace rhythm
