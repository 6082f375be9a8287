// SPDX-License-Identifier: MIT
#include "BeatClock.h"

#include <cmath>

namespace {

constexpr double ns_per_minute = 60e9;

std::int64_t secondsToNs(double s)
{
    return static_cast<std::int64_t>(std::llround(s * 1e9));
}

// The place n of a told beat: the whole beat with n = in_bar (mod bar) nearest to estimate.
double placeOf(int in_bar, double estimate, int bar)
{
    const double k = static_cast<double>(((in_bar % bar) + bar) % bar);
    const auto b = static_cast<double>(bar);
    return k + b * std::round((estimate - k) / b);
}

// Beats in the told bar: 3 or 4 (4 for anything else).
int barOf(const ToldFrame& frame)
{
    return frame.beats_in_bar == 3 ? 3 : 4;
}

} // namespace

// --- The state's arithmetic: positions from whole ns, so that nothing accumulates ---

double BeatClockState::beatAt(std::int64_t t_ns) const
{
    if (!started) {
        return 0.0;
    }
    // double on purpose: a difference of whole ns below 2^53 (104 days) converts exactly
    if (t_ns <= slew_end_ns) {
        return anchor_beat + static_cast<double>(t_ns - anchor_ns) * slew_rate;
    }
    return anchor_beat + static_cast<double>(slew_end_ns - anchor_ns) * slew_rate +
           static_cast<double>(t_ns - slew_end_ns) * rate;
}

double BeatClockState::tempoAt(std::int64_t t_ns) const
{
    if (!started) {
        return 0.0;
    }
    if (t_ns < slew_end_ns) {
        return slew_rate * ns_per_minute;
    }
    return rate == bpm / ns_per_minute ? bpm : rate * ns_per_minute;
}

double BeatClockState::nsAtBeat(double beat) const
{
    if (!started || !(rate > 0.0)) {
        return static_cast<double>(anchor_ns);
    }
    const double end_beat = anchor_beat + static_cast<double>(slew_end_ns - anchor_ns) * slew_rate;
    if (beat <= end_beat) {
        return static_cast<double>(anchor_ns) + (beat - anchor_beat) / slew_rate;
    }
    return static_cast<double>(slew_end_ns) + (beat - end_beat) / rate;
}

// --- Updates ---

void BeatClock::update(const ToldFrame& frame)
{
    BeatClockState& s = state_;
    // The clock never runs back: a frame stamped before the last one counts as at it.
    const std::int64_t t = s.started && frame.time_ns < s.updated_ns ? s.updated_ns : frame.time_ns;
    const bool tempo = frame.has_tempo && std::isfinite(frame.bpm) && frame.bpm > 0.0;

    if (!tempo) {
        beyond_band_ = 0;
        if (s.started && s.told) {
            // Keeps the last tempo and the phase where it stands; an unfinished correction ends.
            s.anchor_beat = s.beatAt(t);
            s.anchor_ns = t;
            s.slew_end_ns = t;
            s.slew_rate = s.rate;
        }
        s.told = false;
        s.updated_ns = t;
        publish();
        return;
    }

    const double rate = frame.bpm / ns_per_minute;
    // The reference beat of this frame: a told beat, else (for a start or a jump without one)
    // the next beat due.
    const bool told_beat = frame.beat;
    const std::int64_t ref_ns = told_beat
                                    ? frame.time_ns + secondsToNs(frame.beat_time_s - frame.time_s)
                                    : frame.time_ns + secondsToNs(frame.next_beat_s - frame.time_s);
    const int ref_in_bar = told_beat ? frame.beat_in_bar : frame.next_beat_in_bar;
    // double on purpose: ns between the reference and now, as beats at the new tempo
    const double since_ref = static_cast<double>(t - ref_ns) * rate;

    if (!s.started) {
        // The origin: the reference beat lands on its place in the bar, at or after beat 0.
        double place = placeOf(ref_in_bar, since_ref, barOf(frame));
        while (place + since_ref < 0.0) {
            place += barOf(frame);
        }
        s.started = true;
        s.aligned = told_beat;
        s.anchor_beat = place + since_ref;
        s.slew_end_ns = t;
    } else {
        const double now_beat = s.beatAt(t);
        // What an unfinished correction has still to move.
        const double remaining =
            t < s.slew_end_ns ? static_cast<double>(s.slew_end_ns - t) * (s.slew_rate - s.rate)
                              : 0.0;
        double start_beat = now_beat;
        double pending = remaining;
        const bool jump = !s.aligned && told_beat;
        const bool reference = told_beat || frame.phase_jump;
        if (reference) {
            // Where the clock stood at the reference, and where the told beat says it should.
            const double place = placeOf(ref_in_bar, now_beat - since_ref, barOf(frame));
            const double wanted = place + since_ref;
            if (jump) {
                if (wanted != now_beat) {
                    ++s.jumps;
                }
                start_beat = wanted;
                pending = 0.0;
                s.aligned = true;
                beyond_band_ = 0;
            } else {
                // The told bar starting on another beat is a relabelling of whole beats, made at
                // once; the phase moves by the rest only, under half a beat either way.
                double error = wanted - now_beat;
                const double whole = std::round(error);
                if (whole != 0.0) {
                    start_beat = now_beat + whole;
                    s.bar_shift += whole;
                    error -= whole;
                }
                // The error left once the unfinished correction is done.
                const double left = error - remaining;
                if (frame.phase_jump) {
                    pending = error; // a tap or resync: this beat is the phase
                    beyond_band_ = 0;
                } else if (std::fabs(left) / rate / 1e6 <= fine_band_ms) {
                    // A relock under way goes on as it is; a fine slew takes a share of the rest.
                    if (std::fabs(remaining) / rate / 1e6 <= fine_band_ms) {
                        pending = remaining + fine_gain * left;
                    }
                    beyond_band_ = 0;
                } else {
                    // A moved phase stays on one side; told beats beyond the band on either
                    // side in turn are jitter.
                    const int side = left > 0.0 ? 1 : -1;
                    beyond_band_ = side == beyond_side_ ? beyond_band_ + 1 : 1;
                    beyond_side_ = side;
                    if (beyond_band_ >= relock_after_beats) {
                        pending = error; // confirmed: the told phase moved
                        beyond_band_ = 0;
                    }
                }
            }
        }
        if (std::fabs(pending) < min_correction_beats) {
            pending = 0.0;
        }
        // The segment stays as it is unless something changed: a new anchor every frame would
        // add a rounding each time, and over hours that would be drift.
        const bool changed =
            rate != s.rate || jump || start_beat != now_beat || pending != remaining;
        if (!changed) {
            s.beats_per_bar = barOf(frame);
            s.told = true;
            s.updated_ns = t;
            publish();
            return;
        }
        s.anchor_beat = start_beat;
        s.slew_end_ns = t;
        if (pending != 0.0) {
            // Rounded to whole ns: the correction made differs from the one asked by less than
            // one ns of slew.
            const double error_ms = std::fabs(pending) / rate / 1e6;
            double span_ns = 0.0;
            if (error_ms <= fine_band_ms) {
                const double slew = fine_slew_bpm / frame.bpm; // fraction of the tempo
                span_ns = std::fabs(pending) / (rate * slew);
                s.slew_rate = rate * (pending > 0.0 ? 1.0 + slew : 1.0 - slew);
            } else {
                span_ns = relock_beats / rate;
                s.slew_rate = rate * (1.0 + pending / relock_beats);
                ++s.relocks;
            }
            s.slew_end_ns = t + static_cast<std::int64_t>(std::llround(span_ns));
        }
    }
    s.anchor_ns = t;
    if (s.slew_end_ns == t) {
        s.slew_rate = rate;
    }
    s.rate = rate;
    s.bpm = frame.bpm;
    s.beats_per_bar = barOf(frame);
    s.told = true;
    s.updated_ns = t;
    publish();
}

// --- The seqlock: an odd sequence while a write is under way ---

void BeatClock::publish()
{
    std::array<std::uint64_t, words> bytes{};
    std::memcpy(bytes.data(), &state_, sizeof(BeatClockState));
    const std::uint64_t seq = sequence_.load(std::memory_order_relaxed);
    sequence_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < words; ++i) {
        shared_[i].store(bytes[i], std::memory_order_relaxed);
    }
    sequence_.store(seq + 2, std::memory_order_release);
}

bool BeatClock::tryState(BeatClockState& out) const
{
    for (int attempt = 0; attempt < read_tries; ++attempt) {
        const std::uint64_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1U) != 0) {
            continue;
        }
        std::array<std::uint64_t, words> bytes{};
        for (std::size_t i = 0; i < words; ++i) {
            bytes[i] = shared_[i].load(std::memory_order_relaxed);
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) {
            std::memcpy(static_cast<void*>(&out), bytes.data(), sizeof(BeatClockState));
            return true;
        }
    }
    return false;
}

BeatClockState BeatClock::state() const
{
    BeatClockState out;
    while (!tryState(out)) {
    }
    return out;
}
