// SPDX-License-Identifier: MIT
// fuzz_metrivox: drives Metrivox::process with arbitrary tempo bounds, times (backward, equal,
// NaN, infinite, huge, tiny steps) and spectra (any length; NaN, infinities, denormals; clicks
// and noise through the real transform), and checks after every call that the contests stay
// bounded. Built with libFuzzer, ASan and UBSan by tools/fuzz.sh.
//
// Input, read front to back (a short input ends early, missing bytes read as 0):
//   byte 0       flags: bit 0 = a band source detector runs alongside and feeds this one
//   bytes 1-4    low_bpm, raw little-endian float bits
//   bytes 5-8    high_bpm, raw little-endian float bits
//   then frames, two bytes each (op, arg), some followed by a float:
//     op high nibble, the time:  0 next 60 fps millisecond reading (floor(n * 1000 / 60) ms)
//       1 + arg ms   2 - arg ms   3 the same time   4 a raw float follows   5 NaN
//       6 +inf (arg even) or -inf   7 times 2   8 + arg * 1e-9 s   9..15 as 0
//     op low nibble, the spectrum (1024 floats unless it says otherwise):
//       0 a click every arg + 1 frames through the transform   1 zeros   2 a raw float follows,
//       in every element   3 seeded noise (seed arg) through the transform   4 arg * 8 floats
//       of ones (often not a multiple of 128)   5 denormals   6 NaN at element arg * 4
//       7 alternating +inf and -inf   8..15 as 0
//   op 0xff repeats the previous frame arg * 8 times.
#include "FFT.h"
#include "Metrivox.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr std::size_t max_frames = 2500; // per input, so one input stays well under a second

class Reader
{
  public:
    Reader(const std::uint8_t* bytes, std::size_t count) : data(bytes), size(count) {}
    bool done() const { return at >= size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    float raw_float()
    {
        std::uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) {
            bits |= static_cast<std::uint32_t>(byte()) << (8 * i);
        }
        float value = 0.0f;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

  private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

struct Frame
{
    std::uint8_t op = 0;
    std::uint8_t arg = 0;
    float value = 0.0f; // the raw float of ops that take one
};

class Driver
{
  public:
    explicit Driver(float low, float high, bool with_source)
        : source(low, high, nullptr), detector(low, high, with_source ? &source : nullptr),
          use_source(with_source)
    {
        spectrum.reserve(2048);
    }

    void run(const Frame& frame)
    {
        advance_time(frame);
        make_spectrum(frame);
        if (use_source) {
            source.process(time, spectrum);
        }
        detector.process(time, spectrum);
        ++frames;
        check(detector);
        if (use_source) {
            check(source);
        }
    }

  private:
    void advance_time(const Frame& frame)
    {
        const float arg_s = static_cast<float>(frame.arg) * 0.001f;
        switch (frame.op >> 4) {
        case 1:
            time = time + arg_s;
            break;
        case 2:
            time = time - arg_s;
            break;
        case 3:
            break;
        case 4:
            time = frame.value;
            break;
        case 5:
            time = std::numeric_limits<float>::quiet_NaN();
            break;
        case 6:
            time = (frame.arg % 2 == 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
            break;
        case 7:
            time = time * 2.0f;
            break;
        case 8:
            time = time + static_cast<float>(frame.arg) * 1.0e-9f;
            break;
        default:
            ++clock_frames;
            // double on purpose: the millisecond clock's seconds, narrowed as the plug-in does
            time = static_cast<float>(static_cast<double>(clock_frames * 1000 / 60) / 1000.0);
            break;
        }
    }

    void make_spectrum(const Frame& frame)
    {
        spectrum.assign(1024, 0.0f);
        switch (frame.op & 0x0f) {
        case 1:
            break;
        case 2:
            std::fill(spectrum.begin(), spectrum.end(), frame.value);
            break;
        case 3:
            spectrum = shapes().noise[(frame.arg + frames) % variants];
            break;
        case 4:
            spectrum.assign(static_cast<std::size_t>(frame.arg) * 8, 1.0f);
            break;
        case 5:
            for (std::size_t k = 0; k < spectrum.size(); ++k) {
                spectrum[k] = std::numeric_limits<float>::denorm_min() * static_cast<float>(k);
            }
            break;
        case 6:
            spectrum[static_cast<std::size_t>(frame.arg) * 4] =
                std::numeric_limits<float>::quiet_NaN();
            break;
        case 7:
            for (std::size_t k = 0; k < spectrum.size(); ++k) {
                spectrum[k] = (k % 2 == 0 ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
            }
            break;
        default: {
            // A click with a decaying tail every arg + 1 frames: steady onsets in every band.
            const std::size_t every = static_cast<std::size_t>(frame.arg) + 1;
            const std::size_t since = std::min<std::size_t>(frames % every, click_levels - 1);
            spectrum = shapes().click[since][frames % variants];
            break;
        }
        }
    }

    // Spectra through the real transform, made once: the transform's sines dominate its cost.
    static constexpr std::size_t variants = 8;
    static constexpr std::size_t click_levels = 4; // three frames of decaying click, then quiet
    struct Shapes
    {
        std::vector<float> click[click_levels][variants];
        std::vector<float> noise[variants];
    };

    static std::vector<float> transformed(std::uint32_t seed, float level)
    {
        std::vector<float> x(1024);
        std::uint32_t state = seed;
        for (float& v : x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            v = level * (static_cast<float>(state % 2001u) / 1000.0f - 1.0f);
        }
        bitReverseReorder<512>(x.data());
        DanielsonLanczos<512, float>().apply(x.data());
        return x;
    }

    static const Shapes& shapes()
    {
        static const Shapes made = [] {
            Shapes s;
            const float levels[click_levels] = {1.5f, 0.75f, 0.5f, 0.01f};
            for (std::size_t v = 0; v < variants; ++v) {
                for (std::size_t l = 0; l < click_levels; ++l) {
                    s.click[l][v] =
                        transformed(12345u + static_cast<std::uint32_t>(v * 7 + l), levels[l]);
                }
                s.noise[v] = transformed(777u + static_cast<std::uint32_t>(v), 0.3f);
            }
            return s;
        }();
        return made;
    }

    // The contests only ever gain a fine key at a quarter tick, which also counts the quarter,
    // and a coarse key only from a fine key present (both are emptied together).
    void check(const Metrivox& d) const
    {
        const auto ticks = static_cast<std::uint32_t>(d.quarters_elapsed);
        if (d.tempo_votes.size() > ticks) {
            std::abort();
        }
        if (d.coarse_votes.size() > d.tempo_votes.size()) {
            std::abort();
        }
        for (const auto& [coarse, score] : d.coarse_votes) {
            const bool fed = std::any_of(d.tempo_votes.begin(), d.tempo_votes.end(),
                                         [coarse = coarse](const auto& entry) {
                                             return metrivox::coarse_key(entry.first) == coarse;
                                         });
            if (!fed) {
                std::abort();
            }
        }
        // Votes come from a positive beat period: keys are never negative.
        if (!d.tempo_votes.empty() && d.tempo_votes.begin()->first < 0) {
            std::abort();
        }
        if (d.winner_key < 0 || d.beats_elapsed < 0 || d.halves_elapsed < 0) {
            std::abort();
        }
    }

    Metrivox source;
    Metrivox detector;
    bool use_source;
    std::vector<float> spectrum;
    float time = 0.0f;
    std::size_t frames = 0;
    std::uint64_t clock_frames = 0;
};

bool takes_float(std::uint8_t op)
{
    return (op >> 4) == 4 || (op & 0x0f) == 2;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Reader in(data, size);
    const bool with_source = (in.byte() & 1) != 0;
    const float low = in.raw_float();
    const float high = in.raw_float();
    Driver driver(low, high, with_source);

    Frame previous;
    std::size_t frames = 0;
    while (!in.done() && frames < max_frames) {
        const std::uint8_t op = in.byte();
        const std::uint8_t arg = in.byte();
        if (op == 0xff) {
            for (std::size_t i = 0; i < static_cast<std::size_t>(arg) * 8 && frames < max_frames;
                 ++i, ++frames) {
                driver.run(previous);
            }
            continue;
        }
        Frame frame{op, arg, 0.0f};
        if (takes_float(op)) {
            frame.value = in.raw_float();
        }
        driver.run(frame);
        previous = frame;
        ++frames;
    }
    return 0;
}
