#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need (idempotent).
set -euo pipefail

packages=(
    cmake ninja-build g++ clang clang-format libclang-rt-14-dev pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    libopenal-dev libsndfile1-dev libsoxr-dev libcli11-dev libfmt-dev nlohmann-json3-dev liblo-dev
    pulseaudio pulseaudio-utils liblo-tools tmux libfftw3-dev libtomlplusplus-dev
    libcpp-httplib-dev chromium nodejs
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm comes with some builds of nodejs, which then conflict with Debian's npm package.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ "${#missing[@]}" -gt 0 ]; then
    echo "installing: ${missing[*]}" >&2
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
