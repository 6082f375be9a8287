// SPDX-License-Identifier: MIT
// Keyboard: single keys on the terminal of standard input as live controls. While a Keyboard
// lives, that terminal reads key by key without echo (ICANON and ECHO off; ISIG stays, so Ctrl-C
// and Ctrl-Z work), and a reader thread turns each key into a Control (origin keyboard) pushed to
// the frame loop's queue; q also requests the interrupt. The terminal's mode comes back on every
// way out: the destructor, a closed terminal (SIGHUP, a read answering 0 or EIO), a suspension
// (SIGTSTP, taken up again on SIGCONT), the watchdog's forced exits (restoreTerminal), and a crash
// signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE: restored, then raised again with the default action).
// Real-time contract: nothing here runs on the frame thread; pushes never block.
#pragma once

#include "Control.h"

#include <optional>
#include <string_view>
#include <thread>

// The keys, for the line under the status line and for --help; under 80 columns, as the status
// line is. Space also taps; +/- move the tempo 0.1 BPM, </> the phase 10 ms.
inline constexpr std::string_view key_legend =
    "t tap d x2 h /2 3 x3/2 2 x2/3 +/- BPM </> phase r resync l hold a auto q quit";
std::string_view keyLegend();

// The control a key stands for (origin keyboard, no time yet); none for a key without one.
std::optional<Control> controlForKey(char key);

class Keyboard
{
  public:
    // Does nothing until start().
    explicit Keyboard(ControlQueue& queue) : queue_(queue) {}
    ~Keyboard();
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    // When standard input is a terminal and the program is in its foreground: takes it into
    // single-key mode, installs the signal handlers that give it back and starts the reader. False
    // (and nothing changed) otherwise.
    bool start();
    // Stops the reader and gives the terminal its mode back; also done by the destructor.
    void stop();
    bool active() const { return reader_.joinable(); }

  private:
    void run();

    ControlQueue& queue_;
    std::thread reader_;
    int wake_[2] = {-1, -1}; ///< a pipe: a byte written to [1] ends the reader
};

// Gives the terminal of standard input back the mode it had before Keyboard::start, if it was
// changed and not yet given back. Async-signal-safe; any thread.
void restoreTerminal();
