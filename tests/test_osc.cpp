// SPDX-License-Identifier: MIT
#include "OscOutput.h"

#include <gtest/gtest.h>

TEST(OscOutput, Placeholder) {}
