// SPDX-License-Identifier: MIT
#include "HostPort.h"
#include "OscDestination.h"
#include "OscInput.h"
#include "OscLatency.h"
#include "OscOutput.h"
#include "SpscRing.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Receiver::waitFor() gives up after this long and returns what it has, so a missing message fails
// a comparison instead of hanging the test.
constexpr auto wait_limit = std::chrono::seconds(5); ///< bound on every wait for the network

// One OSC message as a receiver sees it: address, type tags and the bits of its one argument.
struct Message
{
    // The address as text, compared exactly by the default operator==, so a wrong prefix or a
    // misspelt path fails a test just as a wrong value does.
    std::string path;
    std::string types;
    // Values are compared by bit pattern, so a float must match exactly, with no tolerance. The
    // field stays 0 when the first argument is neither a float nor an int32, and then only path
    // and type tags tell two messages apart.
    std::uint32_t bits = 0; ///< the float's or the int32's bits

    friend bool operator==(const Message&, const Message&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. Nine
// significant digits are enough to tell any two floats apart, so two messages that differ in one
// bit never print alike.
void PrintTo(const Message& m, std::ostream* os)
{
    *os << m.path << " " << m.types << " ";
    if (m.types == "f") {
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(std::bit_cast<float>(m.bits)));
        *os << text;
    } else if (m.types == "i") {
        *os << std::bit_cast<std::int32_t>(m.bits);
    } else {
        *os << "0x" << std::hex << m.bits << std::dec;
    }
}

// Builds an expected float message. The parameter is a float, so the expected value is already
// rounded to the precision that OSC's "f" type carries, and the bits can be compared with the
// received ones.
Message f(const char* path, float value)
{
    return {path, "f", std::bit_cast<std::uint32_t>(value)};
}

Message i(const char* path, std::int32_t value)
{
    return {path, "i", std::bit_cast<std::uint32_t>(value)};
}

// A liblo server thread: receives everything sent to its port and keeps it in order, with the
// host each message came from.
class Receiver
{
  public:
    // The null port lets liblo choose a free one, so receivers can live side by side in one test;
    // port() then tells which it was. A failed creation leaves server_ null, which ok() reports.
    Receiver()
    {
        server_ = lo_server_thread_new(nullptr, onError);
        if (server_ != nullptr) {
            // A null path and null type string match every message, so unexpected messages are
            // recorded too and show up in the comparisons. The handler is registered before the
            // thread starts, so no message can arrive without one.
            lo_server_thread_add_method(server_, nullptr, nullptr, onMessage, this);
            lo_server_thread_start(server_);
        }
    }
    // Freeing the server thread also stops it. This happens in the destructor's body, before the
    // members are destroyed, so a callback still running finds the mutex and the vectors alive.
    ~Receiver()
    {
        if (server_ != nullptr) {
            lo_server_thread_free(server_);
        }
    }
    // liblo holds the raw `this` given to the constructor as user data, so the object has to stay
    // where it was built and cannot be copied.
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    bool ok() const { return server_ != nullptr; }
    // Needs ok(): there is no server to ask when its creation failed. The tests assert ok() before
    // they build a destination from the port.
    std::uint16_t port() const
    {
        return static_cast<std::uint16_t>(lo_server_thread_get_port(server_));
    }

    // Waits (boundedly) until count messages have arrived; returns all that arrived.
    std::vector<Message> waitFor(std::uint64_t count)
    {
        // The predicate is checked under the same mutex that onMessage() takes, so an arrival
        // between the check and the sleep is not missed. It asks for at least count messages and
        // the whole list is copied out, so an extra message that has already arrived makes the
        // caller's equality check fail.
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, wait_limit, [&] { return messages_.size() >= count; });
        return messages_;
    }

    // Entry k belongs to message k, because onMessage() appends to both lists under one lock.
    std::vector<std::string> sources()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return sources_;
    }

  private:
    static void onError(int number, const char* text, const char* where)
    {
        ADD_FAILURE() << "liblo server error " << number << ": " << (text ? text : "") << " at "
                      << (where ? where : "");
    }
    // Runs on liblo's server thread, not on the test's thread, so everything it shares with
    // waitFor() and sources() is touched under the mutex. The user pointer is the Receiver that
    // the constructor registered.
    static int onMessage(const char* path,
                         const char* types,
                         lo_arg** argv,
                         int argc,
                         lo_message message,
                         void* user)
    {
        auto* self = static_cast<Receiver*>(user);
        // Only the first argument's bits are kept, but the full type string is, so a message with
        // a second argument would still differ from an expected "f" or "i".
        Message m{path, types, 0};
        if (argc >= 1 && types[0] == 'f') {
            m.bits = std::bit_cast<std::uint32_t>(argv[0]->f);
        } else if (argc >= 1 && types[0] == 'i') {
            m.bits = std::bit_cast<std::uint32_t>(argv[0]->i);
        }
        const char* host = lo_address_get_hostname(lo_message_get_source(message));
        {
            const std::lock_guard<std::mutex> lock(self->mutex_);
            self->messages_.push_back(m);
            self->sources_.emplace_back(host ? host : "?");
        }
        // Notified after the lock is released, so that the woken test thread can take the mutex at
        // once. The waiter checks its own count again, so a wake-up for each message does no harm.
        self->arrived_.notify_all();
        // Zero tells liblo that the message was handled and that no other handler needs to be
        // tried.
        return 0;
    }

    lo_server_thread server_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Message> messages_;
    std::vector<std::string> sources_;
};

// The host as typed and the resolved address are the same here, so no name look-up takes part in
// the tests that send.
OscDestination loopback(std::uint16_t port, OscPreset preset = OscPreset::generic)
{
    return {"127.0.0.1", "127.0.0.1", port, preset};
}

// A receiver for each preset, and the destinations that send each one its preset.
struct PresetReceivers
{
    bool ok() const { return generic.ok() && resolume.ok() && chromatik.ok(); }
    // The order is fixed: generic, resolume, chromatik. OscOutput numbers its destinations in the
    // order given, and each port belongs to the receiver named for the same preset. Needs ok(), as
    // port() does.
    std::vector<OscDestination> destinations() const
    {
        return {loopback(generic.port()), loopback(resolume.port(), OscPreset::resolume),
                loopback(chromatik.port(), OscPreset::chromatik)};
    }

    Receiver generic;
    Receiver resolume;
    Receiver chromatik;
};

// A loopback port where nothing listens: bound by the OS, then let go.
std::uint16_t closedPort()
{
    // A UDP socket, because that is what OscOutput's datagrams go to. The zero-initialised address
    // leaves the port at 0, which asks the system to pick a free one; getsockname() then reads
    // which it chose, in network byte order, hence the ntohs().
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size), 0);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A told frame at n / 60 s: a tempo (held or coasting), a beat at a place in the bar, or none.
ToldFrame told(int n, bool tempo, double bpm = 128.0, bool held = true, int beat = -1)
{
    // The beat counts from 0 within the bar, and a negative value means that no beat starts on
    // this frame. The bpm is filled in even without a tempo, so a test can check that has_tempo
    // alone decides whether it is used. held is cleared when there is no tempo, since nothing can
    // be held then.
    ToldFrame frame;
    frame.time_s = n / 60.0;
    frame.has_tempo = tempo;
    frame.bpm = bpm;
    frame.held = tempo && held;
    frame.beat = beat >= 0;
    frame.beat_in_bar = beat;
    return frame;
}

// 128 BPM at 60 frames per second: beat k starts at 60 / 128 * k s, so the beat in the bar at
// frame n is floor(n * 8 / 225) mod 4 (beats at frames 29, 57, 85, 113, 141, 169, 197, 225). The
// tempo is told and held from frame 30 (0.5 s) on, so the beat of frame 29 is not told.
ToldFrame groove(int n)
{
    // Integer division gives the floor, as n is never negative. Frame 28 gives 224 / 225 = 0 and
    // frame 29 gives 232 / 225 = 1, so the second beat falls on frame 29; frame 113 gives 904 /
    // 225 = 4, which wraps to 0, the first beat of the next bar.
    const int beat = (n * 8 / 225) % 4;
    // A frame is much shorter than a beat, so the place in the bar moves by at most one step
    // between frames and comparing the values modulo 4 misses no beat. Frame 0 has no frame before
    // it and tells no beat.
    const bool new_beat = n > 0 && beat != ((n - 1) * 8 / 225) % 4;
    return told(n, n >= 30, 128.0, true, new_beat ? beat : -1);
}
// Long enough for the beat at frame 225, and short of both the next beat at frame 254 and the next
// repeat of the tempo at frame 270. A change here changes the message lists below.
constexpr int groove_frames = 240; ///< 4 s

// Plays frames 0 to count - 1 of a script through the output, then stops it (flushing).
void play(OscOutput& output, const std::function<ToldFrame(int)>& script, int count)
{
    // Frames go in as fast as the loop runs, with no sleeping. The expected once-a-second repeats
    // follow the time_s in each frame, so four seconds of music take far less to test. The closing
    // stop() sends what is still queued, so the counters are final when this returns.
    for (int n = 0; n < count; ++n) {
        output.onFrame(script(n));
    }
    output.stop();
}

constexpr const char* resolume_tempo = "/composition/tempocontroller/tempo";

// The groove's messages per preset, worked out by hand from the frames above.
std::vector<Message> grooveMessages(OscPreset preset)
{
    // Beats go out counted from 1 while the frames count from 0: frame 57 has place 456 / 225 = 2
    // in the bar and is sent as 3. Within one frame the order is tempo, then latched, then beat.
    const Message bpm = f("/velm/bpm", 128.0f);
    const auto beat = [](int b) { return i("/velm/beat", b); };
    const auto lx_beat = [](int b) { return i("/lx/tempo/beat-within-bar", b); };
    switch (preset) {
    case OscPreset::generic:
        return {i("/velm/latched", 0), // frame 0: the first frame tells the latch
                bpm,                   // 30: the tempo starts being told
                i("/velm/latched", 1), // 30
                beat(3),               // 57
                beat(4),               // 85
                bpm,                   // 90: held for a second
                beat(1),               // 113
                beat(2),               // 141
                bpm,                   // 150
                beat(3),               // 169
                beat(4),               // 197
                bpm,                   // 210
                beat(1)};              // 225
    // This preset gets neither beats nor the latch, and an unchanged tempo is not repeated, so the
    // whole groove comes down to one message.
    case OscPreset::resolume:
        return {f(resolume_tempo, 0.225f)}; // (128 - 20) / 480, at frame 30 only
    // The tempo goes out once, at frame 30, followed by the seven beats from frame 57 to frame
    // 225. There is no latch message and no repeat of the tempo, which makes eight in all.
    case OscPreset::chromatik:
        return {f("/lx/tempo/bpm", 128.0f),
                lx_beat(3),
                lx_beat(4),
                lx_beat(1),
                lx_beat(2),
                lx_beat(3),
                lx_beat(4),
                lx_beat(1)};
    }
    // Reached only by a preset value without a case above. The empty list would then fail against
    // whatever was received.
    return {};
}

} // namespace

// --- Destinations ---

struct DestinationRow
{
    const char* text;
    // Whether this is set decides which half of the test runs: with a value the parse has to
    // succeed and give it, without one the parse has to fail with the error below.
    std::optional<OscDestination> destination; ///< expected on success
    std::string error;                         ///< otherwise, the message after "--osc \"TEXT\": "
};

void PrintTo(const DestinationRow& row, std::ostream* os)
{
    *os << '"' << row.text << '"';
}

// A name service that knows two names; numeric IPv4 addresses stand for themselves.
std::optional<std::string> fakeResolve(const std::string& host)
{
    // Stands in for the system's resolver, so the parser tests give the same result on a machine
    // without a network. A name missing from the table returns nullopt, which the parser reports
    // as a host that does not resolve.
    static const std::map<std::string, std::string> names{{"studio.local", "192.168.1.20"},
                                                          {"localhost", "127.0.0.1"}};
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return host;
    }
    const auto it = names.find(host);
    if (it == names.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The advice that ends each kind of refusal, as the parser words it; a row gives what comes
// between "--osc \"TEXT\": " and it.
const std::string use_host_port =
    "; use HOST:PORT[/PRESET], for example 127.0.0.1:9000 or 192.168.1.20/resolume";
// These endings are compared word for word with the parser's output, so a change of wording or of
// a default port there has to be made here as well. Sharing them keeps each row down to the part
// that is particular to its input.
const std::string generic_needs_a_port = "; the generic preset needs one (HOST:PORT), only "
                                         "resolume (7000) and chromatik (3030) have a default port";
const std::string port_range = " is not a number from 1 to 65535";
const std::string the_presets = "; the presets are generic, resolume (port 7000 by default) and "
                                "chromatik (port 3030 by default)";
// Begins with a comma because it continues the advice "write HOST:PORT" in the row. The next two
// begin with a semicolon because they follow a complete statement about what is wrong.
const std::string ipv6_in_brackets = ", with an IPv6 address in brackets, for example [::1]:9000";
const std::string brackets_for_ipv6 = "; an IPv6 address goes in brackets, for example [::1]:9000";
const std::string write_one_in_brackets = "; write one in brackets, for example [::1]:9000";
const std::string name_characters =
    "; use letters, digits, '-', '_' and '.', or an IPv6 address in brackets such as [::1]:9000";
const std::string ipv4_or_name =
    " is neither an IPv4 address nor a host name; an IPv4 address is four numbers from 0 to 255 "
    "without leading zeros (for example 192.168.1.20), and a host name's last part holds a letter";
const std::string check_the_name = " does not resolve; check the name, or give its IP address";

using OscDestinationParse = RowTable<DestinationRow>;

TEST_P(OscDestinationParse, GivesTheDestinationOrSaysWhatIsAllowed)
{
    const DestinationRow& row = GetParam();
    // The fake resolver is passed in explicitly; parseOscDestination() called with the text alone
    // uses the system's.
    const auto parsed = parseOscDestination(row.text, fakeResolve);
    if (row.destination) {
        ASSERT_TRUE(parsed) << parsed.error;
        EXPECT_EQ(*parsed.value, *row.destination);
        EXPECT_EQ(parsed.error, "");
    } else {
        EXPECT_FALSE(parsed);
        // The whole message is compared, including the quoted input, so a row also shows that the
        // text is repeated to the user exactly as typed, trailing space and all.
        EXPECT_EQ(parsed.error, std::string("--osc \"") + row.text + "\": " + row.error);
    }
}

// A port left out takes the preset's default, 7000 for resolume and 3030 for chromatik, and a
// preset left out means generic. A given port overrides the default, as 7001 does. 1 and 65535 are
// the ends of the range, and a leading zero still reads as decimal, so 09000 is 9000. Brackets are
// removed from an IPv6 address, and a name is kept as typed next to its resolved address.
INSTANTIATE_TEST_SUITE_P(
    Good,
    OscDestinationParse,
    ::testing::Values(
        DestinationRow{"127.0.0.1:9000", OscDestination{"127.0.0.1", "127.0.0.1", 9000}, ""},
        DestinationRow{"127.0.0.1:9000/generic",
                       OscDestination{"127.0.0.1", "127.0.0.1", 9000, OscPreset::generic}, ""},
        DestinationRow{"192.168.1.20/resolume",
                       OscDestination{"192.168.1.20", "192.168.1.20", 7000, OscPreset::resolume},
                       ""},
        DestinationRow{"studio.local:7001/resolume",
                       OscDestination{"studio.local", "192.168.1.20", 7001, OscPreset::resolume},
                       ""},
        DestinationRow{"10.0.0.5/chromatik",
                       OscDestination{"10.0.0.5", "10.0.0.5", 3030, OscPreset::chromatik}, ""},
        DestinationRow{"localhost:1", OscDestination{"localhost", "127.0.0.1", 1}, ""},
        DestinationRow{"localhost:65535", OscDestination{"localhost", "127.0.0.1", 65535}, ""},
        DestinationRow{"localhost:09000", OscDestination{"localhost", "127.0.0.1", 9000}, ""},
        DestinationRow{"[::1]:9000", OscDestination{"::1", "::1", 9000}, ""},
        DestinationRow{"0.0.0.0:9000", OscDestination{"0.0.0.0", "0.0.0.0", 9000}, ""},
        DestinationRow{"255.255.255.255:9000",
                       OscDestination{"255.255.255.255", "255.255.255.255", 9000}, ""},
        DestinationRow{"[::1]/chromatik", OscDestination{"::1", "::1", 3030, OscPreset::chromatik},
                       ""}));

INSTANTIATE_TEST_SUITE_P(
    Bad,
    OscDestinationParse,
    ::testing::Values(
        DestinationRow{"", std::nullopt, "no destination" + use_host_port},
        DestinationRow{":9000", std::nullopt, "no host" + use_host_port},
        DestinationRow{"/resolume", std::nullopt, "no host" + use_host_port},
        DestinationRow{"[]:9000", std::nullopt, "no host" + use_host_port},
        DestinationRow{"127.0.0.1", std::nullopt, "no port" + generic_needs_a_port},
        DestinationRow{"127.0.0.1/generic", std::nullopt, "no port" + generic_needs_a_port},
        DestinationRow{"127.0.0.1:", std::nullopt, "the port \"\"" + port_range},
        DestinationRow{"127.0.0.1:/resolume", std::nullopt, "the port \"\"" + port_range},
        DestinationRow{"127.0.0.1:0", std::nullopt, "the port \"0\"" + port_range},
        DestinationRow{"127.0.0.1:65536", std::nullopt, "the port \"65536\"" + port_range},
        DestinationRow{"127.0.0.1:123456", std::nullopt, "the port \"123456\"" + port_range},
        DestinationRow{"127.0.0.1:-1", std::nullopt, "the port \"-1\"" + port_range},
        DestinationRow{"127.0.0.1:+80", std::nullopt, "the port \"+80\"" + port_range},
        DestinationRow{"127.0.0.1:9x", std::nullopt, "the port \"9x\"" + port_range},
        DestinationRow{"127.0.0.1:osc", std::nullopt, "the port \"osc\"" + port_range},
        DestinationRow{"127.0.0.1:9000 ", std::nullopt, "the port \"9000 \"" + port_range},
        DestinationRow{"127.0.0.1:9000/qlc", std::nullopt, "unknown preset \"qlc\"" + the_presets},
        DestinationRow{"127.0.0.1:9000/", std::nullopt, "unknown preset \"\"" + the_presets},
        DestinationRow{"127.0.0.1/Resolume", std::nullopt,
                       "unknown preset \"Resolume\"" + the_presets},
        DestinationRow{"127.0.0.1/resolume/x", std::nullopt,
                       "unknown preset \"resolume/x\"" + the_presets},
        DestinationRow{"::1:9000", std::nullopt,
                       "more than one ':'; write HOST:PORT" + ipv6_in_brackets},
        DestinationRow{"127.0.0.1:9000:1", std::nullopt,
                       "more than one ':'; write HOST:PORT" + ipv6_in_brackets},
        DestinationRow{"[::1", std::nullopt, "\"[::1\" is not a host and port" + brackets_for_ipv6},
        DestinationRow{"[::1]9000", std::nullopt,
                       "\"[::1]9000\" is not a host and port" + brackets_for_ipv6},
        DestinationRow{"[::g]:9000", std::nullopt,
                       "\"[::g]\" is not an IPv6 address" + write_one_in_brackets},
        DestinationRow{"[studio.local]:9000", std::nullopt,
                       "\"[studio.local]\" is not an IPv6 address" + write_one_in_brackets},
        DestinationRow{"my host:9000", std::nullopt,
                       "\"my host\" is not a host name or IP address" + name_characters},
        DestinationRow{"studio..local:9000", std::nullopt,
                       "\"studio..local\" is not a host name or IP address" + name_characters},
        DestinationRow{"1.2.3:9000", std::nullopt, "\"1.2.3\"" + ipv4_or_name},
        DestinationRow{"256.1.1.1:9000", std::nullopt, "\"256.1.1.1\"" + ipv4_or_name},
        DestinationRow{"1.2.3.4.5:9000", std::nullopt, "\"1.2.3.4.5\"" + ipv4_or_name},
        DestinationRow{"010.0.0.1:9000", std::nullopt, "\"010.0.0.1\"" + ipv4_or_name},
        DestinationRow{"127.1:9000", std::nullopt, "\"127.1\"" + ipv4_or_name},
        DestinationRow{"12345:9000", std::nullopt, "\"12345\"" + ipv4_or_name},
        DestinationRow{"studio.123:9000", std::nullopt, "\"studio.123\"" + ipv4_or_name},
        DestinationRow{"0x7f000001:9000", std::nullopt, "\"0x7f000001\"" + ipv4_or_name},
        DestinationRow{"nosuch.example:9000", std::nullopt,
                       "the host \"nosuch.example\"" + check_the_name},
        DestinationRow{"nosuch.example/resolume", std::nullopt,
                       "the host \"nosuch.example\"" + check_the_name}));

// What is wrong before any look-up never reaches the name service (no traffic for a typo), and
// neither does an address or anything all-digit.
TEST(OscDestination, AsksTheNameServiceOnlyForAWellFormedName)
{
    int asked = 0;
    // Wraps the fake resolver and counts its calls. It captures by reference, so the count below
    // is the one the parser's calls raise.
    const OscHostResolver counting = [&](const std::string& host) {
        ++asked;
        return fakeResolve(host);
    };
    for (const char* text :
         {"[::1]:9000", "my host:9000", "127.0.0.1:0", "127.0.0.1:9000/qlc", "127.0.0.1", "a..b:1",
          "::1:9000", "10.0.0.5/chromatik", "1.2.3:9000", "256.1.1.1:9000", "0x7f000001:9000"}) {
        (void)parseOscDestination(text, counting);
    }
    EXPECT_EQ(asked, 0);
    // A good name has to raise the count to exactly one. Without this step, a parser that never
    // called the given resolver would also pass the check for zero.
    EXPECT_TRUE(parseOscDestination("studio.local/resolume", counting));
    EXPECT_EQ(asked, 1);
}

// The system's own resolver, on names that never leave the machine.
TEST(OscDestination, ResolvesThroughTheSystemAndPrefersIpv4)
{
    // localhost often has both an IPv6 and an IPv4 address, and the expected result is the IPv4
    // one whatever order the system lists them in.
    const auto local = parseOscDestination("localhost:9000");
    ASSERT_TRUE(local) << local.error;
    EXPECT_EQ(local.value->address, "127.0.0.1");
    EXPECT_EQ(local.value->host, "localhost");

    const auto numeric = parseOscDestination("127.0.0.1/chromatik");
    ASSERT_TRUE(numeric) << numeric.error;
    EXPECT_EQ(*numeric.value,
              (OscDestination{"127.0.0.1", "127.0.0.1", 3030, OscPreset::chromatik}));
    EXPECT_EQ(resolveHost("127.0.0.1"), "127.0.0.1");
}

TEST(OscDestination, DescribesItselfInFull)
{
    // The description shows the host as typed, not its resolved address, and always spells out the
    // port and preset, even when they are the defaults. An IPv6 host gets its brackets back, so
    // that the colons of the address cannot be confused with the one before the port.
    EXPECT_EQ(describe(OscDestination{"localhost", "127.0.0.1", 9000}), "localhost:9000/generic");
    EXPECT_EQ(describe(OscDestination{"::1", "::1", 3030, OscPreset::chromatik}),
              "[::1]:3030/chromatik");
    EXPECT_EQ(describe(OscDestination{"studio.local", "192.168.1.20", 7000, OscPreset::resolume}),
              "studio.local:7000/resolume");
}

// --- HOST:PORT, one reader for every option ---

// The three forms the options use (HostPort.h): a destination (--osc), a listener others must
// find (--osc-in) and a listener whose port is told back (--web, where 0 picks a free one).
constexpr HostPortForm fixed_listener = listener_form;
constexpr HostPortForm told_listener = told_listener_form;

struct HostPortRow
{
    const char* text;
    HostPortForm form;
    std::optional<HostPort> value; ///< none: refused
    std::string why;               ///< the reason, when refused
};

void PrintTo(const HostPortRow& row, std::ostream* os)
{
    // The form's shape as well, so that one text read by two forms has two names.
    *os << '"' << row.text << "\" as "
        << (row.form.host_optional   ? "[HOST:]PORT"
            : row.form.port_optional ? "HOST[:PORT]"
                                     : "HOST:PORT")
        << (row.form.zero == PortZero::picks_a_port ? " (0 picks)" : "");
}

using HostPortParse = RowTable<HostPortRow>;

TEST_P(HostPortParse, ReadsEachFormByItsOneRule)
{
    const HostPortRow& row = GetParam();
    const HostPortParsed parsed = parseHostPort(row.text, row.form);
    if (row.value) {
        ASSERT_TRUE(parsed) << parsed.why;
        EXPECT_EQ(*parsed.value, *row.value);
    } else {
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.why, row.why);
    }
}

const std::string port_from_zero = " is not a number from 0 to 65535 (0: any free port)";

INSTANTIATE_TEST_SUITE_P(
    Forms,
    HostPortParse,
    ::testing::Values(
        HostPortRow{"9000", fixed_listener, HostPort{"", HostKind::none, "", 9000}, ""},
        HostPortRow{"0", fixed_listener, std::nullopt, "the port \"0\"" + port_range},
        HostPortRow{"0", told_listener, HostPort{"", HostKind::none, "", 0}, ""},
        HostPortRow{"65536", told_listener, std::nullopt, "the port \"65536\"" + port_from_zero},
        HostPortRow{"-1", fixed_listener, std::nullopt, "the port \"-1\"" + port_range},
        HostPortRow{"+80", told_listener, std::nullopt, "the port \"+80\"" + port_from_zero},
        HostPortRow{"", fixed_listener, std::nullopt, "the port \"\"" + port_range},
        HostPortRow{":9000", fixed_listener, std::nullopt, "no host"},
        HostPortRow{"0.0.0.0:0", told_listener, HostPort{"0.0.0.0", HostKind::ipv4, "0.0.0.0", 0},
                    ""},
        HostPortRow{"[::]:8080", told_listener, HostPort{"::", HostKind::ipv6, "::", 8080}, ""},
        HostPortRow{"[0:0::1]:1", fixed_listener, HostPort{"0:0::1", HostKind::ipv6, "::1", 1}, ""},
        HostPortRow{"stage.local:7000", fixed_listener,
                    HostPort{"stage.local", HostKind::name, "", 7000}, ""},
        HostPortRow{"stage.local", destination_form,
                    HostPort{"stage.local", HostKind::name, "", std::nullopt}, ""},
        HostPortRow{"[::1]", destination_form, HostPort{"::1", HostKind::ipv6, "::1", std::nullopt},
                    ""},
        HostPortRow{"[::1]", fixed_listener, std::nullopt,
                    "\"[::1]\" is not a host and port" + brackets_for_ipv6},
        HostPortRow{"127.0.0.1", fixed_listener, std::nullopt,
                    "the port \"127.0.0.1\"" + port_range},
        HostPortRow{"1.2.3:9000", fixed_listener, std::nullopt, "\"1.2.3\"" + ipv4_or_name},
        HostPortRow{"::1:9000", told_listener, std::nullopt,
                    "more than one ':'; write HOST:PORT" + ipv6_in_brackets}));

// Every option reads its value through the one reader, with its own rule for port 0: a
// destination and --osc-in refuse it, so neither ever binds or sends to a port nobody chose.
TEST(HostPort, PortZeroOnlyWhereTheSystemPicksOneAndTellsIt)
{
    EXPECT_FALSE(parseOscListen("0"));
    EXPECT_FALSE(parseOscListen("127.0.0.1:0"));
    EXPECT_NE(parseOscListen("0").error.find("1 to 65535"), std::string::npos);
    EXPECT_FALSE(parseOscDestination("127.0.0.1:0", fakeResolve));
    EXPECT_TRUE(parseHostPort("0", told_listener));
    EXPECT_EQ(joinHostPort("::1", 9000), "[::1]:9000");
    EXPECT_EQ(joinHostPort("127.0.0.1", 0), "127.0.0.1:0");
}

// --- Prefix ---

struct PrefixRow
{
    const char* text;
    // Only the part of the message that is particular to the fault; the test adds the quoted value
    // in front and the shared advice behind.
    const char* error; ///< "" when the prefix is good
};

void PrintTo(const PrefixRow& row, std::ostream* os)
{
    *os << '"' << row.text << '"';
}

using OscPrefixParse = RowTable<PrefixRow>;

TEST_P(OscPrefixParse, TakesAnAddressPathOrSaysWhatIsAllowed)
{
    const PrefixRow& row = GetParam();
    const auto parsed = parseOscPrefix(row.text);
    // An empty error column marks a good row, and the parsed prefix then has to equal the input
    // unchanged.
    if (std::string(row.error).empty()) {
        ASSERT_TRUE(parsed) << parsed.error;
        EXPECT_EQ(*parsed.value, row.text);
    } else {
        EXPECT_FALSE(parsed);
        EXPECT_EQ(parsed.error, std::string("--osc-prefix \"") + row.text + "\": " + row.error +
                                    "; use '/' and names of printable ASCII characters with no "
                                    "space and none of # * , ? [ ] { }, for example /velm or "
                                    "/stage/left");
    }
}

// A lone "/" counts as ending with a slash, not as having an empty name, and "//velm" as having an
// empty name. A space has its own message, apart from the tab and the two bytes above 0x7f, which
// are reported as not printable ASCII.
INSTANTIATE_TEST_SUITE_P(
    Rows,
    OscPrefixParse,
    ::testing::Values(PrefixRow{"/velm", ""},
                      PrefixRow{"/a", ""},
                      PrefixRow{"/stage/left", ""},
                      PrefixRow{"/a-b_c.d~!", ""},
                      PrefixRow{"", "does not start with '/'"},
                      PrefixRow{"velm", "does not start with '/'"},
                      PrefixRow{"/my velm", "contains a space"},
                      PrefixRow{"/velm*", "contains '*', which OSC keeps for patterns"},
                      PrefixRow{"/a#", "contains '#', which OSC keeps for patterns"},
                      PrefixRow{"/a,b", "contains ',', which OSC keeps for patterns"},
                      PrefixRow{"/a?", "contains '?', which OSC keeps for patterns"},
                      PrefixRow{"/a[1]", "contains '[', which OSC keeps for patterns"},
                      PrefixRow{"/a]", "contains ']', which OSC keeps for patterns"},
                      PrefixRow{"/a{b", "contains '{', which OSC keeps for patterns"},
                      PrefixRow{"/a}", "contains '}', which OSC keeps for patterns"},
                      PrefixRow{"//velm", "has an empty name between two '/'"},
                      PrefixRow{"/a//b", "has an empty name between two '/'"},
                      PrefixRow{"/velm/", "ends with '/' (the addresses add their own)"},
                      PrefixRow{"/", "ends with '/' (the addresses add their own)"},
                      PrefixRow{"/v\tx", "contains a character that is not printable ASCII"},
                      PrefixRow{"/v\xc3\xa9", "contains a character that is not printable ASCII"}));

// 256 bytes are taken; one more is refused, the message quoting only the start of the value.
TEST(OscPrefix, IsBoundedSoThatEveryMessageFitsADatagram)
{
    // The slash counts towards the limit: one slash and 255 letters make the 256 bytes that are
    // still accepted.
    const std::string longest = "/" + std::string(max_osc_prefix_bytes - 1, 'a');
    const auto taken = parseOscPrefix(longest);
    ASSERT_TRUE(taken) << taken.error;
    EXPECT_EQ(*taken.value, longest);
    // The first size is one byte past the limit, 257; the second is more than any UDP datagram
    // could carry. Both have to be refused with the same short message, which quotes 32 bytes of
    // the value, the slash and 31 letters, and then gives the real size.
    for (const std::size_t size : {max_osc_prefix_bytes + 1, std::size_t{70000}}) {
        const std::string text = "/" + std::string(size - 1, 'a');
        const auto refused = parseOscPrefix(text);
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.error, "--osc-prefix \"/" + std::string(31, 'a') + "...\" (" +
                                     std::to_string(size) +
                                     " bytes): is longer than 256 bytes; an OSC message must fit "
                                     "one UDP datagram, so keep the prefix short, for example "
                                     "/velm or /stage/left");
    }
}

// --- Queue ---

TEST(SpscRing, KeepsOrderRefusesWhenFullAndWrapsAround)
{
    // The capacity is the number of records that fit: three pushes succeed and the fourth is
    // refused, with no slot lost to telling full from empty.
    SpscRing<int> ring(3);
    int out = -1;
    EXPECT_FALSE(ring.pop(out));
    // A failed pop leaves the caller's variable untouched.
    EXPECT_EQ(out, -1);
    // Each round passes four records through three slots, so the positions shift from round to
    // round and the wrap-around falls at different points. Round 2, for example, pushes 21, 22 and
    // 23, pops 21, pushes 24 into the freed slot and then pops 22 to 24.
    for (int round = 0; round < 4; ++round) { // several times round the storage
        EXPECT_TRUE(ring.push(10 * round + 1));
        EXPECT_TRUE(ring.push(10 * round + 2));
        EXPECT_TRUE(ring.push(10 * round + 3));
        // The refused 99 must not turn up in the pops that follow, which shows that a refused push
        // changes nothing in the queue.
        EXPECT_FALSE(ring.push(99));
        EXPECT_TRUE(ring.pop(out));
        EXPECT_EQ(out, 10 * round + 1);
        EXPECT_TRUE(ring.push(10 * round + 4)); // the freed slot is usable at once
        for (int k = 2; k <= 4; ++k) {
            EXPECT_TRUE(ring.pop(out));
            EXPECT_EQ(out, 10 * round + k);
        }
        EXPECT_FALSE(ring.pop(out));
        EXPECT_TRUE(ring.looksEmpty());
    }
}

// One producer and one consumer at full speed on a small queue: every record arrives once, in
// order. The consumer gives up only when nothing has arrived for a long while (a lost record),
// never because a busy machine hands the threads the processor slowly, and then the producer
// stops too, so that a lost record fails the test instead of hanging it on a full queue.
TEST(SpscRing, CarriesEveryRecordInOrderBetweenTwoThreads)
{
    // Far more records than the 16 slots hold, so the queue has to run full or empty and wrap many
    // times during the test.
    constexpr std::uint32_t total = 200000;
    SpscRing<std::uint32_t> ring(16);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        // v advances only after a successful push, so a record refused by a full queue is offered
        // again and none is skipped. Relaxed ordering is enough for stop, since it carries no
        // other data between the threads.
        for (std::uint32_t v = 0; v < total && !stop.load(std::memory_order_relaxed);) {
            if (ring.push(v)) {
                ++v;
            } else {
                std::this_thread::yield();
            }
        }
    });
    std::uint32_t expected = 0;
    std::uint32_t wrong = 0;
    auto last_arrival = std::chrono::steady_clock::now();
    // The limit runs from the last arrival, not from the start, so a slow run that keeps moving is
    // never cut off.
    while (expected < total &&
           std::chrono::steady_clock::now() - last_arrival < std::chrono::seconds(60)) {
        std::uint32_t v = 0;
        if (ring.pop(v)) {
            // Mismatches are counted and checked after the join. A failed ASSERT here would leave
            // the function with the producer still joinable, and destroying such a std::thread
            // ends the program.
            wrong += v != expected ? 1u : 0u;
            ++expected;
            last_arrival = std::chrono::steady_clock::now();
        } else {
            std::this_thread::yield();
        }
    }
    // Has to come before the join. If the consumer gave up early, the producer would otherwise
    // keep retrying on a full queue and the join would never return.
    stop.store(true, std::memory_order_relaxed);
    producer.join();
    EXPECT_EQ(expected, total);
    EXPECT_EQ(wrong, 0u);
}

// --- Latency statistics ---

struct BucketRow
{
    // The latency to place, in nanoseconds; the other columns give its bucket and that bucket's
    // lowest and highest latency, both inclusive.
    std::uint64_t ns;
    std::size_t bucket;
    std::uint64_t low;
    std::uint64_t high;
};

void PrintTo(const BucketRow& row, std::ostream* os)
{
    *os << row.ns << " ns";
}

using OscLatencyBucket = RowTable<BucketRow>;

TEST_P(OscLatencyBucket, PutsALatencyInItsBucket)
{
    const BucketRow& row = GetParam();
    // Worked for 1000: it lies in the octave from 512 to 1023, whose 16 buckets are 32 wide. Four
    // octaves (32, 64, 128, 256) come before it, so its buckets start at 32 + 4 * 16 = 96. (1000 -
    // 512) / 32 rounds down to 15, which gives bucket 111, from 992 to 1023.
    const std::size_t b = OscLatency::bucketOf(row.ns);
    EXPECT_EQ(b, row.bucket);
    EXPECT_EQ(OscLatency::bucketLow(b), row.low);
    EXPECT_EQ(OscLatency::bucketHigh(b), row.high);
}

// Worked by hand: exact below 32; from 32 on, 16 buckets per octave.
INSTANTIATE_TEST_SUITE_P(
    HandWorked,
    OscLatencyBucket,
    ::testing::Values(BucketRow{0, 0, 0, 0},
                      BucketRow{31, 31, 31, 31},
                      BucketRow{32, 32, 32, 33},
                      BucketRow{33, 32, 32, 33},
                      BucketRow{34, 33, 34, 35},
                      BucketRow{63, 47, 62, 63},
                      BucketRow{64, 48, 64, 67},
                      BucketRow{1000, 111, 992, 1023},
                      BucketRow{1000000, 270, 983040, 1015807},
                      BucketRow{(std::uint64_t{1} << 40) - 1, 591, std::uint64_t{31} << 35,
                                UINT64_MAX},
                      BucketRow{std::uint64_t{1} << 40, 591, std::uint64_t{31} << 35, UINT64_MAX},
                      BucketRow{UINT64_MAX, 591, std::uint64_t{31} << 35, UINT64_MAX}));

TEST(OscLatency, BucketsTileTheRangeWithoutGapsOrOverlaps)
{
    // 32 exact buckets plus 16 for each of the 35 octaves from 2^5 to 2^39 make 592. The last one,
    // 591, also takes everything from 2^40 up.
    EXPECT_EQ(OscLatency::bucket_count, 592u);
    // Stops before the last bucket, whose upper end is UINT64_MAX: adding 1 to it would wrap to 0,
    // and it is too wide for the sixteenth rule.
    for (std::size_t b = 0; b + 1 < OscLatency::bucket_count; ++b) {
        ASSERT_EQ(OscLatency::bucketHigh(b) + 1, OscLatency::bucketLow(b + 1)) << "bucket " << b;
        // With neighbours that touch, mapping both ends of a bucket back to it shows that
        // bucketOf() agrees with the limits that bucketLow() and bucketHigh() report.
        ASSERT_EQ(OscLatency::bucketOf(OscLatency::bucketLow(b)), b);
        ASSERT_EQ(OscLatency::bucketOf(OscLatency::bucketHigh(b)), b);
        // A bucket spans at most a sixteenth of its lower end.
        ASSERT_LE(16 * (OscLatency::bucketHigh(b) - OscLatency::bucketLow(b)),
                  OscLatency::bucketLow(b))
            << "bucket " << b;
    }
}

struct MedianRow
{
    std::vector<std::uint64_t> ns;
    // The expected result of medianNs(), which is the top of the median's bucket and so may be
    // above the true median, but never above the worst latency.
    std::uint64_t median;
    std::uint64_t worst;
};

void PrintTo(const MedianRow& row, std::ostream* os)
{
    // A row without latencies prints nothing, so the empty case shows up as a blank parameter in
    // the test's output.
    for (const auto v : row.ns) {
        *os << v << " ";
    }
}

using OscLatencyMedian = RowTable<MedianRow>;

TEST_P(OscLatencyMedian, GivesTheMedianBucketsTopAndTheExactWorst)
{
    OscLatency stats;
    for (const auto v : GetParam().ns) {
        stats.add(v);
    }
    EXPECT_EQ(stats.count, GetParam().ns.size());
    EXPECT_EQ(stats.medianNs(), GetParam().median);
    EXPECT_EQ(stats.worst_ns, GetParam().worst);
}

// No latencies at all give 0 for both results. A single 1000 lies in the bucket that ends at 1023,
// and the cap at the worst latency brings the median back to 1000. In the last row the outlier
// moves the worst value but not the median, which stays at 20, since values below 32 have buckets
// of their own.
INSTANTIATE_TEST_SUITE_P(
    HandWorked,
    OscLatencyMedian,
    ::testing::Values(MedianRow{{}, 0, 0},
                      MedianRow{{5}, 5, 5},
                      MedianRow{{1000}, 1000, 1000}, // the bucket's top, kept to the worst
                      MedianRow{{3000, 1000, 2000}, 2047, 3000}, // 2000 lies in [1984, 2047]
                      MedianRow{{10, 20}, 10, 20},               // the lower median
                      MedianRow{{10, 20, 1000000}, 20, 1000000}));

// --- Messages, received by real liblo servers on loopback ---

struct PresetRow
{
    // Wrapped in a struct so that the PrintTo() below can give the test parameter the preset's
    // name instead of a bare enum value.
    OscPreset preset;
};

void PrintTo(const PresetRow& row, std::ostream* os)
{
    *os << presetName(row.preset);
}

using OscGroove = RowTable<PresetRow>;

TEST_P(OscGroove, SendsThePresetsMessagesAt128Bpm)
{
    // Created before the output, because its port goes into the destination. It is also destroyed
    // after the output, so the socket stays open for as long as anything can be sent to it.
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    OscOutput output({loopback(receiver.port(), GetParam().preset)});
    ASSERT_TRUE(output.start());
    play(output, groove, groove_frames);

    const std::vector<Message> expected = grooveMessages(GetParam().preset);
    // The counters are read after play() has stopped the output, so they are final. The four
    // numbers are sent, refused, failed and dropped; everything was sent and nothing else
    // happened.
    EXPECT_EQ(output.counters(0), (OscCounters{expected.size(), 0, 0, 0}));
    EXPECT_EQ(receiver.waitFor(expected.size()), expected);
    for (const auto& source : receiver.sources()) {
        EXPECT_EQ(source, "127.0.0.1");
    }
    const OscLatency latency = output.latency();
    // One latency is recorded for each message sent, so the count has to equal the number of
    // messages.
    EXPECT_EQ(latency.count, expected.size());
    EXPECT_LE(latency.medianNs(), latency.worst_ns);
}

INSTANTIATE_TEST_SUITE_P(Presets,
                         OscGroove,
                         ::testing::Values(PresetRow{OscPreset::generic},
                                           PresetRow{OscPreset::resolume},
                                           PresetRow{OscPreset::chromatik}));

// Resolume's 0 to 1 tempo, (BPM - 20) / 480, at the ends of its range and past them.
TEST(OscOutput, ScalesResolumesTempoAndKeepsItInRange)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    OscOutput output({loopback(receiver.port(), OscPreset::resolume)});
    ASSERT_TRUE(output.start());
    // Each frame brings a new tempo, and neighbouring results differ after scaling as well, so
    // each of the seven is sent. 140 gives 120 / 480 = 0.25; 20 and 500 are the ends, 0 and 1; 10
    // would give a negative value and is held at 0, and 600 would give 580 / 480 and is held at 1.
    const std::vector<double> tempos{128.0, 140.0, 20.0, 500.0, 10.0, 600.0, 85.0};
    play(
        output, [&](int n) { return told(n, true, tempos[static_cast<std::size_t>(n)]); },
        static_cast<int>(tempos.size()));
    EXPECT_EQ(receiver.waitFor(7),
              (std::vector<Message>{f(resolume_tempo, 0.225f), f(resolume_tempo, 0.25f),
                                    f(resolume_tempo, 0.0f), f(resolume_tempo, 1.0f),
                                    f(resolume_tempo, 0.0f), f(resolume_tempo, 1.0f),
                                    // 65 / 480 = 0.13541666..., rounded once to float
                                    f(resolume_tempo, 0.135416672f)}));
}

// Every preset at once, on three ports: each gets what it would alone.
TEST(OscOutput, FeedsSeveralDestinationsAtOnce)
{
    PresetReceivers receivers;
    ASSERT_TRUE(receivers.ok());
    OscOutput output(receivers.destinations());
    ASSERT_EQ(output.destinationCount(), 3u);
    ASSERT_TRUE(output.start());
    play(output, groove, groove_frames);

    // waitFor() returns as soon as the expected number is there, so a surplus message could arrive
    // too late to be seen. The latency count below covers that: it adds up all destinations and
    // would exceed 22.
    EXPECT_EQ(receivers.generic.waitFor(13), grooveMessages(OscPreset::generic));
    EXPECT_EQ(receivers.resolume.waitFor(1), grooveMessages(OscPreset::resolume));
    EXPECT_EQ(receivers.chromatik.waitFor(8), grooveMessages(OscPreset::chromatik));
    EXPECT_EQ(output.latency().count, 13u + 1u + 8u);
}

// No tempo told from 1 s to 3 s (no signal): the generic preset says so once (bpm 0.0) and
// latched is 0, Resolume and Chromatik keep their last tempo; a beat in that stretch is not told
// either; when a tempo is told again it is sent at once.
TEST(OscOutput, TellsNoTempoWhileNoneIsTold)
{
    PresetReceivers receivers;
    ASSERT_TRUE(receivers.ok());
    OscOutput output(receivers.destinations());
    ASSERT_TRUE(output.start());
    play(
        output, [](int n) { return told(n, n < 60 || n >= 180, 128.0, true, n == 120 ? 1 : -1); },
        240);

    EXPECT_EQ(receivers.generic.waitFor(6),
              (std::vector<Message>{f("/velm/bpm", 128.0f), i("/velm/latched", 1),    // frame 0
                                    f("/velm/bpm", 0.0f), i("/velm/latched", 0),      // 60
                                    f("/velm/bpm", 128.0f), i("/velm/latched", 1)})); // 180
    EXPECT_EQ(receivers.resolume.waitFor(2),
              (std::vector<Message>{f(resolume_tempo, 0.225f), f(resolume_tempo, 0.225f)}));
    EXPECT_EQ(receivers.chromatik.waitFor(2),
              (std::vector<Message>{f("/lx/tempo/bpm", 128.0f), f("/lx/tempo/bpm", 128.0f)}));
}

// The tempo is sent when it starts being told, when it changes and a second after the last send;
// a tempo that coasts (told, no longer held) is still sent, with latched 0.
TEST(OscOutput, SendsTheTempoOnChangeAndOnceASecond)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    OscOutput output({loopback(receiver.port())});
    ASSERT_TRUE(output.start());
    play(
        output,
        [](int n) {
            // The tempo is 127.9 up to frame 29, 128.0 up to frame 44 and 128.1 after that; it
            // coasts from frame 60 to frame 74. Each change restarts the one-second wait, so
            // nothing is repeated at frame 60, a second after the first send, but at frame 105,
            // and the next repeat at 165 lies beyond the run.
            return told(n, true, n < 30 ? 127.9 : n < 45 ? 128.0 : 128.1, n < 60 || n >= 75);
        },
        140);
    EXPECT_EQ(receiver.waitFor(7),
              (std::vector<Message>{f("/velm/bpm", 127.9f), i("/velm/latched", 1), // frame 0
                                    f("/velm/bpm", 128.0f),                        // 30
                                    f("/velm/bpm", 128.1f),                        // 45
                                    i("/velm/latched", 0),                         // 60
                                    i("/velm/latched", 1),                         // 75
                                    f("/velm/bpm", 128.1f)})); // 105: a second after 45
}

// A beat without a tempo, out-of-range beats, a tempo that is not finite: none of it is told.
TEST(OscOutput, TakesUpOnlyWhatTheToldRecordCanMean)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    OscOutput output({loopback(receiver.port())});
    ASSERT_TRUE(output.start());
    struct Step
    {
        bool tempo;
        double bpm;
        int beat;
    };
    // Frame 0 sends only latched 0. The next three frames have tempos that are not taken up, so
    // they count as frames without one: their beats are dropped and latched stays 0 without being
    // sent again. Frame 4 brings 120 BPM, which is sent along with latched 1, but beat 7 is
    // outside the bar's 0 to 3. Frame 5 sends its beat 2 as 3.
    const std::vector<Step> steps{{false, 128.0, 0}, // a beat, but no tempo told
                                  {true, std::numeric_limits<double>::quiet_NaN(), 1},
                                  {true, std::numeric_limits<double>::infinity(), 2},
                                  {true, 1e300, 3}, // beyond what a float holds
                                  {true, 120.0, 7},
                                  {true, 120.0, 2}};
    play(
        output,
        [&](int n) {
            const Step& st = steps[static_cast<std::size_t>(n)];
            return told(n, st.tempo, st.bpm, true, st.beat);
        },
        static_cast<int>(steps.size()));
    EXPECT_EQ(receiver.waitFor(4),
              (std::vector<Message>{i("/velm/latched", 0), f("/velm/bpm", 120.0f),
                                    i("/velm/latched", 1), i("/velm/beat", 3)}));
}

// The told confidence on the generic preset: sent when it has moved by 0.05 or more since the
// last one sent (0 before the first), to a hundredth, and 0 with the "no tempo" when the tempo
// goes. The other presets have no such address.
TEST(OscOutput, TellsTheConfidenceWhenItMoves)
{
    PresetReceivers receivers;
    ASSERT_TRUE(receivers.ok());
    OscOutput output(receivers.destinations());
    ASSERT_TRUE(output.start());
    struct Step
    {
        bool tempo;
        double confidence;
    };
    const std::vector<Step> steps{
        {true, 0.04},  // 0: less than a step from 0: nothing
        {true, 0.05},  // 1: a step: sent
        {true, 0.094}, // 2: 0.09, less than a step: nothing
        {true, 0.104}, // 3: 0.10: sent (hundredths, so 0.05 apart exactly)
        {true, 2.0},   // 4: kept to 1
        {true, std::numeric_limits<double>::quiet_NaN()}, // 5: not a number: 0
        {true, 0.5},                                      // 6
        {false, 0.9}, // 7: the tempo goes: no tempo, confidence 0
        {false, 0.9}, // 8: nothing more
    };
    play(
        output,
        [&](int n) {
            ToldFrame frame = told(n, steps[static_cast<std::size_t>(n)].tempo, 120.0, true);
            frame.confidence = steps[static_cast<std::size_t>(n)].confidence;
            return frame;
        },
        static_cast<int>(steps.size()));
    EXPECT_EQ(receivers.generic.waitFor(10),
              (std::vector<Message>{f("/velm/bpm", 120.0f), i("/velm/latched", 1), // 0
                                    f("/velm/confidence", 0.05f),                  // 1
                                    f("/velm/confidence", 0.1f),                   // 3
                                    f("/velm/confidence", 1.0f),                   // 4
                                    f("/velm/confidence", 0.0f),                   // 5
                                    f("/velm/confidence", 0.5f),                   // 6
                                    f("/velm/bpm", 0.0f), f("/velm/confidence", 0.0f),
                                    i("/velm/latched", 0)})); // 7
    EXPECT_EQ(receivers.resolume.waitFor(1),
              (std::vector<Message>{f(resolume_tempo, static_cast<float>(100.0 / 480.0))}));
    EXPECT_EQ(receivers.chromatik.waitFor(1), (std::vector<Message>{f("/lx/tempo/bpm", 120.0f)}));
}

TEST(OscOutput, PutsTheGivenPrefixOnTheGenericAddresses)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    OscOutput output({loopback(receiver.port())}, "/stage/left");
    ASSERT_TRUE(output.start());
    // 58 frames end with frame 57, the first beat told, so each of the three generic addresses
    // appears at least once with the prefix.
    play(output, groove, 58);
    EXPECT_EQ(receiver.waitFor(4),
              (std::vector<Message>{i("/stage/left/latched", 0), f("/stage/left/bpm", 128.0f),
                                    i("/stage/left/latched", 1), i("/stage/left/beat", 3)}));
}

// A destination where nothing listens: the others get everything, its refusals are counted, and
// nothing is dropped.
TEST(OscOutput, CountsRefusalsOfADestinationThatDoesNotListen)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    // The silent destination comes first, so the full list expected at the second shows that
    // trouble with one does not hold up the next. The counters use the same order: 0 is the silent
    // one, 1 the receiver.
    OscOutput output({loopback(closedPort()), loopback(receiver.port())});
    ASSERT_TRUE(output.start());
    play(output, groove, groove_frames);

    EXPECT_EQ(receiver.waitFor(13), grooveMessages(OscPreset::generic));
    EXPECT_EQ(output.counters(1), (OscCounters{13, 0, 0, 0}));
    const OscCounters silent = output.counters(0);
    // How the 13 divide between sent and refused depends on when each rejection comes back from
    // the network stack, so only the sum is fixed here, with at least one refusal.
    EXPECT_EQ(silent.sent + silent.refused + silent.failed, 13u);
    EXPECT_GE(silent.refused, 1u); // loopback answers each datagram with port unreachable
    EXPECT_EQ(silent.failed, 0u);
    EXPECT_EQ(silent.dropped, 0u);
}

// A queue of four records while the sender has not started: the rest are dropped and counted,
// and what was queued goes out, in order, once it starts.
TEST(OscOutput, CountsWhatAFullQueueDrops)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    // The prefix has to be given to reach the third parameter, the queue's capacity in messages.
    OscOutput output({loopback(receiver.port())}, default_osc_prefix, 4);
    for (int n = 0; n < 10; ++n) {
        // Frame 0 queues the tempo, latched and beat 1, and frame 1 queues beat 2, which fills the
        // four places. The beats of frames 2 to 9 find it full, which makes the eight dropped. The
        // tempo is not due again within these ten frames.
        output.onFrame(told(n, true, 128.0, true, n % 4)); // frame 0: tempo, latched, beat
    }
    // Drops are counted as frames come in, before the sender runs, so they are visible here while
    // nothing has been sent yet.
    EXPECT_EQ(output.counters(0), (OscCounters{0, 0, 0, 8}));
    ASSERT_TRUE(output.start());
    output.stop();
    EXPECT_EQ(receiver.waitFor(4),
              (std::vector<Message>{f("/velm/bpm", 128.0f), i("/velm/latched", 1),
                                    i("/velm/beat", 1), i("/velm/beat", 2)}));
    EXPECT_EQ(output.counters(0), (OscCounters{4, 0, 0, 8}));
    const std::string report = output.report();
    EXPECT_NE(report.find("osc 127.0.0.1:" + std::to_string(receiver.port()) +
                          "/generic: 4 sent, 0 refused (nothing listening), 0 failed, 8 dropped "
                          "(queue full)\n"),
              std::string::npos)
        << report;
    // Checked only up to the word "median", because the times that follow differ from run to run.
    EXPECT_NE(report.find("osc latency from frame to datagram: 4 messages, median "),
              std::string::npos)
        << report;
}

// A tempo that found the queue full is tried again on the next frame; a beat is not.
TEST(OscOutput, TriesATempoThatDidNotFitAgain)
{
    Receiver receiver;
    ASSERT_TRUE(receiver.ok());
    OscOutput output({loopback(receiver.port())}, default_osc_prefix, 2);
    output.onFrame(told(0, true, 128.0, true, 0)); // bpm and latched fill the queue: beat dropped
    // The changed tempo and the beat are both refused, which brings the drops to three with the
    // beat of frame 0.
    output.onFrame(told(6, true, 128.5, true, 1)); // bpm and beat dropped
    EXPECT_EQ(output.counters(0).dropped, 3u);

    ASSERT_TRUE(output.start());
    // Waits until both queued messages have gone out. Without this, the next frame could still
    // find the queue full and its tempo would be dropped again.
    ASSERT_EQ(receiver.waitFor(2).size(), 2u); // the queue has been emptied
    // The tempo is the same as in the previous frame and only 0.1 s has passed, so it is sent only
    // because the earlier attempt never got into the queue. The lost beat does not come back.
    output.onFrame(told(12, true, 128.5));
    output.stop();
    EXPECT_EQ(receiver.waitFor(3),
              (std::vector<Message>{f("/velm/bpm", 128.0f), i("/velm/latched", 1),
                                    f("/velm/bpm", 128.5f)}));
    EXPECT_EQ(output.counters(0), (OscCounters{3, 0, 0, 3}));
}

TEST(OscOutput, StartsOnceAndStopsCleanlyWithNothingToSend)
{
    OscOutput output({loopback(closedPort())});
    EXPECT_TRUE(output.start());
    // A second start is refused while the first is in effect, whereas stop() may be called again
    // after the output has stopped.
    EXPECT_FALSE(output.start());
    output.stop();
    output.stop();
    EXPECT_EQ(output.counters(0), (OscCounters{}));
    EXPECT_EQ(output.latency().count, 0u);
}

TEST(OscOutput, RunsWithNoDestination)
{
    // An output without destinations still has to start, take frames and stop as usual, so callers
    // need no special case for an empty list.
    OscOutput output({});
    ASSERT_TRUE(output.start());
    play(output, groove, groove_frames);
    EXPECT_EQ(output.latency().count, 0u);
}
