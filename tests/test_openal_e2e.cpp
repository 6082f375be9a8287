// SPDX-License-Identifier: MIT
// The real capture path end to end: the host driver and the plug-in bound to OpenAL Soft, against
// a private PulseAudio server that the test starts. OpenAL Soft picks its backend once per
// process, at the first ALC call, so every scenario that calls OpenAL runs in a child process of
// this program (`plugin_tests --openal-child=NAME`) with the environment already set; this
// process never calls OpenAL itself. This file holds the program's main().
#include "HostDriver.h"
#include "VelmMetrivoxPlugIn.h"
#include "support/PulseServer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::string_view child_flag = "--openal-child=";

// --- Child scenarios: each prints a line-per-event report on standard output ---

double envSeconds(const char* name, double fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::atof(value) : fallback;
}

// Prints one line per frame: index, frames captured, peak |sample|, latch, outputBPM written,
// outputBPM, outputBeat.
class FramePrinter : public FrameObserver
{
  public:
    void frameDone(const FrameReport& r) override
    {
        int peak = 0;
        for (int k = 0; k < 2 * r.captured_frames; ++k) {
            const auto lo = r.audio_buffer[2 * k];
            const auto hi = r.audio_buffer[2 * k + 1];
            const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8));
            peak = std::max(peak, std::abs(static_cast<int>(sample)));
        }
        std::printf("frame %llu %d %d %d %d %.1f %.0f\n", static_cast<unsigned long long>(r.frame),
                    r.captured_frames, peak, r.bpm_latch ? 1 : 0, r.output_bpm_written ? 1 : 0,
                    r.output_bpm, r.output_beat);
        if (r.audio_device != nullptr) {
            ALCint connected = -1;
            r.audio_api->alcGetIntegerv(r.audio_api->context, r.audio_device, ALC_CONNECTED, 1,
                                        &connected);
            connected_ = connected;
        }
    }
    int connected_ = -1;
};

// Listens live at 60 fps through OpenAL Soft until the file METRIVOX_E2E_STOP exists (looked
// for every tenth frame), for at most METRIVOX_E2E_SECONDS. Each line goes out as it is printed,
// so that the parent can follow.
int childListen()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double seconds = envSeconds("METRIVOX_E2E_SECONDS", 12.0);
    const char* stop = std::getenv("METRIVOX_E2E_STOP");
    HostDriver host({.fps = 60.0, .clock = HostClock::live});
    FramePrinter printer;
    host.setObserver(&printer);
    const bool started = host.startRun();
    std::printf("start %s\n", started ? "YES" : "NO");
    if (!started) {
        return 0;
    }
    const auto most = static_cast<std::uint64_t>(seconds * 60.0);
    for (std::uint64_t n = 0; n < most && host.runFrame(); ++n) {
        if (stop != nullptr && n % 10 == 9 && std::filesystem::exists(stop)) {
            break;
        }
    }
    std::printf("connected %d\n", printer.connected_);
    host.stopRun();
    std::printf("device %s\n", velm::audio_device == nullptr ? "closed" : "open");
    return 0;
}

// One start, timed.
void startOnce()
{
    HostDriver host({.fps = 60.0, .clock = HostClock::live});
    const auto before = std::chrono::steady_clock::now();
    const bool started = host.startRun();
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
            .count();
    std::printf("start %s %.1f\n", started ? "YES" : "NO", ms);
    std::printf("device %s\n", velm::audio_device == nullptr ? "none" : "open");
    std::printf("frame %s\n", host.runFrame() ? "ran" : "refused");
}

int childNoServer()
{
    startOnce();
    return 0;
}

// Makes a first ALC call with no server, says so, waits (bounded) for the go-file the parent
// makes once it has started a server, then starts.
int childLateServer()
{
    const ALCchar* list = openAlApi().alcGetString(nullptr, nullptr, ALC_CAPTURE_DEVICE_SPECIFIER);
    std::printf("first call done %s\n", list != nullptr && *list != '\0' ? "listed" : "empty");
    std::fflush(stdout);
    const char* go = std::getenv("METRIVOX_E2E_GO");
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (go != nullptr && !std::filesystem::exists(go)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::printf("no go\n");
            return 1;
        }
        std::this_thread::sleep_for(10ms);
    }
    startOnce();
    return 0;
}

int runChild(std::string_view name)
{
    int code = 2;
    if (name == "listen") {
        code = childListen();
    } else if (name == "no-server") {
        code = childNoServer();
    } else if (name == "late-server") {
        code = childLateServer();
    } else {
        std::fprintf(stderr, "unknown child scenario: %.*s\n", static_cast<int>(name.size()),
                     name.data());
    }
    std::fflush(stdout);
    return code;
}

// --- The parent side ---

std::string selfPath()
{
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// A child scenario's run: its report, its standard error, and how it ended.
struct ChildRun
{
    std::optional<int> exit_code;
    std::string out;
    std::string err;
};

class ChildScenario
{
  public:
    ChildScenario(const std::filesystem::path& folder,
                  const std::string& name,
                  const std::vector<std::string>& env)
        : out_(folder / (name + ".out")), err_(folder / (name + ".err"))
    {
        SpawnOptions spawn;
        spawn.argv = {selfPath(), std::string(child_flag) + name};
        spawn.env = env;
        spawn.stdout_path = out_.string();
        spawn.stderr_path = err_.string();
        process_ = Subprocess(spawn);
    }
    // Waits (bounded) until the report holds `text`.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (readFile(out_).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !process_.running()) {
                return readFile(out_).find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Waits (bounded) until `done` holds of the report so far; false when it does not before
    // the timeout or the child's end.
    template <class Done> bool waitUntil(Done done, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(readFile(out_))) {
            if (std::chrono::steady_clock::now() > deadline || !process_.running()) {
                return done(readFile(out_));
            }
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    ChildRun finish(std::chrono::milliseconds timeout)
    {
        ChildRun run;
        run.exit_code = process_.wait(timeout);
        process_.stop();
        run.out = readFile(out_);
        run.err = readFile(err_);
        return run;
    }

  private:
    std::filesystem::path out_;
    std::filesystem::path err_;
    Subprocess process_;
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// A click loop at 120 BPM: a 10 ms burst of decaying noise every 0.5 s, raw s16le stereo at
// 88200 Hz.
void writeClickLoop(const std::filesystem::path& path, double seconds)
{
    const std::size_t frames = static_cast<std::size_t>(seconds * 88200.0);
    const std::size_t beat = 44100;
    const std::size_t click = 882;
    std::vector<std::int16_t> samples(2 * frames, 0);
    std::uint32_t noise = 22222;
    for (std::size_t start = 0; start < frames; start += beat) {
        for (std::size_t k = 0; k < click && start + k < frames; ++k) {
            noise = noise * 1664525u + 1013904223u;
            const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            const double envelope = std::exp(-static_cast<double>(k) / 150.0);
            const auto value = static_cast<std::int16_t>(std::lround(24000.0 * envelope * white));
            samples[2 * (start + k)] = value;
            samples[2 * (start + k) + 1] = value;
        }
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()),
               static_cast<std::streamsize>(samples.size() * sizeof(std::int16_t)));
}

struct ListenReport
{
    bool started = false;
    std::vector<std::string> device_list; ///< lines before the start line
    std::uint64_t frames = 0;
    std::uint64_t captured = 0;
    int peak = 0;
    std::optional<std::uint64_t> first_published_frame;
    // The first frame from which every published tempo lies within 1 BPM of 120.
    std::optional<std::uint64_t> settled_frame;
    double last_bpm = 0.0;
    bool written = false;
    int connected = -1;
    bool closed = false;
};

ListenReport parseListen(const std::string& out)
{
    ListenReport report;
    bool before_start = true;
    for (const std::string& line : lines(out)) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "start") {
            std::string answer;
            in >> answer;
            report.started = answer == "YES";
            before_start = false;
        } else if (before_start) {
            report.device_list.push_back(line);
        } else if (word == "frame") {
            std::uint64_t n = 0;
            int captured = 0, peak = 0, latch = 0, written = 0;
            double bpm = 0.0, beat = 0.0;
            in >> n >> captured >> peak >> latch >> written >> bpm >> beat;
            ++report.frames;
            report.captured += static_cast<std::uint64_t>(captured);
            report.peak = std::max(report.peak, peak);
            if (latch != 0) {
                if (!report.first_published_frame) {
                    report.first_published_frame = n;
                }
                if (std::abs(bpm - 120.0) > 1.0) {
                    report.settled_frame.reset();
                } else if (!report.settled_frame) {
                    report.settled_frame = n;
                }
            }
            report.written = written != 0;
            report.last_bpm = bpm;
        } else if (word == "connected") {
            in >> report.connected;
        } else if (word == "device") {
            std::string state;
            in >> state;
            report.closed = state == "closed";
        }
    }
    return report;
}

// Frames listened, at least, and frames that every published tempo must stay within 1 BPM of
// 120 for at the end, before the parent stops the child: 12 s, then 3 s settled.
constexpr std::uint64_t least_frames = 720;
constexpr std::uint64_t settled_frames = 180;

bool settledLongEnough(const ListenReport& report)
{
    return report.frames >= least_frames && report.settled_frame &&
           report.frames - *report.settled_frame >= settled_frames;
}

// The whole path: the device list names the server's monitor, the start answers YES, the
// click loop arrives, and the tempo is published near 120 BPM and stays there. The child
// listens until the parent has seen that state in its report (however long a busy machine
// takes to get there, up to a bound), and the loop plays for longer than that bound.
TEST(OpenAlEndToEnd, PublishesTheTempoOfAClickLoopFromAPrivateServer)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    constexpr double bound_s = 45.0;
    writeClickLoop(server.folder() / "clicks.raw", bound_s + 15.0);
    Subprocess player = server.play(server.folder() / "clicks.raw");

    const std::filesystem::path stop = server.folder() / "stop";
    std::vector<std::string> env = server.clientEnvironment();
    env.push_back("METRIVOX_E2E_SECONDS=" + std::to_string(bound_s));
    env.push_back("METRIVOX_E2E_STOP=" + stop.string());
    ChildScenario child(server.folder(), "listen", env);
    const bool settled =
        child.waitUntil([](const std::string& out) { return settledLongEnough(parseListen(out)); },
                        std::chrono::seconds(static_cast<int>(bound_s) + 20));
    {
        std::ofstream touch(stop);
    }
    const ChildRun run = child.finish(20s);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const ListenReport report = parseListen(run.out);

    EXPECT_EQ(report.device_list, (std::vector<std::string>{"Available Capture Devices are:",
                                                            "**Monitor of Virtual_Input**"}));
    ASSERT_TRUE(report.started) << run.err;
    EXPECT_GE(report.frames, least_frames);
    // Audio arrived: at least half of the frames' time at 88200 frames per second, with the
    // clicks in it.
    EXPECT_GT(report.captured, report.frames * 88200u / 60u / 2u);
    EXPECT_GT(report.peak, 10000);
    EXPECT_EQ(report.connected, 1);
    EXPECT_TRUE(report.closed);

    // Published, and within a beat per minute of the loop's tempo from some frame on to the
    // end. Measured: the clicks arrive from frame 30; before them the silent input publishes the
    // highest seed band's 153.1, and from about frame 400 on (6.7 s) every published tempo is
    // 120.0 or 120.1.
    ASSERT_TRUE(report.written) << "no tempo was published";
    ASSERT_TRUE(report.settled_frame) << "last published " << report.last_bpm << " BPM";
    EXPECT_TRUE(settled) << "within 1 BPM of 120 from frame " << *report.settled_frame << " of "
                         << report.frames;
    EXPECT_NEAR(report.last_bpm, 120.0, 1.0);
    std::printf("first published at frame %llu, within 1 BPM of 120 from frame %llu on; last "
                "%.1f BPM after %llu frames\n",
                static_cast<unsigned long long>(*report.first_published_frame),
                static_cast<unsigned long long>(*report.settled_frame), report.last_bpm,
                static_cast<unsigned long long>(report.frames));
}

// No server reachable: the device list is empty, the start answers NO at once, no device is
// left open, and the host runs no frame.
TEST(OpenAlEndToEnd, StartAnswersNoWithNoServer)
{
    PulseServer server; // its folder only: nothing listens at its address
    ChildScenario child(server.folder(), "no-server", server.clientEnvironment());
    const ChildRun run = child.finish(20s);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::vector<std::string> report = lines(run.out);
    ASSERT_EQ(report.size(), 4u) << run.out;
    EXPECT_EQ(report[0], "Available Capture Devices are:");
    EXPECT_TRUE(startsWith(report[1], "start NO")) << report[1];
    EXPECT_EQ(report[2], "device none");
    EXPECT_EQ(report[3], "frame refused");
    std::printf("%s ms\n", report[1].c_str());
}

// A server that comes up after the process's first ALC call is never used: the backend was
// chosen without it. The start still answers NO, and nothing stays open.
TEST(OpenAlEndToEnd, StartAnswersNoWhenTheServerCameAfterTheFirstCall)
{
    PulseServer server;
    std::vector<std::string> env = server.clientEnvironment();
    const std::filesystem::path go = server.folder() / "go";
    env.push_back("METRIVOX_E2E_GO=" + go.string());
    ChildScenario child(server.folder(), "late-server", env);
    ASSERT_TRUE(child.waitForOutput("first call done", 15s));
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    std::ofstream(go) << "go\n";
    const ChildRun run = child.finish(20s);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const std::vector<std::string> report = lines(run.out);
    ASSERT_EQ(report.size(), 5u) << run.out;
    EXPECT_EQ(report[0], "first call done empty");
    EXPECT_EQ(report[1], "Available Capture Devices are:");
    EXPECT_TRUE(startsWith(report[2], "start NO")) << report[2];
    EXPECT_EQ(report[3], "device none");
    EXPECT_EQ(report[4], "frame refused");
}

// The server support itself: stopped by its PID, and started again at the same address.
TEST(PulseServer, StopsByPidAndStartsAgainAtTheSameAddress)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const pid_t first = server.pid();
    const std::string address = server.address();
    server.kill();
    EXPECT_TRUE(processGone(first));
    EXPECT_FALSE(server.running());
    ASSERT_TRUE(server.start(&error)) << error;
    EXPECT_EQ(server.address(), address);
    EXPECT_NE(server.pid(), first);
    std::string sources;
    EXPECT_TRUE(server.pactl({"list", "short", "sources"}, &sources));
    EXPECT_NE(sources.find("virtual_input.monitor"), std::string::npos);
    server.stop();
    EXPECT_FALSE(server.running());
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && startsWith(argv[1], child_flag)) {
        return runChild(std::string_view(argv[1]).substr(child_flag.size()));
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
