// SPDX-License-Identifier: MIT
// bench_rhythm: the second engine (OnsetStrength + TempoTracker) over a simulated minute of audio
// pushed as a 60 fps capture, beside the specified detector's process() for the same minute
// (3600 frames) and its whole frame (conversion, transform, process). Each reports CPU seconds
// per audio hour (cpu_s_per_hour); their quotient is the engines' cost ratio. Build-only.
#include "FFT.h"
#include "Metrivox.h"
#include "TempoTracker.h"
#include "support/Signals.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t fps = 60;
constexpr std::size_t minute_frames = 60 * fps;
constexpr std::size_t chunk = signals::sample_rate / fps; // 1470 captured frames per video frame

// A minute of drums at 120 BPM, and its 3600 spectra as the plug-in makes them.
struct Minute
{
    signals::Stream audio = signals::drumPattern(120.0, 60.0);
    signals::VirtualCapture capture{audio, fps, true};
    std::vector<std::vector<float>> spectra;

    Minute()
    {
        spectra.resize(minute_frames);
        for (std::size_t n = 0; n < minute_frames; ++n) {
            capture.spectrumAt(n, spectra[n]);
        }
    }
};

const Minute& minute()
{
    static const Minute made;
    return made;
}

// CPU seconds per hour of audio when one iteration is one minute of it: 60 * seconds per
// iteration.
benchmark::Counter perAudioHour()
{
    return benchmark::Counter(1.0 / 60.0, benchmark::Counter::kIsIterationInvariantRate |
                                              benchmark::Counter::kInvert);
}

// One iteration: a minute of audio into a tracker that has been listening all along.
void BM_TrackerMinute(benchmark::State& state)
{
    const Minute& m = minute();
    const auto* samples = reinterpret_cast<const std::int16_t*>(m.audio.data());
    auto tracker = std::make_unique<rhythm::TempoTracker>();
    double bpm = 0.0;
    for (auto _ : state) {
        for (std::size_t at = 0; at + chunk <= m.audio.size(); at += chunk) {
            tracker->push(samples + 2 * at, chunk,
                          [&](const rhythm::TempoResult& r) { bpm = r.bpm; });
        }
        benchmark::DoNotOptimize(bpm);
    }
    state.counters["cpu_s_per_hour"] = perAudioHour();
    state.counters["bpm"] = bpm;
}
BENCHMARK(BM_TrackerMinute)->Unit(benchmark::kMillisecond);

// The onset strength alone, for the share of the tracker's cost that is the transform.
void BM_OnsetMinute(benchmark::State& state)
{
    const Minute& m = minute();
    const auto* samples = reinterpret_cast<const std::int16_t*>(m.audio.data());
    auto onset = std::make_unique<rhythm::OnsetStrength>();
    float last = 0.0f;
    for (auto _ : state) {
        for (std::size_t at = 0; at + chunk <= m.audio.size(); at += chunk) {
            onset->push(samples + 2 * at, chunk,
                        [&](const rhythm::OnsetValue& v) { last = v.strength; });
        }
        benchmark::DoNotOptimize(last);
    }
    state.counters["cpu_s_per_hour"] = perAudioHour();
}
BENCHMARK(BM_OnsetMinute)->Unit(benchmark::kMillisecond);

// The specified detector's process() for the minute's 3600 frames, on spectra made beforehand.
void BM_DetectorMinute(benchmark::State& state)
{
    const Minute& m = minute();
    Metrivox d(85.0f, 159.0f, nullptr);
    std::size_t n = 0;
    for (auto _ : state) {
        for (std::size_t f = 0; f < minute_frames; ++f, ++n) {
            d.process(m.capture.secondsAt(n), m.spectra[n % minute_frames]);
        }
        benchmark::DoNotOptimize(d.winner_key);
    }
    state.counters["cpu_s_per_hour"] = perAudioHour();
}
BENCHMARK(BM_DetectorMinute)->Unit(benchmark::kMillisecond);

// The detector's whole frame for the minute: the capture conversion of 1024 frames, reorder,
// transform and process(), as the plug-in runs it.
void BM_DetectorWholeFrameMinute(benchmark::State& state)
{
    const Minute& m = minute();
    Metrivox d(85.0f, 159.0f, nullptr);
    std::vector<float> fft_data(signals::spectrum_floats);
    std::size_t n = 0;
    for (auto _ : state) {
        for (std::size_t f = 0; f < minute_frames; ++f, ++n) {
            const std::size_t start =
                m.capture.blockStart(n % minute_frames) % (m.audio.size() - signals::block_frames);
            signals::spectrumOfBlock(m.audio.data() + start, fft_data);
            d.process(m.capture.secondsAt(n), fft_data);
        }
        benchmark::DoNotOptimize(d.winner_key);
    }
    state.counters["cpu_s_per_hour"] = perAudioHour();
}
BENCHMARK(BM_DetectorWholeFrameMinute)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
