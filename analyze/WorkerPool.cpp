// SPDX-License-Identifier: MIT
#include "WorkerPool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A message: its type, its payload's length (4 bytes, little-endian), its payload.
constexpr char msg_out = 'o';
constexpr char msg_err = 'e';
constexpr char msg_progress = 'p';
constexpr char msg_result = 'r';
constexpr std::size_t header_size = 5;
// Buffered text is sent once it passes this; a worker's trace thus goes out in 64 KiB pieces.
constexpr std::size_t send_threshold = 64 * 1024;
// A waiting job's messages stay in memory up to this, then go to a temporary file.
constexpr std::size_t spill_memory_limit = 1024 * 1024;
constexpr int tick_ms = 100;
// A worker tells its progress at most this often: every message wakes the parent.
constexpr std::chrono::milliseconds progress_interval{50};
// A worker that throws out of its job exits with this (sysexits' EX_SOFTWARE).
constexpr int uncaught_exit_status = 70;

void putLength(std::string& out, std::size_t n)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
}

std::size_t getLength(const char* p)
{
    std::size_t n = 0;
    for (int i = 0; i < 4; ++i) {
        n |= static_cast<std::size_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return n;
}

void putInt64(std::string& out, std::int64_t v)
{
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
    }
}

std::int64_t getInt64(const char* p)
{
    std::uint64_t u = 0;
    for (int i = 0; i < 8; ++i) {
        u |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    }
    return static_cast<std::int64_t>(u);
}

std::string describeExit(int status)
{
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = ::strsignal(sig);
        return "killed by signal " + std::to_string(sig) + " (" + (name ? name : "unknown") + ")";
    }
    if (WIFEXITED(status)) {
        return "exited with status " + std::to_string(WEXITSTATUS(status)) +
               " before reporting a result";
    }
    return "ended in an unknown way (wait status " + std::to_string(status) + ")";
}

// A waiting job's messages, as they came, in memory and then in an unnamed temporary file.
class Spill
{
  public:
    Spill() = default;
    Spill(const Spill&) = delete;
    Spill& operator=(const Spill&) = delete;
    ~Spill() { reset(); }

    void append(const char* data, std::size_t size)
    {
        if (file_ == nullptr && memory_.size() + size > spill_memory_limit) {
            file_ = std::tmpfile();
        }
        if (file_ != nullptr && std::fwrite(data, 1, size, file_) == size) {
            return;
        }
        memory_.append(data, size); // no temporary file to be had: memory it is
    }

    // Hands every byte kept, in order, to `take`, then forgets them.
    template <typename Take> void drain(Take&& take)
    {
        if (!memory_.empty()) {
            take(memory_.data(), memory_.size());
        }
        if (file_ != nullptr) {
            std::rewind(file_);
            std::vector<char> block(64 * 1024);
            std::size_t n = 0;
            while ((n = std::fread(block.data(), 1, block.size(), file_)) > 0) {
                take(block.data(), n);
            }
        }
        reset();
    }

  private:
    void reset()
    {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
        std::string().swap(memory_);
    }

    std::string memory_;
    std::FILE* file_ = nullptr;
};

struct Job
{
    enum class State { waiting, running, ended };
    State state = State::waiting;
    pid_t pid = -1;
    int fd = -1;
    std::string partial; ///< bytes of a message not yet whole
    Spill spill;         ///< out and err messages kept until the job's turn
    bool has_result = false;
    bool ok = false;
    bool stopped = false; ///< no result because the run was stopped
    std::string crash;
};

class Pool
{
  public:
    Pool(std::size_t count,
         std::size_t parallel,
         const std::function<bool(std::size_t, WorkerChannel&)>& work,
         const WorkerEvents& events,
         WorkerMode mode)
        : jobs_(count), parallel_(parallel == 0 ? 1 : parallel), work_(work), events_(events),
          mode_(mode)
    {
    }

    std::size_t run()
    {
        std::size_t next = 0;
        auto last_tick = std::chrono::steady_clock::now();
        while (head_ < jobs_.size()) {
            if (stopRequested()) {
                stopAll();
                break;
            }
            while (running_ < parallel_ && next < jobs_.size()) {
                if (mode_ == WorkerMode::processes && start(next)) {
                    ++running_;
                } else if (running_ == 0) {
                    runHere(next);
                    ++next;
                    advanceHead();
                    continue;
                } else {
                    break; // no process to be had now: try again once a worker has ended
                }
                ++next;
            }
            advanceHead();
            if (head_ >= jobs_.size()) {
                break;
            }
            waitForOutput();
            const auto now = std::chrono::steady_clock::now();
            if (events_.progress && now - last_tick >= std::chrono::milliseconds(tick_ms)) {
                last_tick = now;
                events_.progress(static_cast<std::size_t>(-1), 0, 0);
            }
        }
        return failed_;
    }

  private:
    bool stopRequested()
    {
        if (!stopped_ && events_.stop && events_.stop()) {
            stopped_ = true;
        }
        return stopped_;
    }

    // Kills the running workers, takes in what they sent before they died (a result may be in
    // their pipes), and hands on every job in order: results, crashes, and the jobs left over.
    void stopAll()
    {
        for (const Job& job : jobs_) {
            if (job.state == Job::State::running) {
                ::kill(job.pid, SIGKILL);
            }
        }
        std::vector<char> block(64 * 1024);
        for (std::size_t j = 0; j < jobs_.size(); ++j) {
            Job& job = jobs_[j];
            if (job.state == Job::State::waiting) {
                job.state = Job::State::ended;
                job.stopped = true;
                continue;
            }
            if (job.state != Job::State::running) {
                continue;
            }
            // The worker is dead or dying: its end of the pipe closes, so this read ends.
            for (;;) {
                const ssize_t n = ::read(job.fd, block.data(), block.size());
                if (n > 0) {
                    feed(j, block.data(), static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    break;
                }
            }
            end(j);
        }
        advanceHead();
    }

    bool start(std::size_t j)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        // Nothing buffered may be inherited: a worker must never write the parent's output.
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        if (pid == 0) {
            ::close(fds[0]);
            for (const Job& other : jobs_) {
                if (other.state == Job::State::running) {
                    ::close(other.fd);
                }
            }
            ::signal(SIGPIPE, SIG_DFL); // a worker whose parent has gone ends at its next write
            // The parent's handlers only set a flag it reads; a worker simply ends.
            ::signal(SIGINT, SIG_DFL);
            ::signal(SIGTERM, SIG_DFL);
            WorkerChannel channel(fds[1]);
            int status = 0;
            try {
                channel.result(work_(j, channel));
            } catch (...) {
                channel.flush();
                status = uncaught_exit_status;
            }
            ::_exit(status); // no atexit handlers, no flushing of the parent's buffers
        }
        ::close(fds[1]);
        Job& job = jobs_[j];
        job.state = Job::State::running;
        job.pid = pid;
        job.fd = fds[0];
        return true;
    }

    // No worker process to be had and none running: the job runs here, its messages through
    // an unnamed temporary file, read back at once (a pipe to ourselves could fill and block).
    void runHere(std::size_t j)
    {
        Job& job = jobs_[j];
        job.state = Job::State::ended;
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
        if (!file) {
            job.crash = "could not be started (no worker process and no temporary file)";
            return;
        }
        WorkerChannel channel(::fileno(file.get()));
        try {
            channel.result(work_(j, channel));
        } catch (...) {
            channel.flush();
            job.crash = "stopped by an unexpected error";
        }
        ::lseek(::fileno(file.get()), 0, SEEK_SET);
        std::vector<char> block(64 * 1024);
        ssize_t n = 0;
        while ((n = ::read(::fileno(file.get()), block.data(), block.size())) > 0) {
            feed(j, block.data(), static_cast<std::size_t>(n));
        }
        if (!job.has_result && job.crash.empty()) {
            job.crash = "ended before reporting a result";
        }
    }

    void waitForOutput()
    {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t j = 0; j < jobs_.size(); ++j) {
            if (jobs_[j].state == Job::State::running) {
                fds.push_back(pollfd{jobs_[j].fd, POLLIN, 0});
                which.push_back(j);
            }
        }
        if (fds.empty()) {
            return;
        }
        const int ready = ::poll(fds.data(), fds.size(), tick_ms);
        if (ready <= 0) {
            return; // timeout, or EINTR: the loop comes back
        }
        std::vector<char> block(64 * 1024);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) {
                continue;
            }
            const std::size_t j = which[i];
            const ssize_t n = ::read(fds[i].fd, block.data(), block.size());
            if (n > 0) {
                feed(j, block.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                end(j);
            }
        }
    }

    void end(std::size_t j)
    {
        Job& job = jobs_[j];
        ::close(job.fd);
        job.fd = -1;
        int status = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(job.pid, &status, 0);
        } while (got < 0 && errno == EINTR);
        if (!job.has_result) {
            // A worker that ends once the run is stopping was ended by the stop (or by the
            // same signal from the terminal), not by a fault of its own.
            if (stopRequested()) {
                job.stopped = true;
            } else {
                job.crash =
                    got == job.pid ? describeExit(status) : "ended and could not be waited for";
            }
        }
        job.state = Job::State::ended;
        --running_;
    }

    void feed(std::size_t j, const char* data, std::size_t size)
    {
        Job& job = jobs_[j];
        job.partial.append(data, size);
        std::size_t pos = 0;
        while (job.partial.size() - pos >= header_size) {
            const char* p = job.partial.data() + pos;
            const std::size_t length = getLength(p + 1);
            if (job.partial.size() - pos - header_size < length) {
                break;
            }
            handle(j, p[0], p + header_size, length);
            pos += header_size + length;
        }
        job.partial.erase(0, pos);
    }

    void handle(std::size_t j, char type, const char* payload, std::size_t length)
    {
        Job& job = jobs_[j];
        switch (type) {
        case msg_progress:
            if (length == 16 && events_.progress) {
                events_.progress(j, getInt64(payload), getInt64(payload + 8));
            }
            break;
        case msg_result:
            job.has_result = true;
            job.ok = length == 1 && payload[0] == 1;
            break;
        case msg_out:
        case msg_err:
            if (j == head_) {
                dispatch(j, type, payload, length);
            } else {
                const char header[header_size] = {type, static_cast<char>(length & 0xff),
                                                  static_cast<char>((length >> 8) & 0xff),
                                                  static_cast<char>((length >> 16) & 0xff),
                                                  static_cast<char>((length >> 24) & 0xff)};
                job.spill.append(header, header_size);
                job.spill.append(payload, length);
            }
            break;
        default:
            break; // not ours: ignored
        }
    }

    void dispatch(std::size_t j, char type, const char* payload, std::size_t length)
    {
        const auto& to = type == msg_out ? events_.out : events_.err;
        if (to) {
            to(j, std::string_view(payload, length));
        }
    }

    // Replays the kept messages of each job that comes to its turn, and reports the ended ones.
    void advanceHead()
    {
        while (head_ < jobs_.size()) {
            Job& job = jobs_[head_];
            if (job.state == Job::State::waiting) {
                return;
            }
            if (job.stopped) {
                job.spill.drain([](const char*, std::size_t) {}); // a part of a job: not kept
                ++failed_;
                if (events_.not_run) {
                    events_.not_run(head_);
                }
                ++head_;
                continue;
            }
            std::string kept;
            job.spill.drain([&](const char* data, std::size_t size) {
                kept.append(data, size);
                std::size_t pos = 0;
                while (kept.size() - pos >= header_size) {
                    const std::size_t length = getLength(kept.data() + pos + 1);
                    if (kept.size() - pos - header_size < length) {
                        break;
                    }
                    dispatch(head_, kept[pos], kept.data() + pos + header_size, length);
                    pos += header_size + length;
                }
                kept.erase(0, pos);
            });
            if (job.state == Job::State::running) {
                return; // from now on its messages go straight out
            }
            const bool ok = job.has_result && job.ok;
            if (!ok) {
                ++failed_;
            }
            if (events_.finished) {
                events_.finished(head_, ok, job.has_result ? std::string_view{} : job.crash);
            }
            ++head_;
        }
    }

    std::vector<Job> jobs_;
    std::size_t parallel_;
    const std::function<bool(std::size_t, WorkerChannel&)>& work_;
    const WorkerEvents& events_;
    WorkerMode mode_;
    std::size_t head_ = 0;
    std::size_t running_ = 0;
    std::size_t failed_ = 0;
    bool stopped_ = false;
};

} // namespace

void WorkerChannel::append(char type, std::string_view payload)
{
    buffer_.push_back(type);
    putLength(buffer_, payload.size());
    buffer_.append(payload);
}

void WorkerChannel::out(std::string_view text)
{
    append(msg_out, text);
    if (buffer_.size() >= send_threshold) {
        flush();
    }
}

void WorkerChannel::err(std::string_view text)
{
    append(msg_err, text);
    flush();
}

void WorkerChannel::progress(std::int64_t done, std::int64_t total)
{
    progress_kept_ = true;
    kept_done_ = done;
    kept_total_ = total;
    const auto now = std::chrono::steady_clock::now();
    if (now - progress_sent_ >= progress_interval) {
        progress_sent_ = now;
        flush();
    }
}

void WorkerChannel::result(bool ok)
{
    append(msg_result, std::string_view(ok ? "\1" : "\0", 1));
    flush();
}

void WorkerChannel::flush()
{
    if (progress_kept_) {
        std::string payload;
        putInt64(payload, kept_done_);
        putInt64(payload, kept_total_);
        append(msg_progress, payload);
        progress_kept_ = false;
    }
    writeAll(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void WorkerChannel::writeAll(const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return; // the parent has gone (or the disk is full): nobody left to tell
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::size_t runWorkers(std::size_t count,
                       std::size_t parallel,
                       const std::function<bool(std::size_t job, WorkerChannel& channel)>& work,
                       const WorkerEvents& events,
                       WorkerMode mode)
{
    Pool pool(count, parallel, work, events, mode);
    return pool.run();
}
