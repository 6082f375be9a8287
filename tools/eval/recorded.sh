#!/usr/bin/env bash
# The recorded set's evaluation: installs what it needs, builds the release program, builds the set
# into build/recorded-corpus (the renders are kept in build/recorded-work and reused) and scores every
# tracker on its report half. Arguments go to score.py (e.g. --split tuning, --ours "tracker=--engine tracker").
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/eval/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target velm-metrivox >&2
/usr/bin/python3 tools/eval/recorded.py build/recorded-corpus >&2
/usr/bin/python3 tools/eval/score.py --corpus build/recorded-corpus --results build/recorded-results.json "$@"
