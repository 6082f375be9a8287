#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Builds the recorded development set: tracker modules and Hydrogen's demo songs from Debian, with
beat grids taken from the music's own files, each checked against the audio.

    tools/eval/recorded.py [OUT_DIR]    (default build/recorded-corpus; needs tools/eval/deps.sh)

Modules (.mod, .s3m, .xm, .it) come from Debian game-data packages (downloaded and unpacked into
build/, not installed) and are rendered once through by modrender.c (libopenmpt), which writes the
time each row began as it played. A beat is every `rows per beat` rows from the pattern's start:
the file's own highlight where the format carries one (.it), else 4, doubled or halved while the beat
falls outside 60..200 BPM. The bar is the highlight's; without one, 3 beats where the patterns and
their accents show them (triple_time), else 4. The packages of TRIPLE_PACKAGES give only their
modules in bars of 3 (kind `triple`), so that the other kinds keep their songs. Hydrogen's demo songs are rendered by h2cli; their tempo is one constant
<bpm> and their patterns a bar of 192 ticks (48 a beat), so the grid is exact.

Every excerpt's grid is checked against the audio: the onset strength at the beats against half a
beat away. An excerpt whose beats are not clearly stronger is dropped. Its bar is checked too (the
onset strength at the downbeats against the other beats, `bar_check`); one in bars of 3 whose
downbeats are not stronger is dropped. Stretches of four beats or
more in which no note starts (and the tail after the last) are beat-less: no beat is labelled there,
and the scorer ignores beats told there.

The split is by song and fixed: within each kind, songs sorted by package and file name alternate
tuning (0, 2, 4, ...) and report (1, 3, 5, ...); every excerpt of a song has the song's split.
Writes the clips (44100 Hz 16-bit mono WAV), one JSON label each (the generated corpus's keys, plus
`beatless`, `grid_check` and `source`), index.json and manifest.tsv (the committed manifest's form).
"""

import concurrent.futures
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import wave
import xml.etree.ElementTree as ET

import numpy as np

RATE = 44100
CLIP_S = 30.0
SECOND_CLIP_MIN_S = 80.0  # a song this long gives a second excerpt from its middle
MIN_MUSIC_S = 15.0  # shorter excerpts (jingles) are left out
GRID_RATIO = 1.1  # onset strength at the beats over half a beat away that a grid must reach
BEATLESS_BEATS = 4  # a gap between notes this many beats long is a beat-less stretch
BPM_RANGE = (60.0, 200.0)

# Debian packages that ship modules, and the licence their copyright file gives the music.
MODULE_PACKAGES = {
    "bomberclone-data": "GPL-2",
    "circuslinux-data": "GPL",
    "freedroid-data": "GPL-2+",
    "gweled": "GPL-2+",
    "njam-data": "GPL-2+",
    "pingus-data": "GPL-2+",
    "tecnoballz-data": "GPL-3+",
}
# Packages searched for modules in triple time only (kind `triple`): their modules in 4 are left
# out, so that the kinds above keep their songs and their splits.
TRIPLE_PACKAGES = {
    "ballz-data": "BSD-3",
    "ceferino-data": "GPL-2",
    "dodgindiamond2": "GPL-2+",
    "gemdropx": "GPL-2",
    "heroes-sound-tracks": "GPL-2+",
    "madbomber-data": "GPL-2",
    "monsterz-data": "public-domain",
    "pachi-data": "GPL-2+",
    "penguin-command": "GPL-2+",
}
BAR_RATIO = 1.3  # onset strength at the bar-of-3 starts over the other beats that triple time needs
BAR_MARGIN = 0.2  # ... and how much more than at the bar-of-4 starts
TRIPLE_SHARE = 2.0 / 3.0  # share of the beats played in patterns that hold whole bars of 3
HYDROGEN_PACKAGE = ("hydrogen-data", "GPL-2+")
HYDROGEN_SONGS = "usr/share/hydrogen/data/demo_songs"


# --- Sources ---


def unpack_packages(work):
    """Downloads the module packages (apt-get download, no install) and unpacks them under work."""
    debs = os.path.join(work, "debs")
    os.makedirs(debs, exist_ok=True)
    trees = {}
    for pkg in {**MODULE_PACKAGES, **TRIPLE_PACKAGES}:
        if not glob.glob(os.path.join(debs, pkg + "_*.deb")):
            subprocess.run(["apt-get", "download", pkg], cwd=debs, check=True, stdout=subprocess.DEVNULL)
        deb = sorted(glob.glob(os.path.join(debs, pkg + "_*.deb")))[-1]
        tree = os.path.join(work, "pkg", pkg)
        if not os.path.isdir(tree):
            os.makedirs(tree)
            subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
        version = os.path.basename(deb).split("_")[1]
        trees[pkg] = (tree, version)
    return trees


def installed_version(pkg):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", pkg], capture_output=True, text=True)
    return out.stdout.strip() or "?"


def build_modrender(work):
    exe = os.path.join(work, "modrender")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "modrender.c")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        flags = subprocess.run(
            ["pkg-config", "--cflags", "--libs", "libopenmpt"], capture_output=True, text=True, check=True
        ).stdout.split()
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-Werror", "-o", exe, src, *flags], check=True)
    return exe


def read_wav_mono(path):
    with wave.open(path) as w:
        n, ch, rate, width = w.getnframes(), w.getnchannels(), w.getframerate(), w.getsampwidth()
        data = np.frombuffer(w.readframes(n), dtype="<i2").astype(np.float64)
    if width != 2 or rate != RATE:
        raise RuntimeError(f"{path}: expected {RATE} Hz 16-bit, got {rate} Hz {8 * width}-bit")
    return data.reshape(-1, ch).mean(axis=1) / 32768.0


def write_wav_mono(path, audio):
    pcm = np.clip(np.round(audio * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def it_highlight(path):
    """(rows per beat, rows per bar) from an .it file's header, or None where it carries none."""
    with open(path, "rb") as f:
        head = f.read(0x20)
    if len(head) < 0x20 or head[:4] != b"IMPM" or head[0x1E] == 0:
        return None
    beat, bar = head[0x1E], head[0x1F]
    return beat, bar if bar and bar % beat == 0 else 4 * beat


def drop_crowded(times):
    """Drops a beat that the next one follows within half the usual interval: a pattern left early
    (a break to the next one's first row) starts its grid anew, and its first row is the beat."""
    if len(times) < 3:
        return times
    typical = float(np.median(np.diff(times)))
    return [t for t, n in zip(times, times[1:] + [None]) if n is None or n - t >= 0.5 * typical]


def read_rows(rows_path):
    """modrender's row map: (time s, order, pattern, row, notes) per row as played."""
    rows = []
    with open(rows_path) as f:
        next(f)
        for line in f:
            s, order, pattern, row, speed, tempo, prows, notes = (int(x) for x in line.split("\t"))
            rows.append((s / RATE, order, pattern, row, notes))
    return rows


def module_grid(rows_path, module_path, oss=None):
    """Beats, downbeats, note times and how the grid was chosen, from modrender's row map. With the
    song's onset strength, a module whose header names no bar gets bars of 3 where its patterns and
    accents show them (triple_time)."""
    rows = read_rows(rows_path)
    if len(rows) < 8:
        return None
    row_s = float(np.median(np.diff([r[0] for r in rows])))
    highlight = it_highlight(module_path)
    beat_rows, bar_rows = highlight if highlight else (4, 16)
    how = "highlight" if highlight else "4 rows"
    # A highlight or the 4-row default may name a level outside any tempo's range: move by octaves.
    while 60.0 / (beat_rows * row_s) > BPM_RANGE[1] and beat_rows < 64:
        beat_rows, bar_rows, how = beat_rows * 2, bar_rows * 2, how + ", doubled"
    while 60.0 / (beat_rows * row_s) < BPM_RANGE[0] and beat_rows % 2 == 0:
        beat_rows, bar_rows, how = beat_rows // 2, max(bar_rows // 2, beat_rows // 2), how + ", halved"
    if not highlight and oss is not None:
        triple, why = triple_time(rows, beat_rows, oss)
        if triple:
            bar_rows, how = 3 * beat_rows, how + ", " + why
    beats = drop_crowded([r[0] for r in rows if r[3] % beat_rows == 0])
    downbeats = drop_crowded([r[0] for r in rows if r[3] % bar_rows == 0])
    notes = [r[0] for r in rows if r[4] > 0]
    return {
        "beats": beats,
        "downbeats": downbeats,
        "notes": notes,
        "meter": bar_rows // beat_rows,
        "grid": f"{beat_rows} rows a beat ({how}), {bar_rows} a bar",
    }


def passes(rows):
    """The rows as played, one list per pass through an order (a pattern played once)."""
    out = []
    for r in rows:
        if not out or r[1] != out[-1][0][1] or r[3] < out[-1][-1][3]:
            out.append([])
        out[-1].append(r)
    return out


def bar_contrast(strengths, meter):
    """Mean strength at every meter-th beat from the first over the mean at the other beats."""
    on = strengths[::meter]
    off = [x for k, x in enumerate(strengths) if k % meter]
    return float(np.mean(on) / max(1e-9, np.mean(off))) if len(on) and off else 0.0


def triple_time(rows, beat_rows, oss):
    """(bars of 3?, how) for a module without a bar in its header: most of its beats are played in
    patterns that hold whole bars of 3 (TRIPLE_SHARE), counting each pattern's beats from its first
    row, and in those the beats that start a bar of 3 sound clearly stronger than the others
    (BAR_RATIO) and than the starts of bars of 4 (BAR_MARGIN), while the others sound more than the
    half-beats between (their notes are on the grid, not between its beats)."""
    whole, total = 0, 0
    on3, on4, others, halves = [], [], [], []
    for p in passes(rows):
        beats = [r[0] for r in p if r[3] % beat_rows == 0]
        total += len(beats)
        if len(beats) < 6 or len(beats) % 3:
            continue
        whole += len(beats)
        strengths = [strength_near(oss, t) for t in beats]
        on3.append(bar_contrast(strengths, 3))
        on4.append(bar_contrast(strengths, 4))
        others += [x for k, x in enumerate(strengths) if k % 3]
        halves += [strength_near(oss, 0.5 * (a + b)) for a, b in zip(beats, beats[1:])]
    if total == 0 or whole < TRIPLE_SHARE * total or not on3:
        return False, ""
    c3, c4 = float(np.median(on3)), float(np.median(on4))
    sounding = float(np.mean(others)) > GRID_RATIO * float(np.mean(halves))
    if c3 >= BAR_RATIO and c3 >= c4 + BAR_MARGIN and sounding:
        return True, f"bars of 3 from the patterns' accents ({c3:.2f} against {c4:.2f} for 4)"
    return False, ""


def hydrogen_grid(song_path):
    """Beats and downbeats of a Hydrogen song: 48 ticks a beat at its one <bpm>; each group of the
    pattern sequence lasts its longest pattern."""
    root = ET.parse(song_path).getroot()
    bpm = float(root.findtext("bpm"))
    sizes = {p.findtext("name"): int(p.findtext("size")) for p in root.iter("pattern")}
    lengths = []
    for group in root.find("patternSequence").iter("group"):
        ids = [e.text for e in group.iter("patternID")]
        length = max((sizes.get(i, 0) for i in ids), default=0)
        if length > 0:
            lengths.append(length)
    # The bar is the shortest group when it is 3 or 4 whole beats (a pattern of 144 ticks is a bar
    # of 3/4); a longer group holds whole bars of it, each one's first beat a downbeat.
    shortest = min(lengths, default=192)
    meter = shortest // 48 if shortest % 48 == 0 and shortest // 48 in (3, 4) else 4
    bar_ticks = 48 * meter
    ticks = 0
    downbeats_ticks = []
    for length in lengths:
        downbeats_ticks += range(ticks, ticks + length, bar_ticks) if length % bar_ticks == 0 else [ticks]
        ticks += length
    beat_s = 60.0 / bpm
    beats = [k * beat_s for k in range(ticks // 48)]
    downbeats = [t / 48 * beat_s for t in downbeats_ticks]
    # Every group of these songs holds notes on its beats; the tail after the last bar is beat-less.
    notes = beats
    grid = f"{bpm:g} BPM, 48 ticks a beat, bars of {meter}"
    return {"beats": beats, "downbeats": downbeats, "notes": notes, "meter": meter, "grid": grid}, bpm


# --- The grid check ---


def onset_strength(audio):
    """Spectral flux, 100 values a second: the rise of log energy in 24 bands spaced evenly in log
    frequency (40 Hz to 16 kHz), averaged over the bands so that the many bins of the hats do not
    outweigh the kick and the bass, less its local mean (0.5 s), >= 0."""
    n_fft, hop = 2048, RATE // 100
    pad = np.concatenate([np.zeros(n_fft // 2), audio, np.zeros(n_fft)])
    frames = 1 + (len(pad) - n_fft) // hop
    window = np.hanning(n_fft)
    edges = np.geomspace(40.0, 16000.0, 25) * n_fft / RATE
    bins = np.arange(n_fft // 2 + 1)
    band_of = np.searchsorted(edges, bins) - 1
    out = np.empty(frames)
    previous = None
    for start in range(0, frames, 2048):
        stop = min(frames, start + 2048)
        idx = np.arange(n_fft)[None, :] + hop * np.arange(start, stop)[:, None]
        power = np.abs(np.fft.rfft(pad[idx] * window, axis=1)) ** 2
        bands = np.stack([power[:, band_of == b].sum(axis=1) for b in range(24)], axis=1)
        logb = np.log10(1e-10 + bands)
        first = logb[:1] if previous is None else previous
        rise = np.maximum(0.0, np.diff(np.concatenate([first, logb]), axis=0)).mean(axis=1)
        out[start:stop] = rise
        previous = logb[-1:]
    local = np.convolve(out, np.ones(51) / 51, mode="same")
    return np.maximum(0.0, out - local)


def strength_near(oss, t, reach=3):
    k = int(round(t * 100))
    lo, hi = max(0, k - reach), min(len(oss), k + reach + 1)
    return float(oss[lo:hi].max()) if hi > lo else 0.0


def grid_ratio(oss, beats):
    """Mean onset strength at the beats over that half a beat later."""
    if len(beats) < 8:
        return 0.0
    periods = np.diff(beats)
    on = [strength_near(oss, b) for b in beats[:-1]]
    off = [strength_near(oss, b + p / 2) for b, p in zip(beats[:-1], periods)]
    return float(np.mean(on) / max(1e-9, np.mean(off)))


# --- Excerpts ---


def beatless_stretches(notes, beats, end_s):
    """[start, end] where no note starts for BEATLESS_BEATS beats or more, and the tail after the
    last note (from one beat after it)."""
    period = float(np.median(np.diff(beats))) if len(beats) > 1 else 0.5
    out = []
    for a, b in zip(notes, notes[1:]):
        if b - a >= BEATLESS_BEATS * period - 1e-6:
            out.append([a + period, b - 0.5 * period])
    if notes and end_s - notes[-1] > period:
        out.append([notes[-1] + period, end_s])
    return out


def segments_of(beats, end_s):
    """Constant-tempo stretches from the beats: a new one where an interval moves by over 1 %; an
    interval of over 1.5 beats (a beat-less stretch between) ends one and starts none."""
    if len(beats) < 2:
        return []
    ibis = np.diff(beats)
    typical = float(np.median(ibis))
    segs = []
    start = 0
    for i in range(len(ibis) + 1):
        gap = i < len(ibis) and ibis[i] > 1.5 * typical
        moved = i < len(ibis) and not gap and i > start and abs(ibis[i] / np.median(ibis[start:i]) - 1.0) > 0.01
        if i == len(ibis) or gap or moved:
            if i > start:
                segs.append((start, i))
            start = i + 1 if gap else i
    out = []
    for a, b in segs:
        bpm = 60.0 / float(np.median(ibis[a:b]))
        out.append({"start": beats[a], "end": beats[b] if b < len(beats) - 1 else end_s, "bpm": round(bpm, 3)})
    return out


def bar_ratio(oss, beats, downbeats):
    """Mean onset strength at the downbeats over that at the other beats: the bar's accent."""
    down = set(round(d, 4) for d in downbeats)
    on = [strength_near(oss, b) for b in beats if round(b, 4) in down]
    off = [strength_near(oss, b) for b in beats if round(b, 4) not in down]
    if len(on) < 3 or not off:
        return 0.0
    return float(np.mean(on) / max(1e-9, np.mean(off)))


def excerpt_label(song, grid, clip_start, clip_end, oss):
    rel = lambda ts: [round(t - clip_start, 4) for t in ts if clip_start - 1e-9 <= t < clip_end]
    duration = clip_end - clip_start
    notes = rel(grid["notes"])
    beats_all = rel(grid["beats"])
    stretches = beatless_stretches(notes, beats_all, duration) if notes else [[0.0, duration]]
    if notes and notes[0] > 0.0:
        stretches.insert(0, [0.0, max(0.0, notes[0] - 0.05)])
    inside = lambda t: any(a <= t < b for a, b in stretches)
    beats = [b for b in beats_all if not inside(b)]
    downbeats = [d for d in rel(grid["downbeats"]) if not inside(d)]
    segs = segments_of(beats, duration)
    longest = max(segs, key=lambda s: s["end"] - s["start"]) if segs else None
    changes = [
        {"time": s["start"], "bpm": s["bpm"]}
        for prev, s in zip(segs, segs[1:])
        if abs(s["bpm"] / prev["bpm"] - 1.0) > 0.04
        and s["end"] - s["start"] >= 4.0
        and prev["end"] - prev["start"] >= 4.0
    ]
    clip_oss = oss[int(round(clip_start * 100)) : int(round(clip_end * 100))]
    ratio = grid_ratio(clip_oss, beats)
    bar = bar_ratio(clip_oss, beats, downbeats)
    return {
        "duration": round(duration, 4),
        "tempo": longest["bpm"] if longest else None,
        "meter": grid["meter"],
        "beats": beats,
        "downbeats": downbeats,
        "tempo_segments": segs,
        "tempo_changes": changes,
        "music_start": notes[0] if notes else None,
        "beatless": [[round(a, 4), round(b, 4)] for a, b in stretches if b > a],
        "grid": grid["grid"],
        "grid_check": round(ratio, 3),
        "bar_check": round(bar, 3),
    }


def excerpt_starts(grid, length_s):
    """The song's start, and for a long song the first downbeat after its middle less 15 s."""
    starts = [0.0]
    last_note = grid["notes"][-1] if grid["notes"] else 0.0
    if length_s >= SECOND_CLIP_MIN_S:
        later = [d for d in grid["downbeats"] if d >= length_s / 2 - CLIP_S / 2 and d >= CLIP_S]
        if later and later[0] + CLIP_S <= last_note + 1.0:
            starts.append(later[0])
    return starts


def render_module(args):
    path, work, modrender = args
    stem = re.sub(r"[^A-Za-z0-9]+", "_", os.path.basename(path)).strip("_").lower()
    wav, rows = os.path.join(work, "render", stem + ".wav"), os.path.join(work, "render", stem + ".rows")
    if not (os.path.exists(wav) and os.path.exists(rows)):
        subprocess.run([modrender, path, wav, rows], check=True)
    return stem, wav, rows


def render_hydrogen(args):
    path, work = args
    stem = os.path.splitext(os.path.basename(path))[0].lower()
    wav = os.path.join(work, "render", "h2_" + stem + ".wav")
    if not os.path.exists(wav):
        # h2cli renders in real time (seconds of wall clock, little CPU); no sound device is needed
        subprocess.run(
            ["h2cli", "-s", path, "-o", wav, "-r", str(RATE), "-b", "16"],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=600,
        )
    return stem, wav


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "build/recorded-corpus"
    work = os.path.join(os.path.dirname(os.path.abspath(out)), "recorded-work")
    os.makedirs(os.path.join(work, "render"), exist_ok=True)
    os.makedirs(out, exist_ok=True)
    if not shutil.which("h2cli") or not shutil.which("pkg-config"):
        sys.exit("recorded: h2cli or pkg-config missing; run tools/eval/deps.sh")
    trees = unpack_packages(work)
    modrender = build_modrender(work)

    songs = []  # (kind, package, version, licence, source file, stem, wav, grid)
    module_files = []
    for pkg, (tree, version) in trees.items():
        for f in sorted(glob.glob(os.path.join(tree, "usr", "**", "*"), recursive=True)):
            ext = os.path.splitext(f)[1].lower()
            if ext in (".mod", ".s3m", ".xm", ".it") and os.path.isfile(f):
                module_files.append((pkg, version, f, ext[1:]))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        renders = list(pool.map(render_module, [(f, work, modrender) for _, _, f, _ in module_files]))
        h2_files = sorted(glob.glob(os.path.join("/", HYDROGEN_SONGS, "*.h2song")))
        h2_renders = list(pool.map(render_hydrogen, [(f, work) for f in h2_files]))
    left_out = []
    for (pkg, version, f, kind), (stem, wav, rows) in zip(module_files, renders):
        grid = module_grid(rows, f, onset_strength(read_wav_mono(wav)))
        rel = "/" + os.path.relpath(f, trees[pkg][0])
        if pkg in TRIPLE_PACKAGES:
            if grid is None or grid["meter"] != 3:
                left_out.append([f"triple-{stem}", pkg, version, TRIPLE_PACKAGES[pkg], rel, "triple", "", "", "", "", "", "left out: not in bars of 3"])
                continue
            kind = "triple"
        songs.append((kind, pkg, version, {**MODULE_PACKAGES, **TRIPLE_PACKAGES}[pkg], rel, stem, wav, grid))
    h2_version = installed_version(HYDROGEN_PACKAGE[0])
    for f, (stem, wav) in zip(h2_files, h2_renders):
        grid, _ = hydrogen_grid(f)
        songs.append(("hydrogen", HYDROGEN_PACKAGE[0], h2_version, HYDROGEN_PACKAGE[1], f, stem, wav, grid))

    by_kind = {}
    for s in songs:
        by_kind.setdefault(s[0], []).append(s)
    index, manifest = [], []
    for kind in sorted(by_kind):
        for i, (kind_, pkg, version, licence, src, stem, wav, grid) in enumerate(
            sorted(by_kind[kind], key=lambda s: (s[1], s[4]))
        ):
            split = "tuning" if i % 2 == 0 else "report"
            audio = read_wav_mono(wav)
            length_s = len(audio) / RATE
            if grid is None:
                manifest.append([f"{kind}-{stem}", pkg, version, licence, src, kind, split, "", "", "", "", "", "dropped: no rows"])
                continue
            oss = onset_strength(audio)
            for n, start in enumerate(excerpt_starts(grid, length_s)):
                cid = f"{kind}-{stem}-{n}"
                end = min(length_s, start + CLIP_S)
                label = excerpt_label(stem, grid, start, end, oss)
                music_s = sum(1 for _ in label["beats"]) * (60.0 / label["tempo"]) if label["tempo"] else 0.0
                status = "kept"
                if label["tempo"] is None or music_s < MIN_MUSIC_S:
                    status = "dropped: under 15 s of beats"
                elif label["grid_check"] < GRID_RATIO:
                    status = f"dropped: grid check {label['grid_check']:.2f} < {GRID_RATIO}"
                elif label["meter"] == 3 and label["bar_check"] < GRID_RATIO:
                    status = f"dropped: bar check {label['bar_check']:.2f} < {GRID_RATIO}"
                manifest.append(
                    [cid, pkg, version, licence, src, kind, split, f"{start:.3f}", f"{label['tempo'] or 0:.2f}",
                     str(len(label["beats"])), f"{label['grid_check']:.2f}", f"{label['bar_check']:.2f}", status]
                )
                if status != "kept":
                    continue
                clip = audio[int(round(start * RATE)) : int(round(end * RATE))]
                write_wav_mono(os.path.join(out, cid + ".wav"), clip)
                label.update(
                    {
                        "id": cid,
                        "file": cid + ".wav",
                        "kind": kind,
                        "split": split,
                        "description": f"{src} from {pkg} {version} ({licence}), {start:.1f} s on; {grid['grid']}",
                        "source": {"package": pkg, "version": version, "licence": licence, "file": src, "start": start},
                        "level_dbfs": round(20 * np.log10(max(1e-9, float(np.abs(clip).max()))), 1),
                    }
                )
                with open(os.path.join(out, cid + ".json"), "w") as f:
                    json.dump(label, f, indent=1)
                index.append({"id": cid, "kind": kind, "split": split})
    with open(os.path.join(out, "index.json"), "w") as f:
        json.dump(index, f, indent=1)
    with open(os.path.join(out, "manifest.tsv"), "w") as f:
        f.write("id\tpackage\tversion\tlicence\tfile\tkind\tsplit\tstart_s\tbpm\tbeats\tgrid_check\tbar_check\tstatus\n")
        for row in manifest + left_out:
            f.write("\t".join(row) + "\n")
    kept = sum(1 for r in manifest if r[-1] == "kept")
    print(f"recorded: {kept} excerpts kept of {len(manifest)} in {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
