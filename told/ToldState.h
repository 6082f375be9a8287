// SPDX-License-Identifier: MIT
// ToldState: decides, once per video frame, what downstream is told (a ToldFrame), from the
// plug-in's outputs, the input's level and connection, the detector's own state (read only), the
// rhythm heard in the captured audio and the operator's overrides. The rules, in order:
//   - input: "lost" while the device is gone; "silent" until the run has heard audio at or above
//     the silence threshold (no audio at all is no signal either) and once it has stayed below it
//     for a second; else "signal". Without signal no tempo and no beat are told.
//   - evidence: the detector's latched tempo is told only while enough bands of real quality (at
//     least one matched onset) have a slow period within 3 % of the winner's period, and while
//     the onset strength of the captured audio has a periodicity that music has and beat-less
//     sound (noise, a tone, a held chord, room hum) has not. The election the detector makes from
//     its seed periods before any band has heard a beat has no such support, whatever its value.
//   - engine: with the tracker engine, the rhythm layer's tempo tracker tells the tempo, its
//     confidence and the beats instead (it stays quiet on beat-less sound by itself). The engine
//     is a TempoEngine chosen once, here, from ToldSettings::engine.
//   - overrides: the operator's tap, factor, manual tempo and hold act on the tempo from there.
//   - coasting: when the engine's tempo stops being held, the last one is still told ("not
//     held") for up to eight of its beats, then no tempo is told until one is held again.
//   - beats: only while a tempo is told, at most one per frame, where the onsets of the captured
//     audio put them at the told tempo (causal beat phase), each with the time it falls at (less
//     the latency offset); the bar counts on from the last beat (BeatPlacer).
// Each rule is a small class of its own: EvidenceGate, Coasting, BeatPlacer, AudioClock (when
// each captured frame arrived) and the confidence weights.
// Real-time contract: update() and apply() run on the frame thread, allocate nothing and take no
// lock; the constructor allocates (the transforms' plans).
#pragma once

#include "AudioClock.h"
#include "BeatPlacer.h"
#include "Coasting.h"
#include "Control.h"
#include "Evidence.h"
#include "HostDriver.h"
#include "Level.h"
#include "Overrides.h"
#include "Periodicity.h"
#include "TempoEngine.h"
#include "Told.h"

#include <array>
#include <cstdint>
#include <memory>

class Metrivox;

struct ToldSettings
{
    double silence_threshold_dbfs = SilenceTracker::default_threshold_dbfs;
    double offset_ms = 0.0; ///< the latency offset to start with: beats told this much earlier
    Engine engine = Engine::detector;
    /// What the tracker engine may tell: its own reach unless the user bounded it (--min/--max).
    rhythm::TrackerSettings tracker_range{};
};

struct ToldInput
{
    double time_s = 0.0;                ///< s on the command's clock: the frame's time
    std::int64_t time_ns = 0;           ///< the same in whole ns
    double frame_period_s = 1.0 / 60.0; ///< s, one video frame at the frame rate
    const FrameReport* report = nullptr;
    bool lost = false;   ///< the input is lost (the device went away, or no audio for a while)
    int link_peers = -1; ///< peers in the Ableton Link session, passed on; -1 without Link
    /// Bands supporting the detector's winner (supportingBands), for a report without a
    /// detector: one made in another process, where the detector ran.
    int support = 0;
};

class ToldState
{
  public:
    // Bands whose support a told tempo needs: to start telling it, and to go on.
    static constexpr int support_to_start = EvidenceGate::support_to_start;
    static constexpr int support_to_hold = EvidenceGate::support_to_hold;
    static constexpr float support_tolerance = EvidenceGate::support_tolerance;
    static constexpr float support_quality = EvidenceGate::support_quality;
    static constexpr double coast_beats = Coasting::coast_beats; ///< beats told after the hold ends
    /// Beats after which a bar is no longer counted on from the last beat told, but started anew.
    static constexpr double bar_memory_beats = BeatPlacer::bar_memory_beats;

    explicit ToldState(const ToldSettings& settings = {});

    // Frame thread, once per frame; allocates nothing. The record stays valid until the next call.
    const ToldFrame& update(const ToldInput& input);
    const ToldFrame& frame() const { return told_; }

    // Frame thread: an operator's control, received at time_s on the command's clock. False when
    // it changed nothing.
    bool apply(const Control& control, double time_s);

    // A new run has started (a new detector, a new capture): the input's history starts again.
    void startRun();

    // What this frame measured of the input (for the analysis' silence accounting).
    const LevelReading& level() const { return level_; }
    bool measured() const { return level_.frames > 0; }
    double silenceThresholdDbfs() const { return silence_.thresholdDbfs(); }
    // The periodicity of the onsets heard over the last seconds (the beat-less gate reads it).
    const rhythm::Periodicity& periodicity() const;
    const Overrides& overrides() const { return overrides_; }
    // When each captured audio frame of the run arrived, on the command's clock.
    const AudioClock& audioClock() const { return audio_clock_; }

    // Bands that support the detector's winner: a band quality of at least support_quality and a
    // slow period within support_tolerance of winner_period. 0 while there is no winner.
    static int supportingBands(const Metrivox& detector)
    {
        return EvidenceGate::supportingBands(detector);
    }

  private:
    void measure(const FrameReport& report);
    InputState inputState(const ToldInput& input);
    const EngineHeard& hear(const FrameReport& report, const ToldInput& input);
    void tellTempo(const FrameReport& report, const EngineHeard& heard);
    void tellBeat(const ToldInput& input, const EngineHeard& heard);

    SilenceTracker silence_;
    LevelReading level_;
    std::array<std::int16_t, 2 * velm::max_capture_frames> samples_{}; ///< this frame's capture
    std::size_t captured_ = 0;                                         ///< frames in samples_
    bool heard_ = false; ///< a frame of this run was at or above the silence threshold

    std::unique_ptr<TempoEngine> engine_; ///< chosen once, from ToldSettings::engine
    std::uint64_t frames_heard_ = 0;      ///< audio frames of the run pushed so far
    AudioClock audio_clock_;

    Overrides overrides_;
    Coasting coasting_;
    BeatPlacer beats_;

    ToldFrame told_;
};
