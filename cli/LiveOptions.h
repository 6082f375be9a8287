// SPDX-License-Identifier: MIT
// LiveOptions: the numeric and the text options of listen and demo, each declared once with its
// help, range or value and default (NumberOption, TextOption). The command line is built from
// this table, the config file takes its keys from the command line, and the range checks read
// it; --fps and --min/--max keep checks of their own that say more (why the frame rate is
// bounded, that --min is below --max) on the same bounds.
#pragma once

#include "Groove.h"
#include "Options.h"
#include "OscDestination.h"
#include "Overrides.h"
#include "VelmMetrivoxPlugIn.h"

#include <array>
#include <limits>
#include <span>
#include <string_view>

// One text option, or one that may be repeated (a list of texts), declared once: its name, its
// help, how the help names its value, its default and, where only some words are taken, those
// words (CLI11 refuses any other). What a value means (a HOST:PORT, a device) is read after
// parsing by the option's own parser, which says what is wrong with it.
struct TextOption
{
    std::string_view name; ///< the long option without "--"
    std::string_view help;
    std::string_view value_name;               ///< in the help: "FILE", "[HOST:]PORT"; "" TEXT
    std::string_view fallback;                 ///< the default, or "" for none
    bool show_default;                         ///< the help shows the default
    std::span<const std::string_view> choices; ///< the words taken; empty: any text
};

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

inline constexpr std::array<std::string_view, 2> engine_names{"detector", "tracker"};
inline constexpr TextOption engine{.name = "engine",
                                   .help = engine_help,
                                   .value_name = "",
                                   .fallback = "tracker",
                                   .show_default = true,
                                   .choices = engine_names};
inline constexpr TextOption osc{.name = "osc",
                                .help = "Send tempo and beats over OSC to HOST:PORT[/PRESET]; "
                                        "presets generic (the default), resolume (port 7000), "
                                        "chromatik (port 3030); repeatable",
                                .value_name = "HOST:PORT[/PRESET]",
                                .fallback = "",
                                .show_default = false,
                                .choices = {}};
inline constexpr TextOption osc_prefix{
    .name = "osc-prefix",
    .help = "Address prefix of the generic OSC preset, replacing /velm",
    .value_name = "PATH",
    .fallback = default_osc_prefix,
    .show_default = false,
    .choices = {}};
inline constexpr TextOption osc_in{
    .name = "osc-in",
    .help = "Take live controls as OSC messages on [HOST:]PORT (loopback unless a host is given; "
            "0.0.0.0 lets anyone on the network steer)",
    .value_name = "[HOST:]PORT",
    .fallback = "",
    .show_default = false,
    .choices = {}};
inline constexpr TextOption web{.name = "web",
                                .help = "Serve the live web page (tempo, beat dots, controls) on "
                                        "[HOST:]PORT; HOST defaults to 127.0.0.1",
                                .value_name = "[HOST:]PORT",
                                .fallback = "",
                                .show_default = false,
                                .choices = {}};
inline constexpr TextOption config{
    .name = "config",
    .help = "Read the settings from this TOML file instead of "
            "$XDG_CONFIG_HOME/velm-metrivox/config.toml (~/.config/...); the command line wins",
    .value_name = "FILE",
    .fallback = "",
    .show_default = false,
    .choices = {}};
inline constexpr TextOption midi_connect{
    .name = "midi-connect",
    .help = "Connect the MIDI clock to this JACK MIDI input (implies --midi-clock)",
    .value_name = "PORT",
    .fallback = "",
    .show_default = false,
    .choices = {}};
inline constexpr TextOption device{
    .name = "device",
    .help = "Capture device to open: its number in `velm-metrivox devices`, its name, or a part "
            "of it in any case (default: the system's default input)",
    .value_name = "",
    .fallback = "",
    .show_default = false,
    .choices = {}};

} // namespace live_options
