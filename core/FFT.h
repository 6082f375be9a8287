// SPDX-License-Identifier: MIT
// FFT: in-place radix-2 decimation-in-time complex FFT, sizes fixed at compile time.
// Forward transform (negative exponent), unscaled, single precision except for the
// double-precision sines of the twiddle constants. Data is N interleaved complex values
// (value k: real part in element 2k, imaginary part in element 2k + 1).
// Real-time contract: no allocation, no table, no state between calls.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>

// One level of the Danielson-Lanczos recursion over N complex values of type T.
// apply() expects its input in bit-reversed order and leaves the N bins in natural order.
// Each level reaches the next through a member of type DanielsonLanczos<N / 2, T>; no level
// holds any data.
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
    // calls it once per call of its own. Allocates nothing.
    static LevelConstants levelConstants() requires(N >= 4);

    // Any thread; allocates nothing; data points at 2N values of T.
    void apply(T* data);

  private:
    [[no_unique_address]] DanielsonLanczos<N / 2, T> next;
};

// The recursion ends at a single value, whose transform is itself.
template <typename T> class DanielsonLanczos<1, T>
{
  public:
    void apply(T*) {}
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
    next.apply(data);
    next.apply(data + N);

    // N = 2 computes no constants and calls no sin: its one butterfly runs with the twiddle
    // 1 + 0i, and the twiddle advanced after it is never used.
    LevelConstants constants{T(0), T(0), T(0)};
    if constexpr (N >= 4) {
        constants = levelConstants();
    }

    // Every product, sum and difference below is one operation in T, in the order written.
    // First the twiddle of every butterfly, by the recurrence, one after the other (each step
    // needs the one before); then the butterflies, each independent of the others, so that the
    // compiler may run several at once without changing any one value's operations.
    T twiddlesRe[N / 2];
    T twiddlesIm[N / 2];
    T twiddleRe = 1;
    T twiddleIm = 0;
    for (std::size_t k = 0; k < N / 2; ++k) {
        twiddlesRe[k] = twiddleRe;
        twiddlesIm[k] = twiddleIm;
        // both new parts from the old pair, not one after the other
        const T nextRe =
            (twiddleRe * constants.cosStepMinusOne - twiddleIm * constants.sinStep) + twiddleRe;
        const T nextIm =
            twiddleIm + (twiddleIm * constants.cosStepMinusOne + twiddleRe * constants.sinStep);
        twiddleRe = nextRe;
        twiddleIm = nextIm;
    }
    for (std::size_t k = 0; k < N / 2; ++k) {
        const std::size_t i = 2 * k;
        const T rotatedRe = data[i + N] * twiddlesRe[k] - data[i + N + 1] * twiddlesIm[k];
        const T rotatedIm = twiddlesIm[k] * data[i + N] + data[i + N + 1] * twiddlesRe[k];
        data[i + N] = data[i] - rotatedRe;
        data[i + N + 1] = data[i + 1] - rotatedIm;
        data[i] = data[i] + rotatedRe;
        data[i + 1] = data[i + 1] + rotatedIm;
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
