// SPDX-License-Identifier: MIT
// HostPort: the one reader of the HOST:PORT values of the options that name a network address
// (--osc, --osc-in, --web). It splits the text, checks the host's form and the port by the rule
// the option gives, and answers the reason when the text is wrong; the caller puts its option's
// name and form around the reason, and resolves a host name when it needs an address. Parsing
// happens before a run; none of it is for the frame path.
//
// Grammar:
//   HOST:PORT, [HOST:]PORT (a text without ':' is the port) or HOST[:PORT] (a text without ':' is
//   the host), as the option's form says; everything after the first '/' is the caller's
//   HOST   an IPv4 address (a dotted quad: four decimal numbers 0 to 255, no leading zeros), an
//          IPv6 address in brackets ([::1]), or a host name (letters, digits, '-', '_', '.'; its
//          last label holds a letter), so that nothing else that looks like a number is taken
//          (1.2.3, 256.1.1.1, 010.0.0.1, 0x7f000001) and never reaches a resolver
//   PORT   1 to 65535, decimal digits only; 0 too where the option lets the system pick a free
//          port (a listener whose port is told back, such as the web page's URL)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class HostKind : std::uint8_t {
    none, ///< no host was given ([HOST:]PORT with only the port)
    ipv4, ///< a dotted quad
    ipv6, ///< an IPv6 address, given in brackets
    name  ///< a host name, to be resolved by the caller
};

/// What port 0 means to an option.
enum class PortZero : std::uint8_t {
    refused,     ///< a port is 1 to 65535 (a destination, or a listener others must find)
    picks_a_port ///< 0 asks the system for a free port, which the caller tells back
};

/// The form of an option's value.
struct HostPortForm
{
    bool host_optional = false; ///< [HOST:]PORT
    bool port_optional = false; ///< HOST[:PORT]; not together with host_optional
    PortZero zero = PortZero::refused;
};

/// The forms the options use. A destination (--osc: HOST[:PORT], the preset may name the port);
/// a listener others must find (--osc-in: [HOST:]PORT, 1 to 65535); a listener whose port is
/// told back, where 0 picks a free one (--web: its URL is printed).
inline constexpr HostPortForm destination_form{.port_optional = true};
inline constexpr HostPortForm listener_form{.host_optional = true};
inline constexpr HostPortForm told_listener_form{.host_optional = true,
                                                 .zero = PortZero::picks_a_port};

struct HostPort
{
    std::string host;                  ///< as given, an IPv6 address without its brackets
    HostKind kind = HostKind::none;    ///< what the host is
    std::string numeric;               ///< the address in canonical text (ipv4, ipv6); "" else
    std::optional<std::uint16_t> port; ///< none only where the form lets it out

    friend bool operator==(const HostPort&, const HostPort&) = default;
};

/// The parsed value, or why the text is wrong ("no host", "the port \"x\" is not a number from 1
/// to 65535", ...), for the caller to put after its option's name and the text.
struct HostPortParsed
{
    std::optional<HostPort> value;
    std::string why;
    bool no_host = false; ///< the reason is only that no host was given: add the option's form

    explicit operator bool() const { return value.has_value(); }
};

/// Parses text (up to any '/', which the caller has taken off) by the form.
HostPortParsed parseHostPort(std::string_view text, const HostPortForm& form);

/// "host:port", "[v6]:port": an address as the options take it.
std::string joinHostPort(std::string_view host, std::uint16_t port);
