// SPDX-License-Identifier: MIT
// Golden digests of the rhythm layer: every onset value (strength and body), the periodicity's
// best tempo and salience after each value, the beat phase's prediction and confidence, and the
// tempo tracker's results, bit for bit, on audio built in code and pushed in chunks of a video
// frame. Each digest was taken from a run of the program, so any change of a single bit of any
// of these values shows. The onset values pass through FFTW and the tempo grid through the C
// library's exp and log: the digests hold for Debian 12's builds of both, as the detector's
// goldens hold for its sin.
#include "BeatPhase.h"
#include "Groove.h"
#include "OnsetStrength.h"
#include "Periodicity.h"
#include "TempoTracker.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace {

using signals::Stream;

// FNV-1a, 64 bits, over the values' bit patterns.
class Digest
{
  public:
    void add(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i) {
            h_ ^= (v >> (8 * i)) & 0xffu;
            h_ *= 0x100000001b3u;
        }
    }
    void add(float v) { add(static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(v))); }
    void add(double v) { add(std::bit_cast<std::uint64_t>(v)); }
    void add(bool v) { add(static_cast<std::uint64_t>(v ? 1u : 0u)); }
    std::uint64_t value() const { return h_; }

  private:
    std::uint64_t h_ = 0xcbf29ce484222325u;
};

Stream groove(double bpm, double seconds, double gain)
{
    Groove g(bpm);
    const auto frames = static_cast<std::size_t>(seconds * signals::sample_rate);
    std::vector<std::int16_t> samples(2 * frames);
    g.render(samples.data(), frames);
    Stream stream(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        const auto v = static_cast<std::int16_t>(std::lround(samples[2 * n] * gain));
        stream[n] = signals::StereoFrame{v, static_cast<std::int16_t>(-v / 2)};
    }
    return stream;
}

Stream noise(double seconds, std::int32_t amplitude)
{
    Stream stream = signals::silence(seconds);
    signals::Noise source(77u);
    for (auto& frame : stream) {
        frame.first = static_cast<std::int16_t>(source.next(amplitude));
        frame.second = static_cast<std::int16_t>(source.next(amplitude));
    }
    return stream;
}

// The groove with noise under it, full scale (clipping at the peaks).
Stream noisyGroove(double seconds)
{
    Stream a = groove(97.0, seconds, 3.0);
    const Stream b = noise(seconds, 4000);
    for (std::size_t n = 0; n < a.size(); ++n) {
        a[n].first = signals::saturatingAdd(a[n].first, b[n].first);
        a[n].second = signals::saturatingAdd(a[n].second, b[n].second);
    }
    return a;
}

struct GoldenRow
{
    const char* name;
    Stream (*make)();
    std::size_t chunk; ///< input frames per push
    std::uint64_t onsets;
    std::uint64_t tracker;
};

void PrintTo(const GoldenRow& row, std::ostream* os)
{
    *os << row.name;
}

class RhythmGolden : public ::testing::TestWithParam<GoldenRow>
{
};

// Onset values, the periodicity and the beat phase as the detector engine's told state runs
// them, digested together; the tempo tracker's results on the same audio, digested apart.
TEST_P(RhythmGolden, EveryValueAsTheDigestTakenFromARun)
{
    const GoldenRow& row = GetParam();
    const Stream audio = row.make();
    const auto* samples = reinterpret_cast<const std::int16_t*>(audio.data());

    rhythm::OnsetStrength onset;
    rhythm::Periodicity periodicity;
    rhythm::BeatPhase phase;
    rhythm::TempoTracker tracker;
    Digest onsets;
    Digest tracked;
    std::size_t values = 0;
    for (std::size_t at = 0; at < audio.size(); at += row.chunk) {
        const std::size_t frames = std::min(row.chunk, audio.size() - at);
        onset.push(samples + 2 * at, frames, [&](const rhythm::OnsetValue& v) {
            onsets.add(v.index);
            onsets.add(v.strength);
            onsets.add(v.body);
            periodicity.push(v.strength);
            const rhythm::Periodicity::Tempo best = periodicity.best();
            onsets.add(best.bpm);
            onsets.add(best.salience);
            phase.push(v.strength, best.bpm);
            onsets.add(phase.hasPrediction());
            onsets.add(phase.nextBeat());
            onsets.add(phase.confidence());
            onsets.add(phase.beatInNewest());
            ++values;
        });
        tracker.push(samples + 2 * at, frames, [&](const rhythm::TempoResult& r) {
            tracked.add(r.index);
            tracked.add(r.has_tempo);
            tracked.add(r.bpm);
            tracked.add(r.confidence);
            tracked.add(r.has_beat);
            tracked.add(r.next_beat_frame);
            tracked.add(r.beat_now);
            tracked.add(r.beat_frame);
        });
    }
    ASSERT_EQ(values, audio.size() / rhythm::OnsetStrength::hop_frames);
    EXPECT_EQ(onsets.value(), row.onsets) << std::hex << "0x" << onsets.value();
    EXPECT_EQ(tracked.value(), row.tracker) << std::hex << "0x" << tracked.value();
}

INSTANTIATE_TEST_SUITE_P(
    Audio,
    RhythmGolden,
    ::testing::Values(GoldenRow{"Groove120At60Fps", [] { return groove(120.0, 20.0, 1.0); }, 1470,
                                0x31fffe42526f85bu, 0x8356f534a50e827au},
                      GoldenRow{"QuietGroove131At144Fps", [] { return groove(131.0, 15.0, 0.05); },
                                612, 0x3de7da3fe0d47ddu, 0xce93a18fd95ab06fu},
                      GoldenRow{"NoisyGrooveInOddChunks", [] { return noisyGroove(15.0); }, 1001,
                                0x21bab2bc9747598du, 0x207cc69c3bb9ca0du},
                      GoldenRow{"NoiseAt60Fps", [] { return noise(10.0, 9000); }, 1470,
                                0xa1584f1ef4229d13u, 0x9045d72842086d1au}),
    [](const ::testing::TestParamInfo<GoldenRow>& param) { return param.param.name; });

} // namespace
