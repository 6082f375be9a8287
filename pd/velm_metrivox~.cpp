// SPDX-License-Identifier: MIT
// velm_metrivox~: the engine as a Pure Data object. Signal in (mono); outlets, left to right: the
// told tempo in BPM (0 when none is told), the beat's place in the bar (0 to 3) and a bang on
// each beat. Creation arguments: the tempo range, MIN and MAX in BPM, that bounds what the engine
// tells; a bound left out or 0 is the engine's own (the C API's rule). Messages: range MIN MAX
// (the same), engine detector|tracker (the bounds given stay, the others follow the engine), and
// the live controls of `listen --osc-in` by name (tap, double, halve, resync, auto, factor F,
// nudge BPM, nudge_phase MS, hold 1|0, toggle_hold, bpm BPM, offset MS).
// Real-time contract: the perform routine feeds the engine and allocates nothing; the outlets are
// sent from a clock in the scheduler, after the DSP tick, never from inside it. The engine is
// made (it allocates) when DSP starts at a new sample rate. One per Pd process (the engine's rule).
#include "velm_metrivox.h"

#include <m_pd.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace {

t_class* vmx_class = nullptr;

constexpr std::size_t max_pending = 64; ///< beats held for the clock between two ticks

struct VmxObject
{
    t_object obj;
    t_float f; ///< the signal inlet's scalar
    vmx_engine* engine;
    double rate;
    double min_bpm; ///< BPM, as given; 0: the engine's own
    double max_bpm; ///< BPM, as given; 0: the engine's own
    int engine_kind;
    t_outlet* tempo_out;
    t_outlet* beat_out;
    t_outlet* bang_out;
    t_clock* clock;
    std::array<vmx_beat, max_pending> told; ///< the perform routine's room
    std::array<int, max_pending> pending;   ///< beats in the bar waiting for the clock
    std::size_t pending_count;
    double tempo;      ///< BPM, as of the last tick (0: none)
    double tempo_sent; ///< BPM, as last sent (-1 before any)
};

void report(VmxObject* x, vmx_status status, const char* what)
{
    if (status != VMX_OK) {
        pd_error(x, "velm_metrivox~: %s: %s", what, vmx_last_error(x->engine));
    }
}

void makeEngine(VmxObject* x, double rate)
{
    vmx_destroy(x->engine);
    x->engine = nullptr;
    vmx_config config;
    vmx_config_default(&config);
    config.sample_rate = rate;
    config.channels = 1;
    config.engine = x->engine_kind;
    config.min_bpm = x->min_bpm;
    config.max_bpm = x->max_bpm;
    vmx_status status = vmx_create(&config, &x->engine);
    if (status == VMX_ERR_RANGE) {
        // A range the engine cannot take (only its check knows each engine's defaults): say so
        // and run with the engine's own, rather than with no engine at all.
        pd_error(x, "velm_metrivox~: %s; the engine's own range is used", vmx_last_error(nullptr));
        x->min_bpm = config.min_bpm = 0.0;
        x->max_bpm = config.max_bpm = 0.0;
        status = vmx_create(&config, &x->engine);
    }
    if (status != VMX_OK) {
        pd_error(x, "velm_metrivox~: %s", vmx_last_error(nullptr));
        return;
    }
    x->rate = rate;
}

// A bound as the C API takes it: 0 (not given), or a finite tempo above 0.
bool usableBound(double bpm)
{
    return bpm == 0.0 || (std::isfinite(bpm) && bpm > 0.0);
}

// The scheduler, after a DSP tick that told something.
void tick(VmxObject* x)
{
    // Right to left, as Pd's objects send.
    for (std::size_t i = 0; i < x->pending_count; ++i) {
        outlet_bang(x->bang_out);
        outlet_float(x->beat_out, static_cast<t_float>(x->pending[i]));
    }
    x->pending_count = 0;
    if (x->tempo != x->tempo_sent) {
        x->tempo_sent = x->tempo;
        outlet_float(x->tempo_out, static_cast<t_float>(x->tempo));
    }
}

t_int* perform(t_int* w)
{
    auto* x = reinterpret_cast<VmxObject*>(w[1]);
    const auto* in = reinterpret_cast<const t_sample*>(w[2]);
    const auto n = static_cast<std::size_t>(w[3]);
    if (x->engine != nullptr) {
        vmx_result r{};
        r.beats = x->told.data();
        r.beat_capacity = x->told.size();
        // t_sample is float in Pd's single-precision builds, as Debian's is.
        static_assert(sizeof(t_sample) == sizeof(float), "a single-precision Pd");
        if (vmx_process(x->engine, reinterpret_cast<const float*>(in), n, &r) == VMX_OK) {
            const double tempo = r.has_tempo ? r.bpm : 0.0;
            for (std::size_t i = 0; i < r.beat_count && x->pending_count < max_pending; ++i) {
                x->pending[x->pending_count++] = r.beats[i].beat_in_bar;
            }
            if (tempo != x->tempo || r.beat_count > 0) {
                x->tempo = tempo;
                clock_delay(x->clock, 0);
            }
        }
    }
    return w + 4;
}

void dsp(VmxObject* x, t_signal** sp)
{
    const auto rate = static_cast<double>(sp[0]->s_sr);
    if (x->engine == nullptr || rate != x->rate) {
        makeEngine(x, rate);
    }
    dsp_add(perform, 3, x, sp[0]->s_vec, static_cast<t_int>(sp[0]->s_n));
}

void range(VmxObject* x, t_floatarg min_bpm, t_floatarg max_bpm)
{
    const auto lo = static_cast<double>(min_bpm);
    const auto hi = static_cast<double>(max_bpm);
    if (x->engine != nullptr) {
        // The engine checks the range with its own defaults filled in.
        const vmx_status status = vmx_set_range(x->engine, lo, hi);
        report(x, status, "range");
        if (status != VMX_OK) {
            return;
        }
    } else if (!usableBound(lo) || !usableBound(hi) || (lo != 0.0 && hi != 0.0 && lo >= hi)) {
        pd_error(x,
                 "velm_metrivox~: range %g %g: give a lowest and a highest tempo in BPM, the "
                 "lowest below the highest, or 0 for a bound that is the engine's own",
                 lo, hi);
        return;
    }
    x->min_bpm = lo;
    x->max_bpm = hi;
}

void engine(VmxObject* x, t_symbol* name)
{
    const std::string_view n = name->s_name;
    if (n != "detector" && n != "tracker") {
        pd_error(x, "velm_metrivox~: engine %s: use 'engine detector' or 'engine tracker'",
                 name->s_name);
        return;
    }
    const int kind = n == "tracker" ? VMX_ENGINE_TRACKER : VMX_ENGINE_DETECTOR;
    if (x->engine != nullptr) {
        // Refused (nothing changed) where the range given does not suit the new engine.
        const vmx_status status = vmx_set_engine(x->engine, kind);
        report(x, status, "engine");
        if (status != VMX_OK) {
            return;
        }
    }
    x->engine_kind = kind;
}

// Any other message: a live control by name, with its number if it takes one.
void control(VmxObject* x, t_symbol* name, int argc, t_atom* argv)
{
    if (x->engine == nullptr) {
        pd_error(x, "velm_metrivox~: %s: no engine yet (switch DSP on first)", name->s_name);
        return;
    }
    const double value = argc > 0 ? static_cast<double>(atom_getfloat(argv)) : 0.0;
    report(x, vmx_control(x->engine, name->s_name, value), name->s_name);
}

void* make(t_symbol*, int argc, t_atom* argv)
{
    auto* x = reinterpret_cast<VmxObject*>(pd_new(vmx_class));
    x->f = 0;
    x->engine = nullptr;
    x->rate = 0.0;
    x->min_bpm = argc > 0 ? static_cast<double>(atom_getfloat(argv)) : 0.0;
    x->max_bpm = argc > 1 ? static_cast<double>(atom_getfloat(argv + 1)) : 0.0;
    x->engine_kind = VMX_ENGINE_TRACKER;
    x->pending_count = 0;
    x->tempo = 0.0;
    x->tempo_sent = -1.0;
    x->tempo_out = outlet_new(&x->obj, &s_float);
    x->beat_out = outlet_new(&x->obj, &s_float);
    x->bang_out = outlet_new(&x->obj, &s_bang);
    x->clock = clock_new(x, reinterpret_cast<t_method>(tick));
    return x;
}

void destroy(VmxObject* x)
{
    clock_free(x->clock);
    vmx_destroy(x->engine);
}

} // namespace

// The one symbol Pd looks up when it loads the object.
extern "C" __attribute__((visibility("default"))) void velm_metrivox_tilde_setup(void)
{
    vmx_class = class_new(
        gensym("velm_metrivox~"), // through void (*)(): Pd calls it back with the A_GIMME arguments
        reinterpret_cast<t_newmethod>(reinterpret_cast<void (*)()>(make)),
        reinterpret_cast<t_method>(destroy), sizeof(VmxObject), CLASS_DEFAULT, A_GIMME, 0);
    CLASS_MAINSIGNALIN(vmx_class, VmxObject, f);
    class_addmethod(vmx_class, reinterpret_cast<t_method>(dsp), gensym("dsp"), A_CANT, 0);
    class_addmethod(vmx_class, reinterpret_cast<t_method>(range), gensym("range"), A_DEFFLOAT,
                    A_DEFFLOAT, 0);
    class_addmethod(vmx_class, reinterpret_cast<t_method>(engine), gensym("engine"), A_SYMBOL, 0);
    class_addanything(vmx_class, reinterpret_cast<t_method>(control));
}
