#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs a build tree into a temporary prefix, runs the installed program, and checks that the
# man page, the completions and the documents are where they belong and name every option.
# Usage: test_install.sh BUILD_DIR VERSION [man|no-man]
set -euo pipefail
build=$1
version=$2
man=${3:-man} # no-man: built with -DMETRIVOX_MAN_PAGE=OFF, so no man page to look for
. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/../../lib/tests/exports.sh"

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" ||
    { cat "$prefix/install.log" >&2; fail "cmake --install $build did not succeed"; }

program=$prefix/bin/velm-metrivox
[ -x "$program" ] || fail "no program at bin/velm-metrivox"
[ "$("$program" --version)" = "velm-metrivox $version" ] ||
    fail "--version prints '$("$program" --version)', not 'velm-metrivox $version'"
# The engine is the installed shared library, found from where the program lies, never the build
# tree's.
libdir=$(dirname "$(find "$prefix" -name libvelm-metrivox.so.0 | head -1)")
[ "$libdir" != . ] || fail "no libvelm-metrivox.so.0 was installed"
check_program_links "$program" "$libdir" || fail "the installed program does not run on the installed library"
if readelf -d "$program" | grep -E 'R(UN)?PATH' | grep -qF "$(cd "$build" && pwd -P)"; then
    fail "the installed program still looks for libraries in the build tree $build"
fi
help=$("$program" --help)
grep -q '^Usage: velm-metrivox' <<<"$help" || fail "--help prints no usage line"

# A second of the demo as JSON lines (too short for a tempo with evidence, so perhaps none):
# it runs, says it is the demo, and every line it prints is one event object.
"$program" demo --seconds 1 --json >"$prefix/demo.jsonl" 2>"$prefix/demo.err" ||
    { cat "$prefix/demo.err" >&2; fail "demo --seconds 1 --json exited with $?"; }
grep -q 'this is the built-in demo' "$prefix/demo.err" || fail "demo did not say it is the demo"
if grep -vqE '^\{"event":"(tempo|beat)",.*\}$' "$prefix/demo.jsonl"; then
    fail "demo --json printed a line that is not an event: $(grep -vE '^\{"event"' "$prefix/demo.jsonl" | head -1)"
fi

# The man page: in section 1, with the version, and naming every option of every command.
man_page=$prefix/share/man/man1/velm-metrivox.1.gz
if [ "$man" = man ]; then
    [ -f "$man_page" ] || fail "no man page at share/man/man1/velm-metrivox.1.gz"
    gzip -dc "$man_page" | sed 's/\\-/-/g' >"$prefix/man.txt"
    grep -q '^\.TH VELM-METRIVOX "1"' "$prefix/man.txt" || fail "the man page is not velm-metrivox(1)"
    grep -q "velm-metrivox $version" "$prefix/man.txt" || fail "the man page does not give the version $version"
    for command in $(commands_of "$program"); do
        grep -q "^\.SS \"$command" "$prefix/man.txt" || fail "the man page has no section for the command $command"
    done
else
    [ ! -e "$man_page" ] || fail "a man page was installed although the build makes none"
    : >"$prefix/man.txt"
fi

bash_completion=$prefix/share/bash-completion/completions/velm-metrivox
zsh_completion=$prefix/share/zsh/vendor-completions/_velm-metrivox
[ -f "$bash_completion" ] || fail "no bash completion at share/bash-completion/completions/velm-metrivox"
[ -f "$zsh_completion" ] || fail "no zsh completion at share/zsh/vendor-completions/_velm-metrivox"
for doc in README.md LICENSE; do
    [ -f "$prefix/share/doc/velm-metrivox/$doc" ] || fail "no $doc in share/doc/velm-metrivox"
done
grep -q 'Copyright (c) 2026 the VelmMetrivox developers' "$prefix/share/doc/velm-metrivox/LICENSE" ||
    fail "the LICENSE does not carry the copyright line"

options=$(options_of "$program")
[ -n "$options" ] || fail "found no options in the program's --help"
for option in $options; do
    [ "$man" != man ] || grep -qe "$option\b" "$prefix/man.txt" || fail "the man page does not name $option"
    grep -qe "$option\b" "$bash_completion" || fail "the bash completion does not offer $option"
    grep -qe "$option\b" "$zsh_completion" || fail "the zsh completion does not offer $option"
done
for command in $(commands_of "$program"); do
    grep -qw "$command" "$bash_completion" || fail "the bash completion does not offer the command $command"
    grep -q "'$command:" "$zsh_completion" || fail "the zsh completion does not offer the command $command"
done
bash -n "$bash_completion" || fail "the bash completion does not parse"
if command -v zsh >/dev/null; then
    zsh -n "$zsh_completion" || fail "the zsh completion does not parse"
fi

# The bash completion at work, where bash-completion is installed: COMPREPLY for a word line.
if [ -f /usr/share/bash-completion/bash_completion ]; then
    complete_line()
    {
        PATH=$prefix/bin:$PATH bash -c '
            . /usr/share/bash-completion/bash_completion
            . "$1"; shift
            COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
            COMP_LINE="$*"; COMP_LINE=${COMP_LINE// : /:}; COMP_POINT=${#COMP_LINE}
            _velm_metrivox
            printf "%s\n" "${COMPREPLY[@]}"' complete "$bash_completion" "$@"
    }
    # Words as bash splits them: at a colon too, so HOST:PORT is three words.
    while IFS='|' read -r line expected; do
        # shellcheck disable=SC2086 # the line is split into words on purpose
        got=$(complete_line $line | sort | tr '\n' ' ' | sed 's/ $//')
        [ "$got" = "$expected" ] || fail "bash completion of '$line' gives '$got', not '$expected'"
    done <<'ROWS'
velm-metrivox an|analyze
velm-metrivox demo --b|--bpm
velm-metrivox analyze --tr|--trace
velm-metrivox listen --dev|--device
velm-metrivox --osc 127.0.0.1 : 7000/re|7000/resolume
velm-metrivox devices --|--help
ROWS
fi
echo "install.prefix: the installed program, man page, completions and documents are in order"
