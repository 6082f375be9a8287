// SPDX-License-Identifier: MIT
// CaptureWorker: capture and the plug-in in a process of their own, so that a call into the sound
// system that never returns can be abandoned (the process killed) and capture started afresh in a
// new one, while the parent's outputs stay up. The parent spawns the program again as a worker
// (fork, then exec); the worker runs the host driver live and sends one record per frame through
// a pipe: the frame report's scalars, ALC_CONNECTED, the detector's band support and the samples.
// Real-time contract: in the parent, wait() and what it answers allocate nothing in steady state
// (the buffers are made once); spawn, kill and stop allocate and may take a few ms.
#pragma once

#include "HostDriver.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CaptureWorker
{
  public:
    struct Settings
    {
        double fps = 60.0; ///< frames per second the worker paces
        double min_bpm = velm::default_min_bpm;
        double max_bpm = velm::default_max_bpm;
        std::optional<std::string> device; ///< the capture device to open; none: the default
        /// The program to run as the worker: this one, unless a test names the built program.
        std::string program = "/proc/self/exe";
        double start_timeout_s = 2.0;  ///< a start that does not answer within this is stuck
        double answer_timeout_s = 2.0; ///< beyond one frame period, between records
    };

    // What wait() found.
    enum class Got {
        nothing,      ///< no record within the wait
        started,      ///< the start answered YES; the device list is in
        start_failed, ///< the start answered NO (the worker has ended)
        frame,        ///< one frame's record: report(), connected(), support()
        ended,        ///< the worker went away (or sent what cannot be read); it is reaped
    };

    explicit CaptureWorker(Settings settings);
    // Kills a worker that still runs.
    ~CaptureWorker();
    CaptureWorker(const CaptureWorker&) = delete;
    CaptureWorker& operator=(const CaptureWorker&) = delete;

    const Settings& settings() const { return settings_; }

    // Starts a new worker (killing one that runs). False, with the reason in error(), when no
    // process could be made.
    bool spawn();
    bool running() const { return pid_ > 0; }
    // The worker has answered its start with YES.
    bool started() const { return started_; }
    pid_t pid() const { return pid_; }

    // Waits up to timeout_s for one message of the worker. Frame thread; allocates nothing
    // once the worker has started.
    Got wait(double timeout_s);

    // The latest frame, rebuilt in this process: the audio points at this process' copy, there
    // is no device, table or detector (support() stands in for the detector's band support).
    const FrameReport& report() const { return report_; }
    bool connected() const { return connected_; }
    int support() const { return support_; }

    // What the worker's start printed as the device list, and the names it listed.
    const std::string& deviceList() const { return device_list_; }
    const std::vector<std::string>& deviceNames() const { return device_names_; }
    const std::string& error() const { return error_; }

    // SIGKILL and reap: nothing the worker was doing is waited for.
    void kill();
    // Asks the worker to stop as the host would (disable, stop), waits up to grace_s for it to
    // end, then kills it.
    void stop(double grace_s = 0.3);

  private:
    bool readMessage(Got* got);
    void reap(bool wait_long);

    Settings settings_;
    pid_t pid_ = -1;
    int records_fd_ = -1; ///< read end of the records pipe
    int control_fd_ = -1; ///< write end of the control pipe: closing it asks the worker to stop
    bool started_ = false;
    std::vector<std::uint8_t> buffer_; ///< bytes read and not yet taken
    std::size_t have_ = 0;
    std::vector<std::uint8_t> audio_; ///< the latest frame's captured frames
    FrameReport report_{};
    bool connected_ = false;
    int support_ = 0;
    std::uint64_t frames_ = 0;
    std::string device_list_;
    std::vector<std::string> device_names_;
    std::string error_;
};

// The worker's side. The program runs it when its arguments are a worker's (see spawn); answers
// the exit code.
bool isCaptureWorkerCall(int argc, char** argv);
int runCaptureWorker(int argc, char** argv);
