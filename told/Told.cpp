// SPDX-License-Identifier: MIT
#include "Told.h"

// Maps input states and tempo sources to string literals, so the returned views stay valid for the
// whole run; a value outside the enumerators gets the name of ToldFrame's default.
std::string_view inputName(InputState input)
{
    switch (input) {
    case InputState::signal:
        return "signal";
    case InputState::silent:
        return "silent";
    case InputState::lost:
        return "lost";
    }
    return "signal";
}

std::string_view sourceName(TempoSource source)
{
    switch (source) {
    case TempoSource::detector:
        return "detector";
    case TempoSource::tracker:
        return "tracker";
    case TempoSource::tap:
        return "tap";
    case TempoSource::manual:
        return "manual";
    case TempoSource::hold:
        return "hold";
    }
    return "detector";
}
