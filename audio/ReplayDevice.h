// SPDX-License-Identifier: MIT
// ReplayDevice: a capture device behind the AlcApi table that serves 16-bit stereo frames from a
// FrameSource, for file analysis, the demo and tests. Frames are received on one of two clocks:
// virtual (by frame n since the capture start, floor(n * 88200 / fps) frames, never more than the
// source has) or real time (88200 frames per second of a steady clock since the capture start).
// ALC_CAPTURE_SAMPLES reports every frame received and not yet read; there is no device-side cap.
// One call at a time; after the buffer has grown to the backlog it allocates nothing.
// The plug-in closes the device through its table when a run ends: end the run (or destroy the
// host driver) while the device still exists.
#pragma once

#include "AlcApi.h"
#include "VirtualClock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

// Where a replay device gets its frames: each frame two signed 16-bit samples, left then right.
class FrameSource
{
  public:
    virtual ~FrameSource() = default;
    // Writes up to max_frames frames (2 * max_frames samples) to out and answers how many it
    // wrote; 0 means the source has ended, and it is not asked again.
    virtual std::size_t pull(std::int16_t* out, std::size_t max_frames) = 0;
};

// A source that forwards to a callback of the same contract as FrameSource::pull.
class CallbackSource : public FrameSource
{
  public:
    using Pull = std::function<std::size_t(std::int16_t* out, std::size_t max_frames)>;
    explicit CallbackSource(Pull pull) : pull_(std::move(pull)) {}
    std::size_t pull(std::int16_t* out, std::size_t max_frames) override
    {
        return pull_(out, max_frames);
    }

  private:
    Pull pull_;
};

// A source serving frames held in memory (interleaved left/right samples), once or looped.
class MemorySource : public FrameSource
{
  public:
    explicit MemorySource(std::span<const std::int16_t> interleaved, bool loop = false);
    std::size_t pull(std::int16_t* out, std::size_t max_frames) override;

  private:
    std::span<const std::int16_t> samples_;
    std::size_t position_ = 0; ///< frames served from the current pass
    bool loop_;
};

class ReplayDevice
{
  public:
    static constexpr ALCuint frequency = 88200;

    // Virtual clock: frames arrive as `clock` moves from frame to frame.
    ReplayDevice(FrameSource& source, const VirtualClock& clock);
    // Real time: frames arrive with a steady clock.
    explicit ReplayDevice(FrameSource& source);

    // The table that routes the plug-in's calls to this device.
    AlcApi api() { return bindAlcApi(*this); }

    // The one name the device list reports; opening it by this name or as the default works.
    void setDeviceName(std::string name);
    const std::string& deviceName() const { return name_; }

    // Device loss: while disconnected, ALC_CONNECTED reads 0, ALC_CAPTURE_SAMPLES reads 0 and
    // nothing more is received.
    void setConnected(bool connected);

    bool isOpen() const { return open_; }
    bool isCapturing() const { return capturing_; }
    // True once the source has ended (a pull answered 0).
    bool sourceEnded() const { return ended_; }
    // True once the source has ended and every frame received has been read: an analysis can
    // stop after the first frame at which this holds.
    bool drained();
    std::uint64_t framesReceived();
    std::uint64_t framesRead() const { return read_total_; }
    // Frames received and never read because the device was closed first.
    std::uint64_t framesDropped() const { return dropped_total_; }

    // Frames a real-time device receives in `elapsed` since its start: floor(elapsed * 88200 /
    // 1 s), exact for any span a steady clock can hold; none for a span that is not positive.
    static std::uint64_t framesIn(std::chrono::nanoseconds elapsed);

    // The ALC entry points (see AlcApi). Errors follow OpenAL: a bad call records an ALC error
    // for alcGetError and does nothing else.
    ALenum alGetError();
    const ALCchar* alcGetString(ALCdevice* device, ALCenum param);
    ALCdevice* alcCaptureOpenDevice(const ALCchar* device_name,
                                    ALCuint frequency,
                                    ALCenum format,
                                    ALCsizei buffer_frames);
    ALCenum alcGetError(ALCdevice* device);
    void alcCaptureStart(ALCdevice* device);
    void alcGetIntegerv(ALCdevice* device, ALCenum param, ALCsizei size, ALCint* values);
    void alcCaptureSamples(ALCdevice* device, ALCvoid* buffer, ALCsizei frames);
    void alcCaptureStop(ALCdevice* device);
    ALCboolean alcCaptureCloseDevice(ALCdevice* device);

  private:
    ALCdevice* handle() { return reinterpret_cast<ALCdevice*>(&handle_tag_); }
    bool isOurs(ALCdevice* device) { return open_ && device == handle(); }
    // Frames the clock has delivered since the device was made, before the source's end.
    std::uint64_t clockFrames() const;
    // Brings received_total_ up to the clock, pulling from the source as needed.
    void receive();
    void pullAtLeast(std::uint64_t total);

    FrameSource& source_;
    const VirtualClock* clock_; ///< null for real time
    std::string name_;
    std::string list_; ///< name_ and a closing empty name
    char handle_tag_ = 0;

    bool open_ = false;
    bool capturing_ = false;
    bool connected_ = true;
    bool ended_ = false;
    ALCenum device_error_ = ALC_NO_ERROR;
    ALCenum global_error_ = ALC_NO_ERROR;

    // Receipt: while capturing, received = received_base_ + what the clock delivered since start.
    std::uint64_t received_base_ = 0;
    std::uint64_t start_frame_ = 0;
    std::chrono::steady_clock::time_point start_time_{};
    std::uint64_t received_total_ = 0;
    std::uint64_t read_total_ = 0;
    std::uint64_t dropped_total_ = 0;
    std::uint64_t pulled_total_ = 0;

    // Frames pulled from the source and not yet read or dropped: storage_ frames [begin, end).
    // The first (received - read - dropped) of them have been received; the rest wait for the
    // clock.
    std::vector<std::int16_t> storage_;
    std::size_t pending_begin_ = 0;
    std::size_t pending_end_ = 0;
};
