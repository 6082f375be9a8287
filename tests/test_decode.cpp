// SPDX-License-Identifier: MIT
#include "AudioFileReader.h"

#include <gtest/gtest.h>

TEST(AudioFileReader, Placeholder)
{
    EXPECT_FALSE(AudioFileReader::readableFormats().empty());
}
