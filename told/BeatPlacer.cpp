// SPDX-License-Identifier: MIT
#include "BeatPlacer.h"

#include <algorithm>
#include <cmath>

namespace {

// The first beat of the grid through `grid` (period `period`) strictly after `after`.
double firstBeatAfter(double grid, double after, double period)
{
    return grid + (std::floor((after - grid) / period) + 1.0) * period;
}

// n modulo m, from 0 to m - 1.
int wrap(long n, int m)
{
    return static_cast<int>(((n % m) + m) % m);
}

} // namespace

void BeatPlacer::shift(double s)
{
    phase_shift_s_ += s;
    anchor_s_ += s;
    // Called every frame, mostly with nothing to move: only a real nudge is a jump.
    if (s != 0.0) {
        jumped_ = true;
    }
}

void BeatPlacer::anchor(double at_s)
{
    anchor_s_ = at_s;
    anchored_ = true;
    jumped_ = true;
}

void BeatPlacer::resync(double at_s, double bpm)
{
    jumped_ = true;
    operator_bar_ = true;
    relabel_run_ = 0;
    if (bpm > 0.0 && last_in_bar_ >= 0 &&
        std::fabs(at_s - last_beat_s_) < resync_share * 60.0 / bpm) {
        last_in_bar_ = 0; // the press came with the beat just told: that one was beat 1
        downbeat_next_ = false;
    } else {
        downbeat_next_ = true;
    }
}

int BeatPlacer::relabelled(const BarOdds& odds, long ahead, int counted)
{
    // The odds of (meter, place) for this beat: those of the audio's beat moved on by ahead.
    auto odds_of = [&](int meter, int place) {
        const int at_audio = wrap(place - ahead, meter);
        return odds[static_cast<std::size_t>(meter == 3 ? at_audio : 3 + at_audio)];
    };
    int best_meter = beats_per_bar;
    int best_place = 0;
    double best = -1.0;
    for (const int meter : {3, 4}) {
        for (int place = 0; place < meter; ++place) {
            if (odds_of(meter, place) > best) {
                best = odds_of(meter, place);
                best_meter = meter;
                best_place = place;
            }
        }
    }
    const double count_odds = odds_of(meter_, counted);
    const bool same = best_meter == meter_ && best_place == counted;
    // The same other labelling leading again: one more beat in a row for it.
    const bool again = relabel_run_ > 0 && best_meter == run_meter_ &&
                       best_place == wrap(run_place_ + 1, best_meter);
    // After a resync the operator's bar stands against the labelling the engine led with then.
    if (operator_bar_ && !same && relabel_run_ == 0 && operator_best_meter_ == 0) {
        operator_best_meter_ = best_meter;
        operator_best_place_ = best_place;
    }
    const bool refused =
        operator_bar_ && best_meter == operator_best_meter_ && best_place == operator_best_place_;
    if (operator_bar_ && same) {
        operator_bar_ = false; // the engine agrees with the operator's bar
        operator_best_meter_ = 0;
    }
    if (operator_bar_) {
        operator_best_place_ = wrap(operator_best_place_ + 1, operator_best_meter_);
        if (!same && !refused) {
            operator_bar_ = false; // the engine leads with another labelling: its bar again
            operator_best_meter_ = 0;
        }
    }
    if (same || refused || best < relabel_on || count_odds > relabel_ratio * best) {
        relabel_run_ = 0;
        return counted;
    }
    relabel_run_ = again ? relabel_run_ + 1 : 1;
    run_meter_ = best_meter;
    run_place_ = best_place;
    if (relabel_run_ < relabel_beats) {
        return counted;
    }
    relabel_run_ = 0;
    meter_ = best_meter;
    return best_place;
}

int BeatPlacer::inBarAt(double at, double period) const
{
    if (downbeat_next_) {
        return 0;
    }
    if (last_in_bar_ >= 0 && at - last_beat_s_ < bar_memory_beats * period) {
        // Missed beats count: the bar goes on by every period since the last beat told.
        const auto beats = std::max(1L, std::lround((at - last_beat_s_) / period));
        return wrap(last_in_bar_ + beats, meter_);
    }
    return 0;
}

void BeatPlacer::place(const BeatInput& in, ToldFrame& t)
{
    t.beat = false;
    t.phase_jump = jumped_;
    jumped_ = false;
    t.beats_in_bar = meter_;
    if (!in.has_tempo || !(in.bpm > 0.0)) {
        return;
    }

    const double period = 60.0 / in.bpm;
    const double offset = in.offset_s;
    const double raw_last = last_beat_s_ + offset; // the last beat, before the offset
    // The next beat lies more than half a period after the last and at most a frame back.
    const double after = std::max(raw_last + 0.5 * period, in.time_s + offset - in.frame_period_s);
    const bool audio = in.audio_beat_s.has_value();
    const double audio_beat = audio ? *in.audio_beat_s + phase_shift_s_ : 0.0;
    // The engine's bar may relabel the count while the beats follow its grid.
    const bool hinted = audio && !anchored_ && !in.operator_phase && in.audio_bar != nullptr;

    double next = 0.0;
    if (anchored_ || in.operator_phase) {
        if (!anchored_) { // a hold freezes the phase where the last beat put it
            anchor_s_ = last_in_bar_ >= 0 ? raw_last : audio ? audio_beat : in.time_s + offset;
            anchored_ = true;
        }
        next = firstBeatAfter(anchor_s_, after, period);
        // Without the operator's hold the tap's grid lets go once the audio's beats agree with
        // it: the phase follows the music again.
        if (!in.operator_phase && audio &&
            std::fabs(std::remainder(audio_beat - anchor_s_, period)) < agree_share * period) {
            anchored_ = false;
        }
    } else if (audio) {
        next = firstBeatAfter(audio_beat, after, period);
    } else if (last_in_bar_ >= 0 && in.time_s - last_beat_s_ < bar_memory_beats * period) {
        next = firstBeatAfter(raw_last, after, period); // no audio phase yet: on from the last
    } else {
        t.next_beat_s = in.time_s + period;
        t.next_beat_in_bar = 0;
        return; // nothing heard to put a beat on yet
    }

    const double due = next - offset;
    if (due > in.time_s + 0.5 * in.frame_period_s) {
        t.next_beat_s = due;
        t.next_beat_in_bar = inBarAt(due, period);
        return;
    }
    // Due within this frame: told now, at its own time, never more than a frame in the past.
    const double at = std::max(due, in.time_s - in.frame_period_s);
    if (!downbeat_next_ && !(last_in_bar_ >= 0 && at - last_beat_s_ < bar_memory_beats * period)) {
        meter_ = beats_per_bar; // a bar started anew is counted in four
    }
    int in_bar = inBarAt(at, period);
    if (hinted && !downbeat_next_) {
        // The engine's odds for this beat (whole beats on from the audio's next one).
        const long ahead = std::lround((next - audio_beat) / period);
        in_bar = relabelled(*in.audio_bar, ahead, in_bar);
    } else {
        relabel_run_ = 0;
    }
    downbeat_next_ = false;
    t.beat = true;
    t.beat_in_bar = in_bar;
    t.beats_in_bar = meter_;
    t.beat_time_s = at;
    last_beat_s_ = at;
    last_in_bar_ = in_bar;
    t.next_beat_s = at + period;
    t.next_beat_in_bar = (in_bar + 1) % meter_;
}
