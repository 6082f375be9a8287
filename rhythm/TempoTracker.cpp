// SPDX-License-Identifier: MIT
#include "TempoTracker.h"

#include <algorithm>
#include <cmath>

namespace rhythm {

namespace {

constexpr double state_step = 0.01;       // log tempo between states (1 %)
constexpr double prior_bpm = 120.0;       // centre of the tempo preference
constexpr double prior_octaves = 1.0;     // its standard deviation
constexpr double salience_floor = 0.05;   // added to the salience: no state is ever impossible
constexpr double move_states = 1.5;       // standard deviation of a step between values, states
constexpr double jump_share = 1e-3;       // probability of a jump to any state, per value
constexpr double level_ratio = 0.6;       // faster beat's body correlation over the slower one's
constexpr double level_hysteresis = 0.1;  // less to keep the level told, more to leave it
constexpr double ternary_margin = 0.25;   // body correlation a 3/2 or 2/3 relative must add
constexpr double level_slack = 1.03;      // a relative may lie this far outside the range (59.9)
constexpr double triple_pulse = 0.2;      // all bands at a third of the beat, and at two thirds
constexpr double duple_pulse = 0.1;       // all bands at half the beat below this: no duple split
constexpr double simple_bar_drop = 0.15;  // how much worse the simple beat's bar may repeat
constexpr double value_hold = 0.0025;     // log tempo within which the tempo told is kept
constexpr double bar_floor = 0.5;         // correlation at four beats that marks a bar
constexpr double bar_margin = 0.25;       // how much better the 3/4 relative's bar must repeat
constexpr double change_reach = 0.15;     // log tempo of a change that keeps the level told
constexpr double change_allowance = 0.1;  // less beat evidence the faster level needs then
constexpr double bar_drop = 0.2;          // how much worse a faster level's bar may repeat
constexpr double bar_tolerance = 0.015;   // share of the bar's lag searched each side (timing)
constexpr double slow_level = 90.0;       // below this a level may be doubled by its pulse
constexpr double subdivision_all = 0.0;   // all bands at the doubled beat: not against it
constexpr double subdivision_half = 0.12; // all bands at its half: the hats subdivide it
constexpr double halftime_body = 0.06;    // body bands at the doubled beat below this: half time
constexpr double clear_bar = 0.6;         // correlation at four beats of a bar that repeats clearly
constexpr double hat_pulse = 0.08;        // all bands at half the faster beat: the hats' eighths
constexpr double fit_reach = 0.015;       // log tempo the beats' line may lie from the estimate
constexpr double fine_hold = 0.0003;      // log tempo within which the line's tempo told is kept
} // namespace

double TempoTracker::stateBpm(std::size_t state)
{
    return min_bpm * std::exp(state_step * static_cast<double>(state));
}

namespace {

TrackerSettings usable(const TrackerSettings& s)
{
    const bool fine = std::isfinite(s.min_bpm) && std::isfinite(s.max_bpm) && s.min_bpm > 0.0 &&
                      s.min_bpm < s.max_bpm;
    return fine ? s : TrackerSettings{};
}

} // namespace

TempoTracker::TempoTracker(const TrackerSettings& settings)
    : range(usable(settings)), all_bands(window_terms), body_bands(window_terms)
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

double TempoTracker::fold(double bpm) const
{
    if (!(bpm > 0.0) || !std::isfinite(bpm)) {
        return 0.0;
    }
    while (bpm > range.max_bpm) {
        bpm /= 2.0;
    }
    while (bpm < range.min_bpm) {
        bpm *= 2.0;
    }
    return bpm <= range.max_bpm ? bpm : 0.0;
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

double TempoTracker::bodyBeatAt(double bpm) const
{
    const auto low = static_cast<std::size_t>(std::floor(6000.0 / bpm));
    if (low + 1 > Periodicity::max_lag || !covered[low + 1]) {
        return 0.0;
    }
    return std::max(body_correlation[low], body_correlation[low + 1]);
}

double TempoTracker::allBeatAt(double bpm) const
{
    const auto low = static_cast<std::size_t>(std::floor(6000.0 / bpm));
    if (low < 1 || low + 1 > Periodicity::max_lag || !covered[low + 1]) {
        return 0.0;
    }
    return std::max(correlation[low], correlation[low + 1]);
}

double TempoTracker::barAt(double bpm, double beats) const
{
    // Searched a little each side: over a bar the players' drift adds up.
    const double lag = beats * 6000.0 / bpm;
    const auto low = static_cast<std::size_t>(std::floor(lag * (1.0 - bar_tolerance)));
    const auto high = static_cast<std::size_t>(std::ceil(lag * (1.0 + bar_tolerance)));
    if (low < 1 || high > Periodicity::max_lag || !covered[high]) {
        return -1.0;
    }
    double best = -1.0;
    for (std::size_t l = low; l <= high; ++l) {
        best = std::max(best, correlation[l]);
    }
    return best;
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
    // Octave relatives: from the slowest in range, go up while the body bands (kick and snare,
    // not the hats) correlate at the faster beat nearly as well as at the slower one: every beat
    // of the faster level has its event. The level told last needs less to stay, more to leave.
    double level = bpm;
    while (level / 2.0 >= min_bpm / level_slack) {
        level /= 2.0;
    }
    while (2.0 * level <= max_bpm * level_slack && salienceAt(2.0 * level) >= tempo_off) {
        const double slow = bodyBeatAt(level);
        const double fast = bodyBeatAt(2.0 * level);
        double needed = level_ratio;
        double evidence = beat_evidence;
        if (isNearTold(2.0 * level)) {
            // The faster level is told, or a tempo change moves away from it: its evidence is
            // smeared while the window still mixes the old tempo with the new.
            needed -= level_hysteresis;
            evidence -= change_allowance;
        } else if (isTold(level)) {
            needed += level_hysteresis;
        }
        // Or kick and snare sound the faster beat less often than the slower one (a two-step
        // figure), but the hats split it in two (all bands correlate at a quarter of the slower
        // beat) and its bar of four repeats clearly and as well: the hats' eighths name the beat,
        // where a break's ghost notes at its sixteenths make no bar of four faster beats.
        const bool sounded = fast >= evidence && fast >= needed * slow;
        const double split_bar = barAt(2.0 * level);
        const bool split = fast >= evidence && allBeatAt(4.0 * level) >= hat_pulse &&
                           split_bar >= clear_bar && split_bar >= barAt(level) - bar_drop;
        if (!(sounded || split)) {
            break;
        }
        // The faster level's bar of four must repeat nearly as well as the slower level's: the
        // paired kicks of a two-bar break sound every faster beat but make no bar of it. Away
        // from the preferred tempo that is required; towards it, a bar that repeats clearly is
        // enough.
        const double fast_bar = barAt(2.0 * level);
        const bool away =
            std::abs(std::log(2.0 * level / prior_bpm)) > std::abs(std::log(level / prior_bpm));
        if (fast_bar < barAt(level) - bar_drop && (away || fast_bar < bar_floor)) {
            break;
        }
        level *= 2.0;
    }
    // Bar level: where four beats of the 3/4 relative repeat clearly better than four of this
    // level, that relative is the beat and this one a dotted figure (syncopated breaks).
    const double dotted = 0.75 * level;
    if (dotted >= min_bpm / level_slack && barAt(dotted) >= bar_floor &&
        barAt(dotted) >= barAt(level) + bar_margin) {
        level = dotted;
    }
    // Half time: a slow level is doubled where the hats subdivide the doubled beat (all bands
    // correlate at it and at its half) while kick and snare never play it on their own.
    if (level < slow_level && 2.0 * level <= max_bpm * level_slack) {
        const double sounded = allBeatAt(2.0 * level);
        const double half = allBeatAt(4.0 * level);
        const double body = bodyBeatAt(2.0 * level);
        if (sounded >= subdivision_all && half >= subdivision_half && body < halftime_body) {
            level *= 2.0;
        }
    }
    // Ternary relatives take over only on clearly stronger beat evidence and salience.
    for (const double factor : {1.5, 2.0 / 3.0}) {
        const double other = factor * level;
        if (other >= min_bpm / level_slack && other <= max_bpm * level_slack &&
            bodyBeatAt(other) >= bodyBeatAt(level) + ternary_margin &&
            salienceAt(other) >= salienceAt(level)) {
            level = other;
            break;
        }
    }
    // Simple meter before compound: a beat split into three sounded pulses and never into two
    // (a 3/4 groove whose kick and snare fall every beat and a half) is a dotted beat; the beat
    // is two of those pulses, where it is sounded too and makes a bar of three or four nearly as
    // well as the dotted beat makes one of four (a shuffle's triplet swing makes none).
    const double simple = 1.5 * level;
    if (simple <= max_bpm * level_slack && allBeatAt(3.0 * level) >= triple_pulse &&
        allBeatAt(simple) >= triple_pulse && allBeatAt(2.0 * level) < duple_pulse &&
        std::max(barAt(simple, 3.0), barAt(simple)) >= barAt(level) - simple_bar_drop) {
        level = simple;
    }
    return level;
}

bool TempoTracker::isNearTold(double bpm) const
{
    return chosen_bpm > 0.0 && std::abs(std::log(bpm / chosen_bpm)) < change_reach;
}

bool TempoTracker::isTold(double bpm) const
{
    return chosen_bpm > 0.0 && std::abs(std::log(bpm / chosen_bpm)) < 0.03;
}

double TempoTracker::refined(double estimate)
{
    // The states lie 1 % apart; the beats' own line tells the tempo to a small fraction of that,
    // while it agrees with the estimate. A change of tempo or level, which moves the estimate
    // away from it, starts the line again, and the estimate is told until the new one holds.
    if (!(estimate > 0.0)) {
        fine_bpm = 0.0;
        return 0.0;
    }
    auto agrees = [&](double bpm) {
        return std::abs(std::log(bpm / estimate)) < fit_reach && fold(bpm) == bpm;
    };
    if (beat_fit.valid()) {
        const double measured = 6000.0 / beat_fit.period();
        if (agrees(measured)) {
            // Kept still while the line wavers within a hair of the tempo it told last.
            const bool keep = fine_bpm > 0.0 && std::abs(std::log(measured / fine_bpm)) < fine_hold;
            fine_bpm = keep ? fine_bpm : measured;
            return fine_bpm;
        }
        beat_fit.reset();
        fine_bpm = 0.0;
    }
    // A new line (after the grid changed phase) is not yet long enough: the last line's tempo
    // still holds while the estimate agrees with it.
    if (fine_bpm > 0.0 && !agrees(fine_bpm)) {
        fine_bpm = 0.0;
    }
    return fine_bpm > 0.0 ? fine_bpm : estimate;
}

void TempoTracker::restart(std::size_t keep)
{
    all_bands.reset();
    body_bands.reset();
    cut_watch.replay(keep, [&](float strength, float body) {
        all_bands.push(strength);
        body_bands.push(body);
    });
    probability.fill(1.0 / static_cast<double>(states));
    level_hold.reset();
    beat_fit.reset();
    telling = false;
    told_bpm = 0.0;
    chosen_bpm = 0.0;
    fine_bpm = 0.0;
    cut_watch.restarted();
}

TempoResult TempoTracker::step(const OnsetValue& value)
{
    const CutWatch::Verdict cut =
        cut_watch.push(value, onset.bandLevels(), telling, told_bpm, correlation);
    const bool changed = cut.changed;
    if (cut.keep > 0) {
        restart(cut.keep);
    } else {
        all_bands.push(value.strength);
        body_bands.push(value.body);
    }
    for (std::size_t lag = 1; lag <= Periodicity::max_lag; ++lag) {
        covered[lag] = all_bands.covers(lag);
        correlation[lag] = covered[lag] ? all_bands.correlation(lag) : 0.0;
        body_correlation[lag] = covered[lag] ? body_bands.correlation(lag) : 0.0;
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
    // The level rules' own hysteresis follows the level they chose; the level told is held apart.
    const double chosen = chooseLevel(std::exp(log_bpm));
    double bpm = level_hold.push(chosen, telling);
    // The tempo told stays put while the estimate wavers within a hair of it: no flicker
    // between neighbouring tenths of a BPM.
    if (told_bpm > 0.0 && std::abs(std::log(bpm / told_bpm)) < value_hold) {
        bpm = told_bpm;
    }
    const double confidence = std::clamp(salienceAt(bpm), 0.0, 1.0);
    telling = telling ? confidence >= tempo_off : confidence >= tempo_on;
    told_bpm = telling ? bpm : 0.0;
    chosen_bpm = telling ? chosen : 0.0;
    // The level rules above see the level itself; what is told is folded into the range.
    const double told = refined(telling ? fold(bpm) : 0.0);
    const bool tells = told > 0.0;

    phase.push(value.strength, told);
    // The grid's beats, matched to the onsets, draw the line that refines the next value's tempo;
    // a new phase starts it again.
    if (tells && phase.hasPrediction() && phase.phaseChanges() == seen_phase_changes) {
        beat_fit.push(phase.anchorBeat(), phase.period());
    } else {
        beat_fit.reset();
    }
    seen_phase_changes = phase.phaseChanges();
    // The low bands (kick, bass) say whether the best-matching phase is the beat or its "and".
    off_beat.push(value.low, onset.bandLevels()[0], tells && phase.beatInNewest(), phase.period(),
                  phase.lastBeat());
    phase.setShift(off_beat.shift());

    // The bar over the beats told, from this value's bands.
    bar_tracker.push(value, onset.bandLevels(), tells && phase.beatInNewest(), phase.lastBeat(),
                     tells && phase.hasPrediction());

    // The tempo withheld while the beat told is in doubt; the state behind it goes on.
    const bool shown = tells && !changed;
    TempoResult result{};
    result.index = value.index;
    result.has_tempo = shown;
    result.bpm = shown ? told : 0.0;
    result.confidence = confidence;
    result.has_beat = shown && phase.hasPrediction();
    result.next_beat = result.has_beat ? phase.nextBeat() : 0.0;
    result.next_beat_frame = result.has_beat ? OnsetStrength::frameOfIndex(phase.nextBeat()) : 0.0;
    result.beat_now = shown && phase.beatInNewest();
    result.beat_frame = result.beat_now ? OnsetStrength::frameOfIndex(phase.lastBeat()) : 0.0;
    const BarAnswer& bar = bar_tracker.answer();
    // Beats from the newest beat the bar has heard to the next told one. The smoothed grid's next
    // beat may be that same beat, not yet told where the grid lags the onsets (0), or the one after
    // next where it leads them and the onsets of the beat it told are not yet in (2).
    const long ahead =
        result.has_beat
            ? std::max(0L, std::lround((phase.nextBeat() - phase.lastBeat()) / phase.period()))
            : 1L;
    result.bar_heard = result.has_beat && bar_tracker.heard();
    result.next_beat_bar = bar_tracker.oddsAhead(ahead);
    result.bar_known = result.has_beat && bar.known;
    result.beats_in_bar = result.bar_known ? bar.beats_in_bar : 4;
    result.next_beat_in_bar = result.bar_known ? bar_tracker.placeAhead(ahead) : 0;
    result.bar_confidence = result.bar_known ? bar.confidence : 0.0;
    result.changed = changed;
    return result;
}

} // namespace rhythm
