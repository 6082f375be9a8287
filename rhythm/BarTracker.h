// SPDX-License-Identifier: MIT
// BarTracker: the bar over the tracker's beats, causal, one step per beat. For each beat it
// measures the kick's onset at the beat (the bands below 330 Hz), the snare's (the middle bands),
// the beat's accent (all bands), how much the bands' levels over the beat's span differ from the
// span before, and how much its chroma does (a transform of the span's audio at 2940 Hz: chords
// change on the bar line); each is scaled by its own running spread. A forward filter over the
// meter (3 or 4) times the place in the bar weighs them against templates of a bar's first beat,
// the middle of a bar of four and the other beats (learnt from the tuning halves, then from the
// piece itself), and the beats a bar (or two: patterns of two bars) apart sounding alike. A
// beat's measures are complete once the next beat falls, so the filter runs one beat behind and
// tells the newest beat's place from the one before. No bar is told until the filter is sure of
// one, and the bar told changes only where another labelling has been clearly the most likely
// for a few beats.
// Real-time contract: push() and pushAudio() allocate nothing, take no lock, do no I/O; the
// constructor allocates (the transform's plan).
#pragma once

#include "OnsetStrength.h"

#include <array>
#include <cstddef>
#include <cstdint>

struct fftwf_plan_s;

namespace rhythm {

/// The bar told for the newest beat.
struct BarAnswer
{
    bool known = false;      ///< a bar is told (confident once); else the place is not known
    int beats_in_bar = 4;    ///< 3 or 4: the meter told
    int in_bar = 0;          ///< 0 .. beats_in_bar - 1: the newest beat's place (0: the downbeat)
    double confidence = 0.0; ///< 0..1: the filter's probability of the bar told
};

class BarTracker
{
  public:
    /// Input frames per sample of the audio the harmony is measured on (2940 Hz, a box average).
    static constexpr std::size_t audio_decimation = 30;
    /// Samples per transform of a beat's span (0.70 s, the newest of a longer span; 1.44 Hz a bin).
    static constexpr std::size_t chroma_size = 2048;

    static constexpr int meters = 2;           ///< meters told: 3 and 4 beats to the bar
    static constexpr int states = 3 + 4;       ///< (meter, place) pairs
    static constexpr std::size_t features = 5; ///< kick, snare, accent, change, harmony
    /// Probability per beat of leaving the bar's count for any other (meter, place).
    static constexpr double switch_share = 0.02;
    /// Beats measured before any bar is told.
    static constexpr int first_beats = 8;
    /// Probability the filter must give a labelling before it is told first.
    static constexpr double tell_on = 0.6;
    /// ... and for this many beats in a row before it replaces the labelling told.
    static constexpr double relabel_on = 0.75;
    static constexpr int relabel_beats = 4;

    BarTracker(); ///< allocates (the transform's plan)
    ~BarTracker();
    BarTracker(const BarTracker&) = delete;
    BarTracker& operator=(const BarTracker&) = delete;

    /// Feeds input frames (interleaved 16-bit stereo at 88200 Hz), in order, up to the end of the
    /// value pushed next. Any one thread; allocates nothing.
    void pushAudio(const std::int16_t* interleaved, std::size_t frames);

    /// One onset value (in order) with the log band levels it was measured from, whether a beat
    /// fell in it and where (a fractional onset index, at most the value's own); telling false (no
    /// tempo, no grid) starts the bar again. Any one thread, once per value; allocates nothing.
    void push(const OnsetValue& value,
              const std::array<float, OnsetStrength::band_count>& levels,
              bool beat_now,
              double beat_index,
              bool telling);

    /// The bar as of the newest beat.
    const BarAnswer& answer() const { return told; }
    /// The place in the bar of a beat `beats_ahead` beats after the newest (told bar only).
    int placeAhead(long beats_ahead) const;
    /// Whether enough beats were measured for the odds to say anything (first_beats).
    bool heard() const { return beats_seen >= static_cast<std::uint64_t>(first_beats); }
    /// The odds of each (meter, place) for the beat `beats_ahead` after the newest: index 0..2
    /// the places of a bar of 3, 3..6 those of a bar of 4.
    std::array<double, states> oddsAhead(long beats_ahead) const;
    /// The filter's probability of (meter, place) for the last beat measured: meter 3 or 4.
    double probability(int meter, int place) const;
    /// Beats measured since the bar started (again).
    std::uint64_t beatsSeen() const { return beats_seen; }

    void reset();

  private:
    void closeBeat(); // the measures of the beat whose span just ended, then a filter step
    double harmonyChange(std::size_t span_samples); // 1 - cosine of the span's chroma and the last
    void filterStep(const std::array<double, features>& z);

    static constexpr int meterOf(int s) { return s < 3 ? 3 : 4; }
    static constexpr int placeOf(int s) { return s < 3 ? s : s - 3; }
    static constexpr int stateOf(int meter, int place) { return meter == 3 ? place : 3 + place; }

    // The span of the beat open now: from the value its beat fell in to the next beat.
    bool open = false;                                   ///< a beat's span is being measured
    double beat_at = 0.0;                                ///< its beat, a fractional onset index
    std::array<float, OnsetStrength::band_count> sum{};  ///< sum of its log band levels
    int count = 0;                                       ///< values in it
    std::array<double, features> peak{};                 ///< kick, snare, accent near its beat
    std::array<float, OnsetStrength::band_count> last{}; ///< log band levels of the last value
    std::array<float, OnsetStrength::band_count> mean{}; ///< mean levels of the span before
    bool have_mean = false;
    std::array<std::array<double, 3>, 2> recent{}; ///< kick, snare, accent of the last two values

    // Per-feature running mean and mean absolute deviation over the beats.
    std::array<double, features> centre{};
    std::array<double, features> spread{};
    std::array<std::array<double, features>, 8> history{}; ///< last beats' scaled measures
    /// Per meter (3, 4): running mean differences (per z) from one bar, two bars and two beats
    /// back.
    std::array<std::array<double, 3>, meters> unlike_means{};
    std::uint64_t beats_seen = 0;

    std::array<double, states> belief{}; ///< the filter's probabilities for the last closed beat
    int best_run = 0;                    ///< beats in a row the same other labelling led
    int best_state = -1;
    int told_state = -1; ///< state told for the last closed beat; -1 before any
    BarAnswer told;
    std::array<std::array<double, features>, 3> templates{}; ///< down, mid-bar, other: learnt

    // The harmony: mono audio at 2940 Hz in a ring, a transform of each beat's span, its chroma.
    std::array<float, chroma_size> ring{};
    std::size_t ring_pos = 0;  ///< next write in ring
    std::int32_t box_sum = 0;  ///< input samples summed towards the next ring sample
    std::size_t box_count = 0; ///< input frames in box_sum
    static constexpr std::size_t chroma_bins = chroma_size / 2 + 1;
    std::array<std::int8_t, chroma_bins> bin_class{}; ///< pitch class of each bin; -1: unused
    std::array<double, 12> chroma{};                  ///< the last span's, unit length
    bool have_chroma = false;
    float* fft_in = nullptr;  ///< chroma_size floats (FFTW-aligned)
    float* fft_out = nullptr; ///< chroma_size + 2 floats: the complex bins
    fftwf_plan_s* plan = nullptr;
};

} // namespace rhythm
