// SPDX-License-Identifier: MIT
// The analyze subcommand end to end, on files written here with libsndfile: the summary, JSON,
// the silence rule, several files in parallel and in order, bad input, the plot, usage errors.
#include "FileAnalysis.h"
#include "Report.h"
#include "support/Rows.h"
#include "test_analyze_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

using namespace analyze_test;
using nlohmann::json;

// The same sound at another rate, by picking the nearest earlier frame (plain decimation: the
// clicks are noise bursts, aliasing does not matter), mono from the first channel or stereo.
std::vector<std::int16_t> atRate(const signals::Stream& stream, int rate_hz, bool mono)
{
    std::vector<std::int16_t> samples;
    const auto frames = static_cast<std::size_t>(static_cast<std::uint64_t>(stream.size()) *
                                                 static_cast<std::uint64_t>(rate_hz) / 88200u);
    for (std::size_t i = 0; i < frames; ++i) {
        const signals::StereoFrame& f = stream[static_cast<std::size_t>(
            static_cast<std::uint64_t>(i) * 88200u / static_cast<std::uint64_t>(rate_hz))];
        samples.push_back(f.first);
        if (!mono) {
            samples.push_back(f.second);
        }
    }
    return samples;
}

// --- Tempo of click files ---

struct ClickRow
{
    const char* name;
    int format;
    int rate_hz;
    bool mono;
    double bpm;
};

using AnalyzeClicks = RowTable<ClickRow>;

// 20 s of clicks: the tempo held longest is the click tempo (measured: exact to the tenth on
// these files; the bound leaves half a beat).
TEST_P(AnalyzeClicks, FindsTheClickTempoInTheSummaryAndTheJson)
{
    const ClickRow row = GetParam();
    TempDir dir;
    const std::string path = dir.file(row.name);
    const signals::Stream clicks = signals::clickTrain(row.bpm, 20.0);
    ASSERT_TRUE(writeAudio(path, row.format, row.rate_hz, row.mono ? 1 : 2,
                           atRate(clicks, row.rate_hz, row.mono)));

    const CommandResult text = runAnalyze({path});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.err, "");
    const std::vector<std::string> out = lines(text.out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].starts_with(path + ": ")) << out[0];
    EXPECT_NE(out[0].find(" BPM from "), std::string::npos) << out[0];
    EXPECT_NE(out[0].find(", held for "), std::string::npos) << out[0];

    const CommandResult js = runAnalyze({"--json", path});
    ASSERT_EQ(js.exit_code, 0) << js.err;
    ASSERT_EQ(lines(js.out).size(), 1u);
    const json j = json::parse(js.out);
    EXPECT_EQ(j.at("file"), path);
    ASSERT_TRUE(j.at("bpm").is_number()) << js.out;
    EXPECT_NEAR(j.at("bpm").get<double>(), row.bpm, 0.5);
    EXPECT_NE(out[0].find(fmt::format("{:.1f} BPM", j.at("bpm").get<double>())), std::string::npos);
    EXPECT_NEAR(j.at("duration").get<double>(), 20.0, 0.001);
    const double fraction = j.at("held_fraction").get<double>();
    EXPECT_GT(fraction, 0.3);
    EXPECT_LE(fraction, 1.0);
    const double first = j.at("first_published").get<double>();
    EXPECT_LE(first, j.at("bpm_from").get<double>());

    // The segments tile the held time in order, and those within 2 % of the tempo add up to its
    // share.
    const json& segments = j.at("segments");
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.front().at("start").get<double>(), first);
    double previous_end = 0.0;
    double held = 0.0;
    for (const json& s : segments) {
        const double start = s.at("start").get<double>();
        const double end = s.at("end").get<double>();
        EXPECT_GE(start, previous_end);
        EXPECT_LT(start, end);
        EXPECT_LE(end, 20.0);
        previous_end = end;
        const double bpm = j.at("bpm").get<double>();
        if (std::fabs(s.at("bpm").get<double>() - bpm) <= 0.02 * bpm + 0.05) {
            held += end - start;
        }
    }
    EXPECT_NEAR(held / 20.0, fraction, 0.0002 * static_cast<double>(segments.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    AnalyzeClicks,
    ::testing::Values(
        ClickRow{"capture.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, false, 120.0},
        ClickRow{"mono44k.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, true, 120.0},
        ClickRow{"stereo48k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, false, 100.0}));

// --- The tempo range binds the tracker ---

struct RangeRow
{
    const char* name;
    std::vector<std::string> range; ///< the --min/--max given
    std::optional<double> bpm;      ///< the steady tempo told; none: none
};

using AnalyzeTrackerRange = RowTable<RangeRow>;

// Clicks at 180 BPM: the tracker tells them within its own reach when no range is given, folds
// them by an octave into a range that holds 90, and tells nothing where no octave fits; once
// settled, to a tenth of a BPM.
TEST_P(AnalyzeTrackerRange, FoldsItsTempoIntoTheRangeGiven)
{
    const RangeRow& row = GetParam();
    TempDir dir;
    const std::string path = dir.file("clicks.wav");
    ASSERT_TRUE(writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2,
                           atRate(signals::clickTrain(180.0, 20.0), 88200, false)));
    std::vector<std::string> args{"--json", "--engine", "tracker"};
    args.insert(args.end(), row.range.begin(), row.range.end());
    args.push_back(path);
    const CommandResult r = runAnalyze(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const json j = json::parse(r.out);
    if (row.bpm) {
        ASSERT_TRUE(j.at("bpm").is_number()) << r.out;
        // The summary weighs in the seconds before the tempo settled; what is told once settled
        // (from 10 s on) is within a tenth of a BPM.
        EXPECT_NEAR(j.at("bpm").get<double>(), *row.bpm, 0.15) << r.out;
        for (const json& segment : j.at("segments")) {
            if (segment.at("end").get<double>() > 10.0) {
                EXPECT_NEAR(segment.at("bpm").get<double>(), *row.bpm, 0.1) << r.out;
            }
        }
    } else {
        EXPECT_TRUE(j.at("bpm").is_null()) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges,
    AnalyzeTrackerRange,
    ::testing::Values(RangeRow{"its_own_reach", {}, 180.0},
                      RangeRow{"the_detector_default_given", {"--min", "85", "--max", "159"}, 90.0},
                      RangeRow{"only_a_max", {"--max", "150"}, 90.0},
                      RangeRow{"no_octave_fits", {"--min", "100", "--max", "150"}, std::nullopt}),
    [](const ::testing::TestParamInfo<RangeRow>& row_info) { return row_info.param.name; });

// --- Float files past full scale ---

// Clicks in a float file at 44100 Hz, louder than full scale by a factor: each is heard clipped
// to full scale, so every factor finds the click tempo, and factors past the point where every
// click sample clips (1e6: the quietest 16-bit step times 1e6 is past 1) give the same result
// to the last digit, up to the largest float.
TEST(AnalyzeLoudFloat, ClicksPastFullScaleHaveTheirTempo)
{
    const std::vector<std::int16_t> clicks = atRate(signals::clickTrain(120.0, 20.0), 44100, false);
    TempDir dir;
    std::vector<json> results;
    for (const float gain : {100.0f, 1e6f, 3e38f}) {
        SCOPED_TRACE(gain);
        std::vector<float> samples;
        for (const std::int16_t v : clicks) {
            samples.push_back(static_cast<float>(v) / 32768.0f * gain);
        }
        const std::string path = dir.file("loud.wav");
        ASSERT_TRUE(writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, samples));
        const CommandResult run = runAnalyze({"--json", path});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        json j = json::parse(run.out);
        ASSERT_TRUE(j.at("bpm").is_number()) << run.out;
        EXPECT_NEAR(j.at("bpm").get<double>(), 120.0, 0.5);
        results.push_back(std::move(j));
    }
    EXPECT_EQ(results[1], results[2]);
}

// --- Silence ---

using AnalyzeSilence = RowTable<double>;

// Digital silence: the detector's seeds still elect a tempo and publish it from about 0.4 s on
// (the trace shows it), before a second of silence has made it "no signal". The summary counts
// no tempo for silence from its first frame, so a silent file has none, however short, by
// either engine.
TEST_P(AnalyzeSilence, GivesNoSteadyTempo)
{
    const double seconds = GetParam();
    TempDir dir;
    const std::string path = dir.file("silence.wav");
    ASSERT_TRUE(writeCaptureWav(path, signals::silence(seconds)));
    for (const std::string engine : {"tracker", "detector"}) {
        SCOPED_TRACE(engine);
        const CommandResult text = runAnalyze({"--engine", engine, path});
        ASSERT_EQ(text.exit_code, 0) << text.err;
        EXPECT_EQ(text.out, path + ": no steady tempo\n");

        const CommandResult js = runAnalyze({"--engine", engine, "--json", path});
        ASSERT_EQ(js.exit_code, 0);
        EXPECT_EQ(js.out, fmt::format("{{\"file\":{},\"bpm\":null,\"first_published\":null,"
                                      "\"held_fraction\":0.0,\"duration\":{},"
                                      "\"bpm_from\":null,\"segments\":[]}}\n",
                                      json(path).dump(), json(seconds).dump()));
    }

    const CommandResult trace = runAnalyze({"--trace", path});
    ASSERT_EQ(trace.exit_code, 0);
    EXPECT_NE(trace.out.find("\"latched\":true"), std::string::npos)
        << "the plug-in published nothing on silence: this test shows nothing";
}

INSTANTIATE_TEST_SUITE_P(Lengths, AnalyzeSilence, ::testing::Values(8.0, 0.7));

// Clicks on digital silence (0.45 s quiet between clicks), then 10 s of silence: the quiet gaps
// count as signal, as they would live, so the tempo is held across them; the silence at the end
// counts as none from its first quiet frame, by either engine (the detector's latch holds on
// into it), while the trace keeps the plug-in's raw latch.
TEST(AnalyzeCommand, CountsNoTempoForSilence)
{
    TempDir dir;
    signals::Stream audio = signals::clickTrain(120.0, 20.0);
    const signals::Stream quiet = signals::silence(10.0);
    audio.insert(audio.end(), quiet.begin(), quiet.end());
    const std::string path = dir.file("then-silence.wav");
    ASSERT_TRUE(writeCaptureWav(path, audio));

    for (const std::string engine : {"tracker", "detector"}) {
        SCOPED_TRACE(engine);
        const CommandResult js = runAnalyze({"--engine", engine, "--json", path});
        ASSERT_EQ(js.exit_code, 0) << js.err;
        const json j = json::parse(js.out);
        const json& segments = j.at("segments");
        ASSERT_FALSE(segments.empty());
        const json& last = segments.back();
        // Held over many quiet gaps; the last click (19.5 s, 50 ms long) ends the tempo.
        EXPECT_LT(last.at("start").get<double>(), 12.0) << js.out;
        EXPECT_GT(last.at("end").get<double>(), 19.5) << js.out;
        EXPECT_LE(last.at("end").get<double>(), 19.6) << js.out;
    }

    const CommandResult trace = runAnalyze({"--trace", path});
    ASSERT_EQ(trace.exit_code, 0);
    bool latched_in_silence = false;
    for (const std::string& line : lines(trace.out)) {
        const json f = json::parse(line);
        if (f.at("frame").get<int>() > 21 * 60 && f.at("latched").get<bool>()) {
            latched_in_silence = true;
        }
    }
    EXPECT_TRUE(latched_in_silence) << "the plug-in let go at once: this test shows nothing";
}

// --- Several files ---

// Files of different lengths and tempos, so that the workers end out of order.
std::vector<std::string> writeSeveral(const TempDir& dir)
{
    const std::vector<std::pair<double, double>> specs = {{120.0, 9.0}, {100.0, 3.0}, {140.0, 7.0},
                                                          {90.0, 2.0},  {128.0, 5.0}, {110.0, 4.0}};
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        paths.push_back(dir.file(fmt::format("f{}.wav", i)));
        writeCaptureWav(paths.back(), signals::clickTrain(specs[i].first, specs[i].second));
    }
    return paths;
}

struct JobsRow
{
    const char* mode;
};

using AnalyzeJobs = RowTable<JobsRow>;

// The output is the same, byte for byte, with one worker and with four, in the order given.
TEST_P(AnalyzeJobs, GiveTheSameResultsInTheOrderGiven)
{
    TempDir dir;
    std::vector<std::string> paths = writeSeveral(dir);
    const std::string missing = dir.file("missing.wav");
    paths.insert(paths.begin() + 2, missing);
    std::vector<std::string> args;
    if (std::string(GetParam().mode) != "") {
        args.push_back(GetParam().mode);
    }
    args.insert(args.end(), paths.begin(), paths.end());

    std::vector<std::string> one = args;
    one.insert(one.begin(), {"--jobs", "1"});
    std::vector<std::string> four = args;
    four.insert(four.begin(), {"--jobs", "4"});
    const CommandResult a = runAnalyze(one);
    const CommandResult b = runAnalyze(four);
    EXPECT_EQ(a.exit_code, 1);
    EXPECT_EQ(b.exit_code, 1);
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.err, "cannot analyse '" + missing + "': no such file\n");

    if (std::string(GetParam().mode) == "--trace") {
        // Each file's frames from 0, the files one after the other.
        std::size_t starts = 0;
        for (const std::string& line : lines(a.out)) {
            starts += line.starts_with("{\"frame\":0,") ? 1 : 0;
        }
        EXPECT_EQ(starts, paths.size() - 1);
        return;
    }
    const std::vector<std::string> out = lines(a.out);
    ASSERT_EQ(out.size(),
              GetParam().mode == std::string("--json") ? paths.size() : paths.size() - 1);
    std::size_t k = 0;
    for (const std::string& path : paths) {
        if (path == missing && GetParam().mode != std::string("--json")) {
            continue;
        }
        if (GetParam().mode == std::string("--json")) {
            EXPECT_EQ(json::parse(out[k]).at("file"), path);
        } else {
            EXPECT_TRUE(out[k].starts_with(path + ": ")) << out[k];
        }
        ++k;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes,
                         AnalyzeJobs,
                         ::testing::Values(JobsRow{""}, JobsRow{"--json"}, JobsRow{"--trace"}));

// --- Bad input ---

// Garbage from a fixed seed.
std::string garbage(std::size_t n, std::uint32_t seed)
{
    signals::Noise noise(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(noise.next(127));
    }
    return bytes;
}

std::string wavBytes(const TempDir& dir, double seconds)
{
    const std::string path = dir.file("whole.wav");
    writeCaptureWav(path, signals::clickTrain(120.0, seconds));
    return readFile(path);
}

std::string flacBytes(const TempDir& dir, double seconds)
{
    const std::string path = dir.file("whole.flac");
    writeAudio(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 88200, 2,
               interleaved(signals::clickTrain(120.0, seconds, signals::Burst{}, 2000)));
    return readFile(path);
}

struct BadRow
{
    const char* name;
    void (*make)(const TempDir& dir, const std::string& path);
    const char* reason; ///< the start of the reason the message gives
};

using AnalyzeBadInput = RowTable<BadRow>;

// The bad file is named with its reason, the good files around it are still analysed, the
// exit status is 1; --json adds an error object in the file's place.
TEST_P(AnalyzeBadInput, NamesTheFileAndTheReasonAndGoesOn)
{
    const BadRow row = GetParam();
    TempDir dir;
    const std::string bad = dir.file(row.name);
    row.make(dir, bad);
    const std::string before = dir.file("before.wav");
    const std::string after = dir.file("after.wav");
    ASSERT_TRUE(writeCaptureWav(before, signals::clickTrain(120.0, 2.0)));
    ASSERT_TRUE(writeCaptureWav(after, signals::silence(2.0)));

    const CommandResult r = runAnalyze({before, bad, after});
    EXPECT_EQ(r.exit_code, 1);
    const std::string prefix = "cannot analyse '" + bad + "': " + row.reason;
    EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_TRUE(out[0].starts_with(before + ": "));
    EXPECT_EQ(out[1], after + ": no steady tempo");

    const CommandResult js = runAnalyze({"--json", before, bad, after});
    EXPECT_EQ(js.exit_code, 1);
    const std::vector<std::string> objects = lines(js.out);
    ASSERT_EQ(objects.size(), 3u) << js.out;
    const json failure = json::parse(objects[1]);
    EXPECT_EQ(failure.at("file"), bad);
    EXPECT_TRUE(failure.at("error").get<std::string>().starts_with(row.reason)) << objects[1];
    EXPECT_FALSE(failure.contains("bpm"));
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    AnalyzeBadInput,
    ::testing::Values(
        BadRow{"missing.wav", [](const TempDir&, const std::string&) {}, "no such file"},
        BadRow{"folder.wav", [](const TempDir&, const std::string& p) { fs::create_directory(p); },
               "is a directory"},
        BadRow{"fifo.wav", [](const TempDir&, const std::string& p) { ::mkfifo(p.c_str(), 0600); },
               "not a regular file"},
        BadRow{"empty.wav", [](const TempDir&, const std::string& p) { writeBytes(p, ""); },
               "file is empty"},
        BadRow{"garbage.wav",
               [](const TempDir&, const std::string& p) { writeBytes(p, garbage(5000, 7)); },
               "not an audio format this program can read"},
        BadRow{"cut-header.wav",
               [](const TempDir& d, const std::string& p) {
                   writeBytes(p, wavBytes(d, 1.0).substr(0, 30));
               },
               "the file is corrupt or truncated"},
        BadRow{"riff-then-garbage.wav",
               [](const TempDir&, const std::string& p) {
                   writeBytes(p, std::string("RIFF\xff\xff\xff\x7fWAVEfmt ", 16) + garbage(200, 9));
               },
               "the file is corrupt or truncated"},
        BadRow{"zero-frames.wav",
               [](const TempDir& d, const std::string& p) {
                   writeBytes(p, wavBytes(d, 1.0).substr(0, 44));
               },
               "contains no audio"}));

// A WAV cut short of the 4 s its header declares, between two whole files: it is analysed as far
// as it goes, with the same result as a whole file of the same audio, its name and both lengths
// go to standard error, --json marks it, and the exit status is 1.
TEST(AnalyzeCommand, NamesATruncatedFileAndKeepsItsResult)
{
    TempDir dir;
    const signals::Stream clicks = signals::clickTrain(120.0, 4.0);
    const std::string four = dir.file("four.wav");
    ASSERT_TRUE(writeCaptureWav(four, clicks));
    constexpr std::size_t kept_frames = 97020; // 1.1 s
    const std::string bytes = readFile(four);
    const std::size_t header = bytes.size() - 4 * clicks.size();
    const std::string cut = dir.file("cut.wav");
    writeBytes(cut, bytes.substr(0, header + 4 * kept_frames));
    const std::string same = dir.file("same.wav");
    ASSERT_TRUE(writeCaptureWav(
        same, signals::Stream(clicks.begin(),
                              clicks.begin() + static_cast<std::ptrdiff_t>(kept_frames))));
    const std::string before = dir.file("before.wav");
    const std::string after = dir.file("after.wav");
    ASSERT_TRUE(writeCaptureWav(before, signals::clickTrain(100.0, 2.0)));
    ASSERT_TRUE(writeCaptureWav(after, signals::silence(2.0)));
    const std::string message = "'" + cut +
                                "' is truncated: its header declares 4.0 s of audio but the file "
                                "holds 1.1 s; the result covers what is there\n";

    const CommandResult whole = runAnalyze({same});
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    const std::string whole_text = whole.out.substr(same.size());
    EXPECT_EQ(whole_text, ": no steady tempo\n") << whole.out;

    const CommandResult r = runAnalyze({before, cut, after});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, message);
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    // Two seconds are too short for a tempo with evidence: only the cut file is named.
    EXPECT_EQ(out[0], before + ": no steady tempo");
    EXPECT_EQ(out[1] + "\n", cut + whole_text);
    EXPECT_EQ(out[2], after + ": no steady tempo");

    const CommandResult whole_js = runAnalyze({"--json", same});
    ASSERT_EQ(whole_js.exit_code, 0) << whole_js.err;
    json expected = json::parse(whole_js.out);
    expected["file"] = cut;
    expected["truncated"] = true;
    const CommandResult js = runAnalyze({"--json", before, cut, after});
    EXPECT_EQ(js.exit_code, 1);
    EXPECT_EQ(js.err, message);
    const std::vector<std::string> objects = lines(js.out);
    ASSERT_EQ(objects.size(), 3u) << js.out;
    EXPECT_FALSE(json::parse(objects[0]).contains("truncated")) << objects[0];
    EXPECT_TRUE(json::parse(objects[0]).at("bpm").is_null()) << objects[0];
    EXPECT_EQ(json::parse(objects[1]), expected) << objects[1];
    EXPECT_FALSE(json::parse(objects[2]).contains("truncated")) << objects[2];
}

// --- Files that end early ---

// 10 s of clicks as MP3 (with the Xing tag libsndfile writes, which counts its frames); "" when
// this libsndfile cannot write or read MP3.
std::string mp3Bytes(const TempDir& dir)
{
    const int format = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = format;
    if (!AudioFileReader::readsMp3() || sf_format_check(&info) != SF_TRUE) {
        return {};
    }
    const std::string path = dir.file("whole.mp3");
    writeAudio(path, format, 44100, 2, atRate(signals::clickTrain(120.0, 10.0), 44100, false));
    return readFile(path);
}

struct CutFileRow
{
    const char* name;
    /// Writes the file; false when this libsndfile cannot make it.
    bool (*make)(const TempDir& dir, const std::string& path);
    const char* says; ///< in the message, after "'FILE' is truncated: its header declares "
};

using AnalyzeCutFile = RowTable<CutFileRow>;

// A file that ends before its header's length, whether cut or damaged and whatever its format,
// is analysed as far as it decodes: its result is there, it is named as truncated with both
// lengths, --json marks it, and the exit status is 1. The files around it are not disturbed.
TEST_P(AnalyzeCutFile, IsAnalysedAsFarAsItGoesAndNamedTruncated)
{
    const CutFileRow row = GetParam();
    TempDir dir;
    const std::string cut = dir.file(row.name);
    if (!row.make(dir, cut)) {
        GTEST_SKIP() << "this libsndfile cannot write or read " << row.name;
    }
    const std::string before = dir.file("before.wav");
    const std::string after = dir.file("after.wav");
    ASSERT_TRUE(writeCaptureWav(before, signals::clickTrain(120.0, 2.0)));
    ASSERT_TRUE(writeCaptureWav(after, signals::silence(2.0)));

    const CommandResult r = runAnalyze({before, cut, after});
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> messages;
    for (const std::string& line : lines(r.err)) {
        if (!line.starts_with("'" + cut + "': the decoder printed ")) {
            messages.push_back(line);
        }
    }
    ASSERT_EQ(messages.size(), 1u) << r.err;
    const std::string start = "'" + cut + "' is truncated: its header declares ";
    EXPECT_TRUE(messages[0].starts_with(start)) << messages[0];
    EXPECT_NE(messages[0].find(row.says, start.size()), std::string::npos) << messages[0];
    EXPECT_TRUE(messages[0].ends_with("; the result covers what is there")) << messages[0];
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_TRUE(out[1].starts_with(cut + ": ")) << out[1];

    const CommandResult js = runAnalyze({"--json", before, cut, after});
    EXPECT_EQ(js.exit_code, 1);
    const std::vector<std::string> objects = lines(js.out);
    ASSERT_EQ(objects.size(), 3u) << js.out;
    const json result = json::parse(objects[1]);
    EXPECT_EQ(result.at("truncated"), true) << objects[1];
    EXPECT_GT(result.at("duration").get<double>(), 0.0) << objects[1];
    EXPECT_FALSE(json::parse(objects[0]).contains("truncated"));
    EXPECT_FALSE(json::parse(objects[2]).contains("truncated"));
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    AnalyzeCutFile,
    ::testing::Values(CutFileRow{"cut.flac",
                                 [](const TempDir& d, const std::string& p) {
                                     const std::string flac = flacBytes(d, 6.0);
                                     writeBytes(p, flac.substr(0, flac.size() / 2));
                                     return true;
                                 },
                                 "6.0 s of audio but only "},
                      CutFileRow{"damaged.flac",
                                 [](const TempDir& d, const std::string& p) {
                                     std::string flac = flacBytes(d, 6.0);
                                     const std::string noise = garbage(20000, 11);
                                     flac.replace(flac.size() / 3, noise.size(), noise);
                                     writeBytes(p, flac);
                                     return true;
                                 },
                                 "6.0 s of audio but only "},
                      CutFileRow{"cut.mp3",
                                 [](const TempDir& d, const std::string& p) {
                                     const std::string mp3 = mp3Bytes(d);
                                     writeBytes(p, mp3.substr(0, mp3.size() / 2));
                                     return !mp3.empty();
                                 },
                                 "10.0 s of audio but the file holds "},
                      CutFileRow{"damaged.mp3",
                                 [](const TempDir& d, const std::string& p) {
                                     std::string mp3 = mp3Bytes(d);
                                     if (mp3.size() > 60000) {
                                         const std::string noise = garbage(30000, 5);
                                         mp3.replace(mp3.size() / 3, noise.size(), noise);
                                     }
                                     writeBytes(p, mp3);
                                     return !mp3.empty();
                                 },
                                 "10.0 s of audio but "}),
    [](const ::testing::TestParamInfo<CutFileRow>& row) {
        std::string name = row.param.name;
        name[name.find('.')] = '_';
        return name;
    });

// A WAV cut to 5 s of its 20 while it is being analysed (at the first progress report, after
// 1 s of audio: the decoder reads at most four chunks of 16384 frames ahead, well short of 5 s):
// the result covers the 5 s and the file is truncated, as one cut before the run would be.
TEST(AnalyzeFile, AWavCutWhileAnalysedIsTruncated)
{
    TempDir dir;
    const std::string path = dir.file("shrinking.wav");
    ASSERT_TRUE(writeCaptureWav(path, signals::clickTrain(120.0, 20.0)));
    const std::uintmax_t header = fs::file_size(path) - 4 * 20 * 88200;
    bool cut = false;
    const ProgressCallback on_progress = [&](std::int64_t, std::int64_t) {
        if (!cut) {
            fs::resize_file(path, header + 4 * 5 * 88200);
            cut = true;
        }
    };
    const FileOutcome outcome = analyzeFile(path, AnalysisSettings{}, {}, on_progress);
    ASSERT_TRUE(outcome.ok) << outcome.error.message();
    EXPECT_TRUE(cut);
    EXPECT_TRUE(outcome.info.truncated);
    EXPECT_TRUE(outcome.summary.truncated);
    EXPECT_EQ(outcome.summary.audio_frames, 5 * 88200);
    EXPECT_EQ(truncationMessage(path, outcome.info),
              "'" + path +
                  "' is truncated: its header declares 20.0 s of audio but the file holds 5.0 s; "
                  "the result covers what is there");
}

// Standard error of this process in a file while it lives (the workers write to it too).
class CapturedStderr
{
  public:
    explicit CapturedStderr(const std::string& path)
    {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedStderr()
    {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

  private:
    int saved_ = -1;
};

// An MP3 with damage every 900 bytes makes the decoder print a line for frame after frame: none
// reaches standard error; the command says in one line how many there were and the first.
TEST(AnalyzeCommand, KeepsTheDecodersOwnMessagesToOneLine)
{
    TempDir dir;
    std::string mp3 = mp3Bytes(dir);
    if (mp3.empty()) {
        GTEST_SKIP() << "this libsndfile cannot write or read MP3";
    }
    for (std::size_t at = 2000; at + 40 < mp3.size(); at += 900) {
        for (std::size_t k = 0; k < 40; ++k) {
            mp3[at + k] = static_cast<char>((at * 7 + k * 13) & 0xff);
        }
    }
    const std::string path = dir.file("pitted.mp3");
    writeBytes(path, mp3);

    CommandResult r;
    {
        const CapturedStderr captured(dir.file("stderr.txt"));
        r = runAnalyze({path});
    }
    EXPECT_EQ(readFile(dir.file("stderr.txt")), "");
    std::size_t said = 0;
    for (const std::string& line : lines(r.err)) {
        const std::string start = "'" + path + "': the decoder printed ";
        if (!line.starts_with(start)) {
            continue;
        }
        ++said;
        const std::size_t count = std::stoul(line.substr(start.size()));
        EXPECT_GT(count, 1u) << line;
        EXPECT_NE(line.find(" lines of its own, kept from standard error; the first: "),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(said, 1u) << r.err;
}

// A file without read permission, analysed by whoever runs this: true when the command named it
// as unreadable; says on standard error what it saw otherwise.
bool namesAnUnreadableFile()
{
    TempDir dir;
    const std::string path = dir.file("locked.wav");
    if (!writeCaptureWav(path, signals::silence(1.0)) || ::chmod(path.c_str(), 0) != 0) {
        std::fprintf(stderr, "cannot make the locked file\n");
        return false;
    }
    const CommandResult r = runAnalyze({path});
    const bool named =
        r.exit_code == 1 && r.err.starts_with("cannot analyse '" + path + "': permission denied");
    if (!named) {
        std::fprintf(stderr, "exit %d, standard error: %s\n", r.exit_code, r.err.c_str());
    }
    return named;
}

// Root reads every file, so as root the check runs in a child process (gtest's death-test fork)
// that first becomes the unprivileged user "nobody"; where there is none, the test says so and
// is skipped.
TEST(AnalyzeCommand, NamesAnUnreadableFile)
{
    if (::geteuid() != 0) {
        EXPECT_TRUE(namesAnUnreadableFile());
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) {
        GTEST_SKIP() << "running as root, and there is no unprivileged user \"nobody\" to run "
                        "as: root reads every file";
    }
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    EXPECT_EXIT(
        {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                std::fprintf(stderr, "cannot become the user nobody\n");
                std::_Exit(2);
            }
            std::_Exit(namesAnUnreadableFile() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A name in Latin-1 (not UTF-8): the line for people has its bytes as they are, and JSON
// escapes them reversibly ("\xe9"), for a result and for a failure alike.
TEST(AnalyzeCommand, KeepsAFileNameThatIsNotUtf8)
{
    TempDir dir;
    const std::string path = dir.file("caf\xe9.wav");
    ASSERT_TRUE(writeCaptureWav(path, signals::silence(1.0)));
    const std::string missing = dir.file("\xff.wav");

    const CommandResult text = runAnalyze({path});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, path + ": no steady tempo\n");

    const CommandResult js = runAnalyze({"--json", path, missing});
    EXPECT_EQ(js.exit_code, 1);
    const std::vector<std::string> objects = lines(js.out);
    ASSERT_EQ(objects.size(), 2u) << js.out;
    EXPECT_EQ(json::parse(objects[0]).at("file"), dir.file("caf\\xe9.wav"));
    EXPECT_EQ(json::parse(objects[1]).at("file"), dir.file("\\xff.wav"));
}

// --- Plot ---

// A minimal well-formedness check: every tag closed in order, attributes quoted.
bool wellFormed(const std::string& xml, std::string& why)
{
    std::vector<std::string> open;
    std::size_t pos = 0;
    while ((pos = xml.find('<', pos)) != std::string::npos) {
        const std::size_t end = xml.find('>', pos);
        if (end == std::string::npos) {
            why = "a tag does not end";
            return false;
        }
        const std::string tag = xml.substr(pos + 1, end - pos - 1);
        pos = end + 1;
        if (tag.starts_with("?") || tag.starts_with("!")) {
            continue;
        }
        if (tag.starts_with("/")) {
            if (open.empty() || open.back() != tag.substr(1)) {
                why = "</" + tag.substr(1) + "> closes " + (open.empty() ? "nothing" : open.back());
                return false;
            }
            open.pop_back();
            continue;
        }
        const std::size_t quotes =
            static_cast<std::size_t>(std::count(tag.begin(), tag.end(), '"'));
        if (quotes % 2 != 0) {
            why = "unbalanced quotes in <" + tag + ">";
            return false;
        }
        if (!tag.ends_with("/")) {
            open.push_back(tag.substr(0, tag.find(' ')));
        }
    }
    if (!open.empty()) {
        why = "<" + open.back() + "> is never closed";
        return false;
    }
    return true;
}

TEST(AnalyzeCommand, PlotWritesAnSvgPerFile)
{
    TempDir dir;
    const std::string clicks = dir.file("a&b <clicks>.wav");
    const std::string quiet = dir.file("quiet.wav");
    ASSERT_TRUE(writeCaptureWav(clicks, signals::clickTrain(120.0, 12.0)));
    ASSERT_TRUE(writeCaptureWav(quiet, signals::silence(3.0)));

    const std::string one = dir.file("one.svg");
    const CommandResult r = runAnalyze({"--plot", one, clicks});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string svg = readFile(one);
    std::string why;
    EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "));
    EXPECT_TRUE(wellFormed(svg, why)) << why;
    EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
    EXPECT_NE(svg.find("a&amp;b &lt;clicks&gt;.wav"), std::string::npos);
    EXPECT_NE(svg.find("<path fill=\"none\" stroke=\"#2e8b57\" stroke-width=\"1.2\" d=\"M"),
              std::string::npos)
        << "no score drawn";
    EXPECT_NE(svg.find("<g fill=\"#1f5fbf\">\n<rect"), std::string::npos) << "no tempo drawn";

    // Several files: numbered in the order given.
    const std::string many = dir.file("many.svg");
    const CommandResult m = runAnalyze({"--plot", many, clicks, quiet});
    ASSERT_EQ(m.exit_code, 0) << m.err;
    EXPECT_FALSE(fs::exists(many));
    for (const char* name : {"many-1.svg", "many-2.svg"}) {
        const std::string text = readFile(dir.file(name));
        EXPECT_TRUE(wellFormed(text, why)) << name << ": " << why;
    }
    EXPECT_NE(readFile(dir.file("many-2.svg")).find("no steady tempo"), std::string::npos);
}

// Runs in a folder while it lives, so that messages name the files as given; then back.
class InFolder
{
  public:
    explicit InFolder(const fs::path& folder) : before_(fs::current_path())
    {
        fs::current_path(folder);
    }
    ~InFolder() { fs::current_path(before_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

  private:
    fs::path before_;
};

// --plot never replaces a file of the run, whatever the options (`--plot *.flac` expands to
// `--plot a.flac b.flac`); an existing file that is not one of its plots (nor empty) it replaces
// only with --force; its own plots it replaces. A refusal is a usage error naming the file, before
// anything is analysed, and leaves every file as it was.
TEST(AnalyzeCommand, APlotReplacesOnlyItsOwnPlotsUnlessForcedAndNeverAFileOfTheRun)
{
    struct Row
    {
        const char* name;
        std::vector<std::string> args; ///< names in the folder, options as they are
        int exit_code;
        const char* message;  ///< part of standard error ("" for none)
        const char* replaced; ///< the file that becomes a plot, "" for none
    };
    const Row rows[] = {
        {"the glob's first file",
         {"--plot", "a.wav", "b.wav"},
         2,
         "--plot would replace 'a.wav', which is an audio file, not a plot this program wrote; "
         "name another file, or add --force to replace it",
         ""},
        {"the glob's first file, forced", {"--force", "--plot", "a.wav", "b.wav"}, 0, "", "a.wav"},
        {"a document",
         {"--plot", "notes.txt", "b.wav"},
         2,
         "--plot would replace 'notes.txt', which is not a plot this program wrote; name another "
         "file, or add --force to replace it",
         ""},
        {"a folder", {"--plot", "folder", "b.wav"}, 2, "'folder', which is not a plot", ""},
        {"the file analysed",
         {"--force", "--plot", "b.wav", "b.wav"},
         2,
         "--plot would write 'b.wav', which is one of the files to analyse; name an SVG file of "
         "its own (--plot FILE.svg)",
         ""},
        {"a link to the file analysed",
         {"--force", "--plot", "link.svg", "b.wav"},
         2,
         "--plot would write 'link.svg', which is one of the files to analyse",
         ""},
        {"a numbered name that is a file of the run",
         {"--force", "--plot", "take.wav", "take-1.wav", "take-2.wav"},
         2,
         "--plot would write 'take-1.wav', which is one of the files to analyse",
         ""},
        {"its own plot", {"--plot", "old.svg", "b.wav"}, 0, "", "old.svg"},
        {"an empty file", {"--plot", "empty.svg", "b.wav"}, 0, "", "empty.svg"},
        {"--force alone", {"--force", "b.wav"}, 2, "--force requires --plot", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const InFolder in_folder(dir.file(""));
        for (const char* name : {"a.wav", "b.wav", "take-1.wav", "take-2.wav"}) {
            ASSERT_TRUE(writeCaptureWav(name, signals::silence(1.0)));
        }
        writeBytes("notes.txt", "set list\n");
        fs::create_directory("folder");
        fs::create_hard_link("b.wav", "link.svg");
        writeBytes("empty.svg", "");
        ASSERT_EQ(runAnalyze({"--plot", "old.svg", "a.wav"}).exit_code, 0);
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& entry : fs::directory_iterator(".")) {
            if (entry.is_regular_file()) {
                files.emplace_back(entry.path().filename().string(),
                                   readFile(entry.path().string()));
            }
        }

        const CommandResult r = runAnalyze(row.args);
        EXPECT_EQ(r.exit_code, row.exit_code) << r.err;
        if (*row.message != '\0') {
            EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "");
        }
        for (const auto& [name, bytes] : files) {
            const std::string now = readFile(name);
            if (name == row.replaced) {
                EXPECT_TRUE(now.starts_with("<?xml")) << name;
            } else {
                EXPECT_EQ(now, bytes) << name << " changed";
            }
        }
    }
}

TEST(AnalyzeCommand, APlotThatCannotBeWrittenFailsTheFile)
{
    TempDir dir;
    const std::string path = dir.file("clicks.wav");
    ASSERT_TRUE(writeCaptureWav(path, signals::clickTrain(120.0, 2.0)));
    const std::string plot = dir.file("no-such-folder/plot.svg");
    const CommandResult r = runAnalyze({"--plot", plot, path});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(lines(r.out).size(), 1u);
    EXPECT_TRUE(r.err.starts_with("cannot write the plot of '" + path + "' to '" + plot +
                                  "': No such file or directory"))
        << r.err;
}

// --- Usage ---

struct UsageRow
{
    std::vector<std::string> args;
    const char* message; ///< part of the message
};

using AnalyzeUsage = RowTable<UsageRow>;

TEST_P(AnalyzeUsage, IsAUsageError)
{
    TempDir dir;
    const std::string path = dir.file("clicks.wav");
    ASSERT_TRUE(writeCaptureWav(path, signals::silence(1.0)));
    std::vector<std::string> args = GetParam().args;
    args.push_back(path);
    const CommandResult r = runAnalyze(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Options,
    AnalyzeUsage,
    ::testing::Values(UsageRow{{"--fps", "0"}, "--fps must be a finite number"},
                      UsageRow{{"--fps", "-60"}, "--fps must be a finite number"},
                      UsageRow{{"--fps", "nan"}, "--fps must be a finite number"},
                      UsageRow{{"--fps", "inf"}, "--fps must be a finite number"},
                      UsageRow{{"--fps", "7.99"}, "--fps must be from 8 to 88200"},
                      UsageRow{{"--fps", "88200.5"}, "--fps must be from 8 to 88200"},
                      UsageRow{{"--fps", "1e300"}, "--fps must be from 8 to 88200"},
                      UsageRow{{"--fps", "sixty"}, "--fps"},
                      UsageRow{{"--min", "160", "--max", "100"}, "--min and --max"},
                      UsageRow{{"--min", "120", "--max", "120"}, "--min and --max"},
                      UsageRow{{"--min", "0"}, "--min and --max"},
                      // A bound not given is the engine's default: 58 to 206 BPM for the
                      // tracker, 85 to 159 for the detector (and so for the trace).
                      UsageRow{{"--min", "210"}, "(got --min 210, --max 206); with the tracker"},
                      UsageRow{{"--engine", "detector", "--min", "160"},
                               "(got --min 160, --max 159)"},
                      UsageRow{{"--trace", "--min", "160"}, "(got --min 160, --max 159)"},
                      // The trace is the plug-in's, which only its detector hears.
                      UsageRow{{"--trace", "--engine", "tracker"},
                               "--trace is the plug-in's own outputs frame by frame, which only "
                               "its detector hears, so it takes no --engine tracker"},
                      UsageRow{{"--jobs", "0"}, "--jobs must be at least 1"},
                      UsageRow{{"--silence-threshold", "nan"}, "--silence-threshold"},
                      UsageRow{{"--silence-threshold", "3"}, "--silence-threshold"},
                      UsageRow{{"--trace", "--json"}, "excludes"},
                      // An empty value is not read as 0 (which --silence-threshold would take).
                      UsageRow{{"--silence-threshold", ""}, "--silence-threshold: an empty value"},
                      UsageRow{{"--fps", ""}, "--fps: an empty value is not a number"},
                      UsageRow{{"--min", ""}, "--min: an empty value is not a number"},
                      UsageRow{{"--max", ""}, "--max: an empty value is not a number"},
                      UsageRow{{"--jobs", ""}, "--jobs: an empty value is not a number"}));

TEST(AnalyzeCommand, NeedsAFile)
{
    const CommandResult r = runAnalyze({});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("FILE"), std::string::npos) << r.err;
}

} // namespace

// --- The bar told in three ---

// A 3/4 kit (a thump on beat 1, noise bursts on beats 2 and 3, short hats on every "and") through
// the whole command: the tracker's beat events from 14 s on are told in bars of 3 (`"bar":3`),
// beat 1 on the thump; the detector engine counts in four and says no bar.
TEST(AnalyzeBar, ATrackerToldBarOfThreeReachesTheEventLines)
{
    constexpr double bpm = 120.0;
    signals::Stream waltz = signals::silence(24.0);
    const signals::Burst thump{24000, 8820, 11, signals::sample_rate / 60};
    const signals::Burst snare{9000, 4410, 9, 0};
    const signals::Burst hat{2500, 882, 6, 0};
    for (std::size_t k = 0; signals::beatFrame(bpm, k) < waltz.size(); ++k) {
        const std::size_t at = signals::beatFrame(bpm, k);
        const auto seed = static_cast<std::uint32_t>(k);
        signals::addBurst(waltz, at, k % 3 == 0 ? thump : snare, 100u + seed);
        signals::addBurst(waltz, at + (signals::beatFrame(bpm, k + 1) - at) / 2, hat, 900u + seed);
    }
    TempDir dir;
    const std::string path = dir.file("waltz.wav");
    ASSERT_TRUE(writeCaptureWav(path, waltz));
    const CommandResult tracker = runAnalyze({"--events", "--engine", "tracker", path});
    ASSERT_EQ(tracker.exit_code, 0) << tracker.err;
    std::size_t late = 0;
    for (const std::string& line : lines(tracker.out)) {
        const json j = json::parse(line);
        if (j.at("event") != "beat" || j.at("time").get<double>() < 14.0) {
            continue;
        }
        ++late;
        ASSERT_TRUE(j.contains("bar")) << line;
        EXPECT_EQ(j.at("bar"), 3) << line;
        const auto k = std::lround(j.at("time").get<double>() * bpm / 60.0);
        EXPECT_EQ(j.at("beat").get<long>(), k % 3) << line;
    }
    EXPECT_GE(late, 15u);
    const CommandResult detector = runAnalyze({"--events", "--engine", "detector", path});
    ASSERT_EQ(detector.exit_code, 0) << detector.err;
    EXPECT_EQ(detector.out.find("\"bar\""), std::string::npos);
}
