#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Fast self-check of beat_causes.py (seconds; not part of CI): how a told beat is placed against
the labelled grid, which off-grid stretches are listed, and the band evidence on audio written
here, a low thump on every labelled beat and a high click half a beat after each.

    /usr/bin/python3 -m unittest discover -s tools/eval -p 'test_*.py'
"""

import os
import sys
import tempfile
import unittest
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import beat_causes  # noqa: E402

GRID = [0.5 * k for k in range(41)]  # 120 BPM for 20 s


class Placement(unittest.TestCase):
    def test_each_share_of_a_beat_is_named(self):
        rows = [
            (3.0, "on"), (3.06, "on"), (2.94, "on"),   # within 70 ms
            (3.25, "half"), (3.2, "half"),              # 0.5 and 0.4 of a beat
            (3.1667, "third"), (3.3333, "third"),       # a third and two thirds
            (3.125, "quarter"), (3.375, "quarter"),
            (3.08, "other"),                            # 0.16 of a beat: none of them
        ]
        for told, want in rows:
            with self.subTest(told=told):
                self.assertEqual(beat_causes.phase_class(np.asarray(GRID), told), want)


class Stretches(unittest.TestCase):
    def test_a_run_long_enough_is_listed_with_its_share_and_span(self):
        told = [0.5 * k for k in range(10)] + [0.5 * k + 0.25 for k in range(10, 30)] + \
               [0.5 * k for k in range(30, 40)]
        self.assertEqual(beat_causes.off_stretches(GRID, told, 3.0), [("half", 5.25, 14.75, 20)])

    def test_short_runs_and_beats_on_the_grid_are_not(self):
        told = [0.5 * k + (0.25 if 10 <= k < 15 else 0.0) for k in range(40)]
        self.assertEqual(beat_causes.off_stretches(GRID, told, 3.0), [])
        self.assertEqual(beat_causes.off_stretches(GRID, [0.5 * k for k in range(40)], 0.0), [])


def write_wav(path, rate=44100, seconds=20.0):
    """A 60 Hz thump on every labelled beat, an 8 kHz click half a beat after each."""
    x = np.zeros(int(rate * seconds))
    t = np.arange(int(0.15 * rate)) / rate
    thump = np.sin(2 * np.pi * 60.0 * t) * np.exp(-t / 0.05)
    click = np.sin(2 * np.pi * 8000.0 * t) * np.exp(-t / 0.005)
    for b in GRID:
        for at, sound in ((b, thump), (b + 0.25, click)):
            i = int(at * rate)
            n = min(len(sound), len(x) - i)
            if n > 0:
                x[i:i + n] += 0.4 * sound[:n]
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((x * 32767).astype("<i2").tobytes())


class Evidence(unittest.TestCase):
    def test_the_bands_say_where_the_beat_told_half_off_lies(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "clip.wav")
            write_wav(path)
            onsets = beat_causes.band_onsets(path)
        told_on_clicks = [b + 0.25 for b in GRID]
        ev = beat_causes.band_evidence(onsets, GRID, told_on_clicks, 2.0, 18.0)
        # the thumps are on the labelled beats: the low bands carry far more there
        self.assertGreater(ev["lowest"], 3.0)
        self.assertGreater(ev["low"], 3.0)
        # the clicks are where the beats were told: the high band carries more there
        self.assertLess(ev["high"], 1.0 / 3.0)
        told_on_grid = beat_causes.band_evidence(onsets, GRID, GRID, 2.0, 18.0)
        for band, ratio in told_on_grid.items():
            self.assertAlmostEqual(ratio, 1.0, places=9, msg=band)


if __name__ == "__main__":
    unittest.main()
