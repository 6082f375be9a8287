// SPDX-License-Identifier: MIT
#include "Interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <csignal>

namespace {

// Lock-free, so the handler may store it.
std::atomic<int> interrupt_signal{-1}; ///< -1: none; 0: requested by the program; else the signal
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int number)
{
    interrupt_signal.store(number, std::memory_order_relaxed);
}

} // namespace

struct InterruptHandlers::Saved
{
    struct sigaction interrupt;
    struct sigaction terminate;
    struct sigaction pipe;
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
}

InterruptHandlers::~InterruptHandlers()
{
    sigaction(SIGINT, &saved_->interrupt, nullptr);
    sigaction(SIGTERM, &saved_->terminate, nullptr);
    sigaction(SIGPIPE, &saved_->pipe, nullptr);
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

    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, settings_.poll, [this] { return stop_; })) {
        const std::int64_t now = nowNs();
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
        const std::int64_t busy = now - since_ns_.load(std::memory_order_relaxed);
        const std::int64_t allowed = phase == WatchPhase::frame ? bound_ns + frame_ns : bound_ns;
        if (busy > allowed) {
            if (settings_.not_answering) {
                settings_.not_answering(phase);
            }
            _exit(1);
        }
    }
}
