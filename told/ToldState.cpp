// SPDX-License-Identifier: MIT
#include "ToldState.h"

#include "Metrivox.h"

#include <algorithm>
#include <cmath>
#include <cstring>

ToldState::ToldState(const ToldSettings& settings) : silence_(settings.silence_threshold_dbfs) {}

void ToldState::startRun()
{
    silence_.reset();
    heard_ = false;
    evidenced_ = false;
    holding_ = false;
    last_output_beat_ = -1;
}

int ToldState::supportingBands(const Metrivox& d)
{
    if (!(d.winner_period > 0.0f) || d.winner_key == 0) {
        return 0;
    }
    const float tolerance = d.winner_period * support_tolerance;
    int support = 0;
    for (int i = 0; i < Metrivox::band_count; ++i) {
        const auto b = static_cast<std::size_t>(i);
        if (d.band_quality[b] >= support_quality &&
            std::fabs(d.band_period_slow[b] - d.winner_period) < tolerance) {
            ++support;
        }
    }
    return support;
}

void ToldState::measure(const FrameReport& report)
{
    const auto captured = static_cast<std::size_t>(std::clamp(report.captured_frames, 0, 11025));
    if (report.audio_buffer != nullptr && captured > 0) {
        // The buffer holds little-endian 16-bit samples; copied, not reinterpreted.
        std::memcpy(samples_.data(), report.audio_buffer, captured * 2 * sizeof(std::int16_t));
    }
    level_ = measureLevel(samples_.data(), report.audio_buffer != nullptr ? captured : 0);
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

void ToldState::tellTempo(const FrameReport& report, int support)
{
    ToldFrame& t = told_;
    const bool latched = t.input == InputState::signal && report.bpm_latch &&
                         report.output_bpm_written && std::isfinite(report.output_bpm) &&
                         report.output_bpm > 0.0;
    if (!latched) {
        evidenced_ = false;
    } else {
        evidenced_ = support >= (evidenced_ ? support_to_hold : support_to_start);
    }
    holding_ = latched && evidenced_;

    t.detector_has_tempo = holding_;
    t.detector_bpm = holding_ ? report.output_bpm : 0.0;
    t.winner_score = report.score_looked_up && std::isfinite(report.score) ? report.score : 0.0f;
    t.source = TempoSource::detector;
    t.factor = 1.0;

    if (holding_) {
        t.has_tempo = true;
        t.bpm = report.output_bpm;
        t.held = true;
        t.confidence = std::clamp(static_cast<double>(t.winner_score) / 60.0, 0.0, 1.0);
        coast_until_s_ = t.time_s + coast_beats * 60.0 / t.bpm;
    } else if (t.has_tempo && t.input == InputState::signal && t.time_s < coast_until_s_) {
        // Coasting on the last tempo: still told, no longer held, less and less sure.
        t.held = false;
        const double left = (coast_until_s_ - t.time_s) / (coast_beats * 60.0 / t.bpm);
        t.confidence = std::clamp(0.5 * left, 0.0, 1.0);
    } else {
        t.has_tempo = false;
        t.held = false;
        t.confidence = 0.0;
    }
}

void ToldState::tellBeat(const FrameReport& report, double time_s)
{
    ToldFrame& t = told_;
    t.beat = false;
    t.phase_jump = false;
    const double b = report.output_beat;
    const int output_beat = b >= 0.0 && b < 4.0 ? static_cast<int>(b) : last_output_beat_;
    const bool changed = output_beat != last_output_beat_ && last_output_beat_ >= 0;
    last_output_beat_ = output_beat;
    if (!t.has_tempo) {
        return;
    }
    if (changed) {
        t.beat = true;
        t.beat_in_bar = output_beat;
        t.beat_time_s = time_s;
    }
    t.next_beat_s = t.beat_time_s + 60.0 / t.bpm;
    t.next_beat_in_bar = (t.beat_in_bar + 1) % 4;
}

const ToldFrame& ToldState::update(const ToldInput& input)
{
    ToldFrame& t = told_;
    t.time_s = input.time_s;
    t.time_ns = input.time_ns;
    if (input.report == nullptr) {
        level_ = LevelReading{};
        t.input = input.lost ? InputState::lost : InputState::silent;
        t.has_tempo = t.held = t.beat = t.detector_has_tempo = false;
        t.confidence = 0.0;
        t.level_dbfs = level_.rms_dbfs;
        return t;
    }
    const FrameReport& report = *input.report;
    measure(report);
    t.level_dbfs = level_.rms_dbfs;
    t.input = inputState(input);
    const int support = report.detector != nullptr ? supportingBands(*report.detector) : 0;
    tellTempo(report, support);
    tellBeat(report, input.time_s);
    return t;
}
