// SPDX-License-Identifier: MIT
// LinkOutput: joins an Ableton Link session once a tempo is first told and tells it the told
// tempo, its bars aligned to the beat clock's (beat 0 of our bar is the session's bar start, the
// quantum the told bar's beats: 4, or 3 where the tracker tells bars of 3). It proposes a
// tempo only when the told tempo changes (or starts being told), never while none is told, and
// while the session keeps our tempo it keeps the session's phase on the beat clock's. When another
// peer changes the tempo it yields: nothing more is proposed until the told tempo itself changes.
// Where sessions meet (just after we join or peers come or go) the tempo we proposed is kept.
// Real-time contract: onFrame runs on the frame thread; it allocates nothing, takes no lock and
// never calls Link: it hands the proposal to a thread of this output through atomics. Link's own
// threads do the network. peers() and the counters may be read from any thread. takeNotice()
// runs on the frame thread: a line to show once when it joins and whenever the peers change.
#pragma once

#include "BeatClock.h"
#include "Told.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

class LinkOutput
{
  public:
    /// Whether this build has Link (METRIVOX_WITH_LINK); without it start() always fails.
    static const bool built;
    static constexpr double quantum = 4.0; ///< beats per bar in the session, unless told 3
    /// The quantum for a state of the beat clock: the beats of its bar.
    static double quantumOf(const BeatClockState& s)
    {
        return s.beats_per_bar == 3 ? 3.0 : quantum;
    }
    /// While the session keeps our tempo, a phase further than this from the beat clock's is
    /// set again, in ms.
    static constexpr double phase_tolerance_ms = 0.1;
    /// A session tempo further than this from the one proposed was set by another peer, BPM.
    /// (Link carries a tempo as whole microseconds per beat, so ours comes back rounded.)
    static constexpr double tempo_tolerance_bpm = 1e-3;
    /// For this long after we join or the number of peers changes, a session tempo other than
    /// ours is taken for sessions meeting (Link may keep either's timeline, and may decide only
    /// after it has met the peers), and ours is proposed again; after it, for a peer's choice.
    static constexpr std::chrono::milliseconds settle_time{1500};

    /// clock: the beat clock the frame loop updates (it must outlive the output); command: its
    /// clock's epoch.
    LinkOutput(const BeatClock& clock, CommandClock command);
    ~LinkOutput(); ///< stop()
    LinkOutput(const LinkOutput&) = delete;
    LinkOutput& operator=(const LinkOutput&) = delete;

    /// Starts the output's thread; it joins the session (enables Link) once a tempo is first told.
    /// False when this build has no Link or the thread could not start.
    bool start();

    // Frame thread, once per frame, after the beat clock's update; allocates nothing; takes no
    // lock; never blocks.
    void onFrame(const ToldFrame& frame);

    /// Leaves the session and ends the thread. From the frame thread, or after its last frame.
    void stop();

    /// Frame thread: a line to show once (joined the session with so many peers, or the peers
    /// changed), else empty. Valid until the next call; allocates nothing.
    std::string_view takeNotice();

    // Any thread, at any time.
    std::size_t peers() const { return peers_.load(std::memory_order_relaxed); }
    /// True once the output has joined the session (it waits for the first tempo told).
    bool joined() const { return joined_.load(std::memory_order_acquire); }
    std::uint64_t proposals() const { return proposals_.load(std::memory_order_relaxed); }
    std::uint64_t phaseSets() const { return phase_sets_.load(std::memory_order_relaxed); }
    /// True while another peer's tempo rules and we wait for the told tempo to change.
    bool yielded() const { return yielded_.load(std::memory_order_relaxed); }
    /// The session's tempo as last seen by the output's thread, BPM (0 before it looked).
    double sessionTempo() const { return session_bpm_.load(std::memory_order_relaxed); }

  private:
    struct Session; // Link itself, only in the source
    void run();

    const BeatClock& clock_;
    CommandClock command_;
    std::unique_ptr<Session> session_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};

    // Frame thread only.
    bool told_ = false;
    double told_bpm_ = 0.0;
    bool said_joined_ = false;
    std::size_t said_peers_ = 0;
    char notice_[96] = {};

    std::atomic<std::uint64_t> wanted_{0}; ///< proposals asked by the frame thread
    std::atomic<std::size_t> peers_{0};
    std::atomic<bool> joined_{false};
    std::atomic<std::uint64_t> proposals_{0};
    std::atomic<std::uint64_t> phase_sets_{0};
    std::atomic<bool> yielded_{false};
    std::atomic<double> session_bpm_{0.0};
};
