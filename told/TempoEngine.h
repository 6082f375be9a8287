// SPDX-License-Identifier: MIT
// TempoEngine: the one question both engines answer, once a frame, from the frame's captured
// audio and the plug-in's report: is there a tempo (held on the engine's own evidence), how sure
// is it of the tempo and of its beat grid, and where does the next beat fall. The detector engine
// reads the plug-in's latched tempo, told only with its bands' support and music's periodicity in
// the onsets, and places the beats with the causal beat phase at the tempo told; the tracker
// engine is the rhythm layer's tempo tracker, which decides and places both itself, and tells the
// bar too (the odds of its next beat's place in a bar of 3 or 4) once it has heard a few. The
// engine is chosen once, when the told state is made (makeTempoEngine). Real-time contract: hear()
// runs on the frame thread, allocates nothing and takes no lock; the constructors allocate (the
// transforms' plans).
#pragma once

#include "HostDriver.h"
#include "Periodicity.h"
#include "TempoTracker.h"
#include "Told.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// What the engine hands the frame.
struct EngineInput
{
    const std::int16_t* samples = nullptr; ///< this frame's capture, interleaved stereo
    std::size_t frames = 0;                ///< frames in samples
    const FrameReport* report = nullptr;   ///< the plug-in's outputs after the frame
    bool signal = false;                   ///< the input is heard (no tempo without it)
    int support = 0;        ///< bands supporting the winner, when the report carries no detector
    double phase_bpm = 0.0; ///< BPM the beat phase follows (0: none)
};

// What the engine heard, as of the frame's newest audio.
struct EngineHeard
{
    bool has_tempo = false;        ///< a tempo is held on the engine's own evidence
    double bpm = 0.0;              ///< BPM, unrounded (valid when has_tempo)
    double tempo_confidence = 0.0; ///< 0 to 1: how sure the engine is of its tempo
    double phase_confidence = 0.0; ///< 0 to 1: how sure it is of its beat grid (0 without one)
    bool has_beat = false;         ///< a next beat is predicted
    double next_beat_frame = 0.0;  ///< the run's audio frame where it falls (with has_beat)
    bool has_bar = false;          ///< the engine hears the bar: odds for the next beat's place
    BarOdds next_beat_bar{};       ///< the next beat's place in a bar of 3 or 4 (with has_bar)
    bool evidence_gone = false;    ///< the music changed: the last tempo is not to be coasted on
};

class TempoEngine
{
  public:
    virtual ~TempoEngine() = default;

    /// The source a tempo told from this engine has.
    virtual TempoSource source() const = 0;
    /// Frame thread, once per frame; allocates nothing.
    virtual const EngineHeard& hear(const EngineInput& input) = 0;
    /// Whether the predicted beats are beats of the told tempo bpm (BPM).
    virtual bool beatsFit(double bpm) const = 0;
    /// A new run (a new detector, a new capture): the evidence starts again.
    virtual void startRun() = 0;
    /// The onsets' periodicity, where the engine keeps one for the beat-less gate; else null.
    virtual const rhythm::Periodicity* periodicity() const = 0;
};

/// The engine `engine` names. Allocates.
/// The engine chosen; the tracker tells only tempi within tracker_range (folded in by octaves).
std::unique_ptr<TempoEngine> makeTempoEngine(Engine engine,
                                             const rhythm::TrackerSettings& tracker_range = {});
