// SPDX-License-Identifier: MIT
// VirtualClock: frame-numbered time for runs that go as fast as the CPU allows. Frame n lies at
// n / fps seconds; a count of events at a fixed rate by frame n is floor(n * rate / fps), exact
// integer arithmetic when fps is a whole number. The host driver sets the frame in progress; the
// replay device and the plug-in's clock read it.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>

class VirtualClock
{
  public:
    // fps must be positive and finite (std::invalid_argument otherwise).
    explicit VirtualClock(double fps);

    double fps() const { return fps_; }
    bool wholeFps() const { return whole_fps_ != 0; }

    // The frame in progress (between frames: the last one run, or the next one before any).
    std::uint64_t frame() const { return frame_; }
    void setFrame(std::uint64_t n) { frame_ = n; }

    // floor(n * per_second / fps).
    std::uint64_t countBy(std::uint64_t n, std::uint64_t per_second) const;

    // Seconds of frame n: n / fps in double.
    double secondsAt(std::uint64_t n) const { return static_cast<double>(n) / fps_; }

  private:
    double fps_;
    std::uint64_t whole_fps_; ///< fps when it is a whole number, else 0
    std::uint64_t frame_ = 0;
};

// --- Inline implementations ---

inline VirtualClock::VirtualClock(double fps) : fps_(fps), whole_fps_(0)
{
    if (!(fps > 0.0) || !std::isfinite(fps)) {
        throw std::invalid_argument("frame rate must be a positive finite number");
    }
    if (fps == std::floor(fps) && fps <= 4294967296.0) {
        whole_fps_ = static_cast<std::uint64_t>(fps);
    }
}

inline std::uint64_t VirtualClock::countBy(std::uint64_t n, std::uint64_t per_second) const
{
    if (whole_fps_ != 0) {
        // Exact: n * per_second stays below 2^64 for any run shorter than millennia.
        return n * per_second / whole_fps_;
    }
    // double on purpose: a fractional rate has no exact integer form
    return static_cast<std::uint64_t>(
        std::floor(static_cast<double>(n) * static_cast<double>(per_second) / fps_));
}
