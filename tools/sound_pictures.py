#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Pictures of the sound: renders test signals through the built VST3 bundle with vorlix-host and
plots what comes out.

  transfer.png  output against input for a slow ramp from -1 to +1: signed and unsigned at pre
                gain 1, 1.5 and 2, and with one bit flipped and one cleared
  presets.png   for each factory preset, the spectrogram of a sine sweep and the waveform of a
                short drum loop

usage: sound_pictures.py --host VORLIX_HOST --bundle VorLIX.vst3 --presets factory.txt
                         [--preset-dir DIR] --out DIR

With --preset-dir the presets are rendered from DIR/<name>.vstpreset (render --preset), otherwise
from their settings (render --set). Every sample comes from the plug-in; this script only makes
the input signals and draws. The output is deterministic: fixed signals, no dates or software
names in the PNG files.
"""
import argparse
import concurrent.futures
import io
import os
import subprocess
import sys
import tempfile

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from PIL import Image  # noqa: E402


sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from factory_presets import read_presets, host_arguments  # noqa: E402
from wavfile import RATE, read_wav, write_wav  # noqa: E402


# ---------------------------------------------------------------------------------------------
# Test signals.

def ramp(frames=4800):
    return np.linspace(-1.0, 1.0, frames)


def sweep(seconds=2.0, low=30.0, high=20000.0, level=0.7):
    """An exponential sine sweep with 10 ms fades."""
    t = np.arange(int(seconds * RATE)) / RATE
    k = np.log(high / low)
    x = level * np.sin(2 * np.pi * low * seconds / k * (np.exp(t * k / seconds) - 1))
    fade = int(0.01 * RATE)
    x[:fade] *= np.linspace(0, 1, fade)
    x[-fade:] *= np.linspace(1, 0, fade)
    return x


def drum_loop(seconds=1.0):
    """Kick on the beats, snare on the off-beats, closed hats on the eighths (fixed noise seed)."""
    rng = np.random.default_rng(20260101)
    n = int(seconds * RATE)
    x = np.zeros(n)
    t = np.arange(n) / RATE

    def add(start, sound):
        i = int(start * RATE)
        x[i:i + len(sound)] += sound[:n - i]

    tk = t[:int(0.25 * RATE)]
    kick = np.sin(2 * np.pi * (45 * tk + 90 * 0.03 * (1 - np.exp(-tk / 0.03)))) * np.exp(-tk / 0.09)
    ts = t[:int(0.2 * RATE)]
    snare = (0.55 * rng.standard_normal(len(ts)) * np.exp(-ts / 0.045)
             + 0.45 * np.sin(2 * np.pi * 190 * ts) * np.exp(-ts / 0.06))
    th = t[:int(0.05 * RATE)]
    noise = rng.standard_normal(len(th))
    hat = 0.3 * np.diff(noise, prepend=0.0) * np.exp(-th / 0.012)

    for beat in np.arange(0, seconds, 0.5):
        add(beat, 0.9 * kick)
        add(beat + 0.25, 0.7 * snare)
    for eighth in np.arange(0, seconds, 0.125):
        add(eighth, hat)
    return np.clip(x, -0.98, 0.98)


# ---------------------------------------------------------------------------------------------
class Renderer:
    def __init__(self, host, bundle, work):
        self.host, self.bundle, self.work = host, bundle, work

    def render(self, name, signal, args):
        src = os.path.join(self.work, name + "-in.wav")
        out = os.path.join(self.work, name + "-out.wav")
        write_wav(src, signal)
        result = subprocess.run([self.host, "render", self.bundle, src, out] + list(args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            raise RuntimeError(f"vorlix-host render {' '.join(args)} failed: {result.stderr.strip()}")
        return read_wav(out)[:, 0].astype(np.float64)

    def render_all(self, jobs):
        """jobs: {key: (signal, args)}; runs a few vorlix-host processes at once."""
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            futures = {key: pool.submit(self.render, f"job{i}", signal, args)
                       for i, (key, (signal, args)) in enumerate(jobs.items())}
            return {key: f.result() for key, f in futures.items()}


def save(fig, path):
    """Writes the figure as a 256-colour PNG (a third of the size of the spectrograms in full
    colour), with no software name, date or other text chunk."""
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=100, metadata={"Software": None})
    plt.close(fig)
    buffer.seek(0)
    image = Image.open(buffer).convert("RGB")
    image.quantize(colors=256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE).save(path, optimize=True)


def plot_transfer(renderer, path):
    x = ramp()
    curves = {
        "signed": [("pre gain 1", ["--signed"]),
                   ("pre gain 1.5", ["--signed", "--set", "PRE GAIN=1.5"]),
                   ("pre gain 2", ["--signed", "--set", "PRE GAIN=2"])],
        "unsigned": [("pre gain 1", ["--unsigned"]),
                     ("pre gain 1.5", ["--unsigned", "--set", "PRE GAIN=1.5"]),
                     ("pre gain 2", ["--unsigned", "--set", "PRE GAIN=2"])],
        "signed, one bit changed": [("bit 7 flipped", ["--signed", "--set", "BIT 7=2"]),
                                    ("bit 8 cleared", ["--signed", "--set", "BIT 8=3"])],
        "unsigned, one bit changed": [("bit 7 flipped", ["--unsigned", "--set", "BIT 7=2"]),
                                      ("bit 8 cleared", ["--unsigned", "--set", "BIT 8=3"])],
    }
    jobs = {(panel, label): (x, args) for panel, entries in curves.items() for label, args in entries}
    outputs = renderer.render_all(jobs)

    colours = ["#1f5fa8", "#d9730d", "#2a9d3a"]
    fig, axes = plt.subplots(2, 2, figsize=(10, 8.2), sharex=True, sharey=True)
    for ax, (panel, entries) in zip(axes.flat, curves.items()):
        ax.plot(x, x, color="#bbbbbb", linewidth=1, linestyle="--", label="input")
        for colour, (label, _) in zip(colours, entries):
            ax.plot(x, outputs[(panel, label)], color=colour, linewidth=1.2, label=label)
        ax.set_title(panel)
        ax.set_xlim(-1, 1)
        ax.set_ylim(-1.05, 1.05)
        ax.grid(True, color="#e4e4e4", linewidth=0.6)
        ax.legend(loc="upper left", fontsize=8, frameon=False)
    for ax in axes[1]:
        ax.set_xlabel("input")
    for ax in axes[:, 0]:
        ax.set_ylabel("output")
    fig.suptitle("VorLIX transfer curves (ramp from -1 to +1, blend 1)")
    fig.tight_layout()
    save(fig, path)


def spectrogram_db(y, nfft=512, hop=256):
    window = np.hanning(nfft)
    frames = [y[i:i + nfft] * window for i in range(0, len(y) - nfft + 1, hop)]
    spectrum = np.abs(np.fft.rfft(np.array(frames), axis=1)) / (window.sum() / 2)
    return 20 * np.log10(np.maximum(spectrum, 1e-6)).T


def envelope(x, columns):
    """The lowest and highest sample in each of columns equal slices of x: the outline a waveform
    of that many pixels shows."""
    edges = np.linspace(0, len(x), columns + 1).astype(int)
    lows = np.array([x[i:j].min() for i, j in zip(edges[:-1], edges[1:])])
    highs = np.array([x[i:j].max() for i, j in zip(edges[:-1], edges[1:])])
    return (edges[:-1] + edges[1:]) / 2, lows, highs


def plot_presets(renderer, presets, preset_dir, path):
    sw, loop = sweep(), drum_loop()
    signal = np.concatenate([sw, loop])
    jobs = {}
    for p in presets:
        if preset_dir:
            args = ["--preset", os.path.join(preset_dir, p["name"] + ".vstpreset")]
        else:
            args = host_arguments(p["settings"])
        jobs[p["name"]] = (signal, args)
    outputs = renderer.render_all(jobs)

    # The dry signal first, so that every preset can be read against it.
    panels = [("Input (dry)", signal)] + [(p["name"], outputs[p["name"]]) for p in presets]
    columns = 3
    rows = (len(panels) + columns - 1) // columns
    fig = plt.figure(figsize=(4.2 * columns + 0.8, 3.5 * rows + 0.9))
    grid = fig.add_gridspec(rows * 2, columns, height_ratios=[1.6, 1] * rows, hspace=0.62, wspace=0.2)
    t_loop = np.arange(len(loop)) / RATE
    centres, in_low, in_high = envelope(loop, 400)
    image = None
    for i, (name, y) in enumerate(panels):
        r, c = divmod(i, columns)
        spec_ax = fig.add_subplot(grid[2 * r, c])
        db = spectrogram_db(y[:len(sw)])
        image = spec_ax.imshow(db, origin="lower", aspect="auto", cmap="magma", vmin=-80, vmax=0,
                               extent=[0, len(sw) / RATE, 0, RATE / 2000], interpolation="nearest")
        spec_ax.set_title(name, fontsize=11, fontweight="bold")
        spec_ax.set_ylabel("kHz", fontsize=8)
        spec_ax.set_xlabel("time (s)", fontsize=7, labelpad=1)
        spec_ax.tick_params(labelsize=7)
        spec_ax.set_xticks([0, 0.5, 1, 1.5, 2])
        wave_ax = fig.add_subplot(grid[2 * r + 1, c])
        if i > 0:
            wave_ax.plot(t_loop, y[len(sw):], color="#1f5fa8", linewidth=0.5)
        else:
            wave_ax.fill_between(centres / RATE, in_low, in_high, color="#c8c8c8", linewidth=0)
        # The input's outline over the output, so that what the preset changed shows on each row.
        wave_ax.plot(centres / RATE, in_high, color="#d9730d", linewidth=0.7)
        wave_ax.plot(centres / RATE, in_low, color="#d9730d", linewidth=0.7)
        wave_ax.set_xlim(0, t_loop[-1])
        wave_ax.set_ylim(-1.05, 1.05)
        wave_ax.set_yticks([-1, 0, 1])
        wave_ax.tick_params(labelsize=7)
        wave_ax.set_xlabel("time (s)", fontsize=7, labelpad=1)
    top = 1 - 0.9 / fig.get_figheight()
    bottom = 0.45 / fig.get_figheight()
    fig.subplots_adjust(left=0.05, right=0.92, top=top, bottom=bottom)
    bar = fig.colorbar(image, cax=fig.add_axes([0.945, bottom + 0.1 * (top - bottom), 0.012, 0.8 * (top - bottom)]))
    bar.set_label("spectrogram level, dB (0 dB: a full-scale sine)", fontsize=9)
    bar.ax.tick_params(labelsize=8)
    fig.suptitle("Factory presets: spectrogram of a 30 Hz - 20 kHz sine sweep at 0.7 (2 s); "
                 "a drum loop out (blue) inside the outline of the input (orange)", fontsize=12)
    save(fig, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", required=True)
    ap.add_argument("--bundle", required=True)
    ap.add_argument("--presets", required=True)
    ap.add_argument("--preset-dir")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    plt.rcParams.update({"font.family": "DejaVu Sans", "font.size": 9, "path.simplify": False})
    os.makedirs(args.out, exist_ok=True)
    presets = read_presets(args.presets)
    with tempfile.TemporaryDirectory(prefix="vorlix-pictures-") as work:
        renderer = Renderer(args.host, args.bundle, work)
        plot_transfer(renderer, os.path.join(args.out, "transfer.png"))
        plot_presets(renderer, presets, args.preset_dir, os.path.join(args.out, "presets.png"))
    print(f"sound_pictures: wrote transfer.png and presets.png ({len(presets)} presets) to {args.out}")


if __name__ == "__main__":
    main()
