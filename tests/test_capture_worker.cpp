// SPDX-License-Identifier: MIT
// CaptureWorker on the real capture path: the built program as the worker, OpenAL Soft against a
// private PulseAudio server. Its start answers with the server's device list; its frames carry the
// played samples bit for bit and the driver's pace, and reading them allocates nothing; a worker
// stuck on a frozen server is killed and reaped at once; a program that is no worker ends as one
// that went away.
#include "CaptureWorker.h"
#include "support/AllocationCounter.h"
#include "support/PulseServer.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int16_t left_value = 1234;
constexpr std::int16_t right_value = -4321;

// The worker inherits this process' environment: point it at the server for the test's length.
class ClientEnvironment
{
  public:
    explicit ClientEnvironment(const PulseServer& server)
    {
        for (const std::string& entry : server.clientEnvironment()) {
            const std::size_t eq = entry.find('=');
            const std::string name = entry.substr(0, eq);
            if (name.rfind("PULSE_", 0) == 0 || name == "HOME" || name == "XDG_CONFIG_HOME" ||
                name == "XDG_RUNTIME_DIR" || name == "ALSOFT_DRIVERS") {
                const char* old = std::getenv(name.c_str());
                saved_.push_back(
                    {name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
                ::setenv(name.c_str(), entry.substr(eq + 1).c_str(), 1);
            }
        }
    }
    ~ClientEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ClientEnvironment(const ClientEnvironment&) = delete;
    ClientEnvironment& operator=(const ClientEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

CaptureWorker::Settings programSettings()
{
    CaptureWorker::Settings settings;
    settings.program = VELM_METRIVOX_PROGRAM;
    return settings;
}

// Waits (bounded) for the next message other than "nothing".
CaptureWorker::Got next(CaptureWorker& worker, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const CaptureWorker::Got got = worker.wait(0.05);
        if (got != CaptureWorker::Got::nothing) {
            return got;
        }
    }
    return CaptureWorker::Got::nothing;
}

TEST(CaptureWorker, CarriesTheDeviceListTheSamplesAndThePace)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    {
        // Ten seconds of one stereo frame, repeated.
        std::vector<std::int16_t> frames(2 * 88200 * 10);
        for (std::size_t i = 0; i < frames.size(); i += 2) {
            frames[i] = left_value;
            frames[i + 1] = right_value;
        }
        std::ofstream(server.folder() / "constant.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(frames.data()),
                   static_cast<std::streamsize>(frames.size() * sizeof frames[0]));
    }
    Subprocess player = server.play(server.folder() / "constant.raw");
    const ClientEnvironment environment(server);

    CaptureWorker worker(programSettings());
    ASSERT_TRUE(worker.spawn()) << worker.error();
    ASSERT_EQ(next(worker, 5s), CaptureWorker::Got::started);
    EXPECT_EQ(worker.deviceList(),
              "Available Capture Devices are:\n**Monitor of Virtual_Input**\n");
    EXPECT_EQ(worker.deviceNames(), std::vector<std::string>{"Monitor of Virtual_Input"});

    // Two seconds of frames: every captured frame that is not silence is the one played, bit for
    // bit; frame n's time is about n / 60 s after the run's first.
    std::size_t played = 0;
    std::size_t other = 0;
    std::vector<double> times;
    times.reserve(120);
    std::size_t allocations = 0; // by the parent's side, in steady state (after the first second)
    while (times.size() < 120) {
        const std::size_t before = allocationCount();
        const CaptureWorker::Got got = next(worker, 3s);
        if (times.size() >= 60) {
            allocations += allocationCount() - before;
        }
        ASSERT_EQ(got, CaptureWorker::Got::frame);
        const FrameReport& r = worker.report();
        EXPECT_TRUE(worker.connected());
        EXPECT_EQ(r.detector, nullptr);
        times.push_back(r.host_time_s);
        for (int f = 0; f < r.captured_frames; ++f) {
            std::int16_t lr[2];
            std::memcpy(lr, r.audio_buffer + 4 * f, sizeof lr);
            if (lr[0] == left_value && lr[1] == right_value) {
                ++played;
            } else if (lr[0] != 0 || lr[1] != 0) {
                ++other;
            }
        }
    }
    EXPECT_GT(played, 88200u) << "over a second of the played frame";
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(allocations, 0u);
    // Paced, never ahead of the grid: how late a frame wakes depends on the machine's load (the
    // pacer takes up the rate afresh after a frame more than one late), but no frame runs before
    // its place. Frame 0 may itself wake up to a frame late, hence the one frame of slack.
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i], times[i - 1]) << i;
        EXPECT_GE(times[i] - times[0], static_cast<double>(i - 1) / 60.0) << i;
    }
    worker.stop();
    EXPECT_FALSE(worker.running());
}

// A worker on a server that stopped answering (its frames give nothing, its stop would block for
// 30 s) is gone at once when killed, and a new one is stuck in its start until the thaw.
TEST(CaptureWorker, KillEndsAWorkerStuckOnAFrozenServer)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    const ClientEnvironment environment(server);
    CaptureWorker worker(programSettings());
    ASSERT_TRUE(worker.spawn()) << worker.error();
    ASSERT_EQ(next(worker, 5s), CaptureWorker::Got::started);
    ASSERT_EQ(::kill(server.pid(), SIGSTOP), 0);
    const pid_t first = worker.pid();
    const auto killed_at = Clock::now();
    worker.kill();
    const double took = std::chrono::duration<double>(Clock::now() - killed_at).count();
    EXPECT_TRUE(processGone(first));
    EXPECT_LT(took, 0.5);

    ASSERT_TRUE(worker.spawn()) << worker.error();
    EXPECT_EQ(next(worker, 2500ms), CaptureWorker::Got::nothing) << "a start on a frozen server";
    const pid_t second = worker.pid();
    worker.kill();
    EXPECT_TRUE(processGone(second));
    ::kill(server.pid(), SIGCONT);
    std::printf("a stuck worker was gone %.4f s after the kill\n", took);
}

// A program that is not a worker (it ends at once, sending nothing): ended, reaped.
TEST(CaptureWorker, AProgramThatIsNoWorkerEnds)
{
    CaptureWorker::Settings settings;
    settings.program = "/bin/false";
    CaptureWorker worker(settings);
    ASSERT_TRUE(worker.spawn()) << worker.error();
    const pid_t pid = worker.pid();
    EXPECT_EQ(next(worker, 3s), CaptureWorker::Got::ended);
    EXPECT_FALSE(worker.running());
    EXPECT_TRUE(processGone(pid));
}

} // namespace
