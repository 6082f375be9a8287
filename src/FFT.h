// SPDX-License-Identifier: MIT
// FFT: in-place radix-2 decimation-in-time complex FFT, sizes fixed at compile time.
// Forward transform (negative exponent), unscaled, single precision except for the
// double-precision sines of the twiddle constants. Data is N interleaved complex values.
// Real-time contract: no allocation, no table, no state between calls.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>

// One level of the Danielson-Lanczos recursion over N complex values of type T.
// apply() expects its input in bit-reversed order and leaves the N bins in natural order.
template <std::size_t N, typename T>
class DanielsonLanczos
{
    static_assert(N >= 2 && (N & (N - 1)) == 0, "N must be a power of two");

public:
    // Any thread; allocates nothing; data points at 2N values of T.
    void apply(T* data);
};

// The recursion ends at a single value, whose transform is itself.
template <typename T>
class DanielsonLanczos<1, T>
{
public:
    void apply(T*) {}
};

// The bit-reversal reorder over 2 * count floats (count complex values), in place.
// Exchanges exactly the pairs whose indices are each other's bit reversal.
template <std::size_t Count, typename T>
void bitReverseReorder(T* data);

// --- Inline implementations ---

template <std::size_t N, typename T>
void DanielsonLanczos<N, T>::apply(T* data)
{
    DanielsonLanczos<N / 2, T> half;
    half.apply(data);
    half.apply(data + N);

    T sinHalf = 0;
    T cosStepMinusOne = 0;
    T sinStep = 0;
    if constexpr (N >= 4) {
        const double pi = 3.14159265358979323846;
        sinHalf = static_cast<T>(std::sin(pi / static_cast<double>(N)));
        // double on purpose: -2 * sinHalf^2 from the T value of sinHalf, rounded once to T
        cosStepMinusOne = static_cast<T>(-2.0 * static_cast<double>(sinHalf) *
                                         static_cast<double>(sinHalf));
        sinStep = static_cast<T>(std::sin(-2.0 * pi / static_cast<double>(N)));
    }
    // N = 2 computes no constants: its one butterfly runs with the twiddle 1 + 0i.

    T twiddleRe = 1;
    T twiddleIm = 0;
    for (std::size_t i = 0; i < N; i += 2) {
        const T rotatedRe = data[i + N] * twiddleRe - data[i + N + 1] * twiddleIm;
        const T rotatedIm = twiddleIm * data[i + N] + data[i + N + 1] * twiddleRe;
        data[i + N] = data[i] - rotatedRe;
        data[i + N + 1] = data[i + 1] - rotatedIm;
        data[i] = data[i] + rotatedRe;
        data[i + 1] = data[i + 1] + rotatedIm;
        // both new parts from the old pair, not one after the other
        const T nextRe = (twiddleRe * cosStepMinusOne - twiddleIm * sinStep) + twiddleRe;
        const T nextIm = twiddleIm + (twiddleIm * cosStepMinusOne + twiddleRe * sinStep);
        twiddleRe = nextRe;
        twiddleIm = nextIm;
    }
}

template <std::size_t Count, typename T>
void bitReverseReorder(T* data)
{
    static_assert(Count >= 1 && (Count & (Count - 1)) == 0, "Count must be a power of two");
    // Positions count from 1 over the 2 * Count floats: position p is element p - 1.
    constexpr std::size_t floats = 2 * Count;
    std::size_t j = 1;
    for (std::size_t i = 1; i < floats + 1; i += 2) {
        if (j > i) {
            std::swap(data[j - 1], data[i - 1]);
            std::swap(data[j], data[i]);
        }
        std::size_t m = Count;
        while (m >= 2 && j > m) {
            j -= m;
            m >>= 1;
        }
        j += m;
    }
}
