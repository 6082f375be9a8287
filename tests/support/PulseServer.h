// SPDX-License-Identifier: MIT
// Test support for the real capture path: child processes with a bounded life (Subprocess) and a
// private PulseAudio server (PulseServer) in a folder of its own, with a null sink whose monitor
// is the default source. The server disturbs no other sound server, is stopped by its PID (on
// destruction too), can be killed and started again at the same address, and hands its clients
// an environment that points them at it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct SpawnOptions
{
    std::vector<std::string> argv; ///< argv[0] is looked up on PATH
    std::vector<std::string> env;  ///< the whole environment, NAME=VALUE
    std::string stdin_path = "/dev/null";
    std::string stdout_path = "/dev/null"; ///< created or truncated
    std::string stderr_path = "/dev/null";
    bool new_session = false; ///< setsid: the child gets no terminal signals of ours
};

class Subprocess
{
  public:
    Subprocess() = default;
    // Starts the process; throws std::runtime_error when it cannot.
    explicit Subprocess(const SpawnOptions& options);
    // Stops the process if it still runs.
    ~Subprocess();
    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }
    // False once the process has ended (it is reaped then; a zombie counts as gone).
    bool running();
    // The exit code (128 + signal number for a signal) once it ends within the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // SIGTERM, up to `grace` for it to end, then SIGKILL; always reaps.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
    void signal(int number);

  private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

// The current environment with the given NAME=VALUE entries set and the named ones removed.
std::vector<std::string> environmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& remove = {});

// True when no process has this PID any more, or only its zombie is left.
bool processGone(pid_t pid);

// The child processes of `pid` now (those of each of its threads, zombies included); empty once
// it has ended.
std::vector<pid_t> childrenOf(pid_t pid);

// Waits (bounded) until `count` child processes of `pid` that are not in `before` have been
// seen; false when they have not within the timeout or `pid` has ended. It looks every
// millisecond, so that even a short-lived child is seen; one missed is made up by the next.
bool waitForNewChildren(pid_t pid,
                        const std::vector<pid_t>& before,
                        std::size_t count,
                        std::chrono::milliseconds timeout);

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

class PulseServer
{
  public:
    struct Options
    {
        // Keep a stream of zeros playing and wake the sink once, so that capture arrives in
        // small granules from the first frame instead of blocks of up to 2 s.
        bool keep_rendering = true;
        std::chrono::milliseconds ready_timeout{5000};
    };

    // Makes the folder (runtime/, state/, home/, client/ and server.pa); starts nothing.
    PulseServer();
    // Stops the server and removes the folder.
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Starts the server (again, at the same address, after a stop or kill) and waits until it
    // answers with the null sink's monitor as its default source. False with the reason (and
    // the server's log) in *error when it does not within the timeout.
    bool start(const Options& options, std::string* error = nullptr);
    bool start(std::string* error = nullptr) { return start(Options{}, error); }
    // Ends the streams it keeps, then SIGTERM to the server's PID, bounded, SIGKILL if need be.
    void stop();
    // SIGKILL at once: the server vanishes as in a crash.
    void kill();
    bool running();
    pid_t pid() const { return server_.pid(); }

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path socketPath() const { return folder_ / "runtime" / "native"; }
    std::string address() const { return "unix:" + socketPath().string(); }
    // The caller's environment pointed at this server: PULSE_SERVER, HOME, XDG_CONFIG_HOME,
    // XDG_RUNTIME_DIR and PULSE_COOKIE into the folder, ALSOFT_DRIVERS=pulse, other PULSE_*
    // variables removed.
    std::vector<std::string> clientEnvironment() const;

    // Runs pactl with these arguments, bounded; true on exit 0, its standard output in *out.
    bool pactl(const std::vector<std::string>& args,
               std::string* out = nullptr,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // Plays raw s16le 88200 Hz stereo frames from a file into the null sink through pacat.
    Subprocess play(const std::filesystem::path& raw_file, int latency_ms = 20) const;

  private:
    std::filesystem::path folder_;
    Subprocess server_;
    Subprocess zeros_;
};
