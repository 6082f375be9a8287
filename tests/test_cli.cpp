// SPDX-License-Identifier: MIT
// The command line in this process: options, usage errors and exit codes, help and version, the
// JSON lines of a real-time demo parsed back, and the live frame loop on virtual time (the demo's
// tempo, silence, a lost input that comes back, an interrupt, the status line). Nothing here calls
// OpenAL: the commands that open a real device run as child processes in cli_process_tests.
#include "Output.h"
#include "support/Rows.h"
#include "test_cli_helpers.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cli_test;

// --- Usage errors: exit 2, one message that names the option, nothing on standard output ---

struct UsageRow
{
    std::vector<std::string> args;
    std::string names; ///< the message contains this
};

void PrintTo(const UsageRow& row, std::ostream* os)
{
    *os << joined(row.args);
}

using CliUsageError = RowTable<UsageRow>;

TEST_P(CliUsageError, ExitsTwoNamingTheOption)
{
    const CliRun run = runArgs(GetParam().args);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find(GetParam().names), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("velm-metrivox: ", 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Options,
    CliUsageError,
    ::testing::Values(
        // Tempo range: finite, positive, min below max (listen is checked before any device), a
        // bound not given being the engine's default: 85 to 159 for the detector, 58 to 206 for
        // the tracker.
        UsageRow{{"--engine", "detector", "--min", "200"},
                 "--min and --max must be finite tempos above 0 BPM with --min below --max (got "
                 "--min 200, --max 159)"},
        UsageRow{{"--min", "210"},
                 "(got --min 210, --max 206); with the tracker a bound not given is its own "
                 "default, 58 or 206 BPM"},
        UsageRow{{"demo", "--engine", "tracker", "--max", "50"}, "(got --min 58, --max 50)"},
        UsageRow{{"demo", "--engine", "detector", "--max", "80"}, "(got --min 85, --max 80)"},
        UsageRow{{"listen", "--min", "0"}, "--min and --max"},
        UsageRow{{"listen", "--min", "-85"}, "--min and --max"},
        UsageRow{{"listen", "--max", "inf"}, "--min and --max"},
        UsageRow{{"listen", "--min", "nan"}, "--min and --max"},
        UsageRow{{"listen", "--min", "120", "--max", "120"}, "--min below --max"},
        UsageRow{{"demo", "--min", "150", "--max", "100"}, "(got --min 150, --max 100)"},
        UsageRow{{"demo", "--min", "fast"}, "--min"},
        // Frame rate, duration, silence threshold.
        UsageRow{{"demo", "--fps", "0"}, "--fps must be a finite number"},
        UsageRow{{"demo", "--fps", "-60"}, "--fps"},
        UsageRow{{"listen", "--fps", "abc"}, "--fps"},
        UsageRow{{"demo", "--fps", "7.99"}, "--fps must be from 8 to 1000 frames per second"},
        UsageRow{{"listen", "--fps", "1000.5"}, "--fps must be from 8 to 1000"},
        UsageRow{{"demo", "--fps", "1e300"}, "(got 1e+300)"},
        UsageRow{{"listen", "--fps", "inf"}, "--fps must be a finite number"},
        UsageRow{{"demo", "--seconds", "0"}, "--seconds must be a finite number of seconds"},
        UsageRow{{"demo", "--seconds", "nan"}, "--seconds"},
        UsageRow{{"listen", "--seconds", "-3"}, "--seconds"},
        UsageRow{{"demo", "--silence-threshold", "6"}, "--silence-threshold must be"},
        UsageRow{{"demo", "--silence-threshold", "-inf"}, "--silence-threshold"},
        // An empty value is not read as 0 (which --silence-threshold would take).
        UsageRow{{"demo", "--silence-threshold", ""}, "--silence-threshold: an empty value is not"},
        UsageRow{{"listen", "--silence-threshold", ""}, "--silence-threshold: an empty value"},
        UsageRow{{"demo", "--fps", ""}, "--fps: an empty value is not a number"},
        UsageRow{{"--min", ""}, "--min: an empty value is not a number"},
        UsageRow{{"demo", "--max", ""}, "--max: an empty value is not a number"},
        UsageRow{{"demo", "--seconds", ""}, "--seconds: an empty value is not a number"},
        UsageRow{{"demo", "--bpm", ""}, "--bpm: an empty value is not a number"},
        // The demo's tempo: within the groove's range.
        UsageRow{{"demo", "--bpm", "400"}, "--bpm must be a tempo from 30 to 300 BPM"},
        UsageRow{{"demo", "--bpm", "29.9"}, "--bpm"},
        UsageRow{{"demo", "--bpm", "nan"}, "--bpm"},
        // OSC destinations and prefix.
        UsageRow{{"demo", "--osc", "127.0.0.1"}, "--osc"},
        UsageRow{{"demo", "--osc", "127.0.0.1:0"}, "--osc"},
        UsageRow{{"demo", "--osc", "127.0.0.1:70000"}, "--osc"},
        UsageRow{{"demo", "--osc", "127.0.0.1:9000/nonsense"}, "--osc"},
        UsageRow{{"listen", "--osc", "no-such-host.invalid:9000"}, "--osc"},
        UsageRow{{"demo", "--osc", "127.0.0.1:9000", "--osc", ":9001"}, "--osc"},
        UsageRow{{"demo", "--osc-prefix", "velm"}, "--osc-prefix"},
        UsageRow{{"demo", "--osc-prefix", "/a b"}, "--osc-prefix"},
        UsageRow{{"demo", "--osc-prefix", "/" + std::string(69999, 'a')},
                 "(70000 bytes): is longer than 256 bytes"},
        UsageRow{{"demo", "--osc", "1.2.3:9000"}, "\"1.2.3\" is neither an IPv4 address"},
        UsageRow{{"demo", "--osc", "256.1.1.1:9000"}, "\"256.1.1.1\" is neither"},
        // Options that belong elsewhere, unknown ones, unknown commands.
        UsageRow{{"listen", "--bpm", "120"}, "--bpm"},
        UsageRow{{"demo", "--device", "x"}, "--device"},
        UsageRow{{"devices", "--json"}, "--json"},
        UsageRow{{"--frobnicate"}, "--frobnicate"},
        UsageRow{{"frobnicate"}, "frobnicate"},
        UsageRow{{"demo", "--osc"}, "--osc"}));

// --- Help and version: exit 0, on standard output ---

struct HelpRow
{
    std::vector<std::string> args;
    std::vector<std::string> mentions;
};

void PrintTo(const HelpRow& row, std::ostream* os)
{
    *os << joined(row.args);
}

using CliHelp = RowTable<HelpRow>;

TEST_P(CliHelp, PrintsOnStandardOutputAndExitsZero)
{
    const CliRun run = runArgs(GetParam().args);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    for (const std::string& m : GetParam().mentions) {
        EXPECT_NE(run.out.find(m), std::string::npos) << m << " in\n" << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands,
    CliHelp,
    ::testing::Values(HelpRow{{"--help"}, {"listen", "demo", "devices", "analyze", "--version"}},
                      HelpRow{{"-h"}, {"listen", "demo", "devices"}},
                      HelpRow{{"listen", "--help"},
                              {"--fps", "--device", "--min", "--max", "--seconds", "--json",
                               "--silence-threshold", "--verbose", "--osc", "--osc-prefix",
                               "--demo-if-no-input"}},
                      HelpRow{{"demo", "--help"},
                              {"--bpm", "--fps", "--osc", "--json", "--seconds"}},
                      HelpRow{{"devices", "--help"}, {"List the capture devices"}},
                      HelpRow{{"analyze", "--help"}, {"analyze"}},
                      HelpRow{{"--version"}, {"velm-metrivox 0.1.0"}},
                      HelpRow{{"--help-all"},
                              {"listen", "--device", "demo", "--bpm", "devices", "analyze",
                               "--trace", "--jobs"}}));

// listen is the default command: with options first, they are listen's (here: its check).
TEST(Cli, ListensWhenNoCommandIsNamed)
{
    const CliRun listen = runArgs({"listen", "--max", "50"});
    const CliRun implicit = runArgs({"--max", "50"});
    EXPECT_EQ(implicit.code, 2);
    EXPECT_EQ(implicit.err, listen.err);
}

// --- The demo in real time, through runCli ---

TEST(CliDemo, PublishesBeatsAndTheGroovesTempoAsJsonLines)
{
    const CliRun run = runArgs({"demo", "--json", "--seconds", "12"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Standard error: the demo says what it is; the device list goes there with --json.
    EXPECT_EQ(count(run.err, "this is the built-in demo"), 1u) << run.err;
    EXPECT_NE(run.err.find("Available Capture Devices are:\n**VelmMetrivox demo groove**\n"),
              std::string::npos)
        << run.err;

    const ParsedEvents events = parseEvents(run.out);
    // About two beats a second once the tempo is told, each one step on in the bar but where the
    // tracker hears the bar's first beat elsewhere than it was counting (once at most here).
    ASSERT_GT(events.beats.size(), 5u);
    int relabelled = 0;
    for (std::size_t i = 1; i < events.beats.size(); ++i) {
        if (events.beats[i].at("beat").get<int>() !=
            (events.beats[i - 1].at("beat").get<int>() + 1) % 4) {
            ++relabelled;
        }
    }
    EXPECT_LE(relabelled, 1) << run.out;
    EXPECT_LE(events.beats.back().at("time").get<double>(), 12.05);
    // The tempo: held near 128 BPM within the bound measured on this groove in real time with
    // the detector (3.3 to 5.2 s over eight runs on an idle machine, 7.5 s on a loaded one under
    // the sanitizers; 5.7 s on virtual time); the tracker, the default, tells it sooner.
    const auto near = firstNear(events.tempos, 128.0, 1.0);
    ASSERT_TRUE(near) << run.out;
    EXPECT_LT(*near, 10.0);
    const auto& last = events.tempos.back();
    EXPECT_NEAR(last.at("bpm").get<double>(), 128.0, 1.0) << last.dump();
    EXPECT_TRUE(last.at("latched").get<bool>());
    EXPECT_TRUE(last.at("signal").get<bool>());
    std::printf("near 128 BPM after %.3f s; last %s\n", *near, last.dump().c_str());
}

// --- The frame loop on virtual time ---

struct TempoRow
{
    double bpm;
};

void PrintTo(const TempoRow& row, std::ostream* os)
{
    *os << row.bpm << " BPM";
}

using LiveDemoTempo = RowTable<TempoRow>;

// The demo's groove, at tempos inside the default range, is published within a BPM of its tempo.
TEST_P(LiveDemoTempo, PublishesTheGroovesTempo)
{
    const double bpm = GetParam().bpm;
    const VirtualRun run =
        runVirtual(virtualSettings(20.0), DisplayMode::json_lines, demoOn(bpm), noHook);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.closed_at_end);
    EXPECT_EQ(run.summary.frames, 1200u);
    EXPECT_EQ(run.list, "Available Capture Devices are:\n**VelmMetrivox demo groove**\n");
    const ParsedEvents events = parseEvents(run.out);
    ASSERT_FALSE(events.tempos.empty());
    const auto near = firstNear(events.tempos, bpm, 1.0);
    ASSERT_TRUE(near) << run.out;
    EXPECT_NEAR(events.tempos.back().at("bpm").get<double>(), bpm, 1.0);
    std::printf("%.0f BPM: near after %.3f s, last %s\n", bpm, *near,
                events.tempos.back().dump().c_str());
}

INSTANTIATE_TEST_SUITE_P(Grooves,
                         LiveDemoTempo,
                         ::testing::Values(TempoRow{100.0}, TempoRow{128.0}, TempoRow{140.0}));

// Digital silence from the start: the plug-in publishes a tempo all the same (its outputs are
// left as they are), but nothing downstream is told one: a run that starts quiet has no signal
// from its first frame. Once the groove plays the signal is back and so is the tempo.
TEST(LiveSilence, TellsNoTempoWhileARunStartsSilent)
{
    bool plugin_published_in_silence = false;
    auto hook = [&](double now_s, LiveSession& session, auto&) {
        if (now_s > 2.0 && now_s < 6.0 && session.host().plugIn().outputWritten("outputBPM")) {
            plugin_published_in_silence = true;
        }
    };
    const VirtualRun run =
        runVirtual(virtualSettings(16.0), DisplayMode::json_lines, grooveWithGap(0.0, 6.0), hook);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(plugin_published_in_silence);

    const ParsedEvents events = parseEvents(run.out);
    ASSERT_FALSE(events.tempos.empty());
    // The first tempo event: no signal, on the first frame (it finds the device just started,
    // and no audio yet is no signal either), and no tempo.
    const auto& first = events.tempos.front();
    EXPECT_FALSE(first.at("signal").get<bool>()) << first.dump();
    EXPECT_EQ(first.at("time").get<double>(), 0.0) << first.dump();
    EXPECT_TRUE(first.at("bpm").is_null());
    EXPECT_FALSE(first.at("latched").get<bool>());
    for (const auto& e : events.tempos) {
        if (e.at("time").get<double>() < 6.0) {
            EXPECT_TRUE(e.at("bpm").is_null()) << e.dump();
        }
    }
    for (const auto& e : events.beats) {
        if (!e.at("signal").get<bool>()) {
            EXPECT_TRUE(e.at("bpm").is_null()) << e.dump();
        }
    }
    // The groove: signal again, at once, and its tempo told.
    const auto back =
        std::find_if(events.tempos.begin(), events.tempos.end(),
                     [](const nlohmann::json& e) { return e.at("signal").get<bool>(); });
    ASSERT_NE(back, events.tempos.end());
    EXPECT_NEAR(back->at("time").get<double>(), 6.0, 0.05) << back->dump();
    EXPECT_TRUE(events.tempos.back().at("signal").get<bool>());
    EXPECT_NEAR(events.tempos.back().at("bpm").get<double>(), 128.0, 1.0);
}

// Silence in the middle of a run: "no signal" once it has lasted a second, with no tempo told,
// while the plug-in goes on as before; the signal is back with the first loud frame.
TEST(LiveSilence, TellsNoSignalAfterASecondOfSilence)
{
    const VirtualRun run = runVirtual(virtualSettings(14.0), DisplayMode::json_lines,
                                      grooveWithGap(8.0, 11.0), noHook);
    ASSERT_EQ(run.code, 0) << run.err;
    const ParsedEvents events = parseEvents(run.out);
    std::vector<nlohmann::json> changes;
    bool last_signal = true;
    for (const auto& e : events.tempos) {
        // The first frame has captured nothing yet: no signal until the second.
        if (e.at("time").get<double>() < 0.02) {
            continue;
        }
        if (e.at("signal").get<bool>() != last_signal) {
            changes.push_back(e);
            last_signal = e.at("signal").get<bool>();
        }
    }
    ASSERT_EQ(changes.size(), 2u) << run.out;
    // The level is of the audio captured since the last frame, so the silent frames start a
    // frame after the gap does; the verdict comes a second after that.
    EXPECT_NEAR(changes[0].at("time").get<double>(), 9.0, 0.04) << changes[0].dump();
    EXPECT_TRUE(changes[0].at("bpm").is_null());
    EXPECT_FALSE(changes[0].at("latched").get<bool>());
    EXPECT_NEAR(changes[1].at("time").get<double>(), 11.0, 0.04) << changes[1].dump();
    EXPECT_NEAR(events.tempos.back().at("bpm").get<double>(), 128.0, 1.0);
}

// A higher threshold makes a quiet groove "no signal" too.
TEST(LiveSilence, TheThresholdIsAnOption)
{
    LiveSettings settings = virtualSettings(4.0);
    settings.silence_threshold_dbfs = -3.0;
    const VirtualRun run = runVirtual(settings, DisplayMode::json_lines, demoOn(128.0), noHook);
    ASSERT_EQ(run.code, 0);
    const ParsedEvents events = parseEvents(run.out);
    ASSERT_FALSE(events.tempos.empty());
    EXPECT_FALSE(events.tempos.back().at("signal").get<bool>());
}

// The device reports itself disconnected for a while: "input lost" once, the run ends, starts
// are tried every second, and within a second of the device's return a new run, whose first
// frame builds a new detector, goes on.
TEST(LiveInputLoss, EndsTheRunAndGoesOnWhenTheInputIsBack)
{
    const double lost_at = 6.0;
    const double back_at = 9.5;
    std::optional<double> first_frame_after;
    std::optional<int> beats_at_loss;
    std::optional<bool> rebuilt;
    std::vector<double> steps_while_lost;
    auto hook = [&](double now_s, LiveSession& session, DemoInput& demo) {
        if (now_s >= lost_at && now_s < back_at) {
            demo.device().setConnected(false);
            if (!beats_at_loss && velm::det != nullptr) {
                beats_at_loss = velm::det->beats_elapsed;
            }
            steps_while_lost.push_back(now_s);
        } else if (now_s >= back_at) {
            demo.device().setConnected(true);
            if (!first_frame_after && session.host().running()) {
                first_frame_after = now_s;
            } else if (first_frame_after && !rebuilt && now_s >= *first_frame_after + 0.1) {
                // A new detector counts its beats from 0: far fewer than the old one had.
                rebuilt = velm::det != nullptr && beats_at_loss &&
                          velm::det->beats_elapsed < *beats_at_loss;
            }
        }
    };
    const VirtualRun run =
        runVirtual(virtualSettings(16.0), DisplayMode::json_lines, demoOn(128.0), hook);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(count(run.err, "input lost"), 1u) << run.err;
    EXPECT_NE(run.err.find("input lost (the device reports it is disconnected on the test "
                           "input); trying again every second"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(count(run.err, "input is back"), 1u) << run.err;
    EXPECT_EQ(run.summary.losses, 1u);
    EXPECT_EQ(run.summary.runs, 2u);
    // One frame sees the loss; then one start a second until the device returns.
    ASSERT_GE(steps_while_lost.size(), 2u);
    for (std::size_t i = 2; i < steps_while_lost.size(); ++i) {
        EXPECT_NEAR(steps_while_lost[i] - steps_while_lost[i - 1], 1.0, 1e-9);
    }
    ASSERT_TRUE(first_frame_after);
    EXPECT_LE(*first_frame_after - back_at, 1.0 + 1e-9);
    ASSERT_TRUE(beats_at_loss);
    EXPECT_GT(*beats_at_loss, 4);
    EXPECT_EQ(rebuilt, std::optional<bool>(true));

    // Downstream: no tempo while lost, the tempo again after.
    const ParsedEvents events = parseEvents(run.out);
    const auto lost =
        std::find_if(events.tempos.begin(), events.tempos.end(), [&](const nlohmann::json& e) {
            return e.at("time").get<double>() >= lost_at;
        });
    ASSERT_NE(lost, events.tempos.end());
    EXPECT_FALSE(lost->at("signal").get<bool>()) << lost->dump();
    EXPECT_TRUE(lost->at("bpm").is_null());
    EXPECT_NEAR(lost->at("time").get<double>(), lost_at, 0.02);
    EXPECT_TRUE(events.tempos.back().at("signal").get<bool>());
    for (const auto& b : events.beats) {
        const double t = b.at("time").get<double>();
        EXPECT_FALSE(t > lost_at + 0.02 && t < back_at) << b.dump();
    }
}

// A source that ends: the device stays connected but no audio comes. After two seconds without
// audio the input is lost, said once, however many new runs find no audio either.
TEST(LiveInputLoss, NoAudioForTwoSecondsIsALossSaidOnce)
{
    auto make = [](const VirtualClock& clock) {
        struct Short
        {
            explicit Short(const VirtualClock& c) : source(samples, false), device(source, c) {}
            AlcApi api() { return device.api(); }
            std::vector<std::int16_t> samples = std::vector<std::int16_t>(2 * 88200, 1000);
            MemorySource source;
            ReplayDevice device;
        };
        return std::make_unique<Short>(clock);
    };
    const VirtualRun run = runVirtual(virtualSettings(14.0), DisplayMode::json_lines, make, noHook);
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(count(run.err, "input lost"), 1u) << run.err;
    EXPECT_NE(run.err.find("input lost (no audio for 2 s on the test input)"), std::string::npos)
        << run.err;
    EXPECT_EQ(count(run.err, "input is back"), 0u) << run.err;
    EXPECT_EQ(run.summary.losses, 1u);
    EXPECT_GT(run.summary.runs, 2u);
    EXPECT_TRUE(run.closed_at_end);
}

// An interrupt between frames: the run stops as the host would, the device is closed, exit 0,
// and the status line is ended with a newline.
TEST(LiveInterrupt, StopsClosesAndEndsTheLine)
{
    bool asked = false;
    auto hook = [&](double now_s, LiveSession&, DemoInput&) {
        if (now_s >= 2.0 && !asked) {
            asked = true;
            requestInterrupt();
        }
    };
    const VirtualRun run =
        runVirtual(virtualSettings(30.0), DisplayMode::status_line, demoOn(128.0), hook);
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.closed_at_end);
    EXPECT_EQ(run.summary.frames, 121u);
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.back(), '\n');
    EXPECT_EQ(count(run.out, "\n"), 1u);
}

// The status line, rewritten in place: no tempo at first, then the groove's tempo, held.
// The operator's controls act on what is told: x3/2 on a 128 BPM groove tells 192 at once with the
// factor, and a resync makes the beat nearest it beat 1 of the bar.
TEST(LiveControls, AFactorAndAResyncChangeWhatIsToldAtOnce)
{
    ControlQueue controls;
    bool pushed_factor = false;
    bool pushed_resync = false;
    auto hook = [&](double now_s, LiveSession& session, auto&) {
        session.setControls(&controls);
        if (!pushed_factor && now_s >= 9.0) {
            pushed_factor = controls.push(Control{.kind = ControlKind::factor, .value = 1.5});
        }
        if (!pushed_resync && now_s >= 11.0) {
            pushed_resync = controls.push(Control{.kind = ControlKind::resync});
        }
    };
    const VirtualRun run =
        runVirtual(virtualSettings(14.0), DisplayMode::json_lines, demoOn(128.0), hook);
    ASSERT_EQ(run.code, 0) << run.err;
    const ParsedEvents events = parseEvents(run.out);
    ASSERT_FALSE(events.tempos.empty());
    const auto first_times =
        std::find_if(events.tempos.begin(), events.tempos.end(),
                     [](const nlohmann::json& t) { return t.at("factor").get<double>() == 1.5; });
    ASSERT_NE(first_times, events.tempos.end()) << run.out;
    EXPECT_NEAR(first_times->at("bpm").get<double>(), 192.0, 2.0) << first_times->dump();
    EXPECT_NEAR(first_times->at("time").get<double>(), 9.0, 0.05) << "told at once";
    EXPECT_EQ(events.tempos.back().at("factor").get<double>(), 1.5);
    ASSERT_EQ(events.controls.size(), 2u) << run.out;
    // The beat nearest the resync is beat 1 of the bar; none is added at the press.
    const double pressed = events.controls.back().at("time").get<double>();
    const auto next =
        std::find_if(events.beats.begin(), events.beats.end(),
                     [&](const nlohmann::json& b) { return b.at("time").get<double>() > pressed; });
    ASSERT_NE(next, events.beats.end());
    ASSERT_NE(next, events.beats.begin());
    const auto last = std::prev(next);
    const double period = 60.0 / 192.0;
    const double last_s = last->at("time").get<double>();
    const double next_s = next->at("time").get<double>();
    EXPECT_GT(next_s - last_s, 0.75 * period) << "a beat added at the press: " << next->dump();
    const bool last_nearer = pressed - last_s < next_s - pressed;
    EXPECT_EQ(next->at("beat").get<int>(), last_nearer ? 1 : 0) << next->dump();
    // From then on, beats at the told tempo round the bar.
    const auto after = std::next(next);
    ASSERT_NE(after, events.beats.end());
    EXPECT_NEAR(after->at("time").get<double>() - next_s, period, 1.0 / 60.0);
    EXPECT_EQ(after->at("beat").get<int>(), last_nearer ? 2 : 1);
}

TEST(LiveStatusLine, RewritesOneLineInPlace)
{
    const VirtualRun run =
        runVirtual(virtualSettings(8.0), DisplayMode::status_line, demoOn(128.0), noHook);
    ASSERT_EQ(run.code, 0);
    // Every update starts at the line's start and clears what is left of the old one.
    const std::vector<std::string> updates = [&] {
        std::vector<std::string> u;
        std::size_t at = run.out.find('\r');
        while (at != std::string::npos) {
            const std::size_t next = run.out.find('\r', at + 1);
            u.push_back(run.out.substr(at + 1, next == std::string::npos ? std::string::npos
                                                                         : next - at - 1));
            at = next;
        }
        return u;
    }();
    ASSERT_GT(updates.size(), 10u);
    EXPECT_EQ(run.out.front(), '\r');
    for (std::size_t i = 0; i + 1 < updates.size(); ++i) {
        EXPECT_EQ(updates[i].substr(updates[i].size() - 3), "\x1b[K") << updates[i];
    }
    // The first frame has no audio yet; then the groove plays, before its tempo is found.
    EXPECT_EQ(updates.front().rfind("no signal", 0), 0u) << updates.front();
    EXPECT_EQ(updates.at(1).rfind("no tempo yet", 0), 0u) << updates.at(1);
    EXPECT_EQ(updates.back().substr(updates.back().size() - 4), "\x1b[K\n");
    EXPECT_NE(updates.back().find("BPM    held"), std::string::npos) << updates.back();
    EXPECT_NE(updates.back().find("128."), std::string::npos) << updates.back();
    // The device list came before the line, on its own stream.
    EXPECT_EQ(run.list, "Available Capture Devices are:\n**VelmMetrivox demo groove**\n");
}

// A message while the line is drawn ends the line first, so the two never share one.
TEST(LiveDisplay, EndsTheStatusLineBeforeAMessage)
{
    std::ostringstream out;
    std::ostringstream err;
    LiveDisplay display(out, err, DisplayMode::status_line, StatusStyle::ascii);
    ToldFrame frame;
    display.frame(frame, {});
    display.message("velm-metrivox: something");
    display.frame(frame, {});
    display.close();
    EXPECT_EQ(err.str(), "velm-metrivox: something\n");
    EXPECT_EQ(count(out.str(), "\r"), 3u); // drawn, ended (drawn again), drawn on a new line
    EXPECT_EQ(count(out.str(), "\n"), 1u);
}

} // namespace

namespace {

using namespace std::chrono_literals;

// --- Interrupts and the watchdog ---

// The handlers set the flag and nothing else; the dispositions before them come back after.
TEST(CliInterrupt, HandlersSetTheFlagAndRestoreTheOldDispositions)
{
    struct sigaction before_int = {};
    struct sigaction before_pipe = {};
    sigaction(SIGINT, nullptr, &before_int);
    sigaction(SIGPIPE, nullptr, &before_pipe);
    {
        InterruptHandlers handlers;
        EXPECT_FALSE(interruptRequested());
        ASSERT_EQ(std::raise(SIGINT), 0);
        EXPECT_TRUE(interruptRequested());
        EXPECT_EQ(interruptSignal(), SIGINT);
        ASSERT_EQ(std::raise(SIGPIPE), 0); // ignored while the handlers live
        struct sigaction during_pipe = {};
        sigaction(SIGPIPE, nullptr, &during_pipe);
        EXPECT_EQ(during_pipe.sa_handler, SIG_IGN);
    }
    struct sigaction after_int = {};
    struct sigaction after_pipe = {};
    sigaction(SIGINT, nullptr, &after_int);
    sigaction(SIGPIPE, nullptr, &after_pipe);
    EXPECT_EQ(after_int.sa_handler, before_int.sa_handler);
    EXPECT_EQ(after_pipe.sa_handler, before_pipe.sa_handler);
    clearInterrupt();
    EXPECT_FALSE(interruptRequested());
    requestInterrupt();
    EXPECT_TRUE(interruptRequested());
    EXPECT_EQ(interruptSignal(), 0);
    clearInterrupt();
}

Watchdog::Settings quickWatchdog()
{
    Watchdog::Settings w;
    w.interrupt_grace = 200ms;
    w.call_bound = 300ms;
    w.frame_period = 400ms;
    w.poll = 5ms;
    w.end_line = [] { std::fputs("[line ended]", stderr); };
    w.not_answering = [](WatchPhase phase) {
        std::fprintf(stderr, "[stuck in %s]", std::string(phaseName(phase)).c_str());
    };
    return w;
}

class CliWatchdogDeathTest : public ::testing::Test
{
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A start that does not return within its bound ends the process with exit 1, saying so.
TEST_F(CliWatchdogDeathTest, StuckStartExitsOne)
{
    EXPECT_EXIT(
        {
            Watchdog watchdog(quickWatchdog());
            watchdog.enter(WatchPhase::starting);
            std::this_thread::sleep_for(5s);
            std::exit(3);
        },
        ::testing::ExitedWithCode(1), "\\[stuck in start\\]");
}

// A frame may take its own period on top of the bound before it counts as stuck.
TEST_F(CliWatchdogDeathTest, FrameHasItsPeriodOnTopOfTheBound)
{
    EXPECT_EXIT(
        {
            Watchdog watchdog(quickWatchdog());
            watchdog.enter(WatchPhase::frame);
            std::this_thread::sleep_for(500ms); // past the bound, within bound + period
            watchdog.leave();
            watchdog.enter(WatchPhase::frame);
            std::this_thread::sleep_for(5s);
            std::exit(3);
        },
        ::testing::ExitedWithCode(1), "^\\[stuck in frame\\]$");
}

// An interrupt that the main thread does not act on within the grace ends the line and the
// process with exit 0; idle time is never stuck.
TEST_F(CliWatchdogDeathTest, UnheededInterruptEndsTheLineAndExitsZero)
{
    EXPECT_EXIT(
        {
            Watchdog watchdog(quickWatchdog());
            std::this_thread::sleep_for(500ms); // idle: nothing happens
            requestInterrupt();
            watchdog.enter(WatchPhase::stopping);
            std::this_thread::sleep_for(5s);
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "^\\[line ended\\]$");
}

// A watchdog that is destroyed in time does nothing.
TEST_F(CliWatchdogDeathTest, QuietWhenEveryCallReturns)
{
    EXPECT_EXIT(
        {
            {
                Watchdog watchdog(quickWatchdog());
                for (int i = 0; i < 20; ++i) {
                    watchdog.enter(WatchPhase::frame);
                    std::this_thread::sleep_for(10ms);
                    watchdog.leave();
                }
            }
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "^$");
}

// --- A failed write to the output ---

// A stream buffer that refuses every write, as a full disk does.
class FullDisk : public std::streambuf
{
  protected:
    int_type overflow(int_type) override
    {
        errno = ENOSPC;
        return traits_type::eof();
    }
    std::streamsize xsputn(const char*, std::streamsize) override
    {
        errno = ENOSPC;
        return 0;
    }
};

TEST(CliOutput, AFailedWriteStopsWithExitOne)
{
    FullDisk disk;
    std::ostream out(&disk);
    std::ostringstream err;
    std::vector<std::string> args{"velm-metrivox", "demo", "--json", "--seconds", "20"};
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    const auto before = std::chrono::steady_clock::now();
    const int code = runCli(static_cast<int>(argv.size()), argv.data(), out, err);
    EXPECT_EQ(code, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s) << "it did not stop";
    EXPECT_NE(err.str().find("velm-metrivox: writing to standard output failed (No space left on "
                             "device); stopped"),
              std::string::npos)
        << err.str();
}

// --- The list of outputs ---

// Writes what is done to it into a shared log: "NAME start", "NAME frame 0.5", "NAME stop".
class LoggedOutput final : public Output
{
  public:
    LoggedOutput(std::string name,
                 std::vector<std::string>& log,
                 bool starts = true,
                 bool sends = true)
        : name_(std::move(name)), log_(log), starts_(starts), sends_(sends)
    {
    }
    std::string_view name() const override { return name_; }
    bool sends() const override { return sends_; }
    bool start(std::string& error) override
    {
        log_.push_back(name_ + " start");
        if (!starts_) {
            error = "velm-metrivox: " + name_ + " cannot start";
        }
        return starts_;
    }
    void frame(const ToldFrame& told) override
    {
        log_.push_back(name_ + " frame " + std::to_string(told.time_s).substr(0, 3));
    }
    void stop() override { log_.push_back(name_ + " stop"); }
    std::vector<std::string> report() const override { return {name_ + ": fine"}; }

  private:
    std::string name_;
    std::vector<std::string>& log_;
    bool starts_;
    bool sends_;
};

// In the order added: started once, fed while started, stopped once; one that cannot start
// stops the start there with its message, and what was started before it is still stopped.
TEST(OutputList, StartsFeedsStopsAndReportsEachInOrderOnce)
{
    std::vector<std::string> log;
    OutputList list;
    list.add(std::make_unique<LoggedOutput>("in", log, true, false));
    list.add(std::make_unique<LoggedOutput>("osc", log));
    std::string error;
    ASSERT_TRUE(list.start(error)) << error;
    ToldFrame told;
    told.time_s = 0.5;
    list.frame(told);
    list.add(std::make_unique<LoggedOutput>("web", log));
    list.add(std::make_unique<LoggedOutput>("late", log, false));
    EXPECT_FALSE(list.start(error));
    EXPECT_EQ(error, "velm-metrivox: late cannot start");
    told.time_s = 1.5;
    list.frame(told);
    list.stop();
    list.stop();
    list.frame(told);
    EXPECT_EQ(log,
              (std::vector<std::string>{"in start", "osc start", "in frame 0.5", "osc frame 0.5",
                                        "web start", "late start", "in frame 1.5", "osc frame 1.5",
                                        "web frame 1.5", "in stop", "osc stop", "web stop"}));
    EXPECT_EQ(list.report(), (std::vector<std::string>{"in: fine", "osc: fine", "web: fine"}));
    EXPECT_EQ(list.names(), (std::vector<std::string>{"osc", "web", "late"}));
}

} // namespace
