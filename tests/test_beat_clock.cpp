// SPDX-License-Identifier: MIT
#include "BeatClock.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>
#include <thread>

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
class BeatClockTempoStep : public ::testing::TestWithParam<TempoStepRow>
{
};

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
};
void PrintTo(const CorrectionRow& r, std::ostream* os)
{
    *os << r.offset_beats << " beats";
}
class BeatClockCorrection : public ::testing::TestWithParam<CorrectionRow>
{
};

TEST_P(BeatClockCorrection, NeverMovesThePhaseFasterThanTheBoundAndGetsThere)
{
    const double bpm = 120.0;
    const double period_ns = 60e9 / bpm;
    BeatClock clock;
    feed(clock, 0, 10 * ns_per_s, bpm, 0);
    // The music's beats now fall offset_beats later than the clock's.
    const auto shift = static_cast<std::int64_t>(std::llround(GetParam().offset_beats * period_ns));
    const std::int64_t frame = ns_per_s / 60;
    double last_beat = clock.state().beatAt(10 * ns_per_s - frame);
    std::int64_t last_t = 10 * ns_per_s - frame;
    double max_rate_error = 0.0;
    std::int64_t t = 10 * ns_per_s;
    for (; t < 200 * ns_per_s; t += frame) {
        feed(clock, t, t + 1, bpm, shift);
        const BeatClockState s = clock.state();
        // Between frames too: sample the segment half a frame on.
        for (const std::int64_t at : {t, t + frame / 2}) {
            const double beat = s.beatAt(at);
            const double expected = static_cast<double>(at - last_t) / period_ns;
            max_rate_error =
                std::max(max_rate_error, std::fabs((beat - last_beat) / expected - 1.0));
            last_beat = beat;
            last_t = at;
        }
    }
    EXPECT_LE(max_rate_error, BeatClock::max_slew + 1e-9);
    // |offset| beats at 2 % per beat takes 50 |offset| beats; 190 s is 380 beats.
    const BeatClockState s = clock.state();
    const double music = (static_cast<double>(t - shift)) / period_ns;
    const double error = s.beatAt(t) - music;
    EXPECT_NEAR(error - 4.0 * std::round(error / 4.0), 0.0, 1e-6);
    EXPECT_EQ(s.jumps, 0U);
}

INSTANTIATE_TEST_SUITE_P(Offsets,
                         BeatClockCorrection,
                         ::testing::Values(CorrectionRow{0.3},
                                           CorrectionRow{-0.3},
                                           CorrectionRow{0.02},
                                           CorrectionRow{-0.45},
                                           CorrectionRow{1.0}));

TEST(BeatClock, APhaseJumpMovesThePhaseAtOnce)
{
    BeatClock clock;
    feed(clock, 0, 10 * ns_per_s, 120.0, 0);
    ToldFrame f = told(10 * ns_per_s, 120.0, 0, 10 * ns_per_s - ns_per_s / 8);
    f.phase_jump = true;
    clock.update(f);
    const BeatClockState s = clock.state();
    // The bar starts an eighth of a second ago: a quarter of a beat.
    EXPECT_NEAR(s.beatAt(10 * ns_per_s), 20.25, 1e-12);
    EXPECT_EQ(s.jumps, 1U);
    EXPECT_EQ(s.slew_end_ns, s.anchor_ns);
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
        const BeatClockState s = clock.state();
        for (const std::int64_t at : {t, t + frame / 3, t + 2 * frame / 3}) {
            const double beat = s.beatAt(at);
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
    // A bar's start told a tenth of a second before the clock's: a slew of a fifth of a beat.
    clock.update(told(10 * ns_per_s, 120.0, 0, 10 * ns_per_s - ns_per_s / 10));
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
            // Every published state is continuous at its own anchor and has the rate of its bpm.
            if (s.started && (s.rate != s.bpm / 60e9 || s.beatAt(s.anchor_ns) != s.anchor_beat)) {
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
