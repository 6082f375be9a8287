// SPDX-License-Identifier: MIT
#include "OutputAdapters.h"

#include "Terminal.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <sstream>

namespace {

// Turns what the wrapped classes return into what the list expects: an error line for the user, a
// message on the display, or finished report lines. The start methods put the program name before
// a failure, and the frame methods here either forward the record and then poll for a notice, or
// only poll. The reports read counters from the wrapped objects, and their nouns take an "s" for 0
// or 2 but none for 1.
std::string_view plural(std::uint64_t n)
{
    return n == 1 ? "" : "s";
}

} // namespace

bool OscSend::start(std::string& error)
{
    if (!osc_.start()) {
        error = "velm-metrivox: cannot start the OSC sender thread; try again without --osc";
        return false;
    }
    return true;
}

std::vector<std::string> OscSend::report() const
{
    std::vector<std::string> lines;
    // The sender reports as one string with a newline after each line, so it is split here. Two
    // destinations give three entries, the last being the latency, and the final newline adds no
    // empty one.
    std::istringstream text(osc_.report());
    for (std::string line; std::getline(text, line);) {
        lines.push_back(std::move(line));
    }
    return lines;
}

bool OscListenInput::start(std::string& error)
{
    std::string why;
    if (!input_.start(listen_, why)) {
        // The reason from the input goes in the brackets after the address, and error is written
        // only on failure.
        error = fmt::format("velm-metrivox: cannot listen for OSC controls on {} ({}); choose "
                            "another port with --osc-in",
                            describe(listen_), why);
        return false;
    }
    return true;
}

bool LinkSend::start(std::string& error)
{
    if (!link_.start()) {
        error = "velm-metrivox: cannot start the Ableton Link output; try again without --link";
        return false;
    }
    return true;
}

void LinkSend::frame(const ToldFrame& told)
{
    link_.onFrame(told);
    // Joining and a changed count of peers are said once each.
    if (const std::string_view notice = link_.takeNotice(); !notice.empty()) {
        display_.message(notice);
    }
}

std::vector<std::string> LinkSend::report() const
{
    return {fmt::format("Link: {} tempo proposal{}, {} peer{} at the end", link_.proposals(),
                        plural(link_.proposals()), link_.peers(), plural(link_.peers()))};
}

void MidiClockSend::frame(const ToldFrame&)
{
    // The clock itself runs on JACK's thread from the beat clock; the frame only passes on what
    // it noticed.
    if (const std::string_view notice = midi_.takeNotice(); !notice.empty()) {
        display_.message(notice);
    }
}

std::vector<std::string> MidiClockSend::report() const
{
    const MidiClockLoad load = midi_.load();
    // The floor of 1.0 keeps a sample rate of 0 from dividing by zero. A period of 256 at 48000 Hz
    // makes a cycle of about 5.33 ms.
    const double cycle_s =
        static_cast<double>(midi_.period()) / std::max<double>(midi_.sampleRate(), 1.0);
    // Before the first cycle the mean is 0 rather than a division by zero. A total of 3,000,000 ns
    // over 150 cycles gives 20 us, which is 0.375 % of that 5.33 ms cycle.
    const double mean_s = load.cycles > 0 ? static_cast<double>(load.total_ns) / 1e9 /
                                                static_cast<double>(load.cycles)
                                          : 0.0;
    return {fmt::format(
        "MIDI clock: {} clocks sent ({} left out after {} stalls); its process "
        "callback took {:.1f} us a cycle ({:.3f} % of the cycle), {:.1f} us at most",
        midi_.clocksSent(), midi_.skippedClocks(), midi_.resumes(), mean_s * 1e6,
        cycle_s > 0.0 ? 100.0 * mean_s / cycle_s : 0.0, static_cast<double>(load.worst_ns) / 1e3)};
}

bool WebSend::start(std::string& error)
{
    if (!web_.start(error)) {
        // The server has already written its own text into error, so only the program name is
        // added in front.
        error = "velm-metrivox: " + error;
        return false;
    }
    // Shown once: the URL carries the token, which is never logged anywhere else.
    display_.message(fmt::format("velm-metrivox: web page at {}{}", fmt::join(web_.urls(), " or "),
                                 web_.needsToken()
                                     ? " (controls need the token in this URL; viewing is open "
                                       "to anyone who reaches the address)"
                                     : ""));
    return true;
}

std::vector<std::string> WebSend::report() const
{
    return {fmt::format("web page: {} control{} taken, {} update{} dropped for browsers that fell "
                        "behind",
                        web_.controlsPushed(), plural(web_.controlsPushed()), web_.droppedUpdates(),
                        plural(web_.droppedUpdates()))};
}
