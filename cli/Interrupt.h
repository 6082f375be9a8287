// SPDX-License-Identifier: MIT
// Interrupt: Ctrl-C and SIGTERM for the live commands, and the watchdog that keeps the program
// responsive while a call into the sound system does not return. The handlers only set a flag
// that the frame loop reads between frames. The watchdog thread ends the process itself when the
// main thread cannot: when an interrupt has not been acted on within its grace (the main thread
// is stuck in a call, say a capture stop on a server that stopped answering), or when a start, a
// frame or a stop has not returned within its bound.
// Real-time contract: interruptRequested, Watchdog::enter and leave allocate nothing, take no
// lock and never block.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

// Installs the SIGINT and SIGTERM handlers (sigaction) and ignores SIGPIPE while it lives, so a
// closed output is seen as a failed write; counts SIGCONT, so time the process spent stopped
// (Ctrl-Z, SIGSTOP) is not blamed on a call; the previous dispositions come back on destruction.
// Clears any interrupt recorded before.
class InterruptHandlers
{
  public:
    InterruptHandlers();
    ~InterruptHandlers();
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;

  private:
    struct Saved;
    Saved* saved_;
};

// True once SIGINT or SIGTERM arrived (or requestInterrupt was called). Any thread.
bool interruptRequested();
// The signal number that interrupted, 0 for requestInterrupt or none.
int interruptSignal();
// As if a signal had arrived, for the program's own use and for tests.
void requestInterrupt();
void clearInterrupt();
// How many times the process was continued (SIGCONT) while the handlers lived. Any thread.
std::uint64_t continuedCount();

// What the main thread is doing, as the watchdog sees it.
enum class WatchPhase : int {
    idle,     ///< between calls into the sound system (writing output, waiting for a retry)
    starting, ///< a start: the device list and the open
    frame,    ///< one frame
    stopping, ///< a stop: capture stop and close
};

std::string_view phaseName(WatchPhase phase);

class Watchdog
{
  public:
    struct Settings
    {
        /// From the interrupt until the process is ended if the main thread has not finished.
        std::chrono::milliseconds interrupt_grace{800};
        /// How long a start, a stop, or a frame beyond its own period may take.
        std::chrono::milliseconds call_bound{3000};
        /// One frame period: the frame's own pacing is not counted against call_bound.
        std::chrono::microseconds frame_period{16667};
        /// How often the thread looks. A look that comes this much later than due means the
        /// process was not running (stopped): the clocks start again, as on SIGCONT.
        std::chrono::milliseconds poll{20};
        std::chrono::milliseconds stopped_gap{500};
        /// Ends the terminal line before an interrupted process ends (may be empty).
        std::function<void()> end_line;
        /// Says that the sound server does not answer (the phase that is stuck is handed in).
        std::function<void(WatchPhase)> not_answering;
    };

    // Starts the watchdog thread.
    explicit Watchdog(Settings settings);
    // Stops the thread; no forced exit can follow.
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Main thread, around each call into the sound system; allocate nothing; take no lock.
    void enter(WatchPhase phase);
    void leave() { enter(WatchPhase::idle); }

  private:
    void run();
    static std::int64_t nowNs();

    Settings settings_;
    std::atomic<int> phase_{static_cast<int>(WatchPhase::idle)};
    std::atomic<std::int64_t> since_ns_{0};
    std::mutex mutex_; ///< for the stop request only, never taken on the frame path
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

// Marks one call into the sound system for the watchdog while it lives; with no watchdog it does
// nothing. Allocates nothing.
class WatchedCall
{
  public:
    WatchedCall(Watchdog* watchdog, WatchPhase phase) : watchdog_(watchdog)
    {
        if (watchdog_ != nullptr) {
            watchdog_->enter(phase);
        }
    }
    ~WatchedCall()
    {
        if (watchdog_ != nullptr) {
            watchdog_->leave();
        }
    }
    WatchedCall(const WatchedCall&) = delete;
    WatchedCall& operator=(const WatchedCall&) = delete;

  private:
    Watchdog* watchdog_;
};
