// SPDX-License-Identifier: MIT
#include "Periodicity.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace rhythm {

namespace {

// Values at most 256 (quantised below 2^24): a product is below 2^48 and a window's sum of
// 600 products below 2^58, so the integer sums never overflow and never drift.
constexpr double strength_cap = 256.0;

// The lower lag of each multiple m = 1 .. 4 of a tempo's beat period, in values.
std::array<std::size_t, 4> combLows(double bpm)
{
    const double period = 60.0 * 100.0 / bpm; // values per beat
    std::array<std::size_t, 4> low{};
    for (int m = 1; m <= 4; ++m) {
        const double lag = period * m;
        low[static_cast<std::size_t>(m - 1)] = static_cast<std::size_t>(std::floor(lag));
    }
    return low;
}

// How many of those multiples, from the first, the comb reads: those whose higher lag is at most
// max_lag, while the window covers it (every lag counts as covered without a window).
int combCount(const std::array<std::size_t, 4>& lows, const Periodicity* window)
{
    int count = 0;
    for (const std::size_t low : lows) {
        const std::size_t high = low + 1;
        if (high > Periodicity::max_lag || (window != nullptr && !window->covers(high))) {
            break;
        }
        ++count;
    }
    return count;
}

// The comb salience: the mean over the first `count` multiples of the better correlation of each
// lag and the next (pair_best(low)), summed in order.
template <typename PairBest>
double combMean(const std::array<std::size_t, 4>& lows, int count, PairBest pair_best)
{
    double sum = 0.0;
    for (int k = 0; k < count; ++k) {
        sum += pair_best(lows[static_cast<std::size_t>(k)]);
    }
    return count == 0 ? 0.0 : sum / count;
}

// The tempos best() looks at, log-spaced 0.5 % apart, each with its preference weight and the
// lower lag of each multiple of its beat period, worked out once: the same for every call.
struct TempoPoint
{
    double bpm;
    double weight; ///< exp(-0.5 octaves^2), octaves from prior_bpm over prior_octaves
    std::array<std::size_t, 4> low{}; ///< floor(period * m), m = 1 .. 4
    int multiples = 0;                ///< combCount() of them once the window covers every lag
    bool in_range;                    ///< within 30 .. 300 BPM, where salience is defined
};

struct TempoGrid
{
    std::array<TempoPoint, 256> points{};
    std::size_t count = 0;
};

const TempoGrid& tempoGrid()
{
    static const TempoGrid grid = [] {
        TempoGrid g;
        const double step = std::log(1.005);
        for (double lb = std::log(Periodicity::min_bpm);
             lb <= std::log(Periodicity::max_bpm) + 1e-9; lb += step) {
            TempoPoint& p = g.points.at(g.count++);
            p.bpm = std::exp(lb);
            const double octaves =
                std::log2(p.bpm / Periodicity::prior_bpm) / Periodicity::prior_octaves;
            p.weight = std::exp(-0.5 * octaves * octaves);
            p.in_range = p.bpm >= 30.0 && p.bpm <= 300.0;
            if (p.in_range) {
                p.low = combLows(p.bpm);
                p.multiples = combCount(p.low, nullptr);
            }
        }
        return g;
    }();
    return grid;
}

// The correlation of every lag of 1..max_lag at once, into out[lag]: for each, the covariance
// sums[lag] / n_lag - mean_square over scale, clamped to -1..1 as std::clamp does, and 0 where the
// lag has fewer than `terms` products (its quotient, maybe by 0, is dropped). Four lags at a time,
// every operation the one a single lag takes, so the same values; on x86-64 also built for AVX.
// The sums are exact integers from 0 to below 2^58: each is turned into the double nearest it
// (as a conversion of it would round) from its two halves, each exact, added with one rounding.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx", "default")))
#endif
void correlationsOf(const std::int64_t* sums,
                    std::uint64_t n,
                    double mean_square,
                    double scale,
                    std::size_t terms,
                    double* out)
{
    using Doubles = double __attribute__((vector_size(4 * sizeof(double))));
    using Words = std::uint64_t __attribute__((vector_size(4 * sizeof(std::uint64_t))));
    static_assert(Periodicity::max_lag % 4 == 0, "the lags run in whole vectors of four");
    constexpr double two_32 = 4294967296.0;
    constexpr double two_52 = 4503599627370496.0;
    constexpr std::uint64_t two_52_bits = 0x4330000000000000; // 2^52: n | these is 2^52 + n
    const Words exponent = {two_52_bits, two_52_bits, two_52_bits, two_52_bits};
    const Words low_half = {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu};
    // double on purpose: every count here is a small integer, exact in double
    const auto window = static_cast<double>(n);
    const auto needed = static_cast<double>(terms);
    for (std::size_t lag = 1; lag <= Periodicity::max_lag; lag += 4) {
        Words x;
        std::memcpy(&x, sums + lag, sizeof x);
        const Doubles high = reinterpret_cast<Doubles>((x >> 32) | exponent) - two_52;
        const Doubles low = reinterpret_cast<Doubles>((x & low_half) | exponent) - two_52;
        const Doubles sum = high * two_32 + low;
        const auto first = static_cast<double>(lag);
        const Doubles lags = {first, first + 1.0, first + 2.0, first + 3.0};
        Doubles n_lag = window - lags;
        n_lag = n_lag < 0.0 ? 0.0 : n_lag;
        const Doubles covariance = sum / n_lag - mean_square;
        const Doubles c = covariance / scale;
        const Doubles raised = c < -1.0 ? -1.0 : c;          // std::max(c, -1.0)
        const Doubles clamped = 1.0 < raised ? 1.0 : raised; // std::min(that, 1.0)
        const Doubles value = n_lag < needed ? 0.0 : clamped;
        std::memcpy(out + lag, &value, sizeof value);
    }
}

// sums[lag] += sign * q * values[lag] for lag 0..max_lag where sign is -1, and
// sums[lag] += q * values[max_lag - lag] where it is +1 (values run oldest first): exact integers,
// in any order.
void addPairsPlain(std::int64_t* __restrict sums,
                   const std::uint32_t* __restrict values,
                   std::uint32_t q,
                   int sign)
{
    constexpr std::size_t lags = Periodicity::max_lag + 1;
    const std::uint64_t factor = q;
    if (sign < 0) {
        for (std::size_t lag = 0; lag < lags; ++lag) {
            sums[lag] -= static_cast<std::int64_t>(factor * values[lag]);
        }
    } else {
        for (std::size_t lag = 0; lag < lags; ++lag) {
            sums[lag] += static_cast<std::int64_t>(factor * values[Periodicity::max_lag - lag]);
        }
    }
}

using AddPairs = void (*)(std::int64_t*, const std::uint32_t*, std::uint32_t, int);

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The same with AVX2, four lags at a time: each value (below 2^24) widened to 64 bits and
// multiplied by q in 32 x 32 -> 64 bits, exactly the product above.
[[gnu::target("avx2")]] void addPairsAvx2(std::int64_t* __restrict sums,
                                          const std::uint32_t* __restrict values,
                                          std::uint32_t q,
                                          int sign)
{
    constexpr std::size_t lags = Periodicity::max_lag + 1;
    const __m256i factor = _mm256_set1_epi64x(static_cast<long long>(q));
    std::size_t lag = 0;
    if (sign < 0) {
        for (; lag + 4 <= lags; lag += 4) {
            const __m256i v = _mm256_cvtepu32_epi64(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + lag)));
            auto* at = reinterpret_cast<__m256i*>(sums + lag);
            _mm256_storeu_si256(
                at, _mm256_sub_epi64(_mm256_loadu_si256(at), _mm256_mul_epu32(v, factor)));
        }
    } else {
        for (; lag + 4 <= lags; lag += 4) {
            // values[max_lag - lag - 3 .. max_lag - lag], turned to run with the lags
            const __m128i run = _mm_loadu_si128(
                reinterpret_cast<const __m128i*>(values + Periodicity::max_lag - lag - 3));
            const __m256i v =
                _mm256_cvtepu32_epi64(_mm_shuffle_epi32(run, _MM_SHUFFLE(0, 1, 2, 3)));
            auto* at = reinterpret_cast<__m256i*>(sums + lag);
            _mm256_storeu_si256(
                at, _mm256_add_epi64(_mm256_loadu_si256(at), _mm256_mul_epu32(v, factor)));
        }
    }
    const std::uint64_t wide = q;
    for (; lag < lags; ++lag) {
        if (sign < 0) {
            sums[lag] -= static_cast<std::int64_t>(wide * values[lag]);
        } else {
            sums[lag] += static_cast<std::int64_t>(wide * values[Periodicity::max_lag - lag]);
        }
    }
}
#endif

// The widest build this processor runs, chosen once.
void addPairs(std::int64_t* sums, const std::uint32_t* values, std::uint32_t q, int sign)
{
    static const AddPairs chosen = [] {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
        if (__builtin_cpu_supports("avx2")) {
            return &addPairsAvx2;
        }
#endif
        return &addPairsPlain;
    }();
    chosen(sums, values, q, sign);
}

} // namespace

void Periodicity::push(float strength)
{
    // double on purpose: the quantisation is computed once, in double
    const double above = std::clamp(static_cast<double>(strength - strength_floor), 0.0,
                                    strength_cap - 1.0 / quantum);
    const auto q = static_cast<std::uint32_t>(std::lround(above * quantum));
    // The oldest value leaves the window first, with every pair it is the older member of, so
    // that the sums hold exactly the pairs with both members inside the window. Every slot is
    // written twice, ring apart, so that a run of lags reads consecutive values without wrapping
    // (and the loops run several lags at once: the sums are exact integers, in any order).
    const std::size_t now = static_cast<std::size_t>(pushed) & (ring - 1);
    if (pushed >= window_values) {
        const std::size_t gone = (now + ring - window_values) & (ring - 1);
        const std::uint32_t q_gone = history[gone];
        // newer[lag]: the value lag values after the one that leaves
        addPairs(sums.data(), history.data() + gone, q_gone, -1);
        total -= static_cast<std::int64_t>(q_gone);
        history[gone] = 0;
        history[gone + ring] = 0;
    }
    history[now] = q;
    history[now + ring] = q;
    // earlier[lag]: the value lag values before the new one, read from the end of the run
    addPairs(sums.data(), history.data() + now + ring - max_lag, q, +1);
    total += static_cast<std::int64_t>(q);
    ++pushed;
    stale = true;
}

void Periodicity::reset()
{
    history.fill(0);
    sums.fill(0);
    total = 0;
    pushed = 0;
    stale = true;
}

Periodicity::Moments Periodicity::moments() const
{
    Moments m;
    m.n = std::min<std::uint64_t>(pushed, window_values);
    if (m.n == 0) {
        return m;
    }
    m.mean = static_cast<double>(total) / static_cast<double>(m.n);
    const double variance =
        static_cast<double>(sums[0]) / static_cast<double>(m.n) - m.mean * m.mean;
    m.flat = !(variance > 0.0);
    m.scale = variance + variance_floor * quantum * quantum;
    return m;
}

void Periodicity::workOutCorrelations() const
{
    // The same operations on each lag as one lag at a time, so the same values: a lag with too
    // few products, and every lag of a flat window, is 0.
    const Moments m = moments();
    if (m.flat) {
        correlations.fill(0.0);
    } else {
        correlationsOf(sums.data(), m.n, m.mean * m.mean, m.scale, terms_needed,
                       correlations.data());
    }
    stale = false;
}

double Periodicity::salience(double bpm) const
{
    if (!(bpm >= 30.0 && bpm <= 300.0)) {
        return 0.0;
    }
    const std::array<std::size_t, 4> lows = combLows(bpm);
    return combMean(lows, combCount(lows, this), [this](std::size_t low) {
        return std::max(correlation(low), correlation(low + 1));
    });
}

Periodicity::Tempo Periodicity::best() const
{
    // Every correlation a salience reads, worked out once (salience() would take each several
    // times over), and the better of each lag and the next; then each tempo's salience from
    // them, its terms summed in the same order.
    if (stale) {
        workOutCorrelations();
    }
    std::array<double, max_lag> pair_best{}; // [low]: the better of low and low + 1
    for (std::size_t low = 1; low < max_lag; ++low) {
        pair_best[low] = std::max(correlations[low], correlations[low + 1]);
    }
    const TempoGrid& grid = tempoGrid();
    // Once the window is full every lag is covered: each tempo reads the multiples it was found
    // to have up to max_lag.
    const bool all_covered = covers(max_lag);
    Tempo found{0.0, 0.0};
    double best_score = -1e300;
    for (std::size_t i = 0; i < grid.count; ++i) {
        const TempoPoint& p = grid.points[i];
        double s = 0.0;
        if (p.in_range) {
            const int count = all_covered ? p.multiples : combCount(p.low, this);
            s = combMean(p.low, count, [&](std::size_t low) { return pair_best[low]; });
        }
        const double score = s * p.weight;
        if (score > best_score) {
            best_score = score;
            found = Tempo{p.bpm, s};
        }
    }
    if (found.salience == 0.0) {
        return Tempo{0.0, 0.0};
    }
    return found;
}

} // namespace rhythm
