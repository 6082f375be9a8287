// SPDX-License-Identifier: MIT
// Golden traces: `analyze --trace` on files written here, each trace's bytes against a digest
// taken from a run of the program, so any change of a single byte of any trace line shows (the
// conversion of float files to 16-bit, the transform, the detector, the trace's format), and
// the digest of the decoded frames, which any one changed sample changes. The
// files are at the capture rate, so no resampler takes part and the goldens hold wherever
// libsoxr's own arithmetic differs. A failing row leaves its trace in the build tree.
#include "AudioFileReader.h"
#include "support/BareDecode.h"
#include "support/Rows.h"
#include "test_analyze_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

using namespace analyze_test;

// FNV-1a, 64 bits, over the bytes: the trace's digest.
std::uint64_t fnv1a(const std::string& bytes)
{
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3u;
    }
    return h;
}

// The groove in float, louder by `gain` so that some samples clip, in `channels` channels (the
// third, where there is one, is the left one inverted: it must be left out).
std::vector<float> floatGroove(const signals::Stream& stream, float gain, int channels)
{
    std::vector<float> samples;
    for (const auto& frame : stream) {
        const float left = static_cast<float>(frame.first) / 32768.0f * gain;
        const float right = static_cast<float>(frame.second) / 32768.0f * gain;
        samples.push_back(left);
        if (channels >= 2) {
            samples.push_back(right);
        }
        if (channels >= 3) {
            samples.push_back(-left);
        }
    }
    return samples;
}

struct GoldenRow
{
    const char* name;
    int format;
    int channels;
    float gain;           ///< float files only
    const char* fps;      ///< --fps
    std::uint64_t frames; ///< FrameDigest of the decoded frames
    std::size_t lines;    ///< of the trace
    std::uint64_t digest; ///< FNV-1a 64 of the trace's bytes
};

using AnalyzeGolden = RowTable<GoldenRow>;

TEST_P(AnalyzeGolden, TraceIsByteForByteTheGolden)
{
    const GoldenRow& row = GetParam();
    const signals::Stream groove = signals::drumPattern(126.0, 30.0, 11u);
    TempDir dir;
    const std::string file = dir.file(std::string(row.name) + ".wav");
    if ((row.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        ASSERT_TRUE(writeAudio(file, row.format, 88200, 2, interleaved(groove)));
    } else {
        ASSERT_TRUE(writeAudio(file, row.format, 88200, row.channels,
                               floatGroove(groove, row.gain, row.channels)));
    }

    AudioFileReader reader;
    ASSERT_TRUE(reader.open(file)) << reader.error().message();
    FrameDigest decoded;
    std::vector<std::int16_t> block(2 * 4096);
    for (std::size_t n = 0; (n = reader.read(block.data(), 4096)) > 0;) {
        decoded.add(block.data(), n);
    }
    EXPECT_EQ(decoded.frames, static_cast<std::int64_t>(groove.size()));
    EXPECT_EQ(decoded.value, row.frames)
        << row.name << ": decoded frames digest 0x" << std::hex << decoded.value;

    const CommandResult run = runAnalyze({"--trace", "--fps", row.fps, file});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::size_t count = lines(run.out).size();
    const std::uint64_t digest = fnv1a(run.out);
    if (count != row.lines || digest != row.digest) {
        const std::filesystem::path actual =
            std::filesystem::path(METRIVOX_ACTUAL_DIR) / "analyze_golden";
        std::filesystem::create_directories(actual);
        const std::filesystem::path left = actual / (std::string(row.name) + ".trace");
        std::ofstream(left, std::ios::binary) << run.out;
        ADD_FAILURE() << row.name << ": " << count << " lines, digest 0x" << std::hex << digest
                      << "; the trace is left in " << left.string();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    AnalyzeGolden,
    ::testing::Values(GoldenRow{"pcm16_stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1.0f, "60",
                                0xf269cecffff17377u, 1801, 0xa1886c4f9220e454u},
                      GoldenRow{"float_stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 1.7f, "60",
                                0xe7a489a6ae553d70u, 1801, 0xcfcdc080e319f462u},
                      GoldenRow{"float_mono", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 1.3f, "60",
                                0x8efd7249fa43155du, 1801, 0xa94f9dd729a4929eu},
                      GoldenRow{"float_three_channels", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 3, 0.9f,
                                "60", 0xb20a37bcb9a684b4u, 1801, 0xa1886c4f9220e454u},
                      GoldenRow{"float_stereo_at_24_fps", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 2.5f,
                                "24", 0xbe094dcd6e9f6d07u, 721, 0x9e57b6f82473d70au},
                      GoldenRow{"pcm24_stereo_at_100_fps", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2,
                                0.77f, "100", 0x5e5aedbcf4a1cb40u, 3001, 0xe769296dcc141c46u}),
    [](const ::testing::TestParamInfo<GoldenRow>& row_info) {
        return std::string(row_info.param.name);
    });

// --- The engine ---

// The golden traces' groove (126 BPM) by each engine: analyze tells the tracker's tempo and beats
// unless --engine detector is given, which tells the detector's exactly as when it was the
// default (the summary below is that program's, byte for byte); the trace is the plug-in's
// either way, byte for byte its golden.
TEST(AnalyzeEngine, IsTheTrackerUnlessTheDetectorIsNamed)
{
    const signals::Stream groove = signals::drumPattern(126.0, 30.0, 11u);
    TempDir dir;
    const std::string file = dir.file("groove.wav");
    ASSERT_TRUE(writeAudio(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2, interleaved(groove)));

    struct EngineRun
    {
        std::vector<std::string> args; ///< before the file
        const char* source;            ///< every event's
    };
    for (const EngineRun& e : {EngineRun{{"--events"}, "tracker"},
                               EngineRun{{"--events", "--engine", "detector"}, "detector"},
                               EngineRun{{"--engine", "tracker", "--events"}, "tracker"}}) {
        SCOPED_TRACE(e.source);
        std::vector<std::string> args = e.args;
        args.push_back(file);
        const CommandResult run = runAnalyze(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        std::size_t beats = 0;
        for (const std::string& line : lines(run.out)) {
            const nlohmann::json event = nlohmann::json::parse(line);
            EXPECT_EQ(event.at("source"), e.source) << line;
            beats += event.at("event") == "beat" ? 1u : 0u;
        }
        EXPECT_GT(beats, 20u) << run.out;
    }

    const CommandResult tracker = runAnalyze({"--json", file});
    ASSERT_EQ(tracker.exit_code, 0) << tracker.err;
    const nlohmann::json told = nlohmann::json::parse(tracker.out);
    ASSERT_TRUE(told.at("bpm").is_number()) << tracker.out;
    EXPECT_NEAR(told.at("bpm").get<double>(), 126.0, 0.5) << tracker.out;

    const CommandResult detector = runAnalyze({"--json", "--engine", "detector", file});
    ASSERT_EQ(detector.exit_code, 0) << detector.err;
    EXPECT_EQ(detector.out,
              "{\"file\":" + nlohmann::json(file).dump() +
                  R"(,"bpm":125.8,"first_published":4.233,"held_fraction":0.8589,"duration":30.0,)"
                  R"("bpm_from":4.233,"segments":[{"start":4.233,"end":4.95,"bpm":125.5},)"
                  R"({"start":4.95,"end":8.3,"bpm":125.4},{"start":8.3,"end":10.217,"bpm":125.7},)"
                  R"({"start":10.217,"end":11.533,"bpm":125.8},)"
                  R"({"start":11.533,"end":30.0,"bpm":125.9}]})"
                  "\n");

    const CommandResult trace = runAnalyze({"--trace", "--engine", "detector", file});
    ASSERT_EQ(trace.exit_code, 0) << trace.err;
    EXPECT_EQ(lines(trace.out).size(), 1801u);
    EXPECT_EQ(fnv1a(trace.out), 0xa1886c4f9220e454u) << "the pcm16_stereo golden's digest";
}

} // namespace
