// SPDX-License-Identifier: MIT
// The virtual host of analyze, checked against an expectation built here from the rules alone:
// by frame n floor(n * 88200 / fps) frames have arrived, the plug-in reads at most 11025 of what
// waits, converts the first 1024 frames of its buffer, and hands the detector the clock's
// seconds, floor(n * 1000 / fps) ms; the latch and the outputs follow the frame cycle's steps.
// The detector itself is the shared part: the oracle calls Metrivox and the transform directly.
#include "FFT.h"
#include "FileAnalysis.h"
#include "Metrivox.h"
#include "VelmMetrivoxPlugIn.h"
#include "support/Rows.h"
#include "test_analyze_files.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

using namespace analyze_test;

// Frames received by frame n: exact integers for a whole rate, n * 88200 / fps in double else.
std::uint64_t arrivedBy(std::uint64_t n, double fps)
{
    if (fps == std::floor(fps)) {
        return n * 88200u / static_cast<std::uint64_t>(fps);
    }
    return static_cast<std::uint64_t>(std::floor(static_cast<double>(n) * 88200.0 / fps));
}

// The clock's reading of frame n in ms: floor(floor(n * 1e6 / fps) us / 1000).
std::uint64_t millisecondsAt(std::uint64_t n, double fps)
{
    std::uint64_t us = 0;
    if (fps == std::floor(fps)) {
        us = n * 1000000u / static_cast<std::uint64_t>(fps);
    } else {
        us = static_cast<std::uint64_t>(std::floor(static_cast<double>(n) * 1e6 / fps));
    }
    return us / 1000u;
}

struct OracleFrame
{
    std::uint64_t frame;
    std::uint64_t captured; ///< frames read this frame
    std::uint64_t waiting;  ///< ALC_CAPTURE_SAMPLES this frame
    std::string line;       ///< the expected trace line, without the newline
};

// The expected run: every frame until the first at which all the audio arrived and was read.
std::vector<OracleFrame> expectedRun(const signals::Stream& audio, double fps, float lo, float hi)
{
    std::vector<OracleFrame> frames;
    std::vector<signals::StereoFrame> buffer(11025, signals::StereoFrame{0, 0});
    std::vector<float> block(1024);
    Metrivox det(lo, hi, nullptr);
    bool latch = false;
    bool bpm_written = false;
    double bpm = 0.0;
    std::uint64_t read = 0;
    const std::uint64_t total = audio.size();
    for (std::uint64_t n = 0;; ++n) {
        const std::uint64_t waiting = std::min(arrivedBy(n, fps), total) - read;
        const std::uint64_t take = std::min<std::uint64_t>(waiting, 11025);
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(read), take, buffer.begin());
        read += take;
        signals::spectrumOfBlock(buffer.data(), block);
        // double on purpose: the clock's seconds are ms / 1000.0, narrowed once
        const auto time = static_cast<float>(static_cast<double>(millisecondsAt(n, fps)) / 1000.0);
        det.process(time, block);

        std::string score = "null";
        if (det.winner_period == 0.0f || det.winner_key == 0) {
            latch = false;
        } else {
            const float s = det.tempo_votes[det.winner_key];
            score = fmt::format("{}", s);
            latch = latch ? s > 25.0f : s > 30.0f;
            if (latch) {
                bpm = static_cast<double>(det.winner_key) / 10.0;
                bpm_written = true;
            }
        }
        const double beat = static_cast<double>(det.beats_elapsed % 4);
        frames.push_back(OracleFrame{
            n, take, waiting,
            fmt::format(R"({{"frame":{},"time":{},"winner_key":{},"score":{},"latched":{},)"
                        R"("bpm":{},"beat":{}}})",
                        n, time, det.winner_key, score, latch,
                        bpm_written ? fmt::format("{}", bpm) : std::string("null"), beat)});
        if (read == total) {
            return frames;
        }
    }
}

struct TraceRow
{
    double fps;
    double seconds;
    double click_bpm;
};

using AnalyzeTrace = RowTable<TraceRow>;

// The whole command, worker process and formatting included, against the oracle line by line.
TEST_P(AnalyzeTrace, EveryFrameMatchesTheVirtualHostRules)
{
    const auto [fps, seconds, click_bpm] = GetParam();
    TempDir dir;
    // An odd length, so the last frame reads a part block.
    signals::Stream audio = signals::clickTrain(click_bpm, seconds, signals::Burst{}, 300);
    audio.resize(audio.size() + 777, signals::StereoFrame{123, -456});
    const std::string path = dir.file("clicks.wav");
    ASSERT_TRUE(writeCaptureWav(path, audio));

    const CommandResult r = runAnalyze({"--trace", "--fps", fmt::format("{}", fps), path});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> got = lines(r.out);
    const std::vector<OracleFrame> want = expectedRun(audio, fps, 85.0f, 159.0f);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t n = 0; n < want.size(); ++n) {
        ASSERT_EQ(got[n], want[n].line) << "frame " << n;
    }

    // Valid JSON, keys in this order.
    const auto first = nlohmann::ordered_json::parse(got.front());
    std::vector<std::string> keys;
    for (const auto& item : first.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"frame", "time", "winner_key", "score", "latched",
                                              "bpm", "beat"}));
    for (const std::string& line : got) {
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
    // The run had something to say, or the comparison says little.
    EXPECT_NE(r.out.find("\"latched\":true"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rates,
                         AnalyzeTrace,
                         ::testing::Values(TraceRow{60.0, 12.0, 120.0},
                                           TraceRow{30.0, 12.0, 100.0},
                                           TraceRow{29.97, 12.0, 140.0},
                                           TraceRow{144.0, 10.0, 120.0},
                                           TraceRow{8.0, 12.0, 120.0}));

// The time handed to the detector is floor(n * 1000 / fps) / 1000 as float, from 0 at frame 0;
// the capture step reads exactly what arrived, at most 11025 frames.
using AnalyzeFrames = RowTable<TraceRow>;

TEST_P(AnalyzeFrames, ReceiveAndReadByTheFloorOfTheRate)
{
    const auto [fps, seconds, click_bpm] = GetParam();
    TempDir dir;
    const signals::Stream audio = signals::clickTrain(click_bpm, seconds);
    const std::string path = dir.file("clicks.wav");
    ASSERT_TRUE(writeCaptureWav(path, audio));
    const std::vector<OracleFrame> want = expectedRun(audio, fps, 85.0f, 159.0f);

    std::vector<FrameReport> reports;
    std::vector<int> samples;
    AnalysisSettings settings;
    settings.fps = fps;
    const FileOutcome outcome = analyzeFile(path, settings, [&](const FrameReport& r) {
        reports.push_back(r);
        samples.push_back(velm::samples);
    });
    ASSERT_TRUE(outcome.ok) << outcome.error.message();
    ASSERT_EQ(reports.size(), want.size());
    EXPECT_EQ(outcome.summary.video_frames, want.size());
    EXPECT_EQ(outcome.summary.audio_frames, static_cast<std::int64_t>(audio.size()));
    for (std::size_t n = 0; n < want.size(); ++n) {
        const FrameReport& r = reports[n];
        ASSERT_EQ(r.frame, n);
        ASSERT_EQ(r.host_time_s, static_cast<double>(n) / fps);
        const double ms = std::floor(static_cast<double>(n) * 1000.0 / fps);
        ASSERT_EQ(std::bit_cast<std::uint32_t>(r.process_time_s),
                  std::bit_cast<std::uint32_t>(static_cast<float>(ms / 1000.0)))
            << "frame " << n;
        ASSERT_EQ(static_cast<std::uint64_t>(r.captured_frames), want[n].captured) << n;
        ASSERT_EQ(static_cast<std::uint64_t>(samples[n]), want[n].waiting) << n;
    }
    // The start comes before frame 0: nothing has arrived by then.
    EXPECT_EQ(reports.front().captured_frames, 0);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(reports.front().process_time_s), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates,
                         AnalyzeFrames,
                         ::testing::Values(TraceRow{60.0, 3.0, 120.0},
                                           TraceRow{25.0, 3.0, 120.0},
                                           TraceRow{59.94, 3.0, 120.0},
                                           TraceRow{8.0, 3.0, 120.0},
                                           TraceRow{1000.0, 1.0, 120.0}));

// Constant inputs: the detector is built once, on frame 0, from --min and --max.
TEST(AnalyzeFile, BuildsTheDetectorOnceFromTheTempoRange)
{
    TempDir dir;
    const std::string path = dir.file("clicks.wav");
    ASSERT_TRUE(writeCaptureWav(path, signals::clickTrain(120.0, 2.0)));
    AnalysisSettings settings;
    settings.min_bpm = 90.0;
    settings.max_bpm = 150.0;
    const Metrivox* first = nullptr;
    bool rebuilt = false;
    float low = 0.0f;
    float high = 0.0f;
    const FileOutcome outcome = analyzeFile(path, settings, [&](const FrameReport& r) {
        if (r.frame == 0) {
            first = r.detector;
        } else if (r.detector != first) {
            rebuilt = true;
        }
        ASSERT_NE(r.detector, nullptr);
        low = r.detector->low_bpm;
        high = r.detector->high_bpm;
    });
    ASSERT_TRUE(outcome.ok);
    EXPECT_FALSE(rebuilt);
    const Metrivox fresh(90.0f, 150.0f, nullptr);
    EXPECT_EQ(low, fresh.low_bpm);
    EXPECT_EQ(high, fresh.high_bpm);
}

} // namespace
