// SPDX-License-Identifier: MIT
// The start of a show, on velm-metrivox listen as a child process against a private PulseAudio
// server: `devices` numbers the inputs, --device takes a number or a part of a name in any case
// (a part that fits two is a usage error naming both), and --wait waits for a server that is not
// there yet (saying so once, however many tries fail) and still ends on Ctrl-C. Each step waits
// for the state it needs (a message, a child process, an event), never for a time.
#include "support/PulseServer.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// velm-metrivox with its standard output and error in files of the server's folder.
class ProgramRun
{
  public:
    ProgramRun(const PulseServer& server,
               const std::string& name,
               const std::vector<std::string>& args,
               const std::vector<std::string>& env)
        : out_(server.folder() / (name + ".out")), err_(server.folder() / (name + ".err"))
    {
        SpawnOptions spawn;
        spawn.argv = {VELM_METRIVOX_PROGRAM};
        spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
        spawn.env = env;
        spawn.stdout_path = out_.string();
        spawn.stderr_path = err_.string();
        spawn.new_session = true;
        process_ = Subprocess(spawn);
    }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }
    std::optional<int> wait(std::chrono::milliseconds timeout) { return process_.wait(timeout); }
    void signal(int number) { process_.signal(number); }
    pid_t pid() const { return process_.pid(); }
    bool waitForErr(const std::string& text, std::chrono::milliseconds timeout)
    {
        return waitFor(err_, text, timeout);
    }
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout)
    {
        return waitFor(out_, text, timeout);
    }

  private:
    bool waitFor(const std::filesystem::path& file,
                 const std::string& text,
                 std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (readFile(file).find(text) == std::string::npos && Clock::now() < deadline &&
               process_.running()) {
            std::this_thread::sleep_for(10ms);
        }
        return readFile(file).find(text) != std::string::npos;
    }

    std::filesystem::path out_;
    std::filesystem::path err_;
    Subprocess process_;
};

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

std::vector<std::string> environment(const PulseServer& server)
{
    std::vector<std::string> env = server.clientEnvironment();
    env.push_back("XDG_CONFIG_HOME=" + (server.folder() / "no-config").string());
    return env;
}

TEST(StartOfShow, DevicesNumbersTheInputsAndDeviceTakesANumberOrAPart)
{
    PulseServer server;
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_TRUE(server.pactl({"load-module", "module-null-sink", "sink_name=second",
                              "sink_properties=device.description=Second_Input"}));
    ProgramRun devices(server, "devices", {"devices"}, environment(server));
    ASSERT_EQ(devices.wait(10s), 0) << devices.err();
    EXPECT_EQ(devices.out(), "1: Monitor of Virtual_Input\n2: Monitor of Second_Input\n");

    struct Row
    {
        std::string device;
        int code;
        std::string err; ///< a part of standard error
    };
    const std::vector<Row> rows = {
        {"2", 0, ""},
        {"virtual_INPUT", 0, ""},
        {"Monitor of Second_Input", 0, ""},
        {"monitor", 2,
         "--device \"monitor\" fits 2 capture devices: 1: Monitor of Virtual_Input, 2: Monitor "
         "of Second_Input; give more of the name, or its number"},
        {"3", 1,
         "cannot open capture device 3, which `velm-metrivox devices` does not list (it lists "
         "2); try `velm-metrivox devices`"},
    };
    for (const Row& row : rows) {
        ProgramRun listen(server, "listen",
                          {"listen", "--device", row.device, "--json", "--seconds", "1"},
                          environment(server));
        EXPECT_EQ(listen.wait(10s), row.code) << row.device << ": " << listen.err();
        EXPECT_NE(listen.err().find(row.err), std::string::npos)
            << row.device << ": " << listen.err();
    }
}

TEST(StartOfShow, WaitWaitsForTheServerThenListens)
{
    PulseServer server; // not started yet: nothing answers at its address
    ProgramRun listen(server, "listen", {"listen", "--wait", "--json", "--seconds", "120"},
                      environment(server));
    ASSERT_TRUE(listen.waitForErr("waiting for the sound server", 15s)) << listen.err();
    // Two more tries (each asks a child `devices` for the list), said nothing more.
    ASSERT_TRUE(waitForNewChildren(listen.pid(), childrenOf(listen.pid()), 2, 30s)) << listen.err();
    EXPECT_EQ(count(listen.err(), "waiting for"), 1u) << listen.err();
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_TRUE(listen.waitForErr("is there; listening", 15s)) << listen.err();
    EXPECT_TRUE(listen.waitForOut("\"event\"", 15s)) << "events once listening";
    listen.signal(SIGINT);
    ASSERT_EQ(listen.wait(15s), 0) << listen.err();
    EXPECT_EQ(count(listen.err(), "waiting for"), 1u) << listen.err();
}

TEST(StartOfShow, CtrlCEndsTheWait)
{
    PulseServer server;
    ProgramRun listen(server, "listen", {"listen", "--wait", "--json"}, environment(server));
    ASSERT_TRUE(listen.waitForErr("waiting for the sound server", 5s)) << listen.err();
    listen.signal(SIGINT);
    EXPECT_EQ(listen.wait(3s), 0) << listen.err();
}

} // namespace
