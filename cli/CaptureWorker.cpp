// SPDX-License-Identifier: MIT
#include "CaptureWorker.h"

#include "AlcApi.h"
#include "ToldState.h"
#include "VelmMetrivoxPlugIn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <type_traits>

namespace {

// First argument that sends the program into its worker role. spawn() writes it and
// isCaptureWorkerCall() tests for it, so both must use this one constant.
constexpr std::string_view worker_argument = "--capture-worker";

// Every message: a header, then `bytes` of body. Both ends are the same program, so the layout
// is the same on both.
struct WireHeader
{
    std::uint32_t kind;  ///< one of the kinds below
    std::uint32_t bytes; ///< of the body that follows
};
constexpr std::uint32_t kind_started =
    1;                                  ///< body: ok byte, the list text, NUL, names each NUL-ended
constexpr std::uint32_t kind_frame = 2; ///< body: WireFrame, then captured_frames * 4 bytes

// One frame's results as raw bytes. The members add up to 52 bytes, and 8-byte alignment of the
// doubles rounds sizeof up to 56, so the audio starts at sizeof(WireFrame), not right after the
// last member.
struct WireFrame
{
    double host_time_s;
    double output_bpm;
    double output_beat;
    float process_time_s;
    float score;
    std::int32_t winner_key;
    std::int32_t captured_frames;
    std::int32_t support;
    std::uint8_t cycle_ran;
    std::uint8_t score_looked_up;
    std::uint8_t bpm_latch;
    std::uint8_t output_bpm_written;
    std::uint8_t connected;
    std::uint8_t unused[3];
};
// The record crosses the pipe by memcpy in both directions, which is defined only for trivially
// copyable types. A std::string member, for one, would break it.
static_assert(std::is_trivially_copyable_v<WireFrame>);

constexpr std::size_t bytes_per_frame = 4; ///< two LE 16-bit samples
// Largest body a frame message can have. The parent's buffer must hold at least this plus a
// header, or readMessage() would take a full frame for a foreign message and kill the worker.
constexpr std::size_t max_frame_body =
    sizeof(WireFrame) + static_cast<std::size_t>(velm::max_capture_frames) * bytes_per_frame;
/// Room for a few frames' records and a long device list.
constexpr std::size_t buffer_bytes = 256 * 1024;

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the descriptor by reference and sets it to -1, so a second call does nothing and can't
// close an unrelated descriptor that has since been given the same number.
void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Writes all of it; false when the reader is gone or the write failed.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        // A pipe may take only part of the data, so the loop moves on by what was written. A
        // vanished reader shows up as an error here rather than a fatal signal because spawn() has
        // SIGPIPE ignored, and that setting survives exec.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// --- The parent's side ---

CaptureWorker::CaptureWorker(Settings settings)
    : settings_(std::move(settings)), buffer_(buffer_bytes),
      audio_(static_cast<std::size_t>(velm::max_capture_frames) * bytes_per_frame)
{
}

CaptureWorker::~CaptureWorker()
{
    kill();
}

// Starts a new worker process joined by two pipes: records carries messages to the parent, control
// tells the worker to stop by being closed. True means only that the fork succeeded; a failed exec
// shows later as the end of the records pipe, and the start's own result as a message, both
// through wait().
bool CaptureWorker::spawn()
{
    // One object holds at most one worker, so an earlier one is ended and its descriptors closed
    // before the members are reused.
    kill();
    error_.clear();
    // Starting at -1 lets the failure path close all four, whichever pipe2 call failed.
    int records[2] = {-1, -1};
    int control[2] = {-1, -1};
    if (::pipe2(records, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
        // The text is built before the closes below, which could change errno.
        error_ = std::string("cannot make a pipe for the capture process (") +
                 std::strerror(errno) + ")";
        closeFd(records[0]);
        closeFd(records[1]);
        closeFd(control[0]);
        closeFd(control[1]);
        return false;
    }
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    // Everything the child needs is made before the fork: between fork and exec it only makes
    // system calls.
    char number[64];
    // The order here must match the argv positions that runCaptureWorker() parses: three numbers,
    // two descriptors, the parent's pid, then the optional device.
    std::vector<std::string> args{settings_.program, std::string(worker_argument)};
    for (const double value : {settings_.fps, settings_.min_bpm, settings_.max_bpm}) {
        // Seventeen significant digits bring a double back exactly when it is parsed again.
        std::snprintf(number, sizeof number, "%.17g", value);
        args.emplace_back(number);
    }
    // Descriptors can be passed as plain numbers because the forked child has the same ones open
    // under the same numbers, and exec keeps those not marked close-on-exec.
    args.push_back(std::to_string(records[1]));
    args.push_back(std::to_string(control[0]));
    args.push_back(std::to_string(::getpid()));
    if (settings_.device) {
        args.push_back(*settings_.device);
    }
    // These pointers lead into the strings in args, so args must not change from here until the
    // exec.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // Taken before the fork so the child can compare it with getppid(). That catches a parent that
    // died before the child had asked for its death signal.
    const pid_t parent = ::getpid();
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);

    // The kernel sends the parent-death signal when the thread that forked ends, so the calling
    // thread has to live as long as the worker is wanted.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The worker dies with this process, and leaves Ctrl-C and SIGTERM to it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(1);
        }
        ::sigaction(SIGINT, &ignore, nullptr);
        ::sigaction(SIGTERM, &ignore, nullptr);
        ::sigaction(SIGPIPE, &ignore, nullptr);
        if (null_fd >= 0) {
            // Standard input and output are the parent's alone (its keys, its JSON lines).
            ::dup2(null_fd, STDIN_FILENO);
            ::dup2(null_fd, STDOUT_FILENO);
        }
        // No descriptor of this process but the two pipes goes with it (sockets of the outputs,
        // say): all are marked close-on-exec, then those two unmarked.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::fcntl(records[1], F_SETFD, 0);
        ::fcntl(control[0], F_SETFD, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Saved before the closes below can overwrite it. The parent must close its copies of the
    // child's pipe ends: with its own write end of records open, it would never see the end of
    // that pipe.
    const int fork_errno = errno;
    ::close(records[1]);
    ::close(control[0]);
    if (null_fd >= 0) {
        ::close(null_fd);
    }
    if (pid < 0) {
        ::close(records[0]);
        ::close(control[1]);
        error_ =
            std::string("cannot start the capture process (") + std::strerror(fork_errno) + ")";
        return false;
    }
    ::fcntl(records[0], F_SETFL, ::fcntl(records[0], F_GETFL) | O_NONBLOCK);
    pid_ = pid;
    records_fd_ = records[0];
    control_fd_ = control[1];
    started_ = false;
    have_ = 0;
    return true;
}

// Returns at most one message per call. The timeout covers the whole call, not each poll, and a
// timeout of zero or less still checks the pipe once.
CaptureWorker::Got CaptureWorker::wait(double timeout_s)
{
    if (!running()) {
        return Got::nothing;
    }
    Got got = Got::nothing;
    // One read can bring in several messages, so those already buffered are handed out before the
    // pipe is polled again.
    if (readMessage(&got)) {
        return got;
    }
    const double deadline = nowSeconds() + std::max(timeout_s, 0.0);
    for (;;) {
        const double left = deadline - nowSeconds();
        pollfd p{.fd = records_fd_, .events = POLLIN, .revents = 0};
        // Rounded up, so 0.4 ms left becomes a 1 ms poll. Rounding down would give 0 and spin
        // until the deadline.
        const int ms = left > 0.0 ? static_cast<int>(std::ceil(left * 1000.0)) : 0;
        const int ready = ::poll(&p, 1, ms);
        if (ready < 0) {
            // A signal: the caller looks at interrupts and at the clock, then waits again.
            return Got::nothing;
        }
        if (ready == 0) {
            return Got::nothing;
        }
        // There is always room here. readMessage() rejects any message too big for the buffer, so
        // an unfinished one leaves have_ below the buffer's size. A read of zero bytes therefore
        // means the end of the pipe, not a full buffer.
        const ssize_t n = ::read(records_fd_, buffer_.data() + have_, buffer_.size() - have_);
        if (n > 0) {
            have_ += static_cast<std::size_t>(n);
            if (readMessage(&got)) {
                return got;
            }
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        // The end of the pipe: the worker has ended (or is ending).
        kill();
        return Got::ended;
    }
}

// Takes one complete message off the front of the buffer. False means more bytes are needed and
// nothing has changed; true means *got is set, which includes the case where a malformed message
// got the worker killed.
bool CaptureWorker::readMessage(Got* got)
{
    if (have_ < sizeof(WireHeader)) {
        return false;
    }
    WireHeader header{};
    std::memcpy(&header, buffer_.data(), sizeof header);
    const std::size_t total = sizeof header + header.bytes;
    // The body's size is checked before waiting for the rest, since a message larger than the
    // buffer could never be completed.
    if (header.bytes > buffer_.size() - sizeof header ||
        (header.kind != kind_started && header.kind != kind_frame)) {
        kill(); // not a worker of this program
        *got = Got::ended;
        return true;
    }
    if (have_ < total) {
        return false;
    }
    const std::uint8_t* body = buffer_.data() + sizeof header;
    if (header.kind == kind_frame) {
        WireFrame wire{};
        if (header.bytes < sizeof wire) {
            kill();
            *got = Got::ended;
            return true;
        }
        std::memcpy(&wire, body, sizeof wire);
        const std::size_t frames =
            static_cast<std::size_t>(std::clamp(wire.captured_frames, 0, velm::max_capture_frames));
        // The length must match the frame count exactly. With a 56-byte record, 1024 frames need
        // 56 + 4096 = 4152 bytes. A count outside the range was clamped above, so it fails here
        // unless the body fits the clamped count.
        if (header.bytes != sizeof wire + frames * bytes_per_frame) {
            kill();
            *got = Got::ended;
            return true;
        }
        // The audio gets its own buffer because the receive buffer is shifted below. The report
        // points into audio_, so its samples last only until the next frame message is read.
        std::memcpy(audio_.data(), body + sizeof wire, frames * bytes_per_frame);
        // Frames are numbered by the parent's own count since the start. The device, API and
        // detector pointers are null because those objects live in the worker's process.
        report_ = FrameReport{.frame = frames_,
                              .run_frame = frames_,
                              .host_time_s = wire.host_time_s,
                              .cycle_ran = wire.cycle_ran != 0,
                              .process_time_s = wire.process_time_s,
                              .winner_key = wire.winner_key,
                              .score_looked_up = wire.score_looked_up != 0,
                              .score = wire.score,
                              .bpm_latch = wire.bpm_latch != 0,
                              .output_bpm = wire.output_bpm,
                              .output_bpm_written = wire.output_bpm_written != 0,
                              .output_beat = wire.output_beat,
                              .audio_device = nullptr,
                              .captured_frames = static_cast<int>(frames),
                              .audio_buffer = audio_.data(),
                              .audio_api = nullptr,
                              .detector = nullptr};
        ++frames_;
        connected_ = wire.connected != 0;
        support_ = wire.support;
        *got = Got::frame;
    } else {
        // The start's answer: once per worker, so it may allocate.
        const char* text = reinterpret_cast<const char*>(body);
        const char* end = text + header.bytes;
        const bool ok = header.bytes > 0 && text[0] != 0;
        // The min() calls keep the parser inside the body when it is empty or lacks a final NUL. A
        // body of 1, "List", NUL, "A", NUL, "B", NUL gives the list text "List" and the names "A"
        // and "B".
        const char* at = std::min(text + 1, end);
        const char* list_end = std::find(at, end, '\0');
        device_list_.assign(at, list_end);
        device_names_.clear();
        for (at = std::min(list_end + 1, end); at < end;) {
            const char* name_end = std::find(at, end, '\0');
            device_names_.emplace_back(at, name_end);
            at = std::min(name_end + 1, end);
        }
        started_ = ok;
        frames_ = 0;
        *got = ok ? Got::started : Got::start_failed;
    }
    // Bytes of the next message may already be here, so they move to the front, where the next
    // call expects a header. The ranges can overlap, hence memmove.
    std::memmove(buffer_.data(), buffer_.data() + total, have_ - total);
    have_ -= total;
    if (*got == Got::start_failed) {
        // The worker ends after a failed start; it is waited for, briefly.
        closeFd(control_fd_);
        reap(true);
    }
    return true;
}

// Collects the ended process so it doesn't stay a zombie, then resets the state and closes both
// pipes. It polls for up to a second with wait_long, otherwise checks once; any waitpid error but
// EINTR, such as no such child, ends the wait too.
void CaptureWorker::reap(bool wait_long)
{
    if (pid_ > 0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_long ? 1000 : 0);
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                // Still there after a kill: uninterruptible in the kernel. Let it be.
                ::kill(pid_, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    pid_ = -1;
    started_ = false;
    have_ = 0;
    closeFd(records_fd_);
    closeFd(control_fd_);
}

void CaptureWorker::kill()
{
    // The guard matters: kill() with a pid of -1 would signal every process this one is allowed to
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
    }
    reap(true);
}

// Asks the worker to finish and gives it grace_s seconds, then falls back to SIGKILL. Closing the
// control pipe is the request, as the worker ignores SIGINT and SIGTERM.
void CaptureWorker::stop(double grace_s)
{
    if (pid_ <= 0) {
        return;
    }
    closeFd(control_fd_); // the worker sees the end of its control pipe between frames
    const double deadline = nowSeconds() + grace_s;
    while (nowSeconds() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The process is already collected and its pid may be reused, so it is forgotten here.
            // The kill() at the end then sends no signal and only resets the state.
            pid_ = -1;
            break;
        }
        // Drain the records, so a worker blocked on a full pipe gets to its stop.
        if (records_fd_ >= 0) {
            // The drained bytes are thrown away and may overwrite a partial message, which does no
            // harm because the final kill() sets have_ to 0. The descriptor is non-blocking, so an
            // empty pipe doesn't hold up the loop.
            [[maybe_unused]] const ssize_t n = ::read(records_fd_, buffer_.data(), buffer_.size());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    kill();
}

// --- The worker's side ---

bool isCaptureWorkerCall(int argc, char** argv)
{
    return argc >= 2 && argv[1] == worker_argument;
}

namespace {

// Keeps a copy of the latest report so the worker's loop can read it after runFrame() returns. The
// pointers inside are copied as they are, not what they point to.
class LastFrame : public FrameObserver
{
  public:
    void frameDone(const FrameReport& report) override { last = report; }
    FrameReport last{};
};

// Accepts only text that is a finite number to its last character: "60" passes, while "", "60x"
// and "inf" fail. *out is written even on failure.
bool parseDouble(const char* text, double* out)
{
    char* end = nullptr;
    *out = std::strtod(text, &end);
    return end != text && *end == '\0' && std::isfinite(*out);
}

bool parseInt(const char* text, long* out)
{
    char* end = nullptr;
    *out = std::strtol(text, &end, 10);
    return end != text && *end == '\0';
}

// Checks without waiting. The parent never writes to this pipe, so in normal use the only event is
// its end, when the parent closes it or dies.
bool controlClosed(int fd)
{
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, 0) != 0; // anything on it, the end of it, or an error: stop
}

} // namespace

// The worker's whole life: parse the arguments, start the host, send one start message, then one
// frame message per frame until told to stop. It returns 2 for bad arguments and 0 otherwise, even
// after a failed start, which the parent learns from the message.
int runCaptureWorker(int argc, char** argv)
{
    // PROGRAM --capture-worker FPS MIN MAX RECORDS_FD CONTROL_FD PARENT_PID [DEVICE]
    double fps = 0.0;
    double min_bpm = 0.0;
    double max_bpm = 0.0;
    long records_fd = -1;
    long control_fd = -1;
    long parent = -1;
    if (argc < 8 || argc > 9 || !parseDouble(argv[2], &fps) || !parseDouble(argv[3], &min_bpm) ||
        !parseDouble(argv[4], &max_bpm) || !parseInt(argv[5], &records_fd) ||
        !parseInt(argv[6], &control_fd) || !parseInt(argv[7], &parent)) {
        std::fputs("velm-metrivox: --capture-worker is for the program's own use\n", stderr);
        return 2;
    }
    std::optional<std::string> device;
    if (argc == 9) {
        device = argv[8];
    }
    const int out = static_cast<int>(records_fd);
    const int control = static_cast<int>(control_fd);

    // The device list is gathered as text for the start message, since spawn() points the worker's
    // standard output at /dev/null.
    std::ostringstream list;
    velm::ModuleSettings module(openAlApi(), device, nullptr);
    module.listDevicesTo(list);
    HostDriver host(HostOptions{.fps = fps, .clock = HostClock::live});
    host.setInput("inputMinBPM", min_bpm);
    host.setInput("inputMaxBPM", max_bpm);
    LastFrame observer;
    host.setObserver(&observer);

    {
        const bool ok = host.startRun();
        std::string body(1, ok ? '\1' : '\0');
        body += list.str();
        body.push_back('\0');
        for (const std::string& name : velm::ModuleView().listedDevices()) {
            body += name;
            body.push_back('\0');
        }
        const WireHeader header{kind_started, static_cast<std::uint32_t>(body.size())};
        std::string message(sizeof header, '\0');
        std::memcpy(message.data(), &header, sizeof header);
        message += body;
        // The write comes first in the condition so that a failed start is still reported before
        // the worker ends.
        if (!writeAll(out, reinterpret_cast<const std::uint8_t*>(message.data()), message.size()) ||
            !ok) {
            return 0;
        }
    }

    // Sized once for the largest frame and reused, so building a message in the loop needs no
    // allocation.
    std::vector<std::uint8_t> message(sizeof(WireHeader) + max_frame_body);
    // Both checks run between frames, so a stop takes effect after the current frame. The parent's
    // pid is compared as well because an orphaned process is given a new parent.
    while (!controlClosed(control) && ::getppid() == static_cast<pid_t>(parent)) {
        host.runFrame();
        const FrameReport& r = observer.last;
        const int frames = r.audio_buffer != nullptr
                               ? std::clamp(r.captured_frames, 0, velm::max_capture_frames)
                               : 0;
        // The supporting bands are counted here because the detector can only be reached in this
        // process. A frame without an audio device is sent as connected; only an open device that
        // reports itself gone sends 0.
        const WireFrame wire{
            .host_time_s = r.host_time_s,
            .output_bpm = r.output_bpm,
            .output_beat = r.output_beat,
            .process_time_s = r.process_time_s,
            .score = r.score,
            .winner_key = r.winner_key,
            .captured_frames = frames,
            .support = r.detector != nullptr ? ToldState::supportingBands(*r.detector) : 0,
            .cycle_ran = static_cast<std::uint8_t>(r.cycle_ran),
            .score_looked_up = static_cast<std::uint8_t>(r.score_looked_up),
            .bpm_latch = static_cast<std::uint8_t>(r.bpm_latch),
            .output_bpm_written = static_cast<std::uint8_t>(r.output_bpm_written),
            .connected = static_cast<std::uint8_t>(r.audio_device == nullptr ||
                                                   velm::ModuleView().deviceConnected()),
            .unused = {}};
        const std::size_t audio_bytes = static_cast<std::size_t>(frames) * bytes_per_frame;
        const WireHeader header{kind_frame, static_cast<std::uint32_t>(sizeof wire + audio_bytes)};
        std::memcpy(message.data(), &header, sizeof header);
        std::memcpy(message.data() + sizeof header, &wire, sizeof wire);
        if (audio_bytes > 0) {
            std::memcpy(message.data() + sizeof header + sizeof wire, r.audio_buffer, audio_bytes);
        }
        // Blocks while the pipe is full, so a parent that stops reading also holds up the capture;
        // stop() drains the pipe for this reason.
        if (!writeAll(out, message.data(), sizeof header + sizeof wire + audio_bytes)) {
            break; // the parent is gone
        }
    }
    host.stopRun();
    return 0;
}
