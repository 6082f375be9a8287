#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Fast self-check of the scorer and the corpus generator (seconds; not part of CI).

The beat F-measure is checked on a synthetic case whose value is known by hand (68/111), with
mir_eval as the independent oracle; the tempo, timing and parsing helpers on small tables; and two
generated clips (one synthesised, one rendered by fluidsynth) for sound at their labelled beats.

    /usr/bin/python3 -m unittest discover -s tools/eval -p 'test_*.py'
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
import scipy.io.wavfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import score  # noqa: E402


def known_case():
    """Reference beats every 0.5 s; 51 of them at or after 5 s. Estimates: each reference beat
    30 ms late, except every third one (17 of 51), which is 100 ms late and so missed, plus 9 false
    beats a quarter period away. 34 hits, 51 references, 60 estimates after 5 s:
    F = 2 * 34 / (51 + 60) = 68 / 111."""
    ref = [0.5 * i for i in range(61)]
    est = []
    for i, r in enumerate(ref):
        if r >= 5.0:
            k = i - 10
            est.append(r + (0.1 if k % 3 == 0 else 0.03))
        else:
            est.append(r + 0.03)
    est += [10.25 + 2.0 * k for k in range(9)]
    return ref, sorted(est)


class FMeasure(unittest.TestCase):
    def test_matches_the_hand_count_and_mir_eval(self):
        ref, est = known_case()
        ours = score.f_measure(score.trim(ref), score.trim(est))
        oracle = score.mir_eval_f_measure(ref, est)
        self.assertAlmostEqual(ours, 68 / 111, places=12)
        self.assertAlmostEqual(oracle, 68 / 111, places=12)

    def test_rows_agree_with_mir_eval(self):
        rng = np.random.default_rng(7)
        rows = [
            ("perfect", [0.5 * i for i in range(60)], [0.5 * i for i in range(60)]),
            ("empty estimate", [0.5 * i for i in range(60)], []),
            ("half tempo", [0.5 * i for i in range(60)], [1.0 * i for i in range(30)]),
            ("off by 69 ms", [0.5 * i for i in range(60)], [0.5 * i + 0.069 for i in range(60)]),
            ("off by 71 ms", [0.5 * i for i in range(60)], [0.5 * i + 0.071 for i in range(60)]),
            (
                "jittered",
                [0.4 * i for i in range(75)],
                sorted(0.4 * i + rng.normal(0, 0.05) for i in range(75)),
            ),
        ]
        for name, ref, est in rows:
            with self.subTest(name):
                self.assertAlmostEqual(
                    score.f_measure(score.trim(ref), score.trim(est)),
                    score.mir_eval_f_measure(ref, est),
                    places=12,
                )


class Tempo(unittest.TestCase):
    def test_right_within_four_percent_and_the_allowed_factors(self):
        rows = [
            (124.7, 120.0, True, True),
            (124.9, 120.0, False, False),
            (115.3, 120.0, True, True),
            (60.0, 120.0, False, True),
            (240.0, 120.0, False, True),
            (40.0, 120.0, False, True),
            (360.0, 120.0, False, True),
            (180.0, 120.0, False, False),
            (None, 120.0, False, False),
            (float("nan"), 120.0, False, False),
        ]
        for est, ref, acc1, acc2 in rows:
            with self.subTest(est=est):
                self.assertEqual(score.tempo_right(est, ref), acc1)
                self.assertEqual(score.tempo_right(est, ref, score.OCTAVE_FACTORS), acc2)

    def test_first_right_and_follow_times_come_from_the_told_track(self):
        segments = [{"start": 0.0, "end": 12.0, "bpm": 120.0}, {"start": 12.0, "end": 30.0, "bpm": 130.0}]
        track = [(0.0, None), (2.0, 60.0), (4.0, 120.0), (13.0, 121.0), (15.5, 130.0)]
        self.assertEqual(score.first_right_time(track, segments, 0.0), 4.0)
        self.assertEqual(score.first_right_time(track, segments, 1.0), 3.0)
        self.assertEqual(score.follow_time(track, {"time": 12.0, "bpm": 130.0}), 3.5)
        self.assertIsNone(score.follow_time(track[:4], {"time": 12.0, "bpm": 130.0}))

    def test_tempo_of_beats_is_sixty_over_the_median_interval(self):
        self.assertAlmostEqual(score.tempo_of_beats([0.0, 0.5, 1.0, 1.6, 2.1, 2.6]), 120.0)
        self.assertIsNone(score.tempo_of_beats([0.0, 0.5, 1.0]))


class Parsers(unittest.TestCase):
    def test_event_lines_give_the_told_track_and_the_beats(self):
        text = "\n".join(
            [
                '{"event":"tempo","time":1.0,"bpm":null,"latched":false,"signal":true}',
                '{"event":"tempo","time":2.5,"bpm":128.0,"latched":true,"signal":true}',
                '{"event":"beat","time":2.6,"beat":1,"bpm":128.0,"latched":true,"signal":true}',
                '{"event":"tempo","time":3.0,"bpm":128.0,"latched":false,"signal":true}',
                '{"event":"beat","time":3.1,"beat":2,"bpm":128.0,"latched":false,"signal":true}',
                '{"event":"beat","time":3.5,"beat":3,"bpm":null,"latched":false,"signal":false}',
                '{"event":"beat","time":3.6,"beat":0,"bar":3,"bpm":128.0,"latched":true,"signal":true}',
            ]
        )
        track, beats, downbeats, bars = score.parse_events(text)
        self.assertEqual(track, [(1.0, None), (2.5, 128.0), (3.0, None)])
        self.assertEqual(beats, [2.6, 3.1, 3.6])
        # beat 0 is the bar's first; a line without "bar" is in four
        self.assertEqual(downbeats, [3.6])
        self.assertEqual(bars, [(2.6, 4), (3.1, 4), (3.6, 3)])

    def test_downbeats_and_the_meter_are_scored_per_clip(self):
        # downbeats every 2 s (bars of four at 120 BPM) from 0 to 28 s; 12 of them at or after 5 s
        label = {
            "id": "x", "kind": "drums", "duration": 30.0, "tempo": 120.0, "meter": 4,
            "beats": [0.5 * i for i in range(60)], "downbeats": [2.0 * i for i in range(15)],
            "tempo_changes": [], "tempo_segments": [], "music_start": 0.0,
        }
        rows = [
            # every labelled downbeat told, 30 ms late: F = 1
            ([2.0 * i + 0.03 for i in range(15)], [(t, 4) for t in range(30)], 1.0, True),
            # told on beat 3 of each bar: none within 70 ms, F = 0; and told in threes
            ([2.0 * i + 1.0 for i in range(15)], [(t, 3) for t in range(30)], 0.0, False),
            # half of them (every other bar's): 6 hits of 12 references and 6 estimates, F = 2/3
            ([4.0 * i for i in range(8)], [(t, 4) for t in range(30)], 2.0 / 3.0, True),
        ]
        for downbeats, bars, f, meter in rows:
            with self.subTest(f=f):
                res = score.Result(tempo=120.0, beats=label["beats"], downbeats=downbeats, bars=bars)
                row = score.score_clip(label, res)
                self.assertAlmostEqual(row["downbeat_f"], f)
                self.assertEqual(row["meter_right"], meter)
        # a tracker that tells no bar has no downbeat measure
        row = score.score_clip(label, score.Result(tempo=120.0, beats=label["beats"]))
        self.assertNotIn("downbeat_f", row)

    def test_downbeat_f_is_summed_up_also_over_the_clips_whose_tempo_is_right(self):
        rows = [
            {"acc1": True, "acc2": True, "downbeat_f": 1.0},
            {"acc1": True, "acc2": True, "downbeat_f": 0.5},
            {"acc1": False, "acc2": True, "downbeat_f": 0.0},
            {"acc1": True, "acc2": True},  # a tracker that tells no bar on this clip
        ]
        for r in rows:
            r.update({"cpu_s": 0.0, "duration": 30.0, "error": None})
        s = score.summarise(rows)
        self.assertEqual(s["downbeat F"], "0.500")
        self.assertEqual(s["downbeat F, tempo right (n)"], "0.750 (2)")
        s = score.summarise([dict(rows[2])])
        self.assertEqual(s["downbeat F, tempo right (n)"], "– (0)")

    def test_summary_segments_become_a_track(self):
        text = (
            '{"file":"a.wav","bpm":120.0,"segments":[{"start":1.0,"end":4.0,"bpm":150.0},'
            '{"start":4.0,"end":9.0,"bpm":120.0},{"start":10.0,"end":30.0,"bpm":120.0}]}'
        )
        bpm, track = score.parse_summary(text)
        self.assertEqual(bpm, 120.0)
        self.assertEqual(track, [(1.0, 150.0), (4.0, 120.0), (9.0, None), (10.0, 120.0), (30.0, None)])

    def test_peer_outputs(self):
        rows = [
            (score.parse_soundstretch, "Detecting BPM rate...Done!\nDetected BPM rate 120.0\n\nDone!", 120.0),
            (score.parse_soundstretch, "Detecting BPM rate...Done!\nCouldn't detect BPM rate.\n", None),
            (score.parse_aubio_tempo, "85.90 bpm\n", 85.9),
            (score.parse_vamp_tempo, " 0.002902494, 9.999092971: 60.0272 60.0 bpm\n", 60.0272),
            (score.parse_bpm_tools, "119.971\n", 119.971),
            (score.parse_bpm_tools, "0.000\n", None),
        ]
        for parse, text, want in rows:
            with self.subTest(text=text):
                self.assertEqual(parse(text), want)


HERE = os.path.dirname(os.path.abspath(__file__))
PROGRAM = os.path.join(HERE, "..", "..", "build", "release", "cli", "velm-metrivox")


class OursRunner(unittest.TestCase):
    def test_events_mode_reads_the_event_lines(self):
        # an exact unit test of the --events path with a stand-in program (the real one follows)
        with tempfile.TemporaryDirectory() as d:
            fake = os.path.join(d, "fake")
            with open(fake, "w") as f:
                f.write(
                    "#!/bin/sh\n"
                    'case "$*" in *--help*) echo "  --events  one JSON line per event"; exit 0;; esac\n'
                    'echo \'{"event":"tempo","time":2.0,"bpm":120.0,"latched":true,"signal":true}\'\n'
                    'echo \'{"event":"beat","time":2.5,"beat":1,"bpm":120.0,"latched":true,"signal":true}\'\n'
                    'echo \'{"event":"beat","time":3.0,"beat":0,"bar":3,"bpm":120.0,"latched":true,"signal":true}\'\n'
                )
            os.chmod(fake, 0o755)
            ours = score.Ours("ours", fake, [], "auto")
            self.assertEqual(ours.mode, "events")
            res = ours.run("clip.wav", 30.0)
            self.assertEqual(
                (res.tempo, res.track, res.beats, res.error), (120.0, [(2.0, 120.0)], [2.5, 3.0], None)
            )
            self.assertEqual((res.downbeats, res.bars), ([3.0], [(2.5, 4), (3.0, 3)]))

    @unittest.skipUnless(os.access(PROGRAM, os.X_OK), "velm-metrivox is not built (release preset)")
    def test_the_real_program_tells_a_tempo_and_beats_for_a_drum_clip(self):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run(
                [sys.executable, os.path.join(HERE, "gen_corpus.py"), d, "--only", "drums-05"],
                check=True,
                stdout=subprocess.DEVNULL,
            )
            with open(os.path.join(d, "drums-05.json")) as f:
                label = json.load(f)
            ours = score.Ours("ours", PROGRAM, [], "auto")
            res = ours.run(os.path.join(d, "drums-05.wav"), 30.0)
            self.assertIsNone(res.error)
            row = score.score_clip(label, res)
            # 106.7 BPM lies inside the default range: the tempo is right; beats come at that rate
            self.assertTrue(row["acc1"], res.tempo)
            self.assertAlmostEqual(score.tempo_of_beats(res.beats), 106.7, delta=106.7 * 0.04)
            self.assertGreater(res.cpu_s, 0.0)


class Corpus(unittest.TestCase):
    # (clip, split, beats counted from): a synthesised kit, a GM band, a GM tempo change (the beats
    # after it) and a GM late start; every beat of these starts a kick or a snare
    ROWS = [
        ("drums-00", "tuning", 0.0),
        ("gm_band-00", "tuning", 0.0),
        ("tempo_change-01", "report", 12.0),
        ("late_start-01", "report", 7.5),
    ]

    def test_clips_sound_at_their_labelled_beats(self):
        with tempfile.TemporaryDirectory() as d:
            for clip, split, from_s in self.ROWS:
                subprocess.run(
                    [sys.executable, os.path.join(HERE, "gen_corpus.py"), d, "--only", clip],
                    check=True,
                    stdout=subprocess.DEVNULL,
                )
                with self.subTest(clip):
                    with open(os.path.join(d, clip + ".json")) as f:
                        label = json.load(f)
                    rate, x = scipy.io.wavfile.read(os.path.join(d, clip + ".wav"))
                    self.assertEqual((rate, x.dtype, len(x)), (44100, np.int16, 30 * 44100))
                    self.assertEqual(label["split"], split)
                    x = x.astype(float)
                    louder, shifted = [], []
                    for b in label["beats"][1:-1]:
                        if b < from_s:
                            continue
                        period = 60.0 / next(
                            s["bpm"] for s in label["tempo_segments"] if s["start"] <= b < s["end"]
                        )
                        for out, t in ((louder, b), (shifted, b + period / 4)):
                            i = int(t * rate)
                            after = np.sqrt(np.mean(x[i : i + 882] ** 2))
                            before = np.sqrt(np.mean(x[i - 1764 : i - 441] ** 2))
                            out.append(after / max(before, 1.0))
                    # the 20 ms after a labelled beat are louder than the 30 ms ending 10 ms before it
                    # (median ratio 2.6 to 7000 when measured), and a quarter beat later they are not
                    # (0.8 to 1.0): the margins below were set from those runs and are kept
                    self.assertGreater(np.median(louder), 2.0, clip)
                    self.assertLess(np.median(shifted), 1.2, clip)



class LevelChanges(unittest.TestCase):
    def test_rows(self):
        rows = [
            ("steady", [(0, 120.0), (1, 120.2), (2, 119.9)], 0),
            ("to the double and back", [(0, 120.0), (1, 240.0), (2, 120.0)], 2),
            ("3/2 and 2/3", [(0, 100.0), (1, 150.0), (2, 100.0)], 2),
            ("a third", [(0, 180.0), (1, 60.0)], 1),
            ("a new tempo is no level change", [(0, 120.0), (1, 97.0)], 0),
            ("a gap is stepped over", [(0, 120.0), (1, None), (2, 60.0)], 1),
            ("nothing told", [(0, None), (1, None)], 0),
        ]
        for name, track, want in rows:
            with self.subTest(name):
                self.assertEqual(score.level_changes(track), want)

    def test_beats_in_a_beatless_stretch_are_left_out(self):
        self.assertEqual(score.outside([1.0, 2.0, 3.0, 4.0], [[1.5, 3.0]]), [1.0, 3.0, 4.0])
        self.assertEqual(score.outside([1.0], []), [1.0])

if __name__ == "__main__":
    unittest.main()
