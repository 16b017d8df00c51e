# SPDX-License-Identifier: GPL-3.0-or-later
"""32-bit float WAV files both ways, the format vorlix-host reads and writes, for the tools."""

import struct

import numpy as np

RATE = 48000


def write_wav(path, frames, rate=RATE):
    """frames: (n,) for mono or (n, channels), written as 32-bit float samples."""
    frames = np.asarray(frames, dtype="<f4")
    if frames.ndim == 1:
        frames = frames[:, None]
    channels = frames.shape[1]
    data = frames.tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * 4 * channels, 4 * channels, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path):
    """A 32-bit float WAV file as (n, channels) float32; any other file is refused."""
    with open(path, "rb") as f:
        blob = f.read()
    if blob[:4] != b"RIFF" or blob[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, fmt, data = 12, None, None
    while pos + 8 <= len(blob):
        kind, size = blob[pos:pos + 4], struct.unpack("<I", blob[pos + 4:pos + 8])[0]
        if kind == b"fmt ":
            fmt = struct.unpack("<HHIIHH", blob[pos + 8:pos + 24])
        elif kind == b"data":
            data = blob[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    if fmt is None or data is None or fmt[5] != 32 or fmt[0] not in (3, 0xFFFE):
        raise ValueError(f"{path}: expected 32-bit float samples")
    return np.frombuffer(data, dtype="<f4").reshape(-1, fmt[1])
