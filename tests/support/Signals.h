// SPDX-License-Identifier: MIT
// Signals: audio built in code for tests and benchmarks, and the plug-in's road from captured
// frames to the detector's spectrum. Streams are 88200 Hz 16-bit stereo frames; every generator
// is integer arithmetic on a fixed seed (tones excepted), so a stream is the same on every run.
// VirtualCapture plays a stream as the frame cycle sees it at a fixed frame rate on virtual time.
#pragma once

#include "FFT.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace signals {

constexpr std::uint32_t sample_rate = 88200;  ///< frames per second of the capture
constexpr std::size_t block_frames = 1024;    ///< frames converted per video frame
constexpr std::size_t spectrum_floats = 1024; ///< floats of the spectrum buffer (512 complex)

/// One captured frame: two signed 16-bit samples, first (left) then second (right).
struct StereoFrame
{
    std::int16_t first;
    std::int16_t second;
};

using Stream = std::vector<StereoFrame>;

/// The capture conversion of one frame, bit for bit: the four bytes read as one signed 32-bit
/// integer (first sample the low 16 bits without sign, second the high 16 bits with sign),
/// to float, widened to double, / 32767.0 * 3.0517578125e-05, narrowed to float.
/// (0, 16384) -> 1.000030517578125f; (0, 32767) -> 2.0f; (0, -32768) -> -2.00006103515625f.
inline float convertFrame(StereoFrame frame)
{
    const std::uint32_t bits =
        static_cast<std::uint32_t>(static_cast<std::uint16_t>(frame.first)) |
        (static_cast<std::uint32_t>(static_cast<std::uint16_t>(frame.second)) << 16);
    const auto word = static_cast<std::int32_t>(bits); // modular, as the bytes say
    // double on purpose: the scaling is done in double and rounded once to float
    return static_cast<float>(static_cast<double>(static_cast<float>(word)) / 32767.0 *
                              3.0517578125e-05);
}

/// Converts frames [0, 1024) of a block into sample_data, which must hold 1024 floats.
inline void convertBlock(const StereoFrame* frames, std::vector<float>& sample_data)
{
    for (std::size_t k = 0; k < block_frames; ++k) {
        sample_data[k] = convertFrame(frames[k]);
    }
}

/// The frame cycle's transform, in place on 1024 floats: the bit-reversal reorder, then
/// DanielsonLanczos<512, float>.
inline void transformInPlace(std::vector<float>& data)
{
    bitReverseReorder<512>(data.data());
    DanielsonLanczos<512, float>().apply(data.data());
}

/// Block of 1024 frames -> the detector's spectrum (1024 floats), as the plug-in makes it.
inline void spectrumOfBlock(const StereoFrame* frames, std::vector<float>& spectrum)
{
    spectrum.resize(spectrum_floats);
    convertBlock(frames, spectrum);
    transformInPlace(spectrum);
}

/// Deterministic white noise: xorshift32 on a fixed seed, uniform over [-amplitude, amplitude].
class Noise
{
  public:
    explicit Noise(std::uint32_t seed) : state(seed == 0 ? 0x9e3779b9u : seed) {}
    std::int32_t next(std::int32_t amplitude)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const auto span = static_cast<std::uint32_t>(2 * amplitude + 1);
        return static_cast<std::int32_t>(state % span) - amplitude;
    }

  private:
    std::uint32_t state;
};

/// A decaying burst added at one place of a stream. The envelope starts at amplitude and loses
/// 1 / 2^decay_shift of itself per frame (shift 10: a time constant of 11.6 ms).
struct Burst
{
    std::int32_t amplitude = 20000;   ///< sample units, peak of the envelope
    std::size_t length_frames = 4410; ///< frames (50 ms)
    unsigned decay_shift = 10;        ///< envelope loses env >> shift per frame
    std::uint32_t square_period = 0;  ///< frames; 0 = noise carrier, else a square wave (thump)
};

/// Adds x to a sample, saturating at the 16-bit limits.
inline std::int16_t saturatingAdd(std::int16_t sample, std::int32_t x)
{
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(sample + x, -32768, 32767));
}

/// Mixes one burst into both channels of stream from frame `at` on (clipped at the end).
inline void addBurst(Stream& stream, std::size_t at, const Burst& burst, std::uint32_t seed)
{
    Noise noise(seed);
    std::int64_t envelope = static_cast<std::int64_t>(burst.amplitude) << 16;
    for (std::size_t n = 0; n < burst.length_frames && at + n < stream.size(); ++n) {
        std::int32_t carrier = 0; // in [-32767, 32767]
        if (burst.square_period == 0) {
            carrier = noise.next(32767);
        } else {
            carrier = (n % burst.square_period) < burst.square_period / 2 ? 32767 : -32767;
        }
        const auto value = static_cast<std::int32_t>(((envelope >> 16) * carrier) / 32767);
        stream[at + n].first = saturatingAdd(stream[at + n].first, value);
        stream[at + n].second = saturatingAdd(stream[at + n].second, value);
        envelope -= envelope >> burst.decay_shift;
    }
}

/// Frame index of beat k at a tempo: round(k * 60 / bpm * 88200), plus an offset in frames.
inline std::size_t beatFrame(double bpm, std::size_t k, std::size_t offset_frames = 0)
{
    return offset_frames + static_cast<std::size_t>(
                               std::llround(static_cast<double>(k) * 60.0 / bpm * sample_rate));
}

/// Digital silence: every sample 0.
inline Stream silence(double seconds)
{
    return Stream(static_cast<std::size_t>(seconds * sample_rate), StereoFrame{0, 0});
}

/// A click on every beat: a decaying noise burst, with a constant noise floor under it
/// (floor_amplitude 0 for clicks on silence).
inline Stream clickTrain(double bpm,
                         double seconds,
                         const Burst& click = Burst{},
                         std::int32_t floor_amplitude = 0,
                         std::size_t offset_frames = 0)
{
    Stream stream = silence(seconds);
    if (floor_amplitude > 0) {
        Noise noise(12345u);
        for (auto& frame : stream) {
            frame.first = static_cast<std::int16_t>(noise.next(floor_amplitude));
            frame.second = static_cast<std::int16_t>(noise.next(floor_amplitude));
        }
    }
    for (std::size_t k = 0;; ++k) {
        const std::size_t at = beatFrame(bpm, k, offset_frames);
        if (at >= stream.size()) {
            break;
        }
        addBurst(stream, at, click, 1000u + static_cast<std::uint32_t>(k));
    }
    return stream;
}

/// A drum-like bar of four: a kick (decaying 60 Hz square thump) on every beat, a snare (noise,
/// slower decay) on beats 2 and 4, a short hi-hat on every off-beat eighth, over a quiet floor.
inline Stream drumPattern(double bpm, double seconds, std::uint32_t seed = 7u)
{
    Stream stream = silence(seconds);
    Noise floor_noise(seed);
    for (auto& frame : stream) {
        frame.first = static_cast<std::int16_t>(floor_noise.next(200));
        frame.second = static_cast<std::int16_t>(floor_noise.next(200));
    }
    const Burst kick{24000, 8820, 11, sample_rate / 60};
    const Burst snare{14000, 6615, 11, 0};
    const Burst hat{6000, 1323, 8, 0};
    for (std::size_t k = 0;; ++k) {
        const std::size_t beat = beatFrame(bpm, k);
        if (beat >= stream.size()) {
            break;
        }
        addBurst(stream, beat, kick, seed + 3u * static_cast<std::uint32_t>(k));
        if (k % 2 == 1) {
            addBurst(stream, beat, snare, seed + 3u * static_cast<std::uint32_t>(k) + 1u);
        }
        const std::size_t off_beat = beat + (beatFrame(bpm, k + 1) - beat) / 2;
        addBurst(stream, off_beat, hat, seed + 3u * static_cast<std::uint32_t>(k) + 2u);
    }
    return stream;
}

/// Streams one after the other.
inline Stream concatenate(const std::vector<Stream>& parts)
{
    Stream all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

/// A steady sine tone on both channels (std::sin in double; for level tests, not exact ones).
inline Stream tone(double hz, double seconds, std::int32_t amplitude)
{
    Stream stream = silence(seconds);
    for (std::size_t n = 0; n < stream.size(); ++n) {
        const double phase = 2.0 * 3.14159265358979323846 * hz * static_cast<double>(n) /
                             static_cast<double>(sample_rate);
        const auto value = static_cast<std::int16_t>(std::lround(amplitude * std::sin(phase)));
        stream[n] = StereoFrame{value, value};
    }
    return stream;
}

/// Plays a stream as the frame cycle sees it at a fixed whole frame rate, on virtual time.
/// Frame n is read at floor(n * 1000 / fps) ms, the reading of a millisecond clock; the
/// detector gets that as seconds (ms / 1000.0 in double, narrowed to float). The capture of
/// frame n holds the audio that arrived since frame n - 1's reading, and the frame converts
/// the first 1024 of those frames. Past the end of the stream the audio is silence, or, for a
/// looped capture, the stream again from its start (give it a whole number of beats).
class VirtualCapture
{
  public:
    VirtualCapture(const Stream& stream, std::uint32_t frames_per_second = 60, bool loop = false)
        : audio(stream), fps(frames_per_second), looped(loop)
    {
    }

    /// ms, the clock's reading at frame n.
    std::uint32_t millisecondsAt(std::size_t n) const
    {
        return static_cast<std::uint32_t>((static_cast<std::uint64_t>(n) * 1000u) / fps);
    }

    /// s, the detector's time at frame n: the clock's seconds narrowed to float.
    float secondsAt(std::size_t n) const
    {
        // double on purpose: seconds are ms / 1000.0 in double, then narrowed
        return static_cast<float>(static_cast<double>(millisecondsAt(n)) / 1000.0);
    }

    /// First stream frame of frame n's block: where the previous reading left the capture.
    std::size_t blockStart(std::size_t n) const
    {
        if (n == 0) {
            return 0;
        }
        return static_cast<std::size_t>(static_cast<std::uint64_t>(millisecondsAt(n - 1)) *
                                        sample_rate / 1000u);
    }

    /// Frame n's spectrum, as the plug-in hands it to the detector (1024 floats).
    void spectrumAt(std::size_t n, std::vector<float>& spectrum) const
    {
        std::size_t start = blockStart(n);
        if (looped && !audio.empty()) {
            start %= audio.size();
        }
        if (start + block_frames <= audio.size()) {
            spectrumOfBlock(audio.data() + start, spectrum);
            return;
        }
        Stream block(block_frames, StereoFrame{0, 0});
        for (std::size_t k = 0; k < block_frames; ++k) {
            if (start + k < audio.size()) {
                block[k] = audio[start + k];
            } else if (looped && !audio.empty()) {
                block[k] = audio[(start + k) % audio.size()];
            }
        }
        spectrumOfBlock(block.data(), spectrum);
    }

    /// Frames of video that the stream lasts (once through, for a looped capture).
    std::size_t frameCount() const
    {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(audio.size()) * fps /
                                        sample_rate);
    }

  private:
    const Stream& audio;
    std::uint32_t fps;
    bool looped;
};

} // namespace signals
