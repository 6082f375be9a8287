// SPDX-License-Identifier: MIT
// FFT: in-place radix-2 decimation-in-time complex FFT, sizes fixed at compile time.
// Forward transform (negative exponent), unscaled, single precision except for the
// double-precision sines of the twiddle constants. Data is N interleaved complex values
// (value k: real part in element 2k, imaginary part in element 2k + 1).
// Real-time contract: no allocation, no table, no state between calls.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

// One level of the Danielson-Lanczos recursion over N complex values of type T.
// apply() expects its input in bit-reversed order and leaves the N bins in natural order.
// Each level reaches the next through a member of type DanielsonLanczos<N / 2, T>; no level
// holds any data. The levels run breadth-first, each block of each level with its own constants
// and its own twiddle recurrence: first every block's constants, then the twiddles of every
// block of every level, the recurrences advanced side by side (one step of each at a time, for
// they do not depend on each other), then the butterflies of every block of size 2, of size 4,
// and so on. Every value is the one a depth-first recursion gives (each block's level after its
// two halves, one block after the other): only the order of operations that do not depend on
// each other differs.
template <std::size_t N, typename T> class DanielsonLanczos
{
    static_assert(N >= 2 && (N & (N - 1)) == 0, "N must be a power of two");

  public:
    // The twiddle constants of one level of size 4 or more.
    struct LevelConstants
    {
        T sinHalf;         ///< sin(pi / N) in double, rounded to T
        T cosStepMinusOne; ///< -2 * sinHalf * sinHalf in double from the T sinHalf, rounded once
        T sinStep;         ///< sin(-2 pi / N) in double, rounded to T
    };

    // Computes this level's constants exactly as apply() does, with two calls of sin; apply()
    // calls it once per block of this level. Allocates nothing.
    static LevelConstants levelConstants() requires(N >= 4);

    // Any thread; allocates nothing; data points at 2N values of T.
    void apply(T* data);

    // The twiddles of Blocks blocks of this size and of every level below them, made afresh
    // for one transform.
    template <std::size_t Blocks> struct Twiddles
    {
        T cosStepMinusOne[Blocks];
        T sinStep[Blocks];
        T re[N / 2][Blocks]; ///< twiddle k of block b, real part
        T im[N / 2][Blocks]; ///< imaginary part
        T nextRe[Blocks];    ///< the recurrence's next twiddle of each block
        T nextIm[Blocks];
        typename DanielsonLanczos<N / 2, T>::template Twiddles<2 * Blocks> below;
    };

    // Each block's constants, then the first twiddle (1 + 0i), here and below.
    template <std::size_t Blocks> static void startTwiddles(Twiddles<Blocks>& t);
    // Step k of every block's recurrence, here and below (where it has a step k).
    template <std::size_t Blocks> static void stepTwiddles(Twiddles<Blocks>& t, std::size_t k);
    // The butterflies of every level below, then of this level's Blocks blocks.
    template <std::size_t Blocks> static void butterflies(const Twiddles<Blocks>& t, T* data);

  private:
    [[no_unique_address]] DanielsonLanczos<N / 2, T> next;
};

// The recursion ends at a single value, whose transform is itself.
template <typename T> class DanielsonLanczos<1, T>
{
  public:
    void apply(T*) {}
    template <std::size_t Blocks> struct Twiddles
    {
    };
    template <std::size_t Blocks> static void startTwiddles(Twiddles<Blocks>&) {}
    template <std::size_t Blocks> static void stepTwiddles(Twiddles<Blocks>&, std::size_t) {}
    template <std::size_t Blocks> static void butterflies(const Twiddles<Blocks>&, T*) {}
};

// The bit-reversal reorder over 2 * Count values of T (Count complex values), in place: value k
// ends in the slot whose index is k with its bits reversed. Exchanges exactly the pairs whose
// indices are each other's reversal, each pair once, moving the values unchanged.
// Any thread; allocates nothing.
template <std::size_t Count, typename T> void bitReverseReorder(T* data);

// --- Inline implementations ---

template <std::size_t N, typename T>
auto DanielsonLanczos<N, T>::levelConstants() -> LevelConstants requires(N >= 4)
{
    const double pi = 3.14159265358979323846;
    // The angles are read through volatiles so that both sines are taken at run time on every
    // call, never folded into constants by the compiler: no table and no cache, at run time or
    // at build time.
    volatile double halfAngle = pi / static_cast<double>(N);
    volatile double stepAngle = -2.0 * pi / static_cast<double>(N);
    LevelConstants constants{};
    constants.sinHalf = static_cast<T>(std::sin(halfAngle));
    // double on purpose: for float the double products are exact, so this is -2 sinHalf^2
    // rounded once to T
    constants.cosStepMinusOne = static_cast<T>(-2.0 * static_cast<double>(constants.sinHalf) *
                                               static_cast<double>(constants.sinHalf));
    constants.sinStep = static_cast<T>(std::sin(stepAngle));
    return constants;
}

template <std::size_t N, typename T> void DanielsonLanczos<N, T>::apply(T* data)
{
    Twiddles<1> twiddles;
    startTwiddles(twiddles);
    for (std::size_t k = 0; k < N / 2; ++k) {
        stepTwiddles(twiddles, k);
    }
    butterflies(twiddles, data);
}

template <std::size_t N, typename T>
template <std::size_t Blocks>
void DanielsonLanczos<N, T>::startTwiddles(Twiddles<Blocks>& t)
{
    // N = 2 computes no constants and calls no sin: its one butterfly runs with the twiddle
    // 1 + 0i, and the twiddle advanced after it is never used.
    for (std::size_t b = 0; b < Blocks; ++b) {
        LevelConstants constants{T(0), T(0), T(0)};
        if constexpr (N >= 4) {
            constants = levelConstants();
        }
        t.cosStepMinusOne[b] = constants.cosStepMinusOne;
        t.sinStep[b] = constants.sinStep;
        t.nextRe[b] = 1;
        t.nextIm[b] = 0;
    }
    DanielsonLanczos<N / 2, T>::startTwiddles(t.below);
}

template <std::size_t N, typename T>
template <std::size_t Blocks>
void DanielsonLanczos<N, T>::stepTwiddles(Twiddles<Blocks>& t, std::size_t k)
{
    if (k >= N / 2) {
        return; // every level below has fewer steps still
    }
    // Every product, sum and difference is one operation in T, in the order written.
    for (std::size_t b = 0; b < Blocks; ++b) {
        const T wRe = t.nextRe[b];
        const T wIm = t.nextIm[b];
        t.re[k][b] = wRe;
        t.im[k][b] = wIm;
        // both new parts from the old pair, not one after the other
        t.nextRe[b] = (wRe * t.cosStepMinusOne[b] - wIm * t.sinStep[b]) + wRe;
        t.nextIm[b] = wIm + (wIm * t.cosStepMinusOne[b] + wRe * t.sinStep[b]);
    }
    DanielsonLanczos<N / 2, T>::stepTwiddles(t.below, k);
}

#if defined(__GNUC__) && !defined(__clang__)
// Four butterflies at once, of the complex values at top0, top1 (two each) against those at
// bottom0, bottom1, with the twiddles wRe, wIm in the same order: the parts split into vectors
// of real and of imaginary parts, each lane the very operations of its butterfly, then merged.
inline void fourButterflies(float* top0,
                            float* top1,
                            float* bottom0,
                            float* bottom1,
                            const float (&twiddleRe)[4],
                            const float (&twiddleIm)[4])
{
    using Vector = float __attribute__((vector_size(16)));
    using Lanes = int __attribute__((vector_size(16)));
    Vector t0;
    Vector t1;
    Vector b0;
    Vector b1;
    Vector wRe;
    Vector wIm;
    std::memcpy(&t0, top0, sizeof t0);
    std::memcpy(&t1, top1, sizeof t1);
    std::memcpy(&b0, bottom0, sizeof b0);
    std::memcpy(&b1, bottom1, sizeof b1);
    std::memcpy(&wRe, twiddleRe, sizeof wRe);
    std::memcpy(&wIm, twiddleIm, sizeof wIm);
    const Vector xRe = __builtin_shuffle(t0, t1, Lanes{0, 2, 4, 6});
    const Vector xIm = __builtin_shuffle(t0, t1, Lanes{1, 3, 5, 7});
    const Vector yRe = __builtin_shuffle(b0, b1, Lanes{0, 2, 4, 6});
    const Vector yIm = __builtin_shuffle(b0, b1, Lanes{1, 3, 5, 7});
    const Vector rotatedRe = yRe * wRe - yIm * wIm;
    const Vector rotatedIm = wIm * yRe + yIm * wRe;
    const Vector newBottomRe = xRe - rotatedRe;
    const Vector newBottomIm = xIm - rotatedIm;
    const Vector newTopRe = xRe + rotatedRe;
    const Vector newTopIm = xIm + rotatedIm;
    t0 = __builtin_shuffle(newTopRe, newTopIm, Lanes{0, 4, 1, 5});
    t1 = __builtin_shuffle(newTopRe, newTopIm, Lanes{2, 6, 3, 7});
    b0 = __builtin_shuffle(newBottomRe, newBottomIm, Lanes{0, 4, 1, 5});
    b1 = __builtin_shuffle(newBottomRe, newBottomIm, Lanes{2, 6, 3, 7});
    std::memcpy(top0, &t0, sizeof t0);
    std::memcpy(top1, &t1, sizeof t1);
    std::memcpy(bottom0, &b0, sizeof b0);
    std::memcpy(bottom1, &b1, sizeof b1);
}
#endif

template <std::size_t N, typename T>
template <std::size_t Blocks>
void DanielsonLanczos<N, T>::butterflies(const Twiddles<Blocks>& t, T* data)
{
    DanielsonLanczos<N / 2, T>::butterflies(t.below, data);
    constexpr std::size_t half = N / 2;
#if defined(__GNUC__) && !defined(__clang__)
    if constexpr (std::is_same_v<T, float> && half == 2 && Blocks % 2 == 0) {
        // Two butterflies a block: two blocks at a time.
        for (std::size_t b = 0; b < Blocks; b += 2) {
            T* first = data + b * 2 * N;
            T* second = first + 2 * N;
            const float wRe[4] = {t.re[0][b], t.re[1][b], t.re[0][b + 1], t.re[1][b + 1]};
            const float wIm[4] = {t.im[0][b], t.im[1][b], t.im[0][b + 1], t.im[1][b + 1]};
            fourButterflies(first, second, first + N, second + N, wRe, wIm);
        }
        return;
    }
#endif
    for (std::size_t b = 0; b < Blocks; ++b) {
        T* block = data + b * 2 * N;
        std::size_t k = 0;
#if defined(__GNUC__) && !defined(__clang__)
        if constexpr (std::is_same_v<T, float> && half >= 4) {
            for (; k < half; k += 4) {
                const float wRe[4] = {t.re[k][b], t.re[k + 1][b], t.re[k + 2][b], t.re[k + 3][b]};
                const float wIm[4] = {t.im[k][b], t.im[k + 1][b], t.im[k + 2][b], t.im[k + 3][b]};
                fourButterflies(block + 2 * k, block + 2 * k + 4, block + N + 2 * k,
                                block + N + 2 * k + 4, wRe, wIm);
            }
        }
#endif
        // Every product, sum and difference is one operation in T, in the order written.
        for (; k < half; ++k) {
            const std::size_t i = 2 * k;
            const T wRe = t.re[k][b];
            const T wIm = t.im[k][b];
            const T rotatedRe = block[i + N] * wRe - block[i + N + 1] * wIm;
            const T rotatedIm = wIm * block[i + N] + block[i + N + 1] * wRe;
            block[i + N] = block[i] - rotatedRe;
            block[i + N + 1] = block[i + 1] - rotatedIm;
            block[i] = block[i] + rotatedRe;
            block[i + 1] = block[i + 1] + rotatedIm;
        }
    }
}

template <std::size_t Count, typename T> void bitReverseReorder(T* data)
{
    static_assert(Count >= 1 && (Count & (Count - 1)) == 0, "Count must be a power of two");
    // Positions count from 1 over the 2 * Count values: position p is element p - 1.
    constexpr std::size_t values = 2 * Count;
    std::size_t j = 1;
    for (std::size_t i = 1; i < values + 1; i += 2) {
        if (j > i) {
            std::swap(data[j - 1], data[i - 1]); // real parts
            std::swap(data[j], data[i]);         // imaginary parts
        }
        std::size_t m = Count;
        while (m >= 2 && j > m) {
            j -= m;
            m >>= 1;
        }
        j += m;
    }
}
