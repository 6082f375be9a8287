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
constexpr int doubt_checks = 3;           // checks in a row that find it gone: not told (0.12 s)
constexpr int restart_checks = 10;        // ... and that start the windows again (0.48 s)
constexpr double quiet_share = 0.3; // variance share of a beat before below which it is a pause
constexpr std::size_t check_margin = 10; // values the short window spans past a beat
constexpr double check_floor = 1e-3;     // variance added in the short window (a quiet break)
constexpr std::size_t restart_lead = 20; // values kept from before the beat was first found gone

} // namespace

CutWatch::Verdict CutWatch::push(const OnsetValue& value,
                                 bool telling,
                                 double told_bpm,
                                 const Correlations& correlation)
{
    recent_strength[values_seen % recent_values] = value.strength;
    recent_body[values_seen % recent_values] = value.body;
    ++values_seen;
    told_s = telling ? told_s + LevelHold::step_s : 0.0;
    // A change is watched for once a tempo has been told a while, every few values. Where the
    // beat told is gone a moment the tempo is withheld (a fill may bring it back at once); where
    // it stays gone the music changed, and every window starts again.
    if (!(telling && told_bpm > 0.0 && told_s >= check_after_s)) {
        gone_checks = 0;
    } else if (values_seen % check_every == 0) {
        // In doubt, the beat must come back a while before the doubt is gone.
        gone_checks = beatGone(told_bpm, correlation) ? gone_checks + 1
                      : gone_checks >= doubt_checks   ? gone_checks - 1
                                                      : 0;
        gone_since = gone_checks == 1 ? values_seen : gone_since;
    }
    Verdict verdict{gone_checks >= doubt_checks, 0};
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
}

bool CutWatch::beatGone(double told_bpm, const Correlations& correlation) const
{
    // Pearson correlation of the last values (0.45 s, or a beat and a little where a beat is
    // longer) with those one and two beats before, all bands and body bands: the best of them. A
    // cut to other music leaves the beat told with none within a fraction of a second, while a
    // steady song's fill keeps some. The onsets are compressed (a square root) so that one loud
    // hit does not decide it.
    const double period = 6000.0 / told_bpm;
    const std::size_t terms =
        std::max(check_terms, static_cast<std::size_t>(std::ceil(period)) + check_margin);
    auto at = [&](const std::array<float, recent_values>& ring, std::uint64_t k) {
        return std::sqrt(std::max(0.0, static_cast<double>(ring[k % recent_values]) -
                                           static_cast<double>(Periodicity::strength_floor)));
    };
    double best = -1.0;
    double long_best = 0.0;
    for (int m = 1; m <= 2; ++m) {
        const auto low = static_cast<std::size_t>(std::floor(period * m));
        if (low + 1 + terms > recent_values || low + 1 > Periodicity::max_lag ||
            low + 1 + terms > values_seen) {
            break;
        }
        long_best = std::max(long_best, std::max(correlation[low], correlation[low + 1]));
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
                // Quieter than a beat before (a break, a fade), or nothing in either: a pause,
                // not other music.
                const bool pause = cu < quiet_share * cv || cu + cv < check_floor;
                const double r = c / std::sqrt((cu + check_floor) * (cv + check_floor));
                best = std::max(best, pause ? 1.0 : r);
            }
        }
    }
    return best > -1.0 && best < gone_correlation && best < gone_share * long_best;
}

} // namespace rhythm
