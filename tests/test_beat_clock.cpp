// SPDX-License-Identifier: MIT
#include "BeatClock.h"
#include "support/AllocationCounter.h"
#include "support/Rows.h"
#include "support/ToldSong.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::int64_t ns_per_s = 1'000'000'000;

// A told frame at t_ns: a tempo (0: none), and a beat at beat_ns when in_bar >= 0.
ToldFrame told(std::int64_t t_ns, double bpm, int in_bar = -1, std::int64_t beat_ns = -1)
{
    ToldFrame f;
    f.time_ns = t_ns;
    f.time_s = static_cast<double>(t_ns) / 1e9;
    f.has_tempo = bpm > 0.0;
    f.bpm = bpm;
    f.held = f.has_tempo;
    if (in_bar >= 0) {
        f.beat = true;
        f.beat_in_bar = in_bar;
        f.beat_time_s = static_cast<double>(beat_ns < 0 ? t_ns : beat_ns) / 1e9;
    }
    f.next_beat_s = f.time_s;
    return f;
}

// Frames every frame_ns from from_ns to to_ns (exclusive) at bpm, with a beat told in the frame
// at or after each true beat (beats at phase_ns + k * period, bar starting at k = 0), with the
// beat's true time. Returns the next frame time.
std::int64_t feed(BeatClock& clock,
                  std::int64_t from_ns,
                  std::int64_t to_ns,
                  double bpm,
                  std::int64_t phase_ns,
                  std::int64_t frame_ns = ns_per_s / 60)
{
    const double period_ns = 60e9 / bpm;
    std::int64_t t = from_ns;
    for (; t < to_ns; t += frame_ns) {
        // The last true beat at or before t, if it fell within this frame.
        const auto k =
            static_cast<std::int64_t>(std::floor(static_cast<double>(t - phase_ns) / period_ns));
        const auto beat_ns =
            phase_ns + static_cast<std::int64_t>(std::llround(static_cast<double>(k) * period_ns));
        if (beat_ns > t - frame_ns && beat_ns <= t) {
            clock.update(told(t, bpm, static_cast<int>(((k % 4) + 4) % 4), beat_ns));
        } else {
            clock.update(told(t, bpm));
        }
    }
    return t;
}

} // namespace

TEST(BeatClock, StandsAtZeroUntilATempoIsTold)
{
    BeatClock clock;
    clock.update(told(ns_per_s, 0.0));
    const BeatClockState s = clock.state();
    EXPECT_FALSE(s.started);
    EXPECT_FALSE(s.told);
    EXPECT_EQ(s.beatAt(5 * ns_per_s), 0.0);
    EXPECT_EQ(s.tempoAt(5 * ns_per_s), 0.0);
}

TEST(BeatClock, TheFirstToldBeatLandsOnItsPlaceInTheBar)
{
    for (int in_bar = 0; in_bar < 4; ++in_bar) {
        BeatClock clock;
        clock.update(told(2 * ns_per_s, 120.0, in_bar));
        const BeatClockState s = clock.state();
        EXPECT_TRUE(s.started && s.told && s.aligned);
        EXPECT_EQ(s.beatAt(2 * ns_per_s), in_bar);
        // 120 BPM: half a second per beat, exactly.
        EXPECT_EQ(s.beatAt(3 * ns_per_s), in_bar + 2.0);
        EXPECT_EQ(s.tempoAt(3 * ns_per_s), 120.0);
    }
}

TEST(BeatClock, ABeatToldAtTheBarsStartIsAMultipleOfFour)
{
    BeatClock clock;
    // A phase a third of a beat off the origin's grid.
    const std::int64_t phase = ns_per_s / 6;
    feed(clock, 0, 40 * ns_per_s, 120.0, phase);
    const BeatClockState s = clock.state();
    for (int bar = 60; bar < 70; ++bar) {
        const std::int64_t start = phase + bar * 4 * ns_per_s / 2;
        const double beat = s.beatAt(start);
        EXPECT_NEAR(beat - 4.0 * std::round(beat / 4.0), 0.0, 1e-9)
            << "bar " << bar << " at " << beat;
    }
}

struct TempoStepRow
{
    double from_bpm;
    double to_bpm;
};
void PrintTo(const TempoStepRow& r, std::ostream* os)
{
    *os << r.from_bpm << " to " << r.to_bpm << " BPM";
}
using BeatClockTempoStep = RowTable<TempoStepRow>;

TEST_P(BeatClockTempoStep, ChangesTheRateWithoutMovingTheBeat)
{
    const TempoStepRow r = GetParam();
    BeatClock clock;
    clock.update(told(0, r.from_bpm, 0));
    const std::int64_t step = 10 * ns_per_s + 7;
    const double before = clock.state().beatAt(step);
    clock.update(told(step, r.to_bpm));
    const BeatClockState s = clock.state();
    EXPECT_EQ(s.beatAt(step), before);
    EXPECT_EQ(s.tempoAt(step + 1), r.to_bpm);
    // A minute later it has gone exactly the new tempo's beats (to rounding).
    EXPECT_NEAR(s.beatAt(step + 60 * ns_per_s) - before, r.to_bpm, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Steps,
                         BeatClockTempoStep,
                         ::testing::Values(TempoStepRow{120.0, 128.0},
                                           TempoStepRow{128.0, 90.0},
                                           TempoStepRow{60.0, 180.0},
                                           TempoStepRow{174.0, 87.0}));

struct CorrectionRow
{
    double offset_beats; ///< how far the told beats are from the clock's (positive: later)
    double moved_beats;  ///< how far the clock's phase moves (the rest relabels whole beats)
    bool relock;         ///< closed within a beat (else by the fine slew)
};
void PrintTo(const CorrectionRow& r, std::ostream* os)
{
    *os << r.offset_beats << " beats";
}
using BeatClockCorrection = RowTable<CorrectionRow>;

TEST_P(BeatClockCorrection, MovesThePhaseByTheShortWayWithinItsBoundAndGetsThere)
{
    const CorrectionRow row = GetParam();
    const double bpm = 120.0;
    const double period_ns = 60e9 / bpm;
    BeatClock clock;
    feed(clock, 0, 10 * ns_per_s, bpm, 0);
    // The music's beats now fall offset_beats later than the clock's.
    const auto shift = static_cast<std::int64_t>(std::llround(row.offset_beats * period_ns));
    const std::int64_t frame = ns_per_s / 60;
    double last_beat = clock.state().beatAt(10 * ns_per_s - frame);
    std::int64_t last_t = 10 * ns_per_s - frame;
    double max_rate_error = 0.0;
    double settled_at_s = -1.0; // first time on the music's grid and staying there
    std::int64_t t = 10 * ns_per_s;
    for (; t < 40 * ns_per_s; t += frame) {
        feed(clock, t, t + 1, bpm, shift);
        const BeatClockState s = clock.state();
        // Between frames too: sample the segment half a frame on, past any relabelling.
        for (const std::int64_t at : {t, t + frame / 2}) {
            const double beat = s.beatAt(at) - s.bar_shift;
            const double expected = static_cast<double>(at - last_t) / period_ns;
            max_rate_error =
                std::max(max_rate_error, std::fabs((beat - last_beat) / expected - 1.0));
            last_beat = beat;
            last_t = at;
        }
        const double error = s.beatAt(t) - static_cast<double>(t - shift) / period_ns;
        // On the grid to within 0.05 ms: the fine slew closes a share a beat, so it nears the
        // grid rather than meeting it to the ns.
        const bool on = std::fabs(error - 4.0 * std::round(error / 4.0)) < 1e-4;
        settled_at_s =
            on ? (settled_at_s < 0.0 ? static_cast<double>(t) / 1e9 : settled_at_s) : -1.0;
    }
    const BeatClockState s = clock.state();
    EXPECT_EQ(s.jumps, 0U);
    EXPECT_EQ(s.relocks, row.relock ? 1U : 0U);
    // The phase moved only the short way; the bar moved by whole beats.
    EXPECT_NEAR(s.bar_shift, -row.offset_beats - row.moved_beats, 1e-9);
    ASSERT_GE(settled_at_s, 0.0) << "never on the music's grid";
    if (row.relock) {
        // Confirmed by the second beat told off the clock and closed within the beat after it,
        // by at most half the tempo either way.
        const double first_s = 10.0 + std::fmod(std::fmod(row.offset_beats, 1.0) + 1.0, 1.0) * 0.5;
        EXPECT_LE(max_rate_error, std::fabs(row.moved_beats) / BeatClock::relock_beats + 1e-9);
        EXPECT_LE(settled_at_s, first_s + 0.5 * BeatClock::relock_after_beats + 1.0 / 60);
    } else {
        // Never more than the fine slew's BPM off the tempo.
        EXPECT_LE(max_rate_error, BeatClock::fine_slew_bpm / bpm + 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets,
                         BeatClockCorrection,
                         ::testing::Values(CorrectionRow{0.3, -0.3, true},
                                           CorrectionRow{-0.3, 0.3, true},
                                           CorrectionRow{0.004, -0.004, false},
                                           CorrectionRow{-0.006, 0.006, false},
                                           CorrectionRow{-0.45, 0.45, true},
                                           // the told bar a beat later, the beats where they were
                                           CorrectionRow{1.0, 0.0, false},
                                           // the long way round before: 0.91 beats back
                                           CorrectionRow{0.91, 0.09, true},
                                           CorrectionRow{-1.9, -0.1, true}));

TEST(BeatClock, ToldBeatsBeyondTheBandOnEitherSideInTurnAreJitterNotAMove)
{
    // Told beats 6 ms late, then early, in turn for a minute: no relock, and the clock stays
    // within the fine slew of the tempo.
    BeatClock clock;
    feed(clock, 0, 10 * ns_per_s, 120.0, 0);
    const std::int64_t frame = ns_per_s / 60;
    int k = 20;
    for (std::int64_t t = 10 * ns_per_s; t < 70 * ns_per_s; t += frame) {
        const std::int64_t beat_ns = k * ns_per_s / 2 + (k % 2 == 0 ? 6'000'000 : -6'000'000);
        if (beat_ns <= t) {
            clock.update(told(t, 120.0, k % 4, beat_ns));
            ++k;
        } else {
            clock.update(told(t, 120.0));
        }
        const BeatClockState s = clock.state();
        ASSERT_LE(std::fabs(s.tempoAt(t) - 120.0), BeatClock::fine_slew_bpm + 1e-9) << t;
    }
    EXPECT_EQ(clock.state().relocks, 0U);
    // The same on one side, 6 ms late every beat: a move, relocked at the second.
    BeatClock moved;
    feed(moved, 0, 10 * ns_per_s, 120.0, 0);
    feed(moved, 10 * ns_per_s, 12 * ns_per_s, 120.0, 6'000'000);
    EXPECT_EQ(moved.state().relocks, 1U);
}

TEST(BeatClock, AResyncRelocksWithinABeatWithoutAJump)
{
    BeatClock clock;
    feed(clock, 0, 10 * ns_per_s, 120.0, 0);
    ToldFrame f = told(10 * ns_per_s, 120.0, 0, 10 * ns_per_s - ns_per_s / 8);
    f.phase_jump = true;
    clock.update(f);
    const BeatClockState s = clock.state();
    // The bar starts an eighth of a second ago: a quarter of a beat, made up over the next beat.
    EXPECT_EQ(s.beatAt(10 * ns_per_s), 20.0);
    EXPECT_NEAR(s.beatAt(10 * ns_per_s + ns_per_s / 2), 21.25, 1e-9);
    EXPECT_NEAR(s.tempoAt(10 * ns_per_s), 150.0, 1e-9);
    EXPECT_EQ(s.tempoAt(10 * ns_per_s + ns_per_s / 2), 120.0);
    EXPECT_EQ(s.jumps, 0U);
    EXPECT_EQ(s.relocks, 1U);
}

TEST(BeatClock, RunsOnAtTheLastTempoWhileNoneIsToldAndSaysSo)
{
    BeatClock clock;
    clock.update(told(0, 128.0, 0));
    clock.update(told(ns_per_s, 0.0));
    const BeatClockState s = clock.state();
    EXPECT_TRUE(s.started);
    EXPECT_FALSE(s.told);
    EXPECT_EQ(s.bpm, 128.0);
    EXPECT_NEAR(s.beatAt(31 * ns_per_s), 128.0 * 31.0 / 60.0, 1e-9);
}

TEST(BeatClock, IsMonotonicThroughJitteredBeatsAndTempoChanges)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<std::int64_t> jitter(-30'000'000, 30'000'000);
    std::uniform_real_distribution<double> tempo(85.0, 159.0);
    BeatClock clock;
    double bpm = 120.0;
    double last = -1.0;
    std::int64_t next_beat = 0;
    int in_bar = 0;
    const std::int64_t frame = ns_per_s / 60;
    for (std::int64_t t = 0; t < 600 * ns_per_s; t += frame) {
        if (t % (20 * ns_per_s) < frame) {
            bpm = std::round(tempo(random) * 10.0) / 10.0;
        }
        if (t >= next_beat) {
            clock.update(told(t, bpm, in_bar, next_beat + jitter(random)));
            in_bar = (in_bar + 1) % 4;
            next_beat += static_cast<std::int64_t>(60e9 / bpm);
        } else {
            clock.update(told(t, bpm));
        }
        // Counted past relabelled bars (a tempo change can leave the told bar more than half a
        // beat off the clock's, which relabels it), as a receiver counting beats does.
        const BeatClockState s = clock.state();
        for (const std::int64_t at : {t, t + frame / 3, t + 2 * frame / 3}) {
            const double beat = s.beatAt(at) - s.bar_shift;
            ASSERT_GT(beat, last) << "at " << at << " ns";
            last = beat;
        }
    }
}

TEST(BeatClock, DoesNotDriftOverAnHour)
{
    BeatClock clock;
    const std::int64_t hour = 3600 * ns_per_s;
    feed(clock, 0, hour + 1, 120.0, 0);
    const BeatClockState s = clock.state();
    // Positions come from whole ns since the segment's anchor: the error is rounding of one
    // product (2^-52 relative), whatever the run's length.
    EXPECT_NEAR(s.beatAt(hour), 7200.0, 1e-9);
    // Free running for another hour, told no beats: still exact.
    BeatClock free_running;
    free_running.update(told(0, 125.0, 0));
    for (std::int64_t t = 0; t <= hour; t += ns_per_s / 60) {
        free_running.update(told(t, 125.0));
    }
    EXPECT_NEAR(free_running.state().beatAt(2 * hour), 15000.0, 1e-9);
}

TEST(BeatClock, NsAtBeatInvertsBeatAtThroughASlew)
{
    BeatClock clock;
    feed(clock, 0, 10 * ns_per_s, 120.0, 0);
    // Two beats told a tenth of a second before the clock's: a relock of a fifth of a beat.
    clock.update(told(10 * ns_per_s, 120.0, 0, 10 * ns_per_s - ns_per_s / 10));
    clock.update(told(10 * ns_per_s + ns_per_s / 2, 120.0, 1, 10 * ns_per_s + 4 * ns_per_s / 10));
    const BeatClockState s = clock.state();
    ASSERT_GT(s.slew_end_ns, s.anchor_ns);
    for (const std::int64_t t :
         {s.anchor_ns, s.anchor_ns + 777'777, s.slew_end_ns, s.slew_end_ns + 5 * ns_per_s}) {
        EXPECT_NEAR(s.nsAtBeat(s.beatAt(t)), static_cast<double>(t), 1e-3) << t;
    }
}

TEST(BeatClock, UpdatesAllocateNothing)
{
    BeatClock clock;
    clock.update(told(0, 120.0, 0));
    const std::size_t before = allocationCount();
    feed(clock, 0, 60 * ns_per_s, 120.0, ns_per_s / 7);
    EXPECT_EQ(allocationCount(), before);
}

TEST(BeatClock, ReadersOnOtherThreadsSeeOnlyWholeStates)
{
    BeatClock clock;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> torn{0};
    std::atomic<std::uint64_t> reads{0};
    auto reader = [&] {
        while (!done.load(std::memory_order_relaxed)) {
            const BeatClockState s = clock.state();
            // Every published state is continuous at its own anchor, anchored at its own update
            // (each frame here tells a new tempo) and runs at its told tempo.
            if (s.started && (s.rate != s.bpm / 60e9 || s.anchor_ns != s.updated_ns ||
                              s.beatAt(s.anchor_ns) != s.anchor_beat)) {
                torn.fetch_add(1);
            }
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::thread a(reader);
    std::thread b(reader);
    double bpm = 90.0;
    for (std::int64_t t = 0; t < 200'000; ++t) {
        bpm = bpm >= 159.0 ? 90.0 : bpm + 0.1;
        clock.update(told(t * 1000, bpm, static_cast<int>(t % 4)));
    }
    done = true;
    a.join();
    b.join();
    EXPECT_EQ(torn.load(), 0U);
    EXPECT_GT(reads.load(), 0U);
}

// --- The figures a Link peer or a MIDI receiver would see, on virtual time ---

namespace {

// Each beat of the clock as the told song feeds it (counted past relabelled bars, as a receiver
// counting beats would), with its place in the clock's bar.
struct ClockBeats
{
    std::vector<std::int64_t> ns;
    std::vector<int> in_bar;
    std::uint64_t relocks = 0;
};

ClockBeats runSong(const ToldSong& song)
{
    ClockBeats run;
    BeatClock clock;
    for (const ToldFrame& f : song.frames) {
        clock.update(f);
        const BeatClockState s = clock.state();
        // The beats this state crosses before the next frame.
        const double from = s.beatAt(f.time_ns) - s.bar_shift;
        const double to = s.beatAt(f.time_ns + ToldSong::frame_ns) - s.bar_shift;
        for (double k = std::floor(from) + 1.0; s.started && k <= to; k += 1.0) {
            if (k == from) {
                continue;
            }
            const double at = s.nsAtBeat(k + s.bar_shift);
            run.ns.push_back(static_cast<std::int64_t>(std::llround(at)));
            const double place = std::fmod(k + s.bar_shift, 4.0);
            run.in_bar.push_back(static_cast<int>(std::lround(place + 4.0)) % 4);
        }
    }
    run.relocks = clock.state().relocks;
    return run;
}

} // namespace

TEST(BeatClockSong, PeersBeatsSitOnTheToldBeatsAtTheToldTempo)
{
    const ToldSong song;
    const ClockBeats run = runSong(song);
    const SyncFigures f = song.figures(run.ns, run.in_bar);
    const auto pct = [](std::size_t n, std::size_t of) {
        return of == 0 ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(of);
    };
    std::printf("beat clock on a told song: %zu beats settled; %.1f %% within 5 ms of the told "
                "beat, %.1f %% in the told bar's place, %.1f %% of beats within 0.1 BPM of the "
                "told tempo (worst %.3f BPM off); %zu of %zu told beats with exactly one clock "
                "beat; %llu relocks\n",
                f.beats, pct(f.within_5ms, f.beats), pct(f.bar_agrees, f.beats),
                pct(f.tempo_within, f.tempo_beats), f.worst_bpm, f.one_each, f.told_in,
                static_cast<unsigned long long>(run.relocks));
    ASSERT_GT(f.beats, 150U);
    EXPECT_GE(pct(f.within_5ms, f.beats), 95.0);
    EXPECT_EQ(f.bar_agrees, f.beats);
    // Once settled the phase is kept by the fine slew alone: every beat at the told tempo.
    EXPECT_EQ(f.tempo_within, f.tempo_beats);
    EXPECT_EQ(f.one_each, f.told_in);
    // The resync relocks, the moved grid before it at most once more; nothing else does.
    EXPECT_LE(run.relocks, 2U);
}

TEST(BeatClock, RunsAtTheToldTempoEvenWhereTheToldBeatsKeepAnother)
{
    // The told tempo says 128.4 while the beats told come at 127.9 (the told tempo lags the
    // music), +-2 ms: the clock keeps the told tempo, closes what it can by the fine slew and
    // relocks the rest, never doubling or dropping a beat.
    BeatClock clock;
    std::mt19937 random(5);
    std::uniform_int_distribution<std::int64_t> jitter(-2'000'000, 2'000'000);
    const double beat_period = 60e9 / 127.9;
    const std::int64_t frame = ns_per_s / 60;
    int in_bar = 0;
    double grid = 0.1e9;
    std::int64_t due = static_cast<std::int64_t>(grid);
    std::size_t beats = 0;
    std::size_t one_each = 0;
    for (std::int64_t t = 0; t < 60 * ns_per_s; t += frame) {
        if (due <= t) {
            clock.update(told(t, 128.4, in_bar, due));
            const BeatClockState s = clock.state();
            // Exactly one clock beat within half a beat of this told one.
            const double k = std::round(s.beatAt(due));
            const double half = 0.5 * beat_period;
            std::size_t near = 0;
            for (const double b : {k - 1.0, k, k + 1.0}) {
                near += std::fabs(s.nsAtBeat(b) - static_cast<double>(due)) < half;
            }
            ++beats;
            one_each += near == 1;
            in_bar = (in_bar + 1) % 4;
            grid += beat_period;
            due = static_cast<std::int64_t>(grid) + jitter(random);
        } else {
            clock.update(told(t, 128.4));
        }
        const BeatClockState s = clock.state();
        ASSERT_EQ(s.rate, 128.4 / 60e9) << "at " << t << " ns";
    }
    EXPECT_EQ(one_each, beats);
    EXPECT_GT(clock.state().relocks, 0U);
}

// A told bar of 3: bars start at multiples of 3, and a told bar that changes from four to three
// relabels whole beats (no beat moves).
TEST(BeatClock, ABarOfThreeStartsAtMultiplesOfThree)
{
    BeatClock clock;
    const std::int64_t period = ns_per_s / 2; // 120 BPM
    ToldFrame f = told(ns_per_s, 120.0, 0, ns_per_s);
    clock.update(f); // beat 1 of a bar of four: position 0
    ASSERT_EQ(clock.state().beats_per_bar, 4);
    // Beats 2, 3, 4, then beat 1 of a bar of three at the 5th beat (position 4 in fours).
    for (int k = 1; k <= 4; ++k) {
        f = told(ns_per_s + k * period, 120.0, k < 4 ? k : 0, ns_per_s + k * period);
        f.beats_in_bar = k < 4 ? 4 : 3;
        clock.update(f);
    }
    const BeatClockState s = clock.state();
    EXPECT_EQ(s.beats_per_bar, 3);
    const double at = s.beatAt(ns_per_s + 4 * period);
    EXPECT_NEAR(at, 3.0, 1e-9); // the nearest multiple of 3 to 4: one whole beat back
    EXPECT_EQ(s.bar_shift, -1.0);
    // Then three beats a bar: the next beat 1 is at position 6.
    for (int k = 5; k <= 7; ++k) {
        f = told(ns_per_s + k * period, 120.0, (k - 4) % 3, ns_per_s + k * period);
        f.beats_in_bar = 3;
        clock.update(f);
    }
    EXPECT_NEAR(clock.state().beatAt(ns_per_s + 7 * period), 6.0, 1e-9);
}
