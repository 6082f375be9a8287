#!/usr/bin/env bash
# The scorer's and the generator's self-check: seconds, no corpus needed. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/eval/deps.sh
/usr/bin/python3 -m unittest discover -s tools/eval -p 'test_*.py' "$@"
