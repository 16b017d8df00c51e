#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Builds seg_7.otf, the seven-segment display face of the number screen.

Every glyph is drawn from the seven segments a-g and the decimal point only, on one fixed
advance.  The number screen sets it at height 83 px (1000 units), top-left in 49 x 70 cells,
so a digit spans about 37 x 65 px of the cell, like a calculator digit.

usage: make_font.py OUT.otf
"""
import os
import sys

import fontforge
import psMat

UPM = 1000
ASCENT, DESCENT, LINE_GAP = 800, 200, 90
ADVANCE = 585

# Digit box in font units, and the segment geometry.
LEFT, RIGHT = 40, 490
BOTTOM, TOP = 0, 780
THICK = 84          # segment thickness
GAP = 10            # clearance between neighbouring segments
DP = (508, 0, 576, 68)  # decimal point square: x0, y0, x1, y1

SEGMENTS = "abcdefg"

# Which segments each character lights ('p' is the decimal point).  Letters that seven
# segments cannot show faithfully get the usual calculator approximations.
PATTERNS = {
    "0": "abcdef", "1": "bc", "2": "abdeg", "3": "abcdg", "4": "bcfg",
    "5": "acdfg", "6": "acdefg", "7": "abc", "8": "abcdefg", "9": "abcdfg",
    "A": "abcefg", "B": "cdefg", "C": "adef", "D": "bcdeg", "E": "adefg", "F": "aefg",
    "G": "acdef", "H": "bcefg", "I": "ef", "J": "bcde", "K": "aefg" "b", "L": "def",
    "M": "abcef" "p", "N": "abcef", "O": "abcdef", "P": "abefg", "Q": "abcfg" "p",
    "R": "aef", "S": "acdfg", "T": "defg", "U": "bcdef", "V": "bcdef" "p",
    "W": "bcdef" "g", "X": "bcefg" "p", "Y": "bcdfg", "Z": "abdeg",
    "a": "abcdeg", "b": "cdefg", "c": "deg", "d": "bcdeg", "e": "abdefg", "f": "aefg",
    "g": "abcdfg", "h": "cefg", "i": "c", "j": "bcd", "k": "acefg", "l": "ef",
    "m": "aceg", "n": "ceg", "o": "cdeg", "p": "abefg", "q": "abcfg", "r": "eg",
    "s": "acdfg", "t": "defg", "u": "cde", "v": "cde" "p", "w": "bdf", "x": "ceg" "p",
    "y": "bcdfg", "z": "abdeg",
    "!": "bp", '"': "bf", "#": "bcdeg" "f", "$": "acdfg" "p", "%": "cf" "g" "p",
    "&": "abdeg" "p", "'": "b", "(": "adef", ")": "abcd", "*": "abfg", "+": "efg",
    ",": "cp", "-": "g", ".": "p", "/": "beg", ":": "dgp", ";": "cdp", "<": "dfg" "e",
    "=": "dg", ">": "bcdg", "?": "abeg" "p", "@": "abdefg" "c", "[": "adef",
    "\\": "cfg", "]": "abcd", "^": "abf", "_": "d", "`": "f", "|": "ef", "~": "a",
    "\u00b0": "abfg", "\u00b5": "bcefg" "d", "\u00e0": "abcdeg" "f", "\u00e1": "abcdeg" "b",
    "\u00e9": "abdefg" "b",
}


def segment_polygons():
    """Hexagonal segments with pointed ends, keyed by segment letter."""
    h = THICK / 2
    xl, xr = LEFT + h, RIGHT - h          # centre lines of the vertical segments
    yb, ym, yt = BOTTOM + h, (BOTTOM + TOP) / 2, TOP - h

    def horiz(y):
        x0, x1 = xl + GAP, xr - GAP
        return [(x0, y), (x0 + h, y - h), (x1 - h, y - h), (x1, y), (x1 - h, y + h), (x0 + h, y + h)]

    def vert(x, y0, y1):
        y0, y1 = y0 + GAP, y1 - GAP
        return [(x, y0), (x + h, y0 + h), (x + h, y1 - h), (x, y1), (x - h, y1 - h), (x - h, y0 + h)]

    return {
        "a": horiz(yt), "g": horiz(ym), "d": horiz(yb),
        "f": vert(xl, ym, yt), "b": vert(xr, ym, yt),
        "e": vert(xl, yb, ym), "c": vert(xr, yb, ym),
    }


def draw(glyph, pattern, segs):
    pen = glyph.glyphPen()
    polys = [segs[s] for s in SEGMENTS if s in pattern]
    if "p" in pattern:
        x0, y0, x1, y1 = DP
        polys.append([(x0, y0), (x1, y0), (x1, y1), (x0, y1)])
    for poly in polys:
        # Counter-clockwise in y-up space gives PostScript (outer, clockwise-in-output) order
        # once fontforge corrects the direction below.
        pen.moveTo(poly[0])
        for p in poly[1:]:
            pen.lineTo(p)
        pen.closePath()
    pen = None
    glyph.correctDirection()


def build(out_path):
    font = fontforge.font()
    font.encoding = "ISO8859-1"
    font.em = UPM
    font.ascent, font.descent = ASCENT, DESCENT
    font.familyname = "Segment7"
    font.fontname = "Segment7Standard"
    font.fullname = "Segment7"
    font.weight = "Demibold"
    font.os2_weight = 600
    font.os2_width = 5
    font.copyright = "Copyright 2026 the VorLIX developers"
    font.version = "1.000"

    for attr, value in (("hhea_ascent", ASCENT), ("hhea_descent", -DESCENT), ("hhea_linegap", LINE_GAP),
                        ("os2_typoascent", ASCENT), ("os2_typodescent", -DESCENT), ("os2_typolinegap", LINE_GAP),
                        ("os2_winascent", ASCENT), ("os2_windescent", DESCENT)):
        setattr(font, attr, value)
    for attr in ("hhea_ascent_add", "hhea_descent_add", "os2_typoascent_add", "os2_typodescent_add",
                 "os2_winascent_add", "os2_windescent_add"):
        setattr(font, attr, False)
    font.os2_use_typo_metrics = True
    font.os2_panose = (2, 0, 6, 9, 0, 0, 0, 0, 0, 0)  # decorative-free, monospaced proportion
    font.os2_vendor = "VRLX"

    segs = segment_polygons()
    for code in range(256):
        ch = chr(code)
        glyph = font.createChar(code, "space" if code == 32 else fontforge.nameFromUnicode(code))
        if ch in PATTERNS:
            draw(glyph, PATTERNS[ch], segs)
        glyph.width = ADVANCE
    # .notdef shares the fixed advance so every glyph in the file is the same width.
    notdef = font.createChar(-1, ".notdef")
    notdef.width = ADVANCE

    # The whole licence goes into the name table, so the file carries its own terms.
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources", "OFL.txt")) as f:
        licence = f.read().strip()
    english = "English (US)"
    for key, value in (
        ("Copyright", font.copyright),
        ("Family", "Segment7"),
        ("SubFamily", "Standard"),
        ("UniqueID", "Segment7Standard 1.000"),
        ("Fullname", "Segment7"),
        ("Version", "Version 1.000"),
        ("PostScriptName", "Segment7Standard"),
        ("Manufacturer", "the VorLIX developers"),
        ("Designer", "the VorLIX developers"),
        ("Descriptor", "Segment7 is a strictly seven-segment (plus decimal point) calculator display "
                       "face, fixed-width: every character is drawn from the seven bars of a digit "
                       "and its point. It is free software under the SIL Open Font License, "
                       "Version 1.1."),
        ("License", licence),
        ("License URL", "https://openfontlicense.org"),
        ("Preferred Family", "Segment7"),
        ("Preferred Styles", "Standard"),
    ):
        font.appendSFNTName(english, key, value)

    font.generate(out_path, flags=("opentype", "omit-instructions", "no-hints", "no-flex"))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build(sys.argv[1])
