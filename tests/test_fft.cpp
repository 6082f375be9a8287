// SPDX-License-Identifier: MIT
#include "FFT.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

TEST(DanielsonLanczos, AllOnesLandInBinZero)
{
    std::vector<float> data(1024, 1.0f);
    bitReverseReorder<512>(data.data());
    DanielsonLanczos<512, float>().apply(data.data());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(data[0]), std::bit_cast<std::uint32_t>(512.0f));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(data[1]), std::bit_cast<std::uint32_t>(512.0f));
    for (std::size_t k = 2; k < data.size(); ++k) {
        EXPECT_EQ(data[k], 0.0f) << "element " << k;
    }
}
