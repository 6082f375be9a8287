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
    if (bpm > 0.0 && last_in_bar_ >= 0 &&
        std::fabs(at_s - last_beat_s_) < resync_share * 60.0 / bpm) {
        last_in_bar_ = 0; // the press came with the beat just told: that one was beat 1
        downbeat_next_ = false;
        if (last_hint_ >= 0) {
            bar_offset_ = wrap(-last_hint_, meter_); // and over the engine's bar from now on
        }
    } else {
        downbeat_next_ = true;
    }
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
    // The engine's bar names the places while the beats follow its grid.
    const bool hinted = audio && !anchored_ && !in.operator_phase && in.audio_in_bar >= 0 &&
                        (in.beats_in_bar == 3 || in.beats_in_bar == 4);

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

    // The engine's place of the beat at `next` (before the offset), whole beats from its own.
    const int hint =
        hinted ? wrap(in.audio_in_bar + std::lround((next - audio_beat) / period), in.beats_in_bar)
               : -1;
    const double due = next - offset;
    if (due > in.time_s + 0.5 * in.frame_period_s) {
        t.next_beat_s = due;
        t.next_beat_in_bar = downbeat_next_ ? 0
                             : hinted && in.beats_in_bar == meter_
                                 ? wrap(hint + bar_offset_, meter_)
                                 : inBarAt(due, period);
        return;
    }
    // Due within this frame: told now, at its own time, never more than a frame in the past.
    const double at = std::max(due, in.time_s - in.frame_period_s);
    int in_bar = 0;
    if (hinted) {
        // The engine relabelled its bar (or changed its meter) since the last beat told: its bar
        // is told as it is, without an earlier resync's offset.
        const bool counted_on = last_hint_ >= 0 && in.beats_in_bar == meter_ &&
                                at - last_beat_s_ < bar_memory_beats * period;
        const long since = counted_on ? std::max(1L, std::lround((at - last_beat_s_) / period)) : 0;
        if (!counted_on || wrap(last_hint_ + since, meter_) != hint) {
            bar_offset_ = 0;
        }
        meter_ = in.beats_in_bar;
        if (downbeat_next_) {
            bar_offset_ = wrap(-hint, meter_);
        }
        in_bar = wrap(hint + bar_offset_, meter_);
        last_hint_ = hint;
    } else {
        if (!(last_in_bar_ >= 0 && at - last_beat_s_ < bar_memory_beats * period)) {
            meter_ = beats_per_bar; // a bar started anew is counted in four
            bar_offset_ = 0;
        }
        in_bar = inBarAt(at, period);
        last_hint_ = -1;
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
