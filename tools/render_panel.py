#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Renders the front-panel artwork: vorlix_gui.png (the editor picture, rocker off),
vorlix_on.png (the rocker switch and bezel, rocker on) and floppy_btn.png (the pushed-in eject
button face).

The panel is modelled as a height field with per-pixel materials, lit by one soft key light from
the upper left plus ambient light, with cast shadows, ambient occlusion, plastic grain, wear and a
little camera softness and sensor noise.  Geometry is written in editor pixels (the editor is
720 x 526, the picture 1440 x 1053), so features land on the plug-in's button rectangles.

usage: render_panel.py OUTDIR [--quick]
"""
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

from artlib import blur, cover, downsample, noise, sd_ellipse, sd_rrect, smoothstep, write_png

W, H = 1440, 1053
EW, EH = 720, 526
SWITCH = (485, 278, 147, 144)        # bezel of the rocker switch, editor pixels
EJECT = (350, 87, 65, 23)            # eject button opening
LIGHT = (122, 94, 23, 10)            # activity-light glass
SERIF_ITALIC = "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Italic.ttf"

BEIGE = np.array([0.835, 0.792, 0.690], np.float32)
DRIVE_BEIGE = np.array([0.800, 0.770, 0.690], np.float32)
BAY_BEIGE = np.array([0.760, 0.722, 0.628], np.float32)
GAP = np.array([0.13, 0.122, 0.11], np.float32)
GLASS = np.array([0.030, 0.030, 0.032], np.float32)
NAVY = np.array([0.020, 0.035, 0.105], np.float32)
BEZEL_GREY = np.array([0.800, 0.800, 0.780], np.float32)
ROCKER = np.array([0.205, 0.205, 0.210], np.float32)
PAINT = np.array([0.900, 0.895, 0.860], np.float32)
# Rocker paddle heights (editor pixels): at the pivot, rise to the raised end, drop to the
# pressed end; and how much of the light the pressed half's pocket hides.
PADDLE = (-0.5, 20.0, 2.5)
CROWN = (0.55, 0.4)            # where the raised half's crest lies, how far it falls to the end
OCCLUSION = 0.6
GREEN_GREY = np.array([0.735, 0.800, 0.755], np.float32)


class Scene:
    """Height (editor pixels), albedo and gloss maps on a supersampled grid."""

    def __init__(self, ss, origin=(0.0, 0.0), size=(EW, EH), res=(W, H)):
        self.ss = ss
        self.nx, self.ny = res[0] * ss, res[1] * ss
        self.dx, self.dy = size[0] / self.nx, size[1] / self.ny
        xs = origin[0] + (np.arange(self.nx, dtype=np.float32) + 0.5) * self.dx
        ys = origin[1] + (np.arange(self.ny, dtype=np.float32) + 0.5) * self.dy
        self.X, self.Y = np.meshgrid(xs, ys)
        self.aa = max(self.dx, self.dy)
        shape = (self.ny, self.nx)
        self.h = np.zeros(shape, np.float32)
        self.alb = np.empty(shape + (3,), np.float32)
        self.alb[:] = BEIGE
        self.gloss = np.full(shape, 0.05, np.float32)     # broad plastic sheen
        self.mirror = np.zeros(shape, np.float32)         # sharp glass/gloss highlight
        self.emit = np.zeros(shape + (3,), np.float32)
        self.occlusion = np.ones(shape, np.float32)       # baked occlusion of all the light

    def rrect(self, x, y, w, h, r):
        return sd_rrect(self.X, self.Y, x, y, x + w, y + h, r)

    def paint(self, cov, colour, gloss=None, mirror=None):
        c = cov[..., None]
        self.alb = self.alb * (1 - c) + np.asarray(colour, np.float32) * c
        if gloss is not None:
            self.gloss = self.gloss * (1 - cov) + gloss * cov
        if mirror is not None:
            self.mirror = self.mirror * (1 - cov) + mirror * cov

    def lift(self, d, height, bevel):
        """Adds a raised (height > 0) or sunk (height < 0) region with a rounded bevel."""
        self.h += height * smoothstep(bevel * 0.5, -bevel * 0.5, d)

    def set_height(self, d, height, bevel):
        """Replaces the height inside d with a constant, blending over the bevel width."""
        t = smoothstep(bevel * 0.5, -bevel * 0.5, d)
        self.h = self.h * (1 - t) + height * t


def opening(s, x, y, w, h, r, gap, face_height, face_colour, depth=9.0):
    """A rectangular opening in the case with a dark gap and a face set into it."""
    outer = s.rrect(x, y, w, h, r)
    inner = s.rrect(x + gap, y + gap, w - 2 * gap, h - 2 * gap, max(r - gap, 0.5))
    s.set_height(outer, -depth, 0.8)
    s.paint(cover(outer, s.aa), GAP, 0.02)
    s.set_height(inner, face_height, 1.2)
    s.paint(cover(inner, s.aa), face_colour, 0.05)
    return outer, inner


def floppy_drive(s):
    opening(s, 37, 12, 443, 113, 3.0, 1.2, -1.2, DRIVE_BEIGE)
    # A faint moulded frame a little inside the drive face.
    frame = s.rrect(41, 16, 435, 105, 2.5)
    s.h += 0.5 * smoothstep(-0.4, 0.4, frame) * smoothstep(2.2, 0.6, np.abs(frame))

    # The disk slot: a sunk channel with the dark shutter flap inside.
    channel = s.rrect(72, 38, 372, 26, 9.0)
    s.lift(channel, -2.2, 4.0)
    slot = s.rrect(80, 44, 356, 14, 4.0)
    s.set_height(slot, -9.0, 1.0)
    s.paint(cover(slot, s.aa), GAP * 0.8, 0.02)
    flap = s.rrect(83, 47, 350, 9, 2.0)
    s.set_height(flap, -6.5, 1.2)
    s.paint(cover(flap, s.aa), [0.16, 0.16, 0.165], 0.25, 0.05)
    # A faint ridge on the flap.
    ridge = np.abs(s.Y - 50.5) - 0.6
    s.h += 0.35 * cover(ridge, 0.8) * cover(flap + 1.5, s.aa)

    # Activity light: a small dark lens in a slightly raised frame; the glass fills LIGHT.
    lx, ly, lw, lh = LIGHT
    ring = s.rrect(lx - 2.2, ly - 2.2, lw + 4.4, lh + 4.4, 2.2)
    s.lift(ring, 0.8, 1.2)
    s.paint(cover(ring, s.aa), DRIVE_BEIGE * 0.93, 0.1)
    lens = s.rrect(lx, ly, lw, lh, 0.8)
    s.set_height(lens, -0.6, 0.5)
    s.paint(cover(lens, s.aa), [0.055, 0.045, 0.04], 0.3, 0.9)

    eject_button(s, pushed=False)


def eject_button(s, pushed):
    """The eject button in its opening.  The same geometry makes floppy_btn.png (pushed=True)."""
    ex, ey, ew, eh = EJECT
    hole = s.rrect(ex, ey, ew, eh, 2.5)
    s.set_height(hole, -6.0, 0.6)
    s.paint(cover(hole, s.aa), GAP * 0.7, 0.02)
    face = s.rrect(ex + 1.5, ey + 1.5, ew - 3.0, eh - 3.0, 2.0)
    if pushed:
        s.set_height(face, -2.4, 1.4)
        s.paint(cover(face, s.aa), DRIVE_BEIGE * 0.96, 0.05)
    else:
        s.set_height(face, 3.5, 3.6)
        s.paint(cover(face, s.aa), DRIVE_BEIGE * 1.03, 0.10)
    # A very slight dish in the face.
    dish = s.rrect(ex + 6, ey + 5, ew - 12, eh - 10, 4)
    s.lift(dish, -0.35, 6.0)


def name_plate(s):
    plate = s.rrect(37, 133, 443, 95, 4.0)
    s.lift(plate, 1.6, 3.5)
    s.paint(cover(plate, s.aa), BEIGE * 1.005)

    # Engrave QUORVEL: render the word large, fit it to the plate, sink it with soft walls.
    text = "QUORVEL"
    size = 400
    font = ImageFont.truetype(SERIF_ITALIC, size)
    x0, y0, x1, y1 = font.getbbox(text)
    target_w, target_h = 352.0, 58.0              # editor pixels
    scale = min(target_w / (x1 - x0), target_h / (y1 - y0))
    # Rasterise directly on the scene grid.
    px_per_ed = 1.0 / s.dx
    py_per_ed = 1.0 / s.dy
    fsize = int(round(size * scale * py_per_ed))
    font = ImageFont.truetype(SERIF_ITALIC, fsize)
    bx0, by0, bx1, by1 = font.getbbox(text)
    tw_ed = (bx1 - bx0) / px_per_ed
    th_ed = (by1 - by0) / py_per_ed
    cx, cy = 37 + 443 / 2 + 4, 133 + 95 / 2
    left = (cx - tw_ed / 2 - s.X[0, 0] + s.dx / 2) * px_per_ed - bx0
    top = (cy - th_ed / 2 - s.Y[0, 0] + s.dy / 2) * py_per_ed - by0
    img = Image.new("L", (s.nx, s.ny), 0)
    ImageDraw.Draw(img).text((left, top), text, font=font, fill=255)
    mask = np.asarray(img, np.float32) / 255.0
    soft = blur(mask, 0.9 / s.dx)
    s.h -= 2.2 * np.clip(soft * 1.6 - 0.3, 0, 1)
    # Grime and a worn paint fill settle into the letters.
    s.paint(mask * 0.55, [0.52, 0.47, 0.39])


def push_button(s):
    bx, by, bw, bh = 542.5, 63.0, 115.0, 114.0
    well = s.rrect(bx - 1.5, by - 1.5, bw + 3.0, bh + 3.0, 8.5)
    s.set_height(well, -7.0, 1.0)
    s.paint(cover(well, s.aa), GAP * 1.3, 0.02)
    cap = s.rrect(bx, by, bw, bh, 7.5)
    t = smoothstep(3.0, -9.0, cap)                # a domed, rounded cap
    s.h = s.h * (1 - cover(cap, s.aa)) + cover(cap, s.aa) * (-7.0 + 12.5 * np.sqrt(t))
    # Translucent plastic: light piped through the thin rim, a deeper core, and the plunger
    # behind the cap showing through as a soft shadow.
    inside = cover(cap, s.aa)
    core = smoothstep(-5.0, -24.0, cap)
    plunger = smoothstep(10.0, -10.0, s.rrect(bx + 26, by + 26, bw - 52, bh - 52, 12.0))
    tone = (1.05 - 0.09 * core - 0.10 * plunger)[..., None]
    col = GREEN_GREY[None, None, :] * tone * np.array([0.98, 1.0, 0.99], np.float32)
    s.alb = s.alb * (1 - inside[..., None]) + col * inside[..., None]
    s.gloss = s.gloss * (1 - inside) + 0.30 * inside
    s.mirror = s.mirror * (1 - inside) + 0.7 * inside
    rim = smoothstep(-9.0, -1.0, cap)
    lit_side = 0.6 + 0.4 * smoothstep(bx + bw, bx, s.X) * smoothstep(by + bh, by, s.Y)
    s.emit += (0.07 * rim * lit_side * inside)[..., None] * np.array([0.80, 1.0, 0.88], np.float32)
    # A broad soft reflection of the room's window across the upper left of the cap.
    band = smoothstep(22.0, 0.0, np.abs((s.X - bx) + (s.Y - by) - 46.0)) * core
    s.emit += (0.045 * band * inside)[..., None]


def display_bay(s, switch_on):
    bay = s.rrect(37, 259, 653, 189, 6.0)
    s.lift(bay, -7.0, 5.0)
    s.paint(cover(bay + 2.0, s.aa), BAY_BEIGE)
    window = s.rrect(80, 266, 555, 166, 2.0)
    s.set_height(window, -7.4, 0.8)
    s.paint(cover(window, s.aa), GLASS, 0.1, 1.0)
    band = cover(np.abs(s.Y - 352) - 38, 1.5) * cover(window, s.aa)
    s.paint(band, NAVY)
    # The glass's top and left edges catch the light.
    lip = np.maximum(cover(np.abs(s.Y - 266.6) - 0.35, 0.6) * cover(np.abs(s.X - 357) - 276, s.aa),
                     cover(np.abs(s.X - 80.6) - 0.35, 0.6) * cover(np.abs(s.Y - 349) - 82, s.aa))
    s.emit += (0.10 * lip)[..., None]
    # Faint reflections in the glass: a broad diagonal sheen.
    sheen = smoothstep(120, 0, np.abs((s.X - 300) + 0.9 * (s.Y - 330))) * cover(window, s.aa)
    s.emit += (0.018 * sheen)[..., None]
    # And the soft reflection of a bright window in the room, upper left of the glass.
    streak = smoothstep(26, 4, np.abs((s.X - 190) - 0.45 * (s.Y - 266))) * smoothstep(440, 280, s.Y)
    streak2 = smoothstep(7, 1, np.abs((s.X - 236) - 0.45 * (s.Y - 266))) * smoothstep(420, 300, s.Y)
    s.emit += ((0.022 * streak + 0.012 * streak2) * cover(window, s.aa))[..., None] * np.array([0.95, 0.97, 1.0], np.float32)
    rocker_switch(s, switch_on)


def rocker_switch(s, on):
    x, y, w, h = SWITCH
    bezel = s.rrect(x, y, w, h, 9.0)
    t = smoothstep(1.0, -5.0, bezel)
    cov = cover(bezel, s.aa)
    s.h = s.h * (1 - cov) + cov * (-7.4 + 12.0 * np.sqrt(t))
    s.paint(cov, BEZEL_GREY, 0.12, 0.1)
    hole = s.rrect(x + 13, y + 13, w - 26, h - 26, 5.0)
    s.set_height(hole, -6.0, 2.5)
    s.paint(cover(hole + 1.0, s.aa), [0.07, 0.07, 0.07], 0.02)

    # The rocker is a paddle whose face is a shallow V, tilted about a pivot across its middle:
    # the raised half climbs steeply out of the bezel, the pressed half lies nearly level just
    # below the bezel's rim.
    rx0, ry0, rx1, ry1 = x + 16, y + 16, x + w - 16, y + h - 16
    rk = sd_rrect(s.X, s.Y, rx0, ry0, rx1, ry1, 4.0)
    half = (ry1 - ry0) / 2
    v = (s.Y - (y + h / 2)) / half                # -1 at the top of the rocker, +1 at the bottom
    up = v if on else -v                          # +1 at the raised end, -1 at the pressed end
    pivot, rise, drop = PADDLE
    # The raised half is crowned: it climbs steeply out of the pressed half's pocket to a crest
    # and rolls over towards its end, so that, seen from the front, one slope of it faces the
    # light and the other turns away.  The crease at the pivot is rounded over a few pixels.
    crease = 2.5 / half
    u = np.clip(np.sqrt(up * up + crease * crease) - crease, 0, 1)
    crest, fall = CROWN
    g = np.where(u < crest, 1 - ((crest - u) / crest) ** 2, 1 - fall * ((u - crest) / (1 - crest)) ** 2)
    face = np.where(up > 0, pivot + rise * g, pivot - drop * u)
    # The rim rounds over into the paddle's walls.  Tilted up, the raised end's wall leans
    # towards the camera and shows as a band; the raised half's sides show a little of theirs.
    raised = np.clip(up, 0.0, 1.0)
    end_dist = (ry1 - s.Y) if on else (s.Y - ry0)
    end_dist = np.where(up > 0, end_dist, 1e3)
    side_dist = np.minimum(s.X - rx0, rx1 - s.X)
    prof = np.minimum(np.clip(side_dist / (2.0 + 4.0 * raised), 0, 1), np.clip(end_dist / 8.0, 0, 1))
    prof = np.minimum(prof, np.clip(-rk / 2.0, 0, 1))
    prof = 1 - (1 - prof) ** 2
    floor = -6.0
    rcov = cover(rk, s.aa)
    s.h = s.h * (1 - rcov) + rcov * (floor + (face - floor) * prof)
    s.paint(rcov, ROCKER, 0.30, 0.25)
    # The pressed half lies in a pocket under the raised half's wall: the wall hides much of the
    # soft key light and the room from it, most of all close to the pivot.
    pocket = smoothstep(0.04, -0.04, up) * (0.65 + 0.35 * smoothstep(-1.0, -0.1, up))
    s.occlusion *= 1 - OCCLUSION * pocket * rcov
    # Fine moulded texture on the rocker.
    s.h += 0.02 * rcov * s.rocker_grain

    # Markings: a vertical stroke above a circle.
    cx = x + w / 2
    stroke = sd_rrect(s.X, s.Y, cx - 2.6, y + 36, cx + 2.6, y + 64, 1.2)
    ring = np.abs(sd_ellipse(s.X, s.Y, cx, y + 98, 12.5, 12.5)) - 2.6
    mark = np.maximum(cover(stroke, s.aa), cover(ring, s.aa)) * rcov
    s.paint(mark * 0.92, PAINT, 0.15)
    s.h += 0.12 * mark


def lower_bay(s):
    opening(s, 100, 488, 520, 80, 3.0, 1.3, -1.4, DRIVE_BEIGE * 0.99)
    # A door line and a little notch near the top of the next drive's face.
    door = np.abs(s.Y - 507.0) - 0.55
    inside = cover(s.rrect(104, 492, 512, 80, 2), s.aa)
    s.h -= 1.0 * cover(door, 0.7) * inside
    notch = s.rrect(330, 492.5, 60, 8, 3.0)
    s.lift(notch, -1.2, 2.0)


def seams(s):
    for yy in (246.0, 474.0):
        g = np.abs(s.Y - yy) - 0.7
        s.h -= 1.4 * smoothstep(0.8, -0.6, g)
        s.paint(cover(g, s.aa) * 0.4, GAP * 2.5)
    # Top edge of the case front, rounding away from the camera.
    s.h -= 6.0 * smoothstep(5.0, 0.0, s.Y) ** 2


def vents(s):
    for i in range(9):
        yy = 38 + i * 13
        slot = sd_rrect(s.X, s.Y, 676, yy, 704, yy + 5, 2.5)
        s.lift(slot, -3.0, 2.2)
        s.paint(cover(slot + 0.8, s.aa), GAP * 1.6)


def wear(s, rng):
    """Plastic grain, uneven yellowing, a few scratches and scuffs, dust in the corners."""
    grain = noise(rng, s.h.shape, 0.3 / s.dx)
    s.h += 0.012 * grain
    mottle = noise(rng, s.h.shape, 40 / s.dx)
    s.alb *= (1 + 0.022 * mottle)[..., None]
    s.alb *= (1 - 0.03 * smoothstep(0, EH, s.Y) * smoothstep(EW, 0, s.X))[..., None]
    # Years of light have yellowed the upper part of the case a little more than the lower.
    aged = (0.6 * smoothstep(EH, 0, s.Y) + 0.4 * np.clip(0.5 + 0.5 * mottle, 0, 1))[..., None]
    s.alb *= 1 - aged * np.array([0.0, 0.012, 0.045], np.float32)
    fine = noise(rng, s.h.shape, 0.6 / s.dx)
    s.alb *= (1 + 0.012 * fine)[..., None]
    scratch = np.zeros_like(s.h)
    for _ in range(26):
        x0, y0 = rng.uniform(0, EW), rng.uniform(0, EH)
        ang = rng.uniform(-0.5, 0.5) + (np.pi / 2 if rng.random() < 0.3 else 0)
        length = rng.uniform(6, 40)
        dxv, dyv = np.cos(ang), np.sin(ang)
        t = np.clip((s.X - x0) * dxv + (s.Y - y0) * dyv, 0, length)
        d = np.hypot(s.X - (x0 + t * dxv), s.Y - (y0 + t * dyv)) - rng.uniform(0.12, 0.3)
        scratch = np.maximum(scratch, cover(d, s.aa) * rng.uniform(0.3, 1.0))
    s.h -= 0.12 * scratch
    s.alb *= (1 + 0.05 * scratch)[..., None]
    # Dust: sparse specks, light and dark, and more of them in the recesses.
    specks = rng.random(s.h.shape, dtype=np.float32)
    low = np.clip(blur(s.h, 4 / s.dx) - s.h, 0, 3) / 3
    p = 0.0006 * (1 + 6 * low) / (s.ss * s.ss)
    dark = (specks < p * 0.5).astype(np.float32)
    light = ((specks >= p * 0.5) & (specks < p)).astype(np.float32)
    dark, light = blur(dark, 0.4 / s.dx) * 3, blur(light, 0.4 / s.dx) * 3
    s.alb *= (1 - 0.35 * np.clip(dark, 0, 1))[..., None]
    s.alb += (0.12 * np.clip(light, 0, 1))[..., None]
    # Scuffs: soft darker smudges, more of them low on the panel where hands and feet go.
    for _ in range(7):
        cx, cy = rng.uniform(20, EW - 20), rng.uniform(EH * 0.4, EH)
        d = np.hypot((s.X - cx) / rng.uniform(8, 30), (s.Y - cy) / rng.uniform(3, 10))
        s.alb *= (1 - 0.035 * smoothstep(1.0, 0.0, d))[..., None]


def shade(s):
    """Lights the height field; returns an RGB float image on the supersampled grid."""
    hx = np.gradient(s.h, s.dx, axis=1)
    hy = np.gradient(s.h, s.dy, axis=0)
    inv = 1.0 / np.sqrt(hx * hx + hy * hy + 1.0)
    nx, ny, nz = -hx * inv, -hy * inv, inv
    L = np.array([-0.42, -0.62, 0.66], np.float32)
    L /= np.linalg.norm(L)
    ndl = np.maximum(nx * L[0] + ny * L[1] + nz * L[2], 0) / L[2]
    half = L + np.array([0, 0, 1], np.float32)
    half /= np.linalg.norm(half)
    ndh = np.maximum(nx * half[0] + ny * half[1] + nz * half[2], 0)

    # Cast shadows: march towards the light over the height field.
    lxy = np.hypot(L[0], L[1])
    slope = L[2] / lxy
    lit = np.ones_like(s.h)
    step_ed = 0.5
    for k in range(1, 40):
        dist = k * step_ed
        ox = int(round(-L[0] / lxy * dist / s.dx))
        oy = int(round(-L[1] / lxy * dist / s.dy))
        shifted = np.roll(np.roll(s.h, -oy, axis=0), -ox, axis=1)
        if oy > 0:
            shifted[-oy:, :] = s.h[-oy:, :]
        if ox > 0:
            shifted[:, -ox:] = s.h[:, -ox:]
        over = shifted - s.h - dist * slope
        lit = np.minimum(lit, np.clip(1.0 - over / 0.6, 0, 1))
    lit = blur(lit, 0.8 / s.dx)            # a soft light: penumbra

    ao = np.ones_like(s.h)
    for r, k in ((1.5, 0.06), (5.0, 0.035), (16.0, 0.015)):
        ao -= k * np.clip(blur(s.h, r / s.dx) - s.h, 0, 8)
    ao = np.clip(ao, 0.35, 1.0)

    ambient = 0.36
    diffuse = 0.64 * ndl * (0.25 + 0.75 * lit)
    light = ((ambient * ao + diffuse * (0.6 + 0.4 * ao)) * s.occlusion)[..., None]
    # Slightly warm key light, cool fill.
    rgb = s.alb * light * np.array([1.02, 1.0, 0.97], np.float32)
    highlight = (s.gloss * ndh ** 24 + s.mirror * 0.6 * ndh ** 400) * (0.2 + 0.8 * lit) * s.occlusion
    rgb += highlight[..., None] * np.array([1.0, 0.99, 0.96], np.float32)
    rgb += s.emit
    # A soft pool of light from the upper left and fall-off towards the corners.
    u = (s.X - 250) / EW
    v = (s.Y - 150) / EH
    rgb *= (1.06 - 0.16 * (u * u + v * v))[..., None]
    return rgb


def build(ss, switch_on, seed=1):
    rng = np.random.default_rng(seed)
    s = Scene(ss)
    s.rocker_grain = noise(np.random.default_rng(seed + 100), s.h.shape, 0.5 / s.dx)
    seams(s)
    vents(s)
    floppy_drive(s)
    name_plate(s)
    push_button(s)
    display_bay(s, switch_on)
    lower_bay(s)
    wear(s, rng)
    return s


def finish(rgb, ss, rng):
    img = downsample(rgb, ss)
    img = blur(img, 0.45)                                  # lens softness
    img += rng.standard_normal(img.shape).astype(np.float32) * 0.006   # sensor noise
    return np.clip(img, 0, 1)


def render_gui(ss, switch_on):
    s = build(ss, switch_on)
    return finish(shade(s), ss, np.random.default_rng(7))


def switch_alpha():
    """Rounded-bezel coverage on the 294 x 288 switch picture (two pixels per editor pixel)."""
    x, y, w, h = SWITCH
    ys, xs = np.mgrid[0:288, 0:294].astype(np.float32)
    sub = np.zeros((288, 294), np.float32)
    for oy in (0.125, 0.375, 0.625, 0.875):
        for ox in (0.125, 0.375, 0.625, 0.875):
            d = sd_rrect((xs + ox) / 2, (ys + oy) / 2, 0, 0, w, h, 9.0)
            sub += (d < 0)
    return sub / 16


def eject_face(ss):
    """floppy_btn.png: the pushed-in face, cropped to the eject opening."""
    ex, ey, ew, eh = EJECT
    s = Scene(ss, origin=(ex, ey), size=(ew, eh), res=(130, 47))
    s.alb[:] = DRIVE_BEIGE
    s.h[:] = -1.2
    eject_button(s, pushed=True)
    wear(s, np.random.default_rng(3))
    rgb = finish(shade(s), ss, np.random.default_rng(8))
    alpha = np.ones(rgb.shape[:2], np.float32)
    alpha[0, :] = alpha[-1, :] = alpha[:, 0] = alpha[:, -1] = 0.0
    return np.dstack([rgb, alpha])


def main(argv):
    args = [a for a in argv if not a.startswith("--")]
    quick = "--quick" in argv
    out = args[0] if args else "."
    ss = 1 if quick else 2
    os.makedirs(out, exist_ok=True)

    off = render_gui(ss, switch_on=False)
    write_png(os.path.join(out, "vorlix_gui.png"), np.dstack([off, np.ones(off.shape[:2], np.float32)]), 16)

    on = render_gui(ss, switch_on=True)
    x, y, w, h = SWITCH
    px, py = x * 2, int(round(y * H / EH))
    crop = on[py:py + 288, px:px + 294]
    write_png(os.path.join(out, "vorlix_on.png"), np.dstack([crop, switch_alpha()]), 16)

    write_png(os.path.join(out, "floppy_btn.png"), eject_face(ss), 16)


if __name__ == "__main__":
    main(sys.argv[1:])
