# SPDX-License-Identifier: MIT
"""The Python module against the program: on a click train and a groove, the events of
analyze_file, of analyze on the samples and of a Tracker fed blocks equal the lines of
`velm-metrivox analyze --events` on the same file, with the engine's own range and with
min_bpm/max_bpm as --min/--max."""
import json
import os
import subprocess
import tempfile
import unittest
import wave

try:
    import numpy as np
except ImportError:  # pragma: no cover - the skip says what to install
    np = None

RATE = 44100


def click_train(bpm, seconds):
    """A short decaying noise burst on every beat."""
    t = np.arange(int(seconds * RATE))
    beat = 60.0 / bpm * RATE
    since = np.mod(t, beat)
    rng = np.random.default_rng(7)
    return 0.7 * np.exp(-since / (0.004 * RATE)) * rng.uniform(-1, 1, t.size)


def groove(bpm, seconds):
    """A kick (falling sine) on every beat, a snare on 2 and 4, hats on the eighths."""
    t = np.arange(int(seconds * RATE))
    beat = 60.0 / bpm * RATE
    in_beat = np.mod(t, beat) / RATE
    in_eighth = np.mod(t, beat / 2) / RATE
    in_bar = np.mod(t, 4 * beat)
    rng = np.random.default_rng(11)
    noise = rng.uniform(-1, 1, t.size)
    kick = 0.7 * np.exp(-in_beat * 20) * np.sin(2 * np.pi * (50 * in_beat + 2 * (1 - np.exp(-in_beat * 30))))
    back = ((in_bar >= beat) & (in_bar < 2 * beat)) | (in_bar >= 3 * beat)
    snare = np.where(back, 0.4 * np.exp(-in_beat * 25) * noise, 0.0)
    hat = 0.1 * np.exp(-in_eighth * 70) * noise
    return kick + snare + hat


def write_wav(path, samples):
    """16-bit mono; answers the samples exactly as the file holds them, as floats."""
    ints = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(ints.tobytes())
    return (ints.astype(np.float32) / 32768.0).astype(np.float32)


def same(event, line):
    """An event of the module is the line: every key, time to the millisecond, bpm to a tenth."""
    if set(event) != set(line):
        return False
    for key, value in line.items():
        if key == "time":
            if abs(event[key] - value) > 0.0005 + 1e-9:
                return False
        elif key in ("bpm", "factor", "confidence") and value is not None:
            if event[key] is None or abs(event[key] - value) > 1e-9:
                return False
        elif event[key] != value:
            return False
    return True


@unittest.skipIf(np is None, "NumPy is missing: apt-get install python3-numpy (tools/deps.sh)")
class AgainstAnalyzeEvents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import velm_metrivox  # the package in PYTHONPATH (the build tree's) or installed

        cls.vm = velm_metrivox
        cls.program = os.environ.get("VELM_METRIVOX_PROGRAM", "velm-metrivox")
        cls.dir = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def lines(self, path, engine, min_bpm=None, max_bpm=None):
        chosen = ["--engine", engine] if engine else []
        chosen += ["--min", str(min_bpm)] if min_bpm is not None else []
        chosen += ["--max", str(max_bpm)] if max_bpm is not None else []
        out = subprocess.run([self.program, "analyze", "--events", *chosen, path],
                             check=True, capture_output=True, text=True).stdout
        return [json.loads(line) for line in out.splitlines()]

    def check_equal(self, events, lines, what):
        self.assertEqual(len(events), len(lines), f"{what}: {len(events)} events, the program "
                         f"printed {len(lines)}")
        for i, (event, line) in enumerate(zip(events, lines)):
            self.assertTrue(same(event, line), f"{what}: event {i} is {event}, the line {line}")

    def test_signals_equal_analyze_events(self):
        rows = [
            ("click train 120 BPM", click_train(120.0, 16.0), "detector", 120.0),
            ("groove 128 BPM", groove(128.0, 20.0), "detector", 128.0),
            ("groove 120 BPM", groove(120.0, 20.0), "tracker", 120.0),
            # No engine named, to the program or here: both take the tracker.
            ("groove 126 BPM", groove(126.0, 20.0), None, 126.0),
        ]
        for name, signal, engine, bpm in rows:
            with self.subTest(name=name, engine=engine):
                path = os.path.join(self.dir.name, name.replace(" ", "_") + ".wav")
                samples = write_wav(path, signal)
                lines = self.lines(path, engine)
                beats = [line for line in lines if line["event"] == "beat"]
                self.assertGreater(len(beats), 8, f"{name}: the program told few beats")
                self.assertEqual({line["source"] for line in lines}, {engine or "tracker"})
                chosen = dict(engine=engine) if engine else {}

                whole = self.vm.analyze_file(path, **chosen)
                self.check_equal(whole["events"], lines, f"{name}: analyze_file")
                self.assertEqual(len(whole["beats"]), len(beats))
                self.assertIsNotNone(whole["tempo"], f"{name}: no steady tempo")
                self.assertAlmostEqual(whole["tempo"], bpm, delta=1.0)

                self.check_equal(self.vm.analyze(samples, RATE, **chosen)["events"], lines,
                                 f"{name}: analyze on the samples")

                events = []
                beats_told = []
                with self.vm.Tracker(RATE, channels=1, **chosen) as tracker:
                    for start in range(0, samples.size, 1000):
                        block = tracker.process(samples[start:start + 1000])
                        events += block["events"]
                        beats_told += block["beats"]
                    last = tracker.finish()
                    events += last["events"]
                    beats_told += last["beats"]
                self.check_equal(events, lines, f"{name}: a Tracker fed 1000 frames at a time")
                self.assertEqual(len(beats_told), len(beats))
                for told, line in zip(beats_told, beats):
                    self.assertEqual(told["frame"], round(told["time"] * RATE))
                    self.assertEqual(told["beat_in_bar"], line["beat"])

    def test_range_bounds_the_engine_as_min_and_max(self):
        # (name, signal, engine, bounds, lowest and highest tempo told, tempo held longest or None)
        rows = [
            ("groove 160 BPM, 100 to 140", groove(160.0, 20.0), "tracker",
             dict(min_bpm=100, max_bpm=140), (100, 140), None),
            ("groove 160 BPM, max 140", groove(160.0, 20.0), "tracker", dict(max_bpm=140),
             (58, 140), 80.0),
            ("groove 120 BPM, detector, min 100", groove(120.0, 20.0), "detector",
             dict(min_bpm=100), (100, 159), 120.0),
        ]
        for name, signal, engine, bounds, (lo, hi), tempo in rows:
            with self.subTest(name=name):
                path = os.path.join(self.dir.name, name.replace(" ", "_") + ".wav")
                samples = write_wav(path, signal)
                lines = self.lines(path, engine, **bounds)
                told = [line["bpm"] for line in lines if line["bpm"] is not None]
                self.assertTrue(all(lo <= bpm <= hi for bpm in told),
                                f"{name}: the program told {sorted(set(told))}")
                whole = self.vm.analyze_file(path, engine=engine, **bounds)
                self.check_equal(whole["events"], lines, f"{name}: analyze_file")
                if tempo is None:
                    self.assertTrue(whole["tempo"] is None or lo <= whole["tempo"] <= hi)
                else:
                    self.assertIsNotNone(whole["tempo"], f"{name}: no steady tempo")
                    self.assertAlmostEqual(whole["tempo"], tempo, delta=1.0)
                events = []
                with self.vm.Tracker(RATE, engine=engine, **bounds) as tracker:
                    for start in range(0, samples.size, 4410):
                        events += tracker.process(samples[start:start + 4410])["events"]
                    events += tracker.finish()["events"]
                self.check_equal(events, lines, f"{name}: a Tracker fed 4410 frames at a time")

    def test_arguments_are_checked(self):
        self.assertEqual(self.vm.DEFAULT_RANGES, {"tracker": (58.0, 206.0),
                                                  "detector": (85.0, 159.0)})
        rows = [
            (dict(sample_rate=0), ValueError),
            (dict(sample_rate=RATE, min_bpm=150, max_bpm=100), ValueError),
            (dict(sample_rate=RATE, min_bpm=-1), ValueError),
            (dict(sample_rate=RATE, max_bpm=float("nan")), ValueError),
            (dict(sample_rate=RATE, max_bpm=50), ValueError),  # below the tracker's 58
            (dict(sample_rate=RATE, engine="detector", min_bpm=170), ValueError),  # its 159
            (dict(sample_rate=RATE, engine="oracle"), ValueError),
            (dict(sample_rate=RATE, channels=0), ValueError),
        ]
        for kwargs, error in rows:
            with self.subTest(**kwargs):
                with self.assertRaises(error):
                    self.vm.Tracker(**kwargs)
        with self.vm.Tracker(RATE) as tracker:
            with self.assertRaises(RuntimeError):
                self.vm.Tracker(RATE)  # one per process
            with self.assertRaises(ValueError):
                tracker.control("warp", 1.0)
            with self.assertRaises(ValueError):
                tracker.process(np.zeros((10, 3), dtype=np.float32))
            tracker.set_range(min_bpm=170)  # the tracker's 206 above it
            with self.assertRaises(ValueError):
                tracker.set_engine("detector")  # its 159 is not
            tracker.set_range()
            tracker.set_engine("detector")
            tracker.control("bpm", 128.0)
            block = tracker.process(np.zeros(RATE, dtype=np.float32))
            self.assertFalse(block["signal"])  # digital silence: nothing told
        with self.assertRaises(OSError):
            self.vm.analyze_file(os.path.join(self.dir.name, "missing.wav"))


if __name__ == "__main__":
    unittest.main()
