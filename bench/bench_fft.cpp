// SPDX-License-Identifier: MIT
// bench_fft: one 512-point reorder + transform, against FFTW's single-precision 512-point
// complex forward transform and a naive 512-point DFT, all in the same run. After the runs it
// prints the ratios of the three times (by CPU time, the fastest repetition of each).
#include "FFT.h"
#include "support/NaiveDft.h"

#include <benchmark/benchmark.h>

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kCount = 512;
constexpr std::size_t kFloats = 2 * kCount;

// A fixed block of audio-like input in [-1, 1).
std::vector<float> input()
{
    std::vector<float> data(kFloats);
    std::uint32_t state = 20240521u;
    for (float& v : data) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
    }
    return data;
}

// As each frame runs it: the block copied into the buffer, reordered, transformed in place.
void BM_ReorderAndTransform(benchmark::State& state)
{
    const std::vector<float> samples = input();
    std::vector<float> buffer(kFloats);
    for (auto _ : state) {
        std::memcpy(buffer.data(), samples.data(), kFloats * sizeof(float));
        bitReverseReorder<kCount>(buffer.data());
        DanielsonLanczos<kCount, float>().apply(buffer.data());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReorderAndTransform);

// The 510 twiddle sines one transform takes, alone, to show their share of the time.
void BM_TwiddleSinesOfOneTransform(benchmark::State& state)
{
    for (auto _ : state) {
        for (std::size_t n = 4; n <= kCount; n *= 2) {
            for (std::size_t call = 0; call < kCount / n; ++call) {
                double half = 3.14159265358979323846 / static_cast<double>(n);
                double step = -2.0 * 3.14159265358979323846 / static_cast<double>(n);
                benchmark::DoNotOptimize(half);
                benchmark::DoNotOptimize(step);
                benchmark::DoNotOptimize(std::sin(half));
                benchmark::DoNotOptimize(std::sin(step));
            }
        }
    }
}
BENCHMARK(BM_TwiddleSinesOfOneTransform);

// FFTW planned once, outside the loop, in place on the same layout with the same copy-in.
void BM_FftwForward(benchmark::State& state)
{
    auto* buffer = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * kCount));
    // FFTW_MEASURE overwrites the buffer while planning, so the input is copied in afterwards.
    fftwf_plan plan =
        fftwf_plan_dft_1d(static_cast<int>(kCount), buffer, buffer, FFTW_FORWARD, FFTW_MEASURE);
    const std::vector<float> samples = input();
    for (auto _ : state) {
        std::memcpy(buffer, samples.data(), kFloats * sizeof(float));
        fftwf_execute(plan);
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(buffer);
}
BENCHMARK(BM_FftwForward);

// The direct O(N^2) sum in float, with the roots of unity tabled outside the loop.
void BM_NaiveDft(benchmark::State& state)
{
    const NaiveDft<float> dft(kCount);
    const std::vector<float> samples = input();
    std::vector<float> bins(kFloats);
    for (auto _ : state) {
        dft.transform(samples.data(), bins.data());
        benchmark::DoNotOptimize(bins.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_NaiveDft);

// Keeps the console output and notes the fastest CPU time per iteration of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) {
                continue;
            }
            const std::string name = run.run_name.function_name;
            const double ns = run.GetAdjustedCPUTime();
            auto [it, inserted] = fastest.try_emplace(name, ns);
            if (!inserted) {
                it->second = std::min(it->second, ns);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        const double ours = lookup("BM_ReorderAndTransform");
        const double fftw = lookup("BM_FftwForward");
        const double naive = lookup("BM_NaiveDft");
        const double sines = lookup("BM_TwiddleSinesOfOneTransform");
        std::printf("\nratios (CPU time, same run):\n");
        std::printf("  reorder+transform / FFTW        %8.2f\n", ours / fftw);
        std::printf("  naive DFT / reorder+transform   %8.2f\n", naive / ours);
        std::printf("  twiddle sines / reorder+transform %6.2f\n", sines / ours);
    }

  private:
    double lookup(const std::string& name) const
    {
        const auto it = fastest.find(name);
        return it != fastest.end() ? it->second : std::numeric_limits<double>::quiet_NaN();
    }

    std::map<std::string, double> fastest;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
