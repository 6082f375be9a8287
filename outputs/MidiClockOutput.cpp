// SPDX-License-Identifier: MIT
#include "MidiClockOutput.h"

#include <fmt/format.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <system_error>

namespace {

constexpr const char* port_short_name = "midi_clock";
// A song position counts sixteenths, six clocks each, 14 bits of them (wrapped at whole bars).
constexpr std::int64_t clocks_per_sixteenth = 6;
constexpr std::int64_t song_positions = 1 << 14;

std::int64_t ceilDiv(std::int64_t a, std::int64_t b)
{
    return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

std::int64_t steadyNowNs()
{
    return std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

std::int64_t threadCpuNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void quiet(const char*) {}

} // namespace

std::int64_t jackToSteadyNs()
{
    constexpr std::int64_t close_ns = 20'000; // a gap this small moves the time by 10 us at most
    std::int64_t best_gap = 0;
    std::int64_t best = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::int64_t before = steadyNowNs();
        const auto jack_ns = static_cast<std::int64_t>(jack_get_time()) * 1000;
        const std::int64_t after = steadyNowNs();
        if (attempt == 0 || after - before < best_gap) {
            best_gap = after - before;
            best = before + best_gap / 2 - jack_ns;
        }
        if (best_gap <= close_ns) {
            break;
        }
    }
    return best;
}

struct MidiClockOutput::Jack
{
    jack_client_t* client = nullptr;
    jack_port_t* port = nullptr;
};

MidiClockOutput::MidiClockOutput(const BeatClock& clock,
                                 CommandClock command,
                                 MidiClockSettings settings)
    : clock_(clock), command_(command), settings_(std::move(settings))
{
}

MidiClockOutput::~MidiClockOutput()
{
    stop();
}

std::string MidiClockOutput::portName() const
{
    return settings_.client_name + ":" + port_short_name;
}

MidiClockLoad MidiClockOutput::load() const
{
    return {cycles_.load(std::memory_order_relaxed), total_ns_.load(std::memory_order_relaxed),
            worst_ns_.load(std::memory_order_relaxed)};
}

bool MidiClockOutput::start(std::string& error)
{
    if (jack_ != nullptr) {
        error = "velm-metrivox: the MIDI clock was started twice";
        return false;
    }
    // libjack reports each failed attempt on standard error; the program says what failed itself.
    jack_set_error_function(quiet);
    jack_set_info_function(quiet);
    if (!open(error)) {
        return false;
    }
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        close();
        error = "velm-metrivox: cannot start the MIDI clock's thread; try again without "
                "--midi-clock";
        return false;
    }
    return true;
}

bool MidiClockOutput::open(std::string& error)
{
    jack_status_t status{};
    jack_client_t* client =
        jack_client_open(settings_.client_name.c_str(), JackNoStartServer, &status);
    if (client == nullptr) {
        if ((status & JackServerFailed) != 0) {
            error = "velm-metrivox: no JACK server is running; start one (jackd -d alsa, or "
                    "PipeWire's JACK) or leave out --midi-clock";
        } else {
            error = fmt::format("velm-metrivox: the JACK server refused the MIDI clock's client "
                                "\"{}\" (status 0x{:x}); check the server, or leave out "
                                "--midi-clock",
                                settings_.client_name, static_cast<unsigned>(status));
        }
        return false;
    }
    jack_port_t* port = jack_port_register(client, port_short_name, JACK_DEFAULT_MIDI_TYPE,
                                           JackPortIsOutput | JackPortIsTerminal, 0);
    if (port == nullptr) {
        jack_client_close(client);
        error = "velm-metrivox: JACK would not register the MIDI clock's port; check the server, "
                "or leave out --midi-clock";
        return false;
    }
    // The callback's state starts afresh with each client: Song Position Pointer, then Start.
    schedule_.reset();
    stop_written_.store(false, std::memory_order_relaxed);
    sample_rate_.store(jack_get_sample_rate(client), std::memory_order_relaxed);
    period_.store(jack_get_buffer_size(client), std::memory_order_relaxed);
    jack_set_process_callback(client, &MidiClockOutput::processThunk, this);
    jack_on_info_shutdown(
        client,
        [](jack_status_t, const char*, void* self) {
            static_cast<MidiClockOutput*>(self)->alive_.store(false, std::memory_order_release);
        },
        this);
    jack_ = new Jack{client, port};
    alive_.store(true, std::memory_order_release);
    if (jack_activate(client) != 0) {
        close();
        error = "velm-metrivox: JACK would not start the MIDI clock's client; check the server, "
                "or leave out --midi-clock";
        return false;
    }
    if (!settings_.connect.empty()) {
        const std::string own = jack_port_name(port);
        const int result = jack_connect(client, own.c_str(), settings_.connect.c_str());
        if (result != 0 && result != EEXIST) {
            close();
            error = fmt::format("velm-metrivox: cannot connect the MIDI clock to the JACK port "
                                "\"{}\"; `jack_lsp -t` lists the ports (give a MIDI input)",
                                settings_.connect);
            return false;
        }
    }
    return true;
}

void MidiClockOutput::close()
{
    if (jack_ == nullptr) {
        return;
    }
    alive_.store(false, std::memory_order_release);
    jack_client_close(jack_->client);
    delete jack_;
    jack_ = nullptr;
}

std::string_view MidiClockOutput::takeNotice()
{
    switch (static_cast<Notice>(
        notice_.exchange(static_cast<int>(Notice::none), std::memory_order_acq_rel))) {
    case Notice::lost:
        return "velm-metrivox: the JACK server went away; the MIDI clock tries again every second";
    case Notice::back:
        return "velm-metrivox: the JACK server is back; the MIDI clock starts again (Song "
               "Position Pointer 0, Start on the next bar)";
    case Notice::none:
        break;
    }
    return {};
}

void MidiClockOutput::watch()
{
    using namespace std::chrono_literals;
    auto next_try = std::chrono::steady_clock::now();
    bool lost = false;
    while (!stopping_.load(std::memory_order_acquire)) {
        if (!lost && !alive_.load(std::memory_order_acquire)) {
            // The server went away: the client is dead, let it go and try every second.
            lost = true;
            close();
            notice_.store(static_cast<int>(Notice::lost), std::memory_order_release);
            next_try = std::chrono::steady_clock::now() + 1s;
        }
        if (lost && std::chrono::steady_clock::now() >= next_try) {
            std::string ignored;
            if (open(ignored)) {
                lost = false;
                notice_.store(static_cast<int>(Notice::back), std::memory_order_release);
            } else {
                next_try += 1s;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
}

void MidiClockOutput::stop()
{
    stopping_.store(true, std::memory_order_release);
    if (watcher_.joinable()) {
        watcher_.join();
    }
    if (jack_ != nullptr && alive_.load(std::memory_order_acquire)) {
        stop_asked_.store(true, std::memory_order_release);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!stop_written_.load(std::memory_order_acquire) &&
               alive_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The cycle that carries Stop must be over before the client goes.
        std::this_thread::sleep_for(
            std::chrono::milliseconds(1 + 2000 * static_cast<std::int64_t>(period()) /
                                              std::max<std::uint32_t>(sampleRate(), 1)));
    }
    close();
}

int MidiClockOutput::processThunk(std::uint32_t nframes, void* self)
{
    return static_cast<MidiClockOutput*>(self)->process(nframes);
}

// --- The schedule ---

void MidiClockSchedule::reset()
{
    MidiClockSchedule fresh;
    fresh.clocks_ = clocks_;
    fresh.late_clocks_ = late_clocks_;
    fresh.skipped_clocks_ = skipped_clocks_;
    fresh.resumes_ = resumes_;
    *this = fresh;
}

std::size_t MidiClockSchedule::cycle(const Cycle& c, const BeatClockState& s, Messages& out)
{
    std::size_t n = 0;
    auto put = [&](std::int64_t offset, std::initializer_list<std::uint8_t> bytes) {
        if (n == out.size()) {
            return;
        }
        MidiClockMessage& m = out[n++];
        m.offset = static_cast<std::uint32_t>(std::clamp<std::int64_t>(offset, 0, c.nframes - 1));
        m.size = static_cast<std::uint8_t>(bytes.size());
        std::copy(bytes.begin(), bytes.end(), m.bytes.begin());
    };

    if (!mapped_) {
        frame_ = 0;
        mapped_ = true;
        map_.reset(c.rate, map_tau_s);
    } else {
        // Unsigned difference: counts on across the 32-bit frame time's wrap.
        frame_ += static_cast<std::uint32_t>(c.frame32 - last_frame32_);
    }
    last_frame32_ = c.frame32;
    // Frames are the time base: ticks land on whole frames, placed by the map from the frames
    // to the command's clock. A cycle far off the map is a jump (the server stalled, the clock
    // stepped): the map starts again from it.
    if (std::fabs(static_cast<double>(c.cycle_ns) - map_.nsAt(frame_)) >
            static_cast<double>(remap_threshold_ns) &&
        map_.settled()) {
        map_.restart();
    }
    map_.add(frame_, static_cast<double>(c.cycle_ns));
    // The first line waits a second for the estimates' jitter to average out; after a jump the
    // new line keeps the old one's rate, which is the card's: no wait then.
    map_ready_ = map_ready_ || map_.settled();
    if (!s.started || !(s.aligned || begun_) || !map_ready_) {
        // Begins once the beat clock's phase comes from a told beat, so that Start lands on a bar
        // the music has, not on a provisional one.
        return n;
    }

    // Events written now sound after the port's playback latency.
    const std::int64_t heard_frame = frame_ + c.latency;
    // Clocks count past relabelled bars: clock k is at the position k / 24 + bar_shift.
    const auto shift_ticks = static_cast<std::int64_t>(std::llround(s.bar_shift * clocks_per_beat));
    // Clocks in the told bar (of 3 or 4 beats): Start lands on its beat 1.
    const std::int64_t per_bar = (s.beats_per_bar == 3 ? 3 : 4) * clocks_per_beat;
    // The song position wraps at whole bars of it.
    const std::int64_t wrap_positions =
        song_positions - song_positions % (per_bar / clocks_per_sixteenth);
    // Frame (at the heard side) of a beat position; and its inverse.
    auto frameOf = [&](double beat) {
        return map_.frameAt(s.nsAtBeat(beat)) - static_cast<double>(c.latency);
    };
    auto tickNow = [&] {
        const double beat =
            s.beatAt(static_cast<std::int64_t>(std::llround(map_.nsAt(heard_frame))));
        return static_cast<std::int64_t>(std::ceil(beat * clocks_per_beat)) - shift_ticks;
    };
    // The song position (sixteenths since Start's bar, 14 bits, wrapped at whole bars) of a clock.
    auto songPosition = [&](std::int64_t tick) {
        const std::int64_t sixteenths = (tick + shift_ticks - start_tick_) / clocks_per_sixteenth;
        return ((sixteenths % wrap_positions) + wrap_positions) % wrap_positions;
    };
    auto putPosition = [&](std::int64_t offset, std::int64_t sixteenths) {
        put(offset, {stop_message});
        put(offset, {song_position, static_cast<std::uint8_t>(sixteenths & 0x7F),
                     static_cast<std::uint8_t>(sixteenths >> 7)});
    };
    if (!begun_) {
        // The first cycle with a tempo: song position 0, clocks from the next one, Start with
        // the clock of the next bar's beat 1.
        put(0, {song_position, 0x00, 0x00});
        next_tick_ = tickNow();
        start_tick_ =
            std::max<std::int64_t>(ceilDiv(next_tick_ + shift_ticks, per_bar) * per_bar, 0);
        shift_ticks_ = shift_ticks;
        begun_ = true;
    } else if (shift_ticks != shift_ticks_) {
        // A relabelled bar: the clocks go on where they were, and once started the receiver is
        // told the new position on the next sixteenth, as after a stall.
        shift_ticks_ = shift_ticks;
        relabel_due_ = start_sent_;
    }
    if (const std::int64_t now_tick = tickNow(); next_tick_ < now_tick - max_late_clocks) {
        // A stall: the missed clocks are not sent (a receiver would race ahead); the clocks go on
        // from now. Once started, the receiver is told where: the next sixteenth's song position.
        std::int64_t resume = now_tick;
        if (start_sent_) {
            resume = start_tick_ - shift_ticks +
                     ceilDiv(now_tick + shift_ticks - start_tick_, clocks_per_sixteenth) *
                         clocks_per_sixteenth;
            putPosition(0, songPosition(resume));
            continue_due_ = true;
            relabel_due_ = false;
        }
        skipped_clocks_ += static_cast<std::uint64_t>(resume - next_tick_);
        ++resumes_;
        next_tick_ = resume;
    }

    const std::int64_t end_frame = frame_ + c.nframes;
    for (int k = 0; k < max_clocks_per_cycle; ++k) {
        const double tick_beat =
            static_cast<double>(next_tick_ + shift_ticks) / static_cast<double>(clocks_per_beat);
        const auto at = static_cast<std::int64_t>(std::llround(frameOf(tick_beat)));
        if (at >= end_frame) {
            break;
        }
        // A clock whose frame is already past (the cycle came late) goes out at once. One frame
        // is the map's rounding from one cycle to the next.
        if (at < frame_ - 1) {
            ++late_clocks_;
        }
        const std::int64_t offset = at - frame_;
        if (relabel_due_ && (next_tick_ + shift_ticks - start_tick_) % clocks_per_sixteenth == 0) {
            putPosition(offset, songPosition(next_tick_));
            relabel_due_ = false;
            continue_due_ = true;
        }
        if (continue_due_) {
            put(offset, {continue_message});
            continue_due_ = false;
        } else if (!start_sent_ && next_tick_ + shift_ticks >= start_tick_ &&
                   (next_tick_ + shift_ticks) % per_bar == 0) {
            put(offset, {start_message});
            start_sent_ = true;
        }
        put(offset, {timing_clock});
        ++clocks_;
        ++next_tick_;
    }
    return n;
}

// --- The process callback ---

// JACK's process thread; allocates nothing; takes no lock.
int MidiClockOutput::process(std::uint32_t nframes)
{
    const std::int64_t cpu_from = threadCpuNs();
    jack_client_t* client = jack_->client;
    void* buffer = jack_port_get_buffer(jack_->port, nframes);
    jack_midi_clear_buffer(buffer);

    jack_nframes_t frame32 = 0;
    jack_time_t cycle_us = 0;
    jack_time_t next_us = 0;
    float period_us = 0.0f;
    jack_get_cycle_times(client, &frame32, &cycle_us, &next_us, &period_us);
    // JACK's own estimate of the cycle's start on the command's clock: its clock read beside ours.
    const std::int64_t jack_to_steady_ns = jackToSteadyNs();
    jack_latency_range_t latency{};
    jack_port_get_latency_range(jack_->port, JackPlaybackLatency, &latency);
    const MidiClockSchedule::Cycle cycle{
        .frame32 = frame32,
        .nframes = nframes,
        .cycle_ns = static_cast<std::int64_t>(cycle_us) * 1000 + jack_to_steady_ns -
                    command_.epoch.time_since_epoch() / std::chrono::nanoseconds(1),
        .rate = static_cast<double>(jack_get_sample_rate(client)),
        .latency = latency.max};

    BeatClockState s;
    if (clock_.tryState(s)) {
        last_state_ = s;
    } else {
        s = last_state_;
    }

    if (stop_asked_.load(std::memory_order_acquire)) {
        if (!stop_written_.load(std::memory_order_relaxed)) {
            const jack_midi_data_t stop[] = {stop_message};
            jack_midi_event_write(buffer, 0, stop, 1);
            stop_written_.store(true, std::memory_order_release);
        }
    } else {
        const std::size_t n = schedule_.cycle(cycle, s, messages_);
        for (std::size_t i = 0; i < n; ++i) {
            const MidiClockMessage& m = messages_[i];
            jack_midi_event_write(buffer, m.offset, m.bytes.data(), m.size);
        }
        clocks_sent_.store(schedule_.clocks(), std::memory_order_relaxed);
        late_clocks_.store(schedule_.lateClocks(), std::memory_order_relaxed);
        skipped_clocks_.store(schedule_.skippedClocks(), std::memory_order_relaxed);
        resumes_.store(schedule_.resumes(), std::memory_order_relaxed);
    }

    const auto spent = static_cast<std::uint64_t>(threadCpuNs() - cpu_from);
    cycles_.fetch_add(1, std::memory_order_relaxed);
    total_ns_.fetch_add(spent, std::memory_order_relaxed);
    if (spent > worst_ns_.load(std::memory_order_relaxed)) {
        worst_ns_.store(spent, std::memory_order_relaxed);
    }
    return 0;
}
