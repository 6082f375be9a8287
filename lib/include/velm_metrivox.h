/* SPDX-License-Identifier: MIT */
/* libvelm-metrivox: the VelmMetrivox tempo and beat engine behind a small C API. One engine is fed
 * audio in blocks of any size at the rate it was made with; per block it says the tempo it tells
 * (or none), whether it is held, how confident it is, the beats it told with their times and the
 * place in the bar of four. Inside, the audio is converted to 88200 Hz 16-bit stereo (libsoxr, as
 * the program's file analysis does) and played through the engine on the audio's own time, so the
 * results equal `velm-metrivox analyze --events` on the same audio.
 * Contract: one engine per process at a time (the detector keeps its state per process); one
 * thread at a time per engine; vmx_process allocates nothing once the first second has run; no
 * function throws; every failure answers a vmx_status and vmx_last_error says what failed. */
#ifndef VELM_METRIVOX_H
#define VELM_METRIVOX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VMX_VERSION_MAJOR 0
#define VMX_VERSION_MINOR 1
#define VMX_VERSION_PATCH 0

typedef enum vmx_status {
    VMX_OK = 0,
    VMX_ERR_NULL = 1,     /**< a null engine, config, result or other required pointer */
    VMX_ERR_RATE = 2,     /**< a sample rate that is not 1000 to 1536000 Hz */
    VMX_ERR_CHANNELS = 3, /**< a channel count below 1 or above 64 */
    VMX_ERR_RANGE = 4,    /**< a tempo bound negative or not finite, or min >= max (a bound of 0
                               being the engine's default) */
    VMX_ERR_ENGINE = 5,   /**< an engine that is neither VMX_ENGINE_DETECTOR nor _TRACKER */
    VMX_ERR_BUSY = 6,     /**< another engine exists in this process: destroy it first */
    VMX_ERR_FINISHED = 7, /**< audio after vmx_finish: make a new engine */
    VMX_ERR_FILE = 8,     /**< an audio file that cannot be read */
    VMX_ERR_CONTROL = 9,  /**< a control name that is not known, or a value it cannot take */
    VMX_ERR_NO_MEMORY = 10,
    VMX_ERR_INTERNAL = 11 /**< a fault of the library itself; the message says which */
} vmx_status;

typedef enum vmx_engine_kind {
    VMX_ENGINE_DETECTOR = 0, /**< the plug-in's spectral detector */
    VMX_ENGINE_TRACKER = 1   /**< the onset-strength tempo tracker (the default) */
} vmx_engine_kind;

typedef enum vmx_input {
    VMX_INPUT_SIGNAL = 0, /**< the input is heard */
    VMX_INPUT_SILENT = 1  /**< below -60 dBFS for a second (or from the start): nothing told */
} vmx_input;

/* Each engine's own tempo range, BPM: what a bound of 0 (not given) stands for. The tracker's is
 * all it reaches; the detector's is the plug-in's port defaults. */
#define VMX_DETECTOR_MIN_BPM 85.0
#define VMX_DETECTOR_MAX_BPM 159.0
#define VMX_TRACKER_MIN_BPM 58.0
#define VMX_TRACKER_MAX_BPM 206.0

/* The tempo range bounds what the chosen engine tells, as the program's --min and --max do: the
 * tracker tells a tempo outside it folded in by octaves, or none where no octave fits; the
 * detector hears only tempi inside it. A bound of 0 is not given: the engine's own default (so 0
 * and 0 is the engine's own range, and 100 and 0 is 100 BPM up to the engine's highest). The
 * range, defaults filled in, must have min_bpm below max_bpm. */
typedef struct vmx_config
{
    double sample_rate; /**< Hz of the audio handed to vmx_process, 1000 to 1536000 */
    int channels;       /**< interleaved channels per frame; the first two are used */
    int engine;         /**< a vmx_engine_kind */
    double min_bpm;     /**< BPM, the lowest tempo told; 0: the engine's default (above) */
    double max_bpm;     /**< BPM, the highest; 0: the engine's default */
} vmx_config;

/* A beat the engine told. Beats are told a little after they fall (the engine needs to hear the
 * onset), so a beat may lie before the block that tells it: its offset is then negative. */
typedef struct vmx_beat
{
    double time_s;   /**< s from the start of the audio when the beat falls */
    int64_t frame;   /**< the same as a frame index of the input, rounded to nearest */
    int64_t offset;  /**< frame - the index of the block's first frame (may be negative) */
    int beat_in_bar; /**< 0 to 3: its place in the bar of four */
    double bpm;      /**< BPM, the tempo told with it */
} vmx_beat;

/* What one call told. The caller owns `beats` (room for `beat_capacity`); vmx_beat_bound says how
 * many a block of a given length can tell. */
typedef struct vmx_result
{
    int has_tempo;        /**< 1: a tempo is told at the end of the block */
    double bpm;           /**< BPM, to a tenth (when has_tempo) */
    int held;             /**< 1: held (confident now); 0: coasting on the last tempo, or none */
    double confidence;    /**< 0 to 1 */
    int input;            /**< a vmx_input */
    double bar_position;  /**< beats, 0 to <4: where the end of the block lies in the bar */
    int beat_in_bar;      /**< 0 to 3: the place in the bar of the last beat told (-1: none yet) */
    double time_s;        /**< s, the engine's time at the end of the block */
    uint64_t frames_run;  /**< engine steps (1/60 s of audio each) this call ran */
    vmx_beat* beats;      /**< in: caller's room; out: the beats told, in time order */
    size_t beat_capacity; /**< in: room in beats */
    size_t beat_count;    /**< out: beats written */
    size_t beats_lost;    /**< out: beats told that did not fit (0 when the room was enough) */
} vmx_result;

/* An event as `analyze --events` prints it: "tempo" when the told tempo, its hold, the input or
 * the source changes, "beat" for every beat. */
typedef enum vmx_event_kind { VMX_EVENT_BEAT = 0, VMX_EVENT_TEMPO = 1 } vmx_event_kind;
typedef struct vmx_event
{
    int kind;           /**< a vmx_event_kind */
    double time_s;      /**< s: the beat's time, or the step's time for a tempo event */
    int beat;           /**< 0 to 3, beat events */
    int has_bpm;        /**< 0: no tempo told */
    double bpm;         /**< BPM, when has_bpm */
    int latched;        /**< 1: the tempo is held */
    int input;          /**< a vmx_input */
    const char* source; /**< "detector", "tracker", "tap", "manual" or "hold" (static text) */
    double factor;      /**< the operator's factor on the engine's tempo (1: none) */
    double confidence;  /**< 0 to 1, to a hundredth: how sure the told tempo and phase are */
} vmx_event;
typedef void (*vmx_event_fn)(const vmx_event* event, void* user);

typedef struct vmx_engine vmx_engine;

/* Sample rate 44100, 2 channels, the tracker, min_bpm and max_bpm 0: the engine's own range (58
 * to 206 BPM for the tracker, 85 to 159 for the detector). */
void vmx_config_default(vmx_config* config);

/* Makes an engine; *out is null on failure. Allocates (some MB). */
vmx_status vmx_create(const vmx_config* config, vmx_engine** out);
/* Ends the engine; a null engine is ignored. */
void vmx_destroy(vmx_engine* engine);

/* Every event, on the calling thread, during vmx_process and vmx_finish; null for none. */
vmx_status vmx_set_event_callback(vmx_engine* engine, vmx_event_fn fn, void* user);

/* `frames` frames of config.channels interleaved floats (full scale +-1) starting at `samples`;
 * any count, 0 included. Fills result (beats into its room). */
vmx_status vmx_process(vmx_engine* engine, const float* samples, size_t frames, vmx_result* result);
/* The end of the audio: what the resampler holds, then the steps that read the rest, as the
 * analysis of a file ends. Afterwards vmx_process answers VMX_ERR_FINISHED. */
vmx_status vmx_finish(vmx_engine* engine, vmx_result* result);

/* The most beats one call with `frames` frames can tell (at most one per step). */
size_t vmx_beat_bound(const vmx_engine* engine, size_t frames);

/* Between blocks: a new tempo range (0 for a bound not given, as in vmx_config; the detector
 * starts again, and with the tracker what is told does too) or engine (what is told starts again;
 * the bounds given stay and those not given become the new engine's defaults, so a range it
 * cannot take, such as min 170 alone for the detector, answers VMX_ERR_RANGE and changes
 * nothing). Allocate; not for a real-time thread. */
vmx_status vmx_set_range(vmx_engine* engine, double min_bpm, double max_bpm);
vmx_status vmx_set_engine(vmx_engine* engine, int engine_kind);

/* The live controls `listen --osc-in` takes, by its addresses' names: "tap", "double", "halve",
 * "resync", "auto" (no value); "factor" (the factor), "nudge" (BPM), "nudge_phase" (ms), "hold"
 * (1 holds, 0 releases), "toggle_hold", "bpm" (a tempo to tell), "offset" (ms, beats told that
 * much earlier). A value the control does not take (a tempo outside 30 to 300 BPM, an offset
 * beyond 1000 ms) changes nothing, as over OSC. Allocates nothing. */
vmx_status vmx_control(vmx_engine* engine, const char* name, double value);

/* Why the last call on this engine failed; with a null engine, why the last vmx_create or
 * vmx_analyze_file on this thread failed. Never null; "" after success. Valid until the next call.
 */
const char* vmx_last_error(const vmx_engine* engine);
/* "ok", "null pointer", ...: a short name of a status (static text). */
const char* vmx_status_name(vmx_status status);

/* A whole file as `velm-metrivox analyze --events FILE` hears it (decoded with libsndfile), the
 * config's engine and range as --engine, --min and --max (a bound of 0 left out): every event to
 * fn, then the summary. config.sample_rate and config.channels are not used. */
typedef struct vmx_file_summary
{
    int has_tempo;     /**< 1: a steady tempo (held for a quarter of the file at least) */
    double bpm;        /**< BPM, the tempo held longest, to a tenth */
    double held_s;     /**< s it was held */
    double duration_s; /**< s of audio */
    size_t beats;      /**< beats told */
    int truncated;     /**< 1: the file holds less than its header declares (analysed as far
                            as it goes) */
} vmx_file_summary;
vmx_status vmx_analyze_file(const vmx_config* config,
                            const char* path,
                            vmx_event_fn fn,
                            void* user,
                            vmx_file_summary* summary);

/* "0.1.0" */
const char* vmx_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VELM_METRIVOX_H */
