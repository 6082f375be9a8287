// SPDX-License-Identifier: MIT
#include "Timer.h"

#include <gtest/gtest.h>

TEST(Timer, StartsAtZero)
{
    Timer t;
    t.start();
    EXPECT_EQ(t.getNumUpdates(), 0);
    EXPECT_EQ(t.totalMilliseconds(), 0u);
}
