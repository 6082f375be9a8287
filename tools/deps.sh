#!/usr/bin/env bash
# Installs the Debian packages that are missing (idempotent). Usage: tools/deps.sh [run|test]
#   run   what building and running the program needs: the compiler, CMake, the libraries it
#         links, help2man for its man page
#   test  the run set and what the tests, benchmarks and CI add: clang and its sanitizer
#         runtime, clang-format, GoogleTest, Google Benchmark, the test servers (PulseAudio,
#         JACK, Link's tools), chromium and node for the browser test, git, dpkg-dev...
# (default: test)
set -euo pipefail

set_name=${1:-test}

run_packages=(
    cmake ninja-build g++ pkg-config help2man gzip
    libopenal-dev libsndfile1-dev libsoxr-dev libcli11-dev libfmt-dev nlohmann-json3-dev liblo-dev
    libfftw3-dev libtomlplusplus-dev ableton-link-dev libjack-jackd2-dev libcpp-httplib-dev
)
test_packages=(
    git clang clang-format libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    pulseaudio pulseaudio-utils liblo-tools tmux
    dpkg-dev file binutils bash-completion zsh sox time
    ableton-link-utils jackd2 iproute2 util-linux
    chromium nodejs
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

case "$set_name" in
run) packages=("${run_packages[@]}") ;;
test) packages=("${run_packages[@]}" "${test_packages[@]}" "${host_packages[@]}") ;;
*)
    echo "deps: unknown set '$set_name'; use 'run' (build and run) or 'test' (also every test)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm comes with some builds of nodejs, which then conflict with Debian's npm package.
if [ "$set_name" = test ]; then
    command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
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
