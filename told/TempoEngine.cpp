// SPDX-License-Identifier: MIT
#include "TempoEngine.h"

#include "BeatPhase.h"
#include "Evidence.h"
#include "OnsetStrength.h"
#include "TempoTracker.h"

#include <algorithm>
#include <cmath>

namespace {

// A score this high or more counts as full confidence in the detector's tempo.
constexpr double full_score = 60.0;

// The plug-in's tempo, heard by the detector: told while it is latched with evidence.
class DetectorEngine final : public TempoEngine
{
  public:
    TempoSource source() const override { return TempoSource::detector; }

    const EngineHeard& hear(const EngineInput& in) override
    {
        const std::uint64_t before = periodicity_.valuesPushed();
        onset_.push(in.samples, in.frames, [this, &in](const rhythm::OnsetValue& v) {
            periodicity_.push(v.strength);
            phase_.push(v.strength, in.phase_bpm);
        });
        // The salience changes only with a new onset value (100 a second, whatever the fps).
        if (periodicity_.valuesPushed() != before) {
            rhythmic_ = periodicity_.best().salience >= rhythm::Periodicity::music_threshold;
        }
        const FrameReport& r = *in.report;
        const bool latched = in.signal && r.bpm_latch && r.output_bpm_written &&
                             std::isfinite(r.output_bpm) && r.output_bpm > 0.0;
        // The bands' support, from the detector when it ran here, else as the report says.
        const int support =
            r.detector != nullptr ? EvidenceGate::supportingBands(*r.detector) : in.support;
        heard_.has_tempo = evidence_.update(latched && rhythmic_, support);
        heard_.bpm = r.output_bpm;
        const double score =
            r.score_looked_up && std::isfinite(r.score) ? static_cast<double>(r.score) : 0.0;
        heard_.tempo_confidence = std::clamp(score / full_score, 0.0, 1.0);
        heard_.has_beat = phase_.hasPrediction();
        heard_.phase_confidence = heard_.has_beat ? phase_.confidence() : 0.0;
        heard_.next_beat_frame =
            heard_.has_beat ? rhythm::OnsetStrength::frameOfIndex(phase_.nextBeat()) : 0.0;
        return heard_;
    }

    // The beat phase follows the tempo told, whatever it is.
    bool beatsFit(double /*bpm*/) const override { return true; }
    void startRun() override { evidence_.reset(); }
    const rhythm::Periodicity* periodicity() const override { return &periodicity_; }

  private:
    rhythm::OnsetStrength onset_;
    rhythm::Periodicity periodicity_;
    rhythm::BeatPhase phase_;
    EvidenceGate evidence_;
    bool rhythmic_ = false; ///< the onsets' periodicity is music's, as of the newest value
    EngineHeard heard_;
};

// The rhythm layer's tempo tracker: its own periodicity decides whether there is a tempo.
class TrackerEngine final : public TempoEngine
{
  public:
    explicit TrackerEngine(const rhythm::TrackerSettings& range) : tracker_(range) {}
    TempoSource source() const override { return TempoSource::tracker; }

    const EngineHeard& hear(const EngineInput& in) override
    {
        bool changed = false;
        tracker_.push(in.samples, in.frames, [&](const rhythm::TempoResult& r) {
            result_ = r;
            changed = changed || r.changed;
        });
        heard_.evidence_gone = changed;
        heard_.has_tempo = in.signal && result_.has_tempo && result_.bpm > 0.0;
        heard_.bpm = result_.bpm;
        heard_.tempo_confidence = result_.confidence;
        heard_.phase_confidence = result_.confidence;
        heard_.has_beat = result_.has_beat && result_.bpm > 0.0;
        heard_.next_beat_frame = result_.next_beat_frame;
        heard_.has_bar = heard_.has_beat && result_.bar_heard;
        heard_.next_beat_bar = result_.next_beat_bar;
        return heard_;
    }

    // Its beats are at its own tempo: only while that is the tempo told.
    bool beatsFit(double bpm) const override { return std::fabs(result_.bpm - bpm) < 0.01 * bpm; }
    void startRun() override {}
    const rhythm::Periodicity* periodicity() const override { return nullptr; }

  private:
    rhythm::TempoTracker tracker_;
    rhythm::TempoResult result_{}; ///< the tracker's result for the newest value
    EngineHeard heard_;
};

} // namespace

std::unique_ptr<TempoEngine> makeTempoEngine(Engine engine,
                                             const rhythm::TrackerSettings& tracker_range)
{
    switch (engine) {
    case Engine::tracker:
        return std::make_unique<TrackerEngine>(tracker_range);
    case Engine::detector:
        break;
    }
    return std::make_unique<DetectorEngine>();
}
