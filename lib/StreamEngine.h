// SPDX-License-Identifier: MIT
// StreamEngine: the C API's engine. Audio handed in blocks of any size at any rate is converted to
// the capture format (88200 Hz 16-bit stereo: libsoxr as decode/ does for files, then the same
// rounding) and queued for a replay device; the host driver runs frame n on virtual time as soon as
// the audio that frame n receives (and one frame more, so the device never takes the queue's end
// for the audio's) is there. So the frames are those `analyze` runs on the same audio, and the told
// state tells what `analyze --events` tells. finish() ends the audio as the end of a file does.
// Uses the plug-in's module state: one engine per process (the C API refuses a second).
// The tempo ranges are chosen by the caller (chooseTempoRanges): the plug-in's inputs take theirs,
// the tracker its own.
// Real-time contract: process() allocates nothing once the device's buffer has grown to its
// backlog (in the first frames); setRanges() and setEngine() allocate.
#pragma once

#include "Events.h"
#include "HostDriver.h"
#include "Options.h"
#include "ReplayDevice.h"
#include "ToldState.h"
#include "VelmMetrivoxPlugIn.h"
#include "velm_metrivox.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct soxr;

// An event as the C API hands it on (its source names static text).
vmx_event cEvent(const Event& e);

class StreamEngine : private FrameObserver
{
  public:
    static constexpr double fps = 60.0;               ///< the virtual host's frame rate, analyze's
    static constexpr std::size_t chunk_frames = 4096; ///< input frames converted at once
    static constexpr std::size_t resampled_frames = 8192; ///< output frames per soxr step

    // The config must have been checked and its ranges chosen for its engine (vmx_create does).
    // Throws std::runtime_error when the resampler or the run cannot be set up.
    StreamEngine(const vmx_config& config, const TempoRanges& ranges);
    ~StreamEngine() override;
    StreamEngine(const StreamEngine&) = delete;
    StreamEngine& operator=(const StreamEngine&) = delete;

    void setEventCallback(vmx_event_fn fn, void* user);
    // Fills result; answers an empty string, or why it failed.
    std::string process(const float* samples, std::size_t frames, vmx_result& result);
    std::string finish(vmx_result& result);
    bool finished() const { return finished_; }
    std::size_t beatBound(std::size_t frames) const;

    // New ranges for the engine running: the plug-in's inputs take them (its detector starts
    // again when they change); with the tracker a new range starts what is told again.
    void setRanges(const TempoRanges& ranges);
    // Another engine, with the ranges chosen for it: what is told starts again.
    void setEngine(Engine engine, const TempoRanges& ranges);
    // False for a control the told state does not take (e.g. a factor of 0).
    bool control(ControlKind kind, double value);

  private:
    // The queue the replay device pulls from: converted frames not yet pulled.
    class Queue : public FrameSource
    {
      public:
        Queue();
        void append(const std::int16_t* stereo, std::size_t frames);
        std::size_t pull(std::int16_t* out, std::size_t max_frames) override;
        void end() { ended_ = true; }
        std::uint64_t appended() const { return appended_; }
        bool starved() const { return starved_; }

      private:
        std::vector<std::int16_t> samples_;
        std::size_t begin_ = 0; ///< frames
        std::size_t end_ = 0;   ///< frames
        std::uint64_t appended_ = 0;
        bool ended_ = false;
        bool starved_ = false; ///< pulled empty before the end: a scheduling fault
    };

    void frameDone(const FrameReport& report) override;
    void beginResult(vmx_result& result);
    void endResult(vmx_result& result) const;
    // Converted frames: queue them, then run every frame whose audio is all there.
    void deliver(const float* frames, std::size_t count);
    void runReadyFrames();
    std::string resample(const float* in, std::size_t frames, bool drain);

    double rate_;
    int channels_;
    int channels_used_; ///< 1 or 2
    bool resampling_;
    soxr* resampler_ = nullptr;
    std::vector<float> scratch_;          ///< chunk_frames frames of channels_used_
    std::vector<float> resampled_;        ///< resampled_frames frames of channels_used_
    std::vector<std::int16_t> converted_; ///< the capture format's frames

    Queue queue_;
    HostDriver host_;
    ReplayDevice device_;
    velm::ModuleSettings module_; ///< after the device: the module lets go of it first
    Engine engine_;
    rhythm::TrackerSettings tracker_range_; ///< what the tracker may tell, as chosen
    std::optional<ToldState> told_;
    EventTracker events_;
    vmx_event_fn on_event_ = nullptr;
    void* user_ = nullptr;

    ToldFrame last_{};
    std::uint64_t frames_in_ = 0;   ///< input frames handed in before this block
    std::uint64_t block_start_ = 0; ///< frames_in_ at the start of the current call
    vmx_result* result_ = nullptr;  ///< the current call's, during process and finish
    bool finished_ = false;
};
