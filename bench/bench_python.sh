#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Python module's whole-file function against the program on the same file: a minute of a
# generated groove, `velm-metrivox analyze --events FILE` and `velm_metrivox.analyze_file(FILE)`
# each run N times in turn (whole processes, so Python's start counts, as the program's does).
# Usage: bench/bench_python.sh BUILD_DIR [N]   (BUILD_DIR: a release build, e.g. build/release)
set -euo pipefail
build=$1
runs=${2:-5}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python=$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' "$build/CMakeCache.txt")
python3 "$here/../lib/tests/groove_wav.py" "$work/groove.wav" 128 60
# Wall seconds of one whole command.
seconds() {
    local TIMEFORMAT=%R
    { time "$@" >/dev/null; } 2>&1
}
program=0 module=0
add() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }
for ((i = 0; i < runs; ++i)); do
    program=$(add "$program" "$(seconds "$build/cli/velm-metrivox" analyze --events "$work/groove.wav")")
    module=$(add "$module" "$(seconds env PYTHONPATH="$build/python/package" "${python:-python3}" -c \
        'import sys, velm_metrivox as v; v.analyze_file(sys.argv[1])' "$work/groove.wav")")
done
awk -v p="$program" -v m="$module" -v n="$runs" 'BEGIN {
    printf "analyze --events: %.3f s a run\nanalyze_file:     %.3f s a run\n", p / n, m / n
    printf "ratio (Python / program): %.3f\n", m / p }'
