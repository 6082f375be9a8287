#!/usr/bin/env bash
# Installs what building and running needs (not the test toolchain: tools/test.sh adds that),
# builds the release program and runs it (extra arguments pass through). With no arguments it
# listens, and runs the built-in demo instead where no capture device opens.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh run >&2
# Without the tests and benchmarks, so that GoogleTest and Google Benchmark are not needed; the
# release preset turns both on again when tools/test.sh configures it.
cmake --preset release -DMETRIVOX_BUILD_TESTS=OFF -DMETRIVOX_BUILD_BENCH=OFF >&2
cmake --build --preset release --target velm-metrivox >&2
if [ "$#" -eq 0 ]; then
    exec build/release/cli/velm-metrivox listen --demo-if-no-input
fi
exec build/release/cli/velm-metrivox "$@"
