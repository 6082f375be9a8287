// SPDX-License-Identifier: MIT
#include "FFT.h"
#include "Groove.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <ostream>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

// Renders the groove into memory and measures the result from outside. The first tests compare
// whole streams sample by sample, for repeatability, chunking and tempo limits. The tempo tests
// split one channel into frequency ranges with simple filters and look for kick, snare and hat at
// positions worked out from the tempo alone. The last test passes the stream through a copy of the
// plug-in's analysis and counts the bands that react to the beat.
constexpr double rate = Groove::sample_rate;
constexpr double plus_inf = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// Uses a fresh groove, so the result starts at frame 0. The buffer holds two interleaved values
// per frame, hence twice the frame count.
std::vector<std::int16_t> renderOnce(double bpm, std::size_t frames)
{
    Groove g(bpm);
    std::vector<std::int16_t> out(2 * frames);
    g.render(out.data(), frames);
    return out;
}

// One channel as floats in full scale.
std::vector<double> channel(const std::vector<std::int16_t>& stereo, int which)
{
    std::vector<double> x(stereo.size() / 2);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = stereo[2 * i + static_cast<std::size_t>(which)] / 32768.0;
    }
    return x;
}

// One-pole filters, independent of the groove's own biquads.
std::vector<double> lowPass(const std::vector<double>& x, double hz)
{
    const double a = 1.0 - std::exp(-2.0 * std::numbers::pi * hz / rate);
    std::vector<double> y(x.size());
    double s = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        s += a * (x[i] - s);
        y[i] = s;
    }
    return y;
}

// What the low-pass leaves out is the high part, so the input minus the filtered copy needs no
// second design. One pass is gentle; callers chain several for a steeper edge.
std::vector<double> highPass(const std::vector<double>& x, double hz)
{
    std::vector<double> low = lowPass(x, hz);
    for (std::size_t i = 0; i < x.size(); ++i) {
        low[i] = x[i] - low[i];
    }
    return low;
}

// Above 6 kHz: the hats, the snare's and the click's top.
std::vector<double> hiss(const std::vector<double>& x)
{
    return highPass(highPass(highPass(x, 6000.0), 6000.0), 6000.0);
}

// The range includes from and excludes to. It must not be empty, since its length is the divisor.
double meanSquare(const std::vector<double>& x, std::size_t from, std::size_t to)
{
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        s += x[i] * x[i];
    }
    return s / static_cast<double>(to - from);
}

// Start of eighth note e for a tempo, in frames, from the tempo alone.
double eighthAt(double bpm, std::size_t e)
{
    return static_cast<double>(e) * 30.0 * rate / bpm;
}

std::size_t frameOf(double position)
{
    return static_cast<std::size_t>(std::llround(position));
}

} // namespace

// --- The stream: deterministic and the same however it is cut ---

struct ChunkRow
{
    const char* name;
    std::vector<std::size_t> sizes; ///< chunk sizes in frames, used in turn
};

using GrooveChunks = RowTable<ChunkRow>;

TEST_P(GrooveChunks, RenderInChunksEqualsOneCall)
{
    // The extra 17 frames leave a remainder: 300 chunks of 1470 make 441000, and the last call has
    // to render 17.
    const std::size_t total = 5 * 88200 + 17;
    const std::vector<std::int16_t> whole = renderOnce(Groove::default_bpm, total);

    Groove g;
    std::vector<std::int16_t> pieces(2 * total);
    std::size_t done = 0;
    // Takes the sizes in rotation. Zeros are allowed and must leave the stream unchanged, but a
    // row needs at least one non-zero size or the loop would not end. The minimum keeps the last
    // chunk inside the buffer.
    for (std::size_t k = 0; done < total; ++k) {
        const std::size_t n = std::min(GetParam().sizes[k % GetParam().sizes.size()], total - done);
        g.render(pieces.data() + 2 * done, n);
        done += n;
    }
    EXPECT_EQ(g.framesRendered(), total);
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(pieces[i], whole[i]) << "value " << i << " (frame " << i / 2 << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes,
                         GrooveChunks,
                         ::testing::Values(ChunkRow{"single frames", {1}},
                                           ChunkRow{"video frames at 60 fps", {1470}},
                                           ChunkRow{"sound server granules", {441}},
                                           ChunkRow{"a prime", {7919}},
                                           ChunkRow{"mixed with empty calls",
                                                    {0, 3, 1024, 0, 1, 4410, 2}}),
                         [](const ::testing::TestParamInfo<ChunkRow>& row) {
                             // Test names may not contain spaces, so the readable row names are
                             // changed here.
                             std::string name = row.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

TEST(Groove, TwoGroovesOfOneTempoGiveTheSameStream)
{
    EXPECT_EQ(renderOnce(97.5, 200000), renderOnce(97.5, 200000));
    // The second comparison gives the first its weight: a stream that ignored the tempo, or was
    // silent, would pass the equality alone.
    EXPECT_NE(renderOnce(97.5, 200000), renderOnce(98.0, 200000));
}

TEST(Groove, BothChannelsCarryTheSameSample)
{
    const std::vector<std::int16_t> s = renderOnce(Groove::default_bpm, 100000);
    EXPECT_EQ(channel(s, 0), channel(s, 1));
}

struct ClampRow
{
    double asked;
    double played;
};

using GrooveTempoRange = RowTable<ClampRow>;

// Tempos outside the range take the nearer limit, and the beat length must follow the tempo
// played, not the one asked for. NaN has no nearer limit, so it gets the default.
TEST_P(GrooveTempoRange, PlaysATempoInsideItsRange)
{
    const Groove g(GetParam().asked);
    EXPECT_EQ(g.bpm(), GetParam().played);
    EXPECT_EQ(g.beatFrames(), 60.0 * rate / GetParam().played);
}

INSTANTIATE_TEST_SUITE_P(Tempos,
                         GrooveTempoRange,
                         ::testing::Values(ClampRow{128.0, 128.0},
                                           ClampRow{12.0, Groove::min_bpm},
                                           ClampRow{1e9, Groove::max_bpm},
                                           ClampRow{-5.0, Groove::min_bpm},
                                           ClampRow{plus_inf, Groove::max_bpm},
                                           ClampRow{not_a_number, Groove::default_bpm}));

// --- What it plays, tempo by tempo ---

struct TempoRow
{
    double bpm;
};

class GrooveAtTempo : public ::testing::TestWithParam<TempoRow>
{
  protected:
    static constexpr int beats = 16; ///< four bars

    void SetUp() override
    {
        bpm = GetParam().bpm;
        // Renders 33 eighths, one more than the 16 beats contain, so windows that reach past the
        // last tested hit stay inside the buffer. The added 1 makes up for the cast cutting off
        // the fraction.
        const auto frames = static_cast<std::size_t>(eighthAt(bpm, 2 * beats + 1)) + 1;
        stereo = renderOnce(bpm, frames);
        mono = channel(stereo, 1);
    }

    double bpm = 0.0;
    std::vector<std::int16_t> stereo;
    std::vector<double> mono;
};

TEST_P(GrooveAtTempo, EachEighthStartsOnItsFrame)
{
    // Above 6 kHz the last hits have died away before an eighth; the new ones (the hat on every
    // eighth, the kick's click on the beats) start on the eighth's own frame.
    const std::vector<double> high = hiss(mono);
    // Starts at 1 because the search goes back 400 frames, which would wrap below zero at the
    // first eighth.
    for (std::size_t e = 1; e < 2 * beats; ++e) {
        const std::size_t at = frameOf(eighthAt(bpm, e));
        // Zero means nothing found and also keeps the loop going. The single check below then
        // covers both failures: a sound before the eighth gives an index that is too small, and no
        // sound at all leaves 0.
        std::size_t first_loud = 0;
        for (std::size_t i = at - 400; i < at + 100 && first_loud == 0; ++i) {
            first_loud = std::fabs(high[i]) > 0.01 ? i : 0;
        }
        EXPECT_GE(first_loud, at) << "eighth " << e << " (0: none)";
    }
}

TEST_P(GrooveAtTempo, KickEnergyPeaksOnEveryBeat)
{
    const std::vector<double> low = lowPass(lowPass(mono, 100.0), 100.0);
    const double beat = 60.0 * rate / bpm;
    for (std::size_t k = 1; k + 1 < beats; ++k) {
        const double at = eighthAt(bpm, 2 * k);
        // The window reaches half a beat to either side, so the tail of the previous kick competes
        // with the new one. If that tail were louder, the peak would fall before the beat and the
        // test would fail.
        const std::size_t from = frameOf(at - beat / 2);
        const std::size_t to = frameOf(at + beat / 2);
        std::size_t peak = from;
        for (std::size_t i = from; i < to; ++i) {
            peak = std::fabs(low[i]) > std::fabs(low[peak]) ? i : peak;
        }
        EXPECT_GE(peak, frameOf(at)) << "beat " << k;
        // The peak may come up to 60 ms after the beat, which leaves room for the low-pass
        // filters' delay.
        EXPECT_LT(peak, frameOf(at + 0.060 * rate)) << "beat " << k;
        EXPECT_GT(std::fabs(low[peak]), 0.1) << "beat " << k;
    }
}

TEST_P(GrooveAtTempo, SnareOnBeatsTwoAndFour)
{
    // 1 to 3 kHz: above the kick, below the hats.
    const std::vector<double> mid = lowPass(
        lowPass(highPass(highPass(highPass(mono, 1000.0), 1000.0), 1000.0), 3000.0), 3000.0);
    const auto window = static_cast<std::size_t>(0.030 * rate);
    for (std::size_t k = 0; k + 1 < beats; ++k) {
        const std::size_t at = frameOf(eighthAt(bpm, 2 * k));
        const double energy = meanSquare(mid, at, at + window);
        const double next = meanSquare(mid, at + window, at + 2 * window);
        // Beats count from 0 here, so remainders 1 and 3 are the second and fourth beats of a bar.
        // The two limits lie a factor of ten apart, so a borderline level fails on either kind of
        // beat.
        if (k % 4 == 1 || k % 4 == 3) {
            EXPECT_GT(energy, 1e-4) << "beat " << k;
        } else {
            EXPECT_LT(energy, 1e-5) << "beat " << k;
        }
        EXPECT_GT(energy, next) << "beat " << k << " rises, then falls";
    }
}

TEST_P(GrooveAtTempo, HatOnEveryEighth)
{
    const std::vector<double> high = hiss(mono);
    const auto window = static_cast<std::size_t>(0.005 * rate);
    for (std::size_t e = 1; e < 2 * beats; ++e) {
        const std::size_t at = frameOf(eighthAt(bpm, e));
        // Compares the 5 ms after the eighth with the 5 ms before it, so the test does not depend
        // on the hat's absolute level. A factor of ten in energy is 10 dB.
        EXPECT_GT(meanSquare(high, at, at + window), 10.0 * meanSquare(high, at - window, at))
            << "eighth " << e;
    }
}

TEST_P(GrooveAtTempo, PeaksStayBelowClippingAndTheGrooveIsLoud)
{
    int peak = 0;
    double sum = 0.0;
    for (const std::int16_t v : stereo) {
        // Widened to int first, because the magnitude of -32768 does not fit in 16 bits.
        peak = std::max(peak, std::abs(static_cast<int>(v)));
        sum += static_cast<double>(v) * v;
    }
    // The peak must lie between -6 and -1 dB of full scale, about 16423 to 29205 in sample values.
    // The mean square below is divided by 32768 twice because its values are squared; -30 dB there
    // is an RMS of about 1036.
    const double peak_dbfs = 20.0 * std::log10(peak / 32768.0);
    const double rms_dbfs =
        10.0 * std::log10(sum / static_cast<double>(stereo.size()) / 32768.0 / 32768.0);
    EXPECT_LT(peak_dbfs, -1.0);
    EXPECT_GT(peak_dbfs, -6.0);
    EXPECT_GT(rms_dbfs, -30.0);
}

INSTANTIATE_TEST_SUITE_P(Tempos,
                         GrooveAtTempo,
                         ::testing::Values(TempoRow{Groove::default_bpm},
                                           TempoRow{85.0},
                                           TempoRow{120.0},
                                           TempoRow{159.0},
                                           TempoRow{97.3},
                                           TempoRow{Groove::min_bpm},
                                           TempoRow{Groove::max_bpm}));

struct HeardRow
{
    double bpm;
    double fps;
};

using GrooveAsHeard = RowTable<HeardRow>;

// The plug-in's view of the groove: the first 1024 of the frames each video frame captures,
// converted as capture does (the second channel is the high half of a 32-bit word), transformed,
// averaged over 128 bands of eight values, each band's fast and slow averages and their onset test
// (fast x 0.925 >= slow). A good input gives many bands a rising onset right after every beat.
TEST_P(GrooveAsHeard, ManyBandsRiseOnsetOnEveryBeat)
{
    const double bpm = GetParam().bpm;
    const double fps = GetParam().fps;
    const double dt = 1.0 / fps;
    constexpr int seconds = 12;
    const auto video_frames = static_cast<std::size_t>(seconds * fps);
    // Must be at least 1024, because the loop below reads that many frames from each capture. The
    // rest are rendered and skipped, so the groove advances by a full video frame.
    const auto per_frame = static_cast<std::size_t>(rate / fps);
    Groove g(bpm);
    std::vector<std::int16_t> captured(2 * per_frame);
    std::vector<float> data(1024);
    float fast[128] = {};
    float slow[128] = {};
    bool onset[128] = {};
    std::vector<std::vector<double>> rises(128);
    DanielsonLanczos<512, float> fft;
    for (std::size_t n = 0; n < video_frames; ++n) {
        g.render(captured.data(), per_frame);
        for (std::size_t k = 0; k < 1024; ++k) {
            // The unsigned cast stops a negative low half from spreading its sign: -1 becomes
            // 0xFFFF and leaves the high half alone.
            const auto low = static_cast<std::uint16_t>(captured[2 * k]);
            const std::int32_t word =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(low) |
                                          (static_cast<std::uint32_t>(captured[2 * k + 1]) << 16));
            data[k] = static_cast<float>(static_cast<double>(static_cast<float>(word)) / 32767.0 *
                                         3.0517578125e-05);
        }
        bitReverseReorder<512>(data.data());
        fft.apply(data.data());
        const double t = static_cast<double>(n + 1) / fps; // the frame ends with its audio
        for (int b = 0; b < 128; ++b) {
            float level = 0.0f;
            for (int k = 0; k < 8; ++k) {
                level += std::fabs(data[static_cast<std::size_t>(8 * b + k)]);
            }
            level /= 8.0f;
            // The fast average follows the level and the slow one follows the updated fast one, so
            // their order matters. At 60 fps the step is 12/60 = 0.2: a jump from 0 to 1 gives
            // fast 0.2 and slow 0.04, and 0.185 >= 0.04 is an onset. At a steady level both settle
            // to the same value, and 0.925 of it is too small.
            fast[b] = fast[b] - ((fast[b] - level) * static_cast<float>(dt)) * 12.0f;
            slow[b] = slow[b] - ((slow[b] - fast[b]) * static_cast<float>(dt)) * 12.0f;
            const bool now = fast[b] * 0.925f >= slow[b];
            // Records the change from off to on, so an onset that lasts several frames counts
            // once.
            if (now && !onset[b]) {
                rises[static_cast<std::size_t>(b)].push_back(t);
            }
            onset[b] = now;
        }
    }

    const double beat_s = 60.0 / bpm;
    int following = 0;
    for (const std::vector<double>& band : rises) {
        int beats_seen = 0;
        int beats_hit = 0;
        // Leaves out beats before 2 s and those in the last second. At 120 that keeps 2.0 to 10.5
        // s, 18 beats.
        for (double beat_t = 2.0 * beat_s; beat_t < seconds - 1.0; beat_t += beat_s) {
            if (beat_t < 2.0) {
                continue; // averages settling
            }
            ++beats_seen;
            // A rise counts within three video frames after the beat, 50 ms at 60 fps and 100 ms
            // at 30.
            const bool hit = std::any_of(band.begin(), band.end(), [&](double r) {
                return r > beat_t && r <= beat_t + 3.0 * dt;
            });
            beats_hit += hit ? 1 : 0;
        }
        // Asks for nine beats in ten without dividing: of 18 beats, 17 pass (170 >= 162) and 16 do
        // not (160).
        following += beats_hit * 10 >= beats_seen * 9 ? 1 : 0;
    }
    // Puts the count into the test report, so the margin over 90 can be read even when the test
    // passes.
    RecordProperty("bands_following", following);
    EXPECT_GE(following, 90) << "of 128 bands";
}

// The detector's default range, 85 to 159 BPM.
INSTANTIATE_TEST_SUITE_P(DefaultRange,
                         GrooveAsHeard,
                         ::testing::Values(HeardRow{Groove::default_bpm, 60.0},
                                           HeardRow{85.0, 60.0},
                                           HeardRow{97.3, 60.0},
                                           HeardRow{120.0, 60.0},
                                           HeardRow{159.0, 60.0},
                                           HeardRow{Groove::default_bpm, 30.0},
                                           HeardRow{Groove::default_bpm, 50.0}));
