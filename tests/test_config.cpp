// SPDX-License-Identifier: MIT
// The config file through the command line in this process (runCli with string streams): values
// from the top level and the command's own table, the command line winning over both, the default
// place under XDG_CONFIG_HOME, --no-config, and every kind of bad file as a usage error that names
// the file, the line and the key.
#include "Cli.h"
#include "test_cli_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using cli_test::CliRun;
using cli_test::runArgs;

// A folder of its own under the build tree, with XDG_CONFIG_HOME pointed at it while it lives.
class ConfigFolder
{
  public:
    // Each name gets its own folder, so tests that use different names never see each other's
    // files. Two live objects with one name would share a folder, and the second would wipe what
    // the first wrote.
    explicit ConfigFolder(const std::string& name)
        : folder_(std::filesystem::path(METRIVOX_ACTUAL_DIR) / "config" / name)
    {
        std::filesystem::remove_all(folder_);
        // The subfolder has to exist before write() runs, because an ofstream creates no folders
        // and write() does not check that the file opened.
        std::filesystem::create_directories(folder_ / "velm-metrivox");
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            old_ = old;
        }
        ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    }
    ~ConfigFolder()
    {
        // A variable that was unset is unset again rather than set to an empty string, so later
        // tests find the environment as it was.
        if (old_) {
            ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    // A copy would put the environment back a second time when it is destroyed.
    ConfigFolder(const ConfigFolder&) = delete;
    ConfigFolder& operator=(const ConfigFolder&) = delete;

    std::filesystem::path write(const std::string& text,
                                const std::string& name = "velm-metrivox/config.toml") const
    {
        const std::filesystem::path path = folder_ / name;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the path is returned and the program reads it.
        std::ofstream(path) << text;
        return path;
    }

  private:
    std::filesystem::path folder_;
    std::optional<std::string> old_;
};

// For demo the table's -60 wins over the top level's -65, and the --max 150 given by the test wins
// over 170. With min 90 and two osc entries this gives "90 to 150 BPM", "-60 dBFS" and "2 OSC
// destinations".
constexpr const char* show_config = R"(fps = 30
min = 90
max = 170
silence-threshold = -65
osc = ["127.0.0.1:9", "127.0.0.1:10"]
verbose = true
device = "usb" # listen's only: the demo leaves it

[demo]
silence-threshold = -60
)";

TEST(ConfigFile, TheDefaultFileSetsWhatTheCommandLineLeaves)
{
    ConfigFolder folder("default");
    folder.write(show_config);
    const CliRun run = runArgs({"demo", "--seconds", "0.3", "--max", "150"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("the demo groove at 30 frames per second, tempo 90 to 150 BPM, no "
                           "signal below -60 dBFS, 2 OSC destinations"),
              std::string::npos)
        << run.err;
}

TEST(ConfigFile, NoConfigSkipsIt)
{
    ConfigFolder folder("skipped");
    // 5000 is out of range for fps, as the ValueOutOfRange row shows, so a run that read this file
    // would end with code 2 instead of 0.
    folder.write("fps = 5000\n");
    const CliRun run = runArgs({"demo", "--seconds", "0.2", "--no-config", "-v"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("at 60 frames per second"), std::string::npos) << run.err;
}

TEST(ConfigFile, ConfigNamesAnotherFile)
{
    ConfigFolder folder("named");
    // The default file is in place and would fail the run, so success shows that --config replaces
    // it rather than adding to it.
    folder.write("fps = 5000\n");
    const auto other = folder.write("fps = 40\nverbose = true\n", "other.toml");
    const CliRun run = runArgs({"demo", "--seconds", "0.2", "--config", other.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("at 40 frames per second"), std::string::npos) << run.err;
}

struct BadRow
{
    // It also becomes the test's name and part of its folder, so it must be unique and hold only
    // characters that GoogleTest accepts in a name.
    std::string name;
    std::string text;
    std::string command;
    std::string message; ///< after "velm-metrivox: FILE, "
};

void PrintTo(const BadRow& row, std::ostream* os)
{
    *os << row.name;
}

class ConfigFileErrors : public ::testing::TestWithParam<BadRow>
{
};

TEST_P(ConfigFileErrors, AreUsageErrorsNamingFileLineAndKey)
{
    const BadRow& row = GetParam();
    ConfigFolder folder("bad-" + row.name);
    const auto file = folder.write(row.text, "bad.toml");
    // The short --seconds keeps a demo run brief should the bad file be accepted by mistake.
    const CliRun run = runArgs({row.command, "--config", file.string(), "--seconds", "0.1"});
    EXPECT_EQ(run.code, 2) << run.err;
    // The file and the message are sought as one string, so they must stand side by side in the
    // output.
    EXPECT_NE(run.err.find(file.string() + ", " + row.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    ConfigFileErrors,
    ::testing::Values(
        BadRow{"UnknownKey", "fps = 30\nfsp = 30\n", "demo",
               "line 2: unknown key \"fsp\"; the keys are the long options of listen and demo"},
        BadRow{"KeyOfTheOtherCommand", "[demo]\ndevice = \"usb\"\n", "listen",
               "line 2: unknown key \"device\" in [demo]"},
        BadRow{"UnknownTable", "[show]\nfps = 30\n", "demo", "line 1: unknown table [show]"},
        BadRow{"ValueOfTheWrongType", "\nfps = \"fast\"\n", "demo",
               "line 2: key \"fps\": Could not convert"},
        BadRow{"ValueOutOfRange", "fps = 5000\n", "demo", "line 1, key \"fps\")"},
        BadRow{"AnArrayForOneValue", "fps = [30, 60]\n", "demo",
               "line 1: key \"fps\" takes one value, not an array"},
        BadRow{"ABadOscDestination", "osc = [\"nowhere\"]\n", "demo", "line 1, key \"osc\")"},
        BadRow{"NotToml", "fps = 30\nmin =\n", "demo", "line 2: not TOML"},
        BadRow{"NotAllowedToNameItself", "config = \"x.toml\"\n", "demo",
               "line 1: unknown key \"config\""}),
    [](const auto& row) { return row.param.name; });

TEST(ConfigFile, AFileThatCannotBeReadIsAUsageError)
{
    const CliRun run = runArgs({"demo", "--config", "/nonexistent/velm.toml"});
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("cannot read the config file /nonexistent/velm.toml"), std::string::npos)
        << run.err;
}

TEST(ConfigFile, ConfigAndNoConfigExcludeEachOther)
{
    const CliRun run = runArgs({"demo", "--config", "x.toml", "--no-config"});
    EXPECT_EQ(run.code, 2) << run.err;
}

} // namespace
