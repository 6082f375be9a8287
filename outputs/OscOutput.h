// SPDX-License-Identifier: MIT
// OscOutput: tells OSC receivers (visuals and lighting software) the tempo and the beats, one UDP
// datagram per message, to every destination the user named.
// Real-time contract: onFrame runs on the host thread once per frame; it allocates nothing, takes
// no lock and never blocks. It decides each destination's messages and hands them as fixed-size
// records to a sender thread through a fixed-size queue; a record that does not fit is dropped
// and counted. The sender serialises each message with liblo and sends it; a destination that
// does not listen costs the frame nothing, and its failed sends are counted.
//
// Messages, per preset (f: 32-bit float, i: 32-bit integer):
//   generic    PREFIX/bpm f       the tempo in BPM, when it starts being told, when it changes and
//                                 once a second while it is held; 0.0 once when the tempo goes
//                                 (no tempo is told: a receiver need not time out); PREFIX is
//                                 /velm unless --osc-prefix replaces it
//              PREFIX/confidence f   the told confidence, 0 to 1 to a hundredth, whenever it has
//                                 moved by 0.05 (confidence_step) or more from the value last sent
//                                 (taken as 0 before the first), and 0 when the tempo goes
//              PREFIX/beat i      the beat in the bar, 1 to 4, for every beat told
//              PREFIX/latched i   1 while the tempo is held, else 0; on the first frame and on
//                                 every change
//   resolume   /composition/tempocontroller/tempo f   (BPM - 20) / 480, kept to 0 to 1 (20 to
//                                 500 BPM), when the tempo starts being told and when it changes
//   chromatik  /lx/tempo/bpm f    the tempo in BPM, when it starts being told and when it changes
//              /lx/tempo/beat-within-bar i   the beat in the bar, 1 to 4, on every change of
//                                 outputBeat
// Everything follows the told record: the tempo is sent while one is told (held, or coasting on
// the last one), latched is 1 while it is held, and a beat is sent for every beat told (so none
// while no tempo is told). Resolume and Chromatik get no "no tempo" message: their own clocks
// run on at the last tempo, which a 0 would break. Within one frame a destination gets its tempo
// first, then the confidence, then latched, then the beat.
#pragma once

#include "OscDestination.h"
#include "OscLatency.h"
#include "SpscRing.h"
#include "Told.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

/// What became of one destination's messages so far.
struct OscCounters
{
    std::uint64_t sent = 0;    ///< datagrams handed to the network
    std::uint64_t refused = 0; ///< sends refused because nothing listened at the port
    std::uint64_t failed = 0;  ///< other failed sends (no route, socket buffer full, ...)
    std::uint64_t dropped = 0; ///< messages the full queue did not take

    friend bool operator==(const OscCounters&, const OscCounters&) = default;
};

class OscOutput
{
  public:
    static constexpr std::size_t default_queue_records = 1024;
    /// The least move of the confidence that is sent, in hundredths: it changes a little every
    /// frame.
    static constexpr int confidence_step = 5;

    /// prefix: the generic preset's address prefix, as parseOscPrefix accepts it.
    /// queue_records: messages the queue holds (for all destinations together).
    /// Opens nothing yet: the sender thread makes the sockets when it starts.
    explicit OscOutput(std::vector<OscDestination> destinations,
                       std::string_view prefix = default_osc_prefix,
                       std::size_t queue_records = default_queue_records);
    ~OscOutput(); ///< stop()

    OscOutput(const OscOutput&) = delete;
    OscOutput& operator=(const OscOutput&) = delete;

    /// Starts the sender thread; what onFrame queued before goes out first. False when the
    /// thread could not be started (or it was started before).
    bool start();

    // Host thread, once per frame; allocates nothing; takes no lock; never blocks.
    void onFrame(const ToldFrame& frame);

    /// Sends what is queued, then ends the sender thread. Call it from the thread of onFrame, or
    /// after that thread's last frame. Messages queued after it are never sent.
    void stop();

    std::size_t destinationCount() const { return destinations_.size(); }
    const OscDestination& destination(std::size_t i) const { return destinations_[i]; }

    /// Counters of destination i; any thread, at any time.
    OscCounters counters(std::size_t i) const;

    /// Latency of every datagram sent so far, from the onFrame that decided it to the return of its
    /// send; any thread, at any time.
    OscLatency latency() const;

    /// A few lines for --verbose: each destination's counters, then the latency.
    std::string report() const;

    // --- Queue record (an implementation detail, public for the queue's type) ---
    enum class Kind : std::uint8_t {
        bpm,            ///< PREFIX/bpm f
        beat,           ///< PREFIX/beat i
        latched,        ///< PREFIX/latched i
        confidence,     ///< PREFIX/confidence f
        resolume_tempo, ///< /composition/tempocontroller/tempo f
        chromatik_bpm,  ///< /lx/tempo/bpm f
        chromatik_beat  ///< /lx/tempo/beat-within-bar i
    };
    struct Record
    {
        std::int64_t decided_ns = 0; ///< steady_clock at the onFrame that decided it, ns
        std::uint32_t destination = 0;
        Kind kind = Kind::bpm;
        float real = 0.0f;      ///< the argument of an f message
        std::int32_t whole = 0; ///< the argument of an i message
    };

  private:
    // Frame thread only: what destination i was last told.
    struct Told
    {
        bool tempo = false;        ///< a tempo was sent and is still told
        double bpm = 0.0;          ///< the tempo sent, BPM
        double tempo_s = 0.0;      ///< frame time it was sent, s
        std::int32_t latched = -1; ///< latched value sent, -1 before the first
        int confidence = 0;        ///< confidence sent, hundredths (0 before the first)
    };
    // Sender thread only, but for the counters that any thread reads.
    struct Link
    {
        int fd = -1;
        bool connected = false;
        std::atomic<std::uint64_t> sent{0};
        std::atomic<std::uint64_t> refused{0};
        std::atomic<std::uint64_t> failed{0};
        std::atomic<std::uint64_t> dropped{0}; ///< written by the frame thread
    };

    bool queue(std::uint32_t destination,
               Kind kind,
               float real,
               std::int32_t whole,
               std::int64_t decided_ns);
    void run();
    void send(const Record& record);
    bool ensureConnected(std::size_t destination);
    const char* addressOf(Kind kind) const;

    std::vector<OscDestination> destinations_;
    std::string bpm_address_;
    std::string beat_address_;
    std::string latched_address_;
    std::string confidence_address_;

    SpscRing<Record> ring_;
    std::unique_ptr<Told[]> told_;
    std::unique_ptr<Link[]> links_;

    std::atomic<std::uint32_t> wake_{0}; ///< bumped after each frame that queued something
    std::atomic<bool> stopping_{false};
    std::thread sender_;
    bool started_ = false;

    mutable std::mutex latency_mutex_; ///< between the sender and the readers; never the frame
    OscLatency latency_;
};
