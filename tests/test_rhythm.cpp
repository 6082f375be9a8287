// SPDX-License-Identifier: MIT
// The rhythm layer on audio built in code: onset strength (the latency rule on clicks, chunking
// independence bit for bit), periodicity (against a naive oracle; beat-less input below the
// threshold, music above), beat phase (clicks to the millisecond, the groove's kicks, a tempo
// change handed in, a phase change, the smoothed grid on a loose groove) and the tempo tracker
// (tempo and beats of loops, a tempo change, the metrical level of kick-hat loops and of drum kits
// in half time, 3/4 and breaks, a steady tempo told steadily and at one level through minutes,
// house loops told on the kick, not the open hats, pitched parts told on the kick and the bass, not
// on stabs and chords between, a cut followed, fills and breaks never taken for one, causality,
// beat-less input told nothing, the tempo range), the cut watch's, the level hold's and the
// off-beat check's rules as tables.
#include "BeatFit.h"
#include "BeatPhase.h"
#include "CutWatch.h"
#include "Groove.h"
#include "LevelHold.h"
#include "OffBeatCheck.h"
#include "OnsetStrength.h"
#include "Periodicity.h"
#include "TempoTracker.h"
#include "support/AllocationCounter.h"
#include "support/Rows.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using signals::Stream;

constexpr double rate = signals::sample_rate;

const std::int16_t* samplesOf(const Stream& stream)
{
    return reinterpret_cast<const std::int16_t*>(stream.data());
}

// The onset values of a stream pushed in one piece.
std::vector<float> onsetsOf(const Stream& stream)
{
    rhythm::OnsetStrength onset;
    std::vector<float> values;
    onset.push(samplesOf(stream), stream.size(),
               [&](const rhythm::OnsetValue& v) { values.push_back(v.strength); });
    return values;
}

// The groove at a tempo, times a gain (1: as the demo plays it).
Stream groove(double bpm, double seconds, double gain = 1.0)
{
    Groove g(bpm);
    const auto frames = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> samples(2 * frames);
    g.render(samples.data(), frames);
    Stream stream(frames);
    for (std::size_t n = 0; n < frames; ++n) {
        const auto v = static_cast<std::int16_t>(std::lround(samples[2 * n] * gain));
        stream[n] = signals::StereoFrame{v, v};
    }
    return stream;
}

// Frame of the groove's kick on beat k.
double grooveKick(double bpm, std::size_t k)
{
    return static_cast<double>(std::llround(static_cast<double>(2 * k) * 30.0 * rate / bpm));
}

Stream whiteNoise(double seconds, std::int32_t amplitude, std::uint32_t seed)
{
    Stream stream = signals::silence(seconds);
    signals::Noise noise(seed);
    for (auto& frame : stream) {
        frame.first = static_cast<std::int16_t>(noise.next(amplitude));
        frame.second = static_cast<std::int16_t>(noise.next(amplitude));
    }
    return stream;
}

Stream mix(Stream a, const Stream& b)
{
    for (std::size_t n = 0; n < a.size() && n < b.size(); ++n) {
        a[n].first = signals::saturatingAdd(a[n].first, b[n].first);
        a[n].second = signals::saturatingAdd(a[n].second, b[n].second);
    }
    return a;
}

// A held chord of four notes with eight harmonics each (a steady, rich spectrum).
Stream heldChord(double seconds, double amplitude)
{
    Stream stream = signals::silence(seconds);
    const double notes[] = {130.81, 164.81, 196.0, 261.63};
    for (std::size_t n = 0; n < stream.size(); ++n) {
        const double t = static_cast<double>(n) / rate;
        double y = 0.0;
        for (const double hz : notes) {
            for (int h = 1; h <= 8; ++h) {
                y += std::sin(2.0 * 3.14159265358979323846 * hz * h * t + h) / h;
            }
        }
        const auto v = static_cast<std::int16_t>(std::lround(amplitude * y));
        stream[n] = signals::StereoFrame{v, v};
    }
    return stream;
}

// Beats told by BeatPhase (beatInNewest) on a stream, as input frames, with the tempo handed in
// for each onset value.
std::vector<double> toldBeats(const Stream& stream,
                              const std::function<double(std::uint64_t)>& bpm_at,
                              rhythm::BeatPhase& phase)
{
    rhythm::OnsetStrength onset;
    std::vector<double> beats;
    onset.push(samplesOf(stream), stream.size(), [&](const rhythm::OnsetValue& v) {
        phase.push(v.strength, bpm_at(v.index));
        if (phase.beatInNewest()) {
            beats.push_back(rhythm::OnsetStrength::frameOfIndex(phase.lastBeat()));
        }
    });
    return beats;
}

// The beats nextBeat() tells, as the told layer takes them: each prediction once the values
// reach it, at most one a half period (input frames). With the matched grid these are the beats
// of beatInNewest().
std::vector<double> predictedBeats(const Stream& stream,
                                   const std::function<double(std::uint64_t)>& bpm_at,
                                   rhythm::BeatPhase& phase)
{
    rhythm::OnsetStrength onset;
    std::vector<double> beats;
    double last = -1e9;
    onset.push(samplesOf(stream), stream.size(), [&](const rhythm::OnsetValue& v) {
        const bool had = phase.hasPrediction();
        const double next = phase.nextBeat();
        const double period = phase.period();
        phase.push(v.strength, bpm_at(v.index));
        if (had && next <= static_cast<double>(v.index) && next - last >= 0.5 * period) {
            beats.push_back(rhythm::OnsetStrength::frameOfIndex(next));
            last = next;
        }
    });
    return beats;
}

// The beats of a straight grid at `bpm` from the stream's first frame to its end, in frames.
std::vector<double> straightGrid(const Stream& audio, double bpm)
{
    std::vector<double> beats;
    const double beat_frames = 60.0 * rate / bpm;
    for (double at = 0.0; at < static_cast<double>(audio.size()); at += beat_frames) {
        beats.push_back(at);
    }
    return beats;
}

// Beat F-measure: told beats matched one to one with reference beats within the tolerance,
// counting only both inside [from, to) frames.
double fMeasure(const std::vector<double>& told,
                const std::vector<double>& reference,
                double tolerance_frames,
                double from,
                double to)
{
    std::vector<double> t;
    std::vector<double> r;
    std::copy_if(told.begin(), told.end(), std::back_inserter(t),
                 [&](double x) { return x >= from && x < to; });
    std::copy_if(reference.begin(), reference.end(), std::back_inserter(r),
                 [&](double x) { return x >= from && x < to; });
    std::vector<bool> used(r.size(), false);
    std::size_t hits = 0;
    for (const double x : t) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (!used[i] && std::abs(x - r[i]) <= tolerance_frames) {
                used[i] = true;
                ++hits;
                break;
            }
        }
    }
    if (t.empty() || r.empty()) {
        return 0.0;
    }
    const double precision = static_cast<double>(hits) / static_cast<double>(t.size());
    const double recall = static_cast<double>(hits) / static_cast<double>(r.size());
    return hits == 0 ? 0.0 : 2.0 * precision * recall / (precision + recall);
}

// Distance in frames from x to the nearest reference beat.
double nearest(double x, const std::vector<double>& reference)
{
    double best = 1e300;
    for (const double r : reference) {
        best = std::min(best, std::abs(x - r));
    }
    return best;
}

constexpr double ms = rate / 1000.0; // frames per millisecond

// --- Onset strength ---------------------------------------------------------------------------

struct ClickRow
{
    double bpm;
    std::size_t offset_frames;
};

void PrintTo(const ClickRow& row, std::ostream* os)
{
    *os << row.bpm << " BPM from frame " << row.offset_frames;
}

using OnsetStrengthClicks = RowTable<ClickRow>;

// A click at frame c weighs most in value round((c + latency) / 882) - 1; the offsets keep each
// click at least a tenth of a hop from a rounding boundary. Between clicks the signal stays low.
TEST_P(OnsetStrengthClicks, PeakAtTheValueTheLatencyRuleNames)
{
    const ClickRow row = GetParam();
    const Stream clicks = signals::clickTrain(row.bpm, 8.0, signals::Burst{}, 0, row.offset_frames);
    const std::vector<float> v = onsetsOf(clicks);
    std::vector<std::size_t> peaks;
    for (std::size_t b = 1;; ++b) {
        const std::size_t c = signals::beatFrame(row.bpm, b, row.offset_frames);
        const double at = (static_cast<double>(c) + rhythm::OnsetStrength::latency_frames) /
                              rhythm::OnsetStrength::hop_frames -
                          1.0;
        const auto k = static_cast<std::size_t>(std::lround(at));
        if (k + 5 >= v.size()) {
            break;
        }
        ASSERT_GT(std::abs(at - std::floor(at) - 0.5), 0.1)
            << "click " << b << " sits on a boundary";
        const auto top = std::max_element(v.begin() + static_cast<std::ptrdiff_t>(k - 4),
                                          v.begin() + static_cast<std::ptrdiff_t>(k + 5));
        EXPECT_EQ(static_cast<std::size_t>(top - v.begin()), k) << "click " << b << " at " << c;
        EXPECT_GT(v[k], 0.3f) << "click " << b;
        peaks.push_back(k);
    }
    ASSERT_GE(peaks.size(), 6u);
    for (std::size_t i = 0; i + 1 < peaks.size(); ++i) {
        for (std::size_t k = peaks[i] + 4; k + 4 < peaks[i + 1]; ++k) {
            EXPECT_LT(v[k], 0.1f * v[peaks[i]]) << "value " << k << " between clicks";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clicks,
                         OnsetStrengthClicks,
                         ::testing::Values(ClickRow{120.0, 20000},
                                           ClickRow{120.0, 33333},
                                           ClickRow{120.0, 441},
                                           ClickRow{100.0, 700},
                                           ClickRow{75.0, 12000},
                                           ClickRow{150.0, 5000}));

struct ChunkRow
{
    const char* name;
    std::vector<std::size_t> pattern; ///< chunk sizes in frames, repeated to the end
};

void PrintTo(const ChunkRow& row, std::ostream* os)
{
    *os << row.name;
}

using OnsetStrengthChunks = RowTable<ChunkRow>;

// The same values, bit for bit, whatever chunk sizes the audio comes in, and the indices in order.
TEST_P(OnsetStrengthChunks, ChunkSizesDoNotChangeTheValues)
{
    const Stream audio = groove(128.0, 6.0);
    const std::vector<float> whole = onsetsOf(audio);
    ASSERT_EQ(whole.size(), audio.size() / rhythm::OnsetStrength::hop_frames);

    std::vector<float> whole_body;
    {
        rhythm::OnsetStrength reference;
        reference.push(samplesOf(audio), audio.size(),
                       [&](const rhythm::OnsetValue& v) { whole_body.push_back(v.body); });
    }
    rhythm::OnsetStrength onset;
    std::vector<float> chunked;
    std::vector<float> chunked_body;
    std::uint64_t expected_index = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; at < audio.size(); ++i) {
        const std::size_t size =
            std::min(GetParam().pattern[i % GetParam().pattern.size()], audio.size() - at);
        onset.push(samplesOf(audio) + 2 * at, size, [&](const rhythm::OnsetValue& v) {
            EXPECT_EQ(v.index, expected_index);
            ++expected_index;
            chunked.push_back(v.strength);
            chunked_body.push_back(v.body);
        });
        at += size;
    }
    ASSERT_EQ(chunked.size(), whole.size());
    for (std::size_t k = 0; k < whole.size(); ++k) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(chunked[k]), std::bit_cast<std::uint32_t>(whole[k]))
            << "value " << k;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(chunked_body[k]),
                  std::bit_cast<std::uint32_t>(whole_body[k]))
            << "body value " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks,
                         OnsetStrengthChunks,
                         ::testing::Values(ChunkRow{"one frame at a time", {1}},
                                           ChunkRow{"a hop less one", {881}},
                                           ChunkRow{"60 fps", {1470}},
                                           ChunkRow{"144 fps", {612, 613}},
                                           ChunkRow{"the largest capture", {11025}},
                                           ChunkRow{"empty and odd sizes",
                                                    {0, 7, 0, 1000, 3, 11025, 882, 0, 5}}));

TEST(OnsetStrength, DigitalSilenceIsExactlyZero)
{
    const std::vector<float> v = onsetsOf(signals::silence(3.0));
    ASSERT_EQ(v.size(), 300u);
    for (const float x : v) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(x), 0u);
    }
}

TEST(OnsetStrength, PushAllocatesNothing)
{
    const Stream audio = groove(128.0, 2.0);
    rhythm::OnsetStrength onset;
    rhythm::Periodicity periodicity;
    rhythm::BeatPhase phase;
    std::size_t values = 0;
    const std::size_t before = allocationCount();
    for (std::size_t at = 0; at + 1470 <= audio.size(); at += 1470) {
        onset.push(samplesOf(audio) + 2 * at, 1470, [&](const rhythm::OnsetValue& v) {
            periodicity.push(v.strength);
            phase.push(v.strength, 128.0);
            ++values;
        });
    }
    EXPECT_EQ(allocationCount(), before);
    EXPECT_EQ(values, 200u);
}

struct LowpassRow
{
    const char* name;
    std::size_t outputs;
    std::size_t step;
    std::size_t taps;
    bool bit_patterns; ///< raw bit patterns (NaN, infinities, subnormals) instead of audio
};

void PrintTo(const LowpassRow& row, std::ostream* os)
{
    *os << row.name;
}

using OnsetStrengthLowpass = RowTable<LowpassRow>;

// The filter computed side by side gives every output of the plain one-at-a-time sum, bit for
// bit (a NaN's payload aside: the compiler may swap a product's operands), whatever the count of
// outputs against the width of a block.
TEST_P(OnsetStrengthLowpass, SideBySideGivesTheOneAtATimeSums)
{
    const LowpassRow& row = GetParam();
    std::uint32_t state = 12345u + static_cast<std::uint32_t>(row.outputs);
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state;
    };
    std::vector<float> taps(row.taps);
    for (float& t : taps) {
        t = static_cast<float>(next() >> 8) / 8388608.0f - 1.0f;
    }
    std::vector<float> input(row.step * (row.outputs - 1) + row.taps);
    for (float& x : input) {
        x = row.bit_patterns
                ? std::bit_cast<float>(next())
                : static_cast<float>(static_cast<std::int16_t>(next() >> 16)) * (1.0f / 65536.0f);
    }
    std::vector<float> expected(row.outputs);
    for (std::size_t j = 0; j < row.outputs; ++j) {
        float y = 0.0f;
        for (std::size_t t = 0; t < row.taps; ++t) {
            y += taps[t] * input[row.step * j + t];
        }
        expected[j] = y;
    }
    auto check = [&](const std::vector<float>& out, const char* build) {
        for (std::size_t j = 0; j < row.outputs; ++j) {
            if (!(std::isnan(expected[j]) && std::isnan(out[j]))) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(out[j]),
                          std::bit_cast<std::uint32_t>(expected[j]))
                    << build << ", output " << j;
            }
        }
    };
    std::vector<float> out(row.outputs, -1.0f);
    rhythm::lowpassOutputs(input.data(), taps.data(), row.taps, row.step, row.outputs, out.data());
    check(out, "the widest build");
    // Every build this processor runs (4 lanes everywhere; 8 and 16 with AVX and AVX-512).
    for (const std::size_t lanes : {4u, 8u, 16u}) {
        std::fill(out.begin(), out.end(), -1.0f);
        if (rhythm::lowpassOutputsWithLanes(lanes, input.data(), taps.data(), row.taps, row.step,
                                            row.outputs, out.data())) {
            check(out, lanes == 4 ? "4 lanes" : lanes == 8 ? "8 lanes" : "16 lanes");
        }
    }
}

constexpr std::size_t kTaps = rhythm::OnsetStrength::lowpass_taps;
constexpr std::size_t kStep = rhythm::OnsetStrength::decimation;

INSTANTIATE_TEST_SUITE_P(Counts,
                         OnsetStrengthLowpass,
                         ::testing::Values(LowpassRow{"One", 1, kStep, kTaps, false},
                                           LowpassRow{"AVectorLessOne", 15, kStep, kTaps, false},
                                           LowpassRow{"AVectorAndOne", 17, kStep, kTaps, false},
                                           LowpassRow{"SixVectors", 96, kStep, kTaps, false},
                                           LowpassRow{"SixVectorsAndOne", 97, kStep, kTaps, false},
                                           LowpassRow{"ABlockOf4Lanes", 48, kStep, kTaps, false},
                                           LowpassRow{"ABlockOf16Lanes", 192, kStep, kTaps, false},
                                           LowpassRow{"ABlockOf16AndOne", 193, kStep, kTaps, false},
                                           LowpassRow{"AHop", 294, kStep, kTaps, false},
                                           LowpassRow{"AHopOfBitPatterns", 294, kStep, kTaps, true},
                                           LowpassRow{"AHopAndABlock", 390, kStep, kTaps, false},
                                           LowpassRow{"OtherShape", 40, 2, 9, false}),
                         [](const ::testing::TestParamInfo<LowpassRow>& param) {
                             return param.param.name;
                         });

// --- Periodicity ------------------------------------------------------------------------------

// The integer running sums against a naive oracle: the same quantisation, then the normalised
// autocorrelation of the window computed from scratch in long double.
TEST(Periodicity, CorrelationMatchesANaiveWindowedAutocorrelation)
{
    const std::vector<float> v = onsetsOf(groove(97.0, 9.0));
    rhythm::Periodicity periodicity;
    for (const float x : v) {
        periodicity.push(x);
    }
    std::vector<long double> q;
    for (const float x : v) {
        const double above =
            std::max(0.0, static_cast<double>(x - rhythm::Periodicity::strength_floor));
        q.push_back(static_cast<long double>(std::lround(above * 65536.0)));
    }
    const std::size_t n = rhythm::Periodicity::window_values;
    const std::size_t first = q.size() - n;
    long double sum = 0;
    long double square = 0;
    for (std::size_t i = first; i < q.size(); ++i) {
        sum += q[i];
        square += q[i] * q[i];
    }
    const long double mean = sum / n;
    const long double variance = square / n - mean * mean;
    for (const std::size_t lag : {1u, 30u, 62u, 123u, 246u, 400u}) {
        long double products = 0;
        for (std::size_t i = first + lag; i < q.size(); ++i) {
            products += q[i] * q[i - lag];
        }
        const long double floor = rhythm::Periodicity::variance_floor * 65536.0L * 65536.0L;
        const long double expected = (products / (n - lag) - mean * mean) / (variance + floor);
        EXPECT_NEAR(periodicity.correlation(lag), static_cast<double>(expected), 1e-12)
            << "lag " << lag;
    }
}

// A window started again is a new window: after reset() and the same values it gives what a new
// one gives, bit for bit, whatever it held before. A window that needs fewer products covers each
// lag that much sooner, and its correlations are the same once both cover the lag.
TEST(Periodicity, ResetStartsAgainAndTheTermsNeededSetWhenALagCounts)
{
    const std::vector<float> first = onsetsOf(groove(140.0, 5.0));
    const std::vector<float> then = onsetsOf(groove(97.0, 7.0));
    rhythm::Periodicity used;
    for (const float x : first) {
        used.push(x);
    }
    used.reset();
    EXPECT_EQ(used.valuesPushed(), 0u);
    EXPECT_FALSE(used.covers(1));
    rhythm::Periodicity fresh;
    rhythm::Periodicity sooner(100);
    for (std::size_t k = 0; k < then.size(); ++k) {
        used.push(then[k]);
        fresh.push(then[k]);
        sooner.push(then[k]);
        for (const std::size_t lag : {1u, 62u, 123u, 400u}) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(used.correlation(lag)),
                      std::bit_cast<std::uint64_t>(fresh.correlation(lag)))
                << "value " << k << ", lag " << lag;
            const std::size_t n = std::min<std::size_t>(k + 1, rhythm::Periodicity::window_values);
            ASSERT_EQ(sooner.covers(lag), n >= lag + 100) << "value " << k << ", lag " << lag;
            ASSERT_EQ(fresh.covers(lag), n >= lag + rhythm::Periodicity::min_terms);
            if (fresh.covers(lag)) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(sooner.correlation(lag)),
                          std::bit_cast<std::uint64_t>(fresh.correlation(lag)));
            }
        }
    }
    EXPECT_EQ(std::bit_cast<std::uint64_t>(used.best().bpm),
              std::bit_cast<std::uint64_t>(fresh.best().bpm));
}

// Every lag's correlation is the covariance of the window's exact integer sums in double, over
// the variance plus its floor, clamped: bit for bit the one-lag-at-a-time formula on sums
// recomputed here from the quantised values, for the onsets and for loud values whose sums pass
// 2^53 (where turning a sum into a double rounds), in a filling window and a full one.
TEST(Periodicity, CorrelationIsTheOneLagFormulaOnTheExactSumsBitForBit)
{
    for (const float loudness : {0.0f, 100.0f}) {
        std::vector<float> v = onsetsOf(groove(111.0, 7.0));
        for (float& x : v) {
            x = loudness == 0.0f ? x : std::min(loudness + 20.0f * x, 255.0f);
        }
        rhythm::Periodicity periodicity;
        std::vector<std::int64_t> q;
        for (std::size_t k = 0; k < v.size(); ++k) {
            periodicity.push(v[k]);
            const double above =
                std::clamp(static_cast<double>(v[k] - rhythm::Periodicity::strength_floor), 0.0,
                           256.0 - 1.0 / 65536.0);
            q.push_back(std::lround(above * 65536.0));
            if (k % 50 != 49) {
                continue;
            }
            const std::size_t n = std::min(q.size(), rhythm::Periodicity::window_values);
            const std::size_t first = q.size() - n;
            auto sum_at = [&](std::size_t lag) {
                std::int64_t s = 0;
                for (std::size_t i = first + lag; i < q.size(); ++i) {
                    s += q[i] * q[i - lag];
                }
                return s;
            };
            std::int64_t total = 0;
            for (std::size_t i = first; i < q.size(); ++i) {
                total += q[i];
            }
            const double mean = static_cast<double>(total) / static_cast<double>(n);
            const double variance =
                static_cast<double>(sum_at(0)) / static_cast<double>(n) - mean * mean;
            const double scale = variance + rhythm::Periodicity::variance_floor * 65536.0 * 65536.0;
            for (std::size_t lag = 1; lag <= rhythm::Periodicity::max_lag; ++lag) {
                double expected = 0.0;
                if (variance > 0.0 && n >= lag + rhythm::Periodicity::min_terms) {
                    const double covariance =
                        static_cast<double>(sum_at(lag)) / static_cast<double>(n - lag) -
                        mean * mean;
                    expected = std::clamp(covariance / scale, -1.0, 1.0);
                }
                ASSERT_EQ(std::bit_cast<std::uint64_t>(periodicity.correlation(lag)),
                          std::bit_cast<std::uint64_t>(expected))
                    << "loudness " << loudness << ", value " << k << ", lag " << lag;
            }
            if (loudness > 0.0f && n == rhythm::Periodicity::window_values) {
                ASSERT_GT(sum_at(1), std::int64_t{1} << 53) << "the loud sums must pass 2^53";
            }
        }
    }
}

// The correlations are worked out at the first query after a change and read after it: a window
// asked after every push answers, at every lag, what a window fed the same values and asked only
// once answers, bit for bit; and once reset it answers the empty window's zeros, not what it
// held.
TEST(Periodicity, QueriesBetweenPushesSeeEveryPushAndTheReset)
{
    const std::vector<float> v = onsetsOf(groove(123.0, 8.0));
    rhythm::Periodicity asked;
    for (std::size_t k = 0; k < v.size(); ++k) {
        asked.push(v[k]);
        // Asked after every push, so that an answer left from before it would show below.
        static_cast<void>(asked.correlation(1 + k % rhythm::Periodicity::max_lag));
        if (k % 97 != 0 && k + 1 != v.size()) {
            continue;
        }
        rhythm::Periodicity once;
        for (std::size_t i = 0; i <= k; ++i) {
            once.push(v[i]);
        }
        for (std::size_t lag = 1; lag <= rhythm::Periodicity::max_lag; ++lag) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(asked.correlation(lag)),
                      std::bit_cast<std::uint64_t>(once.correlation(lag)))
                << "value " << k << ", lag " << lag;
        }
    }
    ASSERT_GT(asked.correlation(49), 0.2) << "the groove repeats at its beat";
    asked.reset();
    for (std::size_t lag = 0; lag <= rhythm::Periodicity::max_lag + 1; ++lag) {
        ASSERT_EQ(asked.correlation(lag), 0.0) << "lag " << lag;
    }
}

// best() against its rule written out with the public salience(): every log-spaced tempo from
// min_bpm, its salience weighted by the log-Gaussian preference, the first of the highest. Bit
// for bit after every value, from the first (no evidence) through the window filling to a full
// one, on music and on noise.
TEST(Periodicity, BestIsTheHighestWeightedSalienceBitForBit)
{
    auto oracle = [](const rhythm::Periodicity& p) {
        rhythm::Periodicity::Tempo found{0.0, 0.0};
        double best_score = -1e300;
        const double step = std::log(1.005);
        for (double lb = std::log(rhythm::Periodicity::min_bpm);
             lb <= std::log(rhythm::Periodicity::max_bpm) + 1e-9; lb += step) {
            const double bpm = std::exp(lb);
            const double s = p.salience(bpm);
            const double octaves = std::log2(bpm / rhythm::Periodicity::prior_bpm) /
                                   rhythm::Periodicity::prior_octaves;
            const double score = s * std::exp(-0.5 * octaves * octaves);
            if (score > best_score) {
                best_score = score;
                found = rhythm::Periodicity::Tempo{bpm, s};
            }
        }
        return found.salience == 0.0 ? rhythm::Periodicity::Tempo{0.0, 0.0} : found;
    };
    for (const Stream& audio :
         {groove(97.0, 9.0), groove(143.0, 9.0), mix(groove(120.0, 9.0), whiteNoise(9.0, 8000, 3u)),
          whiteNoise(9.0, 12000, 4u)}) {
        rhythm::Periodicity periodicity;
        std::size_t k = 0;
        for (const float x : onsetsOf(audio)) {
            periodicity.push(x);
            const rhythm::Periodicity::Tempo expected = oracle(periodicity);
            const rhythm::Periodicity::Tempo actual = periodicity.best();
            ASSERT_EQ(std::bit_cast<std::uint64_t>(actual.bpm),
                      std::bit_cast<std::uint64_t>(expected.bpm))
                << "value " << k;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(actual.salience),
                      std::bit_cast<std::uint64_t>(expected.salience))
                << "value " << k;
            ++k;
        }
    }
}

struct SalienceRow
{
    const char* name;
    std::function<Stream()> make;
    bool music;
    double bpm; ///< the tempo best() names for music (within 2 %), 0 for beat-less input
};

void PrintTo(const SalienceRow& row, std::ostream* os)
{
    *os << row.name;
}

using PeriodicitySalience = RowTable<SalienceRow>;

// From 3 s on, music stays above music_threshold and beat-less input below it.
TEST_P(PeriodicitySalience, MusicAboveTheThresholdBeatlessBelow)
{
    const SalienceRow& row = GetParam();
    const std::vector<float> v = onsetsOf(row.make());
    rhythm::Periodicity periodicity;
    double lowest = 1e300;
    double highest = -1e300;
    rhythm::Periodicity::Tempo last{0.0, 0.0};
    for (std::size_t k = 0; k < v.size(); ++k) {
        periodicity.push(v[k]);
        if (k >= 300) {
            last = periodicity.best();
            lowest = std::min(lowest, last.salience);
            highest = std::max(highest, last.salience);
        }
    }
    if (row.music) {
        EXPECT_GE(lowest, rhythm::Periodicity::music_threshold) << "highest " << highest;
        EXPECT_NEAR(last.bpm, row.bpm, 0.02 * row.bpm);
    } else {
        EXPECT_LT(highest, rhythm::Periodicity::music_threshold) << "lowest " << lowest;
    }
}

Stream sparse(double bpm, double seconds)
{
    // A click on beats 1 and 4 of each bar only.
    Stream stream = signals::silence(seconds);
    for (std::size_t k = 0;; ++k) {
        const std::size_t at = signals::beatFrame(bpm, k);
        if (at >= stream.size()) {
            break;
        }
        if (k % 4 == 0 || k % 4 == 3) {
            signals::addBurst(stream, at, signals::Burst{}, 50u + static_cast<std::uint32_t>(k));
        }
    }
    return stream;
}

// A click on every beat, played by hand: each one up to jitter_ms early or late at random.
Stream looseClicks(double bpm, double seconds, double jitter_ms, std::uint32_t seed)
{
    Stream stream = signals::silence(seconds);
    signals::Noise noise(seed);
    for (std::size_t k = 0;; ++k) {
        const double off_frames = noise.next(1000) / 1000.0 * jitter_ms * rate / 1000.0; // uniform
        const auto at = static_cast<std::ptrdiff_t>(signals::beatFrame(bpm, k)) +
                        static_cast<std::ptrdiff_t>(std::lround(off_frames));
        if (at >= static_cast<std::ptrdiff_t>(stream.size())) {
            break;
        }
        if (at >= 0) {
            signals::addBurst(stream, static_cast<std::size_t>(at), signals::Burst{},
                              50u + static_cast<std::uint32_t>(k));
        }
    }
    return stream;
}

INSTANTIATE_TEST_SUITE_P(
    Signals,
    PeriodicitySalience,
    ::testing::Values(
        SalienceRow{"digital silence", [] { return signals::silence(12.0); }, false, 0.0},
        SalienceRow{"white noise", [] { return whiteNoise(12.0, 16000, 99u); }, false, 0.0},
        SalienceRow{"quiet white noise", [] { return whiteNoise(12.0, 300, 5u); }, false, 0.0},
        SalienceRow{"steady 440 Hz sine", [] { return signals::tone(440.0, 12.0, 16000); }, false,
                    0.0},
        SalienceRow{"held chord", [] { return heldChord(12.0, 3000.0); }, false, 0.0},
        SalienceRow{"room noise with 50 Hz hum",
                    [] { return mix(whiteNoise(12.0, 3000, 7u), signals::tone(50.0, 12.0, 8000)); },
                    false, 0.0},
        SalienceRow{"groove 75 BPM", [] { return groove(75.0, 12.0); }, true, 149.5},
        SalienceRow{"groove 90 BPM", [] { return groove(90.0, 12.0); }, true, 90.0},
        SalienceRow{"groove 128 BPM", [] { return groove(128.0, 12.0); }, true, 128.0},
        SalienceRow{"groove 140 BPM", [] { return groove(140.0, 12.0); }, true, 140.0},
        SalienceRow{"groove 200 BPM", [] { return groove(200.0, 12.0); }, true, 100.0},
        SalienceRow{"groove 128 BPM at -30 dB", [] { return groove(128.0, 12.0, 0.0316); }, true,
                    128.0},
        SalienceRow{"drum pattern 60 BPM", [] { return signals::drumPattern(60.0, 12.0); }, true,
                    120.0},
        SalienceRow{"drum pattern 174 BPM", [] { return signals::drumPattern(174.0, 12.0); }, true,
                    87.0},
        SalienceRow{"sparse clicks 120 BPM", [] { return sparse(120.0, 12.0); }, true, 120.0},
        // Music at its least periodic: its salience, about 0.23, is still above the threshold.
        SalienceRow{"clicks at 120 BPM played by hand within 30 ms",
                    [] { return looseClicks(120.0, 12.0, 30.0, 3u); }, true, 120.0}));

// --- Beat phase -------------------------------------------------------------------------------

struct PhaseClickRow
{
    double bpm;
    std::size_t offset_frames;
};

void PrintTo(const PhaseClickRow& row, std::ostream* os)
{
    *os << row.bpm << " BPM from frame " << row.offset_frames;
}

using BeatPhaseClicks = RowTable<PhaseClickRow>;

// Once locked, every beat told lies within 10 ms of a click, and every click gets one.
TEST_P(BeatPhaseClicks, BeatsWithinTenMillisecondsOfTheClicksAfterLock)
{
    const PhaseClickRow row = GetParam();
    const Stream clicks =
        signals::clickTrain(row.bpm, 12.0, signals::Burst{}, 0, row.offset_frames);
    std::vector<double> reference;
    for (std::size_t k = 0; signals::beatFrame(row.bpm, k, row.offset_frames) < clicks.size();
         ++k) {
        reference.push_back(static_cast<double>(signals::beatFrame(row.bpm, k, row.offset_frames)));
    }
    rhythm::OnsetStrength onset;
    rhythm::BeatPhase phase;
    std::vector<double> after_lock;
    onset.push(samplesOf(clicks), clicks.size(), [&](const rhythm::OnsetValue& v) {
        const bool was_locked = phase.locked();
        phase.push(v.strength, row.bpm);
        if (was_locked && phase.beatInNewest()) {
            after_lock.push_back(rhythm::OnsetStrength::frameOfIndex(phase.lastBeat()));
        }
    });
    ASSERT_GE(after_lock.size(), static_cast<std::size_t>(row.bpm / 60.0 * 8.0));
    for (const double b : after_lock) {
        EXPECT_LE(nearest(b, reference), 10.0 * ms) << "beat at frame " << b;
    }
    const double quarter_beat = 15.0 / row.bpm * rate;
    EXPECT_NEAR(fMeasure(after_lock, reference, 10.0 * ms, after_lock.front() - quarter_beat,
                         after_lock.back() + quarter_beat),
                1.0, 1e-9);
    EXPECT_EQ(phase.phaseChanges(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Clicks,
                         BeatPhaseClicks,
                         ::testing::Values(PhaseClickRow{120.0, 0},
                                           PhaseClickRow{120.0, 20000},
                                           PhaseClickRow{120.0, 33333},
                                           PhaseClickRow{95.0, 5000},
                                           PhaseClickRow{172.0, 9999},
                                           PhaseClickRow{63.0, 30000}));

using BeatPhaseGroove = RowTable<double>;

// The groove (kick on every beat, snare on 2 and 4, louder hats on the off-beats) at its own
// tempo: the beats told are the kicks (F-measure at 70 ms from 3 s on), none on the hats.
TEST_P(BeatPhaseGroove, BeatsOnTheKicksNotTheHats)
{
    const double bpm = GetParam();
    const Stream audio = groove(bpm, 16.0);
    std::vector<double> kicks;
    for (std::size_t k = 0; grooveKick(bpm, k) < static_cast<double>(audio.size()); ++k) {
        kicks.push_back(grooveKick(bpm, k));
    }
    rhythm::BeatPhase phase;
    const std::vector<double> told = toldBeats(
        audio, [&](std::uint64_t) { return bpm; }, phase);
    EXPECT_GE(fMeasure(told, kicks, 70.0 * ms, 3.0 * rate, 16.0 * rate), 0.9);
    for (const double b : told) {
        if (b >= 3.0 * rate) {
            EXPECT_LE(nearest(b, kicks), 35.0 * ms) << "beat at " << b / rate << " s";
        }
    }
    EXPECT_TRUE(phase.locked());
}

INSTANTIATE_TEST_SUITE_P(
    Tempos,
    BeatPhaseGroove,
    ::testing::Values(60.0, 75.0, 90.0, 110.0, 128.0, 140.0, 160.0, 174.0, 200.0));

TEST(BeatPhase, DrumPatternBeatsOnTheKicks)
{
    const Stream audio = signals::drumPattern(120.0, 12.0);
    std::vector<double> kicks;
    for (std::size_t k = 0; signals::beatFrame(120.0, k) < audio.size(); ++k) {
        kicks.push_back(static_cast<double>(signals::beatFrame(120.0, k)));
    }
    rhythm::BeatPhase phase;
    const std::vector<double> told = toldBeats(
        audio, [](std::uint64_t) { return 120.0; }, phase);
    EXPECT_GE(fMeasure(told, kicks, 70.0 * ms, 3.0 * rate, 12.0 * rate), 0.95);
}

struct GridRow
{
    const char* name;
    rhythm::BeatPhase::Grid grid;
};

void PrintTo(const GridRow& row, std::ostream* os)
{
    *os << row.name;
}

using BeatPhaseTempoChange = RowTable<GridRow>;

// 10 s of the groove at 120 BPM, then the groove at 140 BPM (its first kick at 10 s) with the
// tempo handed in changing at 10 s: from two beats after the change on, the beats are the new
// kicks, on either grid.
TEST_P(BeatPhaseTempoChange, FollowsATempoChangeHandedIn)
{
    const Stream audio = signals::concatenate({groove(120.0, 10.0), groove(140.0, 10.0)});
    std::vector<double> kicks;
    for (std::size_t k = 0; k < 20; ++k) {
        kicks.push_back(grooveKick(120.0, k));
    }
    for (std::size_t k = 0; 10.0 * rate + grooveKick(140.0, k) < static_cast<double>(audio.size());
         ++k) {
        kicks.push_back(10.0 * rate + grooveKick(140.0, k));
    }
    rhythm::BeatPhase phase(GetParam().grid);
    const std::vector<double> told = predictedBeats(
        audio, [](std::uint64_t k) { return k < 1000 ? 120.0 : 140.0; }, phase);
    const double settled = 10.0 * rate + 2.0 * 60.0 / 140.0 * rate;
    for (const double b : told) {
        if (b >= settled) {
            EXPECT_LE(nearest(b, kicks), 35.0 * ms) << "beat at " << b / rate << " s";
        }
    }
    EXPECT_GE(fMeasure(told, kicks, 70.0 * ms, settled, 20.0 * rate), 0.95);
    EXPECT_GE(fMeasure(told, kicks, 70.0 * ms, 3.0 * rate, 10.0 * rate), 0.95);
    EXPECT_NEAR(phase.period(), 6000.0 / 140.0, 1e-12);
}

// The same with the new groove's first kick a quarter of a beat off the old grid (at 10.125 s):
// the new tempo's beats are the new kicks from four beats after the change on, not the old
// grid's phase carried over at the new period.
TEST_P(BeatPhaseTempoChange, TakesTheNewPhaseWithANewTempo)
{
    const double change_s = 10.125;
    const Stream audio = signals::concatenate({groove(120.0, change_s), groove(140.0, 8.0)});
    std::vector<double> kicks;
    for (std::size_t k = 0;
         change_s * rate + grooveKick(140.0, k) < static_cast<double>(audio.size()); ++k) {
        kicks.push_back(change_s * rate + grooveKick(140.0, k));
    }
    rhythm::BeatPhase phase(GetParam().grid);
    const auto change_value = static_cast<std::uint64_t>(change_s * 100.0);
    const std::vector<double> told = predictedBeats(
        audio, [&](std::uint64_t k) { return k < change_value ? 120.0 : 140.0; }, phase);
    const double settled = change_s * rate + 4.0 * 60.0 / 140.0 * rate;
    std::size_t checked = 0;
    for (const double b : told) {
        if (b >= settled) {
            EXPECT_LE(nearest(b, kicks), 35.0 * ms) << "beat at " << b / rate << " s";
            ++checked;
        }
    }
    EXPECT_GE(checked, 12U);
}

INSTANTIATE_TEST_SUITE_P(Grids,
                         BeatPhaseTempoChange,
                         ::testing::Values(GridRow{"matched", rhythm::BeatPhase::Grid::matched},
                                           GridRow{"smoothed", rhythm::BeatPhase::Grid::smoothed}));

struct PhaseShiftRow
{
    double shift_beats; ///< how far the clicks move, in beats
    rhythm::BeatPhase::Grid grid = rhythm::BeatPhase::Grid::matched;
};

void PrintTo(const PhaseShiftRow& row, std::ostream* os)
{
    *os << "shift by " << row.shift_beats << " beat"
        << (row.grid == rhythm::BeatPhase::Grid::smoothed ? ", smoothed" : "");
}

using BeatPhaseShift = RowTable<PhaseShiftRow>;

// Clicks at 120 BPM whose phase moves at 10 s: the grid holds before the move and takes the new
// clicks within two beats of it (every beat from 2.5 beats after the move within 10 ms).
TEST_P(BeatPhaseShift, FollowsAPhaseChangeWithinTwoBeats)
{
    const double beat_frames = 0.5 * rate;
    const auto shift = static_cast<std::size_t>(GetParam().shift_beats * beat_frames);
    const Stream audio = signals::concatenate(
        {signals::clickTrain(120.0, 10.0), signals::clickTrain(120.0, 10.0, {}, 0, shift)});
    std::vector<double> old_clicks;
    std::vector<double> new_clicks;
    for (std::size_t k = 0; k < 20; ++k) {
        old_clicks.push_back(static_cast<double>(k) * beat_frames);
        new_clicks.push_back(10.0 * rate + static_cast<double>(shift) +
                             static_cast<double>(k) * beat_frames);
    }
    rhythm::BeatPhase phase(GetParam().grid);
    const std::vector<double> told = predictedBeats(
        audio, [](std::uint64_t) { return 120.0; }, phase);
    const double moved = 10.0 * rate + static_cast<double>(shift);
    for (const double b : told) {
        if (b >= 3.0 * rate && b < 9.75 * rate) {
            EXPECT_LE(nearest(b, old_clicks), 10.0 * ms) << "beat at " << b / rate << " s";
        }
        if (b >= moved + 2.5 * beat_frames) {
            EXPECT_LE(nearest(b, new_clicks), 10.0 * ms) << "beat at " << b / rate << " s";
        }
    }
    EXPECT_LE(phase.phaseChanges(), 2u);
    EXPECT_TRUE(phase.locked());
}

INSTANTIATE_TEST_SUITE_P(Shifts,
                         BeatPhaseShift,
                         ::testing::Values(PhaseShiftRow{0.06},
                                           PhaseShiftRow{0.25},
                                           PhaseShiftRow{0.5},
                                           PhaseShiftRow{0.7},
                                           PhaseShiftRow{0.06, rhythm::BeatPhase::Grid::smoothed},
                                           PhaseShiftRow{0.25, rhythm::BeatPhase::Grid::smoothed},
                                           PhaseShiftRow{0.5, rhythm::BeatPhase::Grid::smoothed},
                                           PhaseShiftRow{0.7, rhythm::BeatPhase::Grid::smoothed}));

// No tempo (0, NaN, or outside 30..300 BPM): no prediction, no beats, no lock; a tempo given again
// places the grid from the onsets already seen.
TEST(BeatPhase, NoTempoNoBeats)
{
    const std::vector<float> v = onsetsOf(signals::clickTrain(120.0, 6.0));
    rhythm::BeatPhase phase;
    for (std::size_t k = 0; k < 400; ++k) {
        phase.push(v[k], k % 3 == 0 ? 0.0 : (k % 3 == 1 ? 400.0 : std::nan("")));
        EXPECT_FALSE(phase.hasPrediction());
        EXPECT_FALSE(phase.beatInNewest());
        EXPECT_FALSE(phase.locked());
        EXPECT_EQ(phase.period(), 0.0);
    }
    phase.push(v[400], 120.0);
    EXPECT_TRUE(phase.hasPrediction());
    EXPECT_GT(phase.confidence(), rhythm::BeatPhase::lock_confidence);
}

TEST(BeatPhase, SilenceGivesNoPrediction)
{
    rhythm::BeatPhase phase;
    for (int k = 0; k < 500; ++k) {
        phase.push(0.0f, 120.0);
    }
    EXPECT_FALSE(phase.hasPrediction());
    EXPECT_FALSE(phase.locked());
}

// --- Cut watch -------------------------------------------------------------------------------

// Onset values and band levels made in code for the cut watch alone: a beat every `period`
// values (its "and" half as strong), over a spectrum of one shape, or nothing.
struct WatchMusic
{
    double period; ///< values per beat; 0: nothing sounds
    float tilt;    ///< the spectrum's shape: its level falls by this per band
    float level;   ///< its level in the lowest band
};

struct WatchRow
{
    const char* name;
    WatchMusic after;     ///< what follows 10 s of a beat every 50 values (120 BPM)
    std::uint64_t quiet;  ///< values the tempo is withdrawn for just before the change
    bool found;           ///< whether the change is found
    std::uint64_t within; ///< ... within this many values of it
};

void PrintTo(const WatchRow& row, std::ostream* os)
{
    *os << row.name;
}

using CutWatchRules = RowTable<WatchRow>;

// 10 s of a beat at 120 BPM told, then what the row plays for 5 s: a cut to another tempo and
// timbre is found within 0.5 s, and the windows start again from no more than a fifth of a
// second before the cut; another tempo of the same timbre is found too, later (the beat alone
// must be gone longer); the same music on, a break of silence and the same beat louder are never
// taken for a cut. The watch goes on through the coast after the tempo is withdrawn, not after.
// (Measured: found after 47 values, and after 67 of the same timbre; started again from 19 after.)
TEST_P(CutWatchRules, FindsTheCutTheRuleNames)
{
    const WatchRow& row = GetParam();
    rhythm::CutWatch watch;
    rhythm::CutWatch::Correlations long_windows{};
    long_windows.fill(0.8);
    constexpr std::uint64_t change = 1000;
    const WatchMusic before{50.0, 0.1f, 4.0f};
    std::uint64_t found = 0;
    std::uint64_t restarted = 0;
    std::size_t kept = 0;
    bool telling = true;
    for (std::uint64_t k = 0; k < change + 500; ++k) {
        const WatchMusic& m = k < change ? before : row.after;
        const double at = m.period > 0.0 ? std::fmod(static_cast<double>(k), m.period) : -1.0;
        const float hit = at >= 0.0 && at < 1.0                              ? 1.0f
                          : at >= 0.0 && std::abs(at - m.period / 2.0) < 0.5 ? 0.5f
                                                                             : 0.0f;
        rhythm::CutWatch::Levels levels{};
        for (std::size_t b = 0; b < levels.size(); ++b) {
            levels[b] = m.period > 0.0
                            ? std::max(0.0f, m.level - m.tilt * static_cast<float>(b) + hit)
                            : 0.0f;
        }
        const bool told = telling && !(k + row.quiet >= change && k < change + row.quiet);
        const rhythm::CutWatch::Verdict v =
            watch.push(rhythm::OnsetValue{k, hit, hit, hit}, levels, told, 120.0, long_windows);
        if (v.changed && found == 0 && k >= change) {
            found = k;
        }
        ASSERT_FALSE(v.changed && k < change) << "at value " << k;
        if (v.keep > 0 && restarted == 0) {
            restarted = k;
            kept = v.keep;
            watch.restarted();
            telling = false; // the tracker tells nothing until the new tempo is heard
        }
    }
    EXPECT_EQ(found > 0, row.found) << "found at value " << found;
    if (row.found) {
        EXPECT_LE(found, change + row.within);
        ASSERT_GT(restarted, 0u);
        EXPECT_LE(restarted - kept, change + 20) << "kept " << kept << " at " << restarted;
        EXPECT_GE(restarted - kept + 1, change - 20) << "kept " << kept << " at " << restarted;
    } else {
        EXPECT_EQ(restarted, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    CutWatchRules,
    ::testing::Values(
        WatchRow{"a cut to another tempo and timbre", {37.0, -0.05f, 2.0f}, 0, true, 50},
        WatchRow{"a cut to another tempo, the same timbre", {37.0, 0.1f, 4.0f}, 0, true, 70},
        WatchRow{"the same music on", {50.0, 0.1f, 4.0f}, 0, false, 0},
        WatchRow{"the same beat, louder", {50.0, 0.1f, 6.0f}, 0, false, 0},
        WatchRow{"a break of silence", {0.0, 0.0f, 0.0f}, 0, false, 0},
        WatchRow{"a cut while the tempo is withdrawn, within its coast",
                 {37.0, -0.05f, 2.0f},
                 200,
                 true,
                 50},
        WatchRow{"a cut once the coast is over", {37.0, -0.05f, 2.0f}, 500, false, 0}));

// --- Beat phase: the smoothed grid ------------------------------------------------------------

// A kit played by hand: kick on every beat, snare on 2 and 4, a hat on each "and", every beat's
// hits up to jitter_ms early or late at random (the hat apart from them).
Stream looseDrums(double bpm, double seconds, double jitter_ms, std::uint32_t seed)
{
    Stream stream = signals::silence(seconds);
    signals::Noise noise(seed);
    const signals::Burst kick{24000, 8820, 11, signals::sample_rate / 60};
    const signals::Burst snare{14000, 6615, 11, 0};
    const signals::Burst hat{6000, 1323, 8, 0};
    auto loose = [&](double frame) {
        const double off = noise.next(1000) / 1000.0 * jitter_ms * rate / 1000.0; // uniform
        return static_cast<std::size_t>(std::max(std::lround(frame + off), 0L));
    };
    for (std::size_t k = 0;; ++k) {
        const auto beat = static_cast<double>(signals::beatFrame(bpm, k));
        if (beat >= static_cast<double>(stream.size())) {
            break;
        }
        const std::size_t at = loose(beat);
        const auto seed_k = 3u * static_cast<std::uint32_t>(k);
        signals::addBurst(stream, at, kick, seed_k);
        if (k % 2 == 1) {
            signals::addBurst(stream, at, snare, seed_k + 1u);
        }
        signals::addBurst(stream, loose(beat + 15.0 / bpm * rate), hat, seed_k + 2u);
    }
    return stream;
}

// The told beats' distances from the straight grid of the beats played (frames per beat from
// the first), moved by their median (the onsets' own latency is no jitter), in ms, from `from`.
std::vector<double> offGrid_ms(const std::vector<double>& told, double bpm, double from)
{
    const double beat = 60.0 / bpm * rate;
    std::vector<double> off;
    for (const double b : told) {
        if (b >= from) {
            off.push_back(std::remainder(b, beat) / rate * 1000.0);
        }
    }
    std::vector<double> sorted = off;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    for (double& o : off) {
        o -= median;
    }
    return off;
}

struct LooseRow
{
    double bpm;
    double jitter_ms;
    std::uint32_t seed;
};

void PrintTo(const LooseRow& row, std::ostream* os)
{
    *os << row.bpm << " BPM within " << row.jitter_ms << " ms, seed " << row.seed;
}

using BeatPhaseSmoothed = RowTable<LooseRow>;

// A steady groove played within +-8 ms: the smoothed grid tells its beats within 2 ms of the
// straight grid from 8 s on (at least 95 % of them, none beyond 3 ms: a run of hits on one side
// moves it a little), where the matched grid follows the hits' jitter.
TEST_P(BeatPhaseSmoothed, ToldBeatsKeepToTheStraightGrid)
{
    const LooseRow& row = GetParam();
    const Stream audio = looseDrums(row.bpm, 24.0, row.jitter_ms, row.seed);
    rhythm::BeatPhase smoothed(rhythm::BeatPhase::Grid::smoothed);
    rhythm::BeatPhase matched;
    const auto bpm_at = [&](std::uint64_t) { return row.bpm; };
    const std::vector<double> off =
        offGrid_ms(predictedBeats(audio, bpm_at, smoothed), row.bpm, 8.0 * rate);
    const std::vector<double> raw =
        offGrid_ms(predictedBeats(audio, bpm_at, matched), row.bpm, 8.0 * rate);
    auto worst = [](const std::vector<double>& v) {
        double w = 0.0;
        for (const double x : v) {
            w = std::max(w, std::fabs(x));
        }
        return w;
    };
    auto rms = [](const std::vector<double>& v) {
        double sum = 0.0;
        for (const double x : v) {
            sum += x * x;
        }
        return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(v.size(), 1)));
    };
    const auto within_2ms = static_cast<double>(
        std::count_if(off.begin(), off.end(), [](double x) { return std::fabs(x) <= 2.0; }));
    std::printf("%.0f BPM within %.0f ms: told beats off the straight grid by %.2f ms rms, at most "
                "%.2f ms smoothed; %.2f ms rms, at most %.2f ms matched\n",
                row.bpm, row.jitter_ms, rms(off), worst(off), rms(raw), worst(raw));
    ASSERT_GE(off.size(), static_cast<std::size_t>(14.0 * row.bpm / 60.0));
    EXPECT_GE(within_2ms, 0.95 * static_cast<double>(off.size())) << "beats within 2 ms";
    EXPECT_LE(worst(off), 3.0);
    EXPECT_LE(rms(off), rms(raw) / 3.0);
    EXPECT_EQ(smoothed.phaseChanges(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Grooves,
                         BeatPhaseSmoothed,
                         ::testing::Values(LooseRow{96.0, 8.0, 13u},
                                           LooseRow{100.0, 8.0, 22u},
                                           LooseRow{120.0, 8.0, 11u},
                                           LooseRow{120.0, 8.0, 12u},
                                           LooseRow{140.0, 8.0, 14u},
                                           LooseRow{150.0, 8.0, 20u},
                                           LooseRow{174.0, 8.0, 15u},
                                           LooseRow{174.0, 8.0, 16u}));

// A new tempo handed in (2 % or more away) starts the smoothed grid again on the matched one:
// from that value on it tells the matched grid's next beat, bit for bit, until its beats move it;
// a refinement of the tempo (under 2 %) keeps it smoothing.
TEST(BeatPhaseSmoothed, ANewTempoStartsItOnTheMatchedGrid)
{
    std::vector<float> values;
    rhythm::OnsetStrength onset;
    const Stream audio = looseDrums(120.0, 10.0, 8.0, 9u);
    onset.push(samplesOf(audio), audio.size(),
               [&](const rhythm::OnsetValue& v) { values.push_back(v.strength); });
    for (const double later_bpm : {131.0, 120.5}) {
        rhythm::BeatPhase smoothed(rhythm::BeatPhase::Grid::smoothed);
        rhythm::BeatPhase matched;
        const std::size_t change = 800;
        bool apart_before = false;
        for (std::size_t k = 0; k <= change; ++k) {
            const double bpm = k < change ? 120.0 : later_bpm;
            smoothed.push(values[k], bpm);
            matched.push(values[k], bpm);
            apart_before = apart_before ||
                           (k + 1 < change && k > 600 && smoothed.nextBeat() != matched.nextBeat());
        }
        EXPECT_TRUE(apart_before) << "the grids told the same beats before the change";
        const bool same = std::bit_cast<std::uint64_t>(smoothed.nextBeat()) ==
                          std::bit_cast<std::uint64_t>(matched.nextBeat());
        EXPECT_EQ(same, later_bpm == 131.0) << later_bpm << " BPM";
    }
}

// The smoothed grid's beats for a stretch of values are the same, bit for bit, whatever values
// follow (a tempo change, silence, no tempo): nothing looks ahead. It allocates nothing.
TEST(BeatPhaseSmoothed, AppendingValuesNeverChangesEarlierBeatsAndAllocatesNothing)
{
    std::vector<float> values;
    rhythm::OnsetStrength onset;
    const Stream audio = looseDrums(120.0, 12.0, 8.0, 5u);
    onset.push(samplesOf(audio), audio.size(),
               [&](const rhythm::OnsetValue& v) { values.push_back(v.strength); });
    struct Step
    {
        bool predicted;
        std::uint64_t next_beat;
        bool beat;
        std::uint64_t last_beat;
    };
    auto run = [&](std::size_t count, double later_bpm, float later_scale) {
        rhythm::BeatPhase phase(rhythm::BeatPhase::Grid::smoothed);
        std::vector<Step> steps;
        steps.reserve(values.size());
        const std::size_t before = allocationCount();
        for (std::size_t k = 0; k < values.size(); ++k) {
            const bool later = k >= count;
            phase.push(later ? values[k] * later_scale : values[k], later ? later_bpm : 120.0);
            steps.push_back({phase.hasPrediction(), std::bit_cast<std::uint64_t>(phase.nextBeat()),
                             phase.beatInNewest(), std::bit_cast<std::uint64_t>(phase.lastBeat())});
        }
        EXPECT_EQ(allocationCount(), before) << "push allocated";
        return steps;
    };
    const std::size_t stretch = 800; // 8 s
    const std::vector<Step> whole = run(values.size(), 120.0, 1.0f);
    for (const auto& [later_bpm, later_scale] :
         {std::pair{131.0, 1.0f}, std::pair{120.0, 0.0f}, std::pair{0.0, 1.0f}}) {
        const std::vector<Step> other = run(stretch, later_bpm, later_scale);
        for (std::size_t k = 0; k < stretch; ++k) {
            ASSERT_EQ(other[k].predicted, whole[k].predicted) << "value " << k;
            ASSERT_EQ(other[k].next_beat, whole[k].next_beat) << "value " << k;
            ASSERT_EQ(other[k].beat, whole[k].beat) << "value " << k;
            ASSERT_EQ(other[k].last_beat, whole[k].last_beat) << "value " << k;
        }
    }
    EXPECT_TRUE(whole[stretch - 1].predicted);
}

// --- Tempo tracker ----------------------------------------------------------------------------

// Every result of a stream pushed in chunks of 1470 frames (a 60 fps capture).
std::vector<rhythm::TempoResult> trackerResults(const Stream& stream)
{
    auto tracker = std::make_unique<rhythm::TempoTracker>();
    std::vector<rhythm::TempoResult> results;
    for (std::size_t at = 0; at < stream.size(); at += 1470) {
        tracker->push(samplesOf(stream) + 2 * at, std::min<std::size_t>(1470, stream.size() - at),
                      [&](const rhythm::TempoResult& r) { results.push_back(r); });
    }
    return results;
}

std::vector<double> trackerBeats(const std::vector<rhythm::TempoResult>& results)
{
    std::vector<double> beats;
    for (const auto& r : results) {
        if (r.beat_now) {
            beats.push_back(r.beat_frame);
        }
    }
    return beats;
}

// The place in the bar told with the next beat belongs to that beat: where the smoothed grid lags
// or leads the onsets, one beat keeps its place from value to value, and each beat told after
// another counts on by one but where the bar is relabelled (a loose groove, from 12 s).
TEST(TempoTracker, TellsEachNextBeatOnePlaceInTheBar)
{
    for (const std::uint32_t seed : {11u, 12u, 14u, 20u}) {
        const std::vector<rhythm::TempoResult> results =
            trackerResults(looseDrums(120.0, 24.0, 8.0, seed));
        const double period = 60.0 * rate / 120.0;
        double beat = -1.0;
        int place = -1;
        std::size_t counted = 0;
        std::size_t relabelled = 0;
        for (const rhythm::TempoResult& r : results) {
            if (!r.has_beat || !r.bar_known || r.next_beat_frame < 12.0 * rate) {
                beat = -1.0;
                continue;
            }
            const double gap = beat < 0.0 ? -1.0 : (r.next_beat_frame - beat) / period;
            if (gap >= 0.0 && gap < 0.5) {
                ASSERT_EQ(r.next_beat_in_bar, place)
                    << "seed " << seed << ": the beat at " << r.next_beat_frame / rate
                    << " s told at another place";
            } else if (gap >= 0.5 && gap < 1.5) {
                relabelled += r.next_beat_in_bar != (place + 1) % r.beats_in_bar ? 1 : 0;
                ++counted;
            }
            beat = r.next_beat_frame;
            place = r.next_beat_in_bar;
        }
        EXPECT_GE(counted, 10u) << "seed " << seed;
        EXPECT_LE(relabelled, 1u) << "seed " << seed;
    }
}

// A kick (a 60 Hz thump) on every beat and a hat (a short burst of an 11 kHz square, high as
// hats are) between, nothing else.
Stream kickHat(double bpm, double seconds, std::int32_t hat_amplitude)
{
    Stream stream = whiteNoise(seconds, 100, 3u);
    const signals::Burst kick{24000, 8820, 11, signals::sample_rate / 60};
    const signals::Burst hat{hat_amplitude, 1323, 8, 8};
    for (std::size_t k = 0;; ++k) {
        const std::size_t beat = signals::beatFrame(bpm, k);
        if (beat >= stream.size()) {
            break;
        }
        signals::addBurst(stream, beat, kick, 10u + static_cast<std::uint32_t>(k));
        const std::size_t off_beat = beat + (signals::beatFrame(bpm, k + 1) - beat) / 2;
        signals::addBurst(stream, off_beat, hat, 500u + static_cast<std::uint32_t>(k));
    }
    return stream;
}

struct LoopRow
{
    const char* name;
    std::function<Stream()> make;
    double bpm;
    std::function<double(std::size_t)> beat; ///< frame of beat k
};

void PrintTo(const LoopRow& row, std::ostream* os)
{
    *os << row.name;
}

using TempoTrackerLoops = RowTable<LoopRow>;

// 16 s loops: from 4 s on every value tells the tempo within 4 %, and the beats told from 4 s on
// reach a beat F-measure (70 ms) of 0.85.
TEST_P(TempoTrackerLoops, RightTempoWithinFourSecondsAndBeatsOnTheBeat)
{
    const LoopRow& row = GetParam();
    const Stream audio = row.make();
    const std::vector<rhythm::TempoResult> results = trackerResults(audio);
    std::size_t wrong = 0;
    for (const auto& r : results) {
        if (r.index >= 400 && !(r.has_tempo && std::abs(r.bpm / row.bpm - 1.0) <= 0.04)) {
            ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0u) << "last told " << results.back().bpm << " BPM";
    std::vector<double> reference;
    for (std::size_t k = 0; row.beat(k) < static_cast<double>(audio.size()); ++k) {
        reference.push_back(row.beat(k));
    }
    EXPECT_GE(fMeasure(trackerBeats(results), reference, 70.0 * ms, 4.0 * rate,
                       static_cast<double>(audio.size())),
              0.85);
}

LoopRow grooveRow(const char* name, double bpm, double gain = 1.0)
{
    return LoopRow{name, [=] { return groove(bpm, 16.0, gain); }, bpm,
                   [=](std::size_t k) { return grooveKick(bpm, k); }};
}

LoopRow patternRow(const char* name, double bpm, std::function<Stream()> make)
{
    return LoopRow{name, std::move(make), bpm,
                   [=](std::size_t k) { return static_cast<double>(signals::beatFrame(bpm, k)); }};
}

INSTANTIATE_TEST_SUITE_P(
    Loops,
    TempoTrackerLoops,
    ::testing::Values(
        grooveRow("groove 60 BPM", 60.0),
        grooveRow("groove 75 BPM", 75.0),
        grooveRow("groove 90 BPM", 90.0),
        grooveRow("groove 110 BPM", 110.0),
        grooveRow("groove 128 BPM", 128.0),
        grooveRow("groove 140 BPM", 140.0),
        grooveRow("groove 160 BPM", 160.0),
        grooveRow("groove 174 BPM", 174.0),
        grooveRow("groove 200 BPM", 200.0),
        grooveRow("groove 128 BPM at -30 dB", 128.0, 0.0316),
        patternRow("drum pattern 90 BPM", 90.0, [] { return signals::drumPattern(90.0, 16.0); }),
        patternRow("drum pattern 174 BPM", 174.0, [] { return signals::drumPattern(174.0, 16.0); }),
        patternRow("clicks 100 BPM", 100.0, [] { return signals::clickTrain(100.0, 16.0); })));

struct ChangeRow
{
    double from_bpm;
    double to_bpm;
};

void PrintTo(const ChangeRow& row, std::ostream* os)
{
    *os << row.from_bpm << " to " << row.to_bpm << " BPM";
}

using TempoTrackerChange = RowTable<ChangeRow>;

// 12 s of the groove at one tempo, then 12 s at another: from 4 s after the change on every value
// tells the new tempo within 4 %, and the forward pass's state sits on it (or on its metrical
// relative) with most of the probability near it; before the change, the old tempo.
TEST_P(TempoTrackerChange, FollowsATempoChangeWithinFourSeconds)
{
    const ChangeRow row = GetParam();
    const Stream audio =
        signals::concatenate({groove(row.from_bpm, 12.0), groove(row.to_bpm, 12.0)});
    auto tracker = std::make_unique<rhythm::TempoTracker>();
    std::size_t wrong_before = 0;
    std::size_t wrong_after = 0;
    tracker->push(samplesOf(audio), audio.size(), [&](const rhythm::TempoResult& r) {
        if (r.index >= 400 && r.index < 1200 &&
            !(r.has_tempo && std::abs(r.bpm / row.from_bpm - 1.0) <= 0.04)) {
            ++wrong_before;
        }
        if (r.index >= 1600 && !(r.has_tempo && std::abs(r.bpm / row.to_bpm - 1.0) <= 0.04)) {
            ++wrong_after;
        }
    });
    EXPECT_EQ(wrong_before, 0u);
    EXPECT_EQ(wrong_after, 0u);
    const double state_bpm = rhythm::TempoTracker::stateBpm(tracker->topState());
    const double octaves = std::log2(state_bpm / row.to_bpm);
    EXPECT_LT(std::abs(octaves - std::round(octaves)), 0.03) << "state at " << state_bpm;
    double near = 0.0;
    for (std::size_t j = 0; j < rhythm::TempoTracker::states; ++j) {
        if (j + 3 >= tracker->topState() && j <= tracker->topState() + 3) {
            near += tracker->stateProbabilities()[j];
        }
    }
    EXPECT_GT(near, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Changes,
                         TempoTrackerChange,
                         ::testing::Values(ChangeRow{120.0, 140.0},
                                           ChangeRow{140.0, 100.0},
                                           ChangeRow{90.0, 128.0},
                                           ChangeRow{174.0, 128.0}));

struct CutRow
{
    const char* name;
    std::function<Stream()> before; ///< 16 s of one piece
    double from_bpm;
    std::function<Stream()> after; ///< 12 s of another
    double to_bpm;
};

void PrintTo(const CutRow& row, std::ostream* os)
{
    *os << row.name;
}

using TempoTrackerCut = RowTable<CutRow>;

// A hard cut from one piece to another at another tempo: the change is found within 1 s of the
// cut and from then on the old tempo is never told (withdrawn, not held), and from 2.5 s after the
// cut on every value tells the new one within 4 % (measured: found after 0.43 to 0.91 s, the new
// tempo told for good from 2.0 to 2.3 s).
TEST_P(TempoTrackerCut, FollowedWithinThreeSecondsTheOldToldNoLongerThanOne)
{
    const CutRow& row = GetParam();
    const Stream audio = signals::concatenate({row.before(), row.after()});
    const std::vector<rhythm::TempoResult> results = trackerResults(audio);
    constexpr std::uint64_t cut = 1600; // values: 16 s
    auto near = [](const rhythm::TempoResult& r, double bpm) {
        return r.has_tempo && std::abs(r.bpm / bpm - 1.0) <= 0.04;
    };
    std::uint64_t first_change = 0;
    std::uint64_t last_old = 0;
    std::uint64_t settled = 0; ///< the first value from which every one tells the new tempo
    std::size_t wrong_before = 0;
    for (const auto& r : results) {
        if (r.changed && first_change == 0 && r.index >= cut) {
            first_change = r.index;
        }
        if (r.index >= 400 && r.index < cut && !near(r, row.from_bpm)) {
            ++wrong_before;
        }
        if (r.index >= cut && near(r, row.from_bpm)) {
            last_old = r.index;
        }
        settled = r.index >= cut && near(r, row.to_bpm) ? (settled == 0 ? r.index : settled) : 0;
    }
    std::printf("%s: change found after %.2f s, old tempo last told %.2f s, new one from %.2f s\n",
                row.name, 0.01 * static_cast<double>(first_change - cut),
                0.01 * static_cast<double>(last_old - cut),
                0.01 * static_cast<double>(settled - cut));
    EXPECT_EQ(wrong_before, 0u);
    EXPECT_GE(first_change, cut);
    EXPECT_LT(first_change, cut + 100);
    EXPECT_LT(last_old, first_change) << "the old tempo told after the change was found";
    EXPECT_GT(settled, cut);
    EXPECT_LE(settled, cut + 250) << "last told " << results.back().bpm << " BPM";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts,
    TempoTrackerCut,
    ::testing::Values(CutRow{"groove 120 to drum pattern 150", [] { return groove(120.0, 16.0); },
                             120.0, [] { return signals::drumPattern(150.0, 12.0); }, 150.0},
                      CutRow{"drum pattern 174 to groove 100",
                             [] { return signals::drumPattern(174.0, 16.0); }, 174.0,
                             [] { return groove(100.0, 12.0); }, 100.0},
                      CutRow{"kick and hat 90 to groove 128",
                             [] { return kickHat(90.0, 16.0, 6000); }, 90.0,
                             [] { return groove(128.0, 12.0); }, 128.0}));

struct LevelRow
{
    double bpm;
    std::int32_t hat_amplitude;
};

void PrintTo(const LevelRow& row, std::ostream* os)
{
    *os << row.bpm << " BPM, hats at " << row.hat_amplitude;
}

using TempoTrackerLevel = RowTable<LevelRow>;

// A kick on every beat and a hat between: the tempo told is the kicks' (not the hats' double,
// not a half), with the hats at a quarter or half of the kick's peak, or (where the double is
// out of range) as loud as it. Hats as loud as the kicks at 90 BPM are told at 180 (measured).
TEST_P(TempoTrackerLevel, KickHatPatternToldAtTheKickTempo)
{
    const LevelRow row = GetParam();
    const std::vector<rhythm::TempoResult> results =
        trackerResults(kickHat(row.bpm, 12.0, row.hat_amplitude));
    const rhythm::TempoResult& last = results.back();
    ASSERT_TRUE(last.has_tempo);
    EXPECT_NEAR(last.bpm, row.bpm, 0.02 * row.bpm);
}

INSTANTIATE_TEST_SUITE_P(Levels,
                         TempoTrackerLevel,
                         ::testing::Values(LevelRow{70.0, 6000},
                                           LevelRow{70.0, 12000},
                                           LevelRow{90.0, 6000},
                                           LevelRow{90.0, 12000},
                                           LevelRow{100.0, 12000},
                                           LevelRow{128.0, 24000},
                                           LevelRow{160.0, 6000},
                                           LevelRow{174.0, 24000}));

// --- Metrical level on drum kits ------------------------------------------------------------

// A drum kit's three sounds, made in code: a kick (a sine falling from 150 to 50 Hz), a snare
// (a 200 Hz tone and noise) and a closed hat (noise differenced twice, so mostly above 5 kHz).
struct Kit
{
    std::vector<double> kick;
    std::vector<double> snare;
    std::vector<double> hat;
    std::vector<double> open_hat; ///< the hat's partials ringing ten times longer, louder
};

Kit makeKit()
{
    Kit kit;
    signals::Noise noise(99u);
    const auto frames = [](double seconds) { return static_cast<std::size_t>(seconds * rate); };
    auto white = [&] { return noise.next(10000) / 10000.0; };
    auto normalise = [](std::vector<double>& sound, double peak) {
        double top = 0.0;
        for (const double x : sound) {
            top = std::max(top, std::abs(x));
        }
        for (double& x : sound) {
            x *= peak / top;
        }
    };
    double phase = 0.0;
    for (std::size_t n = 0; n < frames(0.4); ++n) {
        const double t = static_cast<double>(n) / rate;
        phase += 2.0 * M_PI * (50.0 + 100.0 * std::exp(-t / 0.03)) / rate;
        kit.kick.push_back(std::sin(phase) * std::exp(-t / 0.15) +
                           0.3 * white() * std::exp(-t / 0.002));
    }
    normalise(kit.kick, 1.0);
    double previous = 0.0;
    for (std::size_t n = 0; n < frames(0.25); ++n) {
        const double t = static_cast<double>(n) / rate;
        const double w = white();
        kit.snare.push_back(0.5 * std::sin(2.0 * M_PI * 200.0 * t) * std::exp(-t / 0.05) +
                            1.2 * (w - previous) * std::exp(-t / 0.1));
        previous = w;
    }
    normalise(kit.snare, 0.7);
    // Six partials between 6.5 and 11.3 kHz, as metal rings: all of the hat above 4 kHz.
    constexpr std::array<double, 6> partials{6500.0, 7300.0, 8100.0, 9000.0, 10200.0, 11300.0};
    for (std::size_t n = 0; n < frames(0.05); ++n) {
        const double t = static_cast<double>(n) / rate;
        double ring = 0.0;
        for (std::size_t p = 0; p < partials.size(); ++p) {
            ring += std::sin(2.0 * M_PI * partials[p] * t + static_cast<double>(p));
        }
        kit.hat.push_back(ring * std::exp(-t / 0.02));
    }
    normalise(kit.hat, 0.25);
    for (std::size_t n = 0; n < frames(0.4); ++n) {
        const double t = static_cast<double>(n) / rate;
        double ring = 0.0;
        for (std::size_t p = 0; p < partials.size(); ++p) {
            ring += std::sin(2.0 * M_PI * partials[p] * t + static_cast<double>(p));
        }
        kit.open_hat.push_back((ring + 2.0 * white()) * std::exp(-t / 0.2));
    }
    normalise(kit.open_hat, 0.6);
    return kit;
}

// A drum pattern in sixteenths (four steps a beat), looped for 16 s at a tempo; hats off the
// beat play at 0.7 of those on it, as drummers play them; with a swing, every off-beat eighth
// falls at that share of its beat (2/3: a triplet shuffle).
struct Pattern
{
    std::size_t steps;
    std::vector<std::size_t> kick;
    std::vector<std::size_t> snare;
    std::vector<std::size_t> hat;
    double swing = 0.5;
    std::vector<std::size_t> open_hat{};
};

Stream playPattern(const Pattern& pattern, double bpm, double seconds = 16.0)
{
    static const Kit kit = makeKit();
    std::vector<double> mix(static_cast<std::size_t>(seconds * rate), 0.0);
    const double step_frames = 60.0 * rate / bpm / 4.0;
    signals::Noise feel(5u);
    auto add = [&](const std::vector<double>& sound, double at, double gain) {
        // played up to 3 ms off the grid, at 0.85 to 1 of the velocity
        const double off = feel.next(1000) / 1000.0 * 0.003 * rate;
        gain *= 0.925 + feel.next(1000) / 1000.0 * 0.075;
        const auto start = static_cast<std::size_t>(std::max(0.0, std::round(at + off)));
        for (std::size_t n = 0; n < sound.size() && start + n < mix.size(); ++n) {
            mix[start + n] += gain * sound[n];
        }
    };
    auto position = [&](std::size_t step) {
        const double swung = step % 4 == 2 ? 4.0 * pattern.swing - 2.0 : 0.0;
        return (static_cast<double>(step) + swung) * step_frames;
    };
    for (std::size_t loop = 0;; ++loop) {
        const double origin = static_cast<double>(loop * pattern.steps) * step_frames;
        if (origin >= static_cast<double>(mix.size())) {
            break;
        }
        for (const std::size_t step : pattern.kick) {
            add(kit.kick, origin + position(step), 1.0);
        }
        for (const std::size_t step : pattern.snare) {
            add(kit.snare, origin + position(step), 1.0);
        }
        for (const std::size_t step : pattern.hat) {
            add(kit.hat, origin + position(step), step % 4 == 0 ? 1.0 : 0.7);
        }
        for (const std::size_t step : pattern.open_hat) {
            add(kit.open_hat, origin + position(step), 1.0);
        }
    }
    Stream stream(mix.size());
    for (std::size_t n = 0; n < mix.size(); ++n) {
        const auto v =
            static_cast<std::int16_t>(std::lround(std::clamp(mix[n], -1.0, 1.0) * 20000.0));
        stream[n] = signals::StereoFrame{v, v};
    }
    return stream;
}

std::vector<std::size_t> everyOther(std::size_t steps)
{
    std::vector<std::size_t> out;
    for (std::size_t s = 0; s < steps; s += 2) {
        out.push_back(s);
    }
    return out;
}

struct KitRow
{
    const char* name;
    Pattern pattern;
    double bpm; ///< the pattern's beat: a quarter note, four steps
};

void PrintTo(const KitRow& row, std::ostream* os)
{
    *os << row.name << " at " << row.bpm << " BPM";
}

using TempoTrackerKit = RowTable<KitRow>;

// From 8 s on, nine values in ten tell the pattern's beat within 4 %: not the half a half-time
// feel's kick and snare suggest, not the half a drum and bass two-step suggests, not the two thirds
// a 3/4 groove's kicks every beat and a half suggest, not the double of a break's paired kicks nor
// the 4/3 of its dotted ones, not the 3/2 of a shuffle's triplet swing; and plain grooves keep
// their beat.
TEST_P(TempoTrackerKit, ToldAtThePatternsBeat)
{
    const KitRow& row = GetParam();
    const std::vector<rhythm::TempoResult> results =
        trackerResults(playPattern(row.pattern, row.bpm));
    std::size_t right = 0;
    std::size_t counted = 0;
    for (const auto& r : results) {
        if (r.index >= 800) {
            ++counted;
            right += (r.has_tempo && std::abs(r.bpm / row.bpm - 1.0) <= 0.04) ? 1 : 0;
        }
    }
    EXPECT_GE(10 * right, 9 * counted)
        << right << " of " << counted << " right; last told " << results.back().bpm << " BPM";
}

INSTANTIATE_TEST_SUITE_P(
    Kits,
    TempoTrackerKit,
    ::testing::Values(
        KitRow{"half time, snare on 3", {16, {0, 10}, {8}, everyOther(16)}, 136.0},
        KitRow{"half time, two bars", {32, {0, 3, 14, 19, 22}, {8, 24}, everyOther(32)}, 146.0},
        KitRow{"3/4, kick and snare every beat and a half",
               {12, {0, 6}, {4, 10}, everyOther(12)},
               126.0},
        KitRow{"3/4 waltz", {12, {0}, {4, 8}, everyOther(12)}, 105.0},
        KitRow{"break, dotted kicks",
               {32, {0, 6, 10, 16, 22, 25}, {4, 12, 20, 28}, everyOther(32)},
               104.0},
        KitRow{"break, paired kicks",
               {32, {0, 2, 10, 16, 18, 26, 27}, {4, 12, 20, 28}, everyOther(32)},
               104.0},
        KitRow{"rock", {16, {0, 8, 10}, {4, 12}, everyOther(16)}, 76.0},
        KitRow{"rock", {16, {0, 8, 10}, {4, 12}, everyOther(16)}, 150.0},
        KitRow{"shuffle, triplet swing", {16, {0, 6, 8}, {4, 12}, everyOther(16), 2.0 / 3.0}, 80.0},
        KitRow{"four on the floor", {16, {0, 4, 8, 12}, {4, 12}, {2, 6, 10, 14}}, 62.0},
        KitRow{"drum and bass, two-step", {16, {0, 10}, {4, 12}, everyOther(16)}, 178.0},
        KitRow{"drum and bass, two bars",
               {32, {0, 10, 11, 16, 26}, {4, 12, 20, 28}, everyOther(32)},
               182.0}));

// From 8 s on the tracker's beats fall on the straight grid at `bpm` (F-measure 0.9 at 70 ms).
void expectToldOnTheGrid(const Stream& audio, double bpm)
{
    const std::vector<rhythm::TempoResult> results = trackerResults(audio);
    const std::vector<double> told = trackerBeats(results);
    EXPECT_GE(fMeasure(told, straightGrid(audio, bpm), 70.0 * ms, 8.0 * rate,
                       static_cast<double>(audio.size())),
              0.9)
        << told.size() << " beats told; last tempo " << results.back().bpm << " BPM";
}

using TempoTrackerOnTheKick = RowTable<KitRow>;

// A house loop: the kick on every beat, the snare on 2 and 4, an open hat on every "and" (louder
// and brighter than the kick, and ringing). From 8 s on the beats told fall on the kicks (beat
// F-measure 0.9 at 70 ms against the kicks), not half a beat off on the hats.
TEST_P(TempoTrackerOnTheKick, BeatsOnTheKickNotTheOpenHats)
{
    const KitRow& row = GetParam();
    expectToldOnTheGrid(playPattern(row.pattern, row.bpm), row.bpm);
}

INSTANTIATE_TEST_SUITE_P(
    House,
    TempoTrackerOnTheKick,
    ::testing::Values(KitRow{"house, open hats on the and",
                             {16, {0, 4, 8, 12}, {4, 12}, {}, 0.5, {2, 6, 10, 14}},
                             124.0},
                      KitRow{"house, open and closed hats",
                             {16, {0, 4, 8, 12}, {4, 12}, everyOther(16), 0.5, {2, 6, 10, 14}},
                             128.0},
                      KitRow{"kick and snare, open hats on the and",
                             {16, {0, 8}, {4, 12}, {}, 0.5, {2, 6, 10, 14}},
                             118.0},
                      KitRow{"shuffle, open hats on the swung and",
                             {16, {0, 8}, {4, 12}, {}, 2.0 / 3.0, {2, 6, 10, 14}},
                             100.0}));

// --- Beats on pitched parts ------------------------------------------------------------------

// A note of a part made in code: harmonics 1..harmonics at 1/h each, a linear attack, an
// exponential decay and a 5 ms release at its end.
struct Note
{
    double beat;  ///< where it starts, in beats from the first
    double hz;    ///< its fundamental
    double beats; ///< how long it lasts
    double gain;  ///< its peak before the mix is scaled
    double attack_s;
    double decay_s;
    int harmonics;
};

// Notes at a tempo, mixed and scaled to a peak of 20000 (about -4 dBFS).
Stream playNotes(const std::vector<Note>& notes, double bpm, double seconds)
{
    std::vector<double> mix(static_cast<std::size_t>(seconds * rate), 0.0);
    const double beat_frames = 60.0 * rate / bpm;
    for (const Note& note : notes) {
        const auto start = static_cast<std::size_t>(std::llround(note.beat * beat_frames));
        const auto length = static_cast<std::size_t>(note.beats * beat_frames);
        for (std::size_t n = 0; n < length && start + n < mix.size(); ++n) {
            const double t = static_cast<double>(n) / rate;
            const double release = static_cast<double>(length - n) / (0.005 * rate);
            const double envelope =
                std::min({1.0, t / note.attack_s, release}) * std::exp(-t / note.decay_s);
            double y = 0.0;
            for (int h = 1; h <= note.harmonics; ++h) {
                y += std::sin(2.0 * M_PI * note.hz * h * t + h) / h;
            }
            mix[start + n] += note.gain * envelope * y;
        }
    }
    double top = 0.0;
    for (const double x : mix) {
        top = std::max(top, std::abs(x));
    }
    Stream stream(mix.size());
    for (std::size_t n = 0; n < mix.size(); ++n) {
        const auto v = static_cast<std::int16_t>(std::lround(mix[n] / top * 20000.0));
        stream[n] = signals::StereoFrame{v, v};
    }
    return stream;
}

// What plays on the beat and what on the "and".
enum class Arrangement {
    stabs,        ///< a soft kick; loud three-note synth stabs (220 Hz up)
    bass_chords,  ///< no drums: a bass note every beat, a pad chord a bar; bright plucks
    bass_strums,  ///< the same; a louder, lower strum (165 Hz up)
    offbeat_bass, ///< the kit's kick, soft; a bass note, louder below 180 Hz, and a closed hat
};

// The arrangement's notes over `beats` beats, a bar of four beats on each root in turn.
std::vector<Note> arrange(Arrangement kind, int beats)
{
    constexpr std::array<double, 4> roots{55.0, 73.42, 61.74, 82.41}; // A1 D2 B1 E2
    std::vector<Note> notes;
    for (int b = 0; b < beats; ++b) {
        const double root = roots[static_cast<std::size_t>(b / 4) % roots.size()];
        const auto beat = static_cast<double>(b);
        if (kind == Arrangement::stabs) {
            notes.push_back({beat, 55.0, 0.4, 0.25, 0.001, 0.08, 1});
            for (const double m : {4.0, 5.0, 6.0}) {
                notes.push_back({beat + 0.5, root * m, 0.2, 0.35, 0.002, 0.06, 6});
            }
            continue;
        }
        if (kind == Arrangement::offbeat_bass) {
            // the kick comes from the kit (arrangedAudio)
            notes.push_back({beat + 0.5, root, 0.45, 1.0, 0.005, 0.3, 4});
            notes.push_back({beat + 0.5, 8000.0, 0.05, 0.05, 0.001, 0.01, 1});
            continue;
        }
        // Root and fifth in turn, a new note on every beat; the chord changes on the bar.
        notes.push_back({beat, b % 2 == 0 ? root : 1.5 * root, 0.95, 0.5, 0.01, 0.5, 3});
        if (b % 4 == 0) {
            for (const double m : {4.0, 5.0, 6.0}) {
                notes.push_back({beat, root * m, 3.95, 0.15, 0.05, 2.0, 4});
            }
        }
        if (kind == Arrangement::bass_chords) {
            for (const double m : {8.0, 10.0, 12.0}) {
                notes.push_back({beat + 0.5, root * m, 0.25, 0.2, 0.001, 0.05, 5});
            }
        } else {
            for (const double m : {3.0, 4.0, 5.0, 6.0}) {
                notes.push_back({beat + 0.5, root * m, 0.3, 0.3, 0.001, 0.08, 6});
            }
        }
    }
    return notes;
}

struct ArrangementRow
{
    const char* name;
    Arrangement kind;
    double bpm;
};

void PrintTo(const ArrangementRow& row, std::ostream* os)
{
    *os << row.name << " at " << row.bpm << " BPM";
}

// 16 s of the arrangement at a tempo. The off-beat bass plays over the kit's kick at half its
// level: the bass's lowest band then rises about twice as much as the kick's, so that a rule that
// took the louder of them there for the beat would turn a grid that is right.
Stream arrangedAudio(Arrangement kind, double bpm)
{
    constexpr double seconds = 16.0;
    const int beats = static_cast<int>(seconds * bpm / 60.0) + 1;
    if (kind != Arrangement::offbeat_bass) {
        return playNotes(arrange(kind, beats), bpm, seconds);
    }
    Stream kicks = playPattern({16, {0, 4, 8, 12}, {}, {}}, bpm);
    for (auto& frame : kicks) {
        frame.first = static_cast<std::int16_t>(frame.first / 2);
        frame.second = frame.first;
    }
    return mix(kicks, playNotes(arrange(kind, beats), bpm, seconds));
}

using TempoTrackerPitched = RowTable<ArrangementRow>;

// Parts whose loudest onsets fall on the "and": from 8 s on the beats told fall on the beat
// (F-measure 0.9 at 70 ms), where the kick or the bass notes are, not on the stabs or chords;
// and a bass on every "and" louder than the kick in the lowest band does not turn the grid.
TEST_P(TempoTrackerPitched, BeatsOnTheKickAndBassNotTheOffBeatChords)
{
    const ArrangementRow& row = GetParam();
    expectToldOnTheGrid(arrangedAudio(row.kind, row.bpm), row.bpm);
}

INSTANTIATE_TEST_SUITE_P(
    Parts,
    TempoTrackerPitched,
    ::testing::Values(
        ArrangementRow{"loud stabs on the and, a soft kick", Arrangement::stabs, 120.0},
        ArrangementRow{"loud stabs on the and, a soft kick", Arrangement::stabs, 140.0},
        ArrangementRow{"no drums: bass, pad chords, plucks on the and", Arrangement::bass_chords,
                       120.0},
        ArrangementRow{"no drums: bass, pad chords, strums on the and", Arrangement::bass_strums,
                       128.0},
        ArrangementRow{"a kick, a louder bass on the and", Arrangement::offbeat_bass, 124.0},
        ArrangementRow{"a kick, a louder bass on the and", Arrangement::offbeat_bass, 138.0}));

// --- Beat phase through fills and breaks -----------------------------------------------------

struct FillRow
{
    const char* name;
    Pattern pattern; ///< bars of 16 steps; the grid's beat is every fourth step
    double bpm;
};

void PrintTo(const FillRow& row, std::ostream* os)
{
    *os << row.name << " at " << row.bpm << " BPM";
}

// Steps `from` .. `to` - 1 of every `every` steps, one in `step` (sixteenths: 1, eighths: 2, ...).
std::vector<std::size_t> stepsOf(std::size_t from, std::size_t to, std::size_t step = 1)
{
    std::vector<std::size_t> out;
    for (std::size_t s = from; s < to; s += step) {
        out.push_back(s);
    }
    return out;
}

// Three bars of a groove, then a fourth that plays against it, looped.
Pattern withFourthBar(std::vector<std::size_t> kick,
                      std::vector<std::size_t> snare,
                      std::vector<std::size_t> hat,
                      std::vector<std::size_t> open_hat = {},
                      double swing = 0.5)
{
    Pattern p{64, {}, {}, {}, swing, {}};
    for (std::size_t bar = 0; bar < 3; ++bar) {
        for (const std::size_t s : {0u, 8u}) {
            p.kick.push_back(16 * bar + s);
        }
        for (const std::size_t s : {4u, 12u}) {
            p.snare.push_back(16 * bar + s);
        }
        for (std::size_t s = 0; s < 16; s += 2) {
            p.hat.push_back(16 * bar + s);
        }
    }
    for (const auto& [into, from] : {std::pair{&p.kick, &kick}, std::pair{&p.snare, &snare},
                                     std::pair{&p.hat, &hat}, std::pair{&p.open_hat, &open_hat}}) {
        for (const std::size_t s : *from) {
            into->push_back(48 + s);
        }
    }
    return p;
}

using BeatPhaseHolds = RowTable<FillRow>;

// A groove whose every fourth bar is a fill, a syncopated bar or a break, at its tempo handed in:
// from 4 s on the grid never changes phase, and every beat told lies within 35 ms of the beat,
// through the fourth bars too (beat F-measure 0.95 at 70 ms).
TEST_P(BeatPhaseHolds, TheGridHoldsThroughTheBar)
{
    const FillRow& row = GetParam();
    const Stream audio = playPattern(row.pattern, row.bpm);
    const std::vector<double> beats = straightGrid(audio, row.bpm);
    rhythm::BeatPhase phase;
    rhythm::OnsetStrength onset;
    std::vector<double> told;
    std::uint64_t changes_at_4s = 0;
    onset.push(samplesOf(audio), audio.size(), [&](const rhythm::OnsetValue& v) {
        phase.push(v.strength, row.bpm);
        if (v.index == 400) {
            changes_at_4s = phase.phaseChanges();
        }
        if (phase.beatInNewest()) {
            told.push_back(rhythm::OnsetStrength::frameOfIndex(phase.lastBeat()));
        }
    });
    EXPECT_EQ(phase.phaseChanges(), changes_at_4s);
    for (const double b : told) {
        if (b >= 4.0 * rate) {
            EXPECT_LE(nearest(b, beats), 35.0 * ms) << "beat at " << b / rate << " s";
        }
    }
    EXPECT_GE(fMeasure(told, beats, 70.0 * ms, 4.0 * rate, static_cast<double>(audio.size())),
              0.95);
}

INSTANTIATE_TEST_SUITE_P(
    Bars,
    BeatPhaseHolds,
    ::testing::Values(
        FillRow{"a snare roll in sixteenths over the bar's second half",
                withFourthBar({0}, {4, 8, 9, 10, 11, 12, 13, 14, 15}, stepsOf(0, 8, 2)), 104.0},
        FillRow{"a syncopated bar: kicks on the and of 2 and of 3",
                withFourthBar({0, 6, 10}, {4, 12}, stepsOf(0, 16, 2)), 120.0},
        FillRow{"a break: a bar of silence", withFourthBar({}, {}, {}), 126.0},
        FillRow{"a break: a bar of hats alone", withFourthBar({}, {}, stepsOf(0, 16, 2)), 98.0},
        FillRow{"a swung groove with a syncopated bar",
                withFourthBar({3, 6, 11}, {4, 12}, stepsOf(0, 16, 2), {}, 2.0 / 3.0), 92.0}));

using TempoTrackerFills = RowTable<FillRow>;

// The same grooves for 40 s (four to five of their fourth bars) through the tracker: the fills,
// syncopated bars and breaks are never taken for a cut, and from 6 s on every value tells the
// groove's tempo within 4 %: the tempo is never withdrawn.
TEST_P(TempoTrackerFills, NeverTakenForACutNorDropped)
{
    const FillRow& row = GetParam();
    const std::vector<rhythm::TempoResult> results =
        trackerResults(playPattern(row.pattern, row.bpm, 40.0));
    std::size_t dropped = 0;
    std::size_t changed = 0;
    for (const auto& r : results) {
        changed += r.changed ? 1 : 0;
        if (r.index >= 600 && !(r.has_tempo && std::abs(r.bpm / row.bpm - 1.0) <= 0.04)) {
            ++dropped;
        }
    }
    EXPECT_EQ(changed, 0u) << "taken for a cut";
    EXPECT_EQ(dropped, 0u) << "last told " << results.back().bpm << " BPM";
}

INSTANTIATE_TEST_SUITE_P(
    Bars,
    TempoTrackerFills,
    ::testing::Values(
        FillRow{"a snare roll in sixteenths over the bar's second half",
                withFourthBar({0}, {4, 8, 9, 10, 11, 12, 13, 14, 15}, stepsOf(0, 8, 2)), 104.0},
        FillRow{"a syncopated bar: kicks on the and of 2 and of 3",
                withFourthBar({0, 6, 10}, {4, 12}, stepsOf(0, 16, 2)), 120.0},
        FillRow{"a break: a bar of silence", withFourthBar({}, {}, {}), 126.0},
        FillRow{"a break: a bar of hats alone", withFourthBar({}, {}, stepsOf(0, 16, 2)), 98.0},
        FillRow{"a drop: a bar of kicks alone, then the groove",
                withFourthBar(stepsOf(0, 16, 4), {}, {}), 128.0}));

using BeatPhaseSettles = RowTable<KitRow>;

// Kit patterns at their tempo handed in from the first value: the grid is on the beat within
// three seconds, and every beat told from then on lies within 35 ms of one, none on the
// syncopations. (Open hats on the "and" outweigh the beat in the onsets alone: the tracker's
// off-beat check turns those, see TempoTrackerOnTheKick.)
TEST_P(BeatPhaseSettles, OnTheBeatWithinThreeSeconds)
{
    const KitRow& row = GetParam();
    const Stream audio = playPattern(row.pattern, row.bpm);
    const std::vector<double> beats = straightGrid(audio, row.bpm);
    rhythm::BeatPhase phase;
    const std::vector<double> told = toldBeats(
        audio, [&](std::uint64_t) { return row.bpm; }, phase);
    for (const double b : told) {
        if (b >= 3.0 * rate) {
            EXPECT_LE(nearest(b, beats), 35.0 * ms) << "beat at " << b / rate << " s";
        }
    }
    EXPECT_GE(fMeasure(told, beats, 70.0 * ms, 3.0 * rate, static_cast<double>(audio.size())),
              0.95);
}

INSTANTIATE_TEST_SUITE_P(
    Kits,
    BeatPhaseSettles,
    ::testing::Values(
        KitRow{"rock", {16, {0, 8, 10}, {4, 12}, everyOther(16)}, 100.0},
        KitRow{
            "funk, kicks on the sixteenths", {16, {0, 3, 7, 10}, {4, 12}, stepsOf(0, 16)}, 116.0},
        KitRow{"shuffle, triplet swing", {16, {0, 6, 8}, {4, 12}, everyOther(16), 2.0 / 3.0}, 96.0},
        KitRow{"break, dotted kicks",
               {32, {0, 6, 10, 16, 22, 25}, {4, 12, 20, 28}, everyOther(32)},
               104.0}));

using TempoTrackerSteady = RowTable<LoopRow>;

// On a steady loop the tempo told from 6 s on changes at most twice: the estimate wavers by
// hundredths of a BPM, the tempo told does not follow it.
TEST_P(TempoTrackerSteady, ToldTempoHoldsStill)
{
    const std::vector<rhythm::TempoResult> results = trackerResults(GetParam().make());
    std::size_t changes = 0;
    for (std::size_t k = 601; k < results.size(); ++k) {
        changes += results[k].bpm != results[k - 1].bpm ? 1 : 0;
    }
    EXPECT_LE(changes, 2u);
    EXPECT_NEAR(results.back().bpm, GetParam().bpm, 0.01 * GetParam().bpm);
}

INSTANTIATE_TEST_SUITE_P(Loops,
                         TempoTrackerSteady,
                         ::testing::Values(grooveRow("groove 97 BPM", 97.0),
                                           grooveRow("groove 128 BPM", 128.0),
                                           grooveRow("groove 174 BPM", 174.0),
                                           patternRow("drum pattern 140 BPM", 140.0, [] {
                                               return signals::drumPattern(140.0, 16.0);
                                           })));

using TempoTrackerPrecision = RowTable<LoopRow>;

// On steady material the tempo told settles within a tenth of a BPM of the truth (the states lie
// 1 % apart; the beats' own line refines it) and stays there: from 10 s on every value tells it
// (measured: settled by 4.7 to 7.0 s, clicks at 180 BPM by 9.7 s; within 0.06 BPM from 10 s on).
TEST_P(TempoTrackerPrecision, ToldWithinATenthOfABpmOnceSettled)
{
    const LoopRow& row = GetParam();
    const std::vector<rhythm::TempoResult> results = trackerResults(row.make());
    std::size_t settled = results.size();
    double worst = 0.0;
    for (std::size_t k = results.size(); k-- > 0;) {
        const auto& r = results[k];
        if (!(r.has_tempo && std::abs(r.bpm - row.bpm) <= 0.1)) {
            break;
        }
        settled = k;
    }
    for (std::size_t k = 1000; k < results.size(); ++k) {
        worst = std::max(worst, results[k].has_tempo ? std::abs(results[k].bpm - row.bpm) : 1e9);
    }
    EXPECT_LE(settled, 1000u) << "settled at value " << settled << ", last told "
                              << results.back().bpm;
    EXPECT_LE(worst, 0.1) << "settled at value " << settled;
}

LoopRow clickRow(const char* name, double bpm)
{
    return LoopRow{name, [=] { return signals::clickTrain(bpm, 20.0); }, bpm, nullptr};
}

INSTANTIATE_TEST_SUITE_P(
    Loops,
    TempoTrackerPrecision,
    ::testing::Values(
        clickRow("clicks 60 BPM", 60.0),
        clickRow("clicks 90.5 BPM", 90.5),
        clickRow("clicks 128 BPM", 128.0),
        clickRow("clicks 128.4 BPM", 128.4),
        clickRow("clicks 174 BPM", 174.0),
        clickRow("clicks 180 BPM", 180.0),
        clickRow("clicks 200 BPM", 200.0),
        LoopRow{"groove 60 BPM", [] { return groove(60.0, 20.0); }, 60.0, nullptr},
        LoopRow{"groove 90.5 BPM", [] { return groove(90.5, 20.0); }, 90.5, nullptr},
        LoopRow{"groove 128 BPM", [] { return groove(128.0, 20.0); }, 128.0, nullptr},
        LoopRow{"groove 128.4 BPM", [] { return groove(128.4, 20.0); }, 128.4, nullptr},
        LoopRow{"groove 174 BPM", [] { return groove(174.0, 20.0); }, 174.0, nullptr},
        LoopRow{"groove 180 BPM", [] { return groove(180.0, 20.0); }, 180.0, nullptr},
        LoopRow{"groove 200 BPM", [] { return groove(200.0, 20.0); }, 200.0, nullptr}));

using TempoTrackerMinutes = RowTable<LoopRow>;

// Two minutes of a steady loop are told at one metrical level: at most two moves between levels
// (twice, half, 3/2, 2/3, three times, a third) in all (one a minute), and from 10 s on the
// loop's own tempo, within 4 %, on 95 % of the values.
TEST_P(TempoTrackerMinutes, OneLevelThroughMinutes)
{
    const std::vector<rhythm::TempoResult> results = trackerResults(GetParam().make());
    std::size_t moves = 0;
    std::size_t right = 0;
    std::size_t counted = 0;
    double previous = 0.0;
    for (const auto& r : results) {
        if (r.has_tempo) {
            moves += rhythm::LevelHold::relativeFactor(r.bpm, previous) != 0.0 ? 1 : 0;
            previous = r.bpm;
        }
        if (r.index >= 1000) {
            ++counted;
            right += r.has_tempo && std::abs(r.bpm / GetParam().bpm - 1.0) <= 0.04 ? 1 : 0;
        }
    }
    EXPECT_LE(moves, 2u);
    EXPECT_GE(100 * right, 95 * counted) << right << " of " << counted;
    EXPECT_EQ(std::count_if(results.begin(), results.end(),
                            [](const rhythm::TempoResult& r) { return r.changed; }),
              0)
        << "a steady loop taken for a cut";
}

INSTANTIATE_TEST_SUITE_P(
    Loops,
    TempoTrackerMinutes,
    ::testing::Values(LoopRow{"groove 97 BPM, 2 min", [] { return groove(97.0, 120.0); }, 97.0,
                              nullptr},
                      LoopRow{"drum pattern 174 BPM, 2 min",
                              [] { return signals::drumPattern(174.0, 120.0); }, 174.0, nullptr}));

bool sameResult(const rhythm::TempoResult& a, const rhythm::TempoResult& b)
{
    auto bits = [](double x) { return std::bit_cast<std::uint64_t>(x); };
    return a.index == b.index && a.has_tempo == b.has_tempo && bits(a.bpm) == bits(b.bpm) &&
           bits(a.confidence) == bits(b.confidence) && a.has_beat == b.has_beat &&
           bits(a.next_beat) == bits(b.next_beat) &&
           bits(a.next_beat_frame) == bits(b.next_beat_frame) && a.beat_now == b.beat_now &&
           bits(a.beat_frame) == bits(b.beat_frame) && a.changed == b.changed;
}

// The results of 8 s of music, of a cut from one piece to another, and of stabs on the "and"
// whose grid the off-beat check turns (near 6 s), are the same, bit for bit, whatever follows them
// (more music, noise, silence) and however the audio is chunked: nothing looks ahead, and the
// restart after the cut starts from values already taken.
TEST(TempoTracker, AppendingAudioNeverChangesEarlierOutputs)
{
    const Stream cut = signals::concatenate({groove(128.0, 5.0), signals::drumPattern(170.0, 4.0)});
    const Stream stabs = playNotes(arrange(Arrangement::stabs, 17), 120.0, 8.0);
    for (const Stream& start : {groove(128.0, 8.0), cut, stabs}) {
        const std::vector<rhythm::TempoResult> alone = trackerResults(start);
        ASSERT_EQ(alone.size(), start.size() / 882);
        EXPECT_TRUE(alone.back().has_tempo);
        for (const Stream& more :
             {groove(97.0, 3.0), whiteNoise(3.0, 16000, 4u), signals::silence(3.0)}) {
            const Stream longer = signals::concatenate({start, more});
            auto tracker = std::make_unique<rhythm::TempoTracker>();
            std::vector<rhythm::TempoResult> results;
            tracker->push(samplesOf(longer), longer.size(),
                          [&](const rhythm::TempoResult& r) { results.push_back(r); });
            ASSERT_EQ(results.size(), alone.size() + 300);
            for (std::size_t k = 0; k < alone.size(); ++k) {
                ASSERT_TRUE(sameResult(results[k], alone[k])) << "value " << k;
            }
        }
    }
    const std::vector<rhythm::TempoResult> after_cut = trackerResults(cut);
    EXPECT_TRUE(std::any_of(after_cut.begin(), after_cut.end(), [](const rhythm::TempoResult& r) {
        return r.changed;
    })) << "the cut was not found: the restart went untested";
}

using TempoTrackerBeatless = RowTable<SalienceRow>;

// Beat-less input: no value tells a tempo or a beat.
TEST_P(TempoTrackerBeatless, ToldNothing)
{
    const std::vector<rhythm::TempoResult> results = trackerResults(GetParam().make());
    std::size_t told = 0;
    for (const auto& r : results) {
        told += (r.has_tempo || r.has_beat || r.beat_now) ? 1 : 0;
        EXPECT_LT(r.confidence, rhythm::TempoTracker::tempo_on) << "value " << r.index;
    }
    EXPECT_EQ(told, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Signals,
    TempoTrackerBeatless,
    ::testing::Values(
        SalienceRow{"digital silence", [] { return signals::silence(12.0); }, false, 0.0},
        SalienceRow{"white noise", [] { return whiteNoise(12.0, 16000, 11u); }, false, 0.0},
        SalienceRow{"quiet white noise", [] { return whiteNoise(12.0, 300, 12u); }, false, 0.0},
        SalienceRow{"steady 440 Hz sine", [] { return signals::tone(440.0, 12.0, 16000); }, false,
                    0.0},
        SalienceRow{"held chord", [] { return heldChord(12.0, 3000.0); }, false, 0.0},
        SalienceRow{
            "room noise with 50 Hz hum",
            [] { return mix(whiteNoise(12.0, 3000, 13u), signals::tone(50.0, 12.0, 8000)); }, false,
            0.0}));

// --- Beat fit -----------------------------------------------------------------------------------

// A stretch of beats handed to the fit: from `first` on, every `step` periods of `period` values
// (plus an alternating jitter), each beat placed `placements` times (as the grid refines it from
// value to value), with the grid's period given as `grid` (its tempo state, a little off).
struct FitBeats
{
    double first;
    double period;
    std::size_t count;
    double jitter = 0.0;
    double step = 1.0;
    double grid = 0.0; ///< the grid's period handed in; 0: the true one
};

struct FitRow
{
    const char* name;
    std::vector<FitBeats> stretches;
    bool valid;
    std::size_t beats;
    double period; ///< the slope expected, onset values per beat (with valid)
};

void PrintTo(const FitRow& row, std::ostream* os)
{
    *os << row.name;
}

using BeatFitRules = RowTable<FitRow>;

TEST_P(BeatFitRules, FitsTheLineTheRuleNames)
{
    const FitRow& row = GetParam();
    rhythm::BeatFit fit;
    std::vector<std::pair<double, double>> line; // the last stretch's beats, for the oracle
    for (const FitBeats& b : row.stretches) {
        line.clear();
        for (std::size_t k = 0; k < b.count; ++k) {
            const double number = static_cast<double>(k) * b.step;
            const double at = b.first + number * b.period + (k % 2 == 0 ? b.jitter : -b.jitter);
            for (int placed = 0; placed < 3; ++placed) {
                // Placed again as the onsets after it come in: the last placement counts.
                fit.push(at - 0.1 * (2 - placed), b.grid > 0.0 ? b.grid : b.period);
            }
            line.emplace_back(number, at);
        }
    }
    EXPECT_EQ(fit.valid(), row.valid);
    EXPECT_EQ(fit.beats(), row.beats);
    if (row.valid) {
        // Oracle: the least-squares slope of the beats still in the window, from raw sums.
        long double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (std::size_t i = line.size() - row.beats; i < line.size(); ++i) {
            const long double x = line[i].first;
            const long double y = line[i].second;
            n += 1;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const auto oracle = static_cast<double>((n * sxy - sx * sy) / (n * sxx - sx * sx));
        EXPECT_NEAR(fit.period(), oracle, 1e-9);
        EXPECT_NEAR(fit.period(), row.period, 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules,
    BeatFitRules,
    ::testing::Values(
        FitRow{"a steady beat, the grid 1 % slow: the true period",
               {{100, 33.3, 20, 0, 1, 33.6}},
               true,
               20,
               33.3},
        FitRow{
            "jitter of half a value: the line through it", {{100, 33.3, 24, 0.5}}, true, 24, 33.3},
        FitRow{"5 beats over 3.2 s: too few", {{100, 80, 5}}, false, 5, 0},
        FitRow{"6 beats over 4 s: enough", {{100, 80, 6}}, true, 6, 80},
        FitRow{"10 beats over 2.7 s: too short", {{100, 30, 10}}, false, 10, 0},
        FitRow{"11 beats, the 11th first placed short of 3 s: decided then, not yet",
               {{100, 30, 11}},
               false,
               11,
               0},
        FitRow{"12 beats over 3.3 s: enough", {{100, 30, 12}}, true, 12, 30},
        FitRow{"beats missed: numbered on by whole periods", {{100, 40, 10, 0, 2}}, true, 10, 40},
        FitRow{"20 s of beats: the last 8 s on the line", {{100, 50, 40}}, true, 17, 50},
        FitRow{"the phase jumps by a third: a new line from there",
               {{100, 50, 12}, {100 + 12.33 * 50, 50, 1}},
               false,
               1,
               0},
        FitRow{"the tempo moves 5 %: a new line within 5 beats",
               {{100, 50, 12}, {650, 52.5, 12}},
               true,
               7,
               52.5},
        FitRow{"the grid steps back: a new line", {{1000, 50, 12}, {1000, 50, 1}}, false, 1, 0}),
    [](const ::testing::TestParamInfo<FitRow>& row_info) {
        std::string name;
        for (const char c : std::string(row_info.param.name)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// No grid: the line is forgotten.
TEST(BeatFit, NoPeriodForgetsTheLine)
{
    rhythm::BeatFit fit;
    for (std::size_t k = 0; k < 12; ++k) {
        fit.push(100.0 + 50.0 * static_cast<double>(k), 50.0);
    }
    ASSERT_TRUE(fit.valid());
    fit.push(700.0, 0.0);
    EXPECT_FALSE(fit.valid());
    EXPECT_EQ(fit.beats(), 0u);
}

// --- Level hold ---------------------------------------------------------------------------------

// One stretch of a level hold's input: the level chosen, whether a tempo was told, for how long.
struct HoldStretch
{
    double chosen_bpm;
    bool telling;
    double seconds;
};

struct HoldRow
{
    const char* rule;
    std::vector<HoldStretch> script;
    double told_bpm; ///< told after the last value
};

void PrintTo(const HoldRow& row, std::ostream* os)
{
    *os << row.rule;
}

using LevelHoldRules = RowTable<HoldRow>;

// A level told first, then `cycles` times one stretch and another.
std::vector<HoldStretch> alternating(HoldStretch first, HoldStretch a, HoldStretch b, int cycles)
{
    std::vector<HoldStretch> script{first};
    for (int i = 0; i < cycles; ++i) {
        script.push_back(a);
        script.push_back(b);
    }
    return script;
}

TEST_P(LevelHoldRules, TellsTheLevelTheRuleNames)
{
    rhythm::LevelHold hold;
    double told = 0.0;
    for (const HoldStretch& s : GetParam().script) {
        const auto values = static_cast<int>(std::lround(s.seconds / rhythm::LevelHold::step_s));
        for (int k = 0; k < values; ++k) {
            told = hold.push(s.chosen_bpm, s.telling);
        }
    }
    EXPECT_EQ(told, GetParam().told_bpm);
    EXPECT_EQ(hold.level(), GetParam().told_bpm);
}

INSTANTIATE_TEST_SUITE_P(
    Rules,
    LevelHoldRules,
    ::testing::Values(
        HoldRow{"the first level chosen is told", {{100.0, false, 0.01}}, 100.0},
        HoldRow{"told 20 s, the double chosen 9.9 s: the level",
                {{100, true, 20}, {200, true, 9.9}},
                100.0},
        HoldRow{"told 20 s, the double chosen 10.1 s: the double",
                {{100, true, 20}, {200, true, 10.1}},
                200.0},
        HoldRow{"told 20 s, 3/2 chosen 10.1 s: 3/2", {{100, true, 20}, {150, true, 10.1}}, 150.0},
        HoldRow{"told 20 s, a third chosen 9.9 s: the level, moved by three",
                {{100, true, 20}, {33.5, true, 9.9}},
                100.5},
        HoldRow{"told 8 s, the double chosen 7.9 s: the level (a lead of half its age)",
                {{100, true, 8}, {200, true, 7.9}},
                100.0},
        HoldRow{"told 8 s, the double chosen 8.1 s: the double (a lead of half its age)",
                {{100, true, 8}, {200, true, 8.1}},
                200.0},
        HoldRow{
            "told 1 s, the half chosen 0.9 s: the level", {{100, true, 1}, {50, true, 0.9}}, 100.0},
        HoldRow{
            "told 1 s, the half chosen 1.1 s: the half", {{100, true, 1}, {50, true, 1.1}}, 50.0},
        HoldRow{"a new tempo, no relative, is told at once",
                {{100, true, 20}, {127, true, 0.01}},
                127.0},
        HoldRow{"a tempo refined at the same level is told as it is",
                {{100, true, 20}, {102, true, 0.01}},
                102.0},
        HoldRow{"the double chosen 1 s in 3, for 30 s: the level",
                alternating({100, true, 20}, {200, true, 1}, {100, true, 2}, 10), 100.0},
        HoldRow{"the double chosen 2 s in 3, for 30 s: the double (10 s net lead)",
                alternating({100, true, 20}, {200, true, 2}, {100, true, 1}, 10), 200.0},
        HoldRow{"the double chosen 2 s in 3, for 24 s: the level (9 s net lead at most)",
                alternating({100, true, 20}, {200, true, 2}, {100, true, 1}, 8), 100.0},
        HoldRow{"the double won, then the level chosen 9.9 s: the double",
                {{100, true, 20}, {200, true, 10.1}, {100, true, 9.9}},
                200.0},
        HoldRow{"7.9 s without a tempo: the level remembered",
                {{100, true, 20}, {100, false, 7.9}, {200, false, 0.01}},
                100.0},
        HoldRow{"8.1 s without a tempo: the level forgotten",
                {{100, true, 20}, {100, false, 8.1}, {200, false, 0.01}},
                200.0}));

// --- Off-beat check ------------------------------------------------------------------------------

struct OffBeatRow
{
    const char* rule;
    float on_low;  ///< the sound's strength on the beat (step 0 of 50)
    float off_low; ///< and on the "and" (step 25)
    int beats;     ///< beats told
    bool shifted;  ///< the grid told half a beat later after them
    int every = 1; ///< 1: an "and" after every beat; 4: after every 4th; 8: all but every 8th
    /// The sound that carries them: the low bands' strength, or the lowest band's magnitude
    /// (C |X|, handed in as its log, log(1 + C |X|), falling back to silence between).
    rhythm::OffBeatCheck::Sound sound = rhythm::OffBeatCheck::low_bands;
};

void PrintTo(const OffBeatRow& row, std::ostream* os)
{
    *os << row.rule;
}

using OffBeatCheckRules = RowTable<OffBeatRow>;

// A grid of 50 values a beat, told where the check says: on the beat while it is not shifted, on
// the "and" once it is, as the tracker's beat phase does.
TEST_P(OffBeatCheckRules, TurnsTheGridWhereTheLowBandsSayTheBeatIs)
{
    const OffBeatRow& row = GetParam();
    constexpr int period = 50;
    rhythm::OffBeatCheck check;
    bool shifted = false;
    for (int v = 0; v <= row.beats * period; ++v) {
        const int step = v % period;
        const int beat = v / period;
        const bool sounded = row.every == 1 || (row.every == 4 ? beat % 4 == 0 : beat % 8 != 7);
        const float x =
            step == 0 ? row.on_low : (step == period / 2 && sounded ? row.off_low : 0.0f);
        const bool lowest = row.sound == rhythm::OffBeatCheck::lowest_band;
        const int told_step = shifted ? period / 2 : 0;
        const bool beat_now = v > 0 && step == told_step;
        shifted = check.push(lowest ? 0.0f : x, lowest ? std::log1p(x) : 0.0f, beat_now, period, v);
    }
    EXPECT_EQ(shifted, row.shifted);
    EXPECT_EQ(check.shifted(), row.shifted);
    EXPECT_EQ(check.turnedBy(), row.shifted ? row.sound : rhythm::OffBeatCheck::sounds);
}

constexpr auto lowest = rhythm::OffBeatCheck::lowest_band;

INSTANTIATE_TEST_SUITE_P(
    Rules,
    OffBeatCheckRules,
    ::testing::Values(
        OffBeatRow{"low on the beats: kept", 1.0f, 0.0f, 40, false},
        OffBeatRow{"low on the ands, 8 beats: not yet", 0.0f, 1.0f, 8, false},
        OffBeatRow{"low on the ands, 10 beats: turned", 0.0f, 1.0f, 10, true},
        OffBeatRow{"low on the ands, 40 beats: stays turned", 0.0f, 1.0f, 40, true},
        OffBeatRow{"ands 3 times the beats: kept", 0.3f, 0.9f, 40, false},
        OffBeatRow{"ands 5 times the beats: turned", 0.2f, 1.0f, 40, true},
        OffBeatRow{"no low content: kept", 0.0f, 0.0f, 40, false},
        OffBeatRow{"low below the floor on the ands: kept", 0.0f, 0.005f, 40, false},
        OffBeatRow{"one loud and in four beats: kept", 0.0f, 1.0f, 40, false, 4},
        OffBeatRow{"loud ands on seven beats in eight: turned", 0.0f, 1.0f, 40, true, 8},
        OffBeatRow{"lowest band on the beats: kept", 300.0f, 100.0f, 40, false, 1, lowest},
        OffBeatRow{"lowest band on the ands, 10 beats: turned", 0.0f, 100.0f, 10, true, 1, lowest},
        OffBeatRow{"lowest band's ands 3.5 times the beats: turned", 28.0f, 100.0f, 40, true, 1,
                   lowest},
        OffBeatRow{"lowest band's ands 2.5 times the beats: kept", 40.0f, 100.0f, 40, false, 1,
                   lowest},
        OffBeatRow{"lowest band's ands on seven beats in eight: kept", 10.0f, 100.0f, 40, false, 8,
                   lowest},
        OffBeatRow{"lowest band below its floor on the ands: kept", 0.0f, 0.8f, 40, false, 1,
                   lowest},
        OffBeatRow{"lowest band just above its floor on the ands: turned", 0.0f, 1.5f, 40, true, 1,
                   lowest}));

struct OffBeatShiftRow
{
    const char* rule;
    int period;   ///< values a beat
    int low_step; ///< the value of each beat where the low bands sound (0: on the beat)
    float on_low; ///< what they carry on the beat, where they sound elsewhere
    double shift; ///< the share of a beat the grid is told late after 20 beats
};

void PrintTo(const OffBeatShiftRow& row, std::ostream* os)
{
    *os << row.rule;
}

using OffBeatCheckShifts = RowTable<OffBeatShiftRow>;

// A grid told where the check says, with the low bands a third, a half or two thirds of a beat
// after the beat told: it turns by that share (a swung "and" by its third of a beat, at a tempo
// slow enough for a swing), and from then on the beats told are on the low bands.
TEST_P(OffBeatCheckShifts, TurnsByTheShareWhereTheLowBandsSound)
{
    const OffBeatShiftRow& row = GetParam();
    rhythm::OffBeatCheck check;
    double shift = 0.0;
    for (int v = 0; v <= 20 * row.period; ++v) {
        const int step = v % row.period;
        const float low = step == row.low_step ? 1.0f : (step == 0 ? row.on_low : 0.0f);
        const auto told_step = static_cast<int>(std::lround(shift * row.period)) % row.period;
        const bool beat_now = v > 0 && step == told_step;
        check.push(low, 0.0f, beat_now, row.period, v);
        shift = check.shift();
    }
    EXPECT_NEAR(shift, row.shift, 1e-12);
    EXPECT_EQ(check.shifted(), row.shift != 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Shares,
    OffBeatCheckShifts,
    ::testing::Values(
        OffBeatShiftRow{"low a third of a beat late, 120 BPM: turned by a third", 50, 17, 0.0f,
                        1.0 / 3.0},
        OffBeatShiftRow{"low two thirds late, 100 BPM: turned by two thirds", 60, 40, 0.0f,
                        2.0 / 3.0},
        OffBeatShiftRow{"low half a beat late: turned by half", 50, 25, 0.0f, 0.5},
        OffBeatShiftRow{"a third late at 2.5 times the beat's: turned", 60, 20, 0.4f, 1.0 / 3.0},
        OffBeatShiftRow{"a third late at 1.5 times the beat's: kept", 60, 20, 0.67f, 0.0},
        OffBeatShiftRow{"a third late at 200 BPM: kept (too fast for a swing)", 30, 10, 0.0f,
                        0.0}));

// Without a tempo the check forgets: a grid turned is told on its best phase again.
TEST(OffBeatCheck, NoTempoTurnsBack)
{
    rhythm::OffBeatCheck check;
    bool shifted = false;
    for (int v = 0; v <= 20 * 50; ++v) {
        const int step = v % 50;
        const bool beat_now = v > 0 && step == (shifted ? 25 : 0);
        shifted = check.push(step == 25 ? 1.0f : 0.0f, 0.0f, beat_now, 50, v);
    }
    ASSERT_TRUE(shifted);
    EXPECT_FALSE(check.push(0.0f, 0.0f, false, 0.0, 0.0));
}

// --- Tempo range ---------------------------------------------------------------------------------

struct FoldRow
{
    rhythm::TrackerSettings range;
    double bpm;
    double told; ///< 0: not told
};

void PrintTo(const FoldRow& row, std::ostream* os)
{
    *os << row.bpm << " BPM in " << row.range.min_bpm << ".." << row.range.max_bpm;
}

using TempoTrackerFold = RowTable<FoldRow>;

TEST_P(TempoTrackerFold, FoldsIntoTheRangeByOctavesOrTellsNothing)
{
    const auto tracker = std::make_unique<rhythm::TempoTracker>(GetParam().range);
    EXPECT_EQ(tracker->fold(GetParam().bpm), GetParam().told);
}

INSTANTIATE_TEST_SUITE_P(Ranges,
                         TempoTrackerFold,
                         ::testing::Values(FoldRow{{85, 159}, 100.0, 100.0},
                                           FoldRow{{85, 159}, 170.0, 85.0},
                                           FoldRow{{85, 159}, 318.0, 159.0},
                                           FoldRow{{85, 159}, 60.0, 120.0},
                                           FoldRow{{85, 159}, 84.0, 0.0},
                                           FoldRow{{85, 159}, 320.0, 0.0},
                                           FoldRow{{60, 100}, 187.5, 93.75},
                                           FoldRow{{60, 90}, 187.5, 0.0},
                                           FoldRow{{}, 58.0, 58.0},
                                           FoldRow{{}, 57.9, 115.8},
                                           FoldRow{{}, 206.0, 206.0},
                                           FoldRow{{}, 206.5, 103.25}));

struct RangeRow
{
    rhythm::TrackerSettings given;
    rhythm::TrackerSettings used;
};

void PrintTo(const RangeRow& row, std::ostream* os)
{
    *os << row.given.min_bpm << ".." << row.given.max_bpm;
}

using TempoTrackerRange = RowTable<RangeRow>;

// An unusable range is not taken: the tracker keeps its defaults.
TEST_P(TempoTrackerRange, UnusableRangesGiveTheDefaults)
{
    const auto tracker = std::make_unique<rhythm::TempoTracker>(GetParam().given);
    EXPECT_EQ(tracker->settings().min_bpm, GetParam().used.min_bpm);
    EXPECT_EQ(tracker->settings().max_bpm, GetParam().used.max_bpm);
}

INSTANTIATE_TEST_SUITE_P(Ranges,
                         TempoTrackerRange,
                         ::testing::Values(RangeRow{{85, 159}, {85, 159}},
                                           RangeRow{{std::nan(""), 159}, {}},
                                           RangeRow{{85, HUGE_VAL}, {}},
                                           RangeRow{{0, 159}, {}},
                                           RangeRow{{-10, 159}, {}},
                                           RangeRow{{120, 100}, {}},
                                           RangeRow{{100, 100}, {}}));

struct BoundRow
{
    rhythm::TrackerSettings range;
    double groove_bpm;
    double told; ///< 0: nothing told
};

void PrintTo(const BoundRow& row, std::ostream* os)
{
    *os << "groove " << row.groove_bpm << " BPM in " << row.range.min_bpm << ".."
        << row.range.max_bpm;
}

using TempoTrackerBound = RowTable<BoundRow>;

// On 12 s of the groove, no value tells a tempo outside the range; the last tells the groove's
// tempo folded in (within 2 %), or nothing, with no beat, where no octave of it is inside.
TEST_P(TempoTrackerBound, NothingToldOutsideTheRange)
{
    const BoundRow& row = GetParam();
    const Stream audio = groove(row.groove_bpm, 12.0);
    auto tracker = std::make_unique<rhythm::TempoTracker>(row.range);
    std::size_t outside = 0;
    std::size_t beats = 0;
    rhythm::TempoResult last{};
    tracker->push(samplesOf(audio), audio.size(), [&](const rhythm::TempoResult& r) {
        outside += r.has_tempo && (r.bpm < row.range.min_bpm || r.bpm > row.range.max_bpm);
        beats += r.beat_now ? 1 : 0;
        last = r;
    });
    EXPECT_EQ(outside, 0u);
    if (row.told == 0.0) {
        EXPECT_FALSE(last.has_tempo);
        EXPECT_EQ(beats, 0u);
    } else {
        ASSERT_TRUE(last.has_tempo);
        EXPECT_NEAR(last.bpm, row.told, 0.02 * row.told);
        EXPECT_GT(beats, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Grooves,
                         TempoTrackerBound,
                         ::testing::Values(BoundRow{{85, 159}, 174.0, 87.0},
                                           BoundRow{{85, 159}, 128.0, 128.0},
                                           BoundRow{{60, 90}, 128.0, 64.0},
                                           BoundRow{{140, 250}, 90.0, 180.0},
                                           BoundRow{{130, 150}, 90.0, 0.0}));

TEST(TempoTracker, PushAllocatesNothing)
{
    const Stream audio = groove(128.0, 3.0);
    auto tracker = std::make_unique<rhythm::TempoTracker>();
    std::size_t values = 0;
    const std::size_t before = allocationCount();
    for (std::size_t at = 0; at + 11025 <= audio.size(); at += 11025) {
        tracker->push(samplesOf(audio) + 2 * at, 11025,
                      [&](const rhythm::TempoResult&) { ++values; });
    }
    EXPECT_EQ(allocationCount(), before);
    EXPECT_EQ(values, 300u);
}

} // namespace
