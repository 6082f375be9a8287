// SPDX-License-Identifier: MIT
// VelmMetrivoxPlugIn: the "VelmMetrivox" processor patch. It captures the default audio input
// through the AlcApi table, turns each frame's block into a 512-bin spectrum, feeds the tempo
// detector and publishes the tempo through a latch and the beat position every frame. All state
// lives in the module variables of namespace velm, shared by every instance of the patch.
// Real-time contract: one host call at a time; a frame allocates only when it builds a detector
// or when the latch's look-up adds a contest key; no locks, no threads.
#pragma once

#include "AlcApi.h"
#include "Metrivox.h"
#include "QCPlugIn.h"
#include "Timer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class VelmMetrivoxPlugIn : public QCPlugIn
{
  public:
    // Class queries: need no instance.
    static QCDictionary attributes();
    static std::optional<QCDictionary> attributesForPropertyPortWithKey(std::string_view key);
    static QCPlugInExecutionMode executionMode() { return kQCPlugInExecutionModeProcessor; }
    static QCPlugInTimeMode timeMode() { return kQCPlugInTimeModeIdle; }

    // Each forwards to QCPlugIn and does nothing else.
    QCPlugIn* init() override;
    void dealloc() override;
    void finalize() override;

    // Execution: lists the capture devices, opens and starts capture, sizes the blocks. YES once
    // capture runs; NO, with nothing left open, when the open failed.
    bool startExecution(QCPlugInContext* context) override;
    void enableExecution(QCPlugInContext* context) override;
    // Host thread, once per frame; answers YES. Reads none of its arguments.
    bool execute(QCPlugInContext* context, double time, const QCDictionary* arguments) override;
    // Stops and closes capture, then stops the clock.
    void disableExecution(QCPlugInContext* context) override;
    void stopExecution(QCPlugInContext* context) override;

    // The last two steps of a frame: the latch and tempo output from det's winner, then
    // outputBeat from its beat count. Needs a detector. Host thread; allocates only when the
    // look-up adds the winner's key.
    void publishOutputs();
};

namespace velm {

inline constexpr ALCuint capture_frequency = 88200;     ///< frames per second
inline constexpr ALCsizei capture_device_frames = 1024; ///< the device's own buffer, frames
inline constexpr std::size_t audio_buffer_bytes = 44100;
inline constexpr ALCint max_capture_frames = 11025; ///< audio_buffer_bytes / 4 bytes per frame
inline constexpr std::size_t block_size = 1024;     ///< elements of sample_data and fft_data
inline constexpr double default_min_bpm = 85.0;     ///< inputMinBPM's port default, BPM
inline constexpr double default_max_bpm = 159.0;    ///< inputMaxBPM's port default, BPM

// --- Module state: one set for the loaded plug-in, shared by every instance ---
extern std::unique_ptr<Metrivox> det; ///< the current detector; a rebuild destroys the old one
extern bool bpm_latch;                ///< true while outputBPM is being published
extern Timer visTimer;                ///< the frame clock
extern ALCdevice* audio_device;       ///< the open capture device; null while none is open
extern std::array<std::uint8_t, audio_buffer_bytes> audio_buffer; ///< captured 4-byte frames
extern ALCint samples;                 ///< frames waiting in the device, queried every frame
extern std::vector<float> sample_data; ///< the frame's converted block, 1024 after a start
extern std::vector<float> fft_data;    ///< the spectrum buffer, 1024 after a start

// What the latest frame did, for observers outside the plug-in (a trace, a level meter). The
// frame cycle writes it and never reads it.
struct FrameRecord
{
    bool cycle_ran = false;       ///< false for a frame before any successful start
    float process_time_s = 0.0f;  ///< s, the time handed to the detector
    bool score_looked_up = false; ///< the latch step read the winner's score
    float score = 0.0f;           ///< that score (meaningful only when looked up)
    int captured_frames = 0;      ///< frames the capture step read into audio_buffer
};
extern FrameRecord last_frame;

// The capture step: reads what the device holds (at most 11025 frames) into audio_buffer and
// converts its first 1024 frames into sample_data. Needs sample_data sized.
// Host thread, once per frame; allocates nothing; takes no lock.
void captureStep();

// The conversion of one 4-byte capture frame into a block element.
float convertFrame(const std::uint8_t* frame);

// convertFrame over count frames (4 bytes each) into out, four at a time where the processor
// has SSE2, with each element's operations those of convertFrame. Any thread; allocates nothing.
void convertFrames(const std::uint8_t* frames, float* out, std::size_t count);

// --- Module settings (set between runs, with no device open) ---
// The capture calls go through this table; the default is OpenAL Soft. The table is copied;
// whatever its context points at must outlive its use.
void setAudioApi(const AlcApi& api);
const AlcApi& audioApi();
// Where each start writes the device list: standard output by default; a null FILE* writes
// nowhere.
void setDeviceListOutput(std::FILE* file);
void setDeviceListOutput(std::ostream& stream);
// The capture device a start opens: none (the default device) unless a name is set.
void setCaptureDeviceName(std::optional<std::string> name);

// The time-of-day source of the plug-in's clock (null: gettimeofday), for hosts on virtual time.
void setClockSource(Timer::TimeOfDayFn fn, void* context);

// As if the module were unloaded and loaded again: an open device is stopped and closed, then
// every module variable returns to its value at load. The settings are kept.
void reloadModule();

// The module state as the driver and the commands see it: read only, one accessor per fact, so no
// other layer names the module variables.
class ModuleView
{
  public:
    const Metrivox* detector() const { return det.get(); }
    bool latched() const { return bpm_latch; }
    int winnerKey() const { return det ? det->winner_key : 0; }
    const FrameRecord& lastFrame() const { return last_frame; }
    ALCdevice* device() const { return audio_device; }
    const std::uint8_t* captureBuffer() const { return audio_buffer.data(); }
    const AlcApi& api() const { return audioApi(); }
    // ALC_CONNECTED of the open device; false while none is open.
    bool deviceConnected() const;
    // The capture device names the latest start listed (as printed, without the asterisks).
    const std::vector<std::string>& listedDevices() const;
};

// The module settings for as long as it lives: the capture table, the device to open and where the
// device list goes. At its end the module is reloaded (closing any device while the table's
// device still exists) and the settings it found come back.
class ModuleSettings
{
  public:
    explicit ModuleSettings(const AlcApi& api,
                            std::optional<std::string> device_name = std::nullopt,
                            std::FILE* device_list = stdout);
    ~ModuleSettings();
    ModuleSettings(const ModuleSettings&) = delete;
    ModuleSettings& operator=(const ModuleSettings&) = delete;

    // Changes where later starts write the device list (null: nowhere).
    void listDevicesTo(std::FILE* file) { setDeviceListOutput(file); }
    void listDevicesTo(std::ostream& stream) { setDeviceListOutput(stream); }

  private:
    AlcApi api_;
    std::optional<std::string> device_name_;
    std::FILE* list_file_;
    std::ostream* list_stream_;
};

} // namespace velm
