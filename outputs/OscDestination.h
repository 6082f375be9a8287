// SPDX-License-Identifier: MIT
// OscDestination: where OSC messages go, parsed from the command line's --osc HOST[:PORT][/PRESET]
// and --osc-prefix PATH. Host names are resolved here, once, so that nothing looks a name up while
// the program runs. Parsing happens before the run; none of it is for the frame path.
//
// Grammar of a destination:
//   HOST[:PORT][/PRESET]
//   HOST    a host name (letters, digits, '-', '_', '.'; its last label holds a letter), an
//           IPv4 address (a dotted quad: four decimal numbers 0 to 255, no leading zeros), or an
//           IPv6 address in brackets ([::1]); a name is resolved now, IPv4 preferred when it
//           has both; an address is never sent to the resolver, and nothing else that looks
//           like a number is taken (1.2.3, 256.1.1.1, 010.0.0.1, 0x7f000001)
//   PORT    1 to 65535; optional for the presets that have a default port
//   PRESET  generic (the default; needs a port), resolume (port 7000), chromatik (port 3030)
// e.g. 127.0.0.1:9000, 192.168.1.20/resolume, studio.local:7001/resolume, [::1]:3030/chromatik.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

enum class OscPreset : std::uint8_t {
    generic,  ///< PREFIX/bpm, PREFIX/beat, PREFIX/latched
    resolume, ///< Resolume Arena/Avenue's composition tempo
    chromatik ///< Chromatik's (LX) tempo and beat within the bar
};

/// The preset's name as the option takes it ("generic", "resolume", "chromatik").
std::string_view presetName(OscPreset preset);

/// The preset's default port, or 0 when it has none (generic).
std::uint16_t defaultPort(OscPreset preset);

struct OscDestination
{
    std::string host;    ///< as given (an IPv6 address without its brackets)
    std::string address; ///< numeric IP address the host resolved to
    std::uint16_t port = 0;
    OscPreset preset = OscPreset::generic;

    friend bool operator==(const OscDestination&, const OscDestination&) = default;
};

/// The destination as the option would name it in full: "127.0.0.1:9000/generic",
/// "[::1]:7000/resolume".
std::string describe(const OscDestination& destination);

/// A parsed value, or the usage error that says what was wrong and what is allowed.
template <typename T> struct OscParsed
{
    std::optional<T> value; ///< set when the text was good
    std::string error;      ///< the message when it was not (names the option and the value)

    explicit operator bool() const { return value.has_value(); }
};

/// Resolves a host name (or a numeric IPv4 address) to a numeric IP address; nullopt when it does
/// not resolve. May block while the name service answers.
using OscHostResolver = std::function<std::optional<std::string>(const std::string& host)>;

/// The system's resolver (getaddrinfo): the first IPv4 address of the name, else its first IPv6
/// address.
std::optional<std::string> resolveHost(const std::string& host);

/// Parses one --osc value.
OscParsed<OscDestination> parseOscDestination(std::string_view text,
                                              const OscHostResolver& resolve = resolveHost);

/// The generic preset's address prefix when --osc-prefix is not given.
inline constexpr std::string_view default_osc_prefix = "/velm";

/// The longest --osc-prefix, in bytes: the longest generic address (the prefix and "/latched"),
/// padded, with its type tags and argument, stays far inside one UDP datagram (and the buffers of
/// the receiving programs).
inline constexpr std::size_t max_osc_prefix_bytes = 256;

/// Parses an --osc-prefix value: '/' then names separated by '/', no empty name, printable ASCII
/// only, no space and none of OSC's pattern characters # * , ? [ ] { }; at most
/// max_osc_prefix_bytes long.
OscParsed<std::string> parseOscPrefix(std::string_view text);
