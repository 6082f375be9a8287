// SPDX-License-Identifier: MIT
#include "Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace {

// Lock-free, so the handler may store it.
std::atomic<int> interrupt_signal{-1}; ///< -1: none; 0: requested by the program; else the signal
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<std::uint64_t> continued{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

extern "C" void onInterrupt(int number)
{
    interrupt_signal.store(number, std::memory_order_relaxed);
}

extern "C" void onContinue(int /*number*/)
{
    continued.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

struct InterruptHandlers::Saved
{
    struct sigaction interrupt;
    struct sigaction terminate;
    struct sigaction pipe;
    struct sigaction resume;
};

InterruptHandlers::InterruptHandlers() : saved_(new Saved{})
{
    clearInterrupt();
    struct sigaction action = {};
    action.sa_handler = &onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocking read or sleep returns early
    sigaction(SIGINT, &action, &saved_->interrupt);
    sigaction(SIGTERM, &action, &saved_->terminate);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &saved_->pipe);
    struct sigaction resume = {};
    resume.sa_handler = &onContinue;
    sigemptyset(&resume.sa_mask);
    resume.sa_flags = SA_RESTART; // a write to the output goes on as if nothing happened
    sigaction(SIGCONT, &resume, &saved_->resume);
}

InterruptHandlers::~InterruptHandlers()
{
    sigaction(SIGINT, &saved_->interrupt, nullptr);
    sigaction(SIGTERM, &saved_->terminate, nullptr);
    sigaction(SIGPIPE, &saved_->pipe, nullptr);
    sigaction(SIGCONT, &saved_->resume, nullptr);
    delete saved_;
}

bool interruptRequested()
{
    return interrupt_signal.load(std::memory_order_relaxed) >= 0;
}

int interruptSignal()
{
    const int number = interrupt_signal.load(std::memory_order_relaxed);
    return number > 0 ? number : 0;
}

void requestInterrupt()
{
    int none = -1;
    interrupt_signal.compare_exchange_strong(none, 0);
}

void clearInterrupt()
{
    interrupt_signal.store(-1);
}

std::uint64_t continuedCount()
{
    return continued.load(std::memory_order_relaxed);
}

std::string_view phaseName(WatchPhase phase)
{
    switch (phase) {
    case WatchPhase::idle:
        return "idle";
    case WatchPhase::starting:
        return "start";
    case WatchPhase::frame:
        return "frame";
    case WatchPhase::stopping:
        return "stop";
    }
    return "idle";
}

Watchdog::Watchdog(Settings settings) : settings_(std::move(settings))
{
    thread_ = std::thread(&Watchdog::run, this);
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::int64_t Watchdog::nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Watchdog::enter(WatchPhase phase)
{
    // The time first, so the watchdog never pairs a new phase with an old start.
    since_ns_.store(nowNs(), std::memory_order_relaxed);
    phase_.store(static_cast<int>(phase), std::memory_order_release);
}

void Watchdog::run()
{
    using namespace std::chrono;
    std::int64_t interrupted_at_ns = -1;
    const auto grace_ns = duration_cast<nanoseconds>(settings_.interrupt_grace).count();
    const auto bound_ns = duration_cast<nanoseconds>(settings_.call_bound).count();
    const auto frame_ns = duration_cast<nanoseconds>(settings_.frame_period).count();
    const auto poll_ns = duration_cast<nanoseconds>(settings_.poll).count();
    const auto gap_ns = duration_cast<nanoseconds>(settings_.stopped_gap).count();
    // Calls are timed from their start or from the last time the process was continued, as
    // time spent stopped is no fault of the sound system.
    std::int64_t resumed_ns = nowNs();
    std::int64_t looked_ns = resumed_ns;
    std::uint64_t continued_seen = continuedCount();

    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, settings_.poll, [this] { return stop_; })) {
        const std::int64_t now = nowNs();
        const std::uint64_t continued_now = continuedCount();
        if (continued_now != continued_seen || now - looked_ns > poll_ns + gap_ns) {
            continued_seen = continued_now;
            resumed_ns = now;
            if (interrupted_at_ns >= 0) {
                interrupted_at_ns = now;
            }
        }
        looked_ns = now;
        if (interruptRequested()) {
            if (interrupted_at_ns < 0) {
                interrupted_at_ns = now;
            } else if (now - interrupted_at_ns > grace_ns) {
                // The main thread did not get to its orderly end in time: end the line and
                // leave as an interrupt would have.
                if (settings_.end_line) {
                    settings_.end_line();
                }
                _exit(0);
            }
            continue;
        }
        const auto phase = static_cast<WatchPhase>(phase_.load(std::memory_order_acquire));
        if (phase == WatchPhase::idle) {
            continue;
        }
        const std::int64_t busy =
            now - std::max(since_ns_.load(std::memory_order_relaxed), resumed_ns);
        const std::int64_t allowed = phase == WatchPhase::frame ? bound_ns + frame_ns : bound_ns;
        if (busy > allowed) {
            if (settings_.not_answering) {
                settings_.not_answering(phase);
            }
            _exit(1);
        }
    }
}
