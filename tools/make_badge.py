#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Draws vorlix_badge.png: "Vor" above "LIX" in heavy rounded letters with a black outline,
"Vor" blue, then L yellow, I green and X red overlapping each other, on a transparent ground.

The letters start from a bold sans-serif face and are thickened with a round pen, which rounds
every corner; the outline is a wider round pen stroke in black underneath.

usage: make_badge.py OUT.png [--quick]
"""
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from artlib import blur, downsample, write_png

SANS_BOLD = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
SIZE = 300

BLUE = (0.10, 0.33, 0.86)
YELLOW = (1.00, 0.80, 0.05)
GREEN = (0.12, 0.68, 0.20)
RED = (0.90, 0.12, 0.10)


def glyph_mask(text, px, n, centre, squeeze=1.0):
    """A filled mask of text of pixel size px, centred at centre on an n x n canvas."""
    font = ImageFont.truetype(SANS_BOLD, px)
    x0, y0, x1, y1 = font.getbbox(text)
    w, h = x1 - x0, y1 - y0
    img = Image.new("L", (w + 8, h + 8), 0)
    ImageDraw.Draw(img).text((4 - x0, 4 - y0), text, font=font, fill=255)
    if squeeze != 1.0:
        img = img.resize((max(1, int(img.width * squeeze)), img.height), Image.LANCZOS)
    canvas = Image.new("L", (n, n), 0)
    canvas.paste(img, (int(centre[0] - img.width / 2), int(centre[1] - img.height / 2)))
    return np.asarray(canvas, np.float32) / 255.0


def grow(mask, radius, level):
    """Thickens a mask by about radius with round corners (blur, then a soft threshold)."""
    b = blur(mask, radius)
    return np.clip((b - level) * 12.0, 0.0, 1.0)


def letter_layer(mask, colour, s, n):
    """RGBA layer of one rounded, outlined letter with a little top-lit gloss."""
    body = grow(mask, 3.0 * s, 0.28)
    outline = grow(mask, 6.5 * s, 0.10)
    ys = np.linspace(0, 1, n, dtype=np.float32)[:, None]
    # Shade the body: lighter towards its top edge, darker towards its bottom edge.
    up = np.clip(blur(body, 4 * s) - np.roll(blur(body, 4 * s), -int(5 * s), axis=0), -1, 1)
    tone = 1.0 + 0.35 * np.clip(up, 0, 1) - 0.25 * np.clip(-up, 0, 1)
    rgb = np.empty((n, n, 3), np.float32)
    for i in range(3):
        rgb[..., i] = np.clip(colour[i] * tone + 0.25 * np.clip(up, 0, 1), 0, 1)
    rgb *= body[..., None]
    # Black outline: the body's colour over black, alpha is the outline's coverage.
    alpha = np.maximum(outline, body)
    return rgb, alpha


def over(dst_rgb, dst_a, rgb, a):
    """Premultiplied 'over'."""
    return rgb + dst_rgb * (1 - a[..., None]), a + dst_a * (1 - a)


def build(quick):
    f = 2 if quick else 4
    n = SIZE * f
    s = f
    rgb = np.zeros((n, n, 3), np.float32)
    alpha = np.zeros((n, n), np.float32)
    layers = [
        ("Vor", 122 * s, (150 * s, 86 * s), BLUE),
        ("L", 136 * s, (94 * s, 212 * s), YELLOW),
        ("I", 136 * s, (147 * s, 216 * s), GREEN),
        ("X", 136 * s, (206 * s, 212 * s), RED),
    ]
    for text, px, centre, colour in layers:
        m = glyph_mask(text, px, n, centre, squeeze=0.96 if text == "Vor" else 1.0)
        lr, la = letter_layer(m, colour, s, n)
        rgb, alpha = over(rgb, alpha, lr, la)
    rgb, alpha = downsample(rgb, f), downsample(alpha, f)
    straight = np.where(alpha[..., None] > 1e-4, rgb / np.maximum(alpha[..., None], 1e-4), 0)
    return np.dstack([np.clip(straight, 0, 1), alpha])


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        sys.exit(__doc__)
    write_png(args[0], build("--quick" in sys.argv), 8)
