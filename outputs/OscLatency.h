// SPDX-License-Identifier: MIT
// OscLatency: how long messages took from the frame that decided them to their datagram leaving,
// in a fixed-size structure: a count, the worst case and a histogram for the median.
// The histogram is log-linear: exact below 32 ns, then 16 buckets per octave, so a bucket spans at
// most 1/16 of its lower bound (the median is known to within 6.25 %), up to 2^40 ns (18 min).
// add allocates nothing and takes no lock.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

struct OscLatency
{
    static constexpr int sub_bits = 4;                           ///< 16 buckets per octave
    static constexpr std::uint64_t exact_below = 2u << sub_bits; ///< ns; one bucket per value below
    static constexpr int top_octave = 39;                        ///< bit of the largest octave
    static constexpr std::size_t bucket_count =
        exact_below + (top_octave - sub_bits) * (std::size_t{1} << sub_bits);

    std::uint64_t count = 0;                           ///< latencies added
    std::uint64_t worst_ns = 0;                        ///< largest latency added, ns
    std::array<std::uint32_t, bucket_count> buckets{}; ///< latencies per bucket

    /// Bucket of a latency in ns; latencies past the top octave land in the last bucket.
    static std::size_t bucketOf(std::uint64_t ns);
    /// Smallest latency of a bucket, ns.
    static std::uint64_t bucketLow(std::size_t bucket);
    /// Largest latency of a bucket, ns (the last bucket: everything above its low end).
    static std::uint64_t bucketHigh(std::size_t bucket);

    void add(std::uint64_t ns);

    /// The median (the latency of rank ceil(count / 2)), given as the upper end of its bucket but
    /// never above the worst case; 0 when nothing was added.
    std::uint64_t medianNs() const;
};

// --- Inline implementations ---

inline std::size_t OscLatency::bucketOf(std::uint64_t ns)
{
    if (ns < exact_below) {
        return static_cast<std::size_t>(ns);
    }
    const int octave = static_cast<int>(std::bit_width(ns)) - 1; // >= sub_bits + 1, at most 63
    if (octave > top_octave) {
        return bucket_count - 1;
    }
    const int shift = octave - sub_bits;
    const std::uint64_t mantissa = ns >> shift; // in [16, 32)
    return static_cast<std::size_t>(exact_below +
                                    static_cast<std::uint64_t>(octave - sub_bits - 1) *
                                        (std::uint64_t{1} << sub_bits) +
                                    (mantissa - (std::uint64_t{1} << sub_bits)));
}

inline std::uint64_t OscLatency::bucketLow(std::size_t bucket)
{
    if (bucket < exact_below) {
        return bucket;
    }
    const std::size_t above = bucket - exact_below;
    const int shift = static_cast<int>(above >> sub_bits) + 1;
    const std::uint64_t mantissa =
        (std::uint64_t{1} << sub_bits) + (above & ((1u << sub_bits) - 1));
    return mantissa << shift;
}

inline std::uint64_t OscLatency::bucketHigh(std::size_t bucket)
{
    if (bucket + 1 >= bucket_count) {
        return UINT64_MAX;
    }
    return bucketLow(bucket + 1) - 1;
}

inline void OscLatency::add(std::uint64_t ns)
{
    ++count;
    if (ns > worst_ns) {
        worst_ns = ns;
    }
    ++buckets[bucketOf(ns)];
}

inline std::uint64_t OscLatency::medianNs() const
{
    if (count == 0) {
        return 0;
    }
    const std::uint64_t rank = (count + 1) / 2; // 1-based
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < bucket_count; ++b) {
        seen += buckets[b];
        if (seen >= rank) {
            const std::uint64_t high = bucketHigh(b);
            return high < worst_ns ? high : worst_ns;
        }
    }
    return worst_ns;
}
