// SPDX-License-Identifier: MIT
// Confidence: how sure the told tempo and phase are, 0 to 1, from the engine's confidence in its
// tempo and the beat phase's in its grid: their weighted mean while the engine holds the tempo;
// while coasting, half the phase's confidence, scaled by the share of the coast left.
// Real-time contract: pure functions.
#pragma once

#include <algorithm>

namespace confidence {

inline constexpr double tempo_weight = 0.5; ///< weight of the engine's confidence in its tempo
inline constexpr double phase_weight = 0.5; ///< weight of the beat phase's confidence
inline constexpr double coast_weight = 0.5; ///< weight of the phase while coasting

// Both inputs 0 to 1 (clamped).
inline double held(double tempo, double phase)
{
    return std::clamp(tempo_weight * tempo + phase_weight * phase, 0.0, 1.0);
}

// left: the share of the coast left, 1 to 0; phase 0 to 1.
inline double coasting(double left, double phase)
{
    return std::clamp(coast_weight * left * phase, 0.0, 1.0);
}

} // namespace confidence
