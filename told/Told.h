// SPDX-License-Identifier: MIT
// Told: what downstream is told about one video frame, computed in one place (ToldState) from the
// plug-in's outputs, the input's level and connection, the detector's own state (read only), the
// beat phase heard in the captured audio and the operator's overrides. Every output (the terminal
// line, JSON lines, OSC, Link, MIDI clock, the web page, the analysis summary) reads this record
// and nothing else.
// Real-time contract: the record is plain data, copied by value; nothing in it owns memory.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <string_view>

enum class InputState : std::uint8_t {
    signal, ///< the input is heard
    silent, ///< below the silence threshold for a second (or from the start of a silent run)
    lost,   ///< the device went away (or delivers nothing); retrying every second
};

enum class TempoSource : std::uint8_t {
    detector, ///< the detector's tempo (times the operator's factor)
    tracker,  ///< the tracker engine's tempo (times the operator's factor)
    tap,      ///< tapped by the operator
    manual,   ///< set by the operator (a tempo given, or nudged)
    hold,     ///< frozen by the operator
};

// Which engine hears the tempo: the plug-in's own detector (the default), or the rhythm layer's
// tempo tracker on the same captured audio.
enum class Engine : std::uint8_t { detector, tracker };

// An engine's odds for one beat's place in the bar: index 0..2 the places of a bar of 3, 3..6
// those of a bar of 4 (each 0 first); they sum to 1.
using BarOdds = std::array<double, 7>;

struct ToldFrame
{
    double time_s = 0.0;      ///< s on the command's clock (0 at its start): the frame's time
    std::int64_t time_ns = 0; ///< the same time in whole ns, for clocks that must not drift
    InputState input = InputState::signal;

    bool has_tempo = false;  ///< a tempo is told; never while input is not signal
    double bpm = 0.0;        ///< BPM, the told tempo to a tenth (valid when has_tempo)
    bool held = false;       ///< the tempo is held: confident now, not coasting on the last one
    double confidence = 0.0; ///< 0 to 1: how sure the told tempo and phase are
    TempoSource source = TempoSource::detector;
    double factor = 1.0; ///< the operator's factor on the detector's tempo (1: none)

    bool beat = false;        ///< a beat is told in this frame (at most one; never without tempo)
    int beat_in_bar = 0;      ///< 0 to beats_in_bar - 1: the place in the bar of the last beat told
    int beats_in_bar = 4;     ///< 3 or 4: beats in the told bar (the detector's bar is always 4)
    double beat_time_s = 0.0; ///< s on the command's clock when that beat falls (offset applied)
    bool phase_jump = false;  ///< the phase was set outright this frame (tap, resync): may jump

    double next_beat_s = 0.0; ///< s, when the next beat is due (valid when has_tempo)
    int next_beat_in_bar = 0; ///< 0 to beats_in_bar - 1, its place in the bar

    // What the detector itself says, for displays that show it beside an override.
    bool detector_has_tempo = false; ///< the detector published a tempo (with evidence)
    double detector_bpm = 0.0;       ///< BPM, its tempo (valid when detector_has_tempo)
    float winner_score = 0.0f;       ///< its winner's score (0 when none was looked up)

    double level_dbfs = -std::numeric_limits<double>::infinity(); ///< RMS level of the frame
    int link_peers = -1; ///< other peers in the Ableton Link session; -1 without Link
};

// "signal", "silent", "lost": the names the JSON lines and the web page use.
std::string_view inputName(InputState input);
// "detector", "tracker", "tap", "manual", "hold".
std::string_view sourceName(TempoSource source);
