// SPDX-License-Identifier: MIT
// BeatClock: one continuous clock of tempo and beat position (beats since an origin, the told bar
// of 3 or 4 starting at every multiple of its beats), fed the told record once per frame and read
// by the outputs (Link, MIDI clock) at any instant. It always runs at the told tempo: a new tempo
// changes its rate where it stands. A told beat elsewhere than the clock is met without bending the
// tempo: a told bar that starts on another beat relabels the beats at once (whole beats, so no beat
// moves); what is left, under half a beat, is closed a share at a time by a fine slew of at most
// fine_slew_bpm while it is within fine_band_ms (so the told beats' own jitter averages out),
// else, once a second told beat in a row on the same side confirms it, within the next beat (a
// relock of at most half a beat in one, so no beat is doubled or dropped). A tap or resync
// relocks at once. Only the very first told beat sets the phase outright.
// Real-time contract: update runs on the frame thread only; the readers run on any thread at any
// time. Nothing allocates, blocks or takes a lock: the state is published through a seqlock.
#pragma once

#include "Told.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <type_traits>

/// The command's clock: ns since its epoch, a steady_clock time point (the live loop's 0 s).
struct CommandClock
{
    std::chrono::steady_clock::time_point epoch{};

    /// steady_clock ns of a time on the command's clock.
    std::int64_t steadyNs(std::int64_t command_ns) const
    {
        return epoch.time_since_epoch() / std::chrono::nanoseconds(1) + command_ns;
    }
    /// The command's clock at a steady_clock time point, ns.
    std::int64_t commandNs(std::chrono::steady_clock::time_point t) const
    {
        return (t - epoch) / std::chrono::nanoseconds(1);
    }
    std::int64_t nowNs() const { return commandNs(std::chrono::steady_clock::now()); }
};

/// One published state of the clock. Its beat position is piecewise linear in time: from
/// anchor_ns at the slewed rate until slew_end_ns, then at the tempo's rate.
struct BeatClockState
{
    bool started = false; ///< a tempo was told at least once; before it the clock stands at 0
    bool told = false;    ///< the last frame told a tempo; false: running on the last one
    bool aligned = false; ///< the phase was set from a told beat (before: from the frame alone)
    double bpm = 0.0;     ///< the told tempo, or the last one told, BPM
    std::int64_t anchor_ns = 0;   ///< ns on the command's clock where this segment starts
    double anchor_beat = 0.0;     ///< beats at anchor_ns
    std::int64_t slew_end_ns = 0; ///< ns where the slew ends (anchor_ns: no slew)
    double rate = 0.0;            ///< beats per ns the clock runs at (bpm / 60e9)
    double slew_rate = 0.0;       ///< beats per ns until slew_end_ns (rate when no slew)
    std::uint64_t jumps = 0;      ///< phase jumps so far (a reader may start its count anew)
    double bar_shift = 0.0;       ///< whole beats the position was relabelled by so far
    int beats_per_bar = 4;        ///< 3 or 4: the told bar, starting at multiples of it
    std::uint64_t relocks = 0;    ///< corrections made within one beat so far
    std::int64_t updated_ns = 0;  ///< ns, the frame time of the last update

    /// Beats since the origin at t_ns on the command's clock (0 before the first tempo). Before
    /// anchor_ns it extrapolates the segment backwards.
    double beatAt(std::int64_t t_ns) const;
    /// BPM at t_ns as the beat position advances (the tempo, slewed while a correction runs).
    double tempoAt(std::int64_t t_ns) const;
    /// ns on the command's clock (fractional) where the position reaches beat; the inverse of
    /// beatAt. Needs started.
    double nsAtBeat(double beat) const;
};
static_assert(std::is_trivially_copyable_v<BeatClockState>);

class BeatClock
{
  public:
    /// A phase error up to this is closed by the fine slew, ms; a larger one by a relock.
    static constexpr double fine_band_ms = 4.0;
    /// The fine slew's bound, BPM off the told tempo: under the 0.1 BPM a MIDI clock's tempo
    /// display resolves, and 4 ms closes in about 13 beats at 120 BPM.
    static constexpr double fine_slew_bpm = 0.08;
    /// The share of a phase error within the fine band that one told beat sets out to close: the
    /// clock keeps the line through the told beats, and their jitter shrinks to about 0.4 of it.
    static constexpr double fine_gain = 0.25;
    /// Told beats in a row beyond the fine band, on the same side, before the phase relocks (one
    /// alone, or one each side in turn, is jitter).
    static constexpr int relock_after_beats = 2;
    /// A relock closes its error (at most half a beat) over this many beats at the tempo.
    static constexpr double relock_beats = 1.0;
    /// Corrections below this many beats are left alone (they are rounding, not phase).
    static constexpr double min_correction_beats = 1e-9;
    /// Bounded retries of a read that keeps meeting a write, before it answers the last state read.
    static constexpr int read_tries = 64;

    // Frame thread, once per frame; allocates nothing; takes no lock.
    void update(const ToldFrame& frame);

    /// Any thread: the latest state (spins while a write is under way; writes are short).
    BeatClockState state() const;
    /// Any thread, real-time safe: true with the latest state in out, or false (out untouched)
    /// when read_tries reads all met a write.
    bool tryState(BeatClockState& out) const;

    // Any thread, at any time.
    double beatAt(std::int64_t t_ns) const { return state().beatAt(t_ns); }
    double tempoAt(std::int64_t t_ns) const { return state().tempoAt(t_ns); }

    /// The frame thread's own copy (no read needed).
    const BeatClockState& current() const { return state_; }

  private:
    void publish();

    int beyond_band_ = 0; ///< frame thread: told beats in a row beyond the fine band, one side
    int beyond_side_ = 0; ///< frame thread: that side (+1 later than the clock, -1 earlier)
    static constexpr std::size_t words = (sizeof(BeatClockState) + 7) / 8;
    BeatClockState state_;
    std::atomic<std::uint64_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, words> shared_{};
};
