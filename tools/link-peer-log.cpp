// SPDX-License-Identifier: MIT
// link-peer-log: an Ableton Link peer that prints each beat of the session as it falls, for
// tools/sync-figures.sh: "beat NS PLACE BPM" with NS the beat's time on CLOCK_MONOTONIC (the
// session's timeline as it stood just before the beat), PLACE its place in the bar of four.
// Runs until stdin closes or SECONDS pass. Built by the script against Debian's ableton-link-dev.
#include <ableton/Link.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

using SteadyLink = ableton::BasicLink<ableton::platforms::linux::ClockMonotonic>;

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    SteadyLink link(100.0);
    link.enable(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    double pending_us = 0.0;
    int pending_place = 0;
    double pending_bpm = 0.0;
    bool pending = false;
    while (std::chrono::steady_clock::now() < until) {
        const auto session = link.captureAppSessionState();
        const auto now = link.clock().micros();
        const double next = std::ceil(session.beatAtTime(now, 4.0));
        const auto at = session.timeAtBeat(next, 4.0);
        const double at_us = static_cast<double>(at.count());
        if (pending && at_us > pending_us + 0.5 * 60e6 / pending_bpm && link.numPeers() > 0) {
            std::printf("beat %.0f %d %.4f\n", pending_us * 1e3, pending_place, pending_bpm);
            std::fflush(stdout);
        }
        pending = true;
        pending_us = at_us;
        pending_bpm = session.tempo();
        pending_place = static_cast<int>(std::lround(session.phaseAtTime(at, 4.0))) % 4;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}
