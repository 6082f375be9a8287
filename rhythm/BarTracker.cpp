// SPDX-License-Identifier: MIT
#include "BarTracker.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace rhythm {

namespace {

// The bands each measure reads (log band levels' rises, averaged over the bands).
constexpr std::size_t kick_end = OnsetStrength::low_bands;    // up to 330 Hz
constexpr std::size_t snare_begin = 6;                        // about 700 Hz ..
constexpr std::size_t snare_end = 21;                         // .. 4.5 kHz
constexpr std::size_t change_end = OnsetStrength::body_bands; // the spectrum's change: below 4 kHz
constexpr double onset_reach = 1.5;       // values either side of a beat whose onsets are its own
constexpr double chroma_low_hz = 55.0;    // the chroma's bins: A1 ..
constexpr double chroma_high_hz = 1000.0; // .. about B5
constexpr double chroma_floor = 1e-6;     // a span's chroma below this is silence

// The observation model, learnt from the tuning halves (both sets weighed alike): the scaled
// measures (kick, snare, accent, change, harmony) each kind of beat has on average there (a bar's
// first beat, the middle of a bar of four, the other beats) and the measures' spread about them.
// The snare's and the accent's differences between the kinds are halved from what the tuning
// halves have: a kit whose kick is loud in every band must not read as off the beat. Each piece's
// own templates start from these and follow its beats, each beat weighing for a kind as much as
// the filter believes it is one: a song whose bar line is the chord change and not the kick is
// learnt as such.
constexpr std::array<std::array<double, 5>, 3> beat_templates{{
    {0.53, -0.2, -0.12, 0.45, 0.65},
    {0.27, -0.12, -0.09, 0.26, 0.03},
    {-0.30, 0.18, 0.15, 0.15, -0.04},
}};
constexpr std::array<double, 5> template_spread{1.4, 1.4, 1.43, 1.13, 1.3};
constexpr double learn_rate = 0.05;   // share of a beat in its kind's template
constexpr double meter_weight = 1.0;  // log weight of a beat a bar back sounding alike (per z)
constexpr int alike_bars = 2;         // ... or this many bars back (patterns of two bars)
constexpr double two_margin = 0.2;    // by how much (per z) two bars back must sound more alike
                                      // than one bar and two beats back, on average
constexpr double triple_cost = 0.05;  // log weight per beat against bars of 3 (most music is in 4)
constexpr double z_limit = 3.0;       // a measure's scaled value is clamped to +-this
constexpr double spread_beats = 16.0; // the running mean and spread follow this many beats
constexpr double spread_floor = 1e-6;
// A spread below this share of the measure's mean is the players' noise, not the bar: beats that
// all sound alike scale to nearly 0, and tell nothing of where the bar starts.
constexpr double spread_share = 0.1;

double risen(const std::array<float, OnsetStrength::band_count>& now,
             const std::array<float, OnsetStrength::band_count>& before,
             std::size_t begin,
             std::size_t end)
{
    double sum = 0.0;
    for (std::size_t b = begin; b < end; ++b) {
        sum += static_cast<double>(std::max(0.0f, now[b] - before[b]));
    }
    return sum / static_cast<double>(end - begin);
}

} // namespace

BarTracker::BarTracker()
{
    fft_in = fftwf_alloc_real(chroma_size);
    fft_out = fftwf_alloc_real(chroma_size + 2);
    plan = fftwf_plan_dft_r2c_1d(static_cast<int>(chroma_size), fft_in,
                                 reinterpret_cast<fftwf_complex*>(fft_out), FFTW_ESTIMATE);
    const double rate = static_cast<double>(OnsetStrength::input_rate) / audio_decimation;
    for (std::size_t b = 0; b < chroma_bins; ++b) {
        const double hz = static_cast<double>(b) * rate / chroma_size;
        bin_class[b] = -1;
        if (hz >= chroma_low_hz && hz <= chroma_high_hz) {
            const long semitone = std::lround(12.0 * std::log2(hz / 440.0));
            bin_class[b] = static_cast<std::int8_t>(((semitone % 12) + 12) % 12);
        }
    }
    reset();
}

BarTracker::~BarTracker()
{
    fftwf_destroy_plan(plan);
    fftwf_free(fft_out);
    fftwf_free(fft_in);
}

void BarTracker::pushAudio(const std::int16_t* interleaved, std::size_t frames)
{
    // Whole numbers within each box (at most 30 * 2 * 32768), one float per ring sample.
    std::size_t n = 0;
    while (n < frames) {
        const std::size_t take = std::min(frames - n, audio_decimation - box_count);
        std::int32_t box = 0;
        for (std::size_t i = 0; i < 2 * take; ++i) {
            box += interleaved[2 * n + i];
        }
        box_sum += box;
        box_count += take;
        n += take;
        if (box_count == audio_decimation) {
            ring[ring_pos] =
                static_cast<float>(box_sum) * (1.0f / (2.0f * 32768.0f * audio_decimation));
            ring_pos = ring_pos + 1 == chroma_size ? 0 : ring_pos + 1;
            box_sum = 0;
            box_count = 0;
        }
    }
}

double BarTracker::harmonyChange(std::size_t span_samples)
{
    // The span's newest samples, Hann-windowed, the rest of the transform zero.
    const std::size_t length = std::min(span_samples, chroma_size);
    for (std::size_t n = 0; n < chroma_size; ++n) {
        fft_in[n] = 0.0f;
    }
    // The window's cosine by rotation: cos and sin of (n + 0.5) steps, one multiply-add each.
    const double step = 2.0 * std::numbers::pi / static_cast<double>(length);
    const double turn_cos = std::cos(step);
    const double turn_sin = std::sin(step);
    double wc = std::cos(0.5 * step);
    double ws = std::sin(0.5 * step);
    std::size_t at = (ring_pos + chroma_size - length) % chroma_size;
    for (std::size_t n = 0; n < length; ++n) {
        fft_in[n] = ring[at] * static_cast<float>(0.5 - 0.5 * wc);
        const double next_c = wc * turn_cos - ws * turn_sin;
        ws = ws * turn_cos + wc * turn_sin;
        wc = next_c;
        at = at + 1 == chroma_size ? 0 : at + 1;
    }
    fftwf_execute(plan);
    std::array<double, 12> now{};
    for (std::size_t b = 0; b < chroma_bins; ++b) {
        if (bin_class[b] >= 0) {
            const auto re = static_cast<double>(fft_out[2 * b]);
            const auto im = static_cast<double>(fft_out[2 * b + 1]);
            now[static_cast<std::size_t>(bin_class[b])] += std::sqrt(re * re + im * im);
        }
    }
    double norm = 0.0;
    for (const double c : now) {
        norm += c * c;
    }
    norm = std::sqrt(norm);
    if (!(norm > chroma_floor)) {
        have_chroma = false;
        return 0.0;
    }
    double dot = 0.0;
    for (std::size_t c = 0; c < now.size(); ++c) {
        now[c] /= norm;
        dot += now[c] * chroma[c];
    }
    const double change = have_chroma ? 1.0 - dot : 0.0;
    chroma = now;
    have_chroma = true;
    return change;
}

void BarTracker::reset()
{
    open = false;
    count = 0;
    have_mean = false;
    centre = {};
    spread = {};
    history = {};
    unlike_means = {};
    beats_seen = 0;
    belief.fill(1.0 / states);
    best_run = 0;
    best_state = -1;
    told_state = -1;
    told = BarAnswer{};
    templates = beat_templates;
    have_chroma = false;
}

void BarTracker::push(const OnsetValue& value,
                      const std::array<float, OnsetStrength::band_count>& levels,
                      bool beat_now,
                      double beat_index,
                      bool telling)
{
    const std::array<double, 3> onsets{risen(levels, last, 0, kick_end),
                                       risen(levels, last, snare_begin, snare_end),
                                       static_cast<double>(value.strength)};
    last = levels;
    const auto k = static_cast<double>(value.index);
    if (!telling) {
        if (open || beats_seen > 0 || told.known) {
            reset();
        }
    } else {
        if (open && beat_now) {
            closeBeat();
        }
        if (beat_now) {
            // The beat's onsets: the values within onset_reach of it, the two before this one
            // included (the beat falls within this value, its onset may lie in those).
            open = true;
            beat_at = beat_index;
            sum = levels;
            count = 1;
            peak = {};
            for (std::size_t back = 0; back < recent.size(); ++back) {
                if (std::fabs(k - 1.0 - static_cast<double>(back) - beat_at) <= onset_reach) {
                    for (std::size_t f = 0; f < onsets.size(); ++f) {
                        peak[f] += recent[back][f];
                    }
                }
            }
        } else if (open) {
            for (std::size_t b = 0; b < sum.size(); ++b) {
                sum[b] += levels[b];
            }
            ++count;
        }
        if (open && std::fabs(k - beat_at) <= onset_reach) {
            for (std::size_t f = 0; f < onsets.size(); ++f) {
                peak[f] += onsets[f];
            }
        }
    }
    recent[1] = recent[0];
    recent[0] = onsets;
}

void BarTracker::closeBeat()
{
    // The spectrum's change into this beat's span from the span before.
    std::array<float, OnsetStrength::band_count> span{};
    for (std::size_t b = 0; b < span.size(); ++b) {
        span[b] = sum[b] / static_cast<float>(count);
    }
    double change = 0.0;
    if (have_mean) {
        for (std::size_t b = 0; b < change_end; ++b) {
            change += std::fabs(static_cast<double>(span[b] - mean[b]));
        }
        change /= static_cast<double>(change_end);
    }
    mean = span;
    const bool change_known = have_mean;
    have_mean = true;

    // double on purpose: values to ring samples, 882 / 30 = 29.4 a value
    const auto span_samples = static_cast<std::size_t>(
        std::lround(count * static_cast<double>(OnsetStrength::hop_frames) / audio_decimation));
    const bool harmony_known = have_chroma;
    const double harmony = harmonyChange(span_samples);
    const std::array<double, features> x{peak[0], peak[1], peak[2], change, harmony};
    std::array<double, features> z{};
    // double on purpose: the running statistics warm up as 1 / n, then follow spread_beats
    const double rate = std::max(1.0 / static_cast<double>(beats_seen + 1), 1.0 / spread_beats);
    for (std::size_t f = 0; f < features; ++f) {
        if ((f == 3 && !change_known) || (f == 4 && !harmony_known)) {
            continue;
        }
        if (beats_seen >= 2) {
            z[f] = std::clamp(
                (x[f] - centre[f]) /
                    std::max({spread[f], spread_share * std::fabs(centre[f]), spread_floor}),
                -z_limit, z_limit);
        }
        centre[f] += rate * (x[f] - centre[f]);
        spread[f] += rate * (std::fabs(x[f] - centre[f]) - spread[f]);
    }
    filterStep(z);
    for (std::size_t h = history.size() - 1; h > 0; --h) {
        history[h] = history[h - 1];
    }
    history[0] = z;
    ++beats_seen;
}

void BarTracker::filterStep(const std::array<double, features>& z)
{
    // Prediction: each (meter, place) moves to the next place of its meter, or rarely anywhere.
    std::array<double, states> predicted{};
    for (int s = 0; s < states; ++s) {
        const int m = meterOf(s);
        predicted[static_cast<std::size_t>(stateOf(m, (placeOf(s) + 1) % m))] +=
            (1.0 - switch_share) * belief[static_cast<std::size_t>(s)];
    }
    for (double& p : predicted) {
        p += switch_share / states;
    }
    // The observation: each (meter, place) expects its kind's template of the scaled measures
    // (a Gaussian of one spread per measure), and a meter the beat a bar back to sound alike, or
    // two bars back where the music repeats there more than at two beats: a pattern of two bars of
    // 3 that alternate repeats at 6 beats and not at 3, while a groove of half bars of 4 repeats at
    // every even number of beats and tells no meter by that.
    std::array<double, 3> fit{};
    for (std::size_t t = 0; t < fit.size(); ++t) {
        double d2 = 0.0;
        for (std::size_t f = 0; f < features; ++f) {
            const double d = (z[f] - templates[t][f]) / template_spread[f];
            d2 += d * d;
        }
        fit[t] = -0.5 * d2;
    }
    static_assert(std::tuple_size_v<decltype(history)> >= alike_bars * 4,
                  "the history must reach alike_bars bars of 4 back");
    // Mean absolute difference of the scaled measures from those `lag` beats back.
    auto unlike = [&](int lag) {
        double d = 0.0;
        for (std::size_t f = 0; f < features; ++f) {
            d += std::fabs(z[f] - history[static_cast<std::size_t>(lag - 1)][f]);
        }
        return d / features;
    };
    std::array<double, meters> alike{};
    for (int k = 0; k < meters; ++k) {
        const int m = 3 + k;
        if (beats_seen < static_cast<std::uint64_t>(m)) {
            continue;
        }
        double distance = unlike(m);
        // The running means over the same beats, from the first that reaches two bars back.
        const int lag = alike_bars * m;
        if (beats_seen >= static_cast<std::uint64_t>(lag)) {
            const std::uint64_t n = beats_seen - static_cast<std::uint64_t>(lag);
            // double on purpose: the means warm up as 1 / n, then follow spread_beats
            const double rate = std::max(1.0 / static_cast<double>(n + 1), 1.0 / spread_beats);
            std::array<double, 3>& means = unlike_means[static_cast<std::size_t>(k)];
            means[0] += rate * (distance - means[0]);
            means[1] += rate * (unlike(lag) - means[1]);
            means[2] += rate * (unlike(2) - means[2]);
            if (means[1] < std::min(means[0], means[2]) - two_margin) {
                distance = std::min(distance, unlike(lag));
            }
        }
        alike[static_cast<std::size_t>(k)] = -meter_weight * distance;
    }
    double total = 0.0;
    for (int s = 0; s < states; ++s) {
        const int place = placeOf(s);
        const std::size_t kind = place == 0 ? 0 : meterOf(s) == 4 && place == 2 ? 1 : 2;
        const double ll = fit[kind] + alike[static_cast<std::size_t>(meterOf(s) - 3)] -
                          (meterOf(s) == 3 ? triple_cost : 0.0);
        belief[static_cast<std::size_t>(s)] = predicted[static_cast<std::size_t>(s)] * std::exp(ll);
        total += belief[static_cast<std::size_t>(s)];
    }
    int best = 0;
    for (int s = 0; s < states; ++s) {
        belief[static_cast<std::size_t>(s)] /= total;
        if (belief[static_cast<std::size_t>(s)] > belief[static_cast<std::size_t>(best)]) {
            best = s;
        }
    }
    const double best_p = belief[static_cast<std::size_t>(best)];
    // The templates learn this music's beats, each from the beats as likely its kind.
    std::array<double, 3> kind_p{};
    for (int s = 0; s < states; ++s) {
        const int place = placeOf(s);
        kind_p[place == 0                      ? 0
               : meterOf(s) == 4 && place == 2 ? 1
                                               : 2] += belief[static_cast<std::size_t>(s)];
    }
    for (std::size_t t = 0; t < templates.size(); ++t) {
        for (std::size_t f = 0; f < features; ++f) {
            templates[t][f] += learn_rate * kind_p[t] * (z[f] - templates[t][f]);
        }
    }

    // The labelling told: first once the filter is sure enough, then counted on, and replaced
    // only by another that led clearly for relabel_beats beats in a row.
    if (told_state < 0) {
        if (beats_seen + 1 >= static_cast<std::uint64_t>(first_beats) && best_p >= tell_on) {
            told_state = best;
        }
    } else {
        const int m = meterOf(told_state);
        told_state = stateOf(m, (placeOf(told_state) + 1) % m);
        if (best == told_state) {
            best_run = 0;
        } else {
            // The labelling that leads moves on a place each beat with the told one.
            const int moved =
                best_state < 0
                    ? -1
                    : stateOf(meterOf(best_state), (placeOf(best_state) + 1) % meterOf(best_state));
            best_run = best == moved ? best_run + 1 : 1;
            if (best_p >= relabel_on && best_run >= relabel_beats) {
                told_state = best;
                best_run = 0;
            }
        }
    }
    best_state = best;
    if (told_state >= 0) {
        const int m = meterOf(told_state);
        told.known = true;
        told.beats_in_bar = m;
        // The newest beat (the one that closed this span) is the next place on.
        told.in_bar = (placeOf(told_state) + 1) % m;
        told.confidence = belief[static_cast<std::size_t>(told_state)];
    }
}

int BarTracker::placeAhead(long beats_ahead) const
{
    const long m = told.beats_in_bar;
    return static_cast<int>(((told.in_bar + beats_ahead) % m + m) % m);
}

std::array<double, BarTracker::states> BarTracker::oddsAhead(long beats_ahead) const
{
    // The belief is for the last beat measured, one before the newest.
    std::array<double, states> odds{};
    for (int s = 0; s < states; ++s) {
        const int m = meterOf(s);
        const auto moved = static_cast<int>(((placeOf(s) + beats_ahead + 1) % m + m) % m);
        odds[static_cast<std::size_t>(stateOf(m, moved))] = belief[static_cast<std::size_t>(s)];
    }
    return odds;
}

double BarTracker::probability(int meter, int place) const
{
    if ((meter != 3 && meter != 4) || place < 0 || place >= meter) {
        return 0.0;
    }
    return belief[static_cast<std::size_t>(stateOf(meter, place))];
}

} // namespace rhythm
