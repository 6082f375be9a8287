// SPDX-License-Identifier: MIT
// velm-metrivox analyze as users run it, a child process with its standard output in a file (so
// fully buffered by the C library): each result is there as soon as it and those before it are
// done, SIGTERM and SIGINT keep what is written and name what is not analysed (exit 1), and an
// output that cannot be written (/dev/full) is a failure that says so (exit 1). No test waits on
// the clock for a result: a file an hour long is still being analysed when the test acts.
#include "support/AudioFiles.h"
#include "support/PulseServer.h"
#include "support/Rows.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TempDir
{
  public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "analyze-process-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool made() const { return !path_.empty(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Children of the process that have not ended (zombies left out), from /proc.
std::size_t liveChildren(pid_t pid)
{
    const std::string path =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    std::istringstream children(readFile(path));
    std::size_t live = 0;
    for (pid_t child = 0; children >> child;) {
        const std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
        const std::size_t close = stat.rfind(')');
        live += close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }
    return live;
}

// Two seconds of clicks at the capture format.
void writeShort(const std::string& path)
{
    std::vector<short> samples;
    for (const auto& frame : signals::clickTrain(120.0, 2.0)) {
        samples.push_back(frame.first);
        samples.push_back(frame.second);
    }
    ASSERT_TRUE(audio_files::writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2, samples));
}

// An hour of 8000 Hz mono silence as FLAC: about 100 kB, and thousands of times longer to
// analyse than the short files, however fast the build.
void writeHour(const std::string& path)
{
    ASSERT_TRUE(audio_files::writeAudio(path, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1,
                                        std::vector<short>(3600 * 8000, 0)));
}

struct InterruptRow
{
    const char* name;
    int signal;
    std::size_t hour_at;  ///< where the hour-long file is among the four
    const char* named_as; ///< how the message names the signal
};

using AnalyzeInterrupt = RowTable<InterruptRow>;

// Four files in parallel, one of them an hour long. The results of the files before it are in
// the output file while it runs (not held in a buffer until the end); the signal then ends the
// run: what was written stays, a file done after the long one is written too (in its place),
// the long one is named as not analysed, and the exit status is 1.
TEST_P(AnalyzeInterrupt, KeepsTheResultsWrittenAndNamesWhatWasNotAnalysed)
{
    const InterruptRow& row = GetParam();
    TempDir dir;
    ASSERT_TRUE(dir.made());
    std::vector<std::string> files;
    for (std::size_t k = 0; k < 4; ++k) {
        files.push_back(
            dir.file(k == row.hour_at ? "hour.flac" : "short-" + std::to_string(k) + ".wav"));
        if (k == row.hour_at) {
            writeHour(files.back());
        } else {
            writeShort(files.back());
        }
    }
    SpawnOptions spawn;
    spawn.argv = {VELM_METRIVOX_PROGRAM, "analyze", "--json", "--jobs", "4"};
    spawn.argv.insert(spawn.argv.end(), files.begin(), files.end());
    spawn.env = environmentWith({});
    spawn.stdout_path = dir.file("out.json");
    spawn.stderr_path = dir.file("err.txt");
    spawn.new_session = true;
    Subprocess program(spawn);

    // Every result before the long file is written while it is still being analysed; the wait
    // also lets the short files after it end (only the long file's worker is left).
    const auto deadline = Clock::now() + 60s;
    while ((lines(readFile(dir.file("out.json"))).size() < row.hour_at ||
            liveChildren(program.pid()) > 1) &&
           program.running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(program.running()) << "it ended before the test could interrupt it";
    const std::vector<std::string> before = lines(readFile(dir.file("out.json")));
    ASSERT_EQ(before.size(), row.hour_at) << "the results done are not written at once";

    program.signal(row.signal);
    ASSERT_EQ(program.wait(30s), 1) << readFile(dir.file("err.txt"));
    const std::vector<std::string> after = lines(readFile(dir.file("out.json")));
    ASSERT_EQ(after.size(), 4u) << readFile(dir.file("out.json"));
    for (std::size_t k = 0; k < 4; ++k) {
        const auto object = nlohmann::json::parse(after[k]);
        EXPECT_EQ(object.at("file"), files[k]) << after[k];
        if (k < before.size()) {
            EXPECT_EQ(after[k], before[k]);
        }
        if (k == row.hour_at) {
            EXPECT_EQ(object.at("error"),
                      std::string("not analysed: interrupted by ") + row.named_as);
        } else {
            EXPECT_TRUE(object.contains("bpm")) << after[k];
        }
    }
    EXPECT_EQ(readFile(dir.file("err.txt")), std::string("velm-metrivox: interrupted by ") +
                                                 row.named_as + ": 1 of 4 files not analysed: '" +
                                                 files[row.hour_at] + "'\n");
}

INSTANTIATE_TEST_SUITE_P(
    Signals,
    AnalyzeInterrupt,
    ::testing::Values(InterruptRow{"TermWithTheLongFileLast", SIGTERM, 3, "SIGTERM"},
                      InterruptRow{"TermWithTheLongFileSecond", SIGTERM, 1, "SIGTERM"},
                      InterruptRow{"IntWithTheLongFileThird", SIGINT, 2, "SIGINT (Ctrl-C)"}),
    [](const ::testing::TestParamInfo<InterruptRow>& row) { return std::string(row.param.name); });

using AnalyzeFullOutput = RowTable<const char*>;

// Standard output on /dev/full: the run stops with exit 1 and says what failed, on what, and
// what to do, as demo --json does.
TEST_P(AnalyzeFullOutput, SaysTheWriteFailedAndExitsOne)
{
    TempDir dir;
    ASSERT_TRUE(dir.made());
    const std::string file = dir.file("clicks.wav");
    writeShort(file);
    SpawnOptions spawn;
    spawn.argv = {VELM_METRIVOX_PROGRAM, "analyze"};
    if (std::string(GetParam()) != "") {
        spawn.argv.push_back(GetParam());
    }
    spawn.argv.push_back(file);
    spawn.env = environmentWith({});
    spawn.stdout_path = "/dev/full";
    spawn.stderr_path = dir.file("err.txt");
    Subprocess program(spawn);
    ASSERT_EQ(program.wait(60s), 1) << readFile(dir.file("err.txt"));
    EXPECT_EQ(readFile(dir.file("err.txt")),
              "velm-metrivox: writing the results to standard output failed (No space left on "
              "device); stopped; check where standard output goes (a full disk, a file that "
              "cannot grow) and run again\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, AnalyzeFullOutput, ::testing::Values("", "--json", "--trace"));

} // namespace
