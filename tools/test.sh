#!/usr/bin/env bash
# Installs what is missing (the run and the test sets), then builds and runs every test: the asan
# workflow (the dev preset's Debug build with AddressSanitizer and UndefinedBehaviorSanitizer on
# top, so a separate dev run would test nothing more) and the release workflow (the release build
# with its benchmarks), a bounded fuzzing run of the detector and the formatting check.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/deps.sh test
# The browser test's driver, at the version the lock file pins (nothing else is fetched).
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "npm ci failed in tests/web: the browser test will say it is skipped" >&2
cmake --workflow --preset asan
# The optimised build runs every test too: a test must not depend on how fast the build is. Its
# benchmarks are built here, not run.
cmake --workflow --preset release
bash tools/fuzz.sh
git ls-files -z -- 'core/*.h' 'core/*.cpp' 'audio/*.h' 'audio/*.cpp' 'host/*.h' 'host/*.cpp' 'plugin/*.h' 'plugin/*.cpp' \
    'rhythm/*.h' 'rhythm/*.cpp' 'driver/*.h' 'driver/*.cpp' 'told/*.h' 'told/*.cpp' 'outputs/*.h' 'outputs/*.cpp' \
    'decode/*.h' 'decode/*.cpp' 'analyze/*.h' 'analyze/*.cpp' 'cli/*.h' 'cli/*.cpp' \
    'tests/*.h' 'tests/*.cpp' 'bench/*.cpp' 'fuzz/*.cpp' \
    'lib/*.h' 'lib/*.cpp' 'lib/include/*.h' 'python/*.cpp' 'pd/*.cpp' 'lv2/*.cpp' |
    xargs -0 clang-format --dry-run --Werror
echo "all tests passed"
