// SPDX-License-Identifier: MIT
// AudioFiles: writes test audio files with libsndfile, so tests need no fixture files.
#pragma once

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cstddef>
#include <filesystem>
#include <type_traits>
#include <vector>

namespace audio_files {

// Writes interleaved 16-bit or float samples; false (with a test failure) if it cannot.
template <typename Sample>
bool writeAudio(const std::filesystem::path& path,
                int format,
                int rate_hz,
                int channels,
                const std::vector<Sample>& samples)
{
    static_assert(std::is_same_v<Sample, float> || std::is_same_v<Sample, short>,
                  "libsndfile writes short or float samples here");
    SF_INFO info{};
    info.samplerate = rate_hz;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot write " << path << ": " << sf_strerror(nullptr);
        return false;
    }
    const auto frames =
        static_cast<sf_count_t>(samples.size() / static_cast<std::size_t>(channels));
    sf_count_t written = 0;
    if constexpr (std::is_same_v<Sample, float>) {
        written = sf_writef_float(file, samples.data(), frames);
    } else {
        written = sf_writef_short(file, samples.data(), frames);
    }
    sf_close(file);
    if (written != frames) {
        ADD_FAILURE() << "short write to " << path;
        return false;
    }
    return true;
}

} // namespace audio_files
