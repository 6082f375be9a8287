// SPDX-License-Identifier: MIT
#include "LiveSession.h"

#include "Control.h"
#include "ControlEvents.h"
#include "Interrupt.h"
#include "Output.h"
#include "Terminal.h"
#include "VelmMetrivoxPlugIn.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <thread>

namespace {

// Seconds on the command's clock as whole ns (rounded), for the clocks that must not drift.
std::int64_t toNs(double seconds)
{
    return static_cast<std::int64_t>(std::llround(seconds * 1e9));
}

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    // double on purpose: seconds and microseconds into seconds
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

// --- The session ---

LiveSession::LiveSession(const LiveSettings& settings,
                         LiveDisplay& display,
                         velm::ModuleSettings& module,
                         std::ostream& list_out,
                         Watchdog* watchdog,
                         Output* outputs)
    : settings_(settings), display_(display), module_(module), list_out_(list_out),
      watchdog_(watchdog), outputs_(outputs), host_(settings.host),
      told_(ToldSettings{.silence_threshold_dbfs = settings.silence_threshold_dbfs,
                         .offset_ms = settings.offset_ms,
                         .engine = settings.engine,
                         .tracker_range = settings.tracker_range})
{
    host_.setObserver(&observer_);
    host_.setInput("inputMinBPM", settings.min_bpm);
    host_.setInput("inputMaxBPM", settings.max_bpm);
}

LiveSession::~LiveSession()
{
    stopRun();
}

double LiveSession::now() const
{
    if (settings_.host.clock == HostClock::virtual_time) {
        return virtual_offset_s_ + host_.virtualClock().secondsAt(host_.nextFrame());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - settings_.epoch)
        .count();
}

bool LiveSession::startRun(bool first)
{
    if (first) {
        list_capture_.str("");
        module_.listDevicesTo(list_capture_);
    } else {
        // A list every second while waiting would bury the messages.
        module_.listDevicesTo(static_cast<std::FILE*>(nullptr));
    }
    const bool started = [this] {
        const WatchedCall watched(watchdog_, WatchPhase::starting);
        return host_.startRun();
    }();
    if (first) {
        const std::string list = list_capture_.str();
        list_out_ << list;
        list_out_.flush();
        listed_ = velm::ModuleView().listedDevices();
    }
    if (started) {
        told_.startRun();
        last_audio_s_ = now();
    }
    return started;
}

bool LiveSession::deviceConnected() const
{
    const WatchedCall watched(watchdog_, WatchPhase::frame);
    return velm::ModuleView().deviceConnected();
}

void LiveSession::stopRun()
{
    if (!host_.running()) {
        return;
    }
    const WatchedCall watched(watchdog_, WatchPhase::stopping);
    host_.stopRun();
}

bool LiveSession::start()
{
    const bool started = worker_ != nullptr ? startWorker() : startRun(true);
    if (started) {
        ++summary_.runs;
    }
    return started;
}

void LiveSession::tell(ToldInput input)
{
    input.link_peers = link_peers_ ? link_peers_() : -1;
    const ToldFrame& frame = told_.update(input);
    const std::span<const Event> events = events_.update(frame);
    display_.frame(frame, events);
    if (told_observer_) {
        told_observer_(frame);
    }
    if (outputs_ != nullptr) {
        outputs_->frame(frame);
    }
    if (!output_failed_ && !display_.outputGood()) {
        output_failed_ = true;
        write_errno_ = display_.outputErrno();
    }
}

void LiveSession::frameDone(double time_s)
{
    const FrameReport& report = observer_.last;
    if (report.captured_frames > 0) {
        last_audio_s_ = time_s;
        if (lost_) {
            lost_ = false;
            not_answering_ = false;
            display_.message(fmt::format("velm-metrivox: input is back on {}; listening again",
                                         settings_.input));
        }
    }
    tell(ToldInput{.time_s = time_s,
                   .time_ns = toNs(time_s),
                   .frame_period_s = 1.0 / settings_.host.fps,
                   .report = &report,
                   .lost = lost_,
                   .support = support_});
}

void LiveSession::endLostRun(double time_s, std::string_view why)
{
    if (!lost_) {
        lost_ = true;
        ++summary_.losses;
        display_.message(
            fmt::format("velm-metrivox: input lost ({} on {}); trying again every second", why,
                        settings_.input));
    }
    stopRun();
    // Nothing downstream is told a tempo while there is no input.
    tell(ToldInput{.time_s = time_s,
                   .time_ns = toNs(time_s),
                   .frame_period_s = 1.0 / settings_.host.fps,
                   .report = nullptr,
                   .lost = true});
    // The next run's first frame reports both inputs as changed, so it builds a new detector.
}

// Until the told state takes the controls up (into its Overrides), each one received is only told
// as a JSON control event. At most 64 a frame, so a flood cannot hold the frame up.
void LiveSession::drainControls()
{
    if (controls_ == nullptr) {
        return;
    }
    constexpr int most_per_frame = 64; // far more than hands or a controller send in a frame
    const auto epoch_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.epoch.time_since_epoch())
            .count();
    Control c;
    for (int i = 0; i < most_per_frame && controls_->pop(c); ++i) {
        // Live, the time it was received; on virtual time (or unstamped), now.
        const double time_s = settings_.host.clock == HostClock::live && c.at_ns != 0
                                  ? static_cast<double>(c.at_ns - epoch_ns) / 1e9
                                  : now();
        told_.apply(c, time_s);
        if (display_.jsonLines()) {
            display_.jsonLine(controlEventJson(c, time_s));
        }
    }
}

bool LiveSession::waitUntil(double t)
{
    if (settings_.host.clock == HostClock::virtual_time) {
        const double at = now();
        if (t > at) {
            virtual_offset_s_ += t - at;
        }
        return !interruptRequested() && !timeUp(now());
    }
    while (!interruptRequested()) {
        const double at = now();
        if (timeUp(at)) {
            return false;
        }
        if (at >= t) {
            return true;
        }
        // Short slices, so an interrupt is seen within one.
        const double slice = std::min(t - at, 0.05);
        std::this_thread::sleep_for(std::chrono::duration<double>(slice));
    }
    return false;
}

int LiveSession::run()
{
    const double cpu_before = threadCpuSeconds();
    if (worker_ != nullptr) {
        return runWorker(cpu_before);
    }
    const double frame_period_s = 1.0 / settings_.host.fps;
    // Before a frame whose pacing would sleep long, wait here in slices instead, so an interrupt
    // is seen quickly at any frame rate; the driver then sleeps only what is left.
    const bool long_frames = settings_.host.clock == HostClock::live && frame_period_s > 0.05;
    double run_start_s = now();
    std::uint64_t run_frames = 0;
    double next_try_s = 0.0;

    while (!interruptRequested() && !output_failed_ && !timeUp(now())) {
        if (!host_.running()) {
            // The input is lost: a new start every retry interval. It is back once a frame of
            // the new run captures audio.
            if (!waitUntil(next_try_s)) {
                break;
            }
            drainControls();
            if (before_step_) {
                before_step_(now());
            }
            ++summary_.start_tries;
            bool started = startRun(false);
            if (started && !deviceConnected()) {
                stopRun(); // opened, but still disconnected
                started = false;
            }
            if (!started) {
                next_try_s = std::max(next_try_s + settings_.retry_interval_s, now());
                continue;
            }
            ++summary_.runs;
            run_start_s = now();
            run_frames = 0;
            continue;
        }

        if (long_frames) {
            const double due = run_start_s + static_cast<double>(run_frames) * frame_period_s;
            if (now() - due > frame_period_s) {
                // The driver takes up the rate from now after a late frame; so does this wait.
                run_start_s = now();
                run_frames = 0;
            } else if (!waitUntil(due - 0.02)) {
                break;
            }
        }
        if (before_step_) {
            before_step_(now());
        }
        drainControls();
        {
            const WatchedCall watched(watchdog_, WatchPhase::frame);
            host_.runFrame();
        }
        ++summary_.frames;
        ++run_frames;
        const double time_s = settings_.host.clock == HostClock::virtual_time
                                  ? virtual_offset_s_ + observer_.last.host_time_s
                                  : now();
        const bool connected = observer_.last.audio_device == nullptr || deviceConnected();
        frameDone(time_s);

        if (!connected) {
            endLostRun(time_s, "the device reports it is disconnected");
            next_try_s = time_s + settings_.retry_interval_s;
        } else if (time_s - last_audio_s_ > settings_.loss_timeout_s) {
            endLostRun(time_s, fmt::format("no audio for {:g} s", settings_.loss_timeout_s));
            next_try_s = time_s + settings_.retry_interval_s;
        }
    }

    stopRun();
    return finish(cpu_before);
}

int LiveSession::finish(double cpu_before)
{
    display_.finish();
    summary_.seconds = now();
    summary_.loop_cpu_s = threadCpuSeconds() - cpu_before;
    if (output_failed_) {
        // A reader that went away (a closed pipe) ends the conversation; anything else failed.
        if (write_errno_ == EPIPE) {
            return 0;
        }
        display_.message(fmt::format("velm-metrivox: writing to standard output failed ({}); "
                                     "stopped (check where the output goes: a full disk, a "
                                     "closed file)",
                                     std::strerror(write_errno_)));
        return 1;
    }
    return 0;
}

// --- The demo's input ---

std::size_t DemoInput::GrooveSource::pull(std::int16_t* out, std::size_t max_frames)
{
    groove.render(out, max_frames);
    return max_frames;
}

DemoInput::DemoInput(double bpm) : source_(bpm), device_(source_)
{
    device_.setDeviceName(device_name);
}

DemoInput::DemoInput(double bpm, const VirtualClock& clock) : source_(bpm), device_(source_, clock)
{
    device_.setDeviceName(device_name);
}
