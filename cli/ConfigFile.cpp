// SPDX-License-Identifier: MIT
#include "ConfigFile.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Puts the first line of the region in the form ConfigEntry::where holds, so errors raised here
// and ones a caller builds from an entry name the place alike.
std::string where(const std::filesystem::path& file, const toml::source_region& source)
{
    return fmt::format("{}, line {}", file.string(), source.begin.line);
}

// One scalar as the option's text; none for a type no option takes (a table, a date).
std::optional<std::string> scalarText(const toml::node& node)
{
    // Each as_ call matches its own node type only and converts nothing, so 60 stays "60" and the
    // quoted "60" gives the same text.
    if (const auto* s = node.as_string()) {
        return s->get();
    }
    if (const auto* i = node.as_integer()) {
        return std::to_string(i->get());
    }
    // fmt prints the shortest text that reads back as the same double: 0.1 gives "0.1", where
    // std::to_string would give "0.100000".
    if (const auto* f = node.as_floating_point()) {
        return fmt::format("{}", f->get());
    }
    if (const auto* b = node.as_boolean()) {
        return b->get() ? std::string("true") : std::string("false");
    }
    return std::nullopt;
}

ConfigEntry entryOf(const std::filesystem::path& file,
                    const toml::key& key,
                    const toml::node& node,
                    std::string_view table)
{
    ConfigEntry entry;
    entry.key = std::string(key.str());
    entry.table = std::string(table);
    // Lines count from 1, so 0 means the key carries no position; the value's position stands in.
    entry.where = where(file, key.source().begin.line != 0 ? key.source() : node.source());
    // Builds the error without throwing it. It reads entry by reference, so key and where must be
    // filled in first.
    const auto bad = [&](std::string_view what) {
        return ConfigError(fmt::format("{}: key \"{}\": {}", entry.where, entry.key, what));
    };
    // An empty array gives an entry with no values, so check before taking values[0]. A nested
    // array or a table inside fails in scalarText and is refused.
    if (const auto* array = node.as_array()) {
        entry.array = true;
        for (const toml::node& item : *array) {
            auto text = scalarText(item);
            if (!text) {
                throw bad("an array may hold strings, numbers and booleans only");
            }
            entry.values.push_back(std::move(*text));
        }
        return entry;
    }
    auto text = scalarText(node);
    if (!text) {
        throw bad("the value must be a string, a number, a boolean or an array of them");
    }
    entry.values.push_back(std::move(*text));
    return entry;
}

} // namespace

std::optional<std::filesystem::path> defaultConfigPath()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // A variable set to the empty string counts as unset; otherwise the path would come out
    // relative to the working directory.
    if (xdg != nullptr && *xdg != '\0') {
        return std::filesystem::path(xdg) / "velm-metrivox" / "config.toml";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        return std::filesystem::path(home) / ".config" / "velm-metrivox" / "config.toml";
    }
    return std::nullopt;
}

std::vector<ConfigEntry> readConfig(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    // A missing file throws too, even at the default path; a caller for whom that file is optional
    // has to test for it first.
    if (!in) {
        throw ConfigError(fmt::format("cannot read the config file {}; name another with "
                                      "--config FILE, or skip it with --no-config",
                                      file.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    toml::table root;
    try {
        root = toml::parse(text.str(), file.string());
    } catch (const toml::parse_error& e) {
        // Rethrown as ConfigError so callers handle one type for unreadable, malformed and misused
        // files.
        throw ConfigError(fmt::format("{}, line {}: not TOML: {}", file.string(),
                                      e.source().begin.line, e.description()));
    }
    std::vector<ConfigEntry> top;
    std::vector<ConfigEntry> tables;
    for (const auto& [key, node] : root) {
        if (const auto* table = node.as_table()) {
            // Dotted keys and inline tables arrive here as well: listen.device = "usb" is the same
            // as device under [listen].
            if (key.str() != "listen" && key.str() != "demo") {
                throw ConfigError(fmt::format("{}: unknown table [{}]; the tables are [listen] "
                                              "and [demo]",
                                              where(file, key.source()), key.str()));
            }
            for (const auto& [inner_key, inner] : *table) {
                // Tables nest one level only. An array of tables is not a table node, so it goes
                // on to entryOf, which rejects its items.
                if (inner.is_table()) {
                    throw ConfigError(fmt::format("{}: unknown table [{}.{}]",
                                                  where(file, inner_key.source()), key.str(),
                                                  inner_key.str()));
                }
                tables.push_back(entryOf(file, inner_key, inner, key.str()));
            }
            continue;
        }
        top.push_back(entryOf(file, key, node, ""));
    }
    // Top-level entries go first wherever root yields the tables. Duplicates are kept: fps = 60
    // above and fps = 30 in [listen] return both, 60 first, so applying them in order lets the
    // table win.
    top.insert(top.end(), tables.begin(), tables.end());
    return top;
}
