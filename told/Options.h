// SPDX-License-Identifier: MIT
// Options: the checks that the commands share for their numeric options. Each answers nothing for
// an allowed value, or the usage message that says what is allowed.
#pragma once

#include "Level.h"
#include "TempoTracker.h"
#include "Told.h"
#include "VelmMetrivoxPlugIn.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

// One numeric option, declared once (as essentia declares a parameter): its name, its help, the
// range it takes and its default. A command's table of them feeds the command line (the help
// shows the range and the default), the config file (whose keys are the options' names) and the
// checks, so none of the three can drift from the others.
struct NumberOption
{
    std::string_view name; ///< the long option without "--"
    std::string_view help;
    std::string_view what; ///< the value as the check calls it: "tempo", "latency in ms"
    std::string_view unit; ///< after the range in messages: "BPM", or "" (what says it)
    double lowest;         ///< the least value taken, or -infinity
    double highest;        ///< the greatest value taken, or infinity
    bool above_lowest;     ///< lowest itself is refused (the value must be above it)
    double fallback;       ///< the default
    bool show_default;     ///< the help shows the default (not for "until Ctrl-C")
};

// "8 to 1000", "above 0", "at most 0": the range as the help and the messages say it.
inline std::string rangeText(const NumberOption& o)
{
    const std::string unit = o.unit.empty() ? std::string() : " " + std::string(o.unit);
    if (std::isfinite(o.lowest) && std::isfinite(o.highest)) {
        return fmt::format("from {} to {}{}", o.lowest, o.highest, unit);
    }
    if (std::isfinite(o.lowest)) {
        return fmt::format("{} {}{}", o.above_lowest ? "above" : "at least", o.lowest, unit);
    }
    if (std::isfinite(o.highest)) {
        return fmt::format("at most {}{}", o.highest, unit);
    }
    return "any finite value";
}

// The option's help with its range (and its default, where it has one to show).
inline std::string helpText(const NumberOption& o)
{
    return o.show_default ? fmt::format("{}; {} (default {})", o.help, rangeText(o), o.fallback)
                          : fmt::format("{}; {}", o.help, rangeText(o));
}

// Nothing for a value in the option's range; else the usage message: "--offset must be a
// latency in ms from -1000 to 1000 (got 2000)". Not a number or infinite is never in range.
inline std::optional<std::string> checkNumber(const NumberOption& o, double value)
{
    const bool low_ok = o.above_lowest ? value > o.lowest : value >= o.lowest;
    if (std::isfinite(value) && low_ok && value <= o.highest) {
        return std::nullopt;
    }
    const bool both = std::isfinite(o.lowest) && std::isfinite(o.highest);
    return fmt::format("--{} must be a {}{}{}{} (got {})", o.name, both ? "" : "finite ", o.what,
                       both || std::isfinite(o.lowest) ? " " : ", ", rangeText(o), value);
}

// --silence-threshold, which listen, demo and analyze share.
inline constexpr NumberOption silence_threshold_option{
    .name = "silence-threshold",
    .help = "Input level in dBFS below which, after a second, there is \"no signal\"",
    .what = "level in dBFS",
    .unit = "",
    .lowest = -std::numeric_limits<double>::infinity(),
    .highest = 0.0,
    .above_lowest = false,
    .fallback = SilenceTracker::default_threshold_dbfs,
    .show_default = true};

inline std::optional<std::string> checkSilenceThreshold(double dbfs)
{
    return checkNumber(silence_threshold_option, dbfs);
}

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

// The tempo ranges a command runs with. The plug-in's inputs take --min and --max, the
// detector's defaults filling a bound not given; the tracker takes the bounds given and keeps its
// own reach for the others, since the detector's defaults would fold right tempi onto the wrong
// octave.
struct TempoRanges
{
    double min_bpm = velm::default_min_bpm; ///< BPM, the plug-in's inputMinBPM
    double max_bpm = velm::default_max_bpm; ///< BPM, the plug-in's inputMaxBPM
    rhythm::TrackerSettings tracker{};      ///< what the tracker may tell
};

// The bounds as given: each is the option's value, or nothing where it was not given.
struct TempoBounds
{
    std::optional<double> min_bpm;
    std::optional<double> max_bpm;
};

// The ranges of `engine` from the bounds given, or the usage message. The range checked is the
// engine's own, each bound not given being that engine's default: with the tracker, --min 170
// alone is 170 to 206 BPM. The plug-in's inputs take the bounds given with the detector's
// defaults where that is a range, else (with the tracker only, as --min 170 alone) the tracker's.
inline std::optional<std::string>
chooseTempoRanges(Engine engine, const TempoBounds& given, TempoRanges& ranges)
{
    const double detector_min = given.min_bpm.value_or(velm::default_min_bpm);
    const double detector_max = given.max_bpm.value_or(velm::default_max_bpm);
    const rhythm::TrackerSettings reach{};
    const rhythm::TrackerSettings tracker{.min_bpm = given.min_bpm.value_or(reach.min_bpm),
                                          .max_bpm = given.max_bpm.value_or(reach.max_bpm)};
    std::optional<std::string> detector_problem = checkTempoRange(detector_min, detector_max);
    if (engine == Engine::detector && detector_problem) {
        return detector_problem;
    }
    if (engine == Engine::tracker) {
        if (auto problem = checkTempoRange(tracker.min_bpm, tracker.max_bpm)) {
            if (!given.min_bpm || !given.max_bpm) {
                *problem += fmt::format("; with the tracker a bound not given is its own "
                                        "default, {} or {} BPM",
                                        reach.min_bpm, reach.max_bpm);
            }
            return problem;
        }
    }
    ranges = TempoRanges{.min_bpm = detector_problem ? tracker.min_bpm : detector_min,
                         .max_bpm = detector_problem ? tracker.max_bpm : detector_max,
                         .tracker = tracker};
    return std::nullopt;
}

// The help of --min and --max, each engine's default named.
inline std::string minBpmHelp()
{
    return fmt::format("Lowest tempo to look for, in BPM; above 0 BPM and below --max (default "
                       "{} with the tracker, {} with --engine detector)",
                       rhythm::TrackerSettings{}.min_bpm, velm::default_min_bpm);
}
inline std::string maxBpmHelp()
{
    return fmt::format("Highest tempo to look for, in BPM; above --min (default {} with the "
                       "tracker, {} with --engine detector)",
                       rhythm::TrackerSettings{}.max_bpm, velm::default_max_bpm);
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
// velm::max_capture_frames a frame, falls behind the velm::capture_frequency frames that arrive
// every second) and at most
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
    "Which engine hears the tempo: tracker (the rhythm layer's causal beat tracker, the default) "
    "or detector (the plug-in's own, on the same audio)";

// The frame rates listen and demo accept: 8 to 1000, beyond which no display shows more and the
// frame loop only burns the processor.
inline constexpr double min_live_fps = 8.0;
inline constexpr double max_live_fps = 1000.0;
inline std::optional<std::string> checkLiveFrameRate(double fps)
{
    return checkFrameRateWithin(fps, min_live_fps, max_live_fps, "",
                                "no display shows the difference");
}
