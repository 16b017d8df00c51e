#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Composes docs/artwork.png: the five resource files as the editor shows them, with the number
screen in its bit view (the unlit 88888888 behind the lit bits of 0xA5 in the pass colour) and the
eject button held down.

usage: compose_docs.py RESOURCE_DIR OUT.png
"""
import os
import sys

import numpy as np
import png
from PIL import Image, ImageDraw, ImageFont

from artlib import blur

SS = 4  # supersampling of the text layer


def load(path):
    """An RGBA PNG of any depth as floats 0..1 (straight alpha)."""
    w, h, rows, info = png.Reader(filename=path).asRGBA()
    a = np.vstack([np.asarray(r, np.float64) for r in rows]).reshape(h, w, 4)
    return (a / ((1 << info["bitdepth"]) - 1)).astype(np.float32)


def resize(a, w, h):
    """Area-averaged resize of a straight-alpha image, premultiplying on the way."""
    pm = np.dstack([a[..., :3] * a[..., 3:], a[..., 3:]])
    chans = [np.asarray(Image.fromarray(pm[..., i]).resize((w, h), Image.BOX), np.float32) for i in range(4)]
    return np.dstack(chans)   # premultiplied


def place(dst, src_pm, x, y, opacity=1.0):
    h, w = src_pm.shape[:2]
    region = dst[y:y + h, x:x + w]
    region[:] = src_pm[..., :3] * opacity + region * (1 - src_pm[..., 3:] * opacity)


def argb(v):
    return np.array([(v >> 16) & 255, (v >> 8) & 255, v & 255], np.float32) / 255, ((v >> 24) & 255) / 255


def text_layer(font_path, items, size):
    """Coverage masks, one per colour, of text drawn as the number screen draws it: JUCE puts
    the baseline at the top of the box plus the ascent (0.8 of the 83 px height)."""
    w, h = size
    font = ImageFont.truetype(font_path, 83 * SS)
    layers = {}
    for colour, text, x, y in items:
        img = layers.setdefault(colour, Image.new("L", (w * SS, h * SS), 0))
        ImageDraw.Draw(img).text((x * SS, (y + 0.8 * 83) * SS), text, font=font, fill=255, anchor="ls")
    return {c: np.asarray(i.resize((w, h), Image.BOX), np.float32) / 255 for c, i in layers.items()}


def main(res, out):
    gui = load(os.path.join(res, "vorlix_gui.png"))
    canvas = resize(gui, 720, 526)[..., :3].copy()

    place(canvas, resize(load(os.path.join(res, "vorlix_on.png")), 147, 144), 485, 278)
    place(canvas, resize(load(os.path.join(res, "floppy_btn.png")), 64, 23), 350, 87)
    place(canvas, resize(load(os.path.join(res, "vorlix_badge.png")), 100, 100), 550, 70)

    sx, sy = 88, 307
    cells = [10, 59, 108, 157, 206, 255, 304, 352]
    byte = 0xA5
    items = [(0xAD00102B, "88888888", sx + 10, sy + 12)]
    items += [(0xFF00BB00, str((byte >> (7 - i)) & 1), sx + cx, sy + 12) for i, cx in enumerate(cells)]
    masks = text_layer(os.path.join(res, "seg_7.otf"), items, (720, 526))
    for colour, mask in masks.items():
        rgb, alpha = argb(colour)
        cov = (mask * alpha)[..., None]
        canvas = canvas * (1 - cov) + rgb * cov
        if colour == 0xFF00BB00:
            # The lit segments glow a little into the glass around them.
            glow = blur(mask, 3.0)[..., None] * 0.55 + blur(mask, 9.0)[..., None] * 0.35
            canvas = canvas + glow * np.array([0.05, 0.55, 0.12], np.float32)
    img = Image.fromarray((np.clip(canvas, 0, 1) * 255 + 0.5).astype(np.uint8), "RGB")
    img.save(out, optimize=True)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
