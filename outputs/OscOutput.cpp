// SPDX-License-Identifier: MIT
#include "OscOutput.h"

#include <lo/lo.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

namespace {

std::int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Resolume's tempo controller takes 20 to 500 BPM as 0 to 1.
float resolumeTempo(double bpm)
{
    // double on purpose: the scaling is done in double and rounded once to float
    return static_cast<float>(std::clamp((bpm - 20.0) / 480.0, 0.0, 1.0));
}

bool isReal(OscOutput::Kind kind)
{
    return kind == OscOutput::Kind::bpm || kind == OscOutput::Kind::confidence ||
           kind == OscOutput::Kind::resolume_tempo || kind == OscOutput::Kind::chromatik_bpm;
}

// The told confidence in whole hundredths, 0 to 100; 0 without a tempo.
int confidenceHundredths(const ToldFrame& frame, bool tempo_told)
{
    if (!tempo_told || !std::isfinite(frame.confidence)) {
        return 0;
    }
    return static_cast<int>(std::lround(std::clamp(frame.confidence, 0.0, 1.0) * 100.0));
}

} // namespace

OscOutput::OscOutput(std::vector<OscDestination> destinations,
                     std::string_view prefix,
                     std::size_t queue_records)
    : destinations_(std::move(destinations)), bpm_address_(std::string(prefix) + "/bpm"),
      beat_address_(std::string(prefix) + "/beat"),
      latched_address_(std::string(prefix) + "/latched"),
      confidence_address_(std::string(prefix) + "/confidence"), ring_(queue_records),
      told_(std::make_unique<Told[]>(destinations_.size())),
      links_(std::make_unique<Link[]>(destinations_.size()))
{
}

OscOutput::~OscOutput()
{
    stop();
    for (std::size_t i = 0; i < destinations_.size(); ++i) {
        if (links_[i].fd >= 0) {
            ::close(links_[i].fd);
        }
    }
}

bool OscOutput::start()
{
    if (started_) {
        return false;
    }
    try {
        sender_ = std::thread(&OscOutput::run, this);
    } catch (const std::system_error&) {
        return false;
    }
    started_ = true;
    return true;
}

void OscOutput::stop()
{
    if (!sender_.joinable()) {
        return;
    }
    stopping_.store(true, std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_release);
    wake_.notify_one();
    sender_.join();
}

bool OscOutput::queue(
    std::uint32_t destination, Kind kind, float real, std::int32_t whole, std::int64_t decided_ns)
{
    Record record;
    record.decided_ns = decided_ns;
    record.destination = destination;
    record.kind = kind;
    record.real = real;
    record.whole = whole;
    if (ring_.push(record)) {
        return true;
    }
    links_[destination].dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

void OscOutput::onFrame(const ToldFrame& frame)
{
    // No tempo that is not a number a float can hold (the messages carry floats).
    const bool tempo_told =
        frame.has_tempo &&
        std::fabs(frame.bpm) <= static_cast<double>(std::numeric_limits<float>::max());
    const std::int32_t latched = tempo_told && frame.held ? 1 : 0;
    const bool beat_changed =
        tempo_told && frame.beat && frame.beat_in_bar >= 0 && frame.beat_in_bar <= 3;
    const std::int32_t beat_in_bar = frame.beat_in_bar + 1;
    const int confidence = confidenceHundredths(frame, tempo_told);
    const std::int64_t now_ns = steadyNs();

    bool queued = false;
    for (std::size_t i = 0; i < destinations_.size(); ++i) {
        const auto d = static_cast<std::uint32_t>(i);
        const OscPreset preset = destinations_[i].preset;
        Told& told = told_[i];

        // A tempo that did not fit in the queue is tried again on the next frame, and so is the
        // generic preset's "no tempo".
        if (!tempo_told) {
            if (told.tempo &&
                (preset != OscPreset::generic || queue(d, Kind::bpm, 0.0f, 0, now_ns))) {
                told.tempo = false;
                queued = queued || preset == OscPreset::generic;
            }
        } else {
            const bool changed = !told.tempo || told.bpm != frame.bpm;
            const double since_s = frame.time_s - told.tempo_s;
            const bool repeat = preset == OscPreset::generic && (since_s >= 1.0 || since_s < 0.0);
            if (changed || repeat) {
                bool ok = false;
                switch (preset) {
                case OscPreset::generic:
                    ok = queue(d, Kind::bpm, static_cast<float>(frame.bpm), 0, now_ns);
                    break;
                case OscPreset::resolume:
                    ok = queue(d, Kind::resolume_tempo, resolumeTempo(frame.bpm), 0, now_ns);
                    break;
                case OscPreset::chromatik:
                    ok = queue(d, Kind::chromatik_bpm, static_cast<float>(frame.bpm), 0, now_ns);
                    break;
                }
                if (ok) {
                    told.tempo = true;
                    told.bpm = frame.bpm;
                    told.tempo_s = frame.time_s;
                    queued = true;
                }
            }
        }

        if (preset == OscPreset::generic &&
            (std::abs(confidence - told.confidence) >= confidence_step ||
             (confidence == 0 && told.confidence != 0))) {
            // double on purpose: hundredths to the fraction in double, rounded once to float
            const auto fraction = static_cast<float>(static_cast<double>(confidence) / 100.0);
            if (queue(d, Kind::confidence, fraction, 0, now_ns)) {
                told.confidence = confidence;
                queued = true;
            }
        }

        if (preset == OscPreset::generic && told.latched != latched) {
            if (queue(d, Kind::latched, 0.0f, latched, now_ns)) {
                told.latched = latched;
                queued = true;
            }
        }

        // A beat that did not fit is not tried again: late, it would be wrong.
        if (beat_changed && preset != OscPreset::resolume) {
            const Kind kind = preset == OscPreset::generic ? Kind::beat : Kind::chromatik_beat;
            queued = queue(d, kind, 0.0f, beat_in_bar, now_ns) || queued;
        }
    }

    if (queued) {
        // notify_one makes a system call only while the sender sleeps; it never blocks.
        wake_.fetch_add(1, std::memory_order_release);
        wake_.notify_one();
    }
}

void OscOutput::run()
{
    // Sockets first, so that the first message does not wait for them (a failure is tried again
    // at each message).
    for (std::size_t i = 0; i < destinations_.size(); ++i) {
        ensureConnected(i);
    }
    Record record;
    for (;;) {
        // Read the wake count before looking at the queue, so that a frame queuing after the
        // look has changed it and the wait returns at once.
        const std::uint32_t seen = wake_.load(std::memory_order_acquire);
        while (ring_.pop(record)) {
            send(record);
        }
        if (stopping_.load(std::memory_order_acquire)) {
            while (ring_.pop(record)) {
                send(record);
            }
            return;
        }
        wake_.wait(seen, std::memory_order_acquire);
    }
}

const char* OscOutput::addressOf(Kind kind) const
{
    switch (kind) {
    case Kind::bpm:
        return bpm_address_.c_str();
    case Kind::beat:
        return beat_address_.c_str();
    case Kind::latched:
        return latched_address_.c_str();
    case Kind::confidence:
        return confidence_address_.c_str();
    case Kind::resolume_tempo:
        return "/composition/tempocontroller/tempo";
    case Kind::chromatik_bpm:
        return "/lx/tempo/bpm";
    case Kind::chromatik_beat:
        return "/lx/tempo/beat-within-bar";
    }
    return bpm_address_.c_str();
}

// A connected UDP socket per destination: a send to a port where nothing listens then reports
// the refusal (ECONNREFUSED) on a later send, so it can be counted, and the socket does not
// block. Broadcast is allowed, for lighting networks fed through a broadcast address.
bool OscOutput::ensureConnected(std::size_t destination)
{
    Link& link = links_[destination];
    if (link.connected) {
        return true;
    }
    const OscDestination& d = destinations_[destination];
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV; // parsed already: nothing is looked up
    addrinfo* found = nullptr;
    const std::string port = std::to_string(d.port);
    if (getaddrinfo(d.address.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    if (link.fd < 0) {
        link.fd = ::socket(found->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (link.fd >= 0) {
            const int on = 1;
            ::setsockopt(link.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        }
    }
    // Not connected yet (no route, say) is tried again at the next message.
    link.connected = link.fd >= 0 && ::connect(link.fd, found->ai_addr, found->ai_addrlen) == 0;
    freeaddrinfo(found);
    return link.connected;
}

void OscOutput::send(const Record& record)
{
    Link& link = links_[record.destination];
    lo_message message = lo_message_new();
    if (message == nullptr) {
        link.failed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (isReal(record.kind)) {
        lo_message_add_float(message, record.real);
    } else {
        lo_message_add_int32(message, record.whole);
    }
    std::size_t size = 0;
    void* data = lo_message_serialise(message, addressOf(record.kind), nullptr, &size);
    lo_message_free(message);
    if (data == nullptr) {
        link.failed.fetch_add(1, std::memory_order_relaxed);
        return;
    }

    bool sent = false;
    if (ensureConnected(record.destination)) {
        const ssize_t n = ::send(link.fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(size)) {
            sent = true;
        } else if (n < 0 && errno == ECONNREFUSED) {
            link.refused.fetch_add(1, std::memory_order_relaxed);
        } else {
            link.failed.fetch_add(1, std::memory_order_relaxed);
        }
    } else {
        link.failed.fetch_add(1, std::memory_order_relaxed);
    }
    std::free(data);
    if (!sent) {
        return;
    }
    const std::int64_t left_ns = steadyNs();
    link.sent.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t took_ns = left_ns - record.decided_ns;
    const std::lock_guard<std::mutex> lock(latency_mutex_);
    latency_.add(took_ns > 0 ? static_cast<std::uint64_t>(took_ns) : 0);
}

OscCounters OscOutput::counters(std::size_t i) const
{
    const Link& link = links_[i];
    OscCounters c;
    c.sent = link.sent.load(std::memory_order_relaxed);
    c.refused = link.refused.load(std::memory_order_relaxed);
    c.failed = link.failed.load(std::memory_order_relaxed);
    c.dropped = link.dropped.load(std::memory_order_relaxed);
    return c;
}

OscLatency OscOutput::latency() const
{
    const std::lock_guard<std::mutex> lock(latency_mutex_);
    return latency_;
}

std::string OscOutput::report() const
{
    std::string out;
    char line[256];
    for (std::size_t i = 0; i < destinations_.size(); ++i) {
        const OscCounters c = counters(i);
        std::snprintf(line, sizeof line,
                      "osc %s: %llu sent, %llu refused (nothing listening), %llu failed, "
                      "%llu dropped (queue full)\n",
                      describe(destinations_[i]).c_str(), static_cast<unsigned long long>(c.sent),
                      static_cast<unsigned long long>(c.refused),
                      static_cast<unsigned long long>(c.failed),
                      static_cast<unsigned long long>(c.dropped));
        out += line;
    }
    const OscLatency l = latency();
    // double on purpose: ns shown as ms
    std::snprintf(line, sizeof line,
                  "osc latency from frame to datagram: %llu messages, median %.3f ms, worst "
                  "%.3f ms\n",
                  static_cast<unsigned long long>(l.count), static_cast<double>(l.medianNs()) / 1e6,
                  static_cast<double>(l.worst_ns) / 1e6);
    out += line;
    return out;
}
