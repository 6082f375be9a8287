// SPDX-License-Identifier: MIT
// MidiClockOutput: MIDI clock from the beat clock, as a JACK client with one MIDI output port: 24
// clocks per beat, each at its own frame inside the cycle; Song Position Pointer 0 once a tempo is
// first told (and a told beat set the phase), then Start on the next bar's beat 1 (with that beat's
// clock), Stop at exit. While no tempo is told the clock runs on at the last one. When the JACK
// server goes away it says so once, tries again every second and goes on when the server is back.
// After a stall (the process stopped or paused, the server stalled) it never sends the missed
// clocks: it goes on from the beat clock's position now, and once Start has gone it says where with
// Stop, Song Position Pointer and Continue on the next sixteenth, so a receiver counting clocks
// keeps the bar. A relabelled bar (the beats stay where they were, the bar moves by whole beats)
// is told the same way on the next sixteenth, so the receiver's bar is the told one, as Link's is.
// Real-time contract: the process callback reads the beat clock lock-free, allocates nothing and
// takes no lock; everything that may block (opening, connecting, retrying) runs on the output's
// own thread. takeNotice() runs on the frame thread and never blocks.
#pragma once

#include "BeatClock.h"
#include "FrameMap.h"

#include <array>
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

/// The steady clock's ns less JACK's clock's (jack_get_time), read side by side: JACK's reading
/// between two of the steady clock's, from the try whose two are closest (at most four tries), so
/// that a thread preempted between the readings does not move a cycle's time by the preemption's
/// length. Needs a JACK client open in the process.
std::int64_t jackToSteadyNs();

/// One message of a cycle: its frame in the cycle and its bytes.
struct MidiClockMessage
{
    std::uint32_t offset = 0;
    std::array<std::uint8_t, 3> bytes{};
    std::uint8_t size = 0;
};

/// Which messages one JACK cycle carries, from the cycle's frames, JACK's estimate of its time and
/// the beat clock: the process callback's arithmetic, apart from JACK so that it runs on virtual
/// time too. Real-time contract: plain arithmetic; allocates nothing, takes no lock.
class MidiClockSchedule
{
  public:
    static constexpr int clocks_per_beat = 24;
    /// Clocks one cycle writes at most.
    static constexpr int max_clocks_per_cycle = 4 * clocks_per_beat;
    static constexpr std::size_t max_messages = max_clocks_per_cycle + 4;
    /// A clock more than this many clocks behind the beat clock's position was missed in a stall:
    /// the clocks go on from now (fewer late ones go out at the cycle's start).
    static constexpr int max_late_clocks = 3;
    /// A frame map further than this from JACK's own estimate of a cycle's time is set anew, ns.
    static constexpr std::int64_t remap_threshold_ns = 5'000'000;
    /// The frame map's forgetting time constant, s: its jitter averages out over this long.
    static constexpr double map_tau_s = 4.0;

    // MIDI real-time and common messages.
    static constexpr std::uint8_t timing_clock = 0xF8;
    static constexpr std::uint8_t start_message = 0xFA;
    static constexpr std::uint8_t continue_message = 0xFB;
    static constexpr std::uint8_t stop_message = 0xFC;
    static constexpr std::uint8_t song_position = 0xF2;

    struct Cycle
    {
        std::uint32_t frame32 = 0; ///< JACK's 32-bit frame time of the cycle's first frame
        std::uint32_t nframes = 0; ///< frames in the cycle
        std::int64_t cycle_ns = 0; ///< JACK's estimate of the cycle's start, command's clock
        double rate = 48000.0;     ///< frames per second
        std::uint32_t latency = 0; ///< the port's playback latency, frames
    };
    using Messages = std::array<MidiClockMessage, max_messages>;

    /// Song Position Pointer and Start anew, the map from the next cycle; the counts go on.
    void reset();
    // Process thread, once per cycle; allocates nothing; takes no lock. The cycle's messages in
    // frame order into out; returns how many.
    std::size_t cycle(const Cycle& c, const BeatClockState& s, Messages& out);

    const FrameMap& map() const { return map_; }
    std::uint64_t clocks() const { return clocks_; }
    std::uint64_t lateClocks() const { return late_clocks_; }
    /// Clocks left out after stalls, and how many stalls.
    std::uint64_t skippedClocks() const { return skipped_clocks_; }
    std::uint64_t resumes() const { return resumes_; }

  private:
    bool mapped_ = false;
    std::uint32_t last_frame32_ = 0; ///< JACK's 32-bit frame time of the last cycle
    std::int64_t frame_ = 0;         ///< that frame, counted without wrapping
    FrameMap map_;                ///< frames to the command's clock (clocks wait until it settles)
    bool map_ready_ = false;      ///< the map settled once (a new map after a jump needs no wait)
    bool begun_ = false;          ///< Song Position Pointer sent, clocks under way
    std::int64_t next_tick_ = 0;  ///< index of the next clock, past relabelled bars (beat * 24)
    std::int64_t start_tick_ = 0; ///< the clock (of the position, a bar's start) Start goes with
    bool start_sent_ = false;
    bool continue_due_ = false;    ///< Continue goes with the next clock (after a resume)
    std::int64_t shift_ticks_ = 0; ///< the bar relabelling the clocks were last placed with
    bool relabel_due_ = false;     ///< the new song position goes on the next sixteenth
    std::uint64_t clocks_ = 0;
    std::uint64_t late_clocks_ = 0;
    std::uint64_t skipped_clocks_ = 0;
    std::uint64_t resumes_ = 0;
};

class MidiClockOutput
{
  public:
    static constexpr int clocks_per_beat = MidiClockSchedule::clocks_per_beat;
    static constexpr std::int64_t remap_threshold_ns = MidiClockSchedule::remap_threshold_ns;
    static constexpr double map_tau_s = MidiClockSchedule::map_tau_s;

    // MIDI real-time and common messages.
    static constexpr std::uint8_t timing_clock = MidiClockSchedule::timing_clock;
    static constexpr std::uint8_t start_message = MidiClockSchedule::start_message;
    static constexpr std::uint8_t continue_message = MidiClockSchedule::continue_message;
    static constexpr std::uint8_t stop_message = MidiClockSchedule::stop_message;
    static constexpr std::uint8_t song_position = MidiClockSchedule::song_position;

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
    /// Clocks written after their frame (at the start of a later cycle): a cycle came late.
    std::uint64_t lateClocks() const { return late_clocks_.load(std::memory_order_relaxed); }
    /// Clocks left out after stalls (the process paused), and how many such resumes.
    std::uint64_t skippedClocks() const { return skipped_clocks_.load(std::memory_order_relaxed); }
    std::uint64_t resumes() const { return resumes_.load(std::memory_order_relaxed); }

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
    std::atomic<std::uint64_t> skipped_clocks_{0};
    std::atomic<std::uint64_t> resumes_{0};
    std::atomic<std::uint64_t> cycles_{0};
    std::atomic<std::uint64_t> total_ns_{0};
    std::atomic<std::uint64_t> worst_ns_{0};

    // Process callback only (reset while no callback runs).
    MidiClockSchedule schedule_;
    MidiClockSchedule::Messages messages_{};
    BeatClockState last_state_{};
};
