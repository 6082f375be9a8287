// SPDX-License-Identifier: MIT
// bench_library: libvelm-metrivox's per-block cost against the command line's per-frame cost on
// the same audio, in the same run: a minute of 120 BPM clicks over noise at 44100 Hz stereo.
//   BM_AnalyzeFrames      analyzeFile with the events told, as `analyze --events` runs in its
//                         worker: time per video frame (60 a second of audio)
//   BM_LibraryBlocks/N    vmx_process on the decoded samples in blocks of N frames, then
//                         vmx_finish: time per block (the C API's resampling included)
//   BM_LibraryFile        vmx_analyze_file on the file
// Counter audio_x: seconds of audio heard per second of CPU; the ratio of two rows' audio_x is
// their cost ratio on the same audio.
#include "AudioFileReader.h"
#include "Events.h"
#include "FileAnalysis.h"
#include "support/Signals.h"
#include "velm_metrivox.h"

#include <benchmark/benchmark.h>

#include <sndfile.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr double file_seconds = 60.0;
constexpr int file_rate_hz = 44100;

struct BenchAudio
{
    std::string path;
    std::vector<float> samples; ///< the file's frames as libsndfile reads them, interleaved
};

const BenchAudio& benchAudio()
{
    static const BenchAudio audio = [] {
        BenchAudio a;
        std::string dir =
            (std::filesystem::temp_directory_path() / "bench-library-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        a.path = dir + "/clicks.wav";
        const signals::Stream clicks =
            signals::clickTrain(120.0, file_seconds, signals::Burst{}, 600);
        std::vector<std::int16_t> pcm;
        for (std::size_t k = 0; k < clicks.size(); k += 2) { // every other 88200 Hz frame
            pcm.push_back(clicks[k].first);
            pcm.push_back(clicks[k].second);
        }
        SF_INFO info{};
        info.samplerate = file_rate_hz;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(a.path.c_str(), SFM_WRITE, &info);
        if (f == nullptr) {
            std::perror("sf_open");
            std::exit(1);
        }
        sf_writef_short(f, pcm.data(), static_cast<sf_count_t>(pcm.size() / 2));
        sf_close(f);
        SF_INFO in_info{};
        f = sf_open(a.path.c_str(), SFM_READ, &in_info);
        a.samples.resize(static_cast<std::size_t>(in_info.frames) * 2);
        sf_readf_float(f, a.samples.data(), in_info.frames);
        sf_close(f);
        return a;
    }();
    return audio;
}

void setAudioRate(benchmark::State& state)
{
    state.counters["audio_x"] = benchmark::Counter(
        file_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_AnalyzeFrames(benchmark::State& state)
{
    const BenchAudio& audio = benchAudio();
    std::uint64_t frames = 0;
    for (auto _ : state) {
        EventTracker tracker;
        std::size_t events = 0;
        const FileOutcome outcome =
            analyzeFile(audio.path, AnalysisSettings{}, {}, {},
                        [&](const ToldFrame& told) { events += tracker.update(told).size(); });
        frames += outcome.summary.video_frames;
        benchmark::DoNotOptimize(events);
    }
    setAudioRate(state);
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AnalyzeFrames)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_LibraryBlocks(benchmark::State& state)
{
    const BenchAudio& audio = benchAudio();
    const auto block = static_cast<std::size_t>(state.range(0));
    const std::size_t frames = audio.samples.size() / 2;
    vmx_config config;
    vmx_config_default(&config);
    config.sample_rate = file_rate_hz;
    config.channels = 2;
    std::uint64_t blocks = 0;
    std::vector<vmx_beat> beats(64);
    for (auto _ : state) {
        vmx_engine* engine = nullptr;
        if (vmx_create(&config, &engine) != VMX_OK) {
            state.SkipWithError(vmx_last_error(nullptr));
            return;
        }
        vmx_result r{};
        for (std::size_t done = 0; done < frames; done += block) {
            r.beats = beats.data();
            r.beat_capacity = beats.size();
            vmx_process(engine, audio.samples.data() + 2 * done, std::min(block, frames - done),
                        &r);
            ++blocks;
        }
        vmx_finish(engine, &r);
        vmx_destroy(engine);
    }
    setAudioRate(state);
    state.counters["per_block"] = benchmark::Counter(
        static_cast<double>(blocks), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LibraryBlocks)->Arg(64)->Arg(441)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_LibraryFile(benchmark::State& state)
{
    const BenchAudio& audio = benchAudio();
    vmx_config config;
    vmx_config_default(&config);
    for (auto _ : state) {
        vmx_file_summary summary{};
        vmx_analyze_file(&config, audio.path.c_str(), nullptr, nullptr, &summary);
        benchmark::DoNotOptimize(summary);
    }
    setAudioRate(state);
}
BENCHMARK(BM_LibraryFile)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
