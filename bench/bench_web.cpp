// SPDX-License-Identifier: MIT
// What the web page costs the frame thread: publishing one feed into the ring, alone and while
// browsers' streams read it from other threads, against the floor of copying the feed once.
// Reported as the ratio to the floor in the same run.
#include "WebServer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

WebFeed sampleFeed()
{
    WebFeed f;
    f.has_tempo = true;
    f.held = true;
    f.bpm = 128.0;
    f.beat_pos = 2.25;
    f.detector_bpm = 128.0;
    f.level_dbfs = -20.0;
    return f;
}

// The floor: one copy of the feed into memory another thread could read.
void BM_CopyFeedFloor(benchmark::State& state)
{
    WebFeed feed = sampleFeed();
    auto target = std::make_unique<WebFeed>();
    for (auto _ : state) {
        feed.time_ns += 1;
        std::memcpy(static_cast<void*>(target.get()), &feed, sizeof feed);
        benchmark::DoNotOptimize(target.get());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CopyFeedFloor);

void BM_PublishFeed(benchmark::State& state)
{
    auto ring = std::make_unique<FeedRing>();
    WebFeed feed = sampleFeed();
    for (auto _ : state) {
        feed.time_ns += 1;
        ring->publish(feed);
    }
    benchmark::DoNotOptimize(ring->published());
}
BENCHMARK(BM_PublishFeed);

// The same with readers on other threads reading the newest feed as fast as they can (far more
// often than 50 browsers' streams do).
void BM_PublishFeedWhileRead(benchmark::State& state)
{
    auto ring = std::make_unique<FeedRing>();
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < state.range(0); ++i) {
        readers.emplace_back([&] {
            std::uint64_t whole = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const std::uint64_t head = ring->published();
                if (head > 0 && ring->read(head)) {
                    ++whole;
                }
            }
            benchmark::DoNotOptimize(whole);
        });
    }
    WebFeed feed = sampleFeed();
    for (auto _ : state) {
        feed.time_ns += 1;
        ring->publish(feed);
    }
    stop.store(true);
    for (auto& t : readers) {
        t.join();
    }
}
BENCHMARK(BM_PublishFeedWhileRead)->Arg(1)->Arg(4)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
