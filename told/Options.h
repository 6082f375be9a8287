// SPDX-License-Identifier: MIT
// Options: the checks that the commands share for their numeric options. Each answers nothing for
// an allowed value, or the usage message that says what is allowed.
#pragma once

#include "Told.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

// A check for numeric options, as CLI11 takes it (Option::check): CLI11 reads an empty value
// ("--fps ''") as 0, which for some options is allowed (--silence-threshold 0), so an empty value
// is refused before it is read. Answers the message (CLI11 puts the option's name before it), or
// "" for any other text, whose number CLI11 checks as usual.
inline std::string refuseEmptyNumber(const std::string& value)
{
    return value.empty() ? "an empty value is not a number; give one, or leave the option out for "
                           "its default"
                         : std::string();
}

// A check for flags, as CLI11 takes it: a flag alone reads "true", and `--json=false` turns it
// off; any other word CLI11 would take (yes, on, 1, ...) is refused, so the command line and
// the config file (which takes TOML's true and false only) keep one rule.
inline std::string refuseLooseBoolean(const std::string& value)
{
    return value == "true" || value == "false"
               ? std::string()
               : "takes true or false (or nothing: the flag alone is true), not \"" + value + "\"";
}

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

// A frame rate that is also at least min_fps (below 8 the capture step, which reads at most
// 11025 frames a frame, falls behind the 88200 frames that arrive every second) and at most
// max_fps; `command` names who asks ("" or " for analyze"), `above` says what is wrong above.
inline std::optional<std::string> checkFrameRateWithin(
    double fps, double min_fps, double max_fps, std::string_view command, std::string_view above)
{
    if (auto message = checkFrameRate(fps)) {
        return message;
    }
    if (!(fps >= min_fps) || !(fps <= max_fps)) {
        return fmt::format("--fps must be from {} to {} frames per second{} (got {}): below {} the "
                           "plug-in reads the audio more slowly than it arrives, above {} {}",
                           min_fps, max_fps, command, fps, min_fps, max_fps, above);
    }
    return std::nullopt;
}

// The --engine values: "detector" (the plug-in's own) or "tracker"; nothing for any other.
inline std::optional<Engine> parseEngine(std::string_view name)
{
    if (name == "detector") {
        return Engine::detector;
    }
    if (name == "tracker") {
        return Engine::tracker;
    }
    return std::nullopt;
}
inline constexpr const char* engine_help =
    "Which engine hears the tempo: detector (the plug-in's own, the default) or tracker (the "
    "rhythm layer's causal beat tracker on the same audio)";

// The frame rates listen and demo accept: 8 to 1000, beyond which no display shows more and the
// frame loop only burns the processor.
inline constexpr double min_live_fps = 8.0;
inline constexpr double max_live_fps = 1000.0;
inline std::optional<std::string> checkLiveFrameRate(double fps)
{
    return checkFrameRateWithin(fps, min_live_fps, max_live_fps, "",
                                "no display shows the difference");
}
