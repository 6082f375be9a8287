// SPDX-License-Identifier: MIT
// NaiveDft: the direct O(N^2) forward DFT, an oracle for the transform's tests and a floor for
// its benchmark. Bin k = sum over n of x[n] e^(-2 pi i k n / N), unscaled, natural order, the
// same interleaved layout as the transform. Accumulates in Acc; the table of N roots of unity
// is built once in long double from cosl/sinl and then rounded to Acc.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

template <typename Acc> class NaiveDft
{
  public:
    explicit NaiveDft(std::size_t count) : n(count), rootRe(count), rootIm(count)
    {
        for (std::size_t m = 0; m < n; ++m) {
            const long double angle = 2.0L * std::numbers::pi_v<long double> *
                                      static_cast<long double>(m) / static_cast<long double>(n);
            rootRe[m] = static_cast<Acc>(std::cos(angle));
            rootIm[m] = static_cast<Acc>(-std::sin(angle));
        }
    }

    std::size_t size() const { return n; }

    // in: 2N interleaved floats; out: 2N interleaved bins. Allocates nothing.
    void transform(const float* in, Acc* out) const
    {
        for (std::size_t k = 0; k < n; ++k) {
            Acc sumRe = 0;
            Acc sumIm = 0;
            std::size_t m = 0; // k * j mod N, advanced by k (< N) each step
            for (std::size_t j = 0; j < n; ++j) {
                const Acc re = static_cast<Acc>(in[2 * j]);
                const Acc im = static_cast<Acc>(in[2 * j + 1]);
                sumRe += re * rootRe[m] - im * rootIm[m];
                sumIm += re * rootIm[m] + im * rootRe[m];
                m += k;
                if (m >= n) {
                    m -= n;
                }
            }
            out[2 * k] = sumRe;
            out[2 * k + 1] = sumIm;
        }
    }

  private:
    std::size_t n;
    std::vector<Acc> rootRe; ///< cos(2 pi m / N)
    std::vector<Acc> rootIm; ///< -sin(2 pi m / N)
};
