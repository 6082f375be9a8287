// SPDX-License-Identifier: MIT
// FileAnalysis: one audio file played through the plug-in in this process, on virtual time, as the
// live system would hear it: the decoder (on a thread of its own, a few chunks ahead) feeds a
// replay device, the host driver runs frame n at n / fps until the first frame at which all the
// audio has been received and read, and every frame's outputs are gathered into the tempo held
// longest, its segments and a plot series.
// Uses the plug-in's module state: one analysis at a time per process (the command runs each file
// in a worker process of its own). Memory does not grow with the file's length, except for the
// tempo segments, of which there is one per change of the held tempo.
#pragma once

#include "AudioFileReader.h"
#include "HostDriver.h"
#include "Level.h"
#include "TempoTracker.h"
#include "Told.h"
#include "VelmMetrivoxPlugIn.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct AnalysisSettings
{
    double fps = 60.0; ///< frames per second of the virtual host; see checkAnalysisFrameRate
    double min_bpm = velm::default_min_bpm; ///< BPM, inputMinBPM for the whole run
    double max_bpm = velm::default_max_bpm; ///< BPM, inputMaxBPM for the whole run
    double silence_threshold_dbfs = SilenceTracker::default_threshold_dbfs; ///< dBFS
    bool keep_plot = false;                  ///< gather the plot series
    Engine engine = Engine::detector;        ///< which engine hears the tempo
    rhythm::TrackerSettings tracker_range{}; ///< the tracker's range: --min/--max where given
    /// false: the plug-in's frames alone, nothing told and no summary: what the detector costs
    /// without the layers above it (a benchmark's floor)
    bool tell = true;
};

// The frame rates analyze accepts: besides being positive and finite (as everywhere), at least 8
// frames per second, so that the plug-in's reads (at most 11025 frames a frame) keep up with the
// 88200 frames a second that arrive and the device's backlog stays bounded; and at most 88200,
// so that every frame receives audio and the run ends after a number of frames proportional to
// the audio. Answers the usage message, or nothing.
std::optional<std::string> checkAnalysisFrameRate(double fps);
inline constexpr double min_analysis_fps = 8.0;
inline constexpr double max_analysis_fps = 88200.0;

// One stretch of time over which the same tempo was held (published frame after frame, with a
// signal): frame n holds its tempo from n / fps until the next frame, clipped to the audio.
// Silence counts as no signal from its first quiet frame once it has lasted the silence
// tracker's hold (1 s); a shorter quiet stretch counts as signal, as it does for the live
// command, except that a file with no loud reading at all is silence however short it is.
struct TempoSegment
{
    double start_s; ///< s, virtual time of the stretch's first frame
    double end_s;   ///< s, virtual time of the frame after its last, at most the audio's length
    double bpm;     ///< outputBPM during the stretch
};

// The tempo and winner score over time in at most `capacity` buckets of equal frame counts:
// when full, neighbouring buckets merge and each covers twice the frames.
class PlotSeries
{
  public:
    struct Bucket
    {
        std::uint64_t first_frame = 0;
        std::uint32_t frames = 0;
        std::uint32_t held_frames = 0; ///< frames whose tempo was held (with a signal)
        float bpm_min = 0.0f;          ///< BPM, over the held frames
        float bpm_max = 0.0f;
        std::uint32_t scored_frames = 0; ///< frames whose latch step looked the score up
        float score_min = 0.0f;          ///< over the scored frames (finite scores only)
        float score_max = 0.0f;
        std::uint32_t silent_frames = 0; ///< frames with "no signal"
    };

    static constexpr std::size_t capacity = 2048;

    PlotSeries();
    // After every frame, in order; allocates nothing.
    void add(std::uint64_t frame, bool held, double bpm, bool scored, float score, bool signal);
    const std::vector<Bucket>& buckets() const { return buckets_; }
    std::uint64_t framesPerBucket() const { return frames_per_bucket_; }

  private:
    void mergePairs();

    std::vector<Bucket> buckets_;
    std::uint64_t frames_per_bucket_ = 1;
};

struct FileSummary
{
    std::int64_t audio_frames = 0;      ///< 88200 Hz frames decoded and played
    double duration_s = 0.0;            ///< s, audio_frames / 88200
    std::uint64_t video_frames = 0;     ///< frames the virtual host ran
    std::vector<TempoSegment> segments; ///< in time order, none of zero length
    bool has_tempo = false;             ///< a steady tempo: bpm, bpm_from_s are its own
    double bpm = 0.0;                   ///< BPM, the tempo (group) held longest in all, to a tenth
    double bpm_from_s = 0.0;            ///< s, when that group was first held
    double held_s = 0.0;                ///< s, how long it was held in all
    double held_fraction = 0.0;         ///< held_s / duration_s, at most 1
    double first_published_s = 0.0;     ///< s, when the first tempo was held (segments not empty)
    bool truncated = false;             ///< cut short: the header declares more than is there
};

// Stretches of one held tempo, and the total time each tempo was held: fed every frame in order,
// then finished once with the audio's length in the summary.
class TempoTally
{
  public:
    /// Tempos within this share of each other count as one (a tempo that wanders by a tenth).
    static constexpr double steady_tolerance = 0.02;
    /// A file has a steady tempo when that tempo was held for at least this share of it.
    static constexpr double steady_share = 0.25;

    explicit TempoTally(double fps);
    // Frame n held bpm (or held nothing). Allocates only when a stretch ends.
    void frame(std::uint64_t n, bool held, double bpm);
    // After the last frame: fills segments (clipped to summary.duration_s, none of zero length)
    // and when the first tempo was held; then groups the held tempos within steady_tolerance of
    // each other, takes the group held longest in all (of equal totals, the one held first), its
    // time-weighted tempo to a tenth, when it was first held, its total and share; has_tempo
    // only when that share is at least steady_share.
    void finish(std::uint64_t frames_run, FileSummary& summary);

  private:
    struct Span
    {
        std::uint64_t first; ///< first frame
        std::uint64_t end;   ///< the frame after the last
        double bpm;
    };

    double timeOf(std::uint64_t n) const { return static_cast<double>(n) / fps_; }
    void close(std::uint64_t end);

    double fps_;
    bool open_ = false;
    std::uint64_t open_first_ = 0;
    double open_bpm_ = 0.0;
    std::vector<Span> spans_;
};

struct FileOutcome
{
    bool ok = false;
    DecodeError error; ///< when !ok: the file and the reason (message() says both)
    AudioFileInfo info;
    FileSummary summary;
    PlotSeries plot; ///< filled when settings.keep_plot
};

// After every frame: what the frame did, as it did it.
using FrameCallback = std::function<void(const FrameReport& report)>;
// After every frame: what it told (as the live commands would have told it).
using ToldCallback = std::function<void(const ToldFrame& told)>;
// Now and then while decoding: frames delivered so far and the frames expected in all (-1 when
// the file does not say).
using ProgressCallback = std::function<void(std::int64_t frames_done, std::int64_t frames_total)>;

// Plays the file through the plug-in and summarises it; the decoding thread it starts has ended
// when it returns, and the callbacks are called on the calling thread. Resets the plug-in's
// module state first (and leaves it as the run left it), binds the capture table to a replay
// device for the run and the default table again after it, and sends the plug-in's device list
// nowhere. The settings must be valid (checkTempoRange, checkAnalysisFrameRate). Never throws; a
// file that cannot be opened or gives no audio answers !ok with the decoder's message; one whose
// decoding stops early, or that falls short of its exact declared length, is analysed as far as
// it goes and answers ok with info.truncated (info is read again once the stream has ended).
FileOutcome analyzeFile(const std::string& path,
                        const AnalysisSettings& settings,
                        const FrameCallback& on_frame = {},
                        const ProgressCallback& on_progress = {},
                        const ToldCallback& on_told = {});
