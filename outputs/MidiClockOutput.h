// SPDX-License-Identifier: MIT
// MidiClockOutput: MIDI clock from the beat clock, as a JACK client with one MIDI output port: 24
// clocks per beat, each at its own frame inside the cycle; Song Position Pointer 0 once a tempo is
// first told (and a told beat set the phase), then Start on the next bar's beat 1 (with that beat's
// clock), Stop at exit. While no tempo is told the clock runs on at the last one. When the JACK
// server goes away it says so once, tries again every second and goes on when the server is back.
// Real-time contract: the process callback reads the beat clock lock-free, allocates nothing and
// takes no lock; everything that may block (opening, connecting, retrying) runs on the output's
// own thread. takeNotice() runs on the frame thread and never blocks.
#pragma once

#include "BeatClock.h"
#include "FrameMap.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

struct MidiClockSettings
{
    std::string client_name = "velm-metrivox"; ///< the JACK client's name
    std::string connect;                       ///< a JACK port to connect to (empty: none)
};

/// The process callback's cost, for --verbose and the measurements.
struct MidiClockLoad
{
    std::uint64_t cycles = 0;   ///< process callbacks run
    std::uint64_t total_ns = 0; ///< their time, summed, ns
    std::uint64_t worst_ns = 0; ///< the longest one, ns
};

class MidiClockOutput
{
  public:
    static constexpr int clocks_per_beat = 24;
    /// A frame map further than this from JACK's own estimate of a cycle's time is set anew, ns.
    static constexpr std::int64_t remap_threshold_ns = 5'000'000;
    /// The frame map's forgetting time constant, s: its jitter averages out over this long.
    static constexpr double map_tau_s = 4.0;

    // MIDI real-time and common messages.
    static constexpr std::uint8_t timing_clock = 0xF8;
    static constexpr std::uint8_t start_message = 0xFA;
    static constexpr std::uint8_t stop_message = 0xFC;
    static constexpr std::uint8_t song_position = 0xF2;

    /// clock (which must outlive the output) and the command's epoch.
    MidiClockOutput(const BeatClock& clock, CommandClock command, MidiClockSettings settings);
    ~MidiClockOutput(); ///< stop()
    MidiClockOutput(const MidiClockOutput&) = delete;
    MidiClockOutput& operator=(const MidiClockOutput&) = delete;

    /// Opens the JACK client (never starting a server), registers the port, activates, connects
    /// and starts the thread that watches the server. False, with a message saying what failed and
    /// what to do, when it cannot.
    bool start(std::string& error);

    /// Frame thread: a message to show once (the server went away, or came back), else empty.
    std::string_view takeNotice();

    /// Writes Stop in the next cycle (waiting at most a second for it), then closes the client.
    void stop();

    // Any thread.
    bool connected() const { return alive_.load(std::memory_order_acquire); }
    std::string portName() const; ///< "client:midi_clock"
    MidiClockLoad load() const;
    std::uint32_t sampleRate() const { return sample_rate_.load(std::memory_order_relaxed); }
    std::uint32_t period() const { return period_.load(std::memory_order_relaxed); }
    std::uint64_t clocksSent() const { return clocks_sent_.load(std::memory_order_relaxed); }
    /// Clocks written after their frame (at the start of a later cycle): after a forward jump.
    std::uint64_t lateClocks() const { return late_clocks_.load(std::memory_order_relaxed); }

  private:
    struct Jack; // the client and port, only in the source
    enum class Notice : int { none, lost, back };

    bool open(std::string& error);
    void close();
    void watch();
    int process(std::uint32_t nframes);
    static int processThunk(std::uint32_t nframes, void* self);

    const BeatClock& clock_;
    CommandClock command_;
    MidiClockSettings settings_;
    Jack* jack_ = nullptr;
    std::thread watcher_;
    std::atomic<bool> alive_{false};      ///< the client runs on a live server
    std::atomic<bool> stopping_{false};   ///< the watcher ends
    std::atomic<bool> stop_asked_{false}; ///< the callback writes Stop
    std::atomic<bool> stop_written_{false};
    std::atomic<int> notice_{static_cast<int>(Notice::none)};
    std::atomic<std::uint32_t> sample_rate_{0};
    std::atomic<std::uint32_t> period_{0};
    std::atomic<std::uint64_t> clocks_sent_{0};
    std::atomic<std::uint64_t> late_clocks_{0};
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> total_ns_{0};
    std::atomic<std::uint64_t> worst_ns_{0};

    // Process callback only (reset while no callback runs).
    bool mapped_ = false;
    std::uint32_t last_frame32_ = 0; ///< JACK's 32-bit frame time of the last cycle
    std::int64_t frame_ = 0;         ///< that frame, counted without wrapping
    FrameMap map_;                ///< frames to the command's clock (clocks wait until it settles)
    bool begun_ = false;          ///< Song Position Pointer sent, clocks under way
    std::int64_t next_tick_ = 0;  ///< index of the next clock (beat * 24)
    std::int64_t start_tick_ = 0; ///< the clock that Start goes with
    bool start_sent_ = false;
    BeatClockState last_state_{};
};
