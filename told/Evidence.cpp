// SPDX-License-Identifier: MIT
#include "Evidence.h"

#include "Metrivox.h"

#include <cmath>
#include <cstddef>

int EvidenceGate::supportingBands(const Metrivox& d)
{
    // The negated test also turns away a NaN period, which a plain <= 0 check would let through.
    if (!(d.winner_period > 0.0f) || d.winner_key == 0) {
        return 0;
    }
    const float tolerance = d.winner_period * support_tolerance;
    int support = 0;
    for (int i = 0; i < Metrivox::band_count; ++i) {
        const auto b = static_cast<std::size_t>(i);
        // For a winner period of 50 the tolerance is 1.5: a slow period of 51 counts, 52 does not.
        if (d.band_quality[b] >= support_quality &&
            std::fabs(d.band_period_slow[b] - d.winner_period) < tolerance) {
            ++support;
        }
    }
    return support;
}
