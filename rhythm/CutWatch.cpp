// SPDX-License-Identifier: MIT
#include "CutWatch.h"

#include "LevelHold.h"

#include <algorithm>
#include <cmath>

namespace rhythm {

namespace {

constexpr std::uint64_t check_every = 4;  // values between two checks for a change
constexpr double check_after_s = 2.0;     // s a tempo is told before a change is watched for
constexpr double gone_correlation = 0.15; // short-window correlation below which the beat is gone
constexpr double gone_share = 0.5;        // ... and below this share of the long window's
constexpr int doubt_checks = 8;     // evidence that withholds the tempo: 8 checks of the beat alone
constexpr int restart_checks = 12;  // ... and that starts the windows again
constexpr double quiet_share = 0.3; // variance share of a beat before below which it is a pause
constexpr std::size_t check_margin = 10;    // values the short window spans past a beat
constexpr double check_floor = 1e-3;        // variance below which nothing sounds in a short window
constexpr std::size_t restart_lead = 20;    // values kept from before the beat was first found gone
constexpr double timbre_spread = 0.05;      // added to each band's spread between the timbre blocks
constexpr double timbre_moved = 2.0;        // timbre step past which a quieter stretch is no pause
constexpr double timbre_step = 1.5;         // ... past which the beat gone counts twice
constexpr double timbre_jump = 2.5;         // ... and three times
constexpr std::uint64_t timbre_memory = 50; // values a timbre step counts for
// Beats of the last tempo the watch goes on for once it is withdrawn: as long as the told layer
// may coast on it.
constexpr double coast_beats = 8.0;

} // namespace

CutWatch::Verdict CutWatch::push(const OnsetValue& value,
                                 const Levels& levels,
                                 bool telling,
                                 double told_bpm,
                                 const Correlations& correlation)
{
    recent_strength[values_seen % recent_values] = value.strength;
    recent_body[values_seen % recent_values] = value.body;
    const auto& before = level_sums[values_seen % level_ring];
    auto& after = level_sums[(values_seen + 1) % level_ring];
    for (std::size_t b = 0; b < bands; ++b) {
        after[b] = before[b] + static_cast<double>(levels[b]);
    }
    ++values_seen;
    if (values_seen % block_values == 0) {
        measureBlock();
    }

    told_s = telling ? told_s + LevelHold::step_s : 0.0;
    if (telling && told_bpm > 0.0) {
        watch_bpm = told_bpm;
        untold_s = 0.0;
        armed = armed || told_s >= check_after_s;
    } else {
        untold_s += LevelHold::step_s;
        // The last tempo may still be coasted on for a few of its beats: watched as long.
        armed = armed && watch_bpm > 0.0 && untold_s < coast_beats * 60.0 / watch_bpm;
    }
    if (!armed) {
        gone_checks = 0;
        doubt = false;
    } else if (values_seen % check_every == 0) {
        const Repeat repeat = beatRepeat(watch_bpm, correlation);
        const double timbre = timbreStep();
        // The timbre's move is remembered a while: the beat is found gone only once the short
        // window holds the new music, when the blocks before it hold some of it too.
        moved_at = timbre >= timbre_step ? values_seen : moved_at;
        jumped_at = timbre >= timbre_jump ? values_seen : jumped_at;
        const bool moved = moved_at == values_seen;
        const bool jumped = jumped_at > 0 && values_seen - jumped_at <= timbre_memory;
        // Nothing sounding now or a beat before, or a quieter stretch of the same timbre (a
        // break, a fade), is a pause; a quieter stretch of new timbre is other music.
        const bool pause =
            repeat.measured && (repeat.silent || (repeat.paused && timbre < timbre_moved));
        const bool gone = repeat.measured && !pause && repeat.best < gone_correlation &&
                          repeat.best < gone_share * repeat.long_best;
        if (pause) {
            // A pause says nothing of the beat: the evidence stands as it was.
        } else if (gone) {
            // The beat gone where the timbre moved too is surer evidence of a cut.
            gone_since = gone_checks == 0 ? values_seen : gone_since;
            gone_checks += 1 + (moved ? 1 : 0) + (jumped ? 1 : 0);
        } else {
            // In doubt, the beat must come back a while before the doubt is gone.
            gone_checks = doubt ? gone_checks - 1 : 0;
        }
        doubt = gone_checks >= doubt_checks || (doubt && gone_checks > 0);
    }
    Verdict verdict{doubt, 0};
    if (gone_checks >= restart_checks) {
        // The windows start again from a little before the beat was first found gone: the new
        // music's values since, few of the old.
        verdict.keep =
            std::min<std::size_t>(values_seen - gone_since + restart_lead, recent_values);
    }
    return verdict;
}

void CutWatch::restarted()
{
    told_s = 0.0;
    gone_checks = 0;
    doubt = false;
    armed = false;
    watch_bpm = 0.0;
}

void CutWatch::measureBlock()
{
    // The block just ended joins the history; the stats leave it out, so that the history and the
    // newest block (the last block_values values) never share a value.
    constexpr auto block = static_cast<double>(block_values);
    constexpr auto blocks = static_cast<double>(history_blocks);
    const auto& now = level_sums[values_seen % level_ring];
    const auto& then = level_sums[(values_seen - block_values) % level_ring];
    auto& mean = block_means[blocks_done % block_means.size()];
    for (std::size_t b = 0; b < bands; ++b) {
        mean[b] = (now[b] - then[b]) / block;
    }
    ++blocks_done;
    if (blocks_done < block_means.size()) {
        return;
    }
    for (std::size_t b = 0; b < bands; ++b) {
        double s = 0.0;
        double ss = 0.0;
        for (std::size_t j = 2; j <= block_means.size(); ++j) {
            const double m = block_means[(blocks_done - j) % block_means.size()][b];
            s += m;
            ss += m * m;
        }
        history_mean[b] = s / blocks;
        history_spread[b] =
            std::sqrt(std::max(0.0, ss / blocks - history_mean[b] * history_mean[b]));
    }
}

double CutWatch::timbreStep() const
{
    if (blocks_done < block_means.size()) {
        return 0.0;
    }
    constexpr auto block = static_cast<double>(block_values);
    const auto& now = level_sums[values_seen % level_ring];
    const auto& then = level_sums[(values_seen - block_values) % level_ring];
    double total = 0.0;
    for (std::size_t b = 0; b < bands; ++b) {
        const double newest = (now[b] - then[b]) / block;
        const double z = (newest - history_mean[b]) / (history_spread[b] + timbre_spread);
        total += z * z;
    }
    return std::sqrt(total / static_cast<double>(bands));
}

CutWatch::Repeat CutWatch::beatRepeat(double bpm, const Correlations& correlation) const
{
    // Pearson correlation of the last values (0.45 s, or a beat and a little where a beat is
    // longer) with those one and two beats before, all bands and body bands: the best of them. A
    // cut to other music leaves the beat told with none within a fraction of a second, while a
    // steady song's fill keeps some. The onsets are compressed (a square root) so that one loud
    // hit does not decide it.
    const double period = 6000.0 / bpm;
    const std::size_t terms =
        std::max(check_terms, static_cast<std::size_t>(std::ceil(period)) + check_margin);
    auto at = [&](const std::array<float, recent_values>& ring, std::uint64_t k) {
        return std::sqrt(std::max(0.0, static_cast<double>(ring[k % recent_values]) -
                                           static_cast<double>(Periodicity::strength_floor)));
    };
    Repeat repeat{false, false, false, -1.0, 0.0};
    for (int m = 1; m <= 2; ++m) {
        const auto low = static_cast<std::size_t>(std::floor(period * m));
        if (low + 1 + terms > recent_values || low + 1 > Periodicity::max_lag ||
            low + 1 + terms > values_seen) {
            break;
        }
        repeat.measured = true;
        repeat.long_best =
            std::max(repeat.long_best, std::max(correlation[low], correlation[low + 1]));
        for (std::size_t lag = low; lag <= low + 1; ++lag) {
            for (const auto* ring : {&recent_strength, &recent_body}) {
                double su = 0.0;
                double sv = 0.0;
                double suu = 0.0;
                double svv = 0.0;
                double suv = 0.0;
                for (std::size_t i = 0; i < terms; ++i) {
                    const std::uint64_t k = values_seen - 1 - i;
                    const double u = at(*ring, k);
                    const double v = at(*ring, k - lag);
                    su += u;
                    sv += v;
                    suu += u * u;
                    svv += v * v;
                    suv += u * v;
                }
                const double n = static_cast<double>(terms);
                const double cu = suu / n - (su / n) * (su / n);
                const double cv = svv / n - (sv / n) * (sv / n);
                const double c = suv / n - (su / n) * (sv / n);
                // Nothing now or a beat before (a break, or the music back after one): nothing
                // to compare; much quieter than a beat before (a fade, a break's hats).
                repeat.silent = repeat.silent || cu < check_floor || cv < check_floor;
                repeat.paused = repeat.paused || cu < quiet_share * cv;
                repeat.best =
                    std::max(repeat.best, c / std::sqrt((cu + check_floor) * (cv + check_floor)));
            }
        }
    }
    return repeat;
}

} // namespace rhythm
