// SPDX-License-Identifier: MIT
// A told song for the sync tests, on virtual time: frames at 60 a second telling a tempo that
// wanders by a tenth about the music's (the told tempo is rounded to a tenth and the detector's
// moves between neighbours), told beats on the music's grid jittered by up to +-2 ms, a resync at
// 30 s (the grid moves 0.37 beats on, the bar starts anew there), the told bar starting a beat
// later from 45 s (no resync: the bar was heard anew) and a tempo change at 60 s; 90 s in all.
// Also the windows once the told phase is settled, the told tempo current over a span, and the
// sync figures of a series of beats against the told ones.
#pragma once

#include "Told.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

struct ToldBeat
{
    std::int64_t ns;
    double bpm;
    int in_bar;
};

/// A series of beats (a clock's, a receiver's) against the told song, once the told phase is
/// settled.
struct SyncFigures
{
    std::size_t beats = 0;        ///< the series' beats in the settled windows
    std::size_t within_5ms = 0;   ///< of them, within 5 ms of the nearest told beat
    std::size_t bar_agrees = 0;   ///< of them, in that told beat's place in the bar
    std::size_t tempo_beats = 0;  ///< beats whose next beat is settled too
    std::size_t tempo_within = 0; ///< of them, within 0.1 BPM of the told tempo over the beat
    double worst_bpm = 0.0;       ///< the most a beat's tempo is off the told tempo over it
    std::size_t told_in = 0;      ///< told beats in the settled windows
    std::size_t one_each = 0;     ///< of them, met by exactly one beat within half a beat
};

struct ToldSong
{
    static constexpr std::int64_t ns_per_s = 1'000'000'000;
    static constexpr std::int64_t frame_ns = ns_per_s / 60;
    static constexpr std::int64_t length_ns = 90 * ns_per_s;

    std::vector<ToldFrame> frames;
    std::vector<ToldBeat> told;

    ToldSong()
    {
        std::mt19937 random(11);
        std::uniform_int_distribution<std::int64_t> jitter(-2'000'000, 2'000'000);
        double grid = 0.25e9; // ns of the next beat on the grid (before jitter)
        double music_bpm = 121.96;
        int in_bar = 0;
        int beats_told = 0;
        std::int64_t due = static_cast<std::int64_t>(grid) + jitter(random);
        bool resynced = false;
        bool relabelled = false;
        for (std::int64_t t = 0; t < length_ns; t += frame_ns) {
            if (!resynced && t >= 30 * ns_per_s) {
                resynced = true;
                grid += 0.37 * 60e9 / music_bpm;
                in_bar = 0;
                due = static_cast<std::int64_t>(grid) + jitter(random);
            }
            if (!relabelled && t >= 45 * ns_per_s) {
                relabelled = true;
                in_bar = (in_bar + 3) % 4;
            }
            if (t >= 60 * ns_per_s) {
                music_bpm = 135.23;
            }
            // Told to a tenth, and three beats in ten on the tenth beside it.
            const double nearest = std::round(music_bpm * 10.0) / 10.0;
            const double bpm = beats_told % 10 < 7 ? nearest : nearest - 0.1;
            ToldFrame f;
            f.time_ns = t;
            f.time_s = static_cast<double>(t) / 1e9;
            f.has_tempo = true;
            f.held = true;
            f.bpm = bpm;
            f.next_beat_s = static_cast<double>(due) / 1e9;
            f.next_beat_in_bar = in_bar;
            if (due <= t) {
                f.beat = true;
                f.beat_in_bar = in_bar;
                f.beat_time_s = static_cast<double>(due) / 1e9;
                f.phase_jump = resynced && !told.empty() && told.back().ns < 30 * ns_per_s;
                told.push_back({due, bpm, in_bar});
                ++beats_told;
                in_bar = (in_bar + 1) % 4;
                grid += 60e9 / music_bpm;
                due = static_cast<std::int64_t>(grid) + jitter(random);
            }
            frames.push_back(f);
        }
    }

    /// Once the told phase is settled: from a bar after the start, the resync, the relabelled bar
    /// and the tempo change, each to the next.
    static bool settled(std::int64_t ns)
    {
        const auto bar_122 = static_cast<std::int64_t>(4 * 60e9 / 122.0);
        const auto bar_135 = static_cast<std::int64_t>(4 * 60e9 / 135.2);
        const std::pair<std::int64_t, std::int64_t> windows[] = {
            {ns_per_s + bar_122, 30 * ns_per_s},
            {30 * ns_per_s + bar_122 + ns_per_s / 2, 45 * ns_per_s},
            {45 * ns_per_s + bar_122, 60 * ns_per_s},
            {60 * ns_per_s + bar_135 + ns_per_s / 2, 89 * ns_per_s}};
        return std::any_of(std::begin(windows), std::end(windows),
                           [ns](const auto& w) { return ns >= w.first && ns < w.second; });
    }

    /// The told beat nearest ns.
    const ToldBeat& nearest(std::int64_t ns) const
    {
        return *std::min_element(told.begin(), told.end(),
                                 [ns](const ToldBeat& a, const ToldBeat& b) {
                                     return std::llabs(a.ns - ns) < std::llabs(b.ns - ns);
                                 });
    }

    /// The told tempo over [from_ns, to_ns): each frame's tempo weighted by the time it holds.
    double toldTempoOver(std::int64_t from_ns, std::int64_t to_ns) const
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const std::int64_t begin = std::max(frames[i].time_ns, from_ns);
            const std::int64_t end =
                std::min(i + 1 < frames.size() ? frames[i + 1].time_ns : length_ns, to_ns);
            if (end > begin) {
                sum += frames[i].bpm * static_cast<double>(end - begin);
            }
        }
        return sum / static_cast<double>(to_ns - from_ns);
    }

    /// The figures of beats at `ns` told places `in_bar` (one each) against the told beats.
    SyncFigures figures(const std::vector<std::int64_t>& ns, const std::vector<int>& in_bar) const
    {
        SyncFigures f;
        for (std::size_t i = 0; i < ns.size(); ++i) {
            const std::int64_t c = ns[i];
            if (!settled(c)) {
                continue;
            }
            const ToldBeat& near = nearest(c);
            ++f.beats;
            f.within_5ms += std::llabs(near.ns - c) <= 5'000'000;
            f.bar_agrees += near.in_bar == in_bar[i];
            if (i + 1 < ns.size() && settled(ns[i + 1])) {
                // The beat's tempo against the told tempo current over it.
                const double beat_bpm = 60e9 / static_cast<double>(ns[i + 1] - c);
                const double off = std::fabs(beat_bpm - toldTempoOver(c, ns[i + 1]));
                f.worst_bpm = std::max(f.worst_bpm, off);
                ++f.tempo_beats;
                f.tempo_within += off <= 0.1;
            }
        }
        // None doubled, none dropped: one beat of the series within half a beat of each told one.
        for (const ToldBeat& b : told) {
            if (!settled(b.ns)) {
                continue;
            }
            const auto half = static_cast<std::int64_t>(30e9 / b.bpm);
            ++f.told_in;
            f.one_each += std::count_if(ns.begin(), ns.end(), [&](std::int64_t c) {
                              return c > b.ns - half && c <= b.ns + half;
                          }) == 1;
        }
        return f;
    }
};
