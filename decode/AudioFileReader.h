// SPDX-License-Identifier: MIT
// AudioFileReader: decodes an audio file with libsndfile, converts its rate to 88200 Hz with
// libsoxr where needed and delivers the capture format's frames, interleaved signed 16-bit
// stereo. Streams through fixed buffers sized at open, so memory does not grow with the file.
// Errors are values (failed(), error()); no exception leaves this module, not even
// std::bad_alloc. One reader serves one thread at a time; readers on different threads are
// independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the open file says about itself, for progress display and reports.
struct AudioFileInfo
{
    std::string format_name; ///< libsndfile's names, e.g. "WAV (Microsoft), Signed 16 bit PCM"
    std::int64_t source_frames = -1; ///< frames per channel the file declares; -1: not said
    int source_rate_hz = 0;          ///< the file's sample rate
    int source_channels = 0;         ///< the file's channels (only the first two are used)
    bool passthrough = false;        ///< 88200 Hz 16-bit PCM: samples copied bit for bit
    bool resampled = false;          ///< the rate is not 88200 Hz and libsoxr converts it
    /// Frames read() should deliver in all, from the declared length: approximate (lossy
    /// codecs pad and trim, damaged files end early); -1 when the length is unknown.
    std::int64_t output_frames_estimate = -1;
    /// The header declares more audio than the file holds: the file was cut short (a copy or
    /// a recording that stopped early). A "length unknown" size (0 or 0xFFFFFFFF, as streamed
    /// recordings write) is not a truncation. Set at open from the header where it tells (WAV,
    /// AIFF, AU), and at the end of the stream when fewer frames came than an exact length
    /// declares, or when decoding failed after some audio (a cut or damaged FLAC, MP3, ...).
    bool truncated = false;
    /// source_frames is the length the file states, not an estimate: every format but MP3, and
    /// MP3 with a Xing, Info or VBRI tag that counts its frames (without one, the decoder
    /// guesses the length from the file's size, which a cut file shrinks too).
    bool exact_length = false;
    /// Why decoding stopped before the end, when it did after some audio: "decoding failed
    /// 17.74 s into the audio (libsndfile: ...)"; empty otherwise.
    std::string decode_error;
    /// s, the audio the header declares: more than present_duration_s when truncated, else
    /// the same; 0 when the length is unknown.
    double declared_duration_s = 0.0;
    /// s, the audio the file holds (once truncated at the end of the stream: the audio that
    /// could be read); 0 when unknown
    double present_duration_s = 0.0;
};

// Why a file could not be decoded. `reason` is a short phrase such as "file is empty".
struct DecodeError
{
    std::string path;   ///< the file as the caller named it
    std::string reason; ///< what went wrong, without the file name

    // "cannot analyse 'PATH': REASON"
    std::string message() const;
};

class AudioFileReader
{
  public:
    static constexpr int output_rate_hz = 88200;
    static constexpr int output_channels = 2;

    AudioFileReader();
    ~AudioFileReader();
    AudioFileReader(AudioFileReader&& other) noexcept;
    AudioFileReader& operator=(AudioFileReader&& other) noexcept;
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    // Opens and checks the file and sizes every buffer; closes any file opened before.
    // Refuses, with failed() set and error() saying why: a missing or unreadable file, a
    // directory or other non-regular file (so a FIFO cannot block the open), an empty file,
    // one libsndfile does not recognise or cannot parse, a sample rate outside 1000 to
    // 1536000 Hz (a corrupt header), and a file that declares zero frames: a file with no
    // audio is an error ("contains no audio"), never an empty stream. A data chunk that
    // claims more than the file holds is not an error: libsndfile keeps to the file's
    // length and the frames that are there are delivered; info().truncated tells it (read
    // from libsndfile's log, for WAV, AIFF and AU). Returns true when ready to read.
    bool open(const std::string& path);

    // Writes up to max_frames frames (2 * max_frames values, left then right) into frames and
    // returns how many it wrote. 0 means the stream is over: check failed() to tell the end
    // from an error. A decode error mid-stream ends the stream after the frames decoded before
    // it: the file counts as truncated (info().truncated, info().decode_error), as a cut file
    // does, not as failed. A stream that ends without having produced a single frame is an
    // error ("no audio could be decoded", or the decoder's error). Once the stream is over,
    // info() says whether it fell short of an exact declared length. Allocates nothing.
    std::size_t read(std::int16_t* frames, std::size_t max_frames);

    void close();

    bool isOpen() const;
    bool failed() const;
    const DecodeError& error() const;  ///< meaningful while failed()
    const AudioFileInfo& info() const; ///< meaningful after a successful open()
    std::int64_t framesDelivered() const;

    // Major format names this libsndfile knows ("WAV (Microsoft)", "FLAC (...)", ...).
    static std::vector<std::string> readableFormats();
    // Whether this libsndfile decodes MPEG audio (MP3); older builds do not.
    static bool readsMp3();

  private:
    struct State;
    bool openFile(const std::string& path);
    std::size_t readFrames(std::int16_t* frames, std::size_t max_frames);
    std::unique_ptr<State> state;
};

// Float sample (full scale +-1.0) to 16-bit: x * 32768, rounded to nearest with halves away
// from zero, clipped to [-32768, 32767]; NaN gives 0. The scale is libsndfile's own for
// 16-bit PCM, so 16-bit audio read as float comes back to the same integers.
std::int16_t floatToSample(float x);

// Float samples beyond full scale clipped to it, in place: above 1.0 to 1.0, below -1.0 to -1.0,
// NaN to 0 (silence). Every float the decoder gives passes here before the rate is converted, so
// a float file past full scale (a mix summed over 0 dBFS, or a damaged file at 3e38) is heard as
// the same file clipped, whatever its rate, and the resampler's filter never meets a value it
// could overflow to infinity. Any thread; allocates nothing.
void clipToFullScale(float* samples, std::size_t count);

// Frames of one or two float channels to interleaved 16-bit stereo, each sample exactly as
// floatToSample gives it (mono goes to both sides); eight at a time where the processor has
// SSE2, in four-wide steps with AVX. Any thread; allocates nothing.
void floatsToStereo(const float* in, int in_channels, std::int16_t* out, std::size_t frames);
// The same with `lanes` doubles a vector (2 with SSE2; 4 with AVX on x86-64), where
// floatsToStereo takes the widest this processor runs: false, with nothing written, where it
// cannot run that width. For checking each build against floatToSample.
bool floatsToStereoWithLanes(
    std::size_t lanes, const float* in, int in_channels, std::int16_t* out, std::size_t frames);
