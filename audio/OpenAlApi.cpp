// SPDX-License-Identifier: MIT
#include "AlcApi.h"

namespace {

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

// The table is a compile-time constant with static storage, so the reference stays valid for the
// whole run and may be taken even during static initialisation.
const AlcApi& openAlApi()
{
    return open_al_api;
}
