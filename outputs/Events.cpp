// SPDX-License-Identifier: MIT
#include "Events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

namespace {

bool sameTempo(const Event& a, const Event& b)
{
    return a.has_bpm == b.has_bpm && (!a.has_bpm || a.bpm == b.bpm) && a.latched == b.latched &&
           a.signal == b.signal;
}

// Appends to a fixed buffer; what does not fit is cut off, never written past the end.
class Writer
{
  public:
    Writer(char* begin, std::size_t size) : begin_(begin), p_(begin), end_(begin + size) {}

    void put(std::string_view s)
    {
        const std::size_t n = std::min(s.size(), room());
        std::memcpy(p_, s.data(), n);
        p_ += n;
    }
    template <typename... Args> void format(fmt::format_string<Args...> f, Args&&... args)
    {
        const std::size_t r = room();
        const auto result = fmt::format_to_n(p_, r, f, std::forward<Args>(args)...);
        p_ += std::min(result.size, r);
    }
    // Spaces up to width bytes after offset from (the padded fields are ASCII).
    void padFrom(std::size_t from, std::size_t width)
    {
        while (size() < from + width && room() > 0) {
            *p_++ = ' ';
        }
    }
    std::size_t size() const { return static_cast<std::size_t>(p_ - begin_); }

  private:
    std::size_t room() const { return static_cast<std::size_t>(end_ - p_); }

    char* begin_;
    char* p_;
    char* end_;
};

struct Glyphs
{
    std::string_view beat_on, beat_off, bar_on, bar_off;
};
constexpr Glyphs unicode_glyphs{"\u25CF", "\u25CB", "\u2588", "\u2591"}; // ● ○ █ ░
constexpr Glyphs ascii_glyphs{"*", ".", "#", "-"};

constexpr std::size_t tempo_width = 13;
constexpr std::size_t hold_width = 9;
constexpr int bar_cells = 12;
constexpr double bar_floor_dbfs = -72.0;
constexpr double bar_cell_db = 6.0;

} // namespace

std::span<const Event> EventTracker::update(const FrameOutputs& frame)
{
    Event now;
    now.time_s = frame.time_s;
    now.signal = frame.signal;
    // While there is no signal nothing downstream is told a tempo.
    now.has_bpm = frame.signal && frame.bpm_written && std::isfinite(frame.output_bpm);
    now.bpm = now.has_bpm ? frame.output_bpm : 0.0;
    now.latched = frame.signal && frame.bpm_latch;

    const double b = frame.output_beat;
    if (b >= 0.0 && b < 4.0) {
        now.beat = static_cast<int>(b);
    } else {
        now.beat = beat_; // not taken up
    }

    std::size_t n = 0;
    if (!sameTempo(now, told_)) {
        told_ = now;
        events_[n] = now;
        events_[n].kind = EventKind::tempo;
        ++n;
    }
    if (now.beat != beat_) {
        beat_ = now.beat;
        events_[n] = now;
        events_[n].kind = EventKind::beat;
        ++n;
    }
    return {events_.data(), n};
}

std::string eventJson(const Event& event)
{
    nlohmann::ordered_json j;
    j["event"] = event.kind == EventKind::beat ? "beat" : "tempo";
    // double on purpose: milliseconds are rounded in double, then given back in seconds
    j["time"] = std::round(event.time_s * 1000.0) / 1000.0;
    if (event.kind == EventKind::beat) {
        j["beat"] = event.beat;
    }
    if (event.has_bpm) {
        j["bpm"] = event.bpm;
    } else {
        j["bpm"] = nullptr;
    }
    j["latched"] = event.latched;
    j["signal"] = event.signal;
    return j.dump();
}

std::string_view StatusLine::update(const FrameOutputs& frame)
{
    const int next = current_ ^ 1;
    Buffer& buf = buffers_[next];
    const Glyphs& g = style_ == StatusStyle::unicode ? unicode_glyphs : ascii_glyphs;
    // Room is kept for clear_to_end and line_end, so finish() can reuse the buffer.
    Writer w(buf.data(), capacity - clear_to_end.size() - line_end.size());
    w.put(line_start);

    const std::size_t tempo_at = w.size();
    if (!frame.signal) {
        w.put("no signal");
    } else if (!frame.bpm_written || !std::isfinite(frame.output_bpm)) {
        w.put("no tempo yet");
    } else {
        w.format("{:.1f} BPM", frame.output_bpm);
    }
    w.padFrom(tempo_at, tempo_width);

    const std::size_t hold_at = w.size();
    if (frame.signal && frame.bpm_written && std::isfinite(frame.output_bpm)) {
        w.put(frame.bpm_latch ? "held" : "not held");
    }
    w.padFrom(hold_at, hold_width);

    const double b = frame.output_beat;
    const int beat = b >= 0.0 && b < 4.0 ? static_cast<int>(b) : -1;
    w.put("[");
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            w.put(" ");
        }
        w.put(i == beat ? g.beat_on : g.beat_off);
    }
    w.put("]  input [");

    const double level = frame.level_dbfs;
    int cells = 0;
    if (level > bar_floor_dbfs) { // false for -inf and NaN
        cells = static_cast<int>(std::min(std::floor((level - bar_floor_dbfs) / bar_cell_db),
                                          static_cast<double>(bar_cells)));
    }
    for (int i = 0; i < bar_cells; ++i) {
        w.put(i < cells ? g.bar_on : g.bar_off);
    }
    w.put("] ");
    if (std::isfinite(level)) {
        w.format("{:6.1f}", std::max(level, -999.9));
    } else {
        w.put(level > 0.0 ? "  +inf" : "  -inf");
    }
    w.put(" dBFS");

    const std::size_t text_size = w.size() - line_start.size();
    const std::string_view text_now(buf.data() + line_start.size(), text_size);
    changed_ = !drawn_ || text_now != text();
    std::memcpy(buf.data() + w.size(), clear_to_end.data(), clear_to_end.size());
    text_size_[next] = text_size;
    current_ = next;
    drawn_ = true;
    return {buf.data(), line_start.size() + text_size + clear_to_end.size()};
}

std::string_view StatusLine::text() const
{
    return {buffers_[current_].data() + line_start.size(), text_size_[current_]};
}

std::string_view StatusLine::finish()
{
    if (!drawn_) {
        return {};
    }
    drawn_ = false;
    Buffer& buf = buffers_[current_];
    const std::size_t at = line_start.size() + text_size_[current_] + clear_to_end.size();
    std::memcpy(buf.data() + at, line_end.data(), line_end.size());
    return {buf.data(), at + line_end.size()};
}
