// SPDX-License-Identifier: MIT
#include "VelmMetrivoxPlugIn.h"

#include "FFT.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>
#include <ostream>

namespace velm {

std::unique_ptr<Metrivox> det;
bool bpm_latch = false;
Timer visTimer;
ALCdevice* audio_device = nullptr;
std::array<std::uint8_t, audio_buffer_bytes> audio_buffer{};
ALCint samples = 0;
std::vector<float> sample_data;
std::vector<float> fft_data;
FrameRecord last_frame;

namespace {

AlcApi bound_api = openAlApi();
std::FILE* list_file = stdout;
std::ostream* list_stream = nullptr;
std::optional<std::string> device_name;
std::vector<std::string> listed_names; ///< the names the latest start listed

void writeLine(const char* text)
{
    if (list_stream != nullptr) {
        *list_stream << text << '\n';
    } else if (list_file != nullptr) {
        std::fputs(text, list_file); // puts: the text, then a newline
        std::fputc('\n', list_file);
    }
}

void writeName(const char* name)
{
    if (list_stream != nullptr) {
        *list_stream << "**" << name << "**\n";
    } else if (list_file != nullptr) {
        std::fprintf(list_file, "**%s**\n", name);
    }
}

// A run of NUL-terminated names closed by an empty name; null prints nothing.
void writeDeviceList(const ALCchar* list)
{
    listed_names.clear();
    if (list == nullptr) {
        return;
    }
    writeLine("Available Capture Devices are:");
    for (const ALCchar* name = list; *name != '\0'; name += std::strlen(name) + 1) {
        writeName(name);
        listed_names.emplace_back(name);
    }
}

// Stops and closes the open device and nulls the handle, so it is never closed twice. With no
// device open it makes no call.
void closeCapture()
{
    if (audio_device == nullptr) {
        return;
    }
    bound_api.alcCaptureStop(bound_api.context, audio_device);
    bound_api.alcCaptureCloseDevice(bound_api.context, audio_device);
    audio_device = nullptr;
}

} // namespace

float convertFrame(const std::uint8_t* frame)
{
    // First channel in the low 16 bits (without sign), second in the high 16 bits (with sign).
    const std::uint32_t bits =
        static_cast<std::uint32_t>(frame[0]) | static_cast<std::uint32_t>(frame[1]) << 8 |
        static_cast<std::uint32_t>(frame[2]) << 16 | static_cast<std::uint32_t>(frame[3]) << 24;
    const auto word = static_cast<std::int32_t>(bits);
    const auto rounded = static_cast<float>(word); // to nearest
    // double on purpose: widened, / 32767.0, * 1/32768 in double, then narrowed once
    return static_cast<float>(static_cast<double>(rounded) / 32767.0 * 3.0517578125e-05);
}

void captureStep()
{
    int captured = 0;
    if (audio_device != nullptr) {
        bound_api.alcGetIntegerv(bound_api.context, audio_device, ALC_CAPTURE_SAMPLES, 1, &samples);
        // A negative count (never seen from a device) captures nothing.
        captured = std::clamp(samples, 0, max_capture_frames);
        bound_api.alcCaptureSamples(bound_api.context, audio_device, audio_buffer.data(), captured);
    }
    last_frame.captured_frames = captured;
    // Always the first 1024 frames: whatever this capture did not overwrite stays from before.
    convertFrames(audio_buffer.data(), sample_data.data(), block_size);
}

void convertFrames(const std::uint8_t* frames, float* out, std::size_t count)
{
    std::size_t k = 0;
#if defined(__SSE2__)
    // x86 is little-endian: four frames loaded as 32-bit integers are the four words. Each step
    // is convertFrame's in the same rounding: to float to nearest, widened exactly, divided and
    // multiplied in double, narrowed to nearest.
    const __m128d divisor = _mm_set1_pd(32767.0);
    const __m128d scale = _mm_set1_pd(3.0517578125e-05);
    for (; k + 4 <= count; k += 4) {
        const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + 4 * k));
        const __m128 rounded = _mm_cvtepi32_ps(words);
        const __m128d low = _mm_mul_pd(_mm_div_pd(_mm_cvtps_pd(rounded), divisor), scale);
        const __m128d high =
            _mm_mul_pd(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(rounded, rounded)), divisor), scale);
        _mm_storeu_ps(out + k, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    }
#endif
    for (; k < count; ++k) {
        out[k] = convertFrame(frames + 4 * k);
    }
}

void setAudioApi(const AlcApi& api)
{
    bound_api = api;
}

const AlcApi& audioApi()
{
    return bound_api;
}

void setDeviceListOutput(std::FILE* file)
{
    list_file = file;
    list_stream = nullptr;
}

void setDeviceListOutput(std::ostream& stream)
{
    list_stream = &stream;
    list_file = nullptr;
}

void setCaptureDeviceName(std::optional<std::string> name)
{
    device_name = std::move(name);
}

void setClockSource(Timer::TimeOfDayFn fn, void* context)
{
    visTimer.setTimeSource(fn, context);
}

bool ModuleView::deviceConnected() const
{
    if (audio_device == nullptr) {
        return false;
    }
    ALCint value = 1;
    bound_api.alcGetIntegerv(bound_api.context, audio_device, ALC_CONNECTED, 1, &value);
    return value != 0;
}

const std::vector<std::string>& ModuleView::listedDevices() const
{
    return listed_names;
}

ModuleSettings::ModuleSettings(const AlcApi& api,
                               std::optional<std::string> device,
                               std::FILE* device_list)
    : api_(bound_api), device_name_(device_name), list_file_(list_file), list_stream_(list_stream)
{
    setAudioApi(api);
    setCaptureDeviceName(std::move(device));
    setDeviceListOutput(device_list);
}

ModuleSettings::~ModuleSettings()
{
    reloadModule();
    bound_api = api_;
    device_name = device_name_;
    list_file = list_file_;
    list_stream = list_stream_;
}

void reloadModule()
{
    closeCapture();
    det.reset();
    bpm_latch = false;
    visTimer = Timer();
    audio_buffer.fill(0);
    samples = 0;
    std::vector<float>().swap(sample_data);
    std::vector<float>().swap(fft_data);
    last_frame = FrameRecord{};
    listed_names.clear();
}

} // namespace velm

using namespace velm;

QCDictionary VelmMetrivoxPlugIn::attributes()
{
    return QCDictionary{
        {QCPlugInAttributeNameKey, std::string("VelmMetrivox")},
        {QCPlugInAttributeDescriptionKey, std::string("Detect BPM on default audio input")}};
}

std::optional<QCDictionary>
VelmMetrivoxPlugIn::attributesForPropertyPortWithKey(std::string_view key)
{
    if (key == "inputMinBPM") {
        return QCDictionary{{QCPortAttributeNameKey, std::string("MinBPM")},
                            {QCPortAttributeDefaultValueKey, default_min_bpm}};
    }
    if (key == "inputMaxBPM") {
        return QCDictionary{{QCPortAttributeNameKey, std::string("MaxBPM")},
                            {QCPortAttributeDefaultValueKey, default_max_bpm}};
    }
    if (key == "outputBeat") {
        return QCDictionary{{QCPortAttributeNameKey, std::string("Beat")}};
    }
    return std::nullopt; // outputBPM and every other key: the host's defaults
}

QCPlugIn* VelmMetrivoxPlugIn::init()
{
    return QCPlugIn::init();
}

void VelmMetrivoxPlugIn::dealloc()
{
    QCPlugIn::dealloc();
}

void VelmMetrivoxPlugIn::finalize()
{
    QCPlugIn::finalize();
}

bool VelmMetrivoxPlugIn::startExecution(QCPlugInContext*)
{
    const AlcApi& al = bound_api;
    // A start that finds a device open (a second instance, or a host that skipped the disable)
    // closes it first, so no handle is ever lost.
    closeCapture();

    al.alGetError(al.context); // clears the AL error state; the answer is not needed
    writeDeviceList(al.alcGetString(al.context, nullptr, ALC_CAPTURE_DEVICE_SPECIFIER));
    audio_device =
        al.alcCaptureOpenDevice(al.context, device_name ? device_name->c_str() : nullptr,
                                capture_frequency, AL_FORMAT_STEREO16, capture_device_frames);
    // Cleared again, but not consulted: with no AL context current, OpenAL Soft never answers
    // AL_NO_ERROR here. The open is judged by the handle and the device's own error state.
    al.alGetError(al.context);
    if (audio_device == nullptr) {
        return false;
    }
    if (al.alcGetError(al.context, audio_device) != ALC_NO_ERROR) {
        al.alcCaptureCloseDevice(al.context, audio_device);
        audio_device = nullptr;
        return false;
    }
    al.alcCaptureStart(al.context, audio_device);

    // A later start finds them at 1024 already and keeps their contents.
    sample_data.resize(block_size, 0.0f);
    fft_data.resize(block_size, 0.0f);
    return true;
}

void VelmMetrivoxPlugIn::enableExecution(QCPlugInContext*) {}

bool VelmMetrivoxPlugIn::execute(QCPlugInContext*, double, const QCDictionary*)
{
    last_frame = FrameRecord{};
    // Before any successful start the blocks are unsized: nothing to capture into or transform.
    if (sample_data.size() != block_size || fft_data.size() != block_size) {
        return true;
    }

    // 1-2. A changed tempo input (or no detector yet) rebuilds the detector and restarts the
    // clock. inputMaxBPM is asked only when inputMinBPM answers NO.
    const bool changed =
        didValueForInputKeyChange("inputMinBPM") || didValueForInputKeyChange("inputMaxBPM");
    if (changed || det == nullptr) {
        visTimer.stop();
        const auto low_bpm = static_cast<float>(inputMinBPM()); // narrowed to nearest, unchecked
        const auto high_bpm = static_cast<float>(inputMaxBPM());
        det = std::make_unique<Metrivox>(low_bpm, high_bpm, nullptr);
        visTimer.start();
    }

    // 3. The clock's one reading for the frame.
    visTimer.update();

    // 4-6. Capture, then the block transformed in place into 512 complex bins.
    captureStep();
    std::copy(sample_data.begin(), sample_data.end(), fft_data.begin());
    bitReverseReorder<block_size / 2>(fft_data.data());
    DanielsonLanczos<block_size / 2, float>().apply(fft_data.data());

    // 7. The detector's time counts from the last rebuild.
    const auto time_s = static_cast<float>(visTimer.getSeconds()); // narrowed on purpose
    det->process(time_s, fft_data);
    last_frame.cycle_ran = true;
    last_frame.process_time_s = time_s;

    // 8-9.
    publishOutputs();
    return true;
}

void VelmMetrivoxPlugIn::publishOutputs()
{
    Metrivox& d = *det;
    last_frame.score_looked_up = false;
    last_frame.score = 0.0f;
    // A NaN period compares unequal to 0 and so counts as a winner.
    if (d.winner_period == 0.0f || d.winner_key == 0) {
        bpm_latch = false;
    } else {
        // The contest map's own look-up: an absent key is inserted with score 0.
        const float score = d.tempo_votes[d.winner_key];
        last_frame.score_looked_up = true;
        last_frame.score = score;
        // Strict both ways; a NaN score never publishes.
        const bool publish = bpm_latch ? score > 25.0f : score > 30.0f;
        bpm_latch = publish;
        if (publish) {
            setOutputBPM(static_cast<double>(d.winner_key) / 10.0);
        }
    }
    setOutputBeat(static_cast<double>(d.beats_elapsed % 4));
}

void VelmMetrivoxPlugIn::disableExecution(QCPlugInContext*)
{
    closeCapture();
    visTimer.stop();
}

void VelmMetrivoxPlugIn::stopExecution(QCPlugInContext*) {}
