# SPDX-License-Identifier: MIT
"""VelmMetrivox: real-time tempo and beat tracking.

    import numpy as np, velm_metrivox as vm
    result = vm.analyze_file("song.wav")      # as `velm-metrivox analyze --events song.wav`
    tracker = vm.Tracker(sample_rate=48000)   # streaming: feed blocks of any size
    vm.analyze_file("song.wav", min_bpm=100, max_bpm=140)   # as `analyze --events --min 100 --max 140`
    block = tracker.process(np.zeros(512, dtype=np.float32))
"""
from ._velm_metrivox import (DEFAULT_MAX_BPM, DEFAULT_MIN_BPM, DEFAULT_RANGES, Tracker,
                             __version__, analyze, analyze_file)

__all__ = ["Tracker", "analyze", "analyze_file", "DEFAULT_RANGES", "DEFAULT_MIN_BPM",
           "DEFAULT_MAX_BPM", "__version__"]
