// SPDX-License-Identifier: MIT
#include "ToldState.h"

#include "Confidence.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Tempos are told to a tenth of a BPM.
double tenths(double bpm)
{
    return std::round(bpm * 10.0) / 10.0;
}

} // namespace

ToldState::ToldState(const ToldSettings& settings)
    : silence_(settings.silence_threshold_dbfs),
      engine_(makeTempoEngine(settings.engine, settings.tracker_range)),
      overrides_(settings.offset_ms)
{
}

void ToldState::startRun()
{
    silence_.reset();
    heard_ = false;
    engine_->startRun();
    audio_clock_.reset();
}

bool ToldState::apply(const Control& control, double time_s)
{
    return overrides_.apply(control, time_s);
}

const rhythm::Periodicity& ToldState::periodicity() const
{
    static const rhythm::Periodicity none; // the tracker keeps its periodicity to itself
    const rhythm::Periodicity* p = engine_->periodicity();
    return p != nullptr ? *p : none;
}

void ToldState::measure(const FrameReport& report)
{
    captured_ = report.audio_buffer != nullptr
                    ? static_cast<std::size_t>(
                          std::clamp(report.captured_frames, 0, velm::max_capture_frames))
                    : 0;
    if (captured_ > 0) {
        // The buffer holds little-endian 16-bit samples; copied, not reinterpreted.
        std::memcpy(samples_.data(), report.audio_buffer, captured_ * 2 * sizeof(std::int16_t));
    }
    level_ = measureLevel(samples_.data(), captured_);
}

InputState ToldState::inputState(const ToldInput& input)
{
    const bool signal = silence_.update(input.time_s, level_);
    if (level_.frames > 0 && !(level_.rms_dbfs < silence_.thresholdDbfs())) {
        heard_ = true;
    }
    if (input.lost) {
        return InputState::lost;
    }
    // Until the run has heard something there is nothing to tell: digital silence from the
    // start, or a device that delivers no samples yet, is no signal.
    return signal && heard_ ? InputState::signal : InputState::silent;
}

const EngineHeard& ToldState::hear(const FrameReport& report, const ToldInput& input)
{
    // The beat phase follows the tempo told, or, before one is, the detector's own.
    const bool latched = report.bpm_latch && report.output_bpm_written &&
                         std::isfinite(report.output_bpm) && report.output_bpm > 0.0;
    const double phase_bpm = told_.has_tempo ? told_.bpm : latched ? report.output_bpm : 0.0;
    const EngineHeard& heard =
        engine_->hear(EngineInput{.samples = samples_.data(),
                                  .frames = captured_,
                                  .report = &report,
                                  .signal = told_.input == InputState::signal,
                                  .support = input.support,
                                  .phase_bpm = phase_bpm});
    frames_heard_ += captured_;
    audio_clock_.heard(input.time_s, frames_heard_, captured_);
    return heard;
}

void ToldState::tellTempo(const FrameReport& report, const EngineHeard& heard)
{
    ToldFrame& t = told_;
    if (heard.has_tempo) {
        coasting_.held(t.time_s, heard.bpm);
    } else if (heard.evidence_gone) {
        coasting_.forget();
    }
    // Coasting on the engine's last tempo: still told, no longer held, less and less sure.
    const bool coasting =
        !heard.has_tempo && t.input == InputState::signal && coasting_.coasting(t.time_s);

    t.detector_has_tempo = heard.has_tempo;
    t.detector_bpm = heard.has_tempo ? tenths(heard.bpm) : 0.0;
    t.winner_score = report.score_looked_up && std::isfinite(report.score) ? report.score : 0.0f;

    const bool engine_told = heard.has_tempo || coasting;
    const OverrideTempo o =
        overrides_.tempo(engine_told, heard.has_tempo ? heard.bpm : coasting_.bpm());
    // The engine's own tempo is told as coming from that engine.
    t.source = o.source == TempoSource::detector ? engine_->source() : o.source;
    t.factor = o.factor;
    if (t.input != InputState::signal || !o.has_tempo || !(o.bpm > 0.0)) {
        t.has_tempo = false;
        t.held = false;
        t.confidence = 0.0;
        return;
    }
    t.has_tempo = true;
    t.bpm = tenths(o.bpm);
    if (o.source != TempoSource::detector) {
        t.held = true; // the operator's tempo is held for as long as the operator says
        t.confidence = 1.0;
    } else if (heard.has_tempo) {
        t.held = true;
        t.confidence = confidence::held(heard.tempo_confidence, heard.phase_confidence);
    } else {
        t.held = false;
        t.confidence = confidence::coasting(coasting_.left(t.time_s), heard.phase_confidence);
    }
}

void ToldState::tellBeat(const ToldInput& input, const EngineHeard& heard)
{
    ToldFrame& t = told_;
    // The operator's phase directives, taken every frame so none waits for a tempo.
    beats_.shift(overrides_.takePhaseShift_s());
    if (const auto tap = overrides_.takeBeatAnchor()) {
        beats_.anchor(*tap);
    }
    if (const auto downbeat = overrides_.takeDownbeat()) {
        beats_.resync(*downbeat, t.has_tempo ? t.bpm : 0.0);
    }
    // The next beat the audio's onsets predict, where they predict one at the told tempo.
    BeatInput in{.time_s = input.time_s,
                 .frame_period_s = input.frame_period_s,
                 .has_tempo = t.has_tempo,
                 .bpm = t.bpm,
                 .offset_s = overrides_.offset_s(),
                 .operator_phase = overrides_.holding() || t.source == TempoSource::tap,
                 .audio_beat_s = std::nullopt};
    if (t.has_tempo && heard.has_beat && audio_clock_.known() && engine_->beatsFit(t.bpm)) {
        in.audio_beat_s = audio_clock_.timeOf(heard.next_beat_frame);
        if (heard.has_bar) {
            in.audio_bar = &heard.next_beat_bar;
        }
    }
    beats_.place(in, t);
}

const ToldFrame& ToldState::update(const ToldInput& input)
{
    ToldFrame& t = told_;
    t.time_s = input.time_s;
    t.time_ns = input.time_ns;
    t.link_peers = input.link_peers;
    if (input.report == nullptr) {
        level_ = LevelReading{};
        captured_ = 0;
        t.input = input.lost ? InputState::lost : InputState::silent;
        t.has_tempo = t.held = t.beat = t.phase_jump = t.detector_has_tempo = false;
        t.confidence = 0.0;
        t.level_dbfs = level_.rms_dbfs;
        return t;
    }
    const FrameReport& report = *input.report;
    measure(report);
    t.level_dbfs = level_.rms_dbfs;
    t.input = inputState(input);
    const EngineHeard& heard = hear(report, input);
    tellTempo(report, heard);
    tellBeat(input, heard);
    return t;
}
