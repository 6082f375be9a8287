// SPDX-License-Identifier: MIT
#include "ToldState.h"

#include "Metrivox.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double capture_rate = 88200.0; ///< frames per second of the captured audio

// The estimate of when the run's first audio frame arrived may rise this much a second: the
// capture's clock and the command's drift apart slowly, while each reading is late by whatever
// the capture held back, never early.
constexpr double epoch_rise_per_s = 0.002;
// A reading this far from the estimate is a new stream (a new run, a stopped program).
constexpr double epoch_jump_s = 0.25;

// Tempos are told to a tenth of a BPM.
double tenths(double bpm)
{
    return std::round(bpm * 10.0) / 10.0;
}

} // namespace

ToldState::ToldState(const ToldSettings& settings)
    : silence_(settings.silence_threshold_dbfs), engine_(settings.engine),
      overrides_(settings.offset_ms)
{
    if (engine_ == Engine::tracker) {
        tracker_.emplace();
    }
}

void ToldState::startRun()
{
    silence_.reset();
    heard_ = false;
    evidenced_ = false;
    detector_held_ = false;
    epoch_known_ = false;
}

bool ToldState::apply(const Control& control, double time_s)
{
    return overrides_.apply(control, time_s);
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
    captured_ = report.audio_buffer != nullptr
                    ? static_cast<std::size_t>(std::clamp(report.captured_frames, 0, 11025))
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

void ToldState::hear(const FrameReport& report, double time_s)
{
    // The beat phase follows the tempo told, or, before one is, the detector's own.
    const bool latched = report.bpm_latch && report.output_bpm_written &&
                         std::isfinite(report.output_bpm) && report.output_bpm > 0.0;
    phase_bpm_ = told_.has_tempo ? told_.bpm : latched ? report.output_bpm : 0.0;
    if (tracker_) {
        tracker_->push(samples_.data(), captured_,
                       [this](const rhythm::TempoResult& r) { heard_tempo_ = r; });
    } else {
        const std::uint64_t before = periodicity_.valuesPushed();
        onset_.push(samples_.data(), captured_, [this](const rhythm::OnsetValue& v) {
            periodicity_.push(v.strength);
            phase_.push(v.strength, phase_bpm_);
        });
        // The salience changes only with a new onset value (100 a second, whatever the fps).
        if (periodicity_.valuesPushed() != before) {
            rhythmic_ = periodicity_.best().salience >= rhythm::Periodicity::music_threshold;
        }
    }
    frames_heard_ += captured_;
    // The newest audio frame arrived by now: the run's frame 0 arrived at most this long ago.
    const double reading = time_s - static_cast<double>(frames_heard_) / capture_rate;
    if (captured_ == 0 && !epoch_known_) {
        return;
    }
    if (!epoch_known_ || std::fabs(reading - audio_epoch_s_) > epoch_jump_s) {
        audio_epoch_s_ = reading;
        epoch_known_ = true;
    } else {
        audio_epoch_s_ = std::min(reading, audio_epoch_s_ + epoch_rise_per_s / 60.0);
    }
}

void ToldState::tellTempo(const FrameReport& report, int support)
{
    ToldFrame& t = told_;
    double engine_bpm = 0.0;
    if (tracker_) {
        // The tracker's own periodicity decides whether there is a tempo at all.
        detector_held_ =
            t.input == InputState::signal && heard_tempo_.has_tempo && heard_tempo_.bpm > 0.0;
        engine_bpm = heard_tempo_.bpm;
    } else {
        const bool latched = t.input == InputState::signal && report.bpm_latch &&
                             report.output_bpm_written && std::isfinite(report.output_bpm) &&
                             report.output_bpm > 0.0;
        const bool rhythmic = rhythmic_;
        if (!latched || !rhythmic) {
            evidenced_ = false;
        } else {
            evidenced_ = support >= (evidenced_ ? support_to_hold : support_to_start);
        }
        detector_held_ = latched && rhythmic && evidenced_;
        engine_bpm = report.output_bpm;
    }
    if (detector_held_) {
        coast_bpm_ = engine_bpm;
        coast_until_s_ = t.time_s + coast_beats * 60.0 / coast_bpm_;
    }
    // Coasting on the detector's last tempo: still told, no longer held, less and less sure.
    const bool coasting = !detector_held_ && t.input == InputState::signal && coast_bpm_ > 0.0 &&
                          t.time_s < coast_until_s_;

    t.detector_has_tempo = detector_held_;
    t.detector_bpm = detector_held_ ? tenths(engine_bpm) : 0.0;
    t.winner_score = report.score_looked_up && std::isfinite(report.score) ? report.score : 0.0f;

    const bool detector_told = detector_held_ || coasting;
    const double detector_bpm = detector_held_ ? engine_bpm : coast_bpm_;
    const OverrideTempo o = overrides_.tempo(detector_told, detector_bpm, t.time_s);
    // The engine's own tempo is told as coming from that engine.
    t.source = o.source == TempoSource::detector && tracker_ ? TempoSource::tracker : o.source;
    t.factor = o.factor;
    if (t.input != InputState::signal || !o.has_tempo || !(o.bpm > 0.0)) {
        t.has_tempo = false;
        t.held = false;
        t.confidence = 0.0;
        return;
    }
    t.has_tempo = true;
    t.bpm = tenths(o.bpm);
    const double phase = tracker_                 ? heard_tempo_.confidence
                         : phase_.hasPrediction() ? phase_.confidence()
                                                  : 0.0;
    if (o.source != TempoSource::detector) {
        t.held = true; // the operator's tempo is held for as long as the operator says
        t.confidence = 1.0;
    } else if (detector_held_) {
        t.held = true;
        const double score = tracker_
                                 ? heard_tempo_.confidence
                                 : std::clamp(static_cast<double>(t.winner_score) / 60.0, 0.0, 1.0);
        t.confidence = std::clamp(0.5 * score + 0.5 * phase, 0.0, 1.0);
    } else {
        t.held = false;
        const double left = (coast_until_s_ - t.time_s) / (coast_beats * 60.0 / coast_bpm_);
        t.confidence = std::clamp(0.5 * left * phase, 0.0, 1.0);
    }
}

void ToldState::tellBeat(const ToldInput& input)
{
    ToldFrame& t = told_;
    t.beat = false;
    t.phase_jump = false;

    // The operator's phase directives, taken every frame so none waits for a tempo.
    const double shift = overrides_.takePhaseShift_s();
    phase_shift_s_ += shift;
    anchor_s_ += shift;
    if (const auto tap = overrides_.takeBeatAnchor()) {
        anchor_s_ = *tap;
        anchored_ = true;
        t.phase_jump = true;
    }
    if (const auto downbeat = overrides_.takeDownbeat()) {
        anchor_s_ = *downbeat;
        anchored_ = true;
        downbeat_next_ = true;
        t.phase_jump = true;
    }
    if (!t.has_tempo) {
        return;
    }

    const double period = 60.0 / t.bpm;
    const double offset = overrides_.offset_s();
    const double raw_last = last_beat_s_ + offset; // the last beat, before the offset
    // The first beat of a grid through `at` that lies more than half a period after the last.
    auto gridAfterLast = [&](double at) {
        const double k = std::floor((raw_last + 0.5 * period - at) / period) + 1.0;
        return at + std::max(k, 0.0) * period;
    };

    // The next beat the audio's onsets predict: the beat phase's at the told tempo, or the
    // tracker's, at its own tempo (so only while that is the tempo told).
    bool audio = false;
    double audio_frame = 0.0;
    if (tracker_) {
        audio = heard_tempo_.has_beat && heard_tempo_.bpm > 0.0 &&
                std::fabs(heard_tempo_.bpm * t.factor - t.bpm) < 0.01 * t.bpm && t.factor == 1.0;
        audio_frame = heard_tempo_.next_beat_frame;
    } else {
        audio = phase_.hasPrediction();
        audio_frame = rhythm::OnsetStrength::frameOfIndex(phase_.nextBeat());
    }
    audio = audio && epoch_known_;
    const double audio_beat = audio ? audioTime(audio_frame) + phase_shift_s_ : 0.0;
    const bool operator_phase = overrides_.holding() || t.source == TempoSource::tap;
    double next = 0.0;
    if (anchored_ || operator_phase) {
        if (!anchored_) { // a hold freezes the phase where the last beat put it
            anchor_s_ = raw_last;
            anchored_ = true;
        }
        next = gridAfterLast(anchor_s_);
        // A resync lets go once the audio's beats agree with the new grid: the bar it set
        // stays, the phase follows the music again.
        if (!operator_phase && audio) {
            const double apart = std::remainder(audio_beat - anchor_s_, period);
            if (std::fabs(apart) < 0.15 * period) {
                anchored_ = false;
            }
        }
    } else if (audio) {
        next = audio_beat;
        while (next <= raw_last + 0.5 * period) {
            next += period;
        }
    } else if (last_beat_in_bar_ >= 0 && input.time_s - last_beat_s_ < bar_memory_beats * period) {
        next = gridAfterLast(raw_last); // no audio phase yet: on from the last beat
    } else {
        t.next_beat_s = input.time_s + period;
        t.next_beat_in_bar = 0;
        return; // nothing heard to put a beat on yet
    }

    const double due = next - offset;
    t.next_beat_s = due;
    const double half_frame = 0.5 * input.frame_period_s;
    if (due > input.time_s + half_frame) {
        t.next_beat_in_bar = (last_beat_in_bar_ + 1) % 4;
        return;
    }
    // Due within this frame (or missed while the prediction moved): told now, at its own time,
    // never more than a frame in the past.
    const double at = std::max(due, input.time_s - input.frame_period_s);
    int in_bar = 0;
    if (downbeat_next_) {
        downbeat_next_ = false;
    } else if (last_beat_in_bar_ >= 0 && at - last_beat_s_ < bar_memory_beats * period) {
        const auto beats = std::max(1L, std::lround((at - last_beat_s_) / period));
        in_bar = static_cast<int>((last_beat_in_bar_ + beats) % 4);
    }
    t.beat = true;
    t.beat_in_bar = in_bar;
    t.beat_time_s = at;
    last_beat_s_ = at;
    last_beat_in_bar_ = in_bar;
    t.next_beat_s = at + period;
    t.next_beat_in_bar = (in_bar + 1) % 4;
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
    hear(report, input.time_s);
    const int support =
        report.detector != nullptr ? supportingBands(*report.detector) : input.support;
    tellTempo(report, support);
    tellBeat(input);
    return t;
}
