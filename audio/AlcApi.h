// SPDX-License-Identifier: MIT
// AlcApi: the OpenAL capture calls the plug-in makes, as a run-time table. Bound to OpenAL Soft in
// the program (openAlApi()), to a replay device for file analysis and the demo, and to a scripted
// device in exact tests; the plug-in makes the same calls in the same order whichever is bound.
// Each entry takes the table's context first, then exactly the arguments of the OpenAL function.
#pragma once

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

struct AlcApi
{
    void* context; ///< handed to every entry; null for OpenAL Soft

    ALenum (*alGetError)(void* context);
    const ALCchar* (*alcGetString)(void* context, ALCdevice* device, ALCenum param);
    ALCdevice* (*alcCaptureOpenDevice)(void* context,
                                       const ALCchar* device_name,
                                       ALCuint frequency,
                                       ALCenum format,
                                       ALCsizei buffer_frames);
    ALCenum (*alcGetError)(void* context, ALCdevice* device);
    void (*alcCaptureStart)(void* context, ALCdevice* device);
    void (*alcGetIntegerv)(
        void* context, ALCdevice* device, ALCenum param, ALCsizei size, ALCint* values);
    void (*alcCaptureSamples)(void* context, ALCdevice* device, ALCvoid* buffer, ALCsizei frames);
    void (*alcCaptureStop)(void* context, ALCdevice* device);
    ALCboolean (*alcCaptureCloseDevice)(void* context, ALCdevice* device);
};

// The table bound to the OpenAL library the program links (OpenAL Soft on Debian). Called while
// ALSOFT_LOGLEVEL is 0, it also silences alsa-lib's error messages in this process from then on
// (OpenAL Soft's ALSA backend would print them on a machine without a sound card).
const AlcApi& openAlApi();

// A table whose entries forward to the member functions of the same names on `device`, which
// must outlive every use of the table.
template <typename Device> AlcApi bindAlcApi(Device& device);

// --- Inline implementations ---

template <typename Device> AlcApi bindAlcApi(Device& device)
{
    return AlcApi{
        .context = &device,
        .alGetError = [](void* c) { return static_cast<Device*>(c)->alGetError(); },
        .alcGetString = [](void* c, ALCdevice* d,
                           ALCenum p) { return static_cast<Device*>(c)->alcGetString(d, p); },
        .alcCaptureOpenDevice =
            [](void* c, const ALCchar* n, ALCuint f, ALCenum fmt, ALCsizei b) {
                return static_cast<Device*>(c)->alcCaptureOpenDevice(n, f, fmt, b);
            },
        .alcGetError = [](void* c,
                          ALCdevice* d) { return static_cast<Device*>(c)->alcGetError(d); },
        .alcCaptureStart = [](void* c,
                              ALCdevice* d) { static_cast<Device*>(c)->alcCaptureStart(d); },
        .alcGetIntegerv = [](void* c, ALCdevice* d, ALCenum p, ALCsizei s,
                             ALCint* v) { static_cast<Device*>(c)->alcGetIntegerv(d, p, s, v); },
        .alcCaptureSamples =
            [](void* c, ALCdevice* d, ALCvoid* b, ALCsizei n) {
                static_cast<Device*>(c)->alcCaptureSamples(d, b, n);
            },
        .alcCaptureStop = [](void* c, ALCdevice* d) { static_cast<Device*>(c)->alcCaptureStop(d); },
        .alcCaptureCloseDevice =
            [](void* c, ALCdevice* d) { return static_cast<Device*>(c)->alcCaptureCloseDevice(d); },
    };
}
