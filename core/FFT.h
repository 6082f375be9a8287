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
// holds any data. The levels run breadth-first: every block of size 2 first, then every block
// of size 4, and so on, each block with its own constants and its own twiddle recurrence, the
// blocks' recurrences advanced side by side. Every value is the one a depth-first recursion
// gives (each block's level after its two halves, one block after the other): only the order
// of operations that do not depend on each other differs.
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
    void apply(T* data) { applyBlocks<1>(data); }

    // This level and every level below it over Blocks consecutive blocks of N complex values
    // (2N values of T each), breadth-first. Any thread; allocates nothing.
    template <std::size_t Blocks> void applyBlocks(T* data);

  private:
    [[no_unique_address]] DanielsonLanczos<N / 2, T> next;
};

// The recursion ends at a single value, whose transform is itself.
template <typename T> class DanielsonLanczos<1, T>
{
  public:
    void apply(T*) {}
    template <std::size_t Blocks> void applyBlocks(T*) {}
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

template <std::size_t N, typename T>
template <std::size_t Blocks>
void DanielsonLanczos<N, T>::applyBlocks(T* data)
{
    // The halves of every block: twice as many blocks of the next size down.
    next.template applyBlocks<2 * Blocks>(data);

    // Each block's own constants, two sines per block from size 4 on. N = 2 computes no
    // constants and calls no sin: its one butterfly runs with the twiddle 1 + 0i, and the
    // twiddle advanced after it is never used.
    T cosStepMinusOne[Blocks];
    T sinStep[Blocks];
    for (std::size_t b = 0; b < Blocks; ++b) {
        LevelConstants constants{T(0), T(0), T(0)};
        if constexpr (N >= 4) {
            constants = levelConstants();
        }
        cosStepMinusOne[b] = constants.cosStepMinusOne;
        sinStep[b] = constants.sinStep;
    }

    // Every product, sum and difference below is one operation in T, in the order written.
    // First the twiddle of every butterfly of every block, by each block's recurrence (each
    // step needs the one before in the same block); the inner loop runs across the blocks,
    // whose recurrences do not depend on each other, so the compiler may run them together.
    // Then the butterflies, each independent of the others.
    constexpr std::size_t half = N / 2;
    T twiddlesRe[half][Blocks];
    T twiddlesIm[half][Blocks];
    T twiddleRe[Blocks];
    T twiddleIm[Blocks];
    for (std::size_t b = 0; b < Blocks; ++b) {
        twiddleRe[b] = 1;
        twiddleIm[b] = 0;
    }
    for (std::size_t k = 0; k < half; ++k) {
        for (std::size_t b = 0; b < Blocks; ++b) {
            twiddlesRe[k][b] = twiddleRe[b];
            twiddlesIm[k][b] = twiddleIm[b];
            // both new parts from the old pair, not one after the other
            const T nextRe =
                (twiddleRe[b] * cosStepMinusOne[b] - twiddleIm[b] * sinStep[b]) + twiddleRe[b];
            const T nextIm =
                twiddleIm[b] + (twiddleIm[b] * cosStepMinusOne[b] + twiddleRe[b] * sinStep[b]);
            twiddleRe[b] = nextRe;
            twiddleIm[b] = nextIm;
        }
    }
    for (std::size_t b = 0; b < Blocks; ++b) {
        T* block = data + b * 2 * N;
        for (std::size_t k = 0; k < half; ++k) {
            const std::size_t i = 2 * k;
            const T wRe = twiddlesRe[k][b];
            const T wIm = twiddlesIm[k][b];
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
