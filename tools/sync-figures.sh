#!/usr/bin/env bash
# Live figures of the sync outputs against real peers: `velm-metrivox demo --link --midi-connect`
# (or `listen`, with ARGS) beside a Link peer (tools/link-peer-log.cpp, built here against
# Debian's ableton-link-dev) and jackd2's jack_midi_dump on a private `jackd -d dummy`, all inside
# a network namespace of the script's own (`unshare -rn`, loopback up), so no traffic leaves it.
#
# Told beats come from the program's JSON lines, the Link peer's beats from its session, the MIDI
# beats from every 24th clock after Start. The program's clock starts at an instant this script
# cannot read to the millisecond, so each series is lined up on the told beats by its median
# offset (printed); the figures are then the shares of beats within 5 ms of a told beat, of Link
# beats in the told bar's place, and of MIDI beats whose tempo (24 clocks) is within 0.1 BPM of
# the told tempo, each from SETTLE seconds after the first tempo (default 10: the told phase itself
# settles over the first seconds) to the last told beat. The
# absolute phase is checked by link_tests and sync_tests.
#
# Needs a dev or release build, jackd2, ableton-link-dev, g++, python3 and unshare (util-linux).
# Usage: tools/sync-figures.sh [BUILD_DIR] [SECONDS] [-- PROGRAM_ARGS...]  (default: build/dev 60)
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
for tool in jackd jack_midi_dump jack_lsp g++ python3 unshare ip; do
    command -v "$tool" >/dev/null || {
        echo "sync-figures: needs $tool; install jackd2, g++, python3, iproute2 and util-linux" >&2
        exit 1
    }
done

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

export JACK_DEFAULT_SERVER="$server" JACK_NO_START_SERVER=1
jackd --no-realtime -n "$server" -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
pids="$pids $!"
for _ in $(seq 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.1; done
jack_midi_dump -a dump >"$work/midi.txt" 2>/dev/null &
pids="$pids $!"
for _ in $(seq 100); do jack_lsp 2>/dev/null | grep -q '^dump:' && break; sleep 0.1; done
"$work/link-peer-log" $((seconds + 5)) >"$work/link.txt" &
pids="$pids $!"

"$program" demo --link --midi-connect dump:input --json --seconds "$seconds" "${extra[@]}" \
    >"$work/told.json" 2>"$work/program.err"
sleep 0.5
grep -h "Link:" "$work/program.err" >&2 || true

python3 - "$work" "${SETTLE:-10}" <<'PY'
import json, statistics, sys
work = sys.argv[1]
settle = float(sys.argv[2])
told = []  # (s on the program's clock, place, bpm)
first_tempo = None
for line in open(f"{work}/told.json"):
    j = json.loads(line)
    if j.get("bpm") is not None and first_tempo is None:
        first_tempo = j["time"]
    if j.get("event") == "beat":
        told.append((j["time"], j["beat"], j["bpm"]))
if not told:
    sys.exit("sync-figures: the program told no beats")
told_s = [t for t, _, _ in told]

def nearest(t):
    import bisect
    i = bisect.bisect_left(told_s, t)
    best = min((k for k in (i - 1, i) if 0 <= k < len(told)), key=lambda k: abs(told_s[k] - t))
    return told[best]

def line_up(series):
    """Offset (s) taking the series onto the told beats: the median of the nearest differences,
    found from a coarse start by cross-matching every pair once."""
    diffs = sorted(b - a for b in series[:40] for a in told_s[:80])
    # the densest 20 ms window of differences is the offset
    best, count = 0.0, -1
    j = 0
    for i in range(len(diffs)):
        while diffs[i] - diffs[j] > 0.02:
            j += 1
        if i - j > count:
            best, count = diffs[(i + j) // 2], i - j
    return statistics.median(t - nearest(t - best)[0] for t in series) if series else 0.0

def report(name, series, places=None, tempos=None):
    if not series:
        print(f"{name}: no beats"); return
    off = line_up(series)
    def rows_at(o):
        return [(t - o, i) for i, t in enumerate(series)
                if t - o >= first_tempo + settle and t - o <= told_s[-1]]
    if places is not None:
        # Beats repeat: of the offsets a whole beat apart, the one that lines up the bars.
        period = statistics.median(b - a for a, b in zip(told_s, told_s[1:]))
        off = max((off + k * period for k in range(-3, 4)),
                  key=lambda o: sum(places[i] == nearest(t)[1] for t, i in rows_at(o)))
    rows = rows_at(off)
    within = sum(abs(t - nearest(t)[0]) <= 0.005 for t, _ in rows)
    print(f"{name}: offset {off:.4f} s; {within} of {len(rows)} beats within 5 ms of a told beat "
          f"({100.0 * within / max(len(rows), 1):.1f} %)")
    if places is not None:
        ok = sum(places[i] == nearest(t)[1] for t, i in rows)
        print(f"{name}: {ok} of {len(rows)} beats in the told bar's place ({100.0 * ok / max(len(rows), 1):.1f} %)")
    if tempos is not None:
        ok = n = 0
        for t, i in rows:
            if i + 1 < len(series):
                bpm = 60.0 / max(series[i + 1] - series[i], 1e-9)
                n += 1
                ok += abs(bpm - nearest(t)[2]) <= 0.1
        print(f"{name}: {ok} of {n} beats within 0.1 BPM of the told tempo ({100.0 * ok / max(n, 1):.1f} %)")

link_t, link_place = [], []
for line in open(f"{work}/link.txt"):
    _, ns, place, _ = line.split()
    link_t.append(int(ns) / 1e9); link_place.append(int(place))
report("link", link_t, places=link_place)

# jack_midi_dump: "FRAME: BYTES" with the frame of the server (48 kHz)
clocks, started = [], False
for line in open(f"{work}/midi.txt"):
    if ":" not in line: continue
    frame, data = line.split(":", 1)
    data = data.split()
    if not data: continue
    if data[0] == "fa": started = True; clocks = []
    if data[0] == "f8" and started: clocks.append(int(frame) / 48000.0)
midi_beats = clocks[::24]
report("midi", midi_beats, tempos=True)
print(f"told: {len(told)} beats from {told_s[0]:.3f} s to {told_s[-1]:.3f} s; first tempo at "
      f"{first_tempo:.3f} s; figures from {settle:.0f} s after it")
PY
