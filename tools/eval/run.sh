#!/usr/bin/env bash
# The whole evaluation: installs what it needs, builds the program (release preset), generates the
# corpus into build/eval-corpus and scores every tracker on the held-out report part.
# Arguments go to score.py (e.g. --split all, --ours "tracker=--engine tracker").
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/eval/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j6 --target velm-metrivox >&2
/usr/bin/python3 tools/eval/gen_corpus.py build/eval-corpus >&2
/usr/bin/python3 tools/eval/score.py --corpus build/eval-corpus --results build/eval-results.json "$@"
