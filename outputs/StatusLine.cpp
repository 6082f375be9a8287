// SPDX-License-Identifier: MIT
#include "StatusLine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// A piece of the line: bytes and the columns they take (every glyph used is one column wide).
struct Piece
{
    std::array<char, 160> bytes{};
    std::size_t size = 0;
    std::size_t columns = 0;

    // For text whose bytes and columns differ: "●" is 3 bytes but 1 column. Bytes that do not fit
    // are cut, and a string cut this way adds no columns.
    void put(std::string_view s, std::size_t cols)
    {
        const std::size_t n = std::min(s.size(), bytes.size() - size);
        std::memcpy(bytes.data() + size, s.data(), n);
        size += n;
        columns += n == s.size() ? cols : 0;
    }
    void put(std::string_view ascii) { put(ascii, ascii.size()); }
    template <typename... Args> void format(fmt::format_string<Args...> f, Args&&... args)
    {
        const std::size_t room = bytes.size() - size;
        const auto r = fmt::format_to_n(bytes.data() + size, room, f, std::forward<Args>(args)...);
        // format_to_n reports the length the full text would have had, so it is capped at what was
        // written.
        const std::size_t n = std::min(r.size, room);
        size += n;
        columns += n; // formatted text is ASCII
    }
    void padTo(std::size_t width)
    {
        while (columns < width && size < bytes.size()) {
            bytes[size++] = ' ';
            ++columns;
        }
    }
    std::string_view view() const { return {bytes.data(), size}; }
};

struct Glyphs
{
    std::string_view beat_on, beat_off, bar_on, bar_off;
};
constexpr Glyphs unicode_glyphs{"\u25CF", "\u25CB", "\u2588", "\u2591"}; // ● ○ █ ░
constexpr Glyphs ascii_glyphs{"*", ".", "#", "-"};

// "no tempo yet" is 12 columns and "not held" is 8; one more column each leaves a gap, and the
// dots stay in place as the words change.
constexpr std::size_t tempo_width = 13;
constexpr std::size_t hold_width = 9;
// Twelve cells of 6 dB cover the 72 dB from the floor up to 0 dBFS; change one of the three values
// and the others have to follow.
constexpr int bar_cells = 12;
constexpr double bar_floor_dbfs = -72.0;
constexpr double bar_cell_db = 6.0;

// "x2", "x1.5", "x0.67": the factor as the operator pressed it.
void putFactor(Piece& p, double factor)
{
    // The tolerance lets a factor that rounding moved slightly off a whole number still print as
    // one: 1.9999999999 gives "x2", while 1.5 gives "x1.5".
    if (std::fabs(factor - std::round(factor)) < 1e-9) {
        p.format("x{:.0f}", factor);
    } else {
        p.format("x{:.3g}", factor);
    }
}

} // namespace

// Builds the pieces separately, drops those the width has no room for, then joins the rest and
// compares the result with the previous text. The pieces are locals, so what is returned is a copy
// in one of the two buffers.
std::string_view StatusLine::update(const ToldFrame& frame)
{
    const Glyphs& g = style_ == StatusStyle::unicode ? unicode_glyphs : ascii_glyphs;

    Piece tempo;
    Piece hold;
    switch (frame.input) {
    case InputState::lost:
        tempo.put("input lost");
        hold.put("retrying");
        break;
    case InputState::silent:
        tempo.put("no signal");
        break;
    case InputState::signal:
        if (frame.has_tempo && std::isfinite(frame.bpm)) {
            tempo.format("{:.1f} BPM", frame.bpm);
            hold.put(frame.held ? "held" : "not held");
        } else {
            tempo.put("no tempo yet");
        }
        break;
    }

    Piece source;
    const bool engine =
        frame.source == TempoSource::detector || frame.source == TempoSource::tracker;
    // Detector and tracker tempos get a source note when a factor other than 1 applies; tap,
    // manual and hold get one whenever there is a tempo.
    if (frame.has_tempo && (!engine || frame.factor != 1.0)) {
        switch (frame.source) {
        case TempoSource::detector:
        case TempoSource::tracker:
            putFactor(source, frame.factor);
            break;
        case TempoSource::tap:
            source.put("tap");
            break;
        case TempoSource::manual:
            source.put("manual");
            break;
        case TempoSource::hold:
            source.put("hold");
            break;
        }
        if (frame.detector_has_tempo) {
            source.format(" (det {:.1f})", frame.detector_bpm);
        } else {
            source.put(" (det -)");
        }
    }

    Piece dots;
    dots.put("[");
    // Three dots for a bar of three, four for every other value. A beat_in_bar outside the dots
    // drawn lights none.
    for (int i = 0; i < (frame.beats_in_bar == 3 ? 3 : 4); ++i) {
        if (i > 0) {
            dots.put(" ");
        }
        const bool on = frame.has_tempo && i == frame.beat_in_bar;
        dots.put(on ? g.beat_on : g.beat_off, 1);
    }
    dots.put("]");

    Piece bar;
    bar.put("input [");
    const double level = frame.level_dbfs;
    int cells = 0;
    if (level > bar_floor_dbfs) { // false for -inf and NaN
        // -21.3 dBFS gives floor(50.7 / 6) = 8 cells. The minimum is taken before the cast because
        // +inf has no int value; it fills all 12 cells.
        cells = static_cast<int>(std::min(std::floor((level - bar_floor_dbfs) / bar_cell_db),
                                          static_cast<double>(bar_cells)));
    }
    for (int i = 0; i < bar_cells; ++i) {
        bar.put(i < cells ? g.bar_on : g.bar_off, 1);
    }
    bar.put("]");

    Piece link;
    if (frame.link_peers >= 0) {
        link.format("link {}", frame.link_peers);
    }

    Piece db;
    if (std::isfinite(level)) {
        // Padded to six characters like the two words below, so the unit keeps its place. The
        // clamp stops very low levels from widening the field; NaN is shown as "-inf".
        db.format("{:6.1f}", std::max(level, -999.9));
    } else {
        db.put(level > 0.0 ? "  +inf" : "  -inf");
    }
    db.put(" dBFS");

    // What fits, dropping the least needed pieces first.
    const std::size_t room = columns_ > 1 ? columns_ - 1 : 0;
    bool with_link = link.size > 0;
    bool with_db = true;
    bool with_bar = true;
    bool with_source = source.size > 0;
    bool with_dots = true;
    bool with_hold = true;
    // Has to add up the same gaps and padding as the joining code below, or the line could pass
    // the width. With four dots and no source or link that is 22 + 9 + 22 + 12 = 65 columns.
    auto width = [&] {
        std::size_t w =
            with_hold ? std::max(tempo.columns + 1, tempo_width) + hold_width : tempo.columns;
        w += with_source ? source.columns + 2 : 0;
        w += with_dots ? dots.columns : 0;
        w += with_bar ? bar.columns + 2 : 0;
        w += with_db ? db.columns + 1 : 0;
        w += with_link ? link.columns + 2 : 0;
        return w;
    };
    // The width is measured again before each drop. For those 65 columns on a 60-column terminal,
    // room is 59: the absent link frees nothing, then dropping the level leaves 53, which fits.
    for (bool* drop : {&with_link, &with_db, &with_bar, &with_source, &with_dots, &with_hold}) {
        if (width() <= room) {
            break;
        }
        *drop = false;
    }

    // The other buffer is written, so the last text stays intact for the comparison below.
    const int next = current_ ^ 1;
    Buffer& buf = buffers_[next];
    Piece text;
    if (with_hold) {
        text.put(tempo.view(), tempo.columns);
        text.padTo(std::max(tempo.columns + 1, tempo_width));
        const std::size_t at = text.columns;
        text.put(hold.view(), hold.columns);
        text.padTo(at + hold_width);
    } else {
        // Cutting by bytes works here because the tempo text is ASCII, one byte a column.
        text.put(tempo.view().substr(0, std::min(tempo.size, room)), std::min(tempo.columns, room));
    }
    if (with_source) {
        text.put(source.view(), source.columns);
        text.put("  ");
    }
    if (with_dots) {
        text.put(dots.view(), dots.columns);
    }
    if (with_bar) {
        text.put("  ");
        text.put(bar.view(), bar.columns);
    }
    if (with_db) {
        text.put(" ");
        text.put(db.view(), db.columns);
    }
    if (with_link) {
        text.put("  ");
        text.put(link.view(), link.columns);
    }
    // Trailing spaces carry nothing and may wrap a narrow terminal.
    while (text.size > 0 && text.bytes[text.size - 1] == ' ') {
        --text.size;
        --text.columns;
    }

    const std::string_view text_now = text.view();
    // text() still reads the previous buffer here, so this has to come before current_ moves to
    // next.
    changed_ = !drawn_ || text_now != this->text();
    std::size_t at = 0;
    // Has no bounds check: text and legend are at most 160 bytes each, so with the control
    // sequences at most 332 of the 512 bytes are used.
    auto put = [&](std::string_view bytes) {
        std::memcpy(buf.data() + at, bytes.data(), bytes.size());
        at += bytes.size();
    };
    put(line_start);
    put(text_now);
    put(clear_to_end);
    const std::size_t end = at;
    text_size_[next] = text_now.size();
    text_columns_[next] = text.columns;
    current_ = next;
    if (!drawn_ && legend_size_ > 0) {
        // The legend once under a new line, then back up; later updates rewrite the line alone.
        put(legend_down);
        put({legend_.data(), std::min(legend_size_, room)});
        put(clear_to_end);
        put(legend_up);
        legend_drawn_ = true;
        drawn_ = true;
        return {buf.data(), at};
    }
    drawn_ = true;
    return {buf.data(), end};
}

void StatusLine::setLegend(std::string_view legend)
{
    // Bytes past 160 are cut here, and the cut to the terminal's width is made at drawing. A
    // legend set while a line is already drawn appears with the next line.
    legend_size_ = std::min(legend.size(), legend_.size());
    std::memcpy(legend_.data(), legend.data(), legend_size_);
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
    // Makes the next update count as changed and draw the legend again.
    drawn_ = false;
    Buffer& buf = buffers_[current_];
    const std::size_t at = line_start.size() + text_size_[current_] + clear_to_end.size();
    // Goes right after clear_to_end, over legend bytes a first update may have left there, so the
    // returned bytes redraw the text without the legend.
    std::memcpy(buf.data() + at, line_end.data(), line_end.size());
    std::size_t size = at + line_end.size();
    if (legend_drawn_) {
        // Past the legend, which stays on the screen.
        std::memcpy(buf.data() + size, line_end.data(), line_end.size());
        size += line_end.size();
        legend_drawn_ = false;
    }
    return {buf.data(), size};
}
