// SPDX-License-Identifier: MIT
// Overrides: the operator's live corrections (tap tempo, a factor on the detector's tempo, a
// manual or nudged tempo, hold, resync, phase nudges, the latency offset) as plain state. It reads
// no clock and does no I/O: every time is handed in, in seconds on the command's clock.
// Real-time contract: every member runs on the frame thread, allocates nothing, takes no lock and
// never blocks.
#pragma once

#include "Control.h"
#include "Told.h"

#include <array>
#include <cstddef>
#include <optional>

// The told tempo after the overrides, for one frame.
struct OverrideTempo
{
    bool has_tempo = false; ///< a tempo is told
    double bpm = 0.0;       ///< BPM, unrounded (valid when has_tempo)
    TempoSource source = TempoSource::detector;
    double factor = 1.0;  ///< the factor on the detector's tempo (1: none)
    bool holding = false; ///< tempo and phase frozen by the operator
};

// What each control does (controls that are ignored change nothing and apply() answers false):
//   tap          Taps in one series are at most 2 s apart; a longer pause starts a new series.
//                From the 3rd tap on, the tempo is 60 s over the median interval of the series'
//                last 8 taps (7 intervals), told at once (source tap), and the tap is a beat
//                (takeBeatAnchor). A series whose tempo falls outside 30 to 300 BPM tells nothing
//                and moves no beat. A tap ends a hold. The tapped tempo is told, whatever the
//                engine hears, until auto (or a manual tempo).
//   factor       Multiplies the factor on the detector's tempo by the value (2, 0.5, 1.5, 2/3),
//                kept within 1/4 to 4 and snapped to the nearest ratio of whole numbers up to 12
//                (so 3/2 then 2/3 gives exactly 1, also from single-precision OSC arguments), and
//                pins the level until auto: from then on the detector's tempo is told times the
//                ratio (the factor, or one of 1/4, 1/3, 1/2, 2/3, 3/4, 1, 4/3, 3/2, 2, 3, 4) that
//                puts it nearest the tempo told last, so the told tempo stays near the one the
//                operator chose when the engine jumps to another metrical level; the factor told
//                is that ratio. While a tap, manual or held tempo is told, that tempo is
//                multiplied instead (ignored if it would leave 30 to 300 BPM). Values that are
//                not finite or not above 0 are ignored.
//   nudge_bpm    Turns the tempo told now into a manual tempo moved by the value (clamped to 30
//                to 300 BPM); while holding, moves the held tempo. Ignored while nothing is told.
//   nudge_phase  Adds the value (s, +: beats later) to the phase shift (takePhaseShift_s).
//   resync       The beat nearest the control's time is beat 1 of the bar (takeDownbeat): the
//                beat just told when it came less than half a period before, else the next beat
//                told. The phase stays; no beat is added.
//   hold         1: freeze the tempo told now and its phase (ignored while none is told); 0:
//                release, back to what the other overrides say. toggle_hold flips it.
//   automatic    Drops every override: back to the detector at factor 1, no hold, no taps,
//                no pending phase directive. The latency offset stays: it is a calibration.
//   manual_bpm   Tells this tempo (30 to 300 BPM, else ignored); ends a hold.
//   offset       The latency offset in ms, -1000 to 1000 (else ignored): beats are told that
//                much earlier (negative: later).
//   quit         Not an override; ignored here.
class Overrides
{
  public:
    static constexpr double min_bpm = 30.0;          ///< BPM, lowest tempo an override tells
    static constexpr double max_bpm = 300.0;         ///< BPM, highest
    static constexpr double min_factor = 0.25;       ///< lowest factor on the detector
    static constexpr double max_factor = 4.0;        ///< highest
    static constexpr double tap_series_gap_s = 2.0;  ///< s, a longer pause starts a new series
    static constexpr std::size_t min_taps = 3;       ///< taps before a tempo is told
    static constexpr std::size_t max_taps = 8;       ///< taps the median is taken over
    static constexpr double max_offset_ms = 1000.0;  ///< ms, the offset's bound either way
    static constexpr double max_phase_nudge_s = 1.0; ///< s, the bound of one phase nudge
    /// Relative, for snapping a factor: a single-precision argument is within 6e-8 of its
    /// ratio, a chain of a few such within a few times that.
    static constexpr double ratio_snap_tolerance = 1e-6;

    // The latency offset to start with (--offset), in ms; out of range counts as 0.
    explicit Overrides(double offset_ms = 0.0);

    // Frame thread, once per control; allocates nothing. False when the control was ignored.
    bool apply(const Control& c, double time_s);

    // Frame thread, once per frame; allocates nothing. The told tempo from the detector's
    // (has, bpm), after the overrides. Remembered as the tempo that hold and nudge take up, and
    // as the level a pinned factor keeps near.
    OverrideTempo tempo(bool detector_has_tempo, double detector_bpm);

    // Phase directives, each taken once by the beat stage.
    std::optional<double> takeBeatAnchor(); ///< tap: time (s) of the last tap: a beat falls there
    std::optional<double> takeDownbeat();   ///< resync: beat 1 of the bar falls at this time (s)
    double takePhaseShift_s();              ///< nudge_phase sum since the last take (+: later)

    double offset_s() const { return offset_s_; } ///< s, +: beats told earlier
    bool holding() const { return holding_; }
    double factor() const { return factor_; }
    bool levelPinned() const { return pinned_; } ///< a factor pins the level (until auto)

  private:
    enum class Mode { detector, tap, manual };

    bool tap(double time_s);
    bool multiply(double by);
    bool setHold(bool on);
    void dropAll();

    Mode mode_ = Mode::detector;
    double factor_ = 1.0;     ///< the ratio told over the detector's tempo
    bool pinned_ = false;     ///< a factor was pressed: the level stays near pin_bpm_
    double pin_bpm_ = 0.0;    ///< BPM, the detector's tempo told last, times the factor; 0: none
    double engine_bpm_ = 0.0; ///< BPM, the detector's tempo the last tempo() was handed
    double tap_bpm_ = 0.0;    ///< BPM, valid in Mode::tap
    double manual_bpm_ = 0.0; ///< BPM, valid in Mode::manual

    std::array<double, max_taps> taps_{}; ///< s, the series' last taps, oldest first
    std::size_t tap_count_ = 0;

    bool holding_ = false;
    double held_bpm_ = 0.0; ///< BPM, told while holding

    bool told_has_tempo_ = false; ///< what the last tempo() told, before the hold
    double told_bpm_ = 0.0;

    std::optional<double> anchor_s_;
    std::optional<double> downbeat_s_;
    double phase_shift_s_ = 0.0;
    double offset_s_ = 0.0;
};
