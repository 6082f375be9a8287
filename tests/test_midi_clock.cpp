// SPDX-License-Identifier: MIT
// The MIDI clock output against a private JACK server (jackd -d dummy) and a receiver client of
// the test's own, and against jackd2's jack_midi_dump as a process of its own. The beat clock is
// fed told frames directly: a tempo and a bar's start, then it runs on.
#include "BeatClock.h"
#include "MidiClockOutput.h"
#include "support/JackServer.h"
#include "support/ToldFrames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::vector<MidiEvent> only(const std::vector<MidiEvent>& events, std::uint8_t status)
{
    std::vector<MidiEvent> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [status](const MidiEvent& e) { return e.size > 0 && e.bytes[0] == status; });
    return out;
}

// Waits until the receiver has at least n events of this status.
bool waitForCount(const JackMidiReceiver& r, std::uint8_t status, std::size_t n, auto most)
{
    const auto until = std::chrono::steady_clock::now() + most;
    while (std::chrono::steady_clock::now() < until) {
        if (only(r.events(), status).size() >= n) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// A clock of the receiver's, and whether it follows the one before it in the list with no xrun
// between them (so that their interval says something of the clock).
struct CleanClock
{
    MidiEvent event;
    bool follows = false;
};

// Waits until the receiver holds n clocks with no xrun within guard frames of them (and n - 1
// clean intervals among them), and returns them; empty when they did not come within `most`.
// A busy machine's server misses cycles now and then, which says nothing of the clock: those
// clocks are left out, and the test waits for enough others.
std::vector<CleanClock>
waitForCleanClocks(const JackMidiReceiver& r, std::size_t n, std::int64_t guard, auto most)
{
    const auto until = std::chrono::steady_clock::now() + most;
    while (std::chrono::steady_clock::now() < until) {
        const std::vector<MidiEvent> ticks = only(r.events(), MidiClockOutput::timing_clock);
        const std::vector<std::int64_t> xruns = r.xrunFrames();
        auto clean = [&](std::int64_t from, std::int64_t to) {
            const auto hit = std::lower_bound(xruns.begin(), xruns.end(), from - guard);
            return hit == xruns.end() || *hit > to + guard;
        };
        std::vector<CleanClock> out;
        std::size_t intervals = 0;
        for (std::size_t i = 0; i < ticks.size(); ++i) {
            if (!clean(ticks[i].frame, ticks[i].frame)) {
                continue;
            }
            const bool follows = i > 0 && !out.empty() &&
                                 out.back().event.frame == ticks[i - 1].frame &&
                                 clean(ticks[i - 1].frame, ticks[i].frame);
            out.push_back({ticks[i], follows});
            intervals += follows;
            if (out.size() >= n && intervals + 1 >= n) {
                return out;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

class MidiClockServer : public ::testing::Test
{
  protected:
    bool startServer(std::uint32_t period)
    {
        server = std::make_unique<JackServer>(period);
        std::string error;
        if (!server->start(&error)) {
            ADD_FAILURE() << error;
            return false;
        }
        return true;
    }

    // A server of this period, the test's receiver, the clock's output on it (client "clock",
    // connected to nothing) started, and the receiver connected to the output's port, in that
    // order: the receiver reads every cycle time the output reads.
    ::testing::AssertionResult startClockIntoReceiver(std::uint32_t period)
    {
        if (!startServer(period)) {
            return ::testing::AssertionFailure() << "no JACK server of period " << period;
        }
        midi_in = std::make_unique<JackMidiReceiver>();
        midi_out = std::make_unique<MidiClockOutput>(
            clock, command, MidiClockSettings{.client_name = "clock", .connect = ""});
        std::string error;
        if (!midi_out->start(error)) {
            return ::testing::AssertionFailure() << error;
        }
        // The output's first cycle is the receiver's latest one or the next.
        output_from_frame = midi_in->frame();
        if (!midi_in->connectFrom(midi_out->portName())) {
            return ::testing::AssertionFailure()
                   << "the receiver cannot connect from " << midi_out->portName();
        }
        return ::testing::AssertionSuccess();
    }

    CommandClock command{std::chrono::steady_clock::now()};
    BeatClock clock;
    std::unique_ptr<JackServer> server;
    // Declared after the server so that they go first, as locals of the test would.
    std::unique_ptr<MidiClockOutput> midi_out;
    std::unique_ptr<JackMidiReceiver> midi_in;
    std::int64_t output_from_frame = 0; ///< the receiver's frame when the output had started
};

struct PeriodRow
{
    std::uint32_t period; ///< frames per JACK cycle
    double bpm;
};
void PrintTo(const PeriodRow& r, std::ostream* os)
{
    *os << r.period << " frames, " << r.bpm << " BPM";
}
class MidiClockPeriods : public MidiClockServer, public ::testing::WithParamInterface<PeriodRow>
{
};

} // namespace

TEST_P(MidiClockPeriods, ClocksLandOnExactFramesAtASteadyTempo)
{
    const PeriodRow row = GetParam();
    ASSERT_TRUE(startClockIntoReceiver(row.period));
    clock.update(toldAt(command.nowNs(), row.bpm, 0));
    // Eight beats of clocks clear of xruns (on a busy machine the server misses cycles now and
    // then, which says nothing of the clock).
    const std::vector<CleanClock> ticks =
        waitForCleanClocks(*midi_in, 24 * 8, 2 * static_cast<std::int64_t>(row.period), 50s);
    midi_out->stop();
    ASSERT_FALSE(ticks.empty()) << "no eight beats of clocks clear of xruns in 50 s ("
                                << midi_in->xruns() << " xruns)";
    // Each clock's time as the output knew it: the output maps frames to the steady clock by a
    // line with forgetting through JACK's estimates of every cycle's start so far (made anew after
    // a jump). The same line through the same server's estimates as this receiver read them gives
    // each clock's time whatever the load: both clients read the one cycle time of the server, and
    // only their readings of the steady clock beside it differ, by a microsecond. Against the beat
    // clock's time of that clock, the clock must be within a frame (the rounding to a whole frame,
    // and those readings). A line through the whole run is no measure of that: on a busy machine
    // the dummy server's frames wander against the steady clock (it wakes late and sleeps a period
    // from then), so that line tells how the server kept time, and is only printed.
    const BeatClockState state = clock.state();
    const double epoch_ns = static_cast<double>(command.steadyNs(0));
    const double rate = 48000.0;
    const std::vector<std::pair<std::int64_t, std::int64_t>> cycles = midi_in->cycles();
    FrameMap map;
    map.reset(rate, MidiClockOutput::map_tau_s);
    // From the output's first cycle (or the one before it), as the output's map began.
    std::size_t next_cycle = 0;
    while (next_cycle < cycles.size() && cycles[next_cycle].first < output_from_frame) {
        ++next_cycle;
    }
    double worst_error = 0.0;        // frames, against the beat clock by the output's kind of map
    double worst_line_error = 0.0;   // frames, the same by the whole run's line
    std::int64_t worst_interval = 0; // frames off the nominal 48 kHz interval
    const double nominal = rate * 60.0 / (24.0 * row.bpm);
    std::vector<double> at_ns(ticks.size()); // each clock's time by the map, command's clock
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const std::int64_t frame = ticks[i].event.frame;
        for (; next_cycle < cycles.size() && cycles[next_cycle].first <= frame; ++next_cycle) {
            const double ns = static_cast<double>(cycles[next_cycle].second) - epoch_ns;
            if (map.settled() && std::fabs(ns - map.nsAt(cycles[next_cycle].first)) >
                                     static_cast<double>(MidiClockOutput::remap_threshold_ns)) {
                map.restart();
            }
            map.add(cycles[next_cycle].first, ns);
        }
        auto framesOff = [&](double ns) {
            const double k = std::round(state.beatAt(static_cast<std::int64_t>(ns)) * 24.0);
            return (ns - state.nsAtBeat(k / 24.0)) * rate / 1e9;
        };
        at_ns[i] = map.nsAt(frame);
        worst_error = std::max(worst_error, std::fabs(framesOff(at_ns[i])));
        worst_line_error = std::max(
            worst_line_error,
            std::fabs(framesOff(midi_in->steadyNsAt(static_cast<double>(frame)) - epoch_ns)));
        if (ticks[i].follows) {
            worst_interval = std::max(worst_interval,
                                      std::abs(frame - ticks[i - 1].event.frame -
                                               static_cast<std::int64_t>(std::llround(nominal))));
        }
    }
    // In time: the mean interval by those times against 60 / (24 x BPM) s. Clocks left out count
    // too: the mean is over the clock indices from the first to the last.
    const double spanned = std::round((state.beatAt(static_cast<std::int64_t>(at_ns.back())) -
                                       state.beatAt(static_cast<std::int64_t>(at_ns.front()))) *
                                      24.0);
    const double mean_s = (at_ns.back() - at_ns.front()) / 1e9 / spanned;
    const double exact_s = 60.0 / (24.0 * row.bpm);
    const MidiClockLoad load = midi_out->load();
    std::printf("midi clock: period %u, %.1f BPM: %zu clocks; worst error %.2f frames against the "
                "beat clock by the output's map; the server's frames at %.3f per s by a line "
                "through the whole run, by which the worst error is %.2f frames and the intervals "
                "within %lld frames of %.1f; mean interval %.7f s (exact %.7f, ratio %.6f); %llu "
                "clocks written late; process callback %.2f us mean, %.2f us worst over %llu "
                "cycles (%.4f %% of the cycle time); %zu xruns\n",
                row.period, row.bpm, ticks.size(), worst_error, midi_in->framesPerSecond(),
                worst_line_error, static_cast<long long>(worst_interval), nominal, mean_s, exact_s,
                mean_s / exact_s, static_cast<unsigned long long>(midi_out->lateClocks()),
                static_cast<double>(load.total_ns) / 1e3 / static_cast<double>(load.cycles),
                static_cast<double>(load.worst_ns) / 1e3,
                static_cast<unsigned long long>(load.cycles),
                100.0 * static_cast<double>(load.total_ns) / static_cast<double>(load.cycles) /
                    (1e9 * row.period / 48000.0),
                midi_in->xruns());
    EXPECT_LE(worst_error, 1.0);
    EXPECT_NEAR(mean_s / exact_s, 1.0, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Periods,
                         MidiClockPeriods,
                         ::testing::Values(PeriodRow{64, 120.0},
                                           PeriodRow{256, 120.0},
                                           PeriodRow{1024, 120.0},
                                           PeriodRow{256, 125.0},
                                           PeriodRow{1024, 150.0}));

TEST_F(MidiClockServer, StartsOnTheNextBarsBeatOneAfterSongPositionZero)
{
    ASSERT_TRUE(startClockIntoReceiver(256));
    // The bar starts 0.3 s from now, at 120 BPM (beat 1 of the clock is then 0.6 beats in).
    const std::int64_t bar_ns = command.nowNs() + 300'000'000;
    clock.update(toldAt(bar_ns, 120.0, 0));
    // A Start with no xrun near it (a busy machine's server misses cycles now and then, which
    // moves the frames' times): else the output starts again, as after a server's return.
    std::vector<MidiEvent> events;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::size_t from = midi_in->count();
        const std::size_t starts = only(midi_in->events(), MidiClockOutput::start_message).size();
        const std::size_t clocks = only(midi_in->events(), MidiClockOutput::timing_clock).size();
        ASSERT_TRUE(waitForCount(*midi_in, MidiClockOutput::start_message, starts + 1, 10s));
        ASSERT_TRUE(waitForCount(*midi_in, MidiClockOutput::timing_clock, clocks + 24 * 5, 10s));
        const std::vector<MidiEvent> all = midi_in->events();
        events.assign(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
        const auto start = std::find_if(events.begin(), events.end(), [](const MidiEvent& e) {
            return e.bytes[0] == MidiClockOutput::start_message;
        });
        const std::vector<std::int64_t> xruns = midi_in->xrunFrames();
        const bool clean =
            start == events.end() || std::none_of(xruns.begin(), xruns.end(), [&](std::int64_t x) {
                return std::llabs(x - start->frame) < 48000;
            });
        if (clean) {
            break;
        }
        events.clear();
        midi_out->stop();
        midi_out = std::make_unique<MidiClockOutput>(
            clock, command, MidiClockSettings{.client_name = "clock", .connect = ""});
        std::string error;
        ASSERT_TRUE(midi_out->start(error)) << error;
        ASSERT_TRUE(midi_in->connectFrom(midi_out->portName()));
    }
    midi_out->stop();
    ASSERT_FALSE(events.empty()) << "no Start without an xrun near it in 8 tries ("
                                 << midi_in->xruns() << " xruns)";
    EXPECT_EQ(events.front().bytes[0], MidiClockOutput::song_position);
    EXPECT_EQ(events.front().size, 3);
    EXPECT_EQ(events.front().bytes[1], 0);
    EXPECT_EQ(events.front().bytes[2], 0);
    const auto start = std::find_if(events.begin(), events.end(), [](const MidiEvent& e) {
        return e.bytes[0] == MidiClockOutput::start_message;
    });
    ASSERT_NE(start, events.end());
    // With the clock of that beat, right after it.
    ASSERT_NE(start + 1, events.end());
    EXPECT_EQ((start + 1)->bytes[0], MidiClockOutput::timing_clock);
    EXPECT_EQ((start + 1)->frame, start->frame);
    // On beat 1 of the beat clock, by JACK's own estimate of the frame's time (a line through its
    // estimate of every cycle's start): within a frame on a quiet machine; the output's map and
    // that line each follow the dummy server's cycle times, which jitter by a few frames on a
    // busy one, so 12 frames (0.25 ms; a clock is 1000 frames apart at 120 BPM).
    const auto start_ns = static_cast<std::int64_t>(
        std::llround(midi_in->steadyNsAt(static_cast<double>(start->frame)) -
                     static_cast<double>(command.steadyNs(0))));
    const double beat = clock.state().beatAt(start_ns);
    const double off_frames = (beat - 4.0 * std::round(beat / 4.0)) * 0.5 * 48000.0;
    std::printf("midi clock: Start %.3f frames from the bar's beat 1 (beat %.6f), %zu xruns\n",
                off_frames, beat, midi_in->xruns());
    EXPECT_LE(std::fabs(off_frames), 12.0);
    EXPECT_NEAR(beat, 4.0 * std::round(beat / 4.0), 1e-3);
    EXPECT_GE(beat, 0.0);
}

TEST_F(MidiClockServer, FollowsATempoChangeWithoutAGapOrADoubledClock)
{
    ASSERT_TRUE(startClockIntoReceiver(256));
    clock.update(toldAt(command.nowNs(), 120.0, 0));
    ASSERT_TRUE(waitForCount(*midi_in, MidiClockOutput::timing_clock, 24 * 3, 10s));
    clock.update(toldAt(command.nowNs(), 150.0));
    const std::size_t before = only(midi_in->events(), MidiClockOutput::timing_clock).size();
    ASSERT_TRUE(waitForCount(*midi_in, MidiClockOutput::timing_clock, before + 24 * 4, 10s));
    midi_out->stop();

    const std::vector<MidiEvent> ticks = only(midi_in->events(), MidiClockOutput::timing_clock);
    // 1000 frames per clock at 120 BPM, 800 at 150 (give or take the one frame of following the
    // server's drift): every interval is one of them, or (the one across the change) between
    // them; none is much shorter (a doubled clock) or longer (a gap). The clock changes its rate
    // at the told time, which can fall inside a cycle already written at the old rate: the clock
    // across the change may then come up to that part of a cycle times (1 - 120/150) early,
    // at most 256 * 0.2 = 51.2 frames.
    int slow = 0;
    int fast = 0;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        const std::int64_t d = ticks[i].frame - ticks[i - 1].frame;
        EXPECT_GE(d, 800 - 52) << "clock " << i;
        EXPECT_LE(d, 1001) << "clock " << i;
        slow += std::abs(d - 1000) <= 1;
        fast += std::abs(d - 800) <= 1;
    }
    EXPECT_GE(slow, 24 * 2);
    EXPECT_GE(fast, 24 * 3);
    // All but the one across the change.
    EXPECT_GE(slow + fast, static_cast<int>(ticks.size()) - 2);
}

TEST_F(MidiClockServer, SaysStopAtTheEnd)
{
    ASSERT_TRUE(startClockIntoReceiver(256));
    clock.update(toldAt(command.nowNs(), 128.0, 0));
    ASSERT_TRUE(waitForCount(*midi_in, MidiClockOutput::timing_clock, 24, 10s));
    midi_out->stop();
    std::this_thread::sleep_for(50ms);
    const std::vector<MidiEvent> events = midi_in->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().bytes[0], MidiClockOutput::stop_message);
    EXPECT_EQ(only(events, MidiClockOutput::stop_message).size(), 1U);
}

TEST_F(MidiClockServer, KeepsTheLastTempoWhileNoneIsTold)
{
    ASSERT_TRUE(startClockIntoReceiver(256));
    clock.update(toldAt(command.nowNs(), 120.0, 0));
    clock.update(toldAt(command.nowNs(), 0.0));
    ASSERT_TRUE(waitForCount(*midi_in, MidiClockOutput::timing_clock, 24 * 3, 10s));
    midi_out->stop();
    const std::vector<MidiEvent> ticks = only(midi_in->events(), MidiClockOutput::timing_clock);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_NEAR(ticks[i].frame - ticks[i - 1].frame, 1000, 1) << "clock " << i;
    }
}

TEST(MidiClockOutput, SaysWhatToStartWhenNoServerRuns)
{
    ::setenv("JACK_DEFAULT_SERVER", "velm-test-no-such-server", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    BeatClock clock;
    MidiClockOutput output(clock, CommandClock{std::chrono::steady_clock::now()}, {});
    std::string error;
    EXPECT_FALSE(output.start(error));
    EXPECT_EQ(error, "velm-metrivox: no JACK server is running; start one (jackd -d alsa, or "
                     "PipeWire's JACK) or leave out --midi-clock");
}

TEST_F(MidiClockServer, SaysOnceWhenTheServerGoesAndStartsAgainWhenItIsBack)
{
    ASSERT_TRUE(startServer(256));
    MidiClockOutput output(clock, command,
                           MidiClockSettings{.client_name = "clock", .connect = ""});
    std::string error;
    ASSERT_TRUE(output.start(error)) << error;
    clock.update(toldAt(command.nowNs(), 120.0, 0));
    server->kill();
    std::string_view notice;
    for (int i = 0; i < 300 && notice.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        notice = output.takeNotice();
    }
    EXPECT_EQ(notice,
              "velm-metrivox: the JACK server went away; the MIDI clock tries again every second");
    // Said once, not every retry.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(output.takeNotice().empty());
    ASSERT_TRUE(server->start(&error)) << error;
    notice = {};
    for (int i = 0; i < 300 && notice.empty(); ++i) {
        std::this_thread::sleep_for(10ms);
        notice = output.takeNotice();
    }
    EXPECT_NE(notice.find("the JACK server is back"), std::string_view::npos) << notice;
    JackMidiReceiver receiver;
    ASSERT_TRUE(receiver.connectFrom(output.portName()));
    EXPECT_TRUE(waitForCount(receiver, MidiClockOutput::start_message, 1, 10s));
    output.stop();
}

TEST_F(MidiClockServer, JackMidiDumpSeesSongPositionStartAndClocks)
{
    ASSERT_TRUE(startServer(256));
    const std::filesystem::path out =
        std::filesystem::temp_directory_path() / (server->name() + "-dump.txt");
    SpawnOptions dump;
    dump.argv = {"jack_midi_dump", "dump"};
    dump.env = environmentWith({});
    dump.stdout_path = out.string();
    Subprocess dumper(dump);
    // It is up once its port is there: connecting to it succeeds.
    MidiClockOutput output(clock, command,
                           MidiClockSettings{.client_name = "clock", .connect = "dump:input"});
    std::string error;
    bool started = false;
    for (int i = 0; i < 100 && !started; ++i) {
        started = output.start(error);
        if (!started) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(started) << error;
    clock.update(toldAt(command.nowNs(), 120.0, 0));
    std::this_thread::sleep_for(3s);
    output.stop();
    std::this_thread::sleep_for(200ms);
    dumper.stop();
    const std::string text = readFile(out);
    std::filesystem::remove(out);
    auto count = [&text](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("f2 00 00"), 1U) << text.substr(0, 400);
    EXPECT_EQ(count(": fa"), 1U) << text.substr(0, 400);
    EXPECT_GE(count(": f8"), 24U * 4) << text.substr(0, 400);
    EXPECT_EQ(count(": fc"), 1U) << text.substr(text.size() > 400 ? text.size() - 400 : 0);
}

// --- The program itself: velm-metrivox demo --midi-connect as a child process ---

// The demo clocking the receiver for so many seconds, its standard error to err_path. The
// tracker engine tells the groove's tempo within about 2 s (the detector takes about 6), which
// leaves the clock seconds to run in a short test.
SpawnOptions demoInto(const JackMidiReceiver& receiver,
                      const std::string& seconds,
                      const std::filesystem::path& err_path)
{
    SpawnOptions demo;
    demo.argv = {VELM_METRIVOX_PROGRAM,
                 "demo",
                 "--midi-connect",
                 receiver.portName(),
                 "--json",
                 "--engine",
                 "tracker",
                 "--seconds",
                 seconds};
    demo.env = environmentWith({});
    demo.stderr_path = err_path.string();
    return demo;
}

TEST_F(MidiClockServer, TheDemoClocksAReceiverFromStartToStop)
{
    ASSERT_TRUE(startServer(256));
    JackMidiReceiver receiver("dump");
    const std::filesystem::path err =
        std::filesystem::temp_directory_path() / (server->name() + "-demo.err");
    Subprocess program(demoInto(receiver, "7", err));
    ASSERT_EQ(program.wait(20s), 0) << readFile(err);
    std::filesystem::remove(err);
    const std::vector<MidiEvent> events = receiver.events();
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events.front().bytes[0], MidiClockOutput::song_position);
    EXPECT_EQ(only(events, MidiClockOutput::start_message).size(), 1U);
    EXPECT_GE(only(events, MidiClockOutput::timing_clock).size(), 24U * 4);
    EXPECT_EQ(events.back().bytes[0], MidiClockOutput::stop_message);
}

TEST_F(MidiClockServer, TheDemoGoesOnAfterAPauseWithoutABurst)
{
    ASSERT_TRUE(startServer(256));
    JackMidiReceiver receiver("dump");
    const std::filesystem::path err =
        std::filesystem::temp_directory_path() / (server->name() + "-pause.err");
    Subprocess program(demoInto(receiver, "40", err));
    ASSERT_TRUE(waitForCount(receiver, MidiClockOutput::start_message, 1, 20s)) << readFile(err);
    const std::size_t started = only(receiver.events(), MidiClockOutput::timing_clock).size();
    ASSERT_TRUE(waitForCount(receiver, MidiClockOutput::timing_clock, started + 24 * 2, 10s));
    // Stopped while the server's frames run on for 2 s (as Ctrl-Z, then fg).
    program.signal(SIGSTOP);
    const std::int64_t stopped_at = receiver.frame();
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (receiver.frame() < stopped_at + 2 * 48000 &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
    }
    program.signal(SIGCONT);
    const std::size_t paused = only(receiver.events(), MidiClockOutput::timing_clock).size();
    ASSERT_TRUE(waitForCount(receiver, MidiClockOutput::timing_clock, paused + 24 * 4, 20s))
        << readFile(err);
    program.signal(SIGINT);
    ASSERT_EQ(program.wait(20s), 0) << readFile(err);
    std::filesystem::remove(err);

    // No cycle of 256 frames carries more than one clock (one is 900 frames or more apart below
    // 133 BPM, and the demo's groove is slower): the missed ones are not sent at once.
    const std::vector<MidiEvent> ticks = only(receiver.events(), MidiClockOutput::timing_clock);
    std::size_t most = 0;
    for (std::size_t i = 0, j = 0; i < ticks.size(); i = j) {
        for (j = i; j < ticks.size() && ticks[j].frame / 256 == ticks[i].frame / 256; ++j) {
        }
        most = std::max(most, j - i);
    }
    std::size_t closest = 1'000'000;
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        closest = std::min<std::size_t>(
            closest, static_cast<std::size_t>(ticks[i].frame - ticks[i - 1].frame));
    }
    std::printf("midi clock after a pause: %zu clocks, at most %zu in a cycle, closest %zu frames "
                "apart\n",
                ticks.size(), most, closest);
    EXPECT_LE(most, 1U);
    // Clocks are 937.5 frames apart at the groove's 128 BPM; a relock runs one beat up to 1.5x
    // and the resume after the pause lands on the next sixteenth, so two clocks may come closer
    // (547 frames seen once), but never near the burst's 0.
    EXPECT_GE(closest, 400U);
}

TEST(MidiClockProgram, ExitsOneNamingWhatToStartWithoutAServer)
{
    SpawnOptions demo;
    demo.argv = {VELM_METRIVOX_PROGRAM, "demo", "--midi-clock", "--seconds", "1"};
    demo.env =
        environmentWith({"JACK_DEFAULT_SERVER=velm-test-no-such-server", "JACK_NO_START_SERVER=1"});
    const std::filesystem::path err = std::filesystem::temp_directory_path() /
                                      ("velm-no-jack-" + std::to_string(::getpid()) + ".err");
    demo.stderr_path = err.string();
    Subprocess program(demo);
    EXPECT_EQ(program.wait(10s), 1);
    const std::string text = readFile(err);
    std::filesystem::remove(err);
    EXPECT_NE(text.find("velm-metrivox: no JACK server is running; start one (jackd -d alsa, or "
                        "PipeWire's JACK) or leave out --midi-clock"),
              std::string::npos)
        << text;
}
