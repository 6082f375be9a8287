// SPDX-License-Identifier: MIT
#include "Keyboard.h"

#include "Interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace {

// The terminal's mode before start, and whether it is changed now. Read by signal handlers, so
// written only before they are installed.
termios saved_mode{};
// Built once in start from the saved mode and kept here so that onResume can set it again after a
// suspension.
termios keys_mode{};
// True while the terminal is in key mode. It decides who restores: whoever turns it from true to
// false does the work.
std::atomic<bool> mode_changed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr std::array crash_signals{SIGSEGV, SIGABRT, SIGBUS, SIGFPE};

struct SavedActions
{
    std::array<struct sigaction, crash_signals.size()> crash{};
    // This and the next two are plain members of the system's struct sigaction with empty
    // initializers; the braces do not define new types.
    struct sigaction hangup
    {
    };
    struct sigaction stop
    {
    };
    struct sigaction resume
    {
    };
};
SavedActions saved_actions;

extern "C" void onCrash(int number)
{
    restoreTerminal();
    // SA_RESETHAND put the default action back; SA_NODEFER lets it act at once.
    ::raise(number);
}

// Both calls are fit for a handler, since the request only changes a lock-free atomic. The orderly
// end is left to the loop that polls it.
extern "C" void onHangup(int)
{
    restoreTerminal();
    requestInterrupt();
}

// Handling SIGTSTP replaces its default stop, so the process stops itself with SIGSTOP, which
// cannot be caught. The mode must go back before that, as nothing runs here until SIGCONT.
extern "C" void onStop(int)
{
    const int saved_errno = errno;
    restoreTerminal();
    ::kill(::getpid(), SIGSTOP);
    errno = saved_errno;
}

extern "C" void onResume(int)
{
    const int saved_errno = errno;
    // Only in the foreground: a background process that sets the mode is stopped by SIGTTOU.
    if (!mode_changed.load() && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp() &&
        ::tcsetattr(STDIN_FILENO, TCSANOW, &keys_mode) == 0) {
        mode_changed.store(true);
    }
    errno = saved_errno;
}

void install(int number, void (*handler)(int), int flags, struct sigaction* saved)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    ::sigaction(number, &action, saved);
}

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::string_view keyLegend()
{
    return key_legend;
}

std::optional<Control> controlForKey(char key)
{
    Control c;
    c.origin = ControlOrigin::keyboard;
    switch (key) {
    case ' ':
    case 't':
        c.kind = ControlKind::tap;
        break;
    case 'd':
        c.kind = ControlKind::factor;
        c.value = 2.0;
        break;
    case 'h':
        c.kind = ControlKind::factor;
        c.value = 0.5;
        break;
    case '3':
        c.kind = ControlKind::factor;
        c.value = 1.5;
        break;
    case '2':
        c.kind = ControlKind::factor;
        // The inverse of the factor for '3', so pressing both keys multiplies to 1.
        c.value = 2.0 / 3.0;
        break;
    case '+':
    case '=': // + without shift on most layouts
        c.kind = ControlKind::nudge_bpm;
        c.value = 0.1;
        break;
    case '-':
    case '_':
        c.kind = ControlKind::nudge_bpm;
        c.value = -0.1;
        break;
    case '<':
    case ',': // < without shift
        c.kind = ControlKind::nudge_phase;
        c.value = -0.01;
        break;
    case '>':
    case '.':
        c.kind = ControlKind::nudge_phase;
        c.value = 0.01;
        break;
    case 'r':
        c.kind = ControlKind::resync;
        break;
    case 'l':
        c.kind = ControlKind::toggle_hold;
        break;
    case 'a':
        c.kind = ControlKind::automatic;
        break;
    case 'q':
        c.kind = ControlKind::quit;
        break;
    default:
        return std::nullopt;
    }
    return c;
}

void restoreTerminal()
{
    // The exchange lets one caller through, so a stop() after a hangup does not write the mode a
    // second time. errno is kept because signal handlers call this in the middle of other code.
    if (mode_changed.exchange(false)) {
        const int saved_errno = errno;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_mode);
        errno = saved_errno;
    }
}

Keyboard::~Keyboard()
{
    stop();
}

bool Keyboard::start()
{
    // In the background (`velm-metrivox demo &`) the terminal belongs to the shell: setting its
    // mode would stop the program (SIGTTOU), and the keys are not the program's anyway.
    if (active() || mode_changed.load() || ::isatty(STDIN_FILENO) != 1 ||
        ::tcgetpgrp(STDIN_FILENO) != ::getpgrp() || ::tcgetattr(STDIN_FILENO, &saved_mode) != 0) {
        return false;
    }
    keys_mode = saved_mode;
    keys_mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With ICANON off, a read returns as soon as one byte is there, with no timer.
    keys_mode.c_cc[VMIN] = 1;
    keys_mode.c_cc[VTIME] = 0;
    // The pipe comes before the handlers because an open wake_[0] is how stop() knows there is
    // something to undo.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        return false;
    }
    // The handlers first, so that no way out leaves the changed mode behind.
    for (std::size_t i = 0; i < crash_signals.size(); ++i) {
        install(crash_signals[i], &onCrash, SA_RESETHAND | SA_NODEFER, &saved_actions.crash[i]);
    }
    install(SIGHUP, &onHangup, 0, &saved_actions.hangup);
    install(SIGTSTP, &onStop, SA_RESTART, &saved_actions.stop);
    install(SIGCONT, &onResume, SA_RESTART, &saved_actions.resume);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &keys_mode) == 0) {
        mode_changed.store(true);
    }
    try {
        reader_ = std::thread(&Keyboard::run, this);
    } catch (const std::system_error&) {
        // No reader is joinable here, but the pipe is open, so stop() still puts back the mode and
        // the handlers.
        stop();
        return false;
    }
    return true;
}

void Keyboard::stop()
{
    if (reader_.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
        // The reader polls the pipe, so it must have ended before the descriptors are closed
        // below.
        reader_.join();
    }
    if (wake_[0] < 0) {
        return;
    }
    // The mode goes back while the handlers are still in place, so a signal in between cannot
    // leave the terminal in key mode.
    restoreTerminal();
    for (std::size_t i = 0; i < crash_signals.size(); ++i) {
        ::sigaction(crash_signals[i], &saved_actions.crash[i], nullptr);
    }
    ::sigaction(SIGHUP, &saved_actions.hangup, nullptr);
    ::sigaction(SIGTSTP, &saved_actions.stop, nullptr);
    ::sigaction(SIGCONT, &saved_actions.resume, nullptr);
    ::close(wake_[0]);
    ::close(wake_[1]);
    // Makes a second stop(), such as the destructor's, return early.
    wake_[0] = wake_[1] = -1;
}

void Keyboard::run()
{
    for (;;) {
        // The wait has no timeout; the pipe is what lets stop() end it when no key is pressed.
        std::array<pollfd, 2> fds{pollfd{STDIN_FILENO, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the keys, so a stop wins over input that is still pending.
        if (fds[1].revents != 0) {
            return; // stop()
        }
        if (fds[0].revents == 0) {
            continue;
        }
        std::array<char, 64> keys{};
        const ssize_t n = ::read(STDIN_FILENO, keys.data(), keys.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            // The terminal is gone (0 or EIO): nobody is left to steer the show.
            restoreTerminal();
            requestInterrupt();
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            // Each byte is looked up alone: an arrow key sent as ESC, '[' and 'A' gives three
            // bytes without a control, and all are dropped.
            std::optional<Control> c = controlForKey(keys[static_cast<std::size_t>(i)]);
            if (!c) {
                continue;
            }
            // Taken from the steady clock because LiveSession::drainControls subtracts its steady
            // epoch from it; 0 there means unstamped.
            c->at_ns = steadyNs();
            queue_.push(*c);
            if (c->kind == ControlKind::quit) {
                // The frame loop tests the interrupt itself, so quitting does not depend on the
                // queue being drained. The reader goes on until stop().
                requestInterrupt();
            }
        }
    }
}
