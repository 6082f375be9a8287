#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Pure Data plays a generated 128 BPM groove into velm_metrivox~ (pd -nogui -batch, as fast as it
# can) and prints what the object sends; the tempo, the beats' count and their places in the bar
# are checked, and so are the messages (a range before DSP starts, `range 0 0`: the engine's own;
# `bpm 140` at 15 s and `auto` at 17 s: 140 is told, then the groove's tempo again). Then a 160 BPM
# groove with `range 0 140`: the tracker tells it folded to 80 BPM, never above 140. The help
# patch opens without an error.
# Usage: test_pd.sh EXTERNAL_DIR SOURCE_DIR PROGRAM [PRELOAD]; exits 77 (skipped) without pd.
set -euo pipefail
external=$1
source=$2
program=$3
preload=${4:-}
fail() { echo "test_pd: $*" >&2; exit 1; }
command -v pd >/dev/null || { echo "test_pd: skipped: pd is missing (apt-get install puredata-core, or tools/deps.sh)"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$source/../lib/tests/groove_wav.py" "$work/groove.wav" 128 20
run_pd() {
    env ${preload:+LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0} \
        timeout 240 pd -nogui -batch -noprefs -nosound -nomidi -stderr -r 44100 -path "$external" "$@"
}
# Plays WAV into the test patch with the range MIN MAX sent first; its output in OUT.
play() {
    run_pd -open "$source/tests/test_groove.pd" -send "vmx-range $2 $3" \
        -send "vmx-file symbol $1" >"$4" 2>&1 || { cat "$4" >&2; fail "pd exited with $?"; }
    grep -q '^vmx-frames: 882000' "$4" || { cat "$4" >&2; fail "the groove was not loaded"; }
    if grep -qiE 'error|couldn.t create|velm_metrivox~: ' "$4"; then
        cat "$4" >&2
        fail "pd printed an error"
    fi
}
play "$work/groove.wav" 0 0 "$work/pd.out"

last_tempo=$(sed -n 's/^vmx-tempo: //p' "$work/pd.out" | tail -1)
bangs=$(grep -c '^vmx-bang: bang' "$work/pd.out" || true)
beats=$(sed -n 's/^vmx-beat: //p' "$work/pd.out" | tr '\n' ' ')
# The beats the groove's tempo placed, before 'bpm 140' moved them.
groove_beats=$(sed -n '/^vmx-tempo: 140$/q; s/^vmx-beat: //p' "$work/pd.out" | tr '\n' ' ')
echo "pd: last tempo $last_tempo, $bangs bangs, beats in the bar: $beats"
awk -v t="$last_tempo" 'BEGIN { exit !(t >= 127 && t <= 129) }' ||
    fail "the last tempo sent is '$last_tempo', not 128 BPM (after 'auto')"
grep -qx 'vmx-tempo: 140' "$work/pd.out" || fail "'bpm 140' did not make the object tell 140 BPM"
# The program on the same file: the object tells as many beats (give or take the first, as Pd
# plays a block of silence before the groove).
told=$("$program" analyze --events "$work/groove.wav" | grep -c '"event":"beat"')
[ "$bangs" -ge $((told - 2)) ] && [ "$bangs" -le $((told + 2)) ] ||
    fail "$bangs bangs, but analyze --events tells $told beats"
# Each beat counts on in the bar of four, but for one relabelling where the tracker hears the
# bar's first beat elsewhere than it was counting.
awk '{ if (NF < 16) exit 1; for (i = 2; i <= NF; ++i) if ($i != ($(i - 1) + 1) % 4) ++moved; exit moved > 1 }' \
    <<<"$groove_beats" || fail "the beats do not count on in the bar: $groove_beats"

# The range bounds the tracker: 160 BPM folded into 58 to 140 (the tracker's own lowest).
python3 "$source/../lib/tests/groove_wav.py" "$work/groove160.wav" 160 20
play "$work/groove160.wav" 0 140 "$work/pd160.out"
tempi=$(sed -n 's/^vmx-tempo: //p' "$work/pd160.out" | tr '\n' ' ')
echo "pd: with range 0 140 a 160 BPM groove is told at: $tempi"
awk '{ if (NF == 0) exit 1; for (i = 1; i <= NF; ++i) if ($i != 0 && ($i < 58 || $i > 140)) exit 1
       exit !($NF >= 79 && $NF <= 81) }' <<<"$tempi" ||
    fail "with range 0 140 a 160 BPM groove was told at $tempi, not 80 BPM within 58 to 140"

# The help patch opens with the object made, and Pd quits by itself.
run_pd -open "$external/velm_metrivox~-help.pd" -send "pd quit" >"$work/help.out" 2>&1 ||
    { cat "$work/help.out" >&2; fail "the help patch did not open"; }
if grep -qiE "couldn.t create|error" "$work/help.out"; then
    cat "$work/help.out" >&2
    fail "the help patch printed an error"
fi
