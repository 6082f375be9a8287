#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Fast self-check of the cut evaluation (seconds; not part of CI): which pairs it makes, the
audio it writes at the cut and across a crossfade, and its measures on tempo tracks written by
hand, whose values are known.

    /usr/bin/python3 -m unittest discover -s tools/eval -p 'test_*.py'
"""

import json
import os
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cuts  # noqa: E402


def label(id_, tempo, duration=30.0, beatless=()):
    return {
        "id": id_,
        "file": id_ + ".wav",
        "tempo": tempo,
        "duration": duration,
        "beatless": [list(b) for b in beatless],
        "downbeats": [0.0 + 2.0 * k for k in range(15)],
    }


class Pairs(unittest.TestCase):
    def test_other_tempo_pairs_are_no_relatives_same_tempo_pairs_other_songs(self):
        labels = [
            label("a-0", 120.0),
            label("a-1", 120.0),
            label("b-0", 180.0),  # 3/2 of 120: a relative, never a cut from it
            label("c-0", 150.0),
            label("d-0", 121.0),
            label("e-0", 97.0),
        ]
        clips = cuts.make_clips(labels)
        for c in clips:
            if c["kind"] == "loop":
                continue
            a, b = c["a"], c["b"]
            self.assertNotEqual(cuts.song_of(a), cuts.song_of(b))
            if c["kind"] == "same":
                self.assertLess(abs(b["tempo"] / a["tempo"] - 1.0), cuts.SAME_TEMPO + 1e-9)
            else:
                self.assertFalse(cuts.is_relative(a["tempo"], b["tempo"], cuts.OTHER_TEMPO), c["id"])
            self.assertTrue(15.0 <= c["a_len"] <= 20.0)
            self.assertTrue(2.0 <= c["b_off"] <= 7.0)
        kinds = [c["kind"] for c in clips]
        self.assertEqual(kinds.count("cut"), kinds.count("fade"))
        self.assertIn("same", kinds)
        self.assertEqual(kinds.count("loop"), len(labels))
        self.assertEqual(clips, cuts.make_clips(list(reversed(labels))))  # fixed by rule

    def test_excerpts_quiet_near_the_cut_are_left_out(self):
        labels = [label("a-0", 120.0, beatless=[(10.0, 30.0)]), label("c-0", 150.0, beatless=[(0.0, 30.0)])]
        self.assertEqual([c for c in cuts.make_clips(labels) if c["kind"] != "loop"], [])


class Render(unittest.TestCase):
    def test_hard_cut_and_crossfade(self):
        with tempfile.TemporaryDirectory() as d:
            n = 30 * cuts.RATE
            cuts.write_wav(os.path.join(d, "a-0.wav"), np.full(n, 1000.0))
            cuts.write_wav(os.path.join(d, "c-0.wav"), np.full(n, -2000.0))
            base = {"a": label("a-0", 120.0), "b": label("c-0", 150.0), "a_len": 16.0, "b_off": 3.0}
            for fade in (0.0, 2.0):
                clip = dict(base, kind="cut", id=f"x{fade}", fade=fade)
                path, cut, end = cuts.render(clip, d, d)
                audio = cuts.read_wav(path)
                self.assertEqual(cut, 16.0)
                self.assertAlmostEqual(end, 16.0 + cuts.B_LEN_S)
                at = int(16.0 * cuts.RATE)
                self.assertEqual(audio[at], -2000.0)  # B alone from the cut
                self.assertEqual(audio[at - int(fade * cuts.RATE) - 1], 1000.0)  # A alone before
                if fade:
                    mid = at - int(cuts.RATE)  # half way: half of each
                    self.assertAlmostEqual(audio[mid], -500.0, delta=1.0)


class Measures(unittest.TestCase):
    def cut_clip(self):
        return {"kind": "cut", "a": {"tempo": 120.0}, "b": {"tempo": 150.0}, "a_len": 16.0, "fade": 0.0}

    def test_a_cut_followed(self):
        # old held to the cut, coasting 1.5 s more, nothing 0.5 s, a wrong tempo 1 s, then B
        track = [(0.0, None, False), (2.0, 120.0, True), (16.0, 120.0, False), (17.5, None, False),
                 (18.0, 99.0, True), (19.0, 150.5, True)]
        m = cuts.measure(self.cut_clip(), track, 31.0)
        self.assertAlmostEqual(m["follow"], 3.0)
        self.assertAlmostEqual(m["old"], 1.5)
        self.assertAlmostEqual(m["wrong"], 1.0)
        self.assertAlmostEqual(m["gap"], 0.5)
        self.assertEqual(m["levels"], 0)

    def test_never_followed_and_level_moves_counted_on_steady_stretches(self):
        track = [(0.0, 120.0, True), (8.0, 60.0, True), (10.0, 120.0, True), (25.0, 240.0, True)]
        m = cuts.measure(self.cut_clip(), track, 31.0)
        self.assertIsNone(m["follow"])
        self.assertAlmostEqual(m["old"], 9.0)  # 120 still told until 25 s
        self.assertEqual(m["levels"], 3)  # 120-60-120 before the cut, 120-240 after it

    def test_loop_drop_outs_and_right_share(self):
        clip = {"kind": "loop", "a": {"tempo": 100.0}}
        track = [(0.0, None, False), (2.0, 100.0, True), (35.0, None, False), (36.0, 100.0, True),
                 (65.0, 100.0, False), (67.0, 100.0, True)]
        m = cuts.measure(clip, track, 125.0)
        self.assertEqual(m["drops"], 2)
        self.assertEqual(m["withdrawn"], 1)  # at 35 s; the one at 65 s coasts
        self.assertAlmostEqual(m["gap"], 1.0)
        self.assertAlmostEqual(m["right"], (120.0 - 3.0) / 120.0)


if __name__ == "__main__":
    unittest.main()
