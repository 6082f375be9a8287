// SPDX-License-Identifier: MIT
// LiveSession: the frame loop of `listen` and `demo`. It runs the plug-in under the host driver,
// hands each frame to the told state and what it tells to the display and the outputs, and
// stops as the host would (disable, stop) on --seconds, an interrupt or a closed output. When the
// input is lost (ALC_CONNECTED reads 0, or no audio for two seconds) it ends the run, tries a new
// start every second and goes on with a new run, rebuilt from scratch, once the input is back.
// With a capture worker, capture and the plug-in run in that process instead, and a worker that
// stops answering is abandoned and replaced while the outputs go on. DemoInput is the built-in
// demo's device: a groove through a replay device. Real-time contract: the frame loop allocates
// nothing in steady state; every call into the sound system is watched by the watchdog, when one
// is given.
#pragma once

#include "Events.h"
#include "Groove.h"
#include "HostDriver.h"
#include "Level.h"
#include "ReplayDevice.h"
#include "ToldState.h"
#include "VelmMetrivoxPlugIn.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

class CaptureWorker;
class ControlQueue;
class LiveDisplay;
class Output;
class Watchdog;

struct LiveSettings
{
    HostOptions host{}; ///< frame rate, live or virtual time
    double min_bpm = velm::default_min_bpm;
    double max_bpm = velm::default_max_bpm;
    std::optional<double> seconds; ///< s on the command's clock; none: until interrupted
    double silence_threshold_dbfs = SilenceTracker::default_threshold_dbfs;
    Engine engine = Engine::detector;
    rhythm::TrackerSettings tracker_range{}; ///< the tracker's range: --min/--max where given
    bool verbose = false;
    std::string input = "the default capture device"; ///< names the input in messages
    double offset_ms = 0.0; ///< ms, the latency offset to start with (--offset; +: beats earlier)
    double loss_timeout_s = 2.0;   ///< no audio this long while capturing: the input is lost
    double retry_interval_s = 1.0; ///< between starts while the input is lost
    /// 0 s of the command's clock (live time). Virtual time counts from 0 at the first frame.
    std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
};

// What a session did, for --verbose and for tests.
struct SessionSummary
{
    std::uint64_t frames = 0;      ///< frames run, over every run
    std::uint64_t runs = 0;        ///< runs started
    std::uint64_t losses = 0;      ///< times the input was lost
    std::uint64_t start_tries = 0; ///< starts tried while the input was lost
    double seconds = 0.0;          ///< s on the command's clock at the end
    double loop_cpu_s = 0.0;       ///< CPU time of the thread that ran the frames, s
};

class LiveSession
{
  public:
    // The display, the module settings, the watchdog and the outputs (either may be null; an
    // OutputList for several, started by the caller) must outlive the session. The device list of
    // the first start goes to list_out, later starts list nothing; the module settings (the capture
    // table and device) are the caller's.
    LiveSession(const LiveSettings& settings,
                LiveDisplay& display,
                velm::ModuleSettings& module,
                std::ostream& list_out,
                Watchdog* watchdog = nullptr,
                Output* outputs = nullptr);
    ~LiveSession();
    LiveSession(const LiveSession&) = delete;
    LiveSession& operator=(const LiveSession&) = delete;

    HostDriver& host() { return host_; }
    const LiveSettings& settings() const { return settings_; }

    // The first start: lists the devices and opens capture. False, with nothing open and no
    // frame run, when it could not.
    bool start();
    // The names the first start listed.
    const std::vector<std::string>& listedDevices() const { return listed_; }
    // The first start failed because it did not answer in time (the sound server is stuck).
    bool startTimedOut() const { return start_timed_out_; }

    // Capture and the plug-in run in this worker's processes from start() on, not here; the
    // module settings are then not used. Call before start(); the worker must outlive the session.
    void setWorker(CaptureWorker* worker) { worker_ = worker; }
    // What the latest frame told.
    const ToldFrame& told() const { return told_.frame(); }

    // Runs frames until --seconds, an interrupt, or a failed write to the output, recovering
    // from a lost input; then stops as the host would and ends the display. Answers the exit
    // code. Needs a successful start().
    int run();

    // Called before every frame and before every start tried while the input is lost, with the
    // time on the command's clock (tests use it to take an input away and give it back).
    void setBeforeStep(std::function<void(double now_s)> hook) { before_step_ = std::move(hook); }

    const SessionSummary& summary() const { return summary_; }

    // The queue of the operator's live controls, drained before every frame (may be null; must
    // outlive the session).
    void setControls(ControlQueue* controls) { controls_ = controls; }

    // Where the number of Ableton Link peers is read each frame, to be shown (none: no Link).
    void setLinkPeers(std::function<int()> peers) { link_peers_ = std::move(peers); }

    // Called on the frame thread once per frame told, with the record, before the outputs.
    void setToldObserver(std::function<void(const ToldFrame&)> observer)
    {
        told_observer_ = std::move(observer);
    }

  private:
    // Keeps the driver's report of the latest frame.
    class Observer : public FrameObserver
    {
      public:
        void frameDone(const FrameReport& report) override { last = report; }
        FrameReport last{};
    };

    double now() const;
    bool startRun(bool first);
    bool deviceConnected() const;
    void stopRun();
    void frameDone(double time_s);
    // Ends a run whose input is lost: says so once per loss, stops, tells no signal.
    void endLostRun(double time_s, std::string_view why);
    // Waits until t on the command's clock; false when interrupted or past --seconds first.
    bool waitUntil(double t);
    bool timeUp(double t) const { return settings_.seconds && t >= *settings_.seconds; }
    void tell(ToldInput input);
    void drainControls();
    int finish(double cpu_before);
    // The same with a capture worker (LiveSessionWorker.cpp).
    bool startWorker();
    int runWorker(double cpu_before);
    void notAnswering(bool starting); // says so once per loss
    void tellLost(double time_s);

    LiveSettings settings_;
    LiveDisplay& display_;
    velm::ModuleSettings& module_;
    std::ostream& list_out_;
    Watchdog* watchdog_;
    Output* outputs_;
    HostDriver host_;
    Observer observer_;
    ToldState told_;
    EventTracker events_;
    std::ostringstream list_capture_;
    std::vector<std::string> listed_;
    std::function<void(double)> before_step_;
    ControlQueue* controls_ = nullptr;
    std::function<void(const ToldFrame&)> told_observer_;
    std::function<int()> link_peers_;
    SessionSummary summary_;

    double virtual_offset_s_ = 0.0; ///< virtual time spent waiting between runs
    double last_audio_s_ = 0.0;     ///< when the current run last captured audio
    bool lost_ = false;             ///< the input is lost and no frame has captured audio since
    bool output_failed_ = false;
    int write_errno_ = 0; ///< errno of the failed write

    CaptureWorker* worker_ = nullptr;
    int support_ = 0;               ///< the worker's band support for the latest frame
    bool start_timed_out_ = false;  ///< the first start did not answer in time
    bool not_answering_ = false;    ///< said so since the input was last back
    double next_lost_tell_s_ = 0.0; ///< while lost with no frames: the next lost frame told
};

// The built-in demo's input: the groove, synthesised as it is read, behind a replay device that
// serves it in real time (or on a virtual clock, for tests).
class DemoInput
{
  public:
    static constexpr const char* device_name = "VelmMetrivox demo groove";

    explicit DemoInput(double bpm);
    DemoInput(double bpm, const VirtualClock& clock);

    ReplayDevice& device() { return device_; }
    AlcApi api() { return device_.api(); }
    const Groove& groove() const { return source_.groove; }

  private:
    struct GrooveSource : FrameSource
    {
        explicit GrooveSource(double bpm) : groove(bpm) {}
        std::size_t pull(std::int16_t* out, std::size_t max_frames) override;
        Groove groove;
    };
    GrooveSource source_;
    ReplayDevice device_;
};
