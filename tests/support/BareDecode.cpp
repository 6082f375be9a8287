// SPDX-License-Identifier: MIT
#include "BareDecode.h"

#include "AudioFileReader.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// As the reader reads: samples (all channels) per libsndfile read, resampled frames at once.
constexpr std::size_t chunk_samples = 16384;
// Upper bound on the frames one resampler call may write, so it sizes the float output buffer and
// takes part in sizing the 16-bit one.
constexpr std::size_t resampled_frames = 8192;

struct SndfileCloser
{
    void operator()(SNDFILE* file) const { sf_close(file); }
};
struct SoxrDeleter
{
    void operator()(soxr* resampler) const { soxr_delete(resampler); }
};

} // namespace

BareDecodeResult bareDecodeAndResample(const std::string& path)
{
    BareDecodeResult result;
    {
        // The probe has a block of its own, so the reader is destroyed before libsndfile opens the
        // same path below.
        AudioFileReader probe;
        if (!probe.open(path)) {
            result.error = probe.error().reason;
            return result;
        }
    }
    // libsndfile wants the format field zero when it opens a file for reading, hence the
    // value-initialisation.
    SF_INFO sf_info{};
    const std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_READ, &sf_info));
    if (!file) {
        result.error = sf_strerror(nullptr);
        return result;
    }
    const auto channels_in = static_cast<std::size_t>(sf_info.channels);
    const int channels_used = sf_info.channels == 1 ? 1 : 2;
    // Frames per read: 8192 for stereo, 16384 for mono, 2730 for six channels. The lower bound of
    // 1 keeps a huge channel count from turning every read into a request for zero frames, which
    // would look like the end of the file.
    const std::size_t chunk = std::max<std::size_t>(1, chunk_samples / channels_in);
    // Two values per output frame, with room for the larger of a directly decoded chunk and a full
    // resampler block, because both paths convert into this buffer.
    std::vector<std::int16_t> discard(2 * std::max(chunk, resampled_frames));

    const bool at_output_rate = sf_info.samplerate == AudioFileReader::output_rate_hz;
    if (at_output_rate && (sf_info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        // Stereo needs no rearranging and is read straight into discard, so the intermediate
        // buffer stays empty in that case.
        std::vector<std::int16_t> in(channels_in == 2 ? 0 : chunk * channels_in);
        std::int16_t* target = channels_in == 2 ? discard.data() : in.data();
        // Offset of the right channel within a frame: mono takes its only sample twice. With six
        // channels, frame 1 copies in[6] and in[7] to discard[2] and discard[3].
        const std::size_t right = channels_in > 1 ? 1 : 0;
        sf_count_t got = 0;
        while ((got = sf_readf_short(file.get(), target, static_cast<sf_count_t>(chunk))) > 0) {
            const auto n = static_cast<std::size_t>(got);
            if (channels_in != 2) {
                for (std::size_t i = 0; i < n; ++i) {
                    discard[2 * i] = in[channels_in * i];
                    discard[2 * i + 1] = in[channels_in * i + right];
                }
            }
            result.digest.add(discard.data(), n);
        }
    } else {
        std::vector<float> in(chunk * channels_in);
        std::vector<float> out(resampled_frames * static_cast<std::size_t>(channels_used));
        std::unique_ptr<soxr, SoxrDeleter> resampler;
        if (!at_output_rate) {
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
            soxr_error_t soxr_error = nullptr;
            resampler.reset(soxr_create(sf_info.samplerate, AudioFileReader::output_rate_hz,
                                        static_cast<unsigned>(channels_used), &soxr_error, &io,
                                        &quality, &runtime));
            if (soxr_error != nullptr || !resampler) {
                result.error = "cannot set up the resampler";
                return result;
            }
        }
        // Both the direct and the resampled route end here, so the digest sees frames in output
        // order. n must not exceed the frames that discard holds.
        auto emit = [&](const float* frames, std::size_t n) {
            floatsToStereo(frames, channels_used, discard.data(), n);
            result.digest.add(discard.data(), n);
        };
        sf_count_t got = 0;
        while ((got = sf_readf_float(file.get(), in.data(), static_cast<sf_count_t>(chunk))) > 0) {
            const auto n = static_cast<std::size_t>(got);
            // The first two channels, in place (the destination never runs ahead of the source).
            if (channels_in > 2) {
                // Packs the frames to two channels, so that from here on the stride is
                // channels_used, as the resampler was told.
                for (std::size_t i = 0; i < n; ++i) {
                    in[2 * i] = in[channels_in * i];
                    in[2 * i + 1] = in[channels_in * i + 1];
                }
            }
            // Clipping comes after the packing, so it covers just the samples in use, and before
            // the resampler, whose filter would otherwise spread the excess into neighbouring
            // samples.
            clipToFullScale(in.data(), n * static_cast<std::size_t>(channels_used));
            if (!resampler) {
                emit(in.data(), n);
                continue;
            }
            std::size_t pos = 0;
            // One call may take only part of the input, because the output block can fill first.
            // pos counts frames, so it is multiplied by channels_used to reach a sample. A call
            // that neither consumes nor produces counts as a failure, since repeating it would
            // loop for ever.
            while (pos < n) {
                std::size_t used = 0;
                std::size_t made = 0;
                if (soxr_process(resampler.get(),
                                 in.data() + pos * static_cast<std::size_t>(channels_used), n - pos,
                                 &used, out.data(), resampled_frames, &made) != nullptr ||
                    (used == 0 && made == 0)) {
                    result.error = "resampling failed";
                    return result;
                }
                pos += used;
                emit(out.data(), made);
            }
        }
        if (resampler) {
            std::size_t made = 0;
            // Null input tells soxr that the stream has ended. The filter still holds delayed
            // frames, which are drained block by block until a call yields none; without this the
            // tail would be absent from the digest.
            do {
                if (soxr_process(resampler.get(), nullptr, 0, nullptr, out.data(), resampled_frames,
                                 &made) != nullptr) {
                    result.error = "resampling failed";
                    return result;
                }
                emit(out.data(), made);
            } while (made > 0);
        }
    }
    // A read count of zero means either end of file or a decoding error, and only the handle's
    // error state tells them apart. The digest keeps the frames decoded up to that point.
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        result.error = sf_strerror(file.get());
    }
    return result;
}
