// SPDX-License-Identifier: MIT
// The 512-point reorder + transform: exact bins for known inputs, the level constants, the
// reorder's permutation, an oracle in long double for every size, and a bit-exact comparison
// with an independent iterative rendering of the same arithmetic.
#include "FFT.h"
#include "support/NaiveDft.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numbers>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

// The transform takes its sines afresh on every call. This test program interposes the C
// library's sin so that the calls can be counted; each call goes on unchanged to the library's
// own sin, so every other user of sin in the program sees no difference.
namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

// volatile: sin is declared leaf, so the compiler may assume it touches no data of this file
volatile long sin_calls = 0;

double librarySin(double x)
{
    using SinFn = double (*)(double);
    static const SinFn fn = [] {
        void* symbol = dlsym(RTLD_NEXT, "sin");
        if (symbol == nullptr) {
            std::fputs("test_fft: the C library's sin was not found behind the counter\n", stderr);
            std::abort();
        }
        SinFn found = nullptr;
        std::memcpy(&found, &symbol, sizeof found);
        return found;
    }();
    return fn(x);
}

} // namespace

extern "C" double sin(double x) noexcept
{
    sin_calls = sin_calls + 1;
    return librarySin(x);
}

namespace {

constexpr std::size_t kCount = 512;         // complex values
constexpr std::size_t kFloats = 2 * kCount; // interleaved floats

std::uint32_t bits(float f)
{
    return std::bit_cast<std::uint32_t>(f);
}

// Index k with its `width` low bits written in reverse order.
std::size_t reverseBits(std::size_t k, unsigned width)
{
    std::size_t r = 0;
    for (unsigned b = 0; b < width; ++b) {
        r = (r << 1) | ((k >> b) & 1u);
    }
    return r;
}

unsigned log2Of(std::size_t count)
{
    unsigned width = 0;
    while ((std::size_t{1} << width) < count) {
        ++width;
    }
    return width;
}

// Numerical Recipes' 32-bit LCG; each value maps exactly onto a float in [-1, 1).
struct Lcg
{
    std::uint32_t state;
    float next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
};

std::vector<float> lcgInput(std::size_t floats, std::uint32_t seed)
{
    Lcg lcg{seed};
    std::vector<float> data(floats);
    for (float& v : data) {
        v = lcg.next();
    }
    return data;
}

// The product's whole transform: reorder, then the 512-point recursion.
template <std::size_t N> void transform(std::vector<float>& data)
{
    bitReverseReorder<N>(data.data());
    DanielsonLanczos<N, float>().apply(data.data());
}

// An iterative rendering of the same transform, written apart from the template: the reorder
// by explicit bit reversal of each index, then the levels from size 2 upwards over every block,
// each operation a float of its own in the order the recurrence fixes.
void referenceTransform(std::vector<float>& data)
{
    const std::size_t count = data.size() / 2;
    const unsigned width = log2Of(count);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t r = reverseBits(k, width);
        if (r > k) {
            std::swap(data[2 * k], data[2 * r]);
            std::swap(data[2 * k + 1], data[2 * r + 1]);
        }
    }
    const double pi = std::numbers::pi;
    for (std::size_t size = 2; size <= count; size *= 2) {
        float sinHalf = 0.0f;
        float cosStepMinusOne = 0.0f;
        float sinStep = 0.0f;
        if (size >= 4) {
            sinHalf = static_cast<float>(std::sin(pi / static_cast<double>(size)));
            const double sinHalfWide = sinHalf; // double on purpose: exact square below
            cosStepMinusOne = static_cast<float>(-2.0 * sinHalfWide * sinHalfWide);
            sinStep = static_cast<float>(std::sin(-2.0 * pi / static_cast<double>(size)));
        }
        const std::size_t half = size / 2;
        for (std::size_t block = 0; block < count; block += size) {
            float wRe = 1.0f;
            float wIm = 0.0f;
            for (std::size_t b = 0; b < half; ++b) {
                float* top = &data[2 * (block + b)];
                float* bottom = &data[2 * (block + b + half)];
                const float p1 = bottom[0] * wRe;
                const float p2 = bottom[1] * wIm;
                const float rotRe = p1 - p2;
                const float p3 = wIm * bottom[0];
                const float p4 = bottom[1] * wRe;
                const float rotIm = p3 + p4;
                bottom[0] = top[0] - rotRe;
                bottom[1] = top[1] - rotIm;
                top[0] = top[0] + rotRe;
                top[1] = top[1] + rotIm;
                const float q1 = wRe * cosStepMinusOne;
                const float q2 = wIm * sinStep;
                const float q3 = q1 - q2;
                const float newRe = q3 + wRe;
                const float q4 = wIm * cosStepMinusOne;
                const float q5 = wRe * sinStep;
                const float q6 = q4 + q5;
                const float newIm = wIm + q6;
                wRe = newRe;
                wIm = newIm;
            }
        }
    }
}

// The transform as it was first written, depth-first: each block's level right after its two
// halves, one long twiddle recurrence per block, from the same level constants. Kept here as the
// oracle of the breadth-first order, which must give every value it gives.
template <std::size_t N> struct DepthFirstLevel
{
    static void apply(float* data)
    {
        if constexpr (N >= 2) {
            DepthFirstLevel<N / 2>::apply(data);
            DepthFirstLevel<N / 2>::apply(data + N);
            float cosStepMinusOne = 0.0f;
            float sinStep = 0.0f;
            if constexpr (N >= 4) {
                const auto constants = DanielsonLanczos<N, float>::levelConstants();
                cosStepMinusOne = constants.cosStepMinusOne;
                sinStep = constants.sinStep;
            }
            float twiddlesRe[N / 2];
            float twiddlesIm[N / 2];
            float wRe = 1.0f;
            float wIm = 0.0f;
            for (std::size_t k = 0; k < N / 2; ++k) {
                twiddlesRe[k] = wRe;
                twiddlesIm[k] = wIm;
                const float nextRe = (wRe * cosStepMinusOne - wIm * sinStep) + wRe;
                const float nextIm = wIm + (wIm * cosStepMinusOne + wRe * sinStep);
                wRe = nextRe;
                wIm = nextIm;
            }
            for (std::size_t k = 0; k < N / 2; ++k) {
                const std::size_t i = 2 * k;
                const float rotatedRe =
                    data[i + N] * twiddlesRe[k] - data[i + N + 1] * twiddlesIm[k];
                const float rotatedIm =
                    twiddlesIm[k] * data[i + N] + data[i + N + 1] * twiddlesRe[k];
                data[i + N] = data[i] - rotatedRe;
                data[i + N + 1] = data[i + 1] - rotatedIm;
                data[i] = data[i] + rotatedRe;
                data[i + 1] = data[i + 1] + rotatedIm;
            }
        }
    }
};

// Writes actual and expected bins beside the build output and returns the file's path.
std::string leaveBins(const std::string& name,
                      const std::vector<float>& actual,
                      const std::vector<float>& expected)
{
    const std::filesystem::path dir = std::filesystem::path(METRIVOX_ACTUAL_DIR) / "fft";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / (name + ".csv");
    std::FILE* out = std::fopen(file.string().c_str(), "w");
    if (out == nullptr) {
        return "(could not write " + file.string() + ")";
    }
    std::fputs("bin,actual_re,actual_im,expected_re,expected_im\n", out);
    for (std::size_t k = 0; k < actual.size() / 2; ++k) {
        std::fprintf(out, "%zu,%.9g,%.9g,%.9g,%.9g\n", k, static_cast<double>(actual[2 * k]),
                     static_cast<double>(actual[2 * k + 1]), static_cast<double>(expected[2 * k]),
                     static_cast<double>(expected[2 * k + 1]));
    }
    std::fclose(out);
    return file.string();
}

// A value the design states exactly: bit for bit, except that the sign of a zero is not fixed.
void expectExactly(float actual, float expected, std::size_t element)
{
    if (expected == 0.0f) {
        EXPECT_EQ(actual, 0.0f) << "element " << element;
    } else {
        EXPECT_EQ(bits(actual), bits(expected))
            << "element " << element << ": " << actual << " instead of " << expected;
    }
}

// --- Inputs whose bins are known exactly ---

struct ExactBinsRow
{
    const char* name;
    void (*fill)(std::vector<float>& data);
    bool everyBin; ///< every bin is the peak value (else only peakBin, the rest 0)
    std::size_t peakBin;
    float peakRe;
    float peakIm;
};

void PrintTo(const ExactBinsRow& row, std::ostream* os)
{
    *os << row.name;
}

using DanielsonLanczosExactBins = RowTable<ExactBinsRow>;

TEST_P(DanielsonLanczosExactBins, MatchTheKnownSpectrum)
{
    const ExactBinsRow& row = GetParam();
    std::vector<float> data(kFloats, 0.0f);
    row.fill(data);
    transform<kCount>(data);
    for (std::size_t k = 0; k < kCount; ++k) {
        const bool peak = row.everyBin || k == row.peakBin;
        expectExactly(data[2 * k], peak ? row.peakRe : 0.0f, 2 * k);
        expectExactly(data[2 * k + 1], peak ? row.peakIm : 0.0f, 2 * k + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    KnownInputs,
    DanielsonLanczosExactBins,
    ::testing::Values(ExactBinsRow{"AllOnes",
                                   [](std::vector<float>& d) { d.assign(d.size(), 1.0f); }, false,
                                   0, 512.0f, 512.0f},
                      ExactBinsRow{"EvenOnesOddZeros",
                                   [](std::vector<float>& d) {
                                       for (std::size_t e = 0; e < d.size(); e += 2) {
                                           d[e] = 1.0f;
                                       }
                                   },
                                   false, 0, 512.0f, 0.0f},
                      ExactBinsRow{"ImpulseAtZero", [](std::vector<float>& d) { d[0] = 1.0f; },
                                   true, 0, 1.0f, 0.0f},
                      ExactBinsRow{"AlternatingOnePlusIAndMinusOneMinusI",
                                   [](std::vector<float>& d) {
                                       for (std::size_t n = 0; n < d.size() / 2; ++n) {
                                           const float v = n % 2 == 0 ? 1.0f : -1.0f;
                                           d[2 * n] = v;
                                           d[2 * n + 1] = v;
                                       }
                                   },
                                   false, 256, 512.0f, 512.0f}),
    [](const ::testing::TestParamInfo<ExactBinsRow>& param) { return param.param.name; });

TEST(DanielsonLanczos, ImpulseAtOneGivesTheForwardTwiddles)
{
    std::vector<float> data(kFloats, 0.0f);
    data[2] = 1.0f;
    transform<kCount>(data);

    // Bin 1 has a negative imaginary part: the exponent is negative.
    EXPECT_NEAR(data[2], 0.99992472f, 6e-8);
    EXPECT_NEAR(data[3], -0.012271538f, 1e-9);
    // Not exactly -i: the twiddle recurrence has drifted by a quarter turn.
    EXPECT_NEAR(data[256], -3.94e-7f, 0.005e-7);
    EXPECT_NEAR(data[257], -1.0f, 6e-8);
    // Bin 256 is reached at the top level with the twiddle untouched by any recurrence.
    expectExactly(data[512], -1.0f, 512);
    expectExactly(data[513], 0.0f, 513);

    // Every bin within the recurrence's accumulated drift (about 7e-7) of e^(-2 pi i k / 512).
    for (std::size_t k = 0; k < kCount; ++k) {
        const long double angle = 2.0L * std::numbers::pi_v<long double> *
                                  static_cast<long double>(k) / static_cast<long double>(kCount);
        EXPECT_NEAR(data[2 * k], static_cast<double>(std::cos(angle)), 1e-6) << "bin " << k;
        EXPECT_NEAR(data[2 * k + 1], static_cast<double>(-std::sin(angle)), 1e-6) << "bin " << k;
    }
}

TEST(DanielsonLanczos, LevelConstantsOfSizeFourAreTheFloatOnes)
{
    const auto constants = DanielsonLanczos<4, float>::levelConstants();
    EXPECT_EQ(bits(constants.sinHalf), bits(0.70710677f));
    // Not -1: the square of the float sinHalf lies just below one half.
    EXPECT_EQ(bits(constants.cosStepMinusOne), bits(-0.99999994f));
    EXPECT_EQ(bits(constants.sinStep), bits(-1.0f));
}

TEST(DanielsonLanczos, SizeTwoMultipliesByTheUnitTwiddle)
{
    // The products with 1 and 0 are taken even where a plain sum would do, so an infinite
    // partner turns the imaginary parts into NaN (inf * 0) instead of passing through.
    std::array<float, 4> data{2.0f, 3.0f, std::numeric_limits<float>::infinity(), 0.0f};
    DanielsonLanczos<2, float>().apply(data.data());
    EXPECT_EQ(data[0], std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(data[1]));
    EXPECT_EQ(data[2], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(data[3]));

    std::array<float, 4> finite{2.0f, 3.0f, 0.5f, -4.0f};
    DanielsonLanczos<2, float>().apply(finite.data());
    EXPECT_EQ(bits(finite[0]), bits(2.5f));
    EXPECT_EQ(bits(finite[1]), bits(-1.0f));
    EXPECT_EQ(bits(finite[2]), bits(1.5f));
    EXPECT_EQ(bits(finite[3]), bits(7.0f));
}

TEST(DanielsonLanczos, TakesItsSinesAfreshOnEveryCall)
{
    // Two sines per call of every level of size 4 or more: 255 calls of such levels.
    std::vector<float> data = lcgInput(kFloats, 7u);
    for (int frame = 0; frame < 3; ++frame) {
        const long before = sin_calls;
        transform<kCount>(data);
        EXPECT_EQ(sin_calls - before, 510) << "frame " << frame;
    }
}

// --- The reorder ---

// A float-sized stand-in that counts the temporaries an exchange makes and the writes each slot
// of the buffer receives.
struct TrackedValue
{
    int id = 0;
    static inline const TrackedValue* base = nullptr;
    static inline std::array<int, kFloats> writes{};
    static inline int temporaries = 0;

    TrackedValue() = default;
    TrackedValue(const TrackedValue& other) : id(other.id) { ++temporaries; }
    TrackedValue& operator=(const TrackedValue& other)
    {
        id = other.id;
        const std::ptrdiff_t slot = this - base;
        if (slot >= 0 && slot < static_cast<std::ptrdiff_t>(kFloats)) {
            ++writes[static_cast<std::size_t>(slot)];
        }
        return *this;
    }
};

TEST(BitReverseReorder, ExchangesEachReversedPairOnce)
{
    std::vector<TrackedValue> data(kFloats);
    for (std::size_t e = 0; e < kFloats; ++e) {
        data[e].id = static_cast<int>(e);
    }
    TrackedValue::base = data.data();
    TrackedValue::writes.fill(0);
    TrackedValue::temporaries = 0;

    bitReverseReorder<kCount>(data.data());

    // 240 exchanges of a real part and an imaginary part each.
    EXPECT_EQ(TrackedValue::temporaries, 2 * 240);
    int fixedPoints = 0;
    for (std::size_t k = 0; k < kCount; ++k) {
        const std::size_t r = reverseBits(k, 9);
        EXPECT_EQ(data[2 * r].id, static_cast<int>(2 * k)) << "value " << k;
        EXPECT_EQ(data[2 * r + 1].id, static_cast<int>(2 * k + 1)) << "value " << k;
        const int expectedWrites = r == k ? 0 : 1;
        EXPECT_EQ(TrackedValue::writes[2 * k], expectedWrites) << "slot " << k;
        EXPECT_EQ(TrackedValue::writes[2 * k + 1], expectedWrites) << "slot " << k;
        fixedPoints += r == k ? 1 : 0;
    }
    EXPECT_EQ(fixedPoints, 32);
    TrackedValue::base = nullptr;
}

struct ReorderMoveRow
{
    std::size_t from;
    std::size_t to;
};

using BitReverseReorderMoves = RowTable<ReorderMoveRow>;

TEST_P(BitReverseReorderMoves, TheValueLandsInItsReversedSlot)
{
    std::vector<float> data(kFloats, 0.0f);
    data[2 * GetParam().from] = 1.0f;
    data[2 * GetParam().from + 1] = -1.0f;
    bitReverseReorder<kCount>(data.data());
    for (std::size_t k = 0; k < kCount; ++k) {
        const bool here = k == GetParam().to;
        EXPECT_EQ(data[2 * k], here ? 1.0f : 0.0f) << "slot " << k;
        EXPECT_EQ(data[2 * k + 1], here ? -1.0f : 0.0f) << "slot " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Slots,
                         BitReverseReorderMoves,
                         ::testing::Values(ReorderMoveRow{1, 256},
                                           ReorderMoveRow{3, 384},
                                           ReorderMoveRow{16, 16},
                                           ReorderMoveRow{0, 0},
                                           ReorderMoveRow{40, 40},
                                           ReorderMoveRow{56, 56},
                                           ReorderMoveRow{256, 1},
                                           ReorderMoveRow{511, 511},
                                           ReorderMoveRow{2, 128}));

TEST(BitReverseReorder, MovesBitPatternsUnchangedAndUndoesItself)
{
    // Arbitrary bit patterns, NaNs with payloads, negative zero and subnormals among them.
    std::vector<std::uint32_t> patterns(kFloats);
    Lcg lcg{99u};
    for (std::uint32_t& p : patterns) {
        lcg.next();
        p = lcg.state;
    }
    patterns[2] = 0x7fc01234u;  // quiet NaN with payload
    patterns[3] = 0xffa00001u;  // signalling NaN, negative
    patterns[6] = 0x80000000u;  // -0
    patterns[7] = 0x00000001u;  // smallest subnormal
    patterns[10] = 0x7f800000u; // +inf
    std::vector<float> data(kFloats);
    for (std::size_t e = 0; e < kFloats; ++e) {
        data[e] = std::bit_cast<float>(patterns[e]);
    }

    bitReverseReorder<kCount>(data.data());
    for (std::size_t k = 0; k < kCount; ++k) {
        const std::size_t r = reverseBits(k, 9);
        EXPECT_EQ(bits(data[2 * r]), patterns[2 * k]) << "value " << k;
        EXPECT_EQ(bits(data[2 * r + 1]), patterns[2 * k + 1]) << "value " << k;
    }

    bitReverseReorder<kCount>(data.data());
    for (std::size_t e = 0; e < kFloats; ++e) {
        EXPECT_EQ(bits(data[e]), patterns[e]) << "element " << e;
    }
}

// --- Every size against the naive DFT in long double ---

template <typename Size> class DanielsonLanczosSizes : public ::testing::Test
{
};

using Sizes = ::testing::Types<std::integral_constant<std::size_t, 2>,
                               std::integral_constant<std::size_t, 4>,
                               std::integral_constant<std::size_t, 8>,
                               std::integral_constant<std::size_t, 16>,
                               std::integral_constant<std::size_t, 32>,
                               std::integral_constant<std::size_t, 64>,
                               std::integral_constant<std::size_t, 128>,
                               std::integral_constant<std::size_t, 256>,
                               std::integral_constant<std::size_t, 512>>;

class SizeNames
{
  public:
    template <typename Size> static std::string GetName(int)
    {
        return "N" + std::to_string(Size::value);
    }
};

TYPED_TEST_SUITE(DanielsonLanczosSizes, Sizes, SizeNames);

// Relative RMS error over all bins, against unit-variance-like input in [-1, 1). Float rounding
// (2^-24 per operation) grows about with log2 N through the levels; the twiddle recurrence adds
// its own drift, up to about 7e-7 in the twiddle at N = 512. The worst measured over 200 seeds
// is 3.4e-7 (at N = 512); 1e-6 bounds every size with a margin of three.
constexpr double kRelativeRmsBound = 1e-6;

TYPED_TEST(DanielsonLanczosSizes, AgreesWithTheNaiveDftInLongDouble)
{
    constexpr std::size_t n = TypeParam::value;
    const NaiveDft<long double> dft(n);
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        std::vector<float> data = lcgInput(2 * n, seed);
        std::vector<long double> expected(2 * n);
        dft.transform(data.data(), expected.data());
        transform<n>(data);

        long double errorSq = 0.0L;
        long double normSq = 0.0L;
        for (std::size_t e = 0; e < 2 * n; ++e) {
            const long double diff = static_cast<long double>(data[e]) - expected[e];
            errorSq += diff * diff;
            normSq += expected[e] * expected[e];
        }
        const double relativeRms = static_cast<double>(std::sqrt(errorSq / normSq));
        EXPECT_LE(relativeRms, kRelativeRmsBound) << "seed " << seed;
    }
}

TYPED_TEST(DanielsonLanczosSizes, ImpulseIsFlatAndConstantIsBinZero)
{
    constexpr std::size_t n = TypeParam::value;
    std::vector<float> impulse(2 * n, 0.0f);
    impulse[0] = 1.0f;
    transform<n>(impulse);
    for (std::size_t k = 0; k < n; ++k) {
        expectExactly(impulse[2 * k], 1.0f, 2 * k);
        expectExactly(impulse[2 * k + 1], 0.0f, 2 * k + 1);
    }

    std::vector<float> constant(2 * n);
    for (std::size_t k = 0; k < n; ++k) {
        constant[2 * k] = 0.25f;
        constant[2 * k + 1] = -0.5f;
    }
    transform<n>(constant);
    expectExactly(constant[0], 0.25f * static_cast<float>(n), 0);
    expectExactly(constant[1], -0.5f * static_cast<float>(n), 1);
    for (std::size_t e = 2; e < 2 * n; ++e) {
        expectExactly(constant[e], 0.0f, e);
    }
}

TYPED_TEST(DanielsonLanczosSizes, CallsSinTwicePerCallOfEachLevelFromFour)
{
    constexpr std::size_t n = TypeParam::value;
    std::vector<float> data = lcgInput(2 * n, 5u);
    bitReverseReorder<n>(data.data());
    const long before = sin_calls;
    DanielsonLanczos<n, float>().apply(data.data());
    // Levels 4 .. N are called N/4 + ... + 1 times in all: N - 2 sines; size 2 calls none.
    EXPECT_EQ(sin_calls - before, static_cast<long>(n) - 2);
}

// Many inputs of every kind, each size: the breadth-first order gives every value the depth-first
// one gives, bit for bit. Only a NaN's payload is not fixed (the compiler may swap the operands
// of a sum or a product, and with two NaNs that picks the payload that survives): a NaN must
// meet a NaN.
TYPED_TEST(DanielsonLanczosSizes, GivesEveryValueOfTheDepthFirstOrder)
{
    constexpr std::size_t n = TypeParam::value;
    struct Kind
    {
        const char* name;
        float scale; ///< multiplies the LCG values; 0 for raw bit patterns
    };
    const Kind kinds[] = {
        {"unit", 1.0f}, {"large", 0x1p100f}, {"subnormal", 0x1p-130f}, {"bit patterns", 0.0f}};
    for (const Kind& kind : kinds) {
        std::size_t differing = 0;
        for (std::uint32_t seed = 1; seed <= 400; ++seed) {
            std::vector<float> data = lcgInput(2 * n, seed);
            if (kind.scale == 0.0f) {
                Lcg lcg{seed * 2654435761u};
                for (float& v : data) {
                    const std::uint32_t high = lcg.state = lcg.state * 1664525u + 1013904223u;
                    const std::uint32_t low = lcg.state = lcg.state * 1664525u + 1013904223u;
                    v = std::bit_cast<float>((high & 0xffff0000u) | (low >> 16));
                }
            } else {
                for (float& v : data) {
                    v *= kind.scale;
                }
            }
            bitReverseReorder<n>(data.data());
            std::vector<float> expected = data;
            DanielsonLanczos<n, float>().apply(data.data());
            DepthFirstLevel<n>::apply(expected.data());
            for (std::size_t e = 0; e < 2 * n; ++e) {
                const bool same = bits(data[e]) == bits(expected[e]) ||
                                  (std::isnan(data[e]) && std::isnan(expected[e]));
                if (!same && ++differing <= 4) {
                    ADD_FAILURE() << kind.name << ", seed " << seed << ", element " << e << ": 0x"
                                  << std::hex << bits(data[e]) << " instead of 0x"
                                  << bits(expected[e]) << std::dec;
                }
            }
        }
        EXPECT_EQ(differing, 0u) << kind.name;
    }
}

// --- Bit for bit against the independent rendering ---

struct RenderingRow
{
    const char* name;
    std::vector<float> (*make)();
};

using DanielsonLanczosRendering = RowTable<RenderingRow>;

TEST_P(DanielsonLanczosRendering, MatchesTheIterativeRenderingBitForBit)
{
    const std::vector<float> input = GetParam().make();
    std::vector<float> actual = input;
    transform<kCount>(actual);
    std::vector<float> expected = input;
    referenceTransform(expected);

    std::size_t mismatches = 0;
    for (std::size_t e = 0; e < kFloats; ++e) {
        if (bits(actual[e]) != bits(expected[e])) {
            if (++mismatches <= 8) {
                ADD_FAILURE() << "element " << e << ": " << actual[e] << " (0x" << std::hex
                              << bits(actual[e]) << ") instead of " << expected[e] << " (0x"
                              << bits(expected[e]) << ")" << std::dec;
            }
        }
    }
    if (mismatches > 0) {
        ADD_FAILURE() << mismatches << " elements differ; bins left in "
                      << leaveBins(GetParam().name, actual, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs,
    DanielsonLanczosRendering,
    ::testing::Values(RenderingRow{"LcgSeed20240521", [] { return lcgInput(kFloats, 20240521u); }},
                      RenderingRow{"LcgSeed1TimesThirtyTwoThousand",
                                   [] {
                                       std::vector<float> d = lcgInput(kFloats, 1u);
                                       for (float& v : d) {
                                           v *= 32768.0f;
                                       }
                                       return d;
                                   }},
                      RenderingRow{"ImpulseAtOne",
                                   [] {
                                       std::vector<float> d(kFloats, 0.0f);
                                       d[2] = 1.0f;
                                       return d;
                                   }},
                      RenderingRow{"AllOnes", [] { return std::vector<float>(kFloats, 1.0f); }}),
    [](const ::testing::TestParamInfo<RenderingRow>& param) { return param.param.name; });

} // namespace
