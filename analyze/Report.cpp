// SPDX-License-Identifier: MIT
#include "Report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>

namespace {

// The length of the valid UTF-8 sequence at in[i] (1 to 4), or 0 when the byte there does not
// start one: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8SequenceAt(std::string_view in, std::size_t i)
{
    // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and every
    // range test below would misjudge them.
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t n = 0;
    // lo and hi bound only the second byte, the one place where overlong forms, surrogates and too
    // large values show. E0 80 80 is refused because 80 is below A0, while E0 A0 80 gives 3.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c < 0x80) {
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80; // no overlong forms
        hi = c == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        // Reached by stray continuation bytes (80 to BF), by C0 and C1, which could only start
        // overlong two-byte forms, and by F5 and above, which lie past the last code point.
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid; this test must come before the
    // loop, which reads in[i + k] unchecked.
    if (i + n > in.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto d = static_cast<unsigned char>(in[i + k]);
        // From the third byte on, the plain continuation range 80 to BF applies whatever the lead
        // byte was.
        if (k == 1 ? (d < lo || d > hi) : (d < 0x80 || d > 0xBF)) {
            return 0;
        }
    }
    return n;
}

// Bytes that do not form UTF-8 become U+FFFD, so the document stays readable whatever the name.
std::string validUtf8(std::string_view in)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string s;
    s.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const std::size_t n = utf8SequenceAt(in, i);
        if (n > 0) {
            s.append(in.substr(i, n));
            i += n;
        } else {
            s.append(replacement);
            // Only one byte is skipped after a failure, so a good character right behind a bad
            // byte is kept. A text ending in the cut-off pair E2 82 gives two replacements, one
            // for each byte.
            ++i;
        }
    }
    return s;
}

// Makes text fit for both element content and quoted attributes. It is cleaned to valid UTF-8
// first, since the SVG declares that encoding; the loop then works byte by byte, which is sound
// because the escaped characters are all ASCII and never occur inside a multi-byte sequence. The
// cast to unsigned in the default branch keeps bytes from 0x80 up from being taken for control
// characters. A newline becomes a question mark too.
std::string xmlText(std::string_view text)
{
    std::string s;
    s.reserve(text.size());
    for (const char c : validUtf8(text)) {
        switch (c) {
        case '&':
            s += "&amp;";
            break;
        case '<':
            s += "&lt;";
            break;
        case '>':
            s += "&gt;";
            break;
        case '"':
            s += "&quot;";
            break;
        default:
            // Control characters are not allowed in XML 1.0 text.
            s += (static_cast<unsigned char>(c) < 0x20 && c != '\t') ? '?' : c;
        }
    }
    return s;
}

// JSON has no literal for NaN or the infinities, so they are written as quoted strings and a
// reader must accept either a number or a string here. Finite values get the shortest digits that
// read back as the same float.
void appendFloat(std::string& out, float value)
{
    if (std::isnan(value)) {
        out += "\"nan\"";
    } else if (std::isinf(value)) {
        out += value > 0.0f ? "\"inf\"" : "\"-inf\"";
    } else {
        fmt::format_to(std::back_inserter(out), "{}", value);
    }
}

// Compact, keys in the order they were set; bytes that are not UTF-8 become U+FFFD (file names
// go through escapedFileName first, which keeps them exact).
std::string dumped(const nlohmann::ordered_json& j)
{
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// Keeps a file name exact and reversible while making it valid UTF-8: a byte that is part of no
// valid sequence becomes \x and two hex digits, so FF turns into \xff. Control characters are
// valid UTF-8 and pass through unchanged; the JSON writer escapes them later.
std::string escapedFileName(std::string_view name)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    s.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = utf8SequenceAt(name, i);
        if (n == 0) {
            const auto byte = static_cast<unsigned char>(name[i]);
            s += "\\x";
            s += hex[byte >> 4];
            s += hex[byte & 0x0f];
            ++i;
        } else if (name[i] == '\\') {
            // Doubling a real backslash keeps the two cases apart: a name that literally contains
            // \xff comes out as \\xff, whereas the single byte FF comes out as \xff.
            s += "\\\\";
            ++i;
        } else {
            s.append(name.substr(i, n));
            i += n;
        }
    }
    return s;
}

// A JSON string; bytes that are not UTF-8 become U+FFFD (file names go through
// escapedFileName first, which keeps them exact).
std::string jsonString(std::string_view text)
{
    return dumped(std::string(text));
}

// Writes m:ss.t, or h:mm:ss.t from one hour on; negative times show as zero.
std::string clockTime(double seconds)
{
    // Rounding to tenths comes before the split into minutes and seconds so that the carry reaches
    // every field: 59.96 s becomes 600 tenths and reads 1:00.0, where rounding the seconds alone
    // would give 0:60.0.
    const long long tenths = std::llround(std::max(0.0, seconds) * 10.0);
    const long long whole = tenths / 10;
    const long long h = whole / 3600;
    const long long m = (whole / 60) % 60;
    const long long s = whole % 60;
    if (h > 0) {
        return fmt::format("{}:{:02}:{:02}.{}", h, m, s, tenths % 10);
    }
    return fmt::format("{}:{:02}.{}", m, s, tenths % 10);
}

// Without has_tempo the bpm fields carry no result, so none of them is printed, even if the
// summary has segments.
std::string summaryText(const FileSummary& summary)
{
    if (!summary.has_tempo) {
        return "no steady tempo";
    }
    return fmt::format("{:.1f} BPM from {}, held for {:.1f}% of {}", summary.bpm,
                       clockTime(summary.bpm_from_s), 100.0 * summary.held_fraction,
                       clockTime(summary.duration_s));
}

// The file name goes out as given, without the escaping that the JSON forms apply.
std::string summaryLine(std::string_view file, const FileSummary& summary)
{
    return fmt::format("{}: {}", file, summaryText(summary));
}

namespace {

// x rounded to `places` decimals, as the objects carry their numbers.
double rounded(double x, int places)
{
    // Scales, rounds half away from zero and scales back: 123.456 to one place becomes 1234.56,
    // then 1235, then 123.5. The JSON writer prints the shortest digits, so no long tail appears.
    const double scale = std::pow(10.0, places);
    return std::round(x * scale) / scale;
}

// Null tells a reader that the time does not exist, which a zero could not, since 0 is a valid
// time at the start of the audio.
nlohmann::json secondsOrNull(bool known, double s)
{
    return known ? nlohmann::json(rounded(s, 3)) : nlohmann::json(nullptr);
}

} // namespace

// One compact object per file, with its keys in the order they are set here. All keys but
// truncated are present in every summary, with null for a value that does not exist.
std::string summaryJson(std::string_view file, const FileSummary& summary)
{
    nlohmann::ordered_json j;
    j["file"] = escapedFileName(file);
    j["bpm"] = summary.has_tempo ? nlohmann::json(rounded(summary.bpm, 1)) : nullptr;
    // Depends on the segments, not on has_tempo: a file whose tempos were each held too briefly
    // still has a first published time while bpm and bpm_from are null.
    j["first_published"] = secondsOrNull(!summary.segments.empty(), summary.first_published_s);
    j["held_fraction"] = rounded(summary.held_fraction, 4);
    j["duration"] = rounded(summary.duration_s, 3);
    j["bpm_from"] = secondsOrNull(summary.has_tempo, summary.bpm_from_s);
    j["segments"] = nlohmann::ordered_json::array();
    for (const TempoSegment& seg : summary.segments) {
        nlohmann::ordered_json segment;
        segment["start"] = rounded(seg.start_s, 3);
        segment["end"] = rounded(seg.end_s, 3);
        segment["bpm"] = rounded(seg.bpm, 1);
        j["segments"].push_back(std::move(segment));
    }
    // The key is left out for a complete file, so its absence means false.
    if (summary.truncated) {
        j["truncated"] = true;
    }
    return dumped(j);
}

// Has file in common with the summary object; the error key is what tells a failure from a result.
// The name is escaped reversibly, while bad bytes in the reason are simply replaced.
std::string failureJson(std::string_view file, std::string_view reason)
{
    nlohmann::ordered_json j;
    j["file"] = escapedFileName(file);
    j["error"] = validUtf8(reason);
    return dumped(j);
}

std::string truncationMessage(std::string_view file, const AudioFileInfo& info)
{
    // Tenths, unless they would show the two lengths alike.
    int places = 1;
    // Compares the printed forms, not the numbers, as that is what the reader sees: 10.04 s and
    // 10.01 s both print as 10.0, so the message switches to 10.040 and 10.010.
    if (fmt::format("{:.1f}", info.declared_duration_s) ==
        fmt::format("{:.1f}", info.present_duration_s)) {
        places = 3;
    }
    // With a decoder error the message says how much could be decoded and why it stopped; without
    // one, the file just holds less than its header declares.
    if (!info.decode_error.empty()) {
        return fmt::format("'{}' is truncated: its header declares {:.{}f} s of audio but only "
                           "{:.{}f} s could be decoded: {}; the result covers what is there",
                           file, info.declared_duration_s, places, info.present_duration_s, places,
                           info.decode_error);
    }
    return fmt::format("'{}' is truncated: its header declares {:.{}f} s of audio but the file "
                       "holds {:.{}f} s; the result covers what is there",
                       file, info.declared_duration_s, places, info.present_duration_s, places);
}

// Appends one JSON object and a newline, built by hand straight into the caller's string rather
// than through a JSON tree. file_json is inserted verbatim, so it must already be a quoted and
// escaped JSON string; when it is empty, the file key is left out.
void appendTraceLine(std::string& out, const FrameReport& r, std::string_view file_json)
{
    // This iterator appends through push_back, so it stays valid although the string also grows by
    // other means between its uses.
    auto it = std::back_inserter(out);
    fmt::format_to(it, "{{\"frame\":{},\"time\":", r.frame);
    appendFloat(out, r.process_time_s);
    fmt::format_to(it, ",\"winner_key\":{},\"score\":", r.winner_key);
    // Null means the frame did not look the score up, which differs from a score of 0; bpm below
    // likewise is null unless the frame wrote it.
    if (r.score_looked_up) {
        appendFloat(out, r.score);
    } else {
        out += "null";
    }
    out += r.bpm_latch ? ",\"latched\":true,\"bpm\":" : ",\"latched\":false,\"bpm\":";
    if (r.output_bpm_written) {
        fmt::format_to(it, "{}", r.output_bpm);
    } else {
        out += "null";
    }
    fmt::format_to(it, ",\"beat\":{}", r.output_beat);
    if (!file_json.empty()) {
        out += ",\"file\":";
        out += file_json;
    }
    out += "}\n";
}

// --- SVG ---

namespace {

// Layout in SVG units, y growing downwards. The tempo panel spans 66 to 276 and the score panel
// 308 to 458; the gaps above them hold the captions and the 32 units below hold the time labels.
// The plot is 960 - 64 - 24 = 872 wide.
constexpr double width = 960.0;
constexpr double left = 64.0;
constexpr double right = 24.0;
constexpr double tempo_top = 66.0;
constexpr double tempo_height = 210.0;
constexpr double score_top = 308.0;
constexpr double score_height = 150.0;
constexpr double height = 490.0;
constexpr double plot_width = width - left - right;

// A step of about a tenth of the span from the 1-2-5 series.
double niceStep(double span, double target_ticks)
{
    // Takes the first step of the series not below span / target_ticks, so there are at most about
    // that many intervals. A span of 120 with 6 ticks gives raw 20 and magnitude 10; 1 x 10 is too
    // small, so the step is 20. The span must be positive, as its logarithm is taken.
    const double raw = span / target_ticks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * magnitude >= raw) {
            return m * magnitude;
        }
    }
    return 10.0 * magnitude;
}

// A step for about ten time ticks, in steps a clock reads well.
double timeStep(double span_s)
{
    for (const double step :
         {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0}) {
        // Picks the smallest step that covers the span in ten intervals: for 200 s, 15 covers only
        // 150, so the step is 30 and the ticks run from 0 to 180.
        if (step * 10.0 >= span_s) {
            return step;
        }
    }
    // Beyond ten hours the step is a whole number of hours: 50000 s gives a factor of 2, hence a
    // tick every two hours.
    return 3600.0 * std::ceil(span_s / 36000.0);
}

// Whole seconds are enough because timeStep never returns a step below one second or a fractional
// one.
std::string timeLabel(double s)
{
    const long long whole = std::llround(s);
    if (whole >= 3600) {
        return fmt::format("{}:{:02}:{:02}", whole / 3600, (whole / 60) % 60, whole % 60);
    }
    return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

} // namespace

// Recognises a plot by the exact opening that plotSvg writes, so the two must be changed together.
// The head must reach past the signature line, or the answer is false.
bool isPlotSvg(std::string_view head)
{
    constexpr std::string_view start = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                       "<svg xmlns=\"http://www.w3.org/2000/svg\" ";
    if (!head.starts_with(start)) {
        return false;
    }
    // The search starts behind the fixed opening, because the XML declaration itself ends in the
    // same two characters. What it finds is the end of the svg tag, whatever width and height
    // stand in it; the signature must be the whole next line.
    const std::size_t tag_end = head.find(">\n", start.size());
    return tag_end != std::string_view::npos &&
           head.substr(tag_end + 2).starts_with(std::string(plot_signature) + "\n");
}

std::string
plotSvg(std::string_view file, const FileOutcome& outcome, const AnalysisSettings& settings)
{
    const FileSummary& summary = outcome.summary;
    const auto& buckets = outcome.plot.buckets();
    const double fps = settings.fps;
    // The lower bound keeps x_of from dividing by zero when the duration is 0.
    const double span_s = std::max({summary.duration_s, 1e-3});

    float bpm_lo = static_cast<float>(settings.min_bpm); // narrowed on purpose: plot scale
    float bpm_hi = static_cast<float>(settings.max_bpm);
    // The score axis reaches at least 40, so both threshold lines at 25 and 30 lie inside the
    // panel; higher scores stretch it with 5% to spare, a peak of 60 giving 63.
    float score_hi = 40.0f;
    for (const auto& b : buckets) {
        // A bucket without held frames has no tempo range, and its zeros would drag the axis down
        // to 0. Held tempos outside the configured range widen the axis instead of being clipped.
        if (b.held_frames > 0) {
            bpm_lo = std::min(bpm_lo, b.bpm_min);
            bpm_hi = std::max(bpm_hi, b.bpm_max);
        }
        if (b.scored_frames > 0) {
            score_hi = std::max(score_hi, b.score_max * 1.05f);
        }
    }
    // The axis ends move outwards to multiples of 5: 118.2 at the bottom becomes 115, 171 at the
    // top becomes 175.
    const double tempo_lo = std::floor(static_cast<double>(bpm_lo) / 5.0) * 5.0;
    const double tempo_hi = std::ceil(static_cast<double>(bpm_hi) / 5.0) * 5.0;
    const double score_max = static_cast<double>(score_hi);

    // Clamping keeps everything in the panel, such as a last bucket whose end lies just past the
    // audio's length.
    auto x_of = [&](double t) { return left + plot_width * std::clamp(t / span_s, 0.0, 1.0); };
    // The fraction is subtracted from 1 because SVG y grows downwards: on an axis from 60 to 180,
    // 120 BPM lies at 66 + 210 x 0.5 = 171.
    auto tempo_y = [&](double bpm) {
        return tempo_top +
               tempo_height *
                   (1.0 - std::clamp((bpm - tempo_lo) / (tempo_hi - tempo_lo), 0.0, 1.0));
    };
    auto score_y = [&](double score) {
        return score_top + score_height * (1.0 - std::clamp(score / score_max, 0.0, 1.0));
    };
    auto start_of = [&](const PlotSeries::Bucket& b) {
        return static_cast<double>(b.first_frame) / fps;
    };
    auto end_of = [&](const PlotSeries::Bucket& b) {
        return static_cast<double>(b.first_frame + b.frames) / fps;
    };

    std::string s;
    auto out = std::back_inserter(s);
    fmt::format_to(out,
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
                   "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n{2}\n",
                   width, height, plot_signature);
    fmt::format_to(out, "<title>{}</title>\n", xmlText(file));
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    fmt::format_to(out, "<text x=\"{}\" y=\"22\" font-size=\"14\" font-weight=\"bold\">{}</text>\n",
                   left, xmlText(file));
    fmt::format_to(out, "<text x=\"{}\" y=\"40\">{}</text>\n", left, xmlText(summaryText(summary)));

    // "No signal" stretches, shaded in both panels.
    s += "<g fill=\"#e4e4e4\">\n";
    for (std::size_t i = 0; i < buckets.size();) {
        // A bucket is shaded only when more than half its frames are silent; exactly half is not
        // enough. Neighbouring shaded buckets are joined into one rectangle per panel.
        if (2 * buckets[i].silent_frames <= buckets[i].frames) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j + 1 < buckets.size() && 2 * buckets[j + 1].silent_frames > buckets[j + 1].frames) {
            ++j;
        }
        const double x0 = x_of(start_of(buckets[i]));
        const double x1 = x_of(end_of(buckets[j]));
        // The minimum width of 0.5 keeps a short stretch visible in a long file.
        fmt::format_to(out, "<rect x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\"/>\n", x0,
                       tempo_top, std::max(x1 - x0, 0.5), tempo_height);
        fmt::format_to(out, "<rect x=\"{:.1f}\" y=\"{}\" width=\"{:.1f}\" height=\"{}\"/>\n", x0,
                       score_top, std::max(x1 - x0, 0.5), score_height);
        i = j + 1;
    }
    s += "</g>\n";

    // Grid and axes.
    s += "<g stroke=\"#cccccc\" stroke-width=\"1\">\n";
    const double t_step = timeStep(span_s);
    // The small tolerance keeps the last tick when the repeated additions land slightly above the
    // span. The label loops below repeat the same bounds and steps, so that each label meets its
    // line.
    for (double t = 0.0; t <= span_s + 1e-9; t += t_step) {
        fmt::format_to(out, "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\"/>\n",
                       x_of(t), tempo_top, tempo_top + tempo_height);
        fmt::format_to(out, "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\"/>\n",
                       x_of(t), score_top, score_top + score_height);
    }
    const double bpm_step = niceStep(tempo_hi - tempo_lo, 6.0);
    // Starts at the first multiple of the step inside the axis, which need not be its lower end:
    // from 115 with a step of 20, the first line is at 120.
    for (double b = std::ceil(tempo_lo / bpm_step) * bpm_step; b <= tempo_hi + 1e-9;
         b += bpm_step) {
        fmt::format_to(out, "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\"/>\n", left,
                       tempo_y(b), left + plot_width);
    }
    s += "</g>\n<g text-anchor=\"middle\">\n";
    for (double t = 0.0; t <= span_s + 1e-9; t += t_step) {
        fmt::format_to(out, "<text x=\"{:.1f}\" y=\"{}\">{}</text>\n", x_of(t),
                       score_top + score_height + 16.0, timeLabel(t));
    }
    s += "</g>\n<g text-anchor=\"end\">\n";
    for (double b = std::ceil(tempo_lo / bpm_step) * bpm_step; b <= tempo_hi + 1e-9;
         b += bpm_step) {
        fmt::format_to(out, "<text x=\"{}\" y=\"{:.1f}\">{}</text>\n", left - 6.0, tempo_y(b) + 4.0,
                       b);
    }
    // The last label marks the top of the scale rounded down; as the scale reaches at least 40, it
    // stays clear of the one at 30.
    for (const double v : {0.0, 25.0, 30.0, std::floor(score_max)}) {
        fmt::format_to(out, "<text x=\"{}\" y=\"{:.1f}\">{}</text>\n", left - 6.0, score_y(v) + 4.0,
                       v);
    }
    s += "</g>\n";
    fmt::format_to(out,
                   "<g fill=\"none\" stroke=\"#333333\">\n"
                   "<rect x=\"{0}\" y=\"{1}\" width=\"{2}\" height=\"{3}\"/>\n"
                   "<rect x=\"{0}\" y=\"{4}\" width=\"{2}\" height=\"{5}\"/>\n</g>\n",
                   left, tempo_top, plot_width, tempo_height, score_top, score_height);
    fmt::format_to(out, "<text x=\"{}\" y=\"{}\">published tempo (BPM); shaded: no signal</text>\n",
                   left, tempo_top - 6.0);
    fmt::format_to(out,
                   "<text x=\"{}\" y=\"{}\">winner score (publishes above 30, holds above "
                   "25)</text>\n",
                   left, score_top - 6.0);

    // Thresholds.
    fmt::format_to(
        out,
        "<g stroke-dasharray=\"6 4\" stroke-width=\"1\">\n"
        "<line x1=\"{0}\" y1=\"{1:.1f}\" x2=\"{2}\" y2=\"{1:.1f}\" stroke=\"#c0392b\"/>\n"
        "<line x1=\"{0}\" y1=\"{3:.1f}\" x2=\"{2}\" y2=\"{3:.1f}\" stroke=\"#e67e22\"/>\n"
        "</g>\n",
        left, score_y(30.0), left + plot_width, score_y(25.0));

    // Held tempo: one bar per run of buckets with the same range.
    s += "<g fill=\"#1f5fbf\">\n";
    for (std::size_t i = 0; i < buckets.size();) {
        const auto& b = buckets[i];
        if (b.held_frames == 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        // The exact float comparison is enough here: a tempo held unchanged gives equal minimum
        // and maximum in each bucket, so a long steady stretch becomes a single bar. Any change of
        // range starts a new one.
        while (j + 1 < buckets.size() && buckets[j + 1].held_frames > 0 &&
               buckets[j + 1].bpm_min == b.bpm_min && buckets[j + 1].bpm_max == b.bpm_max) {
            ++j;
        }
        const double x0 = x_of(start_of(b));
        const double x1 = x_of(end_of(buckets[j]));
        // One unit is added above and below, since a constant tempo has equal minimum and maximum
        // and would otherwise give a bar of height zero; it is drawn 2 units high.
        const double y0 = tempo_y(static_cast<double>(b.bpm_max)) - 1.0;
        const double y1 = tempo_y(static_cast<double>(b.bpm_min)) + 1.0;
        fmt::format_to(out,
                       "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\"/>\n", x0,
                       y0, std::max(x1 - x0, 0.5), y1 - y0);
        i = j + 1;
    }
    s += "</g>\n";

    // Winner score: the highest of each bucket, broken where the latch did not look it up.
    s += "<path fill=\"none\" stroke=\"#2e8b57\" stroke-width=\"1.2\" d=\"";
    // Tells whether the path has a point to continue from. After a bucket without scores the next
    // point is a move instead of a line, so the gap stays open rather than being bridged.
    bool drawing = false;
    for (const auto& b : buckets) {
        if (b.scored_frames == 0) {
            drawing = false;
            continue;
        }
        // The point sits at the middle of the bucket's time span, since its highest score may
        // belong to any frame in it.
        const double x = x_of(0.5 * (start_of(b) + end_of(b)));
        fmt::format_to(out, "{}{:.1f},{:.1f} ", drawing ? "L" : "M", x,
                       score_y(static_cast<double>(b.score_max)));
        drawing = true;
    }
    s += "\"/>\n</svg>\n";
    return s;
}
