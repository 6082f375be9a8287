#!/usr/bin/env bash
# Live figures of the sync outputs against real peers: `velm-metrivox demo --link --midi-connect`
# (or, with SONG=FILE, `listen` on FILE played into a private PulseAudio server) beside a Link peer
# (tools/link-peer-log.cpp, built here against Debian's ableton-link-dev) and a MIDI receiver
# (tools/midi-clock-log.cpp, against libjack-jackd2-dev) on a private `jackd -d dummy`, all inside
# a network namespace of the script's own (`unshare -rn`, loopback up), so no traffic leaves it.
# Both print their beats' and messages' times on CLOCK_MONOTONIC: the receiver times each message
# by JACK's estimate of its frame's time, as a bridge to a hardware port does (a server without
# real-time priority loses milliseconds at an xrun, which the frames alone would not show).
#
# Told beats and tempi come from the program's JSON lines, the Link peer's beats from its session,
# the MIDI beats from the clocks a receiver counts on a whole beat (Start, Song Position Pointer,
# Stop and Continue as a receiver takes them). The program's clock starts at an instant this
# script cannot read to the millisecond, so each series is lined up on the told beats: to the
# whole beat by what it must meet (the first Song Position Pointer goes out with the first told
# beat; the Link session's tempo steps with the told tempo), within the beat by its median offset
# (printed). The figures are then the shares of beats within 5 ms of a told beat, in the told
# bar's place, whose tempo (to the next beat) is within 0.1 BPM of the told tempo current over that
# beat, and of told beats met by exactly one beat (none doubled or dropped), each from SETTLE
# seconds after the first tempo (default 10: the told phase itself settles over the first
# seconds) to the last told beat. The absolute phase is checked by link_tests and sync_tests.
# Last, the told beats' own jitter: how far they lie (rms) from a line through each 8 of them.
#
# SONG plays FILE (any format sox reads) repeated end to end for the whole run: give an excerpt of
# whole bars, so the repeats keep the beat (`sox in.wav out.wav trim FIRST_DOWNBEAT =LAST_DOWNBEAT`).
# Needs a dev or release build, jackd2, libjack-jackd2-dev, ableton-link-dev, g++, python3,
# unshare (util-linux) and,
# with SONG, pulseaudio, pulseaudio-utils and sox.
# Usage: [SONG=FILE] tools/sync-figures.sh [BUILD_DIR] [SECONDS] [-- PROGRAM_ARGS...]
#        (default: build/dev 60)
set -euo pipefail

build=${1:-build/dev}
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : $# ))
[ "${1:-}" = "--" ] && shift
extra=("$@")
program="$build/cli/velm-metrivox"
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -x "$program" ]; then
    echo "sync-figures: no program at $program; build first (cmake --workflow --preset dev)" >&2
    exit 1
fi
song=${SONG:-}
tools=(jackd jack_lsp g++ python3 unshare ip)
[ -n "$song" ] && tools+=(pulseaudio pactl paplay sox soxi)
for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null || {
        echo "sync-figures: needs $tool; install jackd2, libjack-jackd2-dev, g++, python3," \
            "iproute2 and util-linux" \
            "(and with SONG pulseaudio, pulseaudio-utils and sox)" >&2
        exit 1
    }
done
if [ -n "$song" ] && [ ! -r "$song" ]; then
    echo "sync-figures: cannot read the song $song; give SONG=FILE of an audio file" >&2
    exit 2
fi

if [ -z "${SYNC_FIGURES_INSIDE:-}" ]; then
    export SYNC_FIGURES_INSIDE=1
    exec unshare -rn "$0" "$build" "$seconds" -- "${extra[@]}"
fi
ip link set lo up

work=$(mktemp -d)
server="velm-figures-$$"
cleanup() {
    for pid in ${pids:-}; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] && cp -r "$work" "$KEEP"; rm -rf "$work"
}
trap cleanup EXIT
pids=""

g++ -std=c++17 -O2 -DLINK_PLATFORM_LINUX=1 -DLINK_PLATFORM_UNIX=1 -pthread \
    "$here/link-peer-log.cpp" -o "$work/link-peer-log"
g++ -std=c++17 -O2 -pthread "$here/midi-clock-log.cpp" -o "$work/midi-clock-log" -ljack

export JACK_DEFAULT_SERVER="$server" JACK_NO_START_SERVER=1
jackd --no-realtime -n "$server" -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
# Its sleep (the last 5 s) as an argument, so that it outlives the program.
"$work/midi-clock-log" $((seconds + 5)) >"$work/midi.txt" 2>"$work/midi-clock-log.err" &
pids="$pids $!"
for _ in $(seq 100); do
    jack_lsp 2>/dev/null | grep -q '^midi-clock-log:input' && break
    sleep 0.1
done
"$work/link-peer-log" $((seconds + 5)) >"$work/link.txt" &
pids="$pids $!"

command=(demo)
if [ -n "$song" ]; then
    # A private sound server whose null sink's monitor is the default source, as the tests use.
    mkdir -p "$work/pulse/runtime" "$work/pulse/state" "$work/pulse/home"
    cat >"$work/pulse/server.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=virtual_input format=s16le rate=88200 channels=2 norewinds=1
set-default-sink virtual_input
set-default-source virtual_input.monitor
PA
    HOME="$work/pulse/home" PULSE_RUNTIME_PATH="$work/pulse/runtime" \
        PULSE_STATE_PATH="$work/pulse/state" pulseaudio -n -F "$work/pulse/server.pa" \
        --daemonize=no --exit-idle-time=-1 --realtime=false --high-priority=false \
        --log-target=file:"$work/pulse/server.log" &
    pids="$pids $!"
    export PULSE_SERVER="unix:$work/pulse/runtime/native" HOME="$work/pulse/home"
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
    length=$(soxi -D "$song")
    repeats=$(python3 -c "import math, sys; print(math.ceil(($seconds + 5) / float(sys.argv[1])))" \
        "$length")
    sox "$song" -r 88200 -c 2 -b 16 "$work/song.wav" repeat "$repeats"
    paplay --device=virtual_input "$work/song.wav" &
    pids="$pids $!"
    command=(listen)
fi

"$program" "${command[@]}" --link --midi-connect midi-clock-log:input --json --seconds "$seconds" \
    "${extra[@]}" >"$work/told.json" 2>"$work/program.err"
sleep 0.5
grep -h "Link:" "$work/program.err" >&2 || true

python3 - "$work" "${SETTLE:-10}" <<'PY'
import bisect, json, statistics, sys
work = sys.argv[1]
settle = float(sys.argv[2])
told = []    # told beats: (s on the program's clock, place, bpm)
tempos = []  # the told tempo from each line on: (s, bpm or None)
first_tempo = None
for line in open(f"{work}/told.json"):
    j = json.loads(line)
    if "time" not in j:
        continue
    tempos.append((j["time"], j.get("bpm")))
    if j.get("bpm") is not None and first_tempo is None:
        first_tempo = j["time"]
    if j.get("event") == "beat":
        told.append((j["time"], j["beat"], j["bpm"]))
if not told:
    sys.exit("sync-figures: the program told no beats")
told_s = [t for t, _, _ in told]
tempo_s = [t for t, _ in tempos]
period = statistics.median(b - a for a, b in zip(told_s, told_s[1:]))

def nearest(t):
    i = bisect.bisect_left(told_s, t)
    best = min((k for k in (i - 1, i) if 0 <= k < len(told)), key=lambda k: abs(told_s[k] - t))
    return told[best]

def tempo_at(t):
    i = bisect.bisect_right(tempo_s, t) - 1
    return tempos[i][1] if i >= 0 else None

def tempo_over(a, b):
    """The told tempo over [a, b]: each line's tempo weighted by the time it holds."""
    i = max(bisect.bisect_right(tempo_s, a) - 1, 0)
    total = 0.0
    while i < len(tempos) and tempo_s[i] < b:
        start = max(tempo_s[i], a)
        end = min(tempo_s[i + 1] if i + 1 < len(tempos) else b, b)
        if tempos[i][1] is None:
            return None
        total += tempos[i][1] * max(end - start, 0.0)
        i += 1
    return total / (b - a) if b > a else None

def within_beat(series, coarse):
    """The offset (s) taking the series onto the told beats, from a coarse one right to the
    beat: the median of the nearest differences."""
    return statistics.median(t - nearest(t - coarse)[0] for t in series)

def report(name, series, coarse, places=None):
    if not series:
        print(f"{name}: no beats"); return
    off = within_beat(series, coarse)
    rows = [(t - off, i) for i, t in enumerate(series)
            if first_tempo + settle <= t - off <= told_s[-1]]
    n = max(len(rows), 1)
    within = sum(abs(t - nearest(t)[0]) <= 0.005 for t, _ in rows)
    print(f"{name}: offset {off:.4f} s; {within} of {len(rows)} beats within 5 ms of a told beat "
          f"({100.0 * within / n:.1f} %)")
    if places is not None:
        ok = sum(places[i] == nearest(t)[1] for t, i in rows)
        print(f"{name}: {ok} of {len(rows)} beats in the told bar's place ({100.0 * ok / n:.1f} %)")
    ok = m = 0
    for t, i in rows:
        if i + 1 < len(series):
            told_bpm = tempo_over(t, series[i + 1] - off)
            if told_bpm is None:
                continue
            m += 1
            ok += abs(60.0 / max(series[i + 1] - series[i], 1e-9) - told_bpm) <= 0.1
    print(f"{name}: {ok} of {m} beats within 0.1 BPM of the told tempo over the beat "
          f"({100.0 * ok / max(m, 1):.1f} %)")
    lined = [t - off for t in series]
    settled = [b for b in told_s if first_tempo + settle <= b <= told_s[-1] - period]
    one = sum(sum(abs(t - b) < period / 2 for t in lined) == 1 for b in settled)
    print(f"{name}: {one} of {len(settled)} told beats met by exactly one beat "
          f"({100.0 * one / max(len(settled), 1):.1f} %)")

# Link: the session's tempo steps with the told tempo; of the offsets a whole beat apart, the
# one where most beats carry the told tempo of their time, then the most in the told bar's place.
link_t, link_place, link_bpm = [], [], []
for line in open(f"{work}/link.txt"):
    _, ns, place, bpm = line.split()
    link_t.append(int(ns) / 1e9); link_place.append(int(place)); link_bpm.append(float(bpm))
if link_t:
    base = within_beat(link_t, link_t[0] - told_s[0])
    def link_fit(o):
        tempo_ok = sum(tempo_at(t - o) is not None and abs(tempo_at(t - o) - b) < 0.01
                       for t, b in zip(link_t, link_bpm))
        place_ok = sum(p == nearest(t - o)[1] for t, p in zip(link_t, link_place))
        return (tempo_ok, place_ok)
    coarse = max((base + k * period for k in range(-120, 121)), key=link_fit)
else:
    coarse = 0.0
report("link", link_t, coarse, places=link_place)

# midi-clock-log: "NS BYTES...". A receiver's count: Start to 0, Song Position Pointer to its
# sixteenths, clocks move it on while running. A cycle the receiver itself missed (its own xrun:
# the server drops what was sent to it then) shows as a gap of whole clocks between clocks as far
# apart as those on either side; they are counted in, and said.
messages = []
for line in open(f"{work}/midi.txt"):
    fields = line.split()
    if len(fields) >= 2:
        messages.append((int(fields[0]) / 1e9, fields[1:]))
clock_t = [t for t, data in messages if data[0] == "f8"]
lost = {}  # clock time: clocks missed just before it
for i in range(2, len(clock_t) - 1):
    around = 0.5 * ((clock_t[i - 1] - clock_t[i - 2]) + (clock_t[i + 1] - clock_t[i]))
    ratio = (clock_t[i] - clock_t[i - 1]) / around
    if ratio > 1.8 and abs(ratio - round(ratio)) < 0.2:
        lost[clock_t[i]] = round(ratio) - 1
spp, midi_t, midi_place = None, [], []
running, position, missed = False, 0, 0
for t, data in messages:
    if data[0] == "fa":
        running, position = True, 0
    elif data[0] == "fb":
        running = True
    elif data[0] == "fc":
        running = False
    elif data[0] == "f2" and len(data) == 3:
        spp = t if spp is None else spp
        position = 6 * (int(data[1], 16) | int(data[2], 16) << 7)
    elif data[0] == "f8" and running:
        if t in lost:
            position += lost[t]
            missed += lost[t]
        if position % 24 == 0:
            midi_t.append(t); midi_place.append(position // 24 % 4)
        position += 1
# The first Song Position Pointer goes out in the first cycle after the first told beat.
report("midi", midi_t, (spp - told_s[0]) if spp is not None else 0.0, places=midi_place)
if missed:
    print(f"midi: the receiver missed {missed} clocks in its own xruns (counted in above)")
print(f"told: {len(told)} beats from {told_s[0]:.3f} s to {told_s[-1]:.3f} s; first tempo at "
      f"{first_tempo:.3f} s; figures from {settle:.0f} s after it")
# The told beats' own jitter: each settled beat against the least-squares line through the 8
# told beats it is one of (every such run of 8), rms.
steady = [b for b in told_s if b >= first_tempo + settle]
dev = []
for i in range(len(steady) - 7):
    run = steady[i:i + 8]
    mean = sum(run) / 8.0
    slope = sum((k - 3.5) * (b - mean) for k, b in enumerate(run)) / 42.0
    dev += [b - (mean + slope * (k - 3.5)) for k, b in enumerate(run)]
if dev:
    rms = (sum(d * d for d in dev) / len(dev)) ** 0.5
    print(f"told: the beats lie {1000.0 * rms:.2f} ms rms off a line through each 8 of them")
PY
