// SPDX-License-Identifier: MIT
// velm-metrivox as users run it, each command a child process: `listen` on OpenAL Soft against a
// private PulseAudio server that the test starts (so the server's environment is set before the
// program's first ALC call), the server killed and started again mid-run, no server at all, a
// server that stops answering, the device list, signals, and the demo feeding oscdump.
#include "support/PulseServer.h"
#include "support/Rows.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// One run of the program, its standard output and error in files of the folder.
class Program
{
  public:
    Program(const std::filesystem::path& folder,
            const std::string& name,
            const std::vector<std::string>& args,
            const std::vector<std::string>& env)
        : out_(folder / (name + ".out")), err_(folder / (name + ".err"))
    {
        SpawnOptions spawn;
        spawn.argv = {VELM_METRIVOX_PROGRAM};
        spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
        spawn.env = env;
        spawn.stdout_path = out_.string();
        spawn.stderr_path = err_.string();
        spawn.new_session = true;
        started_ = Clock::now();
        process_ = Subprocess(spawn);
    }

    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }
    Subprocess& process() { return process_; }
    Clock::time_point started() const { return started_; }

    // Waits (bounded) until standard error (or output) holds text; false if it does not in time.
    bool waitForErr(std::string_view text, std::chrono::milliseconds timeout)
    {
        return waitFor(err_, text, timeout);
    }
    bool waitForOut(std::string_view text, std::chrono::milliseconds timeout)
    {
        return waitFor(out_, text, timeout);
    }
    std::optional<int> wait(std::chrono::milliseconds timeout) { return process_.wait(timeout); }

  private:
    bool waitFor(const std::filesystem::path& file,
                 std::string_view text,
                 std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (readFile(file).find(text) == std::string::npos) {
            if (Clock::now() > deadline) {
                return false;
            }
            if (!process_.running()) {
                return readFile(file).find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    std::filesystem::path out_;
    std::filesystem::path err_;
    Clock::time_point started_;
    Subprocess process_;
};

// A click on every beat at 120 BPM over silence, as raw s16le stereo at 88200 Hz.
void writeClickLoop(const std::filesystem::path& path, double seconds)
{
    const signals::Stream stream = signals::clickTrain(120.0, seconds);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size() * sizeof(signals::StereoFrame)));
}

struct Events
{
    std::vector<nlohmann::json> beats;
    std::vector<nlohmann::json> tempos;
};

Events parseEvents(const std::string& out)
{
    Events events;
    for (const std::string& line : lines(out)) {
        const auto j = nlohmann::json::parse(line);
        (j.at("event") == "beat" ? events.beats : events.tempos).push_back(j);
    }
    return events;
}

// Waits (bounded) until the server lists a recording stream: the program's capture, as only it
// records from this private server.
bool waitForCaptureStream(const PulseServer& server, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (std::string streams; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        if (server.pactl({"list", "short", "source-outputs"}, &streams) && !streams.empty()) {
            return true;
        }
    }
    return false;
}

// Waits (bounded) until the events on the program's standard output (whole lines only) satisfy
// `done`.
template <typename Done>
bool waitForEvents(Program& program, std::chrono::milliseconds timeout, Done done)
{
    const auto deadline = Clock::now() + timeout;
    for (; Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        std::string out = program.out();
        out.erase(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
        if (done(parseEvents(out))) {
            return true;
        }
        if (!program.process().running()) {
            return false;
        }
    }
    return false;
}

std::vector<std::string> noServerEnvironment(const PulseServer& server)
{
    return server.clientEnvironment(); // its folder only: nothing listens at its address
}

// --- With a private server ---

// The whole program on the real capture path: the device list on standard error (standard
// output carries JSON), beats, and the loop's tempo published near 120 BPM.
TEST(CliEndToEnd, ListenPublishesTheTempoOfAClickLoop)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    writeClickLoop(server.folder() / "clicks.raw", 16.0);
    Subprocess player = server.play(server.folder() / "clicks.raw");

    Program listen(server.folder(), "listen", {"listen", "--json", "--seconds", "12"},
                   server.clientEnvironment());
    ASSERT_EQ(listen.wait(30s), 0) << listen.err();
    const std::string err = listen.err();
    EXPECT_NE(err.find("Available Capture Devices are:\n**Monitor of Virtual_Input**\n"),
              std::string::npos)
        << err;
    const Events events = parseEvents(listen.out());
    ASSERT_FALSE(events.tempos.empty()) << listen.out();
    EXPECT_GT(events.beats.size(), 5u); // beats come with the tempo, told after 6 to 9 s
    const auto& last = events.tempos.back();
    ASSERT_TRUE(last.at("bpm").is_number()) << last.dump();
    EXPECT_NEAR(last.at("bpm").get<double>(), 120.0, 1.0) << last.dump();
    EXPECT_TRUE(last.at("latched").get<bool>());
    EXPECT_TRUE(last.at("signal").get<bool>());
    EXPECT_LE(events.beats.back().at("time").get<double>(), 12.1);
}

// The server killed mid-run: "input lost" once, however many starts fail while it is gone;
// started again at the same address, the program listens again, tells downstream so, and ends
// normally at Ctrl-C. Each step waits for the state it needs (the capture stream at the server,
// the message, the capture processes, the event), never for a time.
TEST(CliEndToEnd, RecoversWhenTheServerComesBack)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    writeClickLoop(server.folder() / "clicks.raw", 30.0);
    Subprocess player = server.play(server.folder() / "clicks.raw");

    Program listen(server.folder(), "listen", {"listen", "--json", "--seconds", "120"},
                   server.clientEnvironment());
    // Listening (the device list comes at the start) with its capture stream on the server, so
    // the loop is heard; its tempo takes longer to be told with evidence, and a run that hears
    // audio from its first frame has told nothing new yet.
    ASSERT_TRUE(listen.waitForErr("**Monitor of Virtual_Input**", 15s)) << listen.err();
    ASSERT_TRUE(waitForCaptureStream(server, 15s)) << listen.err();
    server.kill();
    ASSERT_TRUE(listen.waitForErr("input lost", 15s)) << listen.err();
    // Two starts tried while the server is gone: once the second capture process has come, the
    // first failed, and said nothing more.
    const pid_t pid = listen.process().pid();
    ASSERT_TRUE(waitForNewChildren(pid, childrenOf(pid), 2, 20s)) << listen.err();
    EXPECT_EQ(count(listen.err(), "input lost"), 1u) << listen.err();

    ASSERT_TRUE(server.start(&error)) << error;
    const auto back_at = Clock::now();
    ASSERT_TRUE(listen.waitForErr("input is back", 15s)) << listen.err();
    std::printf("listening again %.3f s after the server was back\n", secondsSince(back_at));
    Subprocess player_again = server.play(server.folder() / "clicks.raw");
    // Downstream told that the input is back: a tempo event after the lost one.
    ASSERT_TRUE(waitForEvents(listen, 15s, [](const Events& events) {
        const auto lost = std::find_if(events.tempos.begin(), events.tempos.end(),
                                       [](const auto& e) { return e.at("input") == "lost"; });
        return lost != events.tempos.end() &&
               std::any_of(lost, events.tempos.end(),
                           [](const auto& e) { return e.at("input") != "lost"; });
    })) << listen.out();

    listen.process().signal(SIGINT);
    ASSERT_EQ(listen.wait(15s), 0) << listen.err();
    const std::string err = listen.err();
    EXPECT_EQ(count(err, "input lost"), 1u) << err;
    EXPECT_EQ(count(err, "input is back"), 1u) << err;
    // Nothing else: OpenAL Soft's own log of every failed open is kept quiet without --verbose.
    EXPECT_EQ(count(err, "AL lib"), 0u) << err;
    // Downstream was told there was no tempo while the input was gone.
    const Events events = parseEvents(listen.out());
    EXPECT_TRUE(std::any_of(events.tempos.begin(), events.tempos.end(), [](const auto& e) {
        return !e.at("signal").template get<bool>() && e.at("bpm").is_null();
    })) << listen.out();
}

// The device list, numbered; exit 0.
TEST(CliEndToEnd, DevicesListsTheServersMonitor)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    Program devices(server.folder(), "devices", {"devices"}, server.clientEnvironment());
    ASSERT_EQ(devices.wait(10s), 0) << devices.err();
    EXPECT_EQ(devices.out(), "1: Monitor of Virtual_Input\n");
}

// A device chosen by name opens; an unknown one is one clear line and exit 1.
TEST(CliEndToEnd, DeviceByName)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    Program good(server.folder(), "good",
                 {"listen", "--device", "Monitor of Virtual_Input", "--json", "--seconds", "1"},
                 server.clientEnvironment());
    EXPECT_EQ(good.wait(10s), 0) << good.err();
    Program bad(server.folder(), "bad", {"listen", "--device", "No Such Input", "--json"},
                server.clientEnvironment());
    EXPECT_EQ(bad.wait(10s), 1) << bad.err();
    EXPECT_NE(bad.err().find("velm-metrivox: cannot open the capture device \"No Such Input\"; "
                             "try `velm-metrivox devices`"),
              std::string::npos)
        << bad.err();
    EXPECT_EQ(bad.out(), "");
}

// A server that is alive but does not answer: the first ALC call would block for 30 s. The
// start (in its capture process) is bounded: the program says so and exits 1.
TEST(CliEndToEnd, ServerThatDoesNotAnswerEndsTheStart)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    Program listen(server.folder(), "listen", {"listen", "--json"}, server.clientEnvironment());
    const auto code = listen.wait(15s);
    const double took = secondsSince(listen.started());
    ::kill(server.pid(), SIGCONT);
    ASSERT_EQ(code, 1) << listen.err();
    EXPECT_NE(listen.err().find("velm-metrivox: the sound server is not answering: opening the "
                                "default capture device has not returned within 2 s"),
              std::string::npos)
        << listen.err();
    std::printf("ended after %.2f s\n", took);
}

// Ctrl-C while the server has stopped answering mid-run: the capture stop would block for 30 s,
// yet the program ends within about a second, with exit 0.
TEST(CliEndToEnd, InterruptEndsPromptlyWhenTheServerStopsAnswering)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    Program listen(server.folder(), "listen", {"listen", "--json"}, server.clientEnvironment());
    ASSERT_TRUE(listen.waitForOut("\"event\":\"tempo\"", 5s)) << listen.err();
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(300ms);
    const auto interrupted = Clock::now();
    listen.process().signal(SIGINT);
    const auto code = listen.wait(3s);
    const double took = secondsSince(interrupted);
    ::kill(server.pid(), SIGCONT);
    ASSERT_EQ(code, 0) << listen.err();
    std::printf("ended %.3f s after the interrupt\n", took);
}

// --- With no server ---

// No server: one line that says what failed and what to try, exit 1, at once.
TEST(CliEndToEnd, NoServerIsOneClearLineAndExitOne)
{
    PulseServer server;
    Program listen(server.folder(), "listen", {}, noServerEnvironment(server));
    const auto code = listen.wait(10s);
    ASSERT_EQ(code, 1) << listen.err();
    std::printf("ended after %.3f s\n", secondsSince(listen.started()));
    const std::string err = listen.err();
    EXPECT_NE(err.find("velm-metrivox: no capture device found (is the sound server running?); "
                       "try `velm-metrivox devices`, `velm-metrivox demo`, or `velm-metrivox "
                       "analyze FILE`\n"),
              std::string::npos)
        << err;
    // Standard output is not a terminal here, so it carries JSON: nothing was heard.
    EXPECT_EQ(listen.out(), "");
}

TEST(CliEndToEnd, NoServerFallsBackToTheDemoWhenAsked)
{
    PulseServer server;
    Program listen(server.folder(), "listen",
                   {"listen", "--demo-if-no-input", "--json", "--seconds", "2"},
                   noServerEnvironment(server));
    ASSERT_EQ(listen.wait(10s), 0) << listen.err();
    const std::string err = listen.err();
    EXPECT_EQ(count(err, "no capture device could be opened; running the built-in demo instead"),
              1u)
        << err;
    EXPECT_EQ(count(err, "this is the built-in demo"), 1u) << err;
    // Whatever two seconds of the groove told is well-formed, and no beat came without a tempo:
    // each is told with one, no earlier than the first tempo event that told one. (The tracker
    // may well tell the groove's tempo within the two seconds.)
    const Events events = parseEvents(listen.out());
    const auto first_tempo =
        std::find_if(events.tempos.begin(), events.tempos.end(),
                     [](const nlohmann::json& t) { return !t.at("bpm").is_null(); });
    for (const nlohmann::json& beat : events.beats) {
        ASSERT_NE(first_tempo, events.tempos.end()) << listen.out();
        EXPECT_FALSE(beat.at("bpm").is_null()) << beat.dump();
        EXPECT_GE(beat.at("time").get<double>(), first_tempo->at("time").get<double>())
            << beat.dump();
    }
}

TEST(CliEndToEnd, DevicesWithNoServerListsNone)
{
    PulseServer server;
    Program devices(server.folder(), "devices", {"devices"}, noServerEnvironment(server));
    ASSERT_EQ(devices.wait(10s), 0) << devices.err();
    EXPECT_EQ(devices.out(), "");
    EXPECT_NE(devices.err().find("no capture device found"), std::string::npos) << devices.err();
}

// OpenAL Soft's ALSA backend on a machine without a sound card: it lists "ALSA Default", which
// cannot open. `devices` does not show it (and says so), --device 1 names what it tried, not
// "1", the demo falls in, and none of it lets alsa-lib's own "ALSA lib ..." lines through.
TEST(CliEndToEnd, WithoutASoundCardAlsaIsQuietAndWhatCannotOpenIsNotListed)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/snd", ec)) {
        if (entry.path().filename().string().starts_with("pcmC")) {
            GTEST_SKIP() << "this machine has a sound card (" << entry.path() << ")";
        }
    }
    PulseServer server; // its folder only
    std::vector<std::string> env = server.clientEnvironment();
    std::erase_if(env, [](const std::string& v) { return v.starts_with("ALSOFT_DRIVERS="); });
    env.push_back("ALSOFT_DRIVERS=alsa");

    Program devices(server.folder(), "devices", {"devices"}, env);
    ASSERT_EQ(devices.wait(20s), 0) << devices.err();
    EXPECT_EQ(devices.out(), "");
    EXPECT_NE(devices.err().find("no capture device found"), std::string::npos) << devices.err();
    if (devices.err().find("ALSA Default") != std::string::npos) {
        EXPECT_NE(devices.err().find("velm-metrivox: \"ALSA Default\" is listed by the sound "
                                     "system but cannot be opened; not shown\n"),
                  std::string::npos)
            << devices.err();
    }

    Program numbered(server.folder(), "numbered", {"listen", "--device", "1", "--json"}, env);
    ASSERT_EQ(numbered.wait(20s), 1) << numbered.err();
    EXPECT_EQ(numbered.err().find("device \"1\""), std::string::npos) << numbered.err();
    const bool says_not_listed =
        numbered.err().find("cannot open capture device 1, which `velm-metrivox devices` does "
                            "not list (it lists 0)") != std::string::npos;
    const bool says_none = numbered.err().find("no capture device found") != std::string::npos;
    EXPECT_TRUE(says_not_listed || says_none) << numbered.err();

    Program demo(server.folder(), "demo",
                 {"listen", "--demo-if-no-input", "--json", "--seconds", "1"}, env);
    ASSERT_EQ(demo.wait(20s), 0) << demo.err();
    EXPECT_NE(demo.err().find("running the built-in demo instead"), std::string::npos)
        << demo.err();
    for (Program* run : {&devices, &numbered, &demo}) {
        EXPECT_EQ(count(run->err(), "ALSA lib"), 0u) << run->err();
    }
}

// SIGTERM ends the demo as Ctrl-C does: exit 0, every JSON line whole.
TEST(CliEndToEnd, TerminateEndsTheDemoCleanly)
{
    PulseServer server; // for its folder
    Program demo(server.folder(), "demo", {"demo", "--json"}, environmentWith({}));
    // the first beat is told only once the tempo is held, about 4 s into the demo in real time:
    // room for a loaded machine
    ASSERT_TRUE(demo.waitForOut("\"event\":\"beat\"", 20s)) << demo.err();
    demo.process().signal(SIGTERM);
    ASSERT_EQ(demo.wait(3s), 0) << demo.err();
    const std::string out = demo.out();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_FALSE(parseEvents(out).beats.empty());
}

// A reader that goes away (`| head -n 1`) ends the program quietly with exit 0, not by SIGPIPE.
TEST(CliEndToEnd, ClosedPipeEndsQuietly)
{
    PulseServer server; // for its folder
    SpawnOptions shell;
    shell.argv = {"bash", "-c", "set -o pipefail; \"$0\" demo --json | head -n 1 > \"$1\"",
                  VELM_METRIVOX_PROGRAM, (server.folder() / "head.out").string()};
    shell.env = environmentWith({});
    shell.stderr_path = (server.folder() / "head.err").string();
    Subprocess pipeline(shell);
    ASSERT_EQ(pipeline.wait(10s), 0) << readFile(server.folder() / "head.err");
    EXPECT_EQ(lines(readFile(server.folder() / "head.out")).size(), 1u);
    EXPECT_EQ(readFile(server.folder() / "head.err").find("failed"), std::string::npos);
}

// --- OSC to a separate receiver ---

// A free loopback UDP port, found by binding and letting go.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// True once a UDP socket is bound to the port (bounded wait).
bool udpPortBound(int port, std::chrono::milliseconds timeout)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (readFile("/proc/net/udp").find(hex) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// oscdump (liblo-tools) as its own process receives the demo's generic messages: the beat in the
// bar 1, 2, 3, 4, 1, ..., the tempo near 128 BPM as a float, and the latch. Eight seconds: the
// demo's tempo is held near 128 BPM after 3.3 to 5.7 s.
TEST(CliEndToEnd, DemoFeedsOscdump)
{
    PulseServer server; // for its folder
    const int port = freePort();
    SpawnOptions dump;
    dump.argv = {"oscdump", "-L", std::to_string(port)};
    dump.env = environmentWith({});
    dump.stdout_path = (server.folder() / "oscdump.out").string();
    dump.stderr_path = (server.folder() / "oscdump.err").string();
    Subprocess oscdump(dump);
    ASSERT_TRUE(udpPortBound(port, 3s)) << readFile(server.folder() / "oscdump.err");

    Program demo(server.folder(), "demo",
                 {"demo", "--osc", "127.0.0.1:" + std::to_string(port), "--seconds", "10",
                  "--engine", "tracker"}, // its tempo, and so its beats, within about 2 s
                 environmentWith({}));
    ASSERT_EQ(demo.wait(20s), 0) << demo.err();
    std::this_thread::sleep_for(200ms);
    oscdump.stop();

    // Lines of "TIMETAG ADDRESS TYPES VALUE".
    std::vector<int> beats;
    std::vector<double> bpm;
    std::vector<int> latched;
    for (const std::string& line : lines(readFile(server.folder() / "oscdump.out"))) {
        std::istringstream in(line);
        std::string stamp, address, types;
        in >> stamp >> address >> types;
        if (address == "/velm/beat") {
            EXPECT_EQ(types, "i");
            int v = 0;
            in >> v;
            beats.push_back(v);
        } else if (address == "/velm/bpm") {
            EXPECT_EQ(types, "f");
            double v = 0;
            in >> v;
            bpm.push_back(v);
        } else if (address == "/velm/latched") {
            EXPECT_EQ(types, "i");
            int v = 0;
            in >> v;
            latched.push_back(v);
        } else if (address == "/velm/confidence") {
            EXPECT_EQ(types, "f");
            double v = -1;
            in >> v;
            EXPECT_TRUE(v >= 0.0 && v <= 1.0) << line;
        } else {
            ADD_FAILURE() << "unexpected: " << line;
        }
    }
    // Each beat one on from the last but where the tracker hears the bar anew (once at most).
    ASSERT_GT(beats.size(), 8u);
    int relabelled = 0;
    for (std::size_t i = 1; i < beats.size(); ++i) {
        EXPECT_TRUE(beats[i] >= 1 && beats[i] <= 4) << i;
        relabelled += beats[i] != beats[i - 1] % 4 + 1 ? 1 : 0;
    }
    EXPECT_LE(relabelled, 1);
    const std::vector<int> bar{1, 2, 3, 4, 1};
    EXPECT_NE(std::search(beats.begin(), beats.end(), bar.begin(), bar.end()), beats.end());
    ASSERT_FALSE(bpm.empty());
    EXPECT_NEAR(bpm.back(), 128.0, 1.0);
    ASSERT_FALSE(latched.empty());
    EXPECT_EQ(latched.front(), 0);
    EXPECT_EQ(latched.back(), 1);
}

// --- A frozen sound server, a paused program ---

// The OSC messages of one loopback UDP port, as a separate receiver sees them: the address and
// the first int argument (0 when it has none), with the time each arrived.
class OscReceiver
{
  public:
    struct Message
    {
        Clock::time_point at;
        std::string address;
        std::int32_t value;
    };

    OscReceiver()
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        timeval slice{.tv_sec = 0, .tv_usec = 50000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
        thread_ = std::thread([this] { receive(); });
    }
    ~OscReceiver()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    OscReceiver(const OscReceiver&) = delete;
    OscReceiver& operator=(const OscReceiver&) = delete;

    int port() const { return port_; }
    std::vector<Message> messages()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // Waits (bounded) until a message to `address` with `value` has arrived after `since`.
    bool waitFor(std::string_view address,
                 std::int32_t value,
                 Clock::time_point since,
                 std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (std::any_of(messages_.begin(), messages_.end(), [&](const Message& m) {
                        return m.address == address && m.value == value && m.at >= since;
                    })) {
                    return true;
                }
            }
            if (Clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

  private:
    void receive()
    {
        char data[1500];
        while (!stop_) {
            const ssize_t n = ::recv(fd_, data, sizeof data, 0);
            if (n <= 0) {
                continue;
            }
            // An address, NUL-padded to 4 bytes, then ",TYPES" likewise, then the arguments.
            const std::string_view packet(data, static_cast<std::size_t>(n));
            const std::size_t address_end = packet.find('\0');
            const std::size_t types_at = (address_end + 4) & ~std::size_t{3};
            if (address_end == std::string_view::npos || types_at >= packet.size()) {
                continue;
            }
            const std::size_t types_end = packet.find('\0', types_at);
            const std::size_t args_at = (types_end + 4) & ~std::size_t{3};
            std::int32_t value = 0;
            if (types_end != std::string_view::npos && packet.substr(types_at, 2) == ",i" &&
                args_at + 4 <= packet.size()) {
                std::uint32_t big = 0;
                std::memcpy(&big, data + args_at, 4);
                value = static_cast<std::int32_t>(ntohl(big));
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            messages_.push_back({Clock::now(), std::string(packet.substr(0, address_end)), value});
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Message> messages_;
    std::thread thread_;
};

// The server frozen mid-run (SIGSTOP) for a stuck start and one more: the program goes on, says
// once that the server is not answering, tells the outputs the input is lost (a JSON tempo event,
// /velm/latched 0 over OSC) while it is frozen, listens again after the thaw and ends with exit 0
// at SIGINT. Each step waits for the state it needs (the latch at the OSC receiver, the message,
// the capture processes), never for a time, so a busy machine only makes it slower.
TEST(CliEndToEnd, ListenSurvivesAFrozenServer)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    writeClickLoop(server.folder() / "clicks.raw", 30.0);
    Subprocess player = server.play(server.folder() / "clicks.raw");
    OscReceiver osc;

    Program listen(server.folder(), "listen",
                   {"listen", "--json", "--osc", "127.0.0.1:" + std::to_string(osc.port()),
                    "--seconds", "120"},
                   server.clientEnvironment());
    // Held: the loop's tempo has its evidence (after 4 to 10 s, longer on a loaded machine), and
    // the receiver has the latch, so that it came before the freeze.
    ASSERT_TRUE(listen.waitForOut("\"latched\":true", 25s)) << listen.err();
    ASSERT_TRUE(osc.waitFor("/velm/latched", 1, listen.started(), 10s)) << listen.err();
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    const auto frozen_at = Clock::now();
    // No audio for 2 s: lost; the start a second later does not answer within 2 s.
    const bool said = listen.waitForErr("the sound server is not answering", 15s);
    const double said_after = secondsSince(frozen_at);
    const std::vector<pid_t> at_message = childrenOf(listen.process().pid());
    // Another stuck start: once a second capture process has come after the message, the first
    // of them was abandoned too, without a second message.
    const bool another_start =
        said && waitForNewChildren(listen.process().pid(), at_message, 2, 20s);
    const bool lost_at_receiver = osc.waitFor("/velm/latched", 0, frozen_at, 10s);
    const bool running_while_frozen = listen.process().running();
    const auto thawed_at = Clock::now();
    ::kill(server.pid(), SIGCONT);
    ASSERT_TRUE(said) << listen.err();
    ASSERT_TRUE(lost_at_receiver) << listen.err();
    ASSERT_TRUE(another_start) << listen.err();
    ASSERT_TRUE(running_while_frozen) << listen.err();
    ASSERT_TRUE(listen.waitForErr("input is back", 15s)) << listen.err();
    std::printf("not answering said %.2f s after the freeze; listening again %.2f s after the "
                "thaw\n",
                said_after, secondsSince(thawed_at));

    listen.process().signal(SIGINT);
    ASSERT_EQ(listen.wait(15s), 0) << listen.err();
    const std::string err = listen.err();
    EXPECT_EQ(count(err, "the sound server is not answering"), 1u) << err;
    EXPECT_EQ(count(err, "input lost"), 1u) << err;
    EXPECT_EQ(count(err, "input is back"), 1u) << err;
    const Events events = parseEvents(listen.out());
    EXPECT_TRUE(std::any_of(events.tempos.begin(), events.tempos.end(), [](const auto& e) {
        return e.at("input") == "lost" && e.at("bpm").is_null();
    })) << listen.out();
    // The OSC output went on: the tempo held before the freeze, let go while it lasted.
    const auto messages = osc.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
        return m.address == "/velm/latched" && m.value == 1 && m.at < frozen_at;
    }));
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const auto& m) {
        return m.address == "/velm/latched" && m.value == 0 && m.at > frozen_at && m.at < thawed_at;
    }));
}

// The capture process itself stuck in a frame (stopped, as a call that never returns would leave
// it): abandoned after a frame period and 2 s, replaced, and the program listens again.
TEST(CliEndToEnd, ListenReplacesACaptureProcessThatStopsAnswering)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    Program listen(server.folder(), "listen", {"listen", "--json", "--seconds", "8"},
                   server.clientEnvironment());
    ASSERT_TRUE(listen.waitForOut("\"event\":\"tempo\"", 5s)) << listen.err();
    const std::string pid = std::to_string(listen.process().pid());
    std::istringstream children(readFile("/proc/" + pid + "/task/" + pid + "/children"));
    pid_t worker = 0;
    ASSERT_TRUE(children >> worker) << "no capture process";
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    ASSERT_TRUE(listen.waitForErr("input is back", 5s)) << listen.err();
    EXPECT_TRUE(processGone(worker));
    ASSERT_EQ(listen.wait(10s), 0) << listen.err();
    const std::string err = listen.err();
    EXPECT_EQ(count(err, "velm-metrivox: the sound server is not answering (a capture frame on the "
                         "default capture device has not returned within 2 s)"),
              1u)
        << err;
    EXPECT_EQ(count(err, "input lost"), 1u) << err;
}

// A frozen server at the start: the start does not answer within 2 s, which counts as no
// capture device, so --demo-if-no-input runs the demo.
TEST(CliEndToEnd, FrozenServerFallsBackToTheDemoWhenAsked)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    Program listen(server.folder(), "listen",
                   {"listen", "--demo-if-no-input", "--json", "--seconds", "4"},
                   server.clientEnvironment());
    const auto code = listen.wait(15s);
    ::kill(server.pid(), SIGCONT);
    ASSERT_EQ(code, 0) << listen.err();
    const std::string err = listen.err();
    EXPECT_EQ(count(err, "no capture device could be opened; running the built-in demo instead"),
              1u)
        << err;
    EXPECT_EQ(count(err, "this is the built-in demo"), 1u) << err;
    EXPECT_EQ(count(err, "not answering"), 0u) << err;
    std::printf("ended after %.2f s\n", secondsSince(listen.started()));
}

// The program itself paused for 4 s and continued: the time it spent stopped is no fault of the
// sound system, so it runs on and ends at --seconds with exit 0, the input never lost.
struct PauseRow
{
    const char* name;
    bool listen; ///< listen on a private server, else the demo
    int signal;  ///< what stops it
    bool group;  ///< to its whole process group, as Ctrl-Z does (the capture process too)
};

using CliPause = RowTable<PauseRow>;

TEST_P(CliPause, RunsOnAfterTheProgramWasStopped)
{
    const PauseRow& row = GetParam();
    PulseServer server;
    std::string error;
    std::optional<Subprocess> player;
    if (row.listen) {
        ASSERT_TRUE(server.start(&error)) << error;
        writeClickLoop(server.folder() / "clicks.raw", 24.0);
        player.emplace(server.play(server.folder() / "clicks.raw"));
    }
    const std::vector<std::string> args =
        row.listen ? std::vector<std::string>{"listen", "--json", "--seconds", "16"}
                   : std::vector<std::string>{"demo", "--json", "--seconds", "16"};
    Program program(server.folder(), "program", args,
                    row.listen ? server.clientEnvironment() : environmentWith({}));
    std::this_thread::sleep_for(1s);
    const pid_t target = row.group ? -program.process().pid() : program.process().pid();
    ASSERT_EQ(::kill(target, row.signal), 0);
    std::this_thread::sleep_for(4s);
    ASSERT_EQ(::kill(target, SIGCONT), 0);
    const double resumed_s = secondsSince(program.started());
    ASSERT_EQ(program.wait(15s), 0) << program.err();
    const std::string err = program.err();
    EXPECT_EQ(count(err, "not answering"), 0u) << err;
    EXPECT_EQ(count(err, "input lost"), 0u) << err;
    // Beats told after the resume, on the command's clock (which counts the pause). After the
    // gap the tempo takes up to about 7 s to be told again on a loaded machine.
    const Events events = parseEvents(program.out());
    ASSERT_FALSE(events.beats.empty()) << program.out();
    EXPECT_GT(events.beats.back().at("time").get<double>(), resumed_s + 1.0) << program.out();
}

INSTANTIATE_TEST_SUITE_P(Pauses,
                         CliPause,
                         ::testing::Values(PauseRow{"DemoStoppedAlone", false, SIGSTOP, false},
                                           PauseRow{"DemoCtrlZ", false, SIGTSTP, true},
                                           PauseRow{"ListenCtrlZ", true, SIGTSTP, true},
                                           PauseRow{"ListenStoppedAlone", true, SIGSTOP, false}),
                         [](const ::testing::TestParamInfo<PauseRow>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
