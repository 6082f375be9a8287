// SPDX-License-Identifier: MIT
// The frame loop takes the live controls up: on virtual time over the demo, controls pushed
// before a frame are told as JSON control events at that frame's time, at most 64 a frame (the
// rest at the next frames, in order), and not at all on the status line.
#include "Control.h"
#include "test_cli_helpers.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using namespace cli_test;

// Shared by a test and the callback that pushAt makes. The two flags let each batch go in once,
// though the callback may run at many frames.
struct Pushed
{
    ControlQueue queue;
    bool first = false;
    bool second = false;
};

// The callback holds p by reference and hands the session a pointer to its queue, so the Pushed
// object has to outlive the run.
auto pushAt(Pushed& p)
{
    return [&p](double now_s, LiveSession& session, auto&) {
        session.setControls(&p.queue);
        // Compared with >= because a frame need not fall exactly on 1.0 s; the flag then shuts the
        // branch for later frames.
        if (!p.first && now_s >= 1.0) {
            p.first = true;
            p.queue.push(Control{.kind = ControlKind::tap, .origin = ControlOrigin::test});
            p.queue.push(
                Control{.kind = ControlKind::factor, .origin = ControlOrigin::osc, .value = 2.0});
            p.queue.push(Control{
                .kind = ControlKind::hold, .origin = ControlOrigin::keyboard, .value = 1.0});
        }
        if (!p.second && now_s >= 2.0) {
            p.second = true;
            // A hundred is more than one frame takes, so the batch splits into 64 and 36. Each
            // value is its own index, which lets the test check the order.
            for (int i = 0; i < 100; ++i) {
                p.queue.push(Control{.kind = ControlKind::nudge_bpm,
                                     .origin = ControlOrigin::osc,
                                     .value = static_cast<double>(i)});
            }
        }
    };
}

TEST(LiveSessionControls, AreToldAtTheFrameThatTakesThemAtMost64AFrame)
{
    Pushed pushed;
    const VirtualRun run =
        runVirtual(virtualSettings(3.0), DisplayMode::json_lines, demoOn(128.0), pushAt(pushed));
    ASSERT_EQ(run.code, 0) << run.err;
    std::vector<nlohmann::json> controls;
    std::vector<std::string> control_lines;
    for (const std::string& line : lines(run.out)) {
        const auto j = nlohmann::json::parse(line);
        if (j.at("event") == "control") {
            controls.push_back(j);
            control_lines.push_back(line);
        }
    }
    // Three controls from the first batch and a hundred from the second.
    ASSERT_EQ(controls.size(), 103u);
    EXPECT_EQ(control_lines[0],
              R"({"event":"control","time":1.0,"control":"tap","origin":"test","value":null})");
    EXPECT_EQ(controls[1]["control"], "factor");
    EXPECT_EQ(controls[1]["value"], 2.0);
    EXPECT_EQ(controls[2]["origin"], "keyboard");
    // Keyed by the time told, so each frame becomes one entry and the earlier frame comes first.
    std::map<double, int> per_frame;
    for (std::size_t i = 3; i < controls.size(); ++i) {
        EXPECT_EQ(controls[i]["value"], static_cast<double>(i - 3)) << "in the order pushed";
        ++per_frame[controls[i]["time"].get<double>()];
    }
    ASSERT_EQ(per_frame.size(), 2u);
    EXPECT_EQ(per_frame.begin()->second, 64);
    EXPECT_EQ(per_frame.rbegin()->second, 36);
    EXPECT_NEAR(per_frame.rbegin()->first - per_frame.begin()->first, 1.0 / 60.0, 0.0011);
}

TEST(LiveSessionControls, AreNotWrittenOnTheStatusLine)
{
    Pushed pushed;
    const VirtualRun run =
        runVirtual(virtualSettings(1.5), DisplayMode::status_line, demoOn(128.0), pushAt(pushed));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out.find("control"), std::string::npos);
    EXPECT_TRUE(pushed.first);
    Control c;
    // The run ends at 1.5 s, before the second batch, so the queue has held just the first three
    // controls. A failing pop shows that they were taken although nothing was printed.
    EXPECT_FALSE(pushed.queue.pop(c)) << "taken all the same";
}

} // namespace
