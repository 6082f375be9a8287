// SPDX-License-Identifier: MIT
// ControlEvents: a control received from the operator as one JSON line, beside the beat and tempo
// events:
//   {"event":"control","time":12.345,"control":"tap","origin":"keyboard","value":null}
//   time     s on the command's clock when the control was received, to the millisecond
//   control  the control's name (tap, factor, nudge, nudge_phase, resync, hold, toggle_hold, auto,
//            bpm, offset, quit)
//   origin   keyboard, osc, web or test
//   value    the argument: the factor, BPM (nudge, bpm), s (nudge_phase), 1 or 0 (hold), ms
//            (offset); null for the controls without one
// Real-time contract: allocates (once per control), so it runs only when a control came.
#pragma once

#include "Control.h"

#include <string>

std::string controlEventJson(const Control& control, double time_s);
