// SPDX-License-Identifier: MIT
// Which capture device --device means: a number from the `devices` list, a whole name or a part
// of one in any case; a part that fits several is ambiguous and lists them, numbered.
#include "DeviceChoice.h"
#include "support/Rows.h"
#include "support/ScriptedDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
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

using DeviceChoiceMatch = RowTable<MatchRow>;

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
        MatchRow{"0", Kind::not_listed, "", {}},
        MatchRow{"5", Kind::not_listed, "", {}},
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

// `devices` shows what opens as the plug-in opens it: a device whose open fails, or that answers
// an error once open, is set apart; each open is closed again at once.
TEST(DeviceChoice, ProbeKeepsTheDevicesThatOpenAndClosesEach)
{
    ScriptedDevice device;
    device.device_list = std::string("ALSA Default\0Monitor of Sink\0Mic\0", 33);
    device.refused_names = {"ALSA Default"};
    const CaptureDevices all = probeCaptureDevices(device.api());
    EXPECT_EQ(all.openable, (std::vector<std::string>{"Monitor of Sink", "Mic"}));
    EXPECT_EQ(all.unopenable, (std::vector<std::string>{"ALSA Default"}));
    EXPECT_EQ(device.opens, 2);
    EXPECT_EQ(device.closes, 2);
    EXPECT_FALSE(device.open);
    EXPECT_FALSE(device.capturing);
    EXPECT_NE(std::find(device.calls.begin(), device.calls.end(),
                        "alcCaptureOpenDevice(\"Mic\", 88200, AL_FORMAT_STEREO16, 1024)"),
              device.calls.end());

    ScriptedDevice failing;
    failing.error_after_open = ALC_INVALID_VALUE;
    const CaptureDevices none = probeCaptureDevices(failing.api());
    EXPECT_TRUE(none.openable.empty());
    EXPECT_EQ(none.unopenable, (std::vector<std::string>{"Scripted Input"}));
    EXPECT_EQ(failing.closes, 1);

    ScriptedDevice empty;
    empty.device_list.reset();
    EXPECT_TRUE(probeCaptureDevices(empty.api()).openable.empty());
    EXPECT_EQ(empty.opens, 0);
}

TEST(DeviceChoice, DevicesNumbersItsLinesFromOne)
{
    EXPECT_EQ(numberedDevices({"A", "B b"}), "1: A\n2: B b\n");
    EXPECT_EQ(numberedDevices({}), "");
}

} // namespace
