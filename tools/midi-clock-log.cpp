// SPDX-License-Identifier: MIT
// midi-clock-log: a JACK client with one MIDI input port, "midi-clock-log:input", that prints
// each real-time and song position message as it comes, for tools/sync-figures.sh: "NS BYTES..."
// with NS the message's time on CLOCK_MONOTONIC (JACK's estimate of its frame's time, read beside
// that clock each cycle, as a bridge to a hardware port times it) and BYTES in hex. Runs until
// SECONDS pass. Built by the script against Debian's libjack-jackd2-dev.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

struct Message
{
    std::int64_t ns;
    std::uint8_t size;
    std::uint8_t bytes[3];
};

jack_client_t* client = nullptr;
jack_port_t* port = nullptr;
jack_ringbuffer_t* ring = nullptr;

std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int process(jack_nframes_t nframes, void*)
{
    void* buffer = jack_port_get_buffer(port, nframes);
    const std::int64_t jack_to_monotonic_ns =
        monotonicNs() - static_cast<std::int64_t>(jack_get_time()) * 1000;
    const jack_nframes_t first = jack_last_frame_time(client);
    const std::uint32_t n = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < n; ++i) {
        jack_midi_event_t event{};
        if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0 || event.size > 3) {
            continue;
        }
        Message m{};
        m.ns = static_cast<std::int64_t>(jack_frames_to_time(client, first + event.time)) * 1000 +
               jack_to_monotonic_ns;
        m.size = static_cast<std::uint8_t>(event.size);
        for (std::size_t k = 0; k < event.size; ++k) {
            m.bytes[k] = event.buffer[k];
        }
        if (jack_ringbuffer_write_space(ring) >= sizeof m) {
            jack_ringbuffer_write(ring, reinterpret_cast<const char*>(&m), sizeof m);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    jack_status_t status{};
    client = jack_client_open("midi-clock-log", JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "midi-clock-log: no JACK server to join (status 0x%x)\n",
                     static_cast<unsigned>(status));
        return 1;
    }
    port = jack_port_register(client, "input", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    ring = jack_ringbuffer_create(1 << 20);
    if (port == nullptr || ring == nullptr || jack_set_process_callback(client, process, nullptr) ||
        jack_activate(client) != 0) {
        std::fprintf(stderr, "midi-clock-log: cannot register and start the input port\n");
        return 1;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Message m{};
    while (std::chrono::steady_clock::now() < until) {
        while (jack_ringbuffer_read_space(ring) >= sizeof m) {
            jack_ringbuffer_read(ring, reinterpret_cast<char*>(&m), sizeof m);
            std::printf("%lld", static_cast<long long>(m.ns));
            for (int k = 0; k < m.size; ++k) {
                std::printf(" %02x", m.bytes[k]);
            }
            std::printf("\n");
        }
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    jack_client_close(client);
    return 0;
}
