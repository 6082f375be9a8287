// SPDX-License-Identifier: MIT
#include "ConfigFile.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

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
    entry.where = where(file, key.source().begin.line != 0 ? key.source() : node.source());
    const auto bad = [&](std::string_view what) {
        return ConfigError(fmt::format("{}: key \"{}\": {}", entry.where, entry.key, what));
    };
    if (const auto* array = node.as_array()) {
        entry.array = true;
        entry.boolean = !array->empty();
        for (const toml::node& item : *array) {
            auto text = scalarText(item);
            if (!text) {
                throw bad("an array may hold strings, numbers and booleans only");
            }
            entry.boolean = entry.boolean && item.is_boolean();
            entry.values.push_back(std::move(*text));
        }
        return entry;
    }
    auto text = scalarText(node);
    if (!text) {
        throw bad("the value must be a string, a number, a boolean or an array of them");
    }
    entry.boolean = node.is_boolean();
    entry.values.push_back(std::move(*text));
    return entry;
}

// The file's text, refused past max_config_bytes without reading further (a device such as
// /dev/zero has no size to ask for first).
std::string boundedText(const std::filesystem::path& file)
{
    const auto cannot_read = [&] {
        return ConfigError(fmt::format("cannot read the config file {}; name another with "
                                       "--config FILE, or skip it with --no-config",
                                       file.string()));
    };
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) {
        throw ConfigError(fmt::format("the config file {} is a folder, not a file; name a TOML "
                                      "file with --config FILE, or skip it with --no-config",
                                      file.string()));
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw cannot_read();
    }
    std::string text(max_config_bytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) {
        throw cannot_read();
    }
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_config_bytes) {
        throw ConfigError(fmt::format("the config file {} is larger than {} KiB, the most a "
                                      "config file may be; a show's settings take a few lines",
                                      file.string(), max_config_bytes / 1024));
    }
    return text;
}

// Refuses a key or table name of more than max_config_key_parts dotted parts and arrays or
// inline tables nested more than max_config_nesting deep, before the parser (which recurses on
// both) sees them. Reads strings and comments only to skip them; the parser judges the rest.
void checkShape(const std::filesystem::path& file, std::string_view text)
{
    int line = 1;
    int dots = 0;  // dots since the last '=', ',', bracket or line end
    int depth = 0; // open brackets and braces
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            const bool multi = text.substr(i, 3) == std::string(3, c);
            const std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
            std::size_t j = i + close.size();
            for (; j < text.size(); ++j) {
                if (c == '"' && text[j] == '\\') {
                    ++j; // the escaped character, whatever it is
                    continue;
                }
                if (text[j] == '\n') {
                    ++line;
                }
                if (text.substr(j, close.size()) == close) {
                    break;
                }
            }
            i = std::min(j + close.size(), text.size()) - 1;
            continue;
        }
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') {
                ++i;
            }
            continue;
        }
        if (c == '.') {
            if (++dots >= max_config_key_parts) {
                throw ConfigError(fmt::format("{}, line {}: a key of more than {} dotted parts; a "
                                              "setting's key has at most two (for example "
                                              "[listen] fps)",
                                              file.string(), line, max_config_key_parts));
            }
            continue;
        }
        if (c == '[' || c == '{') {
            if (++depth > max_config_nesting) {
                throw ConfigError(fmt::format("{}, line {}: arrays or inline tables nested more "
                                              "than {} deep; a setting holds at most one array",
                                              file.string(), line, max_config_nesting));
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        if (c == '\n') {
            ++line;
        }
        if (c == '=' || c == ',' || c == '\n' || c == '[' || c == ']' || c == '{' || c == '}') {
            dots = 0;
        }
    }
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
    const std::string text = boundedText(file);
    checkShape(file, text);
    toml::table root;
    try {
        root = toml::parse(text, file.string());
    } catch (const toml::parse_error& e) {
        throw ConfigError(fmt::format("{}, line {}: not TOML: {}", file.string(),
                                      e.source().begin.line, e.description()));
    }
    std::vector<ConfigEntry> top;
    std::vector<ConfigEntry> tables;
    for (const auto& [key, node] : root) {
        if (const auto* table = node.as_table()) {
            if (key.str() != "listen" && key.str() != "demo") {
                throw ConfigError(fmt::format("{}: unknown table [{}]; the tables are [listen] "
                                              "and [demo]",
                                              where(file, key.source()), key.str()));
            }
            for (const auto& [inner_key, inner] : *table) {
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
    top.insert(top.end(), tables.begin(), tables.end());
    return top;
}
