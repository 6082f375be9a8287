#!/usr/bin/env bash
# Builds the detector's fuzz target (clang, libFuzzer, ASan, UBSan) in a build directory of its own
# and runs it for a bounded time on a copy of the seed corpus with a fixed seed. Exits non-zero on
# any crash, sanitizer report, leak, time-out or failed contest check.
# FUZZ_BUILD_DIR (default build/fuzz) and FUZZ_SECONDS (default 60) change the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${FUZZ_BUILD_DIR:-build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"

if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ not found; install clang and libclang-rt-14-dev (bash tools/deps.sh)" >&2
    exit 1
fi

cmake -S . -B "$build_dir" -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMETRIVOX_BUILD_FUZZ=ON -DMETRIVOX_BUILD_TESTS=OFF -DMETRIVOX_WERROR=ON \
    "-DMETRIVOX_SANITIZERS=address;undefined" >/dev/null
cmake --build "$build_dir" --target fuzz_metrivox

# libFuzzer adds what it finds to its first corpus folder: run on a copy, never on the seeds.
run_dir="$build_dir/fuzz-run"
rm -rf "$run_dir"
mkdir -p "$run_dir/corpus" "$run_dir/artifacts"
cp fuzz/corpus/* "$run_dir/corpus/"

echo "fuzz: running fuzz_metrivox for ${seconds} s on $(ls fuzz/corpus | wc -l) seeds" >&2
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    "$build_dir/fuzz/fuzz_metrivox" -seed=1 -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -max_len=16384 -print_final_stats=1 \
    -artifact_prefix="$run_dir/artifacts/" "$run_dir/corpus"
echo "fuzz: no crash in ${seconds} s" >&2
