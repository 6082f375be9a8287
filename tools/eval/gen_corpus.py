#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Writes the labelled evaluation corpus: 30 s clips at 44100 Hz, 16-bit mono WAV, one JSON label each.

Every clip is made here from fixed seeds (drums synthesised in code, General MIDI pieces written in
code and rendered through fluidsynth with the fluid-soundfont-gm bank, noises and tones), so the same
command gives the same corpus. Nothing of it is committed. The split into a tuning part and a held-out
report part is fixed: within each kind, clips 0, 2, 4, ... tune and clips 1, 3, 5, ... report.

    tools/eval/gen_corpus.py [OUT_DIR]     (default build/eval-corpus)
"""

import argparse
import concurrent.futures
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import scipy.io.wavfile
import scipy.signal

SR = 44100
DURATION_S = 30.0
N_SAMPLES = int(SR * DURATION_S)
BASE_SEED = 20261225
SOUNDFONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"


def split_of(ordinal):
    """The fixed rule: even ordinals within a kind tune, odd ones are held out for the report."""
    return "tuning" if ordinal % 2 == 0 else "report"


# --- Tempo map: beats (quarter notes) to seconds, piecewise constant tempo ---


class TempoMap:
    """Beat positions to seconds for a list of (start_beat, bpm) segments, starting at start_s."""

    def __init__(self, segments, start_s=0.0):
        self.segments = []  # (start_beat, start_s, bpm)
        t = start_s
        for i, (b0, bpm) in enumerate(segments):
            if i > 0:
                pb0, pt0, pbpm = self.segments[-1]
                t = pt0 + (b0 - pb0) * 60.0 / pbpm
            self.segments.append((b0, t, bpm))

    def time(self, beat):
        seg = self.segments[0]
        for s in self.segments:
            if beat >= s[0]:
                seg = s
        return seg[1] + (beat - seg[0]) * 60.0 / seg[2]

    def beats_until(self, end_s):
        """Integer beat numbers whose time falls before end_s."""
        out = []
        b = 0
        while self.time(b) < end_s:
            out.append(b)
            b += 1
        return out

    def time_to_beats_bound(self, end_s):
        """The first integer beat at or after end_s."""
        return len(self.beats_until(end_s))

    def label_segments(self, end_s):
        out = []
        for i, (_, t0, bpm) in enumerate(self.segments):
            t1 = self.segments[i + 1][1] if i + 1 < len(self.segments) else end_s
            out.append({"start": round(t0, 6), "end": round(min(t1, end_s), 6), "bpm": bpm})
        return out


# --- Drum voices synthesised in code ---


def exp_env(n, tau_s):
    return np.exp(-np.arange(n) / (tau_s * SR))


def make_kit(rng):
    """One kit per clip: kick, snare, closed and open hat, with timbres drawn from rng."""
    kit = {}
    n = int(0.45 * SR)
    t = np.arange(n) / SR
    f0, f1 = rng.uniform(110, 180), rng.uniform(42, 60)
    freq = f1 + (f0 - f1) * np.exp(-t / rng.uniform(0.02, 0.05))
    kick = np.sin(2 * np.pi * np.cumsum(freq) / SR) * exp_env(n, rng.uniform(0.12, 0.25))
    click = rng.standard_normal(n) * exp_env(n, 0.002) * 0.3
    kit["kick"] = kick + click
    n = int(0.3 * SR)
    t = np.arange(n) / SR
    tone = np.sin(2 * np.pi * rng.uniform(170, 230) * t) * exp_env(n, 0.05)
    sos = scipy.signal.butter(2, [1200, 9000], btype="bandpass", fs=SR, output="sos")
    noise = scipy.signal.sosfilt(sos, rng.standard_normal(n)) * exp_env(n, rng.uniform(0.08, 0.16))
    kit["snare"] = 0.5 * tone + 1.2 * noise
    sos = scipy.signal.butter(4, rng.uniform(6000, 8000), btype="highpass", fs=SR, output="sos")
    n = int(0.06 * SR)
    kit["hat"] = scipy.signal.sosfilt(sos, rng.standard_normal(n)) * exp_env(n, rng.uniform(0.012, 0.025))
    n = int(0.4 * SR)
    kit["ohat"] = scipy.signal.sosfilt(sos, rng.standard_normal(n)) * exp_env(n, 0.12)
    for k in kit:
        kit[k] = kit[k] / np.max(np.abs(kit[k]))
    gains = {"kick": 1.0, "snare": 0.7, "hat": 0.25, "ohat": 0.2}
    return {k: v * gains[k] for k, v in kit.items()}


# Patterns: voice -> steps (16th notes) within a pattern of `steps` steps; "ghost" is a quiet snare.
PATTERNS = {
    "four_floor": {"steps": 16, "kick": [0, 4, 8, 12], "snare": [4, 12], "hat": [2, 6, 10, 14]},
    "rock": {"steps": 16, "kick": [0, 8, 10], "snare": [4, 12], "hat": [0, 2, 4, 6, 8, 10, 12, 14]},
    "funk": {
        "steps": 16,
        "kick": [0, 3, 8, 10],
        "snare": [4, 12],
        "ghost": [7, 9, 15],
        "hat": list(range(16)),
    },
    "pop": {
        "steps": 16,
        "kick": [0, 6, 8],
        "snare": [4, 12],
        "hat": [0, 2, 4, 6, 8, 10, 12, 14],
        "ohat": [14],
    },
    "swing": {"steps": 16, "kick": [0, 8], "snare": [4, 12], "hat": [0, 2, 4, 6, 8, 10, 12, 14]},
    "shuffle": {
        "steps": 16,
        "kick": [0, 6, 8],
        "snare": [4, 12],
        "ghost": [10],
        "hat": [0, 2, 4, 6, 8, 10, 12, 14],
    },
    "break_a": {
        "steps": 32,
        "kick": [0, 2, 10, 16, 18, 26, 27],
        "snare": [4, 12, 20, 28],
        "ghost": [7, 9, 14, 23, 25, 30],
        "hat": list(range(0, 32, 2)),
    },
    "break_b": {
        "steps": 32,
        "kick": [0, 6, 10, 16, 22, 25],
        "snare": [4, 12, 20, 28],
        "ghost": [3, 9, 15, 19, 31],
        "hat": list(range(0, 32, 2)),
        "ohat": [14, 30],
    },
    "break_c": {
        "steps": 32,
        "kick": [0, 3, 10, 16, 19, 24, 26],
        "snare": [4, 12, 20, 28],
        "ghost": [6, 14, 22, 30],
        "hat": list(range(0, 32, 2)),
    },
    "dnb_a": {"steps": 16, "kick": [0, 10], "snare": [4, 12], "hat": list(range(0, 16, 2))},
    "dnb_b": {
        "steps": 32,
        "kick": [0, 10, 11, 16, 26],
        "snare": [4, 12, 20, 28],
        "ghost": [7, 15, 23],
        "hat": list(range(32)),
    },
    "halftime_a": {"steps": 16, "kick": [0, 10], "snare": [8], "hat": list(range(0, 16, 2))},
    "halftime_b": {"steps": 32, "kick": [0, 3, 14, 19, 22], "snare": [8, 24], "hat": list(range(0, 32, 2))},
    "waltz": {"steps": 12, "kick": [0], "snare": [4, 8], "hat": [0, 2, 4, 6, 8, 10]},
    "three_rock": {"steps": 12, "kick": [0, 6], "snare": [4, 10], "hat": [0, 2, 4, 6, 8, 10]},
    "five_a": {"steps": 20, "kick": [0, 8, 12], "snare": [4, 16], "hat": list(range(0, 20, 2))},
    "five_b": {"steps": 20, "kick": [0, 6, 12], "snare": [8, 16], "hat": list(range(0, 20, 2))},
    "sparse_a": {"steps": 16, "kick": [0, 8]},
    "sparse_b": {"steps": 32, "kick": [0, 8, 16, 24], "snare": [28]},
    "sparse_c": {"steps": 16, "kick": [0, 8], "hat": [4, 12]},
}


def render_drums(recipe, rng, tmap, meter, end_s):
    """Sums the kit's hits onto a 30 s buffer; returns the buffer."""
    kit = make_kit(rng)
    pat = PATTERNS[recipe["pattern"]]
    steps = pat["steps"]
    pattern_beats = steps / 4
    swing = recipe.get("swing", 0.5)  # where the off-beat 8th falls within the beat (0.5 = straight)
    drop = recipe.get("drop_bars", [])  # bars (of `meter` beats) left silent
    buf = np.zeros(N_SAMPLES + SR)
    n_patterns = int(math.ceil(tmap.time_to_beats_bound(end_s) / pattern_beats)) + 1
    for rep in range(n_patterns):
        for voice in ("kick", "snare", "ghost", "hat", "ohat"):
            for step in pat.get(voice, []):
                beat_in = step / 4
                frac = beat_in - math.floor(beat_in)
                if swing != 0.5 and abs(frac - 0.5) < 1e-9:
                    beat_in = math.floor(beat_in) + swing
                beat = rep * pattern_beats + beat_in
                bar = int(beat // meter)
                if drop and (bar % drop[0]) in drop[1:]:
                    continue
                # played up to 3 ms off the grid (one standard deviation), never before the start
                t = max(tmap.segments[0][1], tmap.time(beat) + rng.normal(0, 0.003))
                if t >= end_s:
                    continue
                vel = rng.uniform(0.85, 1.0)
                if voice == "ghost":
                    vel *= 0.25
                if voice == "hat" and frac != 0:
                    vel *= 0.7
                sample = kit["snare" if voice == "ghost" else voice]
                i = max(0, int(round(t * SR)))
                buf[i : i + len(sample)] += vel * sample[: len(buf) - i]
    if recipe.get("bass"):
        buf += render_bass(rng, tmap, meter, end_s, recipe["bass"]) * 0.6
    return buf[:N_SAMPLES]


def render_bass(rng, tmap, meter, end_s, root_hz):
    """A plain synthesised bass: root or fifth on each beat's first 8th."""
    buf = np.zeros(N_SAMPLES + SR)
    for b in tmap.beats_until(end_s):
        t0 = tmap.time(b)
        if t0 < tmap.segments[0][1]:
            continue
        f = root_hz * (1.5 if (b // meter) % 2 else 1.0)
        n = int(0.25 * SR)
        t = np.arange(n) / SR
        note = np.sin(2 * np.pi * f * t) * exp_env(n, 0.12) * (1 - np.exp(-t / 0.004))
        i = int(round(t0 * SR))
        buf[i : i + n] += note[: len(buf) - i]
    return buf


# --- General MIDI pieces written in code, rendered by fluidsynth ---


def vlq(n):
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    return bytes(reversed(out))


def write_midi(path, tracks, ppq):
    """A type-1 standard MIDI file; each track is a list of (tick, order, bytes)."""
    data = b"MThd" + (6).to_bytes(4, "big") + (1).to_bytes(2, "big")
    data += len(tracks).to_bytes(2, "big") + ppq.to_bytes(2, "big")
    for events in tracks:
        body = b""
        last = 0
        for tick, _, msg in sorted(events, key=lambda e: (e[0], e[1])):
            body += vlq(tick - last) + msg
            last = tick
        body += vlq(0) + b"\xff\x2f\x00"
        data += b"MTrk" + len(body).to_bytes(4, "big") + body
    with open(path, "wb") as f:
        f.write(data)


PROGRESSIONS = [[0, 4, 5, 3], [0, 5, 3, 4], [5, 3, 0, 4], [0, 3, 4, 4], [0, 0, 3, 4]]
MAJOR = [0, 2, 4, 5, 7, 9, 11]
MINOR = [0, 2, 3, 5, 7, 8, 10]


def midi_piece(recipe, rng, tmap, meter, end_s, ppq=480):
    """Chords, bass and melody (and drums when asked) for the whole clip, as MIDI tracks."""
    scale = MAJOR if rng.random() < 0.5 else MINOR
    key = int(rng.integers(40, 48))  # bass octave root
    prog = PROGRESSIONS[int(rng.integers(len(PROGRESSIONS)))]
    chord_prog = recipe["chord_program"]
    n_beats = tmap.time_to_beats_bound(end_s) + meter
    n_bars = n_beats // meter + 1
    start_tick = 0
    conductor = [(0, 0, b"\xff\x58\x04" + bytes([meter, 2, 24, 8]))]
    for b0, _, bpm in tmap.segments:
        us = int(round(60_000_000 / bpm))
        conductor.append((int(round(b0 * ppq)), 1, b"\xff\x51\x03" + us.to_bytes(3, "big")))
    chords, bass, melody, drums = [], [], [], []

    def note(track, ch, tick, dur, pitch, vel):
        j = int(rng.integers(-4, 5))
        on = max(0, tick + j)
        track.append((on, 1, bytes([0x90 | ch, pitch, max(1, min(127, vel))])))
        track.append((on + dur, 0, bytes([0x80 | ch, pitch, 0])))

    chords.append((0, 0, bytes([0xC0, chord_prog])))
    bass.append((0, 0, bytes([0xC1, recipe.get("bass_program", 33)])))
    melody.append((0, 0, bytes([0xC2, recipe.get("melody_program", 73)])))
    comp = recipe.get("comp", "quarters")
    mel_pitch = 4
    for bar in range(n_bars):
        deg = prog[bar % len(prog)]
        root = key + scale[deg % 7]
        triad = [key + 12 + scale[(deg + k) % 7] + 12 * ((deg + k) // 7) for k in (0, 2, 4)]
        bar_tick = start_tick + bar * meter * ppq
        if comp == "pad":
            for p in triad:
                note(chords, 0, bar_tick, meter * ppq - 10, p + 12, 60)
        elif comp == "waltz":
            for beat in range(1, meter):
                for p in triad:
                    note(chords, 0, bar_tick + beat * ppq, ppq // 2, p + 12, 70)
        else:
            hits = range(meter) if comp == "quarters" else [0, 1.5, 2, 3.5][: meter + 1]
            for beat in hits:
                acc = 85 if beat == 0 else 70
                for p in triad:
                    note(chords, 0, bar_tick + int(beat * ppq), int(ppq * 0.45), p + 12, acc)
        for beat in range(0, meter, 2 if comp != "waltz" else meter):
            note(bass, 1, bar_tick + beat * ppq, int(ppq * 0.9), root, 95)
        if comp != "waltz":
            note(bass, 1, bar_tick + int((meter - 0.5) * ppq), ppq // 2, root + 7, 80)
        for eighth in range(meter * 2):
            if rng.random() < 0.35:
                continue
            mel_pitch = int(np.clip(mel_pitch + rng.integers(-2, 3), 0, 11))
            p = key + 24 + scale[mel_pitch % 7] + 12 * (mel_pitch // 7)
            note(melody, 2, bar_tick + eighth * ppq // 2, ppq // 2 - 20, p, 75 if eighth % 2 else 90)
        if recipe.get("drums"):
            for beat in range(meter):
                t = bar_tick + beat * ppq
                if beat % 2 == 0:
                    note(drums, 9, t, 60, 36, 110)
                else:
                    note(drums, 9, t, 60, 38, 100)
                note(drums, 9, t, 30, 42, 70)
                note(drums, 9, t + ppq // 2, 30, 42, 55)
            if meter == 4:
                note(drums, 9, bar_tick + int(2.5 * ppq), 60, 36, 90)
    tracks = [conductor, chords, bass, melody]
    if drums:
        tracks.append(drums)
    return tracks


def fluidsynth_render(tracks, ppq=480, gain=0.5):
    """Renders MIDI tracks to a mono float buffer of N_SAMPLES at SR, through fluidsynth."""
    with tempfile.TemporaryDirectory() as d:
        mid = os.path.join(d, "piece.mid")
        wav = os.path.join(d, "piece.wav")
        write_midi(mid, tracks, ppq)
        subprocess.run(
            ["fluidsynth", "-ni", "-q", "-r", str(SR), "-g", str(gain), "-F", wav, SOUNDFONT, mid],
            check=True,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        rate, data = scipy.io.wavfile.read(wav)
    assert rate == SR, rate
    x = data.astype(np.float64)
    if x.ndim == 2:
        x = x.mean(axis=1)
    out = np.zeros(N_SAMPLES)
    out[: min(N_SAMPLES, len(x))] = x[:N_SAMPLES]
    return out


def render_midi(recipe, rng, tmap, meter, end_s):
    x = fluidsynth_render(midi_piece(recipe, rng, tmap, meter, end_s))
    start = int(round(tmap.segments[0][1] * SR))
    if start:
        x = np.concatenate([np.zeros(start), x])[:N_SAMPLES]
    return x


# --- Beat-less sounds ---


def pink_noise(rng, n):
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1 / SR)
    f[0] = f[1]
    return np.fft.irfft(spectrum / np.sqrt(f), n)


def render_beatless(recipe, rng):
    what = recipe["sound"]
    t = np.arange(N_SAMPLES) / SR
    if what == "white":
        return rng.standard_normal(N_SAMPLES)
    if what == "pink":
        return pink_noise(rng, N_SAMPLES)
    if what == "tone":
        return np.sin(2 * np.pi * recipe["freq"] * t)
    if what == "room":
        sos = scipy.signal.butter(2, [30, 400], btype="bandpass", fs=SR, output="sos")
        rumble = scipy.signal.sosfilt(sos, pink_noise(rng, N_SAMPLES))
        rumble /= np.max(np.abs(rumble))
        hum = sum(
            a * np.sin(2 * np.pi * 50 * k * t + rng.uniform(0, 6.28))
            for k, a in ((1, 1.0), (2, 0.4), (3, 0.25))
        )
        hiss = rng.standard_normal(N_SAMPLES) * 0.05
        return 0.6 * rumble + recipe["hum"] * hum + hiss
    if what == "chord":
        ppq = 480
        key = int(rng.integers(48, 56))
        track = [(0, 0, bytes([0xC0, recipe["program"]]))]
        end = int(32 * 2 * ppq)  # 32 s at the default 120 BPM
        for p in (key, key + 4, key + 7, key + 12):
            track.append((0, 1, bytes([0x90, p, 80])))
            track.append((end, 0, bytes([0x80, p, 0])))
        return fluidsynth_render([[(0, 0, b"\xff\x51\x03" + (500000).to_bytes(3, "big"))], track])
    raise ValueError(what)


# --- The corpus: recipes, then one clip per recipe ---


def corpus_recipes():
    """Every clip's recipe, in a fixed order. Ordinals count within a kind."""
    rng = np.random.default_rng(BASE_SEED)
    recipes = []

    def add(kind, desc, **kw):
        ordinal = sum(1 for s in recipes if s["kind"] == kind)
        kw.setdefault("level_dbfs", round(float(rng.uniform(-12, -1)), 1))
        recipes.append(dict(kind=kind, ordinal=ordinal, id=f"{kind}-{ordinal:02d}", description=desc, **kw))

    straight = ["four_floor", "rock", "funk", "pop"]
    for i, bpm in enumerate(np.linspace(60, 200, 16)):
        bpm = round(float(bpm), 1)
        add("drums", f"{straight[i % 4]} kit at {bpm} BPM", source="drums", pattern=straight[i % 4], bpm=bpm)
    for i, bpm in enumerate([72.0, 84.5, 96.0, 103.0, 112.0, 121.5, 133.0, 146.0, 158.0, 178.0]):
        sw = round(float(rng.uniform(0.58, 0.67)), 3)
        pat = ["swing", "shuffle"][i % 2]
        add(
            "drums_swing",
            f"{pat} kit at {bpm} BPM, swing {sw}",
            source="drums",
            pattern=pat,
            bpm=bpm,
            swing=sw,
        )
    for i, bpm in enumerate([86.0, 92.0, 98.0, 104.5, 110.0, 118.0, 126.0, 134.0, 140.0, 165.0]):
        pat = ["break_a", "break_b", "break_c"][i % 3]
        add(
            "breakbeat",
            f"{pat} at {bpm} BPM",
            source="drums",
            pattern=pat,
            bpm=bpm,
            bass=float(rng.uniform(45, 65)) if i % 2 else None,
        )
    for i, bpm in enumerate([170.0, 171.0, 172.0, 172.5, 173.0, 174.0, 174.5, 175.0]):
        pat = ["dnb_a", "dnb_b"][i % 2]
        add(
            "dnb",
            f"{pat} at {bpm} BPM",
            source="drums",
            pattern=pat,
            bpm=bpm,
            bass=float(rng.uniform(40, 55)),
        )
    for i, bpm in enumerate([120.0, 128.0, 136.0, 140.0, 144.0, 150.0, 160.0, 170.0]):
        pat = ["halftime_a", "halftime_b"][i % 2]
        add("halftime", f"{pat} at {bpm} BPM (snare on 3)", source="drums", pattern=pat, bpm=bpm)
    for i, bpm in enumerate([90.0, 105.0, 120.0, 138.0, 150.0, 168.0]):
        pat = ["waltz", "three_rock"][i % 2]
        add("meter3", f"{pat} in 3/4 at {bpm} BPM", source="drums", pattern=pat, bpm=bpm, meter=3)
    for i, bpm in enumerate([96.0, 110.0, 124.0, 132.0, 145.0, 160.0]):
        pat = ["five_a", "five_b"][i % 2]
        add("meter5", f"{pat} in 5/4 at {bpm} BPM", source="drums", pattern=pat, bpm=bpm, meter=5)
    sparse = [
        ("sparse_a", 100.0, []),
        ("sparse_b", 120.0, [4, 3]),
        ("sparse_c", 90.0, [8, 5, 6, 7]),
        ("sparse_a", 128.0, [4, 2, 3]),
        ("sparse_b", 140.0, []),
        ("sparse_c", 110.0, [6, 4, 5]),
        ("sparse_a", 76.0, [4, 3]),
        ("sparse_b", 160.0, [8, 4, 5, 6, 7]),
    ]
    for pat, bpm, drop in sparse:
        gaps = f", bars {drop[1:]} of every {drop[0]} silent" if drop else ""
        add("sparse", f"{pat} at {bpm} BPM{gaps}", source="drums", pattern=pat, bpm=bpm, drop_bars=drop)
    band = [
        (96.0, 0, "quarters"),
        (110.0, 4, "syncopated"),
        (120.0, 24, "quarters"),
        (128.0, 16, "syncopated"),
        (138.0, 0, "syncopated"),
        (150.0, 29, "quarters"),
    ]
    for bpm, prog, comp in band:
        add(
            "gm_band",
            f"GM band with drums at {bpm} BPM, program {prog}",
            source="midi",
            bpm=bpm,
            chord_program=prog,
            comp=comp,
            drums=True,
        )
    nodrums = [
        (72.0, 0, "quarters", 4),
        (88.0, 48, "pad", 4),
        (100.0, 4, "syncopated", 4),
        (116.0, 24, "quarters", 4),
        (132.0, 0, "waltz", 3),
        (144.0, 46, "quarters", 4),
    ]
    for bpm, prog, comp, meter in nodrums:
        add(
            "gm_nodrums",
            f"GM chords, bass and melody, no drums, at {bpm} BPM in {meter}/4, program {prog}",
            source="midi",
            bpm=bpm,
            chord_program=prog,
            comp=comp,
            meter=meter,
            drums=False,
        )
    changes = [
        ("drums", "rock", 120.0, 128.0),
        ("midi", None, 100.0, 130.0),
        ("drums", "four_floor", 140.0, 125.0),
        ("midi", None, 90.0, 95.0),
        ("drums", "funk", 96.0, 144.0),
        ("midi", None, 128.0, 110.0),
        ("drums", "break_a", 160.0, 120.0),
        ("midi", None, 112.0, 140.0),
    ]
    for source, pat, a, b in changes:
        add(
            "tempo_change",
            f"{source} from {a} to {b} BPM at a bar line near 12 s",
            source=source,
            pattern=pat,
            bpm=a,
            bpm_after=b,
            chord_program=0,
            comp="quarters",
            drums=True,
        )
    late = [
        ("drums", "rock", 118.0, 4.0, 0.0),
        ("midi", None, 104.0, 7.5, 0.0),
        ("drums", "four_floor", 126.0, 10.0, -66.0),
        ("midi", None, 132.0, 5.0, -60.0),
        ("drums", "break_b", 95.0, 12.0, 0.0),
        ("midi", None, 86.0, 9.0, -70.0),
    ]
    for source, pat, bpm, start, floor in late:
        floor_txt = f", noise floor {floor} dBFS before" if floor else ", digital silence before"
        add(
            "late_start",
            f"{source} at {bpm} BPM from {start} s{floor_txt}",
            source=source,
            pattern=pat,
            bpm=bpm,
            start_s=start,
            floor_dbfs=floor,
            chord_program=4,
            comp="quarters",
            drums=True,
        )
    for i, level in enumerate([-1.0, -6.0, -12.0, -18.0, -22.0, -26.0, -28.0, -30.0]):
        pat = straight[i % 4]
        bpm = [100.0, 124.0, 132.0, 115.0, 140.0, 90.0, 128.0, 108.0][i]
        add(
            "levels",
            f"{pat} at {bpm} BPM peaking at {level} dBFS",
            source="drums",
            pattern=pat,
            bpm=bpm,
            level_dbfs=level,
        )
    beatless = [
        ("white", {}, -12.0),
        ("pink", {}, -6.0),
        ("tone", {"freq": 440.0}, -12.0),
        ("chord", {"program": 19}, -6.0),
        ("room", {"hum": 0.5}, -30.0),
        ("white", {}, -30.0),
        ("pink", {}, -20.0),
        ("tone", {"freq": 1000.0}, -20.0),
        ("chord", {"program": 48}, -10.0),
        ("room", {"hum": 0.15}, -40.0),
    ]
    for sound, extra, level in beatless:
        add(
            "beatless",
            f"{sound} {extra} at {level} dBFS peak".replace(" {}", ""),
            source="beatless",
            sound=sound,
            level_dbfs=level,
            **extra,
        )
    for i, s in enumerate(recipes):
        s["seed"] = BASE_SEED + 1 + i
    return recipes


def make_clip(recipe, out_dir):
    rng = np.random.default_rng(recipe["seed"])
    meter = recipe.get("meter", 4)
    end_s = DURATION_S
    label = {
        "id": recipe["id"],
        "file": recipe["id"] + ".wav",
        "kind": recipe["kind"],
        "split": split_of(recipe["ordinal"]),
        "description": recipe["description"],
        "seed": recipe["seed"],
        "duration": DURATION_S,
        "sample_rate": SR,
        "level_dbfs": recipe["level_dbfs"],
    }
    if recipe["source"] == "beatless":
        x = render_beatless(recipe, rng)
        label.update(
            tempo=None,
            meter=None,
            beats=[],
            downbeats=[],
            music_start=None,
            tempo_segments=[],
            tempo_changes=[],
        )
    else:
        start_s = recipe.get("start_s", 0.0)
        segments = [(0, recipe["bpm"])]
        if "bpm_after" in recipe:
            # the change falls on the first bar line at or after 12 s
            bar_beats = meter
            b = 0
            while TempoMap([(0, recipe["bpm"])], start_s).time(b) < 12.0:
                b += bar_beats
            segments.append((b, recipe["bpm_after"]))
        tmap = TempoMap(segments, start_s)
        if recipe["source"] == "drums":
            x = render_drums(recipe, rng, tmap, meter, end_s)
        else:
            x = render_midi(recipe, rng, tmap, meter, end_s)
        beats = tmap.beats_until(end_s)
        label_segments = tmap.label_segments(end_s)
        longest = max(label_segments, key=lambda s: s["end"] - s["start"])
        label.update(
            tempo=longest["bpm"],
            meter=meter,
            beats=[round(tmap.time(b), 6) for b in beats],
            downbeats=[round(tmap.time(b), 6) for b in beats if b % meter == 0],
            music_start=start_s,
            tempo_segments=label_segments,
            tempo_changes=[{"time": s["start"], "bpm": s["bpm"]} for s in label_segments[1:]],
        )
    peak = np.max(np.abs(x))
    x = x * (10 ** (recipe["level_dbfs"] / 20) / peak)
    if recipe.get("floor_dbfs"):
        start = int(round(recipe["start_s"] * SR))
        x[:start] += rng.standard_normal(start) * 10 ** (recipe["floor_dbfs"] / 20) / 3
    pcm = np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)
    scipy.io.wavfile.write(os.path.join(out_dir, label["file"]), SR, pcm)
    with open(os.path.join(out_dir, recipe["id"] + ".json"), "w") as f:
        json.dump(label, f, indent=1)
        f.write("\n")
    return label


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument(
        "out_dir", nargs="?", default="build/eval-corpus", help="folder to write (default %(default)s)"
    )
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1), help="clips made at once")
    ap.add_argument("--only", default=None, help="make only the clips whose id starts with this")
    args = ap.parse_args()
    if shutil.which("fluidsynth") is None or not os.path.exists(SOUNDFONT):
        sys.exit(f"gen_corpus: fluidsynth or {SOUNDFONT} is missing; run tools/eval/deps.sh first")
    os.makedirs(args.out_dir, exist_ok=True)
    recipes = [s for s in corpus_recipes() if args.only is None or s["id"].startswith(args.only)]
    with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
        labels = list(pool.map(make_clip, recipes, [args.out_dir] * len(recipes)))
    index = [{k: lab[k] for k in ("id", "file", "kind", "split", "tempo", "meter")} for lab in labels]
    with open(os.path.join(args.out_dir, "index.json"), "w") as f:
        json.dump(index, f, indent=1)
        f.write("\n")
    n_report = sum(1 for lab in labels if lab["split"] == "report")
    print(f"wrote {len(labels)} clips ({n_report} report, {len(labels) - n_report} tuning) to {args.out_dir}")


if __name__ == "__main__":
    main()
