// SPDX-License-Identifier: MIT
// The engine as an LV2 plug-in: audio in (passed through to the audio out unchanged), the tempo
// range and the engine as control inputs; the told tempo (0: none), held, confidence, the last
// beat's place in the bar and the bar position as control outputs; an atom MIDI output with a
// note on each beat (note 36 on the bar's first beat, 42 on the others, channel 10; each note
// ends at the next block) and MIDI clock (24 a beat, placed from the bar position at the tempo),
// where the host maps URIDs.
// The range bounds what the engine tells; a bound of 0 is the engine's own (the C API's rule).
// Real-time contract: run() allocates nothing, except when the range or the engine input changes
// (the engine then starts again, as the program does when its tempo inputs change).
// One instance per process (the engine's rule): a second one fails to instantiate.
#include "velm_metrivox.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

constexpr const char* plugin_uri = "https://velm-metrivox.invalid/lv2/velm-metrivox";

enum Port : std::uint32_t {
    port_in = 0,
    port_out,
    port_min_bpm,
    port_max_bpm,
    port_engine,
    port_tempo,
    port_held,
    port_confidence,
    port_beat,
    port_bar_position,
    port_midi_out,
    port_count
};

constexpr std::uint8_t downbeat_note = 36;
constexpr std::uint8_t beat_note = 42;
constexpr std::uint8_t drum_channel = 9; ///< channel 10, counted from 0
constexpr double clocks_per_beat = 24.0;
constexpr std::size_t max_beats = 64; ///< per run() call; more are dropped

struct MidiEvent
{
    LV2_Atom_Event event;
    std::array<std::uint8_t, 3> data;
};

struct Plugin
{
    std::array<void*, port_count> ports{};
    double rate = 0.0;
    vmx_engine* engine = nullptr;
    LV2_URID midi_event = 0;
    LV2_URID atom_sequence = 0;
    float min_bpm = 0.0f; ///< BPM, the range input as last applied (0: the engine's own)
    float max_bpm = 0.0f;
    int engine_kind = -1;       ///< the engine input as last applied
    float tried_min_bpm = 0.0f; ///< the inputs as last tried, applied or not: a range or an
    float tried_max_bpm = 0.0f; ///< engine the library refused is not tried again (its message
    int tried_kind = -1;        ///< allocates) until an input changes
    std::uint64_t frames = 0;   ///< frames heard so far
    std::int8_t open_note = -1; ///< the note to end at the start of the next block
    std::array<vmx_beat, max_beats> beats{};
};

float* control(Plugin* p, Port port)
{
    return static_cast<float*>(p->ports[port]);
}

// Appends a MIDI message to the output sequence; false when it is full.
bool writeMidi(LV2_Atom_Sequence* seq,
               std::uint32_t capacity,
               LV2_URID type,
               std::int64_t frame,
               std::array<std::uint8_t, 3> bytes,
               std::uint32_t size)
{
    if (seq == nullptr) {
        return false;
    }
    MidiEvent e{};
    e.event.time.frames = frame;
    e.event.body.type = type;
    e.event.body.size = size;
    e.data = bytes;
    return lv2_atom_sequence_append_event(seq, capacity, &e.event) != nullptr;
}

LV2_Handle
instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features)
{
    LV2_URID_Map* map = nullptr;
    for (int i = 0; features != nullptr && features[i] != nullptr; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0) {
            map = static_cast<LV2_URID_Map*>(features[i]->data);
        }
    }
    auto* p = new (std::nothrow) Plugin;
    if (p == nullptr) {
        return nullptr;
    }
    p->rate = rate;
    // Without urid:map (lv2apply has none) there is no MIDI to say; the controls work all the same.
    if (map != nullptr) {
        p->midi_event = map->map(map->handle, LV2_MIDI__MidiEvent);
        p->atom_sequence = map->map(map->handle, LV2_ATOM__Sequence);
    }
    vmx_config config;
    vmx_config_default(&config);
    config.sample_rate = rate;
    config.channels = 1;
    if (vmx_create(&config, &p->engine) != VMX_OK) {
        delete p;
        return nullptr;
    }
    p->min_bpm = p->tried_min_bpm = static_cast<float>(config.min_bpm);
    p->max_bpm = p->tried_max_bpm = static_cast<float>(config.max_bpm);
    p->engine_kind = p->tried_kind = config.engine;
    return p;
}

void connectPort(LV2_Handle instance, std::uint32_t port, void* data)
{
    auto* p = static_cast<Plugin*>(instance);
    if (port < port_count) {
        p->ports[port] = data;
    }
}

// The engine and the range the inputs ask for, as a pair: where the new engine does not take the
// old range (or the old engine the new), through the range both take, the engines' own.
bool applyPair(Plugin* p, int kind, float lo, float hi)
{
    const auto set_range = [p](float min_bpm, float max_bpm) {
        return vmx_set_range(p->engine, static_cast<double>(min_bpm),
                             static_cast<double>(max_bpm)) == VMX_OK;
    };
    const bool range_moved = lo != p->min_bpm || hi != p->max_bpm;
    if (kind == p->engine_kind) {
        return !range_moved || set_range(lo, hi);
    }
    if (vmx_set_engine(p->engine, kind) == VMX_OK) {
        p->engine_kind = kind;
        return !range_moved || set_range(lo, hi);
    }
    if (!set_range(0.0f, 0.0f)) {
        return false;
    }
    p->min_bpm = p->max_bpm = 0.0f;
    if (vmx_set_engine(p->engine, kind) != VMX_OK) {
        return false;
    }
    p->engine_kind = kind;
    return set_range(lo, hi);
}

// The control inputs, applied when they change. One the library refuses (a range the engine
// cannot take, defaults filled in) leaves the engine as it was, with its own range at worst.
void applyInputs(Plugin* p)
{
    const float lo = *control(p, port_min_bpm);
    const float hi = *control(p, port_max_bpm);
    const int kind = *control(p, port_engine) >= 0.5f ? VMX_ENGINE_TRACKER : VMX_ENGINE_DETECTOR;
    // NaN as NaN, so that a host sending one does not make every run try it again.
    const auto same = [](float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    if (same(lo, p->tried_min_bpm) && same(hi, p->tried_max_bpm) && kind == p->tried_kind) {
        return;
    }
    p->tried_min_bpm = lo;
    p->tried_max_bpm = hi;
    p->tried_kind = kind;
    if (applyPair(p, kind, lo, hi)) {
        p->min_bpm = lo;
        p->max_bpm = hi;
    }
}

void run(LV2_Handle instance, std::uint32_t n)
{
    auto* p = static_cast<Plugin*>(instance);
    const auto* in = static_cast<const float*>(p->ports[port_in]);
    auto* out = static_cast<float*>(p->ports[port_out]);
    if (out != in) {
        std::memmove(out, in, n * sizeof(float));
    }
    applyInputs(p);

    // The MIDI output is optional: without it, notes and clock go nowhere.
    auto* seq =
        p->midi_event != 0 ? static_cast<LV2_Atom_Sequence*>(p->ports[port_midi_out]) : nullptr;
    const std::uint32_t capacity = seq != nullptr ? seq->atom.size : 0; // the host's room
    if (seq != nullptr) {
        seq->atom.type = p->atom_sequence;
        lv2_atom_sequence_clear(seq);
    }

    vmx_result r{};
    r.beats = p->beats.data();
    r.beat_capacity = p->beats.size();
    if (vmx_process(p->engine, in, n, &r) != VMX_OK) {
        return;
    }
    p->frames += n;

    if (p->open_note >= 0) {
        writeMidi(seq, capacity, p->midi_event, 0,
                  {static_cast<std::uint8_t>(LV2_MIDI_MSG_NOTE_OFF | drum_channel),
                   static_cast<std::uint8_t>(p->open_note), 0},
                  3);
        p->open_note = -1;
    }
    // Clock ticks and beat notes in time order: the ticks from the bar position at the block's
    // end, back at the told tempo; a beat told late (before the block) sounds at its start.
    double tick_from = 0.0;
    double tick_to = -1.0;
    double frames_per_tick = 0.0;
    double end_position = 0.0;
    if (r.has_tempo != 0 && r.input == VMX_INPUT_SIGNAL && r.bpm > 0.0) {
        const double beats_per_frame = r.bpm / 60.0 / p->rate;
        // double on purpose: frames to seconds
        const double block_end_s = static_cast<double>(p->frames) / p->rate;
        end_position = r.bar_position + (block_end_s - r.time_s) * r.bpm / 60.0;
        const double start_position = end_position - n * beats_per_frame;
        tick_from = std::floor(start_position * clocks_per_beat) + 1.0;
        tick_to = std::floor(end_position * clocks_per_beat);
        frames_per_tick = 1.0 / (beats_per_frame * clocks_per_beat);
    }
    std::size_t next_beat = 0;
    for (double tick = tick_from;; tick += 1.0) {
        const bool more_ticks = tick <= tick_to;
        const double tick_frame = more_ticks ? n - (end_position - tick / clocks_per_beat) *
                                                       clocks_per_beat * frames_per_tick
                                             : n;
        while (next_beat < r.beat_count) {
            const vmx_beat& b = r.beats[next_beat];
            const std::int64_t last = static_cast<std::int64_t>(n) - 1;
            const std::int64_t at = b.offset < 0 ? 0 : (b.offset > last ? last : b.offset);
            if (static_cast<double>(at) > tick_frame) {
                break;
            }
            const auto note = b.beat_in_bar == 0 ? downbeat_note : beat_note;
            writeMidi(seq, capacity, p->midi_event, at,
                      {static_cast<std::uint8_t>(LV2_MIDI_MSG_NOTE_ON | drum_channel), note,
                       static_cast<std::uint8_t>(b.beat_in_bar == 0 ? 127 : 100)},
                      3);
            p->open_note = static_cast<std::int8_t>(note);
            ++next_beat;
        }
        if (!more_ticks) {
            break;
        }
        const auto at = static_cast<std::int64_t>(std::llround(tick_frame));
        writeMidi(seq, capacity, p->midi_event,
                  at < 0 ? 0 : (at >= static_cast<std::int64_t>(n) ? n - 1 : at),
                  {LV2_MIDI_MSG_CLOCK, 0, 0}, 1);
    }

    *control(p, port_tempo) = r.has_tempo != 0 ? static_cast<float>(r.bpm) : 0.0f;
    *control(p, port_held) = r.held != 0 ? 1.0f : 0.0f;
    *control(p, port_confidence) = static_cast<float>(r.confidence);
    *control(p, port_beat) = static_cast<float>(r.beat_in_bar);
    *control(p, port_bar_position) = static_cast<float>(r.bar_position);
}

void cleanup(LV2_Handle instance)
{
    auto* p = static_cast<Plugin*>(instance);
    vmx_destroy(p->engine);
    delete p;
}

const LV2_Descriptor descriptor = {plugin_uri, instantiate, connectPort, nullptr,
                                   run,        nullptr,     cleanup,     nullptr};

} // namespace

extern "C" __attribute__((visibility("default"))) const LV2_Descriptor*
lv2_descriptor(std::uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
