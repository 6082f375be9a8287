#!/usr/bin/env bash
# The figures behind the README's engine tables, in one command: both engines and aubio beat on the
# generated set's and the recorded set's report halves (overall and by kind), and the tracker on
# the cuts made from the recorded set. Builds the release program and both sets first (as run.sh
# and recorded.sh do); writes build/eval-tables.md and prints it.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/eval/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j4 --target velm-metrivox >&2
[ -f build/eval-corpus/index.json ] || /usr/bin/python3 tools/eval/gen_corpus.py build/eval-corpus >&2
/usr/bin/python3 tools/eval/recorded.py build/recorded-corpus >&2
engines=(--ours "tracker=" --ours "detector=--engine detector" --trackers tracker,detector,aubio-beat)
{
    echo "# Generated set"
    /usr/bin/python3 tools/eval/score.py --corpus build/eval-corpus "${engines[@]}"
    echo "# Recorded set"
    /usr/bin/python3 tools/eval/score.py --corpus build/recorded-corpus "${engines[@]}"
    echo "# Cuts, crossfades and loops from the recorded set"
    /usr/bin/python3 tools/eval/cuts.py --corpus build/recorded-corpus
} | tee build/eval-tables.md
