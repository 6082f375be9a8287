// SPDX-License-Identifier: MIT
// The config file through the command line in this process (runCli with string streams): values
// from the top level and the command's own table, the command line winning over both, the default
// place under XDG_CONFIG_HOME, --no-config, and every kind of bad file as a usage error that names
// the file, the line and the key.
#include "Cli.h"
#include "LiveOptions.h"
#include "Options.h"
#include "support/Rows.h"
#include "test_cli_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)
using cli_test::CliRun;
using cli_test::runArgs;

// A folder of its own under the build tree, with XDG_CONFIG_HOME pointed at it while it lives.
class ConfigFolder
{
  public:
    // Empties the folder first, so nothing left by an earlier run can be read as config, then
    // makes only the velm-metrivox subfolder. The name must be the test's own: a second
    // ConfigFolder of the same name would wipe the first one's files.
    explicit ConfigFolder(const std::string& name)
        : folder_(std::filesystem::path(METRIVOX_ACTUAL_DIR) / "config" / name)
    {
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_ / "velm-metrivox");
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer hold once the variable is changed. A variable that was not set
        // leaves old_ empty, which is not the same as one set to an empty text.
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
            old_ = old;
        }
        ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    }
    // Puts the environment back as it was found, since the tests share one process and a later one
    // would otherwise read this folder's config. The files themselves stay on disk until the next
    // run with the same name.
    ~ConfigFolder()
    {
        if (old_) {
            ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    // Not copyable: each object restores the variable once, and a copy would restore it a second
    // time, perhaps while another folder is in use.
    ConfigFolder(const ConfigFolder&) = delete;
    ConfigFolder& operator=(const ConfigFolder&) = delete;

    // With the default name the text lands where the program looks under XDG_CONFIG_HOME; with
    // another name, such as "other.toml", it is read only when --config points at it. The parent
    // of the name must exist already, so only the folder itself and velm-metrivox can be written
    // into.
    std::filesystem::path write(const std::string& text,
                                const std::string& name = "velm-metrivox/config.toml") const
    {
        const std::filesystem::path path = folder_ / name;
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the path is returned and a command is run on it. Writing the same name again
        // replaces the text.
        std::ofstream(path) << text;
        return path;
    }

  private:
    // The root that XDG_CONFIG_HOME points at, one level above velm-metrivox.
    std::filesystem::path folder_;
    std::optional<std::string> old_;
};

// "a.a.a...", a key of this many parts.
std::string dottedKey(int parts)
{
    // Starts from one part and adds the rest, so dottedKey(3) is "a.a.a" and a count of 1 or less
    // still gives "a". The length is 2 * parts - 1: 20000 parts make 39999 characters, which fits
    // under the 64 KiB bound on the file, while 50000 make 99999, which does not.
    std::string key = "a";
    for (int i = 1; i < parts; ++i) {
        key += ".a";
    }
    return key;
}

// Each value is chosen to show where it came from in the verbose line: -65 at the top level
// against -60 in the [demo] table, 170 here against a --max on the command line, and two osc
// entries to be counted. Changing one means changing the text the first test looks for.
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

// Three sources meet in one line of output: fps 30, min 90 and the two destinations come from the
// top level, -60 from [demo] over the top level's -65, and 150 from the command line over the
// file's 170.
TEST(ConfigFile, TheDefaultFileSetsWhatTheCommandLineLeaves)
{
    // Must be alive before runArgs, which runs the command in this process and so sees the
    // environment as it is at that moment.
    ConfigFolder folder("default");
    folder.write(show_config);
    // No -v is given: the line checked below is printed only because the file says verbose = true,
    // so the test covers that key too.
    const CliRun run = runArgs({"demo", "--seconds", "0.3", "--max", "150"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("the demo groove at 30 frames per second, tempo 90 to 150 BPM, no "
                           "signal below -60 dBFS, 2 OSC destinations"),
              std::string::npos)
        << run.err;
}

// The file holds fps = 5000, a value past the range that would end the run with code 2 if it were
// read. A run that succeeds at 60, a number given nowhere in the test, shows both that the file
// was skipped and that the default rate was used.
TEST(ConfigFile, NoConfigSkipsIt)
{
    ConfigFolder folder("skipped");
    folder.write("fps = 5000\n");
    const CliRun run = runArgs({"demo", "--seconds", "0.2", "--no-config", "-v"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("at 60 frames per second"), std::string::npos) << run.err;
}

// The default file is again one that would fail the run, so success at 40 shows that the named
// file takes its place and is not merged on top of it.
TEST(ConfigFile, ConfigNamesAnotherFile)
{
    ConfigFolder folder("named");
    folder.write("fps = 5000\n");
    const auto other = folder.write("fps = 40\nverbose = true\n", "other.toml");
    const CliRun run = runArgs({"demo", "--seconds", "0.2", "--config", other.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("at 40 frames per second"), std::string::npos) << run.err;
}

// --- The engine ---

struct EngineRow
{
    // Serves as the test's name and as part of its folder's name, so it must be unique in the
    // table and hold only letters, digits and underscores, as GoogleTest asks.
    const char* name;
    std::string config;            ///< the config file's text
    std::vector<std::string> args; ///< after the demo's own
    std::string said;              ///< in the verbose line: the engine's range and the engine
};

using ConfigEngine = RowTable<EngineRow>;

// The tracker hears the tempo, in its own range, unless the command line or the config file
// names the detector (the command line winning over the file); a bound given binds the engine
// chosen, the other being that engine's default. (What each engine tells is analyze's test, on
// virtual time.)
TEST_P(ConfigEngine, IsTheTrackerUnlessTheDetectorIsNamed)
{
    const EngineRow& row = GetParam();
    ConfigFolder folder(std::string("engine-") + row.name);
    const auto file = folder.write(row.config, "engine.toml");
    // The file is named with --config and -v is always given, since the rows' files do not set
    // verbose. The row's own arguments go on the end, after a complete command that would run by
    // itself.
    std::vector<std::string> args{"demo", "--config", file.string(), "--seconds", "0.2", "-v"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const CliRun run = runArgs(args);
    ASSERT_EQ(run.code, 0) << run.err;
    // Looks for a part of the line that runs from the tempo range to the engine's name, so a right
    // range told with the wrong engine fails as well.
    EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
}

// The first two rows fix the defaults, 58 to 206 for the tracker and 85 to 159 for the detector.
// The min of 170 works only because the tracker is chosen: it lies below 206 but above the
// detector's 159. In the last row the detector keeps its own 85 and only the max moves, from 159
// to 140.
INSTANTIATE_TEST_SUITE_P(
    Rows,
    ConfigEngine,
    ::testing::Values(
        EngineRow{"by_default",
                  "",
                  {},
                  "tempo 58 to 206 BPM, no signal below -70 dBFS, 0 OSC "
                  "destinations, the tracker engine"},
        EngineRow{"detector_given",
                  "",
                  {"--engine", "detector"},
                  "tempo 85 to 159 BPM, no signal below -70 dBFS, 0 OSC destinations, the "
                  "detector engine"},
        EngineRow{"detector_in_the_file",
                  "engine = \"detector\"\n",
                  {},
                  "tempo 85 to 159 BPM, no signal below -70 dBFS, 0 OSC destinations, the "
                  "detector engine"},
        EngineRow{"the_command_line_wins",
                  "engine = \"detector\"\n",
                  {"--engine", "tracker"},
                  "tempo 58 to 206 BPM, no signal below -70 dBFS, 0 OSC destinations, the "
                  "tracker engine"},
        EngineRow{"a_min_past_the_detectors_max",
                  "min = 170\n",
                  {},
                  "tempo 170 to 206 BPM, no signal below -70 dBFS, 0 OSC destinations, the "
                  "tracker engine"},
        EngineRow{"a_max_for_the_detector",
                  "max = 140\n",
                  {"--engine", "detector"},
                  "tempo 85 to 140 BPM, no signal below -70 dBFS, 0 OSC destinations, the "
                  "detector engine"}),
    [](const ::testing::TestParamInfo<EngineRow>& row_info) { return row_info.param.name; });

// One bad file and the command that reads it. The command matters as much as the text: a key can
// be known to listen and not to demo, and a table is checked even when the other command runs, as
// in the row where listen refuses a key under [demo].
struct BadRow
{
    std::string name;
    std::string text;
    std::string command;
    std::string message; ///< after "velm-metrivox: FILE, "
};

// Prints the name alone, as the text can be very long: the row with a key of 20000 parts holds
// about 40 KB, which would bury a failure's message.
void PrintTo(const BadRow& row, std::ostream* os)
{
    *os << row.name;
}

using ConfigFileErrors = RowTable<BadRow>;

// Exit code 2 is the usage error. The short --seconds bounds the run should a bad file be
// accepted, so a regression shows as a failed check and not as a command that goes on running.
// Nothing may reach standard output, which a program reading the events would otherwise have to
// sort out.
TEST_P(ConfigFileErrors, AreUsageErrorsNamingFileLineAndKey)
{
    const BadRow& row = GetParam();
    ConfigFolder folder("bad-" + row.name);
    const auto file = folder.write(row.text, "bad.toml");
    const CliRun run = runArgs({row.command, "--config", file.string(), "--seconds", "0.1"});
    EXPECT_EQ(run.code, 2) << run.err;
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
               "line 1: unknown key \"config\""},
        // One strict boolean rule: a flag takes TOML's true or false, nothing that reads like one.
        BadRow{"AFlagGivenAWord", "fps = 30\njson = \"yes\"\n", "demo",
               "line 2: key \"json\" takes true or false (unquoted), not \"yes\""},
        BadRow{"AFlagGivenANumber", "json = 1\n", "demo",
               "line 1: key \"json\" takes true or false (unquoted), not \"1\""},
        BadRow{"AFlagGivenQuotedTrue", "[listen]\nwait = \"true\"\n", "listen",
               "line 2: key \"wait\" takes true or false (unquoted), not \"true\""},
        BadRow{"AValueGivenABoolean", "device = true\n", "listen",
               "line 1: key \"device\" takes a string or a number, not a boolean"},
        // Bounded before the parser, which recurses on both (50 000 parts overflowed its stack).
        BadRow{"AKeyOfManyParts", dottedKey(20000) + " = 1\n", "demo",
               "line 1: a key of more than 8 dotted parts"},
        BadRow{"AKeyOfNineParts", "fps = 30\na.b.c.d.e.f.g.h.i = 1\n", "demo",
               "line 2: a key of more than 8 dotted parts"},
        BadRow{"ArraysNestedDeep", "\nosc = " + std::string(9, '[') + std::string(9, ']') + "\n",
               "demo", "line 2: arrays or inline tables nested more than 8 deep"}),
    [](const auto& row) { return row.param.name; });

// A file named on the command line must exist. The path is told back in the message, so a mistyped
// name can be seen at once.
TEST(ConfigFile, AFileThatCannotBeReadIsAUsageError)
{
    const CliRun run = runArgs({"demo", "--config", "/nonexistent/velm.toml"});
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("cannot read the config file /nonexistent/velm.toml"), std::string::npos)
        << run.err;
}

// Strings, comments and numbers are not keys: their dots count for nothing.
TEST(ConfigFile, DotsInValuesAndCommentsAreNotKeyParts)
{
    // Each of the three lines has more than 8 dotted parts somewhere outside its key: ten in the
    // first comment, nine in the second and ten in the triple-quoted string. A count that took in
    // the whole line would refuse all three, and the run would end with code 2 and not 0.
    ConfigFolder folder("dots");
    const auto file = folder.write("fps = 59.5 # a.b.c.d.e.f.g.h.i.j\n"
                                   "osc = [\"127.0.0.1:9\"] # 1.2.3.4.5.6.7.8.9\n"
                                   "osc-prefix = \"\"\"/a.b.c.d.e.f.g.h.i.j\"\"\"\n",
                                   "dots.toml");
    const CliRun run = runArgs({"demo", "--config", file.string(), "--seconds", "0.1"});
    EXPECT_EQ(run.code, 0) << run.err;
}

// What cannot be a config file is refused before anything is parsed, naming the file and bound.
TEST(ConfigFile, AFolderOrAnOversizedFileIsAUsageError)
{
    ConfigFolder folder("shapes");
    // Writes an empty file only to get at its parent: the path handed to --config is the
    // velm-metrivox folder itself, which exists and can be opened on some systems, so it needs a
    // message of its own.
    const std::filesystem::path dir = folder.write("", "velm-metrivox/x").parent_path();
    const CliRun as_folder = runArgs({"demo", "--config", dir.string(), "--seconds", "0.1"});
    EXPECT_EQ(as_folder.code, 2) << as_folder.err;
    EXPECT_NE(as_folder.err.find("the config file " + dir.string() + " is a folder, not a file"),
              std::string::npos)
        << as_folder.err;

    // The text is 99999 characters of key and 5 more, 100004 bytes against the 65536 of 64 KiB. It
    // also breaks the bound on key parts, so getting the message about size shows that the size is
    // checked first.
    const auto big = folder.write(dottedKey(50000) + " = 1\n", "big.toml");
    const CliRun oversized = runArgs({"demo", "--config", big.string(), "--seconds", "0.1"});
    EXPECT_EQ(oversized.code, 2) << oversized.err;
    EXPECT_NE(oversized.err.find("the config file " + big.string() + " is larger than 64 KiB"),
              std::string::npos)
        << oversized.err;
}

// A command line that must be refused, with the part of the message that tells why. Flags appear
// as --name=value because a flag alone already means true.
struct StrictRow
{
    std::string name;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const StrictRow& row, std::ostream* os)
{
    *os << row.name;
}

using StrictOptions = RowTable<StrictRow>;

// The command line keeps the config file's rule for flags, and an empty value that would mean
// "do nothing" is refused.
TEST_P(StrictOptions, AreUsageErrors)
{
    // A copy, as the parameter is const and the common arguments are added to it. --no-config
    // keeps the config of whoever runs the tests out of the result, and --seconds bounds the run
    // if the arguments are wrongly taken.
    std::vector<std::string> args = GetParam().args;
    args.insert(args.end(), {"--no-config", "--seconds", "0.1"});
    const CliRun run = runArgs(args);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
}

// yes, 1 and on are words that many programs read as true; here they are errors, as in the file.
// The empty --midi-connect is passed as an argument of its own, and port 0 lies just below the
// first port that can be named.
INSTANTIATE_TEST_SUITE_P(
    CommandLine,
    StrictOptions,
    ::testing::Values(StrictRow{"JsonYes", {"demo", "--json=yes"}, "--json: takes true or false"},
                      StrictRow{"VerboseOne", {"demo", "--verbose=1"}, "takes true or false"},
                      StrictRow{"WaitOn", {"listen", "--wait=on"}, "--wait: takes true or false"},
                      StrictRow{"EmptyMidiConnect",
                                {"demo", "--midi-connect", ""},
                                "--midi-connect needs the JACK MIDI input"},
                      StrictRow{"OscInPortZero",
                                {"demo", "--osc-in", "0"},
                                "--osc-in \"0\": the port \"0\" is not a number from 1 to 65535"}),
    [](const auto& row) { return row.param.name; });

// Both runs use the same file, which turns verbose on. The first is silent only because
// --verbose=false overrides it; the second, without the flag, shows that the file's value does
// take effect and that the silence was not for some other reason.
TEST(ConfigFile, AFlagTakesFalseOnTheCommandLineAndTrueOrFalseInTheFile)
{
    ConfigFolder folder("booleans");
    const auto file = folder.write("verbose = true\njson = false\n", "booleans.toml");
    const CliRun quiet =
        runArgs({"demo", "--config", file.string(), "--verbose=false", "--seconds", "0.2"});
    ASSERT_EQ(quiet.code, 0) << quiet.err;
    // The words "frames per second" stand for the whole verbose line, whatever the rate in it.
    EXPECT_EQ(quiet.err.find("frames per second"), std::string::npos) << quiet.err;
    const CliRun verbose = runArgs({"demo", "--config", file.string(), "--seconds", "0.2"});
    ASSERT_EQ(verbose.code, 0) << verbose.err;
    EXPECT_NE(verbose.err.find("frames per second"), std::string::npos) << verbose.err;
}

// --- The option table ---

struct RangeRow
{
    // Points at the option's own declaration, so a row checks the range that is declared there and
    // not a second copy of it. The option must outlive the tests; the row does not own it.
    const NumberOption* option;
    double value;
    std::string message; ///< "" when the value is in range
};

// This table gives its tests no names, so GoogleTest numbers them; the option and the value
// printed here are what tells one row from another.
void PrintTo(const RangeRow& row, std::ostream* os)
{
    *os << row.option->name << " " << row.value;
}

using NumberOptionRange = RowTable<RangeRow>;

// Each declared range, at and past its bounds, with the message that names it.
TEST_P(NumberOptionRange, TakesItsRangeAndNamesItOtherwise)
{
    // The result holds a message when the value is refused and nothing when it is taken, so a true
    // result means a problem.
    const auto problem = checkNumber(*GetParam().option, GetParam().value);
    if (GetParam().message.empty()) {
        // The message is dereferenced only when the check fails, which is when there is one:
        // GoogleTest does not evaluate what is streamed after a check that passes.
        EXPECT_FALSE(problem) << *problem;
    } else {
        // Must be an ASSERT, as the next line reads the message and there would be none to read.
        ASSERT_TRUE(problem);
        EXPECT_EQ(*problem, GetParam().message);
    }
}

constexpr double inf = std::numeric_limits<double>::infinity();

// Values at a bound tell whether it belongs to the range: -1000 and 1000 are taken for the offset,
// 0 is taken for the silence threshold but refused for seconds and min. NaN has a row because each
// ordered comparison with it is false, so a check that only asks "is it above 0" would let it
// through. The messages are compared whole, including how the number is written.
INSTANTIATE_TEST_SUITE_P(
    Bounds,
    NumberOptionRange,
    ::testing::Values(
        RangeRow{&live_options::offset, -1000.0, ""},
        RangeRow{&live_options::offset, 1000.0, ""},
        RangeRow{&live_options::offset, 1000.5,
                 "--offset must be a latency in ms from -1000 to 1000 (got 1000.5)"},
        RangeRow{&live_options::offset, -inf,
                 "--offset must be a latency in ms from -1000 to 1000 (got -inf)"},
        RangeRow{&live_options::seconds, 0.001, ""},
        RangeRow{&live_options::seconds, 0.0,
                 "--seconds must be a finite number of seconds above 0 (got 0)"},
        RangeRow{&live_options::seconds, inf,
                 "--seconds must be a finite number of seconds above 0 (got inf)"},
        RangeRow{&silence_threshold_option, 0.0, ""},
        RangeRow{&silence_threshold_option, -200.0, ""},
        RangeRow{&silence_threshold_option, 0.5,
                 "--silence-threshold must be a finite level in dBFS, at most 0 (got 0.5)"},
        RangeRow{&silence_threshold_option, std::nan(""),
                 "--silence-threshold must be a finite level in dBFS, at most 0 (got nan)"},
        RangeRow{&live_options::bpm, 30.0, ""},
        RangeRow{&live_options::bpm, 300.0, ""},
        RangeRow{&live_options::bpm, 29.99, "--bpm must be a tempo from 30 to 300 BPM (got 29.99)"},
        RangeRow{&live_options::fps, 8.0, ""},
        RangeRow{&live_options::fps, 1000.0, ""},
        RangeRow{&live_options::min_bpm, 0.0, "--min must be a finite tempo above 0 BPM (got 0)"}));

// Inputs and result of one choice of ranges. A row has either ranges in taken or a message, not
// both: where there is a message, taken is left as {} and is not looked at.
struct RangesRow
{
    const char* name;
    Engine engine;
    std::optional<double> min_bpm; ///< --min, where given
    std::optional<double> max_bpm; ///< --max, where given
    TempoRanges taken;             ///< the plug-in's inputs and the tracker's (no message)
    std::string message;           ///< "" when the bounds are taken
};

using TempoRangeChoice = RowTable<RangesRow>;

// Each engine's range, a bound not given being that engine's default; the plug-in's inputs are
// always a range, with the tracker too (a bound given past the detector's other default makes
// them the tracker's); the tracker keeps its reach where no bound binds it.
TEST_P(TempoRangeChoice, TakesTheEnginesDefaultsForTheBoundsNotGiven)
{
    const RangesRow& row = GetParam();
    // Starts from -1 in all four fields, a tempo that no row expects, so a field that
    // chooseTempoRanges forgets to set cannot pass by luck.
    TempoRanges ranges{.min_bpm = -1.0, .max_bpm = -1.0, .tracker = {-1.0, -1.0}};
    const auto problem =
        chooseTempoRanges(row.engine, {.min_bpm = row.min_bpm, .max_bpm = row.max_bpm}, ranges);
    // A refused row ends here, with the message compared whole. Nothing is checked about the
    // ranges after a refusal, so callers should not count on them.
    if (!row.message.empty()) {
        ASSERT_TRUE(problem);
        EXPECT_EQ(*problem, row.message);
        return;
    }
    ASSERT_FALSE(problem) << *problem;
    EXPECT_EQ(ranges.min_bpm, row.taken.min_bpm);
    EXPECT_EQ(ranges.max_bpm, row.taken.max_bpm);
    EXPECT_EQ(ranges.tracker.min_bpm, row.taken.tracker.min_bpm);
    EXPECT_EQ(ranges.tracker.max_bpm, row.taken.tracker.max_bpm);
}

constexpr auto none = std::nullopt;

// The plug-in's range, then the tracker's.
TempoRanges ranges(double plugin_min, double plugin_max, double tracker_min, double tracker_max)
{
    // The four numbers read in pairs: ranges(100, 159, 100, 206) is a plug-in from 100 to 159
    // beside a tracker from 100 to 206.
    return {.min_bpm = plugin_min,
            .max_bpm = plugin_max,
            .tracker = {.min_bpm = tracker_min, .max_bpm = tracker_max}};
}

// With the tracker, a min of 170 is above the detector's default max of 159, so the plug-in gets
// 170 to 206; a max of 80 is below the default min of 85, so it gets 58 to 80. A max of 250
// crosses neither and leaves 85 in place. A min of 210 is past the tracker's own 206 and is
// refused. With the detector, 170 against 159 is refused outright, and its message has no note
// about the tracker's defaults.
INSTANTIATE_TEST_SUITE_P(
    Bounds,
    TempoRangeChoice,
    ::testing::Values(
        RangesRow{"tracker_none_given", Engine::tracker, none, none, ranges(85, 159, 58, 206), ""},
        RangesRow{"detector_none_given", Engine::detector, none, none, ranges(85, 159, 58, 206),
                  ""},
        RangesRow{"tracker_both_given", Engine::tracker, 90, 150, ranges(90, 150, 90, 150), ""},
        RangesRow{"tracker_a_min", Engine::tracker, 100, none, ranges(100, 159, 100, 206), ""},
        RangesRow{"tracker_a_min_past_159", Engine::tracker, 170, none, ranges(170, 206, 170, 206),
                  ""},
        RangesRow{"tracker_a_max_below_85", Engine::tracker, none, 80, ranges(58, 80, 58, 80), ""},
        RangesRow{"tracker_a_max_past_206", Engine::tracker, none, 250, ranges(85, 250, 58, 250),
                  ""},
        RangesRow{"tracker_a_min_past_206",
                  Engine::tracker,
                  210,
                  none,
                  {},
                  "--min and --max must be finite tempos above 0 BPM with --min below --max "
                  "(got --min 210, --max 206); with the tracker a bound not given is its own "
                  "default, 58 or 206 BPM"},
        RangesRow{"tracker_both_wrong_way",
                  Engine::tracker,
                  150,
                  100,
                  {},
                  "--min and --max must be finite tempos above 0 BPM with --min below --max "
                  "(got --min 150, --max 100)"},
        RangesRow{"detector_a_min_past_159",
                  Engine::detector,
                  170,
                  none,
                  {},
                  "--min and --max must be finite tempos above 0 BPM with --min below --max "
                  "(got --min 170, --max 159)"},
        RangesRow{"detector_a_max", Engine::detector, none, 140, ranges(85, 140, 58, 140), ""},
        RangesRow{"tracker_nan",
                  Engine::tracker,
                  std::nan(""),
                  none,
                  {},
                  "--min and --max must be finite tempos above 0 BPM with --min below --max "
                  "(got --min nan, --max 206); with the tracker a bound not given is its own "
                  "default, 58 or 206 BPM"}),
    [](const ::testing::TestParamInfo<RangesRow>& row_info) { return row_info.param.name; });

// An option, a command that takes it and a value it must refuse. The value is text because it is
// used twice, as an argument and as the right side of a line in the file.
struct TableRow
{
    const NumberOption* option;
    std::string command;
    std::string outside; ///< a value past the range
};

void PrintTo(const TableRow& row, std::ostream* os)
{
    *os << row.option->name;
}

using OptionTable = RowTable<TableRow>;

// One declaration feeds all three: the help shows its range and default, the command line and
// the config file refuse a value past the range alike (the file's naming its line and key).
TEST_P(OptionTable, FeedsTheHelpTheCommandLineAndTheConfigFile)
{
    const TableRow& row = GetParam();
    const std::string name = "--" + std::string(row.option->name);

    const CliRun help = runArgs({row.command, "--help"});
    ASSERT_EQ(help.code, 0);
    // The help is compared with rangeText of the same declaration, so a changed range needs no
    // change here.
    EXPECT_NE(help.out.find(rangeText(*row.option)), std::string::npos) << help.out;

    // No --seconds is added to bound the run, since --seconds is itself one of the rows.
    const CliRun given = runArgs({row.command, "--no-config", name, row.outside});
    EXPECT_EQ(given.code, 2) << given.err;
    // rfind with position 0 can match only at the start, so this asks that the error begin with
    // the program and the option. The space after the name keeps a longer option with the same
    // beginning from matching.
    EXPECT_EQ(given.err.rfind("velm-metrivox: " + name + " ", 0), 0u) << given.err;
    EXPECT_NE(given.err.find(" must be "), std::string::npos) << given.err;

    ConfigFolder folder("table-" + std::string(row.option->name));
    // The value is written without quotes, so TOML reads a number, as in fps = 1001. In quotes it
    // would be refused for its type and the range would not be tested.
    const auto file =
        folder.write(std::string(row.option->name) + " = " + row.outside + "\n", "table.toml");
    const CliRun configured = runArgs({row.command, "--config", file.string()});
    EXPECT_EQ(configured.code, 2) << configured.err;
    EXPECT_EQ(configured.err.rfind("velm-metrivox: " + name + " ", 0), 0u) << configured.err;
    // The error is the command line's with the place added in brackets. The file has one line, so
    // the line is 1.
    EXPECT_NE(configured.err.find("(set in " + file.string() + ", line 1, key \"" +
                                  std::string(row.option->name) + "\")"),
              std::string::npos)
        << configured.err;
}

// The values pass the bound on either side: 1001 is just above the 1000 of fps and 301 just above
// the 300 of bpm, while -1500 is below the offset's -1000.
INSTANTIATE_TEST_SUITE_P(Rows,
                         OptionTable,
                         ::testing::Values(TableRow{&live_options::fps, "demo", "1001"},
                                           TableRow{&live_options::min_bpm, "listen", "-5"},
                                           TableRow{&live_options::seconds, "demo", "-1"},
                                           TableRow{&silence_threshold_option, "demo", "3"},
                                           TableRow{&live_options::offset, "listen", "-1500"},
                                           TableRow{&live_options::bpm, "demo", "301"}),
                         [](const auto& row) {
                             std::string n(row.param.option->name);
                             // GoogleTest allows no hyphens in a test's name, so
                             // "silence-threshold" becomes "silencethreshold". Two options that
                             // differed only in hyphens would clash.
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

struct TextRow
{
    const TextOption* option;
    std::string command;
    std::string bad; ///< a value the option's parser (or its list of words) refuses
};

using TextOptionTable = RowTable<TextRow>;

// A text option's declaration feeds the help (its help and the name of its value), and the
// command line and the config file refuse a bad value alike, each naming the option (the file
// also its line and key).
TEST_P(TextOptionTable, FeedsTheHelpTheCommandLineAndTheConfigFile)
{
    const TextRow& row = GetParam();
    const std::string name = "--" + std::string(row.option->name);

    const CliRun help = runArgs({row.command, "--help"});
    ASSERT_EQ(help.code, 0);
    EXPECT_NE(help.out.find(std::string(row.option->help)), std::string::npos) << help.out;
    // Without a name for its value an option has nothing more to show in the help, and the check
    // would only look for its name and a space.
    if (!row.option->value_name.empty()) {
        EXPECT_NE(help.out.find(name + " " + std::string(row.option->value_name)),
                  std::string::npos)
            << help.out;
    }

    // Bounded, should a bad value be taken and the command run.
    const CliRun given = runArgs({row.command, "--no-config", name, row.bad, "--seconds", "0.1"});
    EXPECT_EQ(given.code, 2) << given.err;
    EXPECT_EQ(given.err.rfind("velm-metrivox: " + name, 0), 0u) << given.err;

    ConfigFolder folder("text-" + std::string(row.option->name));
    // Quoted here, unlike the numbers, so the value arrives as a string and is refused by the
    // option's own check, as in engine = "fast".
    const auto file =
        folder.write(std::string(row.option->name) + " = \"" + row.bad + "\"\n", "text.toml");
    const CliRun configured = runArgs({row.command, "--config", file.string(), "--seconds", "0.1"});
    EXPECT_EQ(configured.code, 2) << configured.err;
    // The option, the file with its line, and the key are looked for one by one, so the wording
    // between them may differ from option to option.
    EXPECT_NE(configured.err.find(name), std::string::npos) << configured.err;
    EXPECT_NE(configured.err.find(file.string() + ", line 1"), std::string::npos) << configured.err;
    EXPECT_NE(configured.err.find("key \"" + std::string(row.option->name) + "\""),
              std::string::npos)
        << configured.err;
}

INSTANTIATE_TEST_SUITE_P(Rows,
                         TextOptionTable,
                         ::testing::Values(TextRow{&live_options::engine, "demo", "fast"},
                                           TextRow{&live_options::osc, "listen", "nowhere"},
                                           TextRow{&live_options::osc_prefix, "demo", "velm"},
                                           TextRow{&live_options::osc_in, "demo", "0"},
                                           TextRow{&live_options::web, "listen", "x:y"},
                                           TextRow{&live_options::midi_connect, "demo", ""}),
                         [](const auto& row) {
                             std::string n(row.param.option->name);
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

TEST(ConfigFile, ConfigAndNoConfigExcludeEachOther)
{
    const CliRun run = runArgs({"demo", "--config", "x.toml", "--no-config"});
    EXPECT_EQ(run.code, 2) << run.err;
}

} // namespace
