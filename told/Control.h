// SPDX-License-Identifier: MIT
// Control: one live correction from the operator (a key, an OSC message, a button of the web page)
// and the queue that carries controls from the threads that receive them to the frame loop.
// Real-time contract: ControlQueue::pop runs on the frame thread, never blocks, never allocates and
// takes no lock; push may be called from any number of threads at once, never blocks either, and
// drops (and counts) a control that finds the queue full.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

enum class ControlKind : std::uint8_t {
    tap,         ///< a tap of tap tempo
    factor,      ///< value: tell the detector's tempo times this (2, 0.5, 1.5, 2/3); pins the level
    nudge_bpm,   ///< value: move the told tempo by this many BPM (+0.1, -0.1)
    nudge_phase, ///< value: move the beat phase by this many seconds (+0.01: beats later)
    resync,      ///< the beat nearest now is beat 1 of the bar (the phase stays)
    hold,        ///< value 1: freeze the told tempo and phase; 0: release
    toggle_hold, ///< hold if not holding, else release
    automatic,   ///< drop every override: back to the detector, factor 1
    manual_bpm,  ///< value: tell this tempo, BPM
    offset,      ///< value: tell every beat this many ms earlier (negative: later)
    quit,        ///< end the program as Ctrl-C would
};

enum class ControlOrigin : std::uint8_t { keyboard, osc, web, test };

struct Control
{
    ControlKind kind = ControlKind::tap;
    ControlOrigin origin = ControlOrigin::test;
    double value = 0.0;     ///< the kind's argument (see ControlKind)
    std::int64_t at_ns = 0; ///< steady_clock time the control was received, ns
};

// "tap", "factor", ...: the name JSON control events and the OSC addresses use.
std::string_view controlName(ControlKind kind);
std::string_view originName(ControlOrigin origin);

// A bounded multi-producer, single-consumer queue (D. Vyukov's bounded queue: one sequence number
// per slot, producers claim slots with a compare-and-swap).
class ControlQueue
{
  public:
    explicit ControlQueue(std::size_t capacity = 256);

    // Any thread; never blocks, never allocates. False (and counted) when the queue is full.
    bool push(const Control& control);
    // The frame thread only; never blocks, never allocates.
    bool pop(Control& control);

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    struct Slot
    {
        std::atomic<std::size_t> sequence{0};
        Control control;
    };
    std::unique_ptr<Slot[]> slots_;
    std::size_t mask_;
    alignas(64) std::atomic<std::size_t> enqueue_{0};
    alignas(64) std::atomic<std::size_t> dequeue_{0};
    std::atomic<std::uint64_t> dropped_{0};
};
