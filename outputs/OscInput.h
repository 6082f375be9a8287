// SPDX-License-Identifier: MIT
// OscInput: live controls received as OSC messages over UDP (--osc-in [HOST:]PORT), turned into
// Controls (origin osc) for the frame loop's queue by a receiver thread of its own. It binds its
// own socket to the address asked for (loopback unless a host is given; liblo's server binds
// every interface whatever it is told) and lets liblo decode each message; bundles are opened
// here. A malformed packet, an unknown address or a bad argument is counted and dropped, never
// fatal; a flood is dropped (and counted) by the queue, so the frame loop never waits on it.
// Real-time contract: nothing here runs on the frame thread; pushes never block.
//
// Addresses (a numeric argument may be int32, float, double or int64):
//   /velm/tap, /velm/double, /velm/halve, /velm/resync, /velm/auto   no argument, or one number:
//            acts unless it is 0 (a button's release)
//   /velm/factor x   multiply the factor on the detector's tempo by x
//   /velm/nudge x    move the told tempo by x BPM
//   /velm/nudge_phase x   move the beat phase by x ms (+: later)
//            (for these three, 0 is a button's release: no control)
//   /velm/hold [x]   1 (or T): hold; 0 (or F): release; no argument: toggle
//   /velm/bpm x      tell this tempo, BPM
//   /velm/offset x   the latency offset, ms (+: beats told earlier)
#pragma once

#include "Control.h"
#include "OscDestination.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct OscListen
{
    std::string host;    ///< as given ("" for the default, loopback)
    std::string address; ///< numeric address to bind
    std::uint16_t port = 0;
};

// Parses an --osc-in value: [HOST:]PORT, the host an IPv4 address, a name or an IPv6 address in
// brackets, the port 1 to 65535 (see HostPort.h). No host: 127.0.0.1.
OscParsed<OscListen> parseOscListen(std::string_view text,
                                    const OscHostResolver& resolve = resolveHost);

// "127.0.0.1:9000", "[::]:9000".
std::string describe(const OscListen& listen);

class OscInput
{
  public:
    static constexpr std::string_view prefix = "/velm";

    explicit OscInput(ControlQueue& queue) : queue_(queue) {}
    ~OscInput();
    OscInput(const OscInput&) = delete;
    OscInput& operator=(const OscInput&) = delete;

    // Binds the socket and starts the receiver. False, with the reason in error, when it cannot.
    bool start(const OscListen& listen, std::string& error);
    void stop();
    // The port bound (the one chosen when 0 was asked for); 0 before start.
    std::uint16_t port() const { return port_; }

    // Decodes one datagram and pushes its controls, stamped at_ns. Any thread (the receiver's
    // in the program; tests call it directly).
    void handlePacket(const std::uint8_t* data, std::size_t size, std::int64_t at_ns);

    std::uint64_t accepted() const { return accepted_.load(std::memory_order_relaxed); }
    std::uint64_t unknown() const { return unknown_.load(std::memory_order_relaxed); }
    std::uint64_t malformed() const { return malformed_.load(std::memory_order_relaxed); }
    // What --verbose says at exit.
    std::string report() const;

  private:
    void run();
    void handleMessage(const std::uint8_t* data, std::size_t size, std::int64_t at_ns);
    void handleBundle(const std::uint8_t* data, std::size_t size, std::int64_t at_ns, int depth);

    ControlQueue& queue_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread receiver_;
    std::vector<std::uint8_t> buffer_; ///< one datagram, allocated at start
    std::atomic<std::uint64_t> accepted_{0};
    std::atomic<std::uint64_t> unknown_{0};
    std::atomic<std::uint64_t> malformed_{0};
};
