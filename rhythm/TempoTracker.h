// SPDX-License-Identifier: MIT
// TempoTracker: the second tempo engine. Onset strength feeds a 6 s periodicity (all bands, and
// the bands below 4 kHz alone); a comb salience per tempo state (60..200 BPM, 1 % apart) times a
// log-Gaussian preference around 120 BPM drives a causal forward pass over the states; the
// metrical level is then chosen among the state's octave, 3/4, 3/2 and 2/3 relatives by
// beat-level evidence below 4 kHz (kick and snare, not the hats), bar-level evidence (how well
// four beats repeat), the hats' eighths (two-step figures and half time) and a preference for
// simple meter; LevelHold keeps the level told against relatives chosen only briefly, the tempo
// told holds still while the estimate wavers within 0.25 % and is folded into the settings' range,
// a least-squares line through the grid's beats (BeatFit) then refines it past the states' grid,
// BeatPhase places the beats and OffBeatCheck turns them by half a beat (or a swung third) where
// the low bands (kick, bass) sound between them; BarTracker tells the bar (3 or 4) over the beats.
// CutWatch watches for a cut to other music (the beat told no longer repeating in the last half
// second, voted with a step in its timbre): the tempo is withheld while the beat is in doubt, and
// where it stays gone every window starts again from just after the change. Real-time contract:
// push() allocates nothing, takes no lock, does no I/O; the constructor allocates (the FFT plan).
// Results depend only on the audio, not on how it is chunked.
#pragma once

#include "BarTracker.h"
#include "BeatFit.h"
#include "BeatPhase.h"
#include "CutWatch.h"
#include "LevelHold.h"
#include "OffBeatCheck.h"
#include "OnsetStrength.h"
#include "Periodicity.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace rhythm {

/// What the tracker tells for one onset value (every 882 input frames).
struct TempoResult
{
    std::uint64_t index;    ///< the onset value's index k
    bool has_tempo;         ///< whether a tempo is told (periodicity salient enough)
    double bpm;             ///< the tempo told, beats per minute; 0 without one
    double confidence;      ///< periodicity salience at the tempo, 0..1
    bool has_beat;          ///< whether a beat grid is placed (only with a tempo)
    double next_beat;       ///< the next beat, fractional onset index (with has_beat)
    double next_beat_frame; ///< the same as an input frame (OnsetStrength::frameOfIndex)
    bool beat_now;          ///< whether a beat fell in this value; its frame is beat_frame
    double beat_frame;      ///< input frame of that beat (with beat_now)
    bool bar_known;         ///< whether the bar is told (BarTracker; with has_beat)
    int beats_in_bar;       ///< 3 or 4: the meter told (4 without a bar)
    int next_beat_in_bar;   ///< the next beat's place in that bar, 0 first (with bar_known)
    double bar_confidence;  ///< 0..1: the bar filter's probability of the bar told
    bool bar_heard;         ///< whether the bar filter has heard enough beats for its odds
    /// The next beat's odds of each place: 0..2 in a bar of 3, 3..6 in a bar of 4 (bar_heard).
    std::array<double, BarTracker::states> next_beat_bar;
    bool changed; ///< the music may have changed: the tempo told before is withheld
};

/// What the tracker may tell. A tempo outside [min_bpm, max_bpm] is folded in by factors of 2;
/// where no octave of it falls inside (a range narrower than an octave), no tempo is told. A range
/// that is not finite, not positive or not increasing gives the defaults. The defaults are the
/// tracker's whole reach (its states, 60..200 BPM, and the 3 % its level rules may go past them):
/// every labelled tempo of both evaluation sets lies inside it (60..200 generated, 93.75..192
/// recorded), and any narrower default would fold right tempi onto the wrong octave.
struct TrackerSettings
{
    double min_bpm = 58.0;  ///< BPM, the lowest tempo told
    double max_bpm = 206.0; ///< BPM, the highest tempo told
};

class TempoTracker
{
  public:
    static constexpr double min_bpm = 60.0;    ///< lowest tempo state
    static constexpr double max_bpm = 200.0;   ///< highest tempo state
    static constexpr std::size_t states = 121; ///< tempo states, 1 % apart in log tempo
    /// Beat-level evidence: the body bands' correlation at one beat that a faster level needs.
    static constexpr double beat_evidence = 0.25;
    /// Salience told as a tempo (on) and below which the tempo is withdrawn (off).
    static constexpr double tempo_on = Periodicity::music_threshold;
    static constexpr double tempo_off = 0.75 * Periodicity::music_threshold;

    explicit TempoTracker(const TrackerSettings& settings = {});

    /// The range told (the settings given, or the defaults where they were unusable).
    const TrackerSettings& settings() const { return range; }
    /// A tempo folded into the range by factors of 2; 0 where no octave of it falls inside.
    double fold(double bpm) const;

    /// Feeds frames (interleaved 16-bit stereo at 88200 Hz) and calls sink(const TempoResult&)
    /// once per onset value they complete, in order. Any one thread; allocates nothing.
    template <class Sink>
    void push(const std::int16_t* interleaved, std::size_t frames, Sink&& sink);

    /// The forward pass's state: the tempo state with the highest probability, and its tempo.
    std::size_t topState() const { return top_state; }
    static double stateBpm(std::size_t state);
    /// The probability of each state after the last value (sums to 1).
    const std::array<double, states>& stateProbabilities() const { return probability; }
    /// The bar over the beats told.
    const BarTracker& bar() const { return bar_tracker; }

    /// Products each lag of the long windows needs (1.2 s): the tempo is told sooner at the start.
    static constexpr std::size_t window_terms = 120;

  private:
    TempoResult step(const OnsetValue& value);
    /// Starts every window and the level rules again from the last `keep` values.
    void restart(std::size_t keep);
    void forwardPass();
    double salienceAt(double bpm) const; // comb salience from the correlations of this value
    double bodyBeatAt(double bpm) const; // body bands' correlation at one beat
    double allBeatAt(double bpm) const;  // all bands' correlation at one beat
    /// All bands' best correlation near a bar of `beats` beats; -1 where the window has none.
    double barAt(double bpm, double beats = 4.0) const;
    double chooseLevel(double bpm) const;
    bool isTold(double bpm) const;     // within 3 % of the level chosen for the last value
    bool isNearTold(double bpm) const; // within 16 % of it: a tempo change at the same level
    double refined(double estimate);   // the tempo told: the beats' line, or the estimate

    TrackerSettings range;
    OnsetStrength onset;
    Periodicity all_bands;
    Periodicity body_bands;
    BeatPhase phase{BeatPhase::Grid::smoothed};
    LevelHold level_hold;
    OffBeatCheck off_beat;
    BeatFit beat_fit;
    BarTracker bar_tracker;
    std::uint64_t bar_frames = 0; ///< input frames fed to the bar's audio

    std::array<double, Periodicity::max_lag + 1> correlation{};      ///< all bands, per lag
    std::array<double, Periodicity::max_lag + 1> body_correlation{}; ///< body bands, per lag
    std::array<bool, Periodicity::max_lag + 1> covered{};            ///< lags with evidence
    std::array<double, states> prior{};       ///< log-Gaussian preference around 120 BPM
    std::array<double, states> probability{}; ///< forward probabilities
    std::array<double, states> salience{};    ///< comb salience per state, this value
    std::array<double, states> scratch{};
    static constexpr int move_reach = 5;                  ///< farthest step without a jump, states
    std::array<double, 2 * move_reach + 1> move_weight{}; ///< Gaussian weight per step
    std::size_t top_state = 0;
    bool telling = false;    ///< tempo on, with hysteresis
    double told_bpm = 0.0;   ///< the level told for the last value, before folding; 0 for none
    double chosen_bpm = 0.0; ///< the level the rules chose for it, before the hold; 0 for none
    double fine_bpm = 0.0;   ///< BPM the beats' line told last, while it holds; 0 for none
    std::uint64_t seen_phase_changes = 0; ///< the grid's phase changes as of the last value
    CutWatch cut_watch; ///< a cut to other music, and the values to start again from
};

// --- Inline implementations ---

template <class Sink>
void TempoTracker::push(const std::int16_t* interleaved, std::size_t frames, Sink&& sink)
{
    // The bar's audio is fed up to each value's end before that value's step: the same for any
    // chunking.
    std::size_t fed = 0;
    onset.push(interleaved, frames, [&](const OnsetValue& value) {
        const std::uint64_t end = (value.index + 1) * OnsetStrength::hop_frames;
        const auto due = static_cast<std::size_t>(
            std::min<std::uint64_t>(end > bar_frames ? end - bar_frames : 0, frames - fed));
        bar_tracker.pushAudio(interleaved + 2 * fed, due);
        fed += due;
        bar_frames += due;
        const TempoResult result = step(value);
        sink(static_cast<const TempoResult&>(result));
    });
    bar_tracker.pushAudio(interleaved + 2 * fed, frames - fed);
    bar_frames += frames - fed;
}

} // namespace rhythm
