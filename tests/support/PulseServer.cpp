// SPDX-License-Identifier: MIT
#include "PulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

// Starts child processes with posix_spawnp, reaps them with waitpid, and builds a private
// PulseAudio server out of them. PulseServer owns two Subprocess handles, the server itself and a
// pacat stream of zeros, and launches its clients with the environment from clientEnvironment,
// which points at the socket in folder_. start launches the server, polls it with pactl until the
// expected default source shows, and only then starts the zeros. Subprocess::running is where an
// exit is noticed and recorded, so wait, signal and stop go through it.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// The result borrows the strings' buffers, so they must outlive it and stay unchanged while it is
// in use. The closing null is how the spawn call finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) {
        out.push_back(s.data());
    }
    out.push_back(nullptr);
    return out;
}

// Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137. A
// status that is neither gives -1.
int exitCodeOf(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

std::string tail(const std::string& text, std::size_t max_bytes)
{
    return text.size() <= max_bytes ? text : text.substr(text.size() - max_bytes);
}

} // namespace

// --- Subprocess ---

Subprocess::Subprocess(const SpawnOptions& options)
{
    // Checked before the spawn objects are initialised, so this throw has nothing to release;
    // argv[0] is used further down.
    if (options.argv.empty()) {
        throw std::runtime_error("no program to start");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A blocked or ignored signal would be inherited through exec. With an empty mask and default
    // actions the child reacts to SIGTERM in stop whatever this process has blocked or ignored.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    // The spawn call wants mutable char pointers and options is const, so these copies supply them
    // and must live until the call returns.
    std::vector<std::string> argv = options.argv;
    std::vector<std::string> env = options.env;
    const std::vector<char*> argv_pointers = pointers(argv);
    const std::vector<char*> env_pointers = pointers(env);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno, hence strerror(result) below. The
    // program is looked up on this process's PATH, not on the one in options.env.
    const int result = posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes,
                                    argv_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(result));
    }
    pid_ = pid;
}

Subprocess::~Subprocess()
{
    // Can block for about 8 s at worst: 3 s of grace after SIGTERM, then 5 s after SIGKILL.
    stop();
}

// Leaves the source with PID -1, so its destructor finds nothing running and signals nothing.
Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), exit_code_(other.exit_code_)
{
}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept
{
    if (this != &other) {
        // The process held so far is ended first; overwriting its PID would leave it running with
        // nobody to reap it.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        exit_code_ = other.exit_code_;
    }
    return *this;
}

bool Subprocess::running()
{
    // Once an exit code is recorded the PID has been given up and the system may reuse it, so it
    // must not be waited for or signalled again.
    if (pid_ <= 0 || exit_code_) {
        return false;
    }
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exit_code_ = exitCodeOf(status);
        return false;
    }
    if (r < 0) {
        // Not our child any more (reaped elsewhere): judge by what the system shows.
        if (processGone(pid_)) {
            // The real exit code is lost here; -1 stands in for it and makes the end final for
            // later calls.
            exit_code_ = -1;
            return false;
        }
    }
    return true;
}

// Polls every 5 ms. The state is checked before the clock, so a process that has already ended
// gives its code even with a zero timeout. Empty means timed out, or never started.
std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    return exit_code_;
}

void Subprocess::signal(int number)
{
    // Also keeps kill from being called with PID -1, which would signal every process the caller
    // may reach.
    if (running()) {
        ::kill(pid_, number);
    }
}

void Subprocess::stop(std::chrono::milliseconds grace)
{
    if (!running()) {
        return;
    }
    ::kill(pid_, SIGTERM);
    if (wait(grace)) {
        return;
    }
    ::kill(pid_, SIGKILL);
    // Waiting after SIGKILL is what reaps the child, so that no zombie is left.
    wait(5000ms);
}

// Entries match by name: setting HOME=/x drops the inherited HOME=/home/u and appends the new one,
// so no inherited duplicate remains. `remove` holds bare names, and a name in both lists ends up
// set.
std::vector<std::string> environmentWith(const std::vector<std::string>& set,
                                         const std::vector<std::string>& remove)
{
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = nameOf(entry);
        bool dropped = false;
        for (const std::string& r : remove) {
            dropped = dropped || r == name;
        }
        for (const std::string& s : set) {
            dropped = dropped || nameOf(s) == name;
        }
        if (!dropped) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

bool processGone(pid_t pid)
{
    // Signal 0 delivers nothing and only tests for existence. Another error, such as EPERM, means
    // that the process exists.
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return true;
    }
    // Where nothing reaps orphans a dead process lingers as a zombie: state Z in its stat line.
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty()) {
        return true;
    }
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last one
    // counts. In "12 (a) b) Z 1" the state is two characters after it.
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Streams to the end of the file instead of asking for its size, which /proc files report as
    // 0.
    text << in.rdbuf();
    return text.str();
}

std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // The kernel lists children per thread, so each task's file is read. If the process is gone,
    // ec takes the error and the loop runs zero times.
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::istringstream in(readFile(task.path() / "children"));
        for (pid_t child = 0; in >> child;) {
            children.push_back(child);
        }
    }
    return children;
}

bool waitForNewChildren(pid_t pid,
                        const std::vector<pid_t>& before,
                        std::size_t count,
                        std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Gathers across polls, so a child that has already exited still counts, and one seen twice
    // counts once.
    std::vector<pid_t> seen;
    while (seen.size() < count) {
        if (std::chrono::steady_clock::now() > deadline || processGone(pid)) {
            return false;
        }
        for (const pid_t child : childrenOf(pid)) {
            if (std::find(before.begin(), before.end(), child) == before.end() &&
                std::find(seen.begin(), seen.end(), child) == seen.end()) {
                seen.push_back(child);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// --- PulseServer ---

PulseServer::PulseServer()
{
    // The socket path must stay well under the 108-byte unix socket limit.
    std::filesystem::path base = std::filesystem::temp_directory_path();
    // With at most 40 characters here, "/velm-pulse.XXXXXX" adds 18 and "/runtime/native" 15, so
    // the socket path is at most 73.
    if (base.string().size() > 40) {
        base = "/tmp";
    }
    std::string pattern = (base / "velm-pulse.XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real folder name from here on.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot make " + pattern);
    }
    folder_ = pattern;
    for (const char* sub : {"runtime", "state", "home", "client"}) {
        std::filesystem::create_directory(folder_ / sub);
        // Sets mode 0700 whatever the umask left.
        std::filesystem::permissions(folder_ / sub, std::filesystem::perms::owner_all);
    }
    std::ofstream(folder_ / "server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1\n"
           "load-module module-null-sink sink_name=virtual_input format=s16le rate=88200 "
           "channels=2 norewinds=1 sink_properties=device.description=Virtual_Input\n"
           "set-default-sink virtual_input\n"
           "set-default-source virtual_input.monitor\n";
}

PulseServer::~PulseServer()
{
    // The server must be down before its folder goes. The error_code overload keeps remove_all
    // from throwing filesystem errors out of the destructor.
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> PulseServer::clientEnvironment() const
{
    return environmentWith({"PULSE_SERVER=" + address(), "HOME=" + (folder_ / "home").string(),
                            "XDG_CONFIG_HOME=" + (folder_ / "home" / ".config").string(),
                            "XDG_RUNTIME_DIR=" + (folder_ / "client").string(),
                            "PULSE_COOKIE=" + (folder_ / "home" / "cookie").string(),
                            "ALSOFT_DRIVERS=pulse"},
                           {"PULSE_SOURCE", "PULSE_SINK", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH",
                            "PULSE_PROP", "PULSE_CLIENTCONFIG", "ALSOFT_CONF"});
}

bool PulseServer::start(const Options& options, std::string* error)
{
    // Reads the log into the message first, then stops whatever start had already launched, so a
    // failed start leaves neither server nor stream behind.
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why + "\nserver log (" + (folder_ / "server.log").string() + "):\n" +
                     tail(readFile(folder_ / "server.log"), 4000);
        }
        stop();
        return false;
    };
    // On a server already running the options are ignored.
    if (running()) {
        return true;
    }
    // A socket or pid file left by a killed server would be taken for a live one.
    std::error_code ignored;
    std::filesystem::remove(folder_ / "runtime" / "native", ignored);
    std::filesystem::remove(folder_ / "runtime" / "pid", ignored);

    const char* path = std::getenv("PATH");
    SpawnOptions spawn;
    // -n with -F loads only server.pa, not the default script. --daemonize=no keeps the server at
    // the PID that was spawned, which stop and kill rely on, and the idle and exit options keep it
    // up between clients.
    spawn.argv = {"pulseaudio",
                  "-n",
                  "-F",
                  (folder_ / "server.pa").string(),
                  "--daemonize=no",
                  "--system=false",
                  "--exit-idle-time=-1",
                  "--disallow-exit",
                  "--use-pid-file=true",
                  "--realtime=false",
                  "--high-priority=false",
                  "--log-target=file:" + (folder_ / "server.log").string()};
    // Built from nothing rather than inherited: only PATH comes from the caller.
    spawn.env = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"),
                 "HOME=" + (folder_ / "home").string(),
                 "XDG_CONFIG_HOME=" + (folder_ / "home" / ".config").string(),
                 "PULSE_RUNTIME_PATH=" + (folder_ / "runtime").string(),
                 "PULSE_STATE_PATH=" + (folder_ / "state").string()};
    spawn.stdout_path = (folder_ / "server.out").string();
    spawn.stderr_path = spawn.stdout_path;
    spawn.new_session = true;
    try {
        server_ = Subprocess(spawn);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
    for (;;) {
        // Checked on each round, so a server that dies is reported at once instead of after the
        // whole timeout.
        if (!server_.running()) {
            return fail("pulseaudio exited during start-up");
        }
        std::string info;
        // An answer alone is not enough: the default source must already be the monitor. Each try
        // is bounded by itself, so start can overrun ready_timeout by a try in progress.
        if (pactl({"info"}, &info, 2000ms) &&
            info.find("Default Source: virtual_input.monitor") != std::string::npos) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail("pulseaudio did not answer within " +
                        std::to_string(options.ready_timeout.count()) + " ms");
        }
        std::this_thread::sleep_for(10ms);
    }

    if (options.keep_rendering) {
        SpawnOptions zeros;
        zeros.argv = {"pacat",
                      "--playback",
                      "--raw",
                      "--format=s16le",
                      "--rate=88200",
                      "--channels=2",
                      "--latency-msec=20",
                      "--device=virtual_input"};
        zeros.env = clientEnvironment();
        // Endless input, so the stream lasts until zeros_ is stopped.
        zeros.stdin_path = "/dev/zero";
        zeros.stderr_path = (folder_ / "zeros.log").string();
        try {
            zeros_ = Subprocess(zeros);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
        // Suspends, then resumes; the order matters, as the sink must end up awake.
        if (!pactl({"suspend-sink", "virtual_input", "1"}) ||
            !pactl({"suspend-sink", "virtual_input", "0"})) {
            return fail("pactl suspend-sink failed");
        }
    }
    return true;
}

void PulseServer::stop()
{
    // The client goes first, while its server is still there. Stopping a handle that holds no
    // process does nothing, so stop may be repeated.
    zeros_.stop();
    server_.stop();
}

void PulseServer::kill()
{
    // Here the server goes first, so that its clients lose it abruptly. Its socket and pid file
    // may stay behind; start clears them.
    server_.signal(SIGKILL);
    server_.wait(5000ms);
    zeros_.stop();
}

bool PulseServer::running()
{
    return server_.running();
}

bool PulseServer::pactl(const std::vector<std::string>& args,
                        std::string* out,
                        std::chrono::milliseconds timeout) const
{
    SpawnOptions spawn;
    spawn.argv = {"pactl"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env = clientEnvironment();
    const std::filesystem::path output = folder_ / ("pactl." + std::to_string(getpid()) + ".out");
    spawn.stdout_path = output.string();
    spawn.stderr_path = (folder_ / "pactl.err").string();
    Subprocess process(spawn);
    const std::optional<int> code = process.wait(timeout);
    // Filled on failure and timeout too, with whatever was written by then.
    if (out != nullptr) {
        *out = readFile(output);
    }
    // An empty code, from a timeout, does not equal 0 and so gives false; the destructor of
    // process then stops the leftover pactl.
    return code == 0;
}

// The caller owns the stream: dropping the returned Subprocess cuts playback short. One second of
// sound is 88200 * 2 channels * 2 bytes = 352800 bytes of the file.
Subprocess PulseServer::play(const std::filesystem::path& raw_file, int latency_ms) const
{
    SpawnOptions spawn;
    spawn.argv = {"pacat",
                  "--playback",
                  "--raw",
                  "--format=s16le",
                  "--rate=88200",
                  "--channels=2",
                  "--latency-msec=" + std::to_string(latency_ms),
                  "--device=virtual_input"};
    spawn.env = clientEnvironment();
    spawn.stdin_path = raw_file.string();
    spawn.stderr_path = (folder_ / "play.log").string();
    return Subprocess(spawn);
}
