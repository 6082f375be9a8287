// SPDX-License-Identifier: MIT
// PtyProgram: a program run under a pseudo-terminal of its own (forkpty), so that its standard
// input, output and error are that terminal; the test types at it, reads all it writes, reads the
// terminal's mode (termios of the pair, through the master side) and sends it signals. Core dumps
// are off in the child, so crash-signal tests leave no files behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// Where the program's standard output and error go instead of its terminal (-1: the terminal).
struct PtyRedirect
{
    int out = -1;
    int err = -1;
};

class PtyProgram
{
  public:
    using Clock = std::chrono::steady_clock;

    explicit PtyProgram(std::vector<std::string> args,
                        const std::vector<std::string>& env = {},
                        PtyRedirect redirect = {},
                        unsigned short columns = 100)
    {
        winsize size{};
        size.ws_col = columns;
        size.ws_row = 30;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            for (const std::string& e : env) {
                putenv(const_cast<char*>(e.c_str()));
            }
            if ((redirect.out >= 0 && ::dup2(redirect.out, STDOUT_FILENO) < 0) ||
                (redirect.err >= 0 && ::dup2(redirect.err, STDERR_FILENO) < 0)) {
                _exit(126);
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
        closeTerminal();
    }
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    pid_t pid() const { return pid_; }

    // Reads for a while, or until the terminal's other end is closed; answers all read so far.
    const std::string& readFor(std::chrono::milliseconds time)
    {
        const auto deadline = Clock::now() + time;
        while (master_ >= 0 && !closed_ && Clock::now() < deadline) {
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

    // Reads until the output holds what, or the time is up; true when it does.
    bool readUntil(const std::string& what, std::chrono::milliseconds time)
    {
        const auto deadline = Clock::now() + time;
        while (output_.find(what) == std::string::npos && Clock::now() < deadline && !closed_) {
            readFor(std::chrono::milliseconds(20));
        }
        return output_.find(what) != std::string::npos;
    }

    // Types at the terminal.
    void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

    // The terminal's mode now.
    std::optional<termios> mode() const
    {
        termios t{};
        if (master_ < 0 || ::tcgetattr(master_, &t) != 0) {
            return std::nullopt;
        }
        return t;
    }

    // Reads until the terminal's mode satisfies pred, or the time is up.
    template <typename Pred> bool waitForMode(Pred pred, std::chrono::milliseconds time)
    {
        const auto deadline = Clock::now() + time;
        while (Clock::now() < deadline) {
            if (auto t = mode(); t && pred(*t)) {
                return true;
            }
            readFor(std::chrono::milliseconds(20));
        }
        return false;
    }

    void signal(int number) const { ::kill(pid_, number); }

    // Hangs the terminal up: the program's side sees SIGHUP and reads fail.
    void closeTerminal()
    {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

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
            if (master_ >= 0) {
                readFor(std::chrono::milliseconds(10));
            } else {
                ::usleep(10000);
            }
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

} // namespace test_support
