// SPDX-License-Identifier: MIT
// ToldState: decides, once per video frame, what downstream is told (a ToldFrame), from the
// plug-in's outputs, the input's level and connection and the detector's own state, read only.
// The rules, in the order they apply:
//   - input: "lost" while the device is gone; "silent" until the run has heard audio at or above
//     the silence threshold (no audio at all is no signal either) and once it has stayed below it
//     for a second; else "signal". Without signal no tempo and no beat are told.
//   - evidence: the detector's latched tempo is told only while enough bands of real quality (at
//     least one matched onset) have a slow period within 3 % of the winner's period. The election
//     the detector makes from its seed periods before any band has heard a beat has no such
//     support, whatever its value; a song at that same tempo soon has it.
//   - coasting: when the tempo stops being held, the last one is still told ("not held") for up to
//     eight of its beats, then no tempo is told until one is held again.
//   - beats: only while a tempo is told, at most one per frame, each with the time it falls at.
// Real-time contract: update() runs on the frame thread, allocates nothing and takes no lock.
#pragma once

#include "HostDriver.h"
#include "Level.h"
#include "Told.h"

#include <array>
#include <cstdint>

class Metrivox;

struct ToldSettings
{
    double silence_threshold_dbfs = SilenceTracker::default_threshold_dbfs;
};

struct ToldInput
{
    double time_s = 0.0;      ///< s on the command's clock: the frame's time
    std::int64_t time_ns = 0; ///< the same in whole ns
    const FrameReport* report = nullptr;
    bool lost = false; ///< the input is lost (the device went away, or no audio for a while)
};

class ToldState
{
  public:
    // Bands whose support a told tempo needs: to start telling it, and to go on.
    static constexpr int support_to_start = 8;
    static constexpr int support_to_hold = 4;
    static constexpr float support_tolerance = 0.03f; ///< share of the winner's period
    static constexpr float support_quality = 1.0f;    ///< a band with a matched onset has more
    static constexpr double coast_beats = 8.0;        ///< beats told after the hold ends

    explicit ToldState(const ToldSettings& settings = {});

    // Frame thread, once per frame; allocates nothing. The record stays valid until the next call.
    const ToldFrame& update(const ToldInput& input);
    const ToldFrame& frame() const { return told_; }

    // A new run has started (a new detector): the input's history starts again.
    void startRun();

    // What this frame measured of the input (for the analysis' silence accounting).
    const LevelReading& level() const { return level_; }
    bool measured() const { return level_.frames > 0; }
    double silenceThresholdDbfs() const { return silence_.thresholdDbfs(); }

    // Bands that support the detector's winner: a band quality of at least support_quality and a
    // slow period within support_tolerance of winner_period. 0 while there is no winner.
    static int supportingBands(const Metrivox& detector);

  private:
    void measure(const FrameReport& report);
    InputState inputState(const ToldInput& input);
    void tellTempo(const FrameReport& report, int support);
    void tellBeat(const FrameReport& report, double time_s);

    SilenceTracker silence_;
    LevelReading level_;
    std::array<std::int16_t, 2 * 11025> samples_{}; ///< this frame's capture, as samples
    bool heard_ = false; ///< a frame of this run was at or above the silence threshold

    ToldFrame told_;
    bool evidenced_ = false;     ///< the detector's tempo has had its support and still has
    bool holding_ = false;       ///< the told tempo is held now
    double coast_until_s_ = 0.0; ///< a tempo no longer held is told until then
    int last_output_beat_ = -1;  ///< outputBeat at the previous frame
};
