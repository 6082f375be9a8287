// SPDX-License-Identifier: MIT
// The frame clock on virtual time: readings, the wrap of 32-bit stamps, locked steps, pause,
// offsets, unlock, stop, start, the seconds getters, and the defined results for rates and
// offsets that have no meaningful value (NaN, infinities, zero, out of range).
#include "Timer.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

// Adding a multiple of this to a start time leaves the 32-bit stamp unchanged, so 5 * kWrap + 100
// reads as 100 while the clock stays far from zero.
constexpr std::uint64_t kWrap = std::uint64_t{1} << 32; // ms readings repeat after this

// A time of day under the test's control. Counts how often the timer reads it.
struct VirtualClock
{
    std::int64_t seconds = 0;
    // The part below one second, 0 to 999999. setMs() leaves whole milliseconds here; a test that
    // needs a finer value writes the field directly.
    std::int64_t micros = 0;
    // Tests save this count and compare it later to prove that a step took no reading, as a locked
    // update must not.
    int reads = 0;

    // Has the shape of gettimeofday plus a context pointer, which must be the VirtualClock given
    // to setTimeSource(). The 0 returned is gettimeofday's success value.
    static int read(void* context, timeval* tv, struct timezone*)
    {
        auto* self = static_cast<VirtualClock*>(context);
        ++self->reads;
        tv->tv_sec = static_cast<time_t>(self->seconds);
        tv->tv_usec = static_cast<suseconds_t>(self->micros);
        return 0;
    }

    void setMs(std::uint64_t ms)
    {
        // 1700000000016 ms splits into 1700000000 s and 16000 us.
        seconds = static_cast<std::int64_t>(ms / 1000u);
        micros = static_cast<std::int64_t>(ms % 1000u) * 1000;
    }
    // Drops any part of a millisecond, so advanceMs() does too: from 1 s and 999999 us this gives
    // 1999, and advancing by 1 ms lands on exactly 2 s.
    std::uint64_t ms() const { return static_cast<std::uint64_t>(seconds * 1000 + micros / 1000); }
    void advanceMs(std::uint64_t delta) { setMs(ms() + delta); }
};

// A timer on a virtual clock that starts far from zero, so no result depends on a zero reading.
struct ClockedTimer
{
    // The timer is handed this member's address, so the pair has to stay together in place; loops
    // over several ClockedTimers go through pointers rather than copies.
    VirtualClock clock;
    Timer timer;

    // The default start reads as stamp 3487918080, about 807 million ms short of the wrap, so
    // tests that use it do not cross the wrap by accident. The timer is not started here; each
    // test calls start() itself if it needs it.
    explicit ClockedTimer(std::uint64_t startMs = 1'700'000'000'000u)
    {
        clock.setMs(startMs);
        timer.setTimeSource(&VirtualClock::read, &clock);
    }
    void updateAfter(std::uint64_t deltaMs)
    {
        // Time moves before the update, so the update sees the whole delta. On a locked timer the
        // clock still moves but the update adds its fixed step instead.
        clock.advanceMs(deltaMs);
        timer.update();
    }
};

// --- Start and the first update ---

TEST(Timer, ConstructorDefinesEveryMember)
{
    // Neither started nor given a source, so the values below come from construction alone.
    const Timer t;
    EXPECT_EQ(t.elapsedTime, 0u);
    EXPECT_EQ(t.currentStamp, 0u);
    EXPECT_EQ(t.startStamp, 0u);
    EXPECT_EQ(t.stopStamp, 0u);
    EXPECT_EQ(t.previousStamp, 0u);
    EXPECT_EQ(t.updateCount, 0);
    EXPECT_EQ(t.pausedTime, 0u);
    EXPECT_EQ(t.offsetTime, 0u);
    EXPECT_FALSE(t.isPaused);
    EXPECT_FALSE(t.isLocked);
    EXPECT_EQ(t.lockedStep, 0.0f);
}

TEST(Timer, FirstUpdateSixteenMillisecondsAfterStart)
{
    ClockedTimer c;
    c.timer.start();
    EXPECT_EQ(c.timer.lastUpdateMilliseconds(), 0u);
    EXPECT_EQ(c.timer.totalMilliseconds(), 0u);
    EXPECT_EQ(c.timer.getNumUpdates(), 0);

    c.updateAfter(16);
    EXPECT_EQ(c.timer.getMilliseconds(), 16u);
    EXPECT_EQ(c.timer.lastUpdateMilliseconds(), 16u);
    EXPECT_EQ(c.timer.totalMilliseconds(), 16u);
    EXPECT_EQ(c.timer.getNumUpdates(), 1);
    // Exact comparison is intended: 16 divided by 1000.0 rounds to the same double as the literal
    // 0.016.
    EXPECT_EQ(c.timer.getSeconds(), 0.016);
    EXPECT_EQ(c.timer.lastUpdateSeconds(), 0.016);
    EXPECT_EQ(c.timer.totalSeconds(), 0.016);
}

TEST(Timer, StartLeavesTheRunningTimeToTheNextUpdate)
{
    // start() takes its reading with the old start stamp and does not recompute the running
    // time afterwards; the update that follows it sets the running time from the new start.
    ClockedTimer c;
    c.timer.start();
    c.updateAfter(500);
    c.clock.advanceMs(250);
    c.timer.start();
    // 500 ms up to the update plus the 250 ms before the restart: the reading inside start() was
    // still measured from the old start stamp.
    EXPECT_EQ(c.timer.getMilliseconds(), 750u);
    c.updateAfter(4);
    // Now measured from the second start; the earlier 750 ms are gone.
    EXPECT_EQ(c.timer.getMilliseconds(), 4u);
}

// --- Readings ---

struct ReadingRow
{
    std::int64_t seconds;
    std::int64_t micros;
    std::uint32_t stamp;
};

using TimerReading = RowTable<ReadingRow>;

TEST_P(TimerReading, IsWholeMillisecondsModulo2To32)
{
    ClockedTimer c;
    // Written straight into the fields because setMs() would round away the microseconds that the
    // rows are about.
    c.clock.seconds = GetParam().seconds;
    c.clock.micros = GetParam().micros;
    // No start() is needed, since the stamp holds the reading itself and not a difference from the
    // start.
    c.timer.update();
    EXPECT_EQ(c.timer.currentStamp, GetParam().stamp);
    // One update takes one reading, and neither constructing the timer nor setting its source
    // takes any.
    EXPECT_EQ(c.clock.reads, 1);
}

// The wrap rows sit one microsecond apart: 4294967 s and 295999 us is 4294967295 ms, the highest
// stamp, and 296000 us makes it 4294967296 ms, which reads as 0. The row with 999999 us shows that
// part of a millisecond is cut off, not rounded up.
INSTANTIATE_TEST_SUITE_P(TimesOfDay,
                         TimerReading,
                         ::testing::Values(ReadingRow{0, 0, 0},
                                           ReadingRow{0, 999, 0},
                                           ReadingRow{0, 1000, 1},
                                           ReadingRow{1, 999999, 1999},
                                           ReadingRow{4294967, 295999, 4294967295u},
                                           ReadingRow{4294967, 296000, 0},
                                           ReadingRow{1700000000, 123456, 3487918203u},
                                           // seconds beyond 32 bits: (2^33 + 5) * 1000 mod 2^32
                                           ReadingRow{(std::int64_t{1} << 33) + 5, 0, 5000}));

// --- The wrap of the readings ---

struct WrapRow
{
    std::uint32_t from; ///< reading of the update before the wrap
    std::uint32_t to;   ///< reading of the update after it
    // The difference to - from taken modulo 2^32: from 4294967290 to 6 is 6 ms up to the wrap and
    // 6 after it, so 12.
    std::uint32_t delta_ms;
};

using TimerWrap = RowTable<WrapRow>;

TEST_P(TimerWrap, DifferencesStayRightAcrossTheWrap)
{
    const std::uint64_t fromMs = 5 * kWrap + GetParam().from;
    // Starting 10 ms early makes the first update land exactly on the row's from stamp with 10 ms
    // already on the running time.
    ClockedTimer c(fromMs - 10);
    c.timer.start();
    c.updateAfter(10);
    // If the set-up missed the intended stamp, the checks after the second update would say
    // nothing about the wrap, so the test ends here.
    ASSERT_EQ(c.timer.currentStamp, GetParam().from);
    ASSERT_EQ(c.timer.getMilliseconds(), 10u);

    c.updateAfter(GetParam().delta_ms);
    EXPECT_EQ(c.timer.currentStamp, GetParam().to);
    EXPECT_EQ(c.timer.lastUpdateMilliseconds(), GetParam().delta_ms);
    // Measured from the start stamp rather than from the previous update, so this checks a second
    // difference that spans the wrap.
    EXPECT_EQ(c.timer.getMilliseconds(), 10u + GetParam().delta_ms);
    EXPECT_EQ(c.timer.totalMilliseconds(), 10u + GetParam().delta_ms);
}

// The third row lets no time pass at the highest stamp, the fourth crosses 2^31, where a signed
// 32-bit stamp would turn negative, and the last does not wrap at all.
INSTANTIATE_TEST_SUITE_P(Readings,
                         TimerWrap,
                         ::testing::Values(WrapRow{4294967290u, 6, 12},
                                           WrapRow{4294967295u, 0, 1},
                                           WrapRow{4294967295u, 4294967295u, 0},
                                           WrapRow{2147483647u, 2147483648u, 1},
                                           WrapRow{100, 116, 16}));

// --- Locked steps ---

struct LockedStepRow
{
    float fps;
    // Milliseconds added by each locked update, a whole number; the fraction is dropped and not
    // carried over, so at 60 fps ten updates add 160 ms, not 167.
    std::uint32_t step_ms;
};

using TimerLockedStep = RowTable<LockedStepRow>;

TEST_P(TimerLockedStep, EveryUpdateAddsTheTruncatedStepWhateverTheRealTime)
{
    ClockedTimer c;
    c.timer.start(); // start() clears the lock, so lock after it
    // One unlocked update first, which is why the count at the end is 5 and not 4.
    c.timer.update();
    // The sign of a zero rate matters: 0.0f gives a step of plus infinity, held at 4294967295 ms,
    // while -0.0f gives minus infinity, held at 0.
    c.timer.lockFramerate(GetParam().fps);
    EXPECT_TRUE(c.timer.locked());
    EXPECT_EQ(c.timer.lockedStepMilliseconds(), GetParam().step_ms);

    const int reads = c.clock.reads;
    std::uint32_t elapsed = c.timer.getMilliseconds();
    // The 0 shows that the step is added even when no real time passes, and the 1000 that a long
    // frame is not caught up on.
    for (std::uint64_t realMs : {3u, 0u, 1000u, 17u}) {
        const std::uint32_t before = c.timer.currentStamp;
        c.updateAfter(realMs);
        // The unsigned difference also holds for the largest step: adding 4294967295 moves the
        // stamp back by one, and the difference is still 4294967295.
        EXPECT_EQ(c.timer.currentStamp - before, GetParam().step_ms);
        EXPECT_EQ(c.timer.lastUpdateMilliseconds(), GetParam().step_ms);
        // Wraps just as the timer does: four steps of 4294967295 ms from 0 end at 4294967292.
        elapsed += GetParam().step_ms;
        EXPECT_EQ(c.timer.getMilliseconds(), elapsed);
    }
    EXPECT_EQ(c.clock.reads, reads) << "a locked update read the time of day";
    EXPECT_EQ(c.timer.getNumUpdates(), 5);
}

// Rates of 25, 50 and 100 give one less than 1000 / fps. The float nearest 1/25 is about
// 0.0399999991, so its milliseconds truncate to 39, while the float nearest 1/10 lies just above
// and gives 100. Rounding the product to float would turn 39.9999991 into 40, so the precision of
// this calculation affects the results.
INSTANTIATE_TEST_SUITE_P(FrameRates,
                         TimerLockedStep,
                         ::testing::Values(LockedStepRow{25, 39},
                                           LockedStepRow{50, 19},
                                           LockedStepRow{100, 9},
                                           LockedStepRow{60, 16},
                                           LockedStepRow{30, 33},
                                           LockedStepRow{10, 100},
                                           LockedStepRow{1, 1000},
                                           LockedStepRow{1e9f, 0}));

// Rates without a meaningful step get defined ones: the step saturates at 0 and 4294967295 ms
// and NaN counts as 0. A rate of 0 is the infinite step, so it saturates high.
INSTANTIATE_TEST_SUITE_P(
    RatesWithoutAMeaningfulStep,
    TimerLockedStep,
    ::testing::Values(LockedStepRow{std::numeric_limits<float>::quiet_NaN(), 0},
                      LockedStepRow{0.0f, 4294967295u},
                      LockedStepRow{-0.0f, 0},
                      LockedStepRow{-25.0f, 0},
                      LockedStepRow{std::numeric_limits<float>::infinity(), 0},
                      LockedStepRow{-std::numeric_limits<float>::infinity(), 0},
                      LockedStepRow{1e-10f, 4294967295u},
                      LockedStepRow{std::numeric_limits<float>::denorm_min(), 4294967295u}));

// --- Pause ---

struct PauseRow
{
    // Also serves as the test's name suffix, so it must be unique within the suite and made of
    // letters and digits, without spaces.
    const char* name;
    bool pausedAt[3]; ///< the flag at each of three updates 10 ms apart
    // 10 ms for each update at which the flag is false; true, false, false gives 20.
    std::uint32_t counted_ms;
};

void PrintTo(const PauseRow& row, std::ostream* os)
{
    *os << row.name;
}

using TimerPause = RowTable<PauseRow>;

TEST_P(TimerPause, TheFlagAtEachUpdateDecidesItsInterval)
{
    ClockedTimer c;
    c.timer.start();
    // Puts 20 ms on both counts before any pause, so the checks below compare growth and not bare
    // values.
    c.updateAfter(20);
    const std::uint32_t elapsed = c.timer.getMilliseconds();
    const std::uint32_t total = c.timer.totalMilliseconds();
    for (bool paused : GetParam().pausedAt) {
        // The flag set in between does not matter; only its value at the update does.
        c.timer.paused(!paused);
        // Time passes with the flag at its opposite value but without an update. Were the pause
        // counted from the moment the flag changes, each interval would split 5 and 5 instead of
        // going wholly one way.
        c.clock.advanceMs(5);
        c.timer.paused(paused);
        c.updateAfter(5);
        EXPECT_EQ(c.timer.paused(), paused);
        EXPECT_EQ(c.timer.lastUpdateMilliseconds(), 10u);
    }
    EXPECT_EQ(c.timer.getMilliseconds(), elapsed + GetParam().counted_ms);
    // The total keeps running through pauses, so it grows by all three intervals whatever the row.
    EXPECT_EQ(c.timer.totalMilliseconds(), total + 30u);
    // Counted and paused time together make up the 30 ms.
    EXPECT_EQ(c.timer.pausedTime, 30u - GetParam().counted_ms);
}

INSTANTIATE_TEST_SUITE_P(Patterns,
                         TimerPause,
                         ::testing::Values(PauseRow{"PausedAcrossThree", {true, true, true}, 0},
                                           PauseRow{"NeverPaused", {false, false, false}, 30},
                                           PauseRow{"PausedInTheMiddle", {false, true, false}, 20},
                                           PauseRow{"ResumedAfterOne", {true, false, false}, 20},
                                           PauseRow{"PausedAtTheLast", {false, false, true}, 20}),
                         [](const ::testing::TestParamInfo<PauseRow>& param) {
                             return param.param.name;
                         });

// --- Offsets ---

TEST(Timer, SetMillisecondsTakesEffectAtTheNextUpdate)
{
    ClockedTimer c;
    c.timer.start();
    c.updateAfter(40);
    const int reads = c.clock.reads;
    c.timer.setMilliseconds(5000);
    EXPECT_EQ(c.timer.getMilliseconds(), 40u) << "set before the update";
    EXPECT_EQ(c.clock.reads, reads) << "setMilliseconds took a reading";
    c.updateAfter(10);
    // The offset turns the 40 ms of the last update into 5000, a shift of 4960, so 50 ms since the
    // start read as 5010.
    EXPECT_EQ(c.timer.getMilliseconds(), 5010u);
    EXPECT_EQ(c.timer.totalMilliseconds(), 50u) << "the offset does not enter the total";
}

TEST(Timer, SetMillisecondsDiscountsTimeAlreadyPaused)
{
    ClockedTimer c;
    c.timer.start();
    c.timer.paused(true);
    c.updateAfter(20);
    c.timer.setMilliseconds(100);
    c.timer.paused(false);
    c.updateAfter(10);
    // Of the 30 ms since the start 20 were paused, leaving 10, so the offset has to be the full
    // 100. Had setMilliseconds() worked from the 20 ms since the start without discounting the
    // pause, the offset would be 80 and this would read 90.
    EXPECT_EQ(c.timer.getMilliseconds(), 110u);
}

struct SetSecondsRow
{
    double seconds;
    std::int64_t shift_ms; ///< the running time the offset sets, before it is held mod 2^32
};

using TimerSetSeconds = RowTable<SetSecondsRow>;

TEST_P(TimerSetSeconds, TruncatesTowardZeroToSigned32BitMilliseconds)
{
    ClockedTimer c;
    c.timer.start();
    c.updateAfter(20);
    c.timer.setSeconds(GetParam().seconds);
    EXPECT_EQ(c.timer.getMilliseconds(), 20u) << "set before the update";
    c.updateAfter(10);
    // The sum is made in 64 bits, so 2147483647 + 10 does not overflow, and the cast then wraps it
    // as the timer does: -5000 + 10 becomes 4294962306.
    const auto expected = static_cast<std::uint32_t>(GetParam().shift_ms + 10);
    EXPECT_EQ(c.timer.getMilliseconds(), expected);
}

// Truncation goes toward zero on both sides: 1.9999 s is 1999.9 ms and gives 1999, while -0.0015 s
// is -1.5 ms and gives -1, not -2. The last two rows are the ends of the signed 32-bit range.
INSTANTIATE_TEST_SUITE_P(InRange,
                         TimerSetSeconds,
                         ::testing::Values(SetSecondsRow{1.9999, 1999},
                                           SetSecondsRow{-0.0015, -1},
                                           SetSecondsRow{0.0, 0},
                                           SetSecondsRow{-0.0009, 0},
                                           SetSecondsRow{5.0, 5000},
                                           SetSecondsRow{-5.0, -5000},
                                           SetSecondsRow{2147483.647, 2147483647},
                                           SetSecondsRow{-2147483.648, -2147483648}));

// Values whose millisecond count has no signed 32-bit value get defined ones: NaN counts as 0,
// everything else saturates at the end of the range it lies beyond.
INSTANTIATE_TEST_SUITE_P(
    OutOfRange,
    TimerSetSeconds,
    ::testing::Values(SetSecondsRow{std::numeric_limits<double>::quiet_NaN(), 0},
                      SetSecondsRow{-std::numeric_limits<double>::quiet_NaN(), 0},
                      SetSecondsRow{std::numeric_limits<double>::infinity(), 2147483647},
                      SetSecondsRow{-std::numeric_limits<double>::infinity(), -2147483648},
                      SetSecondsRow{2147483.648, 2147483647},
                      SetSecondsRow{-2147483.649, -2147483648},
                      SetSecondsRow{1e10, 2147483647},
                      SetSecondsRow{-1e300, -2147483648},
                      SetSecondsRow{std::numeric_limits<double>::max(), 2147483647}));

TEST(Timer, SetMillisecondsTakesItsArgumentModulo2To32)
{
    ClockedTimer c;
    c.timer.start();
    c.updateAfter(20);
    c.timer.setMilliseconds(4294967295ul); // a shift of -1 ms
    c.updateAfter(10);
    EXPECT_EQ(c.timer.getMilliseconds(), 9u);
    // Where unsigned long has 32 bits, kWrap + 5 does not fit in the argument, so there is nothing
    // to test.
    if constexpr (sizeof(unsigned long) > 4) {
        c.timer.setMilliseconds(static_cast<unsigned long>(kWrap + 5));
        c.updateAfter(10);
        // kWrap + 5 counts as 5, and the update adds 10.
        EXPECT_EQ(c.timer.getMilliseconds(), 15u);
    }
}

// --- Unlock ---

using TimerUnlock = RowTable<LockedStepRow>;

TEST_P(TimerUnlock, RunningTimeContinuesFromTheLastLockedUpdate)
{
    ClockedTimer c;
    c.timer.start();
    // Locked straight after start() with no unlocked update between, so the running time is made
    // of locked steps alone.
    c.timer.lockFramerate(GetParam().fps);
    for (int frame = 0; frame < 5; ++frame) {
        c.updateAfter(3); // real time runs at its own pace
    }
    const std::uint32_t lastLocked = c.timer.getMilliseconds();
    // At 60 fps this is 5 * 16 = 80 ms, although the clock has moved by 15.
    ASSERT_EQ(lastLocked, 5 * GetParam().step_ms);

    c.clock.advanceMs(100000); // far from the locked readings
    c.timer.unlock();
    EXPECT_FALSE(c.timer.locked());
    EXPECT_EQ(c.timer.lockedStep, 0.0f);
    EXPECT_EQ(c.timer.getNumUpdates(), 6) << "unlock's update is counted";
    // Although the stamp jumps to the time of day, the last interval still reports the locked
    // step, so a caller sees no huge frame at the unlock.
    EXPECT_EQ(c.timer.lastUpdateMilliseconds(), GetParam().step_ms);
    // The clock is now 5 * 3 + 100000 = 100015 ms past the start, far from the locked running
    // time.
    EXPECT_EQ(c.timer.currentStamp, static_cast<std::uint32_t>(c.clock.ms()));
    // The update inside unlock still carries the jump to the time of day.
    EXPECT_EQ(c.timer.getMilliseconds(),
              static_cast<std::uint32_t>(c.clock.ms()) - c.timer.startStamp);

    c.updateAfter(7);
    // The jump is gone after one ordinary update: at 60 fps this reads 80 + 7 = 87 ms.
    EXPECT_EQ(c.timer.getMilliseconds(), lastLocked + 7u);
    EXPECT_EQ(c.timer.lastUpdateMilliseconds(), 7u);
    c.updateAfter(16);
    EXPECT_EQ(c.timer.getMilliseconds(), lastLocked + 23u);
}

INSTANTIATE_TEST_SUITE_P(FrameRates,
                         TimerUnlock,
                         ::testing::Values(LockedStepRow{60, 16},
                                           LockedStepRow{25, 39},
                                           LockedStepRow{1, 1000}));

// --- Stop ---

TEST(Timer, StopTakesNoReadingAndChangesNothingElse)
{
    ClockedTimer stopped;
    // Gets the same calls except stop(), so any difference between the two comes from stop().
    ClockedTimer twin;
    for (ClockedTimer* c : {&stopped, &twin}) {
        c->timer.start();
        c->updateAfter(16);
        c->updateAfter(17);
    }
    const int reads = stopped.clock.reads;
    stopped.timer.stop();
    EXPECT_EQ(stopped.clock.reads, reads);
    EXPECT_EQ(stopped.timer.stopStamp, stopped.timer.currentStamp);

    for (std::uint64_t delta : {0u, 5u, 20u}) {
        for (ClockedTimer* c : {&stopped, &twin}) {
            EXPECT_EQ(c->timer.getMilliseconds(), twin.timer.getMilliseconds());
            EXPECT_EQ(c->timer.lastUpdateMilliseconds(), twin.timer.lastUpdateMilliseconds());
            EXPECT_EQ(c->timer.totalMilliseconds(), twin.timer.totalMilliseconds());
            EXPECT_EQ(c->timer.getNumUpdates(), twin.timer.getNumUpdates());
            EXPECT_EQ(c->timer.getSeconds(), twin.timer.getSeconds());
            // Each timer is compared before it advances. The stopped one comes first, so both
            // stand at the same point when their values are compared.
            c->updateAfter(delta);
        }
    }
    // 16 + 17 before the stop and 0 + 5 + 20 after it: time goes on counting after stop().
    EXPECT_EQ(stopped.timer.getMilliseconds(), 33u + 25u);
}

// --- Start and reset ---

struct RestartRow
{
    const char* name;
    // A member pointer, so that start() and reset() run through the same checks and have to agree.
    void (Timer::*restart)();
};

using TimerRestart = RowTable<RestartRow>;

TEST_P(TimerRestart, TakesALockedReadingThenClearsTheLock)
{
    ClockedTimer c;
    c.timer.start();
    c.timer.lockFramerate(60);
    c.updateAfter(1);
    const std::uint32_t lockedReading = c.timer.currentStamp;
    const int reads = c.clock.reads;

    // A second of real time that a reading of the clock would show; the start stamp below moves by
    // one locked step instead.
    c.clock.advanceMs(1000);
    (c.timer.*GetParam().restart)();
    EXPECT_EQ(c.clock.reads, reads) << "the reading inside start() was not the locked one";
    // 16 ms is the truncated step at 60 fps: the lock is still in force when the reading is taken
    // and is cleared afterwards.
    EXPECT_EQ(c.timer.startStamp, lockedReading + 16u);
    EXPECT_FALSE(c.timer.locked());
    EXPECT_EQ(c.timer.lockedStep, 0.0f);

    c.updateAfter(5);
    EXPECT_EQ(c.clock.reads, reads + 1) << "the next update did not read the time of day";
    EXPECT_EQ(c.timer.currentStamp, static_cast<std::uint32_t>(c.clock.ms()));
}

TEST_P(TimerRestart, ClearsPauseOffsetPausedTimeAndCount)
{
    ClockedTimer c;
    c.timer.start();
    c.timer.paused(true);
    c.updateAfter(30);
    // Together with the pause above, this makes the flag, the count, the paused time and the
    // offset all non-zero, so the checks after the restart cannot pass on values that were never
    // set.
    c.timer.setMilliseconds(999);
    c.updateAfter(30);
    ASSERT_EQ(c.timer.getNumUpdates(), 2);

    (c.timer.*GetParam().restart)();
    EXPECT_FALSE(c.timer.paused());
    EXPECT_EQ(c.timer.getNumUpdates(), 0);
    EXPECT_EQ(c.timer.lastUpdateMilliseconds(), 0u);
    EXPECT_EQ(c.timer.totalMilliseconds(), 0u);
    EXPECT_EQ(c.timer.pausedTime, 0u);
    EXPECT_EQ(c.timer.offsetTime, 0u);

    c.updateAfter(5);
    // A leftover offset or paused time would shift this away from the 5 ms since the restart.
    EXPECT_EQ(c.timer.getMilliseconds(), 5u);
    EXPECT_EQ(c.timer.getNumUpdates(), 1);
}

INSTANTIATE_TEST_SUITE_P(StartAndReset,
                         TimerRestart,
                         ::testing::Values(RestartRow{"start", &Timer::start},
                                           RestartRow{"reset", &Timer::reset}),
                         [](const ::testing::TestParamInfo<RestartRow>& param) {
                             return param.param.name;
                         });

// --- The seconds getters ---

struct SecondsRow
{
    const char* name;
    double (Timer::*getter)() const;
    // The millisecond getter for the same count, checked first so that a wrong count is told apart
    // from a wrong conversion to seconds.
    std::uint32_t (Timer::*millis)() const;
};

using TimerSeconds = RowTable<SecondsRow>;

TEST_P(TimerSeconds, ReadTheCountAsUnsignedNeverNegative)
{
    // Start at reading 1, update at reading 0: every count is 4294967295 ms.
    ClockedTimer c(5 * kWrap + 1);
    c.timer.start();
    // From 5 * kWrap + 1 to 6 * kWrap is 2^32 - 1 ms, the largest count 32 bits hold.
    c.clock.setMs(6 * kWrap);
    c.timer.update();
    EXPECT_EQ((c.timer.*GetParam().millis)(), 4294967295u);
    const double seconds = (c.timer.*GetParam().getter)();
    // Read as signed, the same bits would be -1 ms and give -0.001 s.
    EXPECT_EQ(seconds, 4294967.295);
    EXPECT_GT(seconds, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Getters,
    TimerSeconds,
    ::testing::Values(SecondsRow{"getSeconds", &Timer::getSeconds, &Timer::getMilliseconds},
                      SecondsRow{"lastUpdateSeconds", &Timer::lastUpdateSeconds,
                                 &Timer::lastUpdateMilliseconds},
                      SecondsRow{"totalSeconds", &Timer::totalSeconds, &Timer::totalMilliseconds}),
    [](const ::testing::TestParamInfo<SecondsRow>& param) { return param.param.name; });

// --- The time-of-day source ---

TEST(Timer, DefaultSourceIsTheSystemTimeOfDay)
{
    // Reads the system clock in the timer's own form, whole milliseconds held in 32 bits; the
    // unsigned multiplication wraps by design.
    const auto readMs = [] {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        return static_cast<std::uint32_t>(tv.tv_sec) * 1000u +
               static_cast<std::uint32_t>(tv.tv_usec) / 1000u;
    };
    VirtualClock clock;
    Timer t;
    // The first pass tests a timer whose source was never set, the second one whose source was
    // replaced and then put back.
    for (bool replaced : {false, true}) {
        if (replaced) {
            t.setTimeSource(&VirtualClock::read, &clock);
            // A null function selects the system clock even though the context is not null.
            t.setTimeSource(nullptr, &clock); // back to the system's time of day
        }
        // The two readings bracket the update, so its stamp must lie between them. With 4294967295
        // before, a stamp of 0 and 2 after, the differences are 1 and 3 and the check holds.
        const std::uint32_t before = readMs();
        t.update();
        const std::uint32_t after = readMs();
        // Compared as differences, so the test holds across the wrap of the readings too.
        EXPECT_LE(t.currentStamp - before, after - before) << "replaced " << replaced;
    }
    // The virtual clock was installed but replaced before any update, so it must never have been
    // asked.
    EXPECT_EQ(clock.reads, 0);
}

} // namespace
