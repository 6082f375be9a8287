// SPDX-License-Identifier: MIT
#include "FileAnalysis.h"

#include "Level.h"
#include "Options.h"
#include "ReplayDevice.h"
#include "ToldState.h"
#include "VelmMetrivoxPlugIn.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr double output_rate = AudioFileReader::output_rate_hz;
// Progress is told after about every second of decoded audio.
constexpr std::uint64_t progress_step_frames = AudioFileReader::output_rate_hz;

// The decoder as the replay device's source, decoding ahead on a thread of its own so that the
// decode and resample overlap the frames. It holds a few chunks at most, so memory stays the
// same whatever the file's length. The reader belongs to the decoding thread until it has
// ended (pull answered 0) or the source is destroyed.
class PrefetchSource : public FrameSource
{
  public:
    static constexpr std::size_t chunk_frames = 16384;
    static constexpr std::size_t chunk_count = 8;
    static constexpr std::size_t resume_filled = chunk_count / 2;

    PrefetchSource(AudioFileReader& reader, const ProgressCallback& on_progress)
        : reader_(reader), on_progress_(on_progress)
    {
        for (auto& chunk : chunks_) {
            chunk.samples.resize(2 * chunk_frames);
        }
        thread_ = std::thread([this] { decode(); });
    }

    ~PrefetchSource() override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    PrefetchSource(const PrefetchSource&) = delete;
    PrefetchSource& operator=(const PrefetchSource&) = delete;

    // The frame loop's thread.
    std::size_t pull(std::int16_t* out, std::size_t max_frames) override
    {
        std::size_t done = 0;
        while (done < max_frames) {
            Chunk* chunk = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return filled_ > 0 || ended_; });
                if (filled_ == 0) {
                    break; // ended, and everything handed on
                }
                chunk = &chunks_[head_];
            }
            // The chunk at the head is ours until it is released below.
            const std::size_t n = std::min(max_frames - done, chunk->frames - chunk->taken);
            std::memcpy(out + 2 * done, chunk->samples.data() + 2 * chunk->taken,
                        n * 2 * sizeof(std::int16_t));
            chunk->taken += n;
            done += n;
            delivered_ += n;
            if (chunk->taken == chunk->frames) {
                bool wake = false;
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    head_ = (head_ + 1) % chunk_count;
                    --filled_;
                    wake = filled_ == resume_filled;
                }
                if (wake) {
                    changed_.notify_all();
                }
            }
            if (done > 0) {
                break; // what is at hand; the device asks again for more
            }
        }
        if (on_progress_ && (delivered_ >= next_progress_ || (done == 0 && !told_end_))) {
            next_progress_ = delivered_ + progress_step_frames;
            told_end_ = done == 0;
            on_progress_(static_cast<std::int64_t>(delivered_), estimate_);
        }
        return done;
    }

  private:
    struct Chunk
    {
        std::vector<std::int16_t> samples;
        std::size_t frames = 0; ///< frames decoded into it
        std::size_t taken = 0;  ///< frames handed on
    };

    // The decoding thread: fills free chunks in turn until the reader ends or the source goes.
    void decode()
    {
        std::size_t tail = 0;
        for (;;) {
            {
                // Once every chunk is full, on until half are free: the frame loop wakes this
                // thread once per chunk_count / 2 chunks rather than once per chunk.
                std::unique_lock<std::mutex> lock(mutex_);
                if (filled_ == chunk_count) {
                    changed_.wait(lock, [this] { return filled_ <= resume_filled || stop_; });
                }
                if (stop_) {
                    return;
                }
            }
            Chunk& chunk = chunks_[tail];
            std::size_t n = 0;
            while (n < chunk_frames) {
                const std::size_t got =
                    reader_.read(chunk.samples.data() + 2 * n, chunk_frames - n);
                if (got == 0) {
                    break;
                }
                n += got;
            }
            chunk.frames = n;
            chunk.taken = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (n > 0) {
                    tail = (tail + 1) % chunk_count;
                    ++filled_;
                }
                if (n < chunk_frames) {
                    ended_ = true;
                }
            }
            changed_.notify_all();
            if (n < chunk_frames) {
                return;
            }
        }
    }

    AudioFileReader& reader_;
    const ProgressCallback& on_progress_;
    const std::int64_t estimate_ = reader_.info().output_frames_estimate;
    std::array<Chunk, chunk_count> chunks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t head_ = 0;   ///< the oldest filled chunk; guarded by mutex_
    std::size_t filled_ = 0; ///< chunks filled and not yet handed on; guarded by mutex_
    bool ended_ = false;     ///< the reader has ended; guarded by mutex_
    bool stop_ = false;      ///< the source is going; guarded by mutex_
    std::uint64_t delivered_ = 0;
    std::uint64_t next_progress_ = progress_step_frames;
    bool told_end_ = false;
    std::thread thread_; ///< last: started once everything above is ready
};

// Watches every frame: the silence tracker on the frame's captured audio, the tally, the plot.
// A quiet stretch (readings below the threshold, with frames that captured nothing inside it) is
// held back until it is decided: a loud reading within the hold lets its frames count as they
// were, as the live command would; once the tracker says "no signal" the whole stretch counts as
// silence from its first quiet frame. So no tempo is counted for silence, not even for its first
// second. A quiet stretch still undecided at the end counts as signal, as it would live, unless
// the file never had a loud reading: a silent file is silence, however short.
class AnalysisObserver : public FrameObserver
{
  public:
    AnalysisObserver(const AnalysisSettings& settings,
                     const FrameCallback& on_frame,
                     const ToldCallback& on_told,
                     TempoTally& tally,
                     PlotSeries* plot)
        : told_(ToldSettings{.silence_threshold_dbfs = settings.silence_threshold_dbfs,
                             .engine = settings.engine,
                             .tracker_range = settings.tracker_range}),
          frame_period_s_(1.0 / settings.fps), on_frame_(on_frame), on_told_(on_told),
          tally_(tally), plot_(plot)
    {
        // The hold's frames and one more: the stretch never outgrows this.
        pending_.reserve(
            static_cast<std::size_t>(std::ceil(SilenceTracker::default_hold_s * settings.fps)) + 2);
    }

    void frameDone(const FrameReport& r) override
    {
        const ToldFrame& t = told_.update(
            ToldInput{.time_s = r.host_time_s,
                      .time_ns = static_cast<std::int64_t>(std::llround(r.host_time_s * 1e9)),
                      .frame_period_s = frame_period_s_,
                      .report = &r,
                      .lost = false});
        const bool measured = told_.measured();
        const bool loud = measured && !(told_.level().rms_dbfs < told_.silenceThresholdDbfs());
        const bool signal = t.input == InputState::signal;

        const Pending frame{r.frame, t.has_tempo && t.held, t.bpm, r.score_looked_up, r.score};
        if (!signal) {
            settle(false);
            count(frame, false);
        } else if (loud) {
            any_loud_ = true;
            settle(true);
            count(frame, true);
        } else if (measured || !pending_.empty()) {
            pending_.push_back(frame); // a quiet stretch, not yet decided
        } else {
            count(frame, true); // nothing captured, no stretch under way: no evidence
        }
        if (on_frame_) {
            on_frame_(r);
        }
        if (on_told_) {
            on_told_(t);
        }
        frames_ = r.frame + 1;
    }

    // After the last frame.
    void finish() { settle(any_loud_); }

    std::uint64_t frames() const { return frames_; }

  private:
    struct Pending
    {
        std::uint64_t frame;
        bool held; ///< a tempo was told and held
        double bpm;
        bool scored;
        float score;
    };

    void count(const Pending& f, bool signal)
    {
        const bool held = f.held && signal;
        tally_.frame(f.frame, held, f.bpm);
        if (plot_ != nullptr) {
            plot_->add(f.frame, held, f.bpm, f.scored, f.score, signal);
        }
    }

    void settle(bool signal)
    {
        for (const Pending& f : pending_) {
            count(f, signal);
        }
        pending_.clear();
    }

    ToldState told_;
    double frame_period_s_;
    const FrameCallback& on_frame_;
    const ToldCallback& on_told_;
    TempoTally& tally_;
    PlotSeries* plot_;
    std::vector<Pending> pending_;
    bool any_loud_ = false;
    std::uint64_t frames_ = 0;
};

// Ends the run while the replay device still exists.
class RunGuard
{
  public:
    explicit RunGuard(HostDriver& host) : host_(host) {}
    ~RunGuard()
    {
        host_.stopRun();
        host_.setObserver(nullptr);
    }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

  private:
    HostDriver& host_;
};

void run(const std::string& path,
         const AnalysisSettings& settings,
         const FrameCallback& on_frame,
         const ToldCallback& on_told,
         const ProgressCallback& on_progress,
         FileOutcome& outcome)
{
    AudioFileReader reader;
    if (!reader.open(path)) {
        outcome.error = reader.error();
        return;
    }
    outcome.info = reader.info();

    velm::reloadModule();
    HostDriver host({.fps = settings.fps, .clock = HostClock::virtual_time});
    PrefetchSource source(reader, on_progress);
    ReplayDevice device(source, host.virtualClock());
    // After the device: the module lets go of it first.
    const velm::ModuleSettings module(device.api(), std::nullopt, nullptr);
    host.setInput("inputMinBPM", settings.min_bpm);
    host.setInput("inputMaxBPM", settings.max_bpm);

    TempoTally tally(settings.fps);
    AnalysisObserver observer(settings, on_frame, on_told, tally,
                              settings.keep_plot ? &outcome.plot : nullptr);
    host.setObserver(settings.tell ? &observer : nullptr);
    const RunGuard guard(host);

    if (!host.startRun()) {
        outcome.error = DecodeError{path, "the replay device did not start"};
        return;
    }
    // The run ends after the first frame at which all the audio has been received and read.
    do {
        host.runFrame();
    } while (!device.drained());
    host.stopRun();
    observer.finish();

    if (reader.failed()) {
        outcome.error = reader.error();
        return;
    }
    outcome.info = reader.info(); // the end of the stream may have found it cut short
    FileSummary& summary = outcome.summary;
    summary.audio_frames = reader.framesDelivered();
    summary.duration_s = static_cast<double>(summary.audio_frames) / output_rate;
    summary.video_frames = observer.frames();
    summary.truncated = outcome.info.truncated;
    tally.finish(summary.video_frames, summary);
    outcome.ok = true;
}

} // namespace

std::optional<std::string> checkAnalysisFrameRate(double fps)
{
    return checkFrameRateWithin(fps, min_analysis_fps, max_analysis_fps, " for analyze",
                                "frames would receive no audio");
}

PlotSeries::PlotSeries()
{
    buckets_.reserve(capacity);
}

void PlotSeries::add(
    std::uint64_t frame, bool held, double bpm, bool scored, float score, bool signal)
{
    if (buckets_.empty() || buckets_.back().frames == frames_per_bucket_) {
        if (buckets_.size() == capacity) {
            mergePairs();
        }
        if (buckets_.empty() || buckets_.back().frames == frames_per_bucket_) {
            buckets_.push_back(Bucket{.first_frame = frame});
        }
    }
    Bucket& b = buckets_.back();
    ++b.frames;
    if (held) {
        const auto value = static_cast<float>(bpm); // narrowed on purpose: a point of a plot
        b.bpm_min = b.held_frames == 0 ? value : std::min(b.bpm_min, value);
        b.bpm_max = b.held_frames == 0 ? value : std::max(b.bpm_max, value);
        ++b.held_frames;
    }
    if (scored && std::isfinite(score)) {
        b.score_min = b.scored_frames == 0 ? score : std::min(b.score_min, score);
        b.score_max = b.scored_frames == 0 ? score : std::max(b.score_max, score);
        ++b.scored_frames;
    }
    if (!signal) {
        ++b.silent_frames;
    }
}

void PlotSeries::mergePairs()
{
    auto merge_range = [](float& lo, float& hi, std::uint32_t& count, float other_lo,
                          float other_hi, std::uint32_t other_count) {
        if (other_count == 0) {
            return;
        }
        lo = count == 0 ? other_lo : std::min(lo, other_lo);
        hi = count == 0 ? other_hi : std::max(hi, other_hi);
        count += other_count;
    };
    std::size_t out = 0;
    for (std::size_t i = 0; i < buckets_.size(); i += 2) {
        Bucket merged = buckets_[i];
        if (i + 1 < buckets_.size()) {
            const Bucket& next = buckets_[i + 1];
            merged.frames += next.frames;
            merge_range(merged.bpm_min, merged.bpm_max, merged.held_frames, next.bpm_min,
                        next.bpm_max, next.held_frames);
            merge_range(merged.score_min, merged.score_max, merged.scored_frames, next.score_min,
                        next.score_max, next.scored_frames);
            merged.silent_frames += next.silent_frames;
        }
        buckets_[out++] = merged;
    }
    buckets_.resize(out);
    frames_per_bucket_ *= 2;
}

TempoTally::TempoTally(double fps) : fps_(fps) {}

void TempoTally::frame(std::uint64_t n, bool held, double bpm)
{
    if (open_ &&
        (!held || std::bit_cast<std::uint64_t>(bpm) != std::bit_cast<std::uint64_t>(open_bpm_))) {
        close(n);
    }
    if (held && !open_) {
        open_ = true;
        open_first_ = n;
        open_bpm_ = bpm;
    }
}

void TempoTally::close(std::uint64_t end)
{
    spans_.push_back(Span{open_first_, end, open_bpm_});
    open_ = false;
}

void TempoTally::finish(std::uint64_t frames_run, FileSummary& summary)
{
    if (open_) {
        close(frames_run);
    }
    std::map<double, double> held_s;       // bpm -> seconds held
    std::map<double, double> first_held_s; // bpm -> first start
    for (const Span& span : spans_) {
        const double start = timeOf(span.first);
        const double end = std::min(timeOf(span.end), summary.duration_s);
        if (!(start < end)) {
            continue; // a frame at or after the end of the audio holds nothing
        }
        summary.segments.push_back(TempoSegment{start, end, span.bpm});
        held_s[span.bpm] += end - start;
        first_held_s.try_emplace(span.bpm, start);
    }
    if (summary.segments.empty()) {
        return;
    }
    summary.first_published_s = summary.segments.front().start_s;
    // One tempo wanders by a tenth or two: the held tempos within steady_tolerance of a centre
    // count together, and the centre whose group was held longest wins (of equals, the group
    // held first). Its tempo is the group's average weighted by time, to a tenth.
    auto within = [](double bpm, double centre) {
        return std::fabs(bpm - centre) <= TempoTally::steady_tolerance * centre;
    };
    bool chosen = false;
    double best_s = 0.0;
    double best_from = 0.0;
    double best_centre = 0.0;
    for (const auto& [centre, unused] : held_s) {
        double total = 0.0;
        double from = summary.duration_s;
        for (const auto& [bpm, seconds] : held_s) {
            if (within(bpm, centre)) {
                total += seconds;
                from = std::min(from, first_held_s[bpm]);
            }
        }
        if (!chosen || total > best_s || (total == best_s && from < best_from)) {
            chosen = true;
            best_s = total;
            best_from = from;
            best_centre = centre;
        }
    }
    double weighted = 0.0;
    for (const auto& [bpm, seconds] : held_s) {
        if (within(bpm, best_centre)) {
            weighted += bpm * seconds;
        }
    }
    summary.bpm = std::round(weighted / best_s * 10.0) / 10.0;
    summary.held_s = best_s;
    summary.bpm_from_s = best_from;
    summary.held_fraction =
        summary.duration_s > 0.0 ? std::min(1.0, summary.held_s / summary.duration_s) : 0.0;
    // A tempo held for a sliver of the file is no steady tempo.
    summary.has_tempo = summary.held_fraction >= TempoTally::steady_share;
}

FileOutcome analyzeFile(const std::string& path,
                        const AnalysisSettings& settings,
                        const FrameCallback& on_frame,
                        const ProgressCallback& on_progress,
                        const ToldCallback& on_told)
{
    FileOutcome outcome;
    try {
        run(path, settings, on_frame, on_told, on_progress, outcome);
    } catch (const std::bad_alloc&) {
        outcome = FileOutcome{};
        outcome.error = DecodeError{path, "out of memory"};
    } catch (const std::exception& e) {
        outcome = FileOutcome{};
        outcome.error = DecodeError{path, e.what()};
    }
    return outcome;
}
