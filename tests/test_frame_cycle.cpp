// SPDX-License-Identifier: MIT
// Frame cycle: which change keys a frame asks, when the detector is rebuilt and the clock
// restarted, the order of capture, transform and process, the latch and the two outputs; and the
// patch's description and port answers.
#include "FFT.h"
#include "VelmMetrivoxPlugIn.h"
#include "support/Rows.h"
#include "support/ScriptedDevice.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

// Drives the plug-in frame by frame against a scripted audio device and a hand-moved clock, then
// reads the results from the recorded key questions, the outputs and the shared state in namespace
// velm. The cycle tests start the module before running frames and move the clock where elapsed
// time matters. The latch tests put a detector in place by hand and call the output step directly,
// so that scores can be chosen freely. Detector, timer and latch live outside the fixture, which
// therefore detaches its clock when it ends. Values are compared as bit patterns where a NaN, a
// signed zero or the last bit matters.
std::uint32_t bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

// The double overload keeps outputs at full width: narrowing them to float first would hide
// differences in the low bits.
std::uint64_t bits(double value)
{
    return std::bit_cast<std::uint64_t>(value);
}

// The plug-in's clock reads this time of day instead of the system's.
struct ManualTime
{
    std::uint64_t us = 1000000000; ///< since the epoch

    // Has the shape of gettimeofday plus a context pointer, so the timer can call it without
    // knowing the fixture. The time zone argument is ignored and the result 0 reports success.
    static int read(void* context, timeval* tv, struct timezone*)
    {
        const auto& self = *static_cast<const ManualTime*>(context);
        // Splits the count into whole seconds and the rest: 1000016700 us becomes 1000 s and 16700
        // us.
        tv->tv_sec = static_cast<time_t>(self.us / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(self.us % 1000000);
        return 0;
    }
};

class FrameCycle : public ::testing::Test
{
  protected:
    // The clock is replaced before any frame runs, so no reading comes from the system. The two
    // inputs start at the same 85 and 159 that the ports give as defaults.
    FrameCycle()
    {
        velm::visTimer.setTimeSource(&ManualTime::read, &time);
        plugin.setInputValue("inputMinBPM", 85.0);
        plugin.setInputValue("inputMaxBPM", 159.0);
    }
    // The global timer holds a pointer to this fixture's time member. The destructor body runs
    // before members are destroyed, so the pointer is dropped while it is still valid.
    ~FrameCycle() override { velm::visTimer.setTimeSource(nullptr, nullptr); }

    // Copies the recorded keys in the order they were asked. The record covers the latest frame
    // alone: after two frames the change test expects two keys, not three.
    std::vector<std::string> askedKeys() const
    {
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < plugin.askedKeyCount(); ++i) {
            keys.emplace_back(plugin.askedKey(i));
        }
        return keys;
    }

    ScriptedModule module;
    ManualTime time;
    // Declared last and so destroyed first, while the device module and the clock still exist.
    VelmMetrivoxPlugIn plugin;
};

// --- Change test and rebuild ---

struct ChangeRow
{
    const char* name;
    double new_min; ///< inputs for the third frame (the first two run at 85 and 159)
    double new_max;
    // The exact sequence expected, so an extra question or a swapped order fails as well as a
    // missing one.
    std::vector<std::string> asked;
    bool rebuilt;
};

void PrintTo(const ChangeRow& row, std::ostream* os)
{
    *os << row.name;
}

class FrameCycleChange : public FrameCycle, public ::testing::WithParamInterface<ChangeRow>
{
};

// Runs three frames: one that must build the detector, one with nothing changed, and one with the
// row's inputs. The middle frame matters because it uses up the first frame's change reports;
// without it the third could rebuild whatever the row holds.
TEST_P(FrameCycleChange, AsksTheKeysInOrderAndRebuildsOnAChange)
{
    const ChangeRow& row = GetParam();
    ASSERT_TRUE(module.start(plugin));

    // First frame of the run: inputMinBPM answers YES, so inputMaxBPM is not asked.
    module.frame(plugin);
    EXPECT_EQ(askedKeys(), std::vector<std::string>{"inputMinBPM"});
    ASSERT_NE(velm::det, nullptr);
    EXPECT_EQ(bits(velm::det->low_bpm), bits(85.0f));
    EXPECT_EQ(bits(velm::det->high_bpm), bits(159.0f));
    EXPECT_EQ(velm::det->band_source, nullptr);
    // Kept for comparing identity and not dereferenced later, since a rebuild replaces the object
    // it points to.
    const Metrivox* first = velm::det.get();

    // No change: both asked, no rebuild.
    time.us += 16667;
    module.frame(plugin);
    EXPECT_EQ(askedKeys(), (std::vector<std::string>{"inputMinBPM", "inputMaxBPM"}));
    EXPECT_EQ(velm::det.get(), first);

    // Both inputs are set in each row, even to the value they already have. Row OnlyMax shows that
    // setting 85 over 85 is no change: inputMinBPM answers NO and inputMaxBPM is asked next.
    plugin.setInputValue("inputMinBPM", row.new_min);
    plugin.setInputValue("inputMaxBPM", row.new_max);
    time.us += 16667;
    // Taken before the frame, because the count either goes up by one or starts again from the
    // restart.
    const std::uint32_t updates_before = static_cast<std::uint32_t>(velm::visTimer.getNumUpdates());
    module.frame(plugin);
    EXPECT_EQ(askedKeys(), row.asked);
    if (row.rebuilt) {
        EXPECT_EQ(bits(velm::det->low_bpm), bits(static_cast<float>(row.new_min)));
        EXPECT_EQ(bits(velm::det->high_bpm), bits(static_cast<float>(row.new_max)));
        EXPECT_EQ(velm::visTimer.getNumUpdates(), 1); // restarted, then one update
    } else {
        EXPECT_EQ(velm::det.get(), first);
        EXPECT_EQ(static_cast<std::uint32_t>(velm::visTimer.getNumUpdates()), updates_before + 1);
    }
}

// The asked list follows from stopping at the first YES. With 90 and 159 the minimum answers YES
// and ends the questions; with 85 and 140 it answers NO, so the maximum has to be asked to find
// the change.
INSTANTIATE_TEST_SUITE_P(
    Inputs,
    FrameCycleChange,
    ::testing::Values(ChangeRow{"NoChange", 85.0, 159.0, {"inputMinBPM", "inputMaxBPM"}, false},
                      ChangeRow{"OnlyMax", 85.0, 140.0, {"inputMinBPM", "inputMaxBPM"}, true},
                      ChangeRow{"OnlyMin", 90.0, 159.0, {"inputMinBPM"}, true},
                      ChangeRow{"Both", 100.3, 170.7, {"inputMinBPM"}, true},
                      // Unchecked: the detector takes what it is given.
                      ChangeRow{"MinAboveMax", 170.0, 90.0, {"inputMinBPM"}, true},
                      ChangeRow{"EqualBounds", 120.0, 120.0, {"inputMinBPM"}, true}),
    [](const auto& row) { return std::string(row.param.name); });

// A missing detector is reason enough to build one. The second frame must use up the change to 150
// before the detector is dropped; otherwise the third would rebuild because of the change, and the
// missing detector would not be what is tested.
TEST_F(FrameCycle, NoChangeAndNoDetectorBuildsOneFromTheCurrentInputs)
{
    ASSERT_TRUE(module.start(plugin));
    module.frame(plugin);
    plugin.setInputValue("inputMaxBPM", 150.0);
    module.frame(plugin); // reports the change: rebuilt for 150
    velm::det.reset();
    module.frame(plugin); // no change reported, no detector
    ASSERT_NE(velm::det, nullptr);
    EXPECT_EQ(velm::det->high_bpm, 150.0f);
}

// Near 85 neighbouring floats lie about 0.0000076 apart, so 85.000000001 becomes exactly 85. 1e300
// is beyond the float range and becomes infinity, which the detector receives unaltered.
TEST_F(FrameCycle, TheInputsAreNarrowedToTheNearestFloat)
{
    plugin.setInputValue("inputMinBPM", 85.000000001);
    plugin.setInputValue("inputMaxBPM", 1e300);
    ASSERT_TRUE(module.start(plugin));
    module.frame(plugin);
    EXPECT_EQ(bits(velm::det->low_bpm), bits(85.0f));
    EXPECT_EQ(velm::det->high_bpm, std::numeric_limits<float>::infinity());
}

// The detector's time counts from the rebuild: the clock is stopped, the detector built, the
// clock started, then updated once for the frame.
TEST_F(FrameCycle, TheDetectorTimeCountsFromTheLastRebuild)
{
    ASSERT_TRUE(module.start(plugin));
    time.us = 1000000000; // 1000 s
    module.frame(plugin);
    EXPECT_EQ(bits(velm::last_frame.process_time_s), bits(0.0f));
    EXPECT_EQ(velm::visTimer.startStamp, 1000000u);

    // The stamps are whole milliseconds with the fraction cut off. 16.7 ms after the start reads
    // as 16, and 33.4 ms as 33. Adding up truncated steps would give 32, so the second value also
    // shows that time is measured from the start stamp.
    time.us += 16700;
    module.frame(plugin);
    EXPECT_EQ(bits(velm::last_frame.process_time_s), bits(0.016f));
    time.us += 16700;
    module.frame(plugin);
    EXPECT_EQ(bits(velm::last_frame.process_time_s), bits(0.033f));

    // The change makes this frame rebuild, so its time is 0 again although 50.1 ms have passed
    // since the first frame. The new start stamp is 1000050, the truncated current time.
    plugin.setInputValue("inputMinBPM", 90.0);
    time.us += 16700;
    module.frame(plugin);
    EXPECT_EQ(bits(velm::last_frame.process_time_s), bits(0.0f));
    EXPECT_EQ(velm::visTimer.stopStamp, 1000033u); // the stop recorded the previous reading
    EXPECT_EQ(velm::visTimer.startStamp, 1000050u);
}

TEST_F(FrameCycle, DisableStopsTheClockAfterClosingCapture)
{
    ASSERT_TRUE(module.start(plugin));
    time.us = 2000000000;
    module.frame(plugin);
    // Five seconds pass without a frame. Had the stop read the clock, the stamp would be 2005000.
    time.us += 5000000;
    plugin.disableExecution(&module.context);
    EXPECT_EQ(velm::visTimer.stopStamp, 2000000u); // the last reading: stop reads no clock
    EXPECT_EQ(velm::audio_device, nullptr);
}

// The frame's block is captured, copied, and transformed in place; sample_data keeps the block.
TEST_F(FrameCycle, TheSpectrumIsTheTransformOfTheCapturedBlock)
{
    ASSERT_TRUE(module.start(plugin));
    // Fills the block with frames that differ from one another: 977 is odd, so its multiples
    // modulo 65536 do not repeat within 1024 steps. A dropped, repeated or swapped frame therefore
    // changes the input. Both expressions stay within 16 bits; the first reaches 1023 * 31 =
    // 31713.
    for (int k = 0; k < 1024; ++k) {
        module.device.queue(1, static_cast<std::int16_t>(k * 31),
                            static_cast<std::int16_t>((k * 977) % 65536 - 32768));
    }
    module.frame(plugin);
    // Works on a copy because both transform steps overwrite their input. The reordering has to
    // come first, as the butterflies expect bit-reversed order. The 1024 floats are 512 complex
    // values, which is why the templates take 512.
    std::vector<float> expected = velm::sample_data;
    bitReverseReorder<512>(expected.data());
    DanielsonLanczos<512, float>().apply(expected.data());
    ASSERT_EQ(velm::fft_data.size(), 1024u);
    for (std::size_t i = 0; i < 1024; ++i) {
        ASSERT_EQ(bits(velm::fft_data[i]), bits(expected[i])) << "element " << i;
    }
    // Checks that the untransformed block survives, and that value 1 comes from the second
    // captured frame, at offset 4.
    EXPECT_EQ(velm::sample_data[1], velm::convertFrame(velm::audio_buffer.data() + 4));
}

// A constant block lands in bin 0 alone: the transform ran on this frame's block.
TEST_F(FrameCycle, AConstantBlockGivesOnlyBinZero)
{
    ASSERT_TRUE(module.start(plugin));
    module.device.queue(1024, 0, 16384);
    module.frame(plugin);
    // The second channel is the high half of a 32-bit word, so 16384 gives 2^30. Divided by 32767
    // and scaled by 2^-15 that is 32768/32767, whose nearest float is 1 + 2^-15, the value here.
    const float x = 1.000030517578125f;
    // Neighbouring samples pair up as real and imaginary parts, so bin 0 sums 512 equal pairs and
    // holds 512 times the value in both elements. The other bins cancel to zero; the plain
    // comparison there accepts a zero of either sign.
    EXPECT_EQ(bits(velm::fft_data[0]), bits(512.0f * x));
    EXPECT_EQ(bits(velm::fft_data[1]), bits(512.0f * x));
    for (std::size_t i = 2; i < 1024; ++i) {
        ASSERT_EQ(velm::fft_data[i], 0.0f) << "element " << i;
    }
}

TEST_F(FrameCycle, EveryFrameAnswersYes)
{
    ASSERT_TRUE(module.start(plugin));
    // NaN compares unequal even to itself, which makes it the awkward input for a change test. The
    // answer must stay YES over repeated frames.
    plugin.setInputValue("inputMinBPM", std::nan(""));
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(module.frame(plugin));
    }
}

// Before any successful start the blocks are unsized: the frame answers YES and does nothing.
TEST_F(FrameCycle, AFrameBeforeAnySuccessfulStartDoesNothing)
{
    module.device.open_succeeds = false;
    EXPECT_FALSE(module.start(plugin));
    // Forgets the calls made by the failed start, so that the emptiness check below speaks for the
    // frame alone.
    module.device.calls.clear();
    EXPECT_TRUE(module.frame(plugin));
    EXPECT_TRUE(module.device.calls.empty());
    EXPECT_EQ(velm::det, nullptr);
    EXPECT_EQ(velm::visTimer.getNumUpdates(), 0);
    EXPECT_EQ(plugin.askedKeyCount(), 0u);
    EXPECT_FALSE(plugin.outputWritten("outputBPM"));
    EXPECT_FALSE(plugin.outputWritten("outputBeat"));
    EXPECT_FALSE(velm::last_frame.cycle_ran);
    EXPECT_TRUE(velm::sample_data.empty());
}

// --- Latch and outputs (steps 8 and 9 on a detector whose results are set by hand) ---

class Latch : public FrameCycle
{
  protected:
    // Gives the detector a winner that agrees with itself: a period of 0.5 s is 120 beats a
    // minute, and the key 1200 is that tempo in tenths. The score is left out, for the single
    // tests to supply.
    Latch()
    {
        velm::det = std::make_unique<Metrivox>(85.0f, 159.0f, nullptr);
        velm::det->winner_period = 0.5f;
        velm::det->winner_key = 1200;
    }
    // Sets the winner's score and runs the latch step; answers whether outputBPM was written.
    bool publishWith(float score)
    {
        velm::det->tempo_votes[velm::det->winner_key] = score;
        return publish();
    }
    // Compares write counts, not values: publishing 120.0 again leaves the value as it was but is
    // still a write.
    bool publish()
    {
        const std::uint64_t before = plugin.outputWrites("outputBPM");
        plugin.publishOutputs();
        return plugin.outputWrites("outputBPM") > before;
    }
};

struct LatchStep
{
    float score;
    bool published;
};

struct LatchRow
{
    const char* name;
    // The steps run in order on one fixture, so the latch left by one step is the starting state
    // of the next.
    std::vector<LatchStep> steps;
};

class LatchSequence : public Latch, public ::testing::WithParamInterface<LatchRow>
{
};

// The threshold depends on the latch: above 30 when clear, above 25 when set. In HoldsDownTo25, 31
// sets it and 26 and 25.5 hold it; 25.0 is not above 25 and clears it. After that 26 and 30 are
// too low to start again, and 30.5 does.
TEST_P(LatchSequence, PublishesAbove30ToStartAndAbove25ToGoOn)
{
    int i = 0;
    for (const LatchStep& step : GetParam().steps) {
        EXPECT_EQ(publishWith(step.score), step.published)
            << "step " << i << " score " << step.score;
        EXPECT_EQ(velm::bpm_latch, step.published) << "step " << i;
        EXPECT_TRUE(velm::last_frame.score_looked_up);
        // Compared as bits because a NaN score would fail an ordinary equality even when it was
        // recorded correctly.
        EXPECT_EQ(bits(velm::last_frame.score), bits(step.score));
        ++i;
    }
}

// The nextafter rows use the smallest float above each limit, which fixes both comparisons as
// strict. NaN is above neither limit, so it also clears a latch that 45 has just set.
INSTANTIATE_TEST_SUITE_P(
    Scores,
    LatchSequence,
    ::testing::Values(
        LatchRow{"HoldsDownTo25",
                 {{31.0f, true},
                  {26.0f, true},
                  {25.5f, true},
                  {25.0f, false},
                  {26.0f, false},
                  {30.0f, false},
                  {30.5f, true}}},
        LatchRow{"Exactly30DoesNotStart", {{30.0f, false}, {30.0f, false}}},
        LatchRow{"JustAbove30Starts", {{std::nextafter(30.0f, 31.0f), true}}},
        LatchRow{"JustAbove25Holds", {{40.0f, true}, {std::nextafter(25.0f, 26.0f), true}}},
        LatchRow{"NaNNeverPublishes",
                 {{std::numeric_limits<float>::quiet_NaN(), false},
                  {45.0f, true},
                  {std::numeric_limits<float>::quiet_NaN(), false}}},
        LatchRow{"InfinityPublishes", {{std::numeric_limits<float>::infinity(), true}}}),
    [](const auto& row) { return std::string(row.param.name); });

// 1234 must come out as the double nearest to 123.4. A division carried out in float would differ
// in the low bits.
TEST_F(Latch, PublishesTheWinnerKeyInTenths)
{
    velm::det->winner_key = 1234;
    ASSERT_TRUE(publishWith(31.0f));
    EXPECT_EQ(bits(plugin.outputValue("outputBPM")), bits(123.4));
}

struct NoWinnerRow
{
    const char* name;
    float winner_period;
    int winner_key;
};

class LatchNoWinner : public Latch, public ::testing::WithParamInterface<NoWinnerRow>
{
};

// A winner needs both a non-zero key and a non-zero period. The latch is set first so that its
// clearing can be seen, and outputBPM must keep the tempo already published.
TEST_P(LatchNoWinner, ClearsTheLatchWithoutALookUp)
{
    ASSERT_TRUE(publishWith(50.0f));
    const double published = plugin.outputValue("outputBPM");
    velm::det->winner_period = GetParam().winner_period;
    velm::det->winner_key = GetParam().winner_key;
    // A look-up inserts absent keys, so in the KeyZero row an unwanted one would enlarge the map.
    // In the period rows key 1200 is already present, and there the score_looked_up flag is what
    // tells.
    const auto entries = velm::det->tempo_votes.size();
    plugin.publishOutputs();
    EXPECT_FALSE(velm::bpm_latch);
    EXPECT_EQ(plugin.outputValue("outputBPM"), published);
    EXPECT_FALSE(velm::last_frame.score_looked_up);
    EXPECT_EQ(velm::det->tempo_votes.size(), entries);
}

INSTANTIATE_TEST_SUITE_P(Winners,
                         LatchNoWinner,
                         ::testing::Values(NoWinnerRow{"KeyZero", 0.5f, 0},
                                           NoWinnerRow{"PeriodZero", 0.0f, 1200},
                                           NoWinnerRow{"PeriodMinusZero", -0.0f, 1200}),
                         [](const auto& row) { return std::string(row.param.name); });

// NaN is not equal to zero, so the period test lets it through and the score alone decides.
TEST_F(Latch, ANaNPeriodCountsAsAWinner)
{
    velm::det->winner_period = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(publishWith(31.0f));
}

TEST_F(Latch, TheLookUpInsertsAnAbsentKeyWithScoreZero)
{
    velm::det->winner_key = 1377;
    ASSERT_EQ(velm::det->tempo_votes.count(1377), 0u);
    EXPECT_FALSE(publish());
    // The count is checked before the indexing on the next line, which would itself insert the key
    // and hide its absence.
    EXPECT_EQ(velm::det->tempo_votes.count(1377), 1u);
    EXPECT_EQ(velm::det->tempo_votes[1377], 0.0f);
    EXPECT_TRUE(velm::last_frame.score_looked_up);
}

// Alternates between no winner and a winner, since the beat must be written on both paths. Counts
// 4 to 7 show the wrap back to 0.
TEST_F(Latch, OutputBeatIsTheBeatCountModuloFourOnEveryFrame)
{
    const double expected[] = {0.0, 1.0, 2.0, 3.0, 0.0, 1.0, 2.0, 3.0};
    for (int count = 0; count < 8; ++count) {
        velm::det->beats_elapsed = count;
        velm::det->winner_key = count % 2 == 0 ? 0 : 1200; // with and without a winner
        plugin.publishOutputs();
        EXPECT_EQ(bits(plugin.outputValue("outputBeat")), bits(expected[count]))
            << "count " << count;
    }
}

// After a rebuild outputBPM keeps the old detector's last tempo until the new one publishes,
// while outputBeat follows the new detector from 0.
TEST_F(Latch, ARebuildKeepsOutputBPM)
{
    // Six beats modulo four give 2, so the later 0 can only come from the new detector.
    velm::det->beats_elapsed = 6;
    ASSERT_TRUE(publishWith(55.0f));
    ASSERT_EQ(plugin.outputValue("outputBeat"), 2.0);

    ASSERT_TRUE(module.start(plugin));
    const Metrivox* old = velm::det.get();
    module.frame(plugin); // the run's first frame rebuilds
    EXPECT_NE(velm::det.get(), old);
    EXPECT_EQ(plugin.outputValue("outputBPM"), 120.0);
    EXPECT_EQ(plugin.outputValue("outputBeat"), 0.0);
    EXPECT_FALSE(velm::bpm_latch);
}

// The latch survives starts, disables and rebuilds; only the latch step changes it.
TEST_F(Latch, TheLatchSurvivesADisableAndAStart)
{
    // No frame runs after this, so the latch step is not reached again and the flag must still
    // hold at the end.
    ASSERT_TRUE(publishWith(35.0f));
    ASSERT_TRUE(module.start(plugin));
    plugin.disableExecution(&module.context);
    ASSERT_TRUE(module.start(plugin));
    EXPECT_TRUE(velm::bpm_latch);
}

// --- Description and ports ---

TEST(PatchDescription, NamesThePatchAndDescribesIt)
{
    const QCDictionary expected{
        {QCPlugInAttributeNameKey, std::string("VelmMetrivox")},
        {QCPlugInAttributeDescriptionKey, std::string("Detect BPM on default audio input")}};
    EXPECT_EQ(VelmMetrivoxPlugIn::attributes(), expected);
    EXPECT_EQ(VelmMetrivoxPlugIn::attributes().count(), 2u);
}

// Checks the literal numbers as well as the constants, so a constant defined with another value
// fails too.
TEST(PatchDescription, IsAProcessorExecutedOnEveryFrame)
{
    EXPECT_EQ(VelmMetrivoxPlugIn::executionMode(), 2);
    EXPECT_EQ(VelmMetrivoxPlugIn::executionMode(), kQCPlugInExecutionModeProcessor);
    EXPECT_EQ(VelmMetrivoxPlugIn::timeMode(), 1);
    EXPECT_EQ(VelmMetrivoxPlugIn::timeMode(), kQCPlugInTimeModeIdle);
}

struct PortRow
{
    const char* key;
    std::optional<QCDictionary> expected;
};

void PrintTo(const PortRow& row, std::ostream* os)
{
    *os << '"' << row.key << '"';
}

using PortAttributes = RowTable<PortRow>;

// An empty optional stands for nil, so one comparison covers both known and unknown keys.
TEST_P(PortAttributes, AnswerTheFixedDictionaryOrNil)
{
    const auto answer = VelmMetrivoxPlugIn::attributesForPropertyPortWithKey(GetParam().key);
    EXPECT_EQ(answer, GetParam().expected);
}

// Keys must match exactly: a different case, a trailing space or a missing prefix gives nil.
// outputBPM gives nil too, although it is a real output.
INSTANTIATE_TEST_SUITE_P(
    Keys,
    PortAttributes,
    ::testing::Values(
        PortRow{"inputMinBPM", QCDictionary{{QCPortAttributeNameKey, std::string("MinBPM")},
                                            {QCPortAttributeDefaultValueKey, 85.0}}},
        PortRow{"inputMaxBPM", QCDictionary{{QCPortAttributeNameKey, std::string("MaxBPM")},
                                            {QCPortAttributeDefaultValueKey, 159.0}}},
        PortRow{"outputBeat", QCDictionary{{QCPortAttributeNameKey, std::string("Beat")}}},
        PortRow{"outputBPM", std::nullopt},
        PortRow{"inputminBPM", std::nullopt},
        PortRow{"InputMinBPM", std::nullopt},
        PortRow{"INPUTMAXBPM", std::nullopt},
        PortRow{"outputbeat", std::nullopt},
        PortRow{"inputMinBPM ", std::nullopt},
        PortRow{"", std::nullopt},
        PortRow{"MinBPM", std::nullopt}));

TEST(PatchDescription, TheDefaultsAreNumbersAndTheNamesStrings)
{
    const auto min_port = VelmMetrivoxPlugIn::attributesForPropertyPortWithKey("inputMinBPM");
    ASSERT_TRUE(min_port);
    EXPECT_EQ(min_port->numberForKey(QCPortAttributeDefaultValueKey), 85.0);
    EXPECT_EQ(min_port->stringForKey(QCPortAttributeNameKey), "MinBPM");
    // Asking for a number as a string yields nothing, so the default is stored as a number and is
    // not converted on the way out.
    EXPECT_FALSE(min_port->stringForKey(QCPortAttributeDefaultValueKey));
    EXPECT_EQ(min_port->count(), 2u);
}

// The instance has automatic storage, so its destructor still runs after finalize and dealloc.
TEST(PatchLifeCycle, InitAnswersTheInstance)
{
    VelmMetrivoxPlugIn plugin;
    EXPECT_EQ(plugin.init(), &plugin);
    plugin.finalize();
    plugin.dealloc();
}

} // namespace
