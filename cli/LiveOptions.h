// SPDX-License-Identifier: MIT
// LiveOptions: the numeric options of listen and demo, each declared once with its help, range
// and default (NumberOption). The command line is built from this table, the config file takes
// its keys from the command line, and the range checks read it; --fps and --min/--max keep
// checks of their own that say more (why the frame rate is bounded, that --min is below --max)
// on the same bounds.
#pragma once

#include "Groove.h"
#include "Options.h"
#include "Overrides.h"
#include "VelmMetrivoxPlugIn.h"

#include <array>
#include <limits>

namespace live_options {

inline constexpr double none = std::numeric_limits<double>::infinity();

inline constexpr NumberOption fps{.name = "fps",
                                  .help = "Video frames per second the detector runs at",
                                  .what = "number of frames per second",
                                  .unit = "",
                                  .lowest = min_live_fps,
                                  .highest = max_live_fps,
                                  .above_lowest = false,
                                  .fallback = 60.0,
                                  .show_default = true};
inline constexpr NumberOption min_bpm{.name = "min",
                                      .help = "Lowest tempo to look for, in BPM",
                                      .what = "tempo",
                                      .unit = "BPM",
                                      .lowest = 0.0,
                                      .highest = none,
                                      .above_lowest = true,
                                      .fallback = velm::default_min_bpm,
                                      .show_default = true};
inline constexpr NumberOption max_bpm{.name = "max",
                                      .help = "Highest tempo to look for, in BPM",
                                      .what = "tempo",
                                      .unit = "BPM",
                                      .lowest = 0.0,
                                      .highest = none,
                                      .above_lowest = true,
                                      .fallback = velm::default_max_bpm,
                                      .show_default = true};
inline constexpr NumberOption seconds{
    .name = "seconds",
    .help = "Stop after this many seconds (default: run until Ctrl-C)",
    .what = "number of seconds",
    .unit = "",
    .lowest = 0.0,
    .highest = none,
    .above_lowest = true,
    .fallback = 0.0,
    .show_default = false};
inline constexpr NumberOption offset{
    .name = "offset",
    .help = "Latency offset in ms: every beat is told this much earlier "
            "(negative: later)",
    .what = "latency in ms",
    .unit = "",
    .lowest = -Overrides::max_offset_ms,
    .highest = Overrides::max_offset_ms,
    .above_lowest = false,
    .fallback = 0.0,
    .show_default = true};
inline constexpr NumberOption bpm{.name = "bpm",
                                  .help = "Tempo of the groove, in BPM",
                                  .what = "tempo",
                                  .unit = "BPM",
                                  .lowest = Groove::min_bpm,
                                  .highest = Groove::max_bpm,
                                  .above_lowest = false,
                                  .fallback = Groove::default_bpm,
                                  .show_default = true};

} // namespace live_options
