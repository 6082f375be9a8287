// SPDX-License-Identifier: MIT
// BeatPlacer: where the told beats fall and their place in the bar. The beats follow a
// grid at the told tempo: the one the audio's onsets predict (moved by the operator's phase
// nudges), a beat the operator set (a tap) while the operator holds the phase, or, with neither,
// the grid on from the last beat told. The beat told next is the grid's first beat more than half
// a period after the last one told and not more than a frame in the past, so that a grid moved
// later than the audio's own prediction (a nudge, a negative offset) loses no beat. A beat due
// within the frame is told in it, at its own time (never more than a frame in the past). The bar
// counts on from the last beat told, missed beats included, for up to bar_memory_beats; after a
// longer gap a bar starts anew, in four. Where the engine hears the bar (odds for its next beat's
// place in a bar of 3 or 4) and the beats follow its grid, the count is relabelled (whole beats:
// no beat moves) to the engine's labelling once that has led for relabel_beats beats in a row with
// odds of relabel_on or more and the count's own odds at most relabel_ratio of them; a count as
// likely as another (beat 1 or beat 3 of a bar whose two halves sound alike) is kept. A resync
// makes the beat nearest the press beat 1: the beat just told when the press came less than half
// a period after it, else the next beat told; it stands against the labelling the engine led with
// then, until the engine leads with another.
// Real-time contract: plain state; allocates nothing, takes no lock.
#pragma once

#include "Told.h"

#include <optional>

// What one frame hands the beat stage. Times are s on the command's clock.
struct BeatInput
{
    double time_s = 0.0;                ///< the frame's time
    double frame_period_s = 1.0 / 60.0; ///< s, one video frame
    bool has_tempo = false;             ///< a tempo is told (beats only then)
    double bpm = 0.0;                   ///< BPM, the told tempo
    double offset_s = 0.0;              ///< s, the latency offset: beats told this much earlier
    bool operator_phase = false;        ///< the operator holds the phase (a hold, a tapped tempo)
    /// The next beat the audio predicts at the told tempo, before the offset and the nudges.
    std::optional<double> audio_beat_s;
    /// The engine's odds for that beat's place in the bar; null where it hears no bar. Read
    /// within place() only.
    const BarOdds* audio_bar = nullptr;
};

class BeatPlacer
{
  public:
    static constexpr int beats_per_bar = 4; ///< the bar counted where the engine tells none
    /// Beats after which a bar is no longer counted on from the last beat told, but started anew.
    static constexpr double bar_memory_beats = 8.0;
    /// A tap's grid lets go of the phase once the audio's beats are within this share of a period.
    static constexpr double agree_share = 0.15;
    /// A resync this share of a period after the last beat told makes that beat beat 1.
    static constexpr double resync_share = 0.5;
    /// The engine's labelling relabels the count once its odds are at least relabel_on, the
    /// count's at most relabel_ratio of them, for relabel_beats told beats in a row.
    static constexpr double relabel_on = 0.6;
    static constexpr double relabel_ratio = 0.25;
    static constexpr int relabel_beats = 4;

    // The operator's phase directives, each taken before the frame's place().
    void shift(double s);                 ///< nudge: the phase moves by s (+: beats later; 0: none)
    void anchor(double at_s);             ///< tap: a beat falls at at_s (before the offset)
    void resync(double at_s, double bpm); ///< resync pressed at at_s at the told tempo (0: none)

    // Frame thread, once per frame; allocates nothing. Fills the beat fields of `t` (beat,
    // beat_in_bar, beat_time_s, next_beat_s, next_beat_in_bar; phase_jump is set when a
    // directive set the phase or the bar).
    void place(const BeatInput& in, ToldFrame& t);

    double lastBeat_s() const { return last_beat_s_; } ///< s, the last beat told (offset applied)
    int lastBeatInBar() const { return last_in_bar_; } ///< its place in the bar; -1 before any
    int beatsInBar() const { return meter_; }          ///< beats in the bar told (3 or 4)

  private:
    // The place in the bar of a beat at `at` (offset applied), from the last one told.
    int inBarAt(double at, double period) const;
    // The place of a beat told now: `counted`, or the engine's labelling where it relabels the
    // count (the odds are for the audio's next beat, `ahead` beats before this one).
    int relabelled(const BarOdds& odds, long ahead, int counted);

    double last_beat_s_ = -1e9;   ///< s, when the last beat told falls (offset applied)
    int last_in_bar_ = -1;        ///< its place in the bar; -1 before any
    double phase_shift_s_ = 0.0;  ///< s, the operator's phase nudges (+: later)
    double anchor_s_ = 0.0;       ///< s, a beat the operator set (tap), before the offset
    bool anchored_ = false;       ///< beats follow anchor_s_ (held, or until the audio agrees)
    bool downbeat_next_ = false;  ///< the next beat told is beat 1 of the bar
    bool jumped_ = false;         ///< a directive since the last place()
    int meter_ = beats_per_bar;   ///< beats in the bar told: 4, or the engine's once it relabels
    int relabel_run_ = 0;         ///< told beats in a row another labelling led clearly
    int run_meter_ = 0;           ///< that labelling's meter ..
    int run_place_ = 0;           ///< .. and its place for the last beat told
    bool operator_bar_ = false;   ///< a resync set the bar: it stands against ..
    int operator_best_meter_ = 0; ///< .. the engine's labelling then (0: not yet seen) ..
    int operator_best_place_ = 0; ///< .. at its place for the next beat told
};
