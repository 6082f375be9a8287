// SPDX-License-Identifier: MIT
// One whole frame of the plug-in (capture from a replay device on virtual time, conversion,
// transform, the detector's process, the latch) against its parts, in steady state at 60 fps.
// percent_of_core_60fps: the time taken over the 16.7 ms a frame has at 60 fps, in percent.
#include "FFT.h"
#include "HostDriver.h"
#include "ReplayDevice.h"
#include "VelmMetrivoxPlugIn.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// Eight seconds of 120 BPM clicks (decaying noise bursts) over quiet noise, looped.
const std::vector<std::int16_t>& clickLoop()
{
    static const std::vector<std::int16_t> samples = [] {
        const std::size_t frames = 8 * 88200;
        std::vector<std::int16_t> out(2 * frames);
        std::uint32_t noise = 12345;
        for (std::size_t k = 0; k < frames; ++k) {
            noise = noise * 1664525u + 1013904223u;
            const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            const std::size_t into_beat = k % 44100;
            const double level =
                300.0 + 24000.0 * std::exp(-static_cast<double>(into_beat) / 150.0);
            const auto value = static_cast<std::int16_t>(std::lround(level * white));
            out[2 * k] = value;
            out[2 * k + 1] = value;
        }
        return out;
    }();
    return samples;
}

// Wall time around the timed loop, reported as the share of one core a frame takes at 60 fps.
class Stopwatch
{
  public:
    void report(benchmark::State& state) const
    {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        state.counters["percent_of_core_60fps"] =
            100.0 * 60.0 * s / static_cast<double>(state.iterations());
    }

  private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A started plug-in under the host driver on virtual time, past its first 20 s of audio.
struct FrameRig
{
    FrameRig()
        : source(clickLoop(), true), host({.fps = 60.0, .clock = HostClock::virtual_time}),
          device(source, host.virtualClock())
    {
        velm::reloadModule();
        velm::setDeviceListOutput(static_cast<std::FILE*>(nullptr));
        velm::setAudioApi(device.api());
        host.startRun();
        host.runFrames(1200);
    }
    ~FrameRig()
    {
        host.stopRun();
        velm::reloadModule();
        velm::setAudioApi(openAlApi());
        velm::setDeviceListOutput(stdout);
    }
    MemorySource source;
    HostDriver host;
    ReplayDevice device;
};

void BM_WholeFrame(benchmark::State& state)
{
    FrameRig rig;
    const Stopwatch watch;
    for (auto _ : state) {
        rig.host.runFrame();
    }
    watch.report(state);
}
BENCHMARK(BM_WholeFrame);

// The capture step alone: query, read 1470 frames, convert 1024.
void BM_CaptureAndConvert(benchmark::State& state)
{
    velm::reloadModule();
    velm::setDeviceListOutput(static_cast<std::FILE*>(nullptr));
    MemorySource source(clickLoop(), true);
    VirtualClock clock(60.0);
    ReplayDevice device(source, clock);
    velm::setAudioApi(device.api());
    VelmMetrivoxPlugIn plugin;
    QCPlugInContext context;
    plugin.startExecution(&context);
    std::uint64_t n = 0;
    const Stopwatch watch;
    for (auto _ : state) {
        clock.setFrame(++n);
        velm::captureStep();
        benchmark::DoNotOptimize(velm::sample_data.data());
    }
    watch.report(state);
    plugin.disableExecution(&context);
    velm::reloadModule();
    velm::setAudioApi(openAlApi());
    velm::setDeviceListOutput(stdout);
}
BENCHMARK(BM_CaptureAndConvert);

// The copy and the 512-point transform of one block.
void BM_CopyAndTransform(benchmark::State& state)
{
    FrameRig rig;
    const Stopwatch watch;
    for (auto _ : state) {
        std::copy(velm::sample_data.begin(), velm::sample_data.end(), velm::fft_data.begin());
        bitReverseReorder<512>(velm::fft_data.data());
        DanielsonLanczos<512, float>().apply(velm::fft_data.data());
        benchmark::DoNotOptimize(velm::fft_data.data());
    }
    watch.report(state);
}
BENCHMARK(BM_CopyAndTransform);

// The detector's process alone, on the spectra of eight seconds of frames in turn.
void BM_Process(benchmark::State& state)
{
    FrameRig rig;
    std::vector<std::vector<float>> spectra;
    for (int i = 0; i < 480; ++i) {
        rig.host.runFrame();
        spectra.push_back(velm::fft_data);
    }
    float time_s = velm::last_frame.process_time_s;
    std::size_t i = 0;
    const Stopwatch watch;
    for (auto _ : state) {
        time_s += 1.0f / 60.0f;
        velm::det->process(time_s, spectra[i]);
        i = i + 1 == spectra.size() ? 0 : i + 1;
    }
    watch.report(state);
}
BENCHMARK(BM_Process);

} // namespace

BENCHMARK_MAIN();
