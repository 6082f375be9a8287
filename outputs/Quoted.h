// SPDX-License-Identifier: MIT
// inQuotes: a value as the usage messages show it, between double quotes. Not for the frame path.
#pragma once

#include <string>
#include <string_view>

inline std::string inQuotes(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}
