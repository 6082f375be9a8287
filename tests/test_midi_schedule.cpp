// SPDX-License-Identifier: MIT
// The MIDI clock's schedule on virtual time: JACK cycles of made-up frames and times, the beat
// clock fed told frames, every message kept with its frame. No server, so a stall (the process
// stopped for seconds) is a jump in the cycles' frames and times.
#include "BeatClock.h"
#include "MidiClockOutput.h"
#include "support/Rows.h"
#include "support/ToldFrames.h"
#include "support/ToldSong.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <vector>

namespace {

constexpr std::int64_t ns_per_s = 1'000'000'000;
constexpr double rate = 48000.0;

struct Sent
{
    std::int64_t frame; ///< frames since the first cycle, as the server counts them
    std::int64_t ns;    ///< that frame's time on the command's clock
    std::uint8_t status;
    std::array<std::uint8_t, 3> bytes;
};

// Cycles of `period` frames on a server whose frames run at exactly 48 kHz of the command's
// clock, apart from stalls: frames and time jump by what skip() says.
class VirtualServer
{
  public:
    explicit VirtualServer(std::uint32_t period) : period_(period) {}

    // Runs cycles until `until_ns`; before each, on_cycle(now_ns) may feed the beat clock.
    void run(BeatClock& clock,
             std::int64_t until_ns,
             const std::function<void(std::int64_t)>& on_cycle = {})
    {
        while (nowNs() < until_ns) {
            if (on_cycle) {
                on_cycle(nowNs());
            }
            const std::int64_t estimate_ns =
                jitter_ns > 0 ? nowNs() + std::uniform_int_distribution<std::int64_t>(
                                              -jitter_ns, jitter_ns)(random_)
                              : nowNs();
            const MidiClockSchedule::Cycle c{.frame32 = static_cast<std::uint32_t>(frame_),
                                             .nframes = period_,
                                             .cycle_ns = estimate_ns,
                                             .rate = rate,
                                             .latency = 0};
            const std::size_t n = schedule.cycle(c, clock.state(), messages_);
            std::size_t clocks = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const MidiClockMessage& m = messages_[i];
                const std::int64_t f = frame_ + m.offset;
                sent.push_back({f, nowNs() + static_cast<std::int64_t>(m.offset * 1e9 / rate),
                                m.bytes[0], m.bytes});
                clocks += m.bytes[0] == MidiClockSchedule::timing_clock;
            }
            most_clocks_in_a_cycle = std::max(most_clocks_in_a_cycle, clocks);
            frame_ += period_;
        }
    }
    // The process stood still for `frames` of the server's frames and `ns` of time.
    void skip(std::int64_t frames, std::int64_t ns)
    {
        frame_ += frames;
        offset_ns_ += ns - static_cast<std::int64_t>(std::llround(frames * 1e9 / rate));
    }
    std::int64_t nowNs() const
    {
        return static_cast<std::int64_t>(std::llround(static_cast<double>(frame_) * 1e9 / rate)) +
               offset_ns_;
    }

    MidiClockSchedule schedule;
    std::int64_t jitter_ns = 0; ///< JACK's estimate of a cycle's time is off by up to this, ns
    std::vector<Sent> sent;
    std::size_t most_clocks_in_a_cycle = 0;

  private:
    std::uint32_t period_;
    std::int64_t frame_ = 0;
    std::int64_t offset_ns_ = 0;
    std::mt19937 random_{17};
    MidiClockSchedule::Messages messages_{};
};

std::vector<Sent> only(const std::vector<Sent>& sent, std::uint8_t status, std::int64_t from_ns = 0)
{
    std::vector<Sent> out;
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(out),
                 [&](const Sent& s) { return s.status == status && s.ns >= from_ns; });
    return out;
}

struct StallRow
{
    std::uint32_t period;
    double bpm;
    double stall_s;     ///< how long the process stood still
    double time_off_ms; ///< how far the time after it is from the frames' (the server stalled too)
};
void PrintTo(const StallRow& r, std::ostream* os)
{
    *os << r.period << " frames, " << r.bpm << " BPM, " << r.stall_s << " s stall, "
        << r.time_off_ms << " ms off";
}
using MidiClockStall = RowTable<StallRow>;

} // namespace

TEST_P(MidiClockStall, GoesOnAtTheToldTempoAndPhaseFromNowWithoutABurst)
{
    const StallRow row = GetParam();
    BeatClock clock;
    clock.update(toldAt(ns_per_s / 10, row.bpm, 0));
    VirtualServer server(row.period);
    server.run(clock, 10 * ns_per_s);
    ASSERT_EQ(only(server.sent, MidiClockSchedule::start_message).size(), 1U);
    const auto stall_frames = static_cast<std::int64_t>(row.stall_s * rate);
    server.skip(stall_frames, static_cast<std::int64_t>(
                                  std::llround((row.stall_s + row.time_off_ms / 1e3) * 1e9)));
    const std::int64_t resumed_ns = server.nowNs();
    server.run(clock, resumed_ns + 8 * ns_per_s);

    const double tick_frames = rate * 60.0 / (24.0 * row.bpm);
    // Never more clocks in a cycle than its frames hold at the tempo.
    EXPECT_LE(server.most_clocks_in_a_cycle,
              static_cast<std::size_t>(std::ceil(row.period / tick_frames)));
    EXPECT_EQ(server.schedule.resumes(), 1U);
    const double missed = (row.stall_s + row.time_off_ms / 1e3) * row.bpm / 60.0 * 24.0;
    EXPECT_NEAR(static_cast<double>(server.schedule.skippedClocks()), missed, 8.0);
    // Told where it is: Stop, the song position, Continue with the next clock.
    const std::vector<Sent> after = [&] {
        std::vector<Sent> out;
        std::copy_if(server.sent.begin(), server.sent.end(), std::back_inserter(out),
                     [&](const Sent& s) { return s.ns >= resumed_ns; });
        return out;
    }();
    ASSERT_GE(after.size(), 4U);
    EXPECT_EQ(after[0].status, MidiClockSchedule::stop_message);
    EXPECT_EQ(after[1].status, MidiClockSchedule::song_position);
    EXPECT_EQ(after[2].status, MidiClockSchedule::continue_message);
    EXPECT_EQ(after[3].status, MidiClockSchedule::timing_clock);
    EXPECT_EQ(after[3].frame, after[2].frame);
    // That position is the beat clock's: sixteenths since Start's bar (beat 0 here, clock at
    // 0.1 s), and the clock with Continue lies on it.
    const int sixteenths = after[1].bytes[1] | (after[1].bytes[2] << 7);
    const BeatClockState s = clock.state();
    const double start_beat =
        std::ceil(s.beatAt(only(server.sent, MidiClockSchedule::start_message)[0].ns) - 1e-6);
    EXPECT_NEAR(s.beatAt(after[3].ns), start_beat + sixteenths / 4.0, 1.0 / 24.0 / 4.0);
    // From it on, each clock on its frame of the beat clock's tempo.
    const std::vector<Sent> ticks = only(after, MidiClockSchedule::timing_clock);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(ticks[i].frame - ticks[i - 1].frame), tick_frames, 1.0)
            << "clock " << i;
    }
    EXPECT_GE(ticks.size(), static_cast<std::size_t>(24 * 6 * row.bpm / 60.0));
}

INSTANTIATE_TEST_SUITE_P(Stalls,
                         MidiClockStall,
                         ::testing::Values(StallRow{256, 120.0, 5.0, 0.0},
                                           StallRow{1024, 135.2, 5.0, 0.0},
                                           StallRow{64, 119.9, 2.0, 0.0},
                                           // the server stood still too: the map starts anew
                                           StallRow{256, 120.0, 5.0, 40.0},
                                           StallRow{256, 128.0, 0.5, -30.0}));

TEST(MidiClockSchedule, AServerThatStallsWithJitteredCycleTimesGetsNoBurst)
{
    // A server without real-time priority: its cycle times up to 3 ms off either way, and a late
    // cycle (the time 6 ms on) that starts the frame map anew; clocks stay one per their frames.
    BeatClock clock;
    clock.update(toldAt(ns_per_s / 10, 128.0, 0));
    VirtualServer server(256);
    server.jitter_ns = 3'000'000;
    server.run(clock, 10 * ns_per_s);
    for (int stall = 0; stall < 40; ++stall) {
        server.skip(0, 6'000'000);
        server.run(clock, server.nowNs() + ns_per_s);
    }
    const double tick_frames = rate * 60.0 / (24.0 * 128.0);
    EXPECT_LE(server.most_clocks_in_a_cycle,
              static_cast<std::size_t>(std::ceil(256 / tick_frames)));
    const std::vector<Sent> ticks = only(server.sent, MidiClockSchedule::timing_clock);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        ASSERT_GT(ticks[i].frame - ticks[i - 1].frame, tick_frames / 2) << "clock " << i;
    }
}

// A told bar of 3: Start goes with the clock of its beat 1 (a multiple of 3 on the beat clock;
// the first beat, at 0.1 s, is its beat 2), where a bar of four would start a beat later.
TEST(MidiClockSchedule, StartsOnBeatOneOfAToldBarOfThree)
{
    BeatClock clock;
    ToldFrame f = toldAt(ns_per_s / 10, 120.0, 1);
    f.beats_in_bar = 3;
    clock.update(f);
    ASSERT_EQ(clock.state().beats_per_bar, 3);
    VirtualServer server(256);
    server.run(clock, 4 * ns_per_s);
    const std::vector<Sent> starts = only(server.sent, MidiClockSchedule::start_message);
    ASSERT_EQ(starts.size(), 1U);
    const double at = clock.state().beatAt(starts[0].ns);
    EXPECT_NEAR(at - 3.0 * std::round(at / 3.0), 0.0, 1.0 / 48.0) << "Start at beat " << at;
    EXPECT_GT(std::fabs(at - 4.0 * std::round(at / 4.0)), 0.5) << "Start at beat " << at;
}

TEST(MidiClockSchedule, SaysNothingExtraWhenCyclesComeOnTime)
{
    BeatClock clock;
    clock.update(toldAt(0, 128.0, 0));
    VirtualServer server(256);
    server.run(clock, 30 * ns_per_s);
    EXPECT_EQ(server.schedule.resumes(), 0U);
    EXPECT_EQ(server.schedule.lateClocks(), 0U);
    EXPECT_EQ(only(server.sent, MidiClockSchedule::stop_message).size(), 0U);
    EXPECT_EQ(only(server.sent, MidiClockSchedule::song_position).size(), 1U);
}

namespace {

// A receiver counting clocks: Start sets the position to 0 and Song Position Pointer to its
// sixteenths; each clock while running is at the position, which then moves on; Stop holds it
// until Continue. Its beats are the clocks on a whole beat, with their place in the bar.
struct ReceiverBeats
{
    std::vector<std::int64_t> ns;
    std::vector<int> in_bar;
    std::size_t song_positions = 0;
};

ReceiverBeats receive(const std::vector<Sent>& sent)
{
    ReceiverBeats beats;
    bool running = false;
    std::int64_t position = 0; // clocks since the song's start
    for (const Sent& s : sent) {
        switch (s.status) {
        case MidiClockSchedule::start_message:
            running = true;
            position = 0;
            break;
        case MidiClockSchedule::continue_message:
            running = true;
            break;
        case MidiClockSchedule::stop_message:
            running = false;
            break;
        case MidiClockSchedule::song_position:
            position = 6 * (s.bytes[1] | (s.bytes[2] << 7));
            ++beats.song_positions;
            break;
        case MidiClockSchedule::timing_clock:
            if (running) {
                if (position % MidiClockSchedule::clocks_per_beat == 0) {
                    beats.ns.push_back(s.ns);
                    beats.in_bar.push_back(
                        static_cast<int>(position / MidiClockSchedule::clocks_per_beat % 4));
                }
                ++position;
            }
            break;
        default:
            break;
        }
    }
    return beats;
}

} // namespace

TEST(MidiClockSchedule, AReceiversBeatsAndBarsSitOnTheToldOnesAtTheToldTempo)
{
    // The told song (a wandering told tempo, jittered beats, a resync, a relabelled bar and a
    // tempo change) through the beat clock to a receiver, on 256-frame cycles.
    const ToldSong song;
    BeatClock clock;
    VirtualServer server(256);
    std::size_t fed = 0;
    server.run(clock, ToldSong::length_ns, [&](std::int64_t now_ns) {
        while (fed < song.frames.size() && song.frames[fed].time_ns <= now_ns) {
            clock.update(song.frames[fed++]);
        }
    });
    const ReceiverBeats run = receive(server.sent);
    const SyncFigures f = song.figures(run.ns, run.in_bar);
    ASSERT_GT(f.beats, 150U);
    std::printf("MIDI clock on a told song: %zu beats settled; %zu within 5 ms, %zu in the told "
                "bar's place, %zu of %zu within 0.1 BPM of the told tempo; %zu of %zu told beats "
                "with exactly one\n",
                f.beats, f.within_5ms, f.bar_agrees, f.tempo_within, f.tempo_beats, f.one_each,
                f.told_in);
    EXPECT_GE(static_cast<double>(f.within_5ms), 0.95 * static_cast<double>(f.beats));
    // The bar the resync starts and the relabelled bar at 45 s are each told by a new song
    // position after the first: the receiver's bar follows the told one.
    EXPECT_EQ(f.bar_agrees, f.beats);
    EXPECT_EQ(run.song_positions, 3U);
    EXPECT_EQ(f.tempo_within, f.tempo_beats);
    EXPECT_EQ(f.one_each, f.told_in);
}

namespace {

struct SpacingRow
{
    double bpm;
    std::uint32_t period;
    std::int64_t tick_frames; ///< 48000 * 60 / (24 * bpm), a whole number of frames
};
void PrintTo(const SpacingRow& r, std::ostream* os)
{
    *os << r.bpm << " BPM, " << r.period << " frames";
}
using MidiClockSpacing = RowTable<SpacingRow>;

} // namespace

TEST_P(MidiClockSpacing, EveryClockIsTheExactFramesApartAtASteadyTempo)
{
    const SpacingRow row = GetParam();
    BeatClock clock;
    clock.update(toldAt(ns_per_s / 10, row.bpm, 0));
    VirtualServer server(row.period);
    server.run(clock, 20 * ns_per_s);
    const std::vector<Sent> ticks = only(server.sent, MidiClockSchedule::timing_clock);
    ASSERT_GT(ticks.size(), 24U * 8);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        ASSERT_EQ(ticks[i].frame - ticks[i - 1].frame, row.tick_frames) << "clock " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Tempos,
                         MidiClockSpacing,
                         ::testing::Values(SpacingRow{120.0, 256, 1000},
                                           SpacingRow{125.0, 1024, 960},
                                           SpacingRow{150.0, 64, 800},
                                           SpacingRow{100.0, 256, 1200},
                                           SpacingRow{96.0, 128, 1250}));
