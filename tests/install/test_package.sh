#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package of a build tree with CPack and checks its name, its file list, that
# its Depends names the package of every library the program links, and that the program in it
# runs. Usage: test_package.sh BUILD_DIR VERSION [man|no-man]
set -euo pipefail
build=$1
version=$2
man=${3:-man} # no-man: built with -DMETRIVOX_MAN_PAGE=OFF, so no man page to look for
. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/../../lib/tests/exports.sh"

for tool in cpack dpkg-deb dpkg-shlibdeps objdump ldd readelf nm; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run tools/deps.sh (it installs dpkg-dev and binutils)"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB did not succeed"; }
arch=$(dpkg --print-architecture)
deb=$work/out/velm-metrivox_${version}_$arch.deb
[ -f "$deb" ] || fail "no velm-metrivox_${version}_$arch.deb; cpack made: $(ls "$work/out")"

[ "$(dpkg-deb -f "$deb" Package)" = velm-metrivox ] || fail "the package is not named velm-metrivox"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
[ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "the package is not for $arch"
description=$(dpkg-deb -f "$deb" Description)
[ "$(head -n 1 <<<"$description")" = "real-time tempo and beat detector for live visuals" ] ||
    fail "the package's description does not start with its summary: $(head -n 1 <<<"$description")"
if grep -q ';' <<<"$description"; then
    fail "the package's description holds a CMake list separator: $description"
fi

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/files"
man_page=/usr/share/man/man1/velm-metrivox.1.gz
[ "$man" = man ] || man_page=/usr/bin/velm-metrivox
for file in /usr/bin/velm-metrivox $man_page \
    /usr/share/bash-completion/completions/velm-metrivox \
    /usr/share/zsh/vendor-completions/_velm-metrivox \
    /usr/share/doc/velm-metrivox/README.md /usr/share/doc/velm-metrivox/LICENSE; do
    grep -qxF "$file" "$work/files" || fail "the package does not hold $file"
done
outside=$(grep -v '^/usr\(/\|$\)' "$work/files" | grep -vx '/' || true)
[ -z "$outside" ] || fail "the package holds files outside /usr: $outside"

# Depends: the package that holds each library the program links, as dpkg knows it.
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "the package declares no Depends"
dpkg-deb -x "$deb" "$work/root"
program=$work/root/usr/bin/velm-metrivox
objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }' >"$work/needed"
[ -s "$work/needed" ] || fail "found no libraries the program links"
# Where the loader finds each one for this program: ldd, which is on every user's PATH (ldconfig
# is in /sbin, which a user's PATH lacks) and resolves for the program's own architecture.
# (Whole outputs to files: a reader that stops early would end its writer by SIGPIPE.)
ldd "$program" >"$work/ldd" || fail "ldd cannot list the libraries of the packaged program"
# The engine comes in the package itself: the program loads the package's library.
packaged_lib=$(grep -E '/libvelm-metrivox\.so\.0$' "$work/files" | head -1)
[ -n "$packaged_lib" ] || fail "the package does not hold libvelm-metrivox.so.0, which the program needs"
check_program_links "$program" "$work/root$(dirname "$packaged_lib")" ||
    fail "the packaged program does not run on the packaged library"
check_exports "$work/root$packaged_lib" "$work/root/usr/include/velm_metrivox.h" ||
    fail "the packaged library's exports"
while read -r library; do
    # "NAME => PATH (address)", or for the dynamic loader itself "PATH (address)".
    path=$(awk -v l="$library" '!found && (($1 == l && $2 == "=>") || ($2 ~ /^\(/ && $1 ~ ("/" l "$"))) {
        print ($2 == "=>" ? $3 : $1); found = 1 }' "$work/ldd")
    [ -n "$path" ] || fail "cannot find $library, which the program links"
    # A library the package carries needs no other package.
    case $(readlink -f "$path") in "$(readlink -f "$work/root")"/*) continue ;; esac
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null ||
        dpkg -S "${path#/usr}" 2>/dev/null || true)
    owner=${owner%%:*}
    owner=${owner%%,*}
    [ -n "$owner" ] || fail "no Debian package holds $path ($library)"
    echo "$depends" | tr ',' '\n' | awk -v p="$owner" '$1 == p { found = 1 } END { exit !found }' ||
        fail "Depends ($depends) does not name $owner, which holds $library"
done <"$work/needed"

[ "$("$program" --version)" = "velm-metrivox $version" ] || fail "the packaged program does not run"
echo "install.debian_package: $(basename "$deb") holds what it should; Depends: $depends"
