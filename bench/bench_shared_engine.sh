#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What running on the shared library costs the program: `velm-metrivox analyze` on a 10-minute
# file (44100 Hz stereo 16-bit WAV of pink noise pulsed at 120 BPM, made with sox), the program as
# built (the engine in libvelm-metrivox.so.0) against velm-metrivox-static (the same program with
# the engine's static layers linked in), in turn, RUNS times each (default 9). Prints the median
# CPU seconds (user + system, the worker process included) and wall seconds of each, and the
# median of the run-by-run ratios shared / static. Both must tell the same events.
#
# Needs a release build with benchmarks (cmake --preset release && cmake --build --preset
# release), sox and /usr/bin/time.
# Usage: bench/bench_shared_engine.sh [BUILD_DIR]      (default: build/release)
set -euo pipefail

build=${1:-build/release}
runs=${RUNS:-9}
shared="$build/cli/velm-metrivox"
static="$build/lib/velm-metrivox-static"
missing=()
command -v sox >/dev/null || missing+=(sox)
[ -x /usr/bin/time ] || missing+=(time)
if [ "${#missing[@]}" -gt 0 ]; then
    echo "bench_shared_engine: needs sox and /usr/bin/time; missing: ${missing[*]};" \
        "install with apt-get install ${missing[*]} (as root), then run this again" >&2
    exit 1
fi
for program in "$shared" "$static"; do
    [ -x "$program" ] || {
        echo "bench_shared_engine: $program is missing; build the release preset first" \
            "(cmake --preset release && cmake --build --preset release)" >&2
        exit 1
    }
done
ldd "$shared" | grep -q 'libvelm-metrivox\.so\.0 =>' ||
    { echo "bench_shared_engine: $shared does not load libvelm-metrivox.so.0" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sox -n -r 44100 -c 2 -b 16 "$work/10min.wav" synth 600 pinknoise tremolo 2 90 2>/dev/null

# The same events from both, or the timing compares different work.
"$shared" analyze --events "$work/10min.wav" >"$work/shared.events"
"$static" analyze --events "$work/10min.wav" >"$work/static.events"
cmp -s "$work/shared.events" "$work/static.events" ||
    { echo "bench_shared_engine: the two programs tell different events" >&2; exit 1; }

# One run: "wall_seconds cpu_seconds" of the command (its output thrown away).
measure()
{
    /usr/bin/time -f "%e %U %S" -o "$work/time" "$1" analyze "$work/10min.wav" >/dev/null 2>&1
    tail -n 1 "$work/time" | awk '{ print $1, $2 + $3 }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

measure "$shared" >/dev/null # warm-up: the file and both programs in the page cache
measure "$static" >/dev/null
: >"$work/runs"
for _ in $(seq "$runs"); do
    echo "$(measure "$shared") $(measure "$static")" >>"$work/runs"
done
# Columns: shared wall, shared cpu, static wall, static cpu.
col() { awk -v c="$1" '{ print $c }' "$work/runs" | median; }
ratio() { awk -v a="$1" -v b="$2" '{ print $a / $b }' "$work/runs" | median; }
echo "analyze, 10-minute file, medians of $runs runs in turn:"
printf '  %-34s cpu %6.3f s   wall %6.3f s\n' "on libvelm-metrivox.so.0" "$(col 2)" "$(col 1)"
printf '  %-34s cpu %6.3f s   wall %6.3f s\n' "engine linked in (static)" "$(col 4)" "$(col 3)"
printf '  %-34s cpu %6.4f     wall %6.4f\n' "shared / static, run by run" "$(ratio 2 4)" "$(ratio 1 3)"
