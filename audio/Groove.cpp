// SPDX-License-Identifier: MIT
#include "Groove.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

namespace {

constexpr double rate = Groove::sample_rate;
constexpr double two_pi = 2.0 * std::numbers::pi;

// Per-sample decay factor of an envelope that falls to 1/e in tau_s seconds.
double decayPer(double tau_s)
{
    return std::exp(-1.0 / (tau_s * rate));
}

// Envelopes are flushed to zero once inaudible, so slow tempos never reach subnormal numbers.
constexpr double env_floor = 1e-9;

double decay(double env, double factor)
{
    env *= factor;
    return env < env_floor ? 0.0 : env;
}

// The mix. Gains are peak amplitudes in full scale; their sum with the filters' overshoot stays
// well below 1, and the output is saturated anyway.
constexpr double kick_gain = 0.50;
constexpr double kick_end_hz = 48.0;   // pitch the kick settles on
constexpr double kick_drop_hz = 112.0; // extra pitch at the hit, falling off
const double kick_decay = decayPer(0.12);
const double sweep_decay = decayPer(0.03);
constexpr double click_gain = 0.10;
const double click_decay = decayPer(0.002);

constexpr double snare_gain = 0.22;
const double snare_decay = decayPer(0.055);
constexpr double body_gain = 0.12;
constexpr double body_hz = 190.0;
const double body_decay = decayPer(0.035);

constexpr double hat_gain = 0.25;
constexpr double hat_accent_on_beat = 0.6; // the off-beat hats are the louder ones
const double hat_decay = decayPer(0.018);

constexpr std::uint32_t noise_seed = 0x9E3779B9u;

} // namespace

Groove::Groove(double bpm)
    : bpm_(std::isnan(bpm) ? default_bpm : std::clamp(bpm, min_bpm, max_bpm)),
      eighth_frames_(30.0 * rate / bpm_), noise_state_(noise_seed),
      snare_tone_(lowPass(7000.0, 0.707)), hat_low_(highPass(7000.0, 0.707)),
      hat_high_(lowPass(15000.0, 0.707))
{
}

void Groove::render(std::int16_t* frames, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (position_ == next_trigger_) {
            trigger(next_eighth_);
            ++next_eighth_;
            // from the index, not by adding up, so no drift over a long run
            next_trigger_ = static_cast<std::uint64_t>(
                std::llround(static_cast<double>(next_eighth_) * eighth_frames_));
        }
        const double s = std::clamp(nextSample(), -1.0, 1.0);
        const auto v = static_cast<std::int16_t>(std::lround(s * 32767.0));
        frames[2 * i] = v;
        frames[2 * i + 1] = v;
        ++position_;
    }
}

void Groove::trigger(std::uint64_t eighth)
{
    const std::uint64_t in_bar = eighth % 8; // eighths 0..7 of a bar of four beats
    if (in_bar % 2 == 0) {
        kick_phase_ = 0.0;
        kick_env_ = 1.0;
        kick_sweep_ = 1.0;
        click_env_ = 1.0;
    }
    if (in_bar == 2 || in_bar == 6) { // beats 2 and 4
        snare_env_ = 1.0;
        body_phase_ = 0.0;
        body_env_ = 1.0;
    }
    hat_env_ = in_bar % 2 == 0 ? hat_accent_on_beat : 1.0;
}

double Groove::nextSample()
{
    const double noise = nextNoise();
    const double warm = snare_tone_.step(noise);
    const double hiss = hat_high_.step(hat_low_.step(noise));

    const double kick_hz = kick_end_hz + kick_drop_hz * kick_sweep_;
    kick_phase_ += two_pi * kick_hz / rate;
    if (kick_phase_ >= two_pi) {
        kick_phase_ -= two_pi;
    }
    body_phase_ += two_pi * body_hz / rate;
    if (body_phase_ >= two_pi) {
        body_phase_ -= two_pi;
    }

    double s = kick_gain * kick_env_ * std::sin(kick_phase_);
    s += click_gain * click_env_ * warm;
    s += snare_gain * snare_env_ * warm;
    s += body_gain * body_env_ * std::sin(body_phase_);
    s += hat_gain * hat_env_ * hiss;

    kick_env_ = decay(kick_env_, kick_decay);
    kick_sweep_ = decay(kick_sweep_, sweep_decay);
    click_env_ = decay(click_env_, click_decay);
    snare_env_ = decay(snare_env_, snare_decay);
    body_env_ = decay(body_env_, body_decay);
    hat_env_ = decay(hat_env_, hat_decay);
    return s;
}

double Groove::nextNoise()
{
    std::uint32_t x = noise_state_;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    noise_state_ = x;
    return static_cast<double>(std::bit_cast<std::int32_t>(x)) / 2147483648.0; // [-1, 1)
}

double Groove::Biquad::step(double x)
{
    const double y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
}

namespace {

// The shared prelude of the two filters (the audio EQ cookbook's): cos w, and alpha / a0.
struct Prelude
{
    double c;     ///< cos w
    double alpha; ///< sin w / 2q
    double a0;    ///< 1 + alpha
};

Prelude prelude(double hz, double q)
{
    const double w = two_pi * hz / rate;
    const double alpha = std::sin(w) / (2.0 * q);
    return {std::cos(w), alpha, 1.0 + alpha};
}

} // namespace

Groove::Biquad Groove::lowPass(double hz, double q)
{
    const Prelude p = prelude(hz, q);
    Biquad f;
    f.b0 = (1.0 - p.c) / 2.0 / p.a0;
    f.b1 = (1.0 - p.c) / p.a0;
    f.b2 = f.b0;
    f.a1 = -2.0 * p.c / p.a0;
    f.a2 = (1.0 - p.alpha) / p.a0;
    return f;
}

Groove::Biquad Groove::highPass(double hz, double q)
{
    const Prelude p = prelude(hz, q);
    Biquad f;
    f.b0 = (1.0 + p.c) / 2.0 / p.a0;
    f.b1 = -(1.0 + p.c) / p.a0;
    f.b2 = f.b0;
    f.a1 = -2.0 * p.c / p.a0;
    f.a2 = (1.0 - p.alpha) / p.a0;
    return f;
}
