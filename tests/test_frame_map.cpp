// SPDX-License-Identifier: MIT
#include "FrameMap.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <random>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

struct DriftRow
{
    double ppm;           ///< how fast the card's frames run against the clock
    std::uint32_t period; ///< frames per cycle
};
using FrameMapDrift = RowTable<DriftRow>;

} // namespace

TEST_P(FrameMapDrift, FollowsTheCardsRateAndAveragesTheJitterOut)
{
    const DriftRow r = GetParam();
    const double rate = 48000.0;
    // A card fast by 250 ppm plays more frames in a second, so each lasts less: 1e9 / (48000 x
    // 1.00025), about 20828 ns instead of 20833.
    const double true_ns_per_frame = 1e9 / (rate * (1.0 + r.ppm * 1e-6));
    FrameMap map;
    map.reset(rate, 4.0);
    double worst_ns = 0.0;
    for (std::int64_t cycle = 0; cycle < 30 * 48000 / r.period; ++cycle) {
        const std::int64_t frame = cycle * r.period;
        const double truth = 5e9 + static_cast<double>(frame) * true_ns_per_frame;
        // JACK's estimate: +-30 us of alternating jitter about the truth.
        map.add(frame, truth + (cycle % 2 == 0 ? 30e3 : -30e3));
        // The first 10 s are left out while the line finds the rate; after that the largest error
        // counts, not the average. It must stay under about 1042 ns although each estimate is off
        // by 30000 ns.
        if (frame > 10 * 48000) {
            worst_ns = std::max(worst_ns, std::fabs(map.nsAt(frame) - truth));
        }
    }
    // After 10 s the line is within a twentieth of a frame of the truth.
    EXPECT_LT(worst_ns, 1e9 / rate / 20.0);
    EXPECT_NEAR(map.nsPerFrame() / true_ns_per_frame, 1.0, 1e-7);
}

INSTANTIATE_TEST_SUITE_P(Cards,
                         FrameMapDrift,
                         ::testing::Values(DriftRow{0.0, 256},
                                           DriftRow{-40.0, 64},
                                           DriftRow{40.0, 1024},
                                           DriftRow{250.0, 256}));

TEST(FrameMap, IsSettledAfterASecondOfCycles)
{
    FrameMap map;
    map.reset(48000.0, 4.0);
    // The loop adds frames 0 to 47872, which is 187 x 256, and each leaves the map unsettled;
    // 48128 is the next multiple and the first past 48000.
    for (std::int64_t frame = 0; frame < 48000; frame += 256) {
        map.add(frame, static_cast<double>(frame) * 1e9 / 48000.0);
        EXPECT_FALSE(map.settled());
    }
    map.add(48128, 48128 * 1e9 / 48000.0);
    EXPECT_TRUE(map.settled());
    // nsAt and frameAt must be inverses, also for a frame well beyond the last one added.
    EXPECT_NEAR(map.frameAt(map.nsAt(123456)), 123456.0, 1e-6);
}

TEST(FrameMap, AFreshLineKeepsItsSlopeUntilItHasASecondOfCycles)
{
    // JACK's estimates jittered by up to 1.5 ms (a server without real-time priority): a slope
    // from the first few would be tens of per cent off and put clocks seconds away.
    std::mt19937 random(9);
    std::uniform_real_distribution<double> jitter(-1.5e6, 1.5e6);
    const double nominal = 1e9 / 48000.0;
    FrameMap map;
    map.reset(48000.0, 4.0);
    std::int64_t frame = 0;
    for (; frame < 48000; frame += 256) {
        map.add(frame, static_cast<double>(frame) * nominal + jitter(random));
        ASSERT_EQ(map.nsPerFrame(), nominal) << "frame " << frame;
        ASSERT_LT(std::fabs(map.nsAt(frame) - static_cast<double>(frame) * nominal), 1.5e6);
    }
    for (; frame < 20 * 48000; frame += 256) {
        map.add(frame, static_cast<double>(frame) * nominal * (1.0 + 50e-6));
    }
    const double slope = map.nsPerFrame();
    EXPECT_NEAR(slope / nominal, 1.0 + 50e-6, 1e-6);
    // A restart (the time jumped 40 ms) keeps that slope through its first second.
    map.restart();
    EXPECT_FALSE(map.settled());
    for (int i = 0; i < 10; ++i, frame += 256) {
        map.add(frame,
                static_cast<double>(frame) * nominal * (1.0 + 50e-6) + 40e6 + jitter(random));
        ASSERT_EQ(map.nsPerFrame(), slope);
    }
}
