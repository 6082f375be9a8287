// SPDX-License-Identifier: MIT
// LinkOutput in a build without Ableton Link (METRIVOX_WITH_LINK off): it never starts.
#include "LinkOutput.h"

const bool LinkOutput::built = false;

struct LinkOutput::Session
{
};

LinkOutput::LinkOutput(const BeatClock& clock, CommandClock command)
    : clock_(clock), command_(command)
{
}

LinkOutput::~LinkOutput() = default;

bool LinkOutput::start()
{
    return false;
}

void LinkOutput::onFrame(const ToldFrame& frame)
{
    told_ = frame.has_tempo;
}

std::string_view LinkOutput::takeNotice()
{
    return {};
}

void LinkOutput::stop() {}

void LinkOutput::run() {}
