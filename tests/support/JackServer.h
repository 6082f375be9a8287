// SPDX-License-Identifier: MIT
// Test support for the MIDI clock: a private JACK server (jackd2's dummy driver, so no sound
// hardware) under a name of its own, stopped by its PID (on destruction too), which can be killed
// and started again under the same name; and JackMidiReceiver, a JACK client of the test with a
// MIDI input that records every event with its frame and JACK's own estimate of its time.
#pragma once

#include "support/PulseServer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class JackServer
{
  public:
    // A name no other server here uses; starts nothing.
    explicit JackServer(std::uint32_t period = 256, std::uint32_t rate = 48000);
    ~JackServer();
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    // Starts jackd and waits until a client can open; sets JACK_DEFAULT_SERVER (and
    // JACK_NO_START_SERVER) in this process so that its clients find it. False with the reason.
    bool start(std::string* error = nullptr);
    void stop(); ///< SIGTERM to the server's PID, bounded, SIGKILL if need be
    void kill(); ///< SIGKILL: the server vanishes as in a crash
    bool running() { return server_.running(); }

    const std::string& name() const { return name_; }
    std::uint32_t period() const { return period_; }
    std::uint32_t rate() const { return rate_; }

  private:
    std::string name_;
    std::uint32_t period_;
    std::uint32_t rate_;
    std::string log_path_;
    Subprocess server_;
};

struct MidiEvent
{
    std::int64_t frame = 0;     ///< frame since the receiver's first cycle (64-bit, no wrap)
    std::int64_t steady_ns = 0; ///< JACK's estimate of the frame's time, on the steady clock
    std::uint8_t bytes[3] = {};
    std::uint8_t size = 0;
};

class JackMidiReceiver
{
  public:
    // Opens a client named name with the input port "in" and activates it; throws
    // std::runtime_error when it cannot.
    explicit JackMidiReceiver(const std::string& name = "receiver");
    ~JackMidiReceiver();
    JackMidiReceiver(const JackMidiReceiver&) = delete;
    JackMidiReceiver& operator=(const JackMidiReceiver&) = delete;

    bool connectFrom(const std::string& port); ///< connects port to our input
    std::string portName() const;
    // The events so far (a copy; any thread).
    std::vector<MidiEvent> events() const;
    std::size_t count() const { return count_.load(std::memory_order_acquire); }
    // The steady clock's ns at a frame, from a least-squares line through JACK's estimates of
    // every cycle's start so far (their jitter averages out), and that line's frames per second.
    double steadyNsAt(double frame) const;
    double framesPerSecond() const;
    // Every cycle so far: its first frame and JACK's estimate of its start on the steady clock,
    // ns, as the receiver read them (a copy; any thread).
    std::vector<std::pair<std::int64_t, std::int64_t>> cycles() const;
    // Cycles the server missed (xruns) while the receiver ran: the machine was too busy for the
    // period, which says nothing of the clock under test.
    std::size_t xruns() const { return xruns_.load(std::memory_order_relaxed); }
    // The receiver's frame when each xrun was reported (the first 4096), ascending.
    std::vector<std::int64_t> xrunFrames() const;
    // The first frame of the receiver's latest cycle: the server's frames go on while a client
    // of another process stands still.
    std::int64_t frame() const { return frame_.load(std::memory_order_acquire); }

  private:
    static int process(std::uint32_t nframes, void* self);
    static int xrun(void* self);
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<MidiEvent> events_;
    std::atomic<std::size_t> count_{0};
    std::vector<std::pair<std::int64_t, std::int64_t>> cycles_; ///< frame, steady ns
    std::atomic<std::size_t> cycle_count_{0};
    std::atomic<std::size_t> xruns_{0};
    std::vector<std::int64_t> xrun_frames_;
    std::atomic<std::int64_t> frame_{0};
};
