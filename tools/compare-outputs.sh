#!/usr/bin/env bash
# Byte-compares what two builds of the program write for the same audio files: `analyze` with
# --events (both engines), --json (both engines), --trace and the summary line, one file at a
# time, so that a change meant to be a pure speed-up is seen to change no output. Prints one line
# per mode and file that differs (and the first differing line), then a count; exits 1 when
# anything differs.
#
# Usage: tools/compare-outputs.sh OLD_PROGRAM NEW_PROGRAM FILE_OR_FOLDER...
#        (a folder stands for the .wav files in it; JOBS=N runs N files at once, default 4)
set -euo pipefail

if [ "$#" -lt 3 ]; then
    echo "usage: tools/compare-outputs.sh OLD_PROGRAM NEW_PROGRAM FILE_OR_FOLDER..." >&2
    exit 2
fi
old=$1
new=$2
shift 2
for program in "$old" "$new"; do
    [ -x "$program" ] || {
        echo "compare-outputs: '$program' is not an executable program; give the path of a built velm-metrivox" >&2
        exit 2
    }
done
files=()
for item in "$@"; do
    if [ -d "$item" ]; then
        while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$item" -maxdepth 1 -name '*.wav' -print0 | sort -z)
    else
        files+=("$item")
    fi
done
[ "${#files[@]}" -gt 0 ] || {
    echo "compare-outputs: no .wav files found in $*" >&2
    exit 2
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export old new work

# One file: every mode through both programs; prints a line per mode that differs.
compare_one() {
    local file=$1 i=$2 mode
    local modes=("--events" "--events --engine detector" "--json" "--json --engine detector"
        "--trace" "")
    for mode in "${modes[@]}"; do
        # shellcheck disable=SC2086 # the mode is split into words on purpose
        "$old" analyze --jobs 1 $mode "$file" >"$work/$i.old" 2>&1 || true
        # shellcheck disable=SC2086
        "$new" analyze --jobs 1 $mode "$file" >"$work/$i.new" 2>&1 || true
        if ! cmp -s "$work/$i.old" "$work/$i.new"; then
            echo "DIFFERS: analyze ${mode:-(summary)} $file: $(diff "$work/$i.old" "$work/$i.new" | sed -n 2p | cut -c1-160)"
        fi
    done
}
export -f compare_one

printf '%s\n' "${files[@]}" | awk '{ print NR "\t" $0 }' |
    xargs -P "${JOBS:-4}" -d '\n' -n 1 bash -c 'compare_one "${0#*	}" "${0%%	*}"' >"$work/report"
cat "$work/report"
differing=$(grep -c '^DIFFERS' "$work/report" || true)
echo "compare-outputs: ${#files[@]} files, 6 modes each: $differing outputs differ"
[ "$differing" -eq 0 ]
