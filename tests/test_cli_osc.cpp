// SPDX-License-Identifier: MIT
// The live loop's OSC wiring, received by real liblo server threads on loopback: the demo on
// virtual time feeding one or more destinations (generic, Resolume, Chromatik presets, a prefix),
// what silence and a lost input send, a destination where nothing listens, and the demo command
// in real time with --osc and --verbose.
#include "test_cli_helpers.h"

#include <gtest/gtest.h>

#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace cli_test;
using namespace std::chrono_literals;

struct OscMessage
{
    std::string path;
    std::string types;
    float real = 0.0f;      ///< the argument of an "f" message
    std::int32_t whole = 0; ///< the argument of an "i" message
};

// A liblo server thread on a port of its choosing that keeps every message it receives.
class OscReceiver
{
  public:
    OscReceiver()
    {
        thread_ = lo_server_thread_new(nullptr, &OscReceiver::onError);
        if (thread_ == nullptr) {
            throw std::runtime_error("no liblo server thread");
        }
        port_ = lo_server_thread_get_port(thread_);
        lo_server_thread_add_method(thread_, nullptr, nullptr, &OscReceiver::onMessage, this);
        lo_server_thread_start(thread_);
    }
    ~OscReceiver()
    {
        lo_server_thread_stop(thread_);
        lo_server_thread_free(thread_);
    }
    OscReceiver(const OscReceiver&) = delete;
    OscReceiver& operator=(const OscReceiver&) = delete;

    int port() const { return port_; }
    std::string destination(const std::string& preset = "") const
    {
        return "127.0.0.1:" + std::to_string(port_) + (preset.empty() ? "" : "/" + preset);
    }

    // Waits (bounded) until at least n messages have come; answers what came.
    std::vector<OscMessage> waitFor(std::uint64_t n, std::chrono::milliseconds timeout = 3000ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
        return messages_;
    }

  private:
    static void onError(int number, const char* message, const char* where)
    {
        ADD_FAILURE() << "liblo error " << number << ": " << (message ? message : "") << " "
                      << (where ? where : "");
    }
    static int
    onMessage(const char* path, const char* types, lo_arg** argv, int argc, lo_message, void* user)
    {
        auto* self = static_cast<OscReceiver*>(user);
        OscMessage m;
        m.path = path;
        m.types = types;
        if (argc == 1 && types[0] == 'f') {
            m.real = argv[0]->f;
        } else if (argc == 1 && types[0] == 'i') {
            m.whole = argv[0]->i;
        }
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->messages_.push_back(m);
        }
        self->arrived_.notify_all();
        return 0;
    }

    lo_server_thread thread_ = nullptr;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<OscMessage> messages_;
};

// A loopback port where nothing listens: bound once to find it, then let go.
int deadPort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

OscDestination destinationOf(const std::string& text)
{
    auto parsed = parseOscDestination(text);
    if (!parsed) {
        throw std::runtime_error(parsed.error);
    }
    return *parsed.value;
}

std::vector<OscMessage> withPath(const std::vector<OscMessage>& all, const std::string& path)
{
    std::vector<OscMessage> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [&](const OscMessage& m) { return m.path == path; });
    return out;
}

// Every message's address is one of these, with its one type tag.
void expectOnly(const std::vector<OscMessage>& all,
                const std::vector<std::pair<std::string, std::string>>& allowed)
{
    for (const OscMessage& m : all) {
        const bool known = std::any_of(allowed.begin(), allowed.end(), [&](const auto& a) {
            return a.first == m.path && a.second == m.types;
        });
        EXPECT_TRUE(known) << m.path << " " << m.types;
    }
}

// Beats in the bar, 1 to 4, each one on from the last but where the tracker hears the bar's
// first beat elsewhere than it was counting (once at most); the bar turns over at least once.
void expectBeatCycle(const std::vector<OscMessage>& beats)
{
    ASSERT_GT(beats.size(), 5u);
    int relabelled = 0;
    for (std::size_t i = 1; i < beats.size(); ++i) {
        EXPECT_TRUE(beats[i].whole >= 1 && beats[i].whole <= 4) << "message " << i;
        relabelled += beats[i].whole != beats[i - 1].whole % 4 + 1 ? 1 : 0;
    }
    EXPECT_LE(relabelled, 1);
    const std::vector<std::int32_t> bar{1, 2, 3, 4, 1};
    std::vector<std::int32_t> values;
    for (const auto& b : beats) {
        values.push_back(b.whole);
    }
    EXPECT_NE(std::search(values.begin(), values.end(), bar.begin(), bar.end()), values.end());
}

// Runs the demo on virtual time with an OSC output to the destinations, then waits for what the
// first receiver should have got.
struct OscRun
{
    VirtualRun run;
    std::vector<OscCounters> counters;
};

template <typename MakeDevice, typename Hook>
OscRun runWithOsc(const LiveSettings& settings,
                  std::vector<OscDestination> destinations,
                  MakeDevice make,
                  Hook hook,
                  std::string_view prefix = default_osc_prefix)
{
    OscSend send(std::move(destinations), prefix);
    std::string error;
    EXPECT_TRUE(send.start(error)) << error;
    OscRun r;
    r.run = runVirtual(settings, DisplayMode::json_lines, make, hook, &send);
    send.stop();
    for (std::size_t i = 0; i < send.osc().destinationCount(); ++i) {
        r.counters.push_back(send.osc().counters(i));
    }
    return r;
}

// The generic preset: the tempo as /velm/bpm f, the beat in the bar as /velm/beat i, the latch
// as /velm/latched i; what the JSON lines say, message for message.
TEST(CliOsc, GenericPresetFollowsTheEvents)
{
    OscReceiver receiver;
    const OscRun r = runWithOsc(virtualSettings(20.0), {destinationOf(receiver.destination())},
                                demoOn(128.0), noHook);
    ASSERT_EQ(r.run.code, 0) << r.run.err;
    EXPECT_EQ(r.counters[0].dropped, 0u);
    EXPECT_EQ(r.counters[0].failed + r.counters[0].refused, 0u);
    const auto all = receiver.waitFor(r.counters[0].sent);
    ASSERT_EQ(all.size(), r.counters[0].sent);
    expectOnly(all, {{"/velm/bpm", "f"},
                     {"/velm/beat", "i"},
                     {"/velm/latched", "i"},
                     {"/velm/confidence", "f"}});

    const ParsedEvents events = parseEvents(r.run.out);
    const auto beats = withPath(all, "/velm/beat");
    expectBeatCycle(beats);
    ASSERT_EQ(beats.size(), events.beats.size());
    for (std::size_t i = 0; i < beats.size(); ++i) {
        EXPECT_EQ(beats[i].whole, events.beats[i].at("beat").get<int>() + 1) << i;
    }

    const auto bpm = withPath(all, "/velm/bpm");
    ASSERT_GT(bpm.size(), 10u); // on changes, and once a second while held
    const auto& last_tempo = events.tempos.back();
    ASSERT_TRUE(last_tempo.at("latched").get<bool>());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(bpm.back().real),
              std::bit_cast<std::uint32_t>(static_cast<float>(last_tempo.at("bpm").get<double>())));
    EXPECT_NEAR(bpm.back().real, 128.0f, 1.0f);

    const auto latched = withPath(all, "/velm/latched");
    ASSERT_FALSE(latched.empty());
    EXPECT_EQ(latched.front().whole, 0); // the first frame: nothing held yet
    EXPECT_EQ(latched.back().whole, 1);

    // The confidence of a held groove rises from 0, in hundredths, within 0 to 1.
    const auto confidence = withPath(all, "/velm/confidence");
    ASSERT_FALSE(confidence.empty());
    for (const auto& m : confidence) {
        EXPECT_TRUE(m.real > 0.0f && m.real <= 1.0f) << m.real;
        EXPECT_FLOAT_EQ(m.real * 100.0f, std::round(m.real * 100.0f)) << m.real;
    }
}

// Three destinations at once, one per preset: each gets its own addresses. Resolume's tempo is
// (BPM - 20) / 480 of a tempo the detector published (0.225 for 128 BPM); Chromatik gets the
// tempo and the beat within the bar.
TEST(CliOsc, EachPresetGetsItsOwnMessages)
{
    OscReceiver generic;
    OscReceiver resolume;
    OscReceiver chromatik;
    const OscRun r = runWithOsc(virtualSettings(20.0),
                                {destinationOf(generic.destination()),
                                 destinationOf(resolume.destination("resolume")),
                                 destinationOf(chromatik.destination("chromatik"))},
                                demoOn(128.0), noHook);
    ASSERT_EQ(r.run.code, 0) << r.run.err;
    const auto g = generic.waitFor(r.counters[0].sent);
    const auto res = resolume.waitFor(r.counters[1].sent);
    const auto chr = chromatik.waitFor(r.counters[2].sent);
    ASSERT_EQ(res.size(), r.counters[1].sent);
    ASSERT_EQ(chr.size(), r.counters[2].sent);
    expectOnly(res, {{"/composition/tempocontroller/tempo", "f"}});
    expectOnly(chr, {{"/lx/tempo/bpm", "f"}, {"/lx/tempo/beat-within-bar", "i"}});

    // Every Resolume value is the normalised form of a tempo the JSON lines published.
    const ParsedEvents events = parseEvents(r.run.out);
    ASSERT_FALSE(res.empty());
    for (const OscMessage& m : res) {
        const bool matches =
            std::any_of(events.tempos.begin(), events.tempos.end(), [&](const auto& e) {
                if (!e.at("bpm").is_number()) {
                    return false;
                }
                const double b = e.at("bpm").template get<double>();
                // double on purpose: the normalisation is done in double, rounded once
                const auto expected = static_cast<float>(std::clamp((b - 20.0) / 480.0, 0.0, 1.0));
                return std::bit_cast<std::uint32_t>(expected) ==
                       std::bit_cast<std::uint32_t>(m.real);
            });
        EXPECT_TRUE(matches) << m.real;
    }
    EXPECT_NEAR(res.back().real, 0.225f, 1.0f / 480.0f);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>((128.0 - 20.0) / 480.0)),
              std::bit_cast<std::uint32_t>(0.225f));

    expectBeatCycle(withPath(chr, "/lx/tempo/beat-within-bar"));
    const auto chr_bpm = withPath(chr, "/lx/tempo/bpm");
    ASSERT_FALSE(chr_bpm.empty());
    EXPECT_NEAR(chr_bpm.back().real, 128.0f, 1.0f);
    // The beats reach every destination alike.
    const auto g_beats = withPath(g, "/velm/beat");
    const auto c_beats = withPath(chr, "/lx/tempo/beat-within-bar");
    ASSERT_EQ(g_beats.size(), c_beats.size());
    for (std::size_t i = 0; i < g_beats.size(); ++i) {
        EXPECT_EQ(g_beats[i].whole, c_beats[i].whole);
    }
}

// --osc-prefix replaces /velm in the generic preset.
TEST(CliOsc, PrefixReplacesVelm)
{
    OscReceiver receiver;
    const OscRun r = runWithOsc(virtualSettings(8.0), {destinationOf(receiver.destination())},
                                demoOn(128.0), noHook, "/stage/tempo");
    ASSERT_EQ(r.run.code, 0);
    const auto all = receiver.waitFor(r.counters[0].sent);
    ASSERT_FALSE(all.empty());
    expectOnly(all, {{"/stage/tempo/bpm", "f"},
                     {"/stage/tempo/beat", "i"},
                     {"/stage/tempo/latched", "i"},
                     {"/stage/tempo/confidence", "f"}});
}

// The longest prefix --osc-prefix takes still gives messages that all reach the receiver.
TEST(CliOsc, TheLongestPrefixStillReachesTheReceiver)
{
    const std::string prefix = "/" + std::string(max_osc_prefix_bytes - 1, 'p');
    ASSERT_TRUE(parseOscPrefix(prefix));
    OscReceiver receiver;
    const OscRun r = runWithOsc(virtualSettings(8.0), {destinationOf(receiver.destination())},
                                demoOn(128.0), noHook, prefix);
    ASSERT_EQ(r.run.code, 0);
    EXPECT_GT(r.counters[0].sent, 0u);
    EXPECT_EQ(r.counters[0].failed, 0u);
    const auto all = receiver.waitFor(r.counters[0].sent);
    EXPECT_EQ(all.size(), r.counters[0].sent);
    expectOnly(all, {{prefix + "/bpm", "f"},
                     {prefix + "/beat", "i"},
                     {prefix + "/latched", "i"},
                     {prefix + "/confidence", "f"}});
}

// Digital silence throughout: the plug-in publishes a tempo of its own, but no tempo is sent and
// latched stays 0.
TEST(CliOsc, SilenceSendsNoTempo)
{
    OscReceiver generic;
    OscReceiver resolume;
    const OscRun r = runWithOsc(
        virtualSettings(6.0),
        {destinationOf(generic.destination()), destinationOf(resolume.destination("resolume"))},
        grooveWithGap(0.0, 100.0), noHook);
    ASSERT_EQ(r.run.code, 0);
    const auto g = generic.waitFor(r.counters[0].sent);
    EXPECT_TRUE(withPath(g, "/velm/bpm").empty());
    const auto latched = withPath(g, "/velm/latched");
    ASSERT_FALSE(latched.empty());
    for (const auto& m : latched) {
        EXPECT_EQ(m.whole, 0);
    }
    EXPECT_EQ(r.counters[1].sent, 0u);
}

// A lost input: the tempo goes (/velm/bpm 0.0), latched goes to 0 and no tempo follows it.
TEST(CliOsc, LostInputSendsLatchedZero)
{
    OscReceiver receiver;
    auto hook = [](double now_s, LiveSession&, DemoInput& demo) {
        if (now_s >= 10.0) {
            demo.device().setConnected(false);
        }
    };
    const OscRun r = runWithOsc(virtualSettings(13.0), {destinationOf(receiver.destination())},
                                demoOn(128.0), hook);
    ASSERT_EQ(r.run.code, 0);
    ASSERT_EQ(r.run.summary.losses, 1u);
    const auto all = receiver.waitFor(r.counters[0].sent);
    std::size_t last_latched = all.size();
    std::size_t last_bpm = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].path == "/velm/latched") {
            last_latched = i;
        } else if (all[i].path == "/velm/bpm") {
            last_bpm = i;
        }
    }
    ASSERT_LT(last_latched, all.size());
    ASSERT_LT(last_bpm, all.size()); // the groove's tempo was held before the loss
    EXPECT_EQ(all[last_latched].whole, 0);
    EXPECT_LT(last_bpm, last_latched);
    EXPECT_EQ(all[last_bpm].real, 0.0f) << "the tempo that went is said to be gone";
}

// A destination where nothing listens costs the others nothing: every frame runs, the listening
// destination gets all it was sent, and the other's sends are counted as refused or failed.
TEST(CliOsc, ADestinationWithNoListenerCostsNothing)
{
    OscReceiver receiver;
    const std::string dead = "127.0.0.1:" + std::to_string(deadPort());
    const OscRun r = runWithOsc(virtualSettings(10.0),
                                {destinationOf(dead), destinationOf(receiver.destination())},
                                demoOn(128.0), noHook);
    ASSERT_EQ(r.run.code, 0);
    EXPECT_EQ(r.run.summary.frames, 600u);
    EXPECT_GT(r.counters[0].refused + r.counters[0].failed, 0u);
    EXPECT_EQ(r.counters[0].dropped, 0u);
    const auto all = receiver.waitFor(r.counters[1].sent);
    EXPECT_EQ(all.size(), r.counters[1].sent);
    EXPECT_GT(all.size(), 10u); // the tempo is told from about 6 s on, and its beats
    EXPECT_EQ(r.counters[1].refused + r.counters[1].failed + r.counters[1].dropped, 0u);
}

// What --verbose says was sent to a destination ("osc DEST: N sent, ...").
std::uint64_t sentTo(const std::string& err, const std::string& destination)
{
    const std::string key = "osc " + destination + ": ";
    const std::size_t at = err.find(key);
    return at == std::string::npos ? 0 : std::stoull(err.substr(at + key.size()));
}

// The demo command in real time (the tracker engine tells the groove's tempo within about 2 s, so
// there are beats to send), with two destinations and --verbose: both get their messages, and
// the summary tells the drops and the latency.
TEST(CliOsc, DemoCommandSendsToEveryDestinationAndReports)
{
    OscReceiver generic;
    OscReceiver chromatik;
    const CliRun run =
        runArgs({"demo", "--json", "--seconds", "9", "--engine", "tracker", "--verbose", "--osc",
                 generic.destination(), "--osc", chromatik.destination("chromatik")});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto g = generic.waitFor(sentTo(run.err, generic.destination() + "/generic"));
    const auto c = chromatik.waitFor(sentTo(run.err, chromatik.destination("chromatik")));
    expectBeatCycle(withPath(g, "/velm/beat"));
    expectBeatCycle(withPath(c, "/lx/tempo/beat-within-bar"));
    EXPECT_NE(run.err.find("2 OSC destinations"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("velm-metrivox: osc " + generic.destination() + "/generic: "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("velm-metrivox: osc " + chromatik.destination("chromatik") + ": "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("0 dropped (queue full)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("osc latency from frame to datagram: "), std::string::npos) << run.err;
}

} // namespace
