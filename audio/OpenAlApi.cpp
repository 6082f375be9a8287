// SPDX-License-Identifier: MIT
#include "AlcApi.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// alsa-lib's error handler: file, line, function, error number, then a printf format and its
// arguments.
extern "C" {
using AlsaErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
using AlsaSetErrorHandler = int (*)(AlsaErrorHandler);
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}
}

// OpenAL Soft's ALSA backend, probing a machine without a sound card, makes alsa-lib print
// "ALSA lib confmisc.c:855:(parse_card) cannot find card '0'" and eight lines more on standard
// error, which the program says better itself. While OpenAL Soft's own log is off
// (ALSOFT_LOGLEVEL=0, as the program sets it unless --verbose), alsa-lib's handler is replaced
// by one that prints nothing. alsa-lib is loaded here, once and for good, so OpenAL Soft's later
// dlopen finds this same copy with the handler set; where it is not installed nothing happens.
bool quietAlsaWhileOpenAlIsQuiet()
{
    const char* level = std::getenv("ALSOFT_LOGLEVEL");
    if (level == nullptr || std::strcmp(level, "0") != 0) {
        return false;
    }
    void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (alsa == nullptr) {
        return false;
    }
    void* symbol = ::dlsym(alsa, "snd_lib_error_set_handler");
    if (symbol == nullptr) {
        return false;
    }
    AlsaSetErrorHandler set_handler = nullptr;
    static_assert(sizeof set_handler == sizeof symbol);
    std::memcpy(&set_handler, &symbol,
                sizeof symbol); // POSIX: dlsym's object pointer is the function
    return set_handler(&ignoreAlsaError) == 0;
}

// Forwards each call to the global OpenAL function it is named after, passing arguments and
// results through unchanged. The lambdas capture nothing, so they convert to the plain function
// pointers the table holds, and they ignore the context, which is null here.
constexpr AlcApi open_al_api{
    .context = nullptr,
    .alGetError = [](void*) { return ::alGetError(); },
    .alcGetString =
        [](void*, ALCdevice* device, ALCenum param) { return ::alcGetString(device, param); },
    .alcCaptureOpenDevice =
        [](void*, const ALCchar* name, ALCuint frequency, ALCenum format, ALCsizei buffer_frames) {
            return ::alcCaptureOpenDevice(name, frequency, format, buffer_frames);
        },
    .alcGetError = [](void*, ALCdevice* device) { return ::alcGetError(device); },
    .alcCaptureStart = [](void*, ALCdevice* device) { ::alcCaptureStart(device); },
    .alcGetIntegerv =
        [](void*, ALCdevice* device, ALCenum param, ALCsizei size, ALCint* values) {
            ::alcGetIntegerv(device, param, size, values);
        },
    .alcCaptureSamples =
        [](void*, ALCdevice* device, ALCvoid* buffer, ALCsizei frames) {
            ::alcCaptureSamples(device, buffer, frames);
        },
    .alcCaptureStop = [](void*, ALCdevice* device) { ::alcCaptureStop(device); },
    .alcCaptureCloseDevice = [](void*,
                                ALCdevice* device) { return ::alcCaptureCloseDevice(device); },
};

} // namespace

const AlcApi& openAlApi()
{
    // Before the calls through the table that follow: every ALC call of the program goes through
    // it. Tried at each call until done, as the program may turn OpenAL Soft's log off only after
    // the first (the plug-in takes the table at load).
    static std::atomic<bool> alsa_quiet{false};
    if (!alsa_quiet.load(std::memory_order_relaxed) && quietAlsaWhileOpenAlIsQuiet()) {
        alsa_quiet.store(true, std::memory_order_relaxed);
    }
    return open_al_api;
}
