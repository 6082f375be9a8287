// SPDX-License-Identifier: MIT
#include "LevelHold.h"

#include <algorithm>
#include <cmath>

namespace rhythm {

double LevelHold::relativeFactor(double chosen_bpm, double told)
{
    if (!(told > 0.0) || !(chosen_bpm > 0.0)) {
        return 0.0;
    }
    const double ratio = chosen_bpm / told;
    for (const double factor : {2.0, 0.5, 3.0, 1.0 / 3.0, 1.5, 2.0 / 3.0}) {
        if (std::abs(ratio / factor - 1.0) <= tolerance) {
            return factor;
        }
    }
    return 0.0;
}

double LevelHold::push(double chosen_bpm, bool telling)
{
    quiet_s = telling ? 0.0 : quiet_s + step_s;
    if (quiet_s >= memory_s) {
        told_bpm = 0.0;
    }
    if (told_bpm <= 0.0) {
        told_bpm = chosen_bpm;
        lead_s = 0.0;
        age_s = 0.0;
        return told_bpm;
    }
    if (telling) {
        age_s += step_s;
    }
    const double factor = relativeFactor(chosen_bpm, told_bpm);
    if (factor == 0.0) {
        // The same level (its tempo refined) or a new tempo altogether: told as it is.
        const bool same = std::abs(chosen_bpm / told_bpm - 1.0) <= tolerance;
        lead_s = same ? std::max(0.0, lead_s - step_s) : 0.0;
        age_s = same ? age_s : 0.0;
        told_bpm = chosen_bpm;
        return told_bpm;
    }
    if (telling) {
        lead_s += step_s;
    }
    if (lead_s >= std::min(switch_s, lead_share * age_s)) {
        // The relative has won; it keeps the age of the level it replaces, so that it is held as
        // firmly: a young level still gives way soon, an old one only after switch_s.
        told_bpm = chosen_bpm;
        lead_s = 0.0;
        return told_bpm;
    }
    told_bpm = chosen_bpm / factor;
    return told_bpm;
}

} // namespace rhythm
