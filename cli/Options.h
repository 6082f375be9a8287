// SPDX-License-Identifier: MIT
// Options: the checks that the commands share for their numeric options. Each answers nothing for
// an allowed value, or the usage message that says what is allowed.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>

// The two tempo inputs: finite, above 0 BPM, and --min below --max.
inline std::optional<std::string> checkTempoRange(double min_bpm, double max_bpm)
{
    if (!std::isfinite(min_bpm) || !std::isfinite(max_bpm) || !(min_bpm > 0.0) ||
        !(max_bpm > 0.0) || !(min_bpm < max_bpm)) {
        return fmt::format("--min and --max must be finite tempos above 0 BPM with --min below "
                           "--max (got --min {}, --max {})",
                           min_bpm, max_bpm);
    }
    return std::nullopt;
}

// A frame rate: finite and above 0 frames per second.
inline std::optional<std::string> checkFrameRate(double fps)
{
    if (!std::isfinite(fps) || !(fps > 0.0)) {
        return fmt::format("--fps must be a finite number of frames per second above 0 (got {})",
                           fps);
    }
    return std::nullopt;
}
