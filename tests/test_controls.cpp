// SPDX-License-Identifier: MIT
// The carriers of live controls in this process: each key's control, each OSC address decoded
// from messages that liblo serialises (and from bytes written by hand where liblo would refuse to
// write them), the --osc-in grammar, the JSON control event, and a real receiver on loopback fed
// by a liblo sender, a flood and garbage.
#include "ControlEvents.h"
#include "Events.h"
#include "Keyboard.h"
#include "OscInput.h"
#include "Overrides.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <lo/lo.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The bit pattern of a double. Comparing these allows no tolerance at all: 0.0 and -0.0 differ,
// though == calls them equal, and so do 2.0 / 3.0 and the same value passed through a float.
std::uint64_t bits(double x)
{
    return std::bit_cast<std::uint64_t>(x);
}

// Pops until the queue says it is empty, keeping the order. This empties the queue, so a second
// call returns only what has come in since, which the flood test relies on.
std::vector<Control> drain(ControlQueue& queue)
{
    std::vector<Control> out;
    for (Control c; queue.pop(c);) {
        out.push_back(c);
    }
    return out;
}

// --- Keys ---

struct KeyRow
{
    char key;
    ControlKind kind;
    double value;
};

// The quotes make the space key visible in a failure's message.
void PrintTo(const KeyRow& row, std::ostream* os)
{
    *os << "'" << row.key << "'";
}

using KeyboardKeys = RowTable<KeyRow>;

TEST_P(KeyboardKeys, StandForTheirControl)
{
    const KeyRow& row = GetParam();
    const std::optional<Control> c = controlForKey(row.key);
    // Stops the test here if the key has no control, as the lines below read through the optional.
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->kind, row.kind);
    // Exact on purpose: '2' must give the double nearest to 2/3, so that it undoes '3' as closely
    // as a double can, and not a rounded 0.667.
    EXPECT_EQ(bits(c->value), bits(row.value)) << c->value;
    EXPECT_EQ(c->origin, ControlOrigin::keyboard);
}

// Pairs such as '+' and '=' or '<' and ',' share a key on a US keyboard, with and without Shift,
// and must act alike so that Shift does not matter. The steps are signed: '-' is -0.1 and '<' is
// -0.01.
INSTANTIATE_TEST_SUITE_P(Legend,
                         KeyboardKeys,
                         ::testing::Values(KeyRow{' ', ControlKind::tap, 0.0},
                                           KeyRow{'t', ControlKind::tap, 0.0},
                                           KeyRow{'d', ControlKind::factor, 2.0},
                                           KeyRow{'h', ControlKind::factor, 0.5},
                                           KeyRow{'3', ControlKind::factor, 1.5},
                                           KeyRow{'2', ControlKind::factor, 2.0 / 3.0},
                                           KeyRow{'+', ControlKind::nudge_bpm, 0.1},
                                           KeyRow{'=', ControlKind::nudge_bpm, 0.1},
                                           KeyRow{'-', ControlKind::nudge_bpm, -0.1},
                                           KeyRow{'<', ControlKind::nudge_phase, -0.01},
                                           KeyRow{',', ControlKind::nudge_phase, -0.01},
                                           KeyRow{'>', ControlKind::nudge_phase, 0.01},
                                           KeyRow{'.', ControlKind::nudge_phase, 0.01},
                                           KeyRow{'r', ControlKind::resync, 0.0},
                                           KeyRow{'l', ControlKind::toggle_hold, 0.0},
                                           KeyRow{'a', ControlKind::automatic, 0.0},
                                           KeyRow{'q', ControlKind::quit, 0.0}));

// Case must not be folded: the up arrow ends in 'A' and the left arrow in 'D', so treating
// capitals as small letters would make the arrows act as 'a', automatic, and 'd', double.
TEST(KeyboardKeys, OtherKeysAndEscapeSequencesStandForNothing)
{
    // An arrow key is ESC [ A; capitals, Enter and Ctrl-D stand for nothing either.
    for (char key : {'\x1b', '[', 'A', 'D', 'T', 'Q', '\n', '\r', '\x04', 'x', '1', '0'}) {
        // Printed as a number, since several of these keys are control characters that would not
        // show.
        EXPECT_FALSE(controlForKey(key).has_value()) << static_cast<int>(key);
    }
}

TEST(KeyboardKeys, TheLegendFitsUnder80Columns)
{
    // At most 79 bytes, so the legend stays on one line of an 80-column terminal.
    EXPECT_LT(keyLegend().size(), 80u);
    EXPECT_EQ(keyLegend(), key_legend);
}

// --- OSC messages ---

// One message as liblo serialises it. Types: "" or one of i f d h T F s, with the value.
std::vector<std::uint8_t>
oscMessage(const std::string& path, const std::string& types = "", double value = 0.0)
{
    // This function owns the message until lo_message_free below; the serialised bytes are a
    // separate buffer with an end of its own.
    lo_message m = lo_message_new();
    // The one value is used for each numeric letter. T and F carry their meaning in the type tag
    // alone, and s always adds "x", so the value is ignored for them. With no types the message
    // has no arguments.
    for (char t : types) {
        switch (t) {
        case 'i':
            lo_message_add_int32(m, static_cast<std::int32_t>(value));
            break;
        case 'f':
            // Narrowed as a real sender would do it: 2.0 / 3.0 becomes about 0.66666669, which is
            // no longer the double nearest to 2/3.
            lo_message_add_float(m, static_cast<float>(value));
            break;
        case 'd':
            lo_message_add_double(m, value);
            break;
        case 'h':
            lo_message_add_int64(m, static_cast<std::int64_t>(value));
            break;
        case 'T':
            lo_message_add_true(m);
            break;
        case 'F':
            lo_message_add_false(m);
            break;
        case 's':
            lo_message_add_string(m, "x");
            break;
        }
    }
    std::size_t size = 0;
    // Given no buffer, liblo allocates one and leaves it to the caller, which is why it is
    // released with free and not delete. It must be copied into the vector before that.
    void* data = lo_message_serialise(m, path.c_str(), nullptr, &size);
    std::vector<std::uint8_t> bytes(static_cast<std::uint8_t*>(data),
                                    static_cast<std::uint8_t*>(data) + size);
    std::free(data);
    lo_message_free(m);
    return bytes;
}

struct OscRow
{
    std::string name;
    std::string path;
    std::string types;
    double argument;
    // When this is empty, the value beside it is not checked. The two counts then tell why there
    // is no control; both are 0 for a release, which is a proper message that asks for nothing.
    std::optional<ControlKind> kind; ///< none: no control
    double value;
    int unknown;
    int malformed;
};

void PrintTo(const OscRow& row, std::ostream* os)
{
    *os << row.name;
}

using OscInputMessages = RowTable<OscRow>;

TEST_P(OscInputMessages, BecomeTheirControlOrAreCounted)
{
    const OscRow& row = GetParam();
    ControlQueue queue;
    OscInput input(queue);
    const std::vector<std::uint8_t> bytes = oscMessage(row.path, row.types, row.argument);
    // 42 stands for the time of arrival. It is handed in by the caller, so the test can ask for
    // exactly that time in the control.
    input.handlePacket(bytes.data(), bytes.size(), 42);
    const std::vector<Control> got = drain(queue);
    if (row.kind) {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].kind, *row.kind);
        EXPECT_EQ(bits(got[0].value), bits(row.value)) << got[0].value;
        EXPECT_EQ(got[0].origin, ControlOrigin::osc);
        EXPECT_EQ(got[0].at_ns, 42);
        EXPECT_EQ(input.accepted(), 1u);
    } else {
        // A message that gives no control must not count as accepted, and a release adds to none
        // of the three counters.
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(input.accepted(), 0u);
    }
    EXPECT_EQ(input.unknown(), static_cast<std::uint64_t>(row.unknown));
    EXPECT_EQ(input.malformed(), static_cast<std::uint64_t>(row.malformed));
}

constexpr auto tap = ControlKind::tap;
constexpr auto factor = ControlKind::factor;

// A button that sends 1 when pressed and 0 when released must act once, so 0 gives no control for
// tap, nudge and factor. For offset and hold, 0 is a real value and goes through. The phase comes
// in milliseconds and leaves in seconds, 10 becoming 0.01, while the offset stays in milliseconds.
// Hold turns any non-zero number into 1, so 0.5 gives 1.0.
INSTANTIATE_TEST_SUITE_P(
    Addresses,
    OscInputMessages,
    ::testing::Values(
        OscRow{"TapAlone", "/velm/tap", "", 0, tap, 0.0, 0, 0},
        OscRow{"TapPressed", "/velm/tap", "f", 1, tap, 0.0, 0, 0},
        OscRow{"TapReleasedIsNoControl", "/velm/tap", "f", 0, std::nullopt, 0, 0, 0},
        OscRow{"TapWithAStringIsMalformed", "/velm/tap", "s", 0, std::nullopt, 0, 0, 1},
        OscRow{"Double", "/velm/double", "", 0, factor, 2.0, 0, 0},
        OscRow{"Halve", "/velm/halve", "i", 1, factor, 0.5, 0, 0},
        OscRow{"FactorFloat", "/velm/factor", "f", 1.5, factor, 1.5, 0, 0},
        OscRow{"FactorDouble", "/velm/factor", "d", 2.0 / 3.0, factor, 2.0 / 3.0, 0, 0},
        OscRow{"FactorWithoutItsValueIsMalformed", "/velm/factor", "", 0, std::nullopt, 0, 0, 1},
        OscRow{"NudgeFloat", "/velm/nudge", "f", -0.5, ControlKind::nudge_bpm, -0.5, 0, 0},
        OscRow{"NudgeZeroIsARelease", "/velm/nudge", "f", 0, std::nullopt, 0, 0, 0},
        OscRow{"FactorZeroIsARelease", "/velm/factor", "i", 0, std::nullopt, 0, 0, 0},
        OscRow{"OffsetZeroIsAnOffset", "/velm/offset", "i", 0, ControlKind::offset, 0.0, 0, 0},
        OscRow{"NudgePhaseInMs", "/velm/nudge_phase", "i", 10, ControlKind::nudge_phase, 0.01, 0,
               0},
        OscRow{"Resync", "/velm/resync", "", 0, ControlKind::resync, 0.0, 0, 0},
        OscRow{"HoldInt", "/velm/hold", "i", 1, ControlKind::hold, 1.0, 0, 0},
        OscRow{"HoldFalse", "/velm/hold", "F", 0, ControlKind::hold, 0.0, 0, 0},
        OscRow{"HoldFloatAnyNonZero", "/velm/hold", "f", 0.5, ControlKind::hold, 1.0, 0, 0},
        OscRow{"HoldAloneToggles", "/velm/hold", "", 0, ControlKind::toggle_hold, 0.0, 0, 0},
        OscRow{"Auto", "/velm/auto", "", 0, ControlKind::automatic, 0.0, 0, 0},
        OscRow{"BpmInt", "/velm/bpm", "i", 174, ControlKind::manual_bpm, 174.0, 0, 0},
        OscRow{"BpmInt64", "/velm/bpm", "h", 90, ControlKind::manual_bpm, 90.0, 0, 0},
        OscRow{"BpmFloat", "/velm/bpm", "f", 128.5, ControlKind::manual_bpm, 128.5, 0, 0},
        OscRow{"OffsetMs", "/velm/offset", "f", -20, ControlKind::offset, -20.0, 0, 0},
        OscRow{"QuitIsNotOffered", "/velm/quit", "", 0, std::nullopt, 0, 1, 0},
        OscRow{"AnotherPrefixIsUnknown", "/lx/tempo/bpm", "f", 120, std::nullopt, 0, 1, 0},
        OscRow{"APrefixAloneIsUnknown", "/velm", "", 0, std::nullopt, 0, 1, 0},
        OscRow{"ALongerNameIsUnknown", "/velm/tapx", "", 0, std::nullopt, 0, 1, 0}),
    [](const auto& row) { return row.param.name; });

// /velm/factor 1.5 then /velm/factor 0.6666667, as a sender writes them (single-precision
// floats), through the receiver and the overrides into the JSON line: exactly factor 1.
TEST(OscInputFactor, ThreeHalvesThenTwoThirdsIsFactorOneInJson)
{
    ControlQueue queue;
    OscInput input(queue);
    for (const double value : {1.5, 2.0 / 3.0}) {
        // Type f, as a controller would send it. The second value arrives as about 0.66666669, and
        // 1.5 times that is about 1.00000003: the plain product is not 1, and the exact checks at
        // the end would catch it.
        const std::vector<std::uint8_t> bytes = oscMessage("/velm/factor", "f", value);
        input.handlePacket(bytes.data(), bytes.size(), 1);
    }
    Overrides overrides;
    // A tempo is given before the first control and again after each one, so both factors are
    // applied with 128 BPM known. The value read at the end then shows the two together.
    overrides.tempo(true, 128.0);
    for (const Control& c : drain(queue)) {
        // The controls are applied in the order they were sent, and a refused one ends the test,
        // as the final factor would mean nothing.
        ASSERT_TRUE(overrides.apply(c, 1.0));
        overrides.tempo(true, 128.0);
    }
    const OverrideTempo told = overrides.tempo(true, 128.0);
    // Filled by hand from what the overrides tell, in place of a running engine. A first frame
    // with a tempo must give exactly one event.
    ToldFrame frame;
    frame.has_tempo = true;
    frame.held = true;
    frame.bpm = told.bpm;
    frame.factor = told.factor;
    EventTracker events;
    const auto out = events.update(frame);
    ASSERT_EQ(out.size(), 1u);
    const std::string line = eventJson(out[0]);
    // Parsed and not compared as text, so the test is about the numbers and not about how the line
    // is laid out. With a factor of 1.00000003 the tempo would be about 128.000004 and fail as
    // well.
    const nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(bits(j.at("factor").get<double>()), bits(1.0)) << line;
    EXPECT_EQ(bits(j.at("bpm").get<double>()), bits(128.0)) << line;
}

// A packet given byte by byte, for input that liblo would not write. It holds how many controls
// must come out, as a bundle can carry several.
struct RawRow
{
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::size_t controls;
    int malformed;
};

void PrintTo(const RawRow& row, std::ostream* os)
{
    *os << row.name;
}

std::vector<std::uint8_t> bytesOf(std::string_view text)
{
    // Copies as many bytes as the view has, zeros included. A view made from a plain literal ends
    // at the first zero, so texts with zeros inside are passed with their length, as in the 16
    // bytes of the row whose type tag promises a float that is not there.
    return {text.begin(), text.end()};
}

// A bundle of the given elements, each prefixed by its size.
std::vector<std::uint8_t> bundle(const std::vector<std::vector<std::uint8_t>>& elements)
{
    // The 16 bytes of a bundle's head: "#bundle" with its closing zero, then an 8-byte time tag
    // whose value 1 means "at once" in OSC. The length is given because the literal is full of
    // zeros.
    std::vector<std::uint8_t> out = bytesOf(std::string_view("#bundle\0\0\0\0\0\0\0\0\1", 16));
    for (const auto& e : elements) {
        const auto n = static_cast<std::uint32_t>(e.size());
        // The size goes out highest byte first, as OSC numbers do: an element of 16 bytes is
        // written 0, 0, 0, 16.
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

using OscInputPackets = RowTable<RawRow>;

TEST_P(OscInputPackets, AreDecodedOrCountedAsMalformed)
{
    const RawRow& row = GetParam();
    ControlQueue queue;
    OscInput input(queue);
    // The vector's own size is passed, so a read past the end of a short packet would leave the
    // buffer. The empty row passes a size of 0, which must count as malformed.
    input.handlePacket(row.bytes.data(), row.bytes.size(), 1);
    EXPECT_EQ(drain(queue).size(), row.controls);
    EXPECT_EQ(input.malformed(), static_cast<std::uint64_t>(row.malformed));
}

INSTANTIATE_TEST_SUITE_P(
    Bytes,
    OscInputPackets,
    ::testing::Values(
        RawRow{"Empty", {}, 0, 1},
        RawRow{"NotAPath", bytesOf("tap\0"), 0, 1},
        RawRow{"APathWithoutItsEnd", bytesOf("/velm/tap___"), 0, 1},
        RawRow{"NotAMultipleOfFour", bytesOf(std::string_view("/velm/tap\0\0\0,\0", 14)), 0, 1},
        RawRow{"ATypeTagThatLies", bytesOf(std::string_view("/velm/bpm\0\0\0,f\0\0", 16)), 0, 1},
        RawRow{"ABundleOfTwo", bundle({oscMessage("/velm/tap"), oscMessage("/velm/resync")}), 2, 0},
        RawRow{"ABundleInABundle", bundle({bundle({oscMessage("/velm/auto")})}), 1, 0},
        RawRow{"ABundleWhoseElementOverruns",
               [] {
                   auto b = bundle({oscMessage("/velm/tap")});
                   // Bytes 16 to 19 hold the first element's size and 19 is its lowest byte. The
                   // size goes from 16 to 127 while only 16 bytes follow, so the element claims to
                   // run past the packet, and no control may come of it.
                   b[19] = 0x7f;
                   return b;
               }(),
               0, 1},
        RawRow{"ATruncatedBundle", bytesOf(std::string_view("#bundle\0\0\0", 10)), 0, 1}),
    [](const auto& row) { return row.param.name; });

// --- --osc-in ---

struct ListenRow
{
    std::string text;
    std::optional<std::string> described; ///< none: a usage error
};

void PrintTo(const ListenRow& row, std::ostream* os)
{
    *os << '"' << row.text << '"';
}

using OscListenParse = RowTable<ListenRow>;

TEST_P(OscListenParse, TakesHostAndPort)
{
    const ListenRow& row = GetParam();
    // Stands in for name resolution, so the grammar is tested without a network. It knows one
    // name, hands back whatever is made of digits and dots, and fails for the rest. An empty host
    // passes its digit test too, so refusing ":9000" is the parser's work.
    const auto resolver = [](const std::string& host) -> std::optional<std::string> {
        if (host == "stage.local") {
            return "192.168.1.20";
        }
        if (host.find_first_not_of("0123456789.") == std::string::npos) {
            return host;
        }
        return std::nullopt;
    };
    const auto parsed = parseOscListen(row.text, resolver);
    if (row.described) {
        ASSERT_TRUE(parsed) << parsed.error;
        // Checks the host, the port and the brackets at once, by writing the result back as text.
        // A port alone must come back with the IPv4 loopback in front, so nothing is opened to the
        // network unless asked.
        EXPECT_EQ(describe(*parsed.value), *row.described);
    } else {
        ASSERT_FALSE(parsed);
        // Whatever is wrong, the message must name the option and show the form it takes.
        EXPECT_NE(parsed.error.find("--osc-in"), std::string::npos) << parsed.error;
        EXPECT_NE(parsed.error.find("[HOST:]PORT"), std::string::npos) << parsed.error;
    }
}

// 65536 is the first number past the largest port. An IPv6 address needs its brackets, because in
// "::1:9000" the last part could belong to the address as well as be the port, and after the
// closing bracket a colon must follow.
INSTANTIATE_TEST_SUITE_P(Grammar,
                         OscListenParse,
                         ::testing::Values(ListenRow{"9000", "127.0.0.1:9000"},
                                           ListenRow{"0.0.0.0:9000", "0.0.0.0:9000"},
                                           ListenRow{"stage.local:8000", "192.168.1.20:8000"},
                                           ListenRow{"[::1]:9000", "[::1]:9000"},
                                           ListenRow{"[::]:9000", "[::]:9000"},
                                           ListenRow{"", std::nullopt},
                                           ListenRow{"65536", std::nullopt},
                                           ListenRow{"-1", std::nullopt},
                                           ListenRow{"9000x", std::nullopt},
                                           ListenRow{":9000", std::nullopt},
                                           ListenRow{"::1:9000", std::nullopt},
                                           ListenRow{"[::1]9000", std::nullopt},
                                           ListenRow{"[nothing]:9000", std::nullopt},
                                           ListenRow{"nowhere.invalid:9000", std::nullopt}));

// --- JSON control events ---

struct JsonRow
{
    Control control;
    double time_s;
    std::string line;
};

void PrintTo(const JsonRow& row, std::ostream* os)
{
    *os << row.line;
}

using ControlEventLines = RowTable<JsonRow>;

TEST_P(ControlEventLines, FollowTheSchema)
{
    // Compared as text, so the order of the fields and the way numbers are written are part of
    // what is promised to readers of the stream.
    EXPECT_EQ(controlEventJson(GetParam().control, GetParam().time_s), GetParam().line);
}

// The time is rounded to milliseconds, 12.3456 becoming 12.346. A control that takes no value
// writes null, even when one is set, as with the 7.0 of the automatic row; a hold of 0 does mean
// something and is written as 0.0. NaN becomes null, as JSON has no way to write it.
INSTANTIATE_TEST_SUITE_P(
    Lines,
    ControlEventLines,
    ::testing::Values(
        JsonRow{
            {ControlKind::tap, ControlOrigin::keyboard, 0.0, 0},
            12.3456,
            R"({"event":"control","time":12.346,"control":"tap","origin":"keyboard","value":null})"},
        JsonRow{{ControlKind::factor, ControlOrigin::osc, 1.5, 0},
                1.0,
                R"({"event":"control","time":1.0,"control":"factor","origin":"osc","value":1.5})"},
        JsonRow{{ControlKind::hold, ControlOrigin::osc, 0.0, 0},
                2.0,
                R"({"event":"control","time":2.0,"control":"hold","origin":"osc","value":0.0})"},
        JsonRow{{ControlKind::manual_bpm, ControlOrigin::osc, std::nan(""), 0},
                2.0,
                R"({"event":"control","time":2.0,"control":"bpm","origin":"osc","value":null})"},
        JsonRow{
            {ControlKind::automatic, ControlOrigin::test, 7.0, 0},
            0.0,
            R"({"event":"control","time":0.0,"control":"auto","origin":"test","value":null})"}));

// --- A real receiver on loopback ---

// lo_send's variadic arguments would promote a float; a message keeps it one.
void sendFloat(lo_address target, const char* path, float value)
{
    lo_message m = lo_message_new();
    lo_message_add_float(m, value);
    lo_send_message(target, path, m);
    lo_message_free(m);
}

// Each test gets a receiver, a queue of 16 and a liblo address of its own, so counts start at zero
// and can be compared exactly.
class OscInputLoopback : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        OscListen listen;
        listen.address = "127.0.0.1";
        std::string why;
        ASSERT_TRUE(input_.start(listen, why)) << why;
        ASSERT_NE(input_.port(), 0);
        // Made only after the start, since the port to send to is read back from the running
        // receiver.
        target_ = lo_address_new("127.0.0.1", std::to_string(input_.port()).c_str());
    }
    // GoogleTest calls this even when SetUp stopped at a failed ASSERT, in which case target_ is
    // still null. The receiver is stopped here, before the queue it fills goes away.
    void TearDown() override
    {
        input_.stop();
        if (target_ != nullptr) {
            lo_address_free(target_);
        }
    }
    // Waits (bounded) until the counts add up to n packets.
    void waitForPackets(std::uint64_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Each packet is expected in one of these four counts, so the sum tells when all have been
        // handled. A release adds to none of accepted, unknown and malformed, so it should not be
        // among the packets waited for. On a timeout this just returns, and the checks that follow
        // show what is missing.
        while (input_.accepted() + input_.unknown() + input_.malformed() + queue_.dropped() < n &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
    }

    // Declared before input_, which is built with it: members are made in this order and destroyed
    // in reverse, so the queue outlives the receiver. The small size lets a flood fill it.
    ControlQueue queue_{16};
    OscInput input_{queue_};
    lo_address target_ = nullptr;
};

TEST_F(OscInputLoopback, ALibloSenderSteers)
{
    for (int i = 0; i < 3; ++i) {
        // lo_send returns the number of bytes sent, or -1, so this catches a failed send before
        // the wait for it.
        ASSERT_GT(lo_send(target_, "/velm/tap", ""), 0);
    }
    sendFloat(target_, "/velm/factor", 1.5f);
    lo_send(target_, "/velm/hold", "i", 1);
    lo_send(target_, "/velm/offset", "d", 12.5);
    waitForPackets(6);
    const std::vector<Control> got = drain(queue_);
    // Six are needed before got[3] to got[5] are read. The positions also ask that the order of
    // sending be kept: three taps, then factor, hold and offset.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[3].kind, ControlKind::factor);
    // 1.5 is exact in single precision, so the float that was sent can be compared directly with
    // the double.
    EXPECT_EQ(got[3].value, 1.5);
    EXPECT_EQ(got[4].kind, ControlKind::hold);
    EXPECT_EQ(got[5].kind, ControlKind::offset);
    EXPECT_EQ(got[5].value, 12.5);
    EXPECT_GT(got[0].at_ns, 0);
}

// Nothing empties the queue while the messages come in, so the first 16 are taken and the rest are
// counted as dropped. The nudge must not be 0, which would be a release and count nowhere.
TEST_F(OscInputLoopback, AFloodIsDroppedAndCountedByTheQueue)
{
    constexpr int flood = 2000;
    for (int i = 0; i < flood; ++i) {
        sendFloat(target_, "/velm/nudge", 0.1f);
    }
    // If the system loses some of the burst, this sum is not reached and the call waits its full 5
    // seconds, which is no failure.
    waitForPackets(flood);
    // UDP on loopback may itself drop some of a burst: what arrived is taken or counted.
    const std::uint64_t arrived = input_.accepted() + queue_.dropped();
    // More than 16 must have arrived, or the queue was not overrun and the next checks would show
    // nothing.
    EXPECT_GT(arrived, 16u);
    EXPECT_EQ(input_.accepted(), 16u) << "the queue holds 16";
    // Also makes room again, without which the tap below would be dropped like the rest.
    EXPECT_EQ(drain(queue_).size(), 16u);
    lo_send(target_, "/velm/tap", "");
    // One more than what had arrived, and not flood + 1, as lost packets will not come any more.
    waitForPackets(arrived + 1);
    EXPECT_EQ(drain(queue_).size(), 1u) << "the receiver goes on after a flood";
}

TEST_F(OscInputLoopback, GarbageIsCountedAndTheReceiverGoesOn)
{
    lo_send(target_, "/somewhere/else", "i", 1);
    lo_send(target_, "/velm/bpm", "s", "fast");
    // A plain socket, because liblo sends only well-formed messages.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(input_.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The lengths keep the zeros in, so the packets are 5, 8 and 4 bytes long: a text that is no
    // path, a bundle's name with nothing after it, and four zeros.
    for (std::string_view junk : {std::string_view("hello"), std::string_view("#bundle\0", 8),
                                  std::string_view("\0\0\0\0", 4)}) {
        ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ::close(fd);
    // Sent last, so that its arrival shows the receiver still works after the garbage.
    lo_send(target_, "/velm/resync", "");
    // Six packets: two from liblo, three of junk and the resync. The foreign address is the one
    // unknown; the tempo given as a word and the three junk packets make the four malformed.
    waitForPackets(6);
    EXPECT_EQ(input_.unknown(), 1u);
    EXPECT_EQ(input_.malformed(), 4u);
    const std::vector<Control> got = drain(queue_);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, ControlKind::resync);
}

TEST(OscInput, ListensOnIpv6Loopback)
{
    ControlQueue queue;
    OscInput input(queue);
    const OscListen listen{.host = "::1", .address = "::1", .port = 0}; // any free port
    std::string why;
    // Not each machine or container has IPv6, so a receiver that cannot start skips the test. An
    // error that kept it from starting on IPv6 would show as a skip with its reason, not as a
    // failure.
    if (!input.start(listen, why)) {
        GTEST_SKIP() << "no IPv6 loopback here: " << why;
    }
    const std::vector<std::uint8_t> message = oscMessage("/velm/resync");
    const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(input.port());
    to.sin6_addr = in6addr_loopback;
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    // A wait of its own, since this test does without the fixture, which listens on IPv4. It ends
    // at the first accepted packet or after 5 seconds, and the check on the size below then tells
    // which.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (input.accepted() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const std::vector<Control> got = drain(queue);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, ControlKind::resync);
}

TEST(OscInput, APortInUseIsAnError)
{
    ControlQueue queue;
    OscInput first(queue);
    OscListen listen;
    listen.address = "127.0.0.1";
    std::string why;
    ASSERT_TRUE(first.start(listen, why)) << why;
    // Takes the port the first receiver was given, so the clash is certain and no fixed port has
    // to be free. The first one stays in scope and holds the port while the second tries.
    listen.port = first.port();
    OscInput second(queue);
    EXPECT_FALSE(second.start(listen, why));
    // The second start must fill in the reason itself, so the user learns that the port is taken
    // and not just that listening failed.
    EXPECT_NE(why.find("in use"), std::string::npos) << why;
}

} // namespace
