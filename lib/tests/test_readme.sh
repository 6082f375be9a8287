#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README's examples for the ways in, as written, on the build tree (the C example runs against
# an install in test_installed.sh): the Python example (its 120 BPM clicks are told as such), the
# Pd patch (every object is made) and the LV2 plug-in (lv2info finds it at its URI). A host that
# is missing is left out, with a message; without any, the test is skipped (77).
# Usage: test_readme.sh SOURCE_DIR PYTHON_PACKAGE_DIR PD_EXTERNAL_DIR LV2_BUNDLES_DIR PYTHON [PRELOAD]
set -euo pipefail
source=$1
python_dir=$2
pd_dir=$3
lv2_dir=$4
python=$5
preload=${6:-}
fail() { echo "test_readme: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
host() { env ${preload:+LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0} "$@"; }

# The first fenced block of the given language under a heading of the README.
example()
{
    awk -v heading="$1" -v fence="\`\`\`$2" '$0 == heading { on = 1; next }
        on && !code && $0 == fence { code = 1; next } code && /^```$/ { exit } code { print }' \
        "$source/README.md"
}
ran=0

if [ -d "$python_dir/velm_metrivox" ] && "$python" -c 'import numpy' 2>/dev/null; then
    example '### Python' python >"$work/example.py"
    [ -s "$work/example.py" ] || fail "found no Python example under '### Python'"
    PYTHONPATH=$python_dir PYTHONDONTWRITEBYTECODE=1 host "$python" "$work/example.py" \
        >"$work/python.out" 2>&1 || { cat "$work/python.out" >&2; fail "the Python example failed"; }
    awk '/^beat [0-3] at [0-9.]+ s, [0-9.]+ BPM$/ { n++; if ($6 + 0 < 115.2 || $6 + 0 > 124.8 || ($4 + 0 >= 10 && ($6 + 0 < 119 || $6 + 0 > 121))) off++ }
        / beats in all$/ { all = $1 } END { exit !(n >= 10 && !off && all >= 10) }' "$work/python.out" ||
        fail "the Python example did not tell 120 BPM beats: $(head -3 "$work/python.out")"
    ran=$((ran + 1))
else
    echo "test_readme: the Python example is left out: no module built, or no NumPy for $python"
fi

if command -v pd >/dev/null && [ -d "$pd_dir" ]; then
    example '### Pure Data' '' >"$work/beats.pd"
    [ -s "$work/beats.pd" ] || fail "found no patch under '### Pure Data'"
    host timeout 120 pd -nogui -batch -noprefs -nosound -nomidi -stderr -path "$pd_dir" \
        -open "$work/beats.pd" -send "pd quit" >"$work/pd.out" 2>&1 ||
        { cat "$work/pd.out" >&2; fail "pd exited with $? on the README's patch"; }
    if grep -qiE "couldn.t create|error" "$work/pd.out"; then
        cat "$work/pd.out" >&2
        fail "pd could not make the README's patch"
    fi
    ran=$((ran + 1))
else
    echo "test_readme: the Pd patch is left out: no pd (apt-get install puredata-core) or no object built"
fi

if command -v lv2info >/dev/null && [ -d "$lv2_dir" ]; then
    uri=$(example '### LV2' sh | awk '$1 == "lv2info" { print $2; exit }')
    [ -n "$uri" ] || fail "found no lv2info line under '### LV2'"
    LV2_PATH=$(cd "$lv2_dir" && pwd) host lv2info "$uri" >"$work/lv2.out" 2>&1 ||
        { cat "$work/lv2.out" >&2; fail "lv2info does not find $uri"; }
    grep -q 'Name: *VelmMetrivox' "$work/lv2.out" || fail "lv2info names no VelmMetrivox at $uri"
    ran=$((ran + 1))
else
    echo "test_readme: the LV2 example is left out: no lv2info (apt-get install lilv-utils) or no bundle built"
fi

[ "$ran" -gt 0 ] || { echo "test_readme: skipped: no host for any example"; exit 77; }
echo "test_readme: $ran of the README's examples run as written"
