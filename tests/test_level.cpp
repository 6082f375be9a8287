// SPDX-License-Identifier: MIT
#include "Level.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

// The level of digital silence, as the logarithm of zero. It orders below every finite threshold,
// so it needs no special case in a comparison.
constexpr double minus_inf = -std::numeric_limits<double>::infinity();
constexpr double plus_inf = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// count frames repeating the given (first, second) channel pattern.
std::vector<std::int16_t> repeat(const std::vector<std::pair<int, int>>& pattern, std::size_t count)
{
    std::vector<std::int16_t> out;
    // The result is interleaved, two samples per frame. The block may end partway through the
    // pattern, but the pattern must not be empty, or the remainder below would divide by zero.
    for (std::size_t i = 0; i < count; ++i) {
        const auto& [a, b] = pattern[i % pattern.size()];
        out.push_back(static_cast<std::int16_t>(a));
        out.push_back(static_cast<std::int16_t>(b));
    }
    return out;
}

// dBFS of a power ratio against a full scale of 32768, worked out in long double.
double powerDb(long double mean_square)
{
    // The mean is over the samples of both channels. Half scale gives 16384² / 32768² = 1/4, about
    // -6.02 dB.
    return static_cast<double>(10.0L * std::log10(mean_square / (32768.0L * 32768.0L)));
}

// The factor is 20 because a magnitude, not its square, goes in: amplitudeDb(m) equals powerDb(m *
// m).
double amplitudeDb(long double magnitude)
{
    return static_cast<double>(20.0L * std::log10(magnitude / 32768.0L));
}

} // namespace

// --- Level of a block ---

struct LevelRow
{
    const char* name;
    std::vector<std::pair<int, int>> pattern; ///< frames, repeated over the block
    std::size_t frames;
    // Taken over both channels together, as one run of 2 * frames samples; the peak is the largest
    // magnitude in either channel.
    double rms_dbfs;
    double peak_dbfs;
};

// GoogleTest finds this through the namespace of LevelRow, so it has to stay beside the struct and
// outside the unnamed namespace. A failure then shows the row's name instead of its whole pattern.
void PrintTo(const LevelRow& row, std::ostream* os)
{
    *os << row.name;
}

using LevelOfBlock = RowTable<LevelRow>;

TEST_P(LevelOfBlock, MatchesTheWorkedValue)
{
    const std::vector<std::int16_t> block = repeat(GetParam().pattern, GetParam().frames);
    const LevelReading r = measureLevel(block.data(), GetParam().frames);
    EXPECT_EQ(r.frames, GetParam().frames);
    // The tolerance covers the difference between the long double expectations and a result in
    // double.
    EXPECT_NEAR(r.rms_dbfs, GetParam().rms_dbfs, 1e-12);
    EXPECT_NEAR(r.peak_dbfs, GetParam().peak_dbfs, 1e-12);
}

// The square wave's peak is 0 dBFS because of -32768, yet its RMS lies just below, since the other
// half reaches only 32767. In the row with one step, one sample in ten is 1, so 1000 frames hold
// 200 ones among 2000 samples. In the 3000 and -4000 row the peak has to come from the negative
// side.
INSTANTIATE_TEST_SUITE_P(
    Blocks,
    LevelOfBlock,
    ::testing::Values(LevelRow{"full-scale square",
                               {{-32768, -32768}, {32767, 32767}},
                               1470,
                               powerDb((32768.0L * 32768.0L + 32767.0L * 32767.0L) / 2.0L),
                               0.0},
                      LevelRow{"half-scale square",
                               {{16384, 16384}, {-16384, -16384}},
                               1024,
                               -6.0205999132796239,
                               -6.0205999132796239},
                      LevelRow{"constant quarter scale",
                               {{8192, 8192}},
                               441,
                               -12.041199826559248,
                               -12.041199826559248},
                      LevelRow{"channels 3000 and -4000",
                               {{3000, -4000}},
                               1323,
                               powerDb((3000.0L * 3000.0L + 4000.0L * 4000.0L) / 2.0L),
                               amplitudeDb(4000.0L)},
                      LevelRow{"one step in a thousand frames",
                               {{1, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
                               1000,
                               powerDb(200.0L / 2000.0L),
                               amplitudeDb(1.0L)},
                      LevelRow{"a whole capture buffer",
                               {{-32768, 32767}},
                               11025,
                               powerDb((32768.0L * 32768.0L + 32767.0L * 32767.0L) / 2.0L),
                               0.0}),
    [](const ::testing::TestParamInfo<LevelRow>& row) {
        // GoogleTest does not accept spaces or hyphens in a parameter name, so "full-scale square"
        // becomes full_scale_square. Two rows must not differ in such characters alone, or their
        // names would clash. The cast is needed because isalnum is undefined for negative char
        // values.
        std::string name = row.param.name;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(Level, FullScaleSampleIsExactlyZeroDbfs)
{
    // 32768 does not fit in 16 bits, so the magnitude of -32768 has to be taken in a wider type.
    // It then gives a ratio of exactly 1 and a logarithm of +0.0; the bit check would refuse -0.0.
    const std::vector<std::int16_t> block = repeat({{0, -32768}, {0, 0}}, 64);
    const LevelReading r = measureLevel(block.data(), 64);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(r.peak_dbfs), std::bit_cast<std::uint64_t>(0.0));
}

TEST(Level, DigitalSilenceIsMinusInfinityWithoutADivisionByZero)
{
    const std::vector<std::int16_t> block(2 * 1470, 0);
    // Clears flags left by earlier code, so that the check below sees those of measureLevel alone.
    // log10(0) would raise FE_DIVBYZERO, so silence has to be answered without taking the
    // logarithm.
    std::feclearexcept(FE_ALL_EXCEPT);
    const LevelReading r = measureLevel(block.data(), 1470);
    EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO | FE_INVALID));
    EXPECT_EQ(r.rms_dbfs, minus_inf);
    EXPECT_EQ(r.peak_dbfs, minus_inf);
    EXPECT_EQ(r.frames, 1470u);
}

TEST(Level, NothingCapturedIsNoFramesAtMinusInfinity)
{
    // With zero frames the null pointer must not be read, and the mean, which would be 0 / 0, must
    // not be formed.
    const LevelReading r = measureLevel(nullptr, 0);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.rms_dbfs, minus_inf);
    EXPECT_EQ(r.peak_dbfs, minus_inf);
}

// Every length from 0 to 40 frames (the eight-wide part and the tail in every mix) and a whole
// capture buffer, of random samples with both extremes in: the sums and the peak are exact
// integers, so the readings must be those of a plain sum, bit for bit.
TEST(Level, SumsEverySampleExactlyAtAnyLength)
{
    // The fixed seed gives the same blocks on each run, so a failing length and round can be
    // repeated.
    std::mt19937 random(20261225u);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::vector<std::size_t> lengths(41);
    std::iota(lengths.begin(), lengths.end(), std::size_t{0});
    lengths.push_back(11025);
    for (const std::size_t frames : lengths) {
        for (int round = 0; round < 20; ++round) {
            std::vector<std::int16_t> block(2 * frames);
            for (auto& v : block) {
                v = static_cast<std::int16_t>(sample(random));
            }
            if (frames > 0 && round % 4 == 1) {
                // Plants the negative extreme, which random samples would rarely hit in a short
                // block. The remainder keeps the index inside: with one frame, round 5 writes
                // sample 1.
                block[static_cast<std::size_t>(round) % block.size()] = -32768;
            }
            if (frames > 0 && round % 4 == 2) {
                // A block in which all samples are negative: the peak must be 7, not 0.
                std::fill(block.begin(), block.end(), static_cast<std::int16_t>(-7));
            }
            std::uint64_t sum = 0;
            std::int64_t peak = 0;
            for (const std::int16_t v : block) {
                // The sum needs 64 bits: 22050 samples of -32768 add up to about 2.4e13. That is
                // still below 2^53, so the conversion to double further down is exact.
                sum += static_cast<std::uint64_t>(std::int64_t{v} * v);
                peak = std::max<std::int64_t>(peak, v < 0 ? -std::int64_t{v} : v);
            }
            const LevelReading r = measureLevel(block.data(), frames);
            // Covers the empty block, for which the plain formula would be 0 / 0, and a block that
            // happens to be all zeros.
            if (peak == 0) {
                EXPECT_EQ(r.peak_dbfs, minus_inf) << frames << " frames";
                continue;
            }
            // Dividing by 32768² is exact, as it is a power of two, so only the mean and the
            // logarithm round. Another route, such as 20 * log10 of a square root, could differ in
            // the last bit and fail the check.
            const double rms =
                10.0 * std::log10(static_cast<double>(sum) / static_cast<double>(2 * frames) /
                                  (32768.0 * 32768.0));
            const double peak_db = 20.0 * std::log10(static_cast<double>(peak) / 32768.0);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(r.rms_dbfs), std::bit_cast<std::uint64_t>(rms))
                << frames << " frames, round " << round;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(r.peak_dbfs),
                      std::bit_cast<std::uint64_t>(peak_db))
                << frames << " frames, round " << round;
        }
    }
}

TEST(Level, ReadsOnlyTheFramesItIsGiven)
{
    std::vector<std::int16_t> block = repeat({{8192, 8192}}, 100);
    // Sample 120 is the first channel of frame 60, while 50 frames end at sample 99. If it were
    // read, the peak would be 0 dBFS.
    block[2 * 60] = -32768; // past the 50 measured frames
    const LevelReading r = measureLevel(block.data(), 50);
    EXPECT_NEAR(r.peak_dbfs, -12.041199826559248, 1e-12);
    EXPECT_NEAR(r.rms_dbfs, -12.041199826559248, 1e-12);
}

// --- Silence tracker ---

namespace {

// A reading with frames = 0 means that nothing was captured, which the tracker treats differently
// from captured silence; the default is therefore not zero.
LevelReading at(double rms_dbfs, std::size_t frames = 1470)
{
    LevelReading r;
    r.rms_dbfs = rms_dbfs;
    r.peak_dbfs = rms_dbfs;
    r.frames = frames;
    return r;
}

} // namespace

struct HoldRow
{
    double fps;
    int first_silent; ///< frame index of the first silent reading
};

using SilenceHold = RowTable<HoldRow>;

// Frame n at n / fps seconds: the frame one second after the first silent one is the first
// without signal, to the frame.
TEST_P(SilenceHold, NoSignalExactlyOneSecondAfterTheFirstSilentReading)
{
    const double fps = GetParam().fps;
    const int first = GetParam().first_silent;
    // One second is fps frames, and the cast loses nothing because the rows hold whole rates.
    // Starting at 37 with 60 fps, frame 97 is the first without signal.
    const int expected = first + static_cast<int>(fps);
    SilenceTracker t;
    for (int n = 0; n < first; ++n) {
        ASSERT_TRUE(t.update(n / fps, at(-20.0))) << "frame " << n;
    }
    for (int n = first; n < expected; ++n) {
        ASSERT_TRUE(t.update(n / fps, at(minus_inf))) << "frame " << n;
    }
    EXPECT_FALSE(t.update(expected / fps, at(minus_inf)));
    EXPECT_FALSE(t.signal());
}

// n / fps is rounded, so a difference such as 97/60 - 37/60 need not be exactly 1.0 in double. The
// varied starting frames, up to 123457, check that the change still falls on the right frame.
INSTANTIATE_TEST_SUITE_P(FrameRates,
                         SilenceHold,
                         ::testing::Values(HoldRow{60.0, 0},
                                           HoldRow{60.0, 37},
                                           HoldRow{50.0, 3},
                                           HoldRow{30.0, 1000},
                                           HoldRow{144.0, 7},
                                           HoldRow{25.0, 123457}));

TEST(SilenceTracker, StartsWithSignal)
{
    EXPECT_TRUE(SilenceTracker().signal());
}

TEST(SilenceTracker, SignalReturnsOnTheFirstLoudReading)
{
    SilenceTracker t;
    for (int n = 0; n <= 120; ++n) {
        t.update(n / 60.0, at(-90.0));
    }
    ASSERT_FALSE(t.signal());
    EXPECT_TRUE(t.update(121 / 60.0, at(-30.0)));
    // A new silent stretch needs its own full second.
    for (int n = 122; n < 182; ++n) {
        EXPECT_TRUE(t.update(n / 60.0, at(-90.0))) << "frame " << n;
    }
    EXPECT_FALSE(t.update(182 / 60.0, at(-90.0)));
}

TEST(SilenceTracker, ALoudFrameStartsTheSecondAgain)
{
    SilenceTracker t;
    // Frames 0 to 58 are one frame short of a second. If the loud frame 59 did not restart the
    // count, the signal would be lost at frame 60 instead of 120.
    for (int n = 0; n < 59; ++n) {
        t.update(n / 60.0, at(-80.0));
    }
    t.update(59 / 60.0, at(-10.0));
    for (int n = 60; n < 120; ++n) {
        EXPECT_TRUE(t.update(n / 60.0, at(-80.0))) << "frame " << n;
    }
    EXPECT_FALSE(t.update(120 / 60.0, at(-80.0)));
}

struct ThresholdRow
{
    double threshold_dbfs;
    double level_dbfs;
    bool silent;
};

using SilenceThreshold = RowTable<ThresholdRow>;

TEST_P(SilenceThreshold, OnlyLevelsBelowItAreSilent)
{
    SilenceTracker t(GetParam().threshold_dbfs);
    // 61 readings are needed for a full second, because the first one only starts the stretch at
    // time 0.
    for (int n = 0; n <= 60; ++n) {
        t.update(n / 60.0, at(GetParam().level_dbfs));
    }
    EXPECT_EQ(t.signal(), !GetParam().silent);
}

// A level equal to the threshold still counts as signal. The rows with a NaN threshold lie on
// either side of -70, the value used in its place.
INSTANTIATE_TEST_SUITE_P(Levels,
                         SilenceThreshold,
                         ::testing::Values(ThresholdRow{-70.0, -70.5, true},
                                           ThresholdRow{-70.0, -70.0, false},
                                           ThresholdRow{-70.0, -69.9, false},
                                           ThresholdRow{-70.0, minus_inf, true},
                                           ThresholdRow{-50.0, -60.0, true},
                                           ThresholdRow{-50.0, -45.0, false},
                                           ThresholdRow{not_a_number, -71.0, true},
                                           ThresholdRow{not_a_number, -69.0, false}));

TEST(SilenceTracker, DefaultThresholdIsMinusSeventy)
{
    EXPECT_EQ(SilenceTracker().thresholdDbfs(), -70.0);
    EXPECT_EQ(SilenceTracker(not_a_number).thresholdDbfs(), -70.0);
    EXPECT_EQ(SilenceTracker(-55.0).thresholdDbfs(), -55.0);
}

TEST(SilenceTracker, FramesWithNothingCapturedNeitherBreakNorStartSilence)
{
    SilenceTracker t;
    // Loud, then nothing arrives for two seconds: no evidence of silence.
    t.update(0.0, at(-20.0));
    // The level says silence but frames is 0, so the reading must not start a stretch. If it did,
    // the signal would go at frame 61.
    for (int n = 1; n <= 120; ++n) {
        EXPECT_TRUE(t.update(n / 60.0, at(minus_inf, 0))) << "frame " << n;
    }
    // Silent from frame 121; empty frames in between do not restart the second.
    for (int n = 121; n < 181; ++n) {
        // Frame 121 has samples and starts the stretch; after it, only multiples of 3 do, so 122
        // is empty and 123 is not.
        const std::size_t frames = n == 121 || n % 3 == 0 ? 1470 : 0;
        EXPECT_TRUE(t.update(n / 60.0, at(minus_inf, frames))) << "frame " << n;
    }
    // An empty reading can end the signal too: time runs on through it, and 181 is 60 frames after
    // 121.
    EXPECT_FALSE(t.update(181 / 60.0, at(minus_inf, 0)));
}

TEST(SilenceTracker, HoldTimeIsConfigurable)
{
    SilenceTracker t(-70.0, 0.5);
    for (int n = 0; n < 30; ++n) {
        EXPECT_TRUE(t.update(n / 60.0, at(minus_inf))) << "frame " << n;
    }
    EXPECT_FALSE(t.update(30 / 60.0, at(minus_inf)));

    // With no hold, the first silent reading is enough, whatever its time.
    SilenceTracker at_once(-70.0, 0.0);
    EXPECT_FALSE(at_once.update(5.0, at(minus_inf)));
}

TEST(SilenceTracker, AHoldThatIsNotANonNegativeNumberIsOneSecond)
{
    // Taken literally, an infinite hold would never report silence and a negative one would do so
    // at once; all three values act as 1 s.
    for (const double hold : {-1.0, not_a_number, plus_inf}) {
        SilenceTracker t(-70.0, hold);
        for (int n = 0; n < 60; ++n) {
            EXPECT_TRUE(t.update(n / 60.0, at(minus_inf))) << "hold " << hold << " frame " << n;
        }
        EXPECT_FALSE(t.update(1.0, at(minus_inf))) << "hold " << hold;
    }
}

TEST(SilenceTracker, AQuietReadingWithoutAUsableTimeChangesNothing)
{
    SilenceTracker t;
    // If either time were kept as the start of the stretch, every later difference would be NaN or
    // minus infinity and would never reach one second.
    t.update(not_a_number, at(minus_inf));
    t.update(plus_inf, at(minus_inf));
    EXPECT_TRUE(t.signal());
    // The stretch starts with the first reading that has a time.
    t.update(2.0, at(minus_inf));
    EXPECT_TRUE(t.update(2.5, at(minus_inf)));
    EXPECT_FALSE(t.update(3.0, at(minus_inf)));
    // A loud one still brings the signal back, time or not.
    EXPECT_TRUE(t.update(not_a_number, at(-3.0)));
}

TEST(SilenceTracker, ResetStartsANewRun)
{
    SilenceTracker t;
    for (int n = 0; n <= 60; ++n) {
        t.update(n / 60.0, at(minus_inf));
    }
    ASSERT_FALSE(t.signal());
    // Clears both the lost signal and the old stretch, so the same 60 frames of silence are
    // allowed again before the signal goes at 1.0 s.
    t.reset();
    EXPECT_TRUE(t.signal());
    // The new run's clock starts again from zero.
    for (int n = 0; n < 60; ++n) {
        EXPECT_TRUE(t.update(n / 60.0, at(minus_inf))) << "frame " << n;
    }
    EXPECT_FALSE(t.update(1.0, at(minus_inf)));
}
