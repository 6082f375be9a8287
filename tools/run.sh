#!/usr/bin/env bash
# Installs what is missing, builds the release program and runs it (extra arguments pass through).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target velm-metrivox
exec build/release/cli/velm-metrivox "$@"
