// SPDX-License-Identifier: MIT
#include "Output.h"

// Carries the list's outputs through one life cycle, with two flags on each entry deciding which
// calls reach it. A successful start sets the first flag and stop sets the second, and frames go
// only to entries between the two. Neither flag is cleared here, so a stopped output is not
// started again.
bool OutputList::start(std::string& error)
{
    for (Entry& e : outputs_) {
        if (e.started) {
            continue;
        }
        if (!e.output->start(error)) {
            return false;
        }
        // Set only after success, so another call skips the running outputs and tries the failed
        // one again.
        e.started = true;
    }
    return true;
}

void OutputList::frame(const ToldFrame& told)
{
    for (const Entry& e : outputs_) {
        if (e.started && !e.stopped) {
            e.output->frame(told);
        }
    }
}

void OutputList::stop()
{
    for (Entry& e : outputs_) {
        if (e.started && !e.stopped) {
            e.output->stop();
            e.stopped = true;
        }
    }
}

std::vector<std::string> OutputList::report() const
{
    std::vector<std::string> lines;
    for (const Entry& e : outputs_) {
        // Stopped outputs still report, since the totals are wanted at the end.
        if (e.started) {
            for (std::string& line : e.output->report()) {
                lines.push_back(std::move(line));
            }
        }
    }
    return lines;
}

std::vector<std::string> OutputList::names() const
{
    std::vector<std::string> out;
    for (const Entry& e : outputs_) {
        if (e.output->sends()) {
            out.emplace_back(e.output->name());
        }
    }
    return out;
}
