// SPDX-License-Identifier: MIT
#include "HostPort.h"

#include "Quoted.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <charconv>

namespace {

constexpr std::string_view brackets_for_ipv6 =
    "an IPv6 address goes in brackets, for example [::1]:9000";

// Letters, digits, '-', '_' and '.', in labels that are not empty.
bool isHostName(std::string_view host)
{
    // 253 characters is the longest name DNS can carry in text form, and 63 the longest label.
    if (host.empty() || host.size() > 253) {
        return false;
    }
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
    // The <= lets a trailing '.' yield one more, empty part, so "1.2.3." is refused. After the
    // last part pos is size + 1, which ends the loop.
    for (std::size_t pos = 0; pos <= host.size(); ++parts) {
        std::size_t dot = host.find('.', pos);
        if (dot == std::string_view::npos) {
            dot = host.size();
        }
        const std::string_view part = host.substr(pos, dot - pos);
        const bool digits = !part.empty() && part.size() <= 3 &&
                            part.find_first_not_of("0123456789") == std::string_view::npos &&
                            !(part.size() > 1 && part.front() == '0');
        unsigned value = 0;
        // parts == 4 here means a fifth part has begun, as in "1.2.3.4.5". The digits test comes
        // before from_chars, which would otherwise stop at the first odd character and still
        // report success.
        if (parts == 4 || !digits ||
            std::from_chars(part.data(), part.data() + part.size(), value).ec != std::errc{} ||
            value > 255) {
            return std::nullopt;
        }
        canonical += (parts == 0 ? "" : ".") + std::to_string(value);
        pos = dot + 1;
    }
    // Too few parts also end up here: "1.2.3" leaves the loop with parts at 3.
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
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    const std::size_t dot = name.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    const bool letter =
        last.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") !=
        std::string_view::npos;
    in_addr ignored{};
    return letter && ::inet_aton(host.c_str(), &ignored) == 0;
}

// A numeric IPv6 address (a scope such as %eth0 allowed) in canonical text; no name service is
// asked.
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
    std::array<char, NI_MAXHOST> text{};
    // Turning the parsed address back into text gives one spelling for equal addresses:
    // 0:0:0:0:0:0:0:1 becomes ::1. It reads from found, so the list is freed only after it, and
    // before either return.
    const bool ok = getnameinfo(found->ai_addr, found->ai_addrlen, text.data(), text.size(),
                                nullptr, 0, NI_NUMERICHOST) == 0;
    freeaddrinfo(found);
    if (!ok) {
        return std::nullopt;
    }
    return std::string(text.data());
}

// Decimal digits only (no sign, no space), within the rule's range.
std::optional<std::uint16_t> portOf(std::string_view text, PortZero zero)
{
    // At most five digits, so the value cannot overflow unsigned; 65536 to 99999 are caught by the
    // range test below. Leading zeros pass here, unlike in an address: 00080 is port 80.
    const bool digits_only = !text.empty() && text.size() <= 5 &&
                             text.find_first_not_of("0123456789") == std::string_view::npos;
    unsigned value = 0;
    if (!digits_only ||
        std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc{} ||
        value > 65535 || (value == 0 && zero == PortZero::refused)) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

} // namespace

// Works in three steps: split the text into host and port, check that the parts the form demands
// are there and that the port is valid, then classify the host. The first failure ends it, and
// out.value is filled only at the very end, so a result never holds both a value and a reason.
HostPortParsed parseHostPort(std::string_view text, const HostPortForm& form)
{
    HostPortParsed out;
    const auto fail = [&](std::string why) {
        out.why = std::move(why);
        return out;
    };

    std::string_view host;
    std::optional<std::string_view> port_text;
    bool bracketed = false;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        const std::string_view after =
            close == std::string_view::npos ? std::string_view{} : text.substr(close + 1);
        // After the ']' only ':' may follow, or nothing where the port is optional: [::1] alone
        // suits HOST[:PORT] but is refused for [HOST:]PORT.
        if (close == std::string_view::npos || (!after.empty() && after.front() != ':') ||
            (after.empty() && !form.port_optional)) {
            return fail(inQuotes(text) + " is not a host and port; " +
                        std::string(brackets_for_ipv6));
        }
        // For [::1]:9000 close is 4, so the host is the 3 characters ::1 and the port text is
        // 9000.
        host = text.substr(1, close - 1);
        bracketed = true;
        if (!after.empty()) {
            port_text = after.substr(1);
        }
    } else {
        const auto colon = text.find(':');
        // With two colons and no brackets the port cannot be told from the address: ::1:9000 could
        // be an address on its own.
        if (colon != std::string_view::npos &&
            text.find(':', colon + 1) != std::string_view::npos) {
            return fail("more than one ':'; write HOST:PORT, with an IPv6 address in brackets, "
                        "for example [::1]:9000");
        }
        if (colon != std::string_view::npos) {
            host = text.substr(0, colon);
            port_text = text.substr(colon + 1);
        } else if (form.host_optional) {
            port_text = text;
        } else {
            host = text;
        }
    }

    HostPort value;
    // An empty host passes only when the whole text was taken as the port. For [HOST:]PORT, "9000"
    // equals port_text and goes on, while ":9000" leaves port_text as "9000", differs from the
    // text and is refused.
    if (host.empty() && (bracketed || !form.host_optional || port_text != text)) {
        out.no_host = true;
        return fail("no host");
    }
    const std::string_view range = form.zero == PortZero::picks_a_port
                                       ? " is not a number from 0 to 65535 (0: any free port)"
                                       : " is not a number from 1 to 65535";
    // A ':' with nothing after it still sets port_text, to an empty text, so "host:" is refused
    // even where the port is optional. Without any port text value.port stays empty and the caller
    // has to supply one.
    if (port_text) {
        const auto port = portOf(*port_text, form.zero);
        if (!port) {
            return fail("the port " + inQuotes(*port_text) + std::string(range));
        }
        value.port = *port;
    } else if (!form.port_optional) {
        return fail("no port");
    }

    value.host = std::string(host);
    if (host.empty()) {
        value.kind = HostKind::none;
    } else if (bracketed) {
        auto numeric = numericIpv6(value.host);
        if (!numeric) {
            return fail(inQuotes("[" + value.host + "]") +
                        " is not an IPv6 address; write one in brackets, for example [::1]:9000");
        }
        value.kind = HostKind::ipv6;
        value.numeric = std::move(*numeric);
    } else if (auto quad = dottedQuad(host)) {
        value.kind = HostKind::ipv4;
        value.numeric = std::move(*quad);
    } else if (!isHostName(host)) {
        return fail(inQuotes(host) +
                    " is not a host name or IP address; use letters, digits, '-', '_' and '.', "
                    "or an IPv6 address in brackets such as [::1]:9000");
    } else if (!isNameNotNumber(value.host)) {
        return fail(inQuotes(host) +
                    " is neither an IPv4 address nor a host name; an IPv4 address is four "
                    "numbers from 0 to 255 without leading zeros (for example 192.168.1.20), "
                    "and a host name's last part holds a letter");
    } else {
        value.kind = HostKind::name;
    }
    out.value = std::move(value);
    return out;
}

std::string joinHostPort(std::string_view host, std::uint16_t port)
{
    // Only an IPv6 address holds a ':', so that decides the brackets. The host must come without
    // them, as HostPort keeps it: ::1 and 9000 give [::1]:9000, which parseHostPort reads back.
    const bool ipv6 = host.find(':') != std::string_view::npos;
    std::string out = ipv6 ? "[" + std::string(host) + "]" : std::string(host);
    out += ':';
    out += std::to_string(port);
    return out;
}
