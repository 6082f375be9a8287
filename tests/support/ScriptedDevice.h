// SPDX-License-Identifier: MIT
// ScriptedDevice: a capture device for exact tests behind the AlcApi table. The test scripts the
// device list, the outcome of the open, the error answers and the frames waiting; the device
// logs every call it receives, with its arguments, in order.
#pragma once

#include "AlcApi.h"
#include "VelmMetrivoxPlugIn.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

class ScriptedDevice
{
  public:
    using Frame = std::array<std::int16_t, 2>; ///< first (left) and second (right) sample

    // --- Script ---
    // Raw device list: names each closed by a NUL, the list by an empty name; nullopt answers null.
    std::optional<std::string> device_list = std::string("Scripted Input\0", 15);
    bool open_succeeds = true;
    std::vector<std::string> refused_names; ///< names whose open fails, whatever open_succeeds says
    ALCenum error_after_open = ALC_NO_ERROR; ///< what alcGetError(device) answers after an open
    ALenum al_error = AL_INVALID_OPERATION;  ///< what alGetError answers (as with no context)
    std::deque<Frame> pending;               ///< frames waiting to be captured
    std::optional<ALCint> samples_answer;    ///< ALC_CAPTURE_SAMPLES answer; default: pending
    ALCint connected = 1;

    void queue(std::size_t count, std::int16_t first, std::int16_t second)
    {
        for (std::size_t i = 0; i < count; ++i) {
            pending.push_back({first, second});
        }
    }

    // --- What happened ---
    std::vector<std::string> calls;
    int opens = 0;
    int closes = 0;
    bool open = false;
    bool capturing = false;

    AlcApi api() { return bindAlcApi(*this); }
    ALCdevice* handle() { return reinterpret_cast<ALCdevice*>(&tag_); }

    // --- ALC entry points ---
    ALenum alGetError()
    {
        calls.push_back("alGetError");
        return al_error;
    }
    const ALCchar* alcGetString(ALCdevice* device, ALCenum param)
    {
        calls.push_back("alcGetString(" + name(device) + ", " + enumName(param) + ")");
        if (param != ALC_CAPTURE_DEVICE_SPECIFIER || !device_list) {
            return nullptr;
        }
        list_storage_ = *device_list;
        list_storage_.push_back('\0');
        return list_storage_.data();
    }
    ALCdevice* alcCaptureOpenDevice(const ALCchar* device_name,
                                    ALCuint frequency,
                                    ALCenum format,
                                    ALCsizei buffer_frames)
    {
        calls.push_back("alcCaptureOpenDevice(" +
                        (device_name ? "\"" + std::string(device_name) + "\"" : "null") + ", " +
                        std::to_string(frequency) + ", " + enumName(format) + ", " +
                        std::to_string(buffer_frames) + ")");
        if (!open_succeeds ||
            (device_name != nullptr && std::find(refused_names.begin(), refused_names.end(),
                                                 device_name) != refused_names.end())) {
            return nullptr;
        }
        ++opens;
        open = true;
        device_error_ = error_after_open;
        return handle();
    }
    ALCenum alcGetError(ALCdevice* device)
    {
        calls.push_back("alcGetError(" + name(device) + ")");
        const ALCenum error = device_error_;
        device_error_ = ALC_NO_ERROR;
        return error;
    }
    void alcCaptureStart(ALCdevice* device)
    {
        calls.push_back("alcCaptureStart(" + name(device) + ")");
        capturing = open && device == handle();
    }
    void alcGetIntegerv(ALCdevice* device, ALCenum param, ALCsizei size, ALCint* values)
    {
        calls.push_back("alcGetIntegerv(" + name(device) + ", " + enumName(param) + ", " +
                        std::to_string(size) + ")");
        if (param == ALC_CAPTURE_SAMPLES) {
            *values = samples_answer ? *samples_answer : static_cast<ALCint>(pending.size());
        } else if (param == ALC_CONNECTED) {
            *values = connected;
        }
    }
    void alcCaptureSamples(ALCdevice* device, ALCvoid* buffer, ALCsizei frames)
    {
        calls.push_back("alcCaptureSamples(" + name(device) + ", " + std::to_string(frames) + ")");
        if (frames < 0 || static_cast<std::size_t>(frames) > pending.size()) {
            device_error_ = ALC_INVALID_VALUE;
            return;
        }
        auto* out = static_cast<std::uint8_t*>(buffer);
        for (ALCsizei k = 0; k < frames; ++k) {
            const Frame f = pending.front();
            pending.pop_front();
            for (int c = 0; c < 2; ++c) {
                const auto bits = static_cast<std::uint16_t>(f[static_cast<std::size_t>(c)]);
                *out++ = static_cast<std::uint8_t>(bits & 0xff);
                *out++ = static_cast<std::uint8_t>(bits >> 8);
            }
        }
    }
    void alcCaptureStop(ALCdevice* device)
    {
        calls.push_back("alcCaptureStop(" + name(device) + ")");
        capturing = false;
    }
    ALCboolean alcCaptureCloseDevice(ALCdevice* device)
    {
        calls.push_back("alcCaptureCloseDevice(" + name(device) + ")");
        if (!open || device != handle()) {
            return ALC_FALSE;
        }
        ++closes;
        open = false;
        capturing = false;
        return ALC_TRUE;
    }

  private:
    std::string name(ALCdevice* device)
    {
        return device == nullptr ? "null" : device == handle() ? "dev" : "other";
    }
    static std::string enumName(ALCenum value)
    {
        switch (value) {
        case ALC_CAPTURE_DEVICE_SPECIFIER:
            return "ALC_CAPTURE_DEVICE_SPECIFIER";
        case ALC_CAPTURE_SAMPLES:
            return "ALC_CAPTURE_SAMPLES";
        case ALC_CONNECTED:
            return "ALC_CONNECTED";
        case AL_FORMAT_STEREO16:
            return "AL_FORMAT_STEREO16";
        default:
            return std::to_string(value);
        }
    }

    char tag_ = 0;
    ALCenum device_error_ = ALC_NO_ERROR;
    std::string list_storage_;
};

// One test's plug-in module: fresh as at load, capture bound to a scripted device and the device
// list written to a string; the default settings come back at the end.
class ScriptedModule
{
  public:
    ScriptedModule()
    {
        velm::reloadModule();
        velm::setAudioApi(device.api());
        velm::setDeviceListOutput(list);
        velm::setCaptureDeviceName(std::nullopt);
    }
    ~ScriptedModule()
    {
        velm::reloadModule();
        velm::setAudioApi(openAlApi());
        velm::setDeviceListOutput(stdout);
        velm::setCaptureDeviceName(std::nullopt);
    }
    ScriptedModule(const ScriptedModule&) = delete;
    ScriptedModule& operator=(const ScriptedModule&) = delete;

    // The host's side of a start and of a frame, for tests that drive an instance directly.
    bool start(QCPlugIn& plugin)
    {
        const bool started = plugin.startExecution(&context);
        if (started) {
            plugin.hostWillStartRun();
        }
        return started;
    }
    bool frame(QCPlugIn& plugin)
    {
        plugin.hostWillExecuteFrame();
        return plugin.execute(&context, 0.0, nullptr);
    }

    ScriptedDevice device;
    std::ostringstream list;
    QCPlugInContext context;
};
