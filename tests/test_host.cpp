// SPDX-License-Identifier: MIT
// Host stand-in: the base class's ports and change answers, the dictionaries, and the driver's
// order of calls, pacing, virtual time and frame reports, with scripted and replay devices.
#include "HostDriver.h"
#include "QCPlugIn.h"
#include "ReplayDevice.h"
#include "support/Rows.h"
#include "support/ScriptedDevice.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

// Equality on the bit pattern is stricter than ==: it tells 0.0 from -0.0 and lets no rounding
// difference in the detector's times pass.
std::uint32_t bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

// --- QCPlugIn ---

TEST(QCPlugIn, ReportsBothInputsChangedOnTheFirstFrameOfEveryRun)
{
    QCPlugIn plugin;
    // No input is set in this test, so the yes on each run's first frame comes from
    // hostWillStartRun alone; the second frame of the same run already answers no.
    plugin.hostWillStartRun();
    plugin.hostWillExecuteFrame();
    EXPECT_TRUE(plugin.didValueForInputKeyChange("inputMinBPM"));
    EXPECT_TRUE(plugin.didValueForInputKeyChange("inputMaxBPM"));
    plugin.hostWillExecuteFrame();
    EXPECT_FALSE(plugin.didValueForInputKeyChange("inputMinBPM"));
    EXPECT_FALSE(plugin.didValueForInputKeyChange("inputMaxBPM"));
    plugin.hostWillStartRun();
    plugin.hostWillExecuteFrame();
    EXPECT_TRUE(plugin.didValueForInputKeyChange("inputMinBPM"));
    EXPECT_TRUE(plugin.didValueForInputKeyChange("inputMaxBPM"));
}

TEST(QCPlugIn, ReportsAChangeAgainstThePreviousFrameOnly)
{
    QCPlugIn plugin;
    // Setting a value before the run uses up nothing: the first frame reports both inputs changed
    // anyway, so the checks begin with the second.
    plugin.setInputValue("inputMinBPM", 85.0);
    plugin.hostWillStartRun();
    plugin.hostWillExecuteFrame();

    // A value set between frames counts from the next hostWillExecuteFrame, which compares it with
    // what the frame before saw.
    plugin.setInputValue("inputMaxBPM", 140.0);
    plugin.hostWillExecuteFrame();
    EXPECT_FALSE(plugin.didValueForInputKeyChange("inputMinBPM"));
    EXPECT_TRUE(plugin.didValueForInputKeyChange("inputMaxBPM"));
    // Asking twice in a frame gives the same answer.
    EXPECT_TRUE(plugin.didValueForInputKeyChange("inputMaxBPM"));

    // Whether or not the patch asked, the next frame compares with this one.
    plugin.hostWillExecuteFrame();
    EXPECT_FALSE(plugin.didValueForInputKeyChange("inputMaxBPM"));

    // Set and set back between frames: no change.
    plugin.setInputValue("inputMinBPM", 90.0);
    // The comparison is between the values at two frame starts, not a count of set calls: 85 to 90
    // to 85 leaves 85 against 85.
    plugin.setInputValue("inputMinBPM", 85.0);
    plugin.hostWillExecuteFrame();
    EXPECT_FALSE(plugin.didValueForInputKeyChange("inputMinBPM"));
}

struct ChangeBitsRow
{
    const char* name;
    // Value seen by the run's first frame; `after` is the one seen by its second.
    double before;
    double after;
    bool changed;
};

using QCPlugInChange = RowTable<ChangeBitsRow>;

TEST_P(QCPlugInChange, ComparesTheValuesBitForBit)
{
    QCPlugIn plugin;
    plugin.setInputValue("inputMinBPM", GetParam().before);
    plugin.hostWillStartRun();
    // This frame takes the yes that every run starts with. Without it, the answer asked for below
    // would be true in every row, whatever the two values are.
    plugin.hostWillExecuteFrame();
    plugin.setInputValue("inputMinBPM", GetParam().after);
    plugin.hostWillExecuteFrame();
    EXPECT_EQ(plugin.didValueForInputKeyChange("inputMinBPM"), GetParam().changed);
}

// The last two rows tell a bit comparison from ==. NaN is unequal to itself under == but has the
// same bits here, so no change; 0.0 and -0.0 are equal under == but differ in the sign bit, so a
// change. LastBit moves 85.0 by the smallest step a double can take, which rules out a tolerance.
INSTANTIATE_TEST_SUITE_P(
    Values,
    QCPlugInChange,
    ::testing::Values(ChangeBitsRow{"Same", 85.0, 85.0, false},
                      ChangeBitsRow{"Different", 85.0, 86.0, true},
                      ChangeBitsRow{"LastBit", 85.0, std::nextafter(85.0, 86.0), true},
                      // NaN to the same NaN is no change, so it does not rebuild every frame.
                      ChangeBitsRow{"NaNStaysNaN", std::nan(""), std::nan(""), false},
                      ChangeBitsRow{"ZeroToMinusZero", 0.0, -0.0, true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(QCPlugIn, AnswersNoForKeysThatAreNotInputsExactly)
{
    QCPlugIn plugin;
    plugin.hostWillStartRun();
    plugin.hostWillExecuteFrame();
    // On a run's first frame a real input key would answer yes, so a no here can only mean that
    // the key did not match. The near misses differ from the input names in letter case alone.
    for (const char* key : {"inputminBPM", "InputMaxBPM", "outputBPM", "outputBeat", ""}) {
        EXPECT_FALSE(plugin.didValueForInputKeyChange(key)) << key;
    }
    EXPECT_FALSE(plugin.setInputValue("outputBPM", 1.0));
    EXPECT_FALSE(plugin.setInputValue("inputminbpm", 1.0));
    // Questions are recorded even when the key is unknown: five from the loop, none from the two
    // refused setInputValue calls.
    ASSERT_EQ(plugin.askedKeyCount(), 5u);
    EXPECT_EQ(plugin.askedKey(0), "");
}

TEST(QCPlugIn, OutputsKeepTheirLastWrittenValue)
{
    QCPlugIn plugin;
    // An output that was never written reads as 0.0, so outputWritten is what separates "no value
    // yet" from a written zero.
    EXPECT_FALSE(plugin.outputWritten("outputBPM"));
    EXPECT_EQ(plugin.outputValue("outputBPM"), 0.0);
    plugin.setOutputBPM(128.5);
    plugin.setOutputBeat(3.0);
    // Neither a new run nor a new frame clears the outputs or adds to their write counts, so a
    // frame that writes nothing leaves the earlier value standing.
    plugin.hostWillStartRun();
    plugin.hostWillExecuteFrame();
    plugin.hostWillExecuteFrame();
    EXPECT_EQ(plugin.outputValue("outputBPM"), 128.5);
    EXPECT_EQ(plugin.outputValue("outputBeat"), 3.0);
    EXPECT_TRUE(plugin.outputWritten("outputBPM"));
    EXPECT_EQ(plugin.outputWrites("outputBeat"), 1u);
    EXPECT_EQ(plugin.outputValue("inputMinBPM"), 0.0);
}

TEST(QCDictionary, LooksKeysUpExactlyAndKeepsTheFirstOfARepeatedKey)
{
    // Three entries with two distinct keys: the second "name" is dropped, so the count is 2 and
    // "A" stays.
    const QCDictionary d{{"name", std::string("A")}, {"value", 2.5}, {"name", std::string("B")}};
    EXPECT_EQ(d.count(), 2u);
    EXPECT_EQ(d.stringForKey("name"), "A");
    EXPECT_EQ(d.numberForKey("value"), 2.5);
    // A value of the other type gives an empty answer, not a conversion.
    EXPECT_FALSE(d.numberForKey("name"));
    EXPECT_EQ(d.objectForKey("Name"), nullptr);
    EXPECT_EQ(d.objectForKey("nam"), nullptr);
}

// --- HostDriver ---

// Records the host's calls, then does what the patch does.
class RecordingPlugIn : public VelmMetrivoxPlugIn
{
  public:
    // Only a reference to the log is kept, and the plug-in still writes to it while the host is
    // being destroyed. The log must therefore be declared before the host and outlive it.
    explicit RecordingPlugIn(std::vector<std::string>& log) : log_(log) {}
    QCPlugIn* init() override
    {
        log_.push_back("init");
        return VelmMetrivoxPlugIn::init();
    }
    void dealloc() override
    {
        log_.push_back("dealloc");
        VelmMetrivoxPlugIn::dealloc();
    }
    void finalize() override
    {
        log_.push_back("finalize");
        VelmMetrivoxPlugIn::finalize();
    }
    bool startExecution(QCPlugInContext* context) override
    {
        // The base class runs first here, unlike in the other overrides, because the log entry
        // carries its answer.
        const bool answer = VelmMetrivoxPlugIn::startExecution(context);
        log_.push_back(answer ? "startExecution YES" : "startExecution NO");
        return answer;
    }
    void enableExecution(QCPlugInContext* context) override
    {
        log_.push_back("enableExecution");
        VelmMetrivoxPlugIn::enableExecution(context);
    }
    bool execute(QCPlugInContext* context, double time, const QCDictionary* arguments) override
    {
        log_.push_back("execute");
        return VelmMetrivoxPlugIn::execute(context, time, arguments);
    }
    void disableExecution(QCPlugInContext* context) override
    {
        log_.push_back("disableExecution");
        VelmMetrivoxPlugIn::disableExecution(context);
    }
    void stopExecution(QCPlugInContext* context) override
    {
        log_.push_back("stopExecution");
        VelmMetrivoxPlugIn::stopExecution(context);
    }

  private:
    std::vector<std::string>& log_;
};

using Log = std::vector<std::string>;

TEST(HostDriver, MakesTheHostCallsInOrder)
{
    ScriptedModule module;
    Log log;
    {
        // The inner block ends the host's life before the log is compared, so that the final
        // dealloc is in it.
        HostDriver host({.clock = HostClock::virtual_time}, std::make_unique<RecordingPlugIn>(log));
        EXPECT_EQ(log, Log{"init"});
        ASSERT_TRUE(host.startRun());
        EXPECT_EQ(host.runFrames(3), 3u);
        host.stopRun();
        ASSERT_TRUE(host.startRun());
        EXPECT_TRUE(host.runFrame());
        host.stopRun();
        // Outside a run, a frame is refused and a second stop does nothing; neither leaves an
        // entry in the expected log.
        EXPECT_FALSE(host.runFrame());
        host.stopRun();
    }
    // Each run is framed by start and enable before its frames, disable and stop after them. init
    // and dealloc appear once, since both runs use the same plug-in object.
    EXPECT_EQ(log,
              (Log{"init", "startExecution YES", "enableExecution", "execute", "execute", "execute",
                   "disableExecution", "stopExecution", "startExecution YES", "enableExecution",
                   "execute", "disableExecution", "stopExecution", "dealloc"}));
}

TEST(HostDriver, RunsNoFrameAfterAStartThatAnsweredNo)
{
    ScriptedModule module;
    // The device refuses to open, which is what makes startExecution answer no.
    module.device.open_succeeds = false;
    Log log;
    {
        HostDriver host({.clock = HostClock::virtual_time}, std::make_unique<RecordingPlugIn>(log));
        EXPECT_FALSE(host.startRun());
        EXPECT_FALSE(host.running());
        EXPECT_FALSE(host.runFrame());
        EXPECT_EQ(host.runFrames(10), 0u);
        host.stopRun();
        // Refused frames use up no frame numbers, so the count is still at 0.
        EXPECT_EQ(host.nextFrame(), 0u);
    }
    // After a no there is no enableExecution, and stopRun sends neither disableExecution nor
    // stopExecution: a refused start leaves no run to end.
    EXPECT_EQ(log, (Log{"init", "startExecution NO", "dealloc"}));
}

TEST(HostDriver, EndsARunInProgressAndFinalizesUnderGarbageCollection)
{
    ScriptedModule module;
    Log log;
    {
        HostDriver host({.clock = HostClock::virtual_time, .garbage_collection = true},
                        std::make_unique<RecordingPlugIn>(log));
        ASSERT_TRUE(host.startRun());
        // No stopRun follows: the host's destructor has to end the run before it lets the plug-in
        // go. With garbage_collection set, the last call is finalize in place of dealloc.
        host.runFrame();
    }
    EXPECT_EQ(log, (Log{"init", "startExecution YES", "enableExecution", "execute",
                        "disableExecution", "stopExecution", "finalize"}));
    EXPECT_FALSE(module.device.open);
    // Exactly one close shows that the run ended by the destructor releases the device, and does
    // not do so twice.
    EXPECT_EQ(module.device.closes, 1);
}

TEST(HostDriver, ReadsTheClassQueriesAndSetsTheInputDefaults)
{
    ScriptedModule module;
    HostDriver host;
    EXPECT_EQ(host.plugInAttributes().stringForKey(QCPlugInAttributeNameKey), "VelmMetrivox");
    EXPECT_EQ(host.executionMode(), kQCPlugInExecutionModeProcessor);
    EXPECT_EQ(host.timeMode(), kQCPlugInTimeModeIdle);
    EXPECT_EQ(host.portAttributes("outputBeat")->stringForKey(QCPortAttributeNameKey), "Beat");
    // A port without attributes and a key that names no port both give an empty answer, so this
    // call cannot tell them apart.
    EXPECT_FALSE(host.portAttributes("outputBPM"));
    EXPECT_FALSE(host.portAttributes("nonsense"));
    // The defaults are in place once the host is built, before any run, so an input set afterwards
    // is not overwritten by them.
    EXPECT_EQ(host.plugIn().inputMinBPM(), 85.0);
    EXPECT_EQ(host.plugIn().inputMaxBPM(), 159.0);
    EXPECT_TRUE(host.setInput("inputMaxBPM", 150.0));
    EXPECT_FALSE(host.setInput("outputBPM", 150.0));
    EXPECT_EQ(host.plugIn().inputMaxBPM(), 150.0);
}

TEST(HostDriver, RefusesARateThatIsNotPositiveAndFinite)
{
    // Frame times are n / fps, so 0 would divide by zero and infinity would put all frames at 0 s.
    // NaN needs its own row because it fails every ordered comparison, and a plain `fps <= 0` test
    // would let it through.
    for (double fps : {0.0, -60.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        EXPECT_THROW(HostDriver({.fps = fps}), std::invalid_argument) << fps;
    }
}

// Collects the reports of every frame.
class Recorder : public FrameObserver
{
  public:
    // The stamp is a global that moves on with each frame, so it is taken here, at the end of the
    // frame. One push to each vector keeps stamps[n] and reports[n] on the same frame.
    void frameDone(const FrameReport& report) override
    {
        reports.push_back(report);
        stamps.push_back(velm::visTimer.currentStamp);
    }
    // The reports are copies, but their audio_buffer points at the plug-in's live buffer. Its
    // bytes must be read before the next frame captures over them.
    std::vector<FrameReport> reports;
    std::vector<std::uint32_t> stamps;
};

struct VirtualTimeRow
{
    double fps;
};

using HostVirtualTime = RowTable<VirtualTimeRow>;

// Frame n's time-of-day readings are floor(n * 1e6 / fps) us from 0; the detector's time is the
// clock's seconds since the rebuild at frame 0.
TEST_P(HostVirtualTime, ReadsFloorOfNMillionOverFpsMicroseconds)
{
    const double fps = GetParam().fps;
    ScriptedModule module;
    Recorder recorder;
    HostDriver host({.fps = fps, .clock = HostClock::virtual_time});
    host.setObserver(&recorder);
    ASSERT_TRUE(host.startRun());
    const std::uint64_t frames = 400;
    ASSERT_EQ(host.runFrames(frames), frames);
    ASSERT_EQ(recorder.reports.size(), frames);
    for (std::uint64_t n = 0; n < frames; ++n) {
        // At 60 fps, frame 1 is 16666.67 us, cut to 16666 us and then to a stamp of 16 ms; frame 2
        // is 33333 us and 33 ms. Both steps cut and never round up.
        const auto us = static_cast<std::uint64_t>(
            std::floor(static_cast<long double>(n) * 1000000.0L / static_cast<long double>(fps)));
        const auto stamp_ms = static_cast<std::uint32_t>(us / 1000);
        const FrameReport& r = recorder.reports[n];
        ASSERT_EQ(r.frame, n);
        ASSERT_EQ(r.run_frame, n);
        ASSERT_EQ(recorder.stamps[n], stamp_ms) << "frame " << n;
        // The detector sees whole milliseconds only: frame 1 at 60 fps is 0.016f, not 1/60.
        ASSERT_EQ(bits(r.process_time_s), bits(static_cast<float>(stamp_ms / 1000.0)))
            << "frame " << n;
        // The host's own time skips the cut to microseconds and stays n / fps in double.
        ASSERT_EQ(r.host_time_s, static_cast<double>(n) / fps);
    }
}

// The rates mix whole periods (25 fps is 40 ms) with ones that leave a fraction to cut (29.97,
// 144). At 1 fps the 400 frames reach 399 s.
INSTANTIATE_TEST_SUITE_P(Rates,
                         HostVirtualTime,
                         ::testing::Values(VirtualTimeRow{60.0},
                                           VirtualTimeRow{30.0},
                                           VirtualTimeRow{25.0},
                                           VirtualTimeRow{29.97},
                                           VirtualTimeRow{144.0},
                                           VirtualTimeRow{7.5},
                                           VirtualTimeRow{1.0}));

TEST(HostDriver, VirtualFramesCountOnAcrossRuns)
{
    ScriptedModule module;
    Recorder recorder;
    HostDriver host({.fps = 50.0, .clock = HostClock::virtual_time});
    host.setObserver(&recorder);
    ASSERT_TRUE(host.startRun());
    host.runFrames(10);
    host.stopRun();
    ASSERT_TRUE(host.startRun());
    host.runFrames(2);
    ASSERT_EQ(recorder.reports.size(), 12u);
    // Frames 0 to 9 belong to the first run. The virtual clock follows the overall number, 10,
    // while run_frame starts again at 0.
    EXPECT_EQ(recorder.reports[10].frame, 10u);
    EXPECT_EQ(recorder.reports[10].run_frame, 0u);
    EXPECT_EQ(recorder.stamps[10], 200u); // 10 / 50 s
    // The new run's first frame rebuilt the detector: its time starts again from zero.
    EXPECT_EQ(recorder.reports[10].process_time_s, 0.0f);
    // Frame 11 is at 220 ms and the rebuild was at 200 ms, which leaves 20 ms.
    EXPECT_EQ(bits(recorder.reports[11].process_time_s), bits(0.02f));
}

TEST(HostDriver, ReportsTheFrameAndTheModuleState)
{
    ScriptedModule module;
    Recorder recorder;
    HostDriver host({.clock = HostClock::virtual_time});
    host.setObserver(&recorder);
    ASSERT_TRUE(host.startRun());
    module.device.queue(700, 0, 100);
    host.runFrame();
    host.stopRun();
    // Read after the run has ended: the report was filled during the frame, so it still names the
    // device that was open then.
    const FrameReport& r = recorder.reports.at(0);
    EXPECT_TRUE(r.cycle_ran);
    EXPECT_EQ(r.audio_device, module.device.handle());
    EXPECT_EQ(r.captured_frames, 700);
    EXPECT_EQ(r.audio_buffer, velm::audio_buffer.data());
    // A frame is four bytes, two per channel with the low byte first. Bytes 2 and 3 are the second
    // channel of frame 0: 100 is 0x0064, so 100 and then 0.
    EXPECT_EQ(r.audio_buffer[3], 0);
    EXPECT_EQ(r.audio_buffer[2], 100);
    EXPECT_EQ(r.audio_api->context, &module.device);
    EXPECT_EQ(r.winner_key, 0); // a new detector's first frame only takes its time
    EXPECT_FALSE(r.score_looked_up);
    EXPECT_FALSE(r.bpm_latch);
    EXPECT_FALSE(r.output_bpm_written);
    EXPECT_EQ(r.output_beat, 0.0);
}

// Live: frame k of a run is due k / fps after the start; the driver never runs one early.
TEST(HostDriver, PacesLiveFramesOnTheSteadyClock)
{
    ScriptedModule module;
    HostDriver host({.fps = 100.0, .clock = HostClock::live});
    // Taken before startRun, so the measured span can only be longer than the run itself.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(host.startRun());
    ASSERT_EQ(host.runFrames(6), 6u);
    const auto elapsed = std::chrono::steady_clock::now() - before;
    // Six frames are numbers 0 to 5, and the last is due at 5 / 100 s = 50 ms. There is no upper
    // bound, because a busy machine may run frames late.
    EXPECT_GE(elapsed, std::chrono::milliseconds(50));
}

// --- HostDriver with a replay device on virtual time ---

std::vector<std::int16_t> ramp(std::size_t frames)
{
    std::vector<std::int16_t> samples(2 * frames);
    for (std::size_t k = 0; k < frames; ++k) {
        // Both remainders stay below 32768, so the casts lose nothing. The two periods have no
        // common factor, so a pair of values repeats only after 30011 * 7919 frames: frame 30011
        // is (0, 6254), not (0, 0) again.
        samples[2 * k] = static_cast<std::int16_t>(k % 30011);
        samples[2 * k + 1] = static_cast<std::int16_t>(k % 7919);
    }
    return samples;
}

// A host on virtual time with a replay device bound to the plug-in. The run is stopped while
// the device is still there, however the test ends.
struct ReplayRig
{
    ReplayRig(double fps, std::span<const std::int16_t> audio)
        : host({.fps = fps, .clock = HostClock::virtual_time}), source(audio),
          device(source, host.virtualClock())
    {
        // The tests build their ScriptedModule first, so this later call is the one that decides
        // which device the next run opens.
        velm::setAudioApi(device.api());
    }
    // Members are destroyed in reverse order, the device before the host. If the run were left to
    // the host's destructor, it would close a device that no longer exists.
    ~ReplayRig() { host.stopRun(); }
    ReplayRig(const ReplayRig&) = delete;
    ReplayRig& operator=(const ReplayRig&) = delete;

    // The order of these members matters: the device is built from the source and the host's
    // virtual clock, so both must come before it.
    HostDriver host;
    MemorySource source;
    ReplayDevice device;
};

struct ReplayRow
{
    double fps;
    std::size_t source_frames;
};

using HostReplay = RowTable<ReplayRow>;

// The plug-in reads what arrived by each frame (at most 11025) and the run can stop after the
// first frame at which all the audio has been received and read.
TEST_P(HostReplay, CapturesWhatArrivedAndDrainsTheSource)
{
    const auto [fps, source_frames] = GetParam();
    const std::vector<std::int16_t> audio = ramp(source_frames);
    ScriptedModule module;
    Recorder recorder;
    ReplayRig rig(fps, audio);
    HostDriver& host = rig.host;
    ReplayDevice& device = rig.device;
    host.setObserver(&recorder);
    ASSERT_TRUE(host.startRun());
    EXPECT_EQ(module.list.str(), "Available Capture Devices are:\n**VelmMetrivox Replay**\n");

    std::uint64_t read = 0;
    std::uint64_t last_frame = 0;
    for (std::uint64_t n = 0;; ++n) {
        // Ends the test if the device never reports that it is drained.
        ASSERT_LT(n, 100000u);
        ASSERT_TRUE(host.runFrame());
        // The device delivers 88200 frames a second, cut to whole frames: 1470 per host frame at
        // 60 fps, and nothing yet at frame 0.
        const auto due = static_cast<std::uint64_t>(static_cast<long double>(n) * 88200.0L /
                                                    static_cast<long double>(fps));
        // What one frame cannot take stays for the next. At 5 fps, 17640 arrive by frame 1 and
        // 11025 are read, so 6615 remain and frame 2 finds 24255 waiting.
        const std::uint64_t waiting = std::min<std::uint64_t>(due, source_frames) - read;
        const std::uint64_t take = std::min<std::uint64_t>(waiting, 11025);
        const FrameReport& r = recorder.reports.back();
        ASSERT_EQ(static_cast<std::uint64_t>(r.captured_frames), take) << "frame " << n;
        // velm::samples holds the number that was waiting, which can exceed the number captured.
        ASSERT_EQ(static_cast<std::uint64_t>(velm::samples), waiting) << "frame " << n;
        if (take > 0) {
            // The last frame read sits at its place in the buffer, little-endian.
            const std::size_t k = static_cast<std::size_t>(take - 1);
            const std::uint64_t source_index = read + take - 1;
            const auto first = static_cast<std::uint16_t>(audio[2 * source_index]);
            ASSERT_EQ(r.audio_buffer[4 * k], first & 0xff);
            ASSERT_EQ(r.audio_buffer[4 * k + 1], first >> 8);
        }
        read += take;
        if (device.drained()) {
            last_frame = n;
            break;
        }
    }
    host.stopRun();
    EXPECT_EQ(read, source_frames);
    // The first frame by which everything had arrived and been read.
    std::uint64_t expected_last = 0;
    // The expected end is worked out from the two limits alone, arrival and 11025 per frame,
    // without asking the device. `done` never passes what has arrived, so the unsigned subtraction
    // cannot wrap.
    std::uint64_t done = 0;
    for (std::uint64_t n = 0;; ++n) {
        const auto due = static_cast<std::uint64_t>(static_cast<long double>(n) * 88200.0L /
                                                    static_cast<long double>(fps));
        done += std::min<std::uint64_t>(std::min<std::uint64_t>(due, source_frames) - done, 11025);
        if (done == source_frames) {
            expected_last = n;
            break;
        }
    }
    EXPECT_EQ(last_frame, expected_last);
    EXPECT_FALSE(device.isOpen());
}

// In the first four rows the arrival of the audio decides the last frame: 1470 * 9 at 60 fps ends
// at frame 9. In the last row the read limit does: all 100000 have arrived by frame 6, but at
// 11025 a frame they take until frame 10.
INSTANTIATE_TEST_SUITE_P(Rates,
                         HostReplay,
                         ::testing::Values(ReplayRow{60.0, 88200},
                                           ReplayRow{60.0, 1470 * 9},
                                           ReplayRow{30.0, 50000},
                                           ReplayRow{29.97, 44100},
                                           ReplayRow{5.0, 100000}));

TEST(HostDriver, ReplayedSilenceStillRunsEveryFrame)
{
    ScriptedModule module;
    const std::vector<std::int16_t> silence(2 * 88200, 0);
    ReplayRig rig(60.0, silence);
    HostDriver& host = rig.host;
    ReplayDevice& device = rig.device;
    ASSERT_TRUE(host.startRun());
    std::uint64_t frames = 0;
    // The cap keeps the loop finite should the source never drain; the exact count is checked
    // afterwards.
    while (!device.drained() && frames < 1000) {
        host.runFrame();
        ++frames;
    }
    EXPECT_EQ(frames, 61u); // frames 0 to 60: 60 * 1470 = 88200 by frame 60
    // The comparison also rules out NaN, which would be unequal to 0.0f.
    EXPECT_EQ(velm::sample_data, std::vector<float>(1024, 0.0f));
}

} // namespace
