// SPDX-License-Identifier: MIT
// The status line through a real pseudo-terminal: velm-metrivox demo runs under forkpty, its
// line is rewritten in place ("\r", the text, erase to the end of the line) and never scrolls,
// and Ctrl-C typed at the terminal (the line discipline sends SIGINT) ends the line cleanly and
// the program with exit 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A program under a pseudo-terminal of its own; reads everything it writes.
class PtyProgram
{
  public:
    explicit PtyProgram(std::vector<std::string> args, const std::vector<std::string>& env)
    {
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            for (const std::string& e : env) {
                putenv(const_cast<char*>(e.c_str()));
            }
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~PtyProgram()
    {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }

    // Reads for a while, or until the terminal's other end is closed; answers all read so far.
    const std::string& readFor(std::chrono::milliseconds time)
    {
        const auto deadline = Clock::now() + time;
        while (!closed_ && Clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                output_.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                closed_ = true; // EIO once the program has closed the terminal
            }
        }
        return output_;
    }

    // Types at the terminal.
    void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

    // The exit status once the program ends within the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (!status_ && Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            readFor(10ms);
        }
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool closed_ = false;
    std::string output_;
    std::optional<int> status_;
};

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

TEST(CliTerminal, StatusLineIsRewrittenInPlaceAndEndedOnCtrlC)
{
    PtyProgram demo({VELM_METRIVOX_PROGRAM, "demo"}, {"LANG=C.UTF-8", "LC_ALL=", "TERM=xterm"});
    ASSERT_TRUE(demo.started());
    demo.readFor(3000ms);
    demo.type("\x03"); // Ctrl-C: the terminal sends SIGINT to the program
    const auto status = demo.wait(3000ms);
    ASSERT_TRUE(status) << "still running after Ctrl-C";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string all = demo.readFor(200ms);

    // Messages and the device list first, each on its own line (the terminal adds "\r" to "\n").
    EXPECT_NE(all.find("velm-metrivox: this is the built-in demo"), std::string::npos) << all;
    EXPECT_NE(all.find("Available Capture Devices are:\r\n**VelmMetrivox demo groove**\r\n"),
              std::string::npos)
        << all;
    const std::size_t line_start = all.find("**VelmMetrivox demo groove**\r\n");
    ASSERT_NE(line_start, std::string::npos);
    const std::string line = all.substr(line_start + 30);

    // The line: rewritten in place, many times, with no newline until it is ended.
    ASSERT_GT(count(line, "\x1b[K"), 10u) << line;
    const std::size_t end = line.find('\n');
    ASSERT_NE(end, std::string::npos) << line;
    EXPECT_EQ(line.find('\n', end + 1), std::string::npos) << "a second line: " << line;
    EXPECT_EQ(end, line.size() - 1) << "something after the ended line: " << line;
    // Every update: from the line's start, the text, erase to the end.
    std::size_t updates = 0;
    for (std::size_t at = line.find('\r'); at != std::string::npos && at < end - 1;
         at = line.find('\r', at + 1)) {
        const std::size_t erase = line.find("\x1b[K", at);
        ASSERT_NE(erase, std::string::npos);
        const std::string text = line.substr(at + 1, erase - at - 1);
        EXPECT_TRUE(text.find("BPM") != std::string::npos || text.find("no tempo yet") == 0 ||
                    text.find("no signal") == 0)
            << text;
        EXPECT_NE(text.find("input ["), std::string::npos) << text;
        EXPECT_NE(text.find("\u25CF"), std::string::npos) << text; // the beat indicator, UTF-8
        ++updates;
    }
    EXPECT_GT(updates, 10u);
    // Ended cleanly: the last text drawn again from the line's start over the "^C" the terminal
    // echoed, erased to the end, and the newline.
    const std::size_t last = line.rfind('\r', end - 2);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(line.substr(end - 4), "\x1b[K\r\n") << line.substr(last);
    std::printf("%zu updates in 3 s before Ctrl-C\n", updates);
}

// With a locale that is not UTF-8 the line keeps to ASCII.
TEST(CliTerminal, AsciiLineWithoutUtf8)
{
    PtyProgram demo({VELM_METRIVOX_PROGRAM, "demo", "--seconds", "1.5"},
                    {"LANG=C", "LC_ALL=", "LC_CTYPE=", "TERM=xterm"});
    ASSERT_TRUE(demo.started());
    const auto status = demo.wait(5000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string all = demo.readFor(200ms);
    ASSERT_NE(all.find("input ["), std::string::npos) << all;
    for (std::size_t i = all.find("**\r\n"); i < all.size(); ++i) {
        EXPECT_LT(static_cast<unsigned char>(all[i]), 0x80u) << "at " << i;
    }
}

} // namespace
