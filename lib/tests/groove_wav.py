#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a drum groove as a 16-bit mono WAV for the hosts' tests (standard library only): a kick
(a falling sine) on every beat, a snare on beats 2 and 4, hats on the eighths.
Usage: groove_wav.py OUT.wav BPM SECONDS [RATE]"""
import math
import struct
import sys
import wave


def main():
    out, bpm, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    rate = int(sys.argv[4]) if len(sys.argv) > 4 else 44100
    beat = 60.0 / bpm * rate
    noise = 22222
    frames = bytearray()
    for i in range(int(seconds * rate)):
        in_beat = math.fmod(i, beat) / rate
        in_eighth = math.fmod(i, beat / 2) / rate
        beat_of_bar = int(i // beat) % 4
        noise ^= (noise << 13) & 0xFFFFFFFF
        noise ^= noise >> 17
        noise ^= (noise << 5) & 0xFFFFFFFF
        white = noise / 2147483648.0 - 1.0
        kick = 0.7 * math.exp(-in_beat * 20) * math.sin(
            2 * math.pi * (50 * in_beat + 2 * (1 - math.exp(-in_beat * 30))))
        snare = 0.4 * math.exp(-in_beat * 25) * white if beat_of_bar in (1, 3) else 0.0
        hat = 0.1 * math.exp(-in_eighth * 70) * white
        v = max(-32768, min(32767, round((kick + snare + hat) * 32767)))
        frames += struct.pack("<h", v)
    with wave.open(out, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


if __name__ == "__main__":
    main()
