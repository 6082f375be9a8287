// SPDX-License-Identifier: MIT
// Metrivox::process: frame entry, band onset analysis, quality statistics, candidate vote,
// beat period, contests and beat clock, in that order. Every widening to double is marked;
// everything else is single precision with products in the order written.
#include "Metrivox.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace metrivox {

int saturating_trunc(double value)
{
    if (std::isnan(value)) {
        return 0;
    }
    // Both limits are exact doubles; every value strictly between them truncates into range.
    if (value >= 2147483648.0) {
        return std::numeric_limits<int>::max();
    }
    if (value <= -2147483649.0) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

int candidate_key(float period_s)
{
    // double on purpose: the tempo in thousandths of BPM
    const double scaled = 60.0 / static_cast<double>(period_s) * 1000.0;
    if (scaled >= 0.0 && scaled < 16777216.0) {
        // Tempos below 2^24 thousandths of BPM (periods from 3.6 ms up), the same key as the
        // steps below without a libm call or a division in double: the whole part and the
        // fraction left are exact, so halves up is std::round here; the rounded count (at most
        // 2^24) is exact in float and its tenths floor exactly, so the rest is a whole division
        // by 100. A test checks every positive float against the steps as written.
        const auto whole = static_cast<std::uint32_t>(scaled);
        const bool up = scaled - static_cast<double>(whole) >= 0.5;
        return static_cast<int>((whole + (up ? 1u : 0u)) / 100u);
    }
    // Rounded half away from zero.
    const double thousandths = std::round(scaled);
    if (!(std::fabs(thousandths) < 1.0e30)) {
        // Far beyond any int key (or NaN): saturate before the narrowing to float.
        return saturating_trunc(thousandths);
    }
    const float u = static_cast<float>(thousandths);
    const float h = static_cast<float>(std::floor(static_cast<double>(u) / 10.0));
    return saturating_trunc(static_cast<double>(h) / 10.0);
}

int vote_key(float period_s)
{
    // double on purpose: the nearest tenth of BPM, halves away from zero (lround)
    const double tenths = 60.0 / static_cast<double>(period_s) * 10.0;
    if (!(std::fabs(tenths) < 4.0e9)) {
        return saturating_trunc(tenths);
    }
    const long rounded = std::lround(tenths);
    if (rounded > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::max();
    }
    if (rounded < std::numeric_limits<int>::min()) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(rounded);
}

int coarse_key(int key_tenths)
{
    // The key narrowed to float first (exact below 2^24), then divided in double; the result
    // always fits an int.
    const double whole = static_cast<double>(static_cast<float>(key_tenths)) / 10.0;
    return static_cast<int>(std::lround(whole));
}

float key_period(int key_tenths)
{
    // double on purpose: key / 10 in double, narrowed to float, then 60 / it in float
    const float bpm = static_cast<float>(static_cast<double>(key_tenths) / 10.0);
    return 60.0f / bpm;
}

float& CandidateVotes::operator[](int key)
{
    std::size_t at = 0;
    while (at < count && entries[at].key < key) {
        ++at;
    }
    if (at < count && entries[at].key == key) {
        return entries[at].score;
    }
    if (count == capacity) {
        overflow = 0.0f;
        return overflow;
    }
    for (std::size_t i = count; i > at; --i) {
        entries[i] = entries[i - 1];
    }
    entries[at] = Entry{key, 0.0f};
    ++count;
    return entries[at].score;
}

int top_candidate(const CandidateVotes& votes)
{
    int top_key = 0;
    int top_level = 0; // the running maximum is a whole number on purpose
    for (const auto& [key, score] : votes) {
        if (score > static_cast<float>(top_level)) {
            top_key = key;
            top_level = saturating_trunc(static_cast<double>(score));
        }
    }
    return top_key;
}

} // namespace metrivox

namespace {

// Fractions of the band's period, paired with rewards in units of reward_unit.
constexpr float onset_tolerances[7] = {0.001f, 0.005f, 0.01f, 0.02f, 0.04f, 0.08f, 0.1f};
constexpr float onset_rewards[7] = {20.0f, 10.0f, 8.0f, 1.0f, 0.5f, 0.25f, 0.125f};

// Largest number of whole quarters the beat clock sheds one by one in a tick. A frame longer than
// this many quarter periods (over six minutes at 159 BPM) sheds the rest at once, and so does a
// clock so large that taking a quarter off no longer changes it.
constexpr int max_quarter_steps = 4096;

struct FrameLimits
{
    float min_period; // s, 60 / high_bpm
    float max_period; // s, 60 / low_bpm
};

// Scores candidate c against the band's period: every tolerance that holds adds its reward.
bool score_interval(Metrivox& d, int b, float c)
{
    bool matched = false;
    const float period = d.band_period[b];
    for (int j = 0; j < 7; ++j) {
        if (period * onset_tolerances[j] > std::fabs(period - c)) {
            d.band_quality[b] = d.band_quality[b] + d.reward_unit * onset_rewards[j];
            matched = true;
        }
    }
    return matched;
}

// A matched band moves both period estimates toward the interval by the tracking gain
// min(1, quality / quality_mean * 0.1): the division in float, the factor 0.1 in double, the
// minimum in float. The slow estimate follows the new fast one.
void track_interval(Metrivox& d, int b, float interval)
{
    const float ratio = d.band_quality[b] / d.quality_mean;
    const float scaled = static_cast<float>(static_cast<double>(ratio) * 0.1);
    const float gain = scaled < 1.0f ? scaled : 1.0f;
    d.band_period[b] = d.band_period[b] - (d.band_period[b] - interval) * gain;
    d.band_period_slow[b] =
        d.band_period_slow[b] - (d.band_period_slow[b] - d.band_period[b]) * gain;
}

void clamp_period(float& period, const FrameLimits& limits)
{
    // The upper limit first, so an inverted range leaves min_period.
    if (period > limits.max_period) {
        period = limits.max_period;
    }
    if (period < limits.min_period) {
        period = limits.min_period;
    }
}

void analyse_band(
    Metrivox& d, int b, float t, const float* x, std::size_t width, const FrameLimits& limits)
{
    if (d.band_source != nullptr) {
        d.band_level[b] = d.band_source->band_level[b];
        d.band_fast[b] = d.band_source->band_fast[b];
        d.band_slow[b] = d.band_source->band_slow[b];
    } else {
        float sum = 0.0f;
        for (std::size_t k = 0; k < width; ++k) {
            sum = sum + std::fabs(x[k]);
        }
        d.band_level[b] = sum / static_cast<float>(width);
        d.band_fast[b] = d.band_fast[b] -
                         ((d.band_fast[b] - d.band_level[b]) * d.frame_delta) * d.smoothing_rate;
        d.band_slow[b] =
            d.band_slow[b] - ((d.band_slow[b] - d.band_fast[b]) * d.frame_delta) * d.smoothing_rate;
    }

    const bool onset = d.band_fast[b] * d.onset_ratio >= d.band_slow[b];

    clamp_period(d.band_period[b], limits);
    clamp_period(d.band_period_slow[b], limits);

    bool matched = false;
    if (!d.band_onset[b] && onset) {
        const float interval = t - d.last_onset[b];
        if (limits.min_period < interval && interval < limits.max_period) {
            matched = score_interval(d, b, interval);
            if (matched) {
                d.last_onset[b] = t;
                track_interval(d, b, interval);
            }
        } else if (interval >= limits.max_period) {
            // Two periods can score as one: retry with half the interval.
            const float half = interval * 0.5f;
            if (limits.min_period < half && half < limits.max_period) {
                matched = score_interval(d, b, half);
                if (matched) {
                    track_interval(d, b, half);
                }
            }
            d.last_onset[b] = t; // an over-long interval always restarts the timing
        }

        if (!matched) {
            // Unmatched: the interval itself. Differences in float; the factors, the sums and
            // every change of quality in double.
            const bool weak =
                static_cast<double>(d.quality_mean) * 0.96 > static_cast<double>(d.band_quality[b]);
            if (limits.min_period <= interval && interval <= limits.max_period) {
                if (weak && d.beat_period != 0.0f) {
                    d.band_period[b] =
                        static_cast<float>(static_cast<double>(d.band_period[b]) +
                                           static_cast<double>(d.band_period[b] - interval) * -0.1);
                    d.band_period_slow[b] = static_cast<float>(
                        static_cast<double>(d.band_period_slow[b]) +
                        static_cast<double>(d.band_period_slow[b] - d.band_period[b]) * -0.1);
                }
                d.band_quality[b] =
                    static_cast<float>(static_cast<double>(d.band_quality[b]) - 0.1);
            } else if (interval >= limits.max_period) {
                if (weak && d.beat_period != 0.0f) {
                    d.band_period[b] = static_cast<float>(
                        static_cast<double>(d.band_period[b]) +
                        static_cast<double>(d.band_period[b] - d.beat_period) * -0.5);
                    d.band_period_slow[b] = static_cast<float>(
                        static_cast<double>(d.band_period_slow[b]) +
                        static_cast<double>(d.band_period_slow[b] - d.band_period[b]) * -0.5);
                }
                d.band_quality[b] = static_cast<float>(static_cast<double>(d.band_quality[b]) +
                                                       static_cast<double>(d.reward_unit) * -0.1);
            }
        }
    }

    bool penalise = false;
    const bool off_beat = std::fabs(d.band_period[b] - d.beat_period) > d.period_spread;
    if (matched) {
        penalise = off_beat;
    } else {
        penalise = (t - d.last_onset[b] > limits.max_period) || (onset && off_beat);
    }
    if (penalise) {
        // double on purpose: the whole penalty step
        const double q = static_cast<double>(d.band_quality[b]);
        d.band_quality[b] =
            static_cast<float>(q + ((-0.1 * q) * static_cast<double>(d.quality_fade)) *
                                       static_cast<double>(d.frame_delta));
    }

    if (d.band_quality[b] <= 0.0f) {
        d.band_quality[b] = 0.001f;
    }
    d.band_onset[b] = onset;
}

void update_quality_statistics(Metrivox& d)
{
    float sum = 0.0f;
    for (int i = 0; i < Metrivox::band_count; ++i) {
        sum = sum + d.band_quality[i];
    }
    d.quality_sum = sum;
    d.quality_mean = d.quality_sum * 0.0078125f;

    // Inner product in float; the factor 0.5 and the addition in double.
    const float mean_step =
        ((d.quality_mean - d.quality_mean_avg) * d.frame_delta) * d.smoothing_rate;
    d.quality_mean_avg = static_cast<float>(static_cast<double>(d.quality_mean_avg) +
                                            static_cast<double>(mean_step) * 0.5);
    const float sum_step = ((d.quality_sum - d.quality_sum_avg) * d.frame_delta) * d.smoothing_rate;
    d.quality_sum_avg = static_cast<float>(static_cast<double>(d.quality_sum_avg) +
                                           static_cast<double>(sum_step) * 0.5);

    // double on purpose: the extra decay of 2.94 per second, all in double
    const double mean_avg = static_cast<double>(d.quality_mean_avg);
    d.quality_mean_avg = static_cast<float>(
        mean_avg + ((mean_avg * 0.98) * static_cast<double>(d.frame_delta)) * -3.0);

    if (d.quality_sum_avg <= 0.0f) {
        d.quality_sum_avg = 1.0f;
    }
    if (d.quality_mean_avg <= 0.0f) {
        d.quality_mean_avg = 1.0f;
    }
}

// Rescales a contest whose largest score is above the ceiling to the ceiling.
void cap_contest(metrivox::ContestMap& votes, float max_score, float ceiling)
{
    if (max_score > ceiling) {
        for (float& score : votes.scores()) {
            score = score / max_score * ceiling;
        }
    }
}

// Every score loses the fraction `decay` of itself.
void decay_contest(metrivox::ContestMap& votes, float decay)
{
    for (float& score : votes.scores()) {
        score = score - decay * score;
    }
}

// Ascending scan for the largest score, ties to the lowest key. Returns the winning key, or 0
// when no score exceeds 0.
int elect(const metrivox::ContestMap& votes, float& best_score)
{
    best_score = 0.0f;
    int best_key = 0;
    for (const auto& [key, score] : votes) {
        if (score > best_score) {
            best_score = score;
            best_key = key;
        }
    }
    return best_key;
}

// Takes whole quarters off the beat clock, at least one (the caller saw the clock above one).
void shed_quarters(Metrivox& d)
{
    // double on purpose: the quarter period and each subtraction, narrowed at every store
    const double quarter = static_cast<double>(d.winner_period) * 0.25;
    if (!(quarter > 0.0)) {
        return; // a negative quarter has no whole quarters to take off
    }
    for (int step = 0; step < max_quarter_steps; ++step) {
        const float before = d.beat_clock;
        d.beat_clock = static_cast<float>(static_cast<double>(d.beat_clock) - quarter);
        if (!(static_cast<double>(d.beat_clock) > quarter)) {
            return;
        }
        if (!(d.beat_clock < before)) {
            break; // the clock is too large to move by a quarter
        }
    }
    // What is left is shed at once; an exact multiple keeps one whole quarter, as the steps do.
    double rest = std::fmod(static_cast<double>(d.beat_clock), quarter);
    if (!(rest > 0.0)) {
        rest = quarter;
    }
    d.beat_clock = static_cast<float>(rest);
}

void run_contest(Metrivox& d, const FrameLimits& limits)
{
    // 1. Candidate collection. A range whose period limits are not finite, positive and ordered
    // (a bound that is zero, negative, infinite or NaN, or bounds equal or inverted) has no tempo
    // to vote for: no band votes, so the gate below ends the frame.
    const bool range_has_tempo = limits.min_period > 0.0f &&
                                 limits.max_period > limits.min_period &&
                                 std::isfinite(limits.max_period);
    metrivox::CandidateVotes candidates;
    int voter_count = 0;
    float deviation_sum = 0.0f;
    float reference_period = d.beat_period;
    if (range_has_tempo) {
        for (int i = 0; i < Metrivox::band_count; ++i) {
            const float period = d.band_period_slow[i];
            // double on purpose: the quality threshold, not strict
            const bool good = static_cast<double>(d.band_quality[i]) * 0.96 >=
                              static_cast<double>(d.quality_mean_avg);
            if (!(good && period < limits.max_period && period > limits.min_period)) {
                continue;
            }
            candidates[metrivox::candidate_key(period)] += d.band_quality[i] / d.quality_mean;
            voter_count += 1;
            if (reference_period == 0.0f) {
                reference_period = period;
            } else {
                deviation_sum += std::fabs(reference_period - period);
            }
        }
    }

    // 2. Gate.
    if (voter_count < d.min_voters) {
        return;
    }

    // 3, 4. Top candidate, pick and spread.
    d.pick_period = metrivox::key_period(metrivox::top_candidate(candidates));
    d.period_spread = deviation_sum / static_cast<float>(voter_count);

    // 5. Beat period follows the pick by the fraction frame_delta.
    bool seeded_from_nothing = false;
    if (d.beat_period == 0.0f) {
        d.beat_period = d.pick_period;
        seeded_from_nothing = d.pick_period == 0.0f;
    }
    if (!seeded_from_nothing) {
        if (d.pick_period != 0.0f) {
            d.beat_period = d.beat_period - (d.beat_period - d.pick_period) * d.frame_delta;
        }
        if (std::isnan(d.beat_period) || d.beat_period < 0.0f) {
            d.beat_period = 0.0f;
        }
    }

    // 6. Contest upkeep: feed the coarse contest from fine scores above 30, cap, decay.
    float fine_max = 0.0f;
    for (const auto& [key, score] : d.tempo_votes) {
        if (score > fine_max) {
            fine_max = score;
        }
        if (score > 30.0f) {
            float& coarse = d.coarse_votes[metrivox::coarse_key(key)];
            // double on purpose: the increment and the addition, narrowed once
            coarse = static_cast<float>(static_cast<double>(coarse) +
                                        static_cast<double>(score) / 10.0 *
                                            static_cast<double>(d.frame_delta));
        }
    }
    cap_contest(d.tempo_votes, fine_max, d.score_ceiling);
    float coarse_max = 0.0f;
    for (const float score : d.coarse_votes.scores()) {
        if (score > coarse_max) {
            coarse_max = score;
        }
    }
    cap_contest(d.coarse_votes, coarse_max, d.score_ceiling);
    const float decay = d.frame_delta / d.smoothing_rate;
    decay_contest(d.tempo_votes, decay);
    decay_contest(d.coarse_votes, decay);

    // 7. Beat clock and winners.
    d.beat_clock = d.beat_clock + d.frame_delta;
    // double on purpose: the quarter test
    if (!(static_cast<double>(d.beat_clock) > static_cast<double>(d.winner_period) * 0.25)) {
        return;
    }
    if (d.beat_period == 0.0f) {
        return;
    }
    if (d.winner_period != 0.0f) {
        shed_quarters(d);
    }
    // The counters wrap modulo 2^32; halves and beats come from the unsigned count, so they stay
    // non-negative and the beat in the bar runs on without a jump across the wrap.
    const std::uint32_t quarters = static_cast<std::uint32_t>(d.quarters_elapsed) + 1u;
    d.quarters_elapsed = static_cast<int>(quarters);
    d.halves_elapsed = static_cast<int>(quarters / 2u);
    d.beats_elapsed = static_cast<int>(quarters / 4u);

    d.tempo_votes[metrivox::vote_key(d.beat_period)] += d.reward_unit;

    const int fine_key = elect(d.tempo_votes, d.winner_score);
    if (fine_key != 0) {
        d.winner_key = fine_key;
        d.winner_period = metrivox::key_period(fine_key);
    }
    const int whole_key = elect(d.coarse_votes, d.coarse_winner_score);
    if (whole_key != 0) {
        d.coarse_winner_key = whole_key;
        d.coarse_winner_period = 60.0f / static_cast<float>(whole_key);
    }
}

} // namespace

void Metrivox::process(float time, const std::vector<float>& spectrum)
{
    const std::size_t count = spectrum.size();
    if (count == 0 || count % band_count != 0 || std::isnan(time)) {
        return; // refused: a NaN time would stick in last_time, which no later time can undo
    }

    if (last_time == 0.0f) {
        last_time = time;
        return;
    }
    if (last_time > time) {
        reset(true);
        return;
    }
    frame_delta = time - last_time;
    last_time = time;
    elapsed_total = elapsed_total + frame_delta;

    const std::size_t band_width = count / band_count;
    const FrameLimits limits{60.0f / high_bpm, 60.0f / low_bpm};
    if (std::isnan(beat_period)) {
        beat_period = 0.0f;
    }

    const float* data = spectrum.data();
    for (int b = 0; b < band_count; ++b) {
        analyse_band(*this, b, time, data + static_cast<std::size_t>(b) * band_width, band_width,
                     limits);
    }
    update_quality_statistics(*this);
    run_contest(*this, limits);
}
