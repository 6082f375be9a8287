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
#include "LiveSession.h"
#include "MidiClockOutput.h"
#include "Options.h"
#include "OscDestination.h"
#include "OscInput.h"
#include "OscOutput.h"
#include "Overrides.h"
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
#define VELM_METRIVOX_VERSION "unknown"
#endif

namespace {

constexpr std::string_view program = "velm-metrivox";

// A usage error found after parsing: the message names the option and what it allows.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

enum class LiveCommand { listen, demo };

// The options of listen and demo, as parsed.
struct LiveArgs
{
    double fps = 60.0;
    std::string device;
    double min_bpm = velm::default_min_bpm;
    double max_bpm = velm::default_max_bpm;
    double seconds = 0.0;
    double silence_threshold_dbfs = SilenceTracker::default_threshold_dbfs;
    std::string engine = "detector";
    bool json = false;
    bool verbose = false;
    std::vector<std::string> osc;
    std::string osc_prefix{default_osc_prefix};
    bool demo_if_no_input = false;
    bool wait = false;
    double bpm = Groove::default_bpm;
    double offset_ms = 0.0;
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
    CLI::Option* web_option = nullptr;
};

void addLiveOptions(CLI::App& cmd, LiveArgs& a)
{
    cmd.add_option("--fps", a.fps, "Video frames per second the detector runs at, 8 to 1000")
        ->capture_default_str()
        ->check(refuseEmptyNumber);
    cmd.add_option("--min", a.min_bpm, "Lowest tempo to look for, in BPM")
        ->capture_default_str()
        ->check(refuseEmptyNumber);
    cmd.add_option("--max", a.max_bpm, "Highest tempo to look for, in BPM")
        ->capture_default_str()
        ->check(refuseEmptyNumber);
    a.seconds_option = cmd.add_option("--seconds", a.seconds,
                                      "Stop after this many seconds (default: run until "
                                      "Ctrl-C)")
                           ->check(refuseEmptyNumber);
    cmd.add_flag("--json", a.json,
                 "One JSON line per event on standard output (also when it is not a terminal)");
    cmd.add_option("--engine", a.engine, engine_help)
        ->check(CLI::IsMember({"detector", "tracker"}))
        ->capture_default_str();
    cmd.add_option("--silence-threshold", a.silence_threshold_dbfs,
                   "Input level in dBFS below which, after a second, there is \"no signal\"")
        ->capture_default_str()
        ->check(refuseEmptyNumber);
    cmd.add_flag("-v,--verbose", a.verbose, "Diagnostics on standard error, and a summary at exit");
    cmd.add_option("--osc", a.osc,
                   "Send tempo and beats over OSC to HOST:PORT[/PRESET]; presets generic "
                   "(the default), resolume (port 7000), chromatik (port 3030); repeatable")
        ->allow_extra_args(false)
        ->type_name("HOST:PORT[/PRESET]");
    cmd.add_option("--osc-prefix", a.osc_prefix,
                   "Address prefix of the generic OSC preset, replacing /velm")
        ->type_name("PATH");
    cmd.add_option("--offset", a.offset_ms,
                   "Latency offset in ms, -1000 to 1000: every beat is told this much earlier "
                   "(negative: later)")
        ->type_name("MS");
    cmd.add_option("--osc-in", a.osc_in,
                   "Take live controls as OSC messages on [HOST:]PORT (loopback unless a host is "
                   "given; 0.0.0.0 lets anyone on the network steer)")
        ->type_name("[HOST:]PORT");
    a.web_option = cmd.add_option("--web", a.web,
                                  "Serve the live web page (tempo, beat dots, controls) on "
                                  "[HOST:]PORT; HOST defaults to 127.0.0.1")
                       ->type_name("[HOST:]PORT");
    CLI::Option* no_config = cmd.add_flag("--no-config", a.no_config, "Read no config file");
    cmd.add_option("--config", a.config_file,
                   "Read the settings from this TOML file instead of "
                   "$XDG_CONFIG_HOME/velm-metrivox/config.toml (~/.config/...); the command line "
                   "wins")
        ->type_name("FILE")
        ->excludes(no_config);
    cmd.footer(fmt::format("On a terminal, single keys steer the show (space taps too; +/- move "
                           "the tempo 0.1 BPM, </> the phase 10 ms):\n  {}",
                           keyLegend()));
    cmd.add_flag("--link", a.link,
                 "Join an Ableton Link session and tell it the tempo, on our bars of four");
    cmd.add_flag(
        "--midi-clock", a.midi_clock,
        "Send MIDI clock (24 per beat, Start on a bar's first beat) from a JACK MIDI port");
    cmd.add_option("--midi-connect", a.midi_connect,
                   "Connect the MIDI clock to this JACK MIDI input (implies --midi-clock)")
        ->type_name("PORT");
}

struct LiveConfig
{
    LiveSettings settings;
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
    if (auto problem = checkTempoRange(a.min_bpm, a.max_bpm)) {
        throw UsageError(*problem);
    }
    const bool timed = a.seconds_option != nullptr && a.seconds_option->count() > 0;
    if (timed && (!std::isfinite(a.seconds) || !(a.seconds > 0.0))) {
        throw UsageError(fmt::format(
            "--seconds must be a finite number of seconds above 0 (got {})", a.seconds));
    }
    if (!std::isfinite(a.silence_threshold_dbfs) || a.silence_threshold_dbfs > 0.0) {
        throw UsageError(fmt::format("--silence-threshold must be a finite level in dBFS, at most "
                                     "0 (got {})",
                                     a.silence_threshold_dbfs));
    }
    if (command == LiveCommand::demo &&
        (!std::isfinite(a.bpm) || a.bpm < Groove::min_bpm || a.bpm > Groove::max_bpm)) {
        throw UsageError(fmt::format("--bpm must be a tempo from {} to {} BPM (got {})",
                                     Groove::min_bpm, Groove::max_bpm, a.bpm));
    }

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
    if (!std::isfinite(a.offset_ms) || std::fabs(a.offset_ms) > Overrides::max_offset_ms) {
        throw UsageError(fmt::format("--offset must be a latency in ms from -{0} to {0} (got {1})",
                                     Overrides::max_offset_ms, a.offset_ms));
    }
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
    s.min_bpm = a.min_bpm;
    s.max_bpm = a.max_bpm;
    if (timed) {
        s.seconds = a.seconds;
    }
    s.silence_threshold_dbfs = a.silence_threshold_dbfs;
    s.engine = parseEngine(a.engine).value_or(Engine::detector);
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
        for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
            if (message.find("--" + it->first) != std::string::npos) {
                message += fmt::format(" (set in {}, key \"{}\")", it->second, it->first);
                break;
            }
        }
        throw UsageError(message);
    }
}

std::string startFailure(const LiveConfig& config, const std::vector<std::string>& listed)
{
    const std::string_view tries = "try `velm-metrivox devices`, `velm-metrivox demo`, or "
                                   "`velm-metrivox analyze FILE`";
    if (listed.empty()) {
        return fmt::format("velm-metrivox: no capture device found (is the sound server "
                           "running?); {}",
                           tries);
    }
    if (config.device) {
        return fmt::format("velm-metrivox: cannot open the capture device \"{}\"; {}",
                           *config.device, tries);
    }
    return fmt::format("velm-metrivox: cannot open the default capture device \"{}\"; {}",
                       listed.front(), tries);
}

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
          display_(out,
                   err,
                   terminal_ ? DisplayMode::status_line : DisplayMode::json_lines,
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
        if (!startOsc() || !startOscIn() || !startSync()) {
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
                                    &watchdog, osc_.get());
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
                    display_.message(session.startTimedOut()
                                         ? notAnswering(WatchPhase::starting, settings.input,
                                                        worker.settings().start_timeout_s)
                                         : startFailure(config_, session.listedDevices()));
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
        if (!startOsc() || !startOscIn() || !startSync()) {
            return 1;
        }
        Watchdog watchdog(watchdogSettings("the demo groove"));
        return demo(bpm, watchdog);
    }

  private:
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
        settings.input = fmt::format("the capture device \"{}\"", name);
        return name;
    }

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
            const bool there =
                config_.device ? matchDevice(*config_.device, names).kind != DeviceMatch::Kind::none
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
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (interruptRequested()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return !interruptRequested();
    }

    bool startOsc()
    {
        if (config_.osc.empty()) {
            return true;
        }
        osc_ = std::make_unique<OscOutput>(config_.osc, config_.osc_prefix);
        if (!osc_->start()) {
            display_.message("velm-metrivox: cannot start the OSC sender thread; try again "
                             "without --osc");
            return false;
        }
        return true;
    }

    bool startOscIn()
    {
        if (!config_.osc_in) {
            return true;
        }
        osc_in_ = std::make_unique<OscInput>(controls_);
        std::string why;
        if (!osc_in_->start(*config_.osc_in, why)) {
            display_.message(fmt::format("velm-metrivox: cannot listen for OSC controls on {} "
                                         "({}); choose another port with --osc-in",
                                         describe(*config_.osc_in), why));
            return false;
        }
        return true;
    }

    // The beat clock's outputs: Ableton Link and the MIDI clock.
    bool startSync()
    {
        const CommandClock command{config_.settings.epoch};
        if (config_.link) {
            link_ = std::make_unique<LinkOutput>(beat_clock_, command);
            if (!link_->start()) {
                display_.message("velm-metrivox: cannot start the Ableton Link output; try again "
                                 "without --link");
                return false;
            }
        }
        if (config_.midi_clock) {
            midi_ = std::make_unique<MidiClockOutput>(
                beat_clock_, command,
                MidiClockSettings{.client_name = "velm-metrivox", .connect = config_.midi_connect});
            std::string error;
            if (!midi_->start(error)) {
                display_.message(error);
                return false;
            }
        }
        return true;
    }

    Watchdog::Settings watchdogSettings(const std::string& input)
    {
        Watchdog::Settings w;
        w.frame_period = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::duration<double>(1.0 / config_.settings.host.fps));
        const bool terminal = terminal_;
        w.end_line = [terminal] {
            restoreTerminal();
            if (terminal) {
                // Straight to the descriptor: the stream may be in the middle of a write.
                [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, "\n", 1);
            }
        };
        std::ostream& err = err_;
        w.not_answering = [terminal, &err, input](WatchPhase phase) {
            restoreTerminal();
            if (terminal) {
                [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, "\n", 1);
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
        LiveSession session(settings, display_, module, list_out_, &watchdog, osc_.get());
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
        if (!config_.osc.empty()) {
            w.outputs.emplace_back("OSC");
        }
        if (link_) {
            w.outputs.emplace_back("Link");
        }
        if (midi_) {
            w.outputs.emplace_back("MIDI");
        }
        w.epoch = session.settings().epoch;
        web_ = std::make_unique<WebServer>(w, controls_);
        std::string error;
        if (!web_->start(error)) {
            display_.message("velm-metrivox: " + error);
            return false;
        }
        // Printed once: the URL carries the token, which is never logged anywhere else.
        display_.message(fmt::format(
            "velm-metrivox: web page at {}{}", web_->url(),
            web_->needsToken() ? " (controls need the token in this URL; viewing is open to "
                                 "anyone who reaches the address)"
                               : ""));
        return true;
    }

    int runSession(LiveSession& session, const std::string& device)
    {
        const LiveSettings& s = config_.settings;
        if (!startWeb(session, device)) {
            return 1;
        }
        if (s.verbose) {
            display_.message(fmt::format("velm-metrivox: {} at {} frames per second, tempo {} "
                                         "to {} BPM, no signal below {} dBFS, {} OSC "
                                         "destination{}",
                                         session.settings().input, s.host.fps, s.min_bpm, s.max_bpm,
                                         s.silence_threshold_dbfs, config_.osc.size(),
                                         config_.osc.size() == 1 ? "" : "s"));
        }
        session.setControls(&controls_);
        // Keys only for the program's own terminal (tests drive runCli with string streams).
        // The legend goes under the status line with the told state; with JSON lines it is
        // said once on standard error.
        if (&out_ == &std::cout && keys_.start()) {
            if (terminal_) {
                display_.setLegend(keyLegend());
            } else {
                display_.message(keyLegend());
            }
        }
        if (link_) {
            session.setLinkPeers([this] { return static_cast<int>(link_->peers()); });
        }
        if (link_ || midi_ || web_) {
            session.setToldObserver([this](const ToldFrame& told) {
                beat_clock_.update(told);
                if (web_) {
                    web_->publish(webFeedFrom(told, beat_clock_.state()));
                }
                if (link_) {
                    link_->onFrame(told);
                    if (const std::string_view notice = link_->takeNotice(); !notice.empty()) {
                        display_.message(notice);
                    }
                }
                if (midi_) {
                    if (const std::string_view notice = midi_->takeNotice(); !notice.empty()) {
                        display_.message(std::string(notice));
                    }
                }
            });
        }
        const int code = session.run();
        keys_.stop();
        if (osc_in_) {
            osc_in_->stop();
        }
        if (osc_) {
            osc_->stop();
        }
        if (link_) {
            link_->stop();
        }
        if (midi_) {
            midi_->stop();
        }
        if (web_) {
            web_->stop();
        }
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
            if (osc_in_) {
                display_.message("velm-metrivox: " + osc_in_->report());
            }
            if (web_) {
                display_.message(
                    fmt::format("velm-metrivox: web page: {} control{} taken, {} "
                                "update{} dropped for browsers that fell behind",
                                web_->controlsPushed(), web_->controlsPushed() == 1 ? "" : "s",
                                web_->droppedUpdates(), web_->droppedUpdates() == 1 ? "" : "s"));
            }
            if (controls_.dropped() > 0) {
                display_.message(fmt::format("velm-metrivox: {} live control{} dropped: they came "
                                             "faster than the frames took them",
                                             controls_.dropped(),
                                             controls_.dropped() == 1 ? "" : "s"));
            }
            if (midi_) {
                const MidiClockLoad load = midi_->load();
                const double cycle_s = static_cast<double>(midi_->period()) /
                                       std::max<double>(midi_->sampleRate(), 1.0);
                const double mean_s = load.cycles > 0 ? static_cast<double>(load.total_ns) / 1e9 /
                                                            static_cast<double>(load.cycles)
                                                      : 0.0;
                display_.message(fmt::format("velm-metrivox: MIDI clock: {} clocks sent ({} left "
                                             "out after {} stalls); its "
                                             "process callback took {:.1f} us "
                                             "a cycle ({:.3f} % of the cycle), {:.1f} us at most",
                                             midi_->clocksSent(), midi_->skippedClocks(),
                                             midi_->resumes(), mean_s * 1e6,
                                             cycle_s > 0.0 ? 100.0 * mean_s / cycle_s : 0.0,
                                             static_cast<double>(load.worst_ns) / 1e3));
            }
            if (link_) {
                display_.message(fmt::format("velm-metrivox: Link: {} tempo proposal{}, {} peer{} "
                                             "at the end",
                                             link_->proposals(), link_->proposals() == 1 ? "" : "s",
                                             link_->peers(), link_->peers() == 1 ? "" : "s"));
            }
            if (osc_) {
                std::istringstream lines(osc_->report());
                for (std::string line; std::getline(lines, line);) {
                    display_.message("velm-metrivox: " + line);
                }
            }
        }
        return code;
    }

    LiveConfig config_;
    std::ostream& out_;
    std::ostream& err_;
    bool terminal_;
    LiveDisplay display_;
    std::ostream& list_out_;
    std::unique_ptr<OscOutput> osc_;
    ControlQueue controls_;
    std::unique_ptr<OscInput> osc_in_;
    Keyboard keys_{controls_};
    BeatClock beat_clock_;
    std::unique_ptr<LinkOutput> link_;
    std::unique_ptr<MidiClockOutput> midi_;
    std::unique_ptr<WebServer> web_; ///< after controls_, which it pushes to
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
    std::vector<std::string> names;
    {
        const WatchedCall watched(&watchdog, WatchPhase::starting);
        names = captureDeviceNames(openAlApi());
    }
    out << numberedDevices(names);
    out.flush();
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
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    const bool own_option = !args.empty() && (args[0] == "-h" || args[0] == "--help" ||
                                              args[0] == "--help-all" || args[0] == "--version");
    if (args.empty() || (args[0].size() > 1 && args[0][0] == '-' && !own_option)) {
        args.insert(args.begin(), "listen");
    }
    return args;
}

} // namespace

int runCli(int argc, char** argv, std::ostream& out, std::ostream& err)
{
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
    listen_args.device_option =
        listen->add_option("--device", listen_args.device,
                           "Capture device to open: its number in `velm-metrivox devices`, its "
                           "name, or a part of it in any case (default: the system's default "
                           "input)");
    CLI::Option* demo_if_no_input =
        listen->add_flag("--demo-if-no-input", listen_args.demo_if_no_input,
                         "Run the built-in demo instead when no capture device can be opened");
    listen
        ->add_flag("--wait", listen_args.wait,
                   "Wait for the sound server and the device to appear, trying every second, "
                   "instead of exiting")
        ->excludes(demo_if_no_input);

    LiveArgs demo_args;
    CLI::App* demo = app.add_subcommand(
        "demo", "Run the detector on a built-in drum groove made in code: no sound input needed");
    addLiveOptions(*demo, demo_args);
    demo->add_option("--bpm", demo_args.bpm, "Tempo of the groove, in BPM")
        ->capture_default_str()
        ->check(refuseEmptyNumber);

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
