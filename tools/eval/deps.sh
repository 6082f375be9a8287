#!/usr/bin/env bash
# Installs the Debian packages the evaluation needs (idempotent): the corpus generator (fluidsynth
# and its General MIDI sound font, numpy, scipy), the scorer (mir_eval) and the peers it runs as
# black boxes (aubio, soundstretch, bpm-tools with sox, the Vamp example host and plug-ins).
# Debian 12 ships no Vamp build of the qm tempo and beat plug-ins (libqm-dsp0 is the bare library),
# so the Vamp peer is the example set's fixed-tempo estimator. The recorded set (recorded.py) renders
# modules with libopenmpt (its C library, through modrender.c) and Hydrogen's demo songs with h2cli;
# the game-data packages that hold the modules are downloaded and unpacked by recorded.py, not installed.
set -euo pipefail

packages=(
    fluidsynth fluid-soundfont-gm python3-numpy python3-scipy python3-mir-eval
    aubio-tools soundstretch bpm-tools sox vamp-plugin-sdk vamp-examples
    libopenmpt-dev pkg-config gcc hydrogen hydrogen-data
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
