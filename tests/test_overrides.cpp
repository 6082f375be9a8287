// SPDX-License-Identifier: MIT
// The operator's overrides as the frame loop uses them: a script of controls, each after a frame
// that asked for the tempo, then the tempo told and the phase directives left for the beat stage.
// Exact values are compared bit for bit where they are exact in binary (taps 0.5 s apart are
// 120 BPM exactly; 3/2 then 2/3 is a factor of exactly 1).
#include "Overrides.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One control of a script as plain data, so that rows can list controls as literals. The tests
// turn it into a Control and hand its time to apply() separately.
struct Step
{
    ControlKind kind;
    // The unit depends on the kind: a multiplier for factor, BPM for manual_bpm and nudge_bpm,
    // seconds for nudge_phase, and 1 or 0 for hold and release. The kinds that need no value carry
    // 0.
    double value;
    double time_s;
};

Step tapAt(double t)
{
    return {ControlKind::tap, 0.0, t};
}
// The defaults suit controls whose outcome in the rows does not depend on when they come. A resync
// needs a real time, because that time is what the test expects back.
Step control(ControlKind kind, double value = 0.0, double t = 0.0)
{
    return {kind, value, t};
}

// Taps every period_s from start_s, count of them.
std::vector<Step> taps(double start_s, double period_s, int count)
{
    std::vector<Step> steps;
    for (int i = 0; i < count; ++i) {
        // The time is computed from the start and not summed step by step, so no rounding error
        // builds up. The rows use starts and periods that are exact in binary, such as 0.5, 0.625
        // and 0.75 s, so the gaps between taps are exact too.
        steps.push_back(tapAt(start_s + period_s * i));
    }
    return steps;
}

// Joins two scripts; the left one is taken by value, so it can be extended and returned. A bare
// braced list cannot be an operand, which is why rows spell out std::vector<Step>{...} next to
// taps(). Argument-dependent lookup finds this operator through Step.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the last frame of a script has to tell, plus the anchor left for the beat stage. Rows fill
// it by position, so the order of the fields matters.
struct Expected
{
    bool has_tempo;
    // Compared only when has_tempo is true; rows without a tempo write 0.0 here.
    double bpm;
    TempoSource source;
    // The factor as told, which need not be 1 beside a manual or held tempo: doubling 64 and then
    // nudging by 0.5 expects 128.5 BPM as manual with the factor still 2.
    double factor;
    bool holding;
    // The time of the last tap that counted towards the tapped tempo, or none. Taps at 0, 0.5 and
    // 1.0 s followed by only two after a pause still expect 1.0, since the new series has not told
    // a tempo yet.
    std::optional<double> anchor_s;
};

struct ScriptRow
{
    // Becomes part of the GoogleTest name, so it may hold only letters and digits and must be
    // unique within its suite.
    std::string name;
    double detector_bpm; ///< BPM; 0: the detector tells no tempo
    std::vector<Step> steps;
    Expected expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name on a
// failure, where it would otherwise dump the bytes of the struct. It must stay in the namespace of
// ScriptRow to be found.
void PrintTo(const ScriptRow& row, std::ostream* os)
{
    *os << row.name;
}

// Runs the script: before every control a frame reads the tempo, as the frame loop does.
OverrideTempo run(Overrides& o, const ScriptRow& row)
{
    // A row's 0 BPM means no tempo, so the flag is derived from the number and the two cannot
    // disagree.
    const bool has = row.detector_bpm > 0.0;
    double t = 0.0;
    for (const Step& s : row.steps) {
        t = s.time_s;
        // apply() receives only the control and its time, so the detector's tempo can reach
        // Overrides only through this call. Without it a hold or a nudge would have no tempo to
        // work on, and rows such as HoldFreezesTheToldTempo would fail.
        o.tempo(has, row.detector_bpm);
        Control c;
        c.kind = s.kind;
        c.value = s.value;
        // The result is dropped on purpose: many rows contain controls that are meant to be
        // ignored, and the row checks the tempo told afterwards.
        o.apply(c, t);
    }
    // One more frame after the last control, because the reads in the loop come before their
    // control and would not show its effect.
    return o.tempo(has, row.detector_bpm);
}

// Gives the bit pattern of a double, so that comparing two results allows no rounding difference
// at all; it even tells 0.0 from -0.0. A failed check would print these as large integers, so the
// checks add the plain value to the message.
std::uint64_t bits(double x)
{
    return std::bit_cast<std::uint64_t>(x);
}

using OverridesScript = RowTable<ScriptRow>;

// Runs a row on a fresh Overrides and compares what the last frame told. The anchor is checked
// last because taking it changes the state: the first take has to return the row's value and the
// second none. run() itself takes no anchor, so the one found here is what the whole script left.
TEST_P(OverridesScript, TellsTheTempoAndLeavesTheBeatAnchor)
{
    const ScriptRow& row = GetParam();
    Overrides o;
    const OverrideTempo told = run(o, row);
    const Expected& e = row.expected;
    EXPECT_EQ(told.has_tempo, e.has_tempo);
    if (e.has_tempo) {
        EXPECT_EQ(bits(told.bpm), bits(e.bpm)) << told.bpm << " BPM, expected " << e.bpm;
    }
    EXPECT_EQ(told.source, e.source);
    EXPECT_EQ(bits(told.factor), bits(e.factor)) << told.factor;
    EXPECT_EQ(told.holding, e.holding);
    // The state is asked for twice, in the told tempo and on the object, and the two have to
    // agree.
    EXPECT_EQ(o.holding(), e.holding);
    EXPECT_EQ(o.takeBeatAnchor(), e.anchor_s);
    EXPECT_EQ(o.takeBeatAnchor(), std::nullopt) << "an anchor is taken once";
}

constexpr auto det = TempoSource::detector;
constexpr auto tap = TempoSource::tap;
constexpr auto manual = TempoSource::manual;
constexpr auto hold = TempoSource::hold;
// Not exact in binary, so rows that chain it with 1.5 or with itself rely on the product ending on
// the exact bits of 1 or of 4.0 / 9.0.
constexpr double two_thirds = 2.0 / 3.0;

INSTANTIATE_TEST_SUITE_P(
    TapSeries,
    OverridesScript,
    ::testing::Values(
        ScriptRow{"FourSteadyTapsTellTheirTempoAtOnce",
                  128.0,
                  taps(10.0, 0.5, 4),
                  {true, 120.0, tap, 1.0, false, 11.5}},
        ScriptRow{"TwelveTapsUseTheLastEight",
                  128.0,
                  taps(0.0, 0.75, 4) + taps(3.0, 0.5, 8), // the first 4 at 80 BPM fall out
                  {true, 120.0, tap, 1.0, false, 6.5}},
        ScriptRow{"OneLateTapDoesNotMoveTheMedian",
                  128.0,
                  {tapAt(0.0), tapAt(0.5), tapAt(1.0), tapAt(1.75), tapAt(2.25)},
                  {true, 120.0, tap, 1.0, false, 2.25}},
        ScriptRow{"APauseOfMoreThanTwoSecondsStartsANewSeries",
                  128.0,
                  taps(0.0, 0.5, 3) + taps(3.5, 0.625, 2), // the new series has two taps only
                  {true, 120.0, tap, 1.0, false, 1.0}},
        ScriptRow{"TheNewSeriesTellsItsOwnTempoFromItsThirdTap",
                  128.0,
                  taps(0.0, 0.5, 3) + taps(3.5, 0.625, 3),
                  {true, 96.0, tap, 1.0, false, 4.75}},
        ScriptRow{"ASingleStrayTapChangesNothing",
                  128.0,
                  {tapAt(5.0)},
                  {true, 128.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"TwoTapsAreNotYetATempo",
                  128.0,
                  taps(5.0, 0.5, 2),
                  {true, 128.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"TapsFasterThan300BpmAreIgnored",
                  128.0,
                  taps(5.0, 0.125, 6), // 480 BPM
                  {true, 128.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"TapsTwoSecondsApartAre30Bpm",
                  0.0,
                  taps(1.0, 2.0, 3),
                  {true, 30.0, tap, 1.0, false, 5.0}},
        ScriptRow{"ATapAtTheSameTimeAsTheLastIsIgnored",
                  128.0,
                  {tapAt(0.0), tapAt(0.5), tapAt(0.5), tapAt(0.5)},
                  {true, 128.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"TapsEndAHold",
                  128.0,
                  std::vector<Step>{control(ControlKind::hold, 1.0)} + taps(1.0, 0.5, 3),
                  {true, 120.0, tap, 1.0, false, 2.0}}),
    [](const auto& row) { return row.param.name; });

// Factors multiply up and stop at 4 and at 0.25: three doublings would make 8, so 40 BPM becomes
// 160 and not 320. The factor scales the detector's tempo, but on a tapped or manual tempo it
// changes that tempo itself and the told factor stays 1: 120 tapped becomes 240 and keeps its
// anchor. Doubling a manual 200 would give 400, above the 300 BPM limit, and is ignored rather
// than cut to 300.
INSTANTIATE_TEST_SUITE_P(
    FactorChains,
    OverridesScript,
    ::testing::Values(
        ScriptRow{"DoubleTellsTwiceTheDetector",
                  64.0,
                  {control(ControlKind::factor, 2.0)},
                  {true, 128.0, det, 2.0, false, std::nullopt}},
        ScriptRow{"HalveTellsHalfTheDetector",
                  170.0,
                  {control(ControlKind::factor, 0.5)},
                  {true, 85.0, det, 0.5, false, std::nullopt}},
        ScriptRow{"ThreeHalvesThenTwoThirdsIsExactlyOne",
                  120.0,
                  {control(ControlKind::factor, 1.5), control(ControlKind::factor, two_thirds)},
                  {true, 120.0, det, 1.0, false, std::nullopt}},
        ScriptRow{
            "TwoThirdsTwiceIsFourNinths",
            90.0,
            {control(ControlKind::factor, two_thirds), control(ControlKind::factor, two_thirds)},
            {true, 90.0 * (4.0 / 9.0), det, 4.0 / 9.0, false, std::nullopt}},
        ScriptRow{"ThreeDoublesStopAtFour",
                  40.0,
                  {control(ControlKind::factor, 2.0), control(ControlKind::factor, 2.0),
                   control(ControlKind::factor, 2.0)},
                  {true, 160.0, det, 4.0, false, std::nullopt}},
        ScriptRow{"ThreeHalvesStopAtAQuarter",
                  200.0,
                  {control(ControlKind::factor, 0.5), control(ControlKind::factor, 0.5),
                   control(ControlKind::factor, 0.5)},
                  {true, 50.0, det, 0.25, false, std::nullopt}},
        ScriptRow{"AFactorThatIsNotAboveZeroIsIgnored",
                  120.0,
                  {control(ControlKind::factor, 0.0), control(ControlKind::factor, -2.0)},
                  {true, 120.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"TheFactorStaysWithoutATempo",
                  0.0,
                  {control(ControlKind::factor, 2.0)},
                  {false, 0.0, det, 2.0, false, std::nullopt}},
        ScriptRow{"DoubleOnATappedTempoDoublesIt",
                  128.0,
                  taps(0.0, 0.5, 3) + std::vector<Step>{control(ControlKind::factor, 2.0, 1.1)},
                  {true, 240.0, tap, 1.0, false, 1.0}},
        ScriptRow{"DoubleBeyond300BpmOnAManualTempoIsIgnored",
                  128.0,
                  {control(ControlKind::manual_bpm, 200.0), control(ControlKind::factor, 2.0)},
                  {true, 200.0, manual, 1.0, false, std::nullopt}}),
    [](const auto& row) { return row.param.name; });

// Limits act differently by control: a nudge from 299.5 by 1 stops at 300, while a manual 301 or
// 29 is dropped and the detector stays. A hold freezes the tempo after the factor, so 128 halved
// is held at 64, and a nudge moves the held value without ending the hold. In
// AfterAutoATapStartsAFreshSeries the taps at 0, 0.5 and 1.0 s would make a full series, so only
// the auto at 0.6 s explains why the detector is still told.
INSTANTIATE_TEST_SUITE_P(
    NudgeManualHoldAuto,
    OverridesScript,
    ::testing::Values(
        ScriptRow{"ANudgeTurnsTheDetectorsTempoIntoAManualOne",
                  64.0,
                  {control(ControlKind::factor, 2.0), control(ControlKind::nudge_bpm, 0.5)},
                  {true, 128.5, manual, 2.0, false, std::nullopt}},
        ScriptRow{"NudgesAddUp",
                  128.0,
                  {control(ControlKind::nudge_bpm, -0.5), control(ControlKind::nudge_bpm, -0.5)},
                  {true, 127.0, manual, 1.0, false, std::nullopt}},
        ScriptRow{"ANudgeWithoutATempoIsIgnored",
                  0.0,
                  {control(ControlKind::nudge_bpm, 0.1)},
                  {false, 0.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"ANudgeStopsAt300Bpm",
                  128.0,
                  {control(ControlKind::manual_bpm, 299.5), control(ControlKind::nudge_bpm, 1.0)},
                  {true, 300.0, manual, 1.0, false, std::nullopt}},
        ScriptRow{"AManualTempoIsTold",
                  128.0,
                  {control(ControlKind::manual_bpm, 174.0)},
                  {true, 174.0, manual, 1.0, false, std::nullopt}},
        ScriptRow{"AManualTempoOutOfRangeIsIgnored",
                  128.0,
                  {control(ControlKind::manual_bpm, 301.0), control(ControlKind::manual_bpm, 29.0)},
                  {true, 128.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"HoldFreezesTheToldTempo",
                  128.0,
                  {control(ControlKind::factor, 0.5), control(ControlKind::hold, 1.0)},
                  {true, 64.0, hold, 0.5, true, std::nullopt}},
        ScriptRow{"ReleaseGoesBackToTheDetector",
                  128.0,
                  {control(ControlKind::hold, 1.0), control(ControlKind::hold, 0.0)},
                  {true, 128.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"ToggleTwiceReleases",
                  128.0,
                  {control(ControlKind::toggle_hold), control(ControlKind::toggle_hold)},
                  {true, 128.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"HoldWithoutATempoIsIgnored",
                  0.0,
                  {control(ControlKind::hold, 1.0)},
                  {false, 0.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"ANudgeWhileHoldingMovesTheHeldTempo",
                  128.0,
                  {control(ControlKind::toggle_hold), control(ControlKind::nudge_bpm, 1.0)},
                  {true, 129.0, hold, 1.0, true, std::nullopt}},
        ScriptRow{"AManualTempoEndsAHold",
                  128.0,
                  {control(ControlKind::toggle_hold), control(ControlKind::manual_bpm, 140.0)},
                  {true, 140.0, manual, 1.0, false, std::nullopt}},
        ScriptRow{"AutoDropsTapsFactorAndHold",
                  128.0,
                  taps(0.0, 0.5, 4) + std::vector<Step>{control(ControlKind::factor, 2.0, 1.6),
                                                        control(ControlKind::hold, 1.0, 1.7),
                                                        control(ControlKind::automatic, 0.0, 1.8)},
                  {true, 128.0, det, 1.0, false, std::nullopt}},
        ScriptRow{"AfterAutoATapStartsAFreshSeries",
                  128.0,
                  taps(0.0, 0.5, 2) +
                      std::vector<Step>{control(ControlKind::automatic, 0.0, 0.6), tapAt(1.0)},
                  {true, 128.0, det, 1.0, false, std::nullopt}}),
    [](const auto& row) { return row.param.name; });

// A factor pins the level until auto: the told tempo stays near the one the factor gave when the
// engine jumps to another metrical level, and follows the engine within that level.
struct Reading
{
    double engine_bpm;              ///< BPM the engine tells this frame (0: none)
    std::optional<Step> control;    ///< a control after the frame
    std::optional<double> told_bpm; ///< the told tempo of the frame (none: no tempo)
    double factor;                  ///< the factor told
};

// A sequence of frames played on one Overrides, so what a frame expects depends on the controls
// and readings before it.
struct PinRow
{
    std::string name;
    std::vector<Reading> frames;
};

void PrintTo(const PinRow& row, std::ostream* os)
{
    *os << row.name;
}

using OverridesLevel = RowTable<PinRow>;

// Here each frame is checked, not only the last, because the point is how the told tempo and
// factor react when the engine's reading changes between frames.
TEST_P(OverridesLevel, StaysNearTheChosenTempoUntilAuto)
{
    Overrides o;
    int frame = 0;
    for (const Reading& r : GetParam().frames) {
        const OverrideTempo t = o.tempo(r.engine_bpm > 0.0, r.engine_bpm);
        EXPECT_EQ(t.has_tempo, r.told_bpm.has_value()) << "frame " << frame;
        // Both sides must hold a tempo before they are compared. A mismatch has already failed the
        // check above, and reading an empty optional would be undefined behaviour.
        if (r.told_bpm && t.has_tempo) {
            // Readings such as 67.6 are not exact in binary, so the tempo gets a small tolerance.
            EXPECT_NEAR(t.bpm, *r.told_bpm, 1e-9) << "frame " << frame;
        }
        // The factor gets no tolerance: it has to be the clean ratio, for example exactly 0.75
        // when a level of 135 BPM meets a reading of 180.
        EXPECT_EQ(bits(t.factor), bits(r.factor)) << "frame " << frame << ": " << t.factor;
        // Applied after the checks, so a frame's expected values describe the tempo before its
        // control. That is why the first press of a doubling row still expects factor 1, and the
        // frame after it expects 2.
        if (r.control) {
            o.apply(Control{.kind = r.control->kind, .value = r.control->value}, r.control->time_s);
        }
        ++frame;
    }
}

Reading frame(double engine, std::optional<double> told, double factor)
{
    return {engine, std::nullopt, told, factor};
}
// A frame followed by a control. The parameter hides the function control() inside this body.
Reading press(double engine, std::optional<double> told, double factor, Step control)
{
    return {engine, control, told, factor};
}

// The pin is a level, not a fixed tempo. Doubling 67.6 pins about 135.2: a reading of 135.2 then
// needs factor 1, and a later 67.5 needs 2 again and tells 135. Likewise 1.5 on 90 pins 135, so a
// reading of 180 is told with 0.75. Within the level the tempo follows the engine, as 64, 65 and
// 66 become 128, 130 and 132. A factor pressed without a tempo waits for the first reading, and a
// tapped tempo ignores the engine's level altogether.
INSTANTIATE_TEST_SUITE_P(
    Pins,
    OverridesLevel,
    ::testing::Values(
        PinRow{"DoubleOnAHalfReadingStaysWhenTheEngineFindsTheBeat",
               {press(67.6, 67.6, 1.0, control(ControlKind::factor, 2.0)), frame(67.6, 135.2, 2.0),
                frame(135.2, 135.2, 1.0), frame(135.0, 135.0, 1.0), frame(67.5, 135.0, 2.0)}},
        PinRow{"HalfOnADoubleReadingStaysWhenTheEngineFindsTheBeat",
               {press(256.0, 256.0, 1.0, control(ControlKind::factor, 0.5)),
                frame(256.0, 128.0, 0.5), frame(128.0, 128.0, 1.0)}},
        PinRow{"ThreeHalvesStaysWhenTheEngineDoublesItsReading",
               {press(90.0, 90.0, 1.0, control(ControlKind::factor, 1.5)), frame(90.0, 135.0, 1.5),
                frame(180.0, 135.0, 0.75), frame(135.0, 135.0, 1.0)}},
        PinRow{"TwoThirdsStaysWhenTheEngineHalvesItsReading",
               {press(135.0, 135.0, 1.0, control(ControlKind::factor, two_thirds)),
                frame(135.0, 90.0, two_thirds), frame(67.5, 90.0, 4.0 / 3.0)}},
        PinRow{"APinnedLevelFollowsTheEngineWithinIt",
               {press(64.0, 64.0, 1.0, control(ControlKind::factor, 2.0)), frame(64.0, 128.0, 2.0),
                frame(65.0, 130.0, 2.0), frame(66.0, 132.0, 2.0)}},
        PinRow{"AFactorWithoutATempoPinsTheFirstTempoTold",
               {press(0.0, std::nullopt, 1.0, control(ControlKind::factor, 2.0)),
                frame(64.0, 128.0, 2.0), frame(128.0, 128.0, 1.0)}},
        PinRow{"AutoLetsGoOfTheLevel",
               {press(67.6, 67.6, 1.0, control(ControlKind::factor, 2.0)), frame(67.6, 135.2, 2.0),
                press(67.6, 135.2, 2.0, control(ControlKind::automatic)), frame(135.2, 135.2, 1.0),
                frame(67.6, 67.6, 1.0)}},
        PinRow{"ATapHoldsItsTempoWhateverLevelTheEngineHears",
               {press(67.6, 67.6, 1.0, tapAt(0.0)), press(67.6, 67.6, 1.0, tapAt(0.5)),
                press(67.6, 67.6, 1.0, tapAt(1.0)), frame(67.6, 120.0, 1.0),
                frame(135.2, 120.0, 1.0)}},
        PinRow{"WithoutAFactorTheEnginesLevelIsTold",
               {frame(67.6, 67.6, 1.0), frame(135.2, 135.2, 1.0), frame(67.6, 67.6, 1.0)}}),
    [](const auto& row) { return row.param.name; });

// OSC carries a factor as a single-precision float: 1.5 then 2/3 as floats is exactly 1 still.
TEST(Overrides, SinglePrecisionFactorsSnapToTheirRatio)
{
    Overrides o;
    o.tempo(true, 120.0);
    o.apply(Control{.kind = ControlKind::factor, .value = static_cast<double>(1.5f)}, 1.0);
    o.tempo(true, 120.0);
    // As a float, 2/3 is about 0.66666669, and 1.5 times that is about 1.00000003. The exact
    // comparison below therefore passes only if the product is snapped to the ratio it stands for.
    o.apply(Control{.kind = ControlKind::factor, .value = static_cast<double>(2.0f / 3.0f)}, 2.0);
    const OverrideTempo t = o.tempo(true, 120.0);
    EXPECT_EQ(bits(t.factor), bits(1.0)) << t.factor;
    EXPECT_EQ(bits(t.bpm), bits(120.0)) << t.bpm;
    // The factor on the object has to match the one told with the tempo.
    EXPECT_EQ(bits(o.factor()), bits(1.0));
}

// A hold keeps its tempo while the detector moves on, and lets go of it on release.
TEST(Overrides, HoldKeepsItsTempoWhileTheDetectorMoves)
{
    Overrides o;
    o.tempo(true, 128.0);
    // An assertion that stops the test, because the checks below mean nothing if the hold was not
    // accepted. The tempo read just before gives it 128 BPM to keep.
    ASSERT_TRUE(o.apply(Control{.kind = ControlKind::hold, .value = 1.0}, 1.0));
    EXPECT_EQ(o.tempo(true, 131.0).bpm, 128.0);
    EXPECT_EQ(o.tempo(false, 0.0).bpm, 128.0) << "a hold outlasts the detector's tempo";
    ASSERT_TRUE(o.apply(Control{.kind = ControlKind::hold, .value = 0.0}, 3.0));
    // After the release the current reading is told at once, with nothing left of the held 128.
    EXPECT_EQ(o.tempo(true, 131.0).bpm, 131.0);
}

// A script of controls and the two phase directives it should leave: the marked downbeat and the
// summed shift, both in seconds.
struct PhaseRow
{
    std::string name;
    std::vector<Step> steps;
    // The time of the last resync, or none if there was no resync or an auto came after it.
    std::optional<double> downbeat_s;
    double shift_s;
};

void PrintTo(const PhaseRow& row, std::ostream* os)
{
    *os << row.name;
}

using OverridesPhase = RowTable<PhaseRow>;

// Each directive is handed over once: the first take returns what the script left, and the second
// has to find it cleared, so the beat stage cannot apply the same shift or downbeat twice.
TEST_P(OverridesPhase, LeavesTheDownbeatAndTheShiftToBeTakenOnce)
{
    const PhaseRow& row = GetParam();
    Overrides o;
    for (const Step& s : row.steps) {
        // Keeps the frame loop's order of a tempo read before each control; the tempo itself is
        // not checked in this test.
        o.tempo(true, 120.0);
        o.apply(Control{.kind = s.kind, .value = s.value}, s.time_s);
    }
    EXPECT_EQ(o.takeDownbeat(), row.downbeat_s);
    EXPECT_EQ(bits(o.takePhaseShift_s()), bits(row.shift_s));
    EXPECT_EQ(o.takeDownbeat(), std::nullopt);
    EXPECT_EQ(o.takePhaseShift_s(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Directives,
    OverridesPhase,
    ::testing::Values(
        PhaseRow{"ResyncMarksItsOwnTime", {control(ControlKind::resync, 0.0, 12.345)}, 12.345, 0.0},
        PhaseRow{"TheLastResyncWins",
                 {control(ControlKind::resync, 0.0, 3.0), control(ControlKind::resync, 0.0, 4.5)},
                 4.5,
                 0.0},
        PhaseRow{"PhaseNudgesAddUp",
                 {control(ControlKind::nudge_phase, 0.25), control(ControlKind::nudge_phase, 0.25),
                  control(ControlKind::nudge_phase, -0.125)},
                 std::nullopt,
                 0.375},
        PhaseRow{"APhaseNudgeOfMoreThanASecondIsIgnored",
                 {control(ControlKind::nudge_phase, 1.5), control(ControlKind::nudge_phase, -0.5)},
                 std::nullopt,
                 -0.5},
        PhaseRow{"AutoDropsPendingDirectives",
                 {control(ControlKind::resync, 0.0, 1.0), control(ControlKind::nudge_phase, 0.01),
                  control(ControlKind::automatic, 0.0, 2.0)},
                 std::nullopt,
                 0.0}),
    [](const auto& row) { return row.param.name; });

// An offset goes in as milliseconds, from the constructor and then from controls, and is read back
// in seconds.
struct OffsetRow
{
    std::string name;
    double start_ms;
    std::vector<double> controls_ms;
    double offset_s;
};

void PrintTo(const OffsetRow& row, std::ostream* os)
{
    *os << row.name;
}

using OverridesOffset = RowTable<OffsetRow>;

TEST_P(OverridesOffset, KeepsTheLatencyOffsetInSeconds)
{
    const OffsetRow& row = GetParam();
    Overrides o(row.start_ms);
    for (double ms : row.controls_ms) {
        o.apply(Control{.kind = ControlKind::offset, .value = ms}, 1.0);
    }
    // Sent in every row to show that auto leaves the latency offset alone, although it drops taps,
    // factor, hold and pending phase directives.
    o.apply(Control{.kind = ControlKind::automatic}, 2.0);
    // The conversion has to land on the same double as the literal in the row. Dividing 40 by 1000
    // does, since both are exact and the quotient is rounded once, to the double nearest 0.04.
    EXPECT_EQ(bits(o.offset_s()), bits(row.offset_s)) << o.offset_s();
}

// A control beyond a second either way, or one that is not a number, leaves the offset as it was:
// after 1500 and -1001 the starting 40 ms still stands. A start value beyond a second has nothing
// to fall back on and counts as 0; it is not cut to one second.
INSTANTIATE_TEST_SUITE_P(
    Offsets,
    OverridesOffset,
    ::testing::Values(OffsetRow{"NoneByDefault", 0.0, {}, 0.0},
                      OffsetRow{"FromTheCommandLine", 40.0, {}, 0.04},
                      OffsetRow{"AControlReplacesIt", 40.0, {-25.0}, -0.025},
                      OffsetRow{"BeyondASecondIsIgnored", 40.0, {1500.0, -1001.0}, 0.04},
                      OffsetRow{"ANonFiniteOffsetIsIgnored", 0.0, {std::nan("")}, 0.0},
                      OffsetRow{"AStartBeyondASecondCountsAsNone", 5000.0, {}, 0.0}),
    [](const auto& row) { return row.param.name; });

} // namespace
