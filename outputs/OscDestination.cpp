// SPDX-License-Identifier: MIT
#include "OscDestination.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <charconv>

namespace {

// Turns the text of --osc and --osc-prefix into checked values, or into one error message that
// quotes the text back. parseOscDestination() cuts the text at '/', then at the port's ':', and
// settles preset, port and address in that order, because a missing port depends on the preset and
// the lookup, which may block, should come last. The host is tried as bracketed IPv6, then as a
// dotted quad, then as a name for the resolver. The checks it calls report failure as nullopt or
// false, and the parser chooses the wording. No state is kept between calls.
constexpr std::string_view destination_form =
    "use HOST:PORT[/PRESET], for example 127.0.0.1:9000 or 192.168.1.20/resolume";

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}

std::string destinationError(std::string_view text, std::string_view what)
{
    std::string out = "--osc ";
    out += quoted(text);
    out += ": ";
    out += what;
    return out;
}

// Compares with presetName() so that each spelling is written once. The match is exact and
// case-sensitive, and an empty name (the text ended in '/') matches nothing. A new enumerator must
// also join this list, or its name is refused as unknown.
std::optional<OscPreset> presetOf(std::string_view name)
{
    for (const OscPreset p : {OscPreset::generic, OscPreset::resolume, OscPreset::chromatik}) {
        if (name == presetName(p)) {
            return p;
        }
    }
    return std::nullopt;
}

// Letters, digits, '-', '_' and '.', in labels that are not empty.
bool isHostName(std::string_view host)
{
    // 253 characters is the DNS limit for a whole name in text form.
    if (host.empty() || host.size() > 253) {
        return false;
    }
    // Characters seen in the current label. Zero at a '.' means an empty label, which rejects
    // ".a", "a..b" and a lone ".".
    std::size_t label = 0;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        // The count goes up only for an allowed character, so a label of 63, the DNS limit, passes
        // and the 64th character fails.
        if (!ok || ++label > 63) {
            return false;
        }
    }
    return true; // a trailing '.' (a fully qualified name) is fine
}

// Four decimal numbers from 0 to 255 separated by '.', without leading zeros (which the C
// library would read as octal): the address in its canonical text, or nothing.
std::optional<std::string> dottedQuad(std::string_view host)
{
    std::string canonical;
    std::size_t parts = 0;
    // The bound is <= so that text ending in '.' gets one more round with an empty part: "1.2.3."
    // fails there instead of passing as three parts. After the last part pos becomes size + 1,
    // which ends the loop.
    for (std::size_t pos = 0; pos <= host.size(); ++parts) {
        std::size_t dot = host.find('.', pos);
        if (dot == std::string_view::npos) {
            dot = host.size();
        }
        const std::string_view part = host.substr(pos, dot - pos);
        // At most three digits, so the conversion below cannot overflow. "0" passes, "010" does
        // not.
        const bool digits = !part.empty() && part.size() <= 3 &&
                            part.find_first_not_of("0123456789") == std::string_view::npos &&
                            !(part.size() > 1 && part.front() == '0');
        unsigned value = 0;
        // parts == 4 here means a fifth part has begun, as in 1.2.3.4.5.
        if (parts == 4 || !digits ||
            std::from_chars(part.data(), part.data() + part.size(), value).ec != std::errc{} ||
            value > 255) {
            return std::nullopt;
        }
        canonical += (parts == 0 ? "" : ".") + std::to_string(value);
        pos = dot + 1;
    }
    if (parts != 4) {
        return std::nullopt;
    }
    return canonical;
}

// A host name as opposed to a number: its last label (before any trailing '.') holds a letter,
// so that all-digit forms such as 1.2.3 or 256.1.1.1 never reach the resolver, and the C library
// does not read it as a number either (0x7f000001 is 127.0.0.1 to inet_aton).
bool isNameNotNumber(const std::string& host)
{
    std::string_view name = host;
    // Without this, the last label of "studio.local." would be the empty text after the dot, and a
    // valid name would be refused.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    const std::size_t dot = name.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    const bool letter =
        last.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
        std::string_view::npos;
    in_addr ignored{};
    // Both tests are needed: 0x7f000001 holds letters but inet_aton() reads it as an address,
    // while 1.2.3 fails on the letter test alone.
    return letter && ::inet_aton(host.c_str(), &ignored) == 0;
}

// The numeric text of an address from getaddrinfo.
std::optional<std::string> numericText(const addrinfo& info)
{
    std::array<char, NI_MAXHOST> text{};
    // NI_NUMERICHOST formats the address itself, so there is no reverse lookup. The result is text
    // with a closing NUL, which the string built below relies on.
    if (getnameinfo(info.ai_addr, info.ai_addrlen, text.data(), text.size(), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
        return std::nullopt;
    }
    return std::string(text.data());
}

// A numeric IPv6 address (a scope such as %eth0 allowed); no name service is asked.
std::optional<std::string> numericIpv6(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    // The text must be copied out before the list is freed, since found points into it. The result
    // is the library's own spelling: 0:0:0:0:0:0:0:1 comes back as ::1.
    auto text = numericText(*found);
    freeaddrinfo(found);
    return text;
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
    // Reached only by a value that is no enumerator. The switch has no default label, so compilers
    // that warn about unhandled enumerators can point here when a preset is added.
    return "generic";
}

// Zero works as "none" because 0 is never accepted as a typed port; parseOscDestination() turns it
// into the "no port" error.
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
    // A colon can only come from an IPv6 address, as parsed names and IPv4 addresses hold none.
    // The host is printed as typed, not the address it resolved to.
    const bool ipv6 = destination.host.find(':') != std::string::npos;
    std::string out = ipv6 ? "[" + destination.host + "]" : destination.host;
    out += ':';
    out += std::to_string(destination.port);
    out += '/';
    out += presetName(destination.preset);
    return out;
}

std::optional<std::string> resolveHost(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type is enough: without it getaddrinfo() may list the same address once for each
    // type.
    hints.ai_socktype = SOCK_DGRAM;
    // No AI_ADDRCONFIG: it drops IPv4 on a machine whose only IPv4 address is loopback.
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    const addrinfo* pick = nullptr;
    // The first IPv4 entry ends the search; an IPv6 entry is kept only while nothing is picked. A
    // list of v6 A, v6 B, v4 C gives C, and A, B alone gives A.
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
        text = numericText(*pick);
    }
    freeaddrinfo(found);
    return text;
}

OscParsed<OscDestination> parseOscDestination(std::string_view text, const OscHostResolver& resolve)
{
    OscParsed<OscDestination> out;
    // out.value is still empty whenever this runs, because it is set only at the very end, so a
    // result never holds both a value and an error.
    const auto fail = [&](std::string_view what) {
        out.error = destinationError(text, what);
        return out;
    };
    if (text.empty()) {
        return fail(std::string("no destination; ") + std::string(destination_form));
    }

    // Neither hosts nor ports hold a '/', so the first one starts the preset.
    OscDestination d;
    std::string_view host_port = text;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        host_port = text.substr(0, slash);
        const std::string_view name = text.substr(slash + 1);
        const auto preset = presetOf(name);
        if (!preset) {
            return fail("unknown preset " + quoted(name) +
                        "; the presets are generic, resolume (port 7000 by default) and "
                        "chromatik (port 3030 by default)");
        }
        d.preset = *preset;
    }

    std::string_view host;
    // Absent and empty differ: "host" leaves this unset and may take the preset's port, while
    // "host:" sets it to empty text and is refused below.
    std::optional<std::string_view> port_text;
    bool bracketed = false;
    if (!host_port.empty() && host_port.front() == '[') {
        const auto close = host_port.find(']');
        const std::string_view after =
            close == std::string_view::npos ? std::string_view{} : host_port.substr(close + 1);
        // After ']' comes either nothing or ':', so "[::1]9000" is refused.
        if (close == std::string_view::npos || (!after.empty() && after.front() != ':')) {
            return fail(quoted(host_port) +
                        " is not a host and port; an IPv6 address goes in brackets, for example "
                        "[::1]:9000");
        }
        // For "[::1]:9000" close is 4, so three characters from index 1 give "::1". "[]" gives an
        // empty host, caught below.
        host = host_port.substr(1, close - 1);
        bracketed = true;
        if (!after.empty()) {
            port_text = after.substr(1);
        }
    } else {
        // With two colons it is unclear where the host ends: ::1:9000 could be an address alone or
        // an address and a port.
        const auto colon = host_port.find(':');
        if (colon != std::string_view::npos &&
            host_port.find(':', colon + 1) != std::string_view::npos) {
            return fail("more than one ':'; write HOST:PORT, with an IPv6 address in brackets, "
                        "for example [::1]:9000");
        }
        host = host_port.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = host_port.substr(colon + 1);
        }
    }

    if (host.empty()) {
        return fail(std::string("no host; ") + std::string(destination_form));
    }

    if (port_text) {
        unsigned value = 0;
        const char* begin = port_text->data();
        const char* end = begin + port_text->size();
        const auto [ptr, ec] = std::from_chars(begin, end, value);
        // The length limit also refuses padded forms such as 009000. 65536 has five digits and
        // falls to the range test instead.
        const bool digits_only =
            !port_text->empty() && port_text->size() <= 5 &&
            port_text->find_first_not_of("0123456789") == std::string_view::npos;
        if (!digits_only || ec != std::errc{} || ptr != end || value == 0 || value > 65535) {
            return fail("the port " + quoted(*port_text) + " is not a number from 1 to 65535");
        }
        d.port = static_cast<std::uint16_t>(value);
    } else {
        d.port = defaultPort(d.preset);
        if (d.port == 0) {
            return fail("no port; the generic preset needs one (HOST:PORT), only resolume (7000) "
                        "and chromatik (3030) have a default port");
        }
    }

    d.host = std::string(host);
    // The brackets decide the route: what stands inside them is checked as IPv6 and never reaches
    // the resolver, even when it looks like a name.
    if (bracketed) {
        auto numeric = numericIpv6(d.host);
        if (!numeric) {
            return fail(quoted(std::string("[") + d.host + "]") +
                        " is not an IPv6 address; write one in brackets, for example [::1]:9000");
        }
        d.address = std::move(*numeric);
    } else if (auto quad = dottedQuad(host)) {
        d.address = std::move(*quad); // a number: nothing to look up
    } else {
        // The character check comes first so that a stray symbol gets its own message; the number
        // check then explains forms such as 256.1.1.1.
        if (!isHostName(host)) {
            return fail(quoted(host) +
                        " is not a host name or IP address; use letters, digits, '-', '_' and "
                        "'.', or an IPv6 address in brackets such as [::1]:9000");
        }
        if (!isNameNotNumber(d.host)) {
            return fail(quoted(host) +
                        " is neither an IPv4 address nor a host name; an IPv4 address is four "
                        "numbers from 0 to 255 without leading zeros (for example 192.168.1.20), "
                        "and a host name's last part holds a letter");
        }
        // The only call to the resolver, made once everything else has passed, so a typing error
        // is reported without waiting for the name service.
        auto numeric = resolve(d.host);
        if (!numeric) {
            return fail("the host " + quoted(host) +
                        " does not resolve; check the name, or give its IP address");
        }
        d.address = std::move(*numeric);
    }
    out.value = std::move(d);
    return out;
}

OscParsed<std::string> parseOscPrefix(std::string_view text)
{
    OscParsed<std::string> out;
    const auto fail = [&](std::string_view why) {
        out.error = "--osc-prefix " + quoted(text) + ": " + std::string(why) +
                    "; use '/' and names of printable ASCII characters with no space and none "
                    "of # * , ? [ ] { }, for example /velm or /stage/left";
        return out;
    };
    // Checked before the rest because the other messages quote the whole text; past this point it
    // is at most max_osc_prefix_bytes long.
    if (text.size() > max_osc_prefix_bytes) {
        // The value itself, shortened: it may be very long.
        out.error = "--osc-prefix " + quoted(std::string(text.substr(0, 32)) + "...") + " (" +
                    std::to_string(text.size()) + " bytes): is longer than " +
                    std::to_string(max_osc_prefix_bytes) +
                    " bytes; an OSC message must fit one UDP datagram, so keep the prefix short, "
                    "for example /velm or /stage/left";
        return out;
    }
    if (text.empty() || text.front() != '/') {
        return fail("does not start with '/'");
    }
    constexpr std::string_view pattern_characters = "#*,?[]{}";
    char previous = '\0';
    for (const char c : text) {
        // A space is also below 0x21, so the next test would catch it too, but with a vaguer
        // message.
        if (c == ' ') {
            return fail("contains a space");
        }
        // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
        // negative numbers.
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) {
            return fail("contains a character that is not printable ASCII");
        }
        if (pattern_characters.find(c) != std::string_view::npos) {
            return fail(std::string("contains '") + c + "', which OSC keeps for patterns");
        }
        if (c == '/' && previous == '/') {
            return fail("has an empty name between two '/'");
        }
        previous = c;
    }
    // This also refuses "/" alone. "/velm/" followed by "/bpm" would make "/velm//bpm", with an
    // empty name in the middle.
    if (previous == '/') {
        return fail("ends with '/' (the addresses add their own)");
    }
    out.value = std::string(text);
    return out;
}
