// SPDX-License-Identifier: MIT
#include "WebServer.h"

#include "HostPort.h"
#include "WebHttp.h"
#include "WebPage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <type_traits>

namespace {

// A number rounded to a fixed number of decimals for JSON, or null where JSON has none.
nlohmann::ordered_json number(double value, int decimals)
{
    if (!std::isfinite(value)) {
        return nullptr;
    }
    // With one decimal, 120.04 becomes 1200.4, rounds to 1200 and comes out as 120.0.
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// Makes 32 hexadecimal digits from 16 random bytes. It throws when the system gives none, so the
// server is not built with a weaker token.
std::string randomToken()
{
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the array is full.
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(fmt::format("cannot make a token for --web: getrandom "
                                                 "failed ({})",
                                                 std::strerror(errno)));
        }
        got += static_cast<std::size_t>(n);
    }
    std::string token;
    for (const unsigned char b : bytes) {
        token += fmt::format("{:02x}", static_cast<unsigned>(b));
    }
    return token;
}

// The host part of a Host header: "127.0.0.1:8080" -> "127.0.0.1", "[::1]:80" -> "::1"; nullopt
// when what follows the host is not :PORT.
std::optional<std::string_view> hostOfHeader(std::string_view header)
{
    std::string_view host = header;
    std::string_view rest;
    // Brackets are handled first, since the colons inside an IPv6 address would otherwise be taken
    // for the one before the port.
    if (!header.empty() && header.front() == '[') {
        const std::size_t close = header.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = header.substr(1, close - 1);
        rest = header.substr(close + 1);
    } else if (const std::size_t colon = header.find(':'); colon != std::string_view::npos) {
        host = header.substr(0, colon);
        rest = header.substr(colon);
    }
    // What is left must be a colon and one to five digits. A bare "::1" fails here: its first
    // colon leaves an empty host and "::1" as the rest.
    if (!rest.empty() &&
        (rest.front() != ':' || rest.size() < 2 || rest.size() > 6 ||
         !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))) {
        return std::nullopt;
    }
    return host;
}

// An IPv6 address needs brackets in a URL, or its colons would run into the port's.
std::string hostForUrl(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Uses the steady clock, so setting the system's time does not move the result. The epoch must
// come from the same clock.
double secondsSince(std::chrono::steady_clock::time_point epoch)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
}

} // namespace

// --- The feed ---

WebFeed webFeedFrom(const ToldFrame& told)
{
    // Copies what the frame says, then works out where in the bar the frame lies from the last
    // beat's time and the tempo. Without a tempo beat_pos stays at the told beat and rate_bpm at
    // its default.
    WebFeed feed;
    feed.time_ns = told.time_ns;
    feed.input = told.input;
    feed.has_tempo = told.has_tempo;
    feed.held = told.held;
    feed.confidence = told.confidence;
    feed.bpm = told.bpm;
    feed.source = told.source;
    feed.factor = told.factor;
    feed.detector_has_tempo = told.detector_has_tempo;
    feed.detector_bpm = told.detector_bpm;
    feed.winner_score = told.winner_score;
    // -1000 stands for "no level": WebFeed is copied as plain words, and feedJson turns the value
    // into null.
    feed.level_dbfs = std::isfinite(told.level_dbfs) ? told.level_dbfs : -1000.0;
    feed.beat_pos = told.beat_in_bar;
    feed.bar = told.beats_in_bar == 3 ? 3 : 4;
    const auto bar = static_cast<double>(feed.bar);
    if (told.has_tempo && told.bpm > 0.0) {
        // At 120 bpm, 0.75 s after the beat is 1.5 beats; from beat 3 of a 4-beat bar that makes
        // 4.5, which wraps to 0.5. A beat time later than the frame counts as no time elapsed, so
        // the position does not run backwards.
        const double elapsed_beats = (told.time_s - told.beat_time_s) * told.bpm / 60.0;
        const double pos = std::fmod(told.beat_in_bar + std::max(elapsed_beats, 0.0), bar);
        feed.beat_pos = pos < 0.0 ? pos + bar : pos;
        feed.rate_bpm = told.bpm;
    }
    return feed;
}

// Starts from the plain conversion and, once the beat clock has started, replaces bar, position
// and rate with the clock's. All three are replaced together, since the position only makes sense
// in its own bar length and tempo.
WebFeed webFeedFrom(const ToldFrame& told, const BeatClockState& clock)
{
    WebFeed feed = webFeedFrom(told);
    if (told.has_tempo && clock.started) {
        feed.bar = clock.beats_per_bar == 3 ? 3 : 4;
        const auto bar = static_cast<double>(feed.bar);
        const double pos = std::fmod(clock.beatAt(told.time_ns), bar);
        // fmod keeps the sign of its first argument, so a beat before the clock's zero needs the
        // bar added: -0.5 in a bar of 4 becomes 3.5.
        feed.beat_pos = pos < 0.0 ? pos + bar : pos;
        feed.rate_bpm = clock.tempoAt(told.time_ns);
    }
    return feed;
}

// The order matters: trouble with the input is reported ahead of a missing tempo, which it would
// explain. Empty means there is nothing to report.
std::string_view feedStateText(const WebFeed& feed)
{
    if (feed.input == InputState::lost) {
        return "input lost";
    }
    if (feed.input == InputState::silent) {
        return "no signal";
    }
    return feed.has_tempo ? "" : "no tempo yet";
}

// Writes one feed as one line of JSON, which an event's single data field needs. sent_s is the
// time of sending on the server's epoch, while time is the frame's own, so a reader can see how
// old the feed was when it left.
std::string feedJson(const WebFeed& f, double sent_s)
{
    // double on purpose: ns to s for the page, which counts in seconds
    const double time_s = static_cast<double>(f.time_ns) / 1e9;
    const nlohmann::ordered_json j = {
        {"seq", f.seq},
        {"time", number(time_s, 6)},
        {"sent", number(sent_s, 6)},
        {"input", inputName(f.input)},
        {"state", feedStateText(f)},
        {"has_tempo", f.has_tempo},
        {"held", f.held},
        {"confidence", number(f.confidence, 3)},
        {"bpm", number(f.bpm, 1)},
        {"beat", number(f.beat_pos, 6)},
        {"bar", f.bar},
        {"rate", number(f.rate_bpm, 6)},
        {"source", sourceName(f.source)},
        {"factor", number(f.factor, 6)},
        {"detector_has_tempo", f.detector_has_tempo},
        {"detector_bpm", number(f.detector_bpm, 1)},
        {"score", number(static_cast<double>(f.winner_score), 3)},
        {"level",
         f.level_dbfs <= -1000.0 ? nlohmann::ordered_json(nullptr) : number(f.level_dbfs, 1)},
    };
    return j.dump();
}

// --- Addresses, controls, tokens ---

WebParsed parseWebAddress(std::string_view text)
{
    const HostPortParsed parsed = parseHostPort(text, told_listener_form);
    if (!parsed) {
        return WebParsed{std::nullopt,
                         fmt::format("--web takes [HOST:]PORT, e.g. 8080, 127.0.0.1:8080, "
                                     "0.0.0.0:8080 or [::1]:8080, with PORT 0 to 65535 ({}; got "
                                     "\"{}\")",
                                     parsed.why, text)};
    }
    WebAddress address;
    if (parsed.value->kind != HostKind::none) {
        address.host = parsed.value->host;
    }
    // Port 0 passes through here; the kernel then picks a free port, and start reads back which
    // one.
    address.port = *parsed.value->port;
    return WebParsed{address, {}};
}

// True for "localhost" in any case, the whole 127 block and ::1. Names are not looked up, so
// another name counts as not loopback even if it leads to this machine.
bool isLoopbackHost(std::string_view host)
{
    // The size is tested first because std::equal reads as many characters of the literal as host
    // has.
    if (host.size() == 9 && std::equal(host.begin(), host.end(), "localhost", [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
        return true;
    }
    // inet_pton takes only the full forms: four decimal parts for IPv4, no trailing names.
    const std::string text(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// These are the names webControl understands; a control added to one has to be added to the other.
// The list is built on the first call and shared afterwards.
const std::vector<std::string_view>& webControlNames()
{
    static const std::vector<std::string_view> names = {
        "tap",        "x2",       "half",   "three_halves", "two_thirds",
        "nudge_down", "nudge_up", "resync", "hold",         "auto"};
    return names;
}

// Turns a route's name into a control, matching exactly and with case. at_ns is left for the
// caller to fill in: postControl stamps it just before the push.
std::optional<Control> webControl(std::string_view name)
{
    Control c;
    c.origin = ControlOrigin::web;
    if (name == "tap") {
        c.kind = ControlKind::tap;
    } else if (name == "x2") {
        c.kind = ControlKind::factor;
        c.value = 2.0;
    } else if (name == "half") {
        c.kind = ControlKind::factor;
        c.value = 0.5;
    } else if (name == "three_halves") {
        c.kind = ControlKind::factor;
        c.value = 1.5;
    } else if (name == "two_thirds") {
        c.kind = ControlKind::factor;
        c.value = 2.0 / 3.0;
    } else if (name == "nudge_up") {
        c.kind = ControlKind::nudge_bpm;
        c.value = 0.1;
    } else if (name == "nudge_down") {
        c.kind = ControlKind::nudge_bpm;
        c.value = -0.1;
    } else if (name == "resync") {
        c.kind = ControlKind::resync;
    } else if (name == "hold") {
        c.kind = ControlKind::toggle_hold;
    } else if (name == "auto") {
        c.kind = ControlKind::automatic;
    } else {
        return std::nullopt;
    }
    return c;
}

bool tokensEqual(std::string_view a, std::string_view b)
{
    // Every byte of the longer one is looked at, whatever matched before.
    const std::size_t n = std::max(a.size(), b.size());
    // Starts at 1 when the lengths differ, because the shorter text is padded with zeros below and
    // a text ending in a zero byte would otherwise equal one without it.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

// --- The ring ---

static_assert(std::is_trivially_copyable_v<WebFeed>, "feeds are copied as words");

// Writes one feed under a version count: odd while the words change, even when they are whole.
// There must be a single publisher, since head_ and the version are read and then stored, not
// changed in one atomic step. It waits for no reader; a reader that meets it halfway gives up on
// that feed.
void FeedRing::publish(WebFeed feed)
{
    // Numbers start at 1, so a head of 0 means nothing has been published.
    const std::uint64_t seq = head_.load(std::memory_order_relaxed) + 1;
    feed.seq = seq;
    std::array<std::uint64_t, words> raw{};
    std::memcpy(raw.data(), &feed, sizeof(WebFeed));
    Slot& slot = slots_[seq % capacity];
    const std::uint64_t v = slot.version.load(std::memory_order_relaxed);
    slot.version.store(v + 1, std::memory_order_relaxed);
    // Keeps the odd version ahead of the words: a reader that sees a new word also finds the
    // version changed when it checks again.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < words; ++i) {
        slot.data[i].store(raw[i], std::memory_order_relaxed);
    }
    slot.version.store(v + 2, std::memory_order_release);
    // Moved only after the slot is whole, so a reader that sees the new head can find that feed in
    // its slot.
    head_.store(seq, std::memory_order_release);
}

// Copies the slot between two looks at its version and returns nullopt if it was being written or
// has changed. It does not retry; the callers treat a miss as a lost feed.
std::optional<WebFeed> FeedRing::read(std::uint64_t seq) const
{
    const Slot& slot = slots_[seq % capacity];
    const std::uint64_t before = slot.version.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
        return std::nullopt;
    }
    std::array<std::uint64_t, words> raw{};
    for (std::size_t i = 0; i < words; ++i) {
        // The words are atomics, so reading them during a write is allowed; a mixed copy is thrown
        // away by the version check below.
        raw[i] = slot.data[i].load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.version.load(std::memory_order_relaxed) != before) {
        return std::nullopt;
    }
    WebFeed feed;
    std::memcpy(static_cast<void*>(&feed), raw.data(), sizeof(WebFeed));
    // seq and seq + capacity share a slot, so an unchanged version does not prove which lap was
    // read; the number stored in the feed does.
    if (feed.seq != seq) {
        return std::nullopt; // overwritten by a later lap, or not written yet
    }
    return feed;
}

// --- The server ---
//
// One thread runs a poll loop over the listening socket, a wake pipe and every connection, all
// non-blocking. A connection is reading a request (bounded in size by the reader, in time by
// request_timeout), writing an answer (bounded by write_timeout), streaming events, or lingering:
// after a refusal it has been told why and the rest of what it sends is read and thrown away for a
// moment, so that closing does not reset the connection before the client reads the answer.

namespace {

using Clock = std::chrono::steady_clock;

// The client a connection counts against: its IPv4 address (also when it comes mapped into IPv6),
// or its IPv6 /64, since one IPv6 host may use any address of its network.
std::string peerName(const sockaddr_storage& a)
{
    // Stays empty for an address family other than the two below, so such clients would share one
    // count.
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
        return text;
    }
    if (a.ss_family != AF_INET6) {
        return text;
    }
    in6_addr v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    // The IPv4 address is in the last four bytes, so a client counts the same whichever kind of
    // socket it came through.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        return text;
    }
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) {
        // Clears the lower 64 bits, so addresses from the same network give the same text.
        // Loopback is left whole.
        std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), std::uint8_t{0});
    }
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + (IN6_IS_ADDR_LOOPBACK(&v6) ? "" : "/64");
}

// Builds the body with the JSON library, so quotes in the reason are escaped. dump() throws on
// text that is not UTF-8; the reasons passed in are fixed strings.
std::string jsonError(std::string_view why)
{
    return nlohmann::json{{"ok", false}, {"error", why}}.dump() + "\n";
}

} // namespace

// Holds the sockets and connections behind WebServer. While the thread runs, the connections and
// per_address belong to it alone; other threads reach it through the server's atomics, the ring,
// the control queue and the wake pipe. The members named close and accept hide the system calls,
// which is why those are written with "::".
class WebServer::Impl
{
  public:
    // request leads to answer or stream. answer leads back to request on a kept connection, or
    // else to linger. stream and linger end only by closing.
    enum class Mode { request, answer, stream, linger };

    // Marks where one queued event ends, so writeTo can tell from a byte count when it has left,
    // and pumpStreams how long it has waited.
    struct Update
    {
        std::uint64_t end = 0; ///< stream bytes up to the end of this update
        Clock::time_point queued;
    };

    struct Connection
    {
        // -1 once closed; the entry itself stays in the deque until the end of the loop's turn.
        int fd = -1;
        std::string peer;
        Mode mode = Mode::request;
        HttpRequestReader reader;
        std::string out;
        // Bytes of out before this have been taken by the kernel.
        std::size_t out_at = 0;
        bool close_after = false;
        Clock::time_point opened;
        // Set anew for each request, answer and linger; not looked at while streaming.
        Clock::time_point deadline;
        std::size_t requests = 0;
        std::size_t lingered = 0;
        // A stream's own queue: the updates in `out` not yet taken by the kernel.
        std::uint64_t cursor = 0; ///< seq of the last feed queued
        std::uint64_t queued_bytes = 0;
        // Counts everything sent on this connection, including answers given before it became a
        // stream. Update::end is measured in the same count.
        std::uint64_t written_bytes = 0;
        std::deque<Update> waiting;
        Clock::time_point last_queued;
    };

    // Reads the server's settings and token, so it must run after both are settled.
    explicit Impl(WebServer& server) : web(server)
    {
        HttpLimits limits;
        limits.max_body = server.settings_.max_body;
        reader_limits = limits;
        info_json = {{"device", server.settings_.device},
                     {"outputs", server.settings_.outputs},
                     {"token_needed", !server.token_.empty()}};
        // retry asks the browser to wait 1000 ms before it reconnects, and the blank line ends the
        // event. dump() makes a single line, so one data field holds it.
        info = "retry: 1000\nevent: info\ndata: " + info_json.dump() + "\n\n";
    }
    // The thread must have been joined by now, which WebServer's destructor does through stop.
    ~Impl()
    {
        for (Connection& c : connections) {
            ::close(c.fd);
        }
        for (const int fd : {listening, wake[0], wake[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void run();

    WebServer& web;
    HttpLimits reader_limits;
    nlohmann::json info_json; ///< the device, the outputs and whether controls need the token
    std::string info;         ///< the stream's greeting, made once from info_json
    int listening = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::deque<Connection> connections;
    std::map<std::string, std::size_t> per_address;

  private:
    void accept();
    void readFrom(Connection& c);
    void writeTo(Connection& c);
    void serve(Connection& c);
    void answer(Connection& c,
                int status,
                std::string_view type,
                std::string_view body,
                std::string_view extra = {});
    void refuse(Connection& c, int status, std::string_view why);
    void pumpStreams(Clock::time_point now);
    void close(Connection& c);

    // One function a route.
    void getPage(Connection& c);
    void getState(Connection& c);
    void getEvents(Connection& c);
    void postControl(Connection& c, const HttpRequest& req, std::string_view name);
};

// Queues a whole response and switches to answer; writeTo sends it and decides what follows. The
// connection is kept only if the request allows it, nobody has set close_after and fewer than 100
// requests were served on it. type, body and extra are copied into out, so they need not outlive
// the call.
void WebServer::Impl::answer(
    Connection& c, int status, std::string_view type, std::string_view body, std::string_view extra)
{
    const bool close = c.close_after || !c.reader.request().keep_alive || c.requests >= 100;
    c.close_after = close;
    c.out += httpResponse(status, type, body, close, extra);
    c.mode = Mode::answer;
    c.deadline = Clock::now() + web.settings_.write_timeout;
}

// close_after is set first so that answer writes "Connection: close". After a refusal the reader
// cannot tell where a next request would begin, so the connection is not reused.
void WebServer::Impl::refuse(Connection& c, int status, std::string_view why)
{
    c.close_after = true;
    answer(c, status, "text/plain; charset=utf-8",
           fmt::format("request refused ({} {}): {}\n", status, httpReason(status), why));
}

// Gives back the descriptor and the counts the connection holds, once: a second call sees fd at -1
// and returns. The entry is not erased here, because the loop still holds pointers to connections
// during a turn.
void WebServer::Impl::close(Connection& c)
{
    if (c.fd < 0) {
        return;
    }
    ::close(c.fd);
    c.fd = -1;
    // The mode must still be stream here, as that is what says a viewer's place was taken.
    if (c.mode == Mode::stream) {
        web.streams_.fetch_sub(1);
    }
    // An address leaves the map with its last connection, so the map does not grow with each
    // client that ever came.
    if (auto it = per_address.find(c.peer); it != per_address.end() && --it->second == 0) {
        per_address.erase(it);
    }
    web.connections_.fetch_sub(1);
}

void WebServer::Impl::accept()
{
    // At most 64 a turn, so a rush of newcomers does not keep the open connections waiting; the
    // rest are still there at the next poll.
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&addr), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return; // EAGAIN, or an error of that one connection
        }
        std::string peer = peerName(addr);
        const Settings& s = web.settings_;
        if (web.connections_.load() >= s.max_connections) {
            // Full: the connection that has waited longest for its request makes room, since a
            // client that sends its request slowly is the likeliest to be holding a place.
            auto oldest = connections.end();
            // opened is when the connection was accepted and is not renewed by later requests, so
            // a long-kept connection that is idle goes before a newer one.
            for (auto it = connections.begin(); it != connections.end(); ++it) {
                if (it->fd >= 0 && it->mode == Mode::request &&
                    (oldest == connections.end() || it->opened < oldest->opened)) {
                    oldest = it;
                }
            }
            if (oldest != connections.end()) {
                close(*oldest);
            }
        }
        // Tested again, since there may have been no waiting connection to close, or the address
        // may be at its own limit.
        if (web.connections_.load() >= s.max_connections ||
            per_address[peer] >= s.max_per_address) {
            // operator[] made an entry just by looking, so an empty one is taken out again.
            if (per_address[peer] == 0) {
                per_address.erase(peer);
            }
            ::close(fd);
            web.refused_.fetch_add(1);
            continue;
        }
        // Sends small events at once instead of holding them back to be joined with later ones.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        ++per_address[peer];
        web.connections_.fetch_add(1);
        Connection& c = connections.emplace_back();
        c.fd = fd;
        c.peer = std::move(peer);
        c.reader = HttpRequestReader(reader_limits);
        c.opened = Clock::now();
        c.deadline = c.opened + s.request_timeout;
    }
}

// Called while the connection reads a request or lingers. It hands the bytes to the reader and
// stops as soon as that gives a verdict, leaving an answer queued for the loop to send.
void WebServer::Impl::readFrom(Connection& c)
{
    char buf[16384];
    // A few reads a turn, so that one fast sender does not starve the loop.
    for (int i = 0; i < 4 && c.fd >= 0; ++i) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        // 0 means the client has closed its side. The listed errors only mean there is nothing to
        // read now; others end the connection.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close(c);
            return;
        }
        if (n < 0) {
            return;
        }
        if (c.mode == Mode::linger) {
            c.lingered += static_cast<std::size_t>(n);
            // Lingering ends after 1 MiB (1 << 20 bytes) even if its second is not over.
            if (c.lingered > (1u << 20)) {
                close(c);
            }
            continue;
        }
        if (c.mode != Mode::request) {
            // Bytes while answering or streaming: a pipelined request or noise. Streams and
            // answers are not interleaved with requests; a client that pipelines waits.
            continue;
        }
        std::string_view bytes(buf, static_cast<std::size_t>(n));
        std::size_t used = 0;
        const HttpRequestReader::Status status = c.reader.feed(bytes, used);
        if (status == HttpRequestReader::Status::refused) {
            refuse(c, c.reader.status(), c.reader.why());
            return;
        }
        if (status == HttpRequestReader::Status::done) {
            // Bytes past the request (pipelining) are not taken: the connection closes after
            // the answer, and the client sends them again.
            if (used < bytes.size()) {
                // Set before serve, because answer reads it when it writes the Connection header.
                c.close_after = true;
            }
            ++c.requests;
            serve(c);
            return;
        }
    }
}

// Sends as much as the kernel takes, then tidies the queue. Once an answer is fully out it moves
// the connection on, to linger or to the next request. It may close the connection, so callers
// check fd afterwards.
void WebServer::Impl::writeTo(Connection& c)
{
    while (c.fd >= 0 && c.out_at < c.out.size()) {
        // MSG_NOSIGNAL makes a vanished client an error here instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                close(c);
            }
            break;
        }
        c.out_at += static_cast<std::size_t>(n);
        c.written_bytes += static_cast<std::uint64_t>(n);
    }
    if (c.fd < 0) {
        return;
    }
    // An update counts as sent only when its last byte has been taken, so one that is half out
    // still counts towards the backlog.
    while (!c.waiting.empty() && c.waiting.front().end <= c.written_bytes) {
        c.waiting.pop_front();
    }
    if (c.out_at == c.out.size()) {
        c.out.clear();
        c.out_at = 0;
    } else if (c.out_at > 65536) {
        // Sent bytes are cut off only past 64 KiB, so the rest of the buffer is not moved after
        // each partial send.
        c.out.erase(0, c.out_at);
        c.out_at = 0;
    }
    // Streams stop here: they stay in their mode even when all is sent.
    if (c.mode != Mode::answer || !c.out.empty()) {
        return;
    }
    if (c.close_after) {
        // Told why; what else it sends is read and dropped for a moment before closing.
        ::shutdown(c.fd, SHUT_WR);
        c.mode = Mode::linger;
        c.deadline = Clock::now() + std::chrono::seconds(1);
        return;
    }
    c.mode = Mode::request;
    // Clears the finished request, so nothing may hold views into it past this point.
    c.reader.reset();
    c.deadline = Clock::now() + web.settings_.request_timeout;
}

// Picks the route by method and exact path, which is compared as sent, without decoding. Anything
// else, such as HEAD or a POST to "/", gets the 404. req refers into the reader and stays valid,
// since the reader is reset only after the answer has gone.
void WebServer::Impl::serve(Connection& c)
{
    const HttpRequest& req = c.reader.request();
    const bool get = req.method == "GET";
    if (get && req.path == "/") {
        getPage(c);
    } else if (get && req.path == "/state.json") {
        getState(c);
    } else if (get && req.path == "/events") {
        getEvents(c);
    } else if (req.path.starts_with("/control/") && req.method == "POST") {
        // "/control/" is 9 characters, so "/control/tap" gives "tap".
        postControl(c, req, std::string_view(req.path).substr(9));
    } else {
        answer(c, 404, "text/plain; charset=utf-8",
               "not found: this server has only /, /events, /state.json and POST /control/NAME\n");
    }
}

void WebServer::Impl::getPage(Connection& c)
{
    // The page runs only its own inline code, talks only to this server, and may not be framed
    // by another site (which could trick a viewer into pressing its buttons).
    answer(c, 200, "text/html; charset=utf-8", web_page,
           "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; "
           "style-src 'unsafe-inline'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
           "frame-ancestors 'none'\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n");
}

void WebServer::Impl::getState(Connection& c)
{
    const std::uint64_t head = web.ring_.published();
    // The newest feed may be overwritten while it is read; the answer then says null, as it does
    // before the first feed.
    const std::optional<WebFeed> feed = head > 0 ? web.ring_.read(head) : std::nullopt;
    nlohmann::json j = info_json;
    // Goes through feedJson and back, so the state has the same fields and rounding as the events.
    j["feed"] = feed ? nlohmann::json::parse(feedJson(*feed, secondsSince(web.settings_.epoch)))
                     : nlohmann::json(nullptr);
    answer(c, 200, "application/json", j.dump());
}

void WebServer::Impl::getEvents(Connection& c)
{
    if (web.streams_.load() >= web.settings_.max_streams) {
        answer(c, 503, "text/plain; charset=utf-8",
               "too many viewers of the event stream; close one and try again\n");
        return;
    }
    // Taken together with the mode: close gives the place back only to a connection in stream
    // mode.
    web.streams_.fetch_add(1);
    c.mode = Mode::stream;
    // Close-delimited: the stream ends when either side closes.
    c.out += "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
             "X-Content-Type-Options: nosniff\r\nX-Accel-Buffering: no\r\nConnection: close\r\n"
             "\r\n" +
             info;
    c.queued_bytes = c.out.size();
    const std::uint64_t head = web.ring_.published();
    // One before the newest, so a new viewer gets the current feed at the next pump: with the head
    // at 42 the first event is number 42.
    c.cursor = head > 0 ? head - 1 : 0;
    c.last_queued = Clock::now();
    // What the kernel holds for a stream is kept small, so that falling behind shows in the
    // stream's own queue (a few updates) rather than in a large socket buffer.
    const int send_buffer = 16384;
    ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
}

// Checks origin, host, token and name in that order, and only then queues the control. Each failed
// check answers and returns, so a refused request leaves the queue untouched.
void WebServer::Impl::postControl(Connection& c, const HttpRequest& req, std::string_view name)
{
    const auto refuseJson = [&](int status, std::string_view why) {
        answer(c, status, "application/json", jsonError(why));
    };
    // A page of another site must not press the buttons through the viewer's browser: a browser
    // names the page's origin, which must be this server as the browser reached it.
    const std::string_view host = req.header("host").value_or("");
    // Compared with the port included: a page at localhost:8080 matches only a Host of
    // localhost:8080. A request without an Origin header goes on to the next checks.
    if (const auto origin = req.header("origin");
        origin && *origin != "http://" + std::string(host)) {
        refuseJson(403, "a control from a page of another origin is refused");
        return;
    }
    const std::optional<std::string_view> host_name = hostOfHeader(host);
    // Without a token the host name is the guard: a page opened under some other name that leads
    // to this machine passes the origin check, since both headers carry that name, but stops here.
    if (web.token_.empty() && (!host_name || !isLoopbackHost(*host_name))) {
        refuseJson(403, "this server answers controls only as 127.0.0.1, localhost or [::1]");
        return;
    }
    if (!web.token_.empty()) {
        const auto header = req.header("x-velm-token");
        // A token in the header is used alone; the query's is looked at only when the header is
        // absent.
        const std::string given =
            header ? std::string(*header) : req.param("token").value_or(std::string());
        if (!tokensEqual(given, web.token_)) {
            refuseJson(403, "controls need the token: open the URL velm-metrivox printed at start");
            return;
        }
    }
    std::optional<Control> control =
        name.size() <= 32 ? webControl(name) : std::optional<Control>();
    if (!control) {
        refuseJson(404, "no such control");
        return;
    }
    // Stamped on arrival, in the steady clock's nanoseconds, so time spent in the queue does not
    // shift a tap.
    control->at_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    if (!web.controls_.push(*control)) {
        refuseJson(503, "the control queue is full; try again");
        return;
    }
    web.pushed_.fetch_add(1);
    // name has matched a known control by now, so it is plain text that dump() can write.
    answer(c, 200, "application/json",
           nlohmann::json{{"ok", true}, {"control", name}}.dump() + "\n");
}

// Gives each stream the feeds it has not had, a liveness comment when it has been quiet, and a
// push towards the kernel. Each stream has its own cursor into the shared ring, so a slow one
// holds back neither the publisher nor the others.
void WebServer::Impl::pumpStreams(Clock::time_point now)
{
    const std::uint64_t head = web.ring_.published();
    const Settings& s = web.settings_;
    const double sent_s = secondsSince(s.epoch);
    for (Connection& c : connections) {
        if (c.fd < 0 || c.mode != Mode::stream) {
            continue;
        }
        // Feeds further back than the ring reaches are gone. Were capacity 256, a head of 1000 and
        // a cursor of 700 would count 44 dropped and go on from number 745.
        if (head - c.cursor > FeedRing::capacity) {
            web.dropped_.fetch_add(head - c.cursor - FeedRing::capacity);
            c.cursor = head - FeedRing::capacity;
        }
        for (; c.cursor < head; ++c.cursor) {
            if (const auto feed = web.ring_.read(c.cursor + 1)) {
                c.out += "data: " + feedJson(*feed, sent_s) + "\n\n";
                // The count at which this event will be fully sent: 5000 bytes written and 300
                // still in out, this event included, give 5300.
                c.queued_bytes = c.written_bytes + (c.out.size() - c.out_at);
                c.waiting.push_back(Update{c.queued_bytes, now});
                c.last_queued = now;
            } else {
                // The slot was overwritten in the meantime; the cursor still moves on, so the same
                // feed is not tried for ever.
                web.dropped_.fetch_add(1);
            }
        }
        if (c.out_at == c.out.size() && now - c.last_queued >= std::chrono::seconds(1)) {
            c.out += ": still here\n\n"; // a comment: finds a browser that went away
            c.last_queued = now;
        }
        writeTo(c);
        // Fallen behind: too many updates wait, or the oldest waits too long. It is let go (the
        // page reconnects and starts from the newest), and its waiting updates are counted.
        if (c.fd >= 0 && (c.waiting.size() > s.stream_backlog ||
                          (!c.waiting.empty() && now - c.waiting.front().queued >= s.stream_lag))) {
            web.dropped_.fetch_add(c.waiting.size());
            web.dropped_streams_.fetch_add(1);
            close(c);
        }
    }
}

// Each turn polls, serves the connections, takes newcomers, feeds the streams, applies the
// deadlines and last removes closed entries. The order matters: polled holds pointers into
// connections, so nothing is erased before the end of the turn.
void WebServer::Impl::run()
{
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    while (!web.stopping_.load()) {
        fds.clear();
        polled.clear();
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({listening, POLLIN, 0});
        bool streaming = false;
        for (Connection& c : connections) {
            short events = 0;
            // A connection that is answering or streaming is not polled for input, so bytes it
            // sends stay in the kernel.
            if (c.mode == Mode::request || c.mode == Mode::linger) {
                events |= POLLIN;
            }
            if (c.out_at < c.out.size()) {
                events |= POLLOUT;
            }
            streaming = streaming || c.mode == Mode::stream;
            fds.push_back({c.fd, events, 0});
            polled.push_back(&c);
        }
        // Streams pick up new feeds every few milliseconds (the frame thread does not signal).
        const int wait_ms = streaming ? 4 : 50;
        // After EINTR the revents are still the zeros set above, so the turn goes on with only the
        // timed work. Other errors end the loop.
        if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) {
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[64];
            // Empties the pipe, or poll would return at once from then on; being non-blocking, the
            // read fails when nothing is left.
            while (::read(wake[0], drain, sizeof drain) > 0) {
            }
        }
        for (std::size_t i = 0; i < polled.size(); ++i) {
            Connection& c = *polled[i];
            // The first two entries are the wake pipe and the listening socket.
            const short r = fds[i + 2].revents;
            if (c.fd < 0 || r == 0) {
                continue;
            }
            // A hang-up goes through readFrom as well, since bytes sent before it may still be
            // waiting.
            if ((r & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                (c.mode == Mode::request || c.mode == Mode::linger)) {
                readFrom(c);
            } else if ((r & (POLLHUP | POLLERR)) != 0) {
                close(c);
            }
            if (c.fd >= 0 && (r & POLLOUT) != 0) {
                writeTo(c);
            }
            if (c.fd >= 0 && c.mode == Mode::answer) {
                writeTo(c); // an answer made in this turn leaves at once where it can
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            accept();
        }
        const Clock::time_point now = Clock::now();
        pumpStreams(now);
        for (Connection& c : connections) {
            if (c.fd >= 0 && c.mode != Mode::stream && now >= c.deadline) {
                // A request that has begun is told why; an idle connection is closed without a
                // word, as is one that overran its time to take an answer or to linger.
                if (c.mode == Mode::request && c.reader.started()) {
                    refuse(c, 408, "the request did not arrive in time");
                    writeTo(c);
                } else {
                    close(c);
                }
            }
        }
        // The one place where entries leave the deque while the loop runs.
        std::erase_if(connections, [](const Connection& c) { return c.fd < 0; });
    }
    for (Connection& c : connections) {
        // Closed one by one rather than just dropped, so that the server's counts return to zero.
        close(c);
    }
    connections.clear();
}

// A token in the settings is taken as it is; without one, a random token is made only when the
// address is not loopback. impl_ comes last because its constructor reads token_. Nothing listens
// until start.
WebServer::WebServer(Settings settings, ControlQueue& controls)
    : settings_(std::move(settings)), controls_(controls), port_(settings_.address.port)
{
    if (settings_.token) {
        token_ = *settings_.token;
    } else if (!isLoopbackHost(settings_.address.host)) {
        token_ = randomToken();
    }
    impl_ = std::make_unique<Impl>(*this);
}

// Joins the thread before the members it uses are destroyed.
WebServer::~WebServer()
{
    stop();
}

namespace {

// Only these two spellings count; any other text is treated as a single address to print as it is.
bool isWildcard(const std::string& host)
{
    return host == "0.0.0.0" || host == "::";
}

// This machine's addresses another device could open a page at, loopback last.
std::vector<std::string> ownAddresses(bool with_ipv6)
{
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
            // Skips interfaces that are down, have no address or are loopback. If the list cannot
            // be had at all, the result is still 127.0.0.1.
            if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 ||
                (i->ifa_flags & IFF_LOOPBACK) != 0) {
                continue;
            }
            char text[INET6_ADDRSTRLEN] = {};
            if (i->ifa_addr->sa_family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr,
                            text, sizeof text);
            } else if (with_ipv6 && i->ifa_addr->sa_family == AF_INET6) {
                const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
                if (IN6_IS_ADDR_LINKLOCAL(&a)) {
                    continue; // needs a zone a browser's address bar does not take
                }
                ::inet_ntop(AF_INET6, &a, text, sizeof text);
            } else {
                continue;
            }
            // An address may be set on more than one interface; it is listed once.
            if (std::find(out.begin(), out.end(), text) == out.end()) {
                out.emplace_back(text);
            }
        }
        ::freeifaddrs(list);
    }
    out.emplace_back("127.0.0.1");
    return out;
}

} // namespace

// Gives a link for each address the page can be opened at. port_ is the configured port until
// start has bound, so with port 0 the links are usable only after that. The token goes in as the
// parameter postControl also accepts.
std::vector<std::string> WebServer::urls() const
{
    const std::string& host = settings_.address.host;
    std::vector<std::string> hosts =
        isWildcard(host) ? ownAddresses(host == "::") : std::vector<std::string>{host};
    std::vector<std::string> out;
    for (const std::string& h : hosts) {
        std::string url = fmt::format("http://{}:{}/", hostForUrl(h), port_);
        if (!token_.empty()) {
            url += "?token=" + token_;
        }
        out.push_back(std::move(url));
    }
    return out;
}

std::string WebServer::url() const
{
    // The list has at least one entry: the host itself, or loopback at the end of ownAddresses.
    return urls().front();
}

// Binds the first address that works, sets up the wake pipe and starts the thread. On failure it
// fills error, sets port_ to 0 and leaves no socket open, so it may be called again. On a running
// server it returns true and changes nothing.
bool WebServer::start(std::string& error)
{
    if (impl_->thread.joinable()) {
        return true;
    }
    const std::string& host = settings_.address.host;
    const auto fail = [&](int code) {
        error = fmt::format("cannot listen on {}:{} for --web ({}); choose another port or "
                            "address",
                            hostForUrl(host), settings_.address.port,
                            code != 0 ? std::strerror(code) : "the address is not available");
        if (impl_->listening >= 0) {
            ::close(impl_->listening);
            impl_->listening = -1;
        }
        port_ = 0;
        return false;
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(settings_.address.port);
    // getaddrinfo has its own error codes, so its message comes from gai_strerror and not from
    // strerror.
    if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0) {
        error = fmt::format("cannot listen on {}:{} for --web ({}); choose another port or "
                            "address",
                            hostForUrl(host), settings_.address.port, ::gai_strerror(rc));
        port_ = 0;
        return false;
    }
    int code = 0;
    // Stops at the first address that can be bound; code keeps the last error for the message if
    // none can.
    for (const addrinfo* a = found; a != nullptr && impl_->listening < 0; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            code = errno;
            continue;
        }
        // SO_REUSEADDR alone: a quick restart works, and no second program can share the port.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 256) != 0) {
            code = errno;
            ::close(fd);
            continue;
        }
        impl_->listening = fd;
    }
    ::freeaddrinfo(found);
    if (impl_->listening < 0) {
        return fail(code);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(impl_->listening, reinterpret_cast<sockaddr*>(&bound), &len);
    // Read from the socket, because with port 0 only the kernel knows the number.
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                              : reinterpret_cast<sockaddr_in&>(bound).sin_port);
    if (::pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        // errno is read as the argument, before fail closes the socket and may change it.
        return fail(errno);
    }
    // Cleared before the thread starts, or a server started again after stop would end its loop at
    // once.
    stopping_.store(false);
    impl_->thread = std::thread([this] { impl_->run(); });
    return true;
}

// Does nothing when the server is not running, so calling it twice, or before start, is fine.
void WebServer::stop()
{
    if (!impl_ || !impl_->thread.joinable()) {
        return;
    }
    // Set before the wake byte, so the loop finds it when the byte wakes it. Should the write
    // fail, the loop still sees it when poll times out, within 50 ms.
    stopping_.store(true);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(impl_->wake[1], &byte, 1);
    // The sockets are closed only after this, since the thread polls them until it ends; Impl's
    // destructor then finds -1 and does not close them again.
    impl_->thread.join();
    // The port is free again once stop returns.
    for (int* fd : {&impl_->listening, &impl_->wake[0], &impl_->wake[1]}) {
        ::close(*fd);
        *fd = -1;
    }
}
