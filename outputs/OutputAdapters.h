// SPDX-License-Identifier: MIT
// OutputAdapters: each output of the live commands in the one Output shape, as a thin wrapper
// over its own class's public calls (OscOutput, OscInput, the beat clock's update, LinkOutput,
// MidiClockOutput, WebServer), so that those classes keep their own interfaces and tests.
// Real-time contract: as Output's; each frame call forwards to its class's frame-thread call.
#pragma once

#include "BeatClock.h"
#include "Control.h"
#include "LinkOutput.h"
#include "MidiClockOutput.h"
#include "OscInput.h"
#include "OscOutput.h"
#include "Output.h"
#include "WebServer.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class LiveDisplay;

// OSC to every --osc destination.
class OscSend final : public Output
{
  public:
    OscSend(std::vector<OscDestination> destinations, std::string_view prefix)
        : osc_(std::move(destinations), prefix)
    {
    }
    std::string_view name() const override { return "OSC"; }
    bool start(std::string& error) override;
    void frame(const ToldFrame& told) override { osc_.onFrame(told); }
    void stop() override { osc_.stop(); }
    std::vector<std::string> report() const override;
    OscOutput& osc() { return osc_; }

  private:
    OscOutput osc_;
};

// The live controls received over OSC (--osc-in): no frame of its own.
class OscListenInput final : public Output
{
  public:
    OscListenInput(ControlQueue& controls, OscListen listen)
        : input_(controls), listen_(std::move(listen))
    {
    }
    std::string_view name() const override { return "OSC in"; }
    bool sends() const override { return false; }
    bool start(std::string& error) override;
    void frame(const ToldFrame&) override {}
    void stop() override { input_.stop(); }
    std::vector<std::string> report() const override { return {input_.report()}; }
    const OscInput& input() const { return input_; }

  private:
    OscInput input_;
    OscListen listen_;
};

// The beat clock that Link and the MIDI clock read: updated first in every frame.
class BeatClockFeed final : public Output
{
  public:
    explicit BeatClockFeed(BeatClock& clock) : clock_(clock) {}
    std::string_view name() const override { return "beat clock"; }
    bool sends() const override { return false; }
    bool start(std::string&) override { return true; }
    void frame(const ToldFrame& told) override { clock_.update(told); }
    void stop() override {}
    std::vector<std::string> report() const override { return {}; }

  private:
    BeatClock& clock_;
};

// Ableton Link, on the beat clock (after a BeatClockFeed in the list).
class LinkSend final : public Output
{
  public:
    LinkSend(const BeatClock& clock, CommandClock command, LiveDisplay& display)
        : link_(clock, command), display_(display)
    {
    }
    std::string_view name() const override { return "Link"; }
    bool start(std::string& error) override;
    void frame(const ToldFrame& told) override;
    void stop() override { link_.stop(); }
    std::vector<std::string> report() const override;
    const LinkOutput& link() const { return link_; }

  private:
    LinkOutput link_;
    LiveDisplay& display_;
};

// The MIDI clock, on the beat clock (after a BeatClockFeed); its notices (a port gone, back)
// are shown as messages.
class MidiClockSend final : public Output
{
  public:
    MidiClockSend(const BeatClock& clock,
                  CommandClock command,
                  MidiClockSettings settings,
                  LiveDisplay& display)
        : midi_(clock, command, std::move(settings)), display_(display)
    {
    }
    std::string_view name() const override { return "MIDI"; }
    bool start(std::string& error) override { return midi_.start(error); }
    void frame(const ToldFrame& told) override;
    void stop() override { midi_.stop(); }
    std::vector<std::string> report() const override;

  private:
    MidiClockOutput midi_;
    LiveDisplay& display_;
};

// The live web page; it shows the beat clock's phase (after a BeatClockFeed) and pushes the
// page's controls to the queue. Its URL is shown once it listens.
class WebSend final : public Output
{
  public:
    WebSend(WebServer::Settings settings,
            ControlQueue& controls,
            const BeatClock& clock,
            LiveDisplay& display)
        : web_(std::move(settings), controls), clock_(clock), display_(display)
    {
    }
    std::string_view name() const override { return "web page"; }
    bool sends() const override { return false; } // the page lists the others, not itself
    bool start(std::string& error) override;
    void frame(const ToldFrame& told) override { web_.publish(webFeedFrom(told, clock_.state())); }
    void stop() override { web_.stop(); }
    std::vector<std::string> report() const override;

  private:
    WebServer web_;
    const BeatClock& clock_;
    LiveDisplay& display_;
};
