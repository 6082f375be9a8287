// SPDX-License-Identifier: MIT
// The told layer's rules, each on its own with a table whose rows read like the rule: the
// evidence hysteresis, coasting, the confidence weights, beat placement and the bar count, and
// the audio clock on a mock clock at the frame rates the live commands and analyze run at.
#include "AudioClock.h"
#include "BeatPlacer.h"
#include "Coasting.h"
#include "Confidence.h"
#include "Evidence.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

std::uint64_t bits(double x)
{
    return std::bit_cast<std::uint64_t>(x);
}

// Every table's row has a name that reads like its rule.
template <class Row>
requires requires(const Row& r)
{
    r.name;
}
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

// --- Evidence: 8 bands to start, 4 to go on ---

struct EvidenceStep
{
    bool candidate; ///< latched, and music's periodicity
    int support;    ///< bands that agree
    bool told;      ///< the tempo has its evidence after this frame
};

struct EvidenceRow
{
    std::string name;
    std::vector<EvidenceStep> steps;
};

using EvidenceGateRule = RowTable<EvidenceRow>;

TEST_P(EvidenceGateRule, StartsAtEightAndHoldsAtFour)
{
    EvidenceGate gate;
    int frame = 0;
    for (const EvidenceStep& s : GetParam().steps) {
        EXPECT_EQ(gate.update(s.candidate, s.support), s.told) << "frame " << frame;
        EXPECT_EQ(gate.evidenced(), s.told);
        ++frame;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Support,
    EvidenceGateRule,
    ::testing::Values(
        EvidenceRow{"SevenBandsDoNotStartIt", {{true, 7, false}, {true, 7, false}}},
        EvidenceRow{"EightBandsStartIt", {{true, 7, false}, {true, 8, true}}},
        EvidenceRow{"FourBandsKeepItTold", {{true, 8, true}, {true, 4, true}, {true, 4, true}}},
        EvidenceRow{"ThreeBandsEndIt", {{true, 8, true}, {true, 3, false}}},
        EvidenceRow{"AfterAnEndFourBandsDoNotStartItAgain",
                    {{true, 8, true}, {true, 3, false}, {true, 4, false}, {true, 7, false}}},
        EvidenceRow{"AFrameWithoutACandidateEndsItWhateverTheSupport",
                    {{true, 12, true}, {false, 12, false}, {true, 4, false}, {true, 8, true}}}),
    [](const auto& row) { return row.param.name; });

// --- Coasting: 8 beats after the hold ends ---

struct CoastRow
{
    std::string name;
    double bpm;
    double beats_after; ///< beats of bpm after the last frame that held it
    bool told;
};

using CoastingRule = RowTable<CoastRow>;

TEST_P(CoastingRule, TellsTheLastTempoForEightBeats)
{
    const CoastRow& row = GetParam();
    Coasting coast;
    const double end_s = 10.0;
    coast.held(9.0, row.bpm);
    coast.held(end_s, row.bpm);
    const double at = end_s + row.beats_after * 60.0 / row.bpm;
    EXPECT_EQ(coast.coasting(at), row.told) << at << " s";
    if (row.told) {
        EXPECT_EQ(bits(coast.bpm()), bits(row.bpm));
        EXPECT_NEAR(coast.left(at), 1.0 - row.beats_after / 8.0, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Beats,
    CoastingRule,
    ::testing::Values(CoastRow{"AsTheHoldEndsToldNotHeld", 120.0, 0.0, true},
                      CoastRow{"SixBeatsAfterStillTold", 120.0, 6.0, true},
                      CoastRow{"SevenAndAHalfBeatsAfterStillTold", 120.0, 7.5, true},
                      CoastRow{"EightBeatsAfterNothing", 120.0, 8.0, false},
                      CoastRow{"TenBeatsAfterNothing", 120.0, 10.0, false},
                      CoastRow{"SlowTempoSevenAndAHalfBeatsStillTold", 64.0, 7.5, true},
                      CoastRow{"SlowTempoEightBeatsAfterNothing", 64.0, 8.0, false},
                      CoastRow{"FastTempoSevenAndAHalfBeatsStillTold", 174.0, 7.5, true}),
    [](const auto& row) { return row.param.name; });

TEST(CoastingRule, NothingIsCoastedBeforeATempoWasHeld)
{
    EXPECT_FALSE(Coasting{}.coasting(0.0));
}

// The engine says the music changed: the last tempo is not coasted on, until one is held again.
TEST(CoastingRule, NothingIsCoastedOnceTheMusicChanged)
{
    Coasting coast;
    coast.held(10.0, 120.0);
    coast.forget();
    EXPECT_FALSE(coast.coasting(10.5));
    coast.held(11.0, 150.0);
    EXPECT_TRUE(coast.coasting(11.5));
    EXPECT_EQ(bits(coast.bpm()), bits(150.0));
}

// --- Confidence: half the engine's, half the phase's; coasting, half the phase's by the share ---

struct ConfidenceRow
{
    std::string name;
    bool coasting;
    double a; ///< the engine's confidence in its tempo, or the share of the coast left
    double phase;
    double expected;
};

using ConfidenceRule = RowTable<ConfidenceRow>;

TEST_P(ConfidenceRule, WeighsTheTempoAndThePhaseEqually)
{
    const ConfidenceRow& row = GetParam();
    const double got =
        row.coasting ? confidence::coasting(row.a, row.phase) : confidence::held(row.a, row.phase);
    EXPECT_EQ(bits(got), bits(row.expected)) << got;
}

INSTANTIATE_TEST_SUITE_P(
    Weights,
    ConfidenceRule,
    ::testing::Values(ConfidenceRow{"ASureTempoWithoutAGridIsHalfSure", false, 1.0, 0.0, 0.5},
                      ConfidenceRow{"ASureGridWithoutATempoScoreIsHalfSure", false, 0.0, 1.0, 0.5},
                      ConfidenceRow{"BothSureIsSure", false, 1.0, 1.0, 1.0},
                      ConfidenceRow{"AQuarterAndAHalfAreThreeEighths", false, 0.25, 0.5, 0.375},
                      ConfidenceRow{"CoastingAsTheHoldEndsIsHalfThePhase", true, 1.0, 1.0, 0.5},
                      ConfidenceRow{"CoastingHalfwayIsAQuarterOfThePhase", true, 0.5, 1.0, 0.25},
                      ConfidenceRow{"CoastingAtItsEndIsNothing", true, 0.0, 1.0, 0.0}),
    [](const auto& row) { return row.param.name; });

// --- Beat placement and the bar ---

// Frames at fps from 0 to seconds; the audio predicts beats every period from its first beat,
// lag_s late (the newest onset value lies that far behind the frame's time), as the beat phase
// does: the next beat after the newest value. Returns the beats told.
struct Told
{
    double time_s;
    int in_bar;
    int meter = 4;
};

// The engine's odds for the audio's beat k (from the first beat, 0): each (meter, place) pair's
// probability, index 0..2 a bar of 3, 3..6 a bar of 4.
using OddsOf = std::function<BarOdds(long k)>;

struct PlaceScript
{
    double bpm = 120.0;
    double fps = 60.0;
    double seconds = 10.0;
    double first_beat_s = 0.25;
    double lag_s = 0.015;
    double offset_s = 0.0;
    double shift_s = 0.0;         ///< nudged in at nudge_at_s
    double nudge_at_s = 1e9;      ///< s
    double silent_from_s = 1e9;   ///< no audio prediction from here ...
    double silent_to_s = 1e9;     ///< ... to here
    double resync_at_s = 1e9;     ///< s
    double no_tempo_from_s = 1e9; ///< no tempo told from here ...
    double no_tempo_to_s = 1e9;   ///< ... to here
    OddsOf odds{};                ///< the engine's bar, where it hears one
};

std::vector<Told> runPlacer(const PlaceScript& s)
{
    BeatPlacer placer;
    std::vector<Told> told;
    const double period = 60.0 / s.bpm;
    bool nudged = false;
    bool resynced = false;
    BarOdds odds{};
    const auto frames = static_cast<int>(s.seconds * s.fps);
    for (int n = 0; n < frames; ++n) {
        const double t = n / s.fps;
        if (!nudged && t >= s.nudge_at_s) {
            placer.shift(s.shift_s);
            nudged = true;
        }
        if (!resynced && t >= s.resync_at_s) {
            placer.resync(s.resync_at_s, s.bpm);
            resynced = true;
        }
        BeatInput in{.time_s = t,
                     .frame_period_s = 1.0 / s.fps,
                     .has_tempo = !(t >= s.no_tempo_from_s && t < s.no_tempo_to_s),
                     .bpm = s.bpm,
                     .offset_s = s.offset_s,
                     .operator_phase = false,
                     .audio_beat_s = std::nullopt};
        const double newest = t - s.lag_s;
        if (newest >= s.first_beat_s - period && !(t >= s.silent_from_s && t < s.silent_to_s)) {
            const double k = std::floor((newest - s.first_beat_s) / period) + 1.0;
            in.audio_beat_s = s.first_beat_s + k * period;
            if (s.odds) {
                odds = s.odds(static_cast<long>(k));
                in.audio_bar = &odds;
            }
        }
        ToldFrame f;
        placer.place(in, f);
        if (f.beat) {
            told.push_back({f.beat_time_s, f.beat_in_bar, f.beats_in_bar});
        }
    }
    return told;
}

struct NudgeRow
{
    std::string name;
    PlaceScript script;
    double late_s; ///< how much later than the audio's beats the told beats fall after the nudge
};

using BeatPlacerPhase = RowTable<NudgeRow>;

// Whatever the nudge, the offset and the frame rate, every beat is told once, on the moved grid.
TEST_P(BeatPlacerPhase, TellsEveryBeatOnTheMovedGrid)
{
    const NudgeRow& row = GetParam();
    const PlaceScript& s = row.script;
    const std::vector<Told> told = runPlacer(s);
    const double period = 60.0 / s.bpm;
    std::vector<double> after;
    const double from_s = (s.nudge_at_s < s.seconds ? s.nudge_at_s : 1.0) + 2.0 * period;
    for (const Told& b : told) {
        if (b.time_s > from_s) {
            after.push_back(b.time_s);
        }
    }
    ASSERT_GE(after.size(), 2u);
    const double from = after.front();
    const double to = after.back();
    EXPECT_EQ(after.size(), static_cast<std::size_t>(std::lround((to - from) / period)) + 1)
        << "no beat lost or doubled from " << from << " to " << to;
    EXPECT_GT(to, s.seconds - period - 1.0 / s.fps - std::max(row.late_s, 0.0)) << "to the end";
    for (const double at : after) {
        const double apart = std::remainder(at - (s.first_beat_s + row.late_s), period);
        EXPECT_NEAR(apart, 0.0, 1e-9) << "at " << at;
    }
}

PlaceScript nudged(double shift_s, double fps = 60.0, double offset_s = 0.0)
{
    return PlaceScript{.fps = fps, .offset_s = offset_s, .shift_s = shift_s, .nudge_at_s = 3.0};
}

INSTANTIATE_TEST_SUITE_P(
    Nudges,
    BeatPlacerPhase,
    ::testing::Values(NudgeRow{"NoNudge", PlaceScript{}, 0.0},
                      NudgeRow{"TenMillisecondsLater", nudged(0.01), 0.01},
                      NudgeRow{"TwentyMillisecondsLater", nudged(0.02), 0.02},
                      NudgeRow{"TwentyMillisecondsLaterAt30Fps", nudged(0.02, 30.0), 0.02},
                      NudgeRow{"TwentyMillisecondsLaterAt144Fps", nudged(0.02, 144.0), 0.02},
                      NudgeRow{"TwentyMillisecondsLaterAt1000Fps", nudged(0.02, 1000.0), 0.02},
                      NudgeRow{"AThirdOfABeatLater", nudged(0.5 / 3.0), 0.5 / 3.0},
                      NudgeRow{"ALittleMoreThanABeatLater", nudged(0.55), 0.55},
                      NudgeRow{"TwentyMillisecondsEarlier", nudged(-0.02), -0.02},
                      NudgeRow{"AFortyMillisecondLaterOffset", nudged(0.0, 60.0, -0.04), 0.04},
                      NudgeRow{"AFortyMillisecondEarlierOffset", nudged(0.0, 60.0, 0.04), -0.04}),
    [](const auto& row) { return row.param.name; });

struct BarRow
{
    std::string name;
    PlaceScript script;
    double at_s;   ///< the first beat told at or after this
    int in_bar;    ///< its place in the bar
    int following; ///< the place of the beat after it
};

using BeatPlacerBar = RowTable<BarRow>;

TEST_P(BeatPlacerBar, CountsOnFromTheLastBeat)
{
    const BarRow& row = GetParam();
    const std::vector<Told> told = runPlacer(row.script);
    std::size_t i = 0;
    while (i < told.size() && told[i].time_s < row.at_s - 1e-9) {
        ++i;
    }
    ASSERT_LT(i + 1, told.size());
    EXPECT_EQ(told[i].in_bar, row.in_bar) << "beat at " << told[i].time_s;
    EXPECT_EQ(told[i + 1].in_bar, row.following) << "beat at " << told[i + 1].time_s;
    // From there on, beat after beat round the bar.
    for (std::size_t k = i + 1; k < told.size(); ++k) {
        EXPECT_EQ(told[k].in_bar, (told[k - 1].in_bar + 1) % 4) << "at " << told[k].time_s;
    }
}

// 120 BPM from a beat at 0.25 s: beats at 0.25 + k/2 s, k = 0 is beat 1 (in bar 0).
INSTANTIATE_TEST_SUITE_P(
    Bars,
    BeatPlacerBar,
    ::testing::Values(
        BarRow{"TheFirstBeatIsBeatOne", PlaceScript{}, 0.25, 0, 1},
        BarRow{"TheNinthBeatIsBeatOneAgain", PlaceScript{}, 4.25, 0, 1},
        // The audio's phase and the tempo go for two beats (at 2.25 and 2.75): the bar counts
        // them, so the beat at 3.25 is the 7th (in bar 2), not the 5th.
        BarRow{"MissedBeatsAreCounted", PlaceScript{.no_tempo_from_s = 2.0, .no_tempo_to_s = 3.0},
               3.25, 2, 3},
        // Five seconds without a tempo (ten beats, beyond the bar's memory): a new bar.
        BarRow{"AfterMoreThanEightBeatsABarStartsAnew",
               PlaceScript{.no_tempo_from_s = 2.0, .no_tempo_to_s = 7.0}, 7.25, 0, 1},
        // No audio phase for a while: the grid goes on from the last beat, in the same bar.
        BarRow{"WithoutTheAudiosPhaseTheBarGoesOn",
               PlaceScript{.silent_from_s = 2.0, .silent_to_s = 4.0}, 2.25, 0, 1},
        // A resync 0.1 s after the beat at 2.75 (told as beat 2): that beat was beat 1, so the
        // next is beat 2.
        BarRow{"AResyncJustAfterABeatMakesItBeatOne", PlaceScript{.resync_at_s = 2.85}, 3.25, 1, 2},
        // A resync 0.4 s after the beat at 2.75: nearer the next, which is beat 1.
        BarRow{"AResyncNearerTheNextBeatMakesItBeatOne", PlaceScript{.resync_at_s = 3.15}, 3.25, 0,
               1}),
    [](const auto& row) { return row.param.name; });

// A resync adds no beat and moves no beat: the beats fall where they would have.
TEST(BeatPlacerBar, AResyncAddsNoBeatAndKeepsThePhase)
{
    const std::vector<Told> plain = runPlacer(PlaceScript{});
    for (const double at : {2.85, 2.95, 3.05, 3.15}) {
        const std::vector<Told> resynced = runPlacer(PlaceScript{.resync_at_s = at});
        ASSERT_EQ(resynced.size(), plain.size()) << "resync at " << at;
        for (std::size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(bits(resynced[i].time_s), bits(plain[i].time_s)) << "resync at " << at;
        }
    }
}

// Odds of `sure` on one (meter, place) for the audio's beat k, place = (k + shift) % meter, and
// of `other` on a second labelling `other_shift` beats on (the rest spread over the others).
OddsOf engineBar(int meter, int shift, double sure, double other = 0.0, int other_shift = 0)
{
    return [=](long k) {
        BarOdds odds{};
        const auto index = [&](int s) {
            const int place = static_cast<int>((k + s) % meter);
            return static_cast<std::size_t>(meter == 3 ? place : 3 + place);
        };
        const double rest = (1.0 - sure - other) / (other > 0.0 ? 5.0 : 6.0);
        odds.fill(rest);
        odds[index(shift)] = sure;
        if (other > 0.0) {
            odds[index(other_shift)] = other;
        }
        return odds;
    };
}

struct EngineBarRow
{
    std::string name;
    PlaceScript script;
    std::size_t relabelled; ///< the first told beat (0 first) in the engine's bar; 0: never
    int meter;              ///< the meter told from then on
    int shift;              ///< from then, audio beat k is told (k + shift) % meter
};

using BeatPlacerEngineBar = RowTable<EngineBarRow>;

// Before the relabel the count runs in four from the first beat; the relabel is made once, on
// the beat named, and from it the engine's labelling is told beat after beat.
TEST_P(BeatPlacerEngineBar, RelabelsTheCountOnlyWhereTheEngineIsClearlySure)
{
    const EngineBarRow& row = GetParam();
    const std::vector<Told> told = runPlacer(row.script);
    ASSERT_GT(told.size(), 12u);
    const double period = 60.0 / row.script.bpm;
    for (std::size_t i = 0; i < told.size(); ++i) {
        const long k = std::lround((told[i].time_s - row.script.first_beat_s) / period);
        if (row.relabelled == 0 || i < row.relabelled) {
            EXPECT_EQ(told[i].meter, 4) << "beat " << i;
            EXPECT_EQ(told[i].in_bar, static_cast<int>(i % 4)) << "beat " << i;
        } else {
            EXPECT_EQ(told[i].meter, row.meter) << "beat " << i;
            EXPECT_EQ(told[i].in_bar, static_cast<int>((k + row.shift) % row.meter))
                << "beat " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Odds,
    BeatPlacerEngineBar,
    ::testing::Values(
        // The engine is sure the first beat is beat 3: the 4th beat told is the first in its bar.
        EngineBarRow{"ASureBarOfFourRelabelsTheFourthBeat",
                     PlaceScript{.odds = engineBar(4, 2, 0.9)}, 3, 4, 2},
        EngineBarRow{"ASureBarOfThreeIsToldInThree", PlaceScript{.odds = engineBar(3, 1, 0.9)}, 3,
                     3, 1},
        // Odds just at relabel_on, the count's at relabel_ratio of them: relabelled.
        EngineBarRow{"OddsAtTheThresholdsRelabel",
                     PlaceScript{.odds = engineBar(4, 1, 0.6, 0.15, 0)}, 3, 4, 1},
        // Beat 1 or beat 3 alike (the count is one of them): the count stands.
        EngineBarRow{"ACountAsLikelyAsTheBestStands",
                     PlaceScript{.odds = engineBar(4, 2, 0.45, 0.45, 0)}, 0, 4, 0},
        // The count's odds a little over relabel_ratio of the best's: it stands.
        EngineBarRow{"ACountNotClearlyLessLikelyStands",
                     PlaceScript{.odds = engineBar(4, 1, 0.6, 0.16, 0)}, 0, 4, 0},
        EngineBarRow{"UnsureOddsNeverRelabel", PlaceScript{.odds = engineBar(4, 2, 0.55)}, 0, 4,
                     0}),
    [](const auto& row) { return row.param.name; });

// A resync makes beat 1 where the operator says, against the engine's labelling; the bar stays
// the operator's while the engine leads with the same labelling.
TEST(BeatPlacerEngineBar, AResyncStandsAgainstTheEnginesLabelling)
{
    // The engine's bar is relabelled to by 2.25 s (the beat at 1.75 s is its 4th); the resync
    // at 4.3 s makes the beat at 4.25 s beat 1.
    const std::vector<Told> told =
        runPlacer(PlaceScript{.resync_at_s = 4.3, .odds = engineBar(4, 2, 0.9)});
    ASSERT_GT(told.size(), 16u);
    for (const Told& b : told) {
        if (b.time_s > 4.3) {
            const long k = std::lround((b.time_s - 4.25) / 0.5);
            EXPECT_EQ(b.in_bar, static_cast<int>(k % 4)) << "beat at " << b.time_s;
        }
    }
}

// --- The audio clock: the device's frames on the command's clock ---

struct ClockRow
{
    double fps;
};

void PrintTo(const ClockRow& row, std::ostream* os)
{
    *os << row.fps << " fps";
}

using AudioClockRate = RowTable<ClockRow>;

// A mock capture at `fps` video frames a second: the device's clock runs `ppm` slow against ours
// (each reading rises that much a second), and each frame's audio arrives late by up to late_s,
// never early. Answers the estimate of frame 0's arrival after `seconds`.
double runClock(double fps, double ppm, double seconds, double late_s, double* worst_late)
{
    AudioClock clock;
    const double epoch = 3.0; // frame 0 arrived at 3 s
    std::uint64_t heard = 0;
    const auto frames = static_cast<std::int64_t>(seconds * fps);
    std::uint32_t noise = 12345u;
    double worst = 0.0;
    for (std::int64_t n = 0; n <= frames; ++n) {
        const double t = epoch + static_cast<double>(n) / fps;
        noise = noise * 1664525u + 1013904223u;
        const double late = late_s * static_cast<double>(noise >> 8) / 16777216.0;
        // Frames that arrived by t - late, on a device clock ppm slow.
        const double device_s = (t - epoch - late) * (1.0 - ppm * 1e-6);
        const auto total = static_cast<std::uint64_t>(std::max(device_s, 0.0) * AudioClock::rate);
        const std::size_t captured = total - heard;
        heard = total;
        clock.heard(t, heard, captured);
        if (clock.known()) {
            // The truth: when the device's newest frame really arrived.
            const double truth =
                epoch + static_cast<double>(heard) / AudioClock::rate / (1.0 - ppm * 1e-6);
            worst = std::max(worst, std::fabs(clock.timeOf(static_cast<double>(heard)) - truth));
        }
    }
    if (worst_late != nullptr) {
        *worst_late = worst;
    }
    return clock.epoch_s();
}

// A device 5000 ppm slow drifts away faster than the estimate may follow: it rises at the bound,
// 2 ms a second of elapsed time, at every frame rate.
TEST_P(AudioClockRate, RisesAtMostTwoMillisecondsASecond)
{
    const double fps = GetParam().fps;
    const double seconds = 20.0;
    const double epoch = runClock(fps, 5000.0, seconds, 0.0, nullptr);
    const double first_reading = 3.0; // exact within a frame's audio at the first frame
    EXPECT_NEAR(epoch - first_reading, AudioClock::rise_per_s * seconds, 0.002)
        << "the estimate rose " << 1000.0 * (epoch - first_reading) << " ms in " << seconds << " s";
}

// A device 1000 ppm slow, with audio up to 8 ms late in each frame: the estimate follows the
// drift and keeps near the earliest arrivals (within 4 ms), whatever the frame rate.
TEST_P(AudioClockRate, FollowsASlowDriftAndIgnoresLateReadings)
{
    const double fps = GetParam().fps;
    double worst = 0.0;
    runClock(fps, 1000.0, 20.0, 0.008, &worst);
    EXPECT_LT(worst, 0.004) << "worst " << 1000.0 * worst << " ms";
}

// 30, 60, 144 and 1000 fps live; analyze runs at 8 to 88200 (60 by default).
INSTANTIATE_TEST_SUITE_P(FrameRates,
                         AudioClockRate,
                         ::testing::Values(ClockRow{30.0},
                                           ClockRow{60.0},
                                           ClockRow{144.0},
                                           ClockRow{1000.0},
                                           ClockRow{8.0},
                                           ClockRow{88200.0}));

// A capture behind a sound server whose buffering runs ahead and falls back: each frame's audio
// arrives the sooner by fall_per_s a second, from jump_s late down to on time, then jump_s late
// again at once; the device's clock runs `ppm` slow against ours underneath.
struct SawtoothRow
{
    const char* name;
    double jump_s;     ///< s, the lateness the buffering falls back to
    double fall_per_s; ///< s a second it shrinks by
    double ppm;        ///< the device's clock, slow against ours
    double within_s;   ///< s, the worst error allowed from then on
};

using AudioClockSawtooth = RowTable<SawtoothRow>;

// The estimate keeps to the lowest arrivals and follows the device's own drift, not the
// buffering's sawtooth: the told beats stay on a straight line.
TEST_P(AudioClockSawtooth, KeepsToTheLowestArrivalsNotTheSawtooth)
{
    const SawtoothRow& row = GetParam();
    AudioClock clock;
    const double epoch = 3.0; // frame 0 arrived at 3 s
    const double fps = 60.0;
    const double tooth_s = row.jump_s / row.fall_per_s;
    std::uint64_t heard = 0;
    double worst = 0.0;
    for (int n = 0; n <= static_cast<int>(80.0 * fps); ++n) {
        const double elapsed = static_cast<double>(n) / fps;
        const double late = row.jump_s - row.fall_per_s * std::fmod(elapsed, tooth_s);
        const double device_s = (elapsed - late + row.jump_s) * (1.0 - row.ppm * 1e-6);
        const auto total = static_cast<std::uint64_t>(std::max(device_s, 0.0) * AudioClock::rate);
        // Audio that arrived once is not taken back when the lateness falls back.
        const std::size_t captured = total > heard ? total - heard : 0;
        heard += captured;
        clock.heard(epoch + elapsed, heard, captured);
        // The error counts once two lows have been seen, and the second in which the trend is
        // measured next: until then a sawtooth's fall cannot be told from a drift.
        if (clock.known() && elapsed >= 2.0 * tooth_s + 1.0) {
            // The truth: the device's newest frame, played on time, against the stream's start.
            const double truth =
                epoch + static_cast<double>(heard) / AudioClock::rate / (1.0 - row.ppm * 1e-6) -
                row.jump_s;
            worst = std::max(worst, std::fabs(clock.timeOf(static_cast<double>(heard)) - truth));
        }
    }
    EXPECT_LT(worst, row.within_s) << "worst " << 1000.0 * worst << " ms";
}

INSTANTIATE_TEST_SUITE_P(
    Buffering,
    AudioClockSawtooth,
    ::testing::Values(SawtoothRow{"FourteenMillisecondsEveryNineSeconds", 0.014, 0.0015, 0.0,
                                  0.0015},
                      SawtoothRow{"TenMillisecondsEveryFiveSeconds", 0.010, 0.002, 0.0, 0.0015},
                      SawtoothRow{"OverADevice300PpmSlow", 0.014, 0.0015, 300.0, 0.0015},
                      SawtoothRow{"OverADevice1000PpmSlow", 0.014, 0.0015, 1000.0, 0.0015}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AudioClock, AReadingFarOffStartsAnewAndAResetWaitsForAudio)
{
    AudioClock clock;
    clock.heard(1.0, 0, 0);
    EXPECT_FALSE(clock.known()) << "nothing has arrived yet";
    clock.heard(1.0, 8820, 8820);
    ASSERT_TRUE(clock.known());
    EXPECT_EQ(bits(clock.epoch_s()), bits(1.0 - 0.1));
    clock.heard(2.0, 8820 + 2 * 88200, 2 * 88200); // 1 s later, 2 s of audio: 1 s earlier
    EXPECT_EQ(bits(clock.epoch_s()), bits(2.0 - (8820.0 + 2.0 * 88200.0) / AudioClock::rate));
    clock.reset();
    EXPECT_FALSE(clock.known());
}

} // namespace
