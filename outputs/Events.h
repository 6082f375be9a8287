// SPDX-License-Identifier: MIT
// Events: turns what each video frame left on the plug-in's outputs into the command's events
// (JSON lines) and into the one terminal status line that is rewritten in place.
// Real-time contract: EventTracker::update and StatusLine::update run on the host thread once per
// frame and allocate nothing; only eventJson, called once per event, allocates.
//
// JSON lines: one compact object per event, keys always in this order, each line ended by "\n":
//   {"event":"beat","time":12.345,"beat":2,"bpm":128.0,"latched":true,"signal":true}
//   {"event":"tempo","time":12.345,"bpm":128.0,"latched":true,"signal":true}
//   event    "beat" on every change of outputBeat; "tempo" whenever bpm, latched or signal
//            differs from the last tempo event (before the first one: null, false, true).
//            When both happen in one frame the tempo event comes first.
//   time     seconds on the command's monotonic clock (0 at its start), rounded to the
//            millisecond.
//   beat     position of the beat in a bar of four, 0 to 3, as outputBeat; beat events only.
//   bpm      the published tempo in BPM, to a tenth (outputBPM); it keeps the last published
//            value while the tempo is not held. null before the first tempo is published, and
//            always while there is no signal.
//   latched  true while the tempo is held (the detector publishes it every frame); false
//            while there is no signal.
//   signal   false once the input has stayed below the silence threshold for a second (then
//            no tempo is told); true again as soon as it is above it.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <string_view>

// What one video frame left on the plug-in's outputs, with the host's view of the input.
struct FrameOutputs
{
    double time_s = 0.0;      ///< seconds on the command's monotonic clock
    bool bpm_written = false; ///< outputBPM has been written at least once
    double output_bpm = 0.0;  ///< outputBPM, BPM; read only when bpm_written
    bool bpm_latch = false;   ///< the plug-in's latch after the frame
    double output_beat = 0.0; ///< outputBeat, 0 to 3
    double level_dbfs = -std::numeric_limits<double>::infinity(); ///< RMS level of the frame
    bool signal = true;                                           ///< the silence tracker's verdict
};

enum class EventKind { beat, tempo };

// One event, as downstream is told it: while there is no signal, has_bpm and latched are false.
struct Event
{
    EventKind kind = EventKind::tempo;
    double time_s = 0.0;  ///< seconds, as handed in (eventJson rounds to the millisecond)
    int beat = 0;         ///< beat in the bar, 0 to 3
    bool has_bpm = false; ///< false: no tempo told ("bpm": null)
    double bpm = 0.0;     ///< BPM, when has_bpm
    bool latched = false; ///< the tempo is held
    bool signal = true;   ///< the input is not silent
};

class EventTracker
{
  public:
    // Host thread, once per frame; allocates nothing. Returns this frame's events (none, one or
    // a tempo event then a beat event), valid until the next call. An outputBeat outside 0 to 3
    // (the plug-in never writes one) and a tempo that is not finite are not taken up.
    std::span<const Event> update(const FrameOutputs& frame);

  private:
    std::array<Event, 2> events_{};
    int beat_ = 0; ///< outputBeat as last reported (0 before any frame)
    Event told_{}; ///< tempo state of the last tempo event
};

// One event as one line of compact JSON in the documented schema, without the newline.
std::string eventJson(const Event& event);

enum class StatusStyle {
    unicode, ///< "[● ○ ○ ○]" and a block bar
    ascii    ///< "[* . . .]" and a '#' bar, for terminals without UTF-8
};

// The terminal status line, for example
//   128.0 BPM    held     [○ ● ○ ○]  input [████████░░░░]  -21.3 dBFS
//   no tempo yet          [● ○ ○ ○]  input [██████░░░░░░]  -35.0 dBFS
//   no signal             [○ ○ ● ○]  input [░░░░░░░░░░░░]   -inf dBFS
// The tempo shows outputBPM with one decimal; "held" while the tempo is latched, "not held" while
// it is the last published value; "no tempo yet" before anything was published; "no signal"
// while the input is silent. The bar covers -72 to 0 dBFS of the RMS level, 6 dB a cell.
// It stays below 80 columns, so the carriage return always reaches its start.
class StatusLine
{
  public:
    static constexpr std::string_view line_start = "\r";       ///< back to the start of the line
    static constexpr std::string_view clear_to_end = "\x1b[K"; ///< erase to the end of the line
    static constexpr std::string_view line_end = "\n";         ///< leave the line for good

    explicit StatusLine(StatusStyle style = StatusStyle::unicode) : style_(style) {}

    // Host thread, once per frame; allocates nothing. Renders the frame's status and returns the
    // bytes that replace the terminal's current line with it: line_start, the text,
    // clear_to_end. Valid until the next call.
    std::string_view update(const FrameOutputs& frame);

    // The text of the last update alone, and whether it differs from the one before (always
    // true for the first update of a line).
    std::string_view text() const;
    bool changed() const { return changed_; }

    // The bytes that end the line cleanly: the last text drawn again from the line's start (over
    // anything the terminal echoed, such as "^C"), clear_to_end, line_end. Empty when nothing was
    // drawn since the last finish. The next update starts a new line.
    std::string_view finish();

  private:
    static constexpr std::size_t capacity = 256; ///< bytes; the longest line is far shorter
    using Buffer = std::array<char, capacity>;

    Buffer buffers_[2]{};        ///< line_start + text + clear_to_end + line_end, alternately
    std::size_t text_size_[2]{}; ///< bytes of text in each
    int current_ = 0;            ///< buffer of the last update
    bool drawn_ = false;
    bool changed_ = false;
    StatusStyle style_;
};
