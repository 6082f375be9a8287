// SPDX-License-Identifier: MIT
// The status line through a real pseudo-terminal: velm-metrivox demo runs under forkpty, its
// line is rewritten in place ("\r", the text, erase to the end of the line) and never scrolls,
// and Ctrl-C typed at the terminal (the line discipline sends SIGINT) ends the line cleanly and
// the program with exit 0. velm-metrivox analyze with only its standard error on the terminal:
// its progress bar is drawn there in place and wiped at the end, standard output holds the
// results alone, and with standard error not a terminal there is no bar.
#include "support/AudioFiles.h"
#include "support/PtyProgram.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::PtyProgram;
using Redirect = test_support::PtyRedirect;

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

TEST(CliTerminal, StatusLineIsRewrittenInPlaceAndEndedOnCtrlC)
{
    PtyProgram demo({VELM_METRIVOX_PROGRAM, "demo"}, {"LANG=C.UTF-8", "LC_ALL=", "TERM=xterm"});
    ASSERT_TRUE(demo.started());
    demo.readFor(3000ms);
    demo.type("\x03"); // Ctrl-C: the terminal sends SIGINT to the program
    const auto status = demo.wait(3000ms);
    ASSERT_TRUE(status) << "still running after Ctrl-C";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string all = demo.readFor(200ms);

    // Messages and the device list first, each on its own line (the terminal adds "\r" to "\n").
    EXPECT_NE(all.find("velm-metrivox: this is the built-in demo"), std::string::npos) << all;
    EXPECT_NE(all.find("Available Capture Devices are:\r\n**VelmMetrivox demo groove**\r\n"),
              std::string::npos)
        << all;
    // The message comes from the standard error's writer thread, the list from the session's,
    // the status line from standard output's writer: on a busy machine the first status update
    // may be drawn before either (a message waits for the line only briefly). Each stands whole
    // on its own lines; taken out, what follows the first of them is the status line alone.
    const std::string list = "Available Capture Devices are:\r\n**VelmMetrivox demo groove**\r\n";
    const std::size_t list_at = all.find(list);
    ASSERT_NE(list_at, std::string::npos);
    const std::size_t message_at = all.find("velm-metrivox: this is the built-in demo");
    const std::size_t message_end = all.find("\r\n", message_at);
    ASSERT_NE(message_end, std::string::npos);
    std::string line = all;
    if (message_at < list_at) {
        line.erase(list_at, list.size());
        line.erase(message_at, message_end + 2 - message_at);
    } else {
        line.erase(message_at, message_end + 2 - message_at);
        line.erase(list_at, list.size());
    }
    line.erase(0, std::min(list_at, message_at));

    // The key legend stands once under the line: drawn with the first update, which then goes
    // back up; the end of the line steps past it. Taken out, what is left is the one line.
    const std::size_t down = line.find("\x1b[K\r\n");
    ASSERT_NE(down, std::string::npos) << line;
    const std::size_t up = line.find("\x1b[K\x1b[A\r", down);
    ASSERT_NE(up, std::string::npos) << line;
    EXPECT_NE(line.substr(down, up - down).find("t tap"), std::string::npos) << line;
    line.erase(down + 3, up + 7 - (down + 3));
    ASSERT_GE(line.size(), 2u);
    EXPECT_EQ(line.substr(line.size() - 4), "\r\n\r\n") << "past the legend at the end";
    line.erase(line.size() - 2);

    // The line: rewritten in place, many times, with no newline until it is ended.
    ASSERT_GT(count(line, "\x1b[K"), 10u) << line;
    const std::size_t end = line.find('\n');
    ASSERT_NE(end, std::string::npos) << line;
    EXPECT_EQ(line.find('\n', end + 1), std::string::npos) << "a second line: " << line;
    EXPECT_EQ(end, line.size() - 1) << "something after the ended line: " << line;
    // Every update: from the line's start, the text, erase to the end.
    std::size_t updates = 0;
    for (std::size_t at = line.find('\r'); at != std::string::npos && at < end - 1;
         at = line.find('\r', at + 1)) {
        const std::size_t erase = line.find("\x1b[K", at);
        ASSERT_NE(erase, std::string::npos);
        const std::string text = line.substr(at + 1, erase - at - 1);
        EXPECT_TRUE(text.find("BPM") != std::string::npos || text.find("no tempo yet") == 0 ||
                    text.find("no signal") == 0)
            << text;
        EXPECT_NE(text.find("input ["), std::string::npos) << text;
        EXPECT_NE(text.find("\u25CB"), std::string::npos) << text; // the beat dots, UTF-8
        ++updates;
    }
    EXPECT_GT(updates, 10u);
    // Ended cleanly: the last text drawn again from the line's start over the "^C" the terminal
    // echoed, erased to the end, and the newline.
    const std::size_t last = line.rfind('\r', end - 2);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(line.substr(end - 4), "\x1b[K\r\n") << line.substr(last);
    std::printf("%zu updates in 3 s before Ctrl-C\n", updates);
}

// With a locale that is not UTF-8 the line keeps to ASCII.
TEST(CliTerminal, AsciiLineWithoutUtf8)
{
    PtyProgram demo({VELM_METRIVOX_PROGRAM, "demo", "--seconds", "1.5"},
                    {"LANG=C", "LC_ALL=", "LC_CTYPE=", "TERM=xterm"});
    ASSERT_TRUE(demo.started());
    const auto status = demo.wait(5000ms);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    const std::string all = demo.readFor(200ms);
    ASSERT_NE(all.find("input ["), std::string::npos) << all;
    for (std::size_t i = all.find("**\r\n"); i < all.size(); ++i) {
        EXPECT_LT(static_cast<unsigned char>(all[i]), 0x80u) << "at " << i;
    }
}

// A fresh folder, removed with everything in it at the end.
class TempDir
{
  public:
    TempDir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "terminal-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool made() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// With --json and standard output in a file, the status line is drawn on the terminal that
// standard error is, in place as ever, while the file holds the JSON lines alone.
TEST(CliTerminal, JsonOnStandardOutputLeavesTheStatusLineOnTheTerminal)
{
    TempDir dir;
    ASSERT_TRUE(dir.made());
    const std::string out_path = dir.file("events.jsonl");
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out_fd, 0);
    std::string terminal;
    {
        PtyProgram demo({VELM_METRIVOX_PROGRAM, "demo", "--json", "--seconds", "2"},
                        {"LANG=C", "LC_ALL=", "LC_CTYPE=", "TERM=xterm"}, Redirect{out_fd, -1});
        ASSERT_TRUE(demo.started());
        const auto status = demo.wait(10000ms);
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        terminal = demo.readFor(200ms);
    }
    ::close(out_fd);

    EXPECT_GT(count(terminal, "\x1b[K"), 10u) << "no status line on the terminal: " << terminal;
    EXPECT_NE(terminal.find("input ["), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find("{\""), std::string::npos) << "JSON on the terminal: " << terminal;

    // The groove is heard only after a few seconds: what the file holds is JSON, and no line.
    const std::string out = readFile(out_path);
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "the status line in the file: " << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    }
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// How analyze is asked; every row runs once with standard error on the terminal and once with
// it in a file, and both must give the same standard output.
struct ProgressRow
{
    const char* name;
    std::vector<std::string> options;
    int files;
    bool json;
    unsigned short columns; ///< of the terminal
};

void PrintTo(const ProgressRow& row, std::ostream* os)
{
    *os << row.name;
}

// What one run left: its exit status, its standard output, and its standard error (through the
// terminal, or from the file it went to).
struct AnalyzeRun
{
    std::optional<int> status;
    std::string out;
    std::string err;
};

class AnalyzeProgress : public ::testing::TestWithParam<ProgressRow>
{
  protected:
    // Two drum files of 20 s: the worker tells its progress after every second of audio, and
    // with VELM_METRIVOX_BAR_PACE_MS=0 the bar is drawn at every update, so it is drawn some 20
    // times per file however fast the build (a bar paced by the clock would not be drawn at all
    // by a build that ends the analysis within the first half second).
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        ASSERT_TRUE(dir_->made());
        const double bpms[] = {120.0, 100.0};
        for (int k = 0; k < 2; ++k) {
            const signals::Stream stream = signals::drumPattern(bpms[k], 20.0);
            std::vector<short> samples;
            samples.reserve(2 * stream.size());
            for (const auto& frame : stream) {
                samples.push_back(frame.first);
                samples.push_back(frame.second);
            }
            ASSERT_TRUE(audio_files::writeAudio(audioFile(k), SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                                                88200, 2, samples));
        }
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static std::string audioFile(int k)
    {
        return dir_->file("drums-" + std::to_string(k) + ".wav");
    }

    static std::vector<std::string> command(const ProgressRow& row)
    {
        std::vector<std::string> args{VELM_METRIVOX_PROGRAM, "analyze"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        for (int k = 0; k < row.files; ++k) {
            args.push_back(audioFile(k));
        }
        return args;
    }

    // Standard output to a file; standard error to the terminal, or to a file too.
    static AnalyzeRun run(const ProgressRow& row, bool err_on_terminal)
    {
        static int runs = 0;
        const std::string out_path = dir_->file("out-" + std::to_string(runs));
        const std::string err_path = dir_->file("err-" + std::to_string(runs));
        ++runs;
        const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        AnalyzeRun result;
        {
            PtyProgram program(
                command(row),
                {"LANG=C.UTF-8", "LC_ALL=", "TERM=xterm", "VELM_METRIVOX_BAR_PACE_MS=0"},
                Redirect{out_fd, err_on_terminal ? -1 : err_fd}, row.columns);
            if (program.started()) {
                result.status = program.wait(20000ms);
                result.err = program.readFor(200ms);
            }
        }
        ::close(out_fd);
        ::close(err_fd);
        result.out = readFile(out_path);
        if (!err_on_terminal) {
            if (!result.err.empty()) {
                result.err = "on the terminal: " + result.err;
            }
            result.err += readFile(err_path);
        }
        return result;
    }

    static TempDir* dir_;
};

TempDir* AnalyzeProgress::dir_ = nullptr;

TEST_P(AnalyzeProgress, BarOnTerminalOnlyAndResultsAloneOnStandardOutput)
{
    const ProgressRow& row = GetParam();
    const AnalyzeRun bar = run(row, true);
    ASSERT_TRUE(bar.status) << "still running";
    ASSERT_TRUE(WIFEXITED(*bar.status));
    EXPECT_EQ(WEXITSTATUS(*bar.status), 0) << bar.err;

    // Standard output: the result lines alone, one per file in the order given.
    const std::vector<std::string> lines = splitLines(bar.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(row.files)) << bar.out;
    EXPECT_EQ(bar.out.back(), '\n');
    EXPECT_EQ(bar.out.find('\r'), std::string::npos) << bar.out;
    EXPECT_EQ(bar.out.find('\x1b'), std::string::npos) << bar.out;
    for (int k = 0; k < row.files; ++k) {
        const std::string& line = lines[static_cast<std::size_t>(k)];
        if (row.json) {
            const auto object = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(object.is_object()) << line;
            EXPECT_EQ(object.value("file", ""), audioFile(k)) << line;
        } else {
            EXPECT_EQ(line.rfind(audioFile(k) + ": ", 0), 0u) << line;
        }
    }

    // Standard error on the terminal: nothing but the bar, each drawing from the line's start,
    // shorter than the terminal is wide (a wrapped line leaves a row behind at every drawing),
    // erased to the end, never a new line; wiped at the end.
    const std::string& err = bar.err;
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    ASSERT_FALSE(err.empty()) << "no bar";
    ASSERT_EQ(err.front(), '\r') << err;
    const std::regex drawing(R"(analyze \[(#*)(\.*)\] +(\d+)%  (\d+)/(\d+) files\x1b\[K)");
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t next = err.find('\r', at + 1);
        pieces.push_back(err.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
    }
    int drawings = 0;
    int last_percent = 0;
    for (const std::string& piece : pieces) {
        if (piece == "\x1b[K") {
            continue; // wiped before a result line and at the end
        }
        std::smatch m;
        ASSERT_TRUE(std::regex_match(piece, m, drawing)) << piece;
        EXPECT_LT(piece.size() - 3, row.columns) << piece;
        const auto cells = m[1].length() + m[2].length();
        EXPECT_EQ(cells, row.columns >= 80 ? 30 : row.columns - 1 - (piece.size() - 3 - cells))
            << piece;
        const int percent = std::stoi(m[3]);
        EXPECT_GE(percent, last_percent) << piece;
        EXPECT_LE(percent, 100) << piece;
        last_percent = percent;
        EXPECT_LE(std::stoi(m[4]), row.files) << piece;
        EXPECT_EQ(std::stoi(m[5]), row.files) << piece;
        ++drawings;
    }
    EXPECT_GE(drawings, 2) << "the bar was not rewritten: " << err;
    EXPECT_EQ(pieces.back(), "\x1b[K") << "the bar was left on the terminal: " << err;

    // Standard error not a terminal: no bar, nothing at all; standard output the same.
    const AnalyzeRun plain = run(row, false);
    ASSERT_TRUE(plain.status) << "still running";
    EXPECT_EQ(WEXITSTATUS(*plain.status), 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, bar.out);
    std::printf("%d drawings of the bar\n", drawings);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs,
    AnalyzeProgress,
    ::testing::Values(ProgressRow{"Summary", {}, 1, false, 100},
                      ProgressRow{
                          "JsonTwoFilesInParallel", {"--json", "--jobs", "2"}, 2, true, 100},
                      ProgressRow{"NarrowTerminal", {}, 1, false, 40}),
    [](const ::testing::TestParamInfo<ProgressRow>& row) { return std::string(row.param.name); });

} // namespace
