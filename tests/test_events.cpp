// SPDX-License-Identifier: MIT
#include "Events.h"
#include "StatusLine.h"
#include "Terminal.h"
#include "support/AllocationCounter.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

// The level given with silent and lost input in the status rows, which must print as "-inf dBFS".
constexpr double minus_inf = -std::numeric_limits<double>::infinity();

// A told frame: time, tempo (negative: none), held, a beat told (-1: none), input, level.
ToldFrame told(double time_s,
               double bpm = -1.0,
               bool held = true,
               int beat = -1,
               InputState input = InputState::signal,
               double level_dbfs = -20.0)
{
    // Starts from the defaults, so the fields not set below, such as factor, source and
    // link_peers, keep the values ToldFrame gives them.
    ToldFrame f;
    f.time_s = time_s;
    f.input = input;
    // Zero counts as a tempo, and bpm keeps its negative value when there is none, so code under
    // test has to look at has_tempo first.
    f.has_tempo = bpm >= 0.0;
    f.bpm = bpm;
    // Held needs a tempo: told(0.3) leaves the held argument at true, yet the frame says not held.
    f.held = f.has_tempo && held;
    // The place counts from 0, so 0 is a real beat and "none" has to be negative.
    f.beat = beat >= 0;
    f.beat_in_bar = beat >= 0 ? beat : 0;
    f.beat_time_s = time_s - 0.004; // a beat falls a little before the frame that tells it
    f.level_dbfs = level_dbfs;
    return f;
}

// An expected event: the frame that gives it and what it tells (bpm negative: null).
struct Want
{
    // Index into the row's frames, which also gives the time the event must carry.
    std::size_t at_frame;
    EventKind kind;
    int beat;
    double bpm;
    bool latched;
    InputState input;
};

Want beatAt(std::size_t at, int beat, double bpm, bool latched = true)
{
    return {at, EventKind::beat, beat, bpm, latched, InputState::signal};
}

Want tempoAt(std::size_t at, double bpm, bool latched, InputState input = InputState::signal)
{
    // The place is fixed at 0 because the test puts 0 in place of the beat of a tempo event before
    // it compares.
    return {at, EventKind::tempo, 0, bpm, latched, input};
}

} // namespace

// --- Events from told frames ---

struct EventRow
{
    const char* name;
    // Fed to one tracker in this order; an event depends on what earlier frames told.
    std::vector<ToldFrame> frames;
    // The complete list in order: an extra event fails the row just as a missing one does.
    std::vector<Want> events;
};

using EventsFromToldFrames = RowTable<EventRow>;

TEST_P(EventsFromToldFrames, GiveTheExpectedEvents)
{
    // One tracker sees the whole sequence, since a tempo event marks a difference from the frames
    // before.
    EventTracker tracker;
    std::vector<Want> got;
    std::vector<double> times;
    for (std::size_t n = 0; n < GetParam().frames.size(); ++n) {
        for (const Event& e : tracker.update(GetParam().frames[n])) {
            // Brings the event into the form of Want: the beat counts for beat events alone, and a
            // missing tempo becomes -1.0, the value the rows use for null.
            got.push_back({n, e.kind, e.kind == EventKind::beat ? e.beat : 0,
                           e.has_bpm ? e.bpm : -1.0, e.latched, e.input});
            // Kept beside got under the same index, because Want has no time of its own.
            times.push_back(e.time_s);
        }
    }
    // Stops the test on a wrong count, so the loop below can't index past the end of either list.
    ASSERT_EQ(got.size(), GetParam().events.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Want& want = GetParam().events[i];
        const ToldFrame& at = GetParam().frames[want.at_frame];
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(got[i].at_frame, want.at_frame);
        EXPECT_EQ(got[i].kind, want.kind);
        EXPECT_EQ(got[i].beat, want.beat);
        // Exact comparison of doubles: the tracker must hand the tempo on unrounded, as rounding
        // belongs to the JSON text.
        EXPECT_EQ(got[i].bpm, want.bpm);
        EXPECT_EQ(got[i].latched, want.latched);
        EXPECT_EQ(got[i].input, want.input);
        // A beat is told at the time it falls, a tempo change at the frame's time.
        EXPECT_EQ(times[i], want.kind == EventKind::beat ? at.beat_time_s : at.time_s);
    }
}

// In the coasting row, frame 1 keeps 128.0 but loses the hold, which gives a tempo event with
// latched false. Frame 2 changes nothing except for a beat, so the beat comes alone and carries
// that false, and frame 3 drops the tempo, told as -1.0. In the last row silent and lost both lack
// a tempo, so the change of input by itself must make the event at frame 2.
INSTANTIATE_TEST_SUITE_P(
    Sequences,
    EventsFromToldFrames,
    ::testing::Values(
        EventRow{"nothing told: no event at all", {told(0.0), told(0.1), told(0.2)}, {}},
        EventRow{"a tempo, then its beats",
                 {told(0.0), told(0.1, 120.0), told(0.2, 120.0, true, 1), told(0.3, 120.0),
                  told(0.4, 120.0, true, 2)},
                 {tempoAt(1, 120.0, true), beatAt(2, 1, 120.0), beatAt(4, 2, 120.0)}},
        EventRow{"a tempo event comes before the beat of the same frame",
                 {told(0.0, 120.0, true, 3), told(0.1, 120.5, true, 0)},
                 {tempoAt(0, 120.0, true), beatAt(0, 3, 120.0), tempoAt(1, 120.5, true),
                  beatAt(1, 0, 120.5)}},
        EventRow{"coasting, then no tempo",
                 {told(0.0, 128.0), told(0.1, 128.0, false), told(0.2, 128.0, false, 2), told(0.3)},
                 {tempoAt(0, 128.0, true), tempoAt(1, 128.0, false), beatAt(2, 2, 128.0, false),
                  tempoAt(3, -1.0, false)}},
        EventRow{"a beat without a tempo is not told",
                 {told(0.0, -1.0, true, 1), told(0.1, -1.0, true, 2)},
                 {}},
        EventRow{"silence and a lost input are told apart",
                 {told(0.0, 128.0), told(0.1, -1.0, false, -1, InputState::silent),
                  told(0.2, -1.0, false, -1, InputState::lost), told(0.3, 128.0)},
                 {tempoAt(0, 128.0, true), tempoAt(1, -1.0, false, InputState::silent),
                  tempoAt(2, -1.0, false, InputState::lost), tempoAt(3, 128.0, true)}}));

TEST(EventTracker, TellsEveryChangeOfSourceAndFactor)
{
    EventTracker tracker;
    ToldFrame f = told(0.0, 120.0);
    // The first tempo is a change from no tempo, so it gives an event.
    EXPECT_EQ(tracker.update(f).size(), 1u);
    f.factor = 2.0;
    f.bpm = 240.0;
    // Factor and tempo change in the same frame and still make one event, not one for each.
    ASSERT_EQ(tracker.update(f).size(), 1u);
    // The source alone changes here; tempo and factor stay at 240.0 and 2.0.
    f.source = TempoSource::tap;
    const auto events = tracker.update(f);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, TempoSource::tap);
    EXPECT_EQ(events[0].factor, 2.0);
    // The same frame again holds no change, so the tracker must have remembered the new source.
    EXPECT_TRUE(tracker.update(f).empty());
}

// Each event carries the told confidence of its frame, kept to 0 to 1 and 0 without a tempo; a
// change of the confidence alone makes no event.
TEST(EventTracker, CarriesTheToldConfidenceWithoutAnEventOfItsOwn)
{
    struct Row
    {
        double bpm;
        double confidence;
        // How many events the frame must give, 0 or 1.
        std::size_t events;
        // Compared only where an event is expected; in the row without one the 0.0 is a filler.
        double told;
    };
    // The order matters, as each row is judged against the one before: 0.75 at an unchanged 120.0
    // is silent, and the next event, at 121.0, carries its own 0.8. A confidence of 1.5 comes out
    // as 1 and NaN as 0. The last row drops the tempo, which is a change and so an event, but its
    // 0.9 is told as 0.
    const Row rows[] = {
        {120.0, 0.5, 1, 0.5},  // the first tempo event
        {120.0, 0.75, 0, 0.0}, // the confidence alone: nothing
        {121.0, 0.8, 1, 0.8},  // the tempo moves: its event carries the confidence now
        {122.0, 1.5, 1, 1.0},  // kept to 1
        {123.0, std::nan(""), 1, 0.0}, {-1.0, 0.9, 1, 0.0}, // no tempo told: no confidence either
    };
    EventTracker tracker;
    double t = 0.0;
    for (const Row& row : rows) {
        ToldFrame f = told(t += 0.1, row.bpm);
        f.confidence = row.confidence;
        const auto events = tracker.update(f);
        // Must hold before events[0] is read below.
        ASSERT_EQ(events.size(), row.events) << "at " << row.bpm;
        if (row.events > 0) {
            EXPECT_EQ(events[0].confidence, row.told) << "at " << row.bpm;
        }
    }
}

TEST(EventTracker, UpdateAllocatesNothing)
{
    EventTracker tracker;
    std::vector<ToldFrame> frames;
    for (int n = 0; n < 240; ++n) {
        // A beat every 15 frames with its place going round 0, 1, 2, 3: frame 45 gives 3 and frame
        // 60 gives 0 again. Both kinds of frame, with and without a beat, are thus covered.
        frames.push_back(told(n / 60.0, 128.0, true, n % 15 == 0 ? (n / 15) % 4 : -1));
    }
    // Read after the frames are built, because filling the vector allocates too.
    const std::size_t before = allocationCount();
    for (const ToldFrame& f : frames) {
        tracker.update(f);
    }
    EXPECT_EQ(allocationCount(), before);
}

// --- JSON lines ---

struct JsonRow
{
    // Filled by position, in the order kind, time, beat, has_bpm, bpm, latched, input, source,
    // factor, link_peers, confidence, bar; a field put in between would shift the rows' values.
    Event event;
    // The line without its newline, which eventJson leaves off.
    const char* line;
};

using EventJsonLine = RowTable<JsonRow>;

TEST_P(EventJsonLine, IsTheDocumentedLine)
{
    // Compares the whole text, so the order of the keys and the digits of each number are part of
    // the check.
    EXPECT_EQ(eventJson(GetParam().event), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines,
    EventJsonLine,
    ::testing::Values(
        JsonRow{{EventKind::beat, 12.3449, 2, true, 128.0, true},
                R"({"event":"beat","time":12.345,"beat":2,"bpm":128.0,"latched":true,)"
                R"("signal":true,"input":"signal","source":"detector","factor":1,"confidence":0})"},
        JsonRow{{EventKind::tempo, 0.5, 0, false, 0.0, false, InputState::lost},
                R"({"event":"tempo","time":0.5,"bpm":null,"latched":false,"signal":false,)"
                R"("input":"lost","source":"detector","factor":1,"confidence":0})"},
        JsonRow{{EventKind::tempo, 3.0, 0, true, 96.25, false, InputState::signal, TempoSource::tap,
                 1.5},
                R"({"event":"tempo","time":3,"bpm":96.2,"latched":false,"signal":true,)"
                R"("input":"signal","source":"tap","factor":1.5,"confidence":0})"},
        JsonRow{{EventKind::beat, 1.0, 0, true, 120.0, true, InputState::signal,
                 TempoSource::detector, 1.0, 3, 0.876},
                R"({"event":"beat","time":1,"beat":0,"bpm":120.0,"latched":true,"signal":true,)"
                R"("input":"signal","source":"detector","factor":1,"confidence":0.88,)"
                R"("link_peers":3})"},
        // A beat in a bar of 3 says so after its place; a bar of four says nothing.
        JsonRow{
            {EventKind::beat, 2.0, 2, true, 132.0, true, InputState::signal, TempoSource::tracker,
             1.0, -1, 0.5, 3},
            R"({"event":"beat","time":2,"beat":2,"bar":3,"bpm":132.0,"latched":true,)"
            R"("signal":true,"input":"signal","source":"tracker","factor":1,"confidence":0.5})"}));

// The told bar reaches the beat events: its place and, in a bar of 3, its meter.
TEST(EventTracker, TellsTheBarOfEachBeat)
{
    EventTracker events;
    ToldFrame f;
    f.has_tempo = true;
    f.bpm = 132.0;
    f.held = true;
    f.beat = true;
    f.beat_in_bar = 1;
    f.beats_in_bar = 3;
    // From here on the name hides the helper told() in this test.
    const auto told = events.update(f);
    ASSERT_EQ(told.size(), 2u); // the tempo, then the beat
    EXPECT_EQ(told[1].beat, 1);
    EXPECT_EQ(told[1].bar, 3);
    // Searching for both keys as one piece also checks that bar follows directly after beat.
    EXPECT_NE(eventJson(told[1]).find(R"("beat":1,"bar":3,)"), std::string::npos);
}

TEST(EventJson, ParsesBackWithAFileKeyLast)
{
    const Event e{EventKind::beat, 1.0, 3, true, 120.0, true};
    // The ordered type keeps the keys as they stand in the text; plain nlohmann::json sorts them
    // by name, and the check of their order would mean nothing.
    const nlohmann::ordered_json j =
        nlohmann::ordered_json::parse(eventJson(e, R"("a \"b\".wav")"));
    std::vector<std::string> keys;
    for (const auto& item : j.items()) {
        keys.push_back(item.key());
    }
    // No link_peers key here: the event leaves the field at its default.
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "time", "beat", "bpm", "latched", "signal",
                                              "input", "source", "factor", "confidence", "file"}));
    // The file argument is JSON text already, with quotes and escapes, so parsing turns \" back
    // into a plain quote.
    EXPECT_EQ(j["file"], "a \"b\".wav");
}

// With Link on, tempo events carry the peers and come again when their number changes.
TEST(EventTracker, TellsTheLinkPeersWhenTheyChange)
{
    EventTracker tracker;
    ToldFrame f = told(0.0, 120.0);
    // Zero peers is a number to tell, unlike the default, which leaves the key out.
    f.link_peers = 0;
    ASSERT_EQ(tracker.update(f).size(), 1u);
    EXPECT_TRUE(tracker.update(f).empty());
    f.link_peers = 2;
    // Tempo, source and factor are as before, so the event comes from the peers going from 0 to 2.
    const auto events = tracker.update(f);
    ASSERT_EQ(events.size(), 1u);
    const auto j = nlohmann::json::parse(eventJson(events[0]));
    EXPECT_EQ(j["link_peers"], 2);
    EXPECT_FALSE(nlohmann::json::parse(eventJson(Event{})).contains("link_peers"));
}

TEST(EventJson, WritesNothingHalfWayWhenTheBufferIsShort)
{
    const Event e{EventKind::beat, 1.0, 3, true, 120.0, true};
    // Too short for this event, whose first four keys alone fill more than 40 characters.
    char line[40];
    // A line that doesn't fit is reported as 0, not as a shortened length, so a caller can't send
    // half an object.
    EXPECT_EQ(formatEventJson(e, line, sizeof line), 0u);
    char full[event_json_max];
    const std::size_t n = formatEventJson(e, full, sizeof full);
    // With n at 0 the index n - 1 below would wrap round to a huge value.
    ASSERT_GT(n, 0u);
    // The formatted line includes its newline, within the returned length.
    EXPECT_EQ(full[n - 1], '\n');
}

// --- The status line ---

struct StatusRow
{
    const char* name;
    ToldFrame frame;
    // The plain text, without the carriage return and escape codes that update() puts around it.
    const char* text;
};

// Found by GoogleTest through argument-dependent lookup, so a failing row shows its name instead
// of its raw bytes.
void PrintTo(const StatusRow& row, std::ostream* os)
{
    *os << row.name;
}

using StatusText = RowTable<StatusRow>;

TEST_P(StatusText, ShowsTempoSourceBeatAndLevel)
{
    StatusLine line(StatusStyle::ascii);
    line.update(GetParam().frame);
    EXPECT_EQ(line.text(), GetParam().text);
}

ToldFrame withPeers(ToldFrame f, int peers)
{
    // Changes the copy passed by value, so a call can wrap told() inside a row.
    f.link_peers = peers;
    return f;
}

// Leaves bpm alone: the caller gives the frame the tempo after the factor, such as 128.0 for a
// detector at 64.0 and a factor of 2.
ToldFrame withFactor(ToldFrame f, double factor, double detector_bpm)
{
    f.factor = factor;
    f.detector_has_tempo = true;
    f.detector_bpm = detector_bpm;
    return f;
}

// Tempo and hold word share a fixed 22 columns, so the bar starts at the same place whether the
// line says "held" or "no tempo yet". In the override row that makes 22, plus 15 for the source, 9
// for the bar and 22 for the gap and input meter: 68. The level would add 12 and reach 80, which
// isn't shorter than 80, so it is left out.
INSTANTIATE_TEST_SUITE_P(
    Frames,
    StatusText,
    ::testing::Values(
        StatusRow{"held", told(1.0, 128.0, true, 1, InputState::signal, -21.3),
                  "128.0 BPM    held     [. * . .]  input [########----]  -21.3 dBFS"},
        StatusRow{"coasting", told(1.0, 128.0, false, 3, InputState::signal, -35.0),
                  "128.0 BPM    not held [. . . *]  input [######------]  -35.0 dBFS"},
        StatusRow{"no tempo", told(1.0, -1.0, false, -1, InputState::signal, -35.0),
                  "no tempo yet          [. . . .]  input [######------]  -35.0 dBFS"},
        StatusRow{"no signal", told(1.0, -1.0, false, -1, InputState::silent, minus_inf),
                  "no signal             [. . . .]  input [------------]   -inf dBFS"},
        StatusRow{"with Link", withPeers(told(1.0, 128.0, true, 1, InputState::signal, -21.3), 2),
                  "128.0 BPM    held     [. * . .]  input [########----]  -21.3 dBFS  link 2"},
        StatusRow{"lost", told(1.0, -1.0, false, -1, InputState::lost, minus_inf),
                  "input lost   retrying [. . . .]  input [------------]   -inf dBFS"},
        StatusRow{"an override shows the detector's tempo (no room for the level in 80)",
                  withFactor(told(1.0, 128.0, true, 0, InputState::signal, -21.3), 2.0, 64.0),
                  "128.0 BPM    held     x2 (det 64.0)  [* . . .]  input [########----]"}));

// Narrower terminals lose the level, the bar, the source, the dots and the hold word, in that
// order; the line always stays shorter than the terminal is wide.
TEST(StatusLine, FitsTheTerminalsWidth)
{
    const ToldFrame f = withFactor(told(1.0, 128.0, true, 0, InputState::signal, -21.3), 2.0, 64.0);
    StatusLine line(StatusStyle::unicode);
    // Starts at 10 because "128.0 BPM" takes 9 columns, the least that still has to fit.
    for (std::size_t columns = 10; columns <= 120; ++columns) {
        line.setColumns(columns);
        line.update(f);
        // Counts columns, not bytes: each round dot is one column but three bytes in UTF-8, so the
        // size of the text would be too large.
        EXPECT_LT(line.textColumns(), columns) << columns << ": " << line.text();
        EXPECT_EQ(line.text().substr(0, 3), "128") << columns;
    }
    // With the source the line up to the dots would take 46 columns; without it 31, which is below
    // 40, so the dots stay.
    line.setColumns(40);
    line.update(f);
    EXPECT_EQ(line.text(), "128.0 BPM    held     [\u25CF \u25CB \u25CB \u25CB]");
    // Now 31 is too wide, so the dots go as well and the hold word remains.
    line.setColumns(30);
    line.update(f);
    EXPECT_EQ(line.text(), "128.0 BPM    held");
}

TEST(StatusLine, RewritesItsLineInPlaceAndFinishesIt)
{
    StatusLine line(StatusStyle::ascii);
    const std::string first(line.update(told(0.0)));
    // The carriage return takes the cursor back to the start, so the new text is written over the
    // old.
    EXPECT_EQ(first.substr(0, 1), "\r");
    // The escape code clears to the end of the row; without it the tail of a longer earlier text
    // would stay visible.
    EXPECT_EQ(first.substr(first.size() - 3), "\x1b[K");
    EXPECT_TRUE(line.changed());
    line.update(told(0.1));
    // The frames differ in time alone, which the line doesn't show, so the text is the same.
    EXPECT_FALSE(line.changed());
    const std::string end(line.finish());
    EXPECT_EQ(end, "\r" + std::string(line.text()) + "\x1b[K\n");
    // A line already finished isn't ended twice, which would leave a blank row.
    EXPECT_TRUE(line.finish().empty());
}

TEST(StatusLine, UpdateAllocatesNothing)
{
    StatusLine line(StatusStyle::unicode);
    std::vector<ToldFrame> frames;
    for (int n = 0; n < 240; ++n) {
        // Hold word, beat place and level (0 down to -71.7) keep moving, so the updates have new
        // text to build rather than an unchanged line.
        frames.push_back(
            told(n / 60.0, 128.0, n % 2 == 0, (n / 15) % 4, InputState::signal, -n * 0.3));
    }
    const std::size_t before = allocationCount();
    for (const ToldFrame& f : frames) {
        line.update(f);
    }
    EXPECT_EQ(allocationCount(), before);
}

// --- The display's queue ---

// A stream that takes nothing: every write blocks until it is let go.
class StuckBuffer : public std::streambuf
{
  protected:
    // The class sets up no buffer area, so a single character put to the stream arrives here.
    int_type overflow(int_type c) override
    {
        // Blocks for as long as the flag is false.
        released_.wait(false);
        return c;
    }
    // Writes of several characters at once come this way and must block as well.
    std::streamsize xsputn(const char*, std::streamsize n) override
    {
        released_.wait(false);
        return n;
    }

  private:
    // Nothing in the class sets it to true.
    std::atomic<bool> released_{false};
};

// A reader that stops reading never blocks the frame loop: what does not fit is dropped, counted.
TEST(LiveDisplay, NeverBlocksOnAStreamThatTakesNothing)
{
    // Never released: the writer left on it stays blocked, as on a pipe nobody reads, so the
    // stream must outlive the test (as standard output does the program).
    static StuckBuffer stuck;
    static std::ostream out(&stuck);
    std::ostringstream err;
    {
        // The inner block destroys the display before err, to which it holds on for its messages.
        LiveDisplay display(out, err, DisplayMode::json_lines);
        std::vector<Event> events(1, Event{EventKind::beat, 0.0, 1, true, 120.0, true});
        // Far more events than the display can hold while its writer is stuck; reaching the end of
        // the loop at all shows that frame() doesn't wait.
        for (int n = 0; n < 5000; ++n) {
            events[0].time_s = n / 60.0;
            display.frame(told(n / 60.0, 120.0), events);
        }
        EXPECT_GT(display.dropped(), 0u);
        display.message("velm-metrivox: still here");
        // Has to return although the writer is still blocked on the other stream.
        display.close(500);
        EXPECT_EQ(err.str(), "velm-metrivox: still here\n");
    }
}

TEST(LiveDisplay, WritesEveryJsonLineInOrder)
{
    std::ostringstream out;
    std::ostringstream err;
    LiveDisplay display(out, err, DisplayMode::json_lines);
    EventTracker tracker;
    for (int n = 0; n < 300; ++n) {
        // A beat every 30 frames: 0, 30, up to 270, so ten beats with places 0, 1, 2, 3, 0 and so
        // on.
        const ToldFrame f = told(n / 60.0, 120.0, true, n % 30 == 0 ? (n / 30) % 4 : -1);
        display.frame(f, tracker.update(f));
    }
    // The text is read after the close, when the queued lines have been written.
    display.close();
    std::istringstream lines(out.str());
    int beats = 0;
    for (std::string line; std::getline(lines, line);) {
        const auto j = nlohmann::json::parse(line);
        // Skips the tempo event that comes first.
        if (j["event"] == "beat") {
            // The nth beat must have place n modulo 4, so a lost, doubled or swapped line shows up
            // here.
            EXPECT_EQ(j["beat"], beats % 4);
            ++beats;
        }
    }
    EXPECT_EQ(beats, 10);
    EXPECT_EQ(display.dropped(), 0u);
}

// JSON lines on standard output and the status line on standard error: each stream gets only its
// own, and a message ends the status line before it is written.
TEST(LiveDisplay, DrawsTheStatusLineOnStandardErrorBesideJsonLines)
{
    std::ostringstream out;
    std::ostringstream err;
    LiveDisplay display(out, err, DisplayMode::json_lines_and_status, StatusStyle::ascii);
    EXPECT_TRUE(display.jsonLines());
    EXPECT_TRUE(display.statusLine());
    EventTracker tracker;
    for (int n = 0; n < 60; ++n) {
        const ToldFrame f = told(n / 60.0, 120.0, true, n % 30 == 0 ? (n / 30) % 4 : -1);
        display.frame(f, tracker.update(f));
    }
    // Sent while the status line is still open, so the display has to finish that line first.
    display.message("velm-metrivox: a message");
    display.close();

    std::istringstream lines(out.str());
    int events = 0;
    for (std::string line; std::getline(lines, line); ++events) {
        // With exceptions turned off a bad line gives a discarded value, so the test reports it
        // and goes on.
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
    EXPECT_EQ(events, 3); // the tempo, two beats
    const std::string e = err.str();
    // A brace would mean that a JSON line had reached standard error.
    EXPECT_EQ(e.find('{'), std::string::npos) << e;
    ASSERT_NE(e.find("120.0 BPM"), std::string::npos) << e;
    // The tail is the end of the finished status line, its clearing code and newline, followed by
    // the message on a row of its own.
    EXPECT_EQ(e.substr(e.size() - std::string("\x1b[K\nvelm-metrivox: a message\n").size()),
              "\x1b[K\nvelm-metrivox: a message\n")
        << e;
}

// The legend stands once under a new line; later updates rewrite the line alone, and the end
// of the line steps past the legend.
TEST(StatusLine, DrawsTheLegendOnceUnderTheLine)
{
    StatusLine line(StatusStyle::ascii);
    line.setLegend("t tap q quit");
    const std::string first(line.update(told(0.0)));
    // After the legend the cursor goes up one row and back to the start, so the next update lands
    // on the status line and not on the legend.
    EXPECT_EQ(first, "\r" + std::string(line.text()) + "\x1b[K\nt tap q quit\x1b[K\x1b[A\r");
    const std::string second(line.update(told(0.1, 120.0)));
    EXPECT_EQ(second, "\r" + std::string(line.text()) + "\x1b[K");
    const std::string end(line.finish());
    // Two newlines: the first moves down onto the legend's row, the second past it, so later
    // output doesn't overwrite it.
    EXPECT_EQ(end, "\r" + std::string(line.text()) + "\x1b[K\n\n");
    const std::string again(line.update(told(0.2)));
    // Finishing leaves the old legend behind, so the next update opens a new line and draws it
    // afresh.
    EXPECT_NE(again.find("t tap q quit"), std::string::npos);
    line.setColumns(8);
    // Ends the line so that the legend is drawn again, now at the new width.
    line.finish();
    const std::string narrow(line.update(told(0.3)));
    // Seven characters remain, one fewer than the 8 columns, the same limit the status text keeps.
    EXPECT_NE(narrow.find("\nt tap q\x1b[K"), std::string::npos) << "cut to the width";
}
