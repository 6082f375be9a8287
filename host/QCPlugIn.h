// SPDX-License-Identifier: MIT
// QCPlugIn: this host's stand-in for the visual-programming host's plug-in base class, written
// from what the patch expects of it. It supplies the patch's four double ports (the inputs
// inputMinBPM and inputMaxBPM, the outputs outputBPM and outputBeat), answers
// didValueForInputKeyChange, keeps every output at its last written value, and declares the
// execution callbacks a patch overrides. The host side (HostDriver) sets inputs between frames
// and marks runs and frames. One call at a time; nothing here allocates after construction.
#pragma once

#include "QCDictionary.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Attribute keys of the patch description and of port attributes.
inline constexpr std::string_view QCPlugInAttributeNameKey = "QCPlugInAttributeNameKey";
inline constexpr std::string_view QCPlugInAttributeDescriptionKey =
    "QCPlugInAttributeDescriptionKey";
inline constexpr std::string_view QCPortAttributeNameKey = "QCPortAttributeNameKey";
inline constexpr std::string_view QCPortAttributeDefaultValueKey = "QCPortAttributeDefaultValueKey";

// How the host schedules a patch. Only the modes this host supports are named.
enum QCPlugInExecutionMode : int {
    kQCPlugInExecutionModeProcessor = 2, ///< computes outputs from inputs
};
enum QCPlugInTimeMode : int {
    kQCPlugInTimeModeIdle = 1, ///< executed on every rendered frame
};

// The execution context handed to every execution callback. This host's carries nothing a
// patch may use.
struct QCPlugInContext
{
};

class QCPlugIn
{
  public:
    // Port keys, in the order the host asks for their attributes.
    static constexpr std::array<std::string_view, 4> port_keys = {"inputMinBPM", "inputMaxBPM",
                                                                  "outputBPM", "outputBeat"};

    QCPlugIn() = default;
    virtual ~QCPlugIn() = default;
    QCPlugIn(const QCPlugIn&) = delete;
    QCPlugIn& operator=(const QCPlugIn&) = delete;

    // Life cycle. init answers the instance ready for use (this), or null when it is not;
    // dealloc ends it, or finalize when the host runs with garbage collection.
    virtual QCPlugIn* init() { return this; }
    virtual void dealloc() {}
    virtual void finalize() {}

    // Execution callbacks, in the order of a run: start, enable, frames, disable, stop.
    virtual bool startExecution(QCPlugInContext* context);
    virtual void enableExecution(QCPlugInContext* context);
    virtual bool execute(QCPlugInContext* context, double time, const QCDictionary* arguments);
    virtual void disableExecution(QCPlugInContext* context);
    virtual void stopExecution(QCPlugInContext* context);

    // --- Port accessors the host supplies to the patch ---
    double inputMinBPM() const { return inputs_[min_bpm].value; }
    double inputMaxBPM() const { return inputs_[max_bpm].value; }
    // Host thread, during a frame: YES for each input on the first frame of a run, then whenever
    // its value differs (in any bit) from the one at the previous frame. Exact, case-sensitive
    // key comparison; an unknown key answers NO.
    bool didValueForInputKeyChange(std::string_view key) const;
    void setOutputBPM(double value) { writeOutput(bpm, value); }
    void setOutputBeat(double value) { writeOutput(beat, value); }

    // --- Host side: called by the host, never by a patch ---
    // Sets an input port; false for a key that is not an input.
    bool setInputValue(std::string_view key, double value);
    // The value of an output port (0.0 until first written) and whether it was ever written.
    double outputValue(std::string_view key) const;
    bool outputWritten(std::string_view key) const { return outputWrites(key) != 0; }
    // How many times the patch has written the output since the instance was made.
    std::uint64_t outputWrites(std::string_view key) const;
    // Marks a new run: its first frame reports both inputs as changed.
    void hostWillStartRun();
    // Before every frame: decides what didValueForInputKeyChange answers during it, and clears
    // the record of keys asked.
    void hostWillExecuteFrame();
    // The input keys the patch asked about during the current frame, in order (at most eight
    // are kept); unknown keys show as "".
    std::size_t askedKeyCount() const { return asked_count_; }
    std::string_view askedKey(std::size_t i) const;

  private:
    enum Input : std::size_t { min_bpm, max_bpm };
    enum Output : std::size_t { bpm, beat };
    struct InputPort
    {
        double value = 0.0;
        double previous = 0.0; ///< value at the previous frame of the run
        bool changed = false;  ///< the answer for the current frame
    };
    struct OutputPort
    {
        double value = 0.0;
        std::uint64_t writes = 0;
    };
    static constexpr std::size_t max_asked = 8;

    void writeOutput(Output port, double value);
    static int inputIndex(std::string_view key);
    static int outputIndex(std::string_view key);

    std::array<InputPort, 2> inputs_{};
    std::array<OutputPort, 2> outputs_{};
    bool first_frame_of_run_ = false;
    mutable std::array<signed char, max_asked> asked_{};
    mutable std::size_t asked_count_ = 0;
};
