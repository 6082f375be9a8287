// SPDX-License-Identifier: MIT
// Metrivox: the tempo detector. Follows onsets in 128 spectrum bands, lets the bands of good
// quality vote for their tempo, smooths the winner into a beat period and elects a tempo by two
// running contests (tenths of BPM and whole BPM), ticking a beat clock at every quarter beat.
// Real-time contract: one thread, one call at a time; process() takes no lock and allocates only
// when a contest gains a key beyond the keys reserved at construction. Single precision except
// where a step is marked double.
#pragma once

#include "ContestMap.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "the detector's arithmetic is IEEE 754 single and double precision");

class Metrivox
{
  public:
    static constexpr int band_count = 128;
    // Keys reserved at construction: every tenth of BPM of a 100 BPM wide range, and every
    // whole BPM of a 250 BPM wide one. Wider ranges grow the contests as they gain keys.
    static constexpr std::size_t fine_keys_reserved = 1024;
    static constexpr std::size_t coarse_keys_reserved = 256;

    Metrivox(float low, float high, Metrivox* source)
    {
        band_source = source;
        beat_period = 0.0f;
        winner_period = 0.0f;
        coarse_winner_period = 0.0f; // no coarse winner yet; nothing reads it before one
        winner_score = 0.0f;
        winner_key = 0;
        coarse_winner_score = 0.0f;
        coarse_winner_key = 0;
        pick_period = 0.0f;
        period_spread = 0.0f;
        last_time = 0.0f;
        frame_delta = 0.0f;
        elapsed_total = 0.0f;
        beat_clock = 0.0f;
        beats_elapsed = 0;
        halves_elapsed = 0;
        quarters_elapsed = 0;
        onset_ratio = 0.925f;
        reward_unit = 7.0f;
        quality_fade = 0.95f;
        smoothing_rate = 12.0f;
        score_ceiling = 60.0f;
        min_voters = 6;
        quality_sum = 1.0f;
        quality_mean = 1.0f;
        quality_sum_avg = 1.0f;
        quality_mean_avg = 0.001f; // not 1.0 like the other three
        low_bpm = low;
        high_bpm = high;
        reset(true); // the seeds need both bounds
    }

    // Back to the starting state; a true flag also clears the band levels and both averages.
    // Leaves the bounds, the source, the tunables, the beat counters, pick_period, the coarse
    // winner and the quality statistics alone.
    void reset(bool clear_levels)
    {
        // The seeds run evenly in period from low_bpm + 5 (band 0) toward high_bpm - 5 (a band
        // 128). Bounds sums in float; the two divisions, the difference, the product and the
        // sum in double, rounded once to float.
        const double period_low = 60.0 / static_cast<double>(low_bpm + 5.0f);
        const double period_high = 60.0 / static_cast<double>(high_bpm - 5.0f);
        for (int i = 0; i < band_count; ++i) {
            const float fraction = static_cast<float>(i) * 0.0078125f; // i / 128 in float
            const float seed = static_cast<float>(period_low + (period_high - period_low) *
                                                                   static_cast<double>(fraction));
            band_period[i] = seed;
            band_period_slow[i] = seed;
            if (clear_levels) {
                band_level[i] = 0.0f;
                band_fast[i] = 0.0f;
                band_slow[i] = 0.0f;
            }
            last_onset[i] = 0.0f;
            band_quality[i] = 0.0f;
            band_onset[i] = false;
        }
        elapsed_total = 0.0f;
        winner_key = 0;
        winner_score = 0.0f;
        beat_period = 0.0f;
        winner_period = 0.0f;
        last_time = 0.0f;
        frame_delta = 0.0f;
        beat_clock = 0.0f;
        period_spread = 0.0f;
        tempo_votes.clear();
        coarse_votes.clear();
    }

    // Owner's thread, once per frame; allocates only when a contest gains a key beyond its
    // reserve; takes no lock.
    // time: seconds on one forward-running clock. spectrum: interleaved complex bins, read as
    // 128 bands of spectrum.size() / 128 floats; never modified. A spectrum whose length is not a
    // positive multiple of 128, or a NaN time, is refused: the call changes nothing.
    void process(float time, const std::vector<float>& spectrum);

    float low_bpm;                 ///< BPM, lowest tempo of interest (max_period = 60 / low_bpm)
    float high_bpm;                ///< BPM, highest tempo of interest (min_period = 60 / high_bpm)
    Metrivox* band_source;         ///< borrowed detector whose band levels are copied, or null
    float beat_period;             ///< s per beat, smoothed; 0 = no estimate yet
    float winner_period;           ///< s per beat of the fine winner, 60 / (winner_key / 10)
    float coarse_winner_period;    ///< s per beat of the coarse winner, 60 / coarse_winner_key
    float winner_score;            ///< score, largest in tempo_votes at the last quarter tick
    int winner_key;                ///< tenths of BPM, key of the fine winner; 0 = none
    float coarse_winner_score;     ///< score, largest in coarse_votes at the last quarter tick
    int coarse_winner_key;         ///< whole BPM, key of the coarse winner; 0 = none
    float pick_period;             ///< s, period of the top candidate of the last passing frame
    float period_spread;           ///< s, mean absolute deviation of the voters' slow periods
    float last_time;               ///< s, time of the previous frame; 0 = no time base yet
    float frame_delta;             ///< s, time since the previous frame
    float elapsed_total;           ///< s, sum of frame_delta since construction or reset
    float beat_clock;              ///< s, time gathered toward the next quarter tick
    int beats_elapsed;             ///< beats, quarters_elapsed / 4 (as unsigned)
    int halves_elapsed;            ///< half beats, quarters_elapsed / 2 (as unsigned)
    int quarters_elapsed;          ///< quarter ticks counted, modulo 2^32
    float onset_ratio;             ///< onset when band_fast * onset_ratio >= band_slow
    float reward_unit;             ///< multiplier of rewards and of the over-long loss; tick vote
    float quality_fade;            ///< factor of the per-second quality penalty
    float smoothing_rate;          ///< 1/s, rate of the band averages and statistics
    float score_ceiling;           ///< score a contest is rescaled to when it exceeds it
    int min_voters;                ///< bands, least voters for a frame's vote to count
    float quality_sum;             ///< quality, sum of band_quality over the bands
    float quality_mean;            ///< quality, quality_sum / 128
    float quality_sum_avg;         ///< quality, moving average of quality_sum
    float quality_mean_avg;        ///< quality, decaying average of quality_mean; vote threshold
    float band_level[band_count];  ///< level of the band in this frame (mean |element|)
    float band_fast[band_count];   ///< level, fast moving average of band_level
    float band_slow[band_count];   ///< level, slow moving average, follows band_fast
    float last_onset[band_count];  ///< s, time of the band's last accepted onset
    float band_period[band_count]; ///< s per beat, the band's fast period estimate
    float band_period_slow[band_count]; ///< s per beat, the band's slow period estimate
    float band_quality[band_count];     ///< quality score of the band
    bool band_onset[band_count];        ///< onset state at the last frame that ran
    metrivox::ContestMap tempo_votes{fine_keys_reserved};    ///< fine: tenths of BPM -> score
    metrivox::ContestMap coarse_votes{coarse_keys_reserved}; ///< coarse: whole BPM -> score
};

// The key rules and the per-frame candidate histogram of the detector, exposed so that each
// rule can be checked on its own. Every float-to-integer step saturates: NaN gives 0, values
// beyond the int range give its nearest end.
namespace metrivox {

// Truncation toward zero, saturated to the int range; NaN gives 0.
int saturating_trunc(double value);

// Tenths of BPM of a band's slow period: round(60 / p * 1000) in double, narrowed to float;
// floor of that / 10 in double, narrowed to float; that / 10 in double, truncated.
// 0.5 s -> 1200, 0.4839 s -> 1239, 0.6 s -> 1000.
int candidate_key(float period_s);

// Tenths of BPM of the beat period: lround(60 / p * 10) in double. 0.4839 s -> 1240.
int vote_key(float period_s);

// Whole BPM of a tempo key: lround(key / 10) with the key in float, divided in double.
// 1204 -> 120, 1205 -> 121, 1195 -> 120.
int coarse_key(int key_tenths);

// Beat period of a tempo key: 60 / (key / 10), the quotient in double narrowed to float and
// 60 divided by it in float. 1200 -> 0.5 s; 0 -> +inf.
float key_period(int key_tenths);

// An ordered map from tempo key to score with a fixed capacity of one entry per band: look-up
// inserts 0.0 when absent, iteration runs in ascending key order. Never allocates.
class CandidateVotes
{
  public:
    struct Entry
    {
        int key;
        float score;
    };
    static constexpr std::size_t capacity = Metrivox::band_count;

    // Allocates nothing. With every slot taken, an absent key gets a scratch slot outside the
    // map, which the detector (one key per band at most) never reaches.
    float& operator[](int key);
    std::size_t size() const { return count; }
    void clear() { count = 0; }
    const Entry* begin() const { return entries.data(); }
    const Entry* end() const { return entries.data() + count; }

  private:
    std::array<Entry, capacity> entries{};
    std::size_t count = 0;
    float overflow = 0.0f;
};

// The top-candidate scan: a running maximum held as a whole number, so a later key displaces
// the top whenever its score exceeds the whole part of the top's. Empty or all-non-positive
// histograms give 0.
int top_candidate(const CandidateVotes& votes);

} // namespace metrivox
