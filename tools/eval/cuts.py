#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Scores how our program follows a cut from one song to another, and how steadily it tells one
level through a long stretch of one song, on clips made from the recorded set's excerpts.

Clips, all fixed by rule (no random numbers), from one split's excerpts only:
- `cut`: 15 to 20 s of excerpt A, then a hard cut into excerpt B (2 to 7 s into it) for 15 s, where
  B's tempo is no metrical relative of A's (x1, x2, 1/2, x3, 1/3, 3/2, 2/3 all more than 8 % off);
- `same`: the same into an excerpt of another song at A's tempo (within 2 %), at another phase;
- `fade`: each `cut` clip with a 2 s linear crossfade ending where the hard cut is;
- `loop`: one excerpt from its first bar line to its last, played over and over for two minutes
  (the joins fall on bar lines: a steady song, no cut).

Measured per clip, from the time A is gone (the cut; the crossfade's end):
- follow: seconds until B's tempo (+-4 %) is told held;
- old told: seconds until the old tempo (+-4 %) is told for the last time, held or not (coasting);
- wrong: seconds of the first 10 s after the cut in which a tempo neither A's nor B's is told held;
- gap: seconds of the first 10 s in which no tempo is told at all;
- level changes a minute, on the steady stretches: A from 5 s to the cut, B from 5 s after it
  (and every loop from 5 s on);
- drop-outs a minute on loops (a held tempo no longer held), of them those withdrawn at once (no
  tempo told next, as after a cut found, rather than coasted on), and the loops' share of time
  told right.

    tools/eval/cuts.py --corpus build/recorded-corpus --split tuning [--program PATH] [--jobs 4]
"""

import argparse
import concurrent.futures
import json
import math
import os
import shlex
import statistics
import sys
import tempfile
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import score  # noqa: E402

RATE = 44100
SAME_TEMPO = 0.02  # B counts as A's tempo within this (relative)
OTHER_TEMPO = 0.08  # and as another tempo where every relative of A's is this far off
FADE_S = 2.0
B_LEN_S = 15.0
LOOP_S = 120.0
SETTLE_S = 5.0  # a steady stretch is counted from this long after its start
WINDOW_S = 10.0  # wrong and gap are counted over this long after the cut
FOLLOW_GOAL_S = 3.0
OLD_GOAL_S = 1.0
RELATIVES = (1.0, 2.0, 0.5, 3.0, 1.0 / 3.0, 1.5, 2.0 / 3.0)


def read_wav(path):
    with wave.open(path) as w:
        if w.getframerate() != RATE or w.getsampwidth() != 2 or w.getnchannels() != 1:
            raise RuntimeError(f"{path}: not 44100 Hz 16-bit mono; rebuild the set with recorded.py")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)


def write_wav(path, samples):
    data = np.clip(np.round(samples), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def is_relative(a, b, tolerance):
    return any(abs(math.log(b / (a * f))) < tolerance for f in RELATIVES)


def quiet_near(label, start, end):
    """Whether a beat-less stretch of the label overlaps [start, end)."""
    return any(s < end and e > start for s, e in label.get("beatless", []))


def song_of(label):
    return label["id"].rsplit("-", 1)[0]


def make_clips(labels):
    """The clips' recipes, in a fixed order: dicts with kind, id and what to cut from where."""
    clips = []
    ordered = sorted(labels, key=lambda lab: lab["id"])
    n = len(ordered)
    for i, a in enumerate(ordered):
        a_len = 15.0 + (i * 7 % 6)  # 15 .. 20 s
        if a["duration"] < a_len or quiet_near(a, a_len - 6.0, a_len):
            continue
        found = {"cut": None, "same": None}
        for step in range(1, n):
            b = ordered[(i + step * 5) % n]  # a stride through the set, not the next song's excerpt
            if song_of(b) == song_of(a):
                continue
            b_off = 2.0 + ((i + step) * 3 % 6)  # 2 .. 7 s into B
            if b["duration"] < b_off + B_LEN_S or quiet_near(b, b_off, b_off + 8.0):
                continue
            ratio = abs(math.log(b["tempo"] / a["tempo"]))
            kind = None
            if ratio < SAME_TEMPO:
                kind = "same"
            elif not is_relative(a["tempo"], b["tempo"], OTHER_TEMPO):
                kind = "cut"
            if kind and found[kind] is None:
                found[kind] = (b, b_off)
            if all(found.values()):
                break
        for kind, pick in found.items():
            if pick is None:
                continue
            b, b_off = pick
            base = {"a": a, "b": b, "a_len": a_len, "b_off": b_off}
            clips.append(dict(base, kind=kind, id=f"{kind}-{a['id']}-{b['id']}", fade=0.0))
            if kind == "cut":
                clips.append(dict(base, kind="fade", id=f"fade-{a['id']}-{b['id']}", fade=FADE_S))
    for lab in ordered:
        downbeats = lab.get("downbeats", [])
        if len(downbeats) < 3 or quiet_near(lab, downbeats[0], downbeats[-1]):
            continue
        if downbeats[-1] - downbeats[0] < 10.0:
            continue
        clips.append({"kind": "loop", "id": f"loop-{lab['id']}", "a": lab, "from": downbeats[0], "to": downbeats[-1]})
    return clips


def render(clip, corpus, out_dir):
    """Writes the clip's audio; returns its path, its cut time and its length (s)."""
    a = read_wav(os.path.join(corpus, clip["a"]["file"]))
    path = os.path.join(out_dir, clip["id"] + ".wav")
    if clip["kind"] == "loop":
        piece = a[int(round(clip["from"] * RATE)) : int(round(clip["to"] * RATE))]
        reps = int(math.ceil(LOOP_S * RATE / len(piece)))
        audio = np.tile(piece, reps)[: int(LOOP_S * RATE)]
        write_wav(path, audio)
        return path, None, len(audio) / RATE
    b = read_wav(os.path.join(corpus, clip["b"]["file"]))
    cut = int(round(clip["a_len"] * RATE))
    fade = int(round(clip["fade"] * RATE))
    b_from = int(round(clip["b_off"] * RATE)) - fade
    b_part = b[b_from : b_from + fade + int(B_LEN_S * RATE)]
    audio = np.concatenate([a[: cut - fade], np.zeros(len(b_part))])
    if fade > 0:
        ramp = np.arange(fade) / fade
        audio[cut - fade : cut] += a[cut - fade : cut] * (1.0 - ramp)
    audio[cut - fade :] += b_part * np.concatenate([np.arange(fade) / fade if fade else [], np.ones(len(b_part) - fade)])
    write_wav(path, audio)
    return path, clip["a_len"], len(audio) / RATE


def run_ours(program, extra, path):
    """Our program's tempo events -> [(time, bpm or None, held)] in order."""
    rc, out, err, cpu = score.run_measured([program, "analyze", "--jobs", "1", *extra, "--events", path])
    if rc != 0:
        raise RuntimeError(f"{path}: exit {rc}: {err.strip()[:200]}")
    track = []
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("{"):
            continue
        ev = json.loads(line)
        if ev.get("event") != "tempo":
            continue
        told = ev.get("signal") and ev.get("bpm") is not None
        track.append((float(ev["time"]), float(ev["bpm"]) if told else None, bool(ev.get("latched")) and told))
    return track, cpu


def stretches(track, end_s):
    """The track as [(start, end, bpm or None, held)]."""
    out = []
    for i, (t0, bpm, held) in enumerate(track):
        t1 = track[i + 1][0] if i + 1 < len(track) else end_s
        if t1 > t0:
            out.append((t0, t1, bpm, held))
    return out


def seconds_where(parts, start, end, pred):
    return sum(max(0.0, min(e, end) - max(s, start)) for s, e, b, h in parts if pred(b, h))


def level_changes(parts, start, end):
    """Moves between metrical levels of the held tempo within [start, end), gaps stepped over."""
    held = [b for s, e, b, h in parts if h and b is not None and e > start and s < end]
    return score.level_changes([(0.0, b) for b in held])


def measure(clip, track, end_s):
    parts = stretches(track, end_s)
    right = lambda ref: (lambda b, h: h and score.tempo_right(b, ref))  # noqa: E731
    if clip["kind"] == "loop":
        ref = clip["a"]["tempo"]
        span = end_s - SETTLE_S
        ends = [(x, y) for x, y in zip(parts, parts[1:]) if x[3] and not y[3] and x[1] > SETTLE_S]
        drops = len(ends)
        # withdrawn at once (nothing told next, as after a cut found), not coasted on
        withdrawn = sum(1 for x, y in ends if y[2] is None)
        return {
            "levels": level_changes(parts, SETTLE_S, end_s),
            "minutes": span / 60.0,
            "drops": drops,
            "withdrawn": withdrawn,
            "right": seconds_where(parts, SETTLE_S, end_s, right(ref)) / span,
            "gap": seconds_where(parts, SETTLE_S, end_s, lambda b, h: b is None),
        }
    cut = clip["a_len"]
    a_bpm, b_bpm = clip["a"]["tempo"], clip["b"]["tempo"]
    follow = None
    for s, e, b, h in parts:
        if e > cut and h and score.tempo_right(b, b_bpm):
            follow = max(0.0, s - cut)
            break
    old_told = 0.0
    if clip["kind"] != "same":
        for s, e, b, h in parts:
            if e > cut and b is not None and score.tempo_right(b, a_bpm):
                old_told = max(old_told, e - cut)
    w_end = cut + WINDOW_S
    wrong = seconds_where(
        parts, cut, w_end, lambda b, h: h and not score.tempo_right(b, a_bpm) and not score.tempo_right(b, b_bpm)
    )
    steady_a = (SETTLE_S, cut - clip["fade"])
    steady_b = (cut + SETTLE_S, end_s)
    return {
        "follow": follow,
        "old": old_told,
        "wrong": wrong,
        "gap": seconds_where(parts, cut, w_end, lambda b, h: b is None),
        "levels": level_changes(parts, *steady_a) + level_changes(parts, *steady_b),
        "minutes": ((steady_a[1] - steady_a[0]) + (steady_b[1] - steady_b[0])) / 60.0,
    }


def fmt(x, digits=1):
    return "–" if x is None else f"{x:.{digits}f}"


def summary_table(name, rows):
    lines = [
        f"#### {name}",
        "",
        "| clips | kind | followed in 3 s | follow (median s) | old told past 1 s | old told (median s) "
        "| wrong (mean s / 10 s) | gap (mean s / 10 s) | level changes / min | drop-outs / min "
        "| withdrawn / min | right |",
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for kind in ("cut", "fade", "same", "loop"):
        rs = [r for r in rows if r["kind"] == kind]
        if not rs:
            continue
        minutes = sum(r["minutes"] for r in rs)
        levels = sum(r["levels"] for r in rs) / minutes if minutes else None
        if kind == "loop":
            drops = sum(r["drops"] for r in rs) / minutes
            withdrawn = sum(r["withdrawn"] for r in rs) / minutes
            right = statistics.mean(r["right"] for r in rs)
            lines.append(
                f"| {len(rs)} | {kind} | – | – | – | – | – | {fmt(statistics.mean(r['gap'] for r in rs))} "
                f"| {fmt(levels, 2)} | {fmt(drops, 2)} | {fmt(withdrawn, 2)} | {100 * right:.0f}% |"
            )
            continue
        follows = [r["follow"] for r in rs if r["follow"] is not None]
        within = sum(1 for f in follows if f <= FOLLOW_GOAL_S)
        old_past = sum(1 for r in rs if r["old"] > OLD_GOAL_S) if kind != "same" else None
        old_median = statistics.median(r["old"] for r in rs) if kind != "same" else None
        lines.append(
            f"| {len(rs)} | {kind} | {within}/{len(rs)} | {fmt(statistics.median(follows) if follows else None)} "
            f"| {'–' if old_past is None else f'{old_past}/{len(rs)}'} | {fmt(old_median)} "
            f"| {fmt(statistics.mean(r['wrong'] for r in rs))} | {fmt(statistics.mean(r['gap'] for r in rs))} "
            f"| {fmt(levels, 2)} | – | – | – |"
        )
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--corpus", default="build/recorded-corpus", help="folder written by recorded.py")
    ap.add_argument("--split", default="report", choices=["report", "tuning", "all"])
    ap.add_argument("--program", default="build/release/cli/velm-metrivox", help="our program")
    ap.add_argument(
        "--ours",
        action="append",
        default=None,
        metavar="NAME=ARGS",
        help="score our program under NAME with extra analyze ARGS (repeatable; default tracker=--engine tracker)",
    )
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--only", default=None, help="clips whose id starts with this (cut-, fade-, same-, loop-, ...)")
    ap.add_argument("--results", default=None, help="write per-clip results as JSON to this file")
    args = ap.parse_args()

    index_path = os.path.join(args.corpus, "index.json")
    if not os.path.exists(index_path):
        sys.exit(f"cuts: no set in {args.corpus} (no index.json); make it with tools/eval/recorded.py")
    if not os.access(args.program, os.X_OK):
        sys.exit(
            f"cuts: {args.program} is not an executable; build it with "
            "`cmake --preset release && cmake --build --preset release --target velm-metrivox`"
        )
    labels = []
    for entry in json.load(open(index_path)):
        if args.split == "all" or entry["split"] == args.split:
            with open(os.path.join(args.corpus, entry["id"] + ".json")) as f:
                lab = json.load(f)
            if lab.get("tempo"):
                labels.append(lab)
    clips = [c for c in make_clips(labels) if not args.only or c["id"].startswith(args.only)]
    configs = []
    for entry in args.ours or ["tracker=--engine tracker"]:
        name, _, extra = entry.partition("=")
        configs.append((name, shlex.split(extra)))

    with tempfile.TemporaryDirectory(prefix="cuts-") as work:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            rendered = list(pool.map(lambda c: render(c, args.corpus, work), clips))
            jobs = [(name, extra, clip, r) for name, extra in configs for clip, r in zip(clips, rendered)]
            outs = list(pool.map(lambda j: run_ours(args.program, j[1], j[3][0]), jobs))

    per = {name: [] for name, _ in configs}
    dump = []
    for (name, _, clip, (path, cut, end_s)), (track, cpu) in zip(jobs, outs):
        row = measure(clip, track, end_s)
        row.update(kind=clip["kind"], id=clip["id"], tracker=name, cpu_s=cpu)
        if clip["kind"] != "loop":
            row.update(a_bpm=clip["a"]["tempo"], b_bpm=clip["b"]["tempo"], cut=cut)
        per[name].append(row)
        dump.append(row)
    if args.results:
        with open(args.results, "w") as f:
            json.dump(dump, f, indent=1)
    kinds = {k: sum(1 for c in clips if c["kind"] == k) for k in ("cut", "fade", "same", "loop")}
    print(f"## Cuts on split `{args.split}`: " + ", ".join(f"{v} {k}" for k, v in kinds.items()) + "\n")
    for name, rows in per.items():
        print(summary_table(name, rows))


if __name__ == "__main__":
    main()
