// SPDX-License-Identifier: MIT
#include "Periodicity.h"

#include <algorithm>
#include <cmath>

namespace rhythm {

namespace {

// Values at most 256 (quantised below 2^24): a product is below 2^48 and a window's sum of
// 600 products below 2^58, so the integer sums never overflow and never drift.
constexpr double strength_cap = 256.0;

} // namespace

void Periodicity::push(float strength)
{
    // double on purpose: the quantisation is computed once, in double
    const double above = std::clamp(static_cast<double>(strength - strength_floor), 0.0,
                                    strength_cap - 1.0 / quantum);
    const auto q = static_cast<std::uint32_t>(std::lround(above * quantum));
    // The oldest value leaves the window first, with every pair it is the older member of, so
    // that the sums hold exactly the pairs with both members inside the window.
    const std::size_t now = static_cast<std::size_t>(pushed) & (ring - 1);
    if (pushed >= window_values) {
        const std::size_t gone = (now + ring - window_values) & (ring - 1);
        const std::int64_t q_gone = history[gone];
        for (std::size_t lag = 0; lag <= max_lag; ++lag) {
            sums[lag] -= q_gone * static_cast<std::int64_t>(history[(gone + lag) & (ring - 1)]);
        }
        total -= q_gone;
        history[gone] = 0;
    }
    history[now] = q;
    for (std::size_t lag = 0; lag <= max_lag; ++lag) {
        sums[lag] += static_cast<std::int64_t>(q) * history[(now + ring - lag) & (ring - 1)];
    }
    total += static_cast<std::int64_t>(q);
    ++pushed;
}

double Periodicity::correlation(std::size_t lag) const
{
    if (lag == 0 || lag > max_lag) {
        return 0.0;
    }
    const std::uint64_t n = std::min<std::uint64_t>(pushed, window_values);
    const std::uint64_t n_lag = n - std::min<std::uint64_t>(n, lag);
    if (n_lag < min_terms) {
        return 0.0;
    }
    const double mean = static_cast<double>(total) / static_cast<double>(n);
    const double variance = static_cast<double>(sums[0]) / static_cast<double>(n) - mean * mean;
    if (!(variance > 0.0)) {
        return 0.0;
    }
    const double covariance =
        static_cast<double>(sums[lag]) / static_cast<double>(n_lag) - mean * mean;
    return std::clamp(covariance / (variance + variance_floor * quantum * quantum), -1.0, 1.0);
}

double Periodicity::salience(double bpm) const
{
    if (!(bpm >= 30.0 && bpm <= 300.0)) {
        return 0.0;
    }
    const double period = 60.0 * 100.0 / bpm; // values per beat
    double sum = 0.0;
    int count = 0;
    for (int m = 1; m <= 4; ++m) {
        const double lag = period * m;
        const auto low = static_cast<std::size_t>(std::floor(lag));
        const std::size_t high = low + 1;
        if (high > max_lag) {
            break;
        }
        if (!covers(high)) {
            break;
        }
        sum += std::max(correlation(low), correlation(high));
        ++count;
    }
    return count == 0 ? 0.0 : sum / count;
}

Periodicity::Tempo Periodicity::best() const
{
    Tempo found{0.0, 0.0};
    double best_score = -1e300;
    // Log-spaced tempos, 0.5 % apart.
    const double step = std::log(1.005);
    for (double lb = std::log(min_bpm); lb <= std::log(max_bpm) + 1e-9; lb += step) {
        const double bpm = std::exp(lb);
        const double s = salience(bpm);
        const double octaves = std::log2(bpm / prior_bpm) / prior_octaves;
        const double score = s * std::exp(-0.5 * octaves * octaves);
        if (score > best_score) {
            best_score = score;
            found = Tempo{bpm, s};
        }
    }
    if (found.salience == 0.0) {
        return Tempo{0.0, 0.0};
    }
    return found;
}

} // namespace rhythm
