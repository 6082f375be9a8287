#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Runs tempo and beat trackers on the generated corpus and prints one table per kind and overall.

Trackers: ours (`velm-metrivox analyze`, its program and extra arguments are options, so both
engines can be scored) and every Debian peer found, each run as a black box: aubio tempo, aubio beat,
soundstretch -bpm, bpm-tools' bpm (fed by sox) and the Vamp example fixed-tempo estimator.
CPU time is the child's own (and its children's) user+system time from wait4.

    tools/eval/score.py [--corpus build/eval-corpus] [--split report] [--trackers ours,aubio-beat,...]
"""

import argparse
import collections
import concurrent.futures
import json
import math
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import warnings

import numpy as np

TEMPO_TOLERANCE = 0.04  # relative
BEAT_WINDOW_S = 0.07  # mir_eval's default F-measure window
SKIP_S = 5.0  # beats before this are ignored, as mir_eval.beat.evaluate does
OCTAVE_FACTORS = (1.0, 2.0, 0.5, 3.0, 1.0 / 3.0)
LEVEL_FACTORS = (2.0, 0.5, 3.0, 1.0 / 3.0, 1.5, 2.0 / 3.0)  # a move between metrical levels
VAMP_PATH = "/usr/lib/x86_64-linux-gnu/vamp"


# --- Measures ---


def tempo_right(est, ref, factors=(1.0,)):
    """True when est is within 4 % of ref times one of the factors."""
    if est is None or ref is None or not math.isfinite(est) or est <= 0:
        return False
    return any(abs(est - ref * f) <= TEMPO_TOLERANCE * ref * f for f in factors)


def trim(beats, skip_s=SKIP_S):
    return np.asarray([b for b in beats if b >= skip_s], dtype=float)


def f_measure(ref, est, window_s=BEAT_WINDOW_S):
    """Beat F-measure: each reference beat matched at most once, within +-window_s.

    The scorer uses mir_eval's; this one is the self-check's independent oracle for it."""
    ref = sorted(ref)
    est = sorted(est)
    if not ref or not est:
        return 0.0
    # greedy matching in time order is optimal here since window_s is below half of any beat period
    used = [False] * len(est)
    hits = 0
    j0 = 0
    for r in ref:
        while j0 < len(est) and est[j0] < r - window_s - 1e-12:
            j0 += 1
        best = None
        j = j0
        while j < len(est) and est[j] <= r + window_s + 1e-12:
            if not used[j] and (best is None or abs(est[j] - r) < abs(est[best] - r)):
                best = j
            j += 1
        if best is not None:
            used[best] = True
            hits += 1
    if hits == 0:
        return 0.0
    return 2.0 * hits / (len(ref) + len(est))


def mir_eval_f_measure(ref, est):
    import mir_eval

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return float(
            mir_eval.beat.f_measure(
                mir_eval.beat.trim_beats(np.asarray(ref, dtype=float), SKIP_S),
                mir_eval.beat.trim_beats(np.asarray(est, dtype=float), SKIP_S),
                BEAT_WINDOW_S,
            )
        )


def told_at(track, t):
    """The tempo a time-resolved tracker told at time t; track is [(time, bpm or None)] in order."""
    bpm = None
    for t0, b in track:
        if t0 > t:
            break
        bpm = b
    return bpm


def first_right_time(track, segments, start_s):
    """Seconds from start_s until the told tempo is first right (+-4 %) for the segment it falls in."""
    # a right tempo told before start_s and still standing at it counts as right at once
    ref0 = segments[0]["bpm"] if segments else None
    if tempo_right(told_at(track, start_s), ref0):
        return 0.0
    for t0, bpm in track:
        if bpm is None or t0 < start_s:
            continue
        ref = next((s["bpm"] for s in segments if s["start"] <= t0 < s["end"]), None)
        if tempo_right(bpm, ref):
            return t0 - start_s
    return None


def follow_time(track, change):
    """Seconds from a tempo change until the told tempo is first right for the new tempo."""
    t_change, new_bpm = change["time"], change["bpm"]
    if tempo_right(told_at(track, t_change), new_bpm):
        return 0.0
    for t0, bpm in track:
        if t0 >= t_change and tempo_right(bpm, new_bpm):
            return t0 - t_change
    return None


def level_changes(track):
    """How often the told tempo moves to another metrical level (x2, 1/2, x3, 1/3, 3/2, 2/3 within
    4 %) from the one told before it; gaps where nothing is told are stepped over."""
    told = [b for _, b in track if b is not None]
    return sum(1 for a, b in zip(told, told[1:]) if tempo_right(b, a, LEVEL_FACTORS))


def outside(beats, stretches):
    """The beats not inside any of the [start, end) stretches."""
    return [b for b in beats if not any(a <= b < e for a, e in stretches)]


def tempo_from_beats(beats):
    """A time-resolved tempo from beat times: 60 / median of the last four intervals, from the fifth beat."""
    track = []
    for i in range(4, len(beats)):
        ibis = np.diff(beats[i - 4 : i + 1])
        med = float(np.median(ibis))
        track.append((beats[i], 60.0 / med if med > 0 else None))
    return track


def tempo_of_beats(beats):
    """One tempo for a beat tracker's clip: 60 / the median beat interval; None below five beats."""
    if len(beats) < 5:
        return None
    med = float(np.median(np.diff(beats)))
    return 60.0 / med if med > 0 else None


def longest_told(track, end_s):
    """The tempo (to a tenth) told for the longest total time."""
    held = collections.Counter()
    for i, (t0, bpm) in enumerate(track):
        t1 = track[i + 1][0] if i + 1 < len(track) else end_s
        if bpm is not None:
            held[round(bpm, 1)] += max(0.0, t1 - t0)
    return held.most_common(1)[0][0] if held else None


# --- Running a tracker ---


def run_measured(cmd, shell=False, env=None):
    """Runs cmd; returns (exit code, stdout, stderr, CPU seconds of the child and its children)."""
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen(
            cmd, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL, shell=shell, env=env
        )
        out = p.stdout.read()
        p.stdout.close()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        text_err = err.read().decode(errors="replace")
    return p.returncode, out.decode(errors="replace"), text_err, usage.ru_utime + usage.ru_stime


class Result:
    def __init__(self, tempo=None, track=None, beats=None, cpu_s=0.0, error=None, downbeats=None, bars=None):
        self.tempo = tempo  # one tempo for the clip, or None
        self.track = track  # [(time, bpm or None)] for time-resolved trackers, else None
        self.beats = beats  # beat times for beat trackers, else None
        self.downbeats = downbeats  # the beats told as beat 1 of the bar, for trackers that tell a bar
        self.bars = bars  # [(time, beats in the bar told)] per beat, where the tracker tells a meter
        self.cpu_s = cpu_s
        self.error = error


def parse_events(text):
    """JSON lines as `listen --json` prints them -> (tempo track, beat times, downbeat times, bars).
    A downbeat is a beat told as the bar's first (`beat` 0); bars are (time, `bar`) per beat, the
    beats in the bar told (4 where a line carries no `bar`)."""
    track, beats, downbeats, bars = [], [], [], []
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("{"):
            continue
        ev = json.loads(line)
        if ev.get("event") == "tempo":
            told = ev.get("latched") and ev.get("signal") and ev.get("bpm") is not None
            track.append((float(ev["time"]), float(ev["bpm"]) if told else None))
        elif ev.get("event") == "beat" and ev.get("signal", True):
            beats.append(float(ev["time"]))
            if ev.get("beat") == 0:
                downbeats.append(float(ev["time"]))
            bars.append((float(ev["time"]), int(ev.get("bar", 4))))
    return track, beats, downbeats, bars


def parse_summary(text):
    """analyze --json (one file) -> (tempo held longest, tempo track from its segments)."""
    obj = json.loads(text.strip().splitlines()[-1])
    if "error" in obj:
        raise RuntimeError(obj["error"])
    track = []
    for seg in obj.get("segments", []):
        track.append((float(seg["start"]), float(seg["bpm"])))
        track.append((float(seg["end"]), None))
    # merge a segment's end into the next one's start
    merged = []
    for t, b in track:
        if merged and merged[-1][0] == t and merged[-1][1] is None:
            merged[-1] = (t, b)
        else:
            merged.append((t, b))
    return obj.get("bpm"), merged


def parse_trace_beats(text):
    """analyze --trace -> the times at which the plug-in's beat output changed."""
    beats = []
    last = None
    for line in text.splitlines():
        if not line.startswith("{"):
            continue
        fr = json.loads(line)
        if last is not None and fr["beat"] != last:
            beats.append(float(fr["time"]))
        last = fr["beat"]
    return beats


def parse_soundstretch(text):
    m = re.search(r"Detected BPM rate\s+([0-9.]+)", text)
    return float(m.group(1)) if m else None


def parse_aubio_tempo(text):
    m = re.search(r"([0-9.]+)\s*bpm", text)
    return float(m.group(1)) if m else None


def parse_vamp_tempo(text):
    m = re.search(r":\s*([0-9.]+)\s+[0-9.]+\s*bpm", text)
    return float(m.group(1)) if m else None


def parse_float_lines(text):
    out = []
    for line in text.split("\n"):
        line = line.strip()
        if line:
            try:
                out.append(float(line.split()[0]))
            except ValueError:
                pass
    return out


def parse_bpm_tools(text):
    vals = parse_float_lines(text)
    return vals[-1] if vals and vals[-1] > 0 else None


class Ours:
    def __init__(self, name, program, extra, mode):
        self.name, self.program, self.extra = name, program, extra
        if mode == "auto":
            _, out, err, _ = run_measured([program, "analyze", "--help"])
            mode = "events" if "--events" in out + err else "summary"
        self.mode = mode

    def run(self, path, duration):
        base = [self.program, "analyze", "--jobs", "1", *self.extra]
        if self.mode == "events":
            rc, out, err, cpu = run_measured(base + ["--events", path])
            if rc != 0:
                return Result(cpu_s=cpu, error=f"exit {rc}: {err.strip()[:200]}")
            track, beats, downbeats, bars = parse_events(out)
            return Result(
                tempo=longest_told(track, duration),
                track=track,
                beats=beats,
                cpu_s=cpu,
                downbeats=downbeats,
                bars=bars,
            )
        rc, out, err, cpu = run_measured(base + ["--json", path])
        if rc != 0:
            return Result(cpu_s=cpu, error=f"exit {rc}: {err.strip()[:200]}")
        tempo, track = parse_summary(out)
        # beats from the raw per-frame trace until --events is there; its time is not counted as CPU
        rc, out, err, _ = run_measured(base + ["--trace", path])
        beats = parse_trace_beats(out) if rc == 0 else None
        return Result(tempo=tempo, track=track, beats=beats, cpu_s=cpu)


class Peer:
    def __init__(self, name, needs, cmd, parse, kind="tempo", env=None):
        self.name, self.needs, self.cmd, self.parse, self.kind, self.env = name, needs, cmd, parse, kind, env

    def available(self):
        return all(shutil.which(n) for n in self.needs)

    def run(self, path, duration):
        env = dict(os.environ, **self.env) if self.env else None
        cmd = self.cmd(path)
        rc, out, err, cpu = run_measured(cmd, shell=isinstance(cmd, str), env=env)
        if rc != 0:
            return Result(cpu_s=cpu, error=f"exit {rc}: {err.strip()[:200]}")
        if self.kind == "beats":
            beats = self.parse(out)
            track = tempo_from_beats(beats)
            return Result(tempo=tempo_of_beats(beats), track=track, beats=beats, cpu_s=cpu)
        return Result(tempo=self.parse(out + err), cpu_s=cpu)


def peers():
    q = shlex.quote
    return [
        Peer("aubio-beat", ["aubio"], lambda p: ["aubio", "beat", p], parse_float_lines, kind="beats"),
        Peer("aubio-tempo", ["aubio"], lambda p: ["aubio", "tempo", p], parse_aubio_tempo),
        Peer("soundstretch", ["soundstretch"], lambda p: ["soundstretch", p, "-bpm"], parse_soundstretch),
        Peer(
            "bpm-tools",
            ["bpm", "sox"],
            lambda p: f"sox {q(p)} -t raw -r 44100 -e float -b 32 -c 1 - | bpm",
            parse_bpm_tools,
        ),
        Peer(
            "vamp-fixedtempo",
            ["vamp-simple-host"],
            lambda p: ["vamp-simple-host", "vamp-example-plugins:fixedtempo:tempo", p],
            parse_vamp_tempo,
            env={"VAMP_PATH": VAMP_PATH},
        ),
    ]


def package_versions():
    """The Debian versions of the peers' packages, for the table's header."""
    names = ["aubio-tools", "soundstretch", "bpm-tools", "sox", "vamp-examples"]
    out = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package} ${Version}\\n", *names], capture_output=True, text=True
    ).stdout
    return ", ".join(line for line in out.splitlines() if line.strip()) or "versions unknown"


# --- Scoring one clip, then a table ---


def score_clip(label, res):
    """Per-clip numbers; None where a measure does not apply."""
    row = {"id": label["id"], "kind": label["kind"], "cpu_s": res.cpu_s, "duration": label["duration"]}
    row["error"] = res.error
    if label["tempo"] is None:
        told = res.tempo is not None or (res.track is not None and any(b is not None for _, b in res.track))
        row["beatless_told"] = told
        return row
    row["acc1"] = tempo_right(res.tempo, label["tempo"])
    row["acc2"] = tempo_right(res.tempo, label["tempo"], OCTAVE_FACTORS)
    # Beats told inside a beat-less stretch of a recording are neither right nor wrong.
    beats = outside(res.beats, label.get("beatless", [])) if res.beats is not None else None
    row["f"] = mir_eval_f_measure(label["beats"], beats) if beats is not None else None
    # The bar: the beats told as beat 1 against the labelled downbeats, the same window as the beats.
    if res.downbeats is not None and label.get("downbeats"):
        downbeats = outside(res.downbeats, label.get("beatless", []))
        row["downbeat_f"] = mir_eval_f_measure(label["downbeats"], downbeats)
    if res.bars and label.get("meter"):
        row["meter_right"] = meter_right(res.bars, label["meter"])
    if res.beats and not label["tempo_changes"]:
        row["beat_phase"] = beat_phase(label, res.beats)
    if res.track is not None:
        row["first_right"] = first_right_time(res.track, label["tempo_segments"], label["music_start"])
        if label["tempo_changes"]:
            row["follow"] = follow_time(res.track, label["tempo_changes"][0])
        row["level_changes"] = level_changes(res.track)
        row["music_min"] = (label["duration"] - label["music_start"]) / 60.0
    return row


def meter_right(bars, meter, skip_s=10.0):
    """Whether the bar told most often (by beats) after skip_s is the labelled meter."""
    late = [n for t, n in bars if t >= skip_s]
    if not late:
        return False
    return collections.Counter(late).most_common(1)[0][0] == meter


def beat_phase(label, beats):
    """Median and spread (median absolute deviation) of told beats' offsets from the nearest labelled
    beat after 10 s, in periods (per-clip results only): a steady beat at the wrong phase shows a small
    spread and a large median."""
    ref = np.asarray(label["beats"])
    late = [b for b in beats if b >= 10.0]
    if len(ref) == 0 or not late:
        return None
    period = 60.0 / label["tempo"]
    offsets = [(b - ref[np.argmin(np.abs(ref - b))]) / period for b in late]
    med = float(np.median(offsets))
    return {"median": round(med, 3), "spread": round(float(np.median(np.abs(np.asarray(offsets) - med))), 3)}


def summarise(rows):
    """One table row from per-clip rows of one tracker."""
    beat = [r for r in rows if "acc1" in r]
    less = [r for r in rows if "beatless_told" in r]

    def frac(key, rs):
        return f"{sum(1 for r in rs if r[key]) / len(rs):.0%}" if rs else "–"

    fs = [r["f"] for r in beat if r.get("f") is not None]
    dfs = [r["downbeat_f"] for r in beat if r.get("downbeat_f") is not None]
    # The bar where the tempo is right: what the bar stage does, apart from the tempo's level.
    dfs_right = [r["downbeat_f"] for r in beat if r.get("downbeat_f") is not None and r["acc1"]]
    meters = [r for r in beat if "meter_right" in r]
    firsts = [r for r in beat if "first_right" in r]
    first_times = [r["first_right"] for r in firsts if r["first_right"] is not None]
    follows = [r for r in beat if "follow" in r]
    follow_times = [r["follow"] for r in follows if r["follow"] is not None]
    levels = [r for r in beat if "level_changes" in r]
    level_min = sum(r["music_min"] for r in levels)
    hours = sum(r["duration"] for r in rows) / 3600.0
    cpu = sum(r["cpu_s"] for r in rows)
    return {
        "clips": str(len(rows)),
        "tempo ±4%": frac("acc1", beat),
        "×2 ½ ×3 ⅓": frac("acc2", beat),
        "beat F": f"{statistics.fmean(fs):.3f}" if fs else "–",
        "downbeat F": f"{statistics.fmean(dfs):.3f}" if dfs else "–",
        "downbeat F, tempo right (n)": (
            f"{statistics.fmean(dfs_right):.3f} ({len(dfs_right)})" if dfs_right else ("– (0)" if dfs else "–")
        ),
        "meter right": frac("meter_right", meters),
        "first right (median s, n)": (
            f"{statistics.median(first_times):.1f} ({len(first_times)}/{len(firsts)})"
            if first_times
            else (f"– (0/{len(firsts)})" if firsts else "–")
        ),
        "change followed (median s, n)": (
            f"{statistics.median(follow_times):.1f} ({len(follow_times)}/{len(follows)})"
            if follow_times
            else (f"– (0/{len(follows)})" if follows else "–")
        ),
        "level changes / min": (
            f"{sum(r['level_changes'] for r in levels) / level_min:.2f}" if level_min > 0 else "–"
        ),
        "beat-less told a tempo": (f"{sum(r['beatless_told'] for r in less)}/{len(less)}" if less else "–"),
        "CPU s / audio h": f"{cpu / hours:.1f}" if hours else "–",
        "errors": str(sum(1 for r in rows if r["error"])),
    }


def markdown_table(title, rows_by_tracker):
    cols = None
    lines = [f"### {title}", ""]
    for name, rows in rows_by_tracker.items():
        s = summarise(rows)
        if cols is None:
            cols = list(s)
            lines.append("| tracker | " + " | ".join(cols) + " |")
            lines.append("|---|" + "---:|" * len(cols))
        lines.append(f"| {name} | " + " | ".join(s[c] for c in cols) + " |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--corpus", default="build/eval-corpus", help="folder written by gen_corpus.py")
    ap.add_argument("--split", default="report", choices=["report", "tuning", "all"])
    ap.add_argument("--program", default="build/release/cli/velm-metrivox", help="our program")
    ap.add_argument(
        "--ours",
        action="append",
        default=None,
        metavar="NAME=ARGS",
        help="score our program under NAME with extra analyze ARGS (repeatable; default ours=)",
    )
    ap.add_argument(
        "--ours-mode",
        default="auto",
        choices=["auto", "events", "summary"],
        help="events: analyze --events; summary: --json for tempo and --trace for beats",
    )
    ap.add_argument("--trackers", default=None, help="comma-separated names to run (default: all found)")
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--only", default=None, help="clips whose id starts with this")
    ap.add_argument("--results", default=None, help="write per-clip results as JSON to this file")
    args = ap.parse_args()

    index_path = os.path.join(args.corpus, "index.json")
    if not os.path.exists(index_path):
        sys.exit(f"score: no corpus in {args.corpus} (no index.json); make it with tools/eval/gen_corpus.py")
    labels = []
    for entry in json.load(open(index_path)):
        if args.split != "all" and entry["split"] != args.split:
            continue
        if args.only and not entry["id"].startswith(args.only):
            continue
        with open(os.path.join(args.corpus, entry["id"] + ".json")) as f:
            labels.append(json.load(f))

    trackers = []
    for entry in args.ours or ["ours="]:
        name, _, extra = entry.partition("=")
        if not os.access(args.program, os.X_OK):
            sys.exit(
                f"score: {args.program} is not an executable; build it with "
                "`cmake --preset release && cmake --build --preset release --target velm-metrivox`"
            )
        trackers.append(Ours(name, args.program, shlex.split(extra), args.ours_mode))
    for p in peers():
        if p.available():
            trackers.append(p)
        else:
            print(f"score: {p.name} not found (tools/eval/deps.sh installs it); skipped", file=sys.stderr)
    if args.trackers:
        wanted = args.trackers.split(",")
        trackers = [t for t in trackers if t.name in wanted]

    jobs = [(t, lab) for t in trackers for lab in labels]
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(
            pool.map(lambda j: j[0].run(os.path.join(args.corpus, j[1]["file"]), j[1]["duration"]), jobs)
        )

    per = collections.defaultdict(list)
    dump = []
    for (t, lab), res in zip(jobs, results):
        row = score_clip(lab, res)
        row["tracker"] = t.name
        row["tempo_told"] = res.tempo
        per[t.name].append(row)
        dump.append(row)
        if res.error:
            print(f"score: {t.name} failed on {lab['file']}: {res.error}", file=sys.stderr)
    if args.results:
        with open(args.results, "w") as f:
            json.dump(dump, f, indent=1)

    modes = ", ".join(f"{t.name}: analyze {t.mode}" for t in trackers if isinstance(t, Ours))
    print(f"## Split `{args.split}`, {len(labels)} clips ({modes})\n")
    print(f"Peers: {package_versions()}.\n")
    kinds = list(dict.fromkeys(lab["kind"] for lab in labels))
    print(markdown_table("overall", per))
    for kind in kinds:
        print(markdown_table(kind, {n: [r for r in rows if r["kind"] == kind] for n, rows in per.items()}))


if __name__ == "__main__":
    main()
