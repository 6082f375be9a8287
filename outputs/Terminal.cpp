// SPDX-License-Identifier: MIT
#include "Terminal.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>

bool isTerminal(const std::ostream& out)
{
    return &out == &std::cout && ::isatty(STDOUT_FILENO) == 1;
}

StatusStyle statusStyleFromEnvironment()
{
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') {
            continue;
        }
        std::string v(value);
        std::transform(v.begin(), v.end(), v.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool utf8 =
            v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
        return utf8 ? StatusStyle::unicode : StatusStyle::ascii;
    }
    return StatusStyle::ascii;
}

LiveDisplay::LiveDisplay(std::ostream& out, std::ostream& err, DisplayMode mode, StatusStyle style)
    : out_(out), err_(err), mode_(mode), status_(style)
{
}

void LiveDisplay::jsonLine(std::string_view line)
{
    if (mode_ == DisplayMode::json_lines) {
        out_ << line << '\n';
        out_.flush();
    }
}

void LiveDisplay::frame(const FrameOutputs& frame, std::span<const Event> events)
{
    if (mode_ == DisplayMode::status_line) {
        const std::string_view bytes = status_.update(frame);
        if (status_.changed()) {
            out_ << bytes;
            out_.flush();
        }
        return;
    }
    for (const Event& event : events) {
        out_ << eventJson(event) << '\n';
    }
    if (!events.empty()) {
        out_.flush();
    }
}

void LiveDisplay::message(std::string_view line)
{
    finish();
    err_ << line << '\n';
    err_.flush();
}

void LiveDisplay::finish()
{
    if (mode_ != DisplayMode::status_line) {
        return;
    }
    const std::string_view bytes = status_.finish();
    if (!bytes.empty()) {
        out_ << bytes;
        out_.flush();
    }
}

bool LiveDisplay::outputGood() const
{
    return out_.good();
}
