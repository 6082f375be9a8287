// SPDX-License-Identifier: MIT
// LiveSession's frame loop when capture runs in a worker process: a frame is told when the
// worker's record of it arrives. A worker that sends nothing for a frame period and two seconds,
// or whose start does not answer within two seconds, is stuck in the sound system: it is killed
// and the input counts as lost, and a new worker is started every second, while the outputs are
// told a lost frame every frame period. Time this process spent stopped (Ctrl-Z) is not counted.
// Real-time contract: the loop allocates nothing in steady state (the worker's buffers are reused).
#include "CaptureWorker.h"
#include "Interrupt.h"
#include "LiveSession.h"
#include "Terminal.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <thread>

namespace {

std::int64_t toNs(double seconds)
{
    return static_cast<std::int64_t>(std::llround(seconds * 1e9));
}

// Longest wait between two looks at interrupts and the clock, s.
constexpr double look_interval_s = 0.05;
// A look this much later than due: this process was stopped, not the worker, s.
constexpr double stopped_gap_s = 0.5;

// Notices that this process was stopped and continued: by SIGCONT, or by a look that came far
// later than its wait allowed.
class ResumeWatch
{
  public:
    explicit ResumeWatch(double now_s) : looked_s_(now_s), continued_(continuedCount()) {}
    bool resumed(double now_s)
    {
        const std::uint64_t continued = continuedCount();
        const bool resumed = continued != continued_ || now_s - looked_s_ > stopped_gap_s;
        continued_ = continued;
        looked_s_ = now_s;
        return resumed;
    }

  private:
    double looked_s_;
    std::uint64_t continued_;
};

} // namespace

bool LiveSession::startWorker()
{
    CaptureWorker& worker = *worker_;
    if (!worker.spawn()) {
        display_.message(fmt::format("velm-metrivox: {}; stopped", worker.error()));
        return false;
    }
    const double timeout_s = worker.settings().start_timeout_s;
    double since_s = now();
    ResumeWatch resume(since_s);
    for (;;) {
        const CaptureWorker::Got got = worker.wait(look_interval_s);
        const double t = now();
        if (resume.resumed(t)) {
            since_s = t;
        }
        if (got == CaptureWorker::Got::started || got == CaptureWorker::Got::start_failed ||
            got == CaptureWorker::Got::ended) {
            list_out_ << worker.deviceList();
            list_out_.flush();
            listed_ = worker.deviceNames();
            if (got != CaptureWorker::Got::started) {
                return false;
            }
            told_.startRun();
            last_audio_s_ = t;
            return true;
        }
        if (interruptRequested()) {
            worker.kill();
            return false;
        }
        if (t - since_s > timeout_s) {
            start_timed_out_ = true;
            worker.kill();
            return false;
        }
    }
}

void LiveSession::notAnswering(bool starting)
{
    if (not_answering_) {
        return;
    }
    not_answering_ = true;
    const CaptureWorker::Settings& w = worker_->settings();
    display_.message(fmt::format("velm-metrivox: the sound server is not answering ({} {} has not "
                                 "returned within {:g} s); abandoned it, trying again every second",
                                 starting ? "opening" : "a capture frame on", settings_.input,
                                 starting ? w.start_timeout_s : w.answer_timeout_s));
}

void LiveSession::tellLost(double time_s)
{
    // The outputs go on while there is no input: a lost frame each frame period.
    if (time_s < next_lost_tell_s_) {
        return;
    }
    const double period_s = 1.0 / settings_.host.fps;
    next_lost_tell_s_ = std::max(next_lost_tell_s_ + period_s, time_s);
    tell(ToldInput{.time_s = time_s,
                   .time_ns = toNs(time_s),
                   .frame_period_s = period_s,
                   .report = nullptr,
                   .lost = true});
}

int LiveSession::runWorker(double cpu_before)
{
    using Got = CaptureWorker::Got;
    CaptureWorker& worker = *worker_;
    const double period_s = 1.0 / settings_.host.fps;
    const double answer_s = period_s + worker.settings().answer_timeout_s;
    const double start_s = worker.settings().start_timeout_s;
    double heard_s = now(); ///< when the worker last sent anything (or was started)
    double next_try_s = 0.0;
    bool starting = false; ///< a worker was started and has not answered its start yet
    ResumeWatch resume(heard_s);

    // A stuck or lost worker: killed; the input is lost, with a new start a second later.
    auto abandon = [&](double t, std::string_view why) {
        worker.kill();
        starting = false;
        endLostRun(t, why);
        next_lost_tell_s_ = t + period_s;
        next_try_s = t + settings_.retry_interval_s;
    };

    while (!interruptRequested() && !output_failed_ && !timeUp(now())) {
        drainControls();
        if (!worker.running()) {
            const double t = now();
            if (resume.resumed(t)) {
                next_try_s = std::min(next_try_s, t);
            }
            if (t >= next_try_s) {
                if (before_step_) {
                    before_step_(t);
                }
                ++summary_.start_tries;
                starting = worker.spawn();
                heard_s = t;
                if (!starting) {
                    next_try_s = t + settings_.retry_interval_s;
                }
                continue;
            }
            tellLost(t);
            const double wake_s = std::min({next_try_s, next_lost_tell_s_, t + look_interval_s});
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(wake_s - t, 0.0)));
            continue;
        }

        const Got got = worker.wait(lost_ ? std::min(look_interval_s, period_s) : look_interval_s);
        const double t = now();
        if (resume.resumed(t)) {
            // Stopped here, not in the sound system: every clock starts again.
            heard_s = t;
            last_audio_s_ = std::max(last_audio_s_, t);
        }
        switch (got) {
        case Got::nothing:
            if (t - heard_s > (starting ? start_s : answer_s)) {
                notAnswering(starting);
                abandon(t, starting ? "the sound server is not answering"
                                    : "the sound server stopped answering");
            } else if (lost_) {
                tellLost(t);
            }
            break;
        case Got::started:
            starting = false;
            heard_s = t;
            ++summary_.runs;
            told_.startRun();
            last_audio_s_ = t;
            break;
        case Got::start_failed:
        case Got::ended:
            // Nothing to open (the server is gone), or the worker died: lost, tried again.
            abandon(t, got == Got::ended ? "the capture process ended"
                                         : "no capture device could be opened");
            break;
        case Got::frame: {
            heard_s = t;
            ++summary_.frames;
            observer_.last = worker.report();
            support_ = worker.support();
            frameDone(t);
            support_ = 0;
            if (!worker.connected()) {
                abandon(t, "the device reports it is disconnected");
            } else if (t - last_audio_s_ > settings_.loss_timeout_s) {
                abandon(t, fmt::format("no audio for {:g} s", settings_.loss_timeout_s));
            }
            break;
        }
        }
    }

    worker.stop();
    return finish(cpu_before);
}
