// SPDX-License-Identifier: MIT
#include "LinkOutput.h"

#include <ableton/Link.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace {

// Link on the steady clock itself (CLOCK_MONOTONIC, as std::chrono::steady_clock here), so that a
// time on the command's clock converts to the session's without sampling two clocks.
using SteadyLink = ableton::BasicLink<ableton::platforms::linux::ClockMonotonic>;

// How often the output's thread looks at the beat clock and the session.
constexpr std::chrono::milliseconds poll_period{2};
// Link sends a changed timeline to its peers at most every 50 ms. While the beat clock corrects its
// phase (a fine slew of at most 0.08 BPM, or a relock within one beat) the session, which runs at
// the tempo, drifts from it between two sends; so the phase is compared and set where the clock
// will be half a send later: peers then stay closer to the clock than a whole send behind it.
constexpr std::chrono::microseconds look_ahead{25'000};

// a - b on a circle of the quantum: from -quantum/2 to quantum/2.
double phaseDifference(double a, double b, double quantum)
{
    return std::remainder(a - b, quantum);
}

} // namespace

const bool LinkOutput::built = true;

struct LinkOutput::Session
{
    explicit Session(double bpm) : link(bpm) {}
    SteadyLink link;
};

LinkOutput::LinkOutput(const BeatClock& clock, CommandClock command)
    : clock_(clock), command_(command)
{
}

LinkOutput::~LinkOutput()
{
    stop();
}

bool LinkOutput::start()
{
    if (session_) {
        return false;
    }
    session_ = std::make_unique<Session>(120.0);
    session_->link.setNumPeersCallback(
        [this](std::size_t n) { peers_.store(n, std::memory_order_relaxed); });
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        session_->link.enable(false);
        session_.reset();
        return false;
    }
    return true;
}

void LinkOutput::onFrame(const ToldFrame& frame)
{
    const bool told = frame.has_tempo;
    if (told && (!told_ || frame.bpm != told_bpm_)) {
        wanted_.fetch_add(1, std::memory_order_release);
    }
    told_ = told;
    told_bpm_ = told ? frame.bpm : told_bpm_;
}

std::string_view LinkOutput::takeNotice()
{
    if (!joined()) {
        return {};
    }
    const std::size_t n = peers();
    if (said_joined_ && n == said_peers_) {
        return {};
    }
    const char* plural = n == 1 ? "" : "s";
    // snprintf into the member: no allocation on the frame thread.
    const int length =
        said_joined_
            ? std::snprintf(notice_, sizeof notice_, "velm-metrivox: Link: %zu other peer%s now", n,
                            plural)
            : std::snprintf(notice_, sizeof notice_,
                            "velm-metrivox: Link: joined the session at %.1f BPM, %zu other "
                            "peer%s",
                            told_bpm_, n, plural);
    said_joined_ = true;
    said_peers_ = n;
    return {notice_,
            static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof notice_) - 1))};
}

void LinkOutput::stop()
{
    if (!session_) {
        return;
    }
    stopping_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) {
        thread_.join();
    }
    session_->link.enable(false);
    session_.reset();
    peers_.store(0, std::memory_order_relaxed);
    joined_.store(false, std::memory_order_release);
}

void LinkOutput::run()
{
    SteadyLink& link = session_->link;
    std::uint64_t handled = 0;
    bool following = false; ///< the session keeps the tempo we proposed
    double proposed_bpm = 0.0;
    std::size_t seen_peers = 0;
    // Until then a session tempo other than ours comes from sessions meeting, not from a peer.
    std::chrono::microseconds settle_until{0};
    std::chrono::microseconds last_again{0}; ///< when ours was last proposed again
    const auto propose = [&](const BeatClockState& beat, std::chrono::microseconds now,
                             std::int64_t now_ns) {
        auto session = link.captureAppSessionState();
        session.setTempo(beat.bpm, now);
        session.forceBeatAtTime(beat.beatAt(now_ns), now, quantumOf(beat));
        link.commitAppSessionState(session);
        proposed_bpm = beat.bpm;
        following = true;
        yielded_.store(false, std::memory_order_relaxed);
        proposals_.fetch_add(1, std::memory_order_relaxed);
    };
    while (!stopping_.load(std::memory_order_relaxed)) {
        const std::uint64_t wanted = wanted_.load(std::memory_order_acquire);
        const BeatClockState beat = clock_.state();
        const std::chrono::microseconds now = link.clock().micros();
        const std::int64_t now_ns = static_cast<std::int64_t>(now.count()) * 1000 -
                                    command_.epoch.time_since_epoch() / std::chrono::nanoseconds(1);
        if (const std::size_t n = peers(); n != seen_peers) {
            seen_peers = n;
            settle_until = now + settle_time;
        }
        auto session = link.captureAppSessionState();
        session_bpm_.store(session.tempo(), std::memory_order_relaxed);

        if (wanted != handled && beat.told) {
            // The told tempo changed: propose it, with the bar where the beat clock has it.
            handled = wanted;
            propose(beat, now, now_ns);
            if (!link.isEnabled()) {
                // Joins only now, with a tempo worth telling: where two sessions meet Link may
                // keep either's timeline, and a placeholder tempo must never win.
                link.enable(true);
                joined_.store(true, std::memory_order_release);
                settle_until = now + settle_time;
            }
        } else if (following && beat.told) {
            if (std::fabs(session.tempo() - proposed_bpm) > tempo_tolerance_bpm) {
                if (now < settle_until) {
                    // Sessions are meeting (peers came or went just now) and the other's timeline
                    // won: ours again, at most every two of Link's sends.
                    if (now - last_again >= std::chrono::milliseconds(100)) {
                        propose(beat, now, now_ns);
                        last_again = now;
                    }
                } else {
                    // Another peer set the tempo: it rules until the told tempo itself changes.
                    following = false;
                    yielded_.store(true, std::memory_order_relaxed);
                }
            } else {
                const std::chrono::microseconds ahead = now + look_ahead;
                const double ahead_beat = beat.beatAt(now_ns + look_ahead.count() * 1000);
                const double off_beats = phaseDifference(session.beatAtTime(ahead, quantumOf(beat)),
                                                         ahead_beat, quantumOf(beat));
                const double off_ms = std::fabs(off_beats) * 60000.0 / beat.bpm;
                if (off_ms > phase_tolerance_ms) {
                    session.forceBeatAtTime(ahead_beat, ahead, quantumOf(beat));
                    link.commitAppSessionState(session);
                    phase_sets_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        std::this_thread::sleep_for(poll_period);
    }
}
