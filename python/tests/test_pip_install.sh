#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The module as users install it: `pip install --no-build-isolation --no-index ./python` into a
# fresh virtual environment (with the system's packages, for NumPy), offline; then the installed
# package, not the build tree's, hears a groove and says its tempo.
# Usage: test_pip_install.sh SOURCE_DIR PYTHON; exits 77 (skipped) without venv or pip.
set -euo pipefail
source=$1
python=$2
fail() { echo "test_pip_install: $*" >&2; exit 1; }
"$python" -c 'import venv, ensurepip' 2>/dev/null ||
    { echo "test_pip_install: skipped: venv or ensurepip is missing (apt-get install python3-venv)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# pip builds in the tree: a copy (without build trees) keeps the checkout clean.
mkdir "$work/src"
tar -C "$source" --exclude=./build --exclude=./python/build --exclude='*.egg-info' -cf - . |
    tar -C "$work/src" -xf -
"$python" -m venv --system-site-packages "$work/env"
"$work/env/bin/pip" install --no-build-isolation --no-index --quiet "$work/src/python" \
    >"$work/pip.log" 2>&1 || { tail -30 "$work/pip.log" >&2; fail "pip install failed"; }
python3 "$source/lib/tests/groove_wav.py" "$work/groove.wav" 128 20
cd "$work" # away from the sources, so the installed package is the one imported
tempo=$("$work/env/bin/python" -c '
import sys, velm_metrivox as vm
assert vm.__file__.startswith(sys.prefix), vm.__file__
print(vm.analyze_file(sys.argv[1])["tempo"])' "$work/groove.wav") || fail "the installed module failed"
awk -v t="$tempo" 'BEGIN { exit !(t >= 127 && t <= 129) }' || fail "the installed module heard $tempo BPM, not 128"
echo "test_pip_install: installed offline; analyze_file heard $tempo BPM"
