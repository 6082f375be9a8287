// SPDX-License-Identifier: MIT
#include "AnalyzeCommand.h"

#include "AudioFileReader.h"
#include "Events.h"
#include "FileAnalysis.h"
#include "Options.h"
#include "Report.h"
#include "WorkerPool.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct AnalyzeOptions
{
    std::vector<std::string> files;
    double fps = 60.0;
    double min_bpm = velm::default_min_bpm;
    double max_bpm = velm::default_max_bpm;
    bool min_given = false; ///< --min was given: it bounds the tracker too
    bool max_given = false;
    double silence_threshold_dbfs = SilenceTracker::default_threshold_dbfs;
    std::string engine = "tracker";
    bool engine_given = false; ///< --engine was given: --trace takes only the detector
    bool json = false;
    bool trace = false;
    bool events = false;
    std::string plot;
    bool force = false; ///< --plot may replace a file that is not one of its plots
    int jobs = 0;
};

// Trace lines go to the parent in pieces of about this size.
constexpr std::size_t trace_piece_bytes = 60000;

// The signal that asked the analysis to stop; 0 while none has. Lock-free, so the handler may
// store it.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int number)
{
    stop_signal.store(number, std::memory_order_relaxed);
}

// SIGINT and SIGTERM only set stop_signal while the analysis runs; the previous dispositions
// come back after it. SA_RESTART: a write to a slow reader goes on, while the pool's poll still
// returns at once (poll is never restarted).
class StopSignals
{
  public:
    StopSignals()
    {
        stop_signal.store(0);
        struct sigaction action = {};
        action.sa_handler = &onStopSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, &saved_interrupt_);
        sigaction(SIGTERM, &action, &saved_terminate_);
    }
    ~StopSignals()
    {
        sigaction(SIGINT, &saved_interrupt_, nullptr);
        sigaction(SIGTERM, &saved_terminate_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    static int received() { return stop_signal.load(std::memory_order_relaxed); }

  private:
    struct sigaction saved_interrupt_ = {};
    struct sigaction saved_terminate_ = {};
};

std::string signalName(int number)
{
    switch (number) {
    case SIGINT:
        return "SIGINT (Ctrl-C)";
    case SIGTERM:
        return "SIGTERM";
    default:
        return "signal " + std::to_string(number);
    }
}

// The progress bar's pace in ms: the delay before its first drawing and the least time between
// two. VELM_METRIVOX_BAR_PACE_MS=N sets the delay to N and the interval to at most N, so that
// tests can see the bar drawn at every update, however fast the build.
struct BarPace
{
    std::chrono::milliseconds delay{500};
    std::chrono::milliseconds interval{100};
};

BarPace barPaceFromEnvironment()
{
    BarPace pace;
    const char* text = std::getenv("VELM_METRIVOX_BAR_PACE_MS");
    if (text == nullptr || *text == '\0') {
        return pace;
    }
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value < 0 || value > 60000) {
        return pace;
    }
    pace.delay = std::chrono::milliseconds(value);
    pace.interval = std::min(pace.interval, pace.delay);
    return pace;
}

int defaultJobs()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// With one file the plot goes to the name given; with several, file k (from 1) goes to the name
// with "-k" before its extension: plot.svg -> plot-1.svg, plot-2.svg, ...
std::string plotPath(const std::string& name, std::size_t index, std::size_t count)
{
    if (count == 1) {
        return name;
    }
    const std::size_t slash = name.find_last_of('/');
    const std::size_t dot = name.find_last_of('.');
    const bool has_extension =
        dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string suffix = "-" + std::to_string(index + 1);
    if (!has_extension) {
        return name + suffix;
    }
    return name.substr(0, dot) + suffix + name.substr(dot);
}

// What an existing file is, for a plot about to replace it.
enum class PlotTarget {
    absent,   ///< nothing there (or nothing that can be looked at): the write will tell
    our_plot, ///< a plot plotSvg wrote, or an empty file: nothing is lost by replacing it
    audio,    ///< a file this program reads as audio
    other     ///< anything else: a document, a directory, a device
};

PlotTarget plotTarget(const std::string& path)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0) {
        return PlotTarget::absent;
    }
    if (!S_ISREG(st.st_mode)) {
        return PlotTarget::other;
    }
    if (st.st_size == 0) {
        return PlotTarget::our_plot;
    }
    std::string head(plot_head_bytes, '\0');
    std::ifstream file(path, std::ios::binary);
    file.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    if (isPlotSvg(head)) {
        return PlotTarget::our_plot;
    }
    AudioFileReader reader;
    return reader.open(path) ? PlotTarget::audio : PlotTarget::other;
}

// Whether two names are one file (the same device and inode; a link counts), both existing.
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Before anything runs: a plot never replaces a file of this run (`--plot a.flac b.flac`, as
// `--plot *.flac` expands, must not turn a.flac into an SVG), and replaces an existing file
// that is not one of its own plots only with --force.
void checkPlotPaths(const AnalyzeOptions& o)
{
    if (o.plot.empty()) {
        return;
    }
    for (std::size_t i = 0; i < o.files.size(); ++i) {
        const std::string path = plotPath(o.plot, i, o.files.size());
        for (const std::string& file : o.files) {
            if (path == file || sameFile(path, file)) {
                throw CLI::ValidationError(fmt::format(
                    "--plot would write '{}', which is one of the files to analyse; name an SVG "
                    "file of its own (--plot FILE.svg)",
                    path));
            }
        }
        const PlotTarget target = plotTarget(path);
        if (o.force || target == PlotTarget::absent || target == PlotTarget::our_plot) {
            continue;
        }
        throw CLI::ValidationError(fmt::format(
            "--plot would replace '{}', which is {}not a plot this program wrote; name another "
            "file, or add --force to replace it",
            path, target == PlotTarget::audio ? "an audio file, " : ""));
    }
}

// The reason a plot could not be written, or "".
std::string writePlot(const std::string& path, const std::string& svg)
{
    errno = 0;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        return errno != 0 ? std::strerror(errno) : "cannot create the file";
    }
    file.write(svg.data(), static_cast<std::streamsize>(svg.size()));
    file.close();
    if (!file) {
        return errno != 0 ? std::strerror(errno) : "writing failed";
    }
    return {};
}

// The progress bar on standard error: drawn only when that is a terminal, after the first half
// second, at most ten times a second (see BarPace), and wiped before any other output.
class ProgressBar
{
  public:
    ProgressBar(std::ostream& err, std::size_t files)
        : err_(err), done_(files, 0.0), pace_(barPaceFromEnvironment()),
          start_(std::chrono::steady_clock::now())
    {
        enabled_ = &err == &std::cerr && ::isatty(STDERR_FILENO) == 1;
    }

    void update(std::size_t file, std::int64_t done, std::int64_t total)
    {
        if (file < done_.size() && total > 0) {
            // double on purpose: a share for display
            done_[file] = std::min(0.99, static_cast<double>(done) / static_cast<double>(total));
        }
        draw();
    }

    void fileDone(std::size_t file)
    {
        if (file < done_.size()) {
            done_[file] = 1.0;
            ++finished_;
        }
        draw();
    }

    // Before any other output.
    void wipe()
    {
        if (drawn_) {
            err_ << "\r\x1b[K" << std::flush;
            drawn_ = false;
        }
    }

  private:
    void draw()
    {
        if (!enabled_) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - start_ < pace_.delay || (drawn_ && now - last_draw_ < pace_.interval)) {
            return;
        }
        last_draw_ = now;
        double sum = 0.0;
        for (const double d : done_) {
            sum += d;
        }
        const double share = done_.empty() ? 1.0 : sum / static_cast<double>(done_.size());
        const std::string counts =
            fmt::format("] {:3.0f}%  {}/{} files", 100.0 * share, finished_, done_.size());
        const std::string head = "analyze [";
        // The line must stay shorter than the terminal is wide: a line that wraps is not
        // rewritten in place but leaves a row behind at every drawing.
        const std::size_t width = terminalColumns() - 1;
        std::size_t cells = 30;
        if (head.size() + counts.size() + cells > width) {
            cells = width > head.size() + counts.size() ? width - head.size() - counts.size() : 0;
        }
        const auto full =
            std::min(cells, static_cast<std::size_t>(share * static_cast<double>(cells)));
        std::string line = head + std::string(full, '#') + std::string(cells - full, '.') + counts;
        line.resize(std::min(line.size(), width));
        err_ << '\r' << line << "\x1b[K" << std::flush;
        drawn_ = true;
    }

    // The width of the terminal on standard error, read at every drawing as it may change; 80
    // when it does not say.
    static std::size_t terminalColumns()
    {
        winsize size{};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
            return size.ws_col;
        }
        return 80;
    }

    std::ostream& err_;
    std::vector<double> done_;
    BarPace pace_;
    std::size_t finished_ = 0;
    bool enabled_ = false;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_{};
};

// The engine that runs: the one given, except that --trace, the plug-in's own outputs, runs its
// detector when none is given (and refuses any other, in validate).
Engine engineOf(const AnalyzeOptions& o)
{
    return o.trace ? Engine::detector : parseEngine(o.engine).value_or(Engine::tracker);
}

// The checks, and the tempo ranges of the engine that runs.
TempoRanges validate(const AnalyzeOptions& o)
{
    if (auto message = checkAnalysisFrameRate(o.fps)) {
        throw CLI::ValidationError(*message);
    }
    if (o.trace && o.engine_given && o.engine != "detector") {
        throw CLI::ValidationError(
            fmt::format("--trace is the plug-in's own outputs frame by frame, which only its "
                        "detector hears, so it takes no --engine {}: leave --engine out (or give "
                        "--engine detector) for the trace, or use --events for the {}'s tempo "
                        "and beats",
                        o.engine, o.engine));
    }
    TempoRanges ranges;
    if (auto message = chooseTempoRanges(
            engineOf(o),
            {.min_bpm = o.min_given ? std::optional<double>(o.min_bpm) : std::nullopt,
             .max_bpm = o.max_given ? std::optional<double>(o.max_bpm) : std::nullopt},
            ranges)) {
        throw CLI::ValidationError(*message);
    }
    if (auto message = checkSilenceThreshold(o.silence_threshold_dbfs)) {
        throw CLI::ValidationError(*message);
    }
    if (o.jobs < 1) {
        throw CLI::ValidationError(fmt::format("--jobs must be at least 1 (got {})", o.jobs));
    }
    return ranges;
}

// The decoders' own messages while a file is analysed in its worker (mpg123 prints a line for
// every damaged frame it meets, thousands for a file of noise): standard error goes to a pipe
// that a thread reads, counting the lines and keeping the first, and the worker then says in one
// line of its own what was kept back. From a sanitizer's report on ("==PID==ERROR", "runtime
// error:") everything passes through as it comes, so a failing build still shows it. Where the
// pipe or the thread cannot be had, standard error stays as it is.
class DecoderMessages
{
  public:
    static constexpr std::size_t kept_bytes = 300; ///< of the first line

    DecoderMessages()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        std::fflush(stderr);
        if (saved_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            restore();
            return;
        }
        ::close(fds[1]);
        read_fd_ = fds[0];
        try {
            thread_ = std::thread([this] { collect(); });
        } catch (...) {
            restore();
            ::close(read_fd_);
            read_fd_ = -1;
        }
    }
    ~DecoderMessages() { stop(); }
    DecoderMessages(const DecoderMessages&) = delete;
    DecoderMessages& operator=(const DecoderMessages&) = delete;

    // Gives standard error back once everything written to it so far has been read.
    void stop()
    {
        if (!thread_.joinable()) {
            return;
        }
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO); // the pipe's last writer goes: the thread reads its end
        thread_.join();
        ::close(read_fd_);
        read_fd_ = -1;
        restore();
    }

    std::size_t lines() const { return lines_; }
    const std::string& first() const { return first_; }

  private:
    void restore()
    {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }

    void collect()
    {
        std::array<char, 4096> block{};
        std::string line;
        for (;;) {
            const ssize_t n = ::read(read_fd_, block.data(), block.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                const char c = block[static_cast<std::size_t>(i)];
                if (c == '\n') {
                    take(line);
                    line.clear();
                } else if (line.size() < 4 * kept_bytes) {
                    line += c;
                }
            }
        }
        if (!line.empty()) {
            take(line);
        }
    }

    void take(const std::string& line)
    {
        if (!passing_ && (line.starts_with("==") || line.find("runtime error:") != line.npos)) {
            passing_ = true;
        }
        if (passing_) {
            const std::string whole = line + '\n';
            [[maybe_unused]] const ssize_t n = ::write(saved_, whole.data(), whole.size());
            return;
        }
        if (line.find_first_not_of(" \t\r") == line.npos) {
            return;
        }
        if (lines_++ == 0) {
            first_ = line.substr(0, kept_bytes);
        }
    }

    int saved_ = -1;   ///< the real standard error while the pipe stands in for it
    int read_fd_ = -1; ///< the pipe's reading end, the thread's
    std::thread thread_;
    // The thread's until it is joined.
    std::size_t lines_ = 0;
    std::string first_;
    bool passing_ = false;
};

// One file, in its worker: the analysis, then its output and the plot.
bool analyzeOne(const AnalyzeOptions& o,
                const AnalysisSettings& settings,
                std::size_t index,
                WorkerChannel& channel)
{
    const std::string& file = o.files[index];
    // With several files every line says which it belongs to.
    const std::string file_json =
        o.files.size() > 1 ? jsonString(escapedFileName(file)) : std::string();
    std::string trace;
    FrameCallback on_frame;
    ToldCallback on_told;
    EventTracker tracker;
    if (o.trace || o.events) {
        trace.reserve(trace_piece_bytes + 1024);
    }
    auto flush_piece = [&] {
        if (trace.size() >= trace_piece_bytes) {
            channel.out(trace);
            trace.clear();
        }
    };
    if (o.trace) {
        on_frame = [&](const FrameReport& report) {
            appendTraceLine(trace, report, file_json);
            flush_piece();
        };
    }
    if (o.events) {
        on_told = [&](const ToldFrame& told) {
            for (const Event& event : tracker.update(told)) {
                char line[event_json_max + 1024];
                trace.append(line, formatEventJson(event, line, sizeof line, file_json));
            }
            flush_piece();
        };
    }
    const ProgressCallback on_progress = [&](std::int64_t done, std::int64_t total) {
        channel.progress(done, total);
    };

    DecoderMessages messages;
    const FileOutcome outcome = analyzeFile(file, settings, on_frame, on_progress, on_told);
    messages.stop();
    const auto tell_messages = [&] {
        if (messages.lines() > 0) {
            channel.err(fmt::format("'{}': the decoder printed {} line{} of its own, kept from "
                                    "standard error; the first: {}\n",
                                    file, messages.lines(), messages.lines() == 1 ? "" : "s",
                                    messages.first()));
        }
    };
    if (!trace.empty()) {
        channel.out(trace);
    }
    if (!outcome.ok) {
        if (o.json) {
            channel.out(failureJson(file, outcome.error.reason) + "\n");
        }
        channel.err(outcome.error.message() + "\n");
        tell_messages();
        return false;
    }
    if (!o.trace && !o.events) {
        channel.out(
            (o.json ? summaryJson(file, outcome.summary) : summaryLine(file, outcome.summary)) +
            "\n");
    }
    // A cut file is analysed as far as it goes, and counts as failed.
    if (outcome.info.truncated) {
        channel.err(truncationMessage(file, outcome.info) + "\n");
    }
    tell_messages();
    if (!o.plot.empty()) {
        const std::string path = plotPath(o.plot, index, o.files.size());
        const std::string reason = writePlot(path, plotSvg(file, outcome, settings));
        if (!reason.empty()) {
            channel.err(fmt::format("cannot write the plot of '{}' to '{}': {} (check that its "
                                    "folder exists and is writable)\n",
                                    file, path, reason));
            return false;
        }
    }
    return !outcome.info.truncated;
}

// Standard output as analyze writes it: every piece flushed at once, so that each result is out
// as soon as it is done; the first failed write is kept with its errno.
class ResultOutput
{
  public:
    explicit ResultOutput(std::ostream& out) : out_(out) {}

    void write(std::string_view text)
    {
        if (failed()) {
            return;
        }
        errno = 0;
        out_ << text;
        if (!out_) {
            errno_ = errno;
            return;
        }
        flush();
    }

    void flush()
    {
        if (failed()) {
            return;
        }
        errno = 0;
        out_.flush();
        if (!out_) {
            errno_ = errno;
        }
    }

    bool failed() const { return errno_.has_value(); }

    // "No space left on device", or what the stream gives when it says nothing.
    std::string reason() const
    {
        return errno_.value_or(0) != 0 ? std::strerror(*errno_) : "the stream reported an error";
    }

  private:
    std::ostream& out_;
    std::optional<int> errno_;
};

void runAnalyze(const AnalyzeOptions& o, std::ostream& out, std::ostream& err, int& exit_code)
{
    const TempoRanges ranges = validate(o);
    checkPlotPaths(o);
    AnalysisSettings settings;
    settings.fps = o.fps;
    settings.min_bpm = ranges.min_bpm;
    settings.max_bpm = ranges.max_bpm;
    settings.tracker_range = ranges.tracker;
    settings.silence_threshold_dbfs = o.silence_threshold_dbfs;
    settings.engine = engineOf(o);
    settings.keep_plot = !o.plot.empty();

    const StopSignals signals;
    ResultOutput results(out);
    ProgressBar bar(err, o.files.size());
    std::vector<std::size_t> not_run;
    WorkerEvents events;
    events.out = [&](std::size_t, std::string_view text) {
        bar.wipe();
        results.write(text);
    };
    // Standard output is flushed before each message, so that the two stay in order where they
    // go to one place.
    events.err = [&](std::size_t, std::string_view text) {
        bar.wipe();
        results.flush();
        err << text << std::flush;
    };
    events.finished = [&](std::size_t job, bool, std::string_view crash) {
        if (!crash.empty()) {
            const DecodeError error{o.files[job],
                                    "the analysis stopped unexpectedly: its process " +
                                        std::string(crash)};
            bar.wipe();
            if (o.json) {
                results.write(failureJson(error.path, error.reason) + '\n');
            }
            results.flush();
            err << error.message() << '\n' << std::flush;
        }
        bar.fileDone(job);
    };
    events.progress = [&](std::size_t job, std::int64_t done, std::int64_t total) {
        bar.update(job, done, total);
    };
    // An interrupt, or an output that cannot be written: nothing more could be told.
    events.stop = [&] { return StopSignals::received() != 0 || results.failed(); };
    events.not_run = [&](std::size_t job) {
        not_run.push_back(job);
        if (o.json && StopSignals::received() != 0) {
            bar.wipe();
            results.write(failureJson(o.files[job], "not analysed: interrupted by " +
                                                        signalName(StopSignals::received())) +
                          '\n');
        }
        bar.fileDone(job);
    };

    results.flush();
    err.flush();
    const std::function<bool(std::size_t, WorkerChannel&)> work = [&](std::size_t job,
                                                                      WorkerChannel& channel) {
        return analyzeOne(o, settings, job, channel);
    };
    const std::size_t parallel =
        std::min<std::size_t>(static_cast<std::size_t>(o.jobs), o.files.size());
    const std::size_t failed = runWorkers(o.files.size(), parallel, work, events);
    bar.wipe();
    results.flush();
    exit_code = failed == 0 ? 0 : 1;
    if (results.failed()) {
        err << fmt::format("velm-metrivox: writing the results to standard output failed ({}); "
                           "stopped; check where standard output goes (a full disk, a file "
                           "that cannot grow) and run again\n",
                           results.reason())
            << std::flush;
        exit_code = 1;
        return;
    }
    // An interrupt after the last file changes nothing: every result is out.
    if (StopSignals::received() != 0 && !not_run.empty()) {
        std::string names;
        for (const std::size_t job : not_run) {
            names += fmt::format("{}'{}'", names.empty() ? "" : ", ", o.files[job]);
        }
        err << fmt::format("velm-metrivox: interrupted by {}: {} of {} files not analysed{}{}\n",
                           signalName(StopSignals::received()), not_run.size(), o.files.size(),
                           not_run.empty() ? "" : ": ", names)
            << std::flush;
        exit_code = 1;
    }
}

} // namespace

void addAnalyzeCommand(CLI::App& app, std::ostream& out, std::ostream& err, int& exit_code)
{
    auto o = std::make_shared<AnalyzeOptions>();
    o->jobs = defaultJobs();
    CLI::App* cmd = app.add_subcommand(
        "analyze", "Tempo and beats of audio files, exactly as the live system would hear them");
    cmd->footer(fmt::format(
        "Each file is played through the detector on virtual time: frame n at n / FPS seconds, "
        "the audio arriving at {} frames a second. By default one line per file tells the "
        "tempo held longest, from when, and for how much of the file (\"no steady tempo\" when "
        "none was held); silent stretches (below --silence-threshold for a second) count as no "
        "tempo. --plot with several files writes one plot per file, numbered in the order "
        "given: plot.svg becomes plot-1.svg, plot-2.svg, ... A truncated file (cut short of the "
        "length its header declares, or whose decoding stops early) is analysed as far as it goes "
        "and named on standard error. Each result is written as soon as it and those before it "
        "are done. Ctrl-C or SIGTERM stops the analysis: the results written stay, the files not "
        "analysed are named on standard error. Exit status: 0 when every file was analysed "
        "whole, 1 when any could not be, was truncated or was not analysed (an interrupt, an "
        "output that could not be written), 2 for a usage error.",
        velm::capture_frequency));
    cmd->add_option("FILE", o->files,
                    "Audio files to analyse (WAV, AIFF, FLAC, Ogg/Vorbis, Opus, MP3, ...)")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--fps", o->fps,
                    fmt::format("Video frames per second of the virtual host, {} to {}",
                                min_analysis_fps, max_analysis_fps))
        ->capture_default_str()
        ->check(refuseEmptyNumber);
    cmd->add_option("--min", o->min_bpm, minBpmHelp())
        ->check(refuseEmptyNumber)
        ->each([o](const std::string&) { o->min_given = true; });
    cmd->add_option("--max", o->max_bpm, maxBpmHelp())
        ->check(refuseEmptyNumber)
        ->each([o](const std::string&) { o->max_given = true; });
    CLI::Option* json =
        cmd->add_flag("--json", o->json, "One JSON object per file instead of the line for people");
    CLI::Option* trace =
        cmd->add_flag("--trace", o->trace,
                      "One JSON line per frame (frame, time, winner_key, score, latched, bpm, "
                      "beat) instead of the summary, the plug-in's raw outputs (its detector's: no "
                      "--engine tracker); each file's frames count from 0; with several files each "
                      "line has a \"file\" key")
            ->excludes(json);
    cmd->add_flag("--events", o->events,
                  "The JSON lines `listen --json` prints (tempo and beat events) on virtual time, "
                  "instead of the summary: a beat grid of the file; with several files each line "
                  "has a \"file\" key")
        ->excludes(json)
        ->excludes(trace);
    CLI::Option* plot =
        cmd->add_option("--plot", o->plot,
                        "Write the published tempo and the winner's score over time as SVG; an "
                        "existing file is replaced only when it is a plot this program wrote (or "
                        "empty), never when it is one of the files analysed")
            ->type_name("FILE.svg");
    cmd->add_flag("--force", o->force,
                  "Let --plot replace an existing file that is not one of its plots (an audio "
                  "file, a document); never one of the files analysed")
        ->needs(plot);
    cmd->add_option("--jobs", o->jobs,
                    "Files analysed at once (default: the processors this program may use)")
        ->capture_default_str()
        ->check(refuseEmptyNumber);
    cmd->add_option("--engine", o->engine, engine_help)
        ->check(CLI::IsMember({"detector", "tracker"}))
        ->capture_default_str()
        ->each([o](const std::string&) { o->engine_given = true; });
    cmd->add_option("--silence-threshold", o->silence_threshold_dbfs,
                    "Input level in dBFS below which, after a second, there is \"no signal\"")
        ->capture_default_str()
        ->check(refuseEmptyNumber);
    cmd->callback([o, &out, &err, &exit_code] { runAnalyze(*o, out, err, exit_code); });
}
