#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The test mix the factory presets are measured on: 8 seconds of stereo at 48 kHz, 120 bpm.

  0.0 - 6.0 s  saw chords (A minor, F, C), a saw bass on the eighths, kick, snare and closed hats
  3.5 - 4.0 s  a stop: digital silence, as when playback stops in the middle of a loud passage
  6.0 - 8.0 s  a G chord struck once and left to decay, its peaks from about -11 dBFS through
               -40 dBFS (at 7.0 s) to about -55 dBFS: the tail

The mix peaks at -3 dBFS and its RMS is about -21 dBFS. Everything is computed from fixed numbers
and one fixed noise seed, so the mix is the same on every run and needs no committed audio.

usage: test_mix.py OUT.wav     writes the mix as a 32-bit float WAV file
"""
import sys

import numpy as np

from wavfile import RATE, write_wav

SECONDS = 8.0
BEAT = 0.5  # 120 bpm
STOP = (3.5, 4.0)
TAIL = 6.0
PEAK_DBFS = -3.0


def saw(freq, n, phase=0.0):
    """A band-limited sawtooth (polyBLEP) from -1 to +1."""
    dt = freq / RATE
    p = (phase + dt * np.arange(n)) % 1.0
    y = 2.0 * p - 1.0
    rise = p < dt
    t = p[rise] / dt
    y[rise] -= t + t - t * t - 1.0
    fall = p > 1.0 - dt
    t = (p[fall] - 1.0) / dt
    y[fall] -= t * t + t + t + 1.0
    return y


def one_pole_lowpass(x, cutoff):
    a = np.exp(-2.0 * np.pi * cutoff / RATE)
    y = np.empty_like(x)
    state = 0.0
    for i, v in enumerate(x):  # 384,000 steps: well under a second
        state = (1.0 - a) * v + a * state
        y[i] = state
    return y


def note(midi):
    return 440.0 * 2.0 ** ((midi - 69) / 12.0)


def envelope(n, attack, release):
    """Attack and release ramps, in seconds, at both ends of n samples."""
    env = np.ones(n)
    a, r = max(1, int(attack * RATE)), max(1, int(release * RATE))
    env[:a] *= np.linspace(0.0, 1.0, a)
    env[n - r:] *= np.linspace(1.0, 0.0, r)
    return env


def make_mix():
    n = int(SECONDS * RATE)
    t = np.arange(n) / RATE
    left, right = np.zeros(n), np.zeros(n)
    rng = np.random.default_rng(20261221)

    def add(start, sound, pan=0.0):
        i = int(round(start * RATE))
        sound = sound[:n - i]
        left[i:i + len(sound)] += sound * (1.0 - pan)
        right[i:i + len(sound)] += sound * (1.0 + pan)

    # Chords: three detuned saws a voice, one bar each; the last is the struck tail chord.
    chords = [([57, 60, 64], 69), ([53, 57, 60], 65), ([48, 52, 55], 60)]
    bar = 4 * BEAT
    for number, (voices, top) in enumerate(chords):
        length = int(bar * RATE)
        for k, midi in enumerate(voices + [top]):
            for detune, pan in ((-0.06, -0.5), (0.06, 0.5)):
                tone = saw(note(midi + detune), length, phase=0.17 * k + (detune > 0) * 0.5)
                add(number * bar, 0.05 * tone * envelope(length, 0.01, 0.06), pan)
    length = int((SECONDS - TAIL) * RATE)
    decay = np.exp(-np.arange(length) / RATE / 0.30)
    for k, midi in enumerate([55, 59, 62, 67]):
        for detune, pan in ((-0.06, -0.5), (0.06, 0.5)):
            tone = saw(note(midi + detune), length, phase=0.23 * k + (detune > 0) * 0.5)
            add(TAIL, 0.075 * tone * decay * envelope(length, 0.005, 0.001), pan)
    tail_bass = saw(note(31), length) * decay * envelope(length, 0.005, 0.001)
    add(TAIL, 0.25 * tail_bass)

    # Bass: a saw on the eighths, the root of each bar two octaves down.
    for number, (voices, _) in enumerate(chords):
        for eighth in range(8):
            length = int(0.22 * RATE)
            tone = saw(note(voices[0] - 24), length) * np.exp(-np.arange(length) / RATE / 0.12)
            add(number * bar + eighth * BEAT / 2, 0.28 * tone * envelope(length, 0.003, 0.02))

    # Drums: kick on 1 and 3, snare on 2 and 4, closed hats on the eighths.
    tk = t[:int(0.25 * RATE)]
    kick = np.sin(2 * np.pi * (48 * tk + 110 * 0.03 * (1 - np.exp(-tk / 0.03)))) * np.exp(-tk / 0.09)
    ts = t[:int(0.2 * RATE)]
    snare = (0.55 * rng.standard_normal(len(ts)) * np.exp(-ts / 0.045)
             + 0.45 * np.sin(2 * np.pi * 190 * ts) * np.exp(-ts / 0.06))
    th = t[:int(0.05 * RATE)]
    hat = np.diff(rng.standard_normal(len(th)), prepend=0.0) * np.exp(-th / 0.012)
    beats = np.arange(0.0, TAIL, BEAT)
    for beat in beats:
        add(beat, (0.9 if int(round(beat / BEAT)) % 2 == 0 else 0.0) * kick)
        add(beat, (0.0 if int(round(beat / BEAT)) % 2 == 0 else 0.6) * snare)
    for eighth in np.arange(0.0, TAIL, BEAT / 2):
        add(eighth, 0.12 * hat, 0.3)

    mix = np.stack([one_pole_lowpass(left, 9000.0), one_pole_lowpass(right, 9000.0)], axis=1)
    mix[int(STOP[0] * RATE):int(STOP[1] * RATE)] = 0.0
    mix *= 10 ** (PEAK_DBFS / 20) / np.max(np.abs(mix))
    return mix.astype(np.float32)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    mix = make_mix()
    write_wav(sys.argv[1], mix)
    rms = np.sqrt(np.mean(mix.astype(np.float64) ** 2))
    print(f"test_mix: {sys.argv[1]}, {len(mix) / RATE:.1f} s, peak {20 * np.log10(np.max(np.abs(mix))):.1f} dBFS, "
          f"RMS {20 * np.log10(rms):.1f} dBFS")
