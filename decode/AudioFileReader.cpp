// SPDX-License-Identifier: MIT
#include "AudioFileReader.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// Samples (all channels) per libsndfile read; a chunk holds at least one frame.
constexpr std::size_t chunk_samples = 16384;
// Frames per channel of resampled output held at once.
constexpr std::size_t resampled_frames = 8192;
// Rates outside this range are taken as a corrupt header: a 1 Hz header on a large file
// would otherwise ask for billions of output frames.
constexpr int min_source_rate_hz = 1000;
constexpr int max_source_rate_hz = 1536000;

// libsndfile keeps the error of a failed open in one process-wide variable: serialise opens
// so that parallel analyses each read their own failure.
std::mutex sf_open_mutex;

struct SndfileCloser
{
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

struct SoxrDeleter
{
    void operator()(soxr* resampler) const { soxr_delete(resampler); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDeleter>;

// Owns a file descriptor; libsndfile is told not to close it.
class Descriptor
{
  public:
    Descriptor() = default;
    explicit Descriptor(int fd_) : fd(fd_) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    void reset()
    {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
    int get() const { return fd; }

  private:
    int fd = -1;
};

std::string sfFormatName(int format, int command)
{
    SF_FORMAT_INFO format_info{};
    format_info.format = format;
    if (sf_command(nullptr, command, &format_info, sizeof format_info) != 0 ||
        format_info.name == nullptr) {
        return "unknown";
    }
    return format_info.name;
}

std::string formatName(int format)
{
    return sfFormatName(format & SF_FORMAT_TYPEMASK, SFC_GET_FORMAT_INFO) + ", " +
           sfFormatName(format & SF_FORMAT_SUBMASK, SFC_GET_FORMAT_INFO);
}

// libsndfile's SFE_BAD_FILE ("File does not exist or is not a regular file").
constexpr int bad_file_code = 7;

// Reason for a failed sf_open, from libsndfile's public error classes.
std::string openFailureReason(int code, const char* text)
{
    const std::string detail = std::string(" (libsndfile: ") + (text ? text : "no detail") + ")";
    switch (code) {
    case SF_ERR_UNRECOGNISED_FORMAT:
        return "not an audio format this program can read" + detail;
    case SF_ERR_SYSTEM:
        return "cannot read the file" + detail;
    case SF_ERR_UNSUPPORTED_ENCODING:
        return "the audio encoding is not supported" + detail;
    case bad_file_code:
        // Said of a regular file (checked before), this is the MPEG probe giving up on a
        // damaged stream; its text about pipes would mislead.
        return "the file is corrupt or truncated";
    default: // SF_ERR_MALFORMED_FILE and libsndfile's own parse errors
        return "the file is corrupt or truncated" + detail;
    }
}

std::string systemReason(int err)
{
    switch (err) {
    case ENOENT:
        return "no such file";
    case EACCES:
    case EPERM:
        return "permission denied (check the file's read permission)";
    case EISDIR:
        return "is a directory, not an audio file";
    default:
        return std::string("cannot open the file (") + std::strerror(err) + ")";
    }
}

// Keeps the first two channels of `frames` interleaved frames of `in_channels` each, in
// place (the destination never runs ahead of the source); one or two channels stay as they are.
void keepFirstTwoChannels(float* samples, std::size_t frames, int in_channels)
{
    if (in_channels <= 2) {
        return;
    }
    const auto in_step = static_cast<std::size_t>(in_channels);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[2 * i] = samples[in_step * i];
        samples[2 * i + 1] = samples[in_step * i + 1];
    }
}

// The first two channels (or the one) of `frames` interleaved 16-bit frames of `in_channels`
// each, as floats v / 32768: exactly the floats libsndfile's float read gives for 16-bit PCM.
void shortsToFloats(const std::int16_t* in, std::size_t frames, int in_channels, float* out)
{
    constexpr float scale = 1.0f / 32768.0f; // a power of two: every product is exact
    if (in_channels <= 2) {
        const std::size_t count = frames * static_cast<std::size_t>(in_channels);
        std::size_t i = 0;
#if defined(__SSE2__)
        // Eight at a time: widened to 32 bits with their signs, to float (exact), scaled.
        const __m128 factor = _mm_set1_ps(scale);
        for (; i + 8 <= count; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
            const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
            _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(low), factor));
            _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), factor));
        }
#endif
        for (; i < count; ++i) {
            out[i] = static_cast<float>(in[i]) * scale;
        }
        return;
    }
    const auto in_step = static_cast<std::size_t>(in_channels);
    for (std::size_t i = 0; i < frames; ++i) {
        out[2 * i] = static_cast<float>(in[in_step * i]) * scale;
        out[2 * i + 1] = static_cast<float>(in[in_step * i + 1]) * scale;
    }
}

SoxrPtr makeResampler(int source_rate_hz, int channels, std::string& error)
{
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    // One thread: files are analysed in parallel, one per core.
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t soxr_error = nullptr;
    SoxrPtr resampler(soxr_create(source_rate_hz, AudioFileReader::output_rate_hz,
                                  static_cast<unsigned>(channels), &soxr_error, &io, &quality,
                                  &runtime));
    if (soxr_error != nullptr || !resampler) {
        error = std::string("cannot set up the resampler (soxr: ") +
                (soxr_error ? soxr_error : "no detail") + ")";
        resampler.reset();
    }
    return resampler;
}

// Opens and checks a file for reading; returns the reason it cannot be read, or "".
std::string openSource(const std::string& path, Descriptor& fd, SndfilePtr& file, SF_INFO& sf_info)
{
    // Open the descriptor ourselves: errno names the fault exactly, O_NONBLOCK keeps a FIFO
    // from blocking the open, and fstat on the open file leaves no gap for a swap.
    const int raw_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (raw_fd < 0) {
        return systemReason(errno);
    }
    fd = Descriptor(raw_fd);
    struct stat st
    {
    };
    if (::fstat(raw_fd, &st) != 0) {
        return systemReason(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return systemReason(EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        return "not a regular file (a device, pipe or socket cannot be analysed)";
    }
    if (st.st_size == 0) {
        return "file is empty";
    }
    const int flags = ::fcntl(raw_fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(raw_fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    {
        const std::lock_guard<std::mutex> lock(sf_open_mutex);
        file.reset(sf_open_fd(raw_fd, SFM_READ, &sf_info, SF_FALSE));
        if (!file) {
            return openFailureReason(sf_error(nullptr), sf_strerror(nullptr));
        }
    }
    if (sf_info.channels < 1) {
        return "the file is corrupt: it declares no channels";
    }
    if (sf_info.samplerate < min_source_rate_hz || sf_info.samplerate > max_source_rate_hz) {
        return "the file is corrupt or unusual: its sample rate of " +
               std::to_string(sf_info.samplerate) + " Hz is outside " +
               std::to_string(min_source_rate_hz) + " to " + std::to_string(max_source_rate_hz) +
               " Hz";
    }
    if (sf_info.frames == 0) {
        return "contains no audio";
    }
    return {};
}

// A data chunk's size as the header declares it and as the file holds it, in bytes of audio.
struct DataChunkSizes
{
    std::uint64_t declared = 0;
    std::uint64_t present = 0;
};

// The sizes libsndfile logged for the audio data when the header declares more than the file
// holds: "data : 352800 (should be 99956)" for WAV, " SSND : 176408 (should be 29920)" for
// AIFF, "  Data Size   : 352800 (should be 99976)" for AU. The RIFF and FORM lines say
// "should be" too, also of complete files whose outer size alone is wrong: only the data
// chunk's line counts.
std::optional<DataChunkSizes> cutDataChunk(SNDFILE* file)
{
    struct Label
    {
        std::string_view name;
        std::uint64_t lead; ///< bytes the chunk holds before the audio
    };
    // AIFF's SSND chunk starts with 8 bytes of offset and block size.
    static constexpr Label labels[] = {{"data", 0}, {"SSND", 8}, {"Data Size", 0}};
    std::array<char, 16384> log{};
    sf_command(file, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
    const std::string_view text(log.data(), ::strnlen(log.data(), log.size()));
    auto skip = [](std::string_view& rest, std::string_view prefix) {
        if (!rest.starts_with(prefix)) {
            return false;
        }
        rest.remove_prefix(prefix.size());
        return true;
    };
    auto skipSpaces = [](std::string_view& rest) {
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    };
    auto number = [](std::string_view& rest, std::uint64_t& value) {
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
        return ec == std::errc{};
    };
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t newline = std::min(text.find('\n', begin), text.size());
        std::string_view line = text.substr(begin, newline - begin);
        begin = newline + 1;
        skipSpaces(line);
        for (const Label& label : labels) {
            std::string_view rest = line;
            if (!skip(rest, label.name)) {
                continue;
            }
            skipSpaces(rest);
            std::uint64_t declared = 0;
            std::uint64_t present = 0;
            if (!(skip(rest, ": ") && number(rest, declared) && skip(rest, " (should be ") &&
                  number(rest, present) && rest == ")")) {
                continue;
            }
            // What a recorder writes before it knows the length: the size is not said.
            if (declared == 0 || declared == 0xFFFFFFFFu || present < label.lead) {
                return std::nullopt;
            }
            return DataChunkSizes{declared - std::min(declared, label.lead), present - label.lead};
        }
    }
    return std::nullopt;
}

// Bytes of one sample in a fixed-size encoding; 0 for codecs whose frames vary in size.
int bytesPerSample(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return 1;
    case SF_FORMAT_PCM_16:
        return 2;
    case SF_FORMAT_PCM_24:
        return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
        return 4;
    case SF_FORMAT_DOUBLE:
        return 8;
    default:
        return 0;
    }
}

// A 32-bit big-endian number at p.
std::uint32_t bigEndian32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// Whether an MPEG audio file counts its frames in a tag of its first frame: a Xing or Info tag
// with its frame-count flag, or a VBRI tag. Only then is the decoder's length exact; without one
// it guesses from the file's size. Reads the file by offset (pread), so libsndfile's position
// stays where it is.
bool mpegCountsItsFrames(int fd)
{
    // An ID3v2 tag first: "ID3", version, flags, then its size in four 7-bit bytes.
    std::array<unsigned char, 10> id3{};
    std::uint64_t start = 0;
    if (::pread(fd, id3.data(), id3.size(), 0) == static_cast<ssize_t>(id3.size()) &&
        id3[0] == 'I' && id3[1] == 'D' && id3[2] == '3') {
        const std::uint64_t size = (id3[6] & 0x7fu) << 21 | (id3[7] & 0x7fu) << 14 |
                                   (id3[8] & 0x7fu) << 7 | (id3[9] & 0x7fu);
        const bool footer = (id3[5] & 0x10) != 0;
        start = 10 + size + (footer ? 10 : 0);
    }
    std::array<unsigned char, 4096> block{};
    const ssize_t got = ::pread(fd, block.data(), block.size(), static_cast<off_t>(start));
    if (got < 4) {
        return false;
    }
    const auto n = static_cast<std::size_t>(got);
    // The first frame header: 11 sync bits, a version that is not reserved, Layer III.
    for (std::size_t at = 0; at + 4 <= n; ++at) {
        const unsigned char* h = block.data() + at;
        const unsigned version = (h[1] >> 3) & 3u; // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
        const unsigned layer = (h[1] >> 1) & 3u;   // 1: Layer III
        if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0 || version == 1 || layer != 1) {
            continue;
        }
        const bool mono = ((h[3] >> 6) & 3u) == 3;
        const std::size_t side_info = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        const std::size_t crc = (h[1] & 1u) == 0 ? 2 : 0; // a protection bit of 0: a CRC follows
        const std::size_t xing = at + 4 + crc + side_info;
        if (xing + 8 <= n && (std::memcmp(block.data() + xing, "Xing", 4) == 0 ||
                              std::memcmp(block.data() + xing, "Info", 4) == 0)) {
            return (bigEndian32(block.data() + xing + 4) & 1u) != 0; // the frame count is there
        }
        const std::size_t vbri = at + 4 + 32;
        return vbri + 4 <= n && std::memcmp(block.data() + vbri, "VBRI", 4) == 0;
    }
    return false;
}

// Sets the truncation fields of info from the open file's header.
void noteTruncation(SNDFILE* file, const SF_INFO& sf_info, AudioFileInfo& info)
{
    if (info.source_frames < 0) {
        return;
    }
    // double on purpose: durations in seconds for people
    const auto rate_hz = static_cast<double>(sf_info.samplerate);
    info.present_duration_s = static_cast<double>(info.source_frames) / rate_hz;
    info.declared_duration_s = info.present_duration_s;
    const std::optional<DataChunkSizes> sizes = cutDataChunk(file);
    if (!sizes || sizes->present == 0 || !(sizes->declared > sizes->present)) {
        return;
    }
    info.truncated = true;
    const int sample_bytes = bytesPerSample(sf_info.format);
    if (sample_bytes > 0) {
        const auto frame_bytes =
            static_cast<std::uint64_t>(sample_bytes) * static_cast<std::uint64_t>(sf_info.channels);
        info.declared_duration_s = static_cast<double>(sizes->declared / frame_bytes) / rate_hz;
    } else {
        // In proportion to the frames that the bytes there hold.
        info.declared_duration_s = info.present_duration_s * static_cast<double>(sizes->declared) /
                                   static_cast<double>(sizes->present);
    }
}

} // namespace

std::int16_t floatToSample(float x)
{
    // double on purpose: x * 32768 and the added half are exact in double for every float
    const double y = static_cast<double>(x) * 32768.0;
    if (y >= 32767.0) {
        return 32767;
    }
    if (y <= -32768.0) {
        return -32768;
    }
    if (std::isnan(y)) {
        return 0;
    }
    return static_cast<std::int16_t>(std::trunc(y + std::copysign(0.5, y)));
}

void clipToFullScale(float* samples, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        const float x = samples[i];
        // Written so that a NaN fails both tests and reads as 0.
        samples[i] = x >= -1.0f ? (x <= 1.0f ? x : 1.0f) : (x < -1.0f ? -1.0f : 0.0f);
    }
}

#if defined(__SSE2__)
namespace {

// Two floats (the low pair of f) to two int32, each as floatToSample: x * 32768 and the half
// are added in double (exact, as there), then clamped to the 16-bit range before the
// truncating conversion, which gives the same integers since the bounds are integers. The
// bound is the first operand of min and max so that a NaN comes through them; it is then
// zeroed by its own unordered mask.
__m128i twoSamples(__m128 f)
{
    const __m128d y = _mm_mul_pd(_mm_cvtps_pd(f), _mm_set1_pd(32768.0));
    const __m128d half = _mm_or_pd(_mm_set1_pd(0.5), _mm_and_pd(y, _mm_set1_pd(-0.0)));
    const __m128d r = _mm_add_pd(y, half);
    const __m128d clamped = _mm_max_pd(_mm_set1_pd(-32768.0), _mm_min_pd(_mm_set1_pd(32767.0), r));
    return _mm_cvttpd_epi32(_mm_and_pd(clamped, _mm_cmpord_pd(r, r)));
}

// Eight floats to eight samples.
__m128i eightSamples(const float* in)
{
    const __m128 a = _mm_loadu_ps(in);
    const __m128 b = _mm_loadu_ps(in + 4);
    const __m128i low = _mm_unpacklo_epi64(twoSamples(a), twoSamples(_mm_movehl_ps(a, a)));
    const __m128i high = _mm_unpacklo_epi64(twoSamples(b), twoSamples(_mm_movehl_ps(b, b)));
    return _mm_packs_epi32(low, high); // in range already: the saturation changes nothing
}

} // namespace
#endif

namespace {

// The frames (mono) or samples (stereo) from `i` on, one at a time: what the vector loops leave.
void stereoRest(
    const float* in, int in_channels, std::int16_t* out, std::size_t i, std::size_t frames)
{
    if (in_channels == 1) {
        for (; i < frames; ++i) {
            const std::int16_t s = floatToSample(in[i]);
            out[2 * i] = s;
            out[2 * i + 1] = s;
        }
    } else {
        for (; i < 2 * frames; ++i) {
            out[i] = floatToSample(in[i]);
        }
    }
}

// The block conversion with SSE2 where the processor has it, eight at a time, the rest one at
// a time.
void floatsToStereo2(const float* in, int in_channels, std::int16_t* out, std::size_t frames)
{
    std::size_t i = 0;
    if (in_channels == 1) {
#if defined(__SSE2__)
        for (; i + 8 <= frames; i += 8) {
            const __m128i s = eightSamples(in + i);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(s, s));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 8), _mm_unpackhi_epi16(s, s));
        }
#endif
        stereoRest(in, 1, out, i, frames);
    } else {
#if defined(__SSE2__)
        for (; i + 8 <= 2 * frames; i += 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), eightSamples(in + i));
        }
#endif
        stereoRest(in, 2, out, i, frames);
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define METRIVOX_STEREO_WIDE 1
// Four floats to four int32 as twoSamples does two: the same operations in double, four lanes
// of AVX at a time, so the same integers.
[[gnu::target("avx")]] __m128i fourSamplesAvx(__m128 f)
{
    const __m256d y = _mm256_mul_pd(_mm256_cvtps_pd(f), _mm256_set1_pd(32768.0));
    const __m256d half = _mm256_or_pd(_mm256_set1_pd(0.5), _mm256_and_pd(y, _mm256_set1_pd(-0.0)));
    const __m256d r = _mm256_add_pd(y, half);
    const __m256d clamped =
        _mm256_max_pd(_mm256_set1_pd(-32768.0), _mm256_min_pd(_mm256_set1_pd(32767.0), r));
    return _mm256_cvttpd_epi32(_mm256_and_pd(clamped, _mm256_cmp_pd(r, r, _CMP_ORD_Q)));
}

[[gnu::target("avx")]] void
floatsToStereo4(const float* in, int in_channels, std::int16_t* out, std::size_t frames)
{
    std::size_t i = 0;
    // The loops of floatsToStereo2, with four lanes of AVX in each half of eight.
    if (in_channels == 1) {
        for (; i + 8 <= frames; i += 8) {
            const __m128i s = _mm_packs_epi32(fourSamplesAvx(_mm_loadu_ps(in + i)),
                                              fourSamplesAvx(_mm_loadu_ps(in + i + 4)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi16(s, s));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 8), _mm_unpackhi_epi16(s, s));
        }
        stereoRest(in, 1, out, i, frames);
    } else {
        const std::size_t samples = 2 * frames;
        for (; i + 8 <= samples; i += 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm_packs_epi32(fourSamplesAvx(_mm_loadu_ps(in + i)),
                                             fourSamplesAvx(_mm_loadu_ps(in + i + 4))));
        }
        stereoRest(in, 2, out, i, frames);
    }
}
#endif

using StereoFunction = void (*)(const float*, int, std::int16_t*, std::size_t);

StereoFunction stereoFor(std::size_t lanes)
{
    switch (lanes) {
    case 2:
        return &floatsToStereo2;
#if defined(METRIVOX_STEREO_WIDE)
    case 4:
        return __builtin_cpu_supports("avx") ? &floatsToStereo4 : nullptr;
#endif
    default:
        return nullptr;
    }
}

} // namespace

void floatsToStereo(const float* in, int in_channels, std::int16_t* out, std::size_t frames)
{
    static const StereoFunction widest = [] {
        const StereoFunction wide = stereoFor(4);
        return wide != nullptr ? wide : &floatsToStereo2;
    }();
    widest(in, in_channels, out, frames);
}

bool floatsToStereoWithLanes(
    std::size_t lanes, const float* in, int in_channels, std::int16_t* out, std::size_t frames)
{
    const StereoFunction f = stereoFor(lanes);
    if (f == nullptr) {
        return false;
    }
    f(in, in_channels, out, frames);
    return true;
}

std::string DecodeError::message() const
{
    return "cannot analyse '" + path + "': " + reason;
}

// --- Reader state ---

struct AudioFileReader::State
{
    enum class Mode {
        passthrough, // 16-bit PCM at 88200 Hz, read as short
        convert,     // other encodings at 88200 Hz, read as float, no resampler
        resample     // any other rate, read as float, through libsoxr
    };

    Descriptor fd;
    SndfilePtr file;
    SoxrPtr resampler;
    AudioFileInfo info{};
    DecodeError error;
    bool has_error = false;
    Mode mode = Mode::passthrough;
    int channels_in = 0;   // the file's channels
    int channels_used = 0; // 1 or 2: what the converter and resampler carry
    std::size_t chunk_frames = 0;

    std::vector<std::int16_t> shorts; // passthrough of other than two channels; 16-bit chunks
    // 16-bit PCM to be resampled: read as integers and scaled here, to the floats libsndfile's
    // own float read gives (v / 32768, exact), which never need clipping.
    bool read_shorts = false;
    std::vector<float> source; // one chunk, reduced in place to channels_used
    std::vector<float> output; // resampled frames waiting for delivery

    // Float frames (channels_used each) waiting for conversion: [pending_pos, pending_len).
    const float* pending = nullptr;
    std::size_t pending_pos = 0;
    std::size_t pending_len = 0;
    // Source frames in `source` not yet taken by the resampler: [input_pos, input_len).
    std::size_t input_pos = 0;
    std::size_t input_len = 0;

    bool source_done = false; // libsndfile has returned its last frame
    bool ended = false;       // nothing more will be delivered
    std::string source_error; // a decode error, reported once the frames before it are out
    std::int64_t source_frames_read = 0;
    std::int64_t frames_delivered = 0;

    void fail(std::string reason)
    {
        has_error = true;
        error.reason = std::move(reason);
        ended = true;
    }

    // After a read that came back short: true (and the error kept for the end of the
    // stream) if libsndfile flagged an error rather than the end of the file.
    bool noteReadError()
    {
        if (sf_error(file.get()) == SF_ERR_NO_ERROR) {
            return false;
        }
        // double on purpose: a position in seconds for people
        const double at_s = static_cast<double>(source_frames_read) / info.source_rate_hz;
        char at[32];
        std::snprintf(at, sizeof at, "%.2f", at_s);
        source_error = "decoding failed " + std::string(at) +
                       " s into the audio (libsndfile: " + sf_strerror(file.get()) + ")";
        source_done = true;
        return true;
    }

    // The stream is over: a decode error after some audio, or fewer frames than an exact
    // length declares, makes the file truncated (what came is the result); an error before any
    // audio fails it.
    void end()
    {
        ended = true;
        if (!source_error.empty() && source_frames_read == 0) {
            fail(source_error);
            return;
        }
        const bool short_of_declared = info.exact_length && source_frames_read < info.source_frames;
        if (source_error.empty() && !short_of_declared) {
            return;
        }
        info.truncated = true;
        info.decode_error = source_error;
        // double on purpose: durations in seconds for people
        const auto rate_hz = static_cast<double>(info.source_rate_hz);
        if (info.source_frames > source_frames_read) {
            info.declared_duration_s = std::max(info.declared_duration_s,
                                                static_cast<double>(info.source_frames) / rate_hz);
        }
        info.present_duration_s = static_cast<double>(source_frames_read) / rate_hz;
    }

    std::size_t readPassthrough(std::int16_t* out, std::size_t max_frames);
    bool runResampler(const float* in, std::size_t in_frames, std::size_t& used);
    bool refill();
};

std::size_t AudioFileReader::State::readPassthrough(std::int16_t* out, std::size_t max_frames)
{
    std::size_t done = 0;
    while (done < max_frames) {
        std::size_t want = max_frames - done;
        sf_count_t got = 0;
        if (channels_in == 2) {
            got = sf_readf_short(file.get(), out + 2 * done, static_cast<sf_count_t>(want));
        } else {
            want = std::min(want, chunk_frames);
            got = sf_readf_short(file.get(), shorts.data(), static_cast<sf_count_t>(want));
        }
        const auto n = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
        if (channels_in != 2) {
            const auto step = static_cast<std::size_t>(channels_in);
            const std::size_t right = channels_in > 1 ? 1 : 0;
            std::int16_t* dst = out + 2 * done;
            for (std::size_t i = 0; i < n; ++i) {
                dst[2 * i] = shorts[step * i];
                dst[2 * i + 1] = shorts[step * i + right];
            }
        }
        done += n;
        source_frames_read += static_cast<std::int64_t>(n);
        if ((n < want && noteReadError()) || n == 0) {
            end();
            break;
        }
    }
    return done;
}

// One step of the resampler into `output`; makes its frames pending. False on a soxr error.
bool AudioFileReader::State::runResampler(const float* in, std::size_t in_frames, std::size_t& used)
{
    std::size_t made = 0;
    used = 0;
    const soxr_error_t soxr_error =
        soxr_process(resampler.get(), in, in_frames, in ? &used : nullptr, output.data(),
                     resampled_frames, &made);
    if (soxr_error != nullptr) {
        fail(std::string("resampling failed (soxr: ") + soxr_error + ")");
        return false;
    }
    pending = output.data();
    pending_pos = 0;
    pending_len = made;
    return true;
}

// Makes float frames pending; false when the stream has ended or failed.
bool AudioFileReader::State::refill()
{
    while (!ended) {
        if (mode == Mode::resample && input_pos < input_len) {
            std::size_t used = 0;
            if (!runResampler(source.data() + input_pos * static_cast<std::size_t>(channels_used),
                              input_len - input_pos, used)) {
                return false;
            }
            if (used == 0 && pending_len == 0) {
                // Cannot happen with room for output; refuse to spin if it ever does.
                fail("resampling failed (soxr made no progress)");
                return false;
            }
            input_pos += used;
            if (pending_len > 0) {
                return true;
            }
            continue;
        }
        if (source_done) {
            if (mode != Mode::resample) {
                end();
                return false;
            }
            // End of input: drain what the filter still holds.
            std::size_t used = 0;
            if (!runResampler(nullptr, 0, used)) {
                return false;
            }
            if (pending_len == 0) {
                end();
                return false;
            }
            return true;
        }
        const sf_count_t got =
            read_shorts
                ? sf_readf_short(file.get(), shorts.data(), static_cast<sf_count_t>(chunk_frames))
                : sf_readf_float(file.get(), source.data(), static_cast<sf_count_t>(chunk_frames));
        const auto n = static_cast<std::size_t>(std::max<sf_count_t>(got, 0));
        source_frames_read += static_cast<std::int64_t>(n);
        if ((n < chunk_frames && noteReadError()) || n == 0) {
            source_done = true;
        }
        if (n == 0) {
            continue;
        }
        if (read_shorts) {
            shortsToFloats(shorts.data(), n, channels_in, source.data());
        } else {
            keepFirstTwoChannels(source.data(), n, channels_in);
            clipToFullScale(source.data(), n * static_cast<std::size_t>(channels_used));
        }
        if (mode == Mode::resample) {
            input_pos = 0;
            input_len = n;
        } else {
            pending = source.data();
            pending_pos = 0;
            pending_len = n;
            return true;
        }
    }
    return false;
}

// --- AudioFileReader ---

AudioFileReader::AudioFileReader() : state(std::make_unique<State>()) {}
AudioFileReader::~AudioFileReader() = default;
AudioFileReader::AudioFileReader(AudioFileReader&& other) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&& other) noexcept = default;

bool AudioFileReader::open(const std::string& path)
{
    try {
        return openFile(path);
    } catch (const std::bad_alloc&) {
        if (state) {
            state->fail("out of memory");
        }
        return false;
    }
}

bool AudioFileReader::openFile(const std::string& path)
{
    state = std::make_unique<State>();
    State& s = *state;
    s.error.path = path;
    s.ended = true; // until the open succeeds

    SF_INFO sf_info{};
    std::string reason = openSource(path, s.fd, s.file, sf_info);
    if (!reason.empty()) {
        s.fail(std::move(reason));
        return false;
    }

    AudioFileInfo& info = s.info;
    info.format_name = formatName(sf_info.format);
    info.source_rate_hz = sf_info.samplerate;
    info.source_channels = sf_info.channels;
    // libsndfile says SF_COUNT_MAX when the length is unknown (an Ogg stream without its end).
    info.source_frames = (sf_info.frames < 0 || sf_info.frames == SF_COUNT_MAX)
                             ? -1
                             : static_cast<std::int64_t>(sf_info.frames);
    const bool at_output_rate = sf_info.samplerate == output_rate_hz;
    info.passthrough = at_output_rate && (sf_info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    info.resampled = !at_output_rate;
    if (info.source_frames < 0) {
        info.output_frames_estimate = -1;
    } else if (at_output_rate) {
        info.output_frames_estimate = info.source_frames;
    } else {
        // long double on purpose: the product can exceed double's exact integers
        info.output_frames_estimate = std::llround(static_cast<long double>(info.source_frames) *
                                                   output_rate_hz / sf_info.samplerate);
    }
    noteTruncation(s.file.get(), sf_info, info);
    info.exact_length =
        info.source_frames >= 0 && ((sf_info.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG ||
                                    mpegCountsItsFrames(s.fd.get()));

    s.channels_in = sf_info.channels;
    s.channels_used = sf_info.channels == 1 ? 1 : 2;
    s.chunk_frames =
        std::max<std::size_t>(1, chunk_samples / static_cast<std::size_t>(s.channels_in));
    if (info.passthrough) {
        s.mode = State::Mode::passthrough;
        if (s.channels_in != 2) {
            s.shorts.resize(s.chunk_frames * static_cast<std::size_t>(s.channels_in));
        }
    } else {
        s.mode = info.resampled ? State::Mode::resample : State::Mode::convert;
        s.source.resize(s.chunk_frames * static_cast<std::size_t>(s.channels_in));
        s.read_shorts = info.resampled && (sf_info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
        if (s.read_shorts) {
            s.shorts.resize(s.chunk_frames * static_cast<std::size_t>(s.channels_in));
        }
        if (info.resampled) {
            s.resampler = makeResampler(sf_info.samplerate, s.channels_used, reason);
            if (!s.resampler) {
                s.fail(reason);
                return false;
            }
            s.output.resize(resampled_frames * static_cast<std::size_t>(s.channels_used));
        }
    }
    s.ended = false;
    return true;
}

std::size_t AudioFileReader::read(std::int16_t* frames, std::size_t max_frames)
{
    if (!state) {
        return 0; // moved from
    }
    try {
        return readFrames(frames, max_frames);
    } catch (const std::bad_alloc&) {
        // Only building an error message allocates here; "out of memory" needs no allocation.
        state->fail("out of memory");
        return 0;
    }
}

std::size_t AudioFileReader::readFrames(std::int16_t* frames, std::size_t max_frames)
{
    State& s = *state;
    if (s.ended || max_frames == 0) {
        return 0;
    }
    std::size_t done = 0;
    if (s.mode == State::Mode::passthrough) {
        done = s.readPassthrough(frames, max_frames);
    } else {
        while (done < max_frames) {
            if (s.pending_pos == s.pending_len && !s.refill()) {
                break;
            }
            const std::size_t n = std::min(s.pending_len - s.pending_pos, max_frames - done);
            floatsToStereo(s.pending + s.pending_pos * static_cast<std::size_t>(s.channels_used),
                           s.channels_used, frames + 2 * done, n);
            s.pending_pos += n;
            done += n;
        }
    }
    s.frames_delivered += static_cast<std::int64_t>(done);
    if (s.ended && !s.has_error && s.frames_delivered == 0) {
        s.fail(s.source_error.empty()
                   ? std::string("no audio could be decoded (the file may be truncated or corrupt)")
                   : s.source_error);
    }
    return done;
}

void AudioFileReader::close()
{
    state = std::make_unique<State>();
    state->ended = true;
}

bool AudioFileReader::isOpen() const
{
    return state && state->file != nullptr && !state->has_error;
}

bool AudioFileReader::failed() const
{
    return state && state->has_error;
}

const DecodeError& AudioFileReader::error() const
{
    static const DecodeError none{};
    return state ? state->error : none;
}

const AudioFileInfo& AudioFileReader::info() const
{
    static const AudioFileInfo none{};
    return state ? state->info : none;
}

std::int64_t AudioFileReader::framesDelivered() const
{
    return state ? state->frames_delivered : 0;
}

std::vector<std::string> AudioFileReader::readableFormats()
{
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO format_info{};
        format_info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &format_info, sizeof format_info) == 0 &&
            format_info.name != nullptr) {
            names.emplace_back(format_info.name);
        }
    }
    return names;
}

bool AudioFileReader::readsMp3()
{
    int count = 0;
    sf_command(nullptr, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof count);
    for (int i = 0; i < count; ++i) {
        SF_FORMAT_INFO format_info{};
        format_info.format = i;
        if (sf_command(nullptr, SFC_GET_FORMAT_MAJOR, &format_info, sizeof format_info) == 0 &&
            (format_info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
            return true;
        }
    }
    return false;
}
