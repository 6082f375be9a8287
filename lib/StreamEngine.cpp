// SPDX-License-Identifier: MIT
#include "StreamEngine.h"

#include "AudioFileReader.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace {

// Turns blocks of float audio into told tempo and beats by running a virtual host over a replay
// queue. process() and finish() open a result, then pass the audio, resampled where its rate
// differs from the capture rate, through deliver(), which converts it to 16-bit stereo, queues it
// and runs every host frame whose audio has arrived. Each frame comes back through frameDone(),
// which updates the told state, fires events and writes beats into the open result; endResult()
// then fills in the tempo from the last frame. finish() comes last, because it ends the queue and
// stops the run.
constexpr std::uint64_t capture_rate = ReplayDevice::frequency;
// Frames the queue holds before it first grows: a few conversion steps' worth.
constexpr std::size_t queue_frames = 65536;
// A run that has ended drains within a handful of frames (each reads up to 11025 frames and
// receives 1470): many more means the device never empties.
constexpr std::uint64_t max_drain_frames = 1u << 20;

vmx_input inputOf(InputState input)
{
    return input == InputState::signal ? VMX_INPUT_SIGNAL : VMX_INPUT_SILENT;
}

} // namespace

vmx_event cEvent(const Event& e)
{
    // The source goes out as a bare pointer without a length, so sourceName must name
    // null-terminated text that outlives the event.
    return vmx_event{.kind = e.kind == EventKind::beat ? VMX_EVENT_BEAT : VMX_EVENT_TEMPO,
                     .time_s = e.time_s,
                     .beat = e.beat,
                     .has_bpm = e.has_bpm ? 1 : 0,
                     .bpm = e.bpm,
                     .latched = e.latched ? 1 : 0,
                     .input = inputOf(e.input),
                     .source = sourceName(e.source).data(),
                     .factor = e.factor,
                     // to a hundredth, as the JSON lines give it
                     .confidence = std::round(e.confidence * 100.0) / 100.0};
}

// --- Queue ---

StreamEngine::Queue::Queue()
{
    // Positions in the queue count frames while the vector counts samples, two per frame, hence
    // the factor of 2 at each access.
    samples_.resize(2 * queue_frames);
}

// Held frames move to the front before the buffer grows. With room for 65536, begin_ 60000 and
// end_ 64000, appending 4096 would reach 68096, so the 4000 held frames move down and end_ becomes
// 8096 without an allocation. Only when held and new frames together exceed the capacity does it
// at least double.
void StreamEngine::Queue::append(const std::int16_t* stereo, std::size_t frames)
{
    const std::size_t capacity = samples_.size() / 2;
    if (end_ + frames > capacity) {
        const std::size_t held = end_ - begin_;
        std::memmove(samples_.data(), samples_.data() + 2 * begin_,
                     held * 2 * sizeof(std::int16_t));
        begin_ = 0;
        end_ = held;
        if (held + frames > capacity) {
            samples_.resize(2 * std::max(held + frames, 2 * capacity));
        }
    }
    std::memcpy(samples_.data() + 2 * end_, stereo, frames * 2 * sizeof(std::int16_t));
    end_ += frames;
    // A running total that pulls never lower; runReadyFrames compares it with the capture frames
    // due.
    appended_ += frames;
}

std::size_t StreamEngine::Queue::pull(std::int16_t* out, std::size_t max_frames)
{
    // May hand out fewer frames than asked for. An empty pull before end() sets starved_, which is
    // never cleared, so process() reports it from then on.
    const std::size_t n = std::min(max_frames, end_ - begin_);
    if (n == 0 && !ended_) {
        starved_ = true;
    }
    std::memcpy(out, samples_.data() + 2 * begin_, n * 2 * sizeof(std::int16_t));
    begin_ += n;
    // An emptied queue starts again at the front, which spares the next append a move.
    if (begin_ == end_) {
        begin_ = end_ = 0;
    }
    return n;
}

// --- StreamEngine ---

StreamEngine::StreamEngine(const vmx_config& config, const TempoRanges& ranges)
    : rate_(config.sample_rate), channels_(config.channels),
      channels_used_(config.channels == 1 ? 1 : 2),
      resampling_(config.sample_rate != static_cast<double>(capture_rate)),
      host_({.fps = fps, .clock = HostClock::virtual_time}), device_(queue_, host_.virtualClock()),
      module_(device_.api(), std::nullopt, nullptr),
      engine_(config.engine == VMX_ENGINE_TRACKER ? Engine::tracker : Engine::detector),
      tracker_range_(ranges.tracker)
{
    const auto used = static_cast<std::size_t>(channels_used_);
    scratch_.resize(chunk_frames * used);
    resampled_.resize(resampled_frames * used);
    // Always two channels, even for mono input, and sized for the larger of the two blocks
    // deliver() receives: a direct chunk or one resampler step. deliver() does not check its count
    // against this room.
    converted_.resize(2 * std::max(chunk_frames, resampled_frames));
    // Input already at the capture rate bypasses soxr, and resampler_ stays null.
    if (resampling_) {
        // The settings of decode/'s resampler, so that a file and its samples sound the same.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        resampler_ =
            soxr_create(rate_, static_cast<double>(capture_rate),
                        static_cast<unsigned>(channels_used_), &error, &io, &quality, &runtime);
        // The destructor does not run when a constructor throws, so the resampler has to be
        // released here, and again below if the run does not start.
        if (error != nullptr || resampler_ == nullptr) {
            soxr_delete(resampler_);
            throw std::runtime_error(std::string("cannot set up the resampler (soxr: ") +
                                     (error ? error : "no detail") + ")");
        }
    }
    // Must hold a value before the first frame, since frameDone dereferences it unchecked.
    told_.emplace(ToldSettings{.engine = engine_, .tracker_range = tracker_range_});
    host_.setInput("inputMinBPM", ranges.min_bpm);
    host_.setInput("inputMaxBPM", ranges.max_bpm);
    host_.setObserver(this);
    if (!host_.startRun()) {
        soxr_delete(resampler_);
        throw std::runtime_error("the engine's replay device did not start");
    }
}

StreamEngine::~StreamEngine()
{
    // The run ends while the device still exists.
    host_.stopRun();
    // told_ and events_ are destroyed before host_, so the host must no longer point at this
    // object by then.
    host_.setObserver(nullptr);
    soxr_delete(resampler_);
}

void StreamEngine::setEventCallback(vmx_event_fn fn, void* user)
{
    on_event_ = fn;
    user_ = user;
}

std::size_t StreamEngine::beatBound(std::size_t frames) const
{
    // At most one beat per frame; frames run = new capture frames / 1470, plus the frames that
    // were waiting for them and the resampler's delay.
    // double on purpose: a bound, rounded up
    const double seconds = static_cast<double>(frames) / rate_;
    // For example, 512 frames at 44100 Hz last 0.0116 s, or 0.70 of a frame, which rounds up to 1
    // and gives a bound of 5.
    return static_cast<std::size_t>(std::ceil(seconds * fps)) + 4;
}

void StreamEngine::beginResult(vmx_result& result)
{
    result.beat_count = 0;
    result.beats_lost = 0;
    result.frames_run = 0;
    // Without room the capacity counts as 0, so beats told are added to beats_lost and nothing is
    // written through the null pointer.
    if (result.beats == nullptr) {
        result.beat_capacity = 0;
    }
    // From here until the caller clears result_, frameDone writes into this result.
    result_ = &result;
    block_start_ = frames_in_;
}

void StreamEngine::endResult(vmx_result& result) const
{
    const ToldFrame& t = last_;
    result.has_tempo = t.has_tempo ? 1 : 0;
    result.bpm = t.has_tempo ? t.bpm : 0.0;
    result.held = t.has_tempo && t.held ? 1 : 0;
    result.confidence = t.confidence;
    result.input = inputOf(t.input);
    result.time_s = t.time_s;
    result.beat_in_bar = t.beat_in_bar;
    result.bar_position = 0.0;
    if (t.has_tempo && t.bpm > 0.0) {
        const double period_s = 60.0 / t.bpm;
        // Counts back from the next beat. At 120 BPM the period is 0.5 s; if beat 0 falls 0.125 s
        // ahead, the position is 0 - 0.25 = -0.25. fmod keeps the sign, so 4 is added, giving
        // 3.75.
        double position = t.next_beat_in_bar - (t.next_beat_s - t.time_s) / period_s;
        position = std::fmod(position, 4.0);
        result.bar_position = position < 0.0 ? position + 4.0 : position;
    }
}

void StreamEngine::frameDone(const FrameReport& report)
{
    const ToldFrame& t = told_->update(
        ToldInput{.time_s = report.host_time_s,
                  .time_ns = static_cast<std::int64_t>(std::llround(report.host_time_s * 1e9)),
                  .frame_period_s = 1.0 / fps,
                  .report = &report,
                  .lost = false});
    last_ = t;
    // The event tracker is updated even without a callback, so one set later hears changes from
    // that point and not a backlog.
    for (const Event& e : events_.update(t)) {
        if (on_event_ == nullptr) {
            break;
        }
        const vmx_event event = cEvent(e);
        on_event_(&event, user_);
    }
    if (result_ == nullptr) {
        return;
    }
    ++result_->frames_run;
    if (!t.beat) {
        return;
    }
    if (result_->beat_count == result_->beat_capacity) {
        ++result_->beats_lost;
        return;
    }
    // At 44100 Hz a beat at 1.5 s is frame 66150; told in a block that starts at frame 66560, its
    // offset is -410.
    const auto frame = static_cast<std::int64_t>(std::llround(t.beat_time_s * rate_));
    result_->beats[result_->beat_count++] =
        vmx_beat{.time_s = t.beat_time_s,
                 .frame = frame,
                 .offset = frame - static_cast<std::int64_t>(block_start_),
                 .beat_in_bar = t.beat_in_bar,
                 .bpm = t.bpm};
}

void StreamEngine::runReadyFrames()
{
    // Frame n receives countBy(n) frames (or fewer, counted from the capture's start) and the
    // device asks for one more to know whether the audio has ended.
    while (host_.virtualClock().countBy(host_.nextFrame(), capture_rate) + 1 <= queue_.appended()) {
        host_.runFrame();
    }
}

void StreamEngine::deliver(const float* frames, std::size_t count)
{
    floatsToStereo(frames, channels_used_, converted_.data(), count);
    queue_.append(converted_.data(), count);
    runReadyFrames();
}

// When feeding, it loops until soxr has taken all the input, and output soxr still holds waits for
// a later call. When draining, a null input tells soxr that the audio has ended, and the loop runs
// until a step makes nothing.
std::string StreamEngine::resample(const float* in, std::size_t frames, bool drain)
{
    std::size_t pos = 0;
    for (;;) {
        std::size_t used = 0;
        std::size_t made = 0;
        const float* from = drain ? nullptr : in + pos * static_cast<std::size_t>(channels_used_);
        const soxr_error_t error =
            soxr_process(resampler_, from, drain ? 0 : frames - pos, drain ? nullptr : &used,
                         resampled_.data(), resampled_frames, &made);
        if (error != nullptr) {
            return std::string("resampling failed (soxr: ") + error + ")";
        }
        pos += used;
        if (made > 0) {
            deliver(resampled_.data(), made);
        }
        if (drain ? made == 0 : pos == frames) {
            return {};
        }
        // Without this check, a step that neither takes nor makes frames would repeat forever.
        if (!drain && used == 0 && made == 0) {
            return "resampling failed (soxr made no progress)";
        }
    }
}

// Works in chunks that fit the buffers: 10000 frames go as 4096, 4096 and 1808. With 0 frames, or
// after an error, the result is still filled from the last frame run.
std::string StreamEngine::process(const float* samples, std::size_t frames, vmx_result& result)
{
    beginResult(result);
    std::string error;
    const auto in_step = static_cast<std::size_t>(channels_);
    for (std::size_t done = 0; done < frames && error.empty();) {
        const std::size_t n = std::min(chunk_frames, frames - done);
        const float* in = samples + done * in_step;
        if (channels_ > 2) {
            // The first two channels, as decode/ keeps them.
            for (std::size_t i = 0; i < n; ++i) {
                scratch_[2 * i] = in[in_step * i];
                scratch_[2 * i + 1] = in[in_step * i + 1];
            }
            in = scratch_.data();
        }
        if (resampling_) {
            error = resample(in, n, false);
        } else {
            deliver(in, n);
        }
        done += n;
        frames_in_ += n;
    }
    if (error.empty() && queue_.starved()) {
        error = "the engine ran a step before its audio was there";
    }
    endResult(result);
    result_ = nullptr;
    return error;
}

std::string StreamEngine::finish(vmx_result& result)
{
    beginResult(result);
    std::string error;
    if (resampling_) {
        error = resample(nullptr, 0, true);
    }
    // Must follow the drain, which still appends frames, and precede the frames below, whose empty
    // pulls would otherwise count as starvation.
    queue_.end();
    finished_ = true;
    // As a file's analysis ends: frames until the first at which all the audio has been read.
    std::uint64_t frames = 0;
    if (error.empty()) {
        do {
            host_.runFrame();
        } while (!device_.drained() && ++frames < max_drain_frames);
        if (!device_.drained()) {
            error = "the engine's device did not empty at the end of the audio";
        }
    }
    host_.stopRun();
    endResult(result);
    result_ = nullptr;
    return error;
}

void StreamEngine::setRanges(const TempoRanges& ranges)
{
    host_.setInput("inputMinBPM", ranges.min_bpm);
    host_.setInput("inputMaxBPM", ranges.max_bpm);
    // Compared before tracker_range_ is overwritten. The new range is stored under the detector
    // too, though only the tracker needs a fresh told state for it.
    const bool tracker_moved = ranges.tracker.min_bpm != tracker_range_.min_bpm ||
                               ranges.tracker.max_bpm != tracker_range_.max_bpm;
    tracker_range_ = ranges.tracker;
    // The tracker takes its range when it is made; the detector's told state needs no new one.
    if (engine_ == Engine::tracker && tracker_moved) {
        told_.emplace(ToldSettings{.engine = engine_, .tracker_range = tracker_range_});
    }
}

void StreamEngine::setEngine(Engine engine, const TempoRanges& ranges)
{
    host_.setInput("inputMinBPM", ranges.min_bpm);
    host_.setInput("inputMaxBPM", ranges.max_bpm);
    engine_ = engine;
    tracker_range_ = ranges.tracker;
    // Replaces the whole told state, but last_ keeps the previous frame's answer until another
    // frame runs.
    told_.emplace(ToldSettings{.engine = engine_, .tracker_range = tracker_range_});
}

bool StreamEngine::control(ControlKind kind, double value)
{
    // The control is stamped with the time of the last frame run, so it lies on the audio's time
    // and not the wall clock's.
    return told_->apply(Control{.kind = kind, .origin = ControlOrigin::osc, .value = value},
                        last_.time_s);
}
