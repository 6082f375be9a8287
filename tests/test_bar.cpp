// SPDX-License-Identifier: MIT
// The bar over the tracker's beats, on kits played in code: beat 1 told on the bar's first beat
// (a kick-snare bar with hats on the "and", a bar whose chords change on beat 1, with a kick on
// every beat too, a halftime bar, a pattern that starts on its beat 3), the meter found (bars of
// 3 and of 4), beats that all sound alike told no bar of 3, and causality (appending audio or
// chunking it otherwise changes no earlier answer).
#include "BarTracker.h"
#include "TempoTracker.h"
#include "support/Rows.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace {

using signals::Stream;

constexpr double rate = signals::sample_rate;

// One bar of a pattern: which instruments sound on each beat (hats on every beat and "and").
struct Bar
{
    int meter;                     ///< beats in the bar
    std::vector<int> kick;         ///< beats with a kick, 0 first
    std::vector<int> snare;        ///< beats with a snare
    bool chords = false;           ///< a chord held over each bar, another every bar (from beat 1)
    bool every_kick = false;       ///< a kick on every beat, all alike (overrides kick)
    std::vector<double> kick_at{}; ///< more kicks, beats from the start (2.5: beat 3's "and")
};

bool has(const std::vector<int>& beats, int beat)
{
    return std::find(beats.begin(), beats.end(), beat) != beats.end();
}

// The bar looped for `seconds` at `bpm`, the music starting on beat `first` of the bar.
Stream play(const Bar& bar, double bpm, double seconds, int first)
{
    std::vector<double> mix(static_cast<std::size_t>(seconds * rate), 0.0);
    const double beat_frames = 60.0 * rate / bpm;
    signals::Noise noise(7u);
    auto white = [&] { return noise.next(10000) / 10000.0; };
    auto add = [&](double at, double length_s, auto&& sound) {
        const auto start = static_cast<std::size_t>(at);
        const auto n_max = static_cast<std::size_t>(length_s * rate);
        for (std::size_t n = 0; n < n_max && start + n < mix.size(); ++n) {
            mix[start + n] += sound(static_cast<double>(n) / rate);
        }
    };
    const double two_pi = 2.0 * std::numbers::pi;
    constexpr std::array<double, 4> roots{110.0, 146.83, 98.0, 130.81}; // A, D, G, C
    for (int k = 0;; ++k) {
        const double at = k * beat_frames;
        if (at >= static_cast<double>(mix.size())) {
            break;
        }
        const int beat = (k + first) % bar.meter;
        auto kick = [&](double from) {
            double phase = 0.0;
            add(from, 0.3, [&](double t) {
                phase += two_pi * (50.0 + 100.0 * std::exp(-t / 0.03)) / rate;
                return 0.8 * std::sin(phase) * std::exp(-t / 0.12);
            });
        };
        auto snare = [&](double from) {
            add(from, 0.2, [&](double t) {
                return (0.25 * std::sin(two_pi * 200.0 * t) + 0.35 * white()) * std::exp(-t / 0.06);
            });
        };
        if (bar.every_kick || has(bar.kick, beat)) {
            kick(at);
        }
        for (const double x : bar.kick_at) {
            if (static_cast<int>(x) == beat) {
                kick(at + (x - beat) * beat_frames);
            }
        }
        if (has(bar.snare, beat)) {
            snare(at);
        }
        for (const double half : {0.0, 0.5}) {
            double previous = 0.0;
            add(at + half * beat_frames, 0.04, [&](double t) {
                const double w = white();
                const double hiss = w - previous; // high-passed: all of it above a few kHz
                previous = w;
                return (half == 0.0 ? 0.08 : 0.12) * hiss * std::exp(-t / 0.012);
            });
        }
        if (bar.chords && beat == 0) {
            const int bar_index = (k + first) / bar.meter;
            const double root = roots[static_cast<std::size_t>(bar_index) % roots.size()];
            add(at, bar.meter * beat_frames / rate, [&](double t) {
                double v = 0.0;
                for (const double ratio : {1.0, 1.26, 1.5, 2.0}) {
                    v += std::sin(two_pi * root * ratio * t);
                }
                return 0.06 * v;
            });
        }
    }
    Stream stream(mix.size());
    for (std::size_t n = 0; n < mix.size(); ++n) {
        const auto v =
            static_cast<std::int16_t>(std::lround(std::clamp(mix[n], -1.0, 1.0) * 20000.0));
        stream[n] = signals::StereoFrame{v, v};
    }
    return stream;
}

const std::int16_t* samplesOf(const Stream& stream)
{
    return reinterpret_cast<const std::int16_t*>(stream.data());
}

// What the bar says at each beat told: the beat's frame, whether a bar is told, its meter and
// the beat's place in it.
struct BarBeat
{
    double frame;
    bool known;
    int meter;
    int place;
};

std::vector<BarBeat> barBeats(const Stream& stream, std::size_t chunk = 1470)
{
    auto tracker = std::make_unique<rhythm::TempoTracker>();
    std::vector<BarBeat> beats;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        tracker->push(samplesOf(stream) + 2 * at, std::min(chunk, stream.size() - at),
                      [&](const rhythm::TempoResult& r) {
                          if (r.beat_now) {
                              const rhythm::BarAnswer& a = tracker->bar().answer();
                              beats.push_back({r.beat_frame, a.known, a.beats_in_bar, a.in_bar});
                          }
                      });
    }
    return beats;
}

struct BarRow
{
    const char* name;
    Bar bar;
    int first; ///< the music starts on this beat of its bar
    int meter; ///< the meter to be told
    std::vector<int>
        downbeats; ///< the pattern's beats that may be told beat 1 (empty: no bar of 3)
};

void PrintTo(const BarRow& row, std::ostream* os)
{
    *os << row.name;
}

using BarTrackerPattern = RowTable<BarRow>;

// From 12 s on (a tempo, then the bar's first beats measured), every beat told has the bar told,
// in the right meter, and beat 1 is the pattern's first beat (or, where kick and snare alone
// cannot tell beat 1 from beat 3, one of the two).
TEST_P(BarTrackerPattern, ToldBeatOneOnTheBarsFirstBeat)
{
    const BarRow& row = GetParam();
    constexpr double bpm = 120.0;
    const Stream stream = play(row.bar, bpm, 24.0, row.first);
    const std::vector<BarBeat> beats = barBeats(stream);
    const double beat_frames = 60.0 * rate / bpm;
    std::size_t checked = 0;
    for (const BarBeat& b : beats) {
        if (b.frame < 12.0 * rate) {
            continue;
        }
        ++checked;
        const auto k = std::lround(b.frame / beat_frames);
        const int pattern_beat = static_cast<int>((k + row.first) % row.bar.meter);
        EXPECT_NEAR(b.frame / beat_frames, static_cast<double>(k), 0.25)
            << "beat at " << b.frame / rate << " s is off the pattern's beats";
        if (row.downbeats.empty()) {
            EXPECT_FALSE(b.known && b.meter == 3) << "beat at " << b.frame / rate << " s";
            continue;
        }
        ASSERT_TRUE(b.known) << "beat at " << b.frame / rate << " s";
        EXPECT_EQ(b.meter, row.meter) << "beat at " << b.frame / rate << " s";
        if (b.place == 0) {
            EXPECT_TRUE(has(row.downbeats, pattern_beat))
                << "beat 1 told on the pattern's beat " << pattern_beat + 1 << " at "
                << b.frame / rate << " s";
        }
    }
    EXPECT_GE(checked, 20u);
}

INSTANTIATE_TEST_SUITE_P(
    Kits,
    BarTrackerPattern,
    ::testing::Values(
        BarRow{"kick-snare with hats on the and", {4, {0, 2}, {1, 3}}, 0, 4, {0, 2}},
        BarRow{"kick on one, snare on two and four", {4, {0}, {1, 3}}, 0, 4, {0}},
        BarRow{"chords changing on beat one", {4, {0, 2}, {1, 3}, true}, 0, 4, {0}},
        BarRow{"a 3/4 pattern", {3, {0}, {1, 2}}, 0, 3, {0}},
        BarRow{"a 3/4 pattern starting on beat 2", {3, {0}, {1, 2}}, 1, 3, {0}},
        BarRow{"a 4/4 pattern starting on beat 3", {4, {0}, {1, 3}}, 2, 4, {0}},
        BarRow{"every beat alike", {4, {}, {}, false, true}, 0, 4, {}},
        BarRow{"a kick on every beat, chords changing on beat one",
               {4, {}, {}, true, true},
               1,
               4,
               {0}},
        BarRow{"halftime: snare on three, a kick on one and the and of three",
               {4, {0}, {2}, false, false, {2.5}},
               0,
               4,
               {0}},
        BarRow{"a 3/4 pattern whose chords change on beat one", {3, {0}, {1, 2}, true}, 2, 3, {0}},
        // two bars of 3 that alternate (snare on 2, then on 3): alike a bar back no more than a bar
        // of 4 back, alike two bars back
        BarRow{"a two-bar 3/4 pattern", {6, {0, 3}, {1, 5}}, 0, 3, {0, 3}}),
    [](const ::testing::TestParamInfo<BarRow>& p) {
        std::string name;
        for (const char* c = p.param.name; *c != '\0'; ++c) {
            name += std::isalnum(static_cast<unsigned char>(*c)) != 0 ? *c : '_';
        }
        return name;
    });

// The bar's answers for 10 s of a 3/4 pattern are the same, bit for bit, whatever follows and
// however the audio is chunked.
TEST(BarTracker, AppendingAudioOrChunkingChangesNoEarlierAnswer)
{
    const Bar waltz{3, {0}, {1, 2}, true};
    const Stream start = play(waltz, 132.0, 10.0, 0);
    const std::vector<BarBeat> alone = barBeats(start);
    ASSERT_GT(alone.size(), 10u);
    ASSERT_TRUE(alone.back().known);
    Stream longer = start;
    const Stream more = play(Bar{4, {0}, {1, 3}}, 97.0, 4.0, 0);
    longer.insert(longer.end(), more.begin(), more.end());
    for (const std::size_t chunk : {std::size_t{1470}, std::size_t{1}, std::size_t{4096}}) {
        const std::vector<BarBeat> beats =
            barBeats(chunk == 1 ? start : longer, chunk == 1 ? 7 : chunk);
        ASSERT_GE(beats.size(), alone.size());
        for (std::size_t i = 0; i < alone.size(); ++i) {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(beats[i].frame),
                      std::bit_cast<std::uint64_t>(alone[i].frame))
                << "beat " << i << ", chunk " << chunk;
            EXPECT_EQ(beats[i].known, alone[i].known) << "beat " << i << ", chunk " << chunk;
            EXPECT_EQ(beats[i].meter, alone[i].meter) << "beat " << i << ", chunk " << chunk;
            EXPECT_EQ(beats[i].place, alone[i].place) << "beat " << i << ", chunk " << chunk;
        }
    }
}

// Without beats (telling false) the bar starts again and tells nothing; its places count on
// by whole beats from the newest.
TEST(BarTracker, TellsNothingWithoutBeatsAndCountsOn)
{
    rhythm::BarTracker bar;
    const std::array<float, rhythm::OnsetStrength::band_count> levels{};
    for (std::uint64_t k = 0; k < 200; ++k) {
        bar.push({k, 0.0f, 0.0f, 0.0f}, levels, k % 50 == 0, static_cast<double>(k), false);
    }
    EXPECT_FALSE(bar.answer().known);
    EXPECT_EQ(bar.beatsSeen(), 0u);
    for (int meter : {3, 4}) {
        double total = 0.0;
        for (int place = 0; place < meter; ++place) {
            total += bar.probability(meter, place);
        }
        EXPECT_NEAR(total, meter / 7.0, 1e-12) << "meter " << meter;
    }
    EXPECT_EQ(bar.probability(5, 0), 0.0);
}

} // namespace
