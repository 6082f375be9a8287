#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Fast self-check of the recorded set's grid helpers (no packages rendered; seconds).

    /usr/bin/python3 -m unittest discover -s tools/eval -p 'test_*.py'
"""

import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recorded  # noqa: E402


def clicks(times, seconds):
    """Short noise bursts at the times: a signal whose onsets are known."""
    rng = np.random.default_rng(3)
    audio = np.zeros(int(seconds * recorded.RATE))
    for t in times:
        n = int(t * recorded.RATE)
        audio[n : n + 441] += 0.5 * rng.standard_normal(441) * np.exp(-np.arange(441) / 100.0)
    return audio


class GridCheck(unittest.TestCase):
    def test_beats_on_the_clicks_pass_and_half_a_beat_off_fail(self):
        beats = [0.5 * k for k in range(1, 40)]
        oss = recorded.onset_strength(clicks(beats, 21.0))
        self.assertGreater(recorded.grid_ratio(oss, beats), 5.0)
        off = [b + 0.25 for b in beats]
        self.assertLess(recorded.grid_ratio(oss, off), 1.0 / 5.0)

    def test_too_few_beats_fail(self):
        oss = recorded.onset_strength(clicks([1.0, 1.5], 3.0))
        self.assertEqual(recorded.grid_ratio(oss, [1.0, 1.5]), 0.0)


class Grid(unittest.TestCase):
    def test_a_crowded_beat_gives_way_to_the_next_pattern(self):
        self.assertEqual(recorded.drop_crowded([0.0, 0.5, 1.0, 1.1, 1.6, 2.1]), [0.0, 0.5, 1.1, 1.6, 2.1])
        self.assertEqual(recorded.drop_crowded([0.0, 0.5]), [0.0, 0.5])

    def test_segments_split_at_a_change_and_skip_a_gap(self):
        beats = [0.0, 0.5, 1.0, 1.5, 4.0, 4.5, 5.0, 5.4, 5.8, 6.2, 6.6]
        segs = recorded.segments_of(beats, 7.0)
        self.assertEqual([(s["start"], s["bpm"]) for s in segs], [(0.0, 120.0), (4.0, 120.0), (5.0, 150.0)])

    def test_stretches_without_notes_are_beatless(self):
        beats = [0.5 * k for k in range(20)]
        notes = [0.0, 0.5, 1.0, 4.0, 4.5]
        self.assertEqual(recorded.beatless_stretches(notes, beats, 10.0), [[1.5, 3.75], [5.0, 10.0]])


def hydrogen_song(bpm, patterns, sequence):
    """A Hydrogen song file's skeleton: named patterns of so many ticks, played group by group."""
    pats = "".join(f"<pattern><name>{n}</name><size>{size}</size></pattern>" for n, size in patterns)
    groups = "".join("<group>" + "".join(f"<patternID>{i}</patternID>" for i in g) + "</group>" for g in sequence)
    return f"<song><bpm>{bpm}</bpm><patternList>{pats}</patternList><patternSequence>{groups}</patternSequence></song>"


class HydrogenGrid(unittest.TestCase):
    ROWS = [
        # (patterns, sequence, meter, downbeats in beats): bars of four; a two-bar group holds two
        ([("a", 192), ("b", 384)], [["a"], ["b"], ["a", "b"]], 4, [0, 4, 8, 12, 16]),
        # patterns of 144 ticks are bars of 3/4
        ([("w", 144), ("w2", 288)], [["w"], ["w2"], ["w"]], 3, [0, 3, 6, 9]),
    ]

    def test_the_bar_comes_from_the_patterns_length(self):
        for patterns, sequence, meter, downbeats in self.ROWS:
            with self.subTest(meter=meter), tempfile.NamedTemporaryFile("w", suffix=".h2song") as f:
                f.write(hydrogen_song(120, patterns, sequence))
                f.flush()
                grid, bpm = recorded.hydrogen_grid(f.name)
                self.assertEqual(bpm, 120.0)
                self.assertEqual(grid["meter"], meter)
                self.assertEqual(grid["downbeats"], [0.5 * b for b in downbeats])
                self.assertEqual(len(grid["beats"]), downbeats[-1] + meter)


if __name__ == "__main__":
    unittest.main()
