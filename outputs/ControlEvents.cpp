// SPDX-License-Identifier: MIT
#include "ControlEvents.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace {

bool hasValue(ControlKind kind)
{
    // With no default case, compilers can warn when a new kind is not listed. The return after the
    // switch covers values outside the enumerators.
    switch (kind) {
    case ControlKind::factor:
    case ControlKind::nudge_bpm:
    case ControlKind::nudge_phase:
    case ControlKind::hold:
    case ControlKind::manual_bpm:
    case ControlKind::offset:
        return true;
    case ControlKind::tap:
    case ControlKind::resync:
    case ControlKind::toggle_hold:
    case ControlKind::automatic:
    case ControlKind::quit:
        return false;
    }
    return false;
}

} // namespace

std::string controlEventJson(const Control& control, double time_s)
{
    // The ordered variant keeps keys in insertion order; plain nlohmann::json would sort them.
    nlohmann::ordered_json j;
    j["event"] = "control";
    // double on purpose: milliseconds are rounded in double, then given back in seconds
    j["time"] = std::round(time_s * 1000.0) / 1000.0;
    j["control"] = controlName(control.kind);
    j["origin"] = originName(control.origin);
    // JSON has no NaN or infinity, so a non-finite argument becomes null. A hold of 0 is still
    // written as a number.
    if (hasValue(control.kind) && std::isfinite(control.value)) {
        j["value"] = control.value;
    } else {
        j["value"] = nullptr;
    }
    return j.dump();
}
