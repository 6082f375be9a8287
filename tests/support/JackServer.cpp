// SPDX-License-Identifier: MIT
#include "support/JackServer.h"

#include "MidiClockOutput.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

// Runs a private jackd for tests and records the MIDI that a client of it receives. JackServer
// builds a name from the PID and this counter, spawns the server and polls it with a short-lived
// client; start() also sets the environment that leads later clients to it, so it comes before a
// JackMidiReceiver is made. The receiver's JACK callbacks fill preallocated buffers and publish
// entries through atomic counts, and the accessors copy only what those counts cover. The recorded
// cycle times also feed a line fit that converts frames to steady-clock time.
std::atomic<int> servers_made{0};

void quiet(const char*) {}

} // namespace

JackServer::JackServer(std::uint32_t period, std::uint32_t rate)
    : name_("velm-test-" + std::to_string(::getpid()) + "-" + std::to_string(servers_made++)),
      period_(period), rate_(rate),
      log_path_((std::filesystem::temp_directory_path() / (name_ + ".log")).string())
{
}

JackServer::~JackServer()
{
    // The server is stopped before its log is removed, as it writes there while it runs. The
    // error_code overload keeps a failed removal from throwing out of the destructor.
    stop();
    std::error_code ignored;
    std::filesystem::remove(log_path_, ignored);
}

bool JackServer::start(std::string* error)
{
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    // Failed probes are expected while the server comes up, so libjack's messages in this process
    // are dropped; the server's own output goes to the log.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    SpawnOptions options;
    // The dummy driver waits a period's time between cycles: real time without hardware.
    const std::uint64_t wait_us = std::uint64_t{period_} * 1'000'000 / rate_;
    // With the defaults the wait is 256 * 1'000'000 / 48000 = 5333 microseconds, fraction dropped.
    // The product is taken in 64 bits because a period above 4294 would overflow 32.
    options.argv = {"jackd",
                    "-n",
                    name_,
                    "-d",
                    "dummy",
                    "-r",
                    std::to_string(rate_),
                    "-p",
                    std::to_string(period_),
                    "-w",
                    std::to_string(wait_us)};
    options.env = environmentWith({"JACK_NO_AUDIO_RESERVATION=1"});
    options.stdout_path = log_path_;
    options.stderr_path = log_path_;
    // A server that ends at once (another server registering beside it, on a machine shared
    // with other tests) is started again, a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            server_ = Subprocess(options);
        } catch (const std::exception& e) {
            if (error != nullptr) {
                *error = std::string("cannot start jackd: ") + e.what();
            }
            return false;
        }
        // Each attempt has its own 10 s limit. The loop also ends as soon as the process has
        // exited, which leads to the next attempt instead of waiting out the time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until && server_.running()) {
            jack_status_t status{};
            // Being able to open a client is the test of readiness, as a running process may not
            // accept clients yet. JackNoStartServer keeps libjack from launching a server itself,
            // which would make the probe succeed against the wrong one.
            jack_client_t* probe = jack_client_open("probe", JackNoStartServer, &status);
            if (probe != nullptr) {
                jack_client_close(probe);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (server_.running()) {
            break; // it runs but does not answer: starting it again would not help
        }
    }
    if (error != nullptr) {
        *error = "jackd -d dummy did not answer within 10 s; its log: " + readFile(log_path_);
    }
    server_.stop();
    return false;
}

void JackServer::stop()
{
    server_.stop();
}

void JackServer::kill()
{
    // SIGKILL cannot be handled, so the server gets no chance to tell its clients. The wait gives
    // the process up to 5 s to be gone before the caller goes on.
    server_.signal(SIGKILL);
    server_.wait(std::chrono::milliseconds(5000));
}

// Keeps the JACK types out of the header. The last three fields belong to process() alone and
// therefore need no atomics.
struct JackMidiReceiver::Impl
{
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
    bool first = true;
    std::uint32_t last_frame32 = 0;
    std::int64_t frame = 0;
};

JackMidiReceiver::JackMidiReceiver(const std::string& name) : impl_(std::make_unique<Impl>())
{
    // Sized once, here, because the callbacks must not allocate on JACK's real-time thread and the
    // accessors may copy while they write. A million cycles of 256 frames at 48000 Hz last about
    // 89 minutes.
    events_.resize(200'000);
    cycles_.resize(1'000'000);
    xrun_frames_.resize(4096);
    jack_status_t status{};
    impl_->client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (impl_->client == nullptr) {
        throw std::runtime_error("the test's MIDI receiver cannot open a JACK client");
    }
    impl_->port =
        jack_port_register(impl_->client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    // JACK takes callbacks only while the client is inactive, so they are set before
    // jack_activate. From activation on, process() may run at once, which is why the buffers are
    // sized first.
    jack_set_process_callback(impl_->client, &JackMidiReceiver::process, this);
    jack_set_xrun_callback(impl_->client, &JackMidiReceiver::xrun, this);
    if (impl_->port == nullptr || jack_activate(impl_->client) != 0) {
        // A constructor that throws gets no destructor call, so the client is closed by hand.
        jack_client_close(impl_->client);
        throw std::runtime_error("the test's MIDI receiver cannot start");
    }
}

int JackMidiReceiver::xrun(void* self)
{
    auto& r = *static_cast<JackMidiReceiver*>(self);
    const std::size_t n = r.xruns_.load(std::memory_order_relaxed);
    // Past the buffer's end the frame is dropped but the count goes on, so xruns() stays complete;
    // xrunFrames() limits the count to the buffer for this reason.
    if (n < r.xrun_frames_.size()) {
        r.xrun_frames_[n] = r.frame_.load(std::memory_order_acquire);
    }
    r.xruns_.store(n + 1, std::memory_order_release);
    return 0;
}

std::vector<std::int64_t> JackMidiReceiver::xrunFrames() const
{
    const std::size_t n = std::min(xruns_.load(std::memory_order_acquire), xrun_frames_.size());
    return {xrun_frames_.begin(), xrun_frames_.begin() + static_cast<std::ptrdiff_t>(n)};
}

JackMidiReceiver::~JackMidiReceiver()
{
    // Closing ends the callbacks before the buffers and Impl they use are destroyed.
    jack_client_close(impl_->client);
}

bool JackMidiReceiver::connectFrom(const std::string& port)
{
    return jack_connect(impl_->client, port.c_str(), jack_port_name(impl_->port)) == 0;
}

std::string JackMidiReceiver::portName() const
{
    return jack_port_name(impl_->port);
}

std::vector<MidiEvent> JackMidiReceiver::events() const
{
    // The acquire pairs with the release in process(): entries below n are completely written and
    // are not touched again, so copying them needs no lock.
    const std::size_t n = count_.load(std::memory_order_acquire);
    return {events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n)};
}

int JackMidiReceiver::process(std::uint32_t nframes, void* self)
{
    auto& r = *static_cast<JackMidiReceiver*>(self);
    Impl& m = *r.impl_;
    jack_nframes_t frame32 = 0;
    jack_time_t cycle_us = 0;
    jack_time_t next_us = 0;
    float period_us = 0.0f;
    jack_get_cycle_times(m.client, &frame32, &cycle_us, &next_us, &period_us);
    const std::int64_t offset_ns = jackToSteadyNs();
    if (m.first) {
        m.first = false;
    } else {
        // JACK's frame counter is 32 bits wide and wraps. The unsigned difference stays right
        // across the wrap: from 4294967040 to 0 it is 256. Frames of cycles this client missed are
        // included, since the difference spans them.
        m.frame += static_cast<std::uint32_t>(frame32 - m.last_frame32);
    }
    m.last_frame32 = frame32;
    r.frame_.store(m.frame, std::memory_order_release);
    const std::size_t c = r.cycle_count_.load(std::memory_order_relaxed);
    // When the buffer is full, cycles are no longer recorded, while the frame count and the events
    // continue.
    if (c < r.cycles_.size()) {
        r.cycles_[c] = {m.frame, static_cast<std::int64_t>(cycle_us) * 1000 + offset_ns};
        r.cycle_count_.store(c + 1, std::memory_order_release);
    }
    const double rate = static_cast<double>(jack_get_sample_rate(m.client));
    void* buffer = jack_port_get_buffer(m.port, nframes);
    const std::uint32_t n = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < n; ++i) {
        jack_midi_event_t e{};
        if (jack_midi_event_get(&e, buffer, i) != 0) {
            continue;
        }
        const std::size_t at = r.count_.load(std::memory_order_relaxed);
        // A full buffer ends recording for good: count_ stays at the size and later events are
        // dropped.
        if (at == r.events_.size()) {
            break;
        }
        MidiEvent& out = r.events_[at];
        out.frame = m.frame + e.time;
        // e.time is the event's offset in frames within the cycle: 48 frames at 48000 Hz add
        // 1'000'000 ns to the cycle's start.
        out.steady_ns = static_cast<std::int64_t>(cycle_us) * 1000 + offset_ns +
                        static_cast<std::int64_t>(static_cast<double>(e.time) * 1e9 / rate);
        // MidiEvent holds three bytes, so a longer message is cut to its first three and size
        // reports the cut length.
        out.size = static_cast<std::uint8_t>(std::min<std::size_t>(e.size, 3));
        for (std::size_t b = 0; b < out.size; ++b) {
            out.bytes[b] = e.buffer[b];
        }
        // Published only after all fields are filled, so a reader never sees a half-written event.
        r.count_.store(at + 1, std::memory_order_release);
    }
    return 0;
}

namespace {

// Least squares ns = a + b * frame through the cycles, about their means (for precision).
struct Line
{
    double frame0 = 0.0;
    double ns0 = 0.0;
    double slope = 0.0; ///< ns per frame
};

// n is passed separately because the vector has its full preallocated size and only the first n
// entries are real. Fewer than two points give no slope, and the all-zero line is returned.
Line fit(const std::vector<std::pair<std::int64_t, std::int64_t>>& cycles, std::size_t n)
{
    Line line;
    if (n < 2) {
        return line;
    }
    // The first cycle is subtracted in integers, before the conversion to double: nanosecond
    // counts above 2^53, about 104 days, would lose their last digits.
    const std::int64_t f_base = cycles[0].first;
    const std::int64_t t_base = cycles[0].second;
    double sf = 0.0;
    double st = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sf += static_cast<double>(cycles[i].first - f_base);
        st += static_cast<double>(cycles[i].second - t_base);
    }
    const double mf = sf / static_cast<double>(n);
    const double mt = st / static_cast<double>(n);
    double sff = 0.0;
    double sft = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double df = static_cast<double>(cycles[i].first - f_base) - mf;
        const double dt = static_cast<double>(cycles[i].second - t_base) - mt;
        sff += df * df;
        sft += df * dt;
    }
    line.frame0 = static_cast<double>(f_base) + mf;
    line.ns0 = static_cast<double>(t_base) + mt;
    // Cycles (0, 0) and (256, 5333333) have means 128 and 2666666.5, so sff is 32768, sft is
    // 682666624 and the slope is about 20833.33 ns per frame.
    line.slope = sft / sff;
    return line;
}

} // namespace

double JackMidiReceiver::steadyNsAt(double frame) const
{
    const Line line = fit(cycles_, cycle_count_.load(std::memory_order_acquire));
    // Evaluated about the mean point, so that the large offsets do not magnify a rounding error in
    // the slope. Until two cycles are recorded the result is 0.
    return line.ns0 + (frame - line.frame0) * line.slope;
}

std::vector<std::pair<std::int64_t, std::int64_t>> JackMidiReceiver::cycles() const
{
    const std::size_t n = cycle_count_.load(std::memory_order_acquire);
    return {cycles_.begin(), cycles_.begin() + static_cast<std::ptrdiff_t>(n)};
}

double JackMidiReceiver::framesPerSecond() const
{
    // Inverts the slope: 20833.33 ns per frame gives 48000 frames per second. It needs at least
    // two recorded cycles to mean anything.
    return 1e9 / fit(cycles_, cycle_count_.load(std::memory_order_acquire)).slope;
}
