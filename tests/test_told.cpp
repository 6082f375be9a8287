// SPDX-License-Identifier: MIT
// The told state on signals built in code, through the real plug-in on virtual time: what it may
// tell (a tempo with evidence, beats only with a tempo, nothing for silence or beat-less sound)
// and what it must still tell (the tempo of music, a song at the detector's start-up tempo).
#include "Groove.h"
#include "HostDriver.h"
#include "ReplayDevice.h"
#include "ToldState.h"
#include "VelmMetrivoxPlugIn.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using signals::Stream;

// A source that renders on demand: the groove, or a stream played once.
class Source : public FrameSource
{
  public:
    explicit Source(double groove_bpm) : groove_(groove_bpm) {}
    explicit Source(Stream stream) : stream_(std::move(stream)) {}

    std::size_t pull(std::int16_t* out, std::size_t max_frames) override
    {
        if (groove_) {
            groove_->render(out, max_frames);
            return max_frames;
        }
        const std::size_t n = std::min(max_frames, stream_.size() - at_);
        std::memcpy(out, stream_.data() + at_, n * sizeof(signals::StereoFrame));
        at_ += n;
        return n;
    }

  private:
    std::optional<Groove> groove_;
    Stream stream_;
    std::size_t at_ = 0;
};

struct Played
{
    std::vector<ToldFrame> frames;
    std::vector<bool> latched; ///< the plug-in's own latch, frame by frame
};

// Plays seconds of the source through the plug-in at 60 frames per second on virtual time and
// tells every frame.
Played play(Source& source, double seconds)
{
    velm::reloadModule();
    HostDriver host({.fps = 60.0, .clock = HostClock::virtual_time});
    ReplayDevice device(source, host.virtualClock());
    const velm::ModuleSettings module(device.api(), std::nullopt, nullptr);
    struct Keep : FrameObserver
    {
        void frameDone(const FrameReport& r) override { last = r; }
        FrameReport last{};
    } keep;
    host.setObserver(&keep);
    ToldState told;
    Played played;
    EXPECT_TRUE(host.startRun());
    const auto frames = static_cast<int>(seconds * 60.0);
    for (int n = 0; n < frames; ++n) {
        host.runFrame();
        const double t = n / 60.0;
        played.frames.push_back(told.update(ToldInput{
            .time_s = t, .time_ns = std::llround(t * 1e9), .report = &keep.last, .lost = false}));
        played.latched.push_back(keep.last.bpm_latch);
    }
    host.stopRun();
    host.setObserver(nullptr);
    return played;
}

std::optional<double> firstToldAt(const Played& p)
{
    for (const ToldFrame& f : p.frames) {
        if (f.has_tempo) {
            return f.time_s;
        }
    }
    return std::nullopt;
}

// Noise with a steady 50 Hz hum under it, as an idle room.
Stream roomNoise(double seconds)
{
    Stream s = signals::tone(50.0, seconds, 600);
    signals::Noise noise(99u);
    for (auto& f : s) {
        const auto n = static_cast<std::int16_t>(noise.next(300));
        f.first = signals::saturatingAdd(f.first, n);
        f.second = signals::saturatingAdd(f.second, n);
    }
    return s;
}

// Three steady tones, as a held chord.
Stream chord(double seconds)
{
    Stream s = signals::tone(261.63, seconds, 5000);
    for (const double hz : {329.63, 392.0}) {
        const Stream t = signals::tone(hz, seconds, 5000);
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i].first = signals::saturatingAdd(s[i].first, t[i].first);
            s[i].second = s[i].first;
        }
    }
    return s;
}

} // namespace

// The detector elects its highest seed period (153.1 BPM with the default range) before any
// band has heard a beat, and latches it within half a second. That election has no band's
// support, so nothing is told until the groove's own tempo is.
TEST(ToldState, TellsNoStartUpElection)
{
    Source groove(128.0);
    const Played p = play(groove, 12.0);
    bool plugin_latched_early = false;
    for (std::size_t n = 0; n < p.frames.size(); ++n) {
        const ToldFrame& f = p.frames[n];
        plugin_latched_early = plugin_latched_early || (f.time_s < 4.0 && p.latched[n]);
        if (f.has_tempo) {
            EXPECT_NEAR(f.bpm, 128.0, 1.5) << "at " << f.time_s;
        }
    }
    EXPECT_TRUE(plugin_latched_early); // the plug-in itself is as it always was
    const auto first = firstToldAt(p);
    ASSERT_TRUE(first);
    EXPECT_LT(*first, 8.0);
}

// A song at the start-up election's tempo is still told that tempo: evidence is the bands'
// support, not the value.
TEST(ToldState, TellsASongAtTheStartUpTempo)
{
    Source groove(153.0);
    const Played p = play(groove, 16.0);
    ASSERT_TRUE(firstToldAt(p));
    EXPECT_NEAR(p.frames.back().bpm, 153.0, 1.0);
    EXPECT_TRUE(p.frames.back().held);
}

// No beat is told while no tempo is; at most one per frame, each at a time within its frame.
TEST(ToldState, TellsNoBeatWithoutATempo)
{
    Source groove(128.0);
    const Played p = play(groove, 12.0);
    int beats = 0;
    for (const ToldFrame& f : p.frames) {
        if (f.beat) {
            ++beats;
            EXPECT_TRUE(f.has_tempo) << "at " << f.time_s;
            EXPECT_LE(std::fabs(f.beat_time_s - f.time_s), 1.0 / 60.0) << "at " << f.time_s;
            EXPECT_TRUE(f.beat_in_bar >= 0 && f.beat_in_bar <= 3);
        }
    }
    EXPECT_GT(beats, 5);
}

struct QuietRow
{
    const char* name;
    std::function<Stream()> make;
};

void PrintTo(const QuietRow& row, std::ostream* os)
{
    *os << row.name;
}

class ToldBeatless : public ::testing::TestWithParam<QuietRow>
{
};

// Sound without a beat is told no tempo (and so no beat), whatever the plug-in publishes.
TEST_P(ToldBeatless, IsToldNoTempo)
{
    Source source(GetParam().make());
    const Played p = play(source, 20.0);
    for (const ToldFrame& f : p.frames) {
        ASSERT_FALSE(f.has_tempo) << "told " << f.bpm << " BPM at " << f.time_s << " s";
        ASSERT_FALSE(f.beat) << "at " << f.time_s;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals,
    ToldBeatless,
    ::testing::Values(QuietRow{"silence", [] { return signals::silence(20); }},
                      QuietRow{"white noise",
                               [] { return signals::clickTrain(60.0, 20.0, {0}, 6000); }},
                      QuietRow{"sine", [] { return signals::tone(440.0, 20.0, 8000); }},
                      QuietRow{"chord", [] { return chord(20.0); }},
                      QuietRow{"room noise and hum", [] { return roomNoise(20.0); }}));

// Digital silence from the start is no signal from the first frame; the groove after it is
// signal at once.
TEST(ToldState, SilenceIsNoSignalFromTheFirstFrame)
{
    Source source(signals::concatenate({signals::silence(2.0), signals::drumPattern(120.0, 4.0)}));
    const Played p = play(source, 6.0);
    for (const ToldFrame& f : p.frames) {
        if (f.time_s < 2.0) {
            EXPECT_EQ(f.input, InputState::silent) << "at " << f.time_s;
        } else if (f.time_s > 2.05) {
            EXPECT_EQ(f.input, InputState::signal) << "at " << f.time_s;
        }
    }
}

TEST(ToldState, AFrameWithoutAReportIsToldNothing)
{
    ToldState told;
    const ToldFrame& lost = told.update(
        ToldInput{.time_s = 1.0, .time_ns = 1000000000, .report = nullptr, .lost = true});
    EXPECT_EQ(lost.input, InputState::lost);
    EXPECT_FALSE(lost.has_tempo);
    EXPECT_FALSE(lost.beat);
}
