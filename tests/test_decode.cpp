// SPDX-License-Identifier: MIT
// AudioFileReader on real files written by libsndfile into a temporary folder per test.
#include "AudioFileReader.h"
#include "support/AllocationCounter.h"
#include "support/AudioFiles.h"
#include "support/BareDecode.h"
#include "support/Rows.h"

#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// libsndfile 1.2.0 leaks libvorbis's header state when it refuses a damaged Ogg/Vorbis file
// (no handle is returned, so nothing of ours can free it). LeakSanitizer's own hook.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer looks this function up by its C name, hence the extern "C". The pattern drops
    // leaks with vorbis_info_init in their allocation stack; other leaks are still reported.
    return "leak:vorbis_info_init\n";
}

namespace {

using ::PrintTo; // the rows' printer (support/Rows.h)

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir
{
  public:
    // mkdtemp creates the folder and writes the chosen name over the X's in place, so it needs a
    // writable buffer. On failure root stays empty, which the destructor checks before it removes
    // anything.
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "decode_test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root = pattern;
        }
    }
    ~TempDir()
    {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        if (!root.empty()) {
            fs::remove_all(root, ec);
        }
    }
    // Not copyable: two objects with the same root would each remove the folder, the first while
    // the second still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path operator/(const std::string& name) const { return root / name; }
    const fs::path& path() const { return root; }

  private:
    fs::path root;
};

// A table's test with a fresh temporary folder of its own.
template <class Row> class TempDirTable : public ::testing::TestWithParam<Row>
{
  protected:
    TempDir dir;
};

using audio_files::writeAudio;

// Asks libsndfile whether it accepts this mix of format, rate and channel count, without creating
// a file. Tests use it to skip or pass over codecs that the installed library cannot write.
bool canWrite(int format, int rate_hz, int channels)
{
    SF_INFO info{};
    info.samplerate = rate_hz;
    info.channels = channels;
    info.format = format;
    return sf_format_check(&info) == SF_TRUE;
}

// Binary mode keeps the bytes as they are. The stream closes when the function returns, so the
// file is complete before a reader opens it; an existing file of that name is replaced.
void writeBytes(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every 16-bit value once, then a pseudo-random tail, interleaved over `channels`.
std::vector<std::int16_t> testShorts(std::size_t frames, int channels, unsigned seed)
{
    std::vector<std::int16_t> s(frames * static_cast<std::size_t>(channels));
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The index counts interleaved samples, not frames: sample 0 is -32768 and sample 65535 is
        // 32767. The seed therefore matters only past 65536 samples; shorter signals are a prefix
        // of the same ramp. The remainder is cast to int before the subtraction because the
        // generator's values are unsigned and would wrap below zero.
        s[i] = static_cast<std::int16_t>(i < 65536 ? static_cast<int>(i) - 32768
                                                   : static_cast<int>(rng() % 65536) - 32768);
    }
    return s;
}

// A sine per channel (channel c at tones_hz[c]), amplitude `amp` of full scale.
std::vector<float>
sines(std::size_t frames, int rate_hz, const std::vector<double>& tones_hz, double amp = 0.5)
{
    // The number of tones sets the number of channels, and a tone of 0 Hz gives a silent channel.
    // Every sine starts at phase zero, which is what lets the resampling test compare output
    // samples with a formula.
    const std::size_t channels = tones_hz.size();
    std::vector<float> s(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::size_t c = 0; c < channels; ++c) {
            const double t = static_cast<double>(i) / rate_hz;
            // With the default amplitude of 0.5 the peak is 16384 after conversion to 16 bits,
            // well clear of clipping.
            s[i * channels + c] =
                static_cast<float>(amp * std::sin(2.0 * std::numbers::pi * tones_hz[c] * t));
        }
    }
    return s;
}

// Reads the whole stream in reads of `chunk` frames.
std::vector<std::int16_t> readAll(AudioFileReader& reader, std::size_t chunk = 4096)
{
    std::vector<std::int16_t> out;
    // The reader counts in stereo frames, so the buffer needs two samples for each frame of the
    // chunk.
    std::vector<std::int16_t> buf(2 * chunk);
    std::size_t n = 0;
    // A read of 0 ends the loop, and it means either the end of the stream or a failure, so
    // callers that care look at failed() afterwards.
    while ((n = reader.read(buf.data(), chunk)) > 0) {
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(2 * n));
    }
    return out;
}

std::vector<std::int16_t> decodeFile(const fs::path& path, std::size_t chunk = 4096)
{
    AudioFileReader reader;
    // EXPECT and not ASSERT, since ASSERT needs a function that returns void. If the open fails,
    // the read gives 0 frames and the caller gets an empty vector.
    EXPECT_TRUE(reader.open(path.string())) << reader.error().message();
    std::vector<std::int16_t> out = readAll(reader, chunk);
    EXPECT_FALSE(reader.failed()) << reader.error().message();
    return out;
}

// Frequency of the tone in one channel of stereo frames [begin, end), from the first and last
// rising zero crossings (linearly interpolated) and the count between them.
double
toneHz(const std::vector<std::int16_t>& stereo, int channel, std::size_t begin, std::size_t end)
{
    // A negative value marks that no crossing has been found yet; a real position is at least
    // begin and so not negative.
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        const double a = stereo[2 * (i - 1) + static_cast<std::size_t>(channel)];
        const double b = stereo[2 * i + static_cast<std::size_t>(channel)];
        // The test is strict on one side and not on the other, so a sample of exactly 0 is counted
        // once. It also makes a - b negative, so the division below cannot be by zero.
        if (a < 0.0 && b >= 0.0) {
            // Straight line between the two samples: with a = -100 and b = 300 the crossing lies
            // -100 / -400 = 0.25 of a frame after frame i - 1.
            const double at = static_cast<double>(i - 1) + a / (a - b);
            if (first < 0.0) {
                first = at;
            }
            last = at;
            ++crossings;
        }
    }
    // One crossing gives no period to measure, so silence and constant signals come out as 0 Hz.
    if (crossings < 2) {
        return 0.0;
    }
    // N crossings enclose N - 1 whole periods. For example 1001 crossings spread over 88200 frames
    // give 1000 * 88200 / 88200 = 1000 Hz. Measuring from crossing to crossing keeps the partial
    // periods at the window's ends out of the result.
    return (crossings - 1) * AudioFileReader::output_rate_hz / (last - first);
}

// Needs end greater than begin, as the sum is divided by their difference, and a vector that holds
// frames up to end, as the index is not checked.
double rms(const std::vector<std::int16_t>& stereo, int channel, std::size_t begin, std::size_t end)
{
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
        const double v = stereo[2 * i + static_cast<std::size_t>(channel)];
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(end - begin));
}

// Over the second of stereo frames from `begin`: the channel's tone is hz within hz_tolerance,
// and its level that of a sine at half of full scale, within rms_ratio of it.
void expectHalfScaleTone(const std::vector<std::int16_t>& stereo,
                         int channel,
                         std::size_t begin,
                         double hz,
                         double hz_tolerance,
                         double rms_ratio)
{
    // One second at the output rate. Callers first assert that the stream is longer than this
    // window, because toneHz and rms index the vector unchecked.
    const std::size_t end = begin + 88200;
    EXPECT_NEAR(toneHz(stereo, channel, begin, end), hz, hz_tolerance) << "channel " << channel;
    // A sine's RMS is its peak over the square root of 2: 16384 / 1.41421 is about 11585. A ratio
    // of 1e-3 thus allows about 12 steps, and 0.05 about 579.
    const double expected_rms = 0.5 * 32768.0 / std::sqrt(2.0);
    EXPECT_NEAR(rms(stereo, channel, begin, end), expected_rms, expected_rms * rms_ratio)
        << "channel " << channel;
}

} // namespace

// --- Float to 16-bit conversion ---

struct SampleRow
{
    float x;
    std::int16_t expected;
};

using FloatToSample = RowTable<SampleRow>;

// x * 32768, nearest with halves away from zero, clipped to [-32768, 32767], NaN to 0.
const SampleRow sample_rows[] = {
    {0.0f, 0},
    {-0.0f, 0},
    {0.5f, 16384},
    {-0.5f, -16384},
    {0.25f, 8192},
    {1.0f, 32767},
    {-1.0f, -32768},
    {1.5f, 32767},
    {-1.5f, -32768},
    {1.0f / 65536.0f, 1},           // half a step rounds away from zero
    {-1.0f / 65536.0f, -1},         //
    {3.0f / 65536.0f, 2},           // 1.5 steps
    {-3.0f / 65536.0f, -2},         //
    {0.49f / 32768.0f, 0},          //
    {0.51f / 32768.0f, 1},          //
    {32766.5f / 32768.0f, 32767},   // rounds up to the top
    {32767.0f / 32768.0f, 32767},   // the top itself
    {32767.5f / 32768.0f, 32767},   // would be 32768: clipped
    {-32767.5f / 32768.0f, -32768}, // rounds down to the bottom
    {-32768.5f / 32768.0f, -32768}, // below the bottom: clipped
    {1e-9f, 0},                     //
    {100.0f, 32767},                //
    {-100.0f, -32768},              //
    {std::numeric_limits<float>::infinity(), 32767},
    {-std::numeric_limits<float>::infinity(), -32768},
    {std::numeric_limits<float>::quiet_NaN(), 0},
};

TEST_P(FloatToSample, RoundsAndClips)
{
    EXPECT_EQ(floatToSample(GetParam().x), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(HandTable, FloatToSample, ::testing::ValuesIn(sample_rows));

TEST(FloatToSampleRange, EveryIntegerSurvivesLibsndfilesScale)
{
    // Dividing by 32768, a power of two, is exact in float for these integers, so no rounding can
    // hide an error: each of the 65536 values must return unchanged.
    for (int v = -32768; v <= 32767; ++v) {
        ASSERT_EQ(floatToSample(static_cast<float>(v) / 32768.0f), v);
    }
}

TEST(FloatToSampleRange, HalfwayValuesRoundAwayFromZero)
{
    // Stops at 32766, whose upper half step rounds to 32767. One further, 32767.5 would round to
    // 32768 and be clipped, which the hand table covers. The sum v + 0.5 needs at most 16
    // significant bits, so it is exact in float.
    for (int v = 0; v < 32767; ++v) {
        const float up = (static_cast<float>(v) + 0.5f) / 32768.0f;
        ASSERT_EQ(floatToSample(up), v + 1) << v;
        ASSERT_EQ(floatToSample(-up), -v - 1) << v;
    }
}

// The block conversion, eight at a time, against the one-sample rule it must equal: every
// float of the hand table at every place in a block (the eight-wide part and the tail), and a
// stride through all 2^32 bit patterns (NaNs, infinities, subnormals included).
struct StereoRow
{
    int channels;
    std::size_t frames;
};

using FloatsToStereo = RowTable<StereoRow>;

TEST_P(FloatsToStereo, GivesEverySampleAsFloatToSampleDoes)
{
    const StereoRow row = GetParam();
    const std::size_t count = row.frames * static_cast<std::size_t>(row.channels);
    std::vector<float> in(count);
    std::vector<std::int16_t> out(2 * row.frames + 1, 0x5a5a);
    auto checkOut = [&](const char* what, std::size_t lanes) {
        for (std::size_t f = 0; f < row.frames; ++f) {
            const float left = in[f * static_cast<std::size_t>(row.channels)];
            const float right = row.channels == 1 ? left : in[2 * f + 1];
            ASSERT_EQ(out[2 * f], floatToSample(left))
                << what << ", lanes " << lanes << ", frame " << f << ", bits "
                << std::bit_cast<std::uint32_t>(left);
            ASSERT_EQ(out[2 * f + 1], floatToSample(right))
                << what << ", lanes " << lanes << ", frame " << f << ", bits "
                << std::bit_cast<std::uint32_t>(right);
        }
        ASSERT_EQ(out[2 * row.frames], 0x5a5a) << what << ": wrote past the last frame";
    };
    // The widest build this processor runs, then each build it runs (two doubles a vector with
    // SSE2, four with AVX).
    auto check = [&](const char* what) {
        for (const std::size_t lanes : {0u, 2u, 4u}) {
            std::fill(out.begin(), out.end(), std::int16_t{0x5a5a});
            if (lanes == 0) {
                floatsToStereo(in.data(), row.channels, out.data(), row.frames);
            } else if (!floatsToStereoWithLanes(lanes, in.data(), row.channels, out.data(),
                                                row.frames)) {
                continue;
            }
            checkOut(what, lanes);
        }
    };
    for (std::size_t r = 0; r < std::size(sample_rows); ++r) {
        for (std::size_t k = 0; k < count; ++k) {
            in[k] = sample_rows[(r + k) % std::size(sample_rows)].x;
        }
        check("hand table");
    }
    constexpr std::uint64_t stride = 65521; // a prime: every residue of a block's places
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32);) {
        for (std::size_t k = 0; k < count; ++k, bits += stride) {
            in[k] = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        }
        check("bit patterns");
    }
}

// Counted in floats the rows hold 8192, 14, 2, 4096, 13 and 1: whole groups of eight, groups with
// a remainder (14 is 8 + 6, 13 is 8 + 5), and blocks too short for one group.
INSTANTIATE_TEST_SUITE_P(Blocks,
                         FloatsToStereo,
                         ::testing::Values(StereoRow{2, 4096},
                                           StereoRow{2, 7},
                                           StereoRow{2, 1},
                                           StereoRow{1, 4096},
                                           StereoRow{1, 13},
                                           StereoRow{1, 1}));

// --- Float samples beyond full scale ---

// Within full scale a sample stays as it is, bit for bit (signed zeros, the bounds, the smallest
// subnormal); beyond it, it becomes the bound; NaN becomes silence.
TEST(ClipToFullScale, KeepsFullScaleAndClipsBeyondIt)
{
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float tiny = std::numeric_limits<float>::denorm_min();
    const std::vector<std::pair<float, float>> rows = {
        {0.0f, 0.0f},
        {-0.0f, -0.0f},
        {0.5f, 0.5f},
        {-0.75f, -0.75f},
        {1.0f, 1.0f},
        {-1.0f, -1.0f},
        {tiny, tiny},
        {-tiny, -tiny},
        {std::nextafter(1.0f, 2.0f), 1.0f},
        {std::nextafter(-1.0f, -2.0f), -1.0f},
        {1.5f, 1.0f},
        {-1.5f, -1.0f},
        {100.0f, 1.0f},
        {-100.0f, -1.0f},
        {3e38f, 1.0f},
        {-3e38f, -1.0f},
        {inf, 1.0f},
        {-inf, -1.0f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {-std::numeric_limits<float>::quiet_NaN(), 0.0f},
    };
    std::vector<float> block;
    for (const auto& [x, expected] : rows) {
        float one = x;
        clipToFullScale(&one, 1);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(one), std::bit_cast<std::uint32_t>(expected))
            << x << " gave " << one;
        block.push_back(x);
    }
    // A block clips each sample alike and touches nothing past its count.
    block.push_back(7.0f);
    clipToFullScale(block.data(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(block[i]),
                  std::bit_cast<std::uint32_t>(rows[i].second))
            << i;
    }
    EXPECT_EQ(block.back(), 7.0f);
}

// A float file past full scale decodes exactly as the same file clipped to full scale (clipped
// here by std::clamp), at the capture rate and through the resampler, whose filter would
// otherwise overflow: a click at 3e38 gave infinities and NaNs, heard as silence.
TEST(AudioFileLoudFloat, DecodesAsTheSameFileClipped)
{
    struct Row
    {
        const char* name;
        int format;
        int rate_hz;
        int channels;
        float gain;
    };
    const Row rows[] = {
        {"float at 44100 Hz, x1.5", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, 1.5f},
        {"float at 44100 Hz, x3e38", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 2, 3e38f},
        {"float at 48000 Hz mono, x100", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 100.0f},
        {"float at 88200 Hz, x3e38", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 88200, 2, 3e38f},
        {"double at 44100 Hz, x3e38", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 44100, 2, 3e38f},
    };
    TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<double> tones;
        for (int c = 0; c < row.channels; ++c) {
            tones.push_back(440.0 * (c + 1));
        }
        std::vector<float> loud = sines(20000, row.rate_hz, tones, 0.9);
        for (float& x : loud) {
            x *= row.gain;
        }
        // A stretch of silence with one NaN and one infinity in it.
        for (std::size_t i = 8000; i < 9000; ++i) {
            loud[i] = 0.0f;
        }
        loud[8100] = std::numeric_limits<float>::quiet_NaN();
        loud[8600] = -std::numeric_limits<float>::infinity();
        std::vector<float> clipped = loud;
        for (float& x : clipped) {
            x = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
        }
        const fs::path loud_path = dir / "loud.wav";
        const fs::path clipped_path = dir / "clipped.wav";
        ASSERT_TRUE(writeAudio(loud_path, row.format, row.rate_hz, row.channels, loud));
        ASSERT_TRUE(writeAudio(clipped_path, row.format, row.rate_hz, row.channels, clipped));
        const std::vector<std::int16_t> heard = decodeFile(loud_path);
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard, decodeFile(clipped_path));
        const BareDecodeResult bare = bareDecodeAndResample(loud_path.string());
        FrameDigest digest;
        digest.add(heard.data(), heard.size() / 2);
        EXPECT_EQ(bare.digest.value, digest.value);
    }
}

// --- Pass-through: 88200 Hz 16-bit PCM comes back bit for bit ---

struct ContainerRow
{
    const char* name;
    int format;
};

using AudioFilePassthrough = TempDirTable<ContainerRow>;

TEST_P(AudioFilePassthrough, StereoComesBackBitForBit)
{
    // The name has no extension, so nothing but the contents can tell the container.
    const fs::path path = dir / "in";
    // 40000 stereo frames are 80000 samples: all 65536 values and then 14464 pseudo-random ones.
    const std::vector<std::int16_t> samples = testShorts(40000, 2, 1);
    ASSERT_TRUE(writeAudio(path, GetParam().format, 88200, 2, samples));

    AudioFileReader reader;
    ASSERT_TRUE(reader.open(path.string())) << reader.error().message();
    EXPECT_TRUE(reader.info().passthrough);
    EXPECT_FALSE(reader.info().resampled);
    EXPECT_EQ(reader.info().source_frames, 40000);
    // Source and output rates are equal here, so the estimate is the source length itself.
    EXPECT_EQ(reader.info().output_frames_estimate, 40000);
    EXPECT_EQ(readAll(reader), samples);
    EXPECT_FALSE(reader.failed());
    // Counts frames, not samples: half the size of the vector that readAll returned.
    EXPECT_EQ(reader.framesDelivered(), 40000);
}

TEST_P(AudioFilePassthrough, MonoGoesToBothChannels)
{
    const fs::path path = dir / "in";
    // More than 65536 mono frames, so every 16-bit value has to appear on both sides.
    const std::vector<std::int16_t> mono = testShorts(70000, 1, 2);
    ASSERT_TRUE(writeAudio(path, GetParam().format, 88200, 1, mono));

    const std::vector<std::int16_t> out = decodeFile(path);
    ASSERT_EQ(out.size(), 2 * mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) {
        ASSERT_EQ(out[2 * i], mono[i]) << "frame " << i;
        ASSERT_EQ(out[2 * i + 1], mono[i]) << "frame " << i;
    }
}

TEST_P(AudioFilePassthrough, OfFourChannelsKeepsTheFirstTwo)
{
    const fs::path path = dir / "in";
    // Neighbouring samples of the ramp differ by one, so a swapped, mixed or shifted channel
    // shows. Frame 0 holds -32768, -32767, -32766 and -32765, and only the first two may come
    // through.
    const std::vector<std::int16_t> quad = testShorts(30000, 4, 3);
    ASSERT_TRUE(writeAudio(path, GetParam().format, 88200, 4, quad));

    const std::vector<std::int16_t> out = decodeFile(path);
    ASSERT_EQ(out.size(), 2 * 30000u);
    for (std::size_t i = 0; i < 30000; ++i) {
        ASSERT_EQ(out[2 * i], quad[4 * i]) << "frame " << i;
        ASSERT_EQ(out[2 * i + 1], quad[4 * i + 1]) << "frame " << i;
    }
}

// The last argument names the tests. GoogleTest accepts letters, digits and underscores there and
// wants each name once, so a new row needs a plain, distinct name.
INSTANTIATE_TEST_SUITE_P(Containers,
                         AudioFilePassthrough,
                         ::testing::Values(ContainerRow{"WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                           ContainerRow{"AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                                           ContainerRow{"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                                           ContainerRow{"W64", SF_FORMAT_W64 | SF_FORMAT_PCM_16}),
                         [](const auto& row) { return std::string(row.param.name); });

// --- Conversion at 88200 Hz without a resampler ---

class AudioFileConvert : public ::testing::Test
{
  protected:
    TempDir dir;
};

TEST_F(AudioFileConvert, FloatWavIsRoundedAndClippedByTheHandTable)
{
    const fs::path path = dir / "float.wav";
    std::vector<float> samples;
    for (const SampleRow& row : sample_rows) {
        samples.push_back(row.x);
        // The right side carries the negated value, so the two channels differ and the rounding is
        // tried with both signs.
        samples.push_back(-row.x);
    }
    ASSERT_TRUE(writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 88200, 2, samples));

    AudioFileReader reader;
    ASSERT_TRUE(reader.open(path.string())) << reader.error().message();
    // The rate already fits, but floats still have to be rounded, so this is neither the
    // pass-through nor the resampling path.
    EXPECT_FALSE(reader.info().passthrough);
    EXPECT_FALSE(reader.info().resampled);
    const std::vector<std::int16_t> out = readAll(reader);
    ASSERT_EQ(out.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(out[i], floatToSample(samples[i])) << "value " << samples[i];
    }
    // The loop above holds both sides to floatToSample; this one holds the left side to the
    // hand-written numbers, so the test does not rest on that function alone.
    for (std::size_t i = 0; i < std::size(sample_rows); ++i) {
        EXPECT_EQ(out[2 * i], sample_rows[i].expected) << "value " << sample_rows[i].x;
    }
}

TEST_F(AudioFileConvert, TwentyFourBitRoundsToSixteen)
{
    // 24-bit v reads as v / 2^23; times 32768 that is v / 256, rounded half away from zero.
    const std::vector<int> values = {
        0,       127,      128,      129,     -128,   -129, 256 * 100 + 128,
        8388607, -8388608, -8388480, 8388479, 8388480};
    // In the order of `values`. 127 / 256 is 0.496 and gives 0, 128 / 256 is exactly a half and
    // gives 1, and 25728 / 256 = 100.5 gives 101. At the top, 8388479 is 32767.496 steps and
    // rounds down to 32767, while 8388480 is 32767.5, which would be 32768 and is clipped to
    // 32767.
    const std::vector<std::int16_t> expected = {0,   0,     1,      1,      -1,    -1,
                                                101, 32767, -32768, -32768, 32767, 32767};
    std::vector<int> samples;
    for (int v : values) {
        // The product fits in an int even at the ends: -8388608 * 256 is exactly -2^31.
        samples.push_back(v * 256); // libsndfile's int interface is left-aligned in 32 bits
    }
    const fs::path path = dir / "24.wav";
    SF_INFO info{};
    info.samplerate = 88200;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_int(file, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    // Closing writes out the remaining data and finishes the header, so it has to come before
    // decodeFile opens the file.
    sf_close(file);

    const std::vector<std::int16_t> out = decodeFile(path);
    ASSERT_EQ(out.size(), 2 * values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(out[2 * i], expected[i]) << "24-bit " << values[i];
        EXPECT_EQ(out[2 * i + 1], expected[i]) << "24-bit " << values[i];
    }
}

TEST_F(AudioFileConvert, OfFourFloatChannelsKeepsTheFirstTwo)
{
    const fs::path path = dir / "quad.wav";
    std::vector<float> quad;
    for (int i = 0; i < 20000; ++i) {
        // The left channel is a whole number of 16-bit steps, so it must come back as exactly i %
        // 1000, and -0.25 is exactly -8192. The 0.75 on the channels to be dropped would change
        // either one if it were mixed in.
        quad.insert(quad.end(), {static_cast<float>(i % 1000) / 32768.0f, -0.25f, 0.75f, -0.75f});
    }
    ASSERT_TRUE(writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 88200, 4, quad));

    const std::vector<std::int16_t> out = decodeFile(path);
    ASSERT_EQ(out.size(), 2 * 20000u);
    for (std::size_t i = 0; i < 20000; ++i) {
        ASSERT_EQ(out[2 * i], static_cast<std::int16_t>(i % 1000)) << "frame " << i;
        ASSERT_EQ(out[2 * i + 1], -8192) << "frame " << i;
    }
}

// --- Resampling to 88200 Hz ---

struct RateRow
{
    int rate_hz;
    double left_hz;
    double right_hz;
};

using AudioFileResample = TempDirTable<RateRow>;

// Two seconds of a different tone per channel: the length scales by 88200 / rate, each tone
// keeps its frequency and level and stays on its side, and the output lines up in time with
// the input (the resampler's delay is removed), checked sample by sample against the sine.
TEST_P(AudioFileResample, KeepsLengthToneAndTiming)
{
    const RateRow row = GetParam();
    // Two seconds at the source rate, so the output should be 2 * 88200 = 176400 frames for every
    // row.
    const auto frames = static_cast<std::size_t>(2 * row.rate_hz);
    const fs::path path = dir / "in.wav";
    ASSERT_TRUE(writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, row.rate_hz, 2,
                           sines(frames, row.rate_hz, {row.left_hz, row.right_hz})));

    AudioFileReader reader;
    ASSERT_TRUE(reader.open(path.string())) << reader.error().message();
    EXPECT_TRUE(reader.info().resampled);
    EXPECT_FALSE(reader.info().passthrough);
    EXPECT_EQ(reader.info().source_rate_hz, row.rate_hz);
    EXPECT_EQ(reader.info().output_frames_estimate, 2 * 88200);
    const std::vector<std::int16_t> out = readAll(reader);
    EXPECT_FALSE(reader.failed()) << reader.error().message();

    const std::size_t out_frames = out.size() / 2;
    EXPECT_NEAR(static_cast<double>(out_frames), 2.0 * 88200, 1.0);
    // The window below ends at frame 44100 + 88200 = 132300, which is 3 * 88200 / 2. Stopping here
    // on a short output keeps the unchecked indexing inside the vector.
    ASSERT_GT(out_frames, 3u * 88200 / 2);
    // Middle second, away from the filter's edges.
    const std::size_t begin = 88200 / 2;
    const std::size_t end = begin + 88200;
    // The frequency tolerance is relative: at 1000 Hz it is 0.1 Hz.
    expectHalfScaleTone(out, 0, begin, row.left_hz, row.left_hz * 1e-4, 1e-3);
    expectHalfScaleTone(out, 1, begin, row.right_hz, row.right_hz * 1e-4, 1e-3);

    int worst = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double t = static_cast<double>(i) / 88200.0;
        for (int c = 0; c < 2; ++c) {
            const double hz = c == 0 ? row.left_hz : row.right_hz;
            // The input began at phase zero, so output frame i must equal the sine at i / 88200 s.
            // This is a sharp test of timing: at 1000 Hz the sine moves by up to 16384 * 2 * pi *
            // 1000 / 88200, about 1167 steps, from one frame to the next, so a shift of one frame
            // would far exceed the limit of 2.
            const long ideal =
                std::lround(0.5 * 32768.0 * std::sin(2.0 * std::numbers::pi * hz * t));
            worst = std::max(worst, static_cast<int>(std::labs(
                                        out[2 * i + static_cast<std::size_t>(c)] - ideal)));
        }
    }
    // Within 2 steps of 16-bit (1 measured): passband ripple and rounding, no shift in time.
    EXPECT_LE(worst, 2);
}

// The rates lie on both sides of 88200 Hz, so both raising and lowering are tried: 44100 is
// doubled exactly, 48000 scales by 147 / 80 and 192000 by 147 / 320. Each tone has to stay below
// half of its source rate.
INSTANTIATE_TEST_SUITE_P(Rates,
                         AudioFileResample,
                         ::testing::Values(RateRow{44100, 1000.0, 1500.0},
                                           RateRow{48000, 997.0, 2003.0},
                                           RateRow{22050, 440.0, 3000.0},
                                           RateRow{8000, 300.0, 1234.0},
                                           RateRow{96000, 1000.0, 9000.0},
                                           RateRow{192000, 5000.0, 250.0}),
                         [](const auto& row) { return std::to_string(row.param.rate_hz); });

TEST(AudioFileResampleChannels, MonoGoesToBothChannelsAndExtraChannelsAreDropped)
{
    TempDir dir;
    const fs::path mono = dir / "mono.wav";
    ASSERT_TRUE(writeAudio(mono, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1,
                           sines(44100, 44100, {1000.0})));
    const std::vector<std::int16_t> from_mono = decodeFile(mono);
    ASSERT_FALSE(from_mono.empty());
    for (std::size_t i = 0; i < from_mono.size() / 2; ++i) {
        // Equality of the two sides is all that is asked here; tone and level are checked by the
        // table above.
        ASSERT_EQ(from_mono[2 * i], from_mono[2 * i + 1]) << "frame " << i;
    }

    // Silence on the second channel, loud tones on the third and fourth: nothing of them may
    // reach the output's right side, and the left carries the first channel's tone.
    const fs::path quad = dir / "quad.wav";
    // The sine of a 0 Hz tone is exactly 0 in float, so the right side can be held to exact zeros
    // instead of to a small level.
    ASSERT_TRUE(writeAudio(quad, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 4,
                           sines(44100, 44100, {1000.0, 0.0, 700.0, 3100.0}, 0.9)));
    const std::vector<std::int16_t> from_quad = decodeFile(quad);
    // Over 160000 samples means over 80000 frames, the end of the window that toneHz reads below.
    ASSERT_GT(from_quad.size(), 2u * 80000);
    for (std::size_t i = 0; i < from_quad.size() / 2; ++i) {
        ASSERT_EQ(from_quad[2 * i + 1], 0) << "frame " << i;
    }
    EXPECT_NEAR(toneHz(from_quad, 0, 20000, 80000), 1000.0, 0.1);
}

// 16-bit PCM to be resampled is read as integers and scaled by the reader: the same as the same
// values in a float file (v / 32768, which libsndfile's float read of 16-bit PCM gives), sample
// for sample, for one, two and four channels, full scale both ways included.
TEST(AudioFileResampleShorts, SixteenBitGivesWhatTheSameValuesAsFloatsGive)
{
    TempDir dir;
    for (const int channels : {1, 2, 4}) {
        std::vector<short> values;
        std::uint32_t state = 99u + static_cast<std::uint32_t>(channels);
        for (std::size_t i = 0; i < 30001u * static_cast<std::size_t>(channels); ++i) {
            state = state * 1664525u + 1013904223u;
            const auto v = static_cast<short>(state >> 16);
            values.push_back(i % 997 == 0 ? short{-32768} : i % 991 == 0 ? short{32767} : v);
        }
        std::vector<float> floats;
        for (const short v : values) {
            floats.push_back(static_cast<float>(v) / 32768.0f);
        }
        const fs::path pcm = dir / ("pcm" + std::to_string(channels) + ".wav");
        const fs::path flt = dir / ("float" + std::to_string(channels) + ".wav");
        ASSERT_TRUE(writeAudio(pcm, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, channels, values));
        ASSERT_TRUE(writeAudio(flt, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, channels, floats));
        const std::vector<std::int16_t> from_pcm = decodeFile(pcm);
        ASSERT_GT(from_pcm.size(), 2u * 59000) << channels << " channels";
        EXPECT_EQ(from_pcm, decodeFile(flt)) << channels << " channels";
    }
}

// --- Compressed formats written by libsndfile ---

struct CodecRow
{
    const char* name;
    int format;
    int rate_hz;
};

using AudioFileCodec = TempDirTable<CodecRow>;

TEST_P(AudioFileCodec, RoundTripKeepsEachChannelsTone)
{
    const CodecRow row = GetParam();
    // Reading and writing are separate abilities of the library, so MP3 is checked for reading
    // here and every format for writing below. A missing codec skips the row and does not fail it.
    if ((row.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG && !AudioFileReader::readsMp3()) {
        GTEST_SKIP() << "this libsndfile reads no MP3";
    }
    if (!canWrite(row.format, row.rate_hz, 2)) {
        GTEST_SKIP() << "this libsndfile cannot write " << row.name;
    }
    const fs::path path = dir / "coded";
    const auto frames = static_cast<std::size_t>(2 * row.rate_hz);
    ASSERT_TRUE(
        writeAudio(path, row.format, row.rate_hz, 2, sines(frames, row.rate_hz, {1000.0, 1500.0})));

    AudioFileReader reader;
    ASSERT_TRUE(reader.open(path.string())) << reader.error().message();
    EXPECT_EQ(reader.info().source_rate_hz, row.rate_hz);
    EXPECT_EQ(reader.info().source_channels, 2);
    EXPECT_FALSE(reader.info().format_name.empty());
    const std::vector<std::int16_t> out = readAll(reader);
    ASSERT_FALSE(reader.failed()) << reader.error().message();
    // libsndfile writes the length of each (MP3 in a Xing tag): a whole file is not truncated.
    EXPECT_TRUE(reader.info().exact_length);
    // Asked after the whole stream has been read, because a shortfall or a decoder error in the
    // middle of a file shows up at the end and not at open.
    EXPECT_FALSE(reader.info().truncated) << reader.info().decode_error;

    // Encoders pad and trim a little at the ends; the lossy ones are held to their tone.
    const std::size_t out_frames = out.size() / 2;
    // Two per cent of 176400 frames, that is 3528 frames either way.
    EXPECT_NEAR(static_cast<double>(out_frames), 2.0 * 88200, 0.02 * 2 * 88200);
    ASSERT_GT(out_frames, 3u * 88200 / 2);
    // The window starts a quarter of a second in and ends at frame 110250, inside the length
    // asserted above. The tolerances are wider than for plain resampling because lossy coding
    // changes level and waveform.
    expectHalfScaleTone(out, 0, 88200 / 4, 1000.0, 0.5, 0.05);
    expectHalfScaleTone(out, 1, 88200 / 4, 1500.0, 0.5, 0.05);
}

// Opus takes just a few fixed rates, 48000 Hz among them and 44100 Hz not, so its row cannot
// simply be given the rate of the others.
INSTANTIATE_TEST_SUITE_P(
    Formats,
    AudioFileCodec,
    ::testing::Values(CodecRow{"FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100},
                      CodecRow{"FLAC24", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000},
                      CodecRow{"AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 48000},
                      CodecRow{"Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},
                      CodecRow{"Opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},
                      CodecRow{"MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AudioFileFormats, ListsWhatThisLibsndfileReads)
{
    const std::vector<std::string> names = AudioFileReader::readableFormats();
    const auto has = [&](const std::string& prefix) {
        // rfind with position 0 looks at the start of the string alone, so this is a test for a
        // prefix and tolerates whatever follows in the name.
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    };
    EXPECT_TRUE(has("WAV"));
    EXPECT_TRUE(has("AIFF"));
    EXPECT_TRUE(has("FLAC"));
    EXPECT_TRUE(has("OGG"));
    // Holds on builds with and without MP3: what matters is that the query and the list agree.
    EXPECT_EQ(AudioFileReader::readsMp3(), has("MPEG"));
}

// --- Streaming: chunk sizes do not change the frames ---

struct ChunkRow
{
    const char* name;
    int format;
    int rate_hz;
    int channels;
    std::size_t chunk;
};

using AudioFileChunks = TempDirTable<ChunkRow>;

TEST_P(AudioFileChunks, EqualOneBigRead)
{
    const ChunkRow row = GetParam();
    const fs::path path = dir / "in";
    std::vector<double> tones;
    for (int c = 0; c < row.channels; ++c) {
        // A different tone for each channel, 440 Hz, 880 Hz and so on, so a channel taken from the
        // wrong place changes the frames.
        tones.push_back(440.0 * (c + 1));
    }
    ASSERT_TRUE(
        writeAudio(path, row.format, row.rate_hz, row.channels, sines(30011, row.rate_hz, tones)));

    AudioFileReader whole;
    ASSERT_TRUE(whole.open(path.string())) << whole.error().message();
    // Room for the longest output in the table: 30011 frames at 32000 Hz become about 82718 at
    // 88200 Hz, so one read can take the whole stream.
    std::vector<std::int16_t> big(2 * 200000);
    const std::size_t n = whole.read(big.data(), 200000);
    big.resize(2 * n);
    // A further read that gives nothing shows that the big read reached the end and `big` is a
    // complete reference.
    EXPECT_EQ(whole.read(big.data(), 1), 0u);
    ASSERT_GT(n, 0u);

    EXPECT_EQ(decodeFile(path, row.chunk), big);

    // The bare loop makes the same choices and so the same frames.
    const BareDecodeResult bare = bareDecodeAndResample(path.string());
    EXPECT_EQ(bare.error, "");
    FrameDigest digest;
    // The digest takes the pointer and a count of frames, not of samples.
    digest.add(big.data(), n);
    EXPECT_EQ(bare.digest.frames, static_cast<std::int64_t>(n));
    EXPECT_EQ(bare.digest.value, digest.value);
}

INSTANTIATE_TEST_SUITE_P(
    Paths,
    AudioFileChunks,
    ::testing::Values(
        ChunkRow{"passthrough stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2, 1},
        ChunkRow{"passthrough stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2, 4097},
        ChunkRow{"passthrough mono", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 1, 7},
        ChunkRow{"passthrough six", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 6, 3001},
        ChunkRow{"float stereo", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 88200, 2, 1},
        ChunkRow{"float five", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 88200, 5, 9999},
        ChunkRow{"resampled stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 1},
        ChunkRow{"resampled stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 8193},
        ChunkRow{"resampled mono", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 48000, 1, 13},
        ChunkRow{"resampled three", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32000, 3, 1000}),
    [](const auto& row) {
        // Several rows share a name and differ in chunk size, so the size is appended to keep the
        // names distinct, and the spaces give way to underscores: "passthrough stereo" in reads of
        // 4097 becomes passthrough_stereo_4097.
        std::string name = std::string(row.param.name) + "_" + std::to_string(row.param.chunk);
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST(AudioFileStreaming, ReadAllocatesNothing)
{
    TempDir dir;
    const fs::path resampled = dir / "r.wav";
    const fs::path passthrough = dir / "p.wav";
    ASSERT_TRUE(writeAudio(resampled, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 3,
                           sines(100000, 44100, {100.0, 200.0, 300.0})));
    ASSERT_TRUE(writeAudio(passthrough, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 1,
                           testShorts(100000, 1, 4)));
    // One file goes through the resampler from three float channels, the other through the
    // pass-through path from mono, so both ways of filling the buffer are counted.
    for (const fs::path& path : {resampled, passthrough}) {
        AudioFileReader reader;
        ASSERT_TRUE(reader.open(path.string())) << reader.error().message();
        std::vector<std::int16_t> buf(2 * 1000);
        // Taken after the open and after the buffer exists, as both may allocate; between the two
        // counts there is nothing but the reading loop.
        const std::size_t before = allocationCount();
        std::int64_t total = 0;
        std::size_t n = 0;
        while ((n = reader.read(buf.data(), 1000)) > 0) {
            total += static_cast<std::int64_t>(n);
        }
        EXPECT_EQ(allocationCount(), before) << path;
        // Shows that the loop really read: an early end would also allocate nothing. The
        // pass-through file gives 100000 frames and the resampled one about twice that.
        EXPECT_GT(total, 99000) << path;
        EXPECT_FALSE(reader.failed());
    }
}

TEST(AudioFileStreaming, OpeningAgainStartsTheNewFile)
{
    TempDir dir;
    const std::vector<std::int16_t> first = testShorts(5000, 2, 5);
    const std::vector<std::int16_t> second = testShorts(3000, 2, 6);
    ASSERT_TRUE(writeAudio(dir / "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2, first));
    ASSERT_TRUE(writeAudio(dir / "b.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2, second));

    AudioFileReader reader;
    ASSERT_TRUE(reader.open((dir / "a.wav").string()));
    std::vector<std::int16_t> buf(2 * 100);
    // Leaves the first file partly read, so the next open has a stream position and a frame count
    // to reset.
    ASSERT_EQ(reader.read(buf.data(), 100), 100u);
    ASSERT_TRUE(reader.open((dir / "b.wav").string()));
    EXPECT_EQ(reader.framesDelivered(), 0);
    EXPECT_EQ(readAll(reader), second);

    // A failed open does not bring back the file before it: the next read gives 0 frames. The open
    // after that must clear the failure and start from the first frame.
    ASSERT_FALSE(reader.open((dir / "missing.wav").string()));
    EXPECT_EQ(reader.read(buf.data(), 100), 0u);
    ASSERT_TRUE(reader.open((dir / "a.wav").string()));
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(readAll(reader), first);
}

TEST(AudioFileStreaming, AMovedReaderCarriesOnWhereItWas)
{
    TempDir dir;
    const std::vector<std::int16_t> samples = testShorts(5000, 2, 12);
    ASSERT_TRUE(writeAudio(dir / "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2, samples));

    AudioFileReader first;
    ASSERT_TRUE(first.open((dir / "a.wav").string()));
    std::vector<std::int16_t> out(2 * 1000);
    ASSERT_EQ(first.read(out.data(), 1000), 1000u);
    // From here on the stream belongs to `second`, and `first` is not used again. The 1000 frames
    // read before the move and the 4000 after it must join without a gap or a repeat, and the
    // count carries on to 5000.
    AudioFileReader second = std::move(first);
    const std::vector<std::int16_t> rest = readAll(second);
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, samples);
    EXPECT_EQ(second.framesDelivered(), 5000);
}

// --- Bad input: refused at open with the file and the reason named ---

struct BadInputRow
{
    const char* name;
    // Makes the input inside `dir` and returns its path.
    fs::path (*make)(const fs::path& dir);
    // A part of the message to look for, not the whole reason.
    const char* reason;
};

namespace {

fs::path wavOf(const fs::path& dir, std::size_t frames)
{
    const fs::path path = dir / "whole.wav";
    writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, testShorts(frames, 2, 7));
    return path;
}

// Cuts a valid WAV with 4000 bytes of samples. A plain PCM header has 44 bytes: 12 for RIFF and
// WAVE, 24 for the format chunk and 8 for the data chunk's head. So 10 bytes end before the WAVE
// mark is complete, 30 end inside the format chunk, and 44 leave a whole header without samples.
fs::path prefixOf(const fs::path& dir, std::size_t bytes)
{
    const std::string whole = readBytes(wavOf(dir, 1000));
    const fs::path path = dir / "cut.wav";
    writeBytes(path, whole.substr(0, bytes));
    return path;
}

} // namespace

using AudioFileBadInput = TempDirTable<BadInputRow>;

TEST_P(AudioFileBadInput, IsRefusedWithAReason)
{
    const fs::path path = GetParam().make(dir.path());
    AudioFileReader reader;
    EXPECT_FALSE(reader.open(path.string()));
    EXPECT_TRUE(reader.failed());
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.error().path, path.string());
    const std::string message = reader.error().message();
    // The message has to begin with the path in quotes, so rfind is held to position 0; the reason
    // is searched for anywhere after that.
    EXPECT_EQ(message.rfind("cannot analyse '" + path.string() + "': ", 0), 0u) << message;
    EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
    std::int16_t buf[2 * 16];
    // Reading after a refused open gives 0 frames and must not clear the failure.
    EXPECT_EQ(reader.read(buf, 16), 0u);
    EXPECT_TRUE(reader.failed());

    const BareDecodeResult bare = bareDecodeAndResample(path.string());
    EXPECT_EQ(bare.digest.frames, 0);
    // The bare loop has to refuse the same input for the same reason, word for word.
    EXPECT_EQ(bare.error, reader.error().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    AudioFileBadInput,
    ::testing::Values(
        BadInputRow{"missing", [](const fs::path& d) { return d / "nothing here.wav"; },
                    "no such file"},
        BadInputRow{"directory",
                    [](const fs::path& d) {
                        fs::create_directory(d / "folder.wav");
                        return d / "folder.wav";
                    },
                    "is a directory"},
        BadInputRow{"fifo",
                    [](const fs::path& d) {
                        ::mkfifo((d / "pipe.wav").c_str(), 0600);
                        // Opening a pipe for reading waits until someone opens it for writing, and
                        // nobody does here. The refusal therefore has to come from the kind of
                        // file, or the test would hang.
                        return d / "pipe.wav";
                    },
                    "not a regular file"},
        BadInputRow{"empty",
                    [](const fs::path& d) {
                        writeBytes(d / "empty.wav", "");
                        return d / "empty.wav";
                    },
                    "file is empty"},
        BadInputRow{"header cut in the magic", [](const fs::path& d) { return prefixOf(d, 10); },
                    "not an audio format"},
        BadInputRow{"header cut in the format chunk",
                    [](const fs::path& d) { return prefixOf(d, 30); }, "corrupt or truncated"},
        BadInputRow{"header without its data", [](const fs::path& d) { return prefixOf(d, 44); },
                    "contains no audio"},
        BadInputRow{"garbage bytes",
                    [](const fs::path& d) {
                        // A fixed seed gives the same noise in every run, so a failure can be
                        // repeated.
                        std::mt19937 rng(11);
                        std::string bytes(65536, '\0');
                        for (char& b : bytes) {
                            b = static_cast<char>(rng() & 0xff);
                        }
                        writeBytes(d / "noise.wav", bytes);
                        return d / "noise.wav";
                    },
                    "not an audio format"},
        BadInputRow{"text",
                    [](const fs::path& d) {
                        std::string text;
                        for (int i = 0; i < 500; ++i) {
                            text += "this is not audio at all\n";
                        }
                        // The extension promises an MP3, but the refusal has to follow from the
                        // contents.
                        writeBytes(d / "notes.mp3", text);
                        return d / "notes.mp3";
                    },
                    "not an audio format"},
        BadInputRow{"zero-frame WAV",
                    [](const fs::path& d) {
                        writeAudio(d / "zero.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2,
                                   std::vector<std::int16_t>{});
                        return d / "zero.wav";
                    },
                    "contains no audio"},
        BadInputRow{"implausible rate",
                    [](const fs::path& d) {
                        writeAudio(d / "slow.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 10, 2,
                                   testShorts(100, 2, 8));
                        return d / "slow.wav";
                    },
                    "sample rate of 10 Hz"}),
    [](const auto& row) {
        std::string name = row.param.name;
        // isalnum is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        std::replace_if(
            name.begin(), name.end(),
            [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

// --- Damage past the header ---

class AudioFileDamage : public ::testing::Test
{
  protected:
    TempDir dir;
};

// libsndfile trusts the file's length over a data chunk that claims more: the frames that
// are there come through unchanged, the stream ends without an error and the reader tells the
// cut.
TEST_F(AudioFileDamage, TruncatedWavDataDecodesWhatIsThere)
{
    const std::vector<std::int16_t> samples = testShorts(10000, 2, 9);
    const fs::path whole = dir / "whole.wav";
    ASSERT_TRUE(writeAudio(whole, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2, samples));
    const std::string bytes = readBytes(whole);
    // A stereo 16-bit frame takes 4 bytes, so what is left over is the header; this relies on the
    // samples being the last thing in the file.
    const std::size_t header = bytes.size() - 4 * 10000;
    const std::size_t kept_frames = 4321;
    const fs::path cut = dir / "cut.wav";
    // Keeps 4 * 4321 + 3 = 17287 bytes of samples. The 3 odd bytes are less than a frame and must
    // not be delivered or counted.
    writeBytes(cut, bytes.substr(0, header + 4 * kept_frames + 3)); // and a partial frame

    AudioFileReader reader;
    ASSERT_TRUE(reader.open(cut.string())) << reader.error().message();
    EXPECT_EQ(reader.info().source_frames, static_cast<std::int64_t>(kept_frames));
    EXPECT_TRUE(reader.info().truncated);
    // The declared length comes from the header, about 0.113 s, and the present one from the bytes
    // that are there, about 0.049 s. Both can be compared exactly because the test does the same
    // division.
    EXPECT_EQ(reader.info().declared_duration_s, 10000.0 / 88200.0);
    EXPECT_EQ(reader.info().present_duration_s, static_cast<double>(kept_frames) / 88200.0);
    const std::vector<std::int16_t> out = readAll(reader);
    EXPECT_FALSE(reader.failed()) << reader.error().message();
    EXPECT_EQ(out,
              std::vector<std::int16_t>(
                  samples.begin(), samples.begin() + 2 * static_cast<std::ptrdiff_t>(kept_frames)));
}

// --- Truncation told from the header ---

// Sets the 32-bit little-endian size field that follows the first `chunk` id in a RIFF file.
void setRiffSize(std::string& bytes, std::string_view chunk, std::uint32_t size)
{
    // Finds the first match, which is the chunk's head as long as the id does not occur earlier in
    // the header. The size starts 4 bytes on, after the id itself.
    const std::size_t at = bytes.find(chunk);
    ASSERT_NE(at, std::string::npos) << chunk;
    for (std::size_t i = 0; i < 4; ++i) {
        // Lowest byte first: 0x7ffffff0 is stored as f0 ff ff 7f. Overwriting in place leaves the
        // file's length and all other offsets as they were.
        bytes[at + 4 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
}

struct CutRow
{
    const char* name;
    int format;
    std::size_t keep_bytes;           ///< bytes of the written file kept; 0: all
    void (*patch)(std::string& riff); ///< changes the header before the cut; may be null
    bool truncated;
    double tolerance_s; ///< of the declared length; 0: exact
};

using AudioFileTruncation = TempDirTable<CutRow>;

// 2 s of stereo at 44100 Hz. A file cut short says so, with the length its header declares and
// the length it holds, and still delivers what it holds; a complete file, one whose RIFF size
// alone is wrong, and one whose data size is the "length unknown" placeholder do not.
TEST_P(AudioFileTruncation, IsToldFromTheDeclaredDataSize)
{
    const CutRow row = GetParam();
    // Here 88200 is two seconds at the source rate of 44100 Hz, not one second at the output rate.
    constexpr std::size_t frames = 88200;
    const fs::path whole = dir / "whole";
    ASSERT_TRUE(writeAudio(whole, row.format, 44100, 2, testShorts(frames, 2, 12)));
    std::string bytes = readBytes(whole);
    if (row.patch != nullptr) {
        // The header is changed while the file is whole, and the cut follows, so a row can combine
        // both.
        row.patch(bytes);
    }
    if (row.keep_bytes != 0) {
        // Makes sure that the row really shortens the file; resize would otherwise pad it with
        // zero bytes.
        ASSERT_LT(row.keep_bytes, bytes.size());
        bytes.resize(row.keep_bytes);
    }
    const fs::path path = dir / "file";
    writeBytes(path, bytes);

    AudioFileReader reader;
    ASSERT_TRUE(reader.open(path.string())) << reader.error().message();
    const AudioFileInfo& info = reader.info();
    EXPECT_EQ(info.truncated, row.truncated);
    ASSERT_GT(info.source_frames, 0);
    // Follows what the file holds, whatever its header says. The 16-bit WAV cut to 100000 bytes
    // has 99956 bytes after a 44-byte header, which is 24989 frames or about 0.567 s.
    const double present_s = static_cast<double>(info.source_frames) / 44100.0;
    EXPECT_EQ(info.present_duration_s, present_s);
    if (row.truncated) {
        EXPECT_LT(info.source_frames, static_cast<std::int64_t>(frames));
        // With a tolerance of 0 this asks for exactly 2 s.
        EXPECT_NEAR(info.declared_duration_s, 2.0, row.tolerance_s);
    } else {
        // With no cut told, the declared length equals the present one. That includes the cut file
        // of unknown length, whose header gives nothing to hold the data against.
        EXPECT_EQ(info.declared_duration_s, present_s);
    }
    const std::vector<std::int16_t> out = readAll(reader);
    EXPECT_FALSE(reader.failed()) << reader.error().message();
    // Resampled to 88200 Hz: twice the frames there are, to a frame.
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 2.0 * static_cast<double>(info.source_frames),
                1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    AudioFileTruncation,
    ::testing::Values(
        CutRow{"complete WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0, nullptr, false, 0.0},
        CutRow{"WAV cut to 100000 bytes", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 100000, nullptr, true,
               0.0},
        CutRow{"float WAV cut", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 100000, nullptr, true, 0.0},
        // In proportion to whole blocks of 2041 frames: here 25 blocks for 24.4.
        CutRow{"IMA ADPCM WAV cut", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 50000, nullptr, true, 0.1},
        CutRow{"complete AIFF", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 0, nullptr, false, 0.0},
        CutRow{"AIFF cut to 100000 bytes", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 100000, nullptr, true,
               0.0},
        CutRow{"AU cut to 100000 bytes", SF_FORMAT_AU | SF_FORMAT_PCM_16, 100000, nullptr, true,
               0.0},
        CutRow{"WAV whose RIFF size alone is too large", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0,
               [](std::string& b) { setRiffSize(b, "RIFF", 0x7ffffff0u); }, false, 0.0},
        CutRow{"WAV of unknown length (0xFFFFFFFF)", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 0,
               [](std::string& b) {
                   // Both fields get the placeholder, the outer RIFF size and the size of the data
                   // chunk, so neither one declares a length.
                   setRiffSize(b, "RIFF", 0xffffffffu);
                   setRiffSize(b, "data", 0xffffffffu);
               },
               false, 0.0},
        CutRow{"WAV of unknown length (0xFFFFFFFF) cut", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 100000,
               [](std::string& b) {
                   setRiffSize(b, "RIFF", 0xffffffffu);
                   setRiffSize(b, "data", 0xffffffffu);
               },
               false, 0.0}),
    [](const auto& row) {
        std::string name = row.param.name;
        std::replace_if(
            name.begin(), name.end(),
            [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

// A FLAC stream cut in half loses sync: the frames before the damage are delivered, then the
// stream ends, the file counted as truncated (as a cut WAV is) with the decoder's reason, not
// failed; the same on the resampling path.
TEST_F(AudioFileDamage, DecodeErrorMidStreamIsATruncation)
{
    // 88200 Hz takes the pass-through path and 44100 Hz the resampler.
    for (const int rate_hz : {88200, 44100}) {
        const std::vector<std::int16_t> samples = testShorts(100000, 2, 10);
        const fs::path whole = dir / "whole.flac";
        ASSERT_TRUE(writeAudio(whole, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, rate_hz, 2, samples));
        const std::string bytes = readBytes(whole);
        const fs::path cut = dir / "cut.flac";
        writeBytes(cut, bytes.substr(0, bytes.size() / 2));

        AudioFileReader reader;
        ASSERT_TRUE(reader.open(cut.string())) << reader.error().message();
        // The order matters: at open the flag is still false, and it is readAll that runs into the
        // damage and sets it.
        EXPECT_FALSE(reader.info().truncated) << "the header alone cannot tell";
        const std::vector<std::int16_t> out = readAll(reader, 1000);
        EXPECT_FALSE(reader.failed()) << reader.error().message();
        const AudioFileInfo& info = reader.info();
        EXPECT_TRUE(info.truncated) << rate_hz;
        EXPECT_TRUE(info.decode_error.starts_with("decoding failed ")) << info.decode_error;
        EXPECT_EQ(info.declared_duration_s, 100000.0 / rate_hz);
        EXPECT_GT(info.present_duration_s, 0.0);
        EXPECT_LT(info.present_duration_s, info.declared_duration_s);
        ASSERT_GT(out.size(), 0u);
        // The frames of a complete file after conversion: 200000 samples at 88200 Hz, 400000 at
        // 44100 Hz. The intermediate product is about 1.76e10, too large for 32 bits, hence the
        // std::size_t.
        ASSERT_LT(out.size(), 2 * std::size_t{100000} * 88200 / static_cast<std::size_t>(rate_hz));
        // Without a resampler the delivered frames are the source's own, so length and contents
        // can be compared exactly. `out` was just shown to be shorter than `samples`, which
        // std::equal needs as it takes no end for the second range.
        if (rate_hz == 88200) {
            EXPECT_EQ(info.present_duration_s, static_cast<double>(out.size() / 2) / 88200.0);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), samples.begin()));
        }
        std::int16_t buf[2];
        // The end is lasting: reading again gives no frames.
        EXPECT_EQ(reader.read(buf, 1), 0u);
    }
}

// A WAV whose file shrinks while it is read (a copy still being written over, a disk that lets
// go): the header said more than came, so at the end of the stream the reader tells the cut,
// with the length that was there to read.
TEST_F(AudioFileDamage, AFileCutWhileReadIsTruncatedAtTheEnd)
{
    const std::vector<std::int16_t> samples = testShorts(200000, 2, 13);
    const fs::path path = dir / "shrinking.wav";
    ASSERT_TRUE(writeAudio(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 88200, 2, samples));
    const std::size_t header = readBytes(path).size() - 4 * 200000;

    AudioFileReader reader;
    ASSERT_TRUE(reader.open(path.string())) << reader.error().message();
    EXPECT_FALSE(reader.info().truncated);
    std::vector<std::int16_t> buf(2 * 4096);
    ASSERT_EQ(reader.read(buf.data(), 4096), 4096u);
    constexpr std::size_t kept_frames = 50000;
    // Shortens the file under the open reader. The 50000 frames kept lie well past the 4096
    // already read, so there is good data left before the cut.
    fs::resize_file(path, header + 4 * kept_frames);
    std::size_t frames = 4096;
    // The total starts at 4096 for the read made before the cut, so it can be compared with all
    // that was kept.
    for (std::size_t n = 0; (n = reader.read(buf.data(), 4096)) > 0;) {
        frames += n;
    }
    EXPECT_FALSE(reader.failed()) << reader.error().message();
    EXPECT_EQ(frames, kept_frames);
    const AudioFileInfo& info = reader.info();
    EXPECT_TRUE(info.truncated);
    // The decoder itself met no error; the cut shows just as a shortfall against the header,
    // unlike in the damaged FLAC above.
    EXPECT_EQ(info.decode_error, "");
    EXPECT_EQ(info.declared_duration_s, 200000.0 / 88200.0);
    EXPECT_EQ(info.present_duration_s, static_cast<double>(kept_frames) / 88200.0);
}

// An MP3 without a tag that counts its frames (here: libsndfile's own file with its Xing frame
// taken out): the decoder's length is a guess from the file's size, so coming up short of it
// is no proof of a cut; with the tag, it is.
TEST_F(AudioFileDamage, AnMp3IsHeldToItsLengthOnlyWhenATagCountsItsFrames)
{
    if (!AudioFileReader::readsMp3() ||
        !canWrite(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2)) {
        GTEST_SKIP() << "this libsndfile reads or writes no MP3";
    }
    const fs::path whole = dir / "whole.mp3";
    ASSERT_TRUE(writeAudio(whole, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2,
                           sines(441000, 44100, {1000.0, 1500.0})));
    const std::string bytes = readBytes(whole);
    // The first frame (the Xing tag) runs up to the next frame header of the same kind.
    const std::size_t first = bytes.find('\xff');
    ASSERT_NE(first, std::string::npos);
    // Steps over the 4-byte header, then looks for 0xff followed by the same second byte, which
    // holds the version, layer and protection bits and so is alike in frames of one stream.
    std::size_t next = first + 4;
    while (next + 1 < bytes.size() &&
           !(bytes[next] == '\xff' && bytes[next + 1] == bytes[first + 1])) {
        ++next;
    }
    // Proves that the piece about to be removed is the tag frame; had the search stopped
    // elsewhere, the untagged case would mean nothing.
    ASSERT_NE(bytes.substr(first, next - first).find("Xing"), std::string::npos);
    const std::string untagged = bytes.substr(0, first) + bytes.substr(next);

    struct Case
    {
        const char* name;
        std::string bytes;
        bool exact;
        bool truncated;
    };
    const Case cases[] = {
        {"tagged, whole", bytes, true, false},
        {"tagged, cut in half", bytes.substr(0, bytes.size() / 2), true, true},
        {"untagged, cut in half", untagged.substr(0, untagged.size() / 2), false, false}};
    for (const Case& c : cases) {
        const fs::path path = dir / "file.mp3";
        writeBytes(path, c.bytes);
        AudioFileReader reader;
        ASSERT_TRUE(reader.open(path.string())) << c.name << ": " << reader.error().message();
        // The stream is read to its end before the flags are checked, since the shortfall is known
        // only then.
        const std::size_t frames = readAll(reader).size() / 2;
        EXPECT_FALSE(reader.failed()) << c.name << ": " << reader.error().message();
        EXPECT_EQ(reader.info().exact_length, c.exact) << c.name;
        EXPECT_EQ(reader.info().truncated, c.truncated) << c.name;
        if (c.truncated) {
            // 441000 frames at 44100 Hz; the tag still tells the full length although half of the
            // file is gone.
            EXPECT_EQ(reader.info().declared_duration_s, 10.0) << c.name;
            EXPECT_NEAR(reader.info().present_duration_s, static_cast<double>(frames) / 88200.0,
                        0.001)
                << c.name;
            // Half of the file should hold about 5 s; the limit leaves room for frames of unequal
            // size.
            EXPECT_LT(reader.info().present_duration_s, 6.0) << c.name;
        }
    }
}

// Whatever is cut off or overwritten, reading ends, in bounded length, and any failure names
// the file. A light sweep over the compressed formats; the fuzzer goes further.
TEST_F(AudioFileDamage, CutOrOverwrittenFilesEndCleanly)
{
    const std::vector<float> audio = sines(48000, 48000, {1000.0, 1500.0});
    const int formats[] = {
        SF_FORMAT_FLAC | SF_FORMAT_PCM_16, SF_FORMAT_OGG | SF_FORMAT_VORBIS,
        SF_FORMAT_OGG | SF_FORMAT_OPUS,    SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
        SF_FORMAT_AIFF | SF_FORMAT_PCM_16, SF_FORMAT_WAV | SF_FORMAT_FLOAT};
    for (int format : formats) {
        // A codec this library cannot write is passed over, so the others still run.
        if (!canWrite(format, 48000, 2)) {
            continue;
        }
        const fs::path whole = dir / "whole";
        ASSERT_TRUE(writeAudio(whole, format, 48000, 2, audio));
        const std::string bytes = readBytes(whole);
        for (double at : {0.1, 0.5, 0.9}) {
            for (bool overwrite : {false, true}) {
                std::string damaged = bytes;
                const auto pos = static_cast<std::size_t>(at * static_cast<double>(bytes.size()));
                if (overwrite) {
                    // Overwrites up to 700 bytes from the position on and stops at the end of the
                    // file, so its length does not change. The bytes follow from the index, which
                    // makes each run damage the file in the same way.
                    for (std::size_t i = pos; i < std::min(bytes.size(), pos + 700); ++i) {
                        damaged[i] = static_cast<char>((i * 131 + 7) & 0xff);
                    }
                } else {
                    damaged.resize(pos);
                }
                const fs::path path = dir / "damaged";
                writeBytes(path, damaged);
                AudioFileReader reader;
                std::size_t frames = 0;
                // Refusing the file and reading part of it are both accepted; what is checked is
                // the bound on the frames and the form of any error.
                if (reader.open(path.string())) {
                    frames = readAll(reader).size() / 2;
                }
                // One second of sound is 88200 output frames, so with a tenth on top the limit is
                // 97020. It catches a reader that goes on making frames out of damaged data.
                EXPECT_LE(frames, 88200u + 88200u / 10) << std::hex << format << " at " << at;
                if (reader.failed()) {
                    EXPECT_EQ(reader.error().message().rfind("cannot analyse '" + path.string(), 0),
                              0u);
                    EXPECT_FALSE(reader.error().reason.empty());
                }
            }
        }
    }
}
