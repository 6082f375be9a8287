// SPDX-License-Identifier: MIT
// Helpers for the command line's tests: runCli on string streams, the JSON lines parsed back in
// the documented schema, and live sessions on virtual time over the demo or a scripted groove.
#pragma once

#include "Cli.h"
#include "Interrupt.h"
#include "LiveSession.h"
#include "OscOutput.h"
#include "OutputAdapters.h"
#include "Terminal.h"
#include "VelmMetrivoxPlugIn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace cli_test {

struct CliRun
{
    int code = -1;
    std::string out;
    std::string err;
};

inline CliRun runArgs(std::vector<std::string> args)
{
    args.insert(args.begin(), "velm-metrivox");
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::ostringstream out;
    std::ostringstream err;
    CliRun run;
    run.code = runCli(static_cast<int>(args.size()), argv.data(), out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

inline std::string joined(const std::vector<std::string>& args)
{
    std::string s;
    for (const auto& a : args) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

inline std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}

struct ParsedEvents
{
    std::vector<nlohmann::json> beats;
    std::vector<nlohmann::json> tempos;
    std::vector<nlohmann::json> controls; ///< the operator's controls, as received
};

// Every line must be one JSON object of the documented schema, keys in order.
inline ParsedEvents parseEvents(const std::string& out)
{
    ParsedEvents events;
    double last_time = -1.0;
    for (const std::string& line : lines(out)) {
        const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line);
        if (j.at("event") == "control") {
            events.controls.push_back(j);
            continue;
        }
        std::vector<std::string> keys;
        for (const auto& item : j.items()) {
            keys.push_back(item.key());
        }
        EXPECT_TRUE(j.at("time").is_number()) << line;
        // A beat is told at the time it falls, within the frame that tells it: it may lie a
        // little before the frame's time that a tempo event of the same frame carries.
        EXPECT_GE(j.at("time").get<double>(), last_time - 0.02) << line;
        last_time = j.at("time").get<double>();
        EXPECT_TRUE(j.at("bpm").is_null() || j.at("bpm").is_number()) << line;
        EXPECT_TRUE(j.at("latched").is_boolean()) << line;
        EXPECT_TRUE(j.at("signal").is_boolean()) << line;
        if (j.at("event") == "beat") {
            EXPECT_EQ(keys,
                      (std::vector<std::string>{"event", "time", "beat", "bpm", "latched", "signal",
                                                "input", "source", "factor", "confidence"}))
                << line;
            const int beat = j.at("beat").get<int>();
            EXPECT_TRUE(beat >= 0 && beat <= 3) << line;
            events.beats.push_back(j);
        } else {
            EXPECT_EQ(j.at("event"), "tempo") << line;
            EXPECT_EQ(keys, (std::vector<std::string>{"event", "time", "bpm", "latched", "signal",
                                                      "input", "source", "factor", "confidence"}))
                << line;
            events.tempos.push_back(j);
        }
    }
    return events;
}

// The first tempo event whose tempo is within tolerance of bpm, its time.
inline std::optional<double>
firstNear(const std::vector<nlohmann::json>& tempos, double bpm, double tol)
{
    for (const auto& t : tempos) {
        if (t.at("bpm").is_number() && std::fabs(t.at("bpm").get<double>() - bpm) <= tol) {
            return t.at("time").get<double>();
        }
    }
    return std::nullopt;
}

// The plug-in's module settings back to their load values; declared after the device, so the
// module lets go of it first.
struct ModuleGuard
{
    ~ModuleGuard()
    {
        velm::reloadModule();
        velm::setAudioApi(openAlApi());
        velm::setDeviceListOutput(stdout);
        velm::setCaptureDeviceName(std::nullopt);
        clearInterrupt();
    }
};

struct VirtualRun
{
    int code = -1;
    std::string out;
    std::string err;
    std::string list;
    SessionSummary summary;
    bool closed_at_end = false;
};

inline LiveSettings virtualSettings(double seconds)
{
    LiveSettings s;
    s.host = HostOptions{.fps = 60.0, .clock = HostClock::virtual_time};
    s.seconds = seconds;
    s.input = "the test input";
    return s;
}

// Runs a session on virtual time over the device that make_device builds on the host's clock.
// hook(now_s, session, device) runs before every frame and every start tried. The OSC output,
// when given, is told every frame.
template <typename MakeDevice, typename Hook>
VirtualRun runVirtual(const LiveSettings& settings,
                      DisplayMode mode,
                      MakeDevice make_device,
                      Hook hook,
                      Output* outputs = nullptr)
{
    std::ostringstream out;
    std::ostringstream err;
    std::ostringstream list;
    LiveDisplay display(out, err, mode, StatusStyle::ascii);
    VirtualRun run;
    {
        velm::ModuleSettings module(openAlApi(), std::nullopt, nullptr);
        LiveSession session(settings, display, module, list, nullptr, outputs);
        auto device = make_device(session.host().virtualClock());
        ModuleGuard guard;
        velm::setAudioApi(device->api());
        session.setBeforeStep([&](double now_s) { hook(now_s, session, *device); });
        if (!session.start()) {
            ADD_FAILURE() << "the start failed";
            return run;
        }
        run.code = session.run();
        run.closed_at_end = velm::audio_device == nullptr;
        run.summary = session.summary();
    }
    display.close();
    run.out = out.str();
    run.err = err.str();
    run.list = list.str();
    return run;
}

inline auto demoOn(double bpm)
{
    return [bpm](const VirtualClock& clock) { return std::make_unique<DemoInput>(bpm, clock); };
}

inline auto noHook = [](double, LiveSession&, auto&) {};

// The groove with a stretch of digital silence in it, from silent_from_s to silent_to_s.
class GrooveWithGap
{
  public:
    GrooveWithGap(double silent_from_s, double silent_to_s, const VirtualClock& clock)
        : from_(static_cast<std::uint64_t>(silent_from_s * 88200.0)),
          to_(static_cast<std::uint64_t>(silent_to_s * 88200.0)),
          source_([this](std::int16_t* out, std::size_t n) { return pull(out, n); }),
          device_(source_, clock)
    {
    }
    AlcApi api() { return device_.api(); }

  private:
    std::size_t pull(std::int16_t* out, std::size_t n)
    {
        for (std::size_t k = 0; k < n; ++k, ++served_) {
            groove_.render(out + 2 * k, 1);
            if (served_ >= from_ && served_ < to_) {
                out[2 * k] = 0;
                out[2 * k + 1] = 0;
            }
        }
        return n;
    }
    std::uint64_t from_;
    std::uint64_t to_;
    std::uint64_t served_ = 0;
    Groove groove_;
    CallbackSource source_;
    ReplayDevice device_;
};

inline auto grooveWithGap(double from_s, double to_s)
{
    return [from_s, to_s](const VirtualClock& clock) {
        return std::make_unique<GrooveWithGap>(from_s, to_s, clock);
    };
}

} // namespace cli_test
