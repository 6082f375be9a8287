// SPDX-License-Identifier: MIT
// Terminal: how the live commands show what they hear. On a terminal, one status line rewritten in
// place; otherwise (or with --json) one JSON line per event on standard output, and then the status
// line on standard error when that is a terminal. Messages go to standard error; the status line
// is ended before one is written, so the two never share a line.
// Real-time contract: LiveDisplay::frame and message run on the frame thread; they format into
// fixed-size records and hand them to a writer thread per stream through a bounded queue, so a
// reader that stops reading never blocks the frame loop: what does not fit is dropped and counted.
#pragma once

#include "Events.h"
#include "StatusLine.h"
#include "Told.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>

// True when stream is the process's standard output (std::cout) or standard error (std::cerr,
// std::clog) and that is a terminal.
bool isTerminal(const std::ostream& stream);

// True when the status line belongs on standard error beside JSON lines on out: err is the
// process's standard error on a terminal, and out does not write to that same terminal (there
// the JSON lines are what is shown, and a line drawn between them would break them).
bool statusBesideJson(const std::ostream& out, const std::ostream& err);

// Unicode glyphs when the locale's character set is UTF-8 (LC_ALL, LC_CTYPE, then LANG), else
// ASCII.
StatusStyle statusStyleFromEnvironment();

// The width of the terminal on the descriptor, or 0 when it is not one or does not say.
std::size_t terminalColumns(int fd = 1);

enum class DisplayMode {
    status_line,           ///< a terminal: one line, rewritten in place
    json_lines,            ///< one JSON object per event, one per line
    json_lines_and_status, ///< JSON lines on standard output, the status line on standard error
};

class LiveDisplay
{
  public:
    LiveDisplay(std::ostream& out,
                std::ostream& err,
                DisplayMode mode,
                StatusStyle style = StatusStyle::unicode);
    ~LiveDisplay(); ///< close()
    LiveDisplay(const LiveDisplay&) = delete;
    LiveDisplay& operator=(const LiveDisplay&) = delete;

    DisplayMode mode() const { return mode_; }
    bool jsonLines() const { return mode_ != DisplayMode::status_line; }
    bool statusLine() const { return mode_ != DisplayMode::json_lines; }

    // Frame thread, once per frame: redraws the status line when it changed, or queues one JSON
    // line per event. Allocates nothing; never blocks.
    void frame(const ToldFrame& frame, std::span<const Event> events);

    // A JSON line that is not a frame's event (a control received), in the JSON modes only; the
    // newline is added.
    void jsonLine(std::string_view line);

    // One line on standard error (the newline is added), after ending the status line. Never
    // blocks; waits for standard output to take the line's end for at most a fifth of a second.
    void message(std::string_view line);

    // Ends the status line for good, if one is drawn.
    void finish();

    // A line shown under the status line (the key legend), where one is drawn.
    void setLegend(std::string_view legend) { status_.setLegend(legend); }

    // Writes everything queued and ends the writer threads: waits at most `patience_ms` for a
    // stream that does not take its bytes (its bytes are then given up). Later output is dropped.
    void close(int patience_ms = 1000);

    // False once a write to standard output has failed (a closed pipe, a full disk); the errno of
    // that failure.
    bool outputGood() const;
    int outputErrno() const;
    // Records dropped because a stream's queue was full.
    std::uint64_t dropped() const;

  private:
    struct Writer;

    std::shared_ptr<Writer> out_writer_;
    std::shared_ptr<Writer> err_writer_;
    DisplayMode mode_;
    Writer* status_writer_; ///< the stream the status line is drawn on (when it is drawn)
    int status_fd_;         ///< its descriptor, for the terminal's width
    StatusLine status_;
    double columns_checked_s_ = -1.0; ///< frame time the terminal's width was last read
    bool closed_ = false;
};
