#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need (idempotent).
set -euo pipefail

packages=(
    cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libopenal-dev libsndfile1-dev libsoxr-dev libcli11-dev libfmt-dev nlohmann-json3-dev liblo-dev
    pulseaudio pulseaudio-utils liblo-tools tmux libfftw3-dev libtomlplusplus-dev
    help2man dpkg-dev file binutils bash-completion zsh sox time
    ableton-link-dev ableton-link-utils jackd2 libjack-jackd2-dev iproute2 util-linux
    libcpp-httplib-dev chromium nodejs
)
# The library's ways in and the hosts their tests run them in: the Python module (pybind11,
# NumPy, pip and venv for `pip install ./python`), the Pure Data object (puredata-dev, and pd
# itself), the LV2 plug-in (lv2-dev; lilv's lv2ls/lv2info/lv2apply, sord_validate, jalv; jackd2
# above serves jalv, jack_metro and jack_midi_dump).
host_packages=(
    pybind11-dev python3-dev python3-numpy python3-pip python3-venv python3-setuptools
    puredata-dev puredata-core
    lv2-dev lilv-utils sordi jalv
)
packages+=("${host_packages[@]}")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm comes with some builds of nodejs, which then conflict with Debian's npm package.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ "${#missing[@]}" -gt 0 ]; then
    sudo_cmd=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "deps: these Debian packages are missing and installing them needs root, but" \
                "sudo is not installed; run as root:" >&2
            echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
            exit 1
        fi
        sudo_cmd=(sudo)
    fi
    echo "installing: ${missing[*]}" >&2
    "${sudo_cmd[@]}" apt-get update -q
    # env after sudo: sudo drops DEBIAN_FRONTEND from the environment it is given
    "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
