// SPDX-License-Identifier: MIT
#include "Cli.h"

#include "AnalyzeCommand.h"
#include "BeatClock.h"
#include "CaptureWorker.h"
#include "ConfigFile.h"
#include "DeviceChoice.h"
#include "Groove.h"
#include "HostDriver.h"
#include "Interrupt.h"
#include "Keyboard.h"
#include "LinkOutput.h"
#include "LiveOptions.h"
#include "LiveSession.h"
#include "ModuleClaim.h"
#include "Options.h"
#include "OscDestination.h"
#include "OscInput.h"
#include "OutputAdapters.h"
#include "Overrides.h"
#include "Quoted.h"
#include "Terminal.h"
#include "VelmMetrivoxPlugIn.h"
#include "WebServer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef VELM_METRIVOX_VERSION
// Stands in when the build passes no version, so that `--version` still compiles and prints
// "velm-metrivox unknown".
#define VELM_METRIVOX_VERSION "unknown"
#endif

namespace {

// Starts the messages for parse and usage errors in runCli, and is the program name CLI11 shows in
// its help.
constexpr std::string_view program = "velm-metrivox";

// A usage error found after parsing: the message names the option and what it allows.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Both commands share one set of options and one checker. The value matters in checkLiveArgs,
// where the groove's tempo is checked for demo alone and a capture device is taken for listen
// alone.
enum class LiveCommand { listen, demo };

// A numeric option of the table as it was added: where its value went, and whether the table's
// range is its check (else a check of its own says more).
struct NumberGiven
{
    const NumberOption* option;
    const double* value;
    const CLI::Option* given;
    bool own_check;
};

// The options of listen and demo, as parsed.
struct LiveArgs
{
    double fps = live_options::fps.fallback;
    std::string device;
    double min_bpm = live_options::min_bpm.fallback;
    double max_bpm = live_options::max_bpm.fallback;
    double seconds = live_options::seconds.fallback;
    double silence_threshold_dbfs = silence_threshold_option.fallback;
    std::string engine{live_options::engine.fallback};
    bool json = false;
    bool verbose = false;
    std::vector<std::string> osc;
    std::string osc_prefix{live_options::osc_prefix.fallback};
    bool demo_if_no_input = false;
    bool wait = false;
    double bpm = live_options::bpm.fallback;
    double offset_ms = live_options::offset.fallback;
    std::string osc_in;
    std::string web;
    std::string config_file;
    bool no_config = false;
    bool link = false;
    bool midi_clock = false;
    std::string midi_connect;

    // Which were given.
    CLI::Option* device_option = nullptr;
    CLI::Option* seconds_option = nullptr;
    CLI::Option* min_option = nullptr;
    CLI::Option* max_option = nullptr;
    CLI::Option* web_option = nullptr;
    CLI::Option* midi_connect_option = nullptr;
    std::vector<NumberGiven> numbers; ///< the numeric options, in the table's order
};

// Adds one numeric option from its declaration, its value going to `value`.
CLI::Option*
addNumber(CLI::App& cmd, LiveArgs& a, const NumberOption& o, double& value, bool own_check = false)
{
    CLI::Option* option =
        cmd.add_option("--" + std::string(o.name), value, helpText(o))->check(refuseEmptyNumber);
    a.numbers.push_back({&o, &value, option, own_check});
    return option;
}

// Gives a text option what its declaration says besides its name and help.
CLI::Option* declared(CLI::Option* option, const TextOption& o)
{
    if (!o.value_name.empty()) {
        option->type_name(std::string(o.value_name));
    }
    if (!o.choices.empty()) {
        option->check(CLI::IsMember(std::vector<std::string>(o.choices.begin(), o.choices.end())));
    }
    if (o.show_default) {
        option->capture_default_str();
    }
    return option;
}

// Adds one text option from its declaration, its value going to `value`.
CLI::Option* addText(CLI::App& cmd, const TextOption& o, std::string& value)
{
    return declared(cmd.add_option("--" + std::string(o.name), value, std::string(o.help)), o);
}

// Adds a repeated text option: --osc A --osc B, never --osc A B.
CLI::Option* addText(CLI::App& cmd, const TextOption& o, std::vector<std::string>& values)
{
    return declared(cmd.add_option("--" + std::string(o.name), values, std::string(o.help)), o)
        ->allow_extra_args(false);
}

// Adds a flag: one strict boolean rule for every flag, on the command line and in the config file
// (which hands its values to the same option).
CLI::Option* addFlag(CLI::App& cmd, const std::string& names, bool& value, const std::string& help)
{
    return cmd.add_flag(names, value, help)->check(refuseLooseBoolean);
}

void addLiveOptions(CLI::App& cmd, LiveArgs& a)
{
    addNumber(cmd, a, live_options::fps, a.fps, true);
    a.min_option =
        addNumber(cmd, a, live_options::min_bpm, a.min_bpm, true)->description(minBpmHelp());
    a.max_option =
        addNumber(cmd, a, live_options::max_bpm, a.max_bpm, true)->description(maxBpmHelp());
    a.seconds_option = addNumber(cmd, a, live_options::seconds, a.seconds);
    addFlag(cmd, "--json", a.json,
            "One JSON line per event on standard output (also when it is not a terminal)");
    addText(cmd, live_options::engine, a.engine);
    addNumber(cmd, a, silence_threshold_option, a.silence_threshold_dbfs);
    addFlag(cmd, "-v,--verbose", a.verbose, "Diagnostics on standard error, and a summary at exit");
    addText(cmd, live_options::osc, a.osc);
    addText(cmd, live_options::osc_prefix, a.osc_prefix);
    addNumber(cmd, a, live_options::offset, a.offset_ms)->type_name("MS");
    addText(cmd, live_options::osc_in, a.osc_in);
    a.web_option = addText(cmd, live_options::web, a.web);
    CLI::Option* no_config = addFlag(cmd, "--no-config", a.no_config, "Read no config file");
    addText(cmd, live_options::config, a.config_file)->excludes(no_config);
    cmd.footer(fmt::format("On a terminal, single keys steer the show (space taps too; +/- move "
                           "the tempo 0.1 BPM, </> the phase 10 ms):\n  {}",
                           keyLegend()));
    addFlag(cmd, "--link", a.link,
            "Join an Ableton Link session and tell it the tempo, on our bars of four");
    addFlag(cmd, "--midi-clock", a.midi_clock,
            "Send MIDI clock (24 per beat, Start on a bar's first beat) from a JACK MIDI port");
    a.midi_connect_option = addText(cmd, live_options::midi_connect, a.midi_connect);
}

// The checked form of LiveArgs: texts are parsed into destinations and addresses, and an empty
// optional means the feature was not asked for. LiveRunner works from this and does not see the
// raw arguments.
struct LiveConfig
{
    LiveSettings settings;
    // The text as the user gave it (a number, a name or a part of one). It is matched against the
    // present devices at each try, in LiveRunner::chooseDevice, because the list may change while
    // the program waits.
    std::optional<std::string> device;
    std::vector<OscDestination> osc;
    std::string osc_prefix;
    std::optional<OscListen> osc_in;
    bool link = false;
    bool midi_clock = false;
    std::string midi_connect;
    std::optional<WebAddress> web;
};

LiveConfig checkLiveArgs(LiveCommand command, const LiveArgs& a)
{
    if (auto problem = checkLiveFrameRate(a.fps)) {
        throw UsageError(*problem);
    }
    const Engine engine = parseEngine(a.engine).value_or(Engine::tracker);
    const auto given = [](const CLI::Option* option, double value) {
        return option != nullptr && option->count() > 0 ? std::optional<double>(value)
                                                        : std::nullopt;
    };
    TempoRanges ranges;
    if (auto problem = chooseTempoRanges(
            engine,
            {.min_bpm = given(a.min_option, a.min_bpm), .max_bpm = given(a.max_option, a.max_bpm)},
            ranges)) {
        throw UsageError(*problem);
    }
    // Each option checked by its declared range; one whose default is "not given" (--seconds)
    // only when it was given.
    for (const NumberGiven& n : a.numbers) {
        if (n.own_check || (!n.option->show_default && n.given->count() == 0)) {
            continue;
        }
        if (auto problem = checkNumber(*n.option, *n.value)) {
            throw UsageError(*problem);
        }
    }
    const bool timed = a.seconds_option != nullptr && a.seconds_option->count() > 0;

    LiveConfig config;
    for (const std::string& text : a.osc) {
        auto parsed = parseOscDestination(text);
        if (!parsed) {
            throw UsageError(parsed.error);
        }
        config.osc.push_back(*parsed.value);
    }
    auto prefix = parseOscPrefix(a.osc_prefix);
    if (!prefix) {
        throw UsageError(prefix.error);
    }
    config.osc_prefix = *prefix.value;
    if (!a.osc_in.empty()) {
        auto listen = parseOscListen(a.osc_in);
        if (!listen) {
            throw UsageError(listen.error);
        }
        config.osc_in = *listen.value;
    }
    if (a.link && !LinkOutput::built) {
        throw UsageError("--link: this build has no Ableton Link (it was built without "
                         "METRIVOX_WITH_LINK; install ableton-link-dev and build again)");
    }
    if (a.midi_connect_option != nullptr && a.midi_connect_option->count() > 0 &&
        a.midi_connect.empty()) {
        throw UsageError("--midi-connect needs the JACK MIDI input to connect the clock to, such "
                         "as \"a2j:Midi Through [14] (playback): Midi Through Port-0\" "
                         "(`jack_lsp -t` lists them); leave it out to connect by hand");
    }
    config.link = a.link;
    config.midi_clock = a.midi_clock || !a.midi_connect.empty();
    config.midi_connect = a.midi_connect;
    if (a.web_option != nullptr && a.web_option->count() > 0) {
        WebParsed web = parseWebAddress(a.web);
        if (!web) {
            throw UsageError(web.error);
        }
        config.web = *web.value;
    }

    LiveSettings& s = config.settings;
    s.host.fps = a.fps;
    s.host.clock = HostClock::live;
    s.min_bpm = ranges.min_bpm;
    s.max_bpm = ranges.max_bpm;
    s.tracker_range = ranges.tracker;
    if (timed) {
        s.seconds = a.seconds;
    }
    s.silence_threshold_dbfs = a.silence_threshold_dbfs;
    s.engine = engine;
    s.verbose = a.verbose;
    s.offset_ms = a.offset_ms;
    if (command == LiveCommand::listen && a.device_option != nullptr &&
        a.device_option->count() > 0) {
        config.device = a.device;
        s.input = fmt::format("the capture device \"{}\"", a.device);
    }
    return config;
}

// Where the config file set an option: the key and "FILE, line N", in the order applied.
using ConfigSources = std::vector<std::pair<std::string, std::string>>;

// Options that a config file may not set: what to read, and help.
bool configurable(const CLI::Option* option)
{
    // A null option means the command has no such key, and callers rely on false for it. The
    // config options are left out because the file has already been chosen when its keys are read.
    return option != nullptr && option->get_name() != "--config" &&
           option->get_name() != "--no-config" && option->get_name() != "--help";
}

// Sets every option of `cmd` that the command line left alone from the config file: the top
// level's keys, then the command's own table's. An unknown key or a bad value is a usage error
// naming the file, the line and the key.
ConfigSources applyConfig(CLI::App& cmd, CLI::App& listen, CLI::App& demo, const LiveArgs& a)
{
    if (a.no_config) {
        return {};
    }
    std::filesystem::path file;
    if (!a.config_file.empty()) {
        file = a.config_file;
    } else {
        const std::optional<std::filesystem::path> found = defaultConfigPath();
        std::error_code ec;
        if (!found || !std::filesystem::exists(*found, ec)) {
            return {};
        }
        file = *found;
    }
    std::vector<ConfigEntry> entries;
    try {
        entries = readConfig(file);
    } catch (const ConfigError& e) {
        throw UsageError(e.what());
    }
    std::vector<const CLI::Option*> given;
    for (const CLI::Option* option : cmd.get_options()) {
        if (option->count() > 0) {
            given.push_back(option);
        }
    }
    const std::string command = cmd.get_name();
    ConfigSources sources;
    for (const ConfigEntry& e : entries) {
        const std::string name = "--" + e.key;
        const bool known =
            e.table.empty()
                ? configurable(listen.get_option_no_throw(name)) ||
                      configurable(demo.get_option_no_throw(name))
                : configurable((e.table == "listen" ? listen : demo).get_option_no_throw(name));
        if (!known) {
            throw UsageError(fmt::format("{}: unknown key \"{}\"{}; the keys are the long options "
                                         "of {} without \"--\"",
                                         e.where, e.key,
                                         e.table.empty() ? "" : " in [" + e.table + "]",
                                         e.table.empty() ? "listen and demo" : e.table));
        }
        if (!e.table.empty() && e.table != command) {
            continue;
        }
        CLI::Option* option = cmd.get_option_no_throw(name);
        if (!configurable(option) || std::find(given.begin(), given.end(), option) != given.end()) {
            continue; // not an option of this command, or the command line set it
        }
        const bool flag = option->get_items_expected_max() == 0;
        if (flag != e.boolean) {
            const std::string got = e.boolean          ? std::string("a boolean")
                                    : e.values.empty() ? std::string("an empty array")
                                                       : inQuotes(e.values.front());
            throw UsageError(fmt::format("{}: key \"{}\" takes {}, not {}", e.where, e.key,
                                         flag ? "true or false (unquoted)" : "a string or a number",
                                         got));
        }
        if (e.array && option->get_items_expected_max() <= 1) {
            throw UsageError(
                fmt::format("{}: key \"{}\" takes one value, not an array", e.where, e.key));
        }
        option->clear();
        for (const std::string& value : e.values) {
            option->add_result(value);
        }
        try {
            option->run_callback();
        } catch (const CLI::ParseError& error) {
            throw UsageError(fmt::format("{}: key \"{}\": {}", e.where, e.key, error.what()));
        }
        sources.emplace_back(e.key, e.where);
    }
    return sources;
}

// checkLiveArgs, with a bad value that came from the config file named by its file and line.
LiveConfig checkLiveArgsFrom(LiveCommand command, const LiveArgs& a, const ConfigSources& sources)
{
    try {
        return checkLiveArgs(command, a);
    } catch (const UsageError& e) {
        std::string message = e.what();
        // Searched from the end, so that for a key set twice the message names the line whose
        // value won.
        for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
            if (message.find("--" + it->first) != std::string::npos) {
                message += fmt::format(" (set in {}, key \"{}\")", it->second, it->first);
                break;
            }
        }
        // Thrown whether or not a source was found; a bad value from the command line keeps its
        // message as it was.
        throw UsageError(message);
    }
}

// `input` names what was opened, as LiveSettings::input does.
std::string startFailure(const std::optional<std::string>& device,
                         const std::string& input,
                         const std::vector<std::string>& listed)
{
    const std::string_view tries = "try `velm-metrivox devices`, `velm-metrivox demo`, or "
                                   "`velm-metrivox analyze FILE`";
    if (listed.empty()) {
        return fmt::format("velm-metrivox: no capture device found (is the sound server "
                           "running?); {}",
                           tries);
    }
    if (device) {
        return fmt::format("velm-metrivox: cannot open {}; {}", input, tries);
    }
    return fmt::format("velm-metrivox: cannot open the default capture device \"{}\"; {}",
                       listed.front(), tries);
}

// `bound_s` is only printed, it sets no timeout. listen passes the worker's start_timeout_s, so
// with its default of 2.0 the text reads "within 2 s"; the watchdog callbacks use the default
// argument.
std::string notAnswering(WatchPhase phase, const std::string& input, double bound_s = 3.0)
{
    if (phase == WatchPhase::starting) {
        return fmt::format("velm-metrivox: the sound server is not answering: opening {} has not "
                           "returned within {:g} s; check that it runs (`pactl info`), or try "
                           "`velm-metrivox demo` or `velm-metrivox analyze FILE`",
                           input, bound_s);
    }
    return fmt::format("velm-metrivox: the sound server is not answering: a capture {} on {} has "
                       "not returned within {:g} s; stopped",
                       phaseName(phase), input, bound_s);
}

// OpenAL Soft logs each failed open on standard error, once a second while a lost input is
// retried; the program says what failed itself. Read at the first ALC call, so set before it; a
// level the user chose stays.
void quietOpenAl()
{
    ::setenv("ALSOFT_LOGLEVEL", "0", 0);
}

// Everything one live command needs while it runs, built once the options are good.
class LiveRunner
{
  public:
    LiveRunner(const LiveConfig& config, bool json, std::ostream& out, std::ostream& err)
        : config_(config), out_(out), err_(err), terminal_(!json && isTerminal(out)),
          // With JSON lines on standard output, the status line still belongs on the terminal
          // when standard error is one that standard output does not write to.
          status_on_err_(!terminal_ && statusBesideJson(out, err)),
          display_(out,
                   err,
                   terminal_        ? DisplayMode::status_line
                   : status_on_err_ ? DisplayMode::json_lines_and_status
                                    : DisplayMode::json_lines,
                   statusStyleFromEnvironment()),
          // The device list keeps standard output machine-readable when it carries JSON.
          list_out_(terminal_ ? out : err)
    {
    }

    int listen(bool demo_if_no_input, double demo_bpm, bool wait)
    {
        if (!config_.settings.verbose) {
            quietOpenAl();
        }
        if (!startOutputs()) {
            return 1;
        }
        Watchdog watchdog(watchdogSettings(config_.settings.input));
        bool said_waiting = false;
        if (wait && !waitForDevice(said_waiting)) {
            return 0; // interrupted while waiting
        }
        std::ostringstream later_lists; // the device list is shown for the first try only
        for (bool first = true;; first = false) {
            {
                LiveSettings settings = config_.settings;
                const std::optional<std::string> device = chooseDevice(settings);
                // Capture runs in a worker process, replaced when the sound server stops
                // answering; this process makes no call into the sound system.
                CaptureWorker worker(workerSettings(device));
                velm::ModuleSettings module(openAlApi(), device);
                later_lists.str("");
                LiveSession session(settings, display_, module, first ? list_out_ : later_lists,
                                    &watchdog, &outputs_);
                session.setWorker(&worker);
                if (session.start()) {
                    if (said_waiting) {
                        display_.message(
                            fmt::format("velm-metrivox: {} is there; listening", settings.input));
                    }
                    return runSession(session, device ? *device
                                               : session.listedDevices().empty()
                                                   ? std::string("the default input")
                                                   : session.listedDevices().front());
                }
                if (interruptRequested()) {
                    return 0;
                }
                if (!wait && !demo_if_no_input) {
                    display_.message(
                        session.startTimedOut()
                            ? notAnswering(WatchPhase::starting, settings.input,
                                           worker.settings().start_timeout_s)
                            : startFailure(device, settings.input, session.listedDevices()));
                    return 1;
                }
                if (!wait) {
                    break;
                }
                if (!said_waiting) {
                    sayWaiting();
                    said_waiting = true;
                }
            }
            if (!sleepUnlessInterrupted(1.0)) {
                return 0;
            }
        }
        display_.message("velm-metrivox: no capture device could be opened; running the built-in "
                         "demo instead (`velm-metrivox devices` lists the inputs)");
        return demo(demo_bpm, watchdog);
    }

    int demo(double bpm)
    {
        if (!startOutputs()) {
            return 1;
        }
        Watchdog watchdog(watchdogSettings("the demo groove"));
        return demo(bpm, watchdog);
    }

  private:
    // Gives the worker the same frame rate and tempo range as this process uses. The program and
    // both timeouts keep the defaults of CaptureWorker::Settings, so the worker is this same
    // program.
    CaptureWorker::Settings workerSettings(const std::optional<std::string>& device) const
    {
        CaptureWorker::Settings w;
        w.fps = config_.settings.host.fps;
        w.min_bpm = config_.settings.min_bpm;
        w.max_bpm = config_.settings.max_bpm;
        w.device = device;
        return w;
    }

    // The device --device means among those listed now (none given: the default). A text that
    // fits several names is a usage error; one that fits none is tried as it is.
    // The list comes from a child process: this one makes no call into the sound system, which
    // a frozen server would hold.
    std::optional<std::string> chooseDevice(LiveSettings& settings)
    {
        if (!config_.device) {
            return std::nullopt;
        }
        const std::vector<std::string> names = devicesFromChildProcess();
        const DeviceMatch match = matchDevice(*config_.device, names);
        if (match.kind == DeviceMatch::Kind::ambiguous) {
            throw UsageError(fmt::format("--device \"{}\" fits {} capture devices: {}; give more "
                                         "of the name, or its number",
                                         *config_.device, match.matches.size(),
                                         fmt::join(match.matches, ", ")));
        }
        const std::string name =
            match.kind == DeviceMatch::Kind::found ? match.name : *config_.device;
        settings.input =
            match.kind == DeviceMatch::Kind::not_listed
                ? fmt::format("capture device {}, which `velm-metrivox devices` does not list "
                              "(it lists {})",
                              name, names.size())
                : fmt::format("the capture device \"{}\"", name);
        return name;
    }

    // Callers guard this with said_waiting; without that it would be repeated at every try.
    void sayWaiting()
    {
        display_.message(fmt::format("velm-metrivox: waiting for the sound server and {} (trying "
                                     "again every second; Ctrl-C stops)",
                                     config_.settings.input));
    }

    // Until a child `devices` lists the device asked for (any, for the default), once a second,
    // before this process makes its first call to OpenAL. False when interrupted first.
    bool waitForDevice(bool& said_waiting)
    {
        for (;;) {
            const std::vector<std::string> names = devicesFromChildProcess();
            if (interruptRequested()) {
                return false;
            }
            const DeviceMatch::Kind kind =
                config_.device ? matchDevice(*config_.device, names).kind : DeviceMatch::Kind::none;
            const bool there = config_.device ? kind != DeviceMatch::Kind::none &&
                                                    kind != DeviceMatch::Kind::not_listed
                                              : !names.empty();
            if (there) {
                return true;
            }
            if (!said_waiting) {
                sayWaiting();
                said_waiting = true;
            }
            if (!sleepUnlessInterrupted(1.0)) {
                return false;
            }
        }
    }

    // Sleeps in short slices; false as soon as an interrupt is requested.
    static bool sleepUnlessInterrupted(double seconds)
    {
        // The steady clock is not moved by changes of the system time, which could otherwise
        // stretch or cut the pause.
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (interruptRequested()) {
                return false;
            }
            // Short slices keep Ctrl-C quick to take effect: a pause of 1.0 s is about 20 of them,
            // and a request is seen after roughly 50 ms at most.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Catches a request that came during the last slice, after the check in the loop.
        return !interruptRequested();
    }

    // Every output the options ask for, started before the first frame in the order they
    // hear each frame: the beat clock first (Link, the MIDI clock and the page read it). The web
    // page comes once the input is open (startWeb). False, said, when one cannot start.
    bool startOutputs()
    {
        if (config_.osc_in) {
            outputs_.add(std::make_unique<OscListenInput>(controls_, *config_.osc_in));
        }
        outputs_.add(std::make_unique<BeatClockFeed>(beat_clock_));
        if (!config_.osc.empty()) {
            outputs_.add(std::make_unique<OscSend>(config_.osc, config_.osc_prefix));
        }
        const CommandClock command{config_.settings.epoch};
        if (config_.link) {
            link_ = &outputs_.add(std::make_unique<LinkSend>(beat_clock_, command, display_));
        }
        if (config_.midi_clock) {
            outputs_.add(std::make_unique<MidiClockSend>(
                beat_clock_, command,
                MidiClockSettings{.client_name = "velm-metrivox", .connect = config_.midi_connect},
                display_));
        }
        return startAdded();
    }

    // Starts what was added since the last start; says why when one cannot start.
    bool startAdded()
    {
        std::string error;
        if (!outputs_.start(error)) {
            display_.message(error);
            return false;
        }
        return true;
    }

    Watchdog::Settings watchdogSettings(const std::string& input)
    {
        Watchdog::Settings w;
        w.frame_period = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::duration<double>(1.0 / config_.settings.host.fps));
        // The descriptor the status line is drawn on, -1 when none is drawn.
        const int status_fd = terminal_ ? STDOUT_FILENO : status_on_err_ ? STDERR_FILENO : -1;
        w.end_line = [status_fd] {
            restoreTerminal();
            if (status_fd >= 0) {
                // Straight to the descriptor: the stream may be in the middle of a write.
                [[maybe_unused]] const ssize_t n = ::write(status_fd, "\n", 1);
            }
        };
        std::ostream& err = err_;
        w.not_answering = [status_fd, &err, input](WatchPhase phase) {
            restoreTerminal();
            if (status_fd >= 0) {
                [[maybe_unused]] const ssize_t n = ::write(status_fd, "\n", 1);
            }
            err << notAnswering(phase, input) << '\n';
            err.flush();
        };
        return w;
    }

    int demo(double bpm, Watchdog& watchdog)
    {
        LiveSettings settings = config_.settings;
        settings.input = "the demo groove";
        DemoInput input(bpm);
        velm::ModuleSettings module(input.api()); // after the device: it lets go of it first
        display_.message(fmt::format("velm-metrivox: this is the built-in demo: a drum groove at "
                                     "{:.1f} BPM made in code, no sound input is used",
                                     input.groove().bpm()));
        LiveSession session(settings, display_, module, list_out_, &watchdog, &outputs_);
        if (!session.start()) {
            display_.message("velm-metrivox: the demo input could not be started");
            return 1;
        }
        return runSession(session, DemoInput::device_name);
    }

    // The web page, once the input is open (the page names it). False when it cannot listen.
    bool startWeb(LiveSession& session, const std::string& device)
    {
        if (!config_.web) {
            return true;
        }
        WebServer::Settings w;
        w.address = *config_.web;
        w.device = device;
        w.outputs = outputs_.names();
        w.epoch = session.settings().epoch;
        outputs_.add(std::make_unique<WebSend>(w, controls_, beat_clock_, display_));
        return startAdded();
    }

    int runSession(LiveSession& session, const std::string& device)
    {
        const LiveSettings& s = config_.settings;
        if (!startWeb(session, device)) {
            return 1;
        }
        if (s.verbose) {
            // The range of the engine that hears the tempo.
            const bool tracker = s.engine == Engine::tracker;
            display_.message(fmt::format(
                "velm-metrivox: {} at {} frames per second, tempo {} to {} BPM, no signal below "
                "{} dBFS, {} OSC destination{}, the {} engine",
                session.settings().input, s.host.fps, tracker ? s.tracker_range.min_bpm : s.min_bpm,
                tracker ? s.tracker_range.max_bpm : s.max_bpm, s.silence_threshold_dbfs,
                config_.osc.size(), config_.osc.size() == 1 ? "" : "s",
                tracker ? "tracker" : "detector"));
        }
        session.setControls(&controls_);
        // Keys only for the program's own terminal (tests drive runCli with string streams).
        // The legend goes under the status line, wherever that is drawn; without one it is said
        // once on standard error.
        if (&out_ == &std::cout && keys_.start()) {
            if (display_.statusLine()) {
                display_.setLegend(keyLegend());
            } else {
                display_.message(keyLegend());
            }
        }
        if (link_ != nullptr) {
            session.setLinkPeers([this] { return static_cast<int>(link_->link().peers()); });
        }
        const int code = session.run();
        keys_.stop();
        outputs_.stop();
        if (s.verbose) {
            const SessionSummary& m = session.summary();
            const double share = m.seconds > 0.0 ? 100.0 * m.loop_cpu_s / m.seconds : 0.0;
            display_.message(fmt::format("velm-metrivox: {} frame{} in {:.1f} s ({} run{}, input "
                                         "lost {} time{}); the frame loop used {:.2f} % of one "
                                         "core",
                                         m.frames, m.frames == 1 ? "" : "s", m.seconds, m.runs,
                                         m.runs == 1 ? "" : "s", m.losses, m.losses == 1 ? "" : "s",
                                         share));
            display_.message(fmt::format("velm-metrivox: display: {} line{} dropped (a reader that "
                                         "did not keep up)",
                                         display_.dropped(), display_.dropped() == 1 ? "" : "s"));
            if (controls_.dropped() > 0) {
                display_.message(fmt::format("velm-metrivox: {} live control{} dropped: they came "
                                             "faster than the frames took them",
                                             controls_.dropped(),
                                             controls_.dropped() == 1 ? "" : "s"));
            }
            for (const std::string& line : outputs_.report()) {
                display_.message("velm-metrivox: " + line);
            }
        }
        return code;
    }

    LiveConfig config_;
    std::ostream& out_;
    std::ostream& err_;
    bool terminal_;      ///< standard output is a terminal, and no --json
    bool status_on_err_; ///< JSON lines on standard output, the status line on standard error
    LiveDisplay display_;
    std::ostream& list_out_;
    ControlQueue controls_;
    Keyboard keys_{controls_};
    BeatClock beat_clock_;
    OutputList outputs_;             ///< after what they read and push to: controls_, beat_clock_
    const LinkSend* link_ = nullptr; ///< in outputs_, with --link
};

int runDevices(std::ostream& out, std::ostream& err)
{
    quietOpenAl();
    InterruptHandlers handlers;
    Watchdog::Settings w;
    w.not_answering = [&err](WatchPhase phase) {
        err << notAnswering(phase, "the default capture device") << '\n';
        err.flush();
    };
    Watchdog watchdog(w);
    CaptureDevices devices;
    {
        const WatchedCall watched(&watchdog, WatchPhase::starting);
        devices = probeCaptureDevices(openAlApi());
    }
    const std::vector<std::string>& names = devices.openable;
    out << numberedDevices(names);
    out.flush();
    for (const std::string& name : devices.unopenable) {
        err << fmt::format("velm-metrivox: \"{}\" is listed by the sound system but cannot be "
                           "opened; not shown\n",
                           name);
    }
    if (names.empty()) {
        err << "velm-metrivox: no capture device found (is the sound server running?); try "
               "`velm-metrivox demo` or `velm-metrivox analyze FILE`\n";
    }
    return 0;
}

// listen is the command when none is named: no argument, or an option first (other than the
// program's own --help and --version).
std::vector<std::string> argumentsOf(int argc, char** argv)
{
    // Leaves out the program's name. The min() keeps the range valid when argc is 0, where argv +
    // 1 would lie behind the end.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // These belong to the program as a whole; with "listen" put in front they would be read as
    // options of that command.
    const bool own_option = !args.empty() && (args[0] == "-h" || args[0] == "--help" ||
                                              args[0] == "--help-all" || args[0] == "--version");
    // `--fps 30` becomes `listen --fps 30`, while `demo --bpm 120` and `--version` stay as they
    // are. A first word without a dash is left for the parser to accept or refuse, and so is a
    // lone "-".
    if (args.empty() || (args[0].size() > 1 && args[0][0] == '-' && !own_option)) {
        args.insert(args.begin(), "listen");
    }
    return args;
}

} // namespace

int runCli(int argc, char** argv, std::ostream& out, std::ostream& err)
{
    // The commands run the plug-in's one module of this process: the C API answers VMX_ERR_BUSY
    // meanwhile, and a command does not start while an engine of the C API runs.
    const velm::ModuleClaim module_claim;
    if (!module_claim.held()) {
        err << program << ": the engine is already running in this process (its state is one per "
            << "process): end it first, or run " << program << " as a process of its own\n";
        return 1;
    }
    if (isCaptureWorkerCall(argc, argv)) {
        return runCaptureWorker(argc, argv); // this program, started by itself to capture
    }
    CLI::App app{"VelmMetrivox: the tempo and the beats of the sound input, live, for visuals and "
                 "lights",
                 std::string(program)};
    app.set_version_flag("--version", fmt::format("{} {}", program, VELM_METRIVOX_VERSION),
                         "Print the version and exit");
    app.set_help_all_flag("--help-all", "Print the help of every command and exit");
    app.require_subcommand(0, 1);
    app.footer("With no command, velm-metrivox listens: `velm-metrivox [listen options]`.\n"
               "Run `velm-metrivox COMMAND --help` for the options of a command.");

    LiveArgs listen_args;
    CLI::App* listen = app.add_subcommand(
        "listen", "Detect the tempo and the beats of the sound input (the default command)");
    addLiveOptions(*listen, listen_args);
    listen_args.device_option = addText(*listen, live_options::device, listen_args.device);
    CLI::Option* demo_if_no_input =
        addFlag(*listen, "--demo-if-no-input", listen_args.demo_if_no_input,
                "Run the built-in demo instead when no capture device can be opened");
    addFlag(*listen, "--wait", listen_args.wait,
            "Wait for the sound server and the device to appear, trying every second, instead of "
            "exiting")
        ->excludes(demo_if_no_input);

    LiveArgs demo_args;
    CLI::App* demo = app.add_subcommand(
        "demo", "Run the engine on a built-in drum groove made in code: no sound input needed");
    addLiveOptions(*demo, demo_args);
    addNumber(*demo, demo_args, live_options::bpm, demo_args.bpm);

    CLI::App* devices = app.add_subcommand("devices", "List the capture devices");

    int analyze_exit = 0;
    addAnalyzeCommand(app, out, err, analyze_exit);

    std::vector<std::string> args = argumentsOf(argc, argv);
    std::reverse(args.begin(), args.end()); // CLI11 takes the arguments last first
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << '\n';
        return 0;
    } catch (const CLI::ParseError& e) {
        err << program << ": " << e.what() << "\nRun `" << program
            << " --help` for more information.\n";
        return 2;
    }

    try {
        if (listen->parsed() ||
            (!demo->parsed() && !devices->parsed() && app.get_subcommands().empty())) {
            const ConfigSources sources = applyConfig(*listen, *listen, *demo, listen_args);
            LiveConfig config = checkLiveArgsFrom(LiveCommand::listen, listen_args, sources);
            InterruptHandlers handlers;
            LiveRunner runner(config, listen_args.json, out, err);
            return runner.listen(listen_args.demo_if_no_input, Groove::default_bpm,
                                 listen_args.wait);
        }
        if (demo->parsed()) {
            const ConfigSources sources = applyConfig(*demo, *listen, *demo, demo_args);
            LiveConfig config = checkLiveArgsFrom(LiveCommand::demo, demo_args, sources);
            InterruptHandlers handlers;
            LiveRunner runner(config, demo_args.json, out, err);
            return runner.demo(demo_args.bpm);
        }
        if (devices->parsed()) {
            return runDevices(out, err);
        }
    } catch (const UsageError& e) {
        err << program << ": " << e.what() << '\n';
        return 2;
    } catch (const std::exception& e) {
        err << program << ": " << e.what() << '\n';
        return 1;
    }
    return analyze_exit;
}
