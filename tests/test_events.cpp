// SPDX-License-Identifier: MIT
#include "Events.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double minus_inf = -std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// A frame: time, outputBeat, outputBPM (negative: never written), latch, signal, level.
FrameOutputs frame(double time_s,
                   double beat,
                   double bpm = -1.0,
                   bool latch = false,
                   bool signal = true,
                   double level_dbfs = -20.0)
{
    FrameOutputs f;
    f.time_s = time_s;
    f.output_beat = beat;
    f.bpm_written = bpm >= 0.0 || std::isnan(bpm);
    f.output_bpm = bpm;
    f.bpm_latch = latch;
    f.signal = signal;
    f.level_dbfs = level_dbfs;
    return f;
}

// An expected event: the frame that gives it and what it tells (bpm negative: null).
struct Told
{
    std::size_t at_frame;
    EventKind kind;
    int beat;
    double bpm;
    bool latched;
    bool signal;
};

Told beatAt(std::size_t at, int beat, double bpm = -1.0, bool latched = false, bool signal = true)
{
    return {at, EventKind::beat, beat, bpm, latched, signal};
}

Told tempoAt(std::size_t at, double bpm, bool latched, bool signal = true)
{
    return {at, EventKind::tempo, 0, bpm, latched, signal};
}

} // namespace

// --- Events from frames ---

struct EventRow
{
    const char* name;
    std::vector<FrameOutputs> frames;
    std::vector<Told> events;
};

void PrintTo(const EventRow& row, std::ostream* os)
{
    *os << row.name;
}

class EventsFromFrames : public ::testing::TestWithParam<EventRow>
{
};

TEST_P(EventsFromFrames, GiveTheExpectedEvents)
{
    EventTracker tracker;
    std::vector<Told> got;
    std::vector<double> times;
    for (std::size_t n = 0; n < GetParam().frames.size(); ++n) {
        for (const Event& e : tracker.update(GetParam().frames[n])) {
            got.push_back({n, e.kind, e.kind == EventKind::beat ? e.beat : 0,
                           e.has_bpm ? e.bpm : -1.0, e.latched, e.signal});
            times.push_back(e.time_s);
        }
    }
    ASSERT_EQ(got.size(), GetParam().events.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Told& want = GetParam().events[i];
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(got[i].at_frame, want.at_frame);
        EXPECT_EQ(got[i].kind, want.kind);
        EXPECT_EQ(got[i].beat, want.beat);
        EXPECT_EQ(got[i].bpm, want.bpm);
        EXPECT_EQ(got[i].latched, want.latched);
        EXPECT_EQ(got[i].signal, want.signal);
        EXPECT_EQ(times[i], GetParam().frames[want.at_frame].time_s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences,
    EventsFromFrames,
    ::testing::Values(
        EventRow{"every change of the beat",
                 {frame(0.0, 0), frame(0.1, 0), frame(0.2, 1), frame(0.3, 1), frame(0.4, 2),
                  frame(0.5, 3), frame(0.6, 0), frame(0.7, 0)},
                 {beatAt(2, 1), beatAt(4, 2), beatAt(5, 3), beatAt(6, 0)}},
        EventRow{"a beat that jumps, as after a rebuild",
                 {frame(0.0, 2), frame(0.1, 2), frame(0.2, 0), frame(0.3, 2)},
                 {beatAt(0, 2), beatAt(2, 0), beatAt(3, 2)}},
        EventRow{"publishing, a new tempo, losing and regaining the latch",
                 {frame(0.0, 0), frame(0.1, 0, 128.0, true), frame(0.2, 0, 128.0, true),
                  frame(0.3, 0, 128.4, true), frame(0.4, 0, 128.4, false),
                  frame(0.5, 0, 128.4, false), frame(0.6, 0, 128.4, true)},
                 {tempoAt(1, 128.0, true), tempoAt(3, 128.4, true), tempoAt(4, 128.4, false),
                  tempoAt(6, 128.4, true)}},
        EventRow{"a tempo and a beat in one frame, the tempo first",
                 {frame(0.0, 0), frame(0.1, 1, 120.0, true), frame(0.2, 2, 120.0, true)},
                 {tempoAt(1, 120.0, true), beatAt(1, 1, 120.0, true), beatAt(2, 2, 120.0, true)}},
        EventRow{"silence tells no tempo, then the tempo comes back",
                 {frame(0.0, 0, 128.0, true), frame(0.1, 0, 128.0, true, false),
                  frame(0.2, 1, 130.0, true, false), frame(0.3, 1, 130.0, false, false),
                  frame(0.4, 1, 130.0, true, false), frame(0.5, 1, 130.0, true, true)},
                 {tempoAt(0, 128.0, true), tempoAt(1, -1.0, false, false),
                  beatAt(2, 1, -1.0, false, false), tempoAt(5, 130.0, true)}},
        EventRow{"silence before any tempo",
                 {frame(0.0, 0), frame(1.0, 0, -1.0, false, false),
                  frame(2.0, 1, -1.0, false, false), frame(3.0, 1)},
                 {tempoAt(1, -1.0, false, false), beatAt(2, 1, -1.0, false, false),
                  tempoAt(3, -1.0, false)}},
        EventRow{
            "an unlatched tempo stays told after silence",
            {frame(0.0, 0, 99.5, false), frame(0.1, 0, 99.5, false, false),
             frame(0.2, 0, 99.5, false)},
            {tempoAt(0, 99.5, false), tempoAt(1, -1.0, false, false), tempoAt(2, 99.5, false)}},
        EventRow{"the level alone changes nothing",
                 {frame(0.0, 0, 128.0, true, true, -20.0), frame(0.1, 0, 128.0, true, true, -60.0),
                  frame(0.2, 0, 128.0, true, true, minus_inf)},
                 {tempoAt(0, 128.0, true)}},
        EventRow{"a beat outside 0 to 3 is not taken up",
                 {frame(0.0, 4.0), frame(0.1, -1.0), frame(0.2, not_a_number), frame(0.3, 1.0),
                  frame(0.4, 1e300), frame(0.5, 2.0)},
                 {beatAt(3, 1), beatAt(5, 2)}},
        EventRow{"a tempo that is not a number is not told",
                 {frame(0.0, 0, not_a_number, false), frame(0.1, 0, not_a_number, false)},
                 {}}),
    [](const ::testing::TestParamInfo<EventRow>& row) {
        std::string name = row.param.name;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(EventTracker, UpdateAllocatesNothing)
{
    EventTracker tracker;
    const std::size_t before = allocationCount();
    std::size_t events = 0;
    for (int n = 0; n < 600; ++n) {
        const bool signal = n % 200 < 150;
        events +=
            tracker.update(frame(n / 60.0, (n / 15) % 4, 120.0 + (n / 100), n % 90 < 60, signal))
                .size();
    }
    EXPECT_EQ(allocationCount(), before);
    EXPECT_GT(events, 40u);
}

// --- JSON lines ---

namespace {

Event event(EventKind kind, double time_s, int beat, double bpm, bool latched, bool signal)
{
    Event e;
    e.kind = kind;
    e.time_s = time_s;
    e.beat = beat;
    e.has_bpm = bpm >= 0.0;
    e.bpm = e.has_bpm ? bpm : 0.0;
    e.latched = latched;
    e.signal = signal;
    return e;
}

} // namespace

struct JsonRow
{
    const char* name;
    Event event;
    const char* line;
};

void PrintTo(const JsonRow& row, std::ostream* os)
{
    *os << row.name;
}

class EventJsonLine : public ::testing::TestWithParam<JsonRow>
{
};

TEST_P(EventJsonLine, IsTheDocumentedLine)
{
    EXPECT_EQ(eventJson(GetParam().event), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines,
    EventJsonLine,
    ::testing::Values(
        JsonRow{
            "beat", event(EventKind::beat, 12.345, 2, 128.0, true, true),
            R"({"event":"beat","time":12.345,"beat":2,"bpm":128.0,"latched":true,"signal":true})"},
        JsonRow{"tempo", event(EventKind::tempo, 12.345, 2, 128.4, true, true),
                R"({"event":"tempo","time":12.345,"bpm":128.4,"latched":true,"signal":true})"},
        JsonRow{"tempo not held", event(EventKind::tempo, 3.0, 0, 97.3, false, true),
                R"({"event":"tempo","time":3.0,"bpm":97.3,"latched":false,"signal":true})"},
        JsonRow{"no tempo yet", event(EventKind::beat, 0.5, 1, -1.0, false, true),
                R"({"event":"beat","time":0.5,"beat":1,"bpm":null,"latched":false,"signal":true})"},
        JsonRow{"no signal", event(EventKind::tempo, 61.0, 0, -1.0, false, false),
                R"({"event":"tempo","time":61.0,"bpm":null,"latched":false,"signal":false})"},
        JsonRow{
            "time rounded down", event(EventKind::beat, 12.3454, 3, 120.0, true, true),
            R"({"event":"beat","time":12.345,"beat":3,"bpm":120.0,"latched":true,"signal":true})"},
        JsonRow{
            "time rounded up", event(EventKind::beat, 1.0 / 60.0, 0, 120.0, true, true),
            R"({"event":"beat","time":0.017,"beat":0,"bpm":120.0,"latched":true,"signal":true})"},
        JsonRow{"time rounded to a whole second",
                event(EventKind::tempo, 3599.9996, 0, 159.0, true, true),
                R"({"event":"tempo","time":3600.0,"bpm":159.0,"latched":true,"signal":true})"}),
    [](const ::testing::TestParamInfo<JsonRow>& row) {
        std::string name = row.param.name;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// A consumer's reading of the lines: the keys in order, their types, and the values back.
TEST(EventJson, ParsesBackWithTheDocumentedSchema)
{
    EventTracker tracker;
    std::vector<std::string> lines;
    for (int n = 0; n < 300; ++n) {
        const double t = n / 60.0 + 1e-4;
        const bool written = n >= 40;
        const bool signal = n < 200 || n >= 260;
        for (const Event& e :
             tracker.update(frame(t, (n / 8) % 4, written ? 128.0 + 0.1 * (n / 50) : -1.0,
                                  written && n % 100 < 70, signal))) {
            lines.push_back(eventJson(e));
        }
    }
    ASSERT_FALSE(lines.empty());
    bool saw_beat = false;
    bool saw_tempo = false;
    bool saw_silence = false;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.find('\n'), std::string::npos);
        const auto j = nlohmann::ordered_json::parse(line);
        ASSERT_TRUE(j.is_object());
        std::vector<std::string> keys;
        for (const auto& item : j.items()) {
            keys.push_back(item.key());
        }
        const std::string kind = j.at("event").get<std::string>();
        if (kind == "beat") {
            saw_beat = true;
            EXPECT_EQ(keys, (std::vector<std::string>{"event", "time", "beat", "bpm", "latched",
                                                      "signal"}));
            ASSERT_TRUE(j.at("beat").is_number_integer());
            EXPECT_GE(j.at("beat").get<int>(), 0);
            EXPECT_LE(j.at("beat").get<int>(), 3);
        } else {
            ASSERT_EQ(kind, "tempo");
            saw_tempo = true;
            EXPECT_EQ(keys,
                      (std::vector<std::string>{"event", "time", "bpm", "latched", "signal"}));
        }
        ASSERT_TRUE(j.at("time").is_number());
        const double ms = j.at("time").get<double>() * 1000.0;
        EXPECT_NEAR(ms, std::round(ms), 1e-6) << "millisecond resolution";
        ASSERT_TRUE(j.at("latched").is_boolean());
        ASSERT_TRUE(j.at("signal").is_boolean());
        ASSERT_TRUE(j.at("bpm").is_null() || j.at("bpm").is_number());
        if (!j.at("signal").get<bool>()) {
            saw_silence = true;
            EXPECT_TRUE(j.at("bpm").is_null());
            EXPECT_FALSE(j.at("latched").get<bool>());
        }
        if (j.at("latched").get<bool>()) {
            EXPECT_TRUE(j.at("bpm").is_number());
        }
    }
    EXPECT_TRUE(saw_beat && saw_tempo && saw_silence);
}

// --- Status line ---

struct StatusRow
{
    const char* name;
    StatusStyle style;
    FrameOutputs frame;
    const char* text;
};

void PrintTo(const StatusRow& row, std::ostream* os)
{
    *os << row.name;
}

class StatusText : public ::testing::TestWithParam<StatusRow>
{
};

TEST_P(StatusText, ShowsTempoBeatLevelAndHold)
{
    StatusLine line(GetParam().style);
    line.update(GetParam().frame);
    EXPECT_EQ(line.text(), GetParam().text);
}

// Columns as a terminal counts them: one per code point here.
TEST_P(StatusText, FitsIntoEightyColumns)
{
    StatusLine line(GetParam().style);
    line.update(GetParam().frame);
    std::size_t columns = 0;
    for (const char c : line.text()) {
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    EXPECT_LT(columns, 80u);
}

INSTANTIATE_TEST_SUITE_P(
    Frames,
    StatusText,
    ::testing::Values(
        StatusRow{"held", StatusStyle::ascii, frame(9.0, 2, 128.0, true, true, -21.3),
                  "128.0 BPM    held     [. . * .]  input [########----]  -21.3 dBFS"},
        StatusRow{"not held", StatusStyle::ascii, frame(9.0, 3, 97.3, false, true, -6.0),
                  "97.3 BPM     not held [. . . *]  input [###########-]   -6.0 dBFS"},
        StatusRow{"no tempo yet", StatusStyle::ascii, frame(1.0, 0, -1.0, false, true, -35.0),
                  "no tempo yet          [* . . .]  input [######------]  -35.0 dBFS"},
        StatusRow{"no signal hides the tempo", StatusStyle::ascii,
                  frame(5.0, 1, 128.0, true, false, minus_inf),
                  "no signal             [. * . .]  input [------------]   -inf dBFS"},
        StatusRow{"full scale", StatusStyle::ascii, frame(1.0, 0, 159.0, true, true, 0.0),
                  "159.0 BPM    held     [* . . .]  input [############]    0.0 dBFS"},
        StatusRow{"one cell", StatusStyle::ascii, frame(1.0, 0, 85.0, true, true, -66.0),
                  "85.0 BPM     held     [* . . .]  input [#-----------]  -66.0 dBFS"},
        StatusRow{"just below one cell", StatusStyle::ascii,
                  frame(1.0, 0, 85.0, true, true, -66.01),
                  "85.0 BPM     held     [* . . .]  input [------------]  -66.0 dBFS"},
        StatusRow{"very quiet", StatusStyle::ascii, frame(1.0, 0, -1.0, false, true, -123.44),
                  "no tempo yet          [* . . .]  input [------------] -123.4 dBFS"},
        StatusRow{"a beat outside the bar lights nothing", StatusStyle::ascii,
                  frame(1.0, 4.0, 120.0, true, true, -30.0),
                  "120.0 BPM    held     [. . . .]  input [#######-----]  -30.0 dBFS"},
        StatusRow{"unicode", StatusStyle::unicode, frame(9.0, 2, 128.0, true, true, -21.3),
                  "128.0 BPM    held     [○ ○ ● ○]  input [████████░░░░]  -21.3 dBFS"},
        StatusRow{"unicode no signal", StatusStyle::unicode,
                  frame(9.0, 0, -1.0, false, false, minus_inf),
                  "no signal             [● ○ ○ ○]  input [░░░░░░░░░░░░]   -inf dBFS"}),
    [](const ::testing::TestParamInfo<StatusRow>& row) {
        std::string name = row.param.name;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(StatusLine, RewritesItsLineInPlace)
{
    StatusLine line(StatusStyle::ascii);
    const std::string_view out = line.update(frame(1.0, 1, 120.0, true, true, -10.0));
    EXPECT_EQ(out, std::string("\r") + std::string(line.text()) + "\x1b[K");
    EXPECT_EQ(StatusLine::line_start, "\r");
    EXPECT_EQ(StatusLine::clear_to_end, "\x1b[K");
}

TEST(StatusLine, FinishRedrawsTheLastTextAndEndsTheLine)
{
    StatusLine line(StatusStyle::ascii);
    EXPECT_EQ(line.finish(), "") << "nothing drawn, nothing to end";
    line.update(frame(1.0, 1, 120.0, true, true, -10.0));
    line.update(frame(1.1, 2, 120.0, true, true, -10.0));
    const std::string last(line.text());
    EXPECT_EQ(line.finish(), "\r" + last + "\x1b[K\n");
    EXPECT_EQ(line.finish(), "") << "ended once";
    // A later update starts a fresh line.
    line.update(frame(1.2, 3, 120.0, true, true, -10.0));
    EXPECT_TRUE(line.changed());
    EXPECT_EQ(line.finish().back(), '\n');
}

TEST(StatusLine, TellsWhetherTheTextChanged)
{
    StatusLine line(StatusStyle::ascii);
    line.update(frame(1.0, 1, 120.0, true, true, -10.0));
    EXPECT_TRUE(line.changed()) << "the first line is always new";
    line.update(frame(1.1, 1, 120.0, true, true, -10.0));
    EXPECT_FALSE(line.changed()) << "only the time moved";
    line.update(frame(1.2, 2, 120.0, true, true, -10.0));
    EXPECT_TRUE(line.changed());
    line.update(frame(1.3, 2, 120.0, true, true, -10.02));
    EXPECT_FALSE(line.changed()) << "the same to a tenth of a dB";
    line.update(frame(1.4, 2, 120.0, false, true, -10.0));
    EXPECT_TRUE(line.changed()) << "the hold";
}

TEST(StatusLine, UpdateAllocatesNothing)
{
    StatusLine line;
    line.update(frame(0.0, 0));
    const std::size_t before = allocationCount();
    for (int n = 0; n < 600; ++n) {
        const double bpm = n < 100 ? -1.0 : 60.0 + n;
        const double level = n % 50 == 0 ? minus_inf : -0.1 * n;
        line.update(frame(n / 60.0, n % 4, bpm, n % 7 < 4, n % 300 < 250, level));
    }
    line.finish();
    EXPECT_EQ(allocationCount(), before);
}
