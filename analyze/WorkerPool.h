// SPDX-License-Identifier: MIT
// WorkerPool: runs jobs each in a forked process of its own, a given number at once, and hands
// their output back in job order. A worker talks to the parent through a pipe in framed messages
// (text for standard output, text for standard error, progress, its result). The parent streams
// the lowest unfinished job's messages as they come and keeps the others' (in memory, then in an
// unnamed temporary file beyond a megabyte) until their turn, so the order is that of the jobs
// whatever the timing. A worker that dies without a result (a signal, an exit, an exception) is
// reported as that job's failure; the parent never waits on anything but its workers' pipes.
// A run can be stopped (an interrupt, an output that failed): no job starts after that, the
// running workers are killed, every result already sent is still handed on, and the jobs left
// without one are named. A worker starts with SIGINT and SIGTERM at their default action.
// Parent side single-threaded; the parent must have no other threads while it forks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The worker's end of its pipe. Text is buffered and sent in whole messages, so a worker that
// dies mid-way never leaves half a message behind.
class WorkerChannel
{
  public:
    explicit WorkerChannel(int fd) : fd_(fd) {}
    void out(std::string_view text);
    void err(std::string_view text);
    // Frames done and expected in all (-1: unknown). Sent at once when none was sent for 50 ms
    // (the parent draws its bar every 100 ms), else kept, the latest only, for the next send.
    void progress(std::int64_t done, std::int64_t total);
    // Sends whatever is buffered.
    void flush();
    // The job's result: its last message.
    void result(bool ok);
    // The pipe's descriptor (for tests that write broken messages of their own).
    int descriptor() const { return fd_; }

  private:
    void append(char type, std::string_view payload);
    void writeAll(const char* data, std::size_t size);

    int fd_;
    std::string buffer_;
    bool progress_kept_ = false;
    std::int64_t kept_done_ = 0;
    std::int64_t kept_total_ = 0;
    std::chrono::steady_clock::time_point progress_sent_{};
};

// What the parent hands on, in job order for out, err and finished.
struct WorkerEvents
{
    std::function<void(std::size_t job, std::string_view text)> out;
    std::function<void(std::size_t job, std::string_view text)> err;
    // The job's worker ended: ok is its result; when it sent none, why it ended ("killed by
    // signal 9 (Killed)", "exited with status 3") is in `crash`, else `crash` is empty.
    std::function<void(std::size_t job, bool ok, std::string_view crash)> finished;
    // Any job, as it comes; also called with job == npos about ten times a second while waiting.
    std::function<void(std::size_t job, std::int64_t done, std::int64_t total)> progress;
    // Asked at least ten times a second and whenever a worker ends; once it answers true the run
    // stops: no job starts, running workers are killed (SIGKILL) after what they sent is read,
    // and a worker that ended without a result from then on counts as stopped, not crashed.
    std::function<bool()> stop;
    // After a stop, in job order among the others: a job that has no result (never started,
    // killed, or ended by the signal that stopped the run). It counts as failed.
    std::function<void(std::size_t job)> not_run;
};

enum class WorkerMode {
    processes,  ///< each job in a forked worker process
    in_process, ///< each job in this process, one after the other, its output as a worker's
};

// Runs work(job, channel) for every job in [0, count), in job order, at most `parallel` at once
// (at least one); what work answers is the job's result. When a worker process cannot be made,
// the job runs in this process once no worker is running (its output still in order). Answers
// how many jobs failed (those not run after a stop included).
std::size_t runWorkers(std::size_t count,
                       std::size_t parallel,
                       const std::function<bool(std::size_t job, WorkerChannel& channel)>& work,
                       const WorkerEvents& events,
                       WorkerMode mode = WorkerMode::processes);
