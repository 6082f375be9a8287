// SPDX-License-Identifier: MIT
// Capture: the start, capture step and disable of the plug-in against a scripted device (exact
// calls, lists and conversions), and the replay device on its virtual and real-time clocks.
#include "ReplayDevice.h"
#include "VelmMetrivoxPlugIn.h"
#include "support/Rows.h"
#include "support/ScriptedDevice.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

using Calls = std::vector<std::string>;

// The full call sequence of a successful start. Other tests cut it by position: the first four
// entries are what a null handle leaves, the first five what a device error leaves, and index 2 is
// the open call. Adding or moving an entry means changing those numbers too.
const Calls start_calls = {
    "alGetError",
    "alcGetString(null, ALC_CAPTURE_DEVICE_SPECIFIER)",
    "alcCaptureOpenDevice(null, 88200, AL_FORMAT_STEREO16, 1024)",
    "alGetError",
    "alcGetError(dev)",
    "alcCaptureStart(dev)",
};

// Empties the device's log as it returns it, so the next comparison sees just the calls made
// since. Tests call it after their setup to keep the start's calls out of what they expect.
Calls takeCalls(ScriptedDevice& device)
{
    Calls calls;
    calls.swap(device.calls);
    return calls;
}

// Comparing the bit patterns is stricter than comparing floats: it tells 0.0 from -0.0 and shows a
// difference in the last bit.
std::uint32_t bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

// The member order matters: `device` is a reference into `module`, so `module` has to be built
// first, and `plugin`, declared last, is destroyed before both. The handle, buffer and blocks that
// the tests read are not members of the plug-in but variables in the namespace `velm`, which a
// second plug-in instance shares.
class Capture : public ::testing::Test
{
  protected:
    ScriptedModule module;
    ScriptedDevice& device = module.device;
    VelmMetrivoxPlugIn plugin;
};

// --- Device list ---

struct DeviceListRow
{
    const char* name;
    std::optional<std::string> list; ///< raw names, each NUL-terminated; nullopt = null list
    // What one start prints; two starts are expected to print it twice over.
    std::string printed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the row's own
// namespace; without it a failing row would not be shown by its name.
void PrintTo(const DeviceListRow& row, std::ostream* os)
{
    *os << row.name;
}

class CaptureDeviceList : public Capture, public ::testing::WithParamInterface<DeviceListRow>
{
};

// The expected text is appended, not replaced, by the second start. The disable in between closes
// the device, so this covers an ordinary restart and not a start on a device still open.
TEST_P(CaptureDeviceList, PrintsTheHeadingAndEachNameOnEveryStart)
{
    device.device_list = GetParam().list;
    ASSERT_TRUE(module.start(plugin));
    EXPECT_EQ(module.list.str(), GetParam().printed);

    // Every start prints it again.
    plugin.disableExecution(&module.context);
    ASSERT_TRUE(module.start(plugin));
    EXPECT_EQ(module.list.str(), GetParam().printed + GetParam().printed);
}

TEST_P(CaptureDeviceList, WritesTheSameBytesToACFile)
{
    char* data = nullptr;
    std::size_t size = 0;
    // The stream allocates the memory itself and updates `data` and `size` only on a flush or a
    // close. So the file is closed before the bytes are compared, and the memory is released with
    // `free` afterwards.
    FILE* file = open_memstream(&data, &size);
    ASSERT_NE(file, nullptr);
    velm::setDeviceListOutput(file);
    device.device_list = GetParam().list;
    ASSERT_TRUE(module.start(plugin));
    std::fclose(file);
    EXPECT_EQ(std::string(data, size), GetParam().printed);
    std::free(data);
}

// A null list prints nothing, while an empty one still prints the heading. The raw names carry
// explicit lengths because a plain literal would end at its first NUL: "A\0B\0" is 4 bytes, and
// the monitor's 24 characters plus their NUL make 25.
INSTANTIATE_TEST_SUITE_P(
    Lists,
    CaptureDeviceList,
    ::testing::Values(DeviceListRow{"Null", std::nullopt, ""},
                      DeviceListRow{"Empty", std::string(), "Available Capture Devices are:\n"},
                      DeviceListRow{"TwoNames", std::string("A\0B\0", 4),
                                    "Available Capture Devices are:\n**A**\n**B**\n"},
                      DeviceListRow{
                          "MonitorName", std::string("Monitor of Virtual_Input\0", 25),
                          "Available Capture Devices are:\n**Monitor of Virtual_Input**\n"}),
    [](const auto& row) { return std::string(row.param.name); });

// A null destination takes the place of the fixture's own, so `module.list` stays empty although
// the scripted device has a name to print. Only the printing is skipped: the start still succeeds.
TEST_F(Capture, ANullListDestinationWritesNothing)
{
    velm::setDeviceListOutput(static_cast<FILE*>(nullptr));
    EXPECT_TRUE(module.start(plugin));
    EXPECT_EQ(module.list.str(), "");
}

// --- Start ---

TEST_F(Capture, StartMakesTheCallsInOrderAndSizesTheBlocks)
{
    EXPECT_TRUE(module.start(plugin));
    EXPECT_EQ(takeCalls(device), start_calls);
    EXPECT_EQ(velm::audio_device, device.handle());
    EXPECT_TRUE(device.capturing);
    // Both blocks hold 1024 zeros before a single frame has been captured, so a reader that comes
    // before the first capture step finds full-sized, silent data.
    EXPECT_EQ(velm::sample_data, std::vector<float>(1024, 0.0f));
    EXPECT_EQ(velm::fft_data, std::vector<float>(1024, 0.0f));
}

TEST_F(Capture, StartOpensTheNamedDeviceWhenOneIsSet)
{
    velm::setCaptureDeviceName("Monitor of Virtual_Input");
    EXPECT_TRUE(module.start(plugin));
    const Calls calls = takeCalls(device);
    ASSERT_EQ(calls.size(), start_calls.size());
    EXPECT_EQ(
        calls[2],
        "alcCaptureOpenDevice(\"Monitor of Virtual_Input\", 88200, AL_FORMAT_STEREO16, 1024)");
}

// With no AL context current, OpenAL Soft answers AL_INVALID_OPERATION to every alGetError: the
// start must not be judged by it, or it would always fail.
TEST_F(Capture, StartSucceedsWhateverTheAlErrorQueryAnswers)
{
    device.al_error = AL_INVALID_OPERATION;
    EXPECT_TRUE(module.start(plugin));
    EXPECT_EQ(velm::audio_device, device.handle());
}

// A null handle is a failed open, even when the AL error query reports no error.
TEST_F(Capture, StartAnswersNoForANullHandle)
{
    device.open_succeeds = false;
    device.al_error = AL_NO_ERROR;
    EXPECT_FALSE(module.start(plugin));
    // The sequence ends with the `alGetError` that follows the open: with no handle there is
    // nothing to ask `alcGetError` about, and nothing to start or close.
    EXPECT_EQ(takeCalls(device), (Calls{start_calls.begin(), start_calls.begin() + 4}));
    EXPECT_EQ(velm::audio_device, nullptr);
    // The blocks are still empty, which shows that a start sizes them only once the open has
    // succeeded. The device list is printed before the open, so it appears even though the start
    // fails.
    EXPECT_TRUE(velm::sample_data.empty());
    EXPECT_TRUE(velm::fft_data.empty());
    EXPECT_EQ(module.list.str(), "Available Capture Devices are:\n**Scripted Input**\n");
}

// A handle whose device reports an error is closed at once: nothing stays open after a NO.
TEST_F(Capture, StartAnswersNoAndClosesADeviceThatReportsAnError)
{
    device.error_after_open = ALC_INVALID_VALUE;
    EXPECT_FALSE(module.start(plugin));
    // Five calls take the start up to `alcGetError(dev)`, which reports the error. The close
    // follows directly, with no stop, because capturing had not begun.
    Calls expected(start_calls.begin(), start_calls.begin() + 5);
    expected.push_back("alcCaptureCloseDevice(dev)");
    EXPECT_EQ(takeCalls(device), expected);
    EXPECT_FALSE(device.open);
    EXPECT_EQ(velm::audio_device, nullptr);
    EXPECT_TRUE(velm::sample_data.empty());
}

// The first run fills the block with the value for a second channel of 16384. The failed start
// after it must neither clear nor resize the block, so the last good data stays readable.
TEST_F(Capture, ANoStartAfterAYesStartLeavesTheBlocksAsTheyWere)
{
    ASSERT_TRUE(module.start(plugin));
    device.queue(1024, 0, 16384);
    module.frame(plugin);
    plugin.disableExecution(&module.context);
    device.open_succeeds = false;
    EXPECT_FALSE(module.start(plugin));
    EXPECT_EQ(velm::sample_data, std::vector<float>(1024, 1.000030517578125f));
}

// Two instances share the one module state: the second start must not lose the first handle.
TEST_F(Capture, AStartWithADeviceOpenClosesItFirst)
{
    VelmMetrivoxPlugIn second;
    ASSERT_TRUE(module.start(plugin));
    takeCalls(device);
    ASSERT_TRUE(module.start(second));
    Calls expected = {"alcCaptureStop(dev)", "alcCaptureCloseDevice(dev)"};
    expected.insert(expected.end(), start_calls.begin(), start_calls.end());
    EXPECT_EQ(takeCalls(device), expected);
    // At this point two opens stand against one close, so exactly one device is open. The disable
    // of `second` closes it and nulls the shared handle; the disable of `plugin` then finds no
    // handle and does nothing, which keeps the total at two closes.
    EXPECT_EQ(device.opens, 2);
    EXPECT_EQ(device.closes, 1);
    second.disableExecution(&module.context);
    plugin.disableExecution(&module.context);
    EXPECT_EQ(device.closes, 2);
    EXPECT_FALSE(device.open);
}

// --- Disable ---

TEST_F(Capture, DisableStopsClosesAndNullsTheHandle)
{
    ASSERT_TRUE(module.start(plugin));
    takeCalls(device);
    plugin.disableExecution(&module.context);
    EXPECT_EQ(takeCalls(device), (Calls{"alcCaptureStop(dev)", "alcCaptureCloseDevice(dev)"}));
    EXPECT_EQ(velm::audio_device, nullptr);
    EXPECT_FALSE(device.open);

    // Closing a handle twice crashes OpenAL Soft: a second disable makes no call.
    plugin.disableExecution(&module.context);
    EXPECT_TRUE(takeCalls(device).empty());
}

// The handle is null after the disable, so the step makes no device call at all, yet the frame
// still succeeds. The 1024 zero frames queued afterwards would turn the block to 0.0 if they were
// read; it stays at 2.0, the value of a second channel of 32767.
TEST_F(Capture, AFrameAfterDisableCapturesNothingAndRepeatsTheBlock)
{
    ASSERT_TRUE(module.start(plugin));
    device.queue(1024, 0, 32767);
    module.frame(plugin);
    plugin.disableExecution(&module.context);
    takeCalls(device);
    device.queue(1024, 0, 0);
    EXPECT_TRUE(module.frame(plugin));
    EXPECT_TRUE(takeCalls(device).empty());
    EXPECT_EQ(velm::sample_data, std::vector<float>(1024, 2.0f));
}

TEST_F(Capture, AStartAfterADisableKeepsSizesAndContents)
{
    ASSERT_TRUE(module.start(plugin));
    // Each frame differs from its neighbours, so a shifted or partly cleared buffer would show.
    // 1500 is more than the 1024 frames a block takes, so the comparison of the whole buffer also
    // covers bytes that were read but not converted.
    for (int k = 0; k < 1500; ++k) {
        device.queue(1, static_cast<std::int16_t>(k), static_cast<std::int16_t>(-k));
    }
    module.frame(plugin);
    const std::vector<float> block = velm::sample_data;
    const std::vector<float> spectrum = velm::fft_data;
    const auto buffer = velm::audio_buffer;
    const float* block_storage = velm::sample_data.data();
    plugin.disableExecution(&module.context);

    ASSERT_TRUE(module.start(plugin));
    EXPECT_EQ(velm::sample_data, block);
    EXPECT_EQ(velm::fft_data, spectrum);
    EXPECT_EQ(velm::audio_buffer, buffer);
    // The same address as before means that the restart did not reallocate the block: a pointer
    // taken before the restart still points to it.
    EXPECT_EQ(velm::sample_data.data(), block_storage);

    // Nothing waiting: the next frame converts the kept buffer, which is the old block again.
    device.samples_answer = 0;
    module.frame(plugin);
    EXPECT_EQ(velm::sample_data, block);
}

// --- Capture step ---

TEST_F(Capture, AFrameQueriesTheWaitingFramesThenReadsThem)
{
    ASSERT_TRUE(module.start(plugin));
    takeCalls(device);
    // 1470 is 88200 / 60, the frames that arrive during one display frame at 60 per second.
    device.queue(1470, 1, 2);
    module.frame(plugin);
    EXPECT_EQ(takeCalls(device), (Calls{"alcGetIntegerv(dev, ALC_CAPTURE_SAMPLES, 1)",
                                        "alcCaptureSamples(dev, 1470)"}));
    EXPECT_EQ(velm::samples, 1470);
    EXPECT_EQ(velm::last_frame.captured_frames, 1470);
}

TEST_F(Capture, ZeroSamplesCaptureNothingAndRepeatTheBlock)
{
    ASSERT_TRUE(module.start(plugin));
    device.queue(1024, 123, -4567);
    module.frame(plugin);
    const std::vector<float> block = velm::sample_data;
    takeCalls(device);

    // The queue is empty now. The read is still made, with a count of 0, and the conversion runs
    // over the unchanged buffer, which gives the same block again.
    module.frame(plugin);
    EXPECT_EQ(takeCalls(device),
              (Calls{"alcGetIntegerv(dev, ALC_CAPTURE_SAMPLES, 1)", "alcCaptureSamples(dev, 0)"}));
    EXPECT_EQ(velm::sample_data, block);
    EXPECT_EQ(velm::last_frame.captured_frames, 0);
}

// A read overwrites the buffer from its beginning and the conversion covers the first 1024 frames
// whatever was read. After 1024 frames and then 600, elements 0 to 599 are new and 600 to 1023
// come from the earlier read.
TEST_F(Capture, ShortCaptureKeepsTheRestOfTheBlockFromBefore)
{
    ASSERT_TRUE(module.start(plugin));
    device.queue(1024, 0, 16384);
    module.frame(plugin);
    device.queue(600, 0, -32768);
    module.frame(plugin);
    for (std::size_t k = 0; k < 1024; ++k) {
        const float expected = k < 600 ? -2.00006103515625f : 1.000030517578125f;
        ASSERT_EQ(bits(velm::sample_data[k]), bits(expected)) << "element " << k;
    }
}

TEST_F(Capture, FramesPastTheFirst1024AreNeverConverted)
{
    ASSERT_TRUE(module.start(plugin));
    device.queue(1024, 0, 16384);
    device.queue(976, 0, -32768);
    module.frame(plugin);
    EXPECT_EQ(velm::sample_data, std::vector<float>(1024, 1.000030517578125f));
    // ... though they were read into the buffer.
    EXPECT_EQ(velm::audio_buffer[4 * 1999 + 3], 0x80);
}

// The read is limited to 11025 frames, but `velm::samples` keeps the device's own answer of 20000.
// The 8975 frames left over stay with the device for later steps.
TEST_F(Capture, ReadsAtMost11025FramesAFrame)
{
    ASSERT_TRUE(module.start(plugin));
    device.queue(20000, 7, 7);
    takeCalls(device);
    module.frame(plugin);
    EXPECT_EQ(takeCalls(device), (Calls{"alcGetIntegerv(dev, ALC_CAPTURE_SAMPLES, 1)",
                                        "alcCaptureSamples(dev, 11025)"}));
    EXPECT_EQ(device.pending.size(), 20000u - 11025u);
    EXPECT_EQ(velm::samples, 20000);
}

TEST_F(Capture, ANegativeCountCapturesNothing)
{
    ASSERT_TRUE(module.start(plugin));
    // The scripted count stands in for the length of the queue. A negative one has to become 0
    // before it is used as a read size.
    device.samples_answer = -5;
    takeCalls(device);
    module.frame(plugin);
    EXPECT_EQ(takeCalls(device).back(), "alcCaptureSamples(dev, 0)");
}

TEST_F(Capture, TheBufferStartsAllZero)
{
    ASSERT_TRUE(module.start(plugin));
    device.samples_answer = 0;
    module.frame(plugin);
    EXPECT_EQ(velm::sample_data, std::vector<float>(1024, 0.0f));
    EXPECT_TRUE(std::all_of(velm::audio_buffer.begin(), velm::audio_buffer.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

// --- Conversion ---

struct ConversionRow
{
    std::int16_t first;
    std::int16_t second;
    std::uint32_t element_bits; ///< worked out by hand from the conversion's four steps
};

class CaptureConversion : public Capture, public ::testing::WithParamInterface<ConversionRow>
{
};

TEST_P(CaptureConversion, ConvertsTheFrameAsOneLittleEndianWord)
{
    ASSERT_TRUE(module.start(plugin));
    device.queue(1, GetParam().first, GetParam().second);
    // Fills the rest of the block with silence, so exactly 1024 frames are waiting and element 0
    // comes from the row's frame alone.
    device.queue(1023, 0, 0);
    module.frame(plugin);
    EXPECT_EQ(bits(velm::sample_data[0]), GetParam().element_bits);
}

INSTANTIATE_TEST_SUITE_P(
    Frames,
    CaptureConversion,
    ::testing::Values(ConversionRow{0, 0, 0x00000000},      // 0.0
                      ConversionRow{0, 16384, 0x3f800100},  // 1.000030517578125
                      ConversionRow{0, 32767, 0x40000000},  // 2.0
                      ConversionRow{0, -32768, 0xc0000100}, // -2.00006103515625
                      ConversionRow{-1, 0, 0x38800080}, // 6.1036088e-05: first channel without sign
                      ConversionRow{0, -1, 0xb8800100}, // -6.1037019e-05
                      ConversionRow{-1, -1, 0xb0800100}, // -9.3135100e-10
                      ConversionRow{1, 0, 0x30800100},   // 9.3135100e-10
                      ConversionRow{32767, 32767,
                                    0x40000080}, // word 2147450879 rounds to 2147450880 ...
                      ConversionRow{-32768, 32767, 0x40000080}, // ... which this frame is exactly
                      ConversionRow{32767, -32768, 0xc0000080}, // -2147450881 rounds to -2147450880
                      ConversionRow{-32768, -32768, 0xc0000080}, // -2147450880
                      ConversionRow{12345, -12345, 0xbf40e4c1},  // -0.75349051
                      // Word -1944027135 rounds to float first; converted from the exact word, or
                      // divided by 32767 * 32768 in one step, it would give 0xbfe7c0cf.
                      ConversionRow{-32767, -29664, 0xbfe7c0d0}));

// The block conversion against the one-frame rule, bit for bit: a stride through all 2^32
// words, each at every place of a block of four and in the tail.
TEST(CaptureConversionBlock, GivesEveryElementAsConvertFrameDoes)
{
    // A count that is no multiple of four makes the conversion handle both its full blocks and its
    // tail. `out` has one element more, which serves as a guard behind the last result.
    constexpr std::size_t count = 1023; // 255 blocks of four and a tail of three
    std::vector<std::uint8_t> frames(4 * count);
    std::vector<float> out(count + 1);
    constexpr std::uint64_t stride = 65521;
    // `word` is 64 bits wide so that it can pass 2^32 and end the loop; a 32-bit counter would
    // wrap and go on. The last pass runs beyond the limit in its inner loop, where the cast brings
    // the words back into range. That makes 65 passes of 1023 words.
    for (std::uint64_t word = 0; word < (std::uint64_t{1} << 32);) {
        for (std::size_t k = 0; k < count; ++k, word += stride) {
            const auto w = static_cast<std::uint32_t>(word);
            for (std::size_t b = 0; b < 4; ++b) {
                frames[4 * k + b] = static_cast<std::uint8_t>(w >> (8 * b));
            }
        }
        // Set again before each call, so a write one past the end is caught in the pass that made
        // it.
        out[count] = 7.0f;
        velm::convertFrames(frames.data(), out.data(), count);
        for (std::size_t k = 0; k < count; ++k) {
            ASSERT_EQ(bits(out[k]), bits(velm::convertFrame(frames.data() + 4 * k)))
                << "frame " << k << " of a block";
        }
        ASSERT_EQ(out[count], 7.0f) << "wrote past the last frame";
    }
}

// --- Replay device ---

std::vector<std::int16_t> ramp(std::size_t frames)
{
    std::vector<std::int16_t> samples(2 * frames);
    for (std::size_t k = 0; k < frames; ++k) {
        samples[2 * k] = static_cast<std::int16_t>(k & 0x7fff);
        samples[2 * k + 1] = static_cast<std::int16_t>(-static_cast<int>(k & 0x7fff));
    }
    return samples;
}

ALCint waiting(ReplayDevice& device, ALCdevice* handle)
{
    // Starts at -1, which is no possible count, so a query that writes nothing cannot pass for "0
    // waiting".
    ALCint n = -1;
    device.alcGetIntegerv(handle, ALC_CAPTURE_SAMPLES, 1, &n);
    return n;
}

// A replay device at 60 frames per second on a ramp of `frames`, opened as the default device
// and started.
struct StartedReplay
{
    explicit StartedReplay(std::size_t frames) : audio(ramp(frames))
    {
        handle = device.alcCaptureOpenDevice(nullptr, 88200, AL_FORMAT_STEREO16, 1024);
        device.alcCaptureStart(handle);
    }

    // Members are built in the order of declaration, not in that of the constructor: the audio
    // comes first, then the source and the clock, and last the device made from those two.
    // Reordering them would hand unbuilt objects to the device.
    const std::vector<std::int16_t> audio;
    MemorySource source{audio};
    VirtualClock clock{60.0};
    ReplayDevice device{source, clock};
    ALCdevice* handle = nullptr;
};

TEST(ReplayDevice, ListsItsOneNameAndOpensByNameOrAsDefault)
{
    MemorySource source({});
    VirtualClock clock(60.0);
    ReplayDevice device(source, clock);
    device.setDeviceName("Demo Groove");
    // "Demo Groove" has 11 characters, so its NUL is byte 11, and the second NUL at byte 12 ends
    // the list. A reader that steps from name to name needs that second one to stop.
    const ALCchar* list = device.alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER);
    EXPECT_EQ(std::string(list, 12), std::string("Demo Groove\0\0", 12));
    EXPECT_EQ(list[12], '\0');

    // An open is refused for an unknown name, another rate, another format, or while the device is
    // already open. A refused open gives no handle, so its error is asked for with null. The
    // refusals leave no trace: the valid open that follows succeeds and reports no error.
    EXPECT_EQ(device.alcCaptureOpenDevice("Other", 88200, AL_FORMAT_STEREO16, 1024), nullptr);
    EXPECT_EQ(device.alcGetError(nullptr), ALC_INVALID_VALUE);
    EXPECT_EQ(device.alcCaptureOpenDevice(nullptr, 44100, AL_FORMAT_STEREO16, 1024), nullptr);
    EXPECT_EQ(device.alcCaptureOpenDevice(nullptr, 88200, AL_FORMAT_MONO16, 1024), nullptr);
    ALCdevice* handle = device.alcCaptureOpenDevice("Demo Groove", 88200, AL_FORMAT_STEREO16, 1024);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(device.alcGetError(handle), ALC_NO_ERROR);
    EXPECT_EQ(device.alcCaptureOpenDevice(nullptr, 88200, AL_FORMAT_STEREO16, 1024), nullptr);
    EXPECT_EQ(device.alcCaptureCloseDevice(handle), ALC_TRUE);
    EXPECT_EQ(device.alcCaptureCloseDevice(handle), ALC_FALSE);
    EXPECT_EQ(device.alcGetError(nullptr), ALC_INVALID_DEVICE);
    EXPECT_NE(device.alcCaptureOpenDevice(nullptr, 88200, AL_FORMAT_STEREO16, 1024), nullptr);
}

struct ReceiptRow
{
    double fps;
    std::size_t source_frames;
};

using ReplayReceipt = RowTable<ReceiptRow>;

// By frame n after the start, floor(n * 88200 / fps) frames, never more than the source has;
// the count waiting is everything received and not read, with no cap.
TEST_P(ReplayReceipt, FollowsTheVirtualClockAndEndsWithTheSource)
{
    const auto [fps, source_frames] = GetParam();
    const std::vector<std::int16_t> audio = ramp(source_frames);
    MemorySource source(audio);
    VirtualClock clock(fps);
    ReplayDevice device(source, clock);
    clock.setFrame(5); // the start comes before frame 5: receipt counts from there
    ALCdevice* handle = device.alcCaptureOpenDevice(nullptr, 88200, AL_FORMAT_STEREO16, 1024);
    device.alcCaptureStart(handle);

    // Room for 11025 frames, the most that one step of the plug-in reads, so the loop drains the
    // device as the plug-in would.
    std::vector<std::int16_t> block(2 * 11025);
    std::uint64_t read = 0;
    bool drained_seen = false;
    for (std::uint64_t n = 0; !drained_seen; ++n) {
        ASSERT_LT(n, 100000u) << "never drained";
        clock.setFrame(5 + n);
        // The oracle: the exact floor, by long double here.
        const auto due = static_cast<std::uint64_t>(static_cast<long double>(n) * 88200.0L /
                                                    static_cast<long double>(fps));
        // At 7 frames per second 12600 frames arrive per step, more than one read takes. At n = 1
        // the loop reads 11025 and leaves 1575, so at n = 2 14175 are waiting. The source of 60000
        // has all arrived at n = 5, but the backlog delays the drain until n = 6.
        const std::uint64_t received = std::min<std::uint64_t>(due, source_frames);
        ASSERT_EQ(static_cast<std::uint64_t>(waiting(device, handle)), received - read)
            << "frame " << n;
        const auto take = static_cast<ALCsizei>(std::min<std::uint64_t>(received - read, 11025));
        device.alcCaptureSamples(handle, block.data(), take);
        ASSERT_EQ(device.alcGetError(handle), ALC_NO_ERROR);
        for (ALCsizei k = 0; k < take; ++k) {
            ASSERT_EQ(block[2 * static_cast<std::size_t>(k)], audio[2 * (read + k)]);
            ASSERT_EQ(block[2 * static_cast<std::size_t>(k) + 1], audio[2 * (read + k) + 1]);
        }
        read += static_cast<std::uint64_t>(take);
        drained_seen = device.drained();
        // Drained exactly at the first frame at which all has been received and read.
        EXPECT_EQ(drained_seen, due >= source_frames && read == source_frames) << "frame " << n;
    }
    EXPECT_EQ(device.framesRead(), source_frames);
}

// The rates cover different ends of the source: 1470 * 7 runs out exactly on frame 7, 40000 at 50
// per second ends inside a step of 1764, and 29.97 and 1000 give a fractional number of frames per
// step, so an error in the rounding would show.
INSTANTIATE_TEST_SUITE_P(Rates,
                         ReplayReceipt,
                         ::testing::Values(ReceiptRow{60.0, 88200},
                                           ReceiptRow{60.0, 1470 * 7},
                                           ReceiptRow{50.0, 40000},
                                           ReceiptRow{29.97, 30000},
                                           ReceiptRow{7.0, 60000},
                                           ReceiptRow{1000.0, 500}));

// One step at 60 per second makes 1470 frames available, and 1471 are asked for. The request is
// refused as a whole, not cut down: the marker 99 is untouched and the count still stands at 1470.
TEST(ReplayDevice, ReadingMoreThanWaitsIsAnErrorThatReadsNothing)
{
    StartedReplay r(10000);
    r.clock.setFrame(1);
    std::vector<std::int16_t> block(2 * 2000, 99);
    r.device.alcCaptureSamples(r.handle, block.data(), 1471);
    EXPECT_EQ(r.device.alcGetError(r.handle), ALC_INVALID_VALUE);
    EXPECT_EQ(block[0], 99);
    EXPECT_EQ(waiting(r.device, r.handle), 1470);
}

// Two steps before the stop give 2 * 1470 = 2940 frames, and the two after it add none. The close
// discards those 2940, but the source has already moved past them, so the next run begins at
// source frame 2940 and not at 0.
TEST(ReplayDevice, StopFreezesReceiptAndCloseDropsWhatWasNotRead)
{
    StartedReplay r(20000);
    r.clock.setFrame(2);
    r.device.alcCaptureStop(r.handle);
    r.clock.setFrame(4);
    EXPECT_EQ(waiting(r.device, r.handle), 2940);
    r.device.alcCaptureCloseDevice(r.handle);
    EXPECT_EQ(r.device.framesDropped(), 2940u);

    // A new open goes on with the source where receipt left it.
    r.handle = r.device.alcCaptureOpenDevice(nullptr, 88200, AL_FORMAT_STEREO16, 1024);
    r.device.alcCaptureStart(r.handle);
    r.clock.setFrame(5);
    std::vector<std::int16_t> block(2 * 1470);
    ASSERT_EQ(waiting(r.device, r.handle), 1470);
    r.device.alcCaptureSamples(r.handle, block.data(), 1470);
    EXPECT_EQ(block[0], r.audio[2 * 2940]);
}

TEST(ReplayDevice, ALostDeviceReportsDisconnectedAndReceivesNothing)
{
    StartedReplay r(20000);
    ALCint connected = -1;
    r.device.alcGetIntegerv(r.handle, ALC_CONNECTED, 1, &connected);
    EXPECT_EQ(connected, 1);
    r.device.setConnected(false);
    // Three steps would bring 4410 frames on a connected device, so the zeros below come from the
    // lost connection and not from a clock that stood still.
    r.clock.setFrame(3);
    r.device.alcGetIntegerv(r.handle, ALC_CONNECTED, 1, &connected);
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(waiting(r.device, r.handle), 0);
    EXPECT_EQ(r.device.framesReceived(), 0u);
}

// Seven frames from a loop of three come out as 0, 1, 2, 0, 1, 2, 0 within a single pull. A
// looping source with no audio has to answer 0, since going back to its start would never yield a
// frame.
TEST(ReplayDevice, MemorySourceLoops)
{
    const std::vector<std::int16_t> audio = ramp(3);
    MemorySource source(audio, true);
    std::vector<std::int16_t> out(2 * 7);
    ASSERT_EQ(source.pull(out.data(), 7), 7u);
    for (std::size_t k = 0; k < 7; ++k) {
        EXPECT_EQ(out[2 * k], static_cast<std::int16_t>(k % 3));
    }
    MemorySource empty({}, true);
    EXPECT_EQ(empty.pull(out.data(), 7), 0u);
}

// Real time: what has arrived never exceeds what the steady clock allows since the start.
TEST(ReplayDevice, RealTimeReceiptFollowsTheSteadyClock)
{
    std::vector<std::int16_t> frame = {1000, -1000};
    CallbackSource source([&](std::int16_t* out, std::size_t max_frames) {
        for (std::size_t k = 0; k < max_frames; ++k) {
            out[2 * k] = frame[0];
            out[2 * k + 1] = frame[1];
        }
        return max_frames;
    });
    ReplayDevice device(source);
    ALCdevice* handle = device.alcCaptureOpenDevice(nullptr, 88200, AL_FORMAT_STEREO16, 1024);
    // The two time stamps enclose the start and the query, so the measured span is at least as
    // long as the one the device saw, which makes `most` a true upper limit. The sleep lasts 20 ms
    // or longer, so at least 1764 frames must have arrived.
    const auto before = std::chrono::steady_clock::now();
    device.alcCaptureStart(handle);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ALCint n = waiting(device, handle);
    const auto after = std::chrono::steady_clock::now();
    const double most = std::chrono::duration<double>(after - before).count() * 88200.0;
    EXPECT_GE(n, 20 * 88200 / 1000);
    EXPECT_LE(static_cast<double>(n), most);
    EXPECT_FALSE(device.sourceEnded());
}

struct RealTimeSpanRow
{
    const char* name;
    std::int64_t ns;
    std::uint64_t frames; ///< floor(ns * 88200 / 1e9), worked out in exact integers by hand
};

void PrintTo(const RealTimeSpanRow& row, std::ostream* os)
{
    *os << row.name << " (" << row.ns << " ns)";
}

using ReplayRealTimeSpan = RowTable<RealTimeSpanRow>;

// A real-time device counts floor(ns * 88200 / 1e9) frames however long it has been capturing:
// a demo left running for days must not wrap back to a small count and fall silent.
TEST_P(ReplayRealTimeSpan, CountsTheExactFloorOfTheSpan)
{
    EXPECT_EQ(ReplayDevice::framesIn(std::chrono::nanoseconds(GetParam().ns)), GetParam().frames);
}

INSTANTIATE_TEST_SUITE_P(
    Spans,
    ReplayRealTimeSpan,
    ::testing::Values(RealTimeSpanRow{"Negative", -5, 0},
                      RealTimeSpanRow{"Zero", 0, 0},
                      RealTimeSpanRow{"BelowOneFrame", 11337, 0},
                      RealTimeSpanRow{"OneFrame", 11338, 1},
                      RealTimeSpanRow{"OneSecond", 1000000000, 88200},
                      RealTimeSpanRow{"SixtyHours", 216000123456789, 19051210888},
                      RealTimeSpanRow{"AYear", 31557600999999999, 2783380408199},
                      RealTimeSpanRow{"Longest", std::numeric_limits<std::int64_t>::max(),
                                      813501413650591}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
