// SPDX-License-Identifier: MIT
// What analyze prints, on hand-made values: the tally of held tempos, the line for people, the
// JSON object, the trace line, and the plot series' bounded buckets.
#include "FileAnalysis.h"
#include "Report.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

// --- TempoTally ---

struct TallyRow
{
    const char* name;
    std::vector<double> frames; ///< per frame: the held tempo, 0 for none
    // The end of the audio. A stretch that would run past it is cut there.
    double duration_s;
    std::vector<TempoSegment> segments;
    double bpm; ///< 0: none held
    // Where the winning tempo was first held, not where its longest stretch begins.
    double bpm_from_s;
    // The total over the winning tempo's stretches: 0.2 + 0.2 = 0.4 in the "add up" row, against
    // 0.3 for 99.5.
    double held_s;
};

using TallyTable = RowTable<TallyRow>;

// At 10 frames per second: frame n holds from n / 10 until (n + 1) / 10, clipped to the audio.
TEST_P(TallyTable, SegmentsAndTheTempoHeldLongest)
{
    const TallyRow& row = GetParam();
    TempoTally tally(10.0);
    for (std::size_t n = 0; n < row.frames.size(); ++n) {
        // The table writes "no tempo" as 0, so the flag is worked out from the value here.
        tally.frame(n, row.frames[n] != 0.0, row.frames[n]);
    }
    FileSummary s;
    // Must be set before finish, which takes the end of the audio from the summary and fills in
    // the rest.
    s.duration_s = row.duration_s;
    tally.finish(row.frames.size(), s);
    // Stops on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(s.segments.size(), row.segments.size());
    for (std::size_t i = 0; i < s.segments.size(); ++i) {
        // Compared exactly, so a time has to be the same double as its literal: frame 3 starts at
        // 3 / 10.0, which is 0.3, while 3 * 0.1 is not.
        EXPECT_EQ(s.segments[i].start_s, row.segments[i].start_s) << i;
        EXPECT_EQ(s.segments[i].end_s, row.segments[i].end_s) << i;
        EXPECT_EQ(s.segments[i].bpm, row.segments[i].bpm) << i;
    }
    EXPECT_EQ(s.has_tempo, row.bpm != 0.0);
    // With no tempo held, the remaining fields carry no expectation. The guard also keeps
    // segments.front() off an empty list.
    if (row.bpm != 0.0) {
        EXPECT_EQ(s.bpm, row.bpm);
        EXPECT_EQ(s.bpm_from_s, row.bpm_from_s);
        // Sums and differences of times may miss the literal in the last bits (0.4 - 0.1 is not
        // the double 0.3), hence the tolerant comparison here and for the fraction.
        EXPECT_DOUBLE_EQ(s.held_s, row.held_s);
        EXPECT_DOUBLE_EQ(s.held_fraction, row.held_s / row.duration_s);
        EXPECT_EQ(s.first_published_s, row.segments.front().start_s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Frames,
    TallyTable,
    ::testing::Values(
        TallyRow{"nothing held", {0, 0, 0, 0}, 0.4, {}, 0, 0, 0},
        TallyRow{"one stretch", {0, 120, 120, 120, 0}, 0.5, {{0.1, 0.4, 120}}, 120, 0.1, 0.3},
        // The same tempo twice adds up; it beats a longer single stretch of another.
        TallyRow{"two stretches add up",
                 {120, 120, 0, 99.5, 99.5, 99.5, 120, 120},
                 0.8,
                 {{0.0, 0.2, 120}, {0.3, 0.6, 99.5}, {0.6, 0.8, 120}},
                 120,
                 0.0,
                 0.4},
        // Of equal totals, the one held first.
        TallyRow{"a tie goes to the first",
                 {140, 140, 100, 100},
                 0.4,
                 {{0.0, 0.2, 140}, {0.2, 0.4, 100}},
                 140,
                 0.0,
                 0.2},
        // The last frame lies at the end of the audio: it holds nothing; the one before ends
        // at the end of the audio.
        TallyRow{
            "clipped to the audio", {0, 0, 128, 128}, 0.35, {{0.2, 0.35, 128}}, 128, 0.2, 0.15},
        TallyRow{"held only after the end", {0, 0, 0, 128}, 0.3, {}, 0, 0, 0}));

// --- Lines for people ---

struct ClockRow
{
    double seconds;
    const char* text;
};

using ClockTimes = RowTable<ClockRow>;

TEST_P(ClockTimes, RoundToTheTenth)
{
    EXPECT_EQ(clockTime(GetParam().seconds), GetParam().text);
}

// Rounding comes before the split into minutes: 59.96 becomes 60.0 and so "1:00.0", not "0:60.0".
// A negative time shows as zero. Hours appear from 3600 s on, and the minutes then take two
// digits. 3725.25 is an exact tie between tenths and goes up, to 5.3.
INSTANTIATE_TEST_SUITE_P(Table,
                         ClockTimes,
                         ::testing::Values(ClockRow{0.0, "0:00.0"},
                                           ClockRow{-1.0, "0:00.0"},
                                           ClockRow{7.683, "0:07.7"},
                                           ClockRow{59.96, "1:00.0"},
                                           ClockRow{754.04, "12:34.0"},
                                           ClockRow{3600.0, "1:00:00.0"},
                                           ClockRow{3725.25, "1:02:05.3"}));

// The winning tempo is the second segment, so first_published_s and bpm_from_s differ and a mix-up
// of the two would show in the output.
FileSummary heldSummary()
{
    FileSummary s;
    s.duration_s = 30.0;
    s.audio_frames = 30 * 88200;
    // More digits than are printed, so the expected texts also check the rounding: 4.2666666 comes
    // out as 4.267.
    s.segments = {{0.4166666, 4.2666666, 153.1}, {7.6833333, 30.0, 120.0}};
    s.has_tempo = true;
    s.bpm = 120.0;
    s.bpm_from_s = 7.6833333;
    s.held_s = 30.0 - 7.6833333;
    // 22.3166667 / 30 = 0.74389, printed as 74.4% in the line for people and as 0.7439 in the
    // JSON.
    s.held_fraction = s.held_s / 30.0;
    s.first_published_s = 0.4166666;
    return s;
}

TEST(Report, SummaryLineTellsTheTempoFromWhenAndHowMuch)
{
    EXPECT_EQ(summaryLine("a.wav", heldSummary()),
              "a.wav: 120.0 BPM from 0:07.7, held for 74.4% of 0:30.0");
    EXPECT_EQ(summaryLine("b.wav", FileSummary{}), "b.wav: no steady tempo");
}

TEST(Report, SummaryJsonHasItsKeysInOrder)
{
    // Compared as text, because a parsed object would hide the order of the keys and the number of
    // decimals: at most three for seconds, four for the fraction. Whole values keep their ".0".
    EXPECT_EQ(summaryJson("a.wav", heldSummary()),
              R"({"file":"a.wav","bpm":120.0,"first_published":0.417,"held_fraction":0.7439,)"
              R"("duration":30.0,"bpm_from":7.683,"segments":[{"start":0.417,"end":4.267,)"
              R"("bpm":153.1},{"start":7.683,"end":30.0,"bpm":120.0}]})");
    FileSummary none;
    none.duration_s = 2.5;
    // Without a tempo the keys all stay: the tempo and its two times turn null, while the fraction
    // is 0.0 and the segments are an empty array.
    EXPECT_EQ(summaryJson("b.wav", none),
              R"({"file":"b.wav","bpm":null,"first_published":null,"held_fraction":0.0,)"
              R"("duration":2.5,"bpm_from":null,"segments":[]})");
}

// A cut file's object ends with "truncated"; a whole file's has no such key.
TEST(Report, SummaryJsonMarksATruncatedFileLast)
{
    FileSummary cut;
    cut.duration_s = 1.1;
    cut.truncated = true;
    EXPECT_EQ(summaryJson("c.wav", cut),
              R"({"file":"c.wav","bpm":null,"first_published":null,"held_fraction":0.0,)"
              R"("duration":1.1,"bpm_from":null,"segments":[],"truncated":true})");
}

struct TruncationRow
{
    double declared_s;
    double present_s;
    const char* lengths; ///< the part of the message between "declares " and "; the result"
};

using TruncationMessage = RowTable<TruncationRow>;

// Tenths of a second, or milliseconds where tenths would show the two lengths alike.
TEST_P(TruncationMessage, SaysBothLengths)
{
    AudioFileInfo info;
    info.truncated = true;
    info.declared_duration_s = GetParam().declared_s;
    info.present_duration_s = GetParam().present_s;
    EXPECT_EQ(truncationMessage("x.wav", info),
              std::string("'x.wav' is truncated: its header declares ") + GetParam().lengths +
                  "; the result covers what is there");
}

// In the last row 1.98 would round to 2.0 and read the same as the declared length, so both
// lengths switch to three decimals.
INSTANTIATE_TEST_SUITE_P(
    Lengths,
    TruncationMessage,
    ::testing::Values(TruncationRow{4.0, 1.1, "4.0 s of audio but the file holds 1.1 s"},
                      TruncationRow{754.04, 0.5, "754.0 s of audio but the file holds 0.5 s"},
                      TruncationRow{2.0, 1.98, "2.000 s of audio but the file holds 1.980 s"}));

// Any byte may be in a file name; the JSON stays valid and keeps the name exactly.
TEST(Report, FileNamesAreEscapedAndKeptValid)
{
    // A quote, a backslash, a tab, a control byte and ff, a byte that no UTF-8 text contains.
    const std::string name = "odd \"name\"\\\t\x01\xff.wav";
    const std::string s = summaryJson(name, FileSummary{});
    ASSERT_TRUE(nlohmann::json::accept(s)) << s;
    // Two layers of escaping are at work. The parser has undone JSON's own, so the quotes, the tab
    // and byte 01 are back as they were. What stays is the file name's layer: the backslash
    // doubled, and byte ff as the four characters \xff.
    EXPECT_EQ(nlohmann::json::parse(s).at("file"), "odd \"name\"\\\\\t\x01\\xff.wav");
    const std::string f = failureJson(name, "no such file");
    ASSERT_TRUE(nlohmann::json::accept(f)) << f;
    EXPECT_EQ(nlohmann::json::parse(f).at("file"), "odd \"name\"\\\\\t\x01\\xff.wav");
    EXPECT_EQ(nlohmann::json::parse(f).at("error"), "no such file");
}

struct FileNameRow
{
    // The label: shown when the row fails, and turned into the test's name below.
    const char* what;
    std::string bytes;
    std::string value; ///< the "file" value, as a JSON parser gives it back
};

void PrintTo(const FileNameRow& row, std::ostream* os)
{
    *os << row.what;
}

using EscapedFileName = RowTable<FileNameRow>;

TEST_P(EscapedFileName, IsTheValueOfFile)
{
    // Checked directly first, then through a whole JSON object, where the JSON escaping must not
    // change the value.
    EXPECT_EQ(escapedFileName(GetParam().bytes), GetParam().value);
    const std::string object = failureJson(GetParam().bytes, "x");
    ASSERT_TRUE(nlohmann::json::accept(object)) << object;
    EXPECT_EQ(nlohmann::json::parse(object).at("file"), GetParam().value);
}

// Valid UTF-8 passes unchanged; the bytes of an invalid sequence are escaped one by one. Doubling
// the backslash keeps the text \xff apart from the byte ff. Among the invalid ones, c0 af is a
// two-byte form of '/', ed a0 80 would be U+D800 and f4 90 80 80 would be U+110000. After a stray
// 80, the z stays itself.
INSTANTIATE_TEST_SUITE_P(
    Names,
    EscapedFileName,
    ::testing::Values(FileNameRow{"ASCII", "set 1.flac", "set 1.flac"},
                      FileNameRow{"UTF-8 of every length",
                                  "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5.mp3",
                                  "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5.mp3"},
                      FileNameRow{"Latin-1 byte", "caf\xe9.wav", "caf\\xe9.wav"},
                      FileNameRow{"backslash", "a\\b", "a\\\\b"},
                      FileNameRow{"the text \\xff is not the byte ff", "\\xff", "\\\\xff"},
                      FileNameRow{"byte ff", "\xff", "\\xff"},
                      FileNameRow{"cut sequence", "\xe2\x82", "\\xe2\\x82"},
                      FileNameRow{"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
                      FileNameRow{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      FileNameRow{"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      FileNameRow{"stray continuation", "\x80z", "\\x80z"}),
    [](const ::testing::TestParamInfo<FileNameRow>& row) {
        // gtest takes letters, digits and underscores in a test name, so "above U+10FFFF" becomes
        // "above_U_10FFFF". Labels must stay distinct after this replacement.
        std::string name = row.param.what;
        for (char& c : name) {
            // The cast is needed because isalnum is undefined for a negative char.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// The documented reading back, written here on its own: "\\" is a backslash, "\xHH" the byte
// HH, anything else itself.
std::string unescapeFileName(const std::string& value)
{
    std::string bytes;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Tested before the \x form and consumed as a pair. So \\xff reads as a backslash followed
        // by "xff", not as a backslash and then the byte ff.
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x') {
            // The bound i + 3 < size makes sure both digits are there. stoi throws if they do not
            // start with a hex digit.
            bytes += static_cast<char>(std::stoi(value.substr(i + 2, 2), nullptr, 16));
            // Moves to the second digit; the loop's own step then passes it.
            i += 3;
        } else {
            bytes += value[i];
        }
    }
    return bytes;
}

// Names of random bytes (weighted towards backslashes, 'x', hex digits and UTF-8 lead bytes)
// come back exactly through the JSON and the reading back.
TEST(Report, AnyFileNameReadsBackExactly)
{
    // A fixed seed, and plain remainders rather than a library distribution, whose results differ
    // between implementations: a failing name comes up again on the next run.
    std::mt19937 rng(20261225);
    const std::string favoured = "\\x0f9a\xc3\xa9\xe2\x82\xac\xf0\x9f\xed\xa0\x80\xff";
    for (int n = 0; n < 2000; ++n) {
        // From 1 to 12 bytes long.
        std::string name(rng() % 12 + 1, '\0');
        for (char& c : name) {
            // Half of the bytes come from the favoured set, one at a time, so whole, cut and
            // misordered UTF-8 sequences and near-escapes all turn up. The rest are the low eight
            // bits of a random number, zero bytes included.
            c = rng() % 2 == 0 ? favoured[rng() % favoured.size()] : static_cast<char>(rng());
        }
        const std::string object = summaryJson(name, FileSummary{});
        ASSERT_TRUE(nlohmann::json::accept(object)) << object;
        const std::string value = nlohmann::json::parse(object).at("file");
        ASSERT_EQ(unescapeFileName(value), name) << object;
    }
}

// --- Trace line ---

FrameReport report()
{
    // A frame on which nothing was found yet. The rows below change just the fields they are
    // about.
    FrameReport r{};
    r.frame = 0;
    r.process_time_s = 0.0f;
    r.winner_key = 0;
    // False makes the trace print null for the score, whatever the score field holds.
    r.score_looked_up = false;
    r.bpm_latch = false;
    // Decides between a number and null for "bpm"; the latch has no say in it.
    r.output_bpm_written = false;
    r.output_beat = 0.0;
    return r;
}

struct TraceRow
{
    const char* name;
    FrameReport report;
    const char* line;
};

void PrintTo(const TraceRow& row, std::ostream* os)
{
    *os << row.name;
}

using TraceLines = RowTable<TraceRow>;

TEST_P(TraceLines, AreExact)
{
    // Starts with text already there, to show that the line is appended and ends in exactly one
    // newline.
    std::string out = "before\n";
    appendTraceLine(out, GetParam().report);
    EXPECT_EQ(out, std::string("before\n") + GetParam().line + "\n");
}

// Works on its own copy and returns it, so a changed report can be written as one expression
// inside the table.
FrameReport with(FrameReport r, auto change)
{
    change(r);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Frames,
    TraceLines,
    ::testing::Values(
        TraceRow{"first frame", report(),
                 R"({"frame":0,"time":0,"winner_key":0,"score":null,"latched":false,"bpm":null,)"
                 R"("beat":0})"},
        TraceRow{"published",
                 with(report(),
                      [](FrameReport& r) {
                          r.frame = 1234;
                          // Frame 1234 at 60 fps: floor(1234 * 1000 / 60) = 20566 ms. The trace
                          // prints the shortest digits that give the same float back; widened to
                          // double first, it would show a longer tail.
                          r.process_time_s = 20.566f;
                          r.winner_key = 1234;
                          r.score_looked_up = true;
                          // The next float above 30, so dropping digits would print it as 30.
                          r.score = 30.000002f;
                          r.bpm_latch = true;
                          r.output_bpm_written = true;
                          // Divided by 10.0, as tenths of a BPM, this is the double nearest 123.4
                          // and prints without a tail.
                          r.output_bpm = 1234 / 10.0;
                          r.output_beat = 3.0;
                      }),
                 R"({"frame":1234,"time":20.566,"winner_key":1234,"score":30.000002,)"
                 R"("latched":true,"bpm":123.4,"beat":3})"},
        // outputBPM keeps its last value while the latch is off.
        TraceRow{"let go",
                 with(report(),
                      [](FrameReport& r) {
                          r.frame = 7;
                          r.process_time_s = 0.116f;
                          r.winner_key = 1200;
                          r.score_looked_up = true;
                          r.score = 25.0f;
                          r.output_bpm_written = true;
                          r.output_bpm = 120.0;
                          r.output_beat = 1.0;
                      }),
                 R"({"frame":7,"time":0.116,"winner_key":1200,"score":25,"latched":false,)"
                 R"("bpm":120,"beat":1})"},
        TraceRow{"a score that is not a number",
                 with(report(),
                      [](FrameReport& r) {
                          r.winner_key = 1500;
                          r.score_looked_up = true;
                          // JSON has no number for this or for infinity, so such scores are
                          // written as strings and the line still parses.
                          r.score = std::nanf("");
                      }),
                 R"({"frame":0,"time":0,"winner_key":1500,"score":"nan","latched":false,)"
                 R"("bpm":null,"beat":0})"},
        TraceRow{"an infinite score",
                 with(report(),
                      [](FrameReport& r) {
                          r.winner_key = 1500;
                          r.score_looked_up = true;
                          r.score = -std::numeric_limits<float>::infinity();
                      }),
                 R"({"frame":0,"time":0,"winner_key":1500,"score":"-inf","latched":false,)"
                 R"("bpm":null,"beat":0})"}));

// --- Plot series ---

// More frames than buckets: neighbours merge, every bucket but the last covers the same count,
// and each keeps the extremes of exactly its frames.
TEST(PlotSeries, StaysBoundedAndKeepsEachBucketsExtremes)
{
    // Buckets of 2 frames would cover 2 * capacity, and 3 would fall 77 short. Merging neighbours
    // in pairs goes 1, 2, 4, hence the 4 expected below.
    const std::uint64_t frames = 3 * PlotSeries::capacity + 77;
    // Steps of 37 modulo 50 put the extremes at changing places within the buckets. Values are
    // whole numbers from 100 to 149, which a float holds exactly, so the narrowed comparison below
    // can be exact.
    auto bpm_of = [](std::uint64_t n) { return 100.0 + static_cast<double>((n * 37) % 50); };
    auto score_of = [](std::uint64_t n) { return static_cast<float>((n * 53) % 41); };
    // The periods 7, 5 and 11 share no factor with the bucket width, so the counts vary from
    // bucket to bucket. In the first bucket, frames 0 to 3, frame 0 is not held, not scored and
    // silent: tempos run from 111 to 137, scores from 12 to 36.
    auto held = [](std::uint64_t n) { return n % 7 != 0; };
    auto scored = [](std::uint64_t n) { return n % 5 != 0; };
    PlotSeries plot;
    for (std::uint64_t n = 0; n < frames; ++n) {
        // The last argument is true for a frame that is not silent, the opposite of what
        // silent_frames counts.
        plot.add(n, held(n), bpm_of(n), scored(n), score_of(n), n % 11 != 0);
    }
    const auto& buckets = plot.buckets();
    ASSERT_LE(buckets.size(), PlotSeries::capacity);
    EXPECT_EQ(plot.framesPerBucket(), 4u);
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const auto& b = buckets[i];
        // Each bucket starts where the one before ended: no gap and no overlap.
        ASSERT_EQ(b.first_frame, next) << i;
        if (i + 1 < buckets.size()) {
            ASSERT_EQ(b.frames, plot.framesPerBucket()) << i;
        }
        // Starting values outside the ranges of both series, so the first frame counted replaces
        // them.
        float bpm_lo = 1e9f, bpm_hi = -1e9f, score_lo = 1e9f, score_hi = -1e9f;
        std::uint32_t h = 0, s = 0, q = 0;
        for (std::uint64_t n = b.first_frame; n < b.first_frame + b.frames; ++n) {
            if (held(n)) {
                bpm_lo = std::min(bpm_lo, static_cast<float>(bpm_of(n)));
                bpm_hi = std::max(bpm_hi, static_cast<float>(bpm_of(n)));
                ++h;
            }
            if (scored(n)) {
                score_lo = std::min(score_lo, score_of(n));
                score_hi = std::max(score_hi, score_of(n));
                ++s;
            }
            q += n % 11 == 0 ? 1 : 0;
        }
        ASSERT_EQ(b.held_frames, h) << i;
        ASSERT_EQ(b.scored_frames, s) << i;
        ASSERT_EQ(b.silent_frames, q) << i;
        // A bucket with no held frame has no tempo extremes to compare; the same goes for scores
        // below.
        if (h > 0) {
            ASSERT_EQ(b.bpm_min, bpm_lo) << i;
            ASSERT_EQ(b.bpm_max, bpm_hi) << i;
        }
        if (s > 0) {
            ASSERT_EQ(b.score_min, score_lo) << i;
            ASSERT_EQ(b.score_max, score_hi) << i;
        }
        next += b.frames;
    }
    // Together with the check on first_frame, this shows that no frame was lost or counted twice.
    EXPECT_EQ(next, frames);
}

// A short run keeps one bucket per frame.
TEST(PlotSeries, KeepsEveryFrameOfAShortRun)
{
    PlotSeries plot;
    for (std::uint64_t n = 0; n < 100; ++n) {
        // Equal values throughout: neighbours must not be merged just because they are alike.
        plot.add(n, true, 120.0, true, 31.0f, true);
    }
    EXPECT_EQ(plot.buckets().size(), 100u);
    EXPECT_EQ(plot.framesPerBucket(), 1u);
}

} // namespace
