#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the dev and asan workflows and the
# formatting check.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh
cmake --workflow --preset dev
cmake --workflow --preset asan
clang-format --dry-run --Werror $(git ls-files 'src/*.h' 'src/*.cpp' 'host/*.h' 'host/*.cpp' \
    'audio/*.h' 'audio/*.cpp' 'cli/*.h' 'cli/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.cpp' \
    'fuzz/*.cpp')
echo "all tests passed"
