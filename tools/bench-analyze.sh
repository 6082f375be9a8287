#!/usr/bin/env bash
# Whole-command timing of `velm-metrivox analyze` on a 10-minute file (44100 Hz stereo 16-bit
# WAV of pink noise pulsed at 120 BPM, made with sox) against the bare decode + resample of the
# same file (bench_analyze --bare-decode, the floor), the decode + resample with the plug-in's
# frames and nothing told (bench_analyze --plugin-only: what the detector alone adds), `aubio
# tempo FILE` and `soundstretch FILE -bpm`; then the peak memory of analyze on a 1-minute and a
# 30-minute file.
# Runs alternate command by command, and each figure is the median of RUNS runs (default 5):
# wall seconds, and CPU seconds (user + system, the worker process and threads included).
#
# Needs a release build with benchmarks (cmake --preset release && cmake --build build/release),
# sox and /usr/bin/time; the peers come from Debian's aubio-tools and soundstretch, installed for
# this benchmark only (apt-get install aubio-tools soundstretch); a peer that is missing is left
# out.
#
# Usage: tools/bench-analyze.sh [BUILD_DIR]      (default: build/release)
set -euo pipefail

build=${1:-build/release}
runs=${RUNS:-5}
program="$build/cli/velm-metrivox"
bare="$build/analyze/bench_analyze"
# The tools first, so that a missing one is not taken for a missing build.
missing=()
command -v sox >/dev/null || missing+=(sox)
[ -x /usr/bin/time ] || missing+=(time)
if [ "${#missing[@]}" -gt 0 ]; then
    echo "bench-analyze: needs sox and /usr/bin/time; missing: ${missing[*]}; install with apt-get install ${missing[*]}" \
        "(as root), then run this again" >&2
    exit 1
fi
for tool in "$program" "$bare"; do
    [ -x "$tool" ] || {
        echo "bench-analyze: $tool is missing; build the release preset first" \
            "(cmake --preset release && cmake --build --preset release)" >&2
        exit 1
    }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
make_file() { sox -n -r 44100 -c 2 -b 16 "$work/$1.wav" synth "$2" pinknoise tremolo 2 90; }
make_file 10min 600

names=("analyze" "bare decode + resample" "plug-in frames alone")
commands=("$program analyze $work/10min.wav" "$bare --bare-decode $work/10min.wav"
    "$bare --plugin-only $work/10min.wav")
if command -v aubio >/dev/null; then
    names+=("aubio tempo"); commands+=("aubio tempo $work/10min.wav")
fi
if command -v soundstretch >/dev/null; then
    names+=("soundstretch -bpm"); commands+=("soundstretch $work/10min.wav -bpm")
fi

# One run: "wall_seconds peak_kib cpu_seconds" of the command (its output thrown away).
measure() {
    # shellcheck disable=SC2086 # the command is split into words on purpose
    /usr/bin/time -f "%e %M %U %S" -o "$work/time" $1 >/dev/null 2>&1 || true
    tail -n 1 "$work/time" | awk '{ print $1, $2, $3 + $4 }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for i in "${!commands[@]}"; do : >"$work/wall.$i"; : >"$work/cpu.$i"; done
for _ in $(seq "$runs"); do
    for i in "${!commands[@]}"; do
        measure "${commands[$i]}" >"$work/run"
        awk '{ print $1 }' "$work/run" >>"$work/wall.$i"
        awk '{ print $3 }' "$work/run" >>"$work/cpu.$i"
    done
done

echo "10-minute file, median wall seconds of $runs runs:"
floor=$(median <"$work/wall.1")
mine=$(median <"$work/wall.0")
for i in "${!commands[@]}"; do
    m=$(median <"$work/wall.$i")
    awk -v n="${names[$i]}" -v m="$m" -v f="$floor" -v a="$mine" \
        'BEGIN { printf "  %-24s %7.2f s   x%.2f of the bare decode   analyze / this: %.2f\n", n, m, m / f, a / m }'
done
echo "10-minute file, median CPU seconds (user + system) of $runs runs:"
floor=$(median <"$work/cpu.1")
mine=$(median <"$work/cpu.0")
for i in "${!commands[@]}"; do
    m=$(median <"$work/cpu.$i")
    awk -v n="${names[$i]}" -v m="$m" -v f="$floor" -v a="$mine" \
        'BEGIN { printf "  %-24s %7.2f s   x%.2f of the bare decode   analyze / this: %.2f\n", n, m, m / f, a / m }'
done

make_file 1min 60
make_file 30min 1800
echo "Peak memory of analyze (largest process, median of $runs runs):"
for f in 1min 30min; do
    : >"$work/peak"
    for _ in $(seq "$runs"); do
        measure "$program analyze $work/$f.wav" | awk '{ print $2 }' >>"$work/peak"
    done
    printf '  %-6s %8d KiB\n' "$f" "$(median <"$work/peak")"
done
