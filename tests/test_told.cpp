// SPDX-License-Identifier: MIT
// The told state on signals built in code, through the real plug-in on virtual time: what it may
// tell (a tempo with evidence, beats only with a tempo, nothing for silence or beat-less sound)
// and what it must still tell (the tempo of music, a song at the detector's start-up tempo).
#include "BeatClock.h"
#include "Groove.h"
#include "HostDriver.h"
#include "ReplayDevice.h"
#include "ToldState.h"
#include "VelmMetrivoxPlugIn.h"
#include "support/Rows.h"
#include "support/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// Called before each frame is told, with the frame's time and what was told so far: the place
// to hand the told state an operator's control.
using Operator = std::function<void(double time_s, ToldState& told, const Played& so_far)>;

// Plays seconds of the source through the plug-in at fps frames per second on virtual time and
// tells every frame.
Played play(Source& source,
            double seconds,
            double fps = 60.0,
            Engine engine = Engine::detector,
            const Operator& hand = nullptr)
{
    velm::reloadModule();
    HostDriver host({.fps = fps, .clock = HostClock::virtual_time});
    ReplayDevice device(source, host.virtualClock());
    const velm::ModuleSettings module(device.api(), std::nullopt, nullptr);
    struct Keep : FrameObserver
    {
        void frameDone(const FrameReport& r) override { last = r; }
        FrameReport last{};
    } keep;
    host.setObserver(&keep);
    ToldState told(ToldSettings{.engine = engine});
    Played played;
    EXPECT_TRUE(host.startRun());
    const auto frames = static_cast<int>(seconds * fps);
    for (int n = 0; n < frames; ++n) {
        host.runFrame();
        const double t = n / fps;
        if (hand) {
            hand(t, told, played);
        }
        played.frames.push_back(told.update(ToldInput{.time_s = t,
                                                      .time_ns = std::llround(t * 1e9),
                                                      .frame_period_s = 1.0 / fps,
                                                      .report = &keep.last,
                                                      .lost = false}));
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

// Beat F-measure with a +-70 ms window: each told beat matches at most one true beat.
struct BeatScore
{
    double f_measure;
    double median_offset_s; ///< told minus true, over the matched beats
};

BeatScore scoreBeats(const std::vector<double>& told, const std::vector<double>& truth)
{
    std::vector<bool> used(truth.size(), false);
    std::vector<double> offsets;
    for (const double t : told) {
        std::size_t best = truth.size();
        for (std::size_t i = 0; i < truth.size(); ++i) {
            if (!used[i] && std::fabs(truth[i] - t) <= 0.07 &&
                (best == truth.size() || std::fabs(truth[i] - t) < std::fabs(truth[best] - t))) {
                best = i;
            }
        }
        if (best < truth.size()) {
            used[best] = true;
            offsets.push_back(t - truth[best]);
        }
    }
    const double hits = static_cast<double>(offsets.size());
    const double precision = told.empty() ? 0.0 : hits / static_cast<double>(told.size());
    const double recall = truth.empty() ? 0.0 : hits / static_cast<double>(truth.size());
    std::sort(offsets.begin(), offsets.end());
    return {precision + recall > 0.0 ? 2.0 * precision * recall / (precision + recall) : 0.0,
            offsets.empty() ? 0.0 : offsets[offsets.size() / 2]};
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

using ToldBeatless = RowTable<QuietRow>;

struct PhaseRow
{
    double bpm;
    double fps;
};

void PrintTo(const PhaseRow& row, std::ostream* os)
{
    *os << row.bpm << " BPM at " << row.fps << " fps";
}

using ToldBeatPhase = RowTable<PhaseRow>;

// A kick on every beat, a snare on two and four, a hat between: the beats told land on the kicks,
// not the hats, whatever the frame rate, once a tempo is told.
TEST_P(ToldBeatPhase, PutsTheBeatsOnTheKicks)
{
    const double bpm = GetParam().bpm;
    Source source(signals::drumPattern(bpm, 30.0));
    const Played p = play(source, 30.0, GetParam().fps);
    const auto first = firstToldAt(p);
    ASSERT_TRUE(first);
    std::vector<double> told;
    for (const ToldFrame& f : p.frames) {
        if (f.beat && f.time_s > *first + 2.0) {
            told.push_back(f.beat_time_s);
        }
    }
    std::vector<double> truth;
    for (std::size_t k = 0;; ++k) {
        const double at = static_cast<double>(signals::beatFrame(bpm, k)) / signals::sample_rate;
        if (at > 30.0) {
            break;
        }
        if (at > *first + 2.0 && at < p.frames.back().time_s) {
            truth.push_back(at);
        }
    }
    const BeatScore score = scoreBeats(told, truth);
    std::printf("beat F-measure %.3f, median offset %+.1f ms\n", score.f_measure,
                1000.0 * score.median_offset_s);
    EXPECT_GE(score.f_measure, 0.9) << told.size() << " beats told, " << truth.size() << " kicks";
    EXPECT_LT(std::fabs(score.median_offset_s), 0.03) << score.median_offset_s;
}

INSTANTIATE_TEST_SUITE_P(Loops,
                         ToldBeatPhase,
                         ::testing::Values(PhaseRow{140.0, 60.0},
                                           PhaseRow{100.0, 144.0},
                                           PhaseRow{120.0, 30.0},
                                           PhaseRow{128.0, 60.0}));

using ToldByTheTracker = RowTable<PhaseRow>;

// The tracker engine: the groove's tempo (where the detector is often 2/3 or 4/3 off) within 4 s,
// its beats on the kicks, told as the tracker's.
TEST_P(ToldByTheTracker, TellsTheGroovesTempoSoonWithItsBeats)
{
    const double bpm = GetParam().bpm;
    Source source(bpm);
    const Played p = play(source, 16.0, GetParam().fps, Engine::tracker);
    const auto first = firstToldAt(p);
    ASSERT_TRUE(first);
    EXPECT_LT(*first, 4.0);
    const ToldFrame& last = p.frames.back();
    EXPECT_NEAR(last.bpm, bpm, 0.02 * bpm);
    EXPECT_EQ(last.source, TempoSource::tracker);
    std::vector<double> told;
    for (const ToldFrame& f : p.frames) {
        if (f.beat && f.time_s > 8.0) {
            told.push_back(f.beat_time_s);
        }
    }
    // The groove's beats: a kick on each, from its first frame.
    std::vector<double> truth;
    const double period = 60.0 / Groove(bpm).bpm();
    for (double at = 0.0; at < last.time_s; at += period) {
        if (at > 8.0) {
            truth.push_back(at);
        }
    }
    const BeatScore score = scoreBeats(told, truth);
    std::printf("tracker at %.0f BPM: first told %.2f s, beat F-measure %.3f, offset %+.1f ms\n",
                bpm, *first, score.f_measure, 1000.0 * score.median_offset_s);
    EXPECT_GE(score.f_measure, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Grooves,
                         ToldByTheTracker,
                         ::testing::Values(PhaseRow{90.0, 60.0},
                                           PhaseRow{128.0, 60.0},
                                           PhaseRow{174.0, 144.0}));

// A hard cut from the groove at 120 BPM to a drum pattern at 150: within 1 s of the cut the
// tracker's old tempo is withdrawn at once, not coasted on ("told, not held"), and never told
// again; the new one is told from 2.5 s after the cut on (measured: withdrawn after 0.85 s, the
// new tempo told for good from 2.05 s).
TEST(ToldByTheTracker, ACutEndsTheOldTempoAndTellsTheNewSoon)
{
    constexpr double cut_s = 16.0;
    Groove groove(120.0);
    const auto frames = static_cast<std::size_t>(cut_s * signals::sample_rate);
    Stream before(frames);
    groove.render(reinterpret_cast<std::int16_t*>(before.data()), frames);
    Source source(signals::concatenate({before, signals::drumPattern(150.0, 12.0)}));
    const Played p = play(source, cut_s + 12.0, 60.0, Engine::tracker);
    const double old_bpm = Groove(120.0).bpm();
    auto old = [&](const ToldFrame& f) {
        return f.has_tempo && std::fabs(f.bpm / old_bpm - 1.0) <= 0.04;
    };
    bool told_before = false;
    double withdrawn_s = 0.0; ///< the first frame after the cut that tells no tempo
    double last_old_s = 0.0;
    std::size_t coasted = 0;
    double settled_s = 0.0; ///< from when every frame tells the new tempo
    for (const ToldFrame& f : p.frames) {
        told_before = told_before || (f.time_s < cut_s && old(f));
        if (f.time_s < cut_s) {
            continue;
        }
        withdrawn_s = withdrawn_s == 0.0 && !f.has_tempo ? f.time_s : withdrawn_s;
        last_old_s = old(f) ? f.time_s : last_old_s;
        coasted += old(f) && !f.held ? 1 : 0;
        const bool right = f.has_tempo && std::fabs(f.bpm / 150.0 - 1.0) <= 0.04;
        settled_s = right ? (settled_s == 0.0 ? f.time_s : settled_s) : 0.0;
    }
    std::printf("cut: withdrawn after %.2f s, old last told %.2f s, new from %.2f s\n",
                withdrawn_s - cut_s, last_old_s - cut_s, settled_s - cut_s);
    EXPECT_TRUE(told_before);
    EXPECT_GT(withdrawn_s, cut_s);
    EXPECT_LT(withdrawn_s, cut_s + 1.0);
    EXPECT_LT(last_old_s, withdrawn_s) << "the old tempo told again after it was withdrawn";
    EXPECT_EQ(coasted, 0u) << "the old tempo coasted on after the cut";
    EXPECT_GT(settled_s, cut_s);
    EXPECT_LE(settled_s, cut_s + 2.5) << "last told " << p.frames.back().bpm << " BPM";
}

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

// --- The operator's phase controls on a groove ---

std::vector<double> beatTimes(const Played& p, double from_s, double to_s)
{
    std::vector<double> beats;
    for (const ToldFrame& f : p.frames) {
        if (f.beat && f.beat_time_s >= from_s && f.beat_time_s < to_s) {
            beats.push_back(f.beat_time_s);
        }
    }
    return beats;
}

struct NudgeRow
{
    const char* name;
    double step_s; ///< one nudge (the key's is 0.01)
    int presses;   ///< nudges, one a frame from 10 s on
    double fps;
};

void PrintTo(const NudgeRow& row, std::ostream* os)
{
    *os << row.name;
}

using ToldPhaseNudge = RowTable<NudgeRow>;

// However far the phase is nudged, the beats go on to the end at the told tempo, moved by the
// nudges against the music's own.
TEST_P(ToldPhaseNudge, NeverStopsTheBeats)
{
    const NudgeRow& row = GetParam();
    Source groove(128.0);
    int pressed = 0;
    const Played p = play(
        groove, 24.0, row.fps, Engine::detector, [&](double t, ToldState& told, const Played&) {
            if (t >= 10.0 && pressed < row.presses) {
                told.apply(Control{.kind = ControlKind::nudge_phase, .value = row.step_s}, t);
                ++pressed;
            }
        });
    ASSERT_TRUE(p.frames.back().has_tempo);
    const double period = 60.0 / p.frames.back().bpm;
    const std::vector<double> before = beatTimes(p, 6.0, 10.0);
    const std::vector<double> after = beatTimes(p, 14.0, 24.0);
    const double expected = 10.0 / period;
    EXPECT_GE(static_cast<double>(after.size()), expected - 1.0) << "beats from 14 to 24 s";
    EXPECT_LE(static_cast<double>(after.size()), expected + 1.0) << "beats from 14 to 24 s";
    ASSERT_FALSE(after.empty());
    EXPECT_GT(after.back(), 24.0 - 2.0 * period) << "beats to the end";
    // Each set's phase against the groove's own beats (a kick on each, from its first frame):
    // the median distance from them.
    const double true_period = 60.0 / Groove(128.0).bpm();
    auto phaseOf = [&](const std::vector<double>& beats) {
        std::vector<double> apart;
        for (const double b : beats) {
            apart.push_back(std::remainder(b, true_period));
        }
        std::sort(apart.begin(), apart.end());
        return apart[apart.size() / 2];
    };
    const double shift = std::remainder(row.step_s * row.presses, true_period);
    const double moved = phaseOf(after) - phaseOf(before);
    std::printf("phase moved %+.1f ms by nudges of %+.1f ms\n", 1000.0 * moved, 1000.0 * shift);
    EXPECT_NEAR(std::remainder(moved - shift, true_period), 0.0, 0.008)
        << "the beats moved by the nudges";
}

INSTANTIATE_TEST_SUITE_P(Nudges,
                         ToldPhaseNudge,
                         ::testing::Values(NudgeRow{"TwoKeysLater", 0.01, 2, 60.0},
                                           NudgeRow{"TwoKeysLaterAt144Fps", 0.01, 2, 144.0},
                                           NudgeRow{"TwoKeysLaterAt30Fps", 0.01, 2, 30.0},
                                           NudgeRow{"AKeyHeldDownForTwelveFrames", 0.01, 12, 60.0},
                                           NudgeRow{"TwoKeysEarlier", -0.01, 2, 60.0}),
                         [](const auto& row) { return std::string(row.param.name); });

// A nudge is a jump of the told phase: the frame it is applied in says so, and no other, so that
// Link and the MIDI clock relock to the moved beats at once rather than slewing to them for
// seconds (the keys, OSC and the page all reach the told state as this control does).
TEST(ToldNudge, FlagsTheFrameItMovesAndTheClockRelocksAtOnce)
{
    Source groove(128.0);
    const double press_s = 10.0;
    std::size_t pressed_frame = 0;
    const Played p = play(
        groove, 16.0, 60.0, Engine::tracker, [&](double t, ToldState& told, const Played& so_far) {
            if (pressed_frame == 0 && t >= press_s) {
                told.apply(Control{.kind = ControlKind::nudge_phase, .value = 0.02}, t);
                pressed_frame = so_far.frames.size();
            }
        });
    ASSERT_GT(pressed_frame, 0U);
    ASSERT_TRUE(p.frames[pressed_frame].has_tempo);
    EXPECT_TRUE(p.frames[pressed_frame].phase_jump) << "the frame the nudge moved";
    std::size_t jumps = 0;
    for (std::size_t n = 0; n < p.frames.size(); ++n) {
        jumps += n != pressed_frame && p.frames[n].time_s >= 5.0 && p.frames[n].phase_jump;
    }
    EXPECT_EQ(jumps, 0U) << "frames from 5 s on but the nudged one that carry phase_jump";

    // The beat clock the outputs read: one relock at the nudged frame, and from the next told
    // beat on its beats sit on the told ones.
    BeatClock clock;
    std::uint64_t relocks_before = 0;
    const double period = 60.0 / p.frames.back().bpm;
    double worst_ms = 0.0;
    std::size_t beats_after = 0;
    for (std::size_t n = 0; n < p.frames.size(); ++n) {
        const ToldFrame& f = p.frames[n];
        if (n == pressed_frame) {
            relocks_before = clock.current().relocks;
        }
        clock.update(f);
        if (n == pressed_frame) {
            EXPECT_EQ(clock.current().relocks, relocks_before + 1) << "relocked at the nudge";
        }
        if (f.beat && f.beat_time_s > press_s + period) {
            const BeatClockState s = clock.state();
            const double beat = s.beatAt(std::llround(f.beat_time_s * 1e9));
            const double off_ms = std::fabs(beat - std::round(beat)) * period * 1000.0;
            worst_ms = std::max(worst_ms, off_ms);
            ++beats_after;
        }
    }
    EXPECT_GE(beats_after, 8U);
    // Within the fine band (the told beats' own jitter), not the 20 ms the nudge moved them by.
    EXPECT_LT(worst_ms, BeatClock::fine_band_ms)
        << "the clock's beats against the told beats after the nudge";
}

struct ResyncRow
{
    const char* name;
    double after_beat; ///< the press comes this share of a period after a told beat
    int next_in_bar;   ///< the place in the bar of the next beat told after the press
};

void PrintTo(const ResyncRow& row, std::ostream* os)
{
    *os << row.name;
}

using ToldResync = RowTable<ResyncRow>;

// A resync makes the beat nearest the press beat 1, from the keyboard, the page or OSC alike: it
// adds no beat at the press and moves none.
TEST_P(ToldResync, MakesTheNearestBeatBeatOneAndAddsNone)
{
    const ResyncRow& row = GetParam();
    Source groove(128.0);
    double pressed_at = -1.0;
    const Played p = play(
        groove, 16.0, 60.0, Engine::detector, [&](double t, ToldState& told, const Played& so_far) {
            if (pressed_at >= 0.0 || t < 10.0 || so_far.frames.empty()) {
                return;
            }
            const ToldFrame& last = so_far.frames.back();
            const double period = 60.0 / last.bpm;
            if (last.has_tempo && t - last.beat_time_s >= row.after_beat * period &&
                t - last.beat_time_s < row.after_beat * period + 0.02) {
                told.apply(Control{.kind = ControlKind::resync}, t);
                pressed_at = t;
            }
        });
    ASSERT_GE(pressed_at, 0.0);
    const double period = 60.0 / p.frames.back().bpm;
    const std::vector<double> beats = beatTimes(p, 8.0, 16.0);
    for (std::size_t i = 1; i < beats.size(); ++i) {
        EXPECT_GT(beats[i] - beats[i - 1], 0.75 * period) << "an extra beat at " << beats[i];
    }
    for (const ToldFrame& f : p.frames) {
        if (f.beat && f.beat_time_s > pressed_at) {
            EXPECT_EQ(f.beat_in_bar, row.next_in_bar) << "the beat at " << f.beat_time_s;
            EXPECT_GT(f.beat_time_s - pressed_at, (0.9 - row.after_beat) * period)
                << "a beat at the press";
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presses,
                         ToldResync,
                         ::testing::Values(ResyncRow{"JustAfterABeat", 0.2, 1},
                                           ResyncRow{"NearerTheNextBeat", 0.65, 0}),
                         [](const auto& row) { return std::string(row.param.name); });
