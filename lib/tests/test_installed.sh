#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build tree into a temporary prefix, then compiles test_installed.c against the
# installed header and library through pkg-config alone (not the build tree) and runs it.
# Usage: test_installed.sh BUILD_DIR SOURCE_DIR [SANITIZER_FLAGS]
set -euo pipefail
build=$1
source=$2
sanitize=${3:-}
fail() { echo "test_installed: $*" >&2; exit 1; }
. "$(dirname "$0")/exports.sh"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" ||
    { cat "$prefix/install.log" >&2; fail "cmake --install $build did not succeed"; }
pc=$(find "$prefix" -name velm-metrivox.pc | head -1)
[ -n "$pc" ] || fail "no velm-metrivox.pc was installed"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
[ -f "$prefix/include/velm_metrivox.h" ] || fail "no header at include/velm_metrivox.h"
lib=$(pkg-config --variable=libdir velm-metrivox)
[ -L "$lib/libvelm-metrivox.so" ] || fail "no development link libvelm-metrivox.so in $lib"
soname=$(readelf -d "$lib/libvelm-metrivox.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
[ "$soname" = libvelm-metrivox.so.0 ] || fail "the soname is '$soname', not libvelm-metrivox.so.0"
[ -f "$lib/$soname" ] || fail "no $soname in $lib"
# The ways in built on it, where their hosts look (when they were built here).
if [ -d "$build/pd/velm_metrivox~" ]; then
    for f in velm_metrivox~.pd_linux velm_metrivox~-help.pd; do
        [ -f "$lib/pd/extra/velm_metrivox~/$f" ] || fail "no $f in lib/pd/extra/velm_metrivox~"
    done
fi
if [ -d "$build/lv2/bundles" ]; then
    for f in manifest.ttl velm_metrivox.ttl velm_metrivox_lv2.so; do
        [ -f "$lib/lv2/velm-metrivox.lv2/$f" ] || fail "no $f in lib/lv2/velm-metrivox.lv2"
    done
fi
# Only the C API's node and the program's private node are exported; the installed program runs
# on this library.
check_exports "$lib/$soname" "$prefix/include/velm_metrivox.h" || fail "the installed library's exports"
check_program_links "$prefix/bin/velm-metrivox" "$lib" || fail "the installed program's library"

# Without sanitizers the program counts every allocation on its way to glibc.
count=${sanitize:+-UVMX_COUNT_ALLOCATIONS}
count=${count:--DVMX_COUNT_ALLOCATIONS}
# shellcheck disable=SC2046,SC2086 # pkg-config's words are separate arguments
cc -std=c11 -D_DEFAULT_SOURCE -Wall -Wextra -Werror $sanitize $count \
    "$source/lib/tests/test_installed.c" -o "$prefix/test_installed" \
    $(pkg-config --cflags --libs velm-metrivox) -lm -Wl,-rpath,"$lib" ||
    fail "test_installed.c did not compile against the installed header and library"
"$prefix/test_installed"

# The README's C example as written, built the README's way (pkg-config, the loader's path to the
# prefix): a click every 0.5 s is told at 120 BPM, beat after beat (within 4 % from the first beat,
# within 1 BPM from 10 s on, once the tracker has refined its tempo).
awk '/^### C$/ { on = 1; next } on && /^```c$/ { code = 1; next } code && /^```$/ { exit }
    code { print }' "$source/README.md" >"$prefix/beats.c"
[ -s "$prefix/beats.c" ] || fail "found no C example under '### C' in README.md"
# shellcheck disable=SC2046,SC2086 # pkg-config's words are separate arguments
(cd "$prefix" && cc $sanitize beats.c $(pkg-config --cflags --libs velm-metrivox) -o beats) ||
    fail "the README's C example does not compile against the installed library"
LD_LIBRARY_PATH=$lib "$prefix/beats" >"$prefix/beats.out" || fail "the README's C example exited with $?"
awk '/^beat [0-3] at [0-9.]+ s, [0-9.]+ BPM$/ { n++; if ($6 + 0 < 115.2 || $6 + 0 > 124.8 || ($4 + 0 >= 10 && ($6 + 0 < 119 || $6 + 0 > 121))) off++ }
    END { exit !(n >= 10 && !off) }' "$prefix/beats.out" ||
    fail "the README's C example did not tell 120 BPM beats: $(head -3 "$prefix/beats.out")"
echo "test_installed: the installed library, its exports and the README's C example are in order"
