// SPDX-License-Identifier: MIT
// StatusLine: the one terminal line of the live commands, rewritten in place every frame from the
// told record, for example
//   128.0 BPM    held     [○ ● ○ ○]  input [████████░░░░]  -21.3 dBFS
//   128.0 BPM    held     x2 (det 64.0)  [○ ● ○ ○]  input [████████░░░░]  -21.3 dBFS
//   no tempo yet          [○ ○ ○ ○]  input [██████░░░░░░]  -35.0 dBFS
//   no signal             [○ ○ ○ ○]  input [░░░░░░░░░░░░]   -inf dBFS
//   input lost   retrying [○ ○ ○ ○]  input [░░░░░░░░░░░░]   -inf dBFS
// "held" while the tempo is held, "not held" while the last one coasts; the source and the
// detector's own tempo while an override is on; the dot of the last beat told; the RMS level, 6 dB
// a cell from -72 dBFS; with --link, the number of other peers ("link 2"). It fits the terminal's
// width: on a narrow one the level, then the bar, the source, the dots and the hold word are left
// out in that order (the peers first of all), and the tempo is cut last. Real-time contract:
// update() runs on the frame thread once per frame and allocates nothing.
#pragma once

#include "Told.h"

#include <array>
#include <cstddef>
#include <string_view>

enum class StatusStyle {
    unicode, ///< "[● ○ ○ ○]" and a block bar
    ascii    ///< "[* . . .]" and a '#' bar, for terminals without UTF-8
};

class StatusLine
{
  public:
    static constexpr std::string_view line_start = "\r";       ///< back to the start of the line
    static constexpr std::string_view clear_to_end = "\x1b[K"; ///< erase to the end of the line
    static constexpr std::string_view line_end = "\n";         ///< leave the line for good
    static constexpr std::size_t default_columns = 80;

    explicit StatusLine(StatusStyle style = StatusStyle::unicode) : style_(style) {}

    // The terminal's width in columns; the text always stays at least one column shorter, so the
    // carriage return reaches its start. 0 keeps the default.
    void setColumns(std::size_t columns) { columns_ = columns == 0 ? default_columns : columns; }

    // A line shown under the status line (the key legend), ASCII, cut to the width; drawn with
    // the first update of each line, which then goes back up to the status line. Empty: none.
    void setLegend(std::string_view legend);

    // Frame thread, once per frame; allocates nothing. Renders the frame's status and returns the
    // bytes that replace the terminal's current line with it: line_start, the text,
    // clear_to_end. Valid until the next call.
    std::string_view update(const ToldFrame& frame);

    // The text of the last update alone, its width in columns, and whether it differs from the
    // one before (always true for the first update of a line).
    std::string_view text() const;
    std::size_t textColumns() const { return text_columns_[current_]; }
    bool changed() const { return changed_; }

    // The bytes that end the line cleanly: the last text drawn again from the line's start (over
    // anything the terminal echoed, such as "^C"), clear_to_end, line_end (and past the legend,
    // when there is one). Empty when nothing was drawn since the last finish. The next update
    // starts a new line.
    std::string_view finish();

  private:
    static constexpr std::size_t capacity = 512; ///< bytes; the longest line is far shorter
    static constexpr std::string_view legend_down = "\n";     ///< to the legend's line
    static constexpr std::string_view legend_up = "\x1b[A\r"; ///< back up to the status line
    using Buffer = std::array<char, capacity>;

    Buffer buffers_[2]{};           ///< line_start + text + clear_to_end + line_end, alternately
    std::size_t text_size_[2]{};    ///< bytes of text in each
    std::size_t text_columns_[2]{}; ///< columns of text in each
    int current_ = 0;               ///< buffer of the last update
    bool drawn_ = false;
    bool changed_ = false;
    std::size_t columns_ = default_columns;
    std::array<char, 160> legend_{};
    std::size_t legend_size_ = 0;
    bool legend_drawn_ = false; ///< the legend stands under the line being drawn
    StatusStyle style_;
};
