// SPDX-License-Identifier: MIT
#include "Overrides.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace {

// Keeps the operator's corrections as state and folds them into the detector's tempo once a frame.
// Controls enter through apply(), which changes the mode, a stored tempo, the hold or the factor,
// or queues a phase directive. tempo() then answers with the held tempo first, else the one of the
// current mode. It also remembers what it told, and later holds, nudges and factor presses start
// from that, so a hold needs an earlier tempo() that told one. The take methods hand over the
// queued directives and clear them.
bool inTempoRange(double bpm)
{
    return std::isfinite(bpm) && bpm >= Overrides::min_bpm && bpm <= Overrides::max_bpm;
}

// The nearest ratio p/q of whole numbers up to 12 when the factor is within the tolerance of one,
// so that a chain of the usual factors (2, 1/2, 3/2, 2/3) lands on the exact ratio, not beside it.
double snapRatio(double factor)
{
    // 1.5 times a single-precision 2/3 comes out near 1.00000003 and returns as exactly 1. A
    // factor such as 1.05 is near no ratio and passes unchanged.
    constexpr int largest = 12;
    for (int q = 1; q <= largest; ++q) {
        for (int p = 1; p <= largest; ++p) {
            // double on purpose: p / q rounded once, as the keys' own constants are
            const double ratio = static_cast<double>(p) / static_cast<double>(q);
            if (std::fabs(factor - ratio) <= Overrides::ratio_snap_tolerance * ratio) {
                return ratio;
            }
        }
    }
    return factor;
}

// The ratios a pinned level may fold the detector's tempo by: the detector's usual metrical
// errors (octaves, 3:2 and 4:3, and their compositions), simplest first.
constexpr std::array<double, 11> fold_ratios = {1.0,  2.0, 0.5,       1.5, 2.0 / 3.0, 4.0 / 3.0,
                                                0.75, 3.0, 1.0 / 3.0, 4.0, 0.25};

// The ratio (the current one first, then fold_ratios) that puts bpm nearest pin_bpm, in octaves.
double foldRatio(double bpm, double pin_bpm, double current)
{
    // Starting from the current ratio and replacing it only when strictly beaten means a tie keeps
    // the level, so the factor does not flip between equally near ratios.
    double best = current;
    double best_distance = std::fabs(std::log2(bpm * current / pin_bpm));
    for (const double r : fold_ratios) {
        // In octaves, half and double are equally far: 60 and 240 are both 1 away from 120, though
        // 60 and 120 BPM away.
        const double distance = std::fabs(std::log2(bpm * r / pin_bpm));
        if (distance < best_distance) {
            best = r;
            best_distance = distance;
        }
    }
    return best;
}

} // namespace

Overrides::Overrides(double offset_ms)
{
    if (std::isfinite(offset_ms) && std::fabs(offset_ms) <= max_offset_ms) {
        offset_s_ = offset_ms / 1000.0;
    }
}

bool Overrides::apply(const Control& c, double time_s)
{
    const double v = c.value;
    switch (c.kind) {
    case ControlKind::tap:
        return tap(time_s);
    case ControlKind::factor:
        return multiply(v);
    case ControlKind::nudge_bpm: {
        if (!std::isfinite(v)) {
            return false;
        }
        // Only the held tempo moves; the mode underneath is untouched and returns on release.
        if (holding_) {
            held_bpm_ = std::clamp(held_bpm_ + v, min_bpm, max_bpm);
            return true;
        }
        // The tapped and manual tempi are read directly, since they may be newer than the last
        // tempo(). The told tempo already contains the factor: detector 120 at factor 0.5 nudged
        // by 1 becomes manual 61.
        double from = 0.0;
        if (mode_ == Mode::tap) {
            from = tap_bpm_;
        } else if (mode_ == Mode::manual) {
            from = manual_bpm_;
        } else if (told_has_tempo_) {
            from = told_bpm_;
        } else {
            return false; // nothing told to move
        }
        manual_bpm_ = std::clamp(from + v, min_bpm, max_bpm);
        mode_ = Mode::manual;
        return true;
    }
    case ControlKind::nudge_phase:
        if (!std::isfinite(v) || std::fabs(v) > max_phase_nudge_s) {
            return false;
        }
        phase_shift_s_ += v;
        return true;
    case ControlKind::resync:
        if (!std::isfinite(time_s)) {
            return false;
        }
        downbeat_s_ = time_s;
        return true;
    case ControlKind::hold:
        if (!std::isfinite(v)) {
            return false;
        }
        return setHold(v != 0.0);
    case ControlKind::toggle_hold:
        return setHold(!holding_);
    case ControlKind::automatic:
        dropAll();
        return true;
    case ControlKind::manual_bpm:
        if (!inTempoRange(v)) {
            return false;
        }
        manual_bpm_ = v;
        mode_ = Mode::manual;
        // tempo() answers a hold before it looks at the mode, so the hold must end for the new
        // tempo to be told.
        holding_ = false;
        return true;
    case ControlKind::offset:
        if (!std::isfinite(v) || std::fabs(v) > max_offset_ms) {
            return false;
        }
        offset_s_ = v / 1000.0;
        return true;
    case ControlKind::quit:
        return false;
    }
    return false;
}

OverrideTempo Overrides::tempo(bool detector_has_tempo, double detector_bpm)
{
    OverrideTempo t;
    if (detector_has_tempo && std::isfinite(detector_bpm) && detector_bpm > 0.0) {
        engine_bpm_ = detector_bpm;
        // Under a hold, tap or manual tempo the pin stays put, so the level chosen is still there
        // to fold towards afterwards.
        if (mode_ == Mode::detector && !holding_ && pinned_) {
            // Stay near the level the operator chose, whatever level the engine hears now.
            if (pin_bpm_ > 0.0) {
                // With pin 60 and factor 0.5, an engine jump from 120 to 60 picks ratio 1, and 60
                // is still told.
                factor_ = foldRatio(detector_bpm, pin_bpm_, factor_);
            }
            // Moving the pin each frame lets it follow slow drift. A pin of 0 skips the folding
            // above and takes its level from this first tempo.
            pin_bpm_ = detector_bpm * factor_;
        }
    }
    t.factor = factor_;
    // Returns before the told values are written, so they keep what was told before the hold.
    if (holding_) {
        t.has_tempo = true;
        t.bpm = held_bpm_;
        t.source = TempoSource::hold;
        t.holding = true;
        return t;
    }
    switch (mode_) {
    case Mode::tap:
        t.has_tempo = true;
        t.bpm = tap_bpm_;
        t.source = TempoSource::tap;
        break;
    case Mode::manual:
        t.has_tempo = true;
        t.bpm = manual_bpm_;
        t.source = TempoSource::manual;
        break;
    case Mode::detector:
        t.has_tempo = detector_has_tempo && std::isfinite(detector_bpm);
        t.bpm = t.has_tempo ? detector_bpm * factor_ : 0.0;
        t.source = TempoSource::detector;
        break;
    }
    told_has_tempo_ = t.has_tempo;
    told_bpm_ = t.bpm;
    return t;
}

std::optional<double> Overrides::takeBeatAnchor()
{
    return std::exchange(anchor_s_, std::nullopt);
}

std::optional<double> Overrides::takeDownbeat()
{
    return std::exchange(downbeat_s_, std::nullopt);
}

double Overrides::takePhaseShift_s()
{
    return std::exchange(phase_shift_s_, 0.0);
}

bool Overrides::tap(double time_s)
{
    if (!std::isfinite(time_s)) {
        return false;
    }
    if (tap_count_ > 0) {
        const double last = taps_[tap_count_ - 1];
        if (!(time_s > last)) {
            return false; // the same tap twice (two controllers), or out of order
        }
        if (time_s - last > tap_series_gap_s) {
            tap_count_ = 0;
        }
    }
    // Drops the oldest tap by shifting, because the last-tap check and the intervals rely on
    // oldest-first order.
    if (tap_count_ == max_taps) {
        std::copy(taps_.begin() + 1, taps_.end(), taps_.begin());
        --tap_count_;
    }
    taps_[tap_count_++] = time_s;
    if (tap_count_ < min_taps) {
        return true; // kept for the series; nothing told yet
    }

    std::array<double, max_taps - 1> intervals{};
    const std::size_t n = tap_count_ - 1;
    for (std::size_t i = 0; i < n; ++i) {
        intervals[i] = taps_[i + 1] - taps_[i];
    }
    std::sort(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(n));
    // Intervals 0.5, 0.5 and 0.6 s give 120 BPM, where their mean would give 112.5. The median is
    // above zero because taps that do not advance in time were refused.
    const double median_s =
        n % 2 == 1 ? intervals[n / 2] : (intervals[n / 2 - 1] + intervals[n / 2]) / 2.0;
    const double bpm = 60.0 / median_s;
    if (!inTempoRange(bpm)) {
        return false; // taps too fast or too slow to be beats: the tempo told stays
    }
    tap_bpm_ = bpm;
    mode_ = Mode::tap;
    holding_ = false;
    anchor_s_ = time_s;
    return true;
}

bool Overrides::multiply(double by)
{
    if (!std::isfinite(by) || !(by > 0.0)) {
        return false;
    }
    // Same precedence as tempo(): the hold, then the mode. Null means the detector's tempo is told
    // and the factor itself changes.
    double* tempo = nullptr;
    if (holding_) {
        tempo = &held_bpm_;
    } else if (mode_ == Mode::tap) {
        tempo = &tap_bpm_;
    } else if (mode_ == Mode::manual) {
        tempo = &manual_bpm_;
    }
    if (tempo != nullptr) {
        const double moved = *tempo * by;
        // Refused, not clamped, so the ratio stays true: 160 doubled would be 320 and stays 160.
        if (!inTempoRange(moved)) {
            return false;
        }
        *tempo = moved;
        return true;
    }
    factor_ = std::clamp(snapRatio(factor_ * by), min_factor, max_factor);
    pinned_ = true;
    // The pin moves to the new level at once; otherwise the next tempo() would fold back towards
    // the old one. Detector 120 at factor 0.5 pins 60.
    pin_bpm_ = told_has_tempo_ ? engine_bpm_ * factor_ : 0.0;
    return true;
}

bool Overrides::setHold(bool on)
{
    // A repeated hold must not capture again, or it would overwrite a held tempo that was nudged
    // or multiplied since.
    if (on == holding_) {
        return true;
    }
    if (on) {
        if (!told_has_tempo_) {
            return false; // nothing told to freeze
        }
        held_bpm_ = told_bpm_;
    }
    holding_ = on;
    return true;
}

void Overrides::dropAll()
{
    mode_ = Mode::detector;
    factor_ = 1.0;
    pinned_ = false;
    pin_bpm_ = 0.0;
    // With the count at zero the next tap starts a new series, whatever the old times in the
    // array.
    tap_count_ = 0;
    holding_ = false;
    anchor_s_.reset();
    downbeat_s_.reset();
    phase_shift_s_ = 0.0;
}
