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


def clicks(times, seconds, accents=None):
    """Short noise bursts at the times: a signal whose onsets are known. Where `accents` is given,
    only the times it marks get a burst; the others get a 3 kHz blip, an onset in a few bands (over
    a noise floor, so that the blip's edges do not rise in every band out of silence)."""
    rng = np.random.default_rng(3)
    audio = np.zeros(int(seconds * recorded.RATE))
    if accents is not None:
        audio += 0.01 * rng.standard_normal(len(audio))
    decay = np.exp(-np.arange(441) / 100.0)
    blip = np.sin(2 * np.pi * 3000.0 * np.arange(441) / recorded.RATE)
    for k, t in enumerate(times):
        n = int(t * recorded.RATE)
        burst = accents is None or accents[k]
        audio[n : n + 441] += 0.5 * decay * (rng.standard_normal(441) if burst else blip)
    return audio


def module_rows(passes, rows_per_pass, row_s):
    """A row map as modrender writes it, read: (time, order, pattern, row, notes) for each row of
    `passes` patterns of `rows_per_pass` rows played one after the other."""
    out = []
    for p in range(passes):
        for r in range(rows_per_pass):
            out.append(((p * rows_per_pass + r) * row_s, p, 0, r, 1))
    return out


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


class TripleTime(unittest.TestCase):
    # 4 rows a beat of 0.5 s, patterns of 48 rows (12 beats): the accents decide the bar.
    ROW_S = 0.125

    def accented(self, every, between=False):
        """Clicks on every beat, a burst in every band every `every` beats from each pattern's start;
        with `between`, the beats but the loud ones are played half a beat late (off the grid)."""
        rows = module_rows(6, 48, self.ROW_S)
        times, gains = [], []
        for t, _, _, row, _ in rows:
            if row % 4:
                continue
            loud = (row // 4) % every == 0
            times.append(t if loud or not between else t + 2 * self.ROW_S)
            gains.append(loud)
        return rows, recorded.onset_strength(clicks(times, rows[-1][0] + 1.0, gains))

    ROWS = [
        # (a burst every n beats, the other beats off the grid, bars of 3 found)
        (3, False, True),
        (4, False, False),
        (6, False, False),
        (1, False, False),
        (3, True, False),
    ]

    def test_bars_of_3_need_their_accents_and_the_other_beats_on_the_grid(self):
        for every, between, triple in self.ROWS:
            with self.subTest(every=every, between=between):
                rows, oss = self.accented(every, between)
                self.assertEqual(recorded.triple_time(rows, 4, oss)[0], triple)

    def test_patterns_that_hold_no_whole_bars_of_3_stay_in_4(self):
        rows = module_rows(6, 64, self.ROW_S)  # 16 beats a pattern
        times = [t for t, _, _, row, _ in rows if row % 4 == 0]
        gains = [(row // 4) % 3 == 0 for _, _, _, row, _ in rows if row % 4 == 0]
        oss = recorded.onset_strength(clicks(times, rows[-1][0] + 1.0, gains))
        self.assertFalse(recorded.triple_time(rows, 4, oss)[0])

    def test_the_bar_check_is_the_downbeats_accent(self):
        beats = [0.5 * k for k in range(1, 40)]
        gains = [k % 3 == 0 for k in range(len(beats))]
        oss = recorded.onset_strength(clicks(beats, 21.0, gains))
        self.assertGreater(recorded.bar_ratio(oss, beats, beats[::3]), 1.5)
        self.assertLess(recorded.bar_ratio(oss, beats, beats[1::3]), 0.9)
        self.assertEqual(recorded.bar_ratio(oss, beats, beats[:2]), 0.0)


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
