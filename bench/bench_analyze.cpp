// SPDX-License-Identifier: MIT
// bench_analyze: the analysis of a whole file against its floor, the bare decode + resample +
// convert loop of the same file, on a minute of clicks over noise at 44100 Hz stereo (the
// common case: libsoxr converts every frame). BM_Analyze runs analyzeFile in this process;
// BM_AnalyzeCommand the subcommand with its worker process. Counters: audio seconds analysed
// per second. CPU is the whole process's (the analysis decodes on a thread of its own).
// With arguments it times nothing itself, for whole-process timing by tools/bench-analyze.sh:
//   bench_analyze --bare-decode FILE...   the floor on each file, then frames and checksum
//   bench_analyze --analyze FILE...       the analyze subcommand, as velm-metrivox runs it
//   bench_analyze --plugin-only FILE...   decode, resample and the plug-in's frames, nothing told:
//                                         the detector's part of analyze
#include "AnalyzeCommand.h"
#include "AudioFileReader.h"
#include "FileAnalysis.h"
#include "support/BareDecode.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <sndfile.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr double file_seconds = 60.0;
constexpr int file_rate_hz = 44100;

// A minute of 120 BPM clicks over a noise floor, every other frame of the capture-rate signal.
const std::string& benchFile()
{
    static const std::string path = [] {
        std::string dir =
            (std::filesystem::temp_directory_path() / "bench-analyze-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        const std::string file = dir + "/clicks.wav";
        const signals::Stream clicks =
            signals::clickTrain(120.0, file_seconds, signals::Burst{}, 600);
        std::vector<std::int16_t> samples;
        samples.reserve(clicks.size());
        for (std::size_t k = 0; k < clicks.size(); k += 2) {
            samples.push_back(clicks[k].first);
            samples.push_back(clicks[k].second);
        }
        SF_INFO info{};
        info.samplerate = file_rate_hz;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(file.c_str(), SFM_WRITE, &info);
        if (f == nullptr ||
            sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size() / 2)) !=
                static_cast<sf_count_t>(samples.size() / 2)) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            std::exit(1);
        }
        sf_close(f);
        return file;
    }();
    return path;
}

void setRate(benchmark::State& state)
{
    state.counters["audio_s_per_s"] = benchmark::Counter(
        file_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareDecodeAndResample(benchmark::State& state)
{
    const std::string& file = benchFile();
    for (auto _ : state) {
        const BareDecodeResult r = bareDecodeAndResample(file);
        benchmark::DoNotOptimize(r.digest.value);
    }
    setRate(state);
}
BENCHMARK(BM_BareDecodeAndResample)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_Analyze(benchmark::State& state)
{
    const std::string& file = benchFile();
    for (auto _ : state) {
        const FileOutcome outcome = analyzeFile(file, AnalysisSettings{});
        benchmark::DoNotOptimize(outcome.summary.bpm);
    }
    setRate(state);
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

int runAnalyzeCommand(const std::vector<std::string>& files, std::ostream& out, std::ostream& err)
{
    CLI::App app("bench_analyze");
    int exit_code = 0;
    addAnalyzeCommand(app, out, err, exit_code);
    std::vector<std::string> args{"bench_analyze", "analyze"};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        err << e.what() << '\n';
        return 2;
    }
    return exit_code;
}

void BM_AnalyzeCommand(benchmark::State& state)
{
    const std::string& file = benchFile();
    for (auto _ : state) {
        std::ostringstream out;
        std::ostringstream err;
        benchmark::DoNotOptimize(runAnalyzeCommand({file}, out, err));
    }
    setRate(state);
}
BENCHMARK(BM_AnalyzeCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::string_view(argv[1]) == "--bare-decode") {
        int status = 0;
        for (int i = 2; i < argc; ++i) {
            const BareDecodeResult r = bareDecodeAndResample(argv[i]);
            if (!r.error.empty()) {
                std::cerr << argv[i] << ": " << r.error << '\n';
                status = 1;
                continue;
            }
            std::cout << argv[i] << ": " << r.digest.frames << " frames, digest " << std::hex
                      << r.digest.value << std::dec << '\n';
        }
        return status;
    }
    if (argc >= 3 && std::string_view(argv[1]) == "--plugin-only") {
        int status = 0;
        for (int i = 2; i < argc; ++i) {
            const FileOutcome outcome = analyzeFile(argv[i], AnalysisSettings{.tell = false});
            if (!outcome.ok) {
                std::cerr << argv[i] << ": the plug-in's run failed\n";
                status = 1;
                continue;
            }
            std::cout << argv[i] << ": " << outcome.summary.audio_frames << " frames\n";
        }
        return status;
    }
    if (argc >= 3 && std::string_view(argv[1]) == "--analyze") {
        return runAnalyzeCommand(std::vector<std::string>(argv + 2, argv + argc), std::cout,
                                 std::cerr);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    if (!benchFile().empty()) {
        std::filesystem::remove_all(std::filesystem::path(benchFile()).parent_path(), ignored);
    }
    return 0;
}
