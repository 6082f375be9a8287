// SPDX-License-Identifier: MIT
// The web page's server, on loopback only: its fixed routes (and no file serving), the token for
// controls beyond loopback, 50 event streams at once, a browser that stops reading, malformed
// requests, a bounded flood, the feed and its JSON, and the live loop on virtual time feeding it.
// Clients are cpp-httplib's and raw sockets; every wait has a deadline and every loop a count.
#include "Control.h"
#include "WebServer.h"
#include "test_cli_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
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
#include <vector>

namespace {

using namespace std::chrono_literals;

WebServer::Settings loopbackSettings()
{
    WebServer::Settings s;
    // Port 0 has the system pick a free port, so servers in several tests can run at once without
    // clashing. The port really taken is read back through server.port().
    s.address = WebAddress{"127.0.0.1", 0};
    s.device = "test device";
    s.outputs = {"OSC"};
    return s;
}

// The queue must outlive the server, which pushes controls into it, so the tests declare the queue
// first. A failed start is recorded with EXPECT, because gtest's ASSERT macros need a void
// function. The server is returned even then, and the test runs on.
std::unique_ptr<WebServer> startServer(const WebServer::Settings& settings, ControlQueue& queue)
{
    auto server = std::make_unique<WebServer>(settings, queue);
    std::string error;
    EXPECT_TRUE(server->start(error)) << error;
    return server;
}

// The timeouts turn a server that hangs into a failed request after 5 s. The read timeout covers a
// single wait for data, not the whole request, so an event stream may last much longer as long as
// updates keep coming.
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
    // The thread keeps a reference to the server, so a Publisher is declared after its server and
    // is joined before the server goes.
    explicit Publisher(WebServer& server)
        : thread_([this, &server] {
              WebFeed feed;
              feed.has_tempo = true;
              feed.held = true;
              feed.bpm = 128.0;
              for (int i = 0; i < 60000 && !stop_.load(); ++i) {
                  // Feed time moves by exactly 1 ms a step whatever the real sleep takes.
                  feed.time_ns += 1'000'000;
                  server.publish(feed);
                  ++published_;
                  std::this_thread::sleep_for(1ms);
              }
          })
    {
    }
    ~Publisher() { stop(); }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing more.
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
    // Declared last because members are built in this order: the thread starts running at once and
    // reads stop_ and published_, which must exist by then.
    std::thread thread_;
};

// A TCP connection to the server, for requests no well-behaved client sends.
class RawConnection
{
  public:
    // A receive_buffer of 0 keeps the system's default size. A small one makes a client that does
    // not read push back on the server after little data.
    RawConnection(int port, int receive_buffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        // This has to come before connect, since the TCP window scaling is settled in the
        // handshake.
        if (receive_buffer > 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is only noted here, as a constructor can't use ASSERT. Tests that
        // depend on the connection ask connected() first.
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    // A copy would hold the same descriptor, and both destructors would close it.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return connected_; }
    // Loops because ::send may take just part of the bytes. An error ends it quietly: a server
    // that refuses a request may close before all of it is written, and the test then judges the
    // answer.
    void send(std::string_view bytes)
    {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL makes writing to a closed connection return an error. Without it
            // SIGPIPE would end the whole test program.
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    // What arrives until the peer closes or nothing comes for the timeout.
    std::string receive(std::chrono::milliseconds timeout = 3000ms)
    {
        std::string got;
        // The timeout starts afresh for each read, so it measures silence and not the total time.
        // The count bounds a peer that keeps sending.
        for (int i = 0; i < 1000; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
                break;
            }
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero means the peer closed and a negative value is an error. Either way, what had
            // arrived before is still returned.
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
    std::string pending;
    httplib::Client c = client(server);
    const auto until = std::chrono::steady_clock::now() + deadline;
    c.Get("/events", [&](const char* data, std::size_t n) {
        pending.append(data, n);
        // A blank line ends an event, but the network cuts the stream anywhere: a chunk may hold
        // half an event or several. With "data: A\n\ndata: B" pending, A is taken out and "data:
        // B" waits for the next chunk.
        for (std::size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
            const std::string block = pending.substr(0, end);
            pending.erase(0, end + 2);
            // Blocks that do not start like an update are skipped. The size is checked here too,
            // since one chunk may bring more updates than are still wanted.
            if (block.starts_with("data: {\"seq\":") && seqs.size() < wanted) {
                // The six characters dropped are "data: ", which leaves the bare JSON object.
                seqs.push_back(nlohmann::json::parse(block.substr(6))["seq"].get<std::uint64_t>());
            }
        }
        // Returning false makes the client drop the connection, which is how the stream ends. The
        // deadline is looked at only when data arrives. On a silent stream the client's 5 s read
        // timeout ends the call instead.
        return seqs.size() < wanted && std::chrono::steady_clock::now() < until;
    });
    return seqs;
}

// A row's test against a server on loopback with the usual settings, started as the test is set
// up, and a client of it.
template <class Row> class WebLoopback : public ::testing::TestWithParam<Row>
{
  protected:
    // The order of these members matters: the server is built on the queue and the client on the
    // server's port. Destruction runs the other way round, so the queue goes last.
    ControlQueue queue;
    std::unique_ptr<WebServer> server = startServer(loopbackSettings(), queue);
    httplib::Client c = client(*server);
};

// --- Routes ---

struct RouteRow
{
    const char* method;
    const char* path;
    int status;
};
// gtest finds PrintTo by the type of its argument and uses it to show the row in messages, where
// it would otherwise print raw bytes.
void PrintTo(const RouteRow& r, std::ostream* os)
{
    *os << r.method << ' ' << r.path << " -> " << r.status;
}
class WebRoutes : public WebLoopback<RouteRow>
{
};

TEST_P(WebRoutes, AnswerOnlyTheFixedRoutes)
{
    const RouteRow& row = GetParam();
    const auto res = std::string_view(row.method) == "GET" ? c.Get(row.path)
                                                           : c.Post(row.path, "", "text/plain");
    // An empty result means that no HTTP answer came at all, so it is told apart here from an
    // answer with the wrong status.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, row.status);
}

// A query does not change the route, so "/?overlay=1" answers as "/" does. A known path with the
// wrong method is 404 like an unknown one: "/control/tap" takes a POST and not a GET.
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
    EXPECT_NE(res->body.find("<canvas"), std::string::npos);
    // The page must subscribe to the very route that readStream uses below. If the route is
    // renamed in one place, this fails.
    EXPECT_NE(res->body.find("new EventSource(\"/events\")"), std::string::npos);
    // Self-contained: nothing is fetched from another place.
    EXPECT_EQ(res->body.find("http://"), std::string::npos);
    EXPECT_EQ(res->body.find("https://"), std::string::npos);
    EXPECT_EQ(res->body.find("src="), std::string::npos);
    // The names come from the server's own list, so a control added there without a button on the
    // page fails here.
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
    server->publish(feed);
    httplib::Client c = client(*server);
    const auto res = c.Get("/state.json");
    ASSERT_TRUE(res);
    const auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["device"], "test device");
    EXPECT_EQ(j["outputs"], nlohmann::json::array({"OSC"}));
    EXPECT_EQ(j["token_needed"], false);
    // 127.5 is exact in binary and has a single decimal, so it comes through the JSON unchanged
    // and can be compared for equality.
    EXPECT_EQ(j["feed"]["bpm"], 127.5);
    // The test never set seq: the server numbers the feeds as they are published, and the first is
    // 1.
    EXPECT_EQ(j["feed"]["seq"], 1);
}

TEST(WebServer, TellsABrowserBeyondTheStreamLimitToComeBack)
{
    ControlQueue queue;
    WebServer::Settings s = loopbackSettings();
    s.max_streams = 2;
    auto server = startServer(s, queue);
    // The viewers below look at release only when data reaches them. Without a steady feed they
    // would not notice it.
    Publisher publisher(*server);
    std::vector<std::thread> open;
    std::atomic<bool> release{false};
    for (int i = 0; i < 2; ++i) {
        open.emplace_back([&] {
            httplib::Client c = client(*server);
            c.Get("/events", [&](const char*, std::size_t) { return !release.load(); });
        });
    }
    // A stream opens on the server some time after the client asks, so this polls for up to about
    // 5 s. The request that should be turned away makes sense only once both places are taken.
    for (int i = 0; i < 500 && server->openStreams() < 2; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server->openStreams(), 2u);
    httplib::Client c = client(*server);
    const auto res = c.Get("/events");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    release.store(true);
    for (auto& t : open) {
        t.join();
    }
}

// --- The token ---

struct TokenRow
{
    const char* name;
    bool token_needed;
    // A nullptr sends no header at all, while an empty string sends the header with no value. Both
    // are refused where a token is needed, and each has its row.
    const char* header; ///< X-Velm-Token, or nullptr
    const char* query;  ///< ?token=, or nullptr
    int status;
};
void PrintTo(const TokenRow& r, std::ostream* os)
{
    *os << r.name;
}
class WebToken : public ::testing::TestWithParam<TokenRow>
{
};

// It has the shape of a token the server makes for itself: 32 lowercase hexadecimal digits.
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
    if (row.header != nullptr) {
        headers.emplace("X-Velm-Token", row.header);
    }
    std::string path = "/control/tap";
    if (row.query != nullptr) {
        path += std::string("?token=") + row.query;
    }
    const auto res = c.Post(path, headers, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status);
    Control got;
    // The status alone is not enough: a refused request must also leave the queue empty, and an
    // accepted one must have put its control there.
    EXPECT_EQ(queue.pop(got), row.status == 200);
    if (row.status == 200) {
        EXPECT_EQ(got.kind, ControlKind::tap);
        EXPECT_EQ(got.origin, ControlOrigin::web);
    }
    // Viewing needs no token.
    EXPECT_EQ(c.Get("/")->status, 200);
    EXPECT_EQ(c.Get("/state.json")->status, 200);
}

// The wrong tokens are near misses on purpose. One differs in its last digit, one is the first
// half of the right token and one is the right token with a digit added, so a comparison that
// stops early in either direction fails a row.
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

TEST(WebServer, MakesAFreshTokenOnlyBeyondLoopback)
{
    ControlQueue queue;
    // The whole 127 range counts as loopback, not just its first address, and so do the name
    // localhost and the IPv6 form.
    for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1"}) {
        WebServer::Settings s;
        s.address = WebAddress{host, 8080};
        // The server is never started here: whether it needs a token is known from its address as
        // soon as it is built. So port 8080 is not opened, and the hosts below need not exist on
        // this machine.
        EXPECT_FALSE(WebServer(s, queue).needsToken()) << host;
    }
    std::vector<std::string> urls;
    for (const char* host : {"0.0.0.0", "::", "192.0.2.1", "studio.local"}) {
        WebServer::Settings s;
        s.address = WebAddress{host, 8080};
        const WebServer server(s, queue);
        EXPECT_TRUE(server.needsToken()) << host;
        urls.push_back(server.url());
        // Adding 7 skips "?token=" itself, so what remains is the token up to the end of the URL.
        const std::string token = urls.back().substr(urls.back().find("?token=") + 7);
        EXPECT_EQ(token.size(), 32u) << urls.back();
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << urls.back();
    }
    // This is the "::" row. An IPv6 host stands in brackets in a URL, or its colons would run into
    // the one before the port.
    EXPECT_EQ(urls[1].rfind("http://[::]:8080/?token=", 0), 0u) << urls[1];
    // Each server draws its own.
    EXPECT_NE(urls[0].substr(urls[0].find('=')), urls[2].substr(urls[2].find('=')));
}

TEST(WebServer, RefusesControlsFromAnotherSiteOrAnotherName)
{
    ControlQueue queue;
    auto server = startServer(loopbackSettings(), queue);
    httplib::Client c = client(*server);
    // An origin includes its port, so the page's own origin can be written down only after the
    // server has been given one.
    const std::string self = "http://127.0.0.1:" + std::to_string(server->port());
    // Loopback needs no token, so here the Origin header alone decides. A page from another site,
    // open in the same browser, can send this POST too.
    EXPECT_EQ(c.Post("/control/tap", {{"Origin", "http://example.com"}}, "", "text/plain")->status,
              403);
    EXPECT_EQ(c.Post("/control/tap", {{"Origin", self}}, "", "text/plain")->status, 200);
    // A name that rebinds to 127.0.0.1 in the browser still reaches us as that name.
    EXPECT_EQ(c.Post("/control/tap", {{"Host", "attacker.example"}}, "", "text/plain")->status,
              403);
    Control got;
    // Three posts were made and one was allowed. The first pop finds that one and the second finds
    // nothing, so the refused ones never got as far as the queue.
    EXPECT_TRUE(queue.pop(got));
    EXPECT_FALSE(queue.pop(got));
}

struct TokensEqualRow
{
    const char* a;
    const char* b;
    bool equal;
};
class WebTokensEqual : public ::testing::TestWithParam<TokensEqualRow>
{
};
// A shorter string on either side is unequal even where all its characters match, and case counts.
TEST_P(WebTokensEqual, CompareWholeStrings)
{
    EXPECT_EQ(tokensEqual(GetParam().a, GetParam().b), GetParam().equal)
        << GetParam().a << " vs " << GetParam().b;
}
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
    // The name serves twice: as the last part of the path and as the name of the gtest case. So it
    // may hold just letters, digits and underscores.
    const char* name;
    ControlKind kind;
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
    ASSERT_TRUE(queue.pop(got));
    EXPECT_EQ(got.kind, GetParam().kind);
    EXPECT_EQ(got.origin, ControlOrigin::web);
    // Compares the bits, so a value that is merely close fails. For two_thirds the server must
    // push the double nearest to 2/3, not a rounded 0.667, and 0.0 is told apart from -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got.value),
              std::bit_cast<std::uint64_t>(GetParam().value));
    EXPECT_GT(got.at_ns, 0);
}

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
    auto server = startServer(loopbackSettings(), queue);
    Publisher publisher(*server);
    constexpr int viewers = 50;
    // Sized before the threads start and not resized while they run. Each thread writes to its own
    // slot, so no lock is needed, and the joins below make the results visible here.
    std::vector<std::vector<std::uint64_t>> got(viewers);
    std::vector<std::thread> threads;
    for (int i = 0; i < viewers; ++i) {
        threads.emplace_back(
            [&, i] { got[static_cast<std::size_t>(i)] = readStream(*server, 40); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < viewers; ++i) {
        const auto& seqs = got[static_cast<std::size_t>(i)];
        EXPECT_EQ(seqs.size(), 40u) << "viewer " << i;
        // is_sorted lets equal neighbours pass and adjacent_find rules them out, so together they
        // ask for strictly rising numbers. Gaps are fine: 5, 6, 9 passes and 5, 6, 6 does not.
        EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()) &&
                    std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end())
            << "viewer " << i << " saw updates out of order";
    }
}

TEST(WebServer, ABrowserThatStopsReadingHoldsUpNoOneElse)
{
    ControlQueue queue;
    WebServer::Settings s = loopbackSettings();
    // Short, so that a write to the browser that does not read gives up well within the test's own
    // wait.
    s.write_timeout = 300ms;
    auto server = startServer(s, queue);
    // Feeds large enough to fill the socket buffers quickly.
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> published{0};
    std::thread frames([&] {
        WebFeed feed;
        for (int i = 0; i < 1000000 && !stop.load(); ++i) {
            feed.time_ns += 1'000'000;
            server->publish(feed);
            ++published;
            // Pausing once in 16 feeds sends them far faster than the one a millisecond of
            // Publisher, so the stalled stream soon falls behind. At that pace the million feeds
            // last for a minute or more.
            if (i % 16 == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    RawConnection stalled(server->port(), 4096);
    ASSERT_TRUE(stalled.connected());
    stalled.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // It never reads. Its stream falls behind (old updates dropped) and is let go.
    bool let_go = false;
    for (int i = 0; i < 3000 && !let_go; ++i) {
        std::this_thread::sleep_for(10ms);
        // Both conditions are needed. Before the stream has opened, openStreams() is 0 as well,
        // and the dropped updates show that it did open and fell behind.
        let_go = server->droppedUpdates() > 0 && server->openStreams() == 0;
    }
    EXPECT_TRUE(let_go) << "dropped " << server->droppedUpdates() << ", open "
                        << server->openStreams();
    // Another browser is served throughout, and the frames went on.
    const std::uint64_t before = published.load();
    EXPECT_EQ(readStream(*server, 30).size(), 30u);
    // The counter goes up after publish returns, so its growth shows that publishing was not held
    // up.
    EXPECT_GT(published.load(), before);
    stop.store(true);
    frames.join();
}

struct MalformedRow
{
    const char* name;
    // A std::string and not a char pointer, because one row holds a zero byte.
    std::string bytes;
    const char* status_line_start; ///< what the answer starts with
};
void PrintTo(const MalformedRow& r, std::ostream* os)
{
    *os << r.name;
}
class WebMalformed : public ::testing::TestWithParam<MalformedRow>
{
};

TEST_P(WebMalformed, IsRefusedAndTheServerGoesOn)
{
    ControlQueue queue;
    auto server = startServer(loopbackSettings(), queue);
    {
        // The scope closes the raw connection before the ordinary client asks, so the second half
        // shows the server after the bad request is over.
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
    EXPECT_FALSE(queue.pop(got));
}

// BinaryBytes gives its length, 5 odd bytes and 4 of line ends, because the literal would
// otherwise stop at its leading zero byte. CutShort leaves out the blank line that ends the
// headers, so its request is never complete.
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
        MalformedRow{"CutShort", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", ""}),
    [](const ::testing::TestParamInfo<MalformedRow>& row) { return std::string(row.param.name); });

TEST(WebServer, ServesAFloodOfRequestsWhileStreaming)
{
    ControlQueue queue(64);
    auto server = startServer(loopbackSettings(), queue);
    Publisher publisher(*server);
    std::vector<std::uint64_t> stream;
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
            // so both paths are under load.
            c.set_keep_alive(t % 2 == 0);
            for (int i = 0; i < each; ++i) {
                // Even steps tap and odd ones read the state. With 250 steps that is 125 of each
                // per sender, and 1000 of each over the 8 senders.
                const auto res =
                    i % 2 == 0 ? c.Post("/control/tap", "", "text/plain") : c.Get("/state.json");
                if (!res) {
                    ++failed;
                } else if (res->status == 200) {
                    // The same parity picks the counter: ok counts the taps that were accepted and
                    // pages the states that were served.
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
    // Of the 1000 taps the queue takes 64, so 936 must be answered with 503. The queue's own count
    // of what it dropped has to agree.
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
        // No viewer can get a million updates in its 30 s, so when the joins return soon it is
        // stop() that ended the streams.
        viewers.emplace_back([&] { readStream(*server, 1000000, 30s); });
    }
    for (int i = 0; i < 500 && server->openStreams() < 5; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(server->openStreams(), 5u);
    // The publisher is still running at this point and goes on until the end of the test, so
    // publish must also work on a server that has stopped.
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
    s.address.port = first->port();
    // Built directly, since startServer would record the expected failure to start as a test
    // failure.
    WebServer second(s, queue);
    std::string error;
    EXPECT_FALSE(second.start(error));
    EXPECT_NE(
        error.find("cannot listen on 127.0.0.1:" + std::to_string(first->port()) + " for --web"),
        std::string::npos)
        << error;
    EXPECT_NE(error.find("choose another port"), std::string::npos) << error;
}

// --- The option ---

struct AddressRow
{
    const char* text;
    bool good;
    const char* host;
    int port;
};
void PrintTo(const AddressRow& r, std::ostream* os)
{
    *os << '"' << r.text << '"';
}
class WebAddressParse : public ::testing::TestWithParam<AddressRow>
{
};
TEST_P(WebAddressParse, ReadsHostAndPort)
{
    const AddressRow& row = GetParam();
    const WebParsed parsed = parseWebAddress(row.text);
    ASSERT_EQ(static_cast<bool>(parsed), row.good) << parsed.error;
    if (row.good) {
        EXPECT_EQ(parsed.value->host, row.host);
        EXPECT_EQ(parsed.value->port, row.port);
    } else {
        EXPECT_NE(parsed.error.find("--web takes [HOST:]PORT"), std::string::npos);
        EXPECT_NE(parsed.error.find(std::string("\"") + row.text + "\""), std::string::npos);
    }
}
// A port alone means loopback, and port 0 is allowed. An IPv6 host needs brackets, which are taken
// off: in "::1:80" nothing says where the address ends. A host without a port, or a port without a
// host after a colon, is refused.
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
    // Runs the command itself and not just the parser, so it also shows that the parser's message
    // reaches the error output and sets the exit code.
    const cli_test::CliRun run = cli_test::runArgs({"demo", "--web", "nowhere:port"});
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
    // Captures the told frame by reference, so changing has_tempo further down affects the later
    // calls. Just the frame's time moves here; the beat it counts from stays at 10 s.
    const auto at = [&](double time_s) {
        told.time_s = time_s;
        return webFeedFrom(told).beat_pos;
    };
    // Binary fractions all: exact.
    EXPECT_EQ(at(10.0), 2.0);
    // At two beats a second, 0.25 s after beat 2 is half a beat further: 2 + 0.25 * 2 = 2.5.
    EXPECT_EQ(at(10.25), 2.5);
    EXPECT_EQ(at(10.75), 3.5);
    // 1.125 s is 2.25 beats, and 2 + 2.25 = 4.25. A bar has four beats, so 0.25 is left.
    EXPECT_EQ(at(11.125), 0.25); // wraps into the next bar
    EXPECT_EQ(at(9.5), 2.0);     // a frame before its beat does not run backwards
    told.has_tempo = false;
    EXPECT_EQ(at(10.75), 2.0); // no tempo: the beat stands
}

TEST(WebFeed, WritesOneJsonObjectInAFixedShape)
{
    WebFeed f;
    f.seq = 7;
    f.time_ns = 12'345'678'901;
    f.input = InputState::signal;
    f.has_tempo = true;
    f.held = true;
    f.bpm = 128.0;
    f.beat_pos = 2.5;
    f.rate_bpm = 128.0;
    f.source = TempoSource::tap;
    f.factor = 2.0;
    f.detector_has_tempo = true;
    f.detector_bpm = 64.0;
    f.winner_score = 31.25f;
    f.level_dbfs = -21.25;
    // The second argument comes out as "sent". Times are in seconds with six decimals, so
    // 12345678901 ns becomes 12.345679. The level -21.25 lies exactly halfway between two
    // one-decimal values and goes to the even digit, -21.2.
    EXPECT_EQ(feedJson(f, 12.5),
              R"({"seq":7,"time":12.345679,"sent":12.500000,"input":"signal","state":"",)"
              R"("has_tempo":true,"held":true,"bpm":128.0,"beat":2.500000,"rate":128.000000,)"
              R"("source":"tap",)"
              R"("factor":2.000000,"detector_has_tempo":true,"detector_bpm":64.0,)"
              R"("score":31.250,"level":-21.2})");
}

struct StateRow
{
    InputState input;
    bool has_tempo;
    const char* text;
};
class WebFeedState : public ::testing::TestWithParam<StateRow>
{
};
TEST_P(WebFeedState, SaysWhatTheTerminalSays)
{
    WebFeed f;
    f.input = GetParam().input;
    f.has_tempo = GetParam().has_tempo;
    // A level this low is written as null and not as a number, which the last check here relies
    // on.
    f.level_dbfs = -1000.0;
    EXPECT_EQ(feedStateText(f), GetParam().text);
    const auto j = nlohmann::json::parse(feedJson(f, 0.0));
    EXPECT_EQ(j["state"], GetParam().text);
    EXPECT_TRUE(j["level"].is_null());
}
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
        ring->publish(f);
    }
    EXPECT_EQ(ring->published(), 100u);
    // Numbers start at 1, so after 100 feeds the oldest one kept is 101 - capacity, and the one
    // before it has been overwritten. With a capacity of 64, say, 36 is gone and 37 to 100 remain.
    // A capacity above 100 would wrap these unsigned subtractions.
    EXPECT_FALSE(ring->read(100 - FeedRing::capacity).has_value());
    for (std::uint64_t seq = 101 - FeedRing::capacity; seq <= 100; ++seq) {
        const auto got = ring->read(seq);
        ASSERT_TRUE(got.has_value()) << seq;
        EXPECT_EQ(got->seq, seq);
        EXPECT_EQ(got->time_ns, static_cast<std::int64_t>(seq));
    }
    EXPECT_FALSE(ring->read(101).has_value());
}

TEST(FeedRing, NeverHandsOutATornFeed)
{
    auto ring = std::make_unique<FeedRing>();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        WebFeed f;
        // The values stay far below 2^53, so each converts to double exactly and the reader can
        // compare for equality.
        for (std::int64_t i = 1; i <= 300000; ++i) {
            // Every field carries i: a torn read mixes two values.
            f.time_ns = i;
            f.bpm = static_cast<double>(i);
            f.beat_pos = static_cast<double>(i);
            f.detector_bpm = static_cast<double>(i);
            ring->publish(f);
        }
        done.store(true);
    });
    std::uint64_t whole = 0;
    while (!done.load()) {
        const std::uint64_t head = ring->published();
        // Nothing has been published yet, so there is no latest feed to ask for.
        if (head == 0) {
            continue;
        }
        // The writer may overtake the reader between the two calls, and read may then answer with
        // nothing. That is allowed; what it does hand out must be whole.
        if (const auto f = ring->read(head)) {
            ++whole;
            const auto i = static_cast<double>(f->time_ns);
            ASSERT_EQ(f->bpm, i);
            ASSERT_EQ(f->beat_pos, i);
            ASSERT_EQ(f->detector_bpm, i);
            ASSERT_EQ(f->seq, static_cast<std::uint64_t>(f->time_ns));
        }
    }
    writer.join();
    // Guards against a test that passes because every read came back empty.
    EXPECT_GT(whole, 0u);
}

// --- The live loop feeding the page, on virtual time ---

TEST(WebLive, TheDemoFeedsThePageAndItsButtonsSteerTheToldTempo)
{
    ControlQueue queue;
    auto server = startServer(loopbackSettings(), queue);
    // A browser that never reads stays connected all along.
    RawConnection stalled(server->port(), 4096);
    stalled.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    bool pushed = false;
    std::optional<nlohmann::json> before;
    auto clock = std::make_unique<BeatClock>();
    const auto run = cli_test::runVirtual(
        cli_test::virtualSettings(20.0), DisplayMode::json_lines, cli_test::demoOn(128.0),
        [&](double now_s, LiveSession& session, auto&) {
            // As the command does: the beat clock takes each told frame, the page's feed reads it.
            session.setToldObserver([&](const ToldFrame& told) {
                clock->update(told);
                server->publish(webFeedFrom(told, clock->state()));
            });
            session.setControls(&queue);
            // By 15 s the tempo has had time to settle, and 5 s of the run are left for the factor
            // to take effect. The flag keeps the button from being pressed again on later calls.
            if (now_s >= 15.0 && !pushed) {
                httplib::Client c = client(*server);
                // Read before the button is pressed, so this is the feed with the factor still at
                // 1.
                before = nlohmann::json::parse(c.Get("/state.json")->body)["feed"];
                const auto res = c.Post("/control/x2", "", "text/plain");
                // Set only on a 200, so a request that failed is tried again on the next call.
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
    // Frames are counted from 0 at 60 a second, so the last of 1200 would be at 1199 / 60 =
    // 19.983333 s. The tolerance matches the six decimals of the JSON.
    EXPECT_NEAR(after["time"].get<double>(), static_cast<double>(run.summary.frames - 1) / 60.0,
                1e-6);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ((*before)["has_tempo"], true);
    EXPECT_NEAR((*before)["bpm"].get<double>(), 128.0, 1.0);
    EXPECT_EQ((*before)["factor"], 1.0);
    // The button's factor reached the told state, and the page is told so.
    EXPECT_EQ(after["factor"], 2.0);
    // The factor doubles the tempo told before, from about 128 to about 256 BPM.
    EXPECT_NEAR(after["bpm"].get<double>(), 2.0 * (*before)["bpm"].get<double>(), 1.0);
    EXPECT_NE(run.out.find(R"("origin":"web")"), std::string::npos);
    // The page's beat runs at the beat clock's rate: the told tempo, once any correction is over.
    EXPECT_NEAR(after["rate"].get<double>(), after["bpm"].get<double>(), 0.05 * 256.0);
    // The position counts beats within a bar of four, so it reaches 0 but never 4.
    EXPECT_GE(after["beat"].get<double>(), 0.0);
    EXPECT_LT(after["beat"].get<double>(), 4.0);
}

} // namespace
