#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Measures the factory presets: renders the test mix (tools/test_mix.py) through the built VST3
bundle with vorlix-host, once per preset, and measures each output against the dry mix.

  Level    RMS of the output against that of the dry mix, in dB (target: within +-1.5 dB)
  Nearest  the preset closest to it once both are matched to the dry mix's RMS: the RMS of their
           difference against that of the dry mix, in dB (target: none closer than -30 dB)
  Folds    the share of samples whose scaled value leaves the byte's range and folds back
  Tail     RMS of the output, its mean taken away, against that of the dry mix over the decaying
           chord while its peaks fall from -25 to -40 dBFS (6.5 to 7.0 s), in dB: below 0 the
           preset thins the tail out or gates it, above 0 it adds noise or pulses of its own
  DC       the mean of the output over the whole mix
  Stop     the peak of the output in the half second of digital silence after loud signal
           (3.5 to 4.0 s), in dBFS: the step, heard as a thump, that a stop of playback gives

usage: measure_presets.py --host VORLIX_HOST --bundle VorLIX.vst3 --presets factory.txt
                          [--preset-dir DIR] [--readme README.md [--check]]

Prints the table as Markdown. With --readme it replaces the README's preset table with it, or with
--check only reports whether the README's table is this one. A description may quote its own
figures as "(Column value)", such as "(Tail -4 dB)"; each must be the figure measured. It exits
non-zero, with one line a fault, when a preset misses a target or a quoted figure is not the
measured one. With --preset-dir the presets are rendered from
DIR/<name>.vstpreset, the files the build makes and users load, otherwise from their settings.
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from factory_presets import read_presets, host_arguments, replace_table  # noqa: E402
from test_mix import STOP, make_mix  # noqa: E402
from wavfile import RATE, read_wav, write_wav  # noqa: E402

LEVEL_TOLERANCE_DB = 1.5
NEAREST_LIMIT_DB = -30.0
TAIL_WINDOW = (6.5, 7.0)
HEADER = "| Preset | Sound | Settings | Level | Nearest | Folds | Tail | DC | Stop |"


def db(ratio):
    return 20.0 * np.log10(ratio) if ratio > 0 else -np.inf


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64))))


def window(x, span):
    return x[int(span[0] * RATE):int(span[1] * RATE)]


def setting(preset, name, default):
    for item in preset["settings"]:
        key, _, value = item.partition("=")
        if key.strip() == name:
            return float(value)
    return default


def fold_share(preset, mix):
    """The share of samples that the quantiser folds: the same single-precision steps, truncated
    toward zero, that the plug-in takes before it looks at the byte's range."""
    pre = np.float32(setting(preset, "PRE GAIN", 1.0))
    p = (pre * mix).astype(np.float32)
    if "signed" in preset["settings"]:
        v = np.trunc((p * np.float32(127.5)).astype(np.float32))
        folds = (v < -128) | (v > 127)
    else:
        v = np.trunc((p.astype(np.float64) + 1.0) * 127.5)
        folds = (v < 0) | (v > 255)
    return float(np.mean(folds))


def render(host, bundle, source, out, args):
    result = subprocess.run([host, "render", bundle, source, out] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"vorlix-host render {' '.join(args)}: {result.stderr.strip()}")
    return read_wav(out).astype(np.float64)


def measure(host, bundle, presets, preset_dir):
    mix = make_mix()
    dry = mix.astype(np.float64)
    with tempfile.TemporaryDirectory(prefix="vorlix-presets-") as work:
        source = os.path.join(work, "mix.wav")
        write_wav(source, mix)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            jobs = []
            for i, p in enumerate(presets):
                if preset_dir:
                    args = ["--preset", os.path.join(preset_dir, p["name"] + ".vstpreset")]
                else:
                    args = host_arguments(p["settings"])
                jobs.append(pool.submit(render, host, bundle, source, os.path.join(work, f"{i}.wav"), args))
            outputs = [job.result() for job in jobs]

    dry_rms = rms(dry)
    matched = [y * (dry_rms / rms(y)) for y in outputs]
    results = []
    for i, (p, y) in enumerate(zip(presets, outputs)):
        tail = window(y, TAIL_WINDOW)
        distances = [(db(rms(matched[i] - matched[j]) / dry_rms), presets[j]["name"])
                     for j in range(len(presets)) if j != i]
        nearest_db, nearest = min(distances)
        results.append({
            "level": db(rms(y) / dry_rms),
            "nearest": nearest, "nearest_db": nearest_db,
            "folds": fold_share(p, mix),
            "tail": db(rms(tail - np.mean(tail)) / rms(window(dry, TAIL_WINDOW))),
            "dc": float(np.mean(y)),
            "stop": db(float(np.max(np.abs(window(y, STOP))))),
        })
    return results


def figure(value, digits, sign=""):
    """value rounded to digits places, with no minus sign on a zero."""
    return f"{round(value, digits) + 0.0:{sign}.{digits}f}"


def cells(r):
    """The table's figures of one preset, by column."""
    return {
        "Level": figure(r["level"], 1, "+") + " dB",
        "Nearest": f"{r['nearest']}, {figure(r['nearest_db'], 0)} dB",
        "Folds": figure(100 * r["folds"], 1) + " %",
        "Tail": figure(r["tail"], 0, "+") + " dB",
        "DC": figure(r["dc"], 4, "+"),
        "Stop": "silent" if r["stop"] == -np.inf else figure(r["stop"], 0) + " dBFS",
    }


CLAIM = re.compile(r"\((Level|Folds|Tail|DC|Stop) ([^)]*)\)")


def faults(presets, results):
    lines = []
    for p, r in zip(presets, results):
        if abs(r["level"]) > LEVEL_TOLERANCE_DB:
            lines.append(f"{p['name']}: level {r['level']:+.1f} dB against the dry mix, beyond "
                         f"+-{LEVEL_TOLERANCE_DB} dB")
        if r["nearest_db"] < NEAREST_LIMIT_DB:
            lines.append(f"{p['name']}: {r['nearest_db']:.1f} dB from {r['nearest']} once level-matched, "
                         f"closer than {NEAREST_LIMIT_DB:.0f} dB")
        measured = cells(r)
        for column, quoted in CLAIM.findall(p["description"]):
            if quoted != measured[column]:
                lines.append(f"{p['name']}: the description says {column} {quoted}, measured {measured[column]}")
    return lines


def markdown_table(presets, results):
    rows = [HEADER, "|---|---|---|---|---|---|---|---|---|"]
    for p, r in zip(presets, results):
        settings = ", ".join(f"`{item}`" for item in p["settings"])
        c = cells(r)
        rows.append(f"| {p['name']} | {p['description']} | {settings} | {c['Level']} | {c['Nearest']} "
                    f"| {c['Folds']} | {c['Tail']} | {c['DC']} | {c['Stop']} |")
    return "\n".join(rows) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", required=True)
    ap.add_argument("--bundle", required=True)
    ap.add_argument("--presets", required=True)
    ap.add_argument("--preset-dir")
    ap.add_argument("--readme")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()

    presets = read_presets(args.presets)
    try:
        results = measure(args.host, args.bundle, presets, args.preset_dir)
    except (OSError, RuntimeError, ValueError) as e:
        sys.exit(f"measure_presets: {e}")
    table = markdown_table(presets, results)
    status = 0
    for line in faults(presets, results):
        print(f"measure_presets: {line}", file=sys.stderr)
        status = 1
    if args.readme:
        with open(args.readme, encoding="utf-8") as f:
            text = f.read()
        try:
            updated = replace_table(text, table)
        except ValueError as e:
            sys.exit(f"measure_presets: {args.readme}: {e}")
        if args.check and updated != text:
            print(f"measure_presets: the preset table in {args.readme} is not the measured one; "
                  "run tools/make-pictures and commit the result", file=sys.stderr)
            status = 1
        elif not args.check and updated != text:
            with open(args.readme, "w", encoding="utf-8") as f:
                f.write(updated)
    if not args.check:
        sys.stdout.write(table)
    sys.exit(status)


if __name__ == "__main__":
    main()
