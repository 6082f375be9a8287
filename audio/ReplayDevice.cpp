// SPDX-License-Identifier: MIT
#include "ReplayDevice.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

// Plays a capture device from a frame source. Queries and reads first call receive(), which turns
// the clock into a target total and has pullAtLeast() fetch that many frames into storage_.
// Running totals of pulled, received, read and dropped frames then decide what a caller may see.
// They are never reset, so stopping, closing and reopening carry on through the same source.
static_assert(std::endian::native == std::endian::little,
              "capture frames are little-endian; this copy assumes a little-endian host");

namespace {

// Smallest request made to the source, so that small clock steps do not each cost a pull.
constexpr std::size_t pull_chunk_frames = 4096;
constexpr std::size_t initial_storage_frames = 32768;

} // namespace

// Keeps only a view: the samples must outlive this source.
MemorySource::MemorySource(std::span<const std::int16_t> interleaved, bool loop)
    : samples_(interleaved), loop_(loop)
{
}

std::size_t MemorySource::pull(std::int16_t* out, std::size_t max_frames)
{
    // A trailing odd sample makes no whole frame and is never served.
    const std::size_t total_frames = samples_.size() / 2;
    std::size_t written = 0;
    // The check for an empty source matters when looping: without it the wrap below would repeat
    // forever. An empty source answers 0.
    while (written < max_frames && total_frames > 0) {
        if (position_ == total_frames) {
            if (!loop_) {
                break;
            }
            position_ = 0;
        }
        // Copies up to the end of the pass at most. Looping 3 frames into room for 8 copies 3, 3
        // and 2, leaving position_ at 2.
        const std::size_t n = std::min(max_frames - written, total_frames - position_);
        std::memcpy(out + 2 * written, samples_.data() + 2 * position_,
                    n * 2 * sizeof(std::int16_t));
        written += n;
        position_ += n;
    }
    return written;
}

// Source and clock are held by reference and address, so both must outlive the device.
ReplayDevice::ReplayDevice(FrameSource& source, const VirtualClock& clock)
    : source_(source), clock_(&clock)
{
    setDeviceName("VelmMetrivox Replay");
}

ReplayDevice::ReplayDevice(FrameSource& source) : source_(source), clock_(nullptr)
{
    setDeviceName("VelmMetrivox Replay");
}

// Replaces both strings, so pointers handed out earlier by alcGetString() may no longer be valid.
void ReplayDevice::setDeviceName(std::string name)
{
    name_ = std::move(name);
    list_ = name_;
    list_.push_back('\0'); // c_str() adds the second NUL that closes the list
}

void ReplayDevice::setConnected(bool connected)
{
    if (connected == connected_) {
        return;
    }
    if (!connected) {
        // Settles what arrived up to the loss while connected_ is still true; receive() does
        // nothing afterwards.
        receive();
        connected_ = false;
        return;
    }
    connected_ = true;
    // Restarts the count from now, so the time spent disconnected yields no frames.
    received_base_ = received_total_;
    start_frame_ = clock_ != nullptr ? clock_->frame() : 0;
    start_time_ = std::chrono::steady_clock::now();
}

bool ReplayDevice::drained()
{
    receive();
    return ended_ && received_total_ == read_total_ + dropped_total_;
}

std::uint64_t ReplayDevice::framesReceived()
{
    receive();
    return received_total_;
}

std::uint64_t ReplayDevice::clockFrames() const
{
    if (clock_ != nullptr) {
        const std::uint64_t now = clock_->frame();
        // The comparison keeps the unsigned difference from wrapping if the clock is set back. At
        // 60 fps, one frame after the start gives 88200 / 60 = 1470.
        return now > start_frame_ ? clock_->countBy(now - start_frame_, frequency) : 0;
    }
    return framesIn(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start_time_));
}

std::uint64_t ReplayDevice::framesIn(std::chrono::nanoseconds elapsed)
{
    const auto ns = elapsed.count();
    if (ns <= 0) {
        return 0;
    }
    // Whole seconds and the rest apart: ns * 88200 would wrap 2^64 after about 58 hours.
    const auto total = static_cast<std::uint64_t>(ns);
    // For 1.5 s: 88200 from the whole second plus 44100 from the rest, 132300 in all. Whole
    // seconds give whole frames, so only the rest is rounded down.
    return total / 1000000000u * frequency + total % 1000000000u * frequency / 1000000000u;
}

void ReplayDevice::receive()
{
    if (!capturing_ || !connected_) {
        return;
    }
    const std::uint64_t target = received_base_ + clockFrames();
    if (target <= received_total_) {
        return;
    }
    // One frame past the target, so the end of the source is known on the frame that receives
    // its last frame.
    pullAtLeast(target + 1);
    // Frames pulled ahead of the clock stay hidden; a source that ended early caps the total.
    received_total_ = std::min(target, pulled_total_);
}

void ReplayDevice::pullAtLeast(std::uint64_t total)
{
    while (pulled_total_ < total && !ended_) {
        // Only an answer of 0 ends the source; a short pull just goes round again.
        const std::size_t want = std::max<std::size_t>(
            static_cast<std::size_t>(total - pulled_total_), pull_chunk_frames);
        const std::size_t capacity = storage_.size() / 2;
        if (pending_end_ + want > capacity) {
            // Move the pending frames to the front, then grow only if that is not room enough.
            const std::size_t pending = pending_end_ - pending_begin_;
            if (pending > 0 && pending_begin_ > 0) {
                // Source and destination may overlap, hence memmove.
                std::memmove(storage_.data(), storage_.data() + 2 * pending_begin_,
                             pending * 2 * sizeof(std::int16_t));
            }
            pending_begin_ = 0;
            pending_end_ = pending;
            if (pending + want > capacity) {
                // At least doubling keeps regrowth rare. The first pull of 4096 frames allocates
                // 32768.
                const std::size_t grown =
                    std::max({pending + want, 2 * capacity, initial_storage_frames});
                storage_.resize(2 * grown);
            }
        }
        // Capped at want, so a source that answers too large a count cannot push pending_end_
        // beyond the room reserved.
        const std::size_t got =
            std::min(source_.pull(storage_.data() + 2 * pending_end_, want), want);
        if (got == 0) {
            ended_ = true;
            break;
        }
        pending_end_ += got;
        pulled_total_ += got;
    }
}

ALenum ReplayDevice::alGetError()
{
    // As OpenAL Soft answers while no AL context is current, which is always the case here.
    return AL_INVALID_OPERATION;
}

const ALCchar* ReplayDevice::alcGetString(ALCdevice* device, ALCenum param)
{
    if (param == ALC_CAPTURE_DEVICE_SPECIFIER) {
        // A null device asks for the list of names, an open one for its own name.
        return device == nullptr ? list_.c_str() : name_.c_str();
    }
    if (param == ALC_CAPTURE_DEFAULT_DEVICE_SPECIFIER) {
        return name_.c_str();
    }
    global_error_ = ALC_INVALID_ENUM;
    return nullptr;
}

ALCdevice* ReplayDevice::alcCaptureOpenDevice(const ALCchar* device_name,
                                              ALCuint frequency_hz,
                                              ALCenum format,
                                              ALCsizei buffer_frames)
{
    // Only one open at a time; a null name means the default device.
    if (open_ || (device_name != nullptr && name_ != device_name)) {
        global_error_ = ALC_INVALID_VALUE;
        return nullptr;
    }
    if (frequency_hz != frequency || format != AL_FORMAT_STEREO16) {
        global_error_ = ALC_INVALID_ENUM;
        return nullptr;
    }
    if (buffer_frames <= 0) {
        global_error_ = ALC_INVALID_VALUE;
        return nullptr;
    }
    open_ = true;
    capturing_ = false;
    device_error_ = ALC_NO_ERROR;
    return handle();
}

ALCenum ReplayDevice::alcGetError(ALCdevice* device)
{
    // Errors are kept in two slots, one for the open device and one for calls without a valid
    // handle. Reading a slot clears it.
    ALCenum* slot = &global_error_;
    if (device != nullptr) {
        if (!isOurs(device)) {
            return ALC_INVALID_DEVICE;
        }
        slot = &device_error_;
    }
    const ALCenum error = *slot;
    *slot = ALC_NO_ERROR;
    return error;
}

void ReplayDevice::alcCaptureStart(ALCdevice* device)
{
    if (!isOurs(device)) {
        global_error_ = ALC_INVALID_DEVICE;
        return;
    }
    // A second start must not move the start point, or frames due since the first would be lost.
    if (capturing_ || !connected_) {
        return;
    }
    capturing_ = true;
    // The clock count restarts at 0 with each start, so it is added to what earlier captures
    // received.
    received_base_ = received_total_;
    start_frame_ = clock_ != nullptr ? clock_->frame() : 0;
    start_time_ = std::chrono::steady_clock::now();
}

void ReplayDevice::alcGetIntegerv(ALCdevice* device, ALCenum param, ALCsizei size, ALCint* values)
{
    if (!isOurs(device)) {
        global_error_ = ALC_INVALID_DEVICE;
        return;
    }
    if (values == nullptr || size < 1) {
        device_error_ = ALC_INVALID_VALUE;
        return;
    }
    if (param == ALC_CONNECTED) {
        *values = connected_ ? 1 : 0;
        return;
    }
    if (param != ALC_CAPTURE_SAMPLES) {
        device_error_ = ALC_INVALID_ENUM;
        return;
    }
    if (!connected_) {
        *values = 0;
        return;
    }
    receive();
    // With 5000 received, 3000 read and none dropped, 2000 are available.
    const std::uint64_t available = received_total_ - read_total_ - dropped_total_;
    *values =
        static_cast<ALCint>(std::min<std::uint64_t>(available, std::numeric_limits<ALCint>::max()));
}

void ReplayDevice::alcCaptureSamples(ALCdevice* device, ALCvoid* buffer, ALCsizei frames)
{
    if (!isOurs(device)) {
        global_error_ = ALC_INVALID_DEVICE;
        return;
    }
    receive();
    const std::uint64_t available = connected_ ? received_total_ - read_total_ - dropped_total_ : 0;
    // All or nothing: asking for more than is available copies no frames and records an error.
    // While disconnected, only a request for 0 frames passes.
    if (frames < 0 || static_cast<std::uint64_t>(frames) > available ||
        (frames > 0 && buffer == nullptr)) {
        device_error_ = ALC_INVALID_VALUE;
        return;
    }
    const auto n = static_cast<std::size_t>(frames);
    if (n == 0) {
        return;
    }
    // Received frames come first in the pending range, so the read starts at pending_begin_.
    std::memcpy(buffer, storage_.data() + 2 * pending_begin_, n * 2 * sizeof(std::int16_t));
    pending_begin_ += n;
    read_total_ += n;
}

void ReplayDevice::alcCaptureStop(ALCdevice* device)
{
    if (!isOurs(device)) {
        global_error_ = ALC_INVALID_DEVICE;
        return;
    }
    // Must come before capturing_ is cleared, or frames due since the last call would be missed.
    // What was received stays readable after the stop.
    receive();
    capturing_ = false;
}

ALCboolean ReplayDevice::alcCaptureCloseDevice(ALCdevice* device)
{
    if (!isOurs(device)) {
        global_error_ = ALC_INVALID_DEVICE;
        return ALC_FALSE;
    }
    receive();
    capturing_ = false;
    // A closed device loses what it had received and nobody read, as a real device does; the
    // frames pulled beyond that stay for the next open.
    const std::uint64_t unread = received_total_ - read_total_ - dropped_total_;
    // With 4096 pulled, 1000 received and 600 read, 400 are skipped here and 3096 remain for
    // later.
    pending_begin_ += static_cast<std::size_t>(unread);
    dropped_total_ += unread;
    open_ = false;
    return ALC_TRUE;
}
