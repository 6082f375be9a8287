// SPDX-License-Identifier: MIT
// Events: what the told record of each frame becomes for event-minded readers: a tempo event
// whenever the told tempo changes (its value, held or not, the input's state, its source), a beat
// event for every beat told, and each event as one line of compact JSON.
// Real-time contract: EventTracker::update and formatEventJson run on the frame thread, allocate
// nothing and take no lock.
//
// JSON lines: one compact object per event, keys always in this order, each line ended by "\n":
//   {"event":"beat","time":12.345,"beat":2,"bpm":128.0,"latched":true,"signal":true,
//    "input":"signal","source":"detector","factor":1,"confidence":0.87}
//   {"event":"tempo","time":12.345,"bpm":128.0,"latched":true,"signal":true,"input":"signal",
//    "source":"detector","factor":1,"confidence":0.87}
//   event    "beat" for every beat told; "tempo" whenever bpm, latched, input, source or factor
//            differs from the last tempo event (before the first one: null, false, signal).
//            When both happen in one frame the tempo event comes first.
//   time     s on the command's monotonic clock (0 at its start), to the millisecond: the frame's
//            time for a tempo event, the time the beat falls at for a beat event.
//   beat     the beat's place in the bar, 0 to bar - 1 (0: the bar's first beat); beat events.
//   bar      beat events in a bar of 3 only (the tracker engine heard the meter): 3. Without it
//            the bar is of four.
//   bpm      the told tempo in BPM, to a tenth; null while no tempo is told.
//   latched  true while the tempo is held; false while it coasts on the last one or none is told.
//   signal   true while the input is heard ("input" is "signal").
//   input    "signal", "silent" (below the silence threshold) or "lost" (the device went away).
//   source   where the told tempo comes from: "detector" or "tracker" (the engine), "tap",
//            "manual" or "hold".
//   factor   the operator's factor on the detector's tempo (1 when none).
//   confidence  0 to 1, to a hundredth: how sure the told tempo and phase are at that frame (0
//            while no tempo is told). It moves every frame, so a change of it alone makes no
//            event.
//   link_peers  with --link only: the other peers in the Link session (a tempo event also
//            comes whenever it changes).
#pragma once

#include "Told.h"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

enum class EventKind { beat, tempo };

struct Event
{
    EventKind kind = EventKind::tempo;
    double time_s = 0.0;  ///< s, as handed in (the JSON rounds to the millisecond)
    int beat = 0;         ///< beat in the bar, 0 to bar - 1 (beat events)
    bool has_bpm = false; ///< false: no tempo told ("bpm": null)
    double bpm = 0.0;     ///< BPM, when has_bpm
    bool latched = false; ///< the tempo is held
    InputState input = InputState::signal;
    TempoSource source = TempoSource::detector;
    double factor = 1.0;
    int link_peers = -1;     ///< Ableton Link peers; -1 without Link (no "link_peers" key)
    double confidence = 0.0; ///< 0 to 1 (the JSON rounds to a hundredth)
    int bar = 4;             ///< beats in the bar, 3 or 4 (beat events)
};

class EventTracker
{
  public:
    // Frame thread, once per frame; allocates nothing. This frame's events (none, one, or a tempo
    // event then a beat event), valid until the next call.
    std::span<const Event> update(const ToldFrame& frame);

  private:
    std::array<Event, 2> events_{};
    Event told_{}; ///< tempo state of the last tempo event
};

// Writes one event as a line of compact JSON (with its newline) into out, at most size bytes, and
// answers the bytes written (0 when it does not fit: nothing half-written is ever answered).
// `file_json`, when not empty, is a JSON string, quotes included, added last as the "file" key.
// Allocates nothing; an event without a file key always fits in event_json_max bytes.
inline constexpr std::size_t event_json_max = 256;
std::size_t
formatEventJson(const Event& event, char* out, std::size_t size, std::string_view file_json = {});
// The same as a string, without the newline (tests, and callers off the frame path).
std::string eventJson(const Event& event, std::string_view file_json = {});
