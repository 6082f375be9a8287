// SPDX-License-Identifier: MIT
// The C boundary: every entry point checks its arguments, catches every exception and answers a
// status, with the reason kept for vmx_last_error.
#include "velm_metrivox.h"

#include "Events.h"
#include "FileAnalysis.h"
#include "ModuleClaim.h"
#include "Options.h"
#include "StreamEngine.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// Turns the C calls into work on one StreamEngine held in a vmx_engine handle, or into a single
// pass over a file. vmx_create checks the config, takes the process-wide claim and hands out a
// handle that owns claim and engine until vmx_destroy. Audio goes in through vmx_process until
// vmx_finish, after which both answer VMX_ERR_FINISHED. Messages are kept in the handle, or in a
// per-thread string where there is no handle. vmx_analyze_file takes the same claim for the length
// of its call, so it is refused while a handle lives.
struct vmx_engine
{
    explicit vmx_engine(velm::ModuleClaim held) : claim(std::move(held)) {}

    velm::ModuleClaim claim; ///< first, so that it is given back after the engine has ended
    std::unique_ptr<StreamEngine> engine;
    std::string error;
    Engine kind = Engine::tracker;
    double min_bpm = 0.0; ///< BPM, the bounds as given (0: the engine's default), kept so that
    double max_bpm = 0.0; ///< another engine takes its own defaults for those not given
};

namespace {

// Holds the message where no handle can: a failed vmx_create, a call with a null engine, or
// vmx_analyze_file. Being per thread, it must be read with vmx_last_error(nullptr) on the thread
// that made the failing call.
thread_local std::string create_error;

constexpr double min_rate_hz = 1000.0;
constexpr double max_rate_hz = 1536000.0;
constexpr int max_channels = 64;

// Stores the message and hands the status back, so that a check can refuse in a single return
// statement.
vmx_status fail(std::string& where, vmx_status status, std::string message)
{
    where = std::move(message);
    return status;
}

// Must pass before engineOf is called, since engineOf turns every value other than
// VMX_ENGINE_TRACKER into the detector.
vmx_status checkEngine(int engine, std::string& error)
{
    if (engine != VMX_ENGINE_DETECTOR && engine != VMX_ENGINE_TRACKER) {
        return fail(error, VMX_ERR_ENGINE,
                    fmt::format("engine {} is not known: use VMX_ENGINE_DETECTOR (0) or "
                                "VMX_ENGINE_TRACKER (1)",
                                engine));
    }
    return VMX_OK;
}

// The engine of a checked vmx_engine_kind.
Engine engineOf(int kind)
{
    return kind == VMX_ENGINE_TRACKER ? Engine::tracker : Engine::detector;
}

// The ranges `engine` runs with for the bounds given, by the command line's rule: a bound of 0 is
// not given and takes the engine's own default. Refuses a negative, not finite or (with the
// defaults filled in) not increasing range.
vmx_status
chooseRanges(Engine engine, double min_bpm, double max_bpm, TempoRanges& ranges, std::string& error)
{
    // NaN is not equal to 0, so it counts as a given bound and goes on to be refused rather than
    // being replaced by a default.
    const auto given = [](double bpm) {
        return bpm == 0.0 ? std::nullopt : std::optional<double>(bpm);
    };
    // A true answer means refused. Bounds of 90 and 0 go in as a minimum of 90 with no maximum,
    // and the engine's own maximum is filled in before the two are compared.
    if (chooseTempoRanges(engine, {.min_bpm = given(min_bpm), .max_bpm = given(max_bpm)}, ranges)) {
        const bool tracker = engine == Engine::tracker;
        return fail(
            error, VMX_ERR_RANGE,
            fmt::format("the tempo range {} to {} BPM is not usable with the {}: give finite "
                        "tempos above 0 BPM with min_bpm below max_bpm, or 0 for a bound that "
                        "is the engine's own ({} to {} BPM with the {})",
                        min_bpm, max_bpm, tracker ? "tracker" : "detector",
                        tracker ? VMX_TRACKER_MIN_BPM : VMX_DETECTOR_MIN_BPM,
                        tracker ? VMX_TRACKER_MAX_BPM : VMX_DETECTOR_MAX_BPM,
                        tracker ? "tracker" : "detector"));
    }
    return VMX_OK;
}

vmx_status checkConfig(const vmx_config& c, std::string& error)
{
    // Written as a negated "inside the range" so that NaN, for which both comparisons are false,
    // is refused too.
    if (!(c.sample_rate >= min_rate_hz && c.sample_rate <= max_rate_hz)) {
        return fail(error, VMX_ERR_RATE,
                    fmt::format("sample rate {} Hz is not usable: give {} to {} Hz", c.sample_rate,
                                min_rate_hz, max_rate_hz));
    }
    if (c.channels < 1 || c.channels > max_channels) {
        return fail(error, VMX_ERR_CHANNELS,
                    fmt::format("{} channels cannot be read: give 1 to {} (the first two are "
                                "used)",
                                c.channels, max_channels));
    }
    // The tempo bounds are not looked at here: whether they are usable depends on the engine, so
    // chooseRanges checks them once the kind is known.
    return checkEngine(c.engine, error);
}

// The header names each engine's default range; they are the engines' own.
static_assert(VMX_DETECTOR_MIN_BPM == velm::default_min_bpm &&
              VMX_DETECTOR_MAX_BPM == velm::default_max_bpm);
// The tracker's defaults are read from a TrackerSettings built at compile time, so changing them
// without the header's constants stops the build.
static_assert(VMX_TRACKER_MIN_BPM == rhythm::TrackerSettings{}.min_bpm &&
              VMX_TRACKER_MAX_BPM == rhythm::TrackerSettings{}.max_bpm);

// Runs body, turning any exception into a status and its message.
template <typename Body> vmx_status guarded(std::string& error, Body&& body)
{
    // No exception may cross into a C caller. The bad_alloc handler has to stand before the
    // std::exception one, its base class, or running out of memory would be reported as
    // VMX_ERR_INTERNAL.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        error = "out of memory";
        return VMX_ERR_NO_MEMORY;
    } catch (const std::exception& e) {
        // Copying the text can itself run out of memory, and a throw from inside a handler would
        // leave this function. The message is then given up and the status still returned.
        try {
            error = e.what();
        } catch (...) {
            error.clear();
        }
        return VMX_ERR_INTERNAL;
    } catch (...) {
        error = "an unknown failure inside the library";
        return VMX_ERR_INTERNAL;
    }
}

// One row of the table vmx_control searches: the name a caller gives, the control it stands for
// and where its value comes from.
struct ControlName
{
    std::string_view name;
    ControlKind kind;
    double fixed; ///< the control's value when the name takes none; NaN: the value given
};

// Marks a row whose value comes from the caller. NaN never compares equal, even to itself, so it
// has to be tested with std::isnan.
constexpr double given = std::numeric_limits<double>::quiet_NaN();

// The names `listen --osc-in` takes after its prefix.
constexpr std::array control_names{
    ControlName{"tap", ControlKind::tap, 0.0},
    ControlName{"double", ControlKind::factor, 2.0},
    ControlName{"halve", ControlKind::factor, 0.5},
    ControlName{"resync", ControlKind::resync, 0.0},
    ControlName{"auto", ControlKind::automatic, 0.0},
    ControlName{"factor", ControlKind::factor, given},
    ControlName{"nudge", ControlKind::nudge_bpm, given},
    ControlName{"nudge_phase", ControlKind::nudge_phase, given}, // ms, as OSC takes it
    ControlName{"hold", ControlKind::hold, given},
    ControlName{"toggle_hold", ControlKind::toggle_hold, 0.0},
    ControlName{"bpm", ControlKind::manual_bpm, given},
    ControlName{"offset", ControlKind::offset, given},
};

} // namespace

extern "C" {

// Both bounds are left at 0, so the chosen engine runs with its own range unless the caller sets
// them.
void vmx_config_default(vmx_config* config)
{
    if (config == nullptr) {
        return;
    }
    *config = vmx_config{.sample_rate = 44100.0,
                         .channels = 2,
                         .engine = VMX_ENGINE_TRACKER,
                         .min_bpm = 0.0,
                         .max_bpm = 0.0};
}

// From the moment `out` is known to be usable it holds null until everything has succeeded, so a
// failed call leaves a null handle, which vmx_destroy accepts.
vmx_status vmx_create(const vmx_config* config, vmx_engine** out)
{
    return guarded(create_error, [&] {
        create_error.clear();
        if (out == nullptr) {
            return fail(create_error, VMX_ERR_NULL, "vmx_create needs somewhere to put the engine");
        }
        *out = nullptr;
        if (config == nullptr) {
            return fail(create_error, VMX_ERR_NULL,
                        "vmx_create needs a config (vmx_config_default fills one)");
        }
        // The config is checked before the claim is tried, so a bad one gets its own status even
        // while another engine is running.
        if (const vmx_status s = checkConfig(*config, create_error); s != VMX_OK) {
            return s;
        }
        TempoRanges ranges;
        const Engine kind = engineOf(config->engine);
        if (const vmx_status s =
                chooseRanges(kind, config->min_bpm, config->max_bpm, ranges, create_error);
            s != VMX_OK) {
            return s;
        }
        // The plug-in keeps its state per process: one engine, file analysis or command of the
        // program at a time.
        velm::ModuleClaim claim;
        if (!claim.held()) {
            return fail(create_error, VMX_ERR_BUSY,
                        "another engine is running in this process (the detector keeps its state "
                        "per process): destroy it first, or use another process");
        }
        // From here the handle owns the claim. If building the StreamEngine throws, the unique_ptr
        // destroys the handle, which gives the claim back, and guarded answers the status.
        auto handle = std::make_unique<vmx_engine>(std::move(claim));
        handle->engine = std::make_unique<StreamEngine>(*config, ranges);
        handle->kind = kind;
        handle->min_bpm = config->min_bpm;
        handle->max_bpm = config->max_bpm;
        *out = handle.release();
        return VMX_OK;
    });
}

void vmx_destroy(vmx_engine* engine)
{
    if (engine == nullptr) {
        return;
    }
    // reset() sets the pointer to null before it deletes the StreamEngine, so the delete of the
    // handle below cannot end it a second time.
    try {
        engine->engine.reset();
    } catch (...) {
        // nothing can be said from here; the claim is given back all the same
    }
    delete engine;
}

// A null engine has no error string of its own, so here and in the calls below that message goes
// to create_error.
vmx_status vmx_set_event_callback(vmx_engine* engine, vmx_event_fn fn, void* user)
{
    if (engine == nullptr) {
        return fail(create_error, VMX_ERR_NULL, "vmx_set_event_callback: the engine is null");
    }
    engine->error.clear();
    engine->engine->setEventCallback(fn, user);
    return VMX_OK;
}

vmx_status vmx_process(vmx_engine* engine, const float* samples, size_t frames, vmx_result* result)
{
    if (engine == nullptr) {
        return fail(create_error, VMX_ERR_NULL, "vmx_process: the engine is null");
    }
    return guarded(engine->error, [&] {
        engine->error.clear();
        // Null samples are accepted with 0 frames; the result is needed even then.
        if (result == nullptr || (samples == nullptr && frames > 0)) {
            return fail(engine->error, VMX_ERR_NULL,
                        "vmx_process needs a result and, for frames > 0, the samples");
        }
        if (engine->engine->finished()) {
            return fail(engine->error, VMX_ERR_FINISHED,
                        "vmx_process after vmx_finish: the audio has ended; make a new engine");
        }
        // The engine reports failure as text: an empty string is success, anything else becomes
        // the message of VMX_ERR_INTERNAL.
        std::string error = engine->engine->process(samples, frames, *result);
        return error.empty() ? VMX_OK : fail(engine->error, VMX_ERR_INTERNAL, std::move(error));
    });
}

vmx_status vmx_finish(vmx_engine* engine, vmx_result* result)
{
    if (engine == nullptr) {
        return fail(create_error, VMX_ERR_NULL, "vmx_finish: the engine is null");
    }
    return guarded(engine->error, [&] {
        engine->error.clear();
        if (result == nullptr) {
            return fail(engine->error, VMX_ERR_NULL, "vmx_finish needs a result");
        }
        // The end can be told only once; a second call is refused without touching the result.
        if (engine->engine->finished()) {
            return fail(engine->error, VMX_ERR_FINISHED, "vmx_finish was called before");
        }
        std::string error = engine->engine->finish(*result);
        return error.empty() ? VMX_OK : fail(engine->error, VMX_ERR_INTERNAL, std::move(error));
    });
}

// Neither clears nor sets a message, so the last error stays readable after it; a null engine
// simply gives 0.
size_t vmx_beat_bound(const vmx_engine* engine, size_t frames)
{
    return engine == nullptr ? 0 : engine->engine->beatBound(frames);
}

vmx_status vmx_set_range(vmx_engine* engine, double min_bpm, double max_bpm)
{
    if (engine == nullptr) {
        return fail(create_error, VMX_ERR_NULL, "vmx_set_range: the engine is null");
    }
    return guarded(engine->error, [&] {
        engine->error.clear();
        TempoRanges ranges;
        if (const vmx_status s =
                chooseRanges(engine->kind, min_bpm, max_bpm, ranges, engine->error);
            s != VMX_OK) {
            return s;
        }
        // The handle's bounds change only after the engine has taken the new ranges. A refused
        // range, or a throw from setRanges, leaves the old ones on record for vmx_set_engine.
        engine->engine->setRanges(ranges);
        engine->min_bpm = min_bpm;
        engine->max_bpm = max_bpm;
        return VMX_OK;
    });
}

vmx_status vmx_set_engine(vmx_engine* engine, int engine_kind)
{
    if (engine == nullptr) {
        return fail(create_error, VMX_ERR_NULL, "vmx_set_engine: the engine is null");
    }
    return guarded(engine->error, [&] {
        engine->error.clear();
        if (const vmx_status s = checkEngine(engine_kind, engine->error); s != VMX_OK) {
            return s;
        }
        // The bounds given stay; those not given become the new engine's defaults.
        const Engine kind = engineOf(engine_kind);
        TempoRanges ranges;
        // Uses the bounds as the caller gave them, not as filled in. After vmx_set_range with 0
        // and 180, the new engine gets its own minimum with the maximum of 180, and the switch is
        // refused if that pair does not fit it.
        if (const vmx_status s =
                chooseRanges(kind, engine->min_bpm, engine->max_bpm, ranges, engine->error);
            s != VMX_OK) {
            engine->error += "; first give a range it takes with vmx_set_range (0 and 0: its own)";
            return s;
        }
        // The kind is recorded last, so if setEngine throws, later range checks still go by the
        // former engine.
        engine->engine->setEngine(kind, ranges);
        engine->kind = kind;
        return VMX_OK;
    });
}

vmx_status vmx_control(vmx_engine* engine, const char* name, double value)
{
    if (engine == nullptr) {
        return fail(create_error, VMX_ERR_NULL, "vmx_control: the engine is null");
    }
    return guarded(engine->error, [&] {
        engine->error.clear();
        if (name == nullptr) {
            return fail(engine->error, VMX_ERR_NULL, "vmx_control needs a control name");
        }
        // Names must match exactly, including case, and come without the OSC prefix.
        const std::string_view wanted(name);
        for (const ControlName& c : control_names) {
            if (c.name != wanted) {
                continue;
            }
            // A fixed value wins over the argument: "double" with 7 sends 2.0, while "factor" with
            // 3 sends 3. The finite check below therefore never refuses a fixed row, whatever the
            // caller passed.
            double v = std::isnan(c.fixed) ? value : c.fixed;
            if (!std::isfinite(v)) {
                return fail(engine->error, VMX_ERR_CONTROL,
                            fmt::format("control '{}' needs a finite value (got {})", wanted, v));
            }
            // A nudge_phase of 20 reaches the engine as 0.02.
            if (c.kind == ControlKind::nudge_phase) {
                v /= 1000.0; // ms to s, as OSC in takes it
            }
            // Hold is a switch, so each nonzero value, -0.5 included, becomes 1.
            if (c.kind == ControlKind::hold) {
                v = v != 0.0 ? 1.0 : 0.0;
            }
            engine->engine->control(c.kind, v);
            return VMX_OK;
        }
        // The names are written out by hand here, so a row added to control_names has to be added
        // to this message as well.
        return fail(engine->error, VMX_ERR_CONTROL,
                    fmt::format("control '{}' is not known: use tap, double, halve, resync, auto, "
                                "factor, nudge, nudge_phase, hold, toggle_hold, bpm or offset",
                                wanted));
    });
}

// The pointer leads into the stored string, so it holds only until a later call changes that
// message or the engine is destroyed. Copy the text to keep it.
const char* vmx_last_error(const vmx_engine* engine)
{
    return engine == nullptr ? create_error.c_str() : engine->error.c_str();
}

const char* vmx_status_name(vmx_status status)
{
    // There is no default case; a value outside the list falls through to "unknown status".
    switch (status) {
    case VMX_OK:
        return "ok";
    case VMX_ERR_NULL:
        return "null pointer";
    case VMX_ERR_RATE:
        return "bad sample rate";
    case VMX_ERR_CHANNELS:
        return "bad channel count";
    case VMX_ERR_RANGE:
        return "bad tempo range";
    case VMX_ERR_ENGINE:
        return "unknown engine";
    case VMX_ERR_BUSY:
        return "another engine is running";
    case VMX_ERR_FINISHED:
        return "audio has ended";
    case VMX_ERR_FILE:
        return "file cannot be read";
    case VMX_ERR_CONTROL:
        return "bad control";
    case VMX_ERR_NO_MEMORY:
        return "out of memory";
    case VMX_ERR_INTERNAL:
        return "internal failure";
    }
    return "unknown status";
}

vmx_status vmx_analyze_file(const vmx_config* config,
                            const char* path,
                            vmx_event_fn fn,
                            void* user,
                            vmx_file_summary* summary)
{
    // Only the engine and the bounds are used from the config. The sample rate and channel count
    // are not checked, so values vmx_create would refuse pass here.
    return guarded(create_error, [&] {
        create_error.clear();
        if (config == nullptr || path == nullptr || summary == nullptr) {
            return fail(create_error, VMX_ERR_NULL,
                        "vmx_analyze_file needs a config, a path and a summary");
        }
        *summary = vmx_file_summary{};
        if (const vmx_status s = checkEngine(config->engine, create_error); s != VMX_OK) {
            return s;
        }
        TempoRanges ranges;
        const Engine kind = engineOf(config->engine);
        if (const vmx_status s =
                chooseRanges(kind, config->min_bpm, config->max_bpm, ranges, create_error);
            s != VMX_OK) {
            return s;
        }
        // Held to the end of this scope, so it covers the whole analysis, callbacks included, and
        // is given back on every way out.
        const velm::ModuleClaim claim;
        if (!claim.held()) {
            return fail(create_error, VMX_ERR_BUSY,
                        "an engine is running in this process: destroy it first");
        }
        AnalysisSettings settings;
        settings.min_bpm = ranges.min_bpm;
        settings.max_bpm = ranges.max_bpm;
        settings.engine = kind;
        settings.tracker_range = ranges.tracker;
        // Lives across the whole file, because update() is handed one told frame at a time and may
        // answer with several events or none.
        EventTracker tracker;
        std::size_t beats = 0;
        const ToldCallback on_told = [&](const ToldFrame& told) {
            for (const Event& e : tracker.update(told)) {
                // Beats are counted before the callback is looked at, so the summary has them even
                // when fn is null.
                if (e.kind == EventKind::beat) {
                    ++beats;
                }
                if (fn == nullptr) {
                    continue;
                }
                // The event is a local of this loop pass; the callback must copy what it wants to
                // keep.
                const vmx_event event = cEvent(e);
                fn(&event, user);
            }
        };
        const FileOutcome outcome = analyzeFile(path, settings, {}, {}, on_told);
        // On failure the summary stays all zero as set above, though the callback may already have
        // been given events.
        if (!outcome.ok) {
            return fail(create_error, VMX_ERR_FILE, outcome.error.message());
        }
        summary->has_tempo = outcome.summary.has_tempo ? 1 : 0;
        // Without a tempo the summary says 0 BPM, so has_tempo and bpm cannot contradict each
        // other.
        summary->bpm = outcome.summary.has_tempo ? outcome.summary.bpm : 0.0;
        summary->held_s = outcome.summary.held_s;
        summary->duration_s = outcome.summary.duration_s;
        summary->beats = beats;
        // A truncated file still counts as a success; this flag is how the caller learns of it.
        summary->truncated = outcome.info.truncated ? 1 : 0;
        return VMX_OK;
    });
}

const char* vmx_version(void)
{
    return VELM_METRIVOX_VERSION;
}

} // extern "C"
