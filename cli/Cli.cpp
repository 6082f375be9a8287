// SPDX-License-Identifier: MIT
#include "Cli.h"

#include "AnalyzeCommand.h"
#include "CaptureWorker.h"
#include "Groove.h"
#include "HostDriver.h"
#include "Interrupt.h"
#include "LiveSession.h"
#include "Options.h"
#include "OscDestination.h"
#include "OscOutput.h"
#include "Terminal.h"
#include "VelmMetrivoxPlugIn.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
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
    double bpm = Groove::default_bpm;

    // Which were given.
    CLI::Option* device_option = nullptr;
    CLI::Option* seconds_option = nullptr;
};

void addLiveOptions(CLI::App& cmd, LiveArgs& a)
{
    cmd.add_option("--fps", a.fps, "Video frames per second the detector runs at, 8 to 1000")
        ->capture_default_str();
    cmd.add_option("--min", a.min_bpm, "Lowest tempo to look for, in BPM")->capture_default_str();
    cmd.add_option("--max", a.max_bpm, "Highest tempo to look for, in BPM")->capture_default_str();
    a.seconds_option = cmd.add_option("--seconds", a.seconds,
                                      "Stop after this many seconds (default: run until "
                                      "Ctrl-C)");
    cmd.add_flag("--json", a.json,
                 "One JSON line per event on standard output (also when it is not a terminal)");
    cmd.add_option("--engine", a.engine, engine_help)
        ->check(CLI::IsMember({"detector", "tracker"}))
        ->capture_default_str();
    cmd.add_option("--silence-threshold", a.silence_threshold_dbfs,
                   "Input level in dBFS below which, after a second, there is \"no signal\"")
        ->capture_default_str();
    cmd.add_flag("-v,--verbose", a.verbose, "Diagnostics on standard error, and a summary at exit");
    cmd.add_option("--osc", a.osc,
                   "Send tempo and beats over OSC to HOST:PORT[/PRESET]; presets generic "
                   "(the default), resolume (port 7000), chromatik (port 3030); repeatable")
        ->allow_extra_args(false)
        ->type_name("HOST:PORT[/PRESET]");
    cmd.add_option("--osc-prefix", a.osc_prefix,
                   "Address prefix of the generic OSC preset, replacing /velm")
        ->type_name("PATH");
}

struct LiveConfig
{
    LiveSettings settings;
    std::optional<std::string> device;
    std::vector<OscDestination> osc;
    std::string osc_prefix;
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
    if (command == LiveCommand::listen && a.device_option != nullptr &&
        a.device_option->count() > 0) {
        config.device = a.device;
        s.input = fmt::format("the capture device \"{}\"", a.device);
    }
    return config;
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

    int listen(bool demo_if_no_input, double demo_bpm)
    {
        if (!config_.settings.verbose) {
            quietOpenAl();
        }
        if (!startOsc()) {
            return 1;
        }
        Watchdog watchdog(watchdogSettings(config_.settings.input));
        {
            // Capture runs in a worker process, which is replaced when the sound server stops
            // answering; this process makes no call into the sound system.
            CaptureWorker worker(workerSettings());
            velm::ModuleSettings module(openAlApi(), config_.device);
            LiveSession session(config_.settings, display_, module, list_out_, &watchdog,
                                osc_.get());
            session.setWorker(&worker);
            if (session.start()) {
                return runSession(session);
            }
            if (interruptRequested()) {
                return 0;
            }
            if (!demo_if_no_input) {
                display_.message(session.startTimedOut()
                                     ? notAnswering(WatchPhase::starting, config_.settings.input,
                                                    worker.settings().start_timeout_s)
                                     : startFailure(config_, session.listedDevices()));
                return 1;
            }
        }
        display_.message("velm-metrivox: no capture device could be opened; running the built-in "
                         "demo instead (`velm-metrivox devices` lists the inputs)");
        return demo(demo_bpm, watchdog);
    }

    int demo(double bpm)
    {
        if (!startOsc()) {
            return 1;
        }
        Watchdog watchdog(watchdogSettings("the demo groove"));
        return demo(bpm, watchdog);
    }

  private:
    CaptureWorker::Settings workerSettings() const
    {
        CaptureWorker::Settings w;
        w.fps = config_.settings.host.fps;
        w.min_bpm = config_.settings.min_bpm;
        w.max_bpm = config_.settings.max_bpm;
        w.device = config_.device;
        return w;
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

    Watchdog::Settings watchdogSettings(const std::string& input)
    {
        Watchdog::Settings w;
        w.frame_period = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::duration<double>(1.0 / config_.settings.host.fps));
        const bool terminal = terminal_;
        w.end_line = [terminal] {
            if (terminal) {
                // Straight to the descriptor: the stream may be in the middle of a write.
                [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, "\n", 1);
            }
        };
        std::ostream& err = err_;
        w.not_answering = [terminal, &err, input](WatchPhase phase) {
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
        return runSession(session);
    }

    int runSession(LiveSession& session)
    {
        const LiveSettings& s = config_.settings;
        if (s.verbose) {
            display_.message(fmt::format("velm-metrivox: {} at {} frames per second, tempo {} "
                                         "to {} BPM, no signal below {} dBFS, {} OSC "
                                         "destination{}",
                                         session.settings().input, s.host.fps, s.min_bpm, s.max_bpm,
                                         s.silence_threshold_dbfs, config_.osc.size(),
                                         config_.osc.size() == 1 ? "" : "s"));
        }
        const int code = session.run();
        if (osc_) {
            osc_->stop();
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
    velm::ModuleSettings module(openAlApi());
    std::ostringstream list;
    module.listDevicesTo(list);
    // The plug-in lists the devices as it starts; the run ends at once.
    HostDriver host;
    watchdog.enter(WatchPhase::starting);
    host.startRun();
    watchdog.enter(WatchPhase::stopping);
    host.stopRun();
    watchdog.leave();
    out << list.str();
    out.flush();
    if (velm::ModuleView().listedDevices().empty()) {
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
    const bool own_option =
        !args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "--version");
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
    app.require_subcommand(0, 1);
    app.footer("With no command, velm-metrivox listens: `velm-metrivox [listen options]`.\n"
               "Run `velm-metrivox COMMAND --help` for the options of a command.");

    LiveArgs listen_args;
    CLI::App* listen = app.add_subcommand(
        "listen", "Detect the tempo and the beats of the sound input (the default command)");
    addLiveOptions(*listen, listen_args);
    listen_args.device_option =
        listen->add_option("--device", listen_args.device,
                           "Capture device to open, as `velm-metrivox devices` names it "
                           "(default: the system's default input)");
    listen->add_flag("--demo-if-no-input", listen_args.demo_if_no_input,
                     "Run the built-in demo instead when no capture device can be opened");

    LiveArgs demo_args;
    CLI::App* demo = app.add_subcommand(
        "demo", "Run the detector on a built-in drum groove made in code: no sound input needed");
    addLiveOptions(*demo, demo_args);
    demo->add_option("--bpm", demo_args.bpm, "Tempo of the groove, in BPM")->capture_default_str();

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
            LiveConfig config = checkLiveArgs(LiveCommand::listen, listen_args);
            InterruptHandlers handlers;
            LiveRunner runner(config, listen_args.json, out, err);
            return runner.listen(listen_args.demo_if_no_input, Groove::default_bpm);
        }
        if (demo->parsed()) {
            LiveConfig config = checkLiveArgs(LiveCommand::demo, demo_args);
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
