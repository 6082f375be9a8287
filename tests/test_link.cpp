// SPDX-License-Identifier: MIT
// The Link output against a second Link peer written here with the same library, inside a network
// namespace of the test program's own (support/NetNamespace). The frame loop is a thread that
// tells frames at 60 per second on the steady clock, as the live loop does.
#include "BeatClock.h"
#include "LinkOutput.h"
#include "support/JackServer.h"
#include "support/NetNamespace.h"

#include <gtest/gtest.h>

#include <ableton/Link.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

#define SKIP_WITHOUT_NAMESPACE()                                                                   \
    if (!networkNamespaceProblem().empty()) {                                                      \
        GTEST_SKIP() << networkNamespaceProblem();                                                 \
    }

// The frame loop: 60 frames a second, a tempo told (0: none) with beats on a grid that starts
// at the loop's start, each told up to jitter_ms off the grid.
class FrameLoop
{
  public:
    FrameLoop(BeatClock& clock, LinkOutput& link, CommandClock command, double jitter_ms = 0.0)
        : clock_(clock), link_(link), command_(command), jitter_ms_(jitter_ms)
    {
    }
    ~FrameLoop() { stop(); }

    void setBpm(double bpm) { bpm_.store(bpm); }
    /// The told bar starts a beat earlier from the next beat on (the bar heard anew).
    void relabel() { relabel_.store(true); }
    /// The last beat told: its time (ns on the command's clock) and place; 0 and -1 before one.
    std::pair<double, int> lastBeat() const { return {last_beat_ns_.load(), last_place_.load()}; }
    // Beats in the bar told (before start()).
    void setMeter(int meter) { meter_ = meter; }
    // Each beat told so far, as its time (ns on the command's clock) and place in the bar; read
    // after stop().
    const std::vector<std::pair<double, int>>& toldBeats() const { return told_; }
    void start()
    {
        thread_ = std::thread([this] { run(); });
    }
    void stop()
    {
        done_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    void run()
    {
        std::mt19937 random(3);
        std::uniform_real_distribution<double> jitter(-jitter_ms_, jitter_ms_);
        const std::int64_t frame_ns = 1'000'000'000 / 60;
        std::int64_t t = command_.nowNs();
        double next_beat_ns = static_cast<double>(t);
        told_.reserve(100'000);
        int in_bar = 0;
        while (!done_) {
            const double bpm = bpm_.load();
            ToldFrame f;
            f.time_ns = t;
            f.time_s = static_cast<double>(t) / 1e9;
            f.has_tempo = bpm > 0.0;
            f.bpm = bpm;
            f.held = f.has_tempo;
            f.input = f.has_tempo ? InputState::signal : InputState::silent;
            if (f.has_tempo && next_beat_ns <= static_cast<double>(t)) {
                if (relabel_.exchange(false)) {
                    in_bar = (in_bar + 1) % meter_;
                }
                f.beat = true;
                f.beat_in_bar = in_bar;
                f.beat_time_s = (next_beat_ns + jitter(random) * 1e6) / 1e9;
                if (told_.size() < told_.capacity()) {
                    told_.emplace_back(f.beat_time_s * 1e9, in_bar);
                }
                last_beat_ns_.store(f.beat_time_s * 1e9);
                last_place_.store(in_bar);
                in_bar = (in_bar + 1) % meter_;
                next_beat_ns += 60e9 / bpm;
            }
            f.next_beat_s = next_beat_ns / 1e9;
            f.next_beat_in_bar = in_bar;
            f.beats_in_bar = meter_;
            clock_.update(f);
            link_.onFrame(f);
            t += frame_ns;
            std::this_thread::sleep_until(command_.epoch + std::chrono::nanoseconds(t));
        }
    }

    BeatClock& clock_;
    LinkOutput& link_;
    CommandClock command_;
    double jitter_ms_;
    std::atomic<double> bpm_{0.0};
    std::atomic<bool> relabel_{false};
    std::atomic<double> last_beat_ns_{0.0};
    std::atomic<int> last_place_{-1};
    std::atomic<bool> done_{false};
    int meter_ = 4;
    std::thread thread_;
    std::vector<std::pair<double, int>> told_;
};

// Polls until pred holds or the time is up; the time it took, or nothing.
template <typename Pred>
std::optional<std::chrono::duration<double>> waitFor(Pred pred, std::chrono::duration<double> most)
{
    const auto from = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - from < most) {
        if (pred()) {
            return std::chrono::steady_clock::now() - from;
        }
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

// The peer's session phase against the beat clock at one instant, in ms (positive: the session
// is ahead). The peer's Link runs on its own clock (CLOCK_MONOTONIC_RAW), read beside ours.
double phaseErrorMs(ableton::Link& peer,
                    const BeatClock& clock,
                    const CommandClock& command,
                    double quantum = 4.0)
{
    const auto session = peer.captureAppSessionState();
    const std::chrono::microseconds peer_now = peer.clock().micros();
    const std::int64_t now_ns = command.nowNs();
    const BeatClockState s = clock.state();
    const double off =
        std::remainder(session.phaseAtTime(peer_now, quantum) - s.beatAt(now_ns), quantum);
    return off * 60000.0 / s.bpm;
}

class LinkOutputSession : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!LinkOutput::built) {
            GTEST_SKIP() << "this build has no Link (METRIVOX_WITH_LINK is off)";
        }
        SKIP_WITHOUT_NAMESPACE();
    }

    CommandClock command{std::chrono::steady_clock::now()};
    BeatClock clock;
};

} // namespace

TEST_F(LinkOutputSession, APeerSeesTheToldTempoWithinASecondOnTheBeatClocksPhase)
{
    ableton::Link peer(100.0);
    peer.enable(true);
    LinkOutput output(clock, command);
    FrameLoop loop(clock, output, command, 4.0);
    loop.setBpm(128.0);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(output.start());
    loop.start();
    // Joining takes the network's discovery (milliseconds here, more on a busy machine).
    const auto joined = waitFor(
        [&] { return std::fabs(peer.captureAppSessionState().tempo() - 128.0) < 0.05; }, 3s);
    ASSERT_TRUE(joined) << "the peer's tempo is " << peer.captureAppSessionState().tempo();
    EXPECT_TRUE(waitFor([&] { return output.peers() == 1U; }, 1s));
    EXPECT_TRUE(waitFor([&] { return peer.numPeers() == 1U; }, 1s));
    // Phase: sampled every 10 ms for three seconds, while the told beats jitter by 4 ms and the
    // beat clock's corrections slew its phase.
    double worst_ms = 0.0;
    double sum_ms = 0.0;
    int samples = 0;
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 300; ++i) {
        const double e = phaseErrorMs(peer, clock, command);
        worst_ms = std::max(worst_ms, std::fabs(e));
        sum_ms += std::fabs(e);
        ++samples;
        std::this_thread::sleep_for(10ms);
    }
    const double join_s = std::chrono::duration<double>(*joined).count();
    std::printf("link: join %.3f s after start (the output's start at %.3f s); tempo %.4f BPM; "
                "phase error against the beat clock mean %.4f ms, worst %.4f ms over %d samples; "
                "%llu tempo proposals, %llu phase sets\n",
                join_s, std::chrono::duration<double>(started - command.epoch).count(),
                peer.captureAppSessionState().tempo(), sum_ms / samples, worst_ms, samples,
                static_cast<unsigned long long>(output.proposals()),
                static_cast<unsigned long long>(output.phaseSets()));
    // Within 1 ms at every sample on a quiet machine (0.6 ms seen); a busy one may hold the
    // output's thread, so the mean is held to that and single samples to 3 ms.
    EXPECT_LT(sum_ms / samples, 1.0);
    EXPECT_LT(worst_ms, 3.0);
    // One as the tempo is first told, and a few more only while the sessions meet.
    EXPECT_LE(output.proposals(), 4U);
    loop.stop();
    output.stop();
}

TEST_F(LinkOutputSession, APeersBeatsAndBarsSitOnTheToldOnes)
{
    ableton::Link peer(100.0);
    peer.enable(true);
    LinkOutput output(clock, command);
    FrameLoop loop(clock, output, command, 2.0);
    loop.setBpm(150.0);
    ASSERT_TRUE(output.start());
    loop.start();
    ASSERT_TRUE(waitFor(
        [&] { return std::fabs(peer.captureAppSessionState().tempo() - 150.0) < 0.05; }, 3s));
    // From a bar after joining, the peer's next beat as its session says it, until it falls: its
    // time on the command's clock and its place in the peer's bar. Sixteen beats, and one more
    // so that the last is told by then.
    const double period_ns = 60e9 / 150.0;
    const double from_ns = static_cast<double>(command.nowNs()) + 4.0 * period_ns;
    std::vector<std::pair<double, int>> peer_beats;
    double pending_ns = 0.0;
    int pending_place = 0;
    bool pending = false;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (peer_beats.size() < 17 && std::chrono::steady_clock::now() < give_up) {
        const auto session = peer.captureAppSessionState();
        const std::chrono::microseconds peer_now = peer.clock().micros();
        const double now_ns = static_cast<double>(command.nowNs());
        const double to_command_ns = now_ns - static_cast<double>(peer_now.count()) * 1e3;
        const double next = std::ceil(session.beatAtTime(peer_now, 4.0));
        const auto next_at = session.timeAtBeat(next, 4.0);
        const double next_ns = static_cast<double>(next_at.count()) * 1e3 + to_command_ns;
        if (pending && next_ns > pending_ns + 0.5 * period_ns) {
            peer_beats.emplace_back(pending_ns, pending_place); // that beat has fallen
        }
        pending = next_ns >= from_ns;
        pending_ns = next_ns;
        pending_place = static_cast<int>(std::lround(session.phaseAtTime(next_at, 4.0))) % 4;
        std::this_thread::sleep_for(2ms);
    }
    loop.stop();
    output.stop();
    ASSERT_EQ(peer_beats.size(), 17U) << "the peer's beats did not come";
    peer_beats.pop_back();
    const std::vector<std::pair<double, int>>& told = loop.toldBeats();
    std::size_t within = 0;
    std::size_t in_place = 0;
    double worst_ms = 0.0;
    for (const auto& [ns, place] : peer_beats) {
        const auto nearest =
            std::min_element(told.begin(), told.end(), [ns = ns](const auto& a, const auto& b) {
                return std::fabs(a.first - ns) < std::fabs(b.first - ns);
            });
        ASSERT_NE(nearest, told.end());
        const double off_ms = (ns - nearest->first) / 1e6;
        worst_ms = std::max(worst_ms, std::fabs(off_ms));
        within += std::fabs(off_ms) <= 5.0;
        in_place += nearest->second == place;
    }
    std::printf(
        "link: %zu of %zu peer beats within 5 ms of the told beats (worst %.3f ms), %zu of %zu in "
        "the told bar's place\n",
        within, peer_beats.size(), worst_ms, in_place, peer_beats.size());
    EXPECT_GE(static_cast<double>(within), 0.95 * static_cast<double>(peer_beats.size()));
    EXPECT_EQ(in_place, peer_beats.size());
}

TEST_F(LinkOutputSession, APeersBarFollowsARelabelledToldBar)
{
    ableton::Link peer(100.0);
    peer.enable(true);
    LinkOutput output(clock, command);
    FrameLoop loop(clock, output, command);
    loop.setBpm(140.0);
    ASSERT_TRUE(output.start());
    loop.start();
    // The peer's place in its bar at the last told beat, once a beat has been told since from_ns.
    const auto peerPlaceAtLastBeat = [&](double from_ns) -> std::optional<std::pair<int, int>> {
        const auto [beat_ns, place] = loop.lastBeat();
        if (place < 0 || beat_ns < from_ns) {
            return std::nullopt;
        }
        const auto session = peer.captureAppSessionState();
        const std::chrono::microseconds peer_now = peer.clock().micros();
        const double to_peer_us =
            static_cast<double>(peer_now.count()) - static_cast<double>(command.nowNs()) / 1e3;
        const std::chrono::microseconds at{std::llround(beat_ns / 1e3 + to_peer_us)};
        const int peer_place = static_cast<int>(std::lround(session.phaseAtTime(at, 4.0))) % 4;
        return std::make_pair(peer_place, place);
    };
    // Four told beats in a row in the peer's bar's place, from from_ns on.
    const auto barsAgree = [&](double from_ns) {
        int in_a_row = 0;
        double last_ns = from_ns;
        return waitFor(
            [&] {
                const auto seen = peerPlaceAtLastBeat(last_ns);
                if (seen) {
                    last_ns = loop.lastBeat().first + 1.0;
                    in_a_row = seen->first == seen->second ? in_a_row + 1 : 0;
                }
                return in_a_row >= 4;
            },
            20s);
    };
    ASSERT_TRUE(barsAgree(0.0)) << "the peer's bar never sat on the told one";
    loop.relabel();
    ASSERT_TRUE(barsAgree(static_cast<double>(command.nowNs())))
        << "the peer's bar did not follow the relabelled told bar";
    loop.stop();
    output.stop();
    // A relabelling of whole beats: the clock's phase never moved for it.
    EXPECT_EQ(clock.state().relocks, 0U);
    EXPECT_EQ(std::fabs(clock.state().bar_shift), 1.0);
}

// A told bar of 3: the session's bars are of three (quantum 3), beat 1 on the told beat 1.
TEST_F(LinkOutputSession, APeerSeesBarsOfThreeWhereTheyAreToldInThree)
{
    ableton::Link peer(100.0);
    peer.enable(true);
    LinkOutput output(clock, command);
    FrameLoop loop(clock, output, command);
    loop.setMeter(3);
    loop.setBpm(132.0);
    ASSERT_TRUE(output.start());
    loop.start();
    ASSERT_TRUE(waitFor(
        [&] { return std::fabs(peer.captureAppSessionState().tempo() - 132.0) < 0.05; }, 3s));
    EXPECT_EQ(LinkOutput::quantumOf(clock.state()), 3.0);
    // The phase settles to the beat clock's bar of 3 (which a bar of 4 would miss by a beat or
    // two in most bars): sampled until 20 samples in a row are within 3 ms.
    int in_a_row = 0;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (in_a_row < 20 && std::chrono::steady_clock::now() < give_up) {
        in_a_row = std::fabs(phaseErrorMs(peer, clock, command, 3.0)) < 3.0 ? in_a_row + 1 : 0;
        std::this_thread::sleep_for(10ms);
    }
    loop.stop();
    output.stop();
    EXPECT_EQ(in_a_row, 20) << "the peer's bar of 3 is off the told one";
}

TEST_F(LinkOutputSession, ProposesNothingWhileNoTempoIsTold)
{
    ableton::Link peer(100.0);
    peer.enable(true);
    LinkOutput output(clock, command);
    FrameLoop loop(clock, output, command);
    loop.setBpm(0.0);
    ASSERT_TRUE(output.start());
    loop.start();
    // It does not even join: a newcomer's timeline may win where sessions meet.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(peer.captureAppSessionState().tempo(), 100.0);
    EXPECT_EQ(peer.numPeers(), 0U);
    EXPECT_EQ(output.proposals(), 0U);
    // Once a tempo is told it is proposed (joining takes the network's discovery).
    loop.setBpm(121.5);
    EXPECT_TRUE(waitFor(
        [&] { return std::fabs(peer.captureAppSessionState().tempo() - 121.5) < 0.05; }, 3s));
    // And when it is no longer told, the session keeps it: nothing is proposed.
    loop.setBpm(0.0);
    std::this_thread::sleep_for(500ms);
    EXPECT_NEAR(peer.captureAppSessionState().tempo(), 121.5, 0.05);
    const std::uint64_t proposed = output.proposals();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(output.proposals(), proposed);
}

TEST_F(LinkOutputSession, APeersTempoRulesUntilTheToldTempoChanges)
{
    ableton::Link peer(100.0);
    peer.enable(true);
    LinkOutput output(clock, command);
    FrameLoop loop(clock, output, command);
    loop.setBpm(128.0);
    ASSERT_TRUE(output.start());
    loop.start();
    ASSERT_TRUE(waitFor(
        [&] { return std::fabs(peer.captureAppSessionState().tempo() - 128.0) < 0.05; }, 3s));
    ASSERT_TRUE(waitFor([&] { return output.peers() == 1U; }, 1s));
    // Once the sessions have met, the peer sets its own tempo: the output yields and does not set
    // ours back.
    std::this_thread::sleep_for(LinkOutput::settle_time + 200ms);
    auto state = peer.captureAppSessionState();
    state.setTempo(140.0, peer.clock().micros());
    peer.commitAppSessionState(state);
    ASSERT_TRUE(waitFor([&] { return output.yielded(); }, 1s));
    const std::uint64_t proposed = output.proposals();
    std::this_thread::sleep_for(1s);
    EXPECT_NEAR(peer.captureAppSessionState().tempo(), 140.0, 1e-6);
    EXPECT_EQ(output.proposals(), proposed);
    // The told tempo changes: that is proposed again.
    loop.setBpm(130.0);
    EXPECT_TRUE(waitFor(
        [&] { return std::fabs(peer.captureAppSessionState().tempo() - 130.0) < 0.05; }, 1s));
    EXPECT_FALSE(output.yielded());
    EXPECT_EQ(output.proposals(), proposed + 1);
}

// --- The program itself: velm-metrivox demo --link as a child process ---

namespace {

struct ToldTempo
{
    double time_s; ///< on the demo's clock
    double bpm;
};

// The tempo events with a tempo in the demo's JSON lines so far.
std::vector<ToldTempo> toldTempos(const std::filesystem::path& out)
{
    std::vector<ToldTempo> told;
    std::istringstream lines(readFile(out));
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j.value("event", "") == "tempo" && j["bpm"].is_number()) {
            told.push_back({j["time"].get<double>(), j["bpm"].get<double>()});
        }
    }
    return told;
}

std::filesystem::path scratch(const std::string& name)
{
    return std::filesystem::temp_directory_path() /
           ("velm-link-" + std::to_string(::getpid()) + "-" + name);
}

Subprocess startDemo(const std::filesystem::path& out, double seconds, const std::string& err = "")
{
    SpawnOptions demo;
    demo.argv = {VELM_METRIVOX_PROGRAM,  "demo", "--link", "--json", "--seconds",
                 std::to_string(seconds)};
    demo.env = environmentWith({});
    demo.stdout_path = out.string();
    if (!err.empty()) {
        demo.stderr_path = err;
    }
    return Subprocess(demo);
}

} // namespace

TEST(LinkOutputProgram, APeerSeesEachToldTempoOfTheDemoWithinASecond)
{
    SKIP_WITHOUT_NAMESPACE();
    ableton::Link peer(100.0);
    peer.enable(true);
    const std::filesystem::path out = scratch("demo.json");
    const std::filesystem::path err = scratch("demo.err");
    Subprocess demo = startDemo(out, 9.0, err.string());
    // Each tempo the demo tells, the peer has within a second (or a newer one has come); the
    // first one, which makes the demo join, within the network's discovery too.
    std::size_t checked = 0;
    double worst_s = 0.0;
    while (demo.running()) {
        const std::vector<ToldTempo> told = toldTempos(out);
        if (told.size() > checked) {
            const double bpm = told[checked].bpm;
            const auto seen = waitFor(
                [&] {
                    return std::fabs(peer.captureAppSessionState().tempo() - bpm) < 0.05 ||
                           toldTempos(out).size() > checked + 1;
                },
                checked == 0 ? 3s : 1s);
            ASSERT_TRUE(seen) << "told " << bpm << " BPM; the peer has "
                              << peer.captureAppSessionState().tempo();
            worst_s = std::max(worst_s, std::chrono::duration<double>(*seen).count());
            ++checked;
        }
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(demo.wait(5s), 0);
    const std::vector<ToldTempo> told = toldTempos(out);
    const std::string said = readFile(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    ASSERT_FALSE(told.empty());
    // It says once that it joined, and how many peers; and again when that changes.
    const std::string joined = "velm-metrivox: Link: joined the session at ";
    const std::size_t at = said.find(joined);
    ASSERT_NE(at, std::string::npos) << said;
    EXPECT_EQ(said.find(joined, at + 1), std::string::npos) << said;
    const std::size_t last = said.rfind("velm-metrivox: Link: ");
    const std::string last_line = said.substr(last, said.find('\n', last) - last);
    EXPECT_TRUE(last_line.ends_with(", 1 other peer") || last_line.ends_with(": 1 other peer now"))
        << said;
    EXPECT_NEAR(peer.captureAppSessionState().tempo(), told.back().bpm, 0.05);
    std::printf("link: the demo told %zu tempos; the peer had each within %.3f s of reading it\n",
                told.size(), worst_s);
}

// Debian's LinkHut (ableton-link-utils), headless: its audio goes to a private JACK server on the
// dummy driver, its keys come from a file ("a" enables Link) and its status lines are read back.
TEST(LinkOutputProgram, LinkHutFollowsTheDemosTempo)
{
    SKIP_WITHOUT_NAMESPACE();
    JackServer jack(256);
    std::string error;
    ASSERT_TRUE(jack.start(&error)) << error;
    const std::filesystem::path keys = scratch("keys");
    const std::filesystem::path hut_out = scratch("linkhut.txt");
    std::ofstream(keys) << "a";
    SpawnOptions hut;
    hut.argv = {"LinkHut"};
    hut.env = environmentWith({});
    hut.stdin_path = keys.string();
    hut.stdout_path = hut_out.string();
    Subprocess linkhut(hut);
    const std::filesystem::path out = scratch("demo-hut.json");
    Subprocess demo = startDemo(out, 8.0);
    EXPECT_EQ(demo.wait(15s), 0);
    linkhut.stop();
    const std::vector<ToldTempo> told = toldTempos(out);
    std::string status = readFile(hut_out);
    std::filesystem::remove(out);
    std::filesystem::remove(keys);
    std::filesystem::remove(hut_out);
    ASSERT_FALSE(told.empty());
    // Its status lines, rewritten in place with a carriage return: "enabled | peers | quantum |
    // start stop sync | tempo | beats | metro". The last one while the demo still ran had a peer.
    std::replace(status.begin(), status.end(), '\r', '\n');
    std::istringstream lines(status);
    std::string last_with_peer;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("yes     | 1 ", 0) == 0) {
            last_with_peer = line;
        }
    }
    ASSERT_FALSE(last_with_peer.empty()) << status.substr(0, 600);
    std::vector<std::string> fields;
    std::istringstream cells(last_with_peer);
    for (std::string cell; std::getline(cells, cell, '|');) {
        fields.push_back(cell);
    }
    ASSERT_GE(fields.size(), 5U) << last_with_peer;
    EXPECT_NEAR(std::stod(fields[4]), told.back().bpm, 0.01) << last_with_peer;
}

int main(int argc, char** argv)
{
    enterOwnNetworkNamespace(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
