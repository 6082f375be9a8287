// SPDX-License-Identifier: MIT
// The Python module velm_metrivox._velm_metrivox: a thin layer over the C API. A Tracker is
// fed NumPy arrays block by block; analyze_file and analyze hear a whole file or array as
// `velm-metrivox analyze --events` does. Failures raise ValueError (bad arguments), OSError (a
// file) or RuntimeError (anything else), with the library's message.
#include "velm_metrivox.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Turns a C status into a C++ or Python exception and returns only for VMX_OK, so callers put it
// straight after a library call and read results below it. It touches the Python error state, so
// the GIL must be held.
void raiseFor(vmx_status status, const char* message)
{
    // The text is copied into a string before anything is thrown, so the exception does not depend
    // on the library's message buffer. A null message falls back to the status name.
    const std::string text = message != nullptr ? message : vmx_status_name(status);
    switch (status) {
    case VMX_OK:
        return;
    case VMX_ERR_RATE:
    case VMX_ERR_CHANNELS:
    case VMX_ERR_RANGE:
    case VMX_ERR_ENGINE:
    case VMX_ERR_CONTROL:
    case VMX_ERR_NULL:
        throw py::value_error(text);
    case VMX_ERR_FILE:
        // pybind11's error_already_set carries off the Python error that is pending when it is
        // constructed, so PyErr_SetString has to come first.
        PyErr_SetString(PyExc_OSError, text.c_str());
        throw py::error_already_set();
    default:
        throw std::runtime_error(text);
    }
}

// A bound not given (None) is the C API's 0: the engine's own default.
double boundOf(const std::optional<double>& bpm)
{
    // An explicit 0.0 from Python gives the same result as None.
    return bpm.value_or(0.0);
}

// The match is exact and case-sensitive: "Tracker" raises ValueError. Callers run it while filling
// a config or an argument list, so an unknown name fails before the library call is made.
int engineOf(const std::string& name)
{
    if (name == "detector") {
        return VMX_ENGINE_DETECTOR;
    }
    if (name == "tracker") {
        return VMX_ENGINE_TRACKER;
    }
    throw py::value_error("engine '" + name + "' is not known: use 'detector' or 'tracker'");
}

// One event as a dict with the keys and values of a line of `analyze --events`.
py::dict eventDict(const vmx_event& e)
{
    py::dict d;
    d["event"] = e.kind == VMX_EVENT_BEAT ? "beat" : "tempo";
    d["time"] = e.time_s;
    // Only beat events get a "beat" key; readers of a tempo event must not expect one.
    if (e.kind == VMX_EVENT_BEAT) {
        d["beat"] = e.beat;
    }
    // Both arms are wrapped as py::object because the conditional needs one common type. Without
    // has_bpm the value is None, not a number that could be mistaken for a tempo.
    d["bpm"] = e.has_bpm ? py::object(py::float_(e.bpm)) : py::object(py::none());
    d["latched"] = e.latched != 0;
    d["signal"] = e.input == VMX_INPUT_SIGNAL;
    d["input"] = e.input == VMX_INPUT_SIGNAL ? "signal" : "silent";
    d["source"] = e.source;
    d["factor"] = e.factor;
    d["confidence"] = e.confidence;
    return d;
}

// The C callback for both the streaming and the whole-file path; user must point at a
// std::vector<vmx_event>. It runs while the GIL is released, so it copies the plain struct and
// creates no Python object; the dicts are made afterwards by eventList.
void collectEvent(const vmx_event* event, void* user)
{
    static_cast<std::vector<vmx_event>*>(user)->push_back(*event);
}

py::list eventList(const std::vector<vmx_event>& events)
{
    py::list list;
    for (const vmx_event& e : events) {
        list.append(eventDict(e));
    }
    return list;
}

// Owns one C engine and the two buffers its calls fill. process and finish both go through run,
// which collects beats and events into those buffers and then copies them into Python objects, so
// a returned dict stays valid after the next call.
class Tracker
{
  public:
    Tracker(double sample_rate,
            int channels,
            const std::string& engine,
            std::optional<double> min_bpm,
            std::optional<double> max_bpm)
        : channels_(channels)
    {
        vmx_config config;
        // Defaults go in first so that fields not assigned below still hold valid values.
        vmx_config_default(&config);
        config.sample_rate = sample_rate;
        config.channels = channels;
        config.engine = engineOf(engine);
        config.min_bpm = boundOf(min_bpm);
        config.max_bpm = boundOf(max_bpm);
        // The message is read after the call: the call replaces it.
        const vmx_status status = vmx_create(&config, &engine_);
        // Throws on failure before the callback is registered. The constructor has then not
        // completed, so ~Tracker does not run.
        raiseFor(status, vmx_last_error(nullptr));
        // The engine keeps the address of events_, so this object must stay where it is for as
        // long as the engine lives.
        vmx_set_event_callback(engine_, collectEvent, &events_);
    }
    // The body runs before the members are destroyed, so events_ still exists while the engine is
    // being torn down.
    ~Tracker() { vmx_destroy(engine_); }
    // A copy would destroy the same engine twice, and its callback would still fill the first
    // object's events_.
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    // forcecast and c_style make pybind11 hand over contiguous row-major floats, converting if
    // needed. A (frames, channels) array is therefore already interleaved in memory.
    py::dict process(const py::array_t<float, py::array::c_style | py::array::forcecast>& samples)
    {
        // With 2 channels, shape (512, 2) passes here and (1024,) passes the test below, as 1024 %
        // 2 is 0; (1023,) leaves 1 and is refused. Mono skips the remainder test.
        const bool shaped = samples.ndim() == 2 && samples.shape(1) == channels_;
        if (!(samples.ndim() == 1 && (channels_ == 1 || samples.shape(0) % channels_ == 0)) &&
            !shaped) {
            throw py::value_error("samples must be an array of shape (frames,) holding "
                                  "interleaved channels, or (frames, " +
                                  std::to_string(channels_) + ")");
        }
        // size() counts single samples, so both (512, 2) and (1024,) give 1024 / 2 = 512 frames.
        const auto frames =
            static_cast<std::size_t>(samples.size()) / static_cast<std::size_t>(channels_);
        return run(samples.data(), frames, false);
    }

    // The null pointer is never read: with end set, run calls vmx_finish, which takes no samples.
    py::dict finish() { return run(nullptr, 0, true); }

    void control(const std::string& name, double value)
    {
        // live() is evaluated before the library is entered, so a closed tracker raises
        // RuntimeError here.
        check(vmx_control(live(), name.c_str(), value));
    }
    void setRange(std::optional<double> min_bpm, std::optional<double> max_bpm)
    {
        check(vmx_set_range(live(), boundOf(min_bpm), boundOf(max_bpm)));
    }
    void setEngine(const std::string& name) { check(vmx_set_engine(live(), engineOf(name))); }
    void close()
    {
        vmx_destroy(engine_);
        // Nulling the handle keeps ~Tracker from passing on the freed pointer and lets live()
        // refuse later calls.
        engine_ = nullptr;
    }

  private:
    vmx_engine* live()
    {
        if (engine_ == nullptr) {
            throw std::runtime_error("the tracker has been closed");
        }
        return engine_;
    }
    // Reads the message from this engine; the constructor passes null instead because it has no
    // engine yet.
    void check(vmx_status status) { raiseFor(status, vmx_last_error(engine_)); }

    py::dict run(const float* samples, std::size_t frames, bool end)
    {
        vmx_engine* e = live();
        // Must precede taking data() below, since growing the vector can move its storage. The
        // bound depends on the block's frame count, and is asked with 0 frames for finish.
        beats_.resize(vmx_beat_bound(e, frames));
        // Each call answers only its own events; without this, earlier ones would be repeated.
        events_.clear();
        vmx_result r{};
        r.beats = beats_.data();
        r.beat_capacity = beats_.size();
        vmx_status status = VMX_OK;
        {
            // Other Python threads can run during the library call. The inner scope takes the GIL
            // back before check can raise and before any dict is built.
            py::gil_scoped_release release;
            status = end ? vmx_finish(e, &r) : vmx_process(e, samples, frames, &r);
        }
        check(status);
        py::dict d;
        d["tempo"] = r.has_tempo ? py::object(py::float_(r.bpm)) : py::object(py::none());
        d["held"] = r.held != 0;
        d["confidence"] = r.confidence;
        d["signal"] = r.input == VMX_INPUT_SIGNAL;
        d["bar_position"] = r.bar_position;
        d["beat_in_bar"] = r.beat_in_bar;
        d["time"] = r.time_s;
        py::list beats;
        // beats_ is sized to the bound, so only the first beat_count entries belong to this call.
        for (std::size_t i = 0; i < r.beat_count; ++i) {
            py::dict b;
            b["time"] = r.beats[i].time_s;
            b["frame"] = r.beats[i].frame;
            b["offset"] = r.beats[i].offset;
            b["beat_in_bar"] = r.beats[i].beat_in_bar;
            b["bpm"] = r.beats[i].bpm;
            beats.append(b);
        }
        d["beats"] = beats;
        d["events"] = eventList(events_);
        return d;
    }

    int channels_;
    vmx_engine* engine_ = nullptr;
    std::vector<vmx_beat> beats_;
    std::vector<vmx_event> events_;
};

// The whole-file result: the summary tempo, the beats and every event.
py::dict fileResult(const std::vector<vmx_event>& events, py::object tempo, double duration_s)
{
    // The two lists are filled in step: entry i of each describes the same beat.
    py::list beat_times;
    py::list beats_in_bar;
    for (const vmx_event& e : events) {
        if (e.kind == VMX_EVENT_BEAT) {
            beat_times.append(e.time_s);
            beats_in_bar.append(e.beat);
        }
    }
    py::dict d;
    d["tempo"] = std::move(tempo);
    d["beats"] = beat_times;
    d["beats_in_bar"] = beats_in_bar;
    d["events"] = eventList(events);
    d["duration"] = duration_s;
    return d;
}

py::dict analyzeFile(const std::string& path,
                     const std::string& engine,
                     std::optional<double> min_bpm,
                     std::optional<double> max_bpm)
{
    vmx_config config;
    vmx_config_default(&config);
    config.engine = engineOf(engine);
    config.min_bpm = boundOf(min_bpm);
    config.max_bpm = boundOf(max_bpm);
    std::vector<vmx_event> events;
    vmx_file_summary summary{};
    vmx_status status = VMX_OK;
    {
        py::gil_scoped_release release;
        // Events arrive through collectEvent during the call, and the summary is read only once
        // raiseFor has passed the status.
        status = vmx_analyze_file(&config, path.c_str(), collectEvent, &events, &summary);
    }
    raiseFor(status, vmx_last_error(nullptr));
    py::dict d = fileResult(
        events, summary.has_tempo ? py::object(py::float_(summary.bpm)) : py::object(py::none()),
        summary.duration_s);
    d["truncated"] = summary.truncated != 0;
    return d;
}

py::dict analyzeArray(const py::array_t<float, py::array::c_style | py::array::forcecast>& samples,
                      double sample_rate,
                      const std::string& engine,
                      std::optional<double> min_bpm,
                      std::optional<double> max_bpm)
{
    // Only a 2-D array sets the channel count; a 1-D one is heard as mono. Other shapes also get 1
    // here and are then refused by process.
    const int channels = samples.ndim() == 2 ? static_cast<int>(samples.shape(1)) : 1;
    Tracker tracker(sample_rate, channels, engine, min_bpm, max_bpm);
    py::list events;
    // A braced list is evaluated left to right, so process finishes before finish starts, and both
    // are done before the loop begins. Events the engine holds back until the end therefore follow
    // the block's own.
    for (const auto& part : {tracker.process(samples), tracker.finish()}) {
        for (const auto& e : part["events"].cast<py::list>()) {
            events.append(e);
        }
    }
    py::list beat_times;
    py::list beats_in_bar;
    for (const auto& item : events) {
        const auto e = item.cast<py::dict>();
        // The events are already dicts here, so beats are picked by their "event" text rather than
        // by kind as in fileResult.
        if (e["event"].cast<std::string>() == "beat") {
            beat_times.append(e["time"]);
            beats_in_bar.append(e["beat"]);
        }
    }
    // Has no tempo or truncated key, unlike analyzeFile. shape(0) is the frame count for both
    // accepted shapes: 88200 rows at 44100 Hz last 2.0 s.
    py::dict d;
    d["beats"] = beat_times;
    d["beats_in_bar"] = beats_in_bar;
    d["events"] = events;
    // double on purpose: seconds of the input
    d["duration"] = static_cast<double>(samples.shape(0)) / sample_rate;
    return d;
}

} // namespace

PYBIND11_MODULE(_velm_metrivox, m)
{
    m.doc() = "VelmMetrivox: real-time tempo and beat tracking (libvelm-metrivox).";
    m.attr("__version__") = vmx_version();
    // Each engine's own range, what a bound left out (None) stands for.
    py::dict ranges;
    // Each value is a (min, max) tuple under a name that engineOf accepts, so the keys must stay
    // in step with it.
    ranges["detector"] = py::make_tuple(VMX_DETECTOR_MIN_BPM, VMX_DETECTOR_MAX_BPM);
    ranges["tracker"] = py::make_tuple(VMX_TRACKER_MIN_BPM, VMX_TRACKER_MAX_BPM);
    m.attr("DEFAULT_RANGES") = ranges;
    // The detector's, as before the tracker was the default engine.
    m.attr("DEFAULT_MIN_BPM") = VMX_DETECTOR_MIN_BPM;
    m.attr("DEFAULT_MAX_BPM") = VMX_DETECTOR_MAX_BPM;

    // The None defaults below arrive as empty optionals through pybind11/stl.h, and boundOf turns
    // them into 0.
    py::class_<Tracker>(m, "Tracker", R"doc(
A streaming tempo and beat tracker. Feed it blocks of audio of any size; each call answers what
the engine told while hearing that block.

Only one Tracker (or analyze call) can run in a process at a time: close() or delete the previous
one first.

Args:
    sample_rate: Hz of the audio fed to process(), 1000 to 1536000.
    channels: interleaved channels per frame (the first two are used).
    engine: "tracker" (the default) or "detector".
    min_bpm, max_bpm: the tempo range, BPM, that bounds what the engine tells, as the program's
        --min and --max: the tracker folds a tempo outside it in by octaves (or tells none where
        no octave fits), the detector hears only inside it. A bound left out (None) is the
        engine's own, DEFAULT_RANGES[engine]: 58 to 206 for the tracker, 85 to 159 for the
        detector. ValueError where the range (defaults filled in) is not finite, not above 0 or
        not increasing.
)doc")
        .def(py::init<double, int, const std::string&, std::optional<double>,
                      std::optional<double>>(),
             py::arg("sample_rate"), py::arg("channels") = 1, py::arg("engine") = "tracker",
             py::arg("min_bpm") = py::none(), py::arg("max_bpm") = py::none())
        .def("process", &Tracker::process, py::arg("samples"), R"doc(
Hears a block: a float array (full scale +-1) of shape (frames,) or (frames, channels).

Returns a dict: tempo (BPM to a tenth, or None), held, confidence (0 to 1), signal, bar_position
(0 to <4 beats), beat_in_bar (of the last beat told, -1 before any), time (s at the block's end),
beats (list of dicts: time in s, frame and offset in input frames, beat_in_bar, bpm; beats are
told a little after they fall, so an offset may be negative), events (dicts as the lines of
`velm-metrivox analyze --events`).
)doc")
        .def("finish", &Tracker::finish,
             "Ends the audio (as the end of a file does) and answers the last block's dict.")
        .def("control", &Tracker::control, py::arg("name"), py::arg("value") = 0.0,
             "A live control as `listen --osc-in` takes it: tap, double, halve, resync, auto, "
             "factor, nudge (BPM), nudge_phase (ms), hold (1/0), toggle_hold, bpm, offset (ms).")
        .def("set_range", &Tracker::setRange, py::arg("min_bpm") = py::none(),
             py::arg("max_bpm") = py::none(),
             "A new tempo range, a bound left out (None) being the engine's own; the detector "
             "starts again, and with the tracker what is told does too.")
        .def("set_engine", &Tracker::setEngine, py::arg("engine"),
             "\"detector\" or \"tracker\"; what is told starts again. The bounds given stay; "
             "those left out become the new engine's own. ValueError (and no change) where the "
             "range does not suit the new engine.")
        .def("close", &Tracker::close, "Ends the tracker now, so another can be made.")
        .def("__enter__", [](Tracker& t) -> Tracker& { return t; })
        .def("__exit__", [](Tracker& t, py::args) { t.close(); });

    m.def("analyze_file", &analyzeFile, py::arg("path"), py::arg("engine") = "tracker",
          py::arg("min_bpm") = py::none(), py::arg("max_bpm") = py::none(), R"doc(
Hears a whole audio file as `velm-metrivox analyze --events PATH` does (decoded with libsndfile,
converted to 88200 Hz with libsoxr); engine, min_bpm and max_bpm as --engine, --min and --max (a
bound left out, None, is the engine's own), and as a Tracker takes them.

Returns a dict: tempo (the tempo held longest, BPM, or None when no steady tempo), beats (beat
times in s), beats_in_bar, events (dicts with the keys of the --events lines), duration (s),
truncated. Raises OSError when the file cannot be read.
)doc");
    m.def("analyze", &analyzeArray, py::arg("samples"), py::arg("sample_rate"),
          py::arg("engine") = "tracker", py::arg("min_bpm") = py::none(),
          py::arg("max_bpm") = py::none(),
          R"doc(
Hears a whole array (shape (frames,) or (frames, channels)) as a Tracker fed it in one block and
then finished (engine and range as a Tracker takes them). Returns a dict: beats (times in s), beats_in_bar, events, duration.
)doc");
}
