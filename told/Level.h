// SPDX-License-Identifier: MIT
// Level: the input level of the frames captured in one video frame (RMS and peak in dBFS), and
// the silence tracker that turns those levels into "no signal" and back.
// Real-time contract: both run on the host thread once per frame, allocate nothing and read no
// clock; time is handed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

// 0 dBFS is a sample magnitude of 32768: the sample -32768 peaks at exactly 0 dBFS, and a square
// wave between -32768 and 32767 has an RMS level a hair below it.
struct LevelReading
{
    double rms_dbfs = -std::numeric_limits<double>::infinity();  ///< dBFS, both channels pooled
    double peak_dbfs = -std::numeric_limits<double>::infinity(); ///< dBFS of the largest |sample|
    std::size_t frames = 0; ///< stereo frames measured; 0 when nothing was captured
};

// Any thread; allocates nothing. Measures count interleaved stereo frames (2 * count samples).
// Digital silence, and count 0, give -inf for both levels (no logarithm of zero is taken).
LevelReading measureLevel(const std::int16_t* frames, std::size_t count);

// "No signal" once the RMS level has stayed below the threshold for the hold time; signal again
// on the first reading at or above it. A run starts with signal. A reading of no frames is no
// evidence either way: it changes nothing, and a silent stretch it falls into goes on counting.
// Times are rounded to whole microseconds, so a hold of 1 s ends exactly 1 s after the first
// silent reading for frame times such as n / 60.
class SilenceTracker
{
  public:
    static constexpr double default_threshold_dbfs = -70.0;
    static constexpr double default_hold_s = 1.0;

    // A NaN threshold, or a hold that is negative or not finite, takes the default instead.
    explicit SilenceTracker(double threshold_dbfs = default_threshold_dbfs,
                            double hold_s = default_hold_s);

    // Host thread, once per frame; allocates nothing. time_s is monotonic seconds; a quiet
    // reading whose time is not finite changes nothing. Returns signal().
    bool update(double time_s, const LevelReading& level);

    bool signal() const { return signal_; }
    double thresholdDbfs() const { return threshold_dbfs_; }

    // Back to the state of a new run: signal, no silent stretch under way.
    void reset();

  private:
    double threshold_dbfs_;
    std::int64_t hold_us_;
    bool signal_ = true;
    bool silent_ = false;              ///< a silent stretch is under way
    std::int64_t silent_since_us_ = 0; ///< time of its first reading
};
