// SPDX-License-Identifier: MIT
// bench_beat_clock: the beat clock's per-frame update and a reader's lock-free read, each against
// its floor in the same run: copying the told record (update) and copying a state that no writer
// touches (read). The MIDI clock's callback and the Link thread read the clock this way.
#include "BeatClock.h"

#include <benchmark/benchmark.h>

#include <cstdint>

namespace {

ToldFrame frameAt(std::int64_t t_ns, int in_bar)
{
    ToldFrame f;
    f.time_ns = t_ns;
    f.time_s = static_cast<double>(t_ns) / 1e9;
    f.has_tempo = true;
    f.bpm = 128.0;
    f.beat = in_bar >= 0;
    f.beat_in_bar = in_bar < 0 ? 0 : in_bar;
    f.beat_time_s = f.time_s - 0.003;
    return f;
}

void BM_CopyToldFrame(benchmark::State& state)
{
    ToldFrame f = frameAt(0, 0);
    ToldFrame out;
    for (auto _ : state) {
        f.time_ns += 16'666'667;
        out = f;
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_CopyToldFrame);

// One frame in four tells a beat (about 128 BPM at 60 frames a second), 3 ms off the clock.
void BM_BeatClockUpdate(benchmark::State& state)
{
    BeatClock clock;
    std::int64_t t = 0;
    int n = 0;
    for (auto _ : state) {
        t += 16'666'667;
        clock.update(frameAt(t, n % 4 == 0 ? (n / 4) % 4 : -1));
        ++n;
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BeatClockUpdate);

void BM_CopyState(benchmark::State& state)
{
    BeatClock clock;
    clock.update(frameAt(0, 0));
    const BeatClockState source = clock.current();
    for (auto _ : state) {
        BeatClockState out = source;
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_CopyState);

void BM_BeatClockRead(benchmark::State& state)
{
    BeatClock clock;
    clock.update(frameAt(0, 0));
    std::int64_t t = 0;
    for (auto _ : state) {
        BeatClockState out;
        benchmark::DoNotOptimize(clock.tryState(out));
        t += 20'833;
        benchmark::DoNotOptimize(out.beatAt(t));
    }
}
BENCHMARK(BM_BeatClockRead);

} // namespace

BENCHMARK_MAIN();
