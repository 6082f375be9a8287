// SPDX-License-Identifier: MIT
// bench_metrivox: the detector's process() per frame on a realistic stream, the whole frame
// (conversion, reorder, transform, process) beside the transform alone, and a simulated day of
// frames that reports the contests' sizes. Each per-frame figure also comes as its share of a
// 60 fps frame budget (16.67 ms), in percent. Build-only (release preset); never run by ctest.
#include "FFT.h"
#include "Metrivox.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr std::uint32_t fps = 60;
constexpr std::size_t loop_frames = 60 * fps; // one minute: 120 beats at 120 BPM, a whole loop

// A minute of drums at 120 BPM as the plug-in sees it, captured and transformed once: the
// spectra of 3600 frames, played in a loop with the clock running on.
struct Recording
{
    signals::Stream audio = signals::drumPattern(120.0, 60.0);
    signals::VirtualCapture capture{audio, fps, true};
    std::vector<std::vector<float>> spectra;

    Recording()
    {
        spectra.resize(loop_frames);
        for (std::size_t n = 0; n < loop_frames; ++n) {
            capture.spectrumAt(n, spectra[n]);
        }
    }
};

const Recording& stream()
{
    static const Recording made;
    return made;
}

// The share of a 60 fps frame (16.67 ms) that one iteration takes, in percent:
// 100 * 60 * seconds per iteration.
benchmark::Counter budgetPercent()
{
    return benchmark::Counter(1.0 / (100.0 * fps), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// A detector that has listened to the stream for a while, so its contests are in steady use.
Metrivox warmDetector(std::size_t& n)
{
    Metrivox d(85.0f, 159.0f, nullptr);
    for (n = 0; n < 20 * fps; ++n) {
        d.process(stream().capture.secondsAt(n), stream().spectra[n % loop_frames]);
    }
    return d;
}

void BM_Process(benchmark::State& state)
{
    const Recording& s = stream();
    std::size_t n = 0;
    Metrivox d = warmDetector(n);
    for (auto _ : state) {
        d.process(s.capture.secondsAt(n), s.spectra[n % loop_frames]);
        benchmark::DoNotOptimize(d.winner_key);
        ++n;
    }
    state.counters["budget_pct"] = budgetPercent();
    state.counters["fine_keys"] = static_cast<double>(d.tempo_votes.size());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Process);

// The peer: the frame cycle's copy, reorder and transform, without the detector.
void BM_Transform(benchmark::State& state)
{
    const Recording& s = stream();
    std::vector<float> sample_data(signals::spectrum_floats);
    std::vector<float> fft_data(signals::spectrum_floats);
    std::size_t n = 0;
    for (auto _ : state) {
        signals::convertBlock(s.audio.data() + s.capture.blockStart(n % loop_frames) %
                                                   (s.audio.size() - signals::block_frames),
                              sample_data);
        fft_data = sample_data;
        signals::transformInPlace(fft_data);
        benchmark::DoNotOptimize(fft_data.data());
        ++n;
    }
    state.counters["budget_pct"] = budgetPercent();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Transform);

// The whole frame: the capture conversion of 1024 frames, the copy, reorder and transform, and
// process(), as the plug-in runs it.
void BM_WholeFrame(benchmark::State& state)
{
    const Recording& s = stream();
    std::size_t n = 0;
    Metrivox d = warmDetector(n);
    std::vector<float> sample_data(signals::spectrum_floats);
    std::vector<float> fft_data(signals::spectrum_floats);
    for (auto _ : state) {
        signals::convertBlock(s.audio.data() + s.capture.blockStart(n % loop_frames) %
                                                   (s.audio.size() - signals::block_frames),
                              sample_data);
        fft_data = sample_data;
        signals::transformInPlace(fft_data);
        d.process(s.capture.secondsAt(n), fft_data);
        benchmark::DoNotOptimize(d.winner_key);
        ++n;
    }
    state.counters["budget_pct"] = budgetPercent();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeFrame);

// A day of frames at 60 fps (5 184 000) on the looped stream: the contests stay within the keys
// of the range. Reports the sizes at the end and the largest seen (checked every virtual minute).
void BM_SimulatedDay(benchmark::State& state)
{
    const Recording& s = stream();
    constexpr std::size_t day_frames = 24u * 60u * 60u * fps;
    std::size_t largest_fine = 0;
    std::size_t largest_coarse = 0;
    Metrivox d(85.0f, 159.0f, nullptr);
    for (auto _ : state) {
        d = Metrivox(85.0f, 159.0f, nullptr);
        for (std::size_t n = 0; n < day_frames; ++n) {
            d.process(s.capture.secondsAt(n), s.spectra[n % loop_frames]);
            if (n % loop_frames == 0) {
                largest_fine = std::max(largest_fine, d.tempo_votes.size());
                largest_coarse = std::max(largest_coarse, d.coarse_votes.size());
            }
        }
    }
    state.counters["fine_keys"] = static_cast<double>(d.tempo_votes.size());
    state.counters["coarse_keys"] = static_cast<double>(d.coarse_votes.size());
    state.counters["largest_fine"] = static_cast<double>(largest_fine);
    state.counters["largest_coarse"] = static_cast<double>(largest_coarse);
    state.counters["lowest_key"] =
        d.tempo_votes.empty() ? 0.0 : static_cast<double>(d.tempo_votes.keys().front());
    state.counters["highest_key"] =
        d.tempo_votes.empty() ? 0.0 : static_cast<double>(d.tempo_votes.keys().back());
    state.counters["winner_key"] = static_cast<double>(d.winner_key);
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(day_frames) * 1e-9,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SimulatedDay)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
