// SPDX-License-Identifier: MIT
#include "QCPlugIn.h"

#include <bit>
#include <cstdint>

// The base callbacks do nothing and report success, so a patch overrides just the ones it needs.
bool QCPlugIn::startExecution(QCPlugInContext*)
{
    return true;
}

void QCPlugIn::enableExecution(QCPlugInContext*) {}

bool QCPlugIn::execute(QCPlugInContext*, double, const QCDictionary*)
{
    return true;
}

void QCPlugIn::disableExecution(QCPlugInContext*) {}

void QCPlugIn::stopExecution(QCPlugInContext*) {}

int QCPlugIn::inputIndex(std::string_view key)
{
    // The positions in port_keys must equal the Input values (0 and 1), because askedKey turns a
    // recorded index straight back into a key.
    if (key == port_keys[0]) {
        return min_bpm;
    }
    if (key == port_keys[1]) {
        return max_bpm;
    }
    return -1;
}

int QCPlugIn::outputIndex(std::string_view key)
{
    // Outputs sit at positions 2 and 3 of port_keys but at 0 and 1 of outputs_, so "outputBeat"
    // answers 1, not 3.
    if (key == port_keys[2]) {
        return bpm;
    }
    if (key == port_keys[3]) {
        return beat;
    }
    return -1;
}

bool QCPlugIn::didValueForInputKeyChange(std::string_view key) const
{
    const int index = inputIndex(key);
    // A ninth question is answered but not recorded. An unknown key is recorded as -1, which
    // askedKey shows as empty.
    if (asked_count_ < max_asked) {
        asked_[asked_count_++] = static_cast<signed char>(index);
    }
    return index >= 0 && inputs_[static_cast<std::size_t>(index)].changed;
}

void QCPlugIn::writeOutput(Output port, double value)
{
    outputs_[port].value = value;
    // Counts rewrites of the same value too, which tells a written 0.0 from a port still at its
    // initial 0.0.
    ++outputs_[port].writes;
}

bool QCPlugIn::setInputValue(std::string_view key, double value)
{
    const int index = inputIndex(key);
    if (index < 0) {
        return false;
    }
    // The changed flag stays as it is until hostWillExecuteFrame compares, so a value set and put
    // back between two frames is no change.
    inputs_[static_cast<std::size_t>(index)].value = value;
    return true;
}

double QCPlugIn::outputValue(std::string_view key) const
{
    const int index = outputIndex(key);
    return index < 0 ? 0.0 : outputs_[static_cast<std::size_t>(index)].value;
}

std::uint64_t QCPlugIn::outputWrites(std::string_view key) const
{
    const int index = outputIndex(key);
    return index < 0 ? 0 : outputs_[static_cast<std::size_t>(index)].writes;
}

void QCPlugIn::hostWillStartRun()
{
    first_frame_of_run_ = true;
}

void QCPlugIn::hostWillExecuteFrame()
{
    for (InputPort& port : inputs_) {
        // Bits, not ==: a NaN that stays NaN is no change, and -0.0 after 0.0 is one.
        port.changed = first_frame_of_run_ || std::bit_cast<std::uint64_t>(port.value) !=
                                                  std::bit_cast<std::uint64_t>(port.previous);
        // Must follow the comparison above, which would otherwise find no difference.
        port.previous = port.value;
    }
    first_frame_of_run_ = false;
    asked_count_ = 0;
}

std::string_view QCPlugIn::askedKey(std::size_t i) const
{
    if (i >= asked_count_ || asked_[i] < 0) {
        return {};
    }
    return port_keys[static_cast<std::size_t>(asked_[i])];
}
