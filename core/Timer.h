// SPDX-License-Identifier: MIT
// Timer: a millisecond frame clock advanced only by explicit update() calls, with pause,
// offset and a locked frame-rate mode. All stamps and durations are unsigned 32-bit
// millisecond counts that wrap modulo 2^32 on every platform.
// Real-time contract: allocates nothing, takes no lock; one reading per update().
#pragma once

#include <sys/time.h>

#include <cstdint>

class Timer
{
  public:
    // Where unlocked updates read the time of day. Defaults to gettimeofday; tests and the
    // file analysis install a virtual clock. The answer is not examined, as gettimeofday's isn't.
    using TimeOfDayFn = int (*)(void* context, timeval* tv, struct timezone* tz);

    Timer();

    void start();
    void reset();
    void stop();
    // Host thread, once per frame; allocates nothing; takes no lock.
    void update();

    void lockFramerate(float framesPerSecond);
    void unlock();
    bool locked() const { return isLocked; }

    void paused(bool pause) { isPaused = pause; }
    bool paused() const { return isPaused; }

    std::uint32_t getMilliseconds() const { return elapsedTime; }
    void setMilliseconds(unsigned long ms);
    std::uint32_t lastUpdateMilliseconds() const { return currentStamp - previousStamp; }
    std::uint32_t totalMilliseconds() const { return currentStamp - startStamp; }
    std::int32_t getNumUpdates() const { return updateCount; }

    // double on purpose: seconds are the unsigned ms count / 1000.0 in double, never negative
    double getSeconds() const { return static_cast<double>(elapsedTime) / 1000.0; }
    double lastUpdateSeconds() const
    {
        return static_cast<double>(currentStamp - previousStamp) / 1000.0;
    }
    double totalSeconds() const { return static_cast<double>(currentStamp - startStamp) / 1000.0; }
    void setSeconds(double seconds);

    // Replaces the time-of-day source; a null function restores gettimeofday.
    void setTimeSource(TimeOfDayFn fn, void* context);

    // The locked step in whole milliseconds: lockedStep * 1000.0 in double, truncated toward
    // zero and saturated to [0, 4294967295]; NaN gives 0.
    std::uint32_t lockedStepMilliseconds() const;

    std::uint32_t elapsedTime;   ///< ms, currentStamp - startStamp - pausedTime + offsetTime
    std::uint32_t currentStamp;  ///< ms, the reading of the latest update
    std::uint32_t startStamp;    ///< ms, the reading at the latest start() or reset()
    std::uint32_t stopStamp;     ///< ms, recorded by stop(); nothing reads it
    std::uint32_t previousStamp; ///< ms, the reading of the update before the latest
    std::int32_t updateCount;    ///< updates since the latest start() or reset()
    std::uint32_t pausedTime;    ///< ms that passed while paused since start()
    std::uint32_t offsetTime;    ///< ms added to the running time (negative shifts mod 2^32)
    timeval timeOfDay;           ///< filled by each unlocked update
    struct timezone timeZone;    ///< passed with timeOfDay; never read
    bool isPaused;               ///< the next update counts its interval as paused
    bool isLocked;               ///< updates advance by lockedStep instead of reading the clock
    float lockedStep;            ///< s, length of one locked update (1 / frames per second)

  private:
    TimeOfDayFn timeSource;
    void* timeSourceContext;
};
