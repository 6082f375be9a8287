// SPDX-License-Identifier: MIT
#include "OscDestination.h"

#include "HostPort.h"
#include "Quoted.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>

namespace {

// Turns the text of --osc and --osc-prefix into checked values or a usage error, and supplies
// preset names, default ports and numeric addresses. parseOscDestination cuts the text at the
// first '/', matches the preset, splits the rest with parseHostPort, fills in a default port and
// calls the resolver last, so a text that is wrong in form fails without a lookup. Both parsers
// set either value or error, never both. The functions share no state.
constexpr std::string_view destination_usage =
    "use HOST:PORT[/PRESET], for example 127.0.0.1:9000 or 192.168.1.20/resolume";

std::string destinationError(std::string_view text, std::string_view what)
{
    std::string out = "--osc ";
    out += inQuotes(text);
    out += ": ";
    out += what;
    return out;
}

// Matches against presetName, so the spellings taken here are the ones describe prints. The match
// is exact: "Resolume" or an empty name gives nullopt. A new preset must join this list too, or
// the option will refuse it.
std::optional<OscPreset> presetOf(std::string_view name)
{
    for (const OscPreset p : {OscPreset::generic, OscPreset::resolume, OscPreset::chromatik}) {
        if (name == presetName(p)) {
            return p;
        }
    }
    return std::nullopt;
}

// The numeric text of an address from getaddrinfo.
std::optional<std::string> numericText(const addrinfo& info)
{
    std::array<char, NI_MAXHOST> text{};
    // NI_NUMERICHOST formats the address itself instead of asking the name service for a name; the
    // null service leaves the port out.
    if (getnameinfo(info.ai_addr, info.ai_addrlen, text.data(), text.size(), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
        return std::nullopt;
    }
    return std::string(text.data());
}

} // namespace

std::string_view presetName(OscPreset preset)
{
    switch (preset) {
    case OscPreset::generic:
        return "generic";
    case OscPreset::resolume:
        return "resolume";
    case OscPreset::chromatik:
        return "chromatik";
    }
    // Reached only when preset holds a value outside the enumerators. As the switch has no default
    // label, compilers can warn about an unhandled one.
    return "generic";
}

std::uint16_t defaultPort(OscPreset preset)
{
    switch (preset) {
    case OscPreset::generic:
        return 0;
    case OscPreset::resolume:
        return 7000;
    case OscPreset::chromatik:
        return 3030;
    }
    return 0;
}

std::string describe(const OscDestination& destination)
{
    return joinHostPort(destination.host, destination.port) + "/" +
           std::string(presetName(destination.preset));
}

std::optional<std::string> resolveHost(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    // No AI_ADDRCONFIG: it drops IPv4 on a machine whose only IPv4 address is loopback.
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    const addrinfo* pick = nullptr;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
        if (a->ai_family == AF_INET6 && pick == nullptr) {
            pick = a;
        }
    }
    std::optional<std::string> text;
    if (pick != nullptr) {
        // pick points into the list, so its text must be copied out before freeaddrinfo.
        text = numericText(*pick);
    }
    freeaddrinfo(found);
    return text;
}

OscParsed<OscDestination> parseOscDestination(std::string_view text, const OscHostResolver& resolve)
{
    OscParsed<OscDestination> out;
    const auto fail = [&](std::string_view what) {
        out.error = destinationError(text, what);
        return out;
    };
    if (text.empty()) {
        return fail(std::string("no destination; ") + std::string(destination_usage));
    }

    // Neither hosts nor ports hold a '/', so the first one starts the preset.
    OscDestination d;
    std::string_view host_port = text;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        host_port = text.substr(0, slash);
        // Everything after the first '/' is the name, so "host/" has an empty preset and
        // "host/resolume/x" asks for "resolume/x"; both are refused.
        const std::string_view name = text.substr(slash + 1);
        const auto preset = presetOf(name);
        if (!preset) {
            return fail("unknown preset " + inQuotes(name) +
                        "; the presets are generic, resolume (port 7000 by default) and "
                        "chromatik (port 3030 by default)");
        }
        d.preset = *preset;
    }

    auto split = parseHostPort(host_port, destination_form);
    if (!split) {
        return fail(split.no_host ? "no host; " + std::string(destination_usage) : split.why);
    }
    HostPort& hp = *split.value;
    if (hp.port) {
        d.port = *hp.port;
    } else {
        // Needs the preset settled above: resolume gives 7000, while generic gives 0, which here
        // means that a port must be typed.
        d.port = defaultPort(d.preset);
        if (d.port == 0) {
            return fail("no port; the generic preset needs one (HOST:PORT), only resolume (7000) "
                        "and chromatik (3030) have a default port");
        }
    }
    d.host = std::move(hp.host);
    // Only a name reaches the resolver, the one step here that may block.
    if (hp.kind == HostKind::name) {
        auto numeric = resolve(d.host);
        if (!numeric) {
            return fail("the host " + inQuotes(d.host) +
                        " does not resolve; check the name, or give its IP address");
        }
        d.address = std::move(*numeric);
    } else {
        d.address = std::move(hp.numeric); // a number: nothing to look up
    }
    out.value = std::move(d);
    return out;
}

OscParsed<std::string> parseOscPrefix(std::string_view text)
{
    OscParsed<std::string> out;
    const auto fail = [&](std::string_view why) {
        out.error = "--osc-prefix " + inQuotes(text) + ": " + std::string(why) +
                    "; use '/' and names of printable ASCII characters with no space and none "
                    "of # * , ? [ ] { }, for example /velm or /stage/left";
        return out;
    };
    // Checked first because the other messages quote the whole text, which is then at most 256
    // bytes long.
    if (text.size() > max_osc_prefix_bytes) {
        // The value itself, shortened: it may be very long.
        out.error = "--osc-prefix " + inQuotes(std::string(text.substr(0, 32)) + "...") + " (" +
                    std::to_string(text.size()) + " bytes): is longer than " +
                    std::to_string(max_osc_prefix_bytes) +
                    " bytes; an OSC message must fit one UDP datagram, so keep the prefix short, "
                    "for example /velm or /stage/left";
        return out;
    }
    // The empty test must come first: front() on an empty view is undefined.
    if (text.empty() || text.front() != '/') {
        return fail("does not start with '/'");
    }
    constexpr std::string_view pattern_characters = "#*,?[]{}";
    char previous = '\0';
    for (const char c : text) {
        if (c == ' ') {
            return fail("contains a space");
        }
        // The cast makes the test independent of whether char is signed: the UTF-8 byte 0xC3
        // compares as 195, above 0x7e.
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
            return fail("contains a character that is not printable ASCII");
        }
        if (pattern_characters.find(c) != std::string_view::npos) {
            return fail(std::string("contains '") + c + "', which OSC keeps for patterns");
        }
        // previous starts as NUL, so the leading '/' passes, while the second '/' of "/velm//a"
        // fails.
        if (c == '/' && previous == '/') {
            return fail("has an empty name between two '/'");
        }
        previous = c;
    }
    // previous now holds the last character, so a lone "/" is refused here as well as "/velm/".
    if (previous == '/') {
        return fail("ends with '/' (the addresses add their own)");
    }
    out.value = std::string(text);
    return out;
}
