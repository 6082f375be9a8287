// SPDX-License-Identifier: MIT
#include "Events.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace {

// Compares only what makes a tempo event, so time, beat and confidence stay out. The exact == on
// bpm works because update lets only finite values through: a NaN would differ from itself and
// make an event every frame.
bool sameTempo(const Event& a, const Event& b)
{
    return a.has_bpm == b.has_bpm && (!a.has_bpm || a.bpm == b.bpm) && a.latched == b.latched &&
           a.input == b.input && a.source == b.source && a.factor == b.factor &&
           a.link_peers == b.link_peers;
}

// Appends to a caller's buffer; once something does not fit, nothing more is written.
struct JsonWriter
{
    char* out;
    std::size_t size;
    std::size_t at = 0;
    bool fits = true;

    template <typename... Args> void put(fmt::format_string<Args...> f, Args&&... args)
    {
        if (!fits) {
            return;
        }
        // format_to_n writes no more than the room left but answers the full length, which is how
        // a cut is noticed: 10 bytes wanted with 8 left gives r.size 10, so fits turns false and
        // at stays before the cut piece.
        const auto r = fmt::format_to_n(out + at, size - at, f, std::forward<Args>(args)...);
        fits = r.size <= size - at;
        at += fits ? r.size : 0;
    }
};

} // namespace

std::span<const Event> EventTracker::update(const ToldFrame& frame)
{
    Event now;
    now.time_s = frame.time_s;
    now.input = frame.input;
    now.has_bpm = frame.has_tempo && std::isfinite(frame.bpm);
    now.bpm = now.has_bpm ? frame.bpm : 0.0;
    now.latched = now.has_bpm && frame.held;
    now.source = frame.source;
    now.factor = frame.factor;
    now.link_peers = frame.link_peers;
    now.confidence = now.has_bpm && std::isfinite(frame.confidence)
                         ? std::clamp(frame.confidence, 0.0, 1.0)
                         : 0.0;

    std::size_t n = 0;
    if (!sameTempo(now, told_)) { // the confidence alone moves every frame: no event of its own
        // told_ starts as a default Event, so a first frame with no tempo, input signal, source
        // detector, factor 1 and link_peers -1 makes no event.
        told_ = now;
        events_[n] = now;
        events_[n].kind = EventKind::tempo;
        ++n;
    }
    // A beat without a finite tempo is dropped; otherwise it shares the frame's tempo fields but
    // carries the beat's own time.
    if (frame.beat && now.has_bpm) {
        events_[n] = now;
        events_[n].kind = EventKind::beat;
        events_[n].time_s = frame.beat_time_s;
        events_[n].beat = frame.beat_in_bar;
        events_[n].bar = frame.beats_in_bar;
        ++n;
    }
    return {events_.data(), n};
}

std::size_t
formatEventJson(const Event& event, char* out, std::size_t size, std::string_view file_json)
{
    JsonWriter w{out, size};

    // double on purpose: milliseconds are rounded in double, then given back in seconds
    const double time_s = std::round(event.time_s * 1000.0) / 1000.0;
    // {} prints a double in its shortest exact form, so 12.3456 s, rounded to 12346 ms, comes out
    // as 12.346.
    w.put("{{\"event\":\"{}\",\"time\":{}", event.kind == EventKind::beat ? "beat" : "tempo",
          time_s);
    if (event.kind == EventKind::beat) {
        w.put(",\"beat\":{}", event.beat);
        if (event.bar != 4) {
            w.put(",\"bar\":{}", event.bar); // only where the bar is not of four
        }
    }
    if (event.has_bpm) {
        w.put(",\"bpm\":{:.1f}", event.bpm);
    } else {
        w.put(",\"bpm\":null");
    }
    w.put(",\"latched\":{},\"signal\":{},\"input\":\"{}\",\"source\":\"{}\",\"factor\":{}",
          event.latched, event.input == InputState::signal, inputName(event.input),
          sourceName(event.source), event.factor);
    // double on purpose: hundredths rounded in double, as the time's milliseconds are
    w.put(",\"confidence\":{}", std::round(event.confidence * 100.0) / 100.0);
    if (event.link_peers >= 0) {
        w.put(",\"link_peers\":{}", event.link_peers);
    }
    if (!file_json.empty()) {
        // Goes in unescaped, so the caller must hand over a finished JSON string.
        w.put(",\"file\":{}", file_json);
    }
    w.put("}}\n");
    return w.fits ? w.at : 0;
}

std::string eventJson(const Event& event, std::string_view file_json)
{
    std::string line(event_json_max + file_json.size() + 16, '\0');
    const std::size_t n = formatEventJson(event, line.data(), line.size(), file_json);
    // A result of 0 (nothing fit) becomes an empty string.
    line.resize(n > 0 ? n - 1 : 0); // without the newline
    return line;
}
