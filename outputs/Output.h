// SPDX-License-Identifier: MIT
// Output: the one shape of everything a live command runs beside its frame loop (OSC, the OSC
// controls it listens for, Ableton Link, the MIDI clock, the web page). Each is started once
// before the frames it serves, handed every told record, stopped once, and asked what it did;
// OutputList holds them in the order they were added, so a new output is one class and one
// line where the command is put together.
// Real-time contract: frame runs on the frame thread once per frame; it allocates nothing, takes
// no lock and never blocks (in every output, and so in the list). start, stop and report run
// off the frame path.
#pragma once

#include "Told.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class Output
{
  public:
    virtual ~Output() = default;

    /// "OSC", "Link", "MIDI", ...: what the page and the messages call it.
    virtual std::string_view name() const = 0;
    /// Opens what the output needs. False, with the line to show the user in error (it names
    /// what failed, on what, and what to do), when it cannot.
    virtual bool start(std::string& error) = 0;
    // Frame thread, once per frame told; allocates nothing; takes no lock; never blocks.
    virtual void frame(const ToldFrame& told) = 0;
    /// Lets go of what start opened. Called from the frame thread after its last frame; twice is
    /// harmless.
    virtual void stop() = 0;
    /// Lines for --verbose at the end (none for an output with nothing to say).
    virtual std::vector<std::string> report() const = 0;
    /// False for what only takes controls in (it is not listed among the outputs on the page).
    virtual bool sends() const { return true; }
};

class OutputList final : public Output
{
  public:
    /// Adds an output after the others (not started yet); answers it, still owned by the list.
    template <typename T> T& add(std::unique_ptr<T> output)
    {
        T& kept = *output;
        outputs_.push_back({std::move(output), false});
        return kept;
    }

    std::string_view name() const override { return "outputs"; }
    /// Starts, in order, each output not started yet; stops at the first that fails, with its
    /// error (those started before it stay started, for stop()).
    bool start(std::string& error) override;
    // Frame thread: every started output, in order; allocates nothing.
    void frame(const ToldFrame& told) override;
    /// Stops every started output, in order, once.
    void stop() override;
    /// Every output's lines, in order.
    std::vector<std::string> report() const override;

    /// The names of the outputs that send (not the inputs), in order.
    std::vector<std::string> names() const;
    bool empty() const { return outputs_.empty(); }

  private:
    struct Entry
    {
        std::unique_ptr<Output> output;
        bool started = false;
        bool stopped = false;
    };
    std::vector<Entry> outputs_;
};
