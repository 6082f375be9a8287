// SPDX-License-Identifier: MIT
// The web page's server, on loopback only: its fixed routes (and no file serving), the token for
// controls beyond loopback, the rebinding guard, 50 event streams at once, the stream limit, a
// browser that stops reading, clients that send slowly or nothing, bodies past the bound however
// they are framed, malformed requests, a bounded flood, the request reader byte by byte, the feed
// and its JSON, and the live loop on virtual time feeding it. Clients are cpp-httplib's and raw
// sockets from several loopback addresses; every wait is for a state, with a deadline only so as
// not to hang.
#include "Control.h"
#include "WebHttp.h"
#include "WebServer.h"
#include "support/Rows.h"
#include "test_cli_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The settings most tests begin from. No token is set, since a loopback address needs none; a test
// that wants other limits, a token or a fixed port changes the returned copy before starting the
// server.
WebServer::Settings loopbackSettings()
{
    WebServer::Settings s;
    // Port 0 lets the system pick a free port, so tests do not collide with one another or with a
    // program already listening. The port really bound is read back from port() after the start.
    s.address = WebAddress{"127.0.0.1", 0};
    s.device = "test device";
    s.outputs = {"OSC"};
    return s;
}

// Starts a server for a test and hands over its ownership. The queue is passed by reference and
// the tests pop from it what the server pushed, so it has to outlive the server: declare it first.
std::unique_ptr<WebServer> startServer(const WebServer::Settings& settings, ControlQueue& queue)
{
    auto server = std::make_unique<WebServer>(settings, queue);
    std::string error;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and this
    // function has one to return. A failed start is therefore reported, and the test carries on
    // with a server that does not listen.
    EXPECT_TRUE(server->start(error)) << error;
    return server;
}

// A client on the IPv4 loopback address and the server's bound port, so the server must have been
// started. The five second limits turn a server that does not answer into a failed request instead
// of a test that hangs.
httplib::Client client(const WebServer& server)
{
    httplib::Client c("127.0.0.1", server.port());
    c.set_connection_timeout(5, 0);
    c.set_read_timeout(5, 0);
    return c;
}

// Publishes a feed every millisecond until stopped (or for at most 60 s).
class Publisher
{
  public:
    // The thread keeps using the server it was given, so a Publisher must be gone before its
    // server is. Declaring it after the server in a test gives that order, as locals are destroyed
    // in reverse.
    explicit Publisher(WebServer& server)
        : thread_([this, &server] {
              WebFeed feed;
              feed.has_tempo = true;
              feed.held = true;
              feed.bpm = 128.0;
              for (int i = 0; i < 60000 && !stop_.load(); ++i) {
                  // Feed time moves by exactly one millisecond a feed, whatever the sleep below
                  // really takes, so the feeds' times rise evenly on a loaded machine too.
                  feed.time_ns += 1'000'000;
                  server.publish(feed);
                  // Counted after the call has returned, so published() does not run ahead of what
                  // the server has been handed. A publish that blocked would show as a count that
                  // stands still.
                  ++published_;
                  std::this_thread::sleep_for(1ms);
              }
          })
    {
    }
    // Joins through stop(): destroying a std::thread that is still joinable ends the whole
    // process.
    ~Publisher() { stop(); }
    // May be called more than once. The joinable check lets the destructor call it again after a
    // test already has.
    void stop()
    {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::uint64_t published() const { return published_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> published_{0};
    // Declared last so that it is constructed last: the thread reads the stop flag and raises the
    // count as soon as it starts, and members are initialised in the order of their declaration.
    std::thread thread_;
};

// A TCP connection to the server, for requests no well-behaved client sends.
class RawConnection
{
  public:
    // source: the loopback address the connection comes from (all of 127.0.0.0/8 is this
    // machine), so that tests can be several clients.
    RawConnection(int port, int receive_buffer = 0, const char* source = nullptr)
        : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        // Set before connecting, because the receive window offered to the peer follows from this
        // buffer. Zero leaves the kernel's usual size.
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        // Binds the near end to the chosen address. The port stays zero from the initialiser, so
        // the system still picks a free one and many connections can share a source address.
        if (source != nullptr) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor has no result to give, so the outcome is kept for connected(), which tests
        // assert on where it matters.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it a second time, by then
    // perhaps another connection's. Tests that need many keep them through unique_ptr.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // False once the peer has closed or reset the connection.
    bool send(std::string_view bytes)
    {
        // The kernel may take fewer bytes than offered, so the loop goes on from where the last
        // call stopped. An empty string sends nothing and counts as success, which the silent
        // clients below make use of.
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL makes a write to a closed connection fail with an error. Without it the
            // process would get SIGPIPE, whose default action is to end the whole test program.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // True when the server has closed its side (what was sent before is read and dropped).
    bool closedByPeer(std::chrono::milliseconds timeout = 20000ms)
    {
        // One deadline for the whole wait, unlike receive(): bytes that keep arriving do not
        // extend it.
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            // Waits in slices of 100 ms so that the deadline is looked at again even when nothing
            // arrives.
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
                // Zero is an orderly close and a negative result an error such as a reset. Both
                // count as closed, since a server that drops a connection with unread input may
                // cause either.
                if (n <= 0) {
                    return true;
                }
            }
        }
        return false;
    }
    // What arrives until the peer closes or nothing comes for the timeout.
    std::string receive(std::chrono::milliseconds timeout = 3000ms)
    {
        std::string got;
        // The bound on rounds keeps an endless sender from holding the test: at most 1000 reads of
        // 4096 bytes, about 4 MB.
        for (int i = 0; i < 1000; ++i) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout starts afresh for each read, so it limits silence and not the total
            // time. On a connection the peer leaves open, the call returns what it has once that
            // much silence has passed.
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
                break;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    int fd_;
    bool connected_ = false;
};

// Reads an event stream until it has seen `wanted` updates (or the deadline); answers the seq of
// each update, in order.
std::vector<std::uint64_t>
readStream(const WebServer& server, std::size_t wanted, std::chrono::seconds deadline = 20s)
{
    std::vector<std::uint64_t> seqs;
    // Bytes received but not yet a whole event. The pieces handed to the callback need not line up
    // with events: one may end in the middle of an event or hold several.
    std::string pending;
    httplib::Client c = client(server);
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Blocks until the callback returns false or the connection ends, so callers that need to do
    // something else meanwhile run this function on a thread of its own.
    c.Get("/events", [&](const char* data, std::size_t n) {
        pending.append(data, n);
        // A blank line ends an event in the event stream format. Each whole event is cut off the
        // front, and an unfinished one stays for the next piece.
        for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
            const std::string block = pending.substr(0, end);
            pending.erase(0, end + 2);
            // Blocks of another form are passed over. The size check matters when one piece brings
            // several updates: those past the wanted number are dropped, so the result is never
            // longer than asked for.
            if (block.starts_with("data: {\"seq\":") && seqs.size() < wanted) {
                // Skips the six characters of "data: ", leaving the JSON object.
                seqs.push_back(nlohmann::json::parse(block.substr(6))["seq"].get<std::uint64_t>());
            }
        }
        // Returning false makes the client give up the request. The deadline is seen only when
        // bytes arrive; on a stream gone quiet it is the client's own read timeout that ends the
        // call.
        return seqs.size() < wanted && std::chrono::steady_clock::now() < until;
    });
    // A result shorter than asked for means that the deadline passed or the stream ended early;
    // callers check the size.
    return seqs;
}

// A row's test against a server on loopback with the usual settings, started as the test is set
// up, and a client of it.
template <class Row> class WebLoopback : public ::testing::TestWithParam<Row>
{
  protected:
    // The order of these three members matters: the server is built with the queue and the client
    // needs the server's port, and in destruction the server goes before the queue it pushes into.
    ControlQueue queue;
    std::unique_ptr<WebServer> server = startServer(loopbackSettings(), queue);
    httplib::Client c = client(*server);
};

// --- Routes ---

struct RouteRow
{
    // "GET" is sent as a GET; any other text is sent as a POST with an empty body.
    const char* method;
    const char* path;
    int status;
};
// GoogleTest finds this by argument lookup and uses it when it prints the row of a test. Without
// it a plain struct is shown as raw bytes.
void PrintTo(const RouteRow& r, std::ostream* os)
{
    *os << r.method << ' ' << r.path << " -> " << r.status;
}
class WebRoutes : public WebLoopback<RouteRow>
{
};

// The fixture starts a new server for each row, so a control accepted in one row leaves nothing
// behind for the next.
TEST_P(WebRoutes, AnswerOnlyTheFixedRoutes)
{
    const RouteRow& row = GetParam();
    const auto res = std::string_view(row.method) == "GET" ? c.Get(row.path)
                                                           : c.Post(row.path, "", "text/plain");
    // The result converts to false when no answer came at all, which is a different failure from
    // an answer with an unexpected status; reading the status then would be reading a response
    // that is not there.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, row.status);
}

// The query does not take part in choosing the route, so the page is found with ?overlay=1 too. A
// control answers POST and not GET, so merely following a link to it does nothing. The paths with
// dots are tried both plain and percent-encoded.
INSTANTIATE_TEST_SUITE_P(Paths,
                         WebRoutes,
                         ::testing::Values(RouteRow{"GET", "/", 200},
                                           RouteRow{"GET", "/?overlay=1", 200},
                                           RouteRow{"GET", "/state.json", 200},
                                           RouteRow{"POST", "/control/tap", 200},
                                           RouteRow{"POST", "/control/nonsense", 404},
                                           RouteRow{"GET", "/control/tap", 404},
                                           RouteRow{"GET", "/nothing-here", 404},
                                           // Nothing is served from disk, under any name.
                                           RouteRow{"GET", "/page.html", 404},
                                           RouteRow{"GET", "/web/page.html", 404},
                                           RouteRow{"GET", "/outputs/web/page.html", 404},
                                           RouteRow{"GET", "/../../etc/passwd", 404},
                                           RouteRow{"GET", "/%2e%2e/%2e%2e/etc/passwd", 404},
                                           RouteRow{"GET", "/etc/passwd", 404},
                                           RouteRow{"GET", "/favicon.ico", 404},
                                           RouteRow{"GET", "/index.html", 404}));

TEST(WebServer, ServesTheWholePageFromTheProgram)
{
    ControlQueue queue;
    auto server = startServer(loopbackSettings(), queue);
    httplib::Client c = client(*server);
    const auto res = c.Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // Not to be framed by another site, which could trick a viewer into pressing the buttons.
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY");
    // Looked for inside the header, so the policy may gain other directives without a change here.
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_NE(res->body.find("<canvas"), std::string::npos);
    // Ties the page to the stream's route: renaming /events in the server alone would leave a page
    // that loads and never updates.
    EXPECT_NE(res->body.find("new EventSource(\"/events\")"), std::string::npos);
    // Self-contained: nothing is fetched from another place.
    EXPECT_EQ(res->body.find("http://"), std::string::npos);
    // These searches cover the whole body, comments and scripts included, so even a link in a
    // comment of the page fails the test.
    EXPECT_EQ(res->body.find("https://"), std::string::npos);
    EXPECT_EQ(res->body.find("src="), std::string::npos);
    // The names come from the program's own list, so a control added there without a button in the
    // page fails here by name.
    for (const std::string_view name : webControlNames()) {
        EXPECT_NE(res->body.find("data-control=\"" + std::string(name) + "\""), std::string::npos)
            << "no button for " << name;
    }
}

TEST(WebServer, StateNamesTheDeviceTheOutputsAndTheLatestFeed)
{
    ControlQueue queue;
    auto server = startServer(loopbackSettings(), queue);
    WebFeed feed;
    feed.has_tempo = true;
    feed.bpm = 127.5;
    // Published before any client connects: the state route gives the latest feed and does not
    // depend on an open stream.
    server->publish(feed);
    httplib::Client c = client(*server);
    const auto res = c.Get("/state.json");
    ASSERT_TRUE(res);
    const auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["device"], "test device");
    EXPECT_EQ(j["outputs"], nlohmann::json::array({"OSC"}));
    EXPECT_EQ(j["token_needed"], false);
    // 127.5 is a binary fraction and survives being written and parsed, so an exact comparison is
    // sound.
    EXPECT_EQ(j["feed"]["bpm"], 127.5);
    // The test never sets a sequence number. The server numbers feeds as they are published,
    // beginning at 1.
    EXPECT_EQ(j["feed"]["seq"], 1);
}

// --- The token ---

struct TokenRow
{
    const char* name;
    // Whether the server is given a token. It listens on loopback either way, so the rows differ
    // only in the setting.
    bool token_needed;
    const char* header; ///< X-Velm-Token, or nullptr
    const char* query;  ///< ?token=, or nullptr
    // Of the control request. The two viewing requests at the end of the test expect 200 in every
    // row.
    int status;
};
void PrintTo(const TokenRow& r, std::ostream* os)
{
    *os << r.name;
}
using WebToken = RowTable<TokenRow>;

// 32 lowercase hex digits, the same shape as the tokens the server makes for itself, which
// MakesAFreshTokenOnlyBeyondLoopback checks.
constexpr const char* test_token = "0123456789abcdef0123456789abcdef";

TEST_P(WebToken, GuardsControlsOnlyWhereNeeded)
{
    const TokenRow& row = GetParam();
    ControlQueue queue;
    WebServer::Settings s = loopbackSettings();
    if (row.token_needed) {
        s.token = test_token; // as a server beyond loopback would have, on a loopback socket
    }
    auto server = startServer(s, queue);
    httplib::Client c = client(*server);
    httplib::Headers headers;
    // An empty header is not the same as none: the row with "" sends the header with an empty
    // value, the rows with nullptr leave it out.
    if (row.header != nullptr) {
        headers.emplace("X-Velm-Token", row.header);
    }
    std::string path = "/control/tap";
    if (row.query != nullptr) {
        // Put in as it is, without escaping, which holds for hex digits. A token with '+' or '%'
        // in it would be decoded into something else.
        path += std::string("?token=") + row.query;
    }
    const auto res = c.Post(path, headers, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status);
    Control got;
    // Checks both ways: an accepted request has left a control in the queue, and a refused one has
    // left nothing, so a 403 sent after the push would be caught.
    EXPECT_EQ(queue.pop(got), row.status == 200);
    if (row.status == 200) {
        EXPECT_EQ(got.kind, ControlKind::tap);
        EXPECT_EQ(got.origin, ControlOrigin::web);
    }
    // Viewing needs no token.
    EXPECT_EQ(c.Get("/")->status, 200);
    EXPECT_EQ(c.Get("/state.json")->status, 200);
}

// The wrong tokens differ as little as they can: one in its last digit alone, one being the first
// 16 digits, one having a single digit too many. A comparison that stops at the shorter length, or
// before the end, would let one of them through.
INSTANTIATE_TEST_SUITE_P(
    Tokens,
    WebToken,
    ::testing::Values(
        TokenRow{"LoopbackNeedsNone", false, nullptr, nullptr, 200},
        TokenRow{"LoopbackIgnoresOneGiven", false, "whatever", nullptr, 200},
        TokenRow{"BeyondRightInTheHeader", true, test_token, nullptr, 200},
        TokenRow{"BeyondRightInTheQuery", true, nullptr, test_token, 200},
        TokenRow{"BeyondMissing", true, nullptr, nullptr, 403},
        TokenRow{"BeyondWrong", true, "0123456789abcdef0123456789abcdee", nullptr, 403},
        TokenRow{"BeyondAPrefix", true, "0123456789abcdef", nullptr, 403},
        TokenRow{"BeyondLonger", true, "0123456789abcdef0123456789abcdef0", nullptr, 403},
        TokenRow{"BeyondEmpty", true, "", nullptr, 403}),
    [](const ::testing::TestParamInfo<TokenRow>& row) { return std::string(row.param.name); });

// These servers are never started. Whether a token is needed follows from the address in the
// settings at construction, so no port is bound and unreachable addresses can be tried.
TEST(WebServer, MakesAFreshTokenOnlyBeyondLoopback)
{
    ControlQueue queue;
    for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) {
        WebServer::Settings s;
        s.address = WebAddress{host, 8080};
        EXPECT_FALSE(WebServer(s, queue).needsToken()) << host;
    }
    std::vector<std::string> urls;
    // The last name begins with a loopback address but is a DNS name, which may resolve to
    // anything, so it counts as beyond loopback. Testing for a "127." prefix would get it wrong.
    for (const char* host : {"0.0.0.0", "::", "192.0.2.1", "studio.local", "127.0.0.1.nip.io"}) {
        WebServer::Settings s;
        s.address = WebAddress{host, 8080};
        const WebServer server(s, queue);
        EXPECT_TRUE(server.needsToken()) << host;
        urls.push_back(server.url());
        // The length of "?token=" is 7, so this is what follows it up to the end of the URL.
        const std::string token = urls.back().substr(urls.back().find("?token=") + 7);
        // 32 hex digits of four bits each leave room for 128 bits.
        EXPECT_EQ(token.size(), 32u) << urls.back();
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << urls.back();
    }
    EXPECT_EQ(urls[2].rfind("http://192.0.2.1:8080/?token=", 0), 0u) << urls[2];
    // Each server draws its own.
    EXPECT_NE(urls[0].substr(urls[0].find('=')), urls[2].substr(urls[2].find('=')));
}

// A wildcard address is no place a phone can open: the URLs name this machine's addresses, each
// with the token, this machine's own loopback last.
TEST(WebServer, NamesTheMachinesOwnAddressesForAWildcard)
{
    ControlQueue queue;
    for (const char* host : {"0.0.0.0", "::"}) {
        WebServer::Settings s;
        s.address = WebAddress{host, 8080};
        const WebServer server(s, queue);
        const std::vector<std::string> urls = server.urls();
        // The lines below use front() and back(), which need at least one element, so an empty
        // list has to end the test here.
        ASSERT_FALSE(urls.empty());
        EXPECT_EQ(server.url(), urls.front());
        // Taken from the first URL and then required in the others: one server has one token,
        // whichever of its addresses is opened.
        const std::string token = "?token=" + urls.front().substr(urls.front().find('=') + 1);
        for (const std::string& url : urls) {
            EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
            EXPECT_EQ(url.find("0.0.0.0"), std::string::npos) << url;
            EXPECT_EQ(url.find("[::]"), std::string::npos) << url;
            EXPECT_NE(url.find(":8080/" + token), std::string::npos) << url;
        }
        // Holds for the IPv6 wildcard as well: the last entry is the IPv4 loopback address in both
        // cases.
        EXPECT_EQ(urls.back(), "http://127.0.0.1:8080/" + token) << host;
    }
}

TEST(WebServer, RefusesControlsFromAnotherSiteOrAnotherName)
{
    ControlQueue queue;
    auto server = startServer(loopbackSettings(), queue);
    httplib::Client c = client(*server);
    // An origin includes the port, which is known only once the server has started. This is what
    // the page itself would send when opened under this address.
    const std::string self = "http://127.0.0.1:" + std::to_string(server->port());
    // The Host header is the right one here, so it is the foreign Origin alone that gets the
    // request refused.
    EXPECT_EQ(c.Post("/control/tap", {{"Origin", "http://example.com"}}, "", "text/plain")->status,
              403);
    EXPECT_EQ(c.Post("/control/tap", {{"Origin", self}}, "", "text/plain")->status, 200);
    // A name that rebinds to 127.0.0.1 in the browser still reaches us as that name.
    EXPECT_EQ(c.Post("/control/tap", {{"Host", "attacker.example"}}, "", "text/plain")->status,
              403);
    Control got;
    // Three requests were sent and one was accepted, so exactly one control is waiting: the second
    // pop has to fail.
    EXPECT_TRUE(queue.pop(got));
    EXPECT_FALSE(queue.pop(got));
}

// The rebinding guard: only a literal loopback address or localhost, as the Host names it, passes
// on a server without a token.
struct HostRow
{
    const char* host; ///< the Host header, and the origin's host
    int status;
};
void PrintTo(const HostRow& r, std::ostream* os)
{
    *os << r.host << " -> " << r.status;
}
class WebHostGuard : public WebLoopback<HostRow>
{
};
// The port in the Host header is not held against the server's own: rows with port 80 or 8080, or
// none, pass although the server listens on a port the system picked.
TEST_P(WebHostGuard, PassesOnlyLiteralLoopback)
{
    const std::string host = GetParam().host;
    // Host and Origin carry the same name, so a check that merely compares the two agrees in every
    // row. What decides is whether that name is a loopback one.
    const auto res =
        c.Post("/control/resync", {{"Host", host}, {"Origin", "http://" + host}}, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, GetParam().status);
    Control got;
    EXPECT_EQ(queue.pop(got), GetParam().status == 200);
}
INSTANTIATE_TEST_SUITE_P(Hosts,
                         WebHostGuard,
                         ::testing::Values(HostRow{"127.0.0.1:8080", 200},
                                           HostRow{"127.0.0.1", 200},
                                           HostRow{"127.9.8.7:80", 200},
                                           HostRow{"localhost:8080", 200},
                                           HostRow{"LOCALHOST:8080", 200},
                                           HostRow{"[::1]:8080", 200},
                                           HostRow{"127.attacker.example:8080", 403},
                                           HostRow{"127.0.0.1.nip.io:8080", 403},
                                           HostRow{"127.0.0.1.:8080", 403},
                                           HostRow{"localhost.attacker.example", 403},
                                           HostRow{"127.1:8080", 403},
                                           HostRow{"0x7f.0.0.1:8080", 403},
                                           HostRow{"127.0.0.1:8080:80", 403},
                                           HostRow{"[::1].attacker.example:80", 403},
                                           HostRow{"[::ffff:10.0.0.1]:80", 403},
                                           HostRow{"attacker.example", 403}));

struct TokensEqualRow
{
    const char* a;
    const char* b;
    bool equal;
};
using WebTokensEqual = RowTable<TokensEqualRow>;
// Pairs of unequal length appear with the shorter string on either side, since a loop over one
// string's length could pass in one order and fail in the other.
TEST_P(WebTokensEqual, CompareWholeStrings)
{
    EXPECT_EQ(tokensEqual(GetParam().a, GetParam().b), GetParam().equal)
        << GetParam().a << " vs " << GetParam().b;
}
// Two empty strings are equal, so a caller that has no token set cannot rely on this comparison to
// refuse an empty one.
INSTANTIATE_TEST_SUITE_P(Pairs,
                         WebTokensEqual,
                         ::testing::Values(TokensEqualRow{"", "", true},
                                           TokensEqualRow{"abc", "abc", true},
                                           TokensEqualRow{"abc", "abd", false},
                                           TokensEqualRow{"abc", "ab", false},
                                           TokensEqualRow{"ab", "abc", false},
                                           TokensEqualRow{"", "a", false},
                                           TokensEqualRow{"Abc", "abc", false}));

// --- Controls ---

struct ControlRow
{
    // The last part of the path after /control/, and also the name of the test.
    const char* name;
    ControlKind kind;
    // The factor for a factor control, the step in BPM for a nudge, and 0 for kinds that carry no
    // value.
    double value;
};
void PrintTo(const ControlRow& r, std::ostream* os)
{
    *os << r.name;
}
class WebControls : public WebLoopback<ControlRow>
{
};

TEST_P(WebControls, PushTheirControlFromTheWeb)
{
    const auto res = c.Post(std::string("/control/") + GetParam().name, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    Control got;
    // ASSERT, because the checks below would otherwise look at a Control that was never filled in.
    ASSERT_TRUE(queue.pop(got));
    EXPECT_EQ(got.kind, GetParam().kind);
    EXPECT_EQ(got.origin, ControlOrigin::web);
    // Compares the bits, which is stricter than ==: 0.0 and -0.0 would differ, and two_thirds has
    // to be the very double that 2.0 / 3.0 gives, not a rounded decimal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.value),
              std::bit_cast<std::uint64_t>(GetParam().value));
    // The request carries no time, so the stamp is put on by the program when the control arrives.
    EXPECT_GT(got.at_ns, 0);
}

// The factors come in pairs that undo each other, 2 with 0.5 and 1.5 with 2/3, as do the two
// nudges of 0.1 BPM.
INSTANTIATE_TEST_SUITE_P(Buttons,
                         WebControls,
                         ::testing::Values(ControlRow{"tap", ControlKind::tap, 0.0},
                                           ControlRow{"x2", ControlKind::factor, 2.0},
                                           ControlRow{"half", ControlKind::factor, 0.5},
                                           ControlRow{"three_halves", ControlKind::factor, 1.5},
                                           ControlRow{"two_thirds", ControlKind::factor, 2.0 / 3.0},
                                           ControlRow{"nudge_up", ControlKind::nudge_bpm, 0.1},
                                           ControlRow{"nudge_down", ControlKind::nudge_bpm, -0.1},
                                           ControlRow{"resync", ControlKind::resync, 0.0},
                                           ControlRow{"hold", ControlKind::toggle_hold, 0.0},
                                           ControlRow{"auto", ControlKind::automatic, 0.0}),
                         [](const ::testing::TestParamInfo<ControlRow>& row) {
                             return std::string(row.param.name);
                         });

// --- Many browsers, slow ones, bad ones ---

TEST(WebServer, FeedsFiftyEventStreamsAtOnce)
{
    ControlQueue queue;
    WebServer::Settings s = loopbackSettings();
    // The usual limit per address is 16, as the rows of WebSlowClients note, so without this most
    // of the fifty would be turned away.
    s.max_per_address = 64; // fifty viewers, all from this machine's one address
    auto server = startServer(s, queue);
    Publisher publisher(*server);
    constexpr int viewers = 50;
    // Sized before the threads start and not resized after, so each thread can write its own
    // element without a lock.
    std::vector<std::vector<std::uint64_t>> got(viewers);
    std::vector<std::thread> threads;
    for (int i = 0; i < viewers; ++i) {
        // The index is captured by value: the loop variable goes on changing while the threads
        // run. The rest is captured by reference and lives until the joins below.
        threads.emplace_back(
            [&, i] { got[static_cast<std::size_t>(i)] = readStream(*server, 40); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < viewers; ++i) {
        const auto& seqs = got[static_cast<std::size_t>(i)];
        EXPECT_EQ(seqs.size(), 40u) << "viewer " << i;
        // Sorted with no two neighbours equal means strictly rising. Gaps are not counted as
        // errors here, only repeats and steps backwards.
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()) &&
                    std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end())
            << "viewer " << i << " saw updates out of order";
    }
}

TEST(WebServer, ABrowserThatStopsReadingIsLetGoAndHoldsUpNoOneElse)
{
    ControlQueue queue;
    auto server = startServer(loopbackSettings(), queue); // the stream rules as shipped
    Publisher publisher(*server);
    // It never reads, with the kernel's usual buffers. Its stream falls behind: once more than a
    // few updates wait in its own queue it is let go, and counted.
    RawConnection stalled(server->port());
    ASSERT_TRUE(stalled.connected());
    // A whole request, so that the connection becomes an event stream and the rules for streams
    // apply to it, not the deadline for unfinished requests.
    stalled.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The server's thread counts the drop, then closes the stream: wait for both.
    for (int i = 0; i < 6000 && (server->droppedStreams() == 0 || server->openStreams() != 0);
         ++i) {
        // Up to 6000 waits of 10 ms, a minute at most; the loop ends as soon as both states are
        // reached.
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server->droppedStreams(), 1u);
    EXPECT_GT(server->droppedUpdates(), 0u);
    // Reads and drops what had already reached this side before it can see the close, so this
    // passes only after the stalled client has started reading.
    EXPECT_TRUE(stalled.closedByPeer());
    EXPECT_EQ(server->openStreams(), 0u);
    // Another browser is served throughout, and the frames went on.
    const std::uint64_t before = publisher.published();
    // The publisher is still running, so a new viewer gets its 30 updates from feeds made after
    // the stalled one was let go.
    EXPECT_EQ(readStream(*server, 30).size(), 30u);
    EXPECT_GT(publisher.published(), before);
}

// Clients that send their request a line at a time, or nothing, hold only their own places: past
// the per-address limit they are closed at once, at the total limit the one that has waited
// longest for its request makes room, and a request not whole by its deadline is let go.
struct SlowRow
{
    const char* name;
    // The limit over all addresses together.
    std::size_t max_connections;
    // The limit for a single source address.
    std::size_t max_per_address;
    // An address listed several times stands for that many connections from it.
    std::vector<const char*> sources; ///< one slow client from each
    // True for clients that connect and never send a byte; false for those that send a request
    // line and then headers without end.
    bool send_nothing;
};
void PrintTo(const SlowRow& r, std::ostream* os)
{
    *os << r.name;
}
using WebSlowClients = RowTable<SlowRow>;

TEST_P(WebSlowClients, CannotKeepOthersFromTheState)
{
    const SlowRow& row = GetParam();
    ControlQueue queue;
    WebServer::Settings s = loopbackSettings();
    s.max_connections = row.max_connections;
    s.max_per_address = row.max_per_address;
    auto server = startServer(s, queue);
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (const char* source : row.sources) {
        slow.push_back(std::make_unique<RawConnection>(server->port(), 0, source));
        // This holds for refused clients too: the kernel completes the connection before the
        // server accepts it, and the server can only close it afterwards.
        ASSERT_TRUE(slow.back()->connected());
    }
    // They start their requests and go on sending a header line now and then (a load, not a
    // clock: the check below waits for states).
    std::atomic<bool> stop{false};
    // The vector is complete before this thread starts and is not changed while it runs, so the
    // thread can walk it without a lock.
    std::thread trickle([&] {
        for (auto& c : slow) {
            c->send(row.send_nothing ? "" : "GET /state.json HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
        // At most 2000 rounds with 20 ms between them, some 40 seconds. Sending to a connection
        // the server has closed just returns false, so the refused ones need no special case.
        for (int i = 0; i < 2000 && !stop.load() && !row.send_nothing; ++i) {
            for (auto& c : slow) {
                c->send("X-Slow: 1\r\n");
            }
            std::this_thread::sleep_for(20ms);
        }
    });
    // The most that could be open at once going by the total limit alone: 100 for the rows with a
    // hundred clients, 8 for Full.
    const std::size_t held = std::min(row.max_connections, row.sources.size());
    // Waits until each slow client has been dealt with, as open or as refused. Checking earlier
    // could pass merely because the server had not yet reached them all.
    for (int i = 0;
         i < 2000 && server->openConnections() + server->refusedConnections() < row.sources.size();
         ++i) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(server->openConnections(), held);
    // Another client is answered while they hold what they can.
    httplib::Client c = client(*server);
    const auto res = c.Get("/state.json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    stop.store(true);
    trickle.join();
}

// With 100 clients from one address and 16 places for it, at least 84 are turned away and the
// total of 256 is never reached. In Full two addresses bring 4 each: neither passes its own limit,
// but together they fill all 8 places, so the total limit is what is tested.
INSTANTIATE_TEST_SUITE_P(
    Limits,
    WebSlowClients,
    ::testing::Values(
        // Defaults; a hundred slow clients from one address, more than the old thread pool.
        SlowRow{"OneAddress", 256, 16, std::vector<const char*>(100, "127.0.0.2"), false},
        SlowRow{"OneAddressSilent", 256, 16, std::vector<const char*>(100, "127.0.0.2"), true},
        // The total limit reached from several addresses.
        SlowRow{"Full",
                8,
                4,
                {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3",
                 "127.0.0.3", "127.0.0.3"},
                false}),
    [](const ::testing::TestParamInfo<SlowRow>& row) { return std::string(row.param.name); });

TEST(WebServer, LetsGoOfARequestNotWholeByItsDeadline)
{
    ControlQueue queue;
    WebServer::Settings s = loopbackSettings();
    // Short, so that the test does not have to wait for the usual deadline.
    s.request_timeout = 200ms;
    auto server = startServer(s, queue);
    RawConnection silent(server->port());
    RawConnection slow(server->port());
    std::atomic<bool> stop{false};
    // A header line every 10 ms, so the connection is never idle for long. The deadline therefore
    // has to run from the start of the request and not from the last byte, or this client would
    // keep its place.
    std::thread trickle([&] {
        slow.send("GET /state.json HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        for (int i = 0; i < 2000 && !stop.load() && slow.send("X-Slow: 1\r\n"); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    });
    // Only the close is checked for the silent client; closedByPeer() throws away anything it was
    // sent before that.
    EXPECT_TRUE(silent.closedByPeer());
    // Read here while the other thread is still sending: the two directions of a connection are
    // independent, and the answer has to come before the request is whole.
    const std::string told = slow.receive(20000ms);
    EXPECT_EQ(told.rfind("HTTP/1.1 408", 0), 0u) << told.substr(0, 80);
    stop.store(true);
    trickle.join();
}

// Past the stream limit a browser is told 503 at once, however many come, while the streams and
// the state are served.
TEST(WebServer, AnswersEveryStreamPastTheLimitAtOnce)
{
    ControlQueue queue;
    WebServer::Settings s = loopbackSettings();
    // Few enough to fill with four threads and still leave the connection limits far away.
    s.max_streams = 4;
    auto server = startServer(s, queue);
    Publisher publisher(*server);
    std::vector<std::thread> open;
    std::atomic<bool> release{false};
    for (int i = 0; i < 4; ++i) {
        open.emplace_back([&] {
            httplib::Client c = client(*server);
            // Holds the stream open until released. The callback runs when bytes arrive, so it is
            // the publisher's next update that lets the client notice the release, and its steady
            // feeds that keep the read timeout from expiring.
            c.Get("/events", [&](const char*, std::size_t) { return !release.load(); });
        });
    }
    for (int i = 0; i < 2000 && server->openStreams() < 4; ++i) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server->openStreams(), 4u);
    // Each extra one keeps its connection open after its answer, as a browser would.
    std::vector<std::unique_ptr<RawConnection>> extra;
    // 60 connections over five addresses make 12 each, below the limit of 16 per address, so the
    // answer they get is about streams and not about connections.
    const std::vector<const char*> sources = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                                              "127.0.0.7"};
    for (int i = 0; i < 60; ++i) {
        extra.push_back(std::make_unique<RawConnection>(
            server->port(), 0, sources[static_cast<std::size_t>(i) % sources.size()]));
        extra.back()->send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        const std::string told = extra[i]->receive(5000ms);
        // The answer has to be a 503 and not a bare close, which would leave nothing to read here.
        EXPECT_EQ(told.rfind("HTTP/1.1 503", 0), 0u)
            << "stream " << i << ": " << told.substr(0, 60);
    }
    // The refused ones neither took a place nor pushed out a stream already running.
    EXPECT_EQ(server->openStreams(), 4u);
    httplib::Client c = client(*server);
    const auto res = c.Get("/state.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(c.Get("/events")->status, 503);
    // Must come before the joins: the four threads end only after seeing it.
    release.store(true);
    for (auto& t : open) {
        t.join();
    }
}

// A body is bounded however it is sent, while it is read and before the token is looked at: an
// endless body is refused with 413 while its sender is still sending.
struct BodyRow
{
    const char* name;
    // When true the server has a token and the request brings none, so an answer of 403 would show
    // that the token was looked at before the body's bound.
    bool token_needed;
    // Chunked framing declares no total, so the bound has to be kept while reading; with a
    // Content-Length the header alone gives it away.
    bool chunked;
};
void PrintTo(const BodyRow& r, std::ostream* os)
{
    *os << r.name;
}
using WebBody = RowTable<BodyRow>;

// Two threads share one socket: one sends without pause while this one waits for the answer. Doing
// one after the other would not show that the refusal comes while the body is still on its way.
TEST_P(WebBody, IsRefusedAsSoonAsItPassesTheBound)
{
    ControlQueue queue;
    WebServer::Settings s = loopbackSettings();
    if (GetParam().token_needed) {
        s.token = test_token;
    }
    auto server = startServer(s, queue);
    RawConnection raw(server->port());
    ASSERT_TRUE(raw.connected());
    // The declared length is 10^12 bytes, far more than the sender below would ever send.
    raw.send(std::string("POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
             (GetParam().chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                                 : "Content-Length: 1000000000000\r\n\r\n"));
    std::atomic<bool> answered{false};
    std::atomic<std::uint64_t> sent{0};
    std::thread sender([&] {
        const std::string chunk(65536, 'x');
        // 65536 is 10000 in hex, so each chunk is "10000", a line end, the bytes and another line
        // end. That first size is already past the bound.
        const std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
        // Without end: only the server's refusal stops it (or, failing that, 16 GiB).
        for (int i = 0; i < 262144 && !answered.load(); ++i) {
            // A failed send is a normal way to finish: the server has closed the connection after
            // refusing.
            if (!raw.send(GetParam().chunked ? framed : chunk)) {
                break;
            }
            sent += chunk.size();
        }
    });
    const std::string told = raw.receive(20000ms);
    // Set after the answer has been read, so the sender also stops if the connection was left open
    // and its sends still succeed.
    answered.store(true);
    sender.join();
    EXPECT_EQ(told.rfind("HTTP/1.1 413", 0), 0u) << told.substr(0, 80);
    Control got;
    EXPECT_FALSE(queue.pop(got));
    // Tells a control that was never pushed from one that was pushed and lost.
    EXPECT_EQ(server->controlsPushed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Framings,
                         WebBody,
                         ::testing::Values(BodyRow{"Chunked", false, true},
                                           BodyRow{"ChunkedBeforeTheToken", true, true},
                                           BodyRow{"Length", false, false},
                                           BodyRow{"LengthBeforeTheToken", true, false}),
                         [](const ::testing::TestParamInfo<BodyRow>& row) {
                             return std::string(row.param.name);
                         });

struct MalformedRow
{
    const char* name;
    // A std::string and not a C string, since a request here may contain a zero byte, at which a C
    // string would end.
    std::string bytes;
    // An empty text matches whatever comes, no answer included. It is used for the request that
    // breaks off before the end of its headers.
    const char* status_line_start; ///< what the answer starts with
};
void PrintTo(const MalformedRow& r, std::ostream* os)
{
    *os << r.name;
}
using WebMalformed = RowTable<MalformedRow>;

TEST_P(WebMalformed, IsRefusedAndTheServerGoesOn)
{
    ControlQueue queue;
    auto server = startServer(loopbackSettings(), queue);
    {
        // In a block of its own, so this connection is closed before the next client asks. What is
        // tested after it is a server that has been left with the remains of a bad request.
        RawConnection raw(server->port());
        ASSERT_TRUE(raw.connected());
        raw.send(GetParam().bytes);
        const std::string answer = raw.receive(3000ms);
        EXPECT_EQ(answer.rfind(GetParam().status_line_start, 0), 0u) << answer.substr(0, 80);
    }
    httplib::Client c = client(*server);
    const auto res = c.Get("/state.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    Control got;
    // Many of the rows are posts to a real control, so a request that was refused and yet carried
    // out would show up here.
    EXPECT_FALSE(queue.pop(got));
}

// BinaryBytes gives its length, 9, because the literal starts with a zero byte. In ChunkedTooLong
// the size 1001 is hex for 4097, one past the bound of 4096, and no data follows: the size line
// alone is enough to refuse it. Two equal lengths are refused as well as two different ones.
INSTANTIATE_TEST_SUITE_P(
    Requests,
    WebMalformed,
    ::testing::Values(
        MalformedRow{"Garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        MalformedRow{"BinaryBytes", std::string("\x00\x01\x02\xff\xfe\r\n\r\n", 9), "HTTP/1.1 400"},
        MalformedRow{"NoVersion", "GET /\r\n\r\n", "HTTP/1.1 400"},
        MalformedRow{"LongUri", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
                     "HTTP/1.1 414"},
        MalformedRow{"HugeBody",
                     "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                     "100000000\r\n\r\nxx",
                     "HTTP/1.1 413"},
        MalformedRow{"CutShort", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""},
        // Framing no two readers may take differently is refused, not guessed at.
        MalformedRow{"LengthNotANumber",
                     "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\n",
                     "HTTP/1.1 400"},
        MalformedRow{"LengthTwice",
                     "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                     "Content-Length: 5\r\n\r\nhello",
                     "HTTP/1.1 400"},
        MalformedRow{"LengthTwiceTheSame",
                     "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                     "Content-Length: 0\r\n\r\n",
                     "HTTP/1.1 400"},
        MalformedRow{"LengthSigned",
                     "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: +0\r\n\r\n",
                     "HTTP/1.1 400"},
        MalformedRow{"LengthAndChunked",
                     "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                     "HTTP/1.1 400"},
        MalformedRow{
            "UnknownCoding",
            "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n",
            "HTTP/1.1 501"},
        MalformedRow{
            "ChunkedTooLong",
            "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
            "\r\n1001\r\n",
            "HTTP/1.1 413"},
        MalformedRow{
            "BadChunkSize",
            "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
            "\r\nzz\r\n",
            "HTTP/1.1 400"},
        MalformedRow{
            "HostTwice",
            "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: attacker.example\r\n\r\n",
            "HTTP/1.1 400"},
        MalformedRow{"NoHost", "POST /control/tap HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        MalformedRow{"FoldedHeader",
                     "POST /control/tap HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: 1\r\n  2\r\n\r\n",
                     "HTTP/1.1 400"},
        MalformedRow{"BareLineFeed", "POST /control/tap HTTP/1.1\nHost: 127.0.0.1\r\n\r\n",
                     "HTTP/1.1 400"},
        MalformedRow{"HugeHeaders",
                     "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + std::string(20000, 'a') +
                         "\r\n\r\n",
                     "HTTP/1.1 431"}),
    [](const ::testing::TestParamInfo<MalformedRow>& row) { return std::string(row.param.name); });

TEST(WebServer, ServesAFloodOfRequestsWhileStreaming)
{
    // Room for 64 controls, so that the flood of 1000 taps overfills it and the number accepted is
    // known exactly.
    ControlQueue queue(64);
    auto server = startServer(loopbackSettings(), queue);
    Publisher publisher(*server);
    std::vector<std::uint64_t> stream;
    // Reads its stream during the flood, from updates published each millisecond. With the eight
    // senders that makes nine clients from one address, within the usual 16.
    std::thread viewer([&] { stream = readStream(*server, 200, 60s); });
    constexpr int senders = 8;
    constexpr int each = 250; // 2000 requests in all
    std::atomic<int> ok{0};
    std::atomic<int> full{0};
    std::atomic<int> pages{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            httplib::Client c = client(*server);
            // Half of the senders reuse their connection and half open a new one for each request,
            // so both ways are loaded at once.
            c.set_keep_alive(t % 2 == 0);
            for (int i = 0; i < each; ++i) {
                // Taps on even turns and state requests on odd ones: 125 of each per sender, 1000
                // of each in all.
                const auto res =
                    i % 2 == 0 ? c.Post("/control/tap", "", "text/plain") : c.Get("/state.json");
                if (!res) {
                    ++failed;
                } else if (res->status == 200) {
                    // The conditional picks the counter itself, not its value, so the increment
                    // lands on the chosen one. Which one is right follows from the same parity as
                    // the request above.
                    ++(i % 2 == 0 ? ok : pages);
                } else if (res->status == 503) {
                    ++full;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    viewer.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(pages.load(), senders * each / 2);
    // Nothing drains the queue here: it takes 64 and then says it is full, each counted.
    EXPECT_EQ(ok.load(), 64);
    // 1000 taps less the 64 that fitted leaves 936, in whatever order the senders' requests
    // arrive.
    EXPECT_EQ(full.load(), senders * each / 2 - 64);
    EXPECT_EQ(queue.dropped(), static_cast<std::uint64_t>(full.load()));
    EXPECT_EQ(stream.size(), 200u);
}

TEST(WebServer, StopsWithStreamsOpen)
{
    ControlQueue queue;
    auto server = startServer(loopbackSettings(), queue);
    Publisher publisher(*server);
    std::vector<std::thread> viewers;
    for (int i = 0; i < 5; ++i) {
        // Asks for more updates than could arrive in the time, so in practice it is the server's
        // stop that ends the viewers and not their own count.
        viewers.emplace_back([&] { readStream(*server, 1000000, 30s); });
    }
    // The stop has to meet open streams, so the test first waits until all five are there.
    for (int i = 0; i < 500 && server->openStreams() < 5; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server->openStreams(), 5u);
    // Called while five clients are blocked reading and the publisher is still publishing. The
    // joins below return only if the stop closes the streams or the viewers run out of time.
    server->stop();
    for (auto& t : viewers) {
        t.join();
    }
    EXPECT_EQ(server->openStreams(), 0u);
}

TEST(WebServer, SaysWhyItCannotListen)
{
    ControlQueue queue;
    auto first = startServer(loopbackSettings(), queue);
    WebServer::Settings s = loopbackSettings();
    // The port the first server was given, which stays taken because that server lives until the
    // end of the test.
    s.address.port = first->port();
    WebServer second(s, queue);
    std::string error;
    // A port in use is reported through the return value and the text, so the caller can show it
    // to the user.
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(
        error.find("cannot listen on 127.0.0.1:" + std::to_string(first->port()) + " for --web"),
        std::string::npos)
        << error;
    EXPECT_NE(error.find("choose another port"), std::string::npos) << error;
}

TEST(WebServer, FreesItsPortWhenStopped)
{
    ControlQueue queue;
    auto first = startServer(loopbackSettings(), queue);
    WebServer::Settings s = loopbackSettings();
    s.address.port = first->port();
    // The first server is stopped but not destroyed, so it is stop() itself that has to give the
    // port back, and before the second one starts.
    first->stop();
    WebServer second(s, queue);
    std::string error;
    EXPECT_TRUE(second.start(error)) << error;
    httplib::Client c = client(second);
    const auto res = c.Get("/state.json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// --- The request reader ---

// Each request is read whole and a byte at a time: the outcome may not depend on how the bytes
// arrive.
struct ReaderRow
{
    const char* name;
    std::string bytes;
    // For a refused row the path, the body and the keep-alive value are placeholders that the test
    // does not look at.
    int status;       ///< 0: read whole; else the refusal's status
    const char* path; ///< when read whole
    std::string body;
    bool keep_alive;
};
void PrintTo(const ReaderRow& r, std::ostream* os)
{
    *os << r.name;
}
using WebRequestReader = RowTable<ReaderRow>;

// Each row runs twice with a new reader: once offered in one piece and once byte by byte, where
// every line end and every number is split between calls.
TEST_P(WebRequestReader, ReadsOrRefusesAlikeHoweverTheBytesArrive)
{
    const ReaderRow& row = GetParam();
    for (const bool byte_at_a_time : {false, true}) {
        HttpRequestReader reader;
        HttpRequestReader::Status status = HttpRequestReader::Status::need_more;
        std::size_t at = 0;
        // Stops at the first final status. A refusal may come before the last byte, so the rest of
        // the row need not be read.
        while (at < row.bytes.size() && status == HttpRequestReader::Status::need_more) {
            const std::size_t n = byte_at_a_time ? 1 : row.bytes.size() - at;
            std::size_t used = 0;
            status = reader.feed(std::string_view(row.bytes).substr(at, n), used);
            EXPECT_LE(used, n);
            // While the reader needs more, it has taken the whole piece and the test moves on by
            // all of it. Once it is done or refuses, the count it gave says where it stopped
            // inside the piece.
            at += status == HttpRequestReader::Status::need_more ? n : used;
        }
        SCOPED_TRACE(byte_at_a_time ? "a byte at a time" : "whole");
        if (row.status == 0) {
            ASSERT_EQ(status, HttpRequestReader::Status::done) << reader.why();
            EXPECT_EQ(reader.request().path, row.path);
            // A comparison inside EXPECT_TRUE, so that a failure prints the size and not two
            // bodies of 4096 characters.
            EXPECT_TRUE(reader.request().body == row.body)
                << reader.request().body.size() << " bytes";
            EXPECT_EQ(reader.request().keep_alive, row.keep_alive);
            EXPECT_EQ(at, row.bytes.size()) << "the request's own bytes, no more, no fewer";
        } else {
            ASSERT_EQ(status, HttpRequestReader::Status::refused);
            EXPECT_EQ(reader.status(), row.status) << reader.why();
        }
    }
}

// The head of a post without the empty line that ends it, so that each row can add its own framing
// headers and close the head itself.
const std::string post = "POST /control/tap HTTP/1.1\r\nHost: h\r\n";

// Bounds are tried on both sides. Chunks of 800 and 801 hex are 2048 and 2049 bytes, 4097
// together, one too many. In the head rows the fixed text is 32 bytes (16 + 9 + 3 + 4), so 8192 -
// 32 letters make exactly 8192 bytes and one more is refused. LengthHuge does not fit in 64 bits
// and is refused as malformed, 400, not as too large.
INSTANTIATE_TEST_SUITE_P(
    Requests,
    WebRequestReader,
    ::testing::Values(
        ReaderRow{"Get", "GET /state.json?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 0, "/state.json", "",
                  true},
        ReaderRow{"Close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 0, "/", "",
                  false},
        ReaderRow{"OneDotZero", "GET / HTTP/1.0\r\n\r\n", 0, "/", "", false},
        ReaderRow{"Length", post + "Content-Length: 5\r\n\r\nhello", 0, "/control/tap", "hello",
                  true},
        ReaderRow{"Chunked",
                  post + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\n"
                         "X-Trailer: 1\r\n\r\n",
                  0, "/control/tap", "hello!", true},
        ReaderRow{"ChunkedAtTheBound",
                  post + "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + std::string(4096, 'a') +
                      "\r\n0\r\n\r\n",
                  0, "/control/tap", std::string(4096, 'a'), true},
        ReaderRow{"ChunkedPastTheBoundInTwo",
                  post + "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'a') +
                      "\r\n801\r\n",
                  413, "", "", false},
        ReaderRow{"LengthPastTheBound", post + "Content-Length: 4097\r\n\r\n", 413, "", "", false},
        ReaderRow{"LengthHuge", post + "Content-Length: 99999999999999999999999\r\n\r\n", 400, "",
                  "", false},
        ReaderRow{"LengthNotANumber", post + "Content-Length: abc\r\n\r\n", 400, "", "", false},
        ReaderRow{"LengthEmpty", post + "Content-Length: \r\n\r\n", 400, "", "", false},
        ReaderRow{"LengthNegative", post + "Content-Length: -1\r\n\r\n", 400, "", "", false},
        ReaderRow{"LengthTwice", post + "Content-Length: 1\r\ncontent-length: 1\r\n\r\nx", 400,
                  "", "", false},
        ReaderRow{"LengthAndChunked",
                  post + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "", "",
                  false},
        ReaderRow{"ChunkedTwice", post + "Transfer-Encoding: chunked, chunked\r\n\r\n", 501, "", "",
                  false},
        ReaderRow{"ChunkedInOneDotZero",
                  "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, "", "",
                  false},
        ReaderRow{"ChunkSizeNotHex", post + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n", 400, "",
                  "", false},
        ReaderRow{"ChunkLongerThanItsSize",
                  post + "Transfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", 400, "", "", false},
        ReaderRow{"ChunkLineEndless",
                  post + "Transfer-Encoding: chunked\r\n\r\n" + std::string(300, '0'), 400, "", "",
                  false},
        ReaderRow{"VersionTwo", "GET / HTTP/2.0\r\n\r\n", 505, "", "", false},
        ReaderRow{"NoPath", "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400, "", "", false},
        ReaderRow{"LowerMethod", "get / HTTP/1.1\r\nHost: h\r\n\r\n", 400, "", "", false},
        ReaderRow{"SpaceBeforeColon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n", 400, "", "", false},
        ReaderRow{"ControlByte", "GET / HTTP/1.1\r\nHost: h\x01\r\n\r\n", 400, "", "", false},
        ReaderRow{"OriginTwice", "GET / HTTP/1.1\r\nHost: h\r\nOrigin: a\r\nOrigin: b\r\n\r\n",
                  400, "", "", false},
        ReaderRow{"HeadAtTheBound",
                  "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(8192 - 32, 'a') + "\r\n\r\n", 0,
                  "/", "", true},
        ReaderRow{"HeadPastTheBound",
                  "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(8192 - 31, 'a') + "\r\n\r\n",
                  431, "", "", false},
        ReaderRow{"TooManyHeaders", [] {
                      // Built in place by a lambda called at once. With Host there are 65 headers,
                      // each of them short, so the head stays far below its bound in bytes and it
                      // is their number that is refused.
                      std::string r = "GET / HTTP/1.1\r\nHost: h\r\n";
                      for (int i = 0; i < 64; ++i) {
                          r += "X: 1\r\n";
                      }
                      return r + "\r\n";
                  }(),
                  431, "", "", false}),
    [](const ::testing::TestParamInfo<ReaderRow>& row) { return std::string(row.param.name); });

// Requests with one byte changed, read whole and in pieces of every size up to 7: the outcome and
// the bytes taken agree, and nothing is read out of bounds (under the sanitizers).
TEST(WebRequestReader, MutatedRequestsReadAlikeInAnyPieces)
{
    // One request without a body, one with a length and one in chunks, so that a changed byte can
    // fall into each kind of framing.
    const std::vector<std::string> seeds = {
        "GET /state.json?x=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
        post + "Content-Length: 5\r\n\r\nhello",
        post + "Transfer-Encoding: chunked\r\n\r\n5;e\r\nhello\r\n0\r\nT: 1\r\n\r\n"};
    // Bytes that mean something to the reader (separators, line ends, hex digits) or that it may
    // not expect. The length is given because a zero byte stands among them.
    const std::string bytes = std::string(":\r\n ;0fF\t\x00\x7f", 12) + "\xff";
    // A fixed start, so a failure comes back with the same requests on the next run.
    std::uint32_t random = 12345;
    // A linear congruential generator. The arithmetic is on an unsigned 32-bit type, where
    // overflow wraps by definition.
    const auto next = [&random] { return random = random * 1664525u + 1013904223u; };
    // Reads one text in pieces of a given size and returns the outcome as a tuple, which can be
    // compared in one step.
    const auto read = [](std::string_view text, std::size_t piece) {
        HttpRequestReader reader;
        HttpRequestReader::Status status = HttpRequestReader::Status::need_more;
        std::size_t at = 0;
        while (at < text.size() && status == HttpRequestReader::Status::need_more) {
            const std::size_t n = std::min(piece, text.size() - at);
            std::size_t used = 0;
            status = reader.feed(text.substr(at, n), used);
            at += status == HttpRequestReader::Status::need_more ? n : used;
        }
        // The body is taken only from a request read whole; otherwise an empty string stands in
        // its place, so half-read bodies are not compared.
        return std::tuple(status, reader.status(), at,
                          status == HttpRequestReader::Status::done ? reader.request().body
                                                                    : std::string());
    };
    for (int i = 0; i < 3000; ++i) {
        std::string text = seeds[static_cast<std::size_t>(i) % seeds.size()];
        // The position and the new byte are drawn separately. The draw can put back the byte that
        // was there, which leaves a valid request, so both outcomes occur.
        text[next() % text.size()] = bytes[next() % bytes.size()];
        const auto whole = read(text, text.size());
        for (std::size_t piece = 1; piece <= 7; ++piece) {
            // The test does not say what the right outcome is, only that it may not depend on the
            // pieces. Sizes 1 to 7 let the cuts fall at many different places in a line end, a
            // number or a name.
            ASSERT_EQ(read(text, piece), whole) << "piece " << piece << ": " << text;
        }
    }
}

TEST(WebRequestReader, TakesPipelinedBytesNoFurtherThanItsRequest)
{
    // One reader serves both requests, as it would on a connection that is kept open.
    HttpRequestReader reader;
    const std::string two = "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n";
    std::size_t used = 0;
    ASSERT_EQ(reader.feed(two, used), HttpRequestReader::Status::done);
    EXPECT_EQ(reader.request().path, "/a");
    // Makes the reader ready for the next request. The first one's path has to be looked at before
    // this.
    reader.reset();
    std::size_t more = 0;
    ASSERT_EQ(reader.feed(std::string_view(two).substr(used), more),
              HttpRequestReader::Status::done);
    EXPECT_EQ(reader.request().path, "/b");
    // Each request is 28 bytes long, so the two calls take 28 and 28 of the 56: nothing was
    // skipped between them and nothing was taken twice.
    EXPECT_EQ(used + more, two.size());
}

TEST(WebRequestReader, DecodesQueryParameters)
{
    HttpRequestReader reader;
    std::size_t used = 0;
    ASSERT_EQ(
        reader.feed("POST /control/tap?a=1&token=ab%63d+e&b HTTP/1.1\r\nHost: h\r\n\r\n", used),
        HttpRequestReader::Status::done);
    // %63 is the letter c and '+' stands for a space, so ab%63d+e reads as "abcd e".
    EXPECT_EQ(reader.request().param("token"), "abcd e");
    // A name without '=' is present with an empty value, which differs from a name that is not
    // there: that gives nullopt.
    EXPECT_EQ(reader.request().param("b"), "");
    EXPECT_EQ(reader.request().param("c"), std::nullopt);
}

// --- The option ---

struct AddressRow
{
    const char* text;
    bool good;
    // Not looked at when the text is a bad one, and neither is the port.
    const char* host;
    int port;
};
void PrintTo(const AddressRow& r, std::ostream* os)
{
    *os << '"' << r.text << '"';
}
using WebAddressParse = RowTable<AddressRow>;
TEST_P(WebAddressParse, ReadsHostAndPort)
{
    const AddressRow& row = GetParam();
    const WebParsed parsed = parseWebAddress(row.text);
    // ASSERT, because the value is read through below, and a text that was refused has none.
    ASSERT_EQ(static_cast<bool>(parsed), row.good) << parsed.error;
    if (row.good) {
        EXPECT_EQ(parsed.value->host, row.host);
        EXPECT_EQ(parsed.value->port, row.port);
    } else {
        EXPECT_NE(parsed.error.find("--web takes [HOST:]PORT"), std::string::npos);
        // The message quotes the text as it was typed, so the user can see which argument is
        // meant.
        EXPECT_NE(parsed.error.find(std::string("\"") + row.text + "\""), std::string::npos);
    }
}
// A port alone means loopback, so listening beyond it has to be asked for by name. An IPv6 host
// needs brackets, which are not part of the host read: without them ::1:80 could be an address or
// an address with a port. Ports run from 0 to 65535, and 65536 is refused.
INSTANTIATE_TEST_SUITE_P(Texts,
                         WebAddressParse,
                         ::testing::Values(AddressRow{"8080", true, "127.0.0.1", 8080},
                                           AddressRow{"0", true, "127.0.0.1", 0},
                                           AddressRow{"0.0.0.0:80", true, "0.0.0.0", 80},
                                           AddressRow{"localhost:65535", true, "localhost", 65535},
                                           AddressRow{"[::1]:9000", true, "::1", 9000},
                                           AddressRow{"", false, "", 0},
                                           AddressRow{"web", false, "", 0},
                                           AddressRow{"65536", false, "", 0},
                                           AddressRow{"-1", false, "", 0},
                                           AddressRow{"80x", false, "", 0},
                                           AddressRow{":80", false, "", 0},
                                           AddressRow{"host:", false, "", 0},
                                           AddressRow{"::1:80", false, "", 0},
                                           AddressRow{"[::1]", false, "", 0},
                                           AddressRow{"a b:80", false, "", 0}));

TEST(WebOption, ABadAddressIsAUsageError)
{
    const cli_test::CliRun run = cli_test::runArgs({"demo", "--web", "nowhere:port"});
    // The host part alone would do, but "port" is no number. The exit code 2 sets a wrong use of
    // the command apart from a run that succeeded.
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("--web takes [HOST:]PORT"), std::string::npos) << run.err;
}

// --- The feed ---

TEST(WebFeed, RunsTheBeatOnFromTheLastToldBeat)
{
    ToldFrame told;
    told.has_tempo = true;
    told.bpm = 120.0; // two beats a second
    told.beat_in_bar = 2;
    told.beat_time_s = 10.0;
    // Holds the frame by reference, so the changes made to it further down, to the tempo and the
    // bar, show in the calls that follow.
    const auto at = [&](double time_s) {
        told.time_s = time_s;
        return webFeedFrom(told).beat_pos;
    };
    // Binary fractions all: exact.
    EXPECT_EQ(at(10.0), 2.0);
    // A quarter of a second at two beats a second is half a beat, added to beat 2.
    EXPECT_EQ(at(10.25), 2.5);
    EXPECT_EQ(at(10.75), 3.5);
    // 1.125 seconds are 2.25 beats; 2 + 2.25 = 4.25, and in a bar of four that leaves 0.25.
    EXPECT_EQ(at(11.125), 0.25); // wraps into the next bar
    EXPECT_EQ(at(9.5), 2.0);     // a frame before its beat does not run backwards
    told.has_tempo = false;
    EXPECT_EQ(at(10.75), 2.0); // no tempo: the beat stands
    // A told bar of 3 wraps at 3 and says so.
    told.has_tempo = true;
    told.beats_in_bar = 3;
    EXPECT_EQ(at(10.25), 2.5);
    // 0.75 seconds are 1.5 beats; 2 + 1.5 = 3.5, which in a bar of three is 0.5.
    EXPECT_EQ(at(10.75), 0.5);
    EXPECT_EQ(webFeedFrom(told).bar, 3);
}

// From the beat clock, the bar is the clock's: a position of 7.5 beats is 1.5 into a bar of 3.
TEST(WebFeed, TakesTheBarFromTheBeatClock)
{
    BeatClock clock;
    ToldFrame told;
    told.has_tempo = true;
    told.bpm = 120.0;
    told.beat = true;
    told.beat_in_bar = 0;
    told.beats_in_bar = 3;
    told.time_ns = 1'000'000'000;
    told.time_s = 1.0;
    told.beat_time_s = 1.0;
    // The clock is shown the beat first, so that it has a point to run on from.
    clock.update(told);
    // The second frame brings no beat. It is passed with the clock's state from the first one, so
    // the position has to be carried on over the 0.75 seconds between them.
    told.beat = false;
    told.time_ns = 1'750'000'000; // 1.5 beats on
    told.time_s = 1.75;
    const WebFeed feed = webFeedFrom(told, clock.state());
    EXPECT_EQ(feed.bar, 3);
    EXPECT_EQ(feed.beat_pos, 1.5);
}

TEST(WebFeed, WritesOneJsonObjectInAFixedShape)
{
    WebFeed f;
    f.seq = 7;
    // Nanoseconds here, but seconds with six decimals in the JSON: 12.345678901 becomes 12.345679.
    f.time_ns = 12'345'678'901;
    f.input = InputState::signal;
    f.has_tempo = true;
    f.held = true;
    f.confidence = 0.875;
    f.bpm = 128.0;
    f.beat_pos = 2.5;
    f.bar = 3;
    f.rate_bpm = 128.0;
    f.source = TempoSource::tap;
    f.factor = 2.0;
    f.detector_has_tempo = true;
    f.detector_bpm = 64.0;
    f.winner_score = 31.25f;
    // Written with one decimal, so -21.25 appears as -21.3.
    f.level_dbfs = -21.25;
    // Compares the text and not the parsed object, so the order of the fields and the number of
    // decimals are part of what is fixed. The second argument comes out as "sent".
    EXPECT_EQ(feedJson(f, 12.5),
              R"({"seq":7,"time":12.345679,"sent":12.5,"input":"signal","state":"",)"
              R"("has_tempo":true,"held":true,"confidence":0.875,"bpm":128.0,"beat":2.5,)"
              R"("bar":3,"rate":128.0,"source":"tap","factor":2.0,"detector_has_tempo":true,)"
              R"("detector_bpm":64.0,"score":31.25,"level":-21.3})");
}

struct StateRow
{
    InputState input;
    bool has_tempo;
    const char* text;
};
using WebFeedState = RowTable<StateRow>;
TEST_P(WebFeedState, SaysWhatTheTerminalSays)
{
    WebFeed f;
    f.input = GetParam().input;
    f.has_tempo = GetParam().has_tempo;
    // Far below any real level. It has to reach the page as null and not as a number.
    f.level_dbfs = -1000.0;
    EXPECT_EQ(feedStateText(f), GetParam().text);
    const auto j = nlohmann::json::parse(feedJson(f, 0.0));
    EXPECT_EQ(j["state"], GetParam().text);
    EXPECT_TRUE(j["level"].is_null());
}
// The text is empty when there is a signal and a tempo, as there is then nothing to explain.
// Without a tempo, the input's state decides which of the three messages is shown.
INSTANTIATE_TEST_SUITE_P(States,
                         WebFeedState,
                         ::testing::Values(StateRow{InputState::signal, true, ""},
                                           StateRow{InputState::signal, false, "no tempo yet"},
                                           StateRow{InputState::silent, false, "no signal"},
                                           StateRow{InputState::lost, false, "input lost"}));

TEST(FeedRing, KeepsTheLastLapAndForgetsOlderOnes)
{
    auto ring = std::make_unique<FeedRing>();
    WebFeed f;
    for (int i = 1; i <= 100; ++i) {
        f.time_ns = i;
        // The ring gives the numbers itself, 1 to 100 here, so the time put into each feed should
        // equal its number.
        ring->publish(f);
    }
    EXPECT_EQ(ring->published(), 100u);
    // With a capacity of c the ring still holds 101 - c to 100, so 100 - c is the newest feed
    // already overwritten. It has to be reported as gone, not answered with the later feed now in
    // its place.
    EXPECT_FALSE(ring->read(100 - FeedRing::capacity).has_value());
    for (std::uint64_t seq = 101 - FeedRing::capacity; seq <= 100; ++seq) {
        const auto got = ring->read(seq);
        ASSERT_TRUE(got.has_value()) << seq;
        EXPECT_EQ(got->seq, seq);
        EXPECT_EQ(got->time_ns, static_cast<std::int64_t>(seq));
    }
    // One past the newest: asking for a feed not yet published gives nothing, and does not wait
    // for it.
    EXPECT_FALSE(ring->read(101).has_value());
}

TEST(FeedRing, NeverHandsOutATornFeed)
{
    auto ring = std::make_unique<FeedRing>();
    // The writer starts once the reader runs and goes on until the reader has checked enough
    // whole feeds, so the two overlap however the threads are scheduled (one core too).
    constexpr std::uint64_t wanted = 2000;
    std::atomic<bool> reading{false};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> whole{0};
    std::thread writer([&] {
        while (!reading.load()) {
            std::this_thread::yield();
        }
        WebFeed f;
        // Ends when the reader has seen enough whole feeds. The large bound is there only so that
        // a reader that never succeeds does not keep the writer going for good.
        for (std::int64_t i = 1; i <= 100'000'000 && whole.load() < wanted; ++i) {
            // Every field carries i: a torn read mixes two values.
            f.time_ns = i;
            // Whole numbers of this size are exact in a double, so the reader can compare with ==.
            f.bpm = static_cast<double>(i);
            f.beat_pos = static_cast<double>(i);
            f.detector_bpm = static_cast<double>(i);
            ring->publish(f);
        }
        done.store(true);
    });
    reading.store(true);
    while (!done.load()) {
        const std::uint64_t head = ring->published();
        // Numbers begin at 1, so zero means that nothing has been published yet.
        if (head == 0) {
            continue;
        }
        // A read may come back empty when the writer has moved on over that place in the meantime.
        // That is a correct answer and is simply not counted; a mixed feed is not.
        if (const auto f = ring->read(head)) {
            whole.fetch_add(1);
            const auto i = static_cast<double>(f->time_ns);
            ASSERT_EQ(f->bpm, i);
            ASSERT_EQ(f->beat_pos, i);
            ASSERT_EQ(f->detector_bpm, i);
            // One writer starting from 1 means that the ring's number and the value carried in the
            // fields have to agree.
            ASSERT_EQ(f->seq, static_cast<std::uint64_t>(f->time_ns));
        }
    }
    writer.join();
    EXPECT_GE(whole.load(), wanted);
}

// --- The live loop feeding the page, on virtual time ---

TEST(WebLive, TheDemoFeedsThePageAndItsButtonsSteerTheToldTempo)
{
    ControlQueue queue;
    auto server = startServer(loopbackSettings(), queue);
    // A browser that never reads stays connected all along.
    RawConnection stalled(server->port(), 4096);
    stalled.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The callback runs many times, and the button is to be pressed once. It is set only on a 200,
    // so a request that failed is tried again on a later call.
    bool pushed = false;
    std::optional<nlohmann::json> before;
    auto clock = std::make_unique<BeatClock>();
    const auto run = cli_test::runVirtual(
        cli_test::virtualSettings(20.0), DisplayMode::json_lines, cli_test::demoOn(128.0),
        [&](double now_s, LiveSession& session, auto&) {
            // As the command does: the beat clock takes each told frame, the page's feed reads it.
            session.setToldObserver([&](const ToldFrame& told) {
                // The clock has to take the frame before its state is read, or the feed would pair
                // this frame with the beat position of the one before.
                clock->update(told);
                server->publish(webFeedFrom(told, clock->state()));
            });
            session.setControls(&queue);
            // By 15 seconds of virtual time the tempo has been found, as the checks on the earlier
            // state below require, and 5 of the 20 seconds are left for the change to show.
            if (now_s >= 15.0 && !pushed) {
                httplib::Client c = client(*server);
                // Read before the press, so that it holds the tempo and the factor the later state
                // is compared with.
                before = nlohmann::json::parse(c.Get("/state.json")->body)["feed"];
                // A real request made from inside the virtual run. The answer comes after the
                // control has been pushed, so the control is in the queue when the callback
                // returns.
                const auto res = c.Post("/control/x2", "", "text/plain");
                pushed = res && res->status == 200;
            }
        });
    EXPECT_EQ(run.code, 0);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(server->controlsPushed(), 1u);
    httplib::Client c = client(*server);
    const auto after = nlohmann::json::parse(c.Get("/state.json")->body)["feed"];
    // One feed per frame, each with its frame's time.
    EXPECT_EQ(after["seq"], run.summary.frames);
    // Frames are a sixtieth of a second apart and the first is at 0, so the last of N is at (N -
    // 1) / 60. The margin allows for the six decimals of the JSON.
    EXPECT_NEAR(after["time"].get<double>(), static_cast<double>(run.summary.frames - 1) / 60.0,
                1e-6);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ((*before)["has_tempo"], true);
    EXPECT_NEAR((*before)["bpm"].get<double>(), 128.0, 1.0);
    EXPECT_EQ((*before)["factor"], 1.0);
    // The button's factor reached the told state, and the page is told so.
    EXPECT_EQ(after["factor"], 2.0);
    // About 256 BPM, twice the 128 of before.
    EXPECT_NEAR(after["bpm"].get<double>(), 2.0 * (*before)["bpm"].get<double>(), 1.0);
    // The session's own output also says that the change came from the web.
    EXPECT_NE(run.out.find(R"("origin":"web")"), std::string::npos);
    // The page's beat runs at the beat clock's rate: the told tempo, once any correction is over.
    EXPECT_NEAR(after["rate"].get<double>(), after["bpm"].get<double>(), 0.05 * 256.0);
    EXPECT_GE(after["beat"].get<double>(), 0.0);
    // The position stays below the bar's length, four beats in the demo.
    EXPECT_LT(after["beat"].get<double>(), 4.0);
}

} // namespace
