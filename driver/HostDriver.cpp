// SPDX-License-Identifier: MIT
#include "HostDriver.h"

#include <stdexcept>
#include <thread>

// Carries one plug-in instance through start, frames, stop and teardown, keeping the frame
// counters and the time source that go with it. The constructor reads the class answers and seeds
// the inputs; startRun sets the time source before the plug-in's start, and stopRun undoes a start
// that succeeded. In between, each runFrame fixes the frame's time, executes the plug-in, advances
// both counters and hands an observer a report. next_frame_ runs on across runs, while run_frame_
// and the pacing base begin again with each.
HostDriver::HostDriver(const HostOptions& options, std::unique_ptr<VelmMetrivoxPlugIn> instance)
    : options_(options), clock_(options.fps), attributes_(VelmMetrivoxPlugIn::attributes()),
      execution_mode_(VelmMetrivoxPlugIn::executionMode()),
      time_mode_(VelmMetrivoxPlugIn::timeMode())
{
    for (std::size_t i = 0; i < QCPlugIn::port_keys.size(); ++i) {
        port_attributes_[i] =
            VelmMetrivoxPlugIn::attributesForPropertyPortWithKey(QCPlugIn::port_keys[i]);
    }

    if (instance == nullptr) {
        instance = std::make_unique<VelmMetrivoxPlugIn>();
    }
    // Ownership moves to plugin_ only after this check, so on a throw the local pointer still
    // destroys the instance.
    if (instance->init() != instance.get()) {
        throw std::runtime_error("the VelmMetrivox plug-in did not initialise");
    }
    plugin_ = std::move(instance);

    // Like the host, give each input its port's default value.
    for (std::size_t i = 0; i < QCPlugIn::port_keys.size(); ++i) {
        if (port_attributes_[i]) {
            // A port without attributes or without a numeric default keeps whatever value the
            // instance began with.
            if (auto value = port_attributes_[i]->numberForKey(QCPortAttributeDefaultValueKey)) {
                plugin_->setInputValue(QCPlugIn::port_keys[i], *value);
            }
        }
    }
}

HostDriver::~HostDriver()
{
    stopRun();
    if (options_.garbage_collection) {
        plugin_->finalize();
    } else {
        plugin_->dealloc();
    }
    // The installed source holds a pointer to clock_, which is destroyed with this object, so it
    // must be taken out here, once the plug-in's teardown has finished reading time.
    if (installed_time_source_) {
        velm::setClockSource(nullptr, nullptr);
    }
}

const std::optional<QCDictionary>& HostDriver::portAttributes(std::string_view key) const
{
    // Static, because the function returns a reference that must outlive the call.
    static const std::optional<QCDictionary> nil;
    for (std::size_t i = 0; i < QCPlugIn::port_keys.size(); ++i) {
        if (QCPlugIn::port_keys[i] == key) {
            return port_attributes_[i];
        }
    }
    return nil;
}

bool HostDriver::setInput(std::string_view key, double value)
{
    return plugin_->setInputValue(key, value);
}

int HostDriver::virtualTimeOfDay(void* context, timeval* tv, struct timezone*)
{
    const auto& clock = *static_cast<const VirtualClock*>(context);
    // At 60 fps, frame 90 gives 1500000 us, split below into 1 s and 500000 us.
    const std::uint64_t us = clock.countBy(clock.frame(), 1000000);
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

bool HostDriver::startRun()
{
    if (running_) {
        return true;
    }
    // The plug-in's clock reads this host's time: virtual time, or the system's time of day.
    if (options_.clock == HostClock::virtual_time) {
        velm::setClockSource(&HostDriver::virtualTimeOfDay, &clock_);
        installed_time_source_ = true;
        // Moves the clock on from the last run's final frame, so time read during the start is
        // already that of the frame about to run.
        clock_.setFrame(next_frame_);
    } else if (installed_time_source_) {
        velm::setClockSource(nullptr, nullptr);
        installed_time_source_ = false;
    }

    if (!plugin_->startExecution(&context_)) {
        return false;
    }
    plugin_->enableExecution(&context_);
    running_ = true;
    run_frame_ = 0;
    run_start_ = std::chrono::steady_clock::now();
    pace_base_ = run_start_;
    pace_base_frame_ = 0;
    plugin_->hostWillStartRun();
    return true;
}

void HostDriver::pace()
{
    using namespace std::chrono;
    const duration<double> period(1.0 / options_.fps);
    // Due times count from a fixed base, not from the previous frame, so small oversleeps do not
    // add up. At 50 fps with base frame 0, frame 3 is due 60 ms after the base.
    const auto due = pace_base_ + duration_cast<steady_clock::duration>(
                                      period * static_cast<double>(run_frame_ - pace_base_frame_));
    const auto now = steady_clock::now();
    // Lateness of up to one period changes nothing: the frame runs at once and the next keeps its
    // original due time.
    if (now < due) {
        std::this_thread::sleep_until(due);
    } else if (now - due > period) {
        // More than a frame late (a slow call, a stopped process): take up the rate from now
        // rather than running the missed frames back to back.
        pace_base_ = now;
        pace_base_frame_ = run_frame_;
    }
}

bool HostDriver::runFrame()
{
    if (!running_) {
        return false;
    }
    const std::uint64_t n = next_frame_;
    double host_time_s = 0.0;
    if (options_.clock == HostClock::virtual_time) {
        clock_.setFrame(n);
        host_time_s = clock_.secondsAt(n);
    } else {
        pace();
        // Measured after the wait and from run_start_, which pace() never moves, so host time
        // stays continuous when the pacing base shifts.
        host_time_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start_).count();
    }

    plugin_->hostWillExecuteFrame();
    plugin_->execute(&context_, host_time_s, &arguments_);
    // Both counters advance before the observer is called, so nextFrame() already names the
    // following frame there; the report therefore uses n and run_frame_ - 1.
    ++next_frame_;
    ++run_frame_;

    if (observer_ != nullptr) {
        const velm::ModuleView module;
        const velm::FrameRecord& record = module.lastFrame();
        const FrameReport report{
            .frame = n,
            .run_frame = run_frame_ - 1,
            .host_time_s = host_time_s,
            .cycle_ran = record.cycle_ran,
            .process_time_s = record.process_time_s,
            .winner_key = module.winnerKey(),
            .score_looked_up = record.score_looked_up,
            .score = record.score,
            .bpm_latch = module.latched(),
            .output_bpm = plugin_->outputValue("outputBPM"),
            .output_bpm_written = plugin_->outputWritten("outputBPM"),
            .output_beat = plugin_->outputValue("outputBeat"),
            .audio_device = module.device(),
            .captured_frames = record.captured_frames,
            .audio_buffer = module.captureBuffer(),
            .audio_api = &module.api(),
            .detector = module.detector(),
        };
        observer_->frameDone(report);
    }
    return true;
}

std::uint64_t HostDriver::runFrames(std::uint64_t count)
{
    std::uint64_t ran = 0;
    // Testing the count first keeps a frame beyond it from running.
    while (ran < count && runFrame()) {
        ++ran;
    }
    return ran;
}

void HostDriver::stopRun()
{
    if (!running_) {
        return;
    }
    plugin_->disableExecution(&context_);
    plugin_->stopExecution(&context_);
    running_ = false;
}
