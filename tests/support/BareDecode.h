// SPDX-License-Identifier: MIT
// The plain decode + resample + convert loop, with no reader state and nothing per read beyond
// the work: the floor against which the benchmarks measure the analysis, and the tests' witness
// that AudioFileReader makes the choices it says (the digest of the two must be equal). Not part
// of the program: built into the decode tests and bench_analyze only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Position-weighted sum of interleaved stereo frames: frame i (from 0, over every add) as
// the 32-bit word left << 16 | right, both as unsigned 16-bit, adds (i + 1) * word, mod 2^64.
// Cheap enough not to weigh on a benchmark floor; any one changed frame changes it (in
// streams shorter than 2^33 frames).
struct FrameDigest
{
    std::uint64_t value = 0;
    std::int64_t frames = 0;

    void add(const std::int16_t* stereo, std::size_t count);
};

// Refuses what AudioFileReader::open refuses, with the same reason (it asks the reader), then
// decodes with libsndfile alone, making the reader's choices: pass-through of 16-bit PCM at
// 88200 Hz, the first two channels, float samples clipped to full scale, libsoxr's HQ filter
// on one thread, floatsToStereo's rounding.
struct BareDecodeResult
{
    FrameDigest digest; ///< of every output frame, in order; digest.frames counts them
    std::string error;  ///< why it stopped early or never started; empty on success
};
BareDecodeResult bareDecodeAndResample(const std::string& path);

// --- Inline implementations ---

inline void FrameDigest::add(const std::int16_t* stereo, std::size_t count)
{
    std::uint64_t h = value;
    auto weight = static_cast<std::uint64_t>(frames) + 1;
    for (std::size_t i = 0; i < count; ++i, ++weight) {
        const std::uint32_t left = static_cast<std::uint16_t>(stereo[2 * i]);
        const std::uint32_t right = static_cast<std::uint16_t>(stereo[2 * i + 1]);
        h += weight * (left << 16 | right);
    }
    value = h;
    frames += static_cast<std::int64_t>(count);
}
