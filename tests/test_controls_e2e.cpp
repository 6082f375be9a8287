// SPDX-License-Identifier: MIT
// Live controls end to end, on velm-metrivox demo as a child process: every key typed at its
// pseudo-terminal, every OSC address sent by a liblo sender to --osc-in, each told back as a
// JSON control event; the terminal's mode while it runs (single keys, no echo, signals kept) and
// after it ends by q, SIGTERM, a crash signal or a hang-up; garbage and a flood of OSC messages,
// after which the frames go on.
#include "support/PtyProgram.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::PtyProgram;

const std::string program = VELM_METRIVOX_PROGRAM;

// The JSON objects among the lines written (the terminal ends lines with "\r\n").
std::vector<nlohmann::json> jsonLines(const std::string& text)
{
    std::vector<nlohmann::json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '{') {
            // With exceptions off, a broken line gives a discarded value instead of a throw, so
            // the callers test is_object() before they look inside.
            out.push_back(nlohmann::json::parse(line, nullptr, false));
        }
    }
    return out;
}

// Keeps the order in which the program wrote the events; the tests compare them by index. The
// is_object() test has to come first, because value() throws on anything but an object.
std::vector<nlohmann::json> controlEvents(const std::string& text)
{
    std::vector<nlohmann::json> out;
    for (const auto& j : jsonLines(text)) {
        if (j.is_object() && j.value("event", "") == "control") {
            out.push_back(j);
        }
    }
    return out;
}

// True once keys arrive singly and unechoed while Ctrl-C still raises its signal. It is not the
// opposite of lineMode: a terminal with ICANON set and ECHO clear satisfies neither, so a
// half-restored mode fails both.
bool keysMode(const termios& t)
{
    return (t.c_lflag & ICANON) == 0 && (t.c_lflag & ECHO) == 0 && (t.c_lflag & ISIG) != 0;
}

bool lineMode(const termios& t)
{
    return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0 && (t.c_lflag & ISIG) != 0;
}

// A free UDP port on loopback: bound once to find it, then let go.
int freePort()
{
    // The port is left at zero by the empty initialiser, which makes the kernel choose a free one
    // at bind; getsockname then reads the choice back.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Both input and output: the room in the buffer going in, the length of the address coming
    // out.
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

const std::vector<std::string> utf8 = {"LANG=C.UTF-8"};

TEST(LiveControlsOnATerminal, EveryKeyIsToldAsAControlEventAndQEndsTheRun)
{
    PtyProgram p({program, "demo", "--json", "--seconds", "20"}, utf8);
    ASSERT_TRUE(p.started());
    // Nothing may be typed before this. In line mode the terminal would echo the keys and hold
    // them back until a newline.
    ASSERT_TRUE(p.waitForMode(keysMode, 5000ms)) << p.readFor(0ms);
    ASSERT_TRUE(p.readUntil("r resync", 2000ms)) << "the key legend";
    // The spaces are keys too, not separators: each one is expected below as a tap of its own.
    // Twelve keys and eleven spaces make the 23 expected events.
    const std::string keys = "t d h 3 2 + - < > r l a";
    for (char key : keys) {
        p.type(std::string(1, key));
        std::this_thread::sleep_for(20ms);
    }
    // Gives the last key time to be told before q ends the run.
    p.readFor(500ms);
    // The run's own limit is 20 s. Even if every wait above used its full time, q would be typed
    // by about 8 s and the wait would give up by about 13 s, so an exit here comes from q and not
    // from the limit.
    p.type("q");
    const auto status = p.wait(5000ms);
    ASSERT_TRUE(status.has_value()) << "q ends the run";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::optional<termios> after = p.mode();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(lineMode(*after)) << "the terminal's mode is given back";

    struct Expected
    {
        const char* control;
        // Empty for a control without a number, whose event must carry a JSON null.
        std::optional<double> value;
    };
    const std::vector<Expected> expected = {
        {"tap", {}},           {"tap", {}}, {"factor", 2.0},        {"tap", {}},
        {"factor", 0.5},       {"tap", {}}, {"factor", 1.5},        {"tap", {}},
        {"factor", 2.0 / 3.0}, {"tap", {}}, {"nudge", 0.1},         {"tap", {}},
        {"nudge", -0.1},       {"tap", {}}, {"nudge_phase", -0.01}, {"tap", {}},
        {"nudge_phase", 0.01}, {"tap", {}}, {"resync", {}},         {"tap", {}},
        {"toggle_hold", {}},   {"tap", {}}, {"auto", {}},
    };
    const std::vector<nlohmann::json> got = controlEvents(p.readFor(0ms));
    // Must hold before got is indexed below. Events beyond the expected ones are allowed and not
    // looked at.
    ASSERT_GE(got.size(), expected.size()) << p.readFor(0ms);
    double last_time = 0.0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i]["control"], expected[i].control) << i;
        EXPECT_EQ(got[i]["origin"], "keyboard") << i;
        if (expected[i].value) {
            // Exact equality, so the program has to print enough digits for a value such as 2.0 /
            // 3.0 to come back from the JSON text as the same double.
            EXPECT_EQ(got[i]["value"].get<double>(), *expected[i].value) << i;
        } else {
            EXPECT_TRUE(got[i]["value"].is_null()) << i;
        }
        // Times may be equal but may not run backwards.
        EXPECT_GE(got[i]["time"].get<double>(), last_time) << i;
        last_time = got[i]["time"].get<double>();
    }
}

TEST(LiveControlsOnATerminal, TheStatusLineModeTakesKeysAndSigtermGivesTheModeBack)
{
    // No --seconds here, so the run is ended by the signal alone.
    PtyProgram p({program, "demo"}, utf8);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForMode(keysMode, 5000ms)) << p.readFor(0ms);
    ASSERT_TRUE(p.readUntil("BPM", 5000ms)) << "the status line is drawn";
    p.signal(SIGTERM);
    const auto status = p.wait(5000ms);
    ASSERT_TRUE(status.has_value());
    // SIGTERM counts as a normal end: the program must exit with 0, not be reported as killed by
    // the signal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::optional<termios> after = p.mode();
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(lineMode(*after));
}

TEST(LiveControlsOnATerminal, CtrlCStillInterrupts)
{
    PtyProgram p({program, "demo", "--json"}, utf8);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForMode(keysMode, 5000ms));
    p.type("\x03"); // the line discipline turns it into SIGINT: ISIG is kept
    const auto status = p.wait(5000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(lineMode(*p.mode()));
}

TEST(LiveControlsOnATerminal, CtrlZGivesTheModeBackAndTheForegroundTakesItAgain)
{
    PtyProgram p({program, "demo", "--json"}, utf8);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForMode(keysMode, 5000ms));
    p.signal(SIGTSTP); // as Ctrl-Z would
    // Waited for before SIGCONT is sent, since SIGCONT discards a stop signal that is still
    // pending and the program might then never give the mode back.
    EXPECT_TRUE(p.waitForMode(lineMode, 3000ms)) << "the shell gets its terminal back";
    p.signal(SIGCONT); // as fg would
    EXPECT_TRUE(p.waitForMode(keysMode, 3000ms)) << "single keys again";
    p.type("r");
    // Matches the raw text, so it depends on JSON written without a space after the colon.
    EXPECT_TRUE(p.readUntil("\"control\":\"resync\"", 3000ms)) << "keys are read again";
    p.signal(SIGTERM);
    const auto status = p.wait(5000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(lineMode(*p.mode()));
}

using LiveControlsCrash = RowTable<int>;

// To be reported as killed by the signal, the program must restore the terminal first and then let
// the signal's default action end it; exiting from the handler would fail here.
TEST_P(LiveControlsCrash, GivesTheModeBackThenDiesOfTheSignal)
{
    PtyProgram p({program, "demo", "--json"}, utf8);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForMode(keysMode, 5000ms));
    p.signal(GetParam());
    const auto status = p.wait(5000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status)) << *status;
    // WTERMSIG means something only for a process that a signal ended.
    if (WIFSIGNALED(*status)) {
        EXPECT_EQ(WTERMSIG(*status), GetParam()) << "raised again with the default action";
    }
    EXPECT_TRUE(lineMode(*p.mode()));
}

// The suffix of each test's name is the signal's short name, such as SEGV or ABRT.
INSTANTIATE_TEST_SUITE_P(Signals,
                         LiveControlsCrash,
                         ::testing::Values(SIGSEGV, SIGABRT, SIGBUS, SIGFPE),
                         [](const auto& row) { return std::string(sigabbrev_np(row.param)); });

TEST(LiveControlsOnATerminal, AClosedTerminalEndsTheRun)
{
    PtyProgram p({program, "demo", "--json"}, utf8);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.waitForMode(keysMode, 5000ms));
    // The terminal's mode is not checked afterwards, as there is no terminal left to ask.
    p.closeTerminal();
    const auto status = p.wait(5000ms);
    ASSERT_TRUE(status.has_value()) << "a hang-up is not ignored";
    EXPECT_TRUE(WIFEXITED(*status)) << "an orderly end, not death by SIGHUP: " << *status;
}

// --- OSC ---

void sendFloat(lo_address target, const char* path, float value)
{
    lo_message m = lo_message_new();
    lo_message_add_float(m, value);
    lo_send_message(target, path, m);
    // Sending does not take the message over, so it is freed here.
    lo_message_free(m);
}

TEST(LiveControlsOverOsc, EveryAddressIsToldAsAControlEvent)
{
    const int port = freePort();
    // Nothing sent below stops the program: it ends at its 4 s limit, and all the messages have to
    // arrive before that.
    PtyProgram p({program, "demo", "--json", "--seconds", "4", "--osc-in",
                  "127.0.0.1:" + std::to_string(port)},
                 utf8);
    ASSERT_TRUE(p.started());
    // Running: the device list comes once the OSC input listens (no beat is needed).
    ASSERT_TRUE(p.readUntil("**VelmMetrivox demo groove**", 5000ms)) << p.readFor(0ms);
    lo_address target = lo_address_new("127.0.0.1", std::to_string(port).c_str());
    lo_send(target, "/velm/tap", "");
    lo_send(target, "/velm/double", "");
    lo_send(target, "/velm/halve", "");
    sendFloat(target, "/velm/factor", 1.5f);
    sendFloat(target, "/velm/nudge", -0.5f);
    // An integer is accepted as well as a float, and the event tells a thousandth of it: 10 comes
    // back as 0.01.
    lo_send(target, "/velm/nudge_phase", "i", 10);
    lo_send(target, "/velm/resync", "");
    lo_send(target, "/velm/hold", "i", 1);
    // Without an argument the same address toggles, told as toggle_hold; with 1 it is told as hold
    // with the value 1.0.
    lo_send(target, "/velm/hold", "");
    lo_send(target, "/velm/auto", "");
    lo_send(target, "/velm/bpm", "i", 174);
    sendFloat(target, "/velm/offset", -20.0f);
    lo_address_free(target);
    const auto status = p.wait(8000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    // In the order sent. The floats sent (1.5, -0.5, -20) are exact in binary, so they compare
    // equal after widening to double; 0.1f would not equal 0.1.
    const std::vector<std::pair<std::string, nlohmann::json>> expected = {
        {"tap", nullptr},         {"factor", 2.0},       {"factor", 0.5},     {"factor", 1.5},
        {"nudge", -0.5},          {"nudge_phase", 0.01}, {"resync", nullptr}, {"hold", 1.0},
        {"toggle_hold", nullptr}, {"auto", nullptr},     {"bpm", 174.0},      {"offset", -20.0}};
    const std::vector<nlohmann::json> got = controlEvents(p.readFor(0ms));
    // Twelve messages must give exactly twelve events, with none lost, doubled or added.
    ASSERT_EQ(got.size(), expected.size()) << p.readFor(0ms);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i]["control"], expected[i].first) << i;
        EXPECT_EQ(got[i]["value"], expected[i].second) << i;
        EXPECT_EQ(got[i]["origin"], "osc") << i;
    }
}

TEST(LiveControlsOverOsc, GarbageAndAFloodAreCountedAndTheFramesGoOn)
{
    const int port = freePort();
    // Long enough for the groove's tempo to be told (beats come with it, after about 6 s).
    PtyProgram p({program, "demo", "--json", "--verbose", "--seconds", "12", "--osc-in",
                  std::to_string(port)},
                 utf8);
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(p.readUntil("\"event\":\"beat\"", 10000ms)) << p.readFor(0ms);
    lo_address target = lo_address_new("127.0.0.1", std::to_string(port).c_str());
    lo_send(target, "/elsewhere", "i", 1);
    // A known address with a string where a number belongs: the malformed one of the two counted
    // below.
    lo_send(target, "/velm/bpm", "s", "fast");
    // Lets both messages be taken before the flood, as UDP silently drops what does not fit in a
    // full receive buffer.
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 20000; ++i) {
        sendFloat(target, "/velm/nudge", 0.1f);
        if (i % 1000 == 0) {
            p.readFor(1ms); // keep the terminal read, so the program's writes never wait
        }
    }
    // Time to work off the backlog, so that the resync finds room in the buffer and is the last
    // control told.
    p.readFor(1000ms);
    lo_send(target, "/velm/resync", "");
    lo_address_free(target);
    const auto status = p.wait(12000ms);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    const std::string& out = p.readFor(0ms);
    EXPECT_NE(out.find("1 unknown message, 1 malformed"), std::string::npos)
        << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
    const std::vector<nlohmann::json> controls = controlEvents(out);
    ASSERT_FALSE(controls.empty());
    // Only the last control is checked, not the number of nudges, since datagrams may be dropped
    // in a flood.
    EXPECT_EQ(controls.back()["control"], "resync") << "taken after the flood";
    // Beats are still told after the last control.
    const double last_control_s = controls.back()["time"].get<double>();
    bool beat_after = false;
    for (const auto& j : jsonLines(out)) {
        // The half second of margin rules out a beat told together with the control: after a
        // control at 8.0 s, only a beat later than 8.5 s counts.
        beat_after = beat_after || (j.is_object() && j.value("event", "") == "beat" &&
                                    j["time"].get<double>() > last_control_s + 0.5);
    }
    EXPECT_TRUE(beat_after);
}

TEST(LiveControlsOverOsc, APortInUseIsARuntimeFailure)
{
    // This socket stays open until the program has ended; closed sooner, it would free the port
    // and the program could listen on it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    const int port = ntohs(address.sin_port);
    PtyProgram p({program, "demo", "--seconds", "1", "--osc-in", std::to_string(port)}, utf8);
    const auto status = p.wait(5000ms);
    ::close(fd);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_NE(
        p.readFor(0ms).find("cannot listen for OSC controls on 127.0.0.1:" + std::to_string(port)),
        std::string::npos)
        << p.readFor(0ms);
}

} // namespace
