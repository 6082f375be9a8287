// SPDX-License-Identifier: MIT
// DeviceChoice: which capture device `listen --device TEXT` means. TEXT is a number from the
// `devices` list (1 is the first), a name (any case), or a part of one (any case); a part that
// fits more than one name is ambiguous, and the caller makes that a usage error listing them.
// Run once before a start (and once per retry with --wait); none of it is for the frame path.
#pragma once

#include "AlcApi.h"

#include <string>
#include <string_view>
#include <vector>

// The capture device names the table lists (ALC_CAPTURE_DEVICE_SPECIFIER), in its order.
std::vector<std::string> captureDeviceNames(const AlcApi& api);

// The devices the table lists, split by whether each opens as the plug-in opens it (88200 Hz,
// 16-bit stereo, its buffer size): each is opened and closed again at once. OpenAL Soft lists
// "ALSA Default" on a machine with no sound card, where it cannot open; `devices` shows only
// those that open, so that its numbers are devices a start can use.
struct CaptureDevices
{
    std::vector<std::string> openable;   ///< in the table's order
    std::vector<std::string> unopenable; ///< listed, but the open failed
};
CaptureDevices probeCaptureDevices(const AlcApi& api);

struct DeviceMatch
{
    enum class Kind {
        found,      ///< name is the device
        none,       ///< nothing listed fits (the text is tried as a name as it is)
        not_listed, ///< a number beyond the list: there is no such device to try
        ambiguous,  ///< the text is part of several names: matches, numbered as listed
    };
    Kind kind = Kind::none;
    std::string name;
    std::vector<std::string> matches; ///< "2: Monitor of ...", for ambiguous
};

DeviceMatch matchDevice(std::string_view wanted, const std::vector<std::string>& names);

// The list as `devices` prints it: "1: NAME" per line.
std::string numberedDevices(const std::vector<std::string>& names);

// The names `velm-metrivox devices` lists when run as a child process of this program (empty
// when it lists none or cannot be run). OpenAL Soft gives up on a sound server for the rest of
// the process once one is missing at its first call, so waiting for one is done by asking a
// fresh process each time. The child is this process's own executable (/proc/self/exe), so this
// is for the velm-metrivox program only, not for runCli inside another program such as a test.
// Blocks until the child ends (its own watchdog bounds it to seconds).
std::vector<std::string> devicesFromChildProcess();
