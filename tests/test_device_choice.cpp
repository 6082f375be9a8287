// SPDX-License-Identifier: MIT
// Which capture device --device means: a number from the `devices` list, a whole name or a part
// of one in any case; a part that fits several is ambiguous and lists them, numbered.
#include "DeviceChoice.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> names = {"Monitor of Built-in Audio Analog Stereo",
                                        "Built-in Audio Analog Stereo", "Monitor of USB Mixer",
                                        "USB Mixer"};

struct MatchRow
{
    std::string wanted;
    DeviceMatch::Kind kind;
    std::string name;
    std::vector<std::string> matches;
};

void PrintTo(const MatchRow& row, std::ostream* os)
{
    *os << '"' << row.wanted << '"';
}

class DeviceChoiceMatch : public ::testing::TestWithParam<MatchRow>
{
};

TEST_P(DeviceChoiceMatch, FindsTheDeviceMeant)
{
    const MatchRow& row = GetParam();
    const DeviceMatch match = matchDevice(row.wanted, names);
    EXPECT_EQ(match.kind, row.kind);
    EXPECT_EQ(match.name, row.name);
    EXPECT_EQ(match.matches, row.matches);
}

using Kind = DeviceMatch::Kind;

INSTANTIATE_TEST_SUITE_P(
    Devices,
    DeviceChoiceMatch,
    ::testing::Values(
        MatchRow{"1", Kind::found, names[0], {}},
        MatchRow{"4", Kind::found, names[3], {}},
        MatchRow{"0", Kind::none, "", {}},
        MatchRow{"5", Kind::none, "", {}},
        MatchRow{"usb mixer", Kind::found, "USB Mixer", {}}, // whole name beats a part of another
        MatchRow{"MONITOR OF USB", Kind::found, "Monitor of USB Mixer", {}},
        MatchRow{"built-in",
                 Kind::ambiguous,
                 "",
                 {"1: Monitor of Built-in Audio Analog Stereo", "2: Built-in Audio Analog Stereo"}},
        MatchRow{"monitor",
                 Kind::ambiguous,
                 "",
                 {"1: Monitor of Built-in Audio Analog Stereo", "3: Monitor of USB Mixer"}},
        MatchRow{"headset", Kind::none, "", {}},
        MatchRow{"", Kind::none, "", {}}));

TEST(DeviceChoice, DevicesNumbersItsLinesFromOne)
{
    EXPECT_EQ(numberedDevices({"A", "B b"}), "1: A\n2: B b\n");
    EXPECT_EQ(numberedDevices({}), "");
}

} // namespace
