# SPDX-License-Identifier: GPL-3.0-or-later
"""Small image helpers shared by the artwork generators (numpy only, deterministic)."""
import struct
import zlib

import numpy as np


def write_png(path, rgba, bits):
    """Writes an RGBA float image (0..1, shape h x w x 4) as an RGBA PNG of 8 or 16 bits per
    channel, with sRGB and physical-resolution chunks.  Rows use the Sub filter."""
    h, w, _ = rgba.shape
    top = (1 << bits) - 1
    q = np.floor(np.clip(rgba, 0.0, 1.0) * top + 0.5)
    if bits == 16:
        raw = q.astype(">u2").view(np.uint8).reshape(h, w * 8)
        bpp = 8
    else:
        raw = q.astype(np.uint8).reshape(h, w * 4)
        bpp = 4
    filtered = raw.copy()
    filtered[:, bpp:] = raw[:, bpp:] - raw[:, :-bpp]     # uint8 arithmetic wraps, as PNG wants
    data = np.concatenate([np.ones((h, 1), np.uint8), filtered], axis=1).tobytes()

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, bits, 6, 0, 0, 0)))
        f.write(chunk(b"sRGB", b"\x00"))
        f.write(chunk(b"pHYs", struct.pack(">IIB", 2835, 2835, 1)))   # 72 dpi
        f.write(chunk(b"IDAT", zlib.compress(data, 9)))
        f.write(chunk(b"IEND", b""))


def _box(a, r, axis):
    """Box mean of radius r along one axis, edges clamped."""
    if r < 1:
        return a
    n = a.shape[axis]
    pad = [(0, 0)] * a.ndim
    pad[axis] = (r + 1, r)
    p = np.pad(a, pad, mode="edge")
    c = np.cumsum(p, axis=axis, dtype=np.float64)
    hi = np.take(c, np.arange(2 * r + 1, 2 * r + 1 + n), axis=axis)
    lo = np.take(c, np.arange(0, n), axis=axis)
    return ((hi - lo) / (2 * r + 1)).astype(a.dtype)


def blur(a, sigma):
    """Approximately Gaussian blur (three box passes per axis) over the first two axes."""
    if sigma <= 0.3:
        return a
    r = max(1, int(round(np.sqrt(12 * sigma * sigma / 3 + 1) / 2 - 0.5)))
    out = a
    for _ in range(3):
        out = _box(_box(out, r, 0), r, 1)
    return out


def smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3 - 2 * t)


def sd_rrect(X, Y, x0, y0, x1, y1, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = np.abs(X - cx) - hx, np.abs(Y - cy) - hy
    outside = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
    return outside + np.minimum(np.maximum(qx, qy), 0) - r


def sd_ellipse(X, Y, cx, cy, rx, ry):
    """Approximate signed distance to an ellipse (exact for circles)."""
    k = np.hypot((X - cx) / rx, (Y - cy) / ry)
    return (k - 1) * min(rx, ry)


def cover(d, aa):
    """Antialiased coverage of the inside of a signed distance, aa = one sample in distance units."""
    return np.clip(0.5 - d / aa, 0.0, 1.0)


def noise(rng, shape, sigma, dtype=np.float32):
    """Smooth noise of roughly unit standard deviation with feature size sigma."""
    if sigma <= 0.3:
        return rng.standard_normal(shape).astype(dtype)
    # Blur a larger field and crop it, so the edges are as random as the middle.
    pad = int(3 * sigma) + 1
    big = (shape[0] + 2 * pad, shape[1] + 2 * pad) + tuple(shape[2:])
    n = blur(rng.standard_normal(big).astype(dtype), sigma)[pad:pad + shape[0], pad:pad + shape[1]]
    return n / max(float(n.std()), 1e-6)


def downsample(a, f):
    if f == 1:
        return a
    h, w = a.shape[0] // f, a.shape[1] // f
    a = a[: h * f, : w * f]
    return a.reshape(h, f, w, f, *a.shape[2:]).mean(axis=(1, 3))
