// SPDX-License-Identifier: MIT
#include "WebServer.h"

#include "WebPage.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>
#include <type_traits>

namespace {

// A JSON number, or null where JSON has none.
std::string number(double value, int decimals)
{
    // NaN and the infinities would print as bare words that a JSON parser rejects.
    if (!std::isfinite(value)) {
        return "null";
    }
    return fmt::format("{:.{}f}", value, decimals);
}

std::string escapeJson(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(u));
        } else {
            out += c;
        }
    }
    return out;
}

std::string randomToken()
{
    // Gives 32 hex digits from 16 random bytes.
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has. Any other failure throws, and through the constructor no server
    // object comes to exist.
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

// The host part of a Host header: "127.0.0.1:8080" -> "127.0.0.1", "[::1]:80" -> "::1".
std::string_view hostOfHeader(std::string_view header)
{
    // The colons inside brackets belong to the address, so the port cannot be found by the first
    // colon here. Without a closing bracket the header comes back whole, and with its leading '['
    // it matches no loopback name.
    if (!header.empty() && header.front() == '[') {
        const std::size_t close = header.find(']');
        return close == std::string_view::npos ? header : header.substr(1, close - 1);
    }
    return header.substr(0, header.find(':'));
}

std::string hostForUrl(const std::string& host)
{
    // A colon in the host can only mean an IPv6 address, which a URL needs in brackets to set it
    // apart from the port.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

double secondsSince(std::chrono::steady_clock::time_point epoch)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
}

} // namespace

// --- The feed ---

WebFeed webFeedFrom(const ToldFrame& told)
{
    WebFeed feed;
    feed.time_ns = told.time_ns;
    feed.input = told.input;
    feed.has_tempo = told.has_tempo;
    feed.held = told.held;
    feed.bpm = told.bpm;
    feed.source = told.source;
    feed.factor = told.factor;
    feed.detector_has_tempo = told.detector_has_tempo;
    feed.detector_bpm = told.detector_bpm;
    feed.winner_score = told.winner_score;
    // JSON has no infinity, so silence is carried as -1000, which feedJson() turns into null.
    feed.level_dbfs = std::isfinite(told.level_dbfs) ? told.level_dbfs : -1000.0;
    feed.beat_pos = told.beat_in_bar;
    // Moves the position on from the last beat told to the time of this frame. With beat 3 told
    // 0.75 s ago at 120 BPM, 1.5 beats have passed, and 4.5 wraps to 0.5. Without a tempo the told
    // beat stands as it is.
    if (told.has_tempo && told.bpm > 0.0) {
        // Floored at 0 when added below, so a beat time slightly ahead of the frame does not pull
        // the position back.
        const double elapsed_beats = (told.time_s - told.beat_time_s) * told.bpm / 60.0;
        const double pos = std::fmod(told.beat_in_bar + std::max(elapsed_beats, 0.0), 4.0);
        // fmod keeps the sign of its first argument; adding a bar brings a negative result back
        // into 0 to 4.
        feed.beat_pos = pos < 0.0 ? pos + 4.0 : pos;
        feed.rate_bpm = told.bpm;
    }
    return feed;
}

WebFeed webFeedFrom(const ToldFrame& told, const BeatClockState& clock)
{
    // Starts from the plain feed and replaces only the position and the rate with the clock's.
    // Until the clock has started or while there is no tempo, the estimate from the told beat
    // remains.
    WebFeed feed = webFeedFrom(told);
    if (told.has_tempo && clock.started) {
        // The clock can give a beat before its zero: -0.5 becomes 3.5 in the next line.
        const double pos = std::fmod(clock.beatAt(told.time_ns), 4.0);
        feed.beat_pos = pos < 0.0 ? pos + 4.0 : pos;
        feed.rate_bpm = clock.tempoAt(told.time_ns);
    }
    return feed;
}

std::string_view feedStateText(const WebFeed& feed)
{
    // The input state goes before the tempo: a held tempo can outlast the signal, and the page
    // then still has to say that the input is gone. An empty text means there is nothing to
    // report.
    if (feed.input == InputState::lost) {
        return "input lost";
    }
    if (feed.input == InputState::silent) {
        return "no signal";
    }
    return feed.has_tempo ? "" : "no tempo yet";
}

std::string feedJson(const WebFeed& f, double sent_s)
{
    // double on purpose: ns to s for the page, which counts in seconds
    const double time_s = static_cast<double>(f.time_ns) / 1e9;
    // Doubled braces are fmt's way to write one literal brace. Position, rate and times keep six
    // decimals because the page can run the beat on from them between updates; the tempos and the
    // level are rounded to one for showing. Names go in without escaping, so they must stay free
    // of quotes and backslashes.
    return fmt::format(
        R"({{"seq":{},"time":{},"sent":{},"input":"{}","state":"{}","has_tempo":{},"held":{},)"
        R"("bpm":{},"beat":{},"rate":{},"source":"{}","factor":{},"detector_has_tempo":{},)"
        R"("detector_bpm":{},"score":{},"level":{}}})",
        f.seq, number(time_s, 6), number(sent_s, 6), inputName(f.input), feedStateText(f),
        f.has_tempo, f.held, number(f.bpm, 1), number(f.beat_pos, 6), number(f.rate_bpm, 6),
        sourceName(f.source), number(f.factor, 6), f.detector_has_tempo, number(f.detector_bpm, 1),
        number(static_cast<double>(f.winner_score), 3),
        f.level_dbfs <= -1000.0 ? std::string("null") : number(f.level_dbfs, 1));
}

// --- Addresses, controls, tokens ---

WebParsed parseWebAddress(std::string_view text)
{
    const auto bad = [text](std::string_view why) {
        return WebParsed{std::nullopt,
                         fmt::format("--web takes [HOST:]PORT, e.g. 8080, 127.0.0.1:8080, "
                                     "0.0.0.0:8080 or [::1]:8080, with PORT 0 to 65535 ({}; got "
                                     "\"{}\")",
                                     why, text)};
    };
    // Text without a colon is a port alone, and the host then keeps the default of WebAddress.
    WebAddress address;
    std::string_view port_text = text;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        // In "[::1]:8080" the bracket closes at index 4, the colon has to be at 5, and the port
        // starts at 6. The length test comes first so that "[::1]" alone does not read past the
        // end.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            return bad("an IPv6 host in brackets is followed by :PORT");
        }
        address.host = std::string(text.substr(1, close - 1));
        port_text = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // More than one colon outside brackets is ambiguous: "::1" could be an address or a host
        // with port 1.
        if (text.find(':') != colon) {
            return bad("an IPv6 host goes in brackets");
        }
        address.host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
    }
    // Catches ":8080" and "[]:8080", where a host was announced but not given.
    if (address.host.empty()) {
        return bad("the host is empty");
    }
    // The host is later put into the URL and messages as it is, so slashes, spaces and quotes are
    // refused here. Colons can get this far only from the bracketed form.
    for (const char c : address.host) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' ||
                        c == '_' || c == ':';
        if (!ok) {
            return bad("the host has a character a host name or address does not have");
        }
    }
    int port = -1;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character that is not part of a number, so the end is compared
    // to refuse "80x". It takes a minus sign, hence the test below 0, and 70000 fits an int, hence
    // the upper one.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
        port < 0 || port > 65535) {
        return bad("the port is not a number from 0 to 65535");
    }
    address.port = port;
    return WebParsed{address, {}};
}

bool isLoopbackHost(std::string_view host)
{
    return host == "localhost" || host == "::1" || host.starts_with("127.");
}

const std::vector<std::string_view>& webControlNames()
{
    // Has to list the same names that webControl() accepts; a new control goes into both. Built on
    // the first call and kept, so the reference stays valid.
    static const std::vector<std::string_view> names = {
        "tap",        "x2",       "half",   "three_halves", "two_thirds",
        "nudge_down", "nudge_up", "resync", "hold",         "auto"};
    return names;
}

std::optional<Control> webControl(std::string_view name)
{
    // Turns a name into a control without a time: at_ns is left for the caller, which knows when
    // the request came. Names match exactly, case included, and an unknown one gives nullopt.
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
        // Written as a division to get the nearest double; a typed 0.667 would leave the tempo
        // visibly off, 85.4 instead of 85.3 at 128 BPM.
        c.value = 2.0 / 3.0;
    } else if (name == "nudge_up") {
        c.kind = ControlKind::nudge_bpm;
        // A step in BPM, added to the tempo, unlike the factors above, which multiply it.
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
    // Differences are only ever OR-ed in, so unequal lengths settle the result here while the loop
    // still runs to the end.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        // Past the end of the shorter one a 0 is compared, so no index leaves either view.
        const unsigned x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
        const unsigned y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
        diff |= x ^ y;
    }
    return diff == 0;
}

// --- The ring ---

static_assert(std::is_trivially_copyable_v<WebFeed>, "feeds are copied as words");

void FeedRing::publish(WebFeed feed)
{
    // The plain load and add is enough because one thread alone may publish; two would take the
    // same number. The first feed gets 1, which leaves 0 to mean that nothing has been published.
    const std::uint64_t seq = head_.load(std::memory_order_relaxed) + 1;
    feed.seq = seq;
    // The feed goes through an array of words because readers may load a slot while it is being
    // written; atomic words make that overlap defined, and the version tells the reader to throw
    // the mixture away.
    std::array<std::uint64_t, words> raw{};
    std::memcpy(raw.data(), &feed, sizeof(WebFeed));
    Slot& slot = slots_[seq % capacity];
    // The version is even at rest and odd during a write, for example 6, 7, then 8.
    const std::uint64_t v = slot.version.load(std::memory_order_relaxed);
    slot.version.store(v + 1, std::memory_order_relaxed);
    // Keeps the odd version ahead of the data: a reader that picks up any new word is then bound
    // to see a changed version in its second look.
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t i = 0; i < words; ++i) {
        slot.data[i].store(raw[i], std::memory_order_relaxed);
    }
    // Release order puts all words before the even version, so a reader that starts from it sees
    // the complete feed.
    slot.version.store(v + 2, std::memory_order_release);
    // Moved last, so that the number readers get from published() names a feed that is already in
    // its slot.
    head_.store(seq, std::memory_order_release);
}

std::optional<WebFeed> FeedRing::read(std::uint64_t seq) const
{
    // Never waits for the writer: when the slot is in use or was changed during the copy, the
    // caller gets nullopt and decides what to do about the gap.
    const Slot& slot = slots_[seq % capacity];
    const std::uint64_t before = slot.version.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
        return std::nullopt;
    }
    std::array<std::uint64_t, words> raw{};
    for (std::size_t i = 0; i < words; ++i) {
        raw[i] = slot.data[i].load(std::memory_order_relaxed);
    }
    // Keeps the word loads before the second look at the version; without it they could be moved
    // past the check that is meant to cover them.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.version.load(std::memory_order_relaxed) != before) {
        return std::nullopt;
    }
    WebFeed feed;
    std::memcpy(static_cast<void*>(&feed), raw.data(), sizeof(WebFeed));
    // An unchanged version proves a whole feed, not the right one: seq and seq + capacity share a
    // slot.
    if (feed.seq != seq) {
        return std::nullopt; // overwritten by a later lap, or not written yet
    }
    return feed;
}

// --- The server ---

class WebServer::Impl
{
  public:
    httplib::Server server;
    // Joinable from a successful start() until stop(), which is how stop() knows whether there is
    // anything to end.
    std::thread thread;
    int listening = -1; ///< the listening socket, once bound
};

WebServer::WebServer(Settings settings, ControlQueue& controls)
    : settings_(std::move(settings)), controls_(controls), port_(settings_.address.port),
      impl_(std::make_unique<Impl>())
{
    // A token from the settings is used as given, whatever the host. Otherwise only a server
    // reachable from beyond this machine gets a random one; on loopback the token stays empty and
    // the control handler checks the Host header instead.
    if (settings_.token) {
        token_ = *settings_.token;
    } else if (!isLoopbackHost(settings_.address.host)) {
        token_ = randomToken();
    }
}

WebServer::~WebServer()
{
    stop();
}

std::string WebServer::url() const
{
    // With port 0 in the settings, the real port is known only after start(), so the URL is to be
    // asked for after that.
    std::string url = fmt::format("http://{}:{}/", hostForUrl(settings_.address.host), port_);
    if (!token_.empty()) {
        url += "?token=" + token_;
    }
    return url;
}

bool WebServer::start(std::string& error)
{
    httplib::Server& svr = impl_->server;
    const std::size_t threads = settings_.threads;
    // The server takes ownership of the pool. An open event stream occupies one of its threads
    // until it ends, so threads has to be larger than max_streams for the page and the controls to
    // be answered as well.
    svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // A browser that sends nothing, or takes nothing, holds a thread only this long.
    svr.set_read_timeout(2, 0);
    svr.set_write_timeout(
        std::chrono::duration_cast<std::chrono::microseconds>(settings_.write_timeout));
    svr.set_keep_alive_timeout(2);
    svr.set_keep_alive_max_count(100);
    svr.set_payload_max_length(4096);
    // A chunk of the event stream leaves in several small writes: without this, Nagle's
    // algorithm and the browser's delayed acknowledgement hold updates back by 40 ms.
    svr.set_tcp_nodelay(true);
    // cpp-httplib sets SO_REUSEPORT by default, which lets a second program bind the same port
    // and take half the browsers; SO_REUSEADDR alone still allows a quick restart.
    svr.set_socket_options([impl = impl_.get()](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Remembered because the server does not hand out its socket, and listen() is called on it
        // once more after binding.
        impl->listening = sock;
    });

    svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(std::string(web_page), "text/html; charset=utf-8");
    });

    svr.Get("/state.json", [this](const httplib::Request&, httplib::Response& res) {
        const std::uint64_t head = ring_.published();
        // The newest feed can be overwritten between the two calls; the answer then has a null
        // feed, the same as before the first one.
        std::optional<WebFeed> feed = head > 0 ? ring_.read(head) : std::nullopt;
        std::string outputs;
        for (const std::string& o : settings_.outputs) {
            // The comma goes in front of every entry but the first, giving "a","b".
            outputs += (outputs.empty() ? "\"" : ",\"") + escapeJson(o) + "\"";
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(
            fmt::format(R"({{"device":"{}","outputs":[{}],"token_needed":{},"feed":{}}})",
                        escapeJson(settings_.device), outputs, !token_.empty(),
                        feed ? feedJson(*feed, secondsSince(settings_.epoch))
                             : std::string("null")),
            "application/json");
    });

    svr.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
        // fetch_add returns the count before this request, so with a limit of 50 the 51st sees 50
        // and is refused. Adding first and testing after lets no two requests share the last
        // place. A refused one gives its place back here, an accepted one in the callback that
        // runs when the stream ends.
        if (streams_.fetch_add(1) >= settings_.max_streams) {
            streams_.fetch_sub(1);
            res.status = 503;
            res.set_content("too many viewers of the event stream; close one and try again\n",
                            "text/plain");
            return;
        }
        struct Stream
        {
            std::uint64_t cursor = 0; ///< seq of the last feed sent
            bool greeted = false;
            std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
        };
        // The provider is called again and again for one response, so its state lives outside it,
        // shared by the copies of the callback.
        auto stream = std::make_shared<Stream>();
        // One behind the newest, so a new viewer gets the current state at once instead of waiting
        // for the next frame.
        stream->cursor = ring_.published() > 0 ? ring_.published() - 1 : 0;
        res.set_header("Cache-Control", "no-store");
        // Asks a reverse proxy that knows this header to pass updates on as they come instead of
        // collecting them.
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, stream](std::size_t, httplib::DataSink& sink) {
                // Each call sends what is new and returns, so stopping is noticed at the next call
                // at the latest.
                if (stopping_.load()) {
                    sink.done();
                    return true;
                }
                std::string out;
                // The first call sends the facts that do not change while the stream is open, as
                // an event named info, and tells the browser to reconnect after 1000 ms. The empty
                // line ends an event.
                if (!stream->greeted) {
                    stream->greeted = true;
                    std::string outputs;
                    for (const std::string& o : settings_.outputs) {
                        outputs += (outputs.empty() ? "\"" : ",\"") + escapeJson(o) + "\"";
                    }
                    out += fmt::format("retry: 1000\nevent: info\ndata: "
                                       R"({{"device":"{}","outputs":[{}],"token_needed":{}}})"
                                       "\n\n",
                                       escapeJson(settings_.device), outputs, !token_.empty());
                }
                // Wait for a new feed, a frame at a time, so that the stream runs at the frame
                // rate without spinning.
                for (int i = 0; i < 100 && ring_.published() == stream->cursor && out.empty() &&
                                !stopping_.load();
                     ++i) {
                    // At most 100 rounds of 5 ms, half a second, so that a silent source still
                    // lets the call return and the keep-alive below get its turn. The greeting is
                    // never held back, since out is not empty then.
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                const std::uint64_t head = ring_.published();
                if (head - stream->cursor > settings_.stream_backlog) {
                    // This browser fell behind: the oldest updates go, the newest stay.
                    dropped_.fetch_add(head - stream->cursor - settings_.stream_backlog);
                    // With the cursor at 100, the head at 120 and a backlog of 10, ten feeds are
                    // counted as dropped and 111 to 120 are sent.
                    stream->cursor = head - settings_.stream_backlog;
                }
                const double sent_s = secondsSince(settings_.epoch);
                for (; stream->cursor < head; ++stream->cursor) {
                    // The cursor is the last feed sent, so the next one is cursor + 1. A feed
                    // overwritten since head was read counts as dropped and the cursor still moves
                    // on, so the loop cannot hang on it.
                    if (auto feed = ring_.read(stream->cursor + 1)) {
                        out += "data: " + feedJson(*feed, sent_s) + "\n\n";
                    } else {
                        dropped_.fetch_add(1);
                    }
                }
                const auto now = std::chrono::steady_clock::now();
                // Returning true without writing has the server call again; nothing is sent until
                // a full second has passed without a write.
                if (out.empty() && now - stream->last_write < std::chrono::seconds(1)) {
                    return true;
                }
                if (out.empty()) {
                    out = ": still here\n\n"; // a comment: finds a browser that went away
                }
                stream->last_write = now;
                // Blocks at most the write timeout; false ends this stream only.
                return sink.write(out.data(), out.size());
            },
            [this](bool) { streams_.fetch_sub(1); });
    });

    svr.Post(R"(/control/([A-Za-z0-9_]{1,32}))", [this](const httplib::Request& req,
                                                        httplib::Response& res) {
        // The reason goes into the JSON without escaping, so it has to be plain text without
        // quotes or backslashes.
        const auto refuse = [&res](int status, std::string_view why) {
            res.status = status;
            res.set_content(fmt::format(R"({{"ok":false,"error":"{}"}})", why) + "\n",
                            "application/json");
        };
        // A page of another site must not press the buttons through the viewer's browser: a
        // browser names the page's origin, which must be this server as the browser reached it.
        const std::string host = req.get_header_value("Host");
        // Programs that are not browsers usually send no Origin and pass on to the checks below.
        if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
            refuse(403, "a control from a page of another origin is refused");
            return;
        }
        // Origin and Host also agree when another site's name resolves to this address, so without
        // a token the Host header itself has to name the loopback. Its port is cut off first.
        if (token_.empty() && !isLoopbackHost(hostOfHeader(host))) {
            refuse(403, "this server answers controls only as 127.0.0.1, localhost or [::1]");
            return;
        }
        if (!token_.empty()) {
            // The header wins when both are there; the query parameter serves clients that post to
            // a URL carrying the token. A missing parameter reads as empty, which cannot equal a
            // token that is not empty.
            const std::string given = req.has_header("X-Velm-Token")
                                          ? req.get_header_value("X-Velm-Token")
                                          : req.get_param_value("token");
            if (!tokensEqual(given, token_)) {
                refuse(403, "controls need the token: open the URL velm-metrivox printed at start");
                return;
            }
        }
        // The route pattern only limits the characters and the length; whether the name exists is
        // decided here.
        std::optional<Control> control = webControl(req.matches[1].str());
        if (!control) {
            refuse(404, "no such control");
            return;
        }
        // Stamped on arrival, before queueing, so the time a tap spends in the queue does not
        // count as part of its rhythm.
        control->at_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        // A full queue is answered with 503 at once rather than waited for, so the handler thread
        // is free again.
        if (!controls_.push(*control)) {
            refuse(503, "the control queue is full; try again");
            return;
        }
        pushed_.fetch_add(1);
        res.set_content(fmt::format(R"({{"ok":true,"control":"{}"}})", req.matches[1].str()) + "\n",
                        "application/json");
    });

    svr.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Runs for every error status, so a body already set, such as the JSON of a refused
        // control, is left alone.
        if (res.body.empty()) {
            res.set_content(res.status == 404 ? "not found: this server has only /, /events, "
                                                "/state.json and POST /control/NAME\n"
                                              : fmt::format("request refused ({})\n", res.status),
                            "text/plain");
        }
    });

    const std::string& host = settings_.address.host;
    // Cleared so that a failure that sets no errno is not reported with the reason of some earlier
    // call.
    errno = 0;
    if (settings_.address.port == 0) {
        // With port 0 the system picks a free port, and this returns the one it chose, or a
        // negative number on failure.
        port_ = svr.bind_to_any_port(host);
    } else {
        port_ = svr.bind_to_port(host, settings_.address.port) ? settings_.address.port : -1;
    }
    if (port_ <= 0) {
        // Taken before formatting, which may itself change errno.
        const int saved = errno;
        error = fmt::format("cannot listen on {}:{} for --web ({}); choose another port or "
                            "address",
                            hostForUrl(host), settings_.address.port,
                            saved != 0 ? std::strerror(saved) : "the address is not available");
        port_ = 0;
        return false;
    }
    // cpp-httplib listens with a backlog of 5: a burst of browsers (50 viewers reconnecting at
    // once) would see dropped connections retried a second later. Listening again on Linux only
    // raises the backlog.
    if (impl_->listening >= 0) {
        ::listen(impl_->listening, 256);
    }
    // listen_after_bind() accepts connections until the server is stopped, so it gets a thread of
    // its own; binding was done before, so its errors can still be returned from here.
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // cpp-httplib's stop() does nothing before the listening thread runs, which would leave that
    // thread waiting forever: wait for it (it is a matter of microseconds).
    for (int i = 0; i < 5000 && !svr.is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void WebServer::stop()
{
    // Covers a server that was never started, failed to bind or is already stopped, so the
    // destructor may call this after an explicit stop().
    if (!impl_ || !impl_->thread.joinable()) {
        return;
    }
    // Set before the server is stopped: open event streams see it and finish by themselves, and
    // without it the join would wait for viewers to leave. start() does not clear it, so one
    // object serves a single run.
    stopping_.store(true);
    impl_->server.stop();
    impl_->thread.join();
}
