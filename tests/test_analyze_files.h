// SPDX-License-Identifier: MIT
// Helpers of the analyze tests: a temporary folder per test, audio files written with
// libsndfile from the test signals, and the analyze subcommand run as the program runs it (CLI11
// parsing argv, string streams for its output).
#pragma once

#include "AnalyzeCommand.h"
#include "support/AudioFiles.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace analyze_test {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end.
class TempDir
{
  public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "analyze-test-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) {
            ADD_FAILURE() << "cannot make a temporary folder";
        } else {
            path_ = made;
        }
    }
    ~TempDir()
    {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

// Interleaved samples of a capture-format stream.
inline std::vector<std::int16_t> interleaved(const signals::Stream& stream)
{
    std::vector<std::int16_t> samples;
    samples.reserve(2 * stream.size());
    for (const auto& frame : stream) {
        samples.push_back(frame.first);
        samples.push_back(frame.second);
    }
    return samples;
}

using audio_files::writeAudio;

// An 88200 Hz 16-bit stereo WAV: the capture format, passed through bit for bit.
inline bool writeCaptureWav(const std::string& path, const signals::Stream& stream)
{
    return writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2, interleaved(stream));
}

inline void writeBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct CommandResult
{
    int exit_code = -1;
    std::string out;
    std::string err;
};

// `velm-metrivox analyze ARGS...` as the program runs it: usage errors (CLI11's, and those the
// command throws) give 2.
inline CommandResult runAnalyze(const std::vector<std::string>& args)
{
    CommandResult result;
    std::ostringstream out;
    std::ostringstream err;
    int exit_code = 0;
    CLI::App app("velm-metrivox");
    app.require_subcommand(1);
    addAnalyzeCommand(app, out, err, exit_code);
    std::vector<std::string> argv_strings{"velm-metrivox", "analyze"};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) {
        argv.push_back(s.data());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
        result.exit_code = exit_code;
    } catch (const CLI::ParseError& e) {
        result.exit_code = e.get_exit_code() == 0 ? 0 : 2;
        err << e.what() << '\n';
    }
    result.out = out.str();
    result.err = err.str();
    return result;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

} // namespace analyze_test
