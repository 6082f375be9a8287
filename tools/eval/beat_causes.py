#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Where the beat F of our tracker is lost, clip by clip and by cause.

Runs `velm-metrivox analyze --events` on every clip of a split and sorts each told beat (after the
scorer's first 5 s) by how it lies against the labelled grid: a hit (within 70 ms), half a beat off,
a fraction off, or a beat told where none is labelled (extra). Per clip it prints the F, the tempo
told for the longest time, the median offset of the hits in ms (a constant lag shows here), the
constant shift that would raise the F most, and the F of the first 10 s against the rest (beats
missing while the grid settles). Each clip gets one cause: tempo (told tempo off by more than
4 %), half (most beats half a beat off), lag (a constant offset costs hits), wander (hits and
misses mixed at the right tempo), start (F lost before 10 s only), or none.

A second table lists every stretch of told beats that lies off the labelled grid by one share of a
beat (half, a third or two thirds, a quarter or three quarters) for --stretch-s seconds or more at
the right tempo, and which bands sounded more between the beats told than on them: the onsets of
four bands (lowest 30-180 Hz, low 30-330 Hz, body 30 Hz-4 kHz, high 4-12 kHz; the rise in
magnitude in each, from the clip's own audio) at the labelled beats of the stretch over those at the beats
told (above 1: the band sounds more on the labelled beats, between the beats told: the evidence
an off-beat check weighs; below 1: the band itself puts the beat where it was told).

    tools/eval/beat_causes.py --corpus DIR --program PATH [--split tuning] [--jobs 4] [--json OUT]
"""

import argparse
import collections
import concurrent.futures
import json
import os
import statistics
import sys
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import score  # noqa: E402

WINDOW = score.BEAT_WINDOW_S


def offsets(ref, est, period):
    """Signed offset of each told beat from the nearest labelled one: (s, share of a period)."""
    out = []
    if len(ref) == 0:
        return out
    for b in est:
        i = int(np.argmin(np.abs(ref - b)))
        d = b - ref[i]
        out.append((d, d / period))
    return out


def best_shift(ref, est, fscore):
    """The constant shift (s, -60..60 ms) that raises the F most, and that F."""
    best = (0.0, fscore(ref, est))
    for ms in range(-60, 61, 5):
        f = fscore(ref, [b + ms / 1000.0 for b in est])
        if f > best[1] + 1e-9:
            best = (ms / 1000.0, f)
    return best


SHARES = [("half", (0.5,), 0.1), ("third", (1.0 / 3.0, 2.0 / 3.0), 0.06), ("quarter", (0.25, 0.75), 0.08)]
BANDS = [("lowest", 30.0, 180.0), ("low", 30.0, 330.0), ("body", 30.0, 4000.0), ("high", 4000.0, 12000.0)]
HOP_S = 0.01


def phase_class(ref, b):
    """How a told beat lies against the labelled grid: 'on', one of SHARES' names, or 'other'."""
    i = int(np.searchsorted(ref, b)) - 1
    i = max(0, min(i, len(ref) - 2))
    period = ref[i + 1] - ref[i]
    p = ((b - ref[i]) / period) % 1.0
    if min(p, 1.0 - p) * period <= WINDOW:
        return "on"
    for name, centres, tol in SHARES:
        if any(abs(p - c) < tol for c in centres):
            return name
    return "other"


def off_stretches(ref, beats, min_s):
    """Runs of told beats in one off-grid class lasting min_s or more: (class, from, to, beats)."""
    ref = np.asarray(ref)
    inside = [b for b in beats if ref[0] - 0.5 <= b <= ref[-1] + 0.5] if len(ref) >= 2 else []
    out = []
    run = []
    for b in inside + [None]:
        c = phase_class(ref, b) if b is not None else None
        if run and (c != run[0][1]):
            if run[0][1] not in ("on", "other") and run[-1][0] - run[0][0] >= min_s:
                out.append((run[0][1], run[0][0], run[-1][0], len(run)))
            run = []
        if b is not None:
            run.append((b, c))
    return out


def band_onsets(path):
    """Each band's onset strength (its bins' mean rise in magnitude) every HOP_S, from a WAV."""
    with wave.open(path) as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    x = x.reshape(-1, channels).mean(axis=1) / 32768.0
    n = 2048
    hop = int(round(HOP_S * rate))
    frames = max(0, 1 + (len(x) - n) // hop)
    if frames == 0:
        return {name: np.zeros(0) for name, _, _ in BANDS}
    idx = np.arange(n)[None, :] + hop * np.arange(frames)[:, None]
    mag = np.abs(np.fft.rfft(x[idx] * np.hanning(n), axis=1))
    hz = np.fft.rfftfreq(n, 1.0 / rate)
    # The rise in magnitude, not in its log: a band counts its onsets by how loud they are in it,
    # so that the spill of a click into the lowest bins, a large step in log out of silence,
    # weighs little against a kick.
    rise = np.maximum(0.0, np.diff(mag, axis=0, prepend=mag[:1]))
    out = {}
    for name, lo, hi in BANDS:
        sel = (hz >= lo) & (hz < hi)
        out[name] = rise[:, sel].mean(axis=1)
    # a frame's centre is n / 2 samples after its start
    out["offset_s"] = n / 2.0 / rate
    return out


def band_evidence(onsets, ref, beats, t0, t1):
    """Per band, the onsets at the labelled beats in [t0, t1] over those at the beats told."""
    told = [b for b in beats if t0 <= b <= t1]
    labelled = [b for b in ref if t0 <= b <= t1]
    if not told or not labelled:
        return {}

    def at(x, t):
        k = int(round((t - onsets["offset_s"]) / HOP_S))
        lo, hi = max(0, k - 3), min(len(x), k + 4)
        return float(x[lo:hi].max()) if hi > lo else 0.0

    out = {}
    for name, _, _ in BANDS:
        x = onsets[name]
        on = np.mean([at(x, b) for b in told])
        grid = np.mean([at(x, b) for b in labelled])
        out[name] = grid / on if on > 0 else float("inf") if grid > 0 else 1.0
    return out


def analyse(label, beats, tempo):
    ref_all = [b for b in label["beats"]]
    est = score.outside(beats, label.get("beatless", []))
    f = score.mir_eval_f_measure(ref_all, est)
    row = {"id": label["id"], "kind": label["kind"], "f": f, "tempo": tempo, "label_tempo": label["tempo"]}
    period = 60.0 / label["tempo"]
    ref = np.asarray([b for b in ref_all if b >= score.SKIP_S])
    late = [b for b in est if b >= score.SKIP_S]
    counts = collections.Counter()
    hit_ms = []
    for d, share in offsets(ref, late, period):
        if abs(d) <= WINDOW:
            counts["hit"] += 1
            hit_ms.append(1000.0 * d)
        elif abs(share) >= 0.35:
            counts["half"] += 1
        else:
            counts["fraction"] += 1
    row.update(counts)
    row["told"] = len(late)
    row["labelled"] = len(ref)
    row["hit_ms"] = statistics.median(hit_ms) if hit_ms else None
    shift, f_shift = best_shift(ref_all, est, score.f_measure)
    row["shift_ms"] = 1000.0 * shift
    row["f_shifted_gain"] = f_shift - score.f_measure(ref_all, est)
    early_ref = [b for b in ref_all if b < 10.0]
    early_est = [b for b in est if b < 10.0]
    late_ref = [b for b in ref_all if b >= 10.0]
    late_est = [b for b in est if b >= 10.0]
    row["f_early"] = score.f_measure([b for b in early_ref if b >= score.SKIP_S],
                                     [b for b in early_est if b >= score.SKIP_S])
    row["f_late"] = score.f_measure(late_ref, late_est)
    told = len(late) or 1
    if not score.tempo_right(tempo, label["tempo"]):
        cause = "tempo"
    elif f >= 0.95:
        cause = "none"
    elif counts["half"] > 0.5 * told:
        cause = "half"
    elif row["f_shifted_gain"] > 0.05:
        cause = "lag"
    elif row["f_late"] - row["f_early"] > 0.15 and row["f_late"] >= 0.9:
        cause = "start"
    else:
        cause = "wander"
    row["cause"] = cause
    return row


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--split", default="tuning", choices=["report", "tuning", "all"])
    ap.add_argument("--args", default="--engine tracker", help="extra analyze arguments")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--only", default=None, help="clips whose id starts with this")
    ap.add_argument("--json", default=None, help="write per-clip rows (with the beats) to this file")
    ap.add_argument("--stretch-s", type=float, default=3.0,
                    help="shortest off-grid stretch listed, in seconds of beats told")
    args = ap.parse_args()

    labels = []
    for entry in json.load(open(os.path.join(args.corpus, "index.json"))):
        if args.split != "all" and entry["split"] != args.split:
            continue
        if args.only and not entry["id"].startswith(args.only):
            continue
        with open(os.path.join(args.corpus, entry["id"] + ".json")) as f:
            lab = json.load(f)
        if lab["tempo"] is not None:
            labels.append(lab)
    ours = score.Ours("ours", args.program, args.args.split(), "events")

    def run(lab):
        return ours.run(os.path.join(args.corpus, lab["file"]), lab["duration"])

    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(run, labels))
    rows = []
    for lab, res in zip(labels, results):
        if res.error:
            print(f"beat_causes: {lab['id']}: {res.error}", file=sys.stderr)
            continue
        row = analyse(lab, res.beats or [], res.tempo)
        row["beats"] = res.beats
        rows.append(row)

    cols = ["id", "f", "cause", "tempo", "label_tempo", "hit", "half", "fraction", "told", "labelled",
            "hit_ms", "shift_ms", "f_early", "f_late"]
    print("| " + " | ".join(cols) + " |")
    print("|" + "---|" * len(cols))

    def cell(v):
        if v is None:
            return "–"
        if isinstance(v, float):
            return f"{v:.3f}" if abs(v) < 10 else f"{v:.1f}"
        return str(v)

    for r in sorted(rows, key=lambda r: r["f"]):
        print("| " + " | ".join(cell(r.get(c, 0)) for c in cols) + " |")
    print()
    n = len(rows)
    mean_f = statistics.fmean(r["f"] for r in rows) if rows else 0.0
    print(f"mean F {mean_f:.3f} over {n} clips; F lost by cause (share of the whole set's F):")
    for cause in ["tempo", "half", "lag", "start", "wander", "none"]:
        rs = [r for r in rows if r["cause"] == cause]
        lost = sum(1.0 - r["f"] for r in rs) / n if n else 0.0
        print(f"  {cause:7s} {len(rs):3d} clips, {lost:.3f}")
    hits = [r["hit_ms"] for r in rows if r["hit_ms"] is not None and r["cause"] != "tempo"]
    if hits:
        print(f"median of the clips' median hit offsets: {statistics.median(hits):+.1f} ms "
              f"(+: told late); of the best shifts: "
              f"{statistics.median(r['shift_ms'] for r in rows if r['cause'] != 'tempo'):+.1f} ms")
    print()
    print_stretches(args, labels, rows)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)


def print_stretches(args, labels, rows):
    by_id = {lab["id"]: lab for lab in labels}
    cols = ["id", "kind", "off by", "from s", "to s", "beats"] + [f"{b} grid/told" for b, _, _ in BANDS]
    print(f"Stretches told off the grid for {args.stretch_s:g} s or more at the right tempo:")
    print()
    print("| " + " | ".join(cols) + " |")
    print("|" + "---|" * len(cols))
    found = 0
    for r in sorted(rows, key=lambda r: r["id"]):
        lab = by_id[r["id"]]
        if r["cause"] == "tempo" or not r["beats"]:
            continue
        stretches = off_stretches(lab["beats"], r["beats"], args.stretch_s)
        if not stretches:
            continue
        onsets = band_onsets(os.path.join(args.corpus, lab["file"]))
        for share, t0, t1, n in stretches:
            ev = band_evidence(onsets, lab["beats"], r["beats"], t0, t1)
            found += 1
            print(f"| {r['id']} | {r['kind']} | {share} | {t0:.1f} | {t1:.1f} | {n} | "
                  + " | ".join(f"{ev.get(b, float('nan')):.2f}" for b, _, _ in BANDS) + " |")
    print()
    print(f"{found} stretches")


if __name__ == "__main__":
    main()
