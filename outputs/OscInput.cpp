// SPDX-License-Identifier: MIT
#include "OscInput.h"

#include "HostPort.h"
#include "Quoted.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <lo/lo.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

namespace {

// Receives OSC messages over UDP, turns them into Controls for a queue, and parses the option that
// says where to listen. start binds the address from parseOscListen and launches run on its own
// thread, which waits on the socket and a wake pipe and sends each datagram through handlePacket,
// handleBundle and handleMessage. The addresses table decides how a message becomes a Control.
// stop wakes and joins the thread before closing the descriptors, because run still uses them. The
// counters are atomics, so other threads can read them while messages arrive.
constexpr std::size_t max_datagram = 65536; ///< bytes, the largest UDP payload
// Bounds the recursion of handleBundle. The outermost bundle has depth 0, so eight nested levels
// are opened and a bundle at depth 8 counts as malformed; a plain message at that depth is still
// handled.
constexpr int max_bundle_depth = 8;

// Needs four readable bytes at p, in any alignment. Each byte is widened to unsigned before the
// shift, since a plain uint8_t would promote to signed int and p[0] << 24 could reach the sign
// bit. Bytes 00 00 00 14 give 20.
std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The message's one argument as a number, if it has exactly one and that is numeric (T and F
// count as 1 and 0).
std::optional<double> oneNumber(const char* types, lo_arg** argv, int argc)
{
    if (argc != 1 || types == nullptr) {
        return std::nullopt;
    }
    const auto type = static_cast<lo_type>(types[0]);
    // T and F carry no argument bytes, so the type tag alone gives the answer and argv is not
    // read.
    if (type == LO_TRUE) {
        return 1.0;
    }
    if (type == LO_FALSE) {
        return 0.0;
    }
    if (type == LO_INT32 || type == LO_FLOAT || type == LO_DOUBLE || type == LO_INT64) {
        // double on purpose: every numeric OSC type widened (or, for int64, rounded) once
        return static_cast<double>(lo_hires_val(type, argv[0]));
    }
    return std::nullopt;
}

// value and move differ only at 0: /offset 0 is pushed as a control, while /nudge 0 is dropped
// without being counted.
enum class Shape {
    trigger, ///< no argument, or one number that is not 0
    value,   ///< exactly one number
    move,    ///< exactly one number; 0 moves nothing (a button's release) and is no control
    hold,    ///< no argument (toggle) or one number
};

// handleMessage reads value only for triggers, and divisor only for the value and move shapes,
// where it must not be 0. A hold row uses neither.
struct Address
{
    std::string_view name; ///< after the prefix
    ControlKind kind;
    Shape shape;
    double value;   ///< for triggers: the control's value
    double divisor; ///< for values: the argument over this (1000: ms to s)
};

// /double and /halve are /factor with the number fixed at 2.0 and 0.5. Names must stay unique,
// because the lookup keeps the last match.
constexpr std::array addresses{
    Address{"/tap", ControlKind::tap, Shape::trigger, 0.0, 1.0},
    Address{"/double", ControlKind::factor, Shape::trigger, 2.0, 1.0},
    Address{"/halve", ControlKind::factor, Shape::trigger, 0.5, 1.0},
    Address{"/resync", ControlKind::resync, Shape::trigger, 0.0, 1.0},
    Address{"/auto", ControlKind::automatic, Shape::trigger, 0.0, 1.0},
    Address{"/factor", ControlKind::factor, Shape::move, 0.0, 1.0},
    Address{"/nudge", ControlKind::nudge_bpm, Shape::move, 0.0, 1.0},
    Address{"/nudge_phase", ControlKind::nudge_phase, Shape::move, 0.0, 1000.0},
    Address{"/hold", ControlKind::hold, Shape::hold, 0.0, 1.0},
    Address{"/bpm", ControlKind::manual_bpm, Shape::value, 0.0, 1.0},
    Address{"/offset", ControlKind::offset, Shape::value, 0.0, 1.0},
};

} // namespace

OscParsed<OscListen> parseOscListen(std::string_view text, const OscHostResolver& resolve)
{
    OscParsed<OscListen> parsed;
    const auto fail = [&](std::string_view why) {
        parsed.error = fmt::format("--osc-in {}: {}; use [HOST:]PORT, for example 9000 (loopback "
                                   "only) or 0.0.0.0:9000 (every network interface)",
                                   inQuotes(text), why);
        return parsed;
    };
    // A listener others must find: port 0 (any free port) would be one nobody knows.
    const HostPortParsed split = parseHostPort(text, listener_form);
    if (!split) {
        return fail(split.why);
    }
    OscListen listen;
    listen.host = split.value->host;
    // The port is dereferenced without a test, so a successful parse in listener_form has to
    // include one.
    listen.port = *split.value->port;
    if (split.value->kind == HostKind::none) {
        listen.address = "127.0.0.1";
    } else if (split.value->kind == HostKind::name) {
        std::optional<std::string> address = resolve(listen.host);
        if (!address) {
            return fail(
                fmt::format("the host {} does not resolve to an address", inQuotes(listen.host)));
        }
        listen.address = *address;
    } else {
        listen.address = split.value->numeric;
    }
    parsed.value = std::move(listen);
    return parsed;
}

std::string describe(const OscListen& listen)
{
    // Shows the numeric address that is bound, not the host as typed.
    return joinHostPort(listen.address, listen.port);
}

OscInput::~OscInput()
{
    // Destroying a std::thread that is still joinable ends the program, so the receiver must be
    // joined here.
    stop();
}

bool OscInput::start(const OscListen& listen, std::string& error)
{
    // fd_ doubles as the mark of a running listener. It is set only once socket and pipe both
    // exist, so an earlier failure leaves it at -1 and start can be tried again.
    if (fd_ >= 0) {
        error = "already listening";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // The address is already numeric; these flags make getaddrinfo refuse anything else instead of
    // looking it up.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(listen.port);
    if (const int rc = ::getaddrinfo(listen.address.c_str(), port_text.c_str(), &hints, &found);
        rc != 0) {
        error = ::gai_strerror(rc);
        return false;
    }
    const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
        // errno is read before close, which could overwrite it.
        error = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        ::freeaddrinfo(found);
        return false;
    }
    ::freeaddrinfo(found);
    // Asks the kernel which port was bound, as it picks one when listen.port is 0.
    // sockaddr_storage has room for either family, and ss_family tells which layout to read.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // run waits in poll without a timeout; this pipe is how stop gets it out.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    // fd_, wake_ and buffer_ must be ready before the thread starts, since run uses them without a
    // lock.
    fd_ = fd;
    buffer_.resize(max_datagram);
    try {
        receiver_ = std::thread(&OscInput::run, this);
    } catch (const std::system_error& e) {
        error = e.what();
        // No thread was started, so stop skips the join and just closes the descriptors.
        stop();
        return false;
    }
    return true;
}

// Can be called again: by then nothing is joinable and the descriptors are -1. It must not run on
// the receiver thread, which cannot join itself.
void OscInput::stop()
{
    if (receiver_.joinable()) {
        const char byte = 0;
        // run never reads this byte, so the pipe stays readable and the wake-up is not lost if run
        // is busy decoding.
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
        receiver_.join();
    }
    // Closing waits for the join; otherwise run could poll a descriptor number already reused for
    // something else.
    for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

std::string OscInput::report() const
{
    return fmt::format("OSC in on port {}: {} control{} taken, {} unknown message{}, {} malformed",
                       port_, accepted(), accepted() == 1 ? "" : "s", unknown(),
                       unknown() == 1 ? "" : "s", malformed());
}

void OscInput::run()
{
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Tested before the socket, so stop takes effect even while packets keep coming.
        if (fds[1].revents != 0) {
            return;
        }
        // Also reached when poll reports only an error on the socket; recv then collects that
        // error, so the next poll can wait again.
        const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        if (n < 0) {
            continue; // EINTR, or an ICMP error reported on the socket: nothing to decode
        }
        // Stamped once per datagram, before decoding, so all controls of one bundle share the same
        // time.
        const std::int64_t at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
        handlePacket(buffer_.data(), static_cast<std::size_t>(n), at_ns);
    }
}

void OscInput::handlePacket(const std::uint8_t* data, std::size_t size, std::int64_t at_ns)
{
    // A plain message takes this path too, as handleBundle hands on whatever lacks the bundle tag.
    // Neither fd_ nor buffer_ is used, so this works without start.
    handleBundle(data, size, at_ns, 0);
}

void OscInput::handleBundle(const std::uint8_t* data,
                            std::size_t size,
                            std::int64_t at_ns,
                            int depth)
{
    // The explicit length keeps the closing NUL in the view; without it the tag would be 7 bytes
    // long.
    constexpr std::string_view bundle_tag{"#bundle\0", 8};
    if (size < bundle_tag.size() || std::memcmp(data, bundle_tag.data(), bundle_tag.size()) != 0) {
        handleMessage(data, size, at_ns);
        return;
    }
    // "#bundle", an 8-byte time tag (ignored: every control acts on arrival), then elements,
    // each a 32-bit big-endian size and that many bytes.
    if (depth >= max_bundle_depth || size < 16) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The first element follows the 8-byte tag and 8-byte time. A bundle of exactly 16 bytes is
    // empty: the loop does not run and nothing is counted.
    std::size_t at = 16;
    while (at < size) {
        if (size - at < 4) {
            malformed_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const std::uint32_t element = bigEndian32(data + at);
        at += 4;
        // Compares with the bytes left: with size 36 and at now 20, an element of 16 just fits and
        // one of 20 does not. A bad size drops the rest of this bundle, but controls from earlier
        // elements are already pushed and an enclosing bundle carries on.
        if (element == 0 || element % 4 != 0 || element > size - at) {
            malformed_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        handleBundle(data + at, element, at_ns, depth + 1);
        at += element;
    }
}

void OscInput::handleMessage(const std::uint8_t* data, std::size_t size, std::int64_t at_ns)
{
    // The order matters: the size test guards data[0], and the search for a NUL guarantees that
    // building path below stops inside the packet.
    if (size < 4 || size % 4 != 0 || data[0] != '/' || std::memchr(data, '\0', size) == nullptr) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::string_view path(reinterpret_cast<const char*>(data));
    if (path.substr(0, prefix.size()) != prefix) {
        unknown_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The prefix test alone lets "/velmx" through; its name is then "x", which matches no row and
    // counts as unknown.
    const std::string_view name = path.substr(prefix.size());
    const Address* address = nullptr;
    for (const Address& a : addresses) {
        if (a.name == name) {
            address = &a;
        }
    }
    if (address == nullptr) {
        unknown_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    int result = 0;
    // liblo copies the bytes it decodes; the const_cast is for its C signature only.
    lo_message message = lo_message_deserialise(const_cast<std::uint8_t*>(data), size, &result);
    if (message == nullptr) {
        malformed_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const int argc = lo_message_get_argc(message);
    const char* types = lo_message_get_types(message);
    // number is a copy and outlives the message; types and the argument pointers belong to it and
    // must not be used after the free.
    const std::optional<double> number = oneNumber(types, lo_message_get_argv(message), argc);
    lo_message_free(message);

    Control c;
    c.kind = address->kind;
    c.origin = ControlOrigin::osc;
    c.at_ns = at_ns;
    switch (address->shape) {
    case Shape::trigger:
        // No argument is fine, but a string or two numbers is malformed.
        if (argc > 0 && !number) {
            malformed_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (number && *number == 0.0) {
            return; // a button's release: not a control, not a fault
        }
        // The argument only decides whether to act: /double 5 still sends 2.0.
        c.value = address->value;
        break;
    case Shape::value:
    case Shape::move:
        if (!number) {
            malformed_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (address->shape == Shape::move && *number == 0.0) {
            return;
        }
        // /nudge_phase 20 gives 20 / 1000 = 0.02.
        c.value = *number / address->divisor;
        break;
    case Shape::hold:
        if (argc == 0) {
            c.kind = ControlKind::toggle_hold;
        } else if (number) {
            // Any number other than 0 holds, so 0.5 becomes 1.0.
            c.value = *number != 0.0 ? 1.0 : 0.0;
        } else {
            malformed_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        break;
    }
    // A control the queue refuses is not counted as accepted, nor as unknown or malformed.
    if (queue_.push(c)) {
        accepted_.fetch_add(1, std::memory_order_relaxed);
    }
}
