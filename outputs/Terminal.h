// SPDX-License-Identifier: MIT
// Terminal: how the live commands show what they hear. On a terminal, one status line rewritten
// in place; otherwise (or with --json) one JSON line per event on standard output. Messages go
// to standard error, and on a terminal the status line is ended before one is written, so the
// two never share a line.
// Real-time contract: LiveDisplay::frame runs on the host thread once per frame; it allocates only
// to format a JSON line (once per event), and it writes to the output stream.
#pragma once

#include "Events.h"

#include <iosfwd>
#include <span>
#include <string_view>

// True when out is the process's standard output and that is a terminal.
bool isTerminal(const std::ostream& out);

// Unicode glyphs when the locale's character set is UTF-8 (LC_ALL, LC_CTYPE, then LANG), else
// ASCII.
StatusStyle statusStyleFromEnvironment();

enum class DisplayMode {
    status_line, ///< a terminal: one line, rewritten in place
    json_lines,  ///< one JSON object per event, one per line
};

class LiveDisplay
{
  public:
    LiveDisplay(std::ostream& out,
                std::ostream& err,
                DisplayMode mode,
                StatusStyle style = StatusStyle::unicode);

    DisplayMode mode() const { return mode_; }

    // Host thread, once per frame: redraws the status line when it changed, or writes one JSON
    // line per event, flushed.
    void frame(const FrameOutputs& frame, std::span<const Event> events);

    // Host thread: one JSON line (the newline is added) among the events, flushed; nothing on a
    // terminal.
    void jsonLine(std::string_view line);

    // One line on standard error (the newline is added), after ending the status line.
    void message(std::string_view line);

    // Ends the status line for good, if one is drawn.
    void finish();

    // False once a write to standard output has failed (a closed pipe, a full disk).
    bool outputGood() const;

  private:
    std::ostream& out_;
    std::ostream& err_;
    DisplayMode mode_;
    StatusLine status_;
};
