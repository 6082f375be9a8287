#!/usr/bin/env bash
# Installs what is missing, builds the release program and runs it (extra arguments pass through).
# With no arguments it listens, and runs the built-in demo instead where no capture device opens.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh >&2
cmake --preset release >&2
cmake --build --preset release --target velm-metrivox >&2
if [ "$#" -eq 0 ]; then
    exec build/release/cli/velm-metrivox listen --demo-if-no-input
fi
exec build/release/cli/velm-metrivox "$@"
