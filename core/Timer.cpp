// SPDX-License-Identifier: MIT
#include "Timer.h"

#include <cmath>
#include <limits>

namespace {

int systemTimeOfDay(void*, timeval* tv, struct timezone* tz)
{
    return gettimeofday(tv, tz);
}

} // namespace

// Every member is zeroed, so a Timer that is not a static is as defined as one that is.
Timer::Timer()
    : elapsedTime(0), currentStamp(0), startStamp(0), stopStamp(0), previousStamp(0),
      updateCount(0), pausedTime(0), offsetTime(0), timeOfDay{}, timeZone{}, isPaused(false),
      isLocked(false), lockedStep(0.0f), timeSource(&systemTimeOfDay), timeSourceContext(nullptr)
{
}

void Timer::start()
{
    update();
    updateCount = 0;
    startStamp = currentStamp;
    previousStamp = currentStamp;
    isPaused = false;
    isLocked = false;
    lockedStep = 0.0f;
    pausedTime = 0;
    offsetTime = 0;
}

void Timer::reset()
{
    start();
}

void Timer::stop()
{
    stopStamp = currentStamp;
}

void Timer::update()
{
    // The count wraps after 2^32 updates (over two years at 60 fps) instead of overflowing.
    updateCount = static_cast<std::int32_t>(static_cast<std::uint32_t>(updateCount) + 1u);
    previousStamp = currentStamp;
    if (isLocked) {
        currentStamp += lockedStepMilliseconds();
    } else {
        timeSource(timeSourceContext, &timeOfDay, &timeZone);
        const auto seconds = static_cast<std::uint32_t>(timeOfDay.tv_sec);
        const auto micros = static_cast<std::uint32_t>(timeOfDay.tv_usec);
        currentStamp = seconds * 1000u + micros / 1000u;
    }
    if (isPaused) {
        pausedTime += currentStamp - previousStamp;
    }
    elapsedTime = currentStamp - startStamp - pausedTime + offsetTime;
}

void Timer::lockFramerate(float framesPerSecond)
{
    // A rate of zero gives the infinite step that IEEE division would give (+inf for 0, which
    // saturates; -inf for -0, which stands still), written out so that no division by zero is
    // ever evaluated. Every other rate, NaN and infinities included, is the plain single-precision
    // division.
    lockedStep = framesPerSecond == 0.0f
                     ? std::copysign(std::numeric_limits<float>::infinity(), framesPerSecond)
                     : 1.0f / framesPerSecond;
    isLocked = true;
}

void Timer::unlock()
{
    const std::uint32_t lastLocked = currentStamp;
    isLocked = false;
    update();
    previousStamp = currentStamp - lockedStepMilliseconds();
    offsetTime += lastLocked - currentStamp;
    lockedStep = 0.0f;
}

void Timer::setMilliseconds(unsigned long ms)
{
    offsetTime = startStamp - currentStamp + pausedTime + static_cast<std::uint32_t>(ms);
}

void Timer::setSeconds(double seconds)
{
    // Truncation toward zero to a signed 32-bit count; NaN counts as 0 and values beyond the
    // signed 32-bit range saturate, so no conversion is ever undefined.
    const double ms = 1000.0 * seconds;
    std::int32_t whole = 0;
    if (std::isnan(ms)) {
        whole = 0;
    } else if (ms >= 2147483647.0) {
        whole = std::numeric_limits<std::int32_t>::max();
    } else if (ms <= -2147483648.0) {
        whole = std::numeric_limits<std::int32_t>::min();
    } else {
        whole = static_cast<std::int32_t>(ms);
    }
    offsetTime = startStamp - currentStamp + pausedTime + static_cast<std::uint32_t>(whole);
}

void Timer::setTimeSource(TimeOfDayFn fn, void* context)
{
    timeSource = fn != nullptr ? fn : &systemTimeOfDay;
    timeSourceContext = fn != nullptr ? context : nullptr;
}

std::uint32_t Timer::lockedStepMilliseconds() const
{
    // double on purpose: the float step widened, times 1000.0 in double
    const double ms = static_cast<double>(lockedStep) * 1000.0;
    if (!(ms > 0.0)) {
        return 0; // below zero, zero, or NaN
    }
    if (ms >= 4294967295.0) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(ms);
}
