// SPDX-License-Identifier: MIT
// WebServer: the live web page (`--web [HOST:]PORT`): one self-contained page, a Server-Sent
// Events stream of the told tempo and beat position, and POST /control/NAME for the operator's
// buttons. Only fixed routes; nothing is served from disk. One thread serves every connection
// from a poll loop on non-blocking sockets, so no client can hold a thread: each connection has a
// deadline for its request, a body bound, a per-address and a total limit, and each stream a
// queue of its own that drops it when it falls behind.
// Real-time contract: publish runs on the frame thread, is wait-free, allocates nothing and takes
// no lock (it writes one slot of a ring).
#pragma once

#include "BeatClock.h"
#include "Control.h"
#include "Told.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the page is sent about one frame, filled per frame from the told record and the beat clock
// (webFeedFrom). Plain data, copied as bytes.
struct WebFeed
{
    std::int64_t time_ns = 0; ///< ns on the command's clock (0 at its start): the frame's time
    InputState input = InputState::signal;
    bool has_tempo = false;  ///< a tempo is told
    bool held = false;       ///< the tempo is held (confident now)
    double confidence = 0.0; ///< 0 to 1: how sure the told tempo and phase are
    double bpm = 0.0;        ///< BPM, the told tempo (the last told one while !has_tempo)
    double beat_pos = 0.0;   ///< beats, 0 to bar: the place in the told bar at time_ns
    int bar = 4;             ///< 3 or 4: beats in the told bar
    double rate_bpm = 0.0;   ///< BPM the beat position advances at from time_ns (0: it stands)
    TempoSource source = TempoSource::detector;
    double factor = 1.0; ///< the operator's factor on the detector's tempo
    bool detector_has_tempo = false;
    double detector_bpm = 0.0;   ///< BPM, the detector's own tempo
    float winner_score = 0.0f;   ///< the detector's winner's score
    double level_dbfs = -1000.0; ///< RMS level of the frame (-1000: none, -inf does not fit JSON)
    std::uint64_t seq = 0;       ///< set by publish: 1 for the first frame published, and up
};

// The feed for one told frame: the beat position runs on from the last told beat at the told
// tempo (beat_in_bar + elapsed beats, wrapped into the told bar of 3 or 4).
WebFeed webFeedFrom(const ToldFrame& told);
// The same with the beat clock's position and rate at the frame's time (the clock that Link and
// the MIDI clock read), so the page's dots keep the time they keep. The clock must have been
// updated with this frame.
WebFeed webFeedFrom(const ToldFrame& told, const BeatClockState& clock);

// One update of the event stream, as JSON (one object, no newline). sent_s is the server's clock
// when it is written, so the page can estimate the offset between the clocks.
std::string feedJson(const WebFeed& feed, double sent_s);

// The words the terminal uses: "no signal", "input lost", "no tempo yet"; empty while a tempo is
// shown.
std::string_view feedStateText(const WebFeed& feed);

// --web [HOST:]PORT. HOST defaults to 127.0.0.1; an IPv6 address goes in brackets. PORT 0 lets the
// system choose one (the URL printed at start names it).
struct WebAddress
{
    std::string host = "127.0.0.1"; ///< without brackets
    int port = 0;
};
struct WebParsed
{
    std::optional<WebAddress> value;
    std::string error; ///< names the option and the value, and what is allowed
    explicit operator bool() const { return value.has_value(); }
};
WebParsed parseWebAddress(std::string_view text);

// A literal loopback address (127.0.0.0/8 as a dotted quad, ::1) or "localhost": a listener only
// this machine reaches. Names that merely start like one (127.0.0.1.nip.io) are not.
bool isLoopbackHost(std::string_view host);

// The control a button of the page sends, by the name in /control/NAME (tap, x2, half,
// three_halves, two_thirds, nudge_up, nudge_down, resync, hold, auto).
std::optional<Control> webControl(std::string_view name);
// Every name webControl takes, in the page's order.
const std::vector<std::string_view>& webControlNames();

// Compares in time that depends only on the lengths, not on where the strings differ.
bool tokensEqual(std::string_view a, std::string_view b);

// A broadcast ring of feeds: one writer (the frame thread) and any number of readers, each with
// its own cursor. Each slot is a seqlock whose words are atomics, so a reader never sees a torn
// record: it sees a whole one or knows the slot was overwritten while it read.
class FeedRing
{
  public:
    static constexpr std::size_t capacity = 64; ///< feeds kept, about a second at 60 frames/s
    static constexpr std::size_t words = (sizeof(WebFeed) + 7) / 8;

    // The writer; wait-free, allocates nothing. Stamps feed.seq.
    void publish(WebFeed feed);
    // Feeds published so far.
    std::uint64_t published() const { return head_.load(std::memory_order_acquire); }
    // Any reader: the feed with this seq (1-based), if it is still in the ring and whole.
    std::optional<WebFeed> read(std::uint64_t seq) const;

  private:
    struct Slot
    {
        std::atomic<std::uint64_t> version{0}; ///< odd while written
        std::array<std::atomic<std::uint64_t>, words> data{};
    };
    std::array<Slot, capacity> slots_{};
    std::atomic<std::uint64_t> head_{0};
};

class WebServer
{
  public:
    struct Settings
    {
        WebAddress address;
        std::string device;               ///< the input's name, shown on the page
        std::vector<std::string> outputs; ///< the outputs that are on ("OSC", "Link", "MIDI")
        /// 0 s of the command's clock, the clock the feeds' time_ns count on.
        std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
        std::size_t max_connections = 256; ///< open connections at once, streams included
        std::size_t max_per_address = 16;  ///< open connections from one client address
        std::size_t max_streams = 64;      ///< event streams at once; more are told 503 at once
        std::size_t stream_backlog = 8; ///< updates a stream may have waiting before it is dropped
        std::chrono::milliseconds stream_lag{2000}; ///< a stream whose oldest waiting update is
                                                    ///< this old is dropped
        std::chrono::milliseconds request_timeout{3000}; ///< a whole request (head and body) must
                                                         ///< arrive within this of the connection
                                                         ///< opening or going idle
        std::chrono::milliseconds write_timeout{5000};   ///< an answer not taken in this is dropped
        std::size_t max_body = 4096; ///< bytes of request body, however it is sent
        std::optional<std::string>
            token; ///< forced token (tests); by default one is made when needed
    };

    // Controls go to the queue, which must outlive the server.
    WebServer(Settings settings, ControlQueue& controls);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds and starts the server's thread. False, with the reason in error, when it could not.
    bool start(std::string& error);
    // Stops accepting, ends every stream and joins the thread. Idempotent.
    void stop();

    // Frame thread, once per frame; wait-free, allocates nothing, takes no lock.
    void publish(const WebFeed& feed) { ring_.publish(feed); }

    int port() const { return port_; }
    // True when controls need the token (the server listens beyond loopback).
    bool needsToken() const { return !token_.empty(); }
    // The page's URL, with the token when one is needed (print it once; never log it): the first
    // of urls().
    std::string url() const;
    // The page's URLs: for a wildcard address (0.0.0.0, ::) one per address of this machine that
    // another device can open (this machine's loopback last), else the one address listened on.
    std::vector<std::string> urls() const;

    std::size_t openStreams() const { return streams_.load(); }
    std::size_t openConnections() const { return connections_.load(); }
    std::uint64_t droppedUpdates() const { return dropped_.load(); }
    // Streams let go because they fell behind (their updates waiting too many or too long).
    std::uint64_t droppedStreams() const { return dropped_streams_.load(); }
    // Connections closed at once because of the total or the per-address limit.
    std::uint64_t refusedConnections() const { return refused_.load(); }
    std::uint64_t controlsPushed() const { return pushed_.load(); }

  private:
    class Impl;
    Settings settings_;
    ControlQueue& controls_;
    FeedRing ring_;
    std::string token_;
    int port_ = 0;
    std::atomic<std::size_t> streams_{0};
    std::atomic<std::size_t> connections_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> dropped_streams_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> pushed_{0};
    std::atomic<bool> stopping_{false};
    std::unique_ptr<Impl> impl_;
};
