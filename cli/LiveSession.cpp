// SPDX-License-Identifier: MIT
#include "LiveSession.h"

#include "Interrupt.h"
#include "OscOutput.h"
#include "Terminal.h"
#include "VelmMetrivoxPlugIn.h"
#include "WebServer.h"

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

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    // double on purpose: seconds and microseconds into seconds
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The names in the plug-in's device list: the lines "**NAME**".
std::vector<std::string> listedNames(const std::string& list)
{
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find('\n', at);
        if (end == std::string::npos) {
            end = list.size();
        }
        const std::string_view line(list.data() + at, end - at);
        if (line.size() >= 4 && line.substr(0, 2) == "**" && line.substr(line.size() - 2) == "**") {
            names.emplace_back(line.substr(2, line.size() - 4));
        }
        at = end + 1;
    }
    return names;
}

// Beat in the bar as the OSC output takes it: 0 to 3, or -1 for a value not taken up.
int beatIndex(double output_beat)
{
    return output_beat >= 0.0 && output_beat < 4.0 ? static_cast<int>(output_beat) : -1;
}

} // namespace

// --- The observer: copies what the frame left, so nothing slow runs inside the frame ---

void LiveSession::Observer::frameDone(const FrameReport& report)
{
    bpm_written = report.output_bpm_written;
    output_bpm = report.output_bpm;
    bpm_latch = report.bpm_latch;
    output_beat = report.output_beat;
    host_time_s = report.host_time_s;
    captured_frames = std::clamp(report.captured_frames, 0, 11025);
    // The buffer holds little-endian 16-bit samples; copied, not reinterpreted.
    std::memcpy(samples_.data(), report.audio_buffer,
                static_cast<std::size_t>(captured_frames) * 2 * sizeof(std::int16_t));
    level = measureLevel(samples_.data(), static_cast<std::size_t>(captured_frames));
    connected = true;
    if (report.audio_device != nullptr) {
        ALCint value = 1;
        report.audio_api->alcGetIntegerv(report.audio_api->context, report.audio_device,
                                         ALC_CONNECTED, 1, &value);
        connected = value != 0;
    }
}

// --- The session ---

LiveSession::LiveSession(const LiveSettings& settings,
                         LiveDisplay& display,
                         std::ostream& list_out,
                         Watchdog* watchdog,
                         OscOutput* osc)
    : settings_(settings), display_(display), list_out_(list_out), watchdog_(watchdog), osc_(osc),
      host_(settings.host), silence_(settings.silence_threshold_dbfs)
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
        velm::setDeviceListOutput(list_capture_);
    } else {
        // A list every second while waiting would bury the messages.
        velm::setDeviceListOutput(static_cast<std::FILE*>(nullptr));
    }
    const bool started = [this] {
        const WatchedCall watched(watchdog_, WatchPhase::starting);
        return host_.startRun();
    }();
    if (first) {
        const std::string list = list_capture_.str();
        list_out_ << list;
        list_out_.flush();
        listed_ = listedNames(list);
    }
    if (started) {
        silence_.reset();
        heard_ = false;
        measured_ = false;
        last_audio_s_ = now();
    }
    return started;
}

bool LiveSession::deviceConnected() const
{
    if (velm::audio_device == nullptr) {
        return false;
    }
    const AlcApi& api = velm::audioApi();
    ALCint value = 1;
    const WatchedCall watched(watchdog_, WatchPhase::frame);
    api.alcGetIntegerv(api.context, velm::audio_device, ALC_CONNECTED, 1, &value);
    return value != 0;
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
    const bool started = startRun(true);
    if (started) {
        ++summary_.runs;
    }
    return started;
}

void LiveSession::tell(const FrameOutputs& frame)
{
    const std::span<const Event> events = events_.update(frame);
    display_.frame(frame, events);
    if (osc_ != nullptr) {
        osc_->onFrame(OscFrame{.time_s = frame.time_s,
                               .tempo_published = frame.bpm_written,
                               .bpm = frame.output_bpm,
                               .latched = frame.bpm_latch,
                               .output_beat = beatIndex(frame.output_beat),
                               .signal = frame.signal});
    }
    if (web_ != nullptr) {
        // Stand-in for ToldState (the lead replaces it): the told record from the plug-in's
        // outputs, a beat on each change of outputBeat at the frame's time.
        ToldFrame& t = told_;
        const int beat = beatIndex(frame.output_beat);
        t.beat = beat >= 0 && beat != t.beat_in_bar;
        if (t.beat) {
            t.beat_in_bar = beat;
            t.beat_time_s = frame.time_s;
        }
        t.time_s = frame.time_s;
        t.time_ns = std::llround(frame.time_s * 1e9);
        t.input = frame.signal ? InputState::signal : lost_ ? InputState::lost : InputState::silent;
        t.has_tempo = frame.signal && frame.bpm_written && frame.bpm_latch;
        t.held = t.has_tempo;
        t.bpm = frame.output_bpm;
        t.detector_has_tempo = frame.bpm_written;
        t.detector_bpm = frame.output_bpm;
        t.level_dbfs = frame.level_dbfs;
        web_->publish(webFeedFrom(t));
    }
    if (controls_ != nullptr) {
        // Stand-in for the lead's control handling: each control is only reported, as a JSON
        // line.
        for (Control c; controls_->pop(c);) {
            display_.jsonLine(fmt::format(
                R"({{"event":"control","time":{:.3f},"control":"{}","origin":"{}","value":{}}})",
                frame.time_s, controlName(c.kind), originName(c.origin), c.value));
        }
    }
    last_outputs_ = frame;
    if (!output_failed_ && !display_.outputGood()) {
        output_failed_ = true;
        write_errno_ = errno;
    }
}

void LiveSession::frameDone(double time_s)
{
    const Observer& o = observer_;
    if (o.captured_frames > 0) {
        last_audio_s_ = time_s;
        if (lost_) {
            lost_ = false;
            display_.message(fmt::format("velm-metrivox: input is back on {}; listening again",
                                         settings_.input));
        }
    }
    FrameOutputs frame;
    frame.time_s = time_s;
    frame.bpm_written = o.bpm_written;
    frame.output_bpm = o.output_bpm;
    frame.bpm_latch = o.bpm_latch;
    frame.output_beat = o.output_beat;
    frame.level_dbfs = o.level.rms_dbfs;
    // A run that starts quiet has no signal from its first quiet frame, not a second later: the
    // detector publishes a tempo within a fraction of a second even on silence, and that is not
    // to be told. A frame that captured nothing is no evidence either way.
    const bool signal = silence_.update(time_s, o.level);
    if (o.level.frames > 0) {
        measured_ = true;
        heard_ = heard_ || o.level.rms_dbfs >= silence_.thresholdDbfs();
    }
    frame.signal = signal && (heard_ || !measured_) && !lost_;
    tell(frame);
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
    FrameOutputs frame = last_outputs_;
    frame.time_s = time_s;
    frame.signal = false;
    frame.level_dbfs = -std::numeric_limits<double>::infinity();
    tell(frame);
    // The next run's first frame reports both inputs as changed, so it builds a new detector.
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
        {
            const WatchedCall watched(watchdog_, WatchPhase::frame);
            host_.runFrame();
        }
        ++summary_.frames;
        ++run_frames;
        const double time_s = settings_.host.clock == HostClock::virtual_time
                                  ? virtual_offset_s_ + observer_.host_time_s
                                  : now();
        frameDone(time_s);

        if (!observer_.connected) {
            endLostRun(time_s, "the device reports it is disconnected");
            next_try_s = time_s + settings_.retry_interval_s;
        } else if (time_s - last_audio_s_ > settings_.loss_timeout_s) {
            endLostRun(time_s, fmt::format("no audio for {:g} s", settings_.loss_timeout_s));
            next_try_s = time_s + settings_.retry_interval_s;
        }
    }

    stopRun();
    display_.finish();
    summary_.seconds = now();
    summary_.loop_cpu_s = threadCpuSeconds() - cpu_before;
    if (output_failed_) {
        // A reader that went away (a closed pipe) ends the conversation; anything else failed.
        if (write_errno_ == EPIPE) {
            return 0;
        }
        display_.message(fmt::format("velm-metrivox: writing to standard output failed ({}); "
                                     "stopped",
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
