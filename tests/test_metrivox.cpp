// SPDX-License-Identifier: MIT
// Tests of the tempo detector: its state tables, every step of a frame on hand-built bands, the
// key rules, the contests and the beat clock bit for bit, the repairs of faulty input, and
// scenarios through the real transform at 60 frames per second on virtual time.
#include "Metrivox.h"
#include "support/Rows.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

constexpr int bands = Metrivox::band_count;
constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();
constexpr int int_max = std::numeric_limits<int>::max();
constexpr int int_min = std::numeric_limits<int>::min();

std::uint32_t bits(float v)
{
    return std::bit_cast<std::uint32_t>(v);
}

::testing::AssertionResult sameBits(float actual, float expected)
{
    if (bits(actual) == bits(expected)) {
        return ::testing::AssertionSuccess();
    }
    std::ostringstream text;
    text << std::setprecision(9) << actual << " (0x" << std::hex << bits(actual) << ") is not "
         << std::dec << expected << " (0x" << std::hex << bits(expected) << ")";
    return ::testing::AssertionFailure() << text.str();
}

// Every field of two detectors, floats by their bits, the contests entry by entry.
void expectSameState(const Metrivox& a, const Metrivox& b)
{
    EXPECT_TRUE(sameBits(a.low_bpm, b.low_bpm)) << "low_bpm";
    EXPECT_TRUE(sameBits(a.high_bpm, b.high_bpm)) << "high_bpm";
    EXPECT_EQ(a.band_source, b.band_source);
    EXPECT_TRUE(sameBits(a.beat_period, b.beat_period)) << "beat_period";
    EXPECT_TRUE(sameBits(a.winner_period, b.winner_period)) << "winner_period";
    EXPECT_TRUE(sameBits(a.coarse_winner_period, b.coarse_winner_period)) << "coarse_winner_period";
    EXPECT_TRUE(sameBits(a.winner_score, b.winner_score)) << "winner_score";
    EXPECT_EQ(a.winner_key, b.winner_key);
    EXPECT_TRUE(sameBits(a.coarse_winner_score, b.coarse_winner_score)) << "coarse_winner_score";
    EXPECT_EQ(a.coarse_winner_key, b.coarse_winner_key);
    EXPECT_TRUE(sameBits(a.pick_period, b.pick_period)) << "pick_period";
    EXPECT_TRUE(sameBits(a.period_spread, b.period_spread)) << "period_spread";
    EXPECT_TRUE(sameBits(a.last_time, b.last_time)) << "last_time";
    EXPECT_TRUE(sameBits(a.frame_delta, b.frame_delta)) << "frame_delta";
    EXPECT_TRUE(sameBits(a.elapsed_total, b.elapsed_total)) << "elapsed_total";
    EXPECT_TRUE(sameBits(a.beat_clock, b.beat_clock)) << "beat_clock";
    EXPECT_EQ(a.beats_elapsed, b.beats_elapsed);
    EXPECT_EQ(a.halves_elapsed, b.halves_elapsed);
    EXPECT_EQ(a.quarters_elapsed, b.quarters_elapsed);
    EXPECT_TRUE(sameBits(a.onset_ratio, b.onset_ratio)) << "onset_ratio";
    EXPECT_TRUE(sameBits(a.reward_unit, b.reward_unit)) << "reward_unit";
    EXPECT_TRUE(sameBits(a.quality_fade, b.quality_fade)) << "quality_fade";
    EXPECT_TRUE(sameBits(a.smoothing_rate, b.smoothing_rate)) << "smoothing_rate";
    EXPECT_TRUE(sameBits(a.score_ceiling, b.score_ceiling)) << "score_ceiling";
    EXPECT_EQ(a.min_voters, b.min_voters);
    EXPECT_TRUE(sameBits(a.quality_sum, b.quality_sum)) << "quality_sum";
    EXPECT_TRUE(sameBits(a.quality_mean, b.quality_mean)) << "quality_mean";
    EXPECT_TRUE(sameBits(a.quality_sum_avg, b.quality_sum_avg)) << "quality_sum_avg";
    EXPECT_TRUE(sameBits(a.quality_mean_avg, b.quality_mean_avg)) << "quality_mean_avg";
    for (int i = 0; i < bands; ++i) {
        EXPECT_TRUE(sameBits(a.band_level[i], b.band_level[i])) << "band_level " << i;
        EXPECT_TRUE(sameBits(a.band_fast[i], b.band_fast[i])) << "band_fast " << i;
        EXPECT_TRUE(sameBits(a.band_slow[i], b.band_slow[i])) << "band_slow " << i;
        EXPECT_TRUE(sameBits(a.last_onset[i], b.last_onset[i])) << "last_onset " << i;
        EXPECT_TRUE(sameBits(a.band_period[i], b.band_period[i])) << "band_period " << i;
        EXPECT_TRUE(sameBits(a.band_period_slow[i], b.band_period_slow[i]))
            << "band_period_slow " << i;
        EXPECT_TRUE(sameBits(a.band_quality[i], b.band_quality[i])) << "band_quality " << i;
        EXPECT_EQ(a.band_onset[i], b.band_onset[i]) << "band_onset " << i;
    }
    auto same_map = [](const metrivox::ContestMap& x, const metrivox::ContestMap& y) {
        if (x.size() != y.size()) {
            return false;
        }
        return std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
            return p.first == q.first && bits(p.second) == bits(q.second);
        });
    };
    EXPECT_TRUE(same_map(a.tempo_votes, b.tempo_votes)) << "tempo_votes";
    EXPECT_TRUE(same_map(a.coarse_votes, b.coarse_votes)) << "coarse_votes";
}

// Gives every field a value of its own, so that a test sees which ones a call touched.
void dirty(Metrivox& d)
{
    d.beat_period = 0.51f;
    d.winner_period = 0.52f;
    d.coarse_winner_period = 0.53f;
    d.winner_score = 41.0f;
    d.winner_key = 1153;
    d.coarse_winner_score = 42.0f;
    d.coarse_winner_key = 115;
    d.pick_period = 0.54f;
    d.period_spread = 0.01f;
    d.last_time = 12.5f;
    d.frame_delta = 0.017f;
    d.elapsed_total = 12.4f;
    d.beat_clock = 0.03f;
    d.beats_elapsed = 7;
    d.halves_elapsed = 14;
    d.quarters_elapsed = 29;
    d.quality_sum = 300.0f;
    d.quality_mean = 2.34375f;
    d.quality_sum_avg = 290.0f;
    d.quality_mean_avg = 1.5f;
    for (int i = 0; i < bands; ++i) {
        d.band_level[i] = 3.0f + static_cast<float>(i);
        d.band_fast[i] = 2.0f + static_cast<float>(i);
        d.band_slow[i] = 1.0f + static_cast<float>(i);
        d.last_onset[i] = 12.0f;
        d.band_period[i] = 0.45f;
        d.band_period_slow[i] = 0.46f;
        d.band_quality[i] = 9.0f;
        d.band_onset[i] = true;
    }
    d.tempo_votes[1153] = 41.0f;
    d.coarse_votes[115] = 42.0f;
}

std::vector<float> zeros(std::size_t n = 1024)
{
    return std::vector<float>(n, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// State after construction and after reset

enum class OnReset { Zeroed, Kept };

struct FieldRow
{
    const char* name;
    std::variant<float Metrivox::*, int Metrivox::*> member;
    double constructed; // for 85 to 159 BPM
    OnReset on_reset;
};

const FieldRow field_rows[] = {
    {"low_bpm", &Metrivox::low_bpm, 85.0, OnReset::Kept},
    {"high_bpm", &Metrivox::high_bpm, 159.0, OnReset::Kept},
    {"beat_period", &Metrivox::beat_period, 0.0, OnReset::Zeroed},
    {"winner_period", &Metrivox::winner_period, 0.0, OnReset::Zeroed},
    {"coarse_winner_period", &Metrivox::coarse_winner_period, 0.0, OnReset::Kept},
    {"winner_score", &Metrivox::winner_score, 0.0, OnReset::Zeroed},
    {"winner_key", &Metrivox::winner_key, 0.0, OnReset::Zeroed},
    {"coarse_winner_score", &Metrivox::coarse_winner_score, 0.0, OnReset::Kept},
    {"coarse_winner_key", &Metrivox::coarse_winner_key, 0.0, OnReset::Kept},
    {"pick_period", &Metrivox::pick_period, 0.0, OnReset::Kept},
    {"period_spread", &Metrivox::period_spread, 0.0, OnReset::Zeroed},
    {"last_time", &Metrivox::last_time, 0.0, OnReset::Zeroed},
    {"frame_delta", &Metrivox::frame_delta, 0.0, OnReset::Zeroed},
    {"elapsed_total", &Metrivox::elapsed_total, 0.0, OnReset::Zeroed},
    {"beat_clock", &Metrivox::beat_clock, 0.0, OnReset::Zeroed},
    {"beats_elapsed", &Metrivox::beats_elapsed, 0.0, OnReset::Kept},
    {"halves_elapsed", &Metrivox::halves_elapsed, 0.0, OnReset::Kept},
    {"quarters_elapsed", &Metrivox::quarters_elapsed, 0.0, OnReset::Kept},
    {"onset_ratio", &Metrivox::onset_ratio, 0.925, OnReset::Kept},
    {"reward_unit", &Metrivox::reward_unit, 7.0, OnReset::Kept},
    {"quality_fade", &Metrivox::quality_fade, 0.95, OnReset::Kept},
    {"smoothing_rate", &Metrivox::smoothing_rate, 12.0, OnReset::Kept},
    {"score_ceiling", &Metrivox::score_ceiling, 60.0, OnReset::Kept},
    {"min_voters", &Metrivox::min_voters, 6.0, OnReset::Kept},
    {"quality_sum", &Metrivox::quality_sum, 1.0, OnReset::Kept},
    {"quality_mean", &Metrivox::quality_mean, 1.0, OnReset::Kept},
    {"quality_sum_avg", &Metrivox::quality_sum_avg, 1.0, OnReset::Kept},
    {"quality_mean_avg", &Metrivox::quality_mean_avg, 0.001, OnReset::Kept},
};

using MetrivoxField = RowTable<FieldRow>;

TEST_P(MetrivoxField, HoldsItsStartingValueAfterConstruction)
{
    const Metrivox d(85.0f, 159.0f, nullptr);
    const FieldRow& row = GetParam();
    if (auto* f = std::get_if<float Metrivox::*>(&row.member)) {
        // The decimal constants are single precision: 0.925 is 0.92500001, 0.95 is 0.94999999.
        EXPECT_TRUE(sameBits(d.**f, static_cast<float>(row.constructed)));
    } else {
        EXPECT_EQ(d.*std::get<int Metrivox::*>(row.member), static_cast<int>(row.constructed));
    }
}

using MetrivoxFieldReset = RowTable<std::tuple<FieldRow, bool>>;

TEST_P(MetrivoxFieldReset, IsZeroedOrKeptByEitherFlag)
{
    const auto& [row, flag] = GetParam();
    Metrivox d(85.0f, 159.0f, nullptr);
    dirty(d);
    const Metrivox before = d;
    d.reset(flag);
    if (auto* f = std::get_if<float Metrivox::*>(&row.member)) {
        const float expected = row.on_reset == OnReset::Zeroed ? 0.0f : before.**f;
        EXPECT_TRUE(sameBits(d.**f, expected));
    } else {
        auto m = std::get<int Metrivox::*>(row.member);
        EXPECT_EQ(d.*m, row.on_reset == OnReset::Zeroed ? 0 : before.*m);
    }
}

INSTANTIATE_TEST_SUITE_P(Fields, MetrivoxField, ::testing::ValuesIn(field_rows));
INSTANTIATE_TEST_SUITE_P(Fields,
                         MetrivoxFieldReset,
                         ::testing::Combine(::testing::ValuesIn(field_rows), ::testing::Bool()));

enum class BandStart { Zero, Seed, Kept };

struct ArrayRow
{
    const char* name;
    float (Metrivox::*member)[Metrivox::band_count];
    BandStart constructed;
    BandStart reset_true;
    BandStart reset_false;
};

class MetrivoxBandArray : public ::testing::TestWithParam<ArrayRow>
{
  protected:
    static float expected(BandStart start, float seed, float before)
    {
        switch (start) {
        case BandStart::Zero:
            return 0.0f;
        case BandStart::Seed:
            return seed;
        case BandStart::Kept:
            break;
        }
        return before;
    }
};

TEST_P(MetrivoxBandArray, StartsAndResetsAsTabled)
{
    const ArrayRow& row = GetParam();
    const Metrivox fresh(85.0f, 159.0f, nullptr);
    Metrivox by_true = fresh;
    Metrivox by_false = fresh;
    dirty(by_true);
    dirty(by_false);
    const Metrivox before = by_true;
    by_true.reset(true);
    by_false.reset(false);
    for (int i = 0; i < bands; ++i) {
        const float seed = fresh.band_period[i];
        EXPECT_TRUE(sameBits((fresh.*row.member)[i], expected(row.constructed, seed, 0.0f)))
            << "constructed, band " << i;
        EXPECT_TRUE(sameBits((by_true.*row.member)[i],
                             expected(row.reset_true, seed, (before.*row.member)[i])))
            << "reset(true), band " << i;
        EXPECT_TRUE(sameBits((by_false.*row.member)[i],
                             expected(row.reset_false, seed, (before.*row.member)[i])))
            << "reset(false), band " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Arrays,
    MetrivoxBandArray,
    ::testing::Values(ArrayRow{"band_level", &Metrivox::band_level, BandStart::Zero,
                               BandStart::Zero, BandStart::Kept},
                      ArrayRow{"band_fast", &Metrivox::band_fast, BandStart::Zero, BandStart::Zero,
                               BandStart::Kept},
                      ArrayRow{"band_slow", &Metrivox::band_slow, BandStart::Zero, BandStart::Zero,
                               BandStart::Kept},
                      ArrayRow{"last_onset", &Metrivox::last_onset, BandStart::Zero,
                               BandStart::Zero, BandStart::Zero},
                      ArrayRow{"band_period", &Metrivox::band_period, BandStart::Seed,
                               BandStart::Seed, BandStart::Seed},
                      ArrayRow{"band_period_slow", &Metrivox::band_period_slow, BandStart::Seed,
                               BandStart::Seed, BandStart::Seed},
                      ArrayRow{"band_quality", &Metrivox::band_quality, BandStart::Zero,
                               BandStart::Zero, BandStart::Zero}));

TEST(Metrivox, ResetClearsOnsetFlagsAndEmptiesBothContests)
{
    for (const bool flag : {true, false}) {
        Metrivox d(85.0f, 159.0f, nullptr);
        dirty(d);
        d.reset(flag);
        EXPECT_TRUE(d.tempo_votes.empty());
        EXPECT_TRUE(d.coarse_votes.empty());
        for (int i = 0; i < bands; ++i) {
            EXPECT_FALSE(d.band_onset[i]) << "band " << i;
        }
    }
}

TEST(Metrivox, ConstructionKeepsTheBandSourceAndStartsWithEmptyContests)
{
    Metrivox source(85.0f, 159.0f, nullptr);
    const Metrivox d(85.0f, 159.0f, &source);
    EXPECT_EQ(d.band_source, &source);
    EXPECT_TRUE(d.tempo_votes.empty());
    EXPECT_TRUE(d.coarse_votes.empty());
    for (int i = 0; i < bands; ++i) {
        EXPECT_FALSE(d.band_onset[i]);
    }
}

// ---------------------------------------------------------------------------------------------
// Seeds: P(i) = 60 / (low + 5) + (60 / (high - 5) - 60 / (low + 5)) * (i / 128), in double from
// the float sums, rounded once. Expected bits from exact rational arithmetic rounded to float.

struct SeedRow
{
    float low;
    float high;
    int band;
    std::uint32_t seed_bits;
};

using MetrivoxSeed = RowTable<SeedRow>;

TEST_P(MetrivoxSeed, IsTheDoublePrecisionSpreadRoundedOnce)
{
    const SeedRow& row = GetParam();
    const Metrivox d(row.low, row.high, nullptr);
    EXPECT_EQ(bits(d.band_period[row.band]), row.seed_bits);
    EXPECT_EQ(bits(d.band_period_slow[row.band]), row.seed_bits);
}

INSTANTIATE_TEST_SUITE_P(Ranges,
                         MetrivoxSeed,
                         ::testing::Values(SeedRow{85, 159, 0, 0x3f2aaaab},   // 0.6666667 (90 BPM)
                                           SeedRow{85, 159, 1, 0x3f2a1cd0},   // 0.66450214
                                           SeedRow{85, 159, 64, 0x3f073416},  // 0.5281385
                                           SeedRow{85, 159, 127, 0x3ec896b8}, // 0.3917749
                                           SeedRow{60, 200, 0, 0x3f6c4ec5},   // 0.92307693
                                           SeedRow{60, 200, 64, 0x3f1d89d9},  // 0.61538464
                                           SeedRow{60, 200, 127, 0x3ea00000}, // 0.3125
                                           SeedRow{120, 121, 0, 0x3ef5c28f},  // 0.48 (125 BPM)
                                           SeedRow{120, 121, 127, 0x3f0456dd})); // 0.51695043

// ---------------------------------------------------------------------------------------------
// Frame entry

struct EntryRow
{
    const char* name;
    float last_time; // before the call; 0 = no time base
    float time;
    float expect_last_time;
    float expect_delta;
    bool runs_frame;
};

using MetrivoxEntry = RowTable<EntryRow>;

TEST_P(MetrivoxEntry, StoresRunsOrResets)
{
    const EntryRow& row = GetParam();
    Metrivox d(85.0f, 159.0f, nullptr);
    d.last_time = row.last_time;
    d.elapsed_total = row.last_time; // as if the clock had run since 0
    const Metrivox before = d;
    d.process(row.time, zeros());

    EXPECT_TRUE(sameBits(d.last_time, row.expect_last_time));
    EXPECT_TRUE(sameBits(d.frame_delta, row.expect_delta));
    if (row.runs_frame) {
        // A silent band loop floors every quality at 0.001 and takes the statistics.
        EXPECT_TRUE(sameBits(d.band_quality[0], 0.001f));
        EXPECT_TRUE(sameBits(d.elapsed_total, before.elapsed_total + row.expect_delta));
    } else if (before.last_time != 0.0f && before.last_time > row.time) {
        Metrivox expected = before;
        expected.reset(true);
        expectSameState(d, expected);
    } else {
        Metrivox expected = before;
        expected.last_time = row.expect_last_time;
        expectSameState(d, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Times,
    MetrivoxEntry,
    ::testing::Values(EntryRow{"FirstCallStoresItsTime", 0.0f, 0.5f, 0.5f, 0.0f, false},
                      EntryRow{"FirstCallAtZeroKeepsNoTimeBase", 0.0f, 0.0f, 0.0f, 0.0f, false},
                      EntryRow{"NegativeZeroCountsAsNoTimeBase", -0.0f, 0.25f, 0.25f, 0.0f, false},
                      EntryRow{"EqualTimeRunsAFrameOfZero", 0.5f, 0.5f, 0.5f, 0.0f, true},
                      EntryRow{"LaterTimeRunsAFrame", 0.5f, 0.75f, 0.75f, 0.25f, true},
                      EntryRow{"BackwardTimeResets", 0.5f, 0.25f, 0.0f, 0.0f, false}));

TEST(Metrivox, AFirstCallAtZeroLeavesTheNextCallToStoreItsTime)
{
    Metrivox d(85.0f, 159.0f, nullptr);
    d.process(0.0f, zeros());
    d.process(0.016f, zeros());
    const Metrivox fresh(85.0f, 159.0f, nullptr);
    Metrivox expected = fresh;
    expected.last_time = 0.016f;
    expectSameState(d, expected);
    d.process(0.033f, zeros());
    EXPECT_TRUE(sameBits(d.frame_delta, 0.033f - 0.016f));
}

TEST(Metrivox, BackwardTimeResetsWithTheFlagAndIgnoresTheSpectrum)
{
    Metrivox d(85.0f, 159.0f, nullptr);
    dirty(d);
    Metrivox expected = d;
    expected.reset(true);
    d.process(3.0f, std::vector<float>(1024, nan_f));
    expectSameState(d, expected);
    // The call after the reset only stores its time.
    d.process(3.5f, zeros());
    expected.last_time = 3.5f;
    expectSameState(d, expected);
}

TEST(Metrivox, ElapsedTotalSumsTheFrameDeltasInSinglePrecision)
{
    Metrivox d(85.0f, 159.0f, nullptr);
    float expected = 0.0f;
    float previous = 0.016f;
    d.process(previous, zeros());
    for (int n = 2; n < 50; ++n) {
        const auto t = static_cast<float>(static_cast<double>(n * 1000 / 60) / 1000.0);
        d.process(t, zeros());
        expected = expected + (t - previous);
        previous = t;
    }
    EXPECT_TRUE(sameBits(d.elapsed_total, expected));
}

TEST(Metrivox, ANaNBeatPeriodIsZeroThroughoutTheBandAnalysis)
{
    // A held onset draws the penalty when |band_period - beat_period| > period_spread: with the
    // NaN repaired to 0 that holds (0.5 > 0); a NaN would make the test false.
    Metrivox source(85.0f, 159.0f, nullptr);
    for (int i = 0; i < bands; ++i) {
        source.band_fast[i] = 1.0f;
        source.band_slow[i] = 0.5f;
    }
    Metrivox d(85.0f, 159.0f, &source);
    d.min_voters = bands + 1; // keep the contest out of it
    d.last_time = 1.0f;
    d.beat_period = nan_f;
    for (int i = 0; i < bands; ++i) {
        d.band_onset[i] = true;
        d.band_period[i] = 0.5f;
        d.band_quality[i] = 10.0f;
        d.last_onset[i] = 1.5f;
    }
    d.process(1.5f, zeros());
    EXPECT_TRUE(sameBits(d.beat_period, 0.0f));
    // double on purpose: the penalty step as the detector takes it
    const auto penalised = static_cast<float>(10.0 + ((-0.1 * 10.0) * static_cast<double>(0.95f)) *
                                                         static_cast<double>(0.5f));
    EXPECT_TRUE(sameBits(d.band_quality[0], penalised));
}

// A spectrum that is not a positive multiple of 128 floats, or a NaN time, is refused: nothing
// changes, on a new detector and on a running one.
struct RefusedRow
{
    std::size_t length;
    float time;
};

using MetrivoxRefused = RowTable<RefusedRow>;

TEST_P(MetrivoxRefused, ChangesNothing)
{
    Metrivox fresh(85.0f, 159.0f, nullptr);
    const Metrivox fresh_before = fresh;
    fresh.process(GetParam().time, std::vector<float>(GetParam().length, 1.0f));
    expectSameState(fresh, fresh_before);

    Metrivox running(85.0f, 159.0f, nullptr);
    dirty(running);
    const Metrivox running_before = running;
    running.process(GetParam().time, std::vector<float>(GetParam().length, 1.0f));
    expectSameState(running, running_before);
}

INSTANTIATE_TEST_SUITE_P(Spectra,
                         MetrivoxRefused,
                         ::testing::Values(RefusedRow{0, 13.0f},
                                           RefusedRow{1, 13.0f},
                                           RefusedRow{127, 13.0f},
                                           RefusedRow{129, 13.0f},
                                           RefusedRow{1000, 13.0f},
                                           RefusedRow{1023, 13.0f},
                                           RefusedRow{1025, 13.0f},
                                           RefusedRow{1024, nan_f},
                                           RefusedRow{1024, -nan_f}));

using MetrivoxBandWidth = RowTable<std::size_t>;

TEST_P(MetrivoxBandWidth, IsTheLengthOver128AndEachBandAveragesItsOwnFloats)
{
    const std::size_t length = GetParam();
    const std::size_t width = length / 128;
    std::vector<float> spectrum(length);
    for (std::size_t k = 0; k < length; ++k) {
        spectrum[k] = (k % 2 == 0 ? 1.0f : -1.0f) * static_cast<float>(k + 1);
    }
    Metrivox d(85.0f, 159.0f, nullptr);
    d.last_time = 1.0f;
    d.process(1.0f, spectrum);
    for (const int b : {0, 5, 127}) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < width; ++k) {
            sum = sum + static_cast<float>(static_cast<std::size_t>(b) * width + k + 1);
        }
        EXPECT_TRUE(sameBits(d.band_level[b], sum / static_cast<float>(width))) << "band " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, MetrivoxBandWidth, ::testing::Values(128, 256, 1024, 2048));

TEST(Metrivox, WithABandSourceCopiesItsLevelsAndReadsNoSpectrumValues)
{
    Metrivox source(85.0f, 159.0f, nullptr);
    for (int i = 0; i < bands; ++i) {
        source.band_level[i] = 4.0f + static_cast<float>(i);
        source.band_fast[i] = 2.0f;
        source.band_slow[i] = 1.0f;
    }
    Metrivox with_nan(85.0f, 159.0f, &source);
    Metrivox with_zeros(85.0f, 159.0f, &source);
    for (Metrivox* d : {&with_nan, &with_zeros}) {
        d->last_time = 1.0f;
    }
    with_nan.process(1.25f, std::vector<float>(1024, nan_f));
    with_zeros.process(1.25f, zeros());
    expectSameState(with_nan, with_zeros);
    for (int i = 0; i < bands; ++i) {
        EXPECT_TRUE(sameBits(with_nan.band_level[i], source.band_level[i]));
        EXPECT_TRUE(sameBits(with_nan.band_fast[i], 2.0f));
        EXPECT_TRUE(sameBits(with_nan.band_slow[i], 1.0f));
    }
    // The length still sets the bands, so a short spectrum is still refused.
    const Metrivox before = with_zeros;
    with_zeros.process(1.5f, zeros(100));
    expectSameState(with_zeros, before);
}

// ---------------------------------------------------------------------------------------------
// Band loop on hand-built bands

const float min_period_85_159 = 60.0f / 159.0f; // 0.37735850
const float max_period_85_159 = 60.0f / 85.0f;  // 0.70588237

// One band-loop frame with everything else held still: every band alike, band_fast 1 and
// band_slow 0.5 (in onset, and not in onset at the last frame), a frame of zero length (so the
// levels, the penalty and the statistics stand still) and the contest kept out (min_voters above
// the band count). With last_onset 0, the call's time t is the interval.
Metrivox onsetFrame(float period, float quality, float beat_period, float quality_mean, float t)
{
    Metrivox d(85.0f, 159.0f, nullptr);
    d.min_voters = bands + 1;
    d.last_time = t;
    d.beat_period = beat_period;
    d.quality_mean = quality_mean;
    for (int i = 0; i < bands; ++i) {
        d.band_fast[i] = 1.0f;
        d.band_slow[i] = 0.5f;
        d.band_period[i] = period;
        d.band_period_slow[i] = period;
        d.band_quality[i] = quality;
    }
    d.process(t, zeros());
    return d;
}

struct RewardRow
{
    const char* name;
    float period;
    float interval;
    float added; // 0 = not matched
};

void PrintTo(const RewardRow& row, std::ostream* os)
{
    *os << row.name;
}

using MetrivoxReward = RowTable<RewardRow>;

TEST_P(MetrivoxReward, AddsEveryRewardWhoseToleranceHoldsStrictly)
{
    const RewardRow& row = GetParam();
    const Metrivox d = onsetFrame(row.period, 0.0f, 0.0f, 1.0f, row.interval);
    for (const int b : {0, 77, 127}) {
        if (row.added != 0.0f) {
            EXPECT_TRUE(sameBits(d.band_quality[b], row.added)) << "band " << b;
            EXPECT_TRUE(sameBits(d.last_onset[b], row.interval)) << "a match moves the onset";
        } else {
            // Unmatched in range: the flat loss of 0.1 from 0, then the floor.
            EXPECT_TRUE(sameBits(d.band_quality[b], 0.001f)) << "band " << b;
            EXPECT_TRUE(sameBits(d.last_onset[b], 0.0f)) << "no match, the onset stays";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Brackets,
    MetrivoxReward,
    ::testing::Values(RewardRow{"Within0_1Percent", 0.5f, 0.5002f, 279.125f},
                      // |p - c| == p * 0.001f exactly: the first entry fails, being strict.
                      RewardRow{"Exactly0_1PercentMissesTheFirstEntry", 0.5035400390625f,
                                0.5030364990234375f, 139.125f},
                      RewardRow{"Within0_5Percent", 0.5f, 0.501f, 139.125f},
                      RewardRow{"Within1Percent", 0.5f, 0.503f, 69.125f},
                      RewardRow{"Within2Percent", 0.5f, 0.493f, 13.125f},
                      RewardRow{"Within4Percent", 0.5f, 0.515f, 6.125f},
                      RewardRow{"Within8Percent", 0.5f, 0.47f, 2.625f},
                      RewardRow{"Within10Percent", 0.5f, 0.545f, 0.875f},
                      // 0.625 * 0.1f rounds to exactly 0.0625 = |0.625 - 0.5625|: no entry holds.
                      RewardRow{"Exactly10PercentIsNoMatch", 0.625f, 0.5625f, 0.0f},
                      RewardRow{"Beyond10PercentIsNoMatch", 0.5f, 0.56f, 0.0f}));

struct IntervalRow
{
    const char* name;
    float period;
    float quality;
    float beat_period;
    float interval;
    float expect_quality;
    float expect_last_onset;
    float expect_period;
    float expect_slow;
};

void PrintTo(const IntervalRow& row, std::ostream* os)
{
    *os << row.name;
}

using MetrivoxInterval = RowTable<IntervalRow>;

TEST_P(MetrivoxInterval, ScoresTimesAndMovesAsTabled)
{
    const IntervalRow& row = GetParam();
    const Metrivox d = onsetFrame(row.period, row.quality, row.beat_period, 1.0f, row.interval);
    EXPECT_TRUE(sameBits(d.band_quality[9], row.expect_quality)) << "quality";
    EXPECT_TRUE(sameBits(d.last_onset[9], row.expect_last_onset)) << "last_onset";
    EXPECT_TRUE(sameBits(d.band_period[9], row.expect_period)) << "band_period";
    EXPECT_TRUE(sameBits(d.band_period_slow[9], row.expect_slow)) << "band_period_slow";
}

// A weak band (quality_mean 1.0 * 0.96 > its quality) with a beat period moves a tenth of the way
// toward an unmatched interval in range, and half way toward the beat period after an over-long
// one. Differences in float, the factor and the sum in double.
float tenthToward(float from, float to)
{
    return static_cast<float>(static_cast<double>(from) + static_cast<double>(from - to) * -0.1);
}
float halfToward(float from, float to)
{
    return static_cast<float>(static_cast<double>(from) + static_cast<double>(from - to) * -0.5);
}

const float to_max = tenthToward(0.5f, max_period_85_159);
const float to_min = tenthToward(0.5f, min_period_85_159);
const float to_beat = halfToward(0.5f, 0.45f);

INSTANTIATE_TEST_SUITE_P(
    Rows,
    MetrivoxInterval,
    ::testing::Values(
        // 1.0 s is over max_period; its half 0.5 s scores against 0.502 (0.4 %: 139.125), and
        // the period takes the half at once (gain min(1, 13.9)), not the whole interval.
        IntervalRow{"HalfIntervalScoresTwoPeriodsAsOne", 0.502f, 0.0f, 0.0f, 1.0f, 139.125f, 1.0f,
                    0.5f, 0.5f},
        // Half of 1.2 s is 20 % off: unmatched, timing restarts, the whole interval is over-long.
        IntervalRow{"UnmatchedHalfRestartsTimingAndMovesTowardTheBeat", 0.5f, 0.5f, 0.45f, 1.2f,
                    0.001f, 1.2f, to_beat, halfToward(0.5f, to_beat)},
        IntervalRow{"OverLongWithHalfBelowRangeLosesSevenTenths", 0.5f, 5.0f, 0.45f, 0.72f,
                    static_cast<float>(5.0 - 0.7000000000000001), 0.72f, 0.5f, 0.5f},
        // Exactly max_period is over-long for scoring (half below range: no candidate) but in
        // range for the loss, whose bounds are inclusive.
        IntervalRow{"ExactlyMaxPeriodRestartsTimingAndTakesTheInRangeLoss", 0.5f, 0.5f, 0.45f,
                    max_period_85_159, 0.4f, max_period_85_159, to_max, tenthToward(0.5f, to_max)},
        IntervalRow{"ExactlyMinPeriodIsNotScoredButTakesTheInRangeLoss", 0.5f, 0.5f, 0.45f,
                    min_period_85_159, 0.4f, 0.0f, to_min, tenthToward(0.5f, to_min)},
        IntervalRow{"BelowMinPeriodChangesNothing", 0.5f, 0.5f, 0.45f, 0.2f, 0.5f, 0.0f, 0.5f,
                    0.5f},
        IntervalRow{"WeakBandWithoutBeatPeriodStays", 0.5f, 0.5f, 0.0f, 0.6f, 0.4f, 0.0f, 0.5f,
                    0.5f},
        IntervalRow{"StrongBandStays", 0.5f, 2.0f, 0.45f, 0.6f, static_cast<float>(2.0 - 0.1), 0.0f,
                    0.5f, 0.5f},
        // Clamped first: 0.9 s is scored as max_period, 0.8 % from 0.7 s (69.125); unclamped it
        // would be 22 % off and unmatched.
        IntervalRow{"PeriodsAreClampedBeforeScoring", 0.9f, 0.0f, 0.0f, 0.7f, 69.125f, 0.7f, 0.7f,
                    0.7f}));

TEST(Metrivox, AMatchedBandTracksByItsQualityOverThePreviousMean)
{
    // quality 279.125 after this frame's rewards over quality_mean 100: the gain is
    // 2.79125f * 0.1 in double, rounded to float, below 1.
    const Metrivox d = onsetFrame(0.5f, 0.0f, 0.0f, 100.0f, 0.5002f);
    const float ratio = 279.125f / 100.0f;
    const auto gain = static_cast<float>(static_cast<double>(ratio) * 0.1);
    ASSERT_LT(gain, 1.0f);
    const float period = 0.5f - (0.5f - 0.5002f) * gain;
    EXPECT_TRUE(sameBits(d.band_period[3], period));
    EXPECT_TRUE(sameBits(d.band_period_slow[3], 0.5f - (0.5f - period) * gain));
}

TEST(Metrivox, AHeldOnsetIsScoredOnItsFirstFrameOnly)
{
    Metrivox source(85.0f, 159.0f, nullptr);
    for (int i = 0; i < bands; ++i) {
        source.band_fast[i] = 1.0f;
        source.band_slow[i] = 0.5f; // in onset on every frame
    }
    Metrivox d(85.0f, 159.0f, &source);
    d.min_voters = bands + 1;
    d.last_time = 1.0f;
    for (int i = 0; i < bands; ++i) {
        d.band_period[i] = 0.5f;
        d.band_period_slow[i] = 0.5f;
        d.last_onset[i] = 1.0f;
    }
    auto penalised = [](float q, float delta) {
        // double on purpose: the penalty step
        const auto wide = static_cast<double>(q);
        return static_cast<float>(wide + ((-0.1 * wide) * static_cast<double>(0.95f)) *
                                             static_cast<double>(delta));
    };
    d.process(1.5f, zeros()); // rising edge, exactly one period: 279.125, then the penalty
    const float first = penalised(279.125f, 0.5f);
    EXPECT_TRUE(sameBits(d.band_quality[0], first));
    EXPECT_TRUE(sameBits(d.last_onset[0], 1.5f));

    Metrivox edge_again = d;
    for (int i = 0; i < bands; ++i) {
        edge_again.band_onset[i] = false;
    }
    d.process(2.0f, zeros()); // held: only the penalty
    EXPECT_TRUE(sameBits(d.band_quality[0], penalised(first, 0.5f)));
    EXPECT_TRUE(sameBits(d.last_onset[0], 1.5f));
    edge_again.process(2.0f, zeros()); // the same frame as a new edge scores again
    EXPECT_TRUE(sameBits(edge_again.band_quality[0], penalised(first + 279.125f, 0.5f)));
    EXPECT_TRUE(sameBits(edge_again.last_onset[0], 2.0f));
}

// The penalty of step 5 with the levels pinned by a band source; every row a frame of 0.5 s
// unless it says otherwise, quality 10 before the frame.
struct PenaltyRow
{
    const char* name;
    bool in_onset;
    bool onset_before;
    float last_time;
    float time;
    float last_onset;
    float beat_period;
    float period_spread;
    bool penalised;
};

void PrintTo(const PenaltyRow& row, std::ostream* os)
{
    *os << row.name;
}

using MetrivoxPenalty = RowTable<PenaltyRow>;

TEST_P(MetrivoxPenalty, TakesTheFadedTenthPerSecondOnlyWhenDue)
{
    const PenaltyRow& row = GetParam();
    Metrivox source(85.0f, 159.0f, nullptr);
    for (int i = 0; i < bands; ++i) {
        source.band_fast[i] = 1.0f;
        source.band_slow[i] = row.in_onset ? 0.5f : 1.0f;
    }
    Metrivox d(85.0f, 159.0f, &source);
    d.min_voters = bands + 1;
    d.last_time = row.last_time;
    d.beat_period = row.beat_period;
    d.period_spread = row.period_spread;
    for (int i = 0; i < bands; ++i) {
        d.band_period[i] = 0.5f;
        d.band_period_slow[i] = 0.5f;
        d.band_quality[i] = 10.0f;
        d.band_onset[i] = row.onset_before;
        d.last_onset[i] = row.last_onset;
    }
    d.process(row.time, zeros());
    const bool edge = row.in_onset && !row.onset_before;
    // A rising edge here is always exactly one period: 279.125 before the penalty.
    const double q = edge ? 289.125 : 10.0;
    const float delta = row.time - row.last_time;
    const auto expected = row.penalised
                              ? static_cast<float>(q + ((-0.1 * q) * static_cast<double>(0.95f)) *
                                                           static_cast<double>(delta))
                              : static_cast<float>(q);
    EXPECT_TRUE(sameBits(d.band_quality[0], expected));
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    MetrivoxPenalty,
    ::testing::Values(
        PenaltyRow{"HeldOnsetOffTheBeat", true, true, 1.0f, 1.5f, 1.5f, 0.45f, 0.01f, true},
        PenaltyRow{"HeldOnsetOnTheBeat", true, true, 1.0f, 1.5f, 1.5f, 0.5f, 0.01f, false},
        PenaltyRow{"HeldOnsetJustWithinTheSpread", true, true, 1.0f, 1.5f, 1.5f, 0.49f, 0.01f,
                   0.5f - 0.49f > 0.01f},
        PenaltyRow{"ZeroSpreadPenalisesAnyDeviation", true, true, 1.0f, 1.5f, 1.5f,
                   std::nextafter(0.5f, 1.0f), 0.0f, true},
        PenaltyRow{"ZeroSpreadSparesNoDeviation", true, true, 1.0f, 1.5f, 1.5f, 0.5f, 0.0f, false},
        PenaltyRow{"QuietWithARecentOnset", false, false, 1.0f, 1.5f, 1.5f, 0.45f, 0.01f, false},
        PenaltyRow{"QuietLongSinceTheOnset", false, false, 1.0f, 1.5f, 0.5f, 0.5f, 0.01f, true},
        PenaltyRow{"QuietExactlyMaxPeriodSinceTheOnset", false, false, 0.5f, max_period_85_159,
                   0.0f, 0.5f, 0.01f, false},
        PenaltyRow{"MatchedOnTheBeat", true, false, 1.0f, 1.5f, 1.0f, 0.5f, 0.01f, false},
        PenaltyRow{"MatchedOffTheBeat", true, false, 1.0f, 1.5f, 1.0f, 0.45f, 0.01f, true}));

struct FloorRow
{
    const char* name;
    float quality;
    float interval; // with period 0.5: 0.2 changes nothing, 0.6 loses 0.1 (in range, unmatched)
    float expected;
};

using MetrivoxFloor = RowTable<FloorRow>;

TEST_P(MetrivoxFloor, LiftsQualitiesAtOrBelowZeroToAThousandth)
{
    const FloorRow& row = GetParam();
    const Metrivox d = onsetFrame(0.5f, row.quality, 0.0f, 1.0f, row.interval);
    EXPECT_TRUE(sameBits(d.band_quality[64], row.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    MetrivoxFloor,
    ::testing::Values(FloorRow{"ZeroBecomesAThousandth", 0.0f, 0.2f, 0.001f},
                      FloorRow{"PositiveBelowTheFloorIsKept", 0.0005f, 0.2f, 0.0005f},
                      FloorRow{"LossBelowZeroEndsAtTheFloor", 0.05f, 0.6f, 0.001f},
                      // 0.1f - 0.1 in double is 1.49e-9: positive, so kept.
                      FloorRow{"LossToJustAboveZeroIsKept", 0.1f, 0.6f,
                               static_cast<float>(static_cast<double>(0.1f) - 0.1)}));

struct StatisticsRow
{
    const char* name;
    float band0_quality;
    float other_quality;
    float last_time;
    float time;
    float mean_avg_before;
    float sum_avg_before;
    float expect_sum;
    float expect_mean;
    float expect_mean_avg;
    float expect_sum_avg;
};

void PrintTo(const StatisticsRow& row, std::ostream* os)
{
    *os << row.name;
}

using MetrivoxStatistics = RowTable<StatisticsRow>;

TEST_P(MetrivoxStatistics, GatherTheQualitiesAsHandWorked)
{
    const StatisticsRow& row = GetParam();
    Metrivox source(85.0f, 159.0f, nullptr);
    for (int i = 0; i < bands; ++i) {
        source.band_fast[i] = 1.0f;
        source.band_slow[i] = 1.0f; // never in onset
    }
    Metrivox d(85.0f, 159.0f, &source);
    d.min_voters = bands + 1;
    d.last_time = row.last_time;
    d.quality_mean_avg = row.mean_avg_before;
    d.quality_sum_avg = row.sum_avg_before;
    for (int i = 0; i < bands; ++i) {
        d.band_quality[i] = i == 0 ? row.band0_quality : row.other_quality;
        d.last_onset[i] = row.time; // no penalty
    }
    d.process(row.time, zeros());
    EXPECT_TRUE(sameBits(d.quality_sum, row.expect_sum)) << "quality_sum";
    EXPECT_TRUE(sameBits(d.quality_mean, row.expect_mean)) << "quality_mean";
    EXPECT_TRUE(sameBits(d.quality_mean_avg, row.expect_mean_avg)) << "quality_mean_avg";
    EXPECT_TRUE(sameBits(d.quality_sum_avg, row.expect_sum_avg)) << "quality_sum_avg";
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    MetrivoxStatistics,
    ::testing::Values(
        // Mean avg: 0.5 + ((2 - 0.5) * 0.25 * 12) * 0.5 = 2.75, then 2.75 - 2.75 * 0.98 * 0.25 * 3
        // = 0.72875. Sum avg: 1 + ((256 - 1) * 0.25 * 12) * 0.5 = 383.5.
        StatisticsRow{"AllTwoOverAQuarterSecond", 2.0f, 2.0f, 1.0f, 1.25f, 0.5f, 1.0f, 256.0f, 2.0f,
                      0.72875f, 383.5f},
        // Mean avg: 0.5 + 18 * 0.5 = 9.5, then 9.5 * (1 - 2.94) < 0: repaired to 1.0. Sum avg:
        // 1000 + ((256 - 1000) * 12) * 0.5 = -3464: repaired to 1.0.
        StatisticsRow{"AveragesAtOrBelowZeroBecomeOne", 2.0f, 2.0f, 1.0f, 2.0f, 0.5f, 1000.0f,
                      256.0f, 2.0f, 1.0f, 1.0f},
        // In band order 1e8 + 1 is 1e8 in float every time; the sum is not 1e8 + 127. A frame of
        // zero length leaves both averages.
        StatisticsRow{"SumRunsInBandOrderInSinglePrecision", 1.0e8f, 1.0f, 1.0f, 1.0f, 0.5f, 3.0f,
                      1.0e8f, 781250.0f, 0.5f, 3.0f}));

TEST(Metrivox, QualityMeanAverageSettlesNearTwoThirdsOfASteadyMeanAt60Fps)
{
    Metrivox source(85.0f, 159.0f, nullptr);
    for (int i = 0; i < bands; ++i) {
        source.band_fast[i] = 1.0f;
        source.band_slow[i] = 1.0f;
    }
    Metrivox d(85.0f, 159.0f, &source);
    d.min_voters = bands + 1;
    signals::VirtualCapture clock(signals::silence(0.0), 60);
    d.process(clock.secondsAt(1), zeros());
    for (std::size_t n = 2; n < 600; ++n) {
        for (int i = 0; i < bands; ++i) {
            d.band_quality[i] = 2.0f;
            d.last_onset[i] = clock.secondsAt(n);
        }
        d.process(clock.secondsAt(n), zeros());
    }
    // Fixed point of (a + (m - a) * 6 dt) * (1 - 2.94 dt) at dt = 1/60: a = 0.66 m.
    EXPECT_NEAR(d.quality_mean_avg / d.quality_mean, 0.66, 0.005);
}

// ---------------------------------------------------------------------------------------------
// Key rules, each with its own rounding; float-to-integer steps saturate

struct KeyRow
{
    const char* name;
    float period;
    int candidate;
    int vote;
};

void PrintTo(const KeyRow& row, std::ostream* os)
{
    *os << row.name;
}

using MetrivoxKey = RowTable<KeyRow>;

TEST_P(MetrivoxKey, CandidateCutsThousandthsToTenthsAndVoteRoundsToTenths)
{
    EXPECT_EQ(metrivox::candidate_key(GetParam().period), GetParam().candidate);
    EXPECT_EQ(metrivox::vote_key(GetParam().period), GetParam().vote);
}

INSTANTIATE_TEST_SUITE_P(
    Periods,
    MetrivoxKey,
    ::testing::Values(KeyRow{"HalfASecond", 0.5f, 1200, 1200},
                      KeyRow{"Tempo123_9926", 0.4839f, 1239, 1240},
                      // 0.6f is 99.999996 BPM: a thousandth rounds it up to 100.000.
                      KeyRow{"PointSixIsAHundredNotNinetyNineNine", 0.6f, 1000, 1000},
                      KeyRow{"Seed0Of85To159", 0.6666667f, 900, 900},
                      KeyRow{"Seed127Of85To159", 0.3917749f, 1531, 1531},
                      KeyRow{"MaxPeriodOf85To159", 60.0f / 85.0f, 850, 850},
                      KeyRow{"MinPeriodOf85To159", 60.0f / 159.0f, 1590, 1590},
                      // 3.75 BPM: the candidate truncates 37.5, the vote rounds it away from 0.
                      KeyRow{"ExactHalfTenth", 16.0f, 37, 38},
                      KeyRow{"ExactHalfTenthLow", 48.0f, 12, 13},
                      KeyRow{"TinyPeriodSaturates", 1.0e-30f, int_max, int_max},
                      KeyRow{"TinyNegativePeriodSaturates", -1.0e-30f, int_min, int_min},
                      KeyRow{"ZeroPeriodSaturates", 0.0f, int_max, int_max},
                      KeyRow{"NegativeZeroPeriodSaturatesLow", -0.0f, int_min, int_min},
                      KeyRow{"PeriodOfTheTopKeySaturates", 2.7939677e-07f, int_max, int_max},
                      KeyRow{"InfinitePeriodIsKeyZero", inf_f, 0, 0},
                      KeyRow{"NaNPeriodIsKeyZero", nan_f, 0, 0}));

// The candidate rule step by step as it reads, an independent oracle: round half away from zero
// in double, narrow to float, floor of a tenth in double, narrow, a tenth again, saturating.
int candidateKeyAsWritten(float period_s)
{
    const double thousandths = std::round(60.0 / static_cast<double>(period_s) * 1000.0);
    if (std::isnan(thousandths)) {
        return 0;
    }
    if (!(std::fabs(thousandths) < 1.0e30)) {
        return thousandths > 0.0 ? int_max : int_min;
    }
    const float u = static_cast<float>(thousandths);
    const float h = static_cast<float>(std::floor(static_cast<double>(u) / 10.0));
    const double key = static_cast<double>(h) / 10.0;
    if (key >= 2147483648.0) {
        return int_max;
    }
    if (key <= -2147483649.0) {
        return int_min;
    }
    return static_cast<int>(key);
}

// Every float from +0 through +inf (all 2^31 positive finite ones, the subnormals included) gives
// the key the rule as written gives. Positive floats ascend with their bit patterns; the sweep
// runs in four threads, each on its own quarter. Negative and NaN periods are rows above.
TEST(MetrivoxKey, CandidateMatchesTheRuleAsWrittenForEveryPositiveFloat)
{
    constexpr std::uint32_t last = 0x7f800000u; // +inf
    constexpr std::uint32_t parts = 4;
    struct Part
    {
        std::uint64_t mismatches = 0;
        std::uint32_t first = 0;
    };
    std::array<Part, parts> found{};
    std::vector<std::thread> sweepers;
    for (std::uint32_t k = 0; k < parts; ++k) {
        sweepers.emplace_back([k, &found] {
            const std::uint64_t from = std::uint64_t{last + 1u} * k / parts;
            const std::uint64_t to = std::uint64_t{last + 1u} * (k + 1) / parts;
            for (std::uint64_t pattern = from; pattern < to; ++pattern) {
                const float period = std::bit_cast<float>(static_cast<std::uint32_t>(pattern));
                if (metrivox::candidate_key(period) != candidateKeyAsWritten(period)) {
                    if (found[k].mismatches == 0) {
                        found[k].first = static_cast<std::uint32_t>(pattern);
                    }
                    ++found[k].mismatches;
                }
            }
        });
    }
    for (std::thread& sweeper : sweepers) {
        sweeper.join();
    }
    for (std::uint32_t k = 0; k < parts; ++k) {
        EXPECT_EQ(found[k].mismatches, 0u)
            << "quarter " << k << ", first at bits 0x" << std::hex << found[k].first;
    }
}

struct CoarseRow
{
    int key;
    int coarse;
};

using MetrivoxCoarseKey = RowTable<CoarseRow>;

TEST_P(MetrivoxCoarseKey, RoundsTenthsToWholeBpmHalvesAwayFromZero)
{
    EXPECT_EQ(metrivox::coarse_key(GetParam().key), GetParam().coarse);
}

INSTANTIATE_TEST_SUITE_P(Keys,
                         MetrivoxCoarseKey,
                         ::testing::Values(CoarseRow{1204, 120},
                                           CoarseRow{1205, 121},
                                           CoarseRow{1195, 120},
                                           CoarseRow{1194, 119},
                                           CoarseRow{-1205, -121},
                                           CoarseRow{0, 0},
                                           // 2^24 + 1 is 2^24 in float: 1677721.6 -> 1677722.
                                           CoarseRow{16777217, 1677722},
                                           CoarseRow{int_max, 214748365},
                                           CoarseRow{int_min, -214748365}));

struct PeriodRow
{
    int key;
    std::uint32_t period_bits;
};

using MetrivoxKeyPeriod = RowTable<PeriodRow>;

TEST_P(MetrivoxKeyPeriod, IsSixtyOverTheKeyInTenthsNarrowedFirst)
{
    EXPECT_EQ(bits(metrivox::key_period(GetParam().key)), GetParam().period_bits);
}

INSTANTIATE_TEST_SUITE_P(Keys,
                         MetrivoxKeyPeriod,
                         ::testing::Values(PeriodRow{1200, 0x3f000000},    // 0.5
                                           PeriodRow{1237, 0x3ef857c0},    // 0.48504448
                                           PeriodRow{1531, 0x3ec8a735},    // 0.39190069
                                           PeriodRow{850, 0x3f34b4b5},     // max_period 85
                                           PeriodRow{1, 0x44160000},       // 600
                                           PeriodRow{int_max, 0x34960000}, // 2.7939677e-07
                                           PeriodRow{0, 0x7f800000}));     // +inf

struct TruncRow
{
    double value;
    int expected;
};

void PrintTo(const TruncRow& row, std::ostream* os)
{
    *os << std::setprecision(17) << row.value;
}

using MetrivoxSaturatingTrunc = RowTable<TruncRow>;

TEST_P(MetrivoxSaturatingTrunc, TruncatesTowardZeroWithinTheIntRange)
{
    EXPECT_EQ(metrivox::saturating_trunc(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values,
    MetrivoxSaturatingTrunc,
    ::testing::Values(TruncRow{5.7, 5},
                      TruncRow{-1.5, -1},
                      TruncRow{2147483647.9, int_max},
                      TruncRow{2147483648.0, int_max},
                      TruncRow{1.0e300, int_max},
                      TruncRow{-2147483648.9, int_min},
                      TruncRow{-2147483649.0, int_min},
                      TruncRow{-std::numeric_limits<double>::infinity(), int_min},
                      TruncRow{std::numeric_limits<double>::infinity(), int_max},
                      TruncRow{std::numeric_limits<double>::quiet_NaN(), 0}));

// ---------------------------------------------------------------------------------------------
// The per-frame histogram and the top-candidate scan

struct TopRow
{
    const char* name;
    std::vector<std::pair<int, float>> entries; // inserted in this order
    int top;
};

using MetrivoxTopCandidate = RowTable<TopRow>;

TEST_P(MetrivoxTopCandidate, KeepsAWholeNumberRunningMaximum)
{
    metrivox::CandidateVotes votes;
    for (const auto& [key, score] : GetParam().entries) {
        votes[key] += score;
    }
    EXPECT_EQ(metrivox::top_candidate(votes), GetParam().top);
}

INSTANTIATE_TEST_SUITE_P(
    Scores,
    MetrivoxTopCandidate,
    ::testing::Values(
        TopRow{"LaterKeyAboveTheWholePartWins", {{1200, 5.2f}, {1180, 5.7f}}, 1200},
        TopRow{"EqualWholeScoresKeepTheLowestKey", {{1200, 5.0f}, {1180, 5.0f}}, 1180},
        TopRow{"ScoresBelowOneTakeTheHighestKey", {{1180, 0.4f}, {1200, 0.3f}}, 1200},
        TopRow{
            "EachKeyAboveTheWholePartDisplaces", {{1250, 5.2f}, {1180, 5.0f}, {1200, 5.5f}}, 1250},
        TopRow{"AWholeMaximumIsNotDisplacedBySmaller", {{1200, 5.5f}, {1180, 6.0f}}, 1180},
        TopRow{"TwoVotesForOneKeyAddUp", {{1200, 0.6f}, {1180, 0.9f}, {1200, 0.6f}}, 1200},
        TopRow{"ASingleEntry", {{1500, 1.0f}}, 1500},
        TopRow{"NoEntryGivesKeyZero", {}, 0},
        TopRow{"NoPositiveScoreGivesKeyZero", {{1200, 0.0f}, {1250, -1.0f}}, 0},
        TopRow{"AScoreBeyondTheIntRangeSaturates", {{1180, 3.0e9f}, {1200, 5.0f}}, 1180},
        TopRow{"AnInfiniteScoreSaturates", {{1180, inf_f}, {1200, 5.0f}}, 1180},
        TopRow{"ANaNScoreIsNeverTaken", {{1180, nan_f}, {1200, 0.5f}}, 1200}));

TEST(MetrivoxCandidateVotes, InsertsZeroOnLookUpAndIteratesInAscendingKeyOrder)
{
    metrivox::CandidateVotes votes;
    EXPECT_EQ(votes[1300], 0.0f);
    votes[1100] += 2.0f;
    votes[1200] += 1.0f;
    votes[1100] += 0.5f;
    ASSERT_EQ(votes.size(), 3u);
    std::vector<std::pair<int, float>> seen;
    for (const auto& [key, score] : votes) {
        seen.emplace_back(key, score);
    }
    const std::vector<std::pair<int, float>> expected{{1100, 2.5f}, {1200, 1.0f}, {1300, 0.0f}};
    EXPECT_EQ(seen, expected);
    votes.clear();
    EXPECT_EQ(votes.size(), 0u);
    EXPECT_EQ(votes.begin(), votes.end());
}

TEST(MetrivoxCandidateVotes, HoldsOneKeyPerBandAndNeverGrowsPastThem)
{
    metrivox::CandidateVotes votes;
    for (int i = 0; i < bands; ++i) {
        votes[2 * (bands - i)] = static_cast<float>(i); // descending keys: every insert shifts
    }
    ASSERT_EQ(votes.size(), static_cast<std::size_t>(bands));
    votes[1] += 5.0f; // no slot left: a scratch slot takes it, the map is unchanged
    EXPECT_EQ(votes.size(), static_cast<std::size_t>(bands));
    int previous = 0;
    for (const auto& [key, score] : votes) {
        EXPECT_GT(key, previous);
        EXPECT_EQ(score, static_cast<float>(bands - key / 2));
        previous = key;
    }
}

// The contests' map: look-ups that insert 0.0 (reads too), ascending iteration, clear, and growth
// past the reserve. Each row adds its scores in order (map[key] += score; a read is += nothing),
// then the entries must be `expected` exactly, in ascending key order.
struct ContestMapRow
{
    const char* name;
    std::size_t reserved;
    std::vector<std::pair<int, float>> adds;
    std::vector<std::pair<int, float>> expected;
};

// n keys in a scrambled order (each a step of 7919 modulo 1009 from the last), each added once
// with its key as score; the entries in ascending order.
ContestMapRow scrambledRow(const char* name, std::size_t reserved, int n)
{
    ContestMapRow row{name, reserved, {}, {}};
    for (int i = 0; i < n; ++i) {
        const int key = (i * 7919) % 1009 - 500;
        row.adds.emplace_back(key, static_cast<float>(key));
    }
    row.expected = row.adds;
    std::sort(row.expected.begin(), row.expected.end());
    return row;
}

using ContestMapBehaviour = RowTable<ContestMapRow>;

TEST_P(ContestMapBehaviour, HoldsTheScoresInAscendingKeyOrder)
{
    const ContestMapRow& row = GetParam();
    metrivox::ContestMap votes(row.reserved);
    ASSERT_EQ(votes.capacity(), row.reserved);
    for (const auto& [key, score] : row.adds) {
        if (score == 0.0f) {
            const float read = votes[key];
            EXPECT_TRUE(sameBits(read, votes.at(key))) << "a read of " << key;
        } else {
            votes[key] += score;
        }
    }
    std::vector<std::pair<int, float>> seen;
    for (const auto& [key, score] : votes) {
        seen.emplace_back(key, score);
    }
    EXPECT_EQ(seen, row.expected);
    ASSERT_EQ(votes.size(), row.expected.size());
    for (const auto& [key, score] : row.expected) {
        EXPECT_EQ(votes.count(key), 1u) << key;
        EXPECT_TRUE(sameBits(votes.at(key), score)) << key;
    }
    EXPECT_GE(votes.capacity(), std::max(row.reserved, row.expected.size()));

    const std::size_t capacity = votes.capacity();
    votes.clear();
    EXPECT_TRUE(votes.empty());
    EXPECT_EQ(votes.begin(), votes.end());
    EXPECT_EQ(votes.capacity(), capacity) << "clear keeps the room";
    if (!row.expected.empty()) {
        const int key = row.expected.front().first;
        EXPECT_EQ(votes.count(key), 0u);
        EXPECT_TRUE(std::isnan(votes.at(key))) << "at() reads an absent key as NaN";
        EXPECT_TRUE(votes.empty()) << "count() and at() never insert";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    ContestMapBehaviour,
    ::testing::Values(ContestMapRow{"Empty", 8, {}, {}},
                      ContestMapRow{"AReadInsertsZero", 8, {{1200, 0.0f}}, {{1200, 0.0f}}},
                      ContestMapRow{
                          "ReadsBetweenAndAroundKeepTheirPlaces",
                          8,
                          {{1200, 1.5f}, {1100, 0.0f}, {1250, 0.0f}, {1300, 2.0f}, {1200, 0.0f}},
                          {{1100, 0.0f}, {1200, 1.5f}, {1250, 0.0f}, {1300, 2.0f}}},
                      ContestMapRow{"AddsToOneKeySumInOrder",
                                    8,
                                    {{1100, 2.0f}, {1300, 1.0f}, {1100, 0.5f}, {1100, 1.0e-8f}},
                                    {{1100, (2.0f + 0.5f) + 1.0e-8f}, {1300, 1.0f}}},
                      ContestMapRow{"DescendingInsertsComeOutAscending",
                                    8,
                                    {{5, 5.0f}, {4, 4.0f}, {3, 3.0f}, {2, 2.0f}, {1, 1.0f}},
                                    {{1, 1.0f}, {2, 2.0f}, {3, 3.0f}, {4, 4.0f}, {5, 5.0f}}},
                      ContestMapRow{"NegativeAndExtremeKeysOrderAsSignedInts",
                                    8,
                                    {{int_max, 1.0f}, {0, 2.0f}, {int_min, 3.0f}, {-1, 4.0f}},
                                    {{int_min, 3.0f}, {-1, 4.0f}, {0, 2.0f}, {int_max, 1.0f}}},
                      ContestMapRow{"ExactlyTheReserveFits",
                                    3,
                                    {{30, 3.0f}, {10, 1.0f}, {20, 2.0f}},
                                    {{10, 1.0f}, {20, 2.0f}, {30, 3.0f}}},
                      scrambledRow("GrowthPastTheReserveKeepsOrder", 16, 1009),
                      scrambledRow("GrowthFromNoReserve", 0, 300)));

TEST(ContestMap, ACopyHasTheSameEntriesAndReservesAsMuch)
{
    metrivox::ContestMap votes(64);
    votes[1200] += 3.0f;
    votes[1100] += 1.0f;
    const metrivox::ContestMap copy = votes;
    EXPECT_TRUE(copy == votes);
    EXPECT_EQ(copy.capacity(), 64u);
    metrivox::ContestMap assigned(2);
    assigned = votes;
    EXPECT_TRUE(assigned == votes);
    EXPECT_GE(assigned.capacity(), 64u);
    assigned[1150] += 1.0f;
    EXPECT_FALSE(assigned == votes);
}

// ---------------------------------------------------------------------------------------------
// Tempo contest and beat clock through process()

// A running detector whose band loop changes nothing: every level and both averages 1.0 under an
// all-ones spectrum (never in onset), every onset timed at the frame itself (no penalty), every
// band at the 0.001 floor and quality_mean_avg 1.0, so no band votes until vote() makes it.
class ContestFrame
{
  public:
    explicit ContestFrame(float last_time = 1.0f, float low = 85.0f, float high = 159.0f)
        : d(low, high, nullptr)
    {
        d.last_time = last_time;
        d.quality_mean_avg = 1.0f;
        for (int i = 0; i < bands; ++i) {
            d.band_level[i] = 1.0f;
            d.band_fast[i] = 1.0f;
            d.band_slow[i] = 1.0f;
            d.band_quality[i] = 0.001f;
        }
    }

    // Band `band` votes with this slow period (30 * 0.96 clears any threshold below 28.8).
    void vote(int band, float slow_period, float quality = 30.0f)
    {
        d.band_period_slow[band] = slow_period;
        d.band_quality[band] = quality;
    }

    void voters(int count, float slow_period)
    {
        for (int i = 0; i < count; ++i) {
            vote(i, slow_period);
        }
    }

    void run(float t)
    {
        for (int i = 0; i < bands; ++i) {
            d.last_onset[i] = t;
        }
        d.process(t, ones);
    }

    Metrivox d;

  private:
    std::vector<float> ones = std::vector<float>(1024, 1.0f);
};

// The fields that a failed gate leaves as they are.
void expectContestFrozen(const Metrivox& d, const Metrivox& before)
{
    EXPECT_TRUE(sameBits(d.beat_clock, before.beat_clock)) << "beat_clock";
    EXPECT_TRUE(sameBits(d.beat_period, before.beat_period)) << "beat_period";
    EXPECT_TRUE(sameBits(d.pick_period, before.pick_period)) << "pick_period";
    EXPECT_TRUE(sameBits(d.period_spread, before.period_spread)) << "period_spread";
    EXPECT_TRUE(sameBits(d.winner_period, before.winner_period)) << "winner_period";
    EXPECT_TRUE(sameBits(d.winner_score, before.winner_score)) << "winner_score";
    EXPECT_EQ(d.winner_key, before.winner_key);
    EXPECT_EQ(d.coarse_winner_key, before.coarse_winner_key);
    EXPECT_EQ(d.quarters_elapsed, before.quarters_elapsed);
    EXPECT_EQ(d.halves_elapsed, before.halves_elapsed);
    EXPECT_EQ(d.beats_elapsed, before.beats_elapsed);
    EXPECT_EQ(d.tempo_votes, before.tempo_votes);
    EXPECT_EQ(d.coarse_votes, before.coarse_votes);
}

struct GateRow
{
    const char* name;
    int full_voters;     // bands 0.. with slow period 0.5 and quality 30
    float extra_period;  // band 100's slow period, or 0 for no extra band
    float extra_quality; // band 100's quality
    float mean_avg;      // quality_mean_avg, held by a frame of zero length
    bool passes;
};

using MetrivoxGate = RowTable<GateRow>;

TEST_P(MetrivoxGate, LetsTheFrameOnWithSixVotersOnly)
{
    const GateRow& row = GetParam();
    ContestFrame f;
    f.voters(row.full_voters, 0.5f);
    if (row.extra_period != 0.0f) {
        f.vote(100, row.extra_period, row.extra_quality);
    }
    f.d.quality_mean_avg = row.mean_avg;
    f.d.beat_period = 0.48f;
    f.d.tempo_votes[1250] = 20.0f;
    f.d.beat_clock = 0.01f; // a tick would count with winner_period 0
    const Metrivox before = f.d;
    f.run(1.0f);
    if (row.passes) {
        EXPECT_TRUE(sameBits(f.d.pick_period, 0.5f));
        EXPECT_EQ(f.d.quarters_elapsed, before.quarters_elapsed + 1);
    } else {
        expectContestFrozen(f.d, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Voters,
    MetrivoxGate,
    ::testing::Values(
        GateRow{"FiveVotersFreezeTheFrame", 5, 0.0f, 0.0f, 1.0f, false},
        GateRow{"SixVotersRunTheFrame", 6, 0.0f, 0.0f, 1.0f, true},
        // 25 * 0.96 is exactly 24.0 in double: not strict, so it votes.
        GateRow{"QualityExactlyAtTheThresholdVotes", 5, 0.5f, 25.0f, 24.0f, true},
        GateRow{"QualityJustBelowTheThresholdDoesNot", 5, 0.5f, std::nextafter(25.0f, 0.0f), 24.0f,
                false},
        GateRow{"SlowPeriodAtMinPeriodDoesNotVote", 5, 60.0f / 159.0f, 30.0f, 1.0f, false},
        GateRow{"SlowPeriodAtMaxPeriodDoesNotVote", 5, 60.0f / 85.0f, 30.0f, 1.0f, false},
        GateRow{"SlowPeriodJustInsideMinPeriodVotes", 5, std::nextafter(60.0f / 159.0f, 1.0f),
                30.0f, 1.0f, true},
        GateRow{"SlowPeriodJustInsideMaxPeriodVotes", 5, std::nextafter(60.0f / 85.0f, 0.0f), 30.0f,
                1.0f, true}));

TEST(Metrivox, AFailedGateFreezesClockContestsAndWinnersOverALongFrame)
{
    ContestFrame f;
    f.voters(5, 0.5f);
    f.d.beat_period = 0.5f;
    f.d.winner_period = 0.5f;
    f.d.winner_key = 1200;
    f.d.beat_clock = 0.1f;
    f.d.tempo_votes[1200] = 50.0f;
    f.d.coarse_votes[120] = 40.0f;
    const Metrivox before = f.d;
    f.run(1.5f);
    expectContestFrozen(f.d, before);

    f.vote(5, 0.5f); // the sixth voter lets the same kind of frame through
    f.run(2.0f);
    EXPECT_LT(f.d.tempo_votes.at(1200), 50.0f + 7.0f) << "decayed, then a tick";
    EXPECT_EQ(f.d.quarters_elapsed, before.quarters_elapsed + 1);
}

struct SpreadRow
{
    const char* name;
    float beat_period;
    std::vector<float> periods; // of the voting bands, in band order
    float expected_spread;
};

using MetrivoxSpread = RowTable<SpreadRow>;

TEST_P(MetrivoxSpread, IsTheMeanDeviationFromTheReference)
{
    const SpreadRow& row = GetParam();
    ContestFrame f;
    for (std::size_t i = 0; i < row.periods.size(); ++i) {
        f.vote(static_cast<int>(i), row.periods[i]);
    }
    f.d.beat_period = row.beat_period;
    f.run(1.0f);
    EXPECT_TRUE(sameBits(f.d.period_spread, row.expected_spread));
    EXPECT_TRUE(sameBits(f.d.pick_period, 0.5f)) << "four votes at 1200 outweigh 1153 and 1304";
}

// The deviations as the detector sums them: float differences, float sum in band order.
const float spread_from_first = ((0.52f - 0.5f) + (0.5f - 0.46f)) / 6.0f;
const float spread_from_beat =
    ((((((0.5f - 0.48f) + (0.52f - 0.48f)) + (0.48f - 0.46f)) + (0.5f - 0.48f)) + (0.5f - 0.48f)) +
     (0.5f - 0.48f)) /
    6.0f;

INSTANTIATE_TEST_SUITE_P(Voters,
                         MetrivoxSpread,
                         ::testing::Values(SpreadRow{"WithoutBeatPeriodTheFirstVoterIsTheReference",
                                                     0.0f,
                                                     {0.50f, 0.52f, 0.46f, 0.50f, 0.50f, 0.50f},
                                                     spread_from_first},
                                           SpreadRow{"WithABeatPeriodItIsTheReference",
                                                     0.48f,
                                                     {0.50f, 0.52f, 0.46f, 0.50f, 0.50f, 0.50f},
                                                     spread_from_beat}));

TEST(Metrivox, SpreadOfTheDocumentedExampleIsAboutOneHundredth)
{
    EXPECT_NEAR(spread_from_first, 0.01, 1e-7);
}

TEST(Metrivox, TheFirstPassingFrameAfterAResetSeedsVotesAndElects)
{
    ContestFrame f;
    f.d.quarters_elapsed = 3;
    f.d.halves_elapsed = 1;
    f.d.beats_elapsed = 0;
    f.d.reset(true);
    f.d.last_time = 1.0f;
    f.d.quality_mean_avg = 1.0f;
    for (int i = 0; i < bands; ++i) {
        f.d.band_level[i] = f.d.band_fast[i] = f.d.band_slow[i] = 1.0f;
        f.d.band_quality[i] = 0.001f;
    }
    f.voters(6, 0.4839f); // candidate key 1239
    f.run(1.016f);
    const float pick = metrivox::key_period(1239);
    EXPECT_TRUE(sameBits(f.d.pick_period, pick));
    EXPECT_TRUE(sameBits(f.d.beat_period, pick));
    EXPECT_EQ(f.d.quarters_elapsed, 4);
    EXPECT_EQ(f.d.halves_elapsed, 2);
    EXPECT_EQ(f.d.beats_elapsed, 1);
    ASSERT_EQ(f.d.tempo_votes.size(), 1u);
    EXPECT_TRUE(sameBits(f.d.tempo_votes.at(1239), 7.0f));
    EXPECT_EQ(f.d.winner_key, 1239);
    EXPECT_TRUE(sameBits(f.d.winner_period, pick));
    EXPECT_TRUE(sameBits(f.d.winner_score, 7.0f));
    EXPECT_TRUE(f.d.coarse_votes.empty());
    EXPECT_TRUE(sameBits(f.d.beat_clock, 1.016f - 1.0f)) << "not reduced while no winner";
}

TEST(Metrivox, TheTickVotesForTheBeatPeriodNotForTheCandidate)
{
    // beat_period 0.4839 held by a frame of zero length; the candidates (key 1239) only steer it.
    ContestFrame f;
    f.voters(6, 0.4839f);
    f.d.beat_period = 0.4839f;
    f.d.beat_clock = 0.01f;
    f.run(1.0f);
    EXPECT_TRUE(sameBits(f.d.pick_period, metrivox::key_period(1239)));
    EXPECT_TRUE(sameBits(f.d.beat_period, 0.4839f));
    EXPECT_EQ(f.d.winner_key, 1240);
    EXPECT_EQ(f.d.tempo_votes.count(1239), 0u);
}

struct CapRow
{
    const char* name;
    std::vector<std::pair<int, float>> fine_before;
    std::vector<std::pair<int, float>> fine_after;
    std::vector<std::pair<int, float>> coarse_before;
    std::vector<std::pair<int, float>> coarse_after;
};

using MetrivoxCap = RowTable<CapRow>;

TEST_P(MetrivoxCap, RescalesAContestWhoseTopExceedsTheCeiling)
{
    // A frame of zero length: no decay, and feeding adds score / 10 * 0 (it only inserts keys).
    const CapRow& row = GetParam();
    ContestFrame f;
    f.voters(6, 0.5f);
    f.d.beat_period = 0.5f;
    for (const auto& [key, score] : row.fine_before) {
        f.d.tempo_votes[key] = score;
    }
    for (const auto& [key, score] : row.coarse_before) {
        f.d.coarse_votes[key] = score;
    }
    f.run(1.0f);
    for (const auto& [key, score] : row.fine_after) {
        EXPECT_TRUE(sameBits(f.d.tempo_votes.at(key), score)) << "fine " << key;
    }
    for (const auto& [key, score] : row.coarse_after) {
        EXPECT_TRUE(sameBits(f.d.coarse_votes.at(key), score)) << "coarse " << key;
    }
}

INSTANTIATE_TEST_SUITE_P(Ceilings,
                         MetrivoxCap,
                         ::testing::Values(CapRow{"FineMaxOfExactlySixtyIsLeft",
                                                  {{1190, 45.0f}, {1200, 60.0f}},
                                                  {{1190, 45.0f}, {1200, 60.0f}},
                                                  {},
                                                  {{119, 0.0f}, {120, 0.0f}}},
                                           CapRow{"FineMaxOfSixtyPointFiveScalesAll",
                                                  {{1190, 45.0f}, {1200, 60.5f}},
                                                  {{1190, 45.0f / 60.5f * 60.0f}, {1200, 60.0f}},
                                                  {},
                                                  {}},
                                           CapRow{"FineMaxOfSeventyFiveTakesFortyFiveToThirtySix",
                                                  {{1190, 45.0f}, {1200, 75.0f}},
                                                  {{1190, 36.0f}, {1200, 60.0f}},
                                                  {},
                                                  {}},
                                           CapRow{"CoarseMaxOfExactlySixtyIsLeft",
                                                  {},
                                                  {},
                                                  {{119, 45.0f}, {120, 60.0f}},
                                                  {{119, 45.0f}, {120, 60.0f}}},
                                           CapRow{"CoarseMaxOfSixtyPointFiveScalesAll",
                                                  {},
                                                  {},
                                                  {{119, 45.0f}, {120, 60.5f}},
                                                  {{119, 45.0f / 60.5f * 60.0f}, {120, 60.0f}}}));

TEST(Metrivox, FineScoresAboveThirtyFeedTheCoarseContestInDoublePrecision)
{
    // A frame of 17 ms; winner_period 10 s keeps the tick away.
    ContestFrame f;
    f.voters(6, 0.5f);
    f.d.beat_period = 0.5f;
    f.d.winner_period = 10.0f;
    f.d.tempo_votes[1195] = 40.0f;
    f.d.tempo_votes[1204] = 50.0f;
    f.d.tempo_votes[1210] = 30.0f; // exactly 30: does not feed
    f.d.tempo_votes[1300] = 31.65f;
    f.d.coarse_votes[130] = 12.3f;
    f.run(1.017f);
    const float delta = 1.017f - 1.0f;
    const float decay = delta / 12.0f;
    auto fed = [delta](float coarse, float score) {
        // double on purpose: the increment and the addition, narrowed once
        return static_cast<float>(static_cast<double>(coarse) +
                                  static_cast<double>(score) / 10.0 * static_cast<double>(delta));
    };
    // 1195 and 1204 both feed 120, in key order.
    const float c120 = fed(fed(0.0f, 40.0f), 50.0f);
    EXPECT_TRUE(sameBits(f.d.coarse_votes.at(120), c120 - decay * c120));
    EXPECT_EQ(f.d.coarse_votes.count(121), 0u);
    // This row tells the whole-double step from a float addition and from float throughout.
    const float c130 = fed(12.3f, 31.65f);
    ASSERT_NE(bits(c130), bits(12.3f + static_cast<float>(static_cast<double>(31.65f) / 10.0 *
                                                          static_cast<double>(delta))));
    ASSERT_NE(bits(c130), bits(12.3f + 31.65f / 10.0f * delta));
    EXPECT_TRUE(sameBits(f.d.coarse_votes.at(130), c130 - decay * c130));
    EXPECT_TRUE(sameBits(f.d.tempo_votes.at(1210), 30.0f - decay * 30.0f));
}

struct WinnerRow
{
    const char* name;
    std::vector<std::pair<int, float>> fine;
    std::vector<std::pair<int, float>> coarse;
    int winner_key;
    float winner_score;
    int coarse_winner_key;
    float coarse_winner_score;
};

using MetrivoxWinner = RowTable<WinnerRow>;

TEST_P(MetrivoxWinner, IsTheLowestKeyOfTheTopScore)
{
    // A tick on a frame of zero length: beat_clock 0.2 s over a quarter of 0.5 s. The tick's
    // vote of 7 goes to key 1500 (beat_period 0.4 s), below every tabled top.
    const WinnerRow& row = GetParam();
    ContestFrame f;
    f.voters(6, 0.4f);
    f.d.beat_period = 0.4f;
    f.d.winner_period = 0.5f;
    f.d.winner_key = 1153;
    f.d.coarse_winner_period = 0.75f;
    f.d.coarse_winner_key = 80;
    f.d.beat_clock = 0.2f;
    for (const auto& [key, score] : row.fine) {
        f.d.tempo_votes[key] = score;
    }
    for (const auto& [key, score] : row.coarse) {
        f.d.coarse_votes[key] = score;
    }
    f.run(1.0f);
    EXPECT_EQ(f.d.winner_key, row.winner_key);
    EXPECT_TRUE(sameBits(f.d.winner_score, row.winner_score));
    EXPECT_EQ(f.d.coarse_winner_key, row.coarse_winner_key);
    EXPECT_TRUE(sameBits(f.d.coarse_winner_score, row.coarse_winner_score));
    if (row.winner_key == 1153) {
        EXPECT_TRUE(sameBits(f.d.winner_period, 0.5f)) << "kept with the key";
    } else {
        EXPECT_TRUE(sameBits(f.d.winner_period, metrivox::key_period(row.winner_key)));
    }
    const float coarse_period =
        row.coarse_winner_key == 80 ? 0.75f : 60.0f / static_cast<float>(row.coarse_winner_key);
    EXPECT_TRUE(sameBits(f.d.coarse_winner_period, coarse_period));
}

INSTANTIATE_TEST_SUITE_P(
    Scores,
    MetrivoxWinner,
    ::testing::Values(WinnerRow{"TiesGoToTheLowestKey",
                                {{1198, 50.0f}, {1200, 50.0f}},
                                {{119, 20.0f}, {120, 20.0f}},
                                1198,
                                50.0f,
                                119,
                                20.0f},
                      WinnerRow{"TheHighestScoreWins",
                                {{1198, 49.0f}, {1200, 50.0f}},
                                {{119, 20.0f}, {121, 21.0f}},
                                1200,
                                50.0f,
                                121,
                                21.0f},
                      // Key 0 wins its scan: the score is written, key and period are kept.
                      WinnerRow{"AWinningKeyZeroKeepsTheWinner",
                                {{0, 50.0f}, {1200, 20.0f}},
                                {{0, 20.0f}, {120, 10.0f}},
                                1153,
                                50.0f,
                                80,
                                20.0f}));

struct ClockRow
{
    const char* name;
    float winner_period;
    float beat_clock;
    float last_time;
    float time;
    float expect_clock;
    bool ticks;
};

void PrintTo(const ClockRow& row, std::ostream* os)
{
    *os << row.name;
}

using MetrivoxBeatClock = RowTable<ClockRow>;

TEST_P(MetrivoxBeatClock, TicksOncePerFrameAndShedsWholeQuarters)
{
    const ClockRow& row = GetParam();
    ContestFrame f(row.last_time);
    f.voters(6, 0.5f);
    f.d.beat_period = 0.5f;
    f.d.winner_period = row.winner_period;
    f.d.winner_key = 1200;
    f.d.beat_clock = row.beat_clock;
    f.d.quarters_elapsed = 10;
    f.run(row.time);
    EXPECT_TRUE(sameBits(f.d.beat_clock, row.expect_clock));
    EXPECT_EQ(f.d.quarters_elapsed, row.ticks ? 11 : 10);
    EXPECT_EQ(f.d.tempo_votes.count(1200), row.ticks ? 1u : 0u);
}

// A clock too large to move by a quarter, or a frame of more quarters than the clock sheds one by
// one, sheds the rest at once: fmod in double, and a whole quarter for an exact multiple.
const float tiny_winner = 1.0e-30f;
const auto tiny_rest =
    static_cast<float>(std::fmod(1.0, static_cast<double>(tiny_winner) * 0.25) > 0.0
                           ? std::fmod(1.0, static_cast<double>(tiny_winner) * 0.25)
                           : static_cast<double>(tiny_winner) * 0.25);

INSTANTIATE_TEST_SUITE_P(
    Rows,
    MetrivoxBeatClock,
    ::testing::Values(
        // 0.1 + 0.4 reaches 0.5: three quarters of 0.125 come off, one tick is counted.
        ClockRow{"DocumentedExampleEndsAtExactlyOneQuarter", 0.5f, 0.1f, 0.4f, 0.8f, 0.125f, true},
        ClockRow{"BelowAQuarterWaits", 0.5f, 0.1f, 1.0f, 1.016f, 0.1f + (1.016f - 1.0f), false},
        ClockRow{"ExactlyAQuarterWaits", 0.5f, 0.125f, 1.0f, 1.0f, 0.125f, false},
        ClockRow{"NoWinnerYetTicksWithoutShedding", 0.0f, 0.0f, 1.0f, 1.016f, 1.016f - 1.0f, true},
        ClockRow{"ALongGapShedsEveryQuarterOneByOne", 0.5f, 1000.0f, 1.0f, 1.0f, 0.125f, true},
        ClockRow{"AClockBeyondFloatStepsShedsAtOnce", 0.5f, 1.0e9f, 1.0f, 1.0f, 0.125f, true},
        ClockRow{"ATinyWinnerPeriodShedsAtOnce", tiny_winner, 1.0f, 1.0f, 1.0f, tiny_rest, true},
        ClockRow{"ANegativeWinnerPeriodTicksWithoutShedding", -0.5f, 0.3f, 1.0f, 1.0f, 0.3f,
                 true}));

struct CounterRow
{
    const char* name;
    int quarters_before;
    int quarters;
    int halves;
    int beats;
};

void PrintTo(const CounterRow& row, std::ostream* os)
{
    *os << row.name;
}

using MetrivoxCounters = RowTable<CounterRow>;

TEST_P(MetrivoxCounters, DeriveHalvesAndBeatsFromTheQuarterCount)
{
    const CounterRow& row = GetParam();
    ContestFrame f;
    f.voters(6, 0.5f);
    f.d.quarters_elapsed = row.quarters_before;
    f.run(1.016f); // a first passing frame: one tick
    EXPECT_EQ(f.d.quarters_elapsed, row.quarters);
    EXPECT_EQ(f.d.halves_elapsed, row.halves);
    EXPECT_EQ(f.d.beats_elapsed, row.beats);
}

INSTANTIATE_TEST_SUITE_P(
    Ticks,
    MetrivoxCounters,
    ::testing::Values(CounterRow{"ThreeToFour", 3, 4, 2, 1},
                      CounterRow{"SixToSeven", 6, 7, 3, 1},
                      // After 2^31 ticks the count wraps; halves and beats come from the unsigned
                      // count, so the beat in the bar goes on 3, 0, 1, ... without a jump.
                      CounterRow{"PastTheSignedLimit", int_max, int_min, 1 << 30, 1 << 29},
                      CounterRow{"LastBeforeTheWrap", -2, -1, int_max, (1 << 30) - 1},
                      CounterRow{"AcrossTheWrap", -1, 0, 0, 0}));

TEST(Metrivox, AResetBetweenTicksLeavesTheCounters)
{
    ContestFrame f;
    f.voters(6, 0.5f);
    f.run(1.016f);
    const int quarters = f.d.quarters_elapsed;
    f.d.reset(true);
    EXPECT_EQ(f.d.quarters_elapsed, quarters);
    EXPECT_EQ(f.d.halves_elapsed, quarters / 2);
    EXPECT_EQ(f.d.beats_elapsed, quarters / 4);
}

TEST(Metrivox, ABeatPeriodDrivenBelowZeroIsZeroAndTheFrameCountsNothing)
{
    ContestFrame f;
    f.voters(6, 0.4f); // pick 0.4 s (key 1500)
    f.d.beat_period = 0.7f;
    f.d.winner_period = 0.5f;
    f.d.winner_key = 857;
    f.d.tempo_votes[857] = 20.0f;
    f.run(4.0f); // a frame of 3 s: 0.7 - (0.7 - 0.4) * 3 < 0
    EXPECT_TRUE(sameBits(f.d.beat_period, 0.0f));
    EXPECT_TRUE(sameBits(f.d.pick_period, 0.4f));
    EXPECT_TRUE(sameBits(f.d.beat_clock, 3.0f)) << "the clock keeps its value";
    EXPECT_EQ(f.d.quarters_elapsed, 0);
    EXPECT_EQ(f.d.tempo_votes.size(), 1u);
    EXPECT_EQ(f.d.winner_key, 857);

    f.run(4.016f); // the next passing frame seeds the beat period from the pick again
    EXPECT_TRUE(sameBits(f.d.beat_period, 0.4f));
    EXPECT_EQ(f.d.quarters_elapsed, 1);
    EXPECT_TRUE(sameBits(f.d.tempo_votes.at(1500), 7.0f));
}

TEST(Metrivox, KeysOfAHugeUpperBoundSaturateThroughTheWholeFrame)
{
    // 85 to 1e12 BPM is unchecked: a slow period of 1e-8 s is 6e9 BPM, beyond the keys.
    ContestFrame f(1.0f, 85.0f, 1.0e12f);
    f.voters(6, 1.0e-8f);
    f.run(1.016f);
    EXPECT_TRUE(sameBits(f.d.pick_period, metrivox::key_period(int_max)));
    EXPECT_EQ(f.d.winner_key, int_max);
    EXPECT_TRUE(sameBits(f.d.tempo_votes.at(int_max), 7.0f));
}

// ---------------------------------------------------------------------------------------------
// Scenarios: audio built in code, through the plug-in's conversion and the real transform, at 60
// frames per second on virtual time (millisecond clock readings narrowed to float seconds).

// The frame cycle's publication latch: more than 30 to start, more than 25 to go on, read through
// the contest's own look-up.
class Latch
{
  public:
    bool update(Metrivox& d)
    {
        if (d.winner_period == 0.0f || d.winner_key == 0) {
            latched = false;
            return false;
        }
        const float score = d.tempo_votes[d.winner_key];
        latched = latched ? score > 25.0f : score > 30.0f;
        return latched;
    }

  private:
    bool latched = false;
};

enum class Signal { Clicks, ClicksOnNoise, Drums };

signals::Stream makeSignal(Signal kind, double bpm, double seconds)
{
    switch (kind) {
    case Signal::Clicks:
        return signals::clickTrain(bpm, seconds);
    case Signal::ClicksOnNoise:
        return signals::clickTrain(bpm, seconds, signals::Burst{}, 300);
    case Signal::Drums:
        break;
    }
    return signals::drumPattern(bpm, seconds);
}

struct SteadyRow
{
    const char* name;
    Signal signal;
    double bpm;
    double publish_within_s; // measured: clicks 120 5.43 s, on noise 6.03 s, drums 128 5.02 s,
                             // drums 100 5.75 s
    double hold_from_s;
};

using MetrivoxSteadyTempo = RowTable<SteadyRow>;

TEST_P(MetrivoxSteadyTempo, IsPublishedInTimeAndHeldWithinHalfABpm)
{
    const SteadyRow& row = GetParam();
    const signals::Stream audio = makeSignal(row.signal, row.bpm, 60.0);
    const signals::VirtualCapture capture(audio, 60);
    const int target = static_cast<int>(std::lround(row.bpm * 10.0));
    Metrivox d(85.0f, 159.0f, nullptr);
    Latch latch;
    std::vector<float> spectrum;
    double first_published_s = -1.0;
    for (std::size_t n = 0; n < capture.frameCount(); ++n) {
        capture.spectrumAt(n, spectrum);
        const float t = capture.secondsAt(n);
        d.process(t, spectrum);
        const bool published = latch.update(d);
        const bool on_tempo = published && std::abs(d.winner_key - target) <= 5;
        if (on_tempo && first_published_s < 0.0) {
            first_published_s = static_cast<double>(t);
        }
        if (static_cast<double>(t) >= row.hold_from_s) {
            ASSERT_TRUE(on_tempo) << "at " << t << " s: winner " << d.winner_key << ", published "
                                  << published;
        }
    }
    ASSERT_GE(first_published_s, 0.0);
    EXPECT_LE(first_published_s, row.publish_within_s);
}

INSTANTIATE_TEST_SUITE_P(
    Signals,
    MetrivoxSteadyTempo,
    ::testing::Values(SteadyRow{"ClickTrainAt120", Signal::Clicks, 120.0, 7.0, 10.0},
                      SteadyRow{"ClickTrainAt120OnNoise", Signal::ClicksOnNoise, 120.0, 7.5, 10.0},
                      SteadyRow{"DrumsAt128", Signal::Drums, 128.0, 7.0, 10.0},
                      SteadyRow{"DrumsAt100", Signal::Drums, 100.0, 7.0, 10.0}));

TEST(MetrivoxScenario, ALongRunKeepsBothContestsWithinTheKeysOfTheRange)
{
    // With frames of at most 1 s the beat period stays between the periods of the lowest and the
    // highest candidate key, and candidate keys of slow periods strictly inside the range lie
    // between the keys of its ends: so every vote key lies between these two.
    const float min_period = 60.0f / 159.0f;
    const float max_period = 60.0f / 85.0f;
    const int lowest =
        metrivox::vote_key(metrivox::key_period(metrivox::candidate_key(max_period)));
    const int highest =
        metrivox::vote_key(metrivox::key_period(metrivox::candidate_key(min_period)));
    ASSERT_EQ(lowest, 850);
    ASSERT_EQ(highest, 1590);

    // A minute of three tempos (whole beats each), looped for four minutes.
    const signals::Stream program =
        signals::concatenate({signals::drumPattern(90.0, 20.0), signals::drumPattern(150.0, 20.0),
                              signals::drumPattern(120.0, 20.0)});
    const signals::VirtualCapture capture(program, 60, true);
    Metrivox d(85.0f, 159.0f, nullptr);
    std::vector<float> spectrum;
    std::size_t ticks_seen = 0;
    for (std::size_t n = 0; n < 4 * 60 * 60; ++n) {
        capture.spectrumAt(n, spectrum);
        d.process(capture.secondsAt(n), spectrum);
        if (n % 60 == 0 || n + 1 == 4 * 60 * 60) {
            for (const auto& [key, score] : d.tempo_votes) {
                ASSERT_GE(key, lowest) << "frame " << n;
                ASSERT_LE(key, highest) << "frame " << n;
            }
            for (const auto& [key, score] : d.coarse_votes) {
                ASSERT_GE(key, metrivox::coarse_key(lowest)) << "frame " << n;
                ASSERT_LE(key, metrivox::coarse_key(highest)) << "frame " << n;
            }
        }
        ticks_seen = static_cast<std::size_t>(d.quarters_elapsed);
    }
    EXPECT_GT(ticks_seen, 1000u) << "the run counted beats throughout";
    EXPECT_GT(d.tempo_votes.size(), 3u) << "all three tempos reached the contest";
    // Neither contest outgrew the keys reserved at construction, so no frame allocated.
    EXPECT_EQ(d.tempo_votes.capacity(), Metrivox::fine_keys_reserved);
    EXPECT_EQ(d.coarse_votes.capacity(), Metrivox::coarse_keys_reserved);
}

TEST(MetrivoxScenario, DigitalSilencePublishesTheTopSeedWithinHalfASecond)
{
    // Worked out by hand for 85 to 159 BPM at 60 frames per second:
    // - Frame 0 (0 ms) finds no time base and stores 0, so frame 1 (16 ms) stores 0.016 s.
    // - Frame 2 (33 ms) is the first to run. Every level and average is 0, so every band is in
    //   onset (0 * 0.925 >= 0). Its rising edge is timed from clock 0: 0.033 s, below min_period,
    //   so no score and no loss; the penalty of a quality of 0 is 0, and the floor makes every
    //   quality 0.001. Summed in float the mean comes out a hair above 0.001f, quality_mean_avg
    //   decays to about 0.00095 <= 0.001 * 0.96, and every band votes with its seed period.
    // - The seed keys run from 900 (band 0) to 1531 (band 127), all distinct, each with the same
    //   score a little below 1: the running maximum stays 0, so every key displaces the last and
    //   the top candidate is the highest key, 1531 (153.1 BPM). The reference of the spread is
    //   band 0's seed, since there is no beat period yet.
    // - The beat period takes its period, 0.39190069 s; the clock ticks at once (no winner yet),
    //   votes 7 for key 1531 and elects it.
    // - From then on the onsets are held and the beat period stays exactly on the pick. The clock
    //   ticks whenever it passes a quarter of 0.39190069 s: at frames 7, 13, 19 and 25 (116, 216,
    //   316 and 416 ms). The fifth vote lifts the score above 30 (7 * 5 less 1/720 per frame of
    //   decay), so the tempo is published at frame 25, 0.416 s in.
    const signals::Stream audio = signals::silence(60.0);
    const signals::VirtualCapture capture(audio, 60);
    Metrivox d(85.0f, 159.0f, nullptr);
    const Metrivox seeds = d;
    Latch latch;
    std::vector<float> spectrum;
    std::vector<std::size_t> tick_frames;
    std::size_t first_published = 0;
    for (std::size_t n = 0; n < capture.frameCount(); ++n) {
        const int quarters = d.quarters_elapsed;
        capture.spectrumAt(n, spectrum);
        d.process(capture.secondsAt(n), spectrum);
        if (d.quarters_elapsed != quarters && tick_frames.size() < 5) {
            tick_frames.push_back(n);
        }
        if (latch.update(d) && first_published == 0) {
            first_published = n;
            EXPECT_EQ(d.winner_key, 1531);
        }
        if (n == 2) {
            for (int i = 0; i < bands; ++i) {
                ASSERT_TRUE(sameBits(d.band_quality[i], 0.001f)) << "band " << i;
            }
            EXPECT_EQ(metrivox::candidate_key(seeds.band_period_slow[bands - 1]), 1531);
            EXPECT_TRUE(sameBits(d.pick_period, metrivox::key_period(1531)));
            EXPECT_TRUE(sameBits(d.beat_period, metrivox::key_period(1531)));
            EXPECT_EQ(d.winner_key, 1531);
            ASSERT_EQ(d.tempo_votes.size(), 1u);
            EXPECT_TRUE(sameBits(d.tempo_votes.at(1531), 7.0f));
            // All 128 bands voted: the spread is the deviation from band 0's seed over 128.
            float deviation_sum = 0.0f;
            for (int i = 1; i < bands; ++i) {
                deviation_sum += std::fabs(seeds.band_period_slow[0] - seeds.band_period_slow[i]);
            }
            EXPECT_TRUE(sameBits(d.period_spread, deviation_sum / 128.0f));
        }
    }
    EXPECT_EQ(tick_frames, (std::vector<std::size_t>{2, 7, 13, 19, 25}));
    EXPECT_EQ(first_published, 25u);
    EXPECT_TRUE(latch.update(d)) << "still published after a minute of silence";
    EXPECT_EQ(d.winner_key, 1531);
    EXPECT_EQ(d.tempo_votes.size(), 1u);
    EXPECT_EQ(d.coarse_votes.size(), 1u);
    EXPECT_EQ(d.coarse_winner_key, 153);
}

struct AbsurdRow
{
    const char* name;
    float low;
    float high;
};

using MetrivoxAbsurdBounds = RowTable<AbsurdRow>;

TEST_P(MetrivoxAbsurdBounds, ElectNothingAndStayDefined)
{
    // A range whose period limits are not finite, positive and ordered has no tempo: the bands
    // are analysed, but none votes. A click train at 120 BPM through the real transform.
    static const signals::Stream audio = signals::clickTrain(120.0, 20.0);
    const signals::VirtualCapture capture(audio, 60);
    Metrivox d(GetParam().low, GetParam().high, nullptr);
    std::vector<float> spectrum;
    for (std::size_t n = 0; n < capture.frameCount(); ++n) {
        capture.spectrumAt(n, spectrum);
        d.process(capture.secondsAt(n), spectrum);
    }
    EXPECT_TRUE(d.tempo_votes.empty());
    EXPECT_TRUE(d.coarse_votes.empty());
    EXPECT_EQ(d.winner_key, 0);
    EXPECT_EQ(d.quarters_elapsed, 0);
    EXPECT_TRUE(sameBits(d.beat_period, 0.0f));
}

INSTANTIATE_TEST_SUITE_P(Bounds,
                         MetrivoxAbsurdBounds,
                         ::testing::Values(AbsurdRow{"LowNaN", nan_f, 159.0f},
                                           AbsurdRow{"HighNaN", 85.0f, nan_f},
                                           AbsurdRow{"LowInfinite", inf_f, 159.0f},
                                           AbsurdRow{"HighInfinite", 85.0f, inf_f},
                                           AbsurdRow{"LowMinusInfinite", -inf_f, 159.0f},
                                           AbsurdRow{"HighMinusInfinite", 85.0f, -inf_f},
                                           AbsurdRow{"LowZero", 0.0f, 159.0f},
                                           AbsurdRow{"HighZero", 85.0f, 0.0f},
                                           AbsurdRow{"BothZero", 0.0f, 0.0f},
                                           AbsurdRow{"LowNegative", -85.0f, 159.0f},
                                           AbsurdRow{"HighNegative", 85.0f, -159.0f},
                                           AbsurdRow{"BothNegative", -159.0f, -85.0f},
                                           AbsurdRow{"SeedSumZero", -5.0f, 5.0f},
                                           AbsurdRow{"Equal", 120.0f, 120.0f},
                                           AbsurdRow{"Inverted", 159.0f, 85.0f}));
} // namespace
