// SPDX-License-Identifier: MIT
// HostDriver: this host's driver for the VelmMetrivox patch. It makes the host's calls in the
// host's order: the class queries and init at construction; then runs of startExecution,
// enableExecution, frames, disableExecution and stopExecution; dealloc (or finalize) at the end.
// A start that answers NO ends the run before it begins: no frame, no disable, no stop follows.
// Frames are paced on a steady clock at a chosen rate (live) or run back to back on virtual time
// (frame n at n / fps; every time-of-day reading of the plug-in's clock during frame n is
// floor(n * 1e6 / fps) us after a base of 0). After each frame an observer sees what it did.
// Step by step: startRun, runFrame, stopRun, so a program can act between frames.
// Host thread only; runFrame allocates nothing of its own.
#pragma once

#include "QCPlugIn.h"
#include "VelmMetrivoxPlugIn.h"
#include "VirtualClock.h"

#include <AL/alc.h>

#include <sys/time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

enum class HostClock {
    live, ///< frames paced at fps on a steady clock; the plug-in's clock reads the time of day
    virtual_time, ///< frames back to back; the plug-in's clock reads virtual time
};

struct HostOptions
{
    double fps = 60.0; ///< frames per second, positive and finite
    HostClock clock = HostClock::live;
    bool garbage_collection = false; ///< end the instance with finalize instead of dealloc
};

// What one frame did, seen after it. Pointers are valid until the next frame or run change.
struct FrameReport
{
    std::uint64_t frame;     ///< the driver's frame index n, counted across runs
    std::uint64_t run_frame; ///< the frame's index within its run
    double host_time_s;      ///< s, the time argument handed to execute
    bool cycle_ran;          ///< false when the frame found the plug-in unstarted
    float process_time_s;    ///< s, the time handed to the detector's process
    int winner_key;          ///< tenths of BPM, the detector's winner after the frame
    bool score_looked_up;    ///< the latch step read the winner's score ...
    float score;             ///< ... and this was it (the report makes no look-up of its own)
    bool bpm_latch;          ///< the latch after the frame
    double output_bpm;       ///< BPM, outputBPM after the frame
    bool output_bpm_written; ///< outputBPM was written at least once
    double output_beat;      ///< outputBeat after the frame

    // The plug-in's capture state, read only.
    ALCdevice* audio_device;          ///< the open capture device, or null
    int captured_frames;              ///< frames read into audio_buffer this frame
    const std::uint8_t* audio_buffer; ///< 44100 bytes: 11025 frames of two LE 16-bit samples
    const AlcApi* audio_api;          ///< the table capture goes through (e.g. for ALC_CONNECTED)
    const Metrivox* detector;         ///< the detector after the frame (null before the first)
};

class FrameObserver
{
  public:
    virtual ~FrameObserver() = default;
    // Host thread, after every frame; must not call back into the driver's run control.
    virtual void frameDone(const FrameReport& report) = 0;
};

class HostDriver
{
  public:
    // The class queries, init, and the inputs set to their ports' default values. The instance
    // is made here unless one is handed in (a subclass, say, that records the calls). Throws
    // std::invalid_argument for a bad frame rate, std::runtime_error when init does not answer
    // the instance.
    explicit HostDriver(const HostOptions& options = {},
                        std::unique_ptr<VelmMetrivoxPlugIn> instance = nullptr);
    // Ends a run in progress (disable, stop), then dealloc or finalize.
    ~HostDriver();
    HostDriver(const HostDriver&) = delete;
    HostDriver& operator=(const HostDriver&) = delete;

    // The class queries' answers, as read at construction.
    const QCDictionary& plugInAttributes() const { return attributes_; }
    // For one of QCPlugIn::port_keys; nil for any other key.
    const std::optional<QCDictionary>& portAttributes(std::string_view key) const;
    QCPlugInExecutionMode executionMode() const { return execution_mode_; }
    QCPlugInTimeMode timeMode() const { return time_mode_; }

    // Sets an input port between frames; false for a key that is not an input.
    bool setInput(std::string_view key, double value);
    // Seen after every frame; null for none. The observer must outlive its use.
    void setObserver(FrameObserver* observer) { observer_ = observer; }

    // startExecution, then enableExecution if it answered YES. Answers the start's answer; on
    // NO the run is over. Does nothing and answers true while a run is going.
    bool startRun();
    bool running() const { return running_; }
    // One frame of the current run: in live mode waits until it is due. False, with no call
    // made, when no run is going.
    bool runFrame();
    // Up to count frames; answers how many ran.
    std::uint64_t runFrames(std::uint64_t count);
    // disableExecution, then stopExecution; nothing when no run is going.
    void stopRun();

    std::uint64_t nextFrame() const { return next_frame_; }
    // Virtual time: the frame in progress or last run. A replay device reads it.
    const VirtualClock& virtualClock() const { return clock_; }
    const HostOptions& options() const { return options_; }
    QCPlugIn& plugIn() { return *plugin_; }
    const QCPlugIn& plugIn() const { return *plugin_; }

  private:
    void pace();
    static int virtualTimeOfDay(void* context, timeval* tv, struct timezone* tz);

    HostOptions options_;
    VirtualClock clock_;
    QCDictionary attributes_;
    std::array<std::optional<QCDictionary>, QCPlugIn::port_keys.size()> port_attributes_;
    QCPlugInExecutionMode execution_mode_;
    QCPlugInTimeMode time_mode_;
    std::unique_ptr<QCPlugIn> plugin_;
    QCPlugInContext context_{};
    QCDictionary arguments_;
    FrameObserver* observer_ = nullptr;

    bool running_ = false;
    bool installed_time_source_ = false;
    std::uint64_t next_frame_ = 0;
    std::uint64_t run_frame_ = 0;
    std::chrono::steady_clock::time_point run_start_{};
    std::chrono::steady_clock::time_point pace_base_{};
    std::uint64_t pace_base_frame_ = 0;
};
