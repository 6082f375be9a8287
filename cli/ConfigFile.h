// SPDX-License-Identifier: MIT
// ConfigFile: the start-of-show settings in a TOML file, one key per long option of listen and
// demo, read with toml++ (which gives every key its line, so a bad one can be named). Top-level
// keys apply to both commands (each takes those it has); a [listen] or [demo] table applies to
// that command only and wins over the top level. Values are strings, numbers or booleans, and
// arrays of them for the options that repeat (osc). Read once before a command runs.
//   fps = 60
//   osc = ["127.0.0.1:9000", "192.168.1.20/resolume"]
//   [listen]
//   device = "usb"
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// What is wrong with the file: names the file, the line and the key. A usage error.
struct ConfigError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct ConfigEntry
{
    std::string key;                 ///< the long option without "--"
    std::vector<std::string> values; ///< one, or several for an array
    bool array = false;              ///< given as an array
    bool boolean = false;            ///< given as TOML booleans (true, false), not text or numbers
    std::string table;               ///< "" for the top level, else "listen" or "demo"
    std::string where;               ///< "FILE, line N"
};

// $XDG_CONFIG_HOME/velm-metrivox/config.toml, else ~/.config/velm-metrivox/config.toml; none
// when neither variable is set.
std::optional<std::filesystem::path> defaultConfigPath();

// The bounds checked before the file is parsed, so that no file can exhaust the parser: a show's
// settings are a few hundred bytes and keys of at most two parts ([listen] fps).
inline constexpr std::uintmax_t max_config_bytes = 64 * 1024;
inline constexpr int max_config_key_parts = 8; ///< parts of a dotted key or table name
inline constexpr int max_config_nesting = 8;   ///< arrays and inline tables inside each other

// Every entry: the top level's, then each table's, in the file's order. A table other than
// [listen] and [demo], a value of another type, a file past the bounds above, a folder, or a file
// that cannot be read or is not TOML throws ConfigError. Whether a key is an option is the
// caller's to check.
std::vector<ConfigEntry> readConfig(const std::filesystem::path& file);
