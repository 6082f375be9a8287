#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The LV2 bundle in Debian's LV2 tools: lv2ls finds it, lv2info reads every port, sord_validate
# checks its Turtle against the LV2 schemas, lv2apply runs it on a generated groove (audio passed
# through); then jalv hosts it on a private JACK server (jackd -d dummy) fed by jack_metro at
# 120 BPM, and the control outputs (read with jalv's `monitors`), the MIDI it sends (read with
# jack_midi_dump: a note on each beat, 24 clocks a beat) and its control inputs (the engine, the
# range, which bounds whichever engine runs) are checked.
# Usage: test_lv2.sh BUNDLES_DIR SOURCE_DIR PROGRAM [PRELOAD]; exits 77 (skipped) with no LV2 host.
set -euo pipefail
export LV2_PATH=$1
source=$2
preload=${4:-}
uri=https://velm-metrivox.invalid/lv2/velm-metrivox
fail() { echo "test_lv2: $*" >&2; exit 1; }
skip() { echo "test_lv2: skipped: $*"; exit 77; }
# A sanitized build's runtimes load first in the hosts, which are not instrumented.
preenv=()
if [ -n "$preload" ]; then preenv=(LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0); fi
host() { env "${preenv[@]}" "$@"; }

work=$(mktemp -d)
server=
clients=()
commands_open=0
# Ends a process of this test, by its id: asked first, killed if it has not gone in 5 s.
end() {
    kill "$1" 2>/dev/null || return 0
    for ((i = 0; i < 50; ++i)); do
        kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null || true; return 0; }
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
# The clients first, then the server, so that it shuts down cleanly and leaves its name in the
# machine's JACK registry free (a server killed mid-way keeps one of its few places).
cleanup() {
    # jalv reads commands until the end of its input: closing it lets it quit by itself.
    if [ "$commands_open" = 1 ]; then exec 7>&-; fi
    for pid in "${clients[@]}"; do end "$pid"; done
    if [ -n "$server" ]; then end "$server"; fi
    rm -rf "$work"
}
trap cleanup EXIT
# Waits for a condition, with a give-up bound (in tenths of a second) only against a hang.
wait_for() {
    local tenths=$1
    shift
    for ((i = 0; i < tenths; ++i)); do
        if "$@"; then return 0; fi
        sleep 0.1
    done
    return 1
}

command -v lv2info >/dev/null || skip "lv2info is missing (apt-get install lilv-utils, or tools/deps.sh)"
host lv2ls | grep -qx "$uri" || fail "lv2ls does not list $uri in $LV2_PATH"
host lv2info "$uri" >"$work/info" 2>&1 || { cat "$work/info" >&2; fail "lv2info failed"; }
for symbol in in out min_bpm max_bpm engine tempo held confidence beat bar_position midi_out; do
    grep -q "Symbol: *$symbol\$" "$work/info" || fail "lv2info shows no port '$symbol'"
done
if command -v sord_validate >/dev/null; then
    # The LV2 specifications' own Turtle (lv2-dev), where Debian puts them.
    schemas=$(pkg-config --variable=lv2dir lv2 2>/dev/null || true)
    [ -d "$schemas" ] || schemas=/usr/lib/lv2
    mapfile -t specs < <(find "$schemas" -name '*.ttl')
    sord_validate "${specs[@]}" "$LV2_PATH"/velm-metrivox.lv2/*.ttl >"$work/validate" 2>&1 || true
    grep -q '^Found 0 errors' "$work/validate" || { cat "$work/validate" >&2; fail "sord_validate found errors"; }
else
    echo "test_lv2: sord_validate is missing (apt-get install sordi): the Turtle is not validated"
fi

python3 "$source/../lib/tests/groove_wav.py" "$work/groove.wav" 128 8
host lv2apply -i "$work/groove.wav" -o "$work/out.wav" "$uri" >"$work/apply" 2>&1 ||
    { cat "$work/apply" >&2; fail "lv2apply failed"; }
frames() { python3 -c 'import sys, wave; print(wave.open(sys.argv[1]).getnframes())' "$1"; }
[ "$(frames "$work/out.wav")" = "$(frames "$work/groove.wav")" ] ||
    fail "lv2apply wrote $(frames "$work/out.wav") frames for $(frames "$work/groove.wav")"

for tool in jalv jackd jack_metro jack_midi_dump jack_connect jack_lsp; do
    command -v "$tool" >/dev/null ||
        skip "$tool is missing (apt-get install jalv jackd2, or tools/deps.sh): the bundle was validated but not run"
done
export JACK_DEFAULT_SERVER=velm-lv2-$$ JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
# SIGPIPE ignored: a client that goes first must not take the server with it. A server that
# exits at once (seen on a loaded machine, its log only the banner) is started again, up to three
# times; one that runs is waited for until it answers (30 s at most, on a busy machine).
server_answers() { jack_lsp >/dev/null 2>&1 || ! kill -0 "$server" 2>/dev/null; }
for attempt in 1 2 3; do
    (trap '' PIPE && exec jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 44100 -p 1024) >"$work/jackd.log" 2>&1 &
    server=$!
    wait_for 300 server_answers || true
    jack_lsp >/dev/null 2>&1 && break
    wait "$server" 2>/dev/null || true
done
jack_lsp >/dev/null 2>&1 || { cat "$work/jackd.log" >&2; fail "jackd -d dummy did not start (3 tries)"; }
mkfifo -m 600 "$work/commands"
# jalv reads the commands (its own end only, so that closing ours ends its input); env execs
# stdbuf, which execs jalv: the id is jalv's.
env "${preenv[@]}" stdbuf -oL jalv -n vmx "$uri" <"$work/commands" >"$work/jalv.out" 2>&1 &
clients+=($!)
exec 7>"$work/commands"
commands_open=1
jack_midi_dump dump >"$work/dump.out" 2>&1 &
clients+=($!)
ports_up() { jack_lsp >"$work/ports" 2>/dev/null && grep -qx vmx:in "$work/ports" && grep -qx dump:input "$work/ports"; }
wait_for 200 ports_up || { cat "$work/jalv.out" >&2; fail "jalv's ports did not appear"; }
jack_metro -n metro -b 120 -f 1000 -D 20 >"$work/metro.log" 2>&1 &
clients+=($!)
metro_up() { jack_lsp 2>/dev/null | grep -qx metro:120_bpm; }
wait_for 100 metro_up || fail "jack_metro did not start"
jack_connect metro:120_bpm vmx:in
jack_connect vmx:midi_out dump:input

# Until the tempo output holds a tempo from LO to HI BPM, read with `monitors` (a generous bound
# only against a hang): the last monitors' lines are the outputs now.
held_within() {
    echo monitors >&7
    sleep 0.2
    local tempo held
    tempo=$(sed -n 's/^[> ]*tempo = //p' "$work/jalv.out" | tail -1)
    held=$(sed -n 's/^[> ]*held = //p' "$work/jalv.out" | tail -1)
    [ -n "$tempo" ] && [ "$held" = 1.000000 ] &&
        awk -v t="$tempo" -v lo="$1" -v hi="$2" 'BEGIN { exit !(t >= lo && t <= hi) }'
}
wait_for 900 held_within 119 121 || { tail -20 "$work/jalv.out" >&2; fail "the tempo output never held 120 BPM"; }
grep -qE '^[> ]*confidence = 0\.[1-9]|^[> ]*confidence = 1' "$work/jalv.out" || fail "no confidence told"
# Eight beats more of MIDI, then the notes and clocks between them.
notes() { [ "$(grep -c 'note on' "$work/dump.out")" -ge 8 ]; }
wait_for 600 notes || { tail "$work/dump.out" >&2; fail "fewer than 8 beat notes arrived"; }
grep -q 'pitch  36' "$work/dump.out" || fail "no note 36 on a bar's first beat"
grep -q 'pitch  42' "$work/dump.out" || fail "no note 42 on the other beats"
# Clocks between consecutive beat notes: 24 a beat (a beat's note may fall a clock early or late).
awk '/note on/ { if (seen) { n++; if (c >= 23 && c <= 25) good++ } seen = 1; c = 0 } / f8$/ { c++ }
     END { print n, good; exit !(n >= 4 && good * 4 >= n * 3) }' "$work/dump.out" ||
    fail "the MIDI clock does not tick 24 times a beat: $(awk '/note on/{print c; c=0} / f8$/{c++}' "$work/dump.out" | tr '\n' ' ')"
echo "test_lv2: held 120 BPM; $(grep -c 'note on' "$work/dump.out") beat notes, $(grep -c ' f8$' "$work/dump.out") clocks"

# The control inputs: the detector engine holds the clicks' tempo too, once what is told has
# started again (no tempo held); a range of 40 to 75 BPM then makes it hold half of it.
not_held() {
    echo monitors >&7
    sleep 0.2
    [ "$(sed -n 's/^[> ]*held = //p' "$work/jalv.out" | tail -1)" != 1.000000 ]
}
echo "engine = 0" >&7
wait_for 900 not_held || { tail -20 "$work/jalv.out" >&2; fail "switching to the detector did not start what is told again"; }
wait_for 900 held_within 119 121 || { tail -20 "$work/jalv.out" >&2; fail "the detector engine never held 120 BPM"; }
printf 'min_bpm = 40\nmax_bpm = 75\n' >&7
wait_for 900 held_within 59 61 || { tail -20 "$work/jalv.out" >&2; fail "with a range of 40 to 75 BPM the tempo never held 60 BPM"; }
# Back to the tracker: the range stays and bounds it too, 120 folded to 60.
echo "engine = 1" >&7
wait_for 900 not_held || { tail -20 "$work/jalv.out" >&2; fail "switching to the tracker did not start what is told again"; }
wait_for 900 held_within 59 61 || { tail -20 "$work/jalv.out" >&2; fail "the tracker with a range of 40 to 75 BPM never held 60 BPM"; }
echo "test_lv2: the detector held 120 BPM; a range of 40 to 75 BPM held 60 BPM, with either engine"
